/*
 * Starts the helper program and checks what the xproc calls report about it: arguments, exit
 * codes, kills, timeouts and logged errors. xprocCreate fills a handle, xprocWait or xprocWaitFor
 * hands out the exit code and sets the handle back to null, and xprocKill in between leaves it
 * open. The fixture sets the install directory against which the helper's bare name is resolved,
 * so tests that start it use TEST_F. Quoting, the environment and the limit on desktop starts need
 * no child.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/xpl_log_capture.h"
#include "test_support.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"
#include "xpl/xproc_wait.h"

namespace {

// The tests' child program, started by its Windows-style name from the helper folder as install directory.
const char* kHelper = "xpl-test-helper.exe";

class XprocTest : public ::testing::Test {
 protected:
  void SetUp() override { xplSetInstallDir(XPL_TEST_HELPER_DIR); }
};

}  // namespace

// Arguments are quoted even when empty and joined by one space. Each backslash and quote inside
// gets a backslash in front, wherever it stands: x\" has one of each and becomes x\\\".
TEST(Xproc, CommandLineQuotesEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{"prog"}, R"("prog")"},
      {{R"(C:\a b)"}, R"("C:\\a b")"},
      {{"p", R"(say "hi")", ""}, R"("p" "say \"hi\"" "")"},
      {{"p", R"(x\")"}, R"("p" "x\\\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(xprocBuildCommandLine(c.args), c.line);
}

// A bare name ending in .exe, in either case, loses the suffix and gets the install directory in
// front. A Windows path loses the suffix and has its backslashes turned, but gets no directory.
// Names without .exe come back unchanged.
TEST_F(XprocTest, ProgramNamesResolve) {
  const std::string dir = XPL_TEST_HELPER_DIR;
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"KV-Tool.exe", dir + "/KV-Tool"},
      {"KV-Tool.EXE", dir + "/KV-Tool"},
      {R"(C:\Program Files\KV\Tool.exe)", "C:/Program Files/KV/Tool"},
      {"/bin/true", "/bin/true"},
      {"true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(xprocResolveProgram(c.name), c.file) << c.name;
}

TEST_F(XprocTest, EmptyVectorStartsNothing) {
  void* h = nullptr;
  EXPECT_EQ(xprocCreate(&h, {}), XERR_INVAL);
  EXPECT_EQ(xprocCreateElevated(&h, {}), XERR_INVAL);
  EXPECT_EQ(h, nullptr);
}

TEST_F(XprocTest, ArgumentsArriveIntact) {
  const std::string out = lkvtest::makeTempDir("args") + "/out";
  const std::vector<std::string> given = {
      "two words", R"(quote " inside)", R"(C:\dir\)", R"(\"x\")", "", "  ", "line\nbreak", "$HOME;|&*", "ünï",
  };
  // The helper writes the arguments after the output path to that file, each ended by a NUL. No
  // argument can contain a NUL, whereas a newline occurs in one of them and could not separate
  // them.
  std::vector<std::string> args = {kHelper, "args", out};
  args.insert(args.end(), given.begin(), given.end());
  void* h = nullptr;
  ASSERT_EQ(xprocCreate(&h, args), 0);
  ASSERT_NE(h, nullptr);
  // Starts at a value the helper does not return, so the 0 below must have been written by the
  // wait.
  unsigned code = 99;
  ASSERT_EQ(xprocWait(&h, &code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(lkvtest::splitNul(lkvtest::readFile(out)), given);
}

TEST_F(XprocTest, ExitCodesAreReported) {
  // 255 is the largest status a normal exit can pass to a POSIX parent.
  for (unsigned want : {0u, 1u, 114u, 255u}) {
    void* h = nullptr;
    ASSERT_EQ(xprocCreate(&h, {kHelper, "exit", std::to_string(want)}), 0);
    unsigned code = 9999;
    ASSERT_EQ(xprocWait(&h, &code), 0);
    EXPECT_EQ(code, want);
  }
  // Without an exit-code pointer the wait still closes the handle.
  void* h = nullptr;
  ASSERT_EQ(xprocCreate(&h, {kHelper, "exit", "3"}), 0);
  EXPECT_EQ(xprocWait(&h, nullptr), 0);
  EXPECT_EQ(h, nullptr);
}

TEST_F(XprocTest, AChildsSanitizerReportReachesTheTest) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test body, so the rest still compiles in such a build but does not
  // run.
  GTEST_SKIP() << "a build without a sanitizer makes no reports";
#endif
  // Must find nothing left by earlier tests, or the count of 1 at the end would not be this
  // child's alone.
  EXPECT_EQ(lkvtest::takeChildSanitizerReports(), 0);
  void* h = nullptr;
  ASSERT_EQ(xprocCreate(&h, {kHelper, "report"}), 0);
  unsigned code = 0;
  ASSERT_EQ(xprocWait(&h, &code), 0);
  EXPECT_NE(code, 0u) << "the report stops the child";
  // Printed here, and taken so that the program's end finds none left.
  EXPECT_EQ(lkvtest::takeChildSanitizerReports(), 1);
}

TEST_F(XprocTest, KillEndsTheProcessWithTheGivenCode) {
  void* h = nullptr;
  ASSERT_EQ(xprocCreate(&h, {kHelper, "sleep"}), 0);
  // 1000 does not fit the 8 bits of a POSIX exit status (1000 & 255 is 232), so the wait has to
  // report the code given here and not one taken from the child's status.
  EXPECT_EQ(xprocKill(&h, 1000), 0);
  EXPECT_NE(h, nullptr);  // the handle stays open until the wait
  unsigned code = 0;
  ASSERT_EQ(xprocWait(&h, &code), 0);
  EXPECT_EQ(code, 1000u);
}

// A timed wait: a program that ends is reaped with its code; one that runs on is left running and
// open, so that it can be killed and reaped.
TEST_F(XprocTest, TimedWaitReturnsAtTheEndOrAtTheLimit) {
  void* h = nullptr;
  ASSERT_EQ(xprocCreate(&h, {kHelper, "exit", "3"}), 0);
  unsigned code = 0;
  ASSERT_EQ(xprocWaitFor(&h, &code, 60000), 0);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(h, nullptr);

  ASSERT_EQ(xprocCreate(&h, {kHelper, "sleep"}), 0);
  EXPECT_EQ(xprocWaitFor(&h, &code, 50), XERR_TIMEDOUT);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(xprocKill(&h, 7), 0);
  ASSERT_EQ(xprocWaitFor(&h, &code, 60000), 0);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(h, nullptr);
  // The wait above reaped the child and cleared the handle, so there is nothing to wait for; this
  // is XERR_INVAL, not a timeout.
  EXPECT_EQ(xprocWaitFor(&h, &code, 0), XERR_INVAL);
}

TEST_F(XprocTest, FailuresAreReturnedAndLogged) {
  XplLogCapture logs;
  void* h = nullptr;
  EXPECT_EQ(xprocCreate(&h, {"no-such-program.exe", "a \"b\""}), XERR_NOENT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(xprocKill(&h, 1), XERR_INVAL);
  EXPECT_EQ(xprocWait(&h, nullptr), XERR_INVAL);
  std::vector<std::string> lines;
  // Keeps the lines that begin with the xproc tag and level 0, so other output cannot disturb the
  // exact comparison, which also fixes the order: create, kill, wait.
  for (auto& l : logs.take())
    if (l.rfind(std::to_string(XLOG_TAG_XPROC) + " 0 ", 0) == 0) lines.push_back(l);  // errors only
  EXPECT_EQ(lines, (std::vector<std::string>{
                       XplLogCapture::line(XLOG_TAG_XPROC, XLOG_E, "xprocCreateBasic",
                                           R"(xprocCreate_basic: CreateProcessW failed: cmdline "no-such-program.exe" "a \"b\"" GetLastError() 2)"),
                       XplLogCapture::line(XLOG_TAG_XPROC, XLOG_E, "xprocKill",
                                           "xprocKill: TerminateProcess failed err=22 [XERR_INVAL]"),
                       XplLogCapture::line(XLOG_TAG_XPROC, XLOG_E, "xprocWait", "xprocWait failed with 22 XERR_INVAL"),
                   }));
}

TEST_F(XprocTest, ElevatedStartRunsPlainly) {
  void* h = nullptr;
  ASSERT_EQ(xprocCreateElevated(&h, {kHelper, "exit", "5"}), 0);
  unsigned code = 0;
  ASSERT_EQ(xprocWait(&h, &code), 0);
  EXPECT_EQ(code, 5u);
  // Without a handle pointer the start still happens.
  const std::string out = lkvtest::makeTempDir("nohandle") + "/out";
  ASSERT_EQ(xprocCreate(nullptr, {kHelper, "args", out, "x"}), 0);
  // With no handle there is nothing to wait on, so the output file is polled, for about 5 seconds
  // at most (500 times 10 ms).
  for (int i = 0; i < 500 && lkvtest::readFile(out).empty(); ++i) usleep(10000);
  EXPECT_EQ(lkvtest::readFile(out), std::string("x\0", 2));
}

TEST(Xproc, SetEnvAndPid) {
  EXPECT_EQ(xprocSetEnv("LKV_XPROC_TEST", "a=b c"), 0);
  EXPECT_STREQ(std::getenv("LKV_XPROC_TEST"), "a=b c");
  EXPECT_EQ(xprocSetEnv("BAD=NAME", "x"), XERR_INVAL);
  EXPECT_GT(xprocGetPid(), 1);
}

// Programs started on the desktop for a source outside the program: one per source every few seconds,
// repeats in between refused, all peers counting as one source; the user's own starts always pass.
TEST(XprocDesktopStart, OneStartPerSourceEveryFewSeconds) {
  // Time moves only through advanceUs, so all tries before the first advance happen at the same
  // instant.
  XtimeManualClock clock(xtimeSecToUs(1700000000), xtimeSecToUs(1000));
  xtimeSetClock(&clock);
  const auto startsOf = [](int64_t source, int tries) {
    XlogLimitScope scope(source);
    int n = 0;
    for (int k = 0; k < tries; ++k) n += xprocDesktopStartAllowed("URL") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(startsOf(kXlogLimitSourceGuest, 300), 1);
  EXPECT_EQ(startsOf(4242, 300), 1);
  EXPECT_EQ(startsOf(4343, 300), 0) << "another peer: all peers are one source";
  EXPECT_EQ(startsOf(kXlogLimitNone, 5), 5) << "the user's own";
  clock.advanceUs(kXprocDesktopStartIntervalUs - 1);
  EXPECT_EQ(startsOf(kXlogLimitSourceGuest, 10), 0);
  // Exactly one interval after the first start the next is allowed. The ten tries refused one
  // microsecond earlier did not restart the interval.
  clock.advanceUs(1);
  EXPECT_EQ(startsOf(kXlogLimitSourceGuest, 10), 1);
  EXPECT_EQ(startsOf(4343, 10), 1);
  // The clock is a local object; left installed, it would be used after its end by later tests.
  xtimeSetClock(nullptr);
}
