/*
 * Checks how Win32 errors become the program's own codes, how those codes are named, and how a
 * fatal stop ends the process. The codes share their numbers with the system's errno values, which
 * lets both kinds pass through the same functions. The fatal stops run as death tests in a child
 * process, since they end the process they run in.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "test_support.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_XLOG;

// Listed errors map to errno numbers, and several may share one: 2 and 3 both give 2. The rest
// become 100000 plus the code, so 740 gives 100740 and -5 gives 99995.
TEST(Xerr, Win32Translation) {
  const std::pair<int, int> cases[] = {
      {2, 2},       {3, 2},           {4, 23},          {5, 13},         {80, 17},     {87, 22},
      {183, 98},    {206, 36},        {234, 90},        {997, 114},      {1460, 110},  {1393, 5},
      {740, 100740}, {16001, 116001}, {0, 100000},      {1, 100001},     {-5, 99995},  {16000, 116000},
  };
  ASSERT_EQ(xerrInit(), 0);
  for (auto [win32, xerr] : cases) EXPECT_EQ(xerrFromWin32(win32), xerr) << win32;
}

TEST(Xerr, Names) {
  const std::pair<int, const char*> cases[] = {
      {22, "XERR_INVAL"},       {-1, "XERR_FAILURE"},      {0, "XERR_SUCCESS"},       {2, "XERR_NOENT"},
      {40, "XERR_LOOP"},        {42, "XERR_NOMSG"},        {133, "XERR_HWPOISON"},    {41, "NOTDEFINED: 41"},
      {58, "NOTDEFINED: 58"},   {134, "NOTDEFINED: 134"},  {-5, "NOTDEFINED: -5"},    {100740, "NOTDEFINED: 100740"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(xerrToString(code), name) << code;
}

TEST(Xerr, NamesAreTheSystemErrnoNames) {
  // Every named code is the errno of the same number, so system-call failures pass through unchanged.
  for (int code = 1; code <= 133; ++code) {
    const std::string name = xerrToString(code);
    if (code == 41 || code == 58) {
      EXPECT_EQ(name, "NOTDEFINED: " + std::to_string(code));
      continue;
    }
    const char* sys = strerrorname_np(code);
    ASSERT_NE(sys, nullptr) << code;
    // Skipping the first letter of the system name turns "ENOENT" into "NOENT", ready for the
    // "XERR_" prefix.
    EXPECT_EQ("XERR_" + std::string(sys + 1), name) << code;
  }
}

// EXPECT_EXIT matches only what the child writes to stderr, so stdout is redirected there first.
TEST(XerrDeathTest, FatalStopLogsThenEndsAtOnce) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        XPL_FATAL();
      },
      ::testing::KilledBySignal(SIGTRAP), "FATAL: DEBUG BREAK: .*test_xerr.cpp:[0-9]+ TestBody\\(\\)");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        XPL_ASSERT(1 + 1 == 3);
      },
      ::testing::KilledBySignal(SIGTRAP), "FATAL: DEBUG BREAK: ");
}

// With SIGTRAP ignored the child must still die, here by SIGILL. The pattern "^$" demands an empty
// stderr, so the atexit handler's text would fail the test.
TEST(XerrDeathTest, FatalStopDoesNotReturnWhenTheBreakIsIgnored) {
  // As when a debugger lets the break pass: the process still ends there, without clean-up.
  EXPECT_EXIT(
      {
        signal(SIGTRAP, SIG_IGN);
        atexit([] {
          if (write(2, "cleanup ran", 11) < 0) _exit(3);
        });
        XPL_FATAL();
      },
      ::testing::KilledBySignal(SIGILL), "^$");
}

TEST(Xerr, AssertThatHoldsAndThrowLine) {
  XPL_ASSERT(1 + 1 == 2);
  const std::string path = lkvtest::makeTempDir("xerr") + "/x.log";
  // The log file must be set before the throw, because the EXCEPTION line with its source position
  // is read back from it.
  ASSERT_EQ(xlogSetLogFile(path), 0);
  EXPECT_THROW(XPL_THROW(std::runtime_error("boom")), std::runtime_error);
  const std::string text = lkvtest::readFile(path);
  EXPECT_NE(text.find(" E: EXCEPTION: "), std::string::npos) << text;
  EXPECT_NE(text.find("test_xerr.cpp:"), std::string::npos) << text;
}
