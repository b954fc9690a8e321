#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/scoped_zone.h"
#include "test_support.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_XLOG;

namespace fs = std::filesystem;

namespace {

class ScopedClock {
 public:
  explicit ScopedClock(int64_t utcUs) : clock_(utcUs, 0) { xtimeSetClock(&clock_); }
  ~ScopedClock() { xtimeSetClock(nullptr); }
  XtimeManualClock& clock() { return clock_; }

 private:
  XtimeManualClock clock_;
};

class XlogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lkvtest::makeTempDir("log");
    path_ = dir_ + "/Logs/Player.log";
    ASSERT_EQ(xlogSetLogFile(path_), 0);
    xlogSetFlags(false, false, false);
    xlogSetProcessName("");
  }
  std::string content() const { return lkvtest::readFile(path_); }
  std::string dir_;
  std::string path_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(XlogFile, LongMessageIsCutToOneLineOf4094BytesEndingInLineFeed) {
  const std::string msg(5000, 'a');
  EXPECT_EQ(xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, __FILE__, __func__, __LINE__, "%s", msg.c_str()), 4094);
  const std::string text = content();
  ASSERT_EQ(text.size(), 4094u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text[4092], 'a');
}

TEST_F(XlogFile, LineFeedIsAddedOnlyWhenMissing) {
  xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "one\n");
  xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "two");
  const std::vector<std::string> lines = splitLines(content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" I: one"));
  EXPECT_TRUE(lines[1].ends_with(" I: two"));
  EXPECT_EQ(content().find("\n\n"), std::string::npos);
}

TEST_F(XlogFile, PrefixCarriesTimePidThreadTagLabelAndLetter) {
  ScopedZone zone("IST-5:30");
  ScopedClock clock(kUtc);
  xlogLibInit(nullptr, "");  // fixes the zone suffix for this zone
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(syscall(SYS_gettid));

  xlogSetProcessName("[Ready]");
  xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "hello %d", 7);
  xlogSetProcessName("");
  xlogWriteLine(XLOG_W, XLOG_TAG_UIGAMEPAD, "f", "fn", 1, "x");
  xlogSetFlags(true, true, true);
  xlogWriteLine(XLOG_E, XLOG_TAG_PLR, "C:\\build\\src\\plr\\Plr.cpp", "plrMain", 42, "y");
  xlogWriteLine(XLOG_E, XLOG_TAG_PLR, "/work/src/plr/PlrCore.cpp", "plrRun", 7, "z");

  const std::vector<std::string> lines = splitLines(content());
  ASSERT_EQ(lines.size(), 4u);
  const std::string time = "2023-03-19 14:05:09.123+0530";
  EXPECT_EQ(lines[0], fmt::format("{} {:<5} {:<5} XLOG   [Ready] I: hello 7", time, pid, tid));
  EXPECT_EQ(lines[1], fmt::format("{} {:<5} {:<5} UIGAMEPAD  W: x", time, pid, tid));
  EXPECT_EQ(lines[2], fmt::format("{} {:<5} {:<5} PLR     E: Plr.cpp plrMain 42 | y", time, pid, tid));
  EXPECT_EQ(lines[3], fmt::format("{} {:<5} {:<5} PLR     E: PlrCore.cpp plrRun 7 | z", time, pid, tid));
}

TEST(Xlog, ZoneSuffixFollowsTheZone) {
  struct Case {
    const char* tz;
    int64_t utcUs;
    const char* suffix;
  };
  const Case cases[] = {
      {"IST-5:30", kUtc, "+0530"},
      {"UTC0", kUtc, "-0000"},
      {"<-03>3", kUtc, "-0300"},
      // A zone with daylight saving shows the offset in force: winter and summer.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1673784000000000 /* 2023-01-15 12:00 UTC */, "+0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1689422400000000 /* 2023-07-15 12:00 UTC */, "+0200"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.tz);
    ScopedClock clock(c.utcUs);
    xlogLibInit(nullptr, "");
    char text[64];
    const int n = xlogFormatTime(text, sizeof text);
    EXPECT_EQ(n, 28) << c.tz;
    EXPECT_TRUE(std::string(text).ends_with(c.suffix)) << c.tz << ": " << text;
  }
}

TEST(Xlog, LevelStrings) {
  struct Case {
    const char* levels;
    int result;
    std::map<int, int> expected;  // tag -> level after applying (on top of "*:W")
  };
  const Case cases[] = {
      {"*:V", 0, {{XLOG_TAG_AGA, XLOG_V}, {XLOG_TAG_XTIMER, XLOG_V}, {XLOG_TAG_XLOG, XLOG_V}}},
      {"XLOG:W PLR:E", 0, {{XLOG_TAG_XLOG, XLOG_W}, {XLOG_TAG_PLR, XLOG_E}, {XLOG_TAG_CONF, XLOG_W}}},
      {"XLOG:E  PLR:D ", 22, {{XLOG_TAG_XLOG, XLOG_E}, {XLOG_TAG_PLR, XLOG_D}}},  // trailing blank: empty item
      {"FOO:D", 0, {{XLOG_TAG_XLOG, XLOG_W}, {XLOG_TAG_PLR, XLOG_W}}},
      {"XLOG", 22, {{XLOG_TAG_XLOG, XLOG_W}}},
      {"XLOG:Q", 22, {{XLOG_TAG_XLOG, XLOG_W}}},
      {"XLOG:i", 22, {{XLOG_TAG_XLOG, XLOG_W}}},
      {"xlog:D", 0, {{XLOG_TAG_XLOG, XLOG_W}}},  // names are case-sensitive
      {"XLOG:", 22, {{XLOG_TAG_XLOG, XLOG_W}}},
      {"", 22, {{XLOG_TAG_XLOG, XLOG_W}}},
      {"*:I XLOG", 22, {{XLOG_TAG_XLOG, XLOG_I}, {XLOG_TAG_AGA, XLOG_I}}},
      {"*:I XMEM:D", 0, {{XLOG_TAG_XMEM, XLOG_D}, {XLOG_TAG_XLOG, XLOG_I}}},
      {"XLOG:Info HST:Debug HVUTL:V", 0, {{XLOG_TAG_XLOG, XLOG_I}, {XLOG_TAG_HST, XLOG_D}, {XLOG_TAG_HVUTL, XLOG_V}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(xlogSetLevels("*:W"), 0);
    EXPECT_EQ(xlogSetLevels(c.levels), c.result) << '"' << c.levels << '"';
    for (auto [tag, level] : c.expected) {
      EXPECT_TRUE(xlogIsEnabled(tag, level)) << c.levels << " tag " << tag;
      EXPECT_FALSE(xlogIsEnabled(tag, level + 1)) << c.levels << " tag " << tag;
    }
  }
}

TEST(Xlog, LevelTestGatesTheCallSite) {
  ASSERT_EQ(xlogSetLevels("*:E XLOG:W"), 0);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  XLOG_I("not wanted %d", count());
  XLOGF_D("not wanted {}", count());
  EXPECT_EQ(evaluated, 0);
  const std::string path = lkvtest::makeTempDir("gate") + "/l.log";
  ASSERT_EQ(xlogSetLogFile(path), 0);
  XLOG_W("wanted %d", count());
  XLOGF_E("wanted {} {}", "f", count());
  EXPECT_EQ(evaluated, 2);
  const std::string text = lkvtest::readFile(path);
  EXPECT_NE(text.find(" W: wanted 1\n"), std::string::npos);
  EXPECT_NE(text.find(" E: wanted f 2\n"), std::string::npos);
}

// A child forked by a thread that has logged before writes its own ids (its one thread's id is its
// process id), and the parent's thread keeps its own.
TEST_F(XlogFile, ForkedChildLinesCarryTheChildsIds) {
  pid_t child = -1;
  std::string parentIds;
  std::thread([&] {
    parentIds = fmt::format("{:<5} {:<5} ", getpid(), syscall(SYS_gettid));
    xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "before");
    child = fork();
    if (child == 0) {
      xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "in child");
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "after");
  }).join();
  ASSERT_GT(child, 0);
  const std::vector<std::string> lines = splitLines(content());
  ASSERT_EQ(lines.size(), 3u) << content();
  const std::string childIds = fmt::format("{:<5} {:<5} ", child, child);
  EXPECT_NE(lines[0].find(parentIds + "XLOG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(childIds + "XLOG"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(parentIds + "XLOG"), std::string::npos) << lines[2];
}

TEST(Xlog, InitOpensTheLogAndSetsDefaultLevels) {
  const std::string path = lkvtest::makeTempDir("init") + "/Logs/Player.log";
  ASSERT_EQ(xplInit(nullptr, path, false), 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(xlogIsEnabled(XLOG_TAG_PLR, XLOG_I));
  EXPECT_FALSE(xlogIsEnabled(XLOG_TAG_PLR, XLOG_D));
  EXPECT_TRUE(xlogIsEnabled(XLOG_TAG_XMEM, XLOG_D));
  XLOG_I("after init");
  EXPECT_NE(lkvtest::readFile(path).find("XLOG    I: after init\n"), std::string::npos);
}

TEST(XlogDeathTest, EmptyPathWritesToStandardOutput) {
  // A child process starts with the logger untouched: no file, lines on stdout (sent to stderr here).
  EXPECT_EXIT(
      {
        dup2(2, 1);
        xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "to stdout %d", 5);
        xlogLibInit(nullptr, "");
        XLOG_I("after init");
        _exit(xlogRotateIfNeeded() == 0 ? 0 : 1);  // nothing to rotate without a file
      },
      ::testing::ExitedWithCode(0), "XLOG +I: to stdout 5\n.*XLOG +I: after init\n");
}

TEST(XlogDeathTest, ErrorLinesTheLogCannotHoldAlsoGoToStandardError) {
  // A log on a full disk: the error that explains an exit must still be seen.
  EXPECT_EXIT(
      {
        if (xlogSetLogFile("/dev/full") != 0) _exit(2);
        xlogSetLevels("*:I");
        XLOG_I("an info line stays in the log only");
        XLOG_E("cannot write %s: %s", "HypervVm.json", "No space left on device");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), " E: cannot write HypervVm.json: No space left on device");
}

// A damaged data folder ends the start with the open's error and a line on standard error, no trap.
TEST(XlogDeathTest, LogThatCannotBeOpenedEndsTheStartWithItsError) {
  // Made again by the death test's own run of this program, so the line is matched below the folder.
  const std::string dir = lkvtest::makeTempDir("bad");
  lkvtest::writeFile(dir + "/file", "x");
  std::filesystem::create_directories(dir + "/Logs/Player.log");
  const std::pair<std::string, int> cases[] = {
      {"/file/Logs/Player.log", XERR_NOTDIR}, {"/file/Player.log", XERR_NOTDIR}, {"/Logs/Player.log", XERR_ISDIR}};
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(_exit(xplInit(nullptr, dir + path, false)), ::testing::ExitedWithCode(code),
                "Cannot open the log file /.*" + path + ": err = " + std::to_string(code) + " \\[" +
                    xerrToString(code) + "\\]");
  }
}

namespace {
std::string g_seen;
int recordEnabled(int, int) { return 1; }
int recordLog(int level, int tag, const char*, const char*, int, const char* format, ...) {
  g_seen = fmt::format("{} {} {}", level, tag, format);
  return 1;
}

// Runs in a child process: the outside table replaces the logger for the rest of the process.
bool outsideLoggerTakesEveryCall() {
  const XlogLogger outside = {&recordEnabled, &recordLog};
  xlogLibInit(&outside, "/nonexistent/never/opened.log");
  bool ok = g_seen == fmt::format("{} {} xlog inited using logger", int(XLOG_D), int(XLOG_TAG_XLOG));
  XLOG_V("routed");
  ok = ok && g_seen == fmt::format("{} {} routed", int(XLOG_V), int(XLOG_TAG_XLOG));
  return ok && xlogGetLogger()->isEnabled == &recordEnabled;
}
}  // namespace

TEST(XlogDeathTest, OutsideLoggerTakesEveryCall) {
  EXPECT_EXIT(_exit(outsideLoggerTakesEveryCall() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(XlogFile, RotatesAtExactly10MiBAndNotOneByteBelow) {
  ASSERT_EQ(xlogSetLevels("*:E"), 0);
  struct Case {
    uint64_t size;
    int rotated;
  };
  for (const Case c : {Case{kXlogRotateBytes - 1, 0}, Case{kXlogRotateBytes, 1}}) {
    fs::resize_file(path_, c.size);
    EXPECT_EQ(xlogRotateIfNeeded(), c.rotated) << c.size;
    EXPECT_EQ(fs::exists(path_ + ".1"), c.rotated == 1) << c.size;
  }
  EXPECT_EQ(fs::file_size(path_ + ".1"), kXlogRotateBytes);
  EXPECT_FALSE(fs::exists(path_ + ".2"));  // no ".1" existed yet, so there was nothing to move
  EXPECT_EQ(fs::file_size(path_), 0u);

  // Later lines go to the new file; a second rotation moves ".1" on to ".2".
  xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "second file");
  EXPECT_NE(content().find("second file"), std::string::npos);
  fs::resize_file(path_, kXlogRotateBytes + 5);
  EXPECT_EQ(xlogRotateIfNeeded(), 1);
  EXPECT_EQ(fs::file_size(path_ + ".2"), kXlogRotateBytes);
  EXPECT_EQ(fs::file_size(path_ + ".1"), kXlogRotateBytes + 5);
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(XlogFile, ABurstOfLinesRotatesOnTheBytesWrittenNotOnTheClock) {
  // The clock never moves here: only the bytes written bring the check.
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  xlogRotationThreadInit();
  const std::string line(200, 'k');
  uint64_t written = 0;
  while (written < 3 * kXlogRotateBytes) {
    const int n = xlogWriteLine(XLOG_E, XLOG_TAG_XLOG, "f", "fn", 1, "%s", line.c_str());
    ASSERT_GT(n, 0);
    written += static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(fs::exists(path_ + ".2"));
  for (const std::string& p : {path_, path_ + ".1", path_ + ".2"})
    EXPECT_LE(fs::file_size(p), kXlogRotateBytes + 1048576) << p;  // checked each MiB written
}

TEST_F(XlogFile, RotationUnderRunningWritersLosesNoLine) {
  ASSERT_EQ(xlogSetLevels("*:E"), 0);
  // Just below the limit: the writers' own lines push the file over it while the rotation is tried.
  fs::resize_file(path_, kXlogRotateBytes - 1);
  constexpr int kThreads = 8;
  constexpr int kAfter = 300;
  std::atomic<bool> rotated{false};
  std::atomic<int> failures{0};
  std::vector<int> counts(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      int after = 0;
      for (int i = 0; after < kAfter; ++i) {
        if (xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "w%d n%d end", t, i) <= 0) failures++;
        counts[t] = i + 1;
        if (rotated.load()) ++after;
      }
    });
  }
  while (xlogRotateIfNeeded() == 0) std::this_thread::yield();
  rotated = true;
  for (std::thread& w : writers) w.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  const std::string old = lkvtest::readFile(path_ + ".1");
  ASSERT_GE(old.size(), kXlogRotateBytes);
  const std::string fresh = content();
  EXPECT_FALSE(fresh.empty());
  std::vector<std::vector<int>> seen(kThreads);
  for (const std::string* part : {&old, &fresh}) {
    const size_t start = part == &old ? kXlogRotateBytes - 1 : 0;
    for (const std::string& line : splitLines(part->substr(start))) {
      int t = -1, i = -1;
      const size_t at = line.find(" I: w");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(sscanf(line.c_str() + at, " I: w%d n%d end", &t, &i), 2) << line;
      ASSERT_TRUE(line.ends_with(" end")) << line;
      seen[t].push_back(i);
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(static_cast<int>(seen[t].size()), counts[t]) << "writer " << t;
    for (int i = 0; i < counts[t]; ++i) ASSERT_EQ(seen[t][i], i) << "writer " << t;
  }
}

TEST_F(XlogFile, RotationThreadChecksAtOnceThenEvery10Minutes) {
  ASSERT_EQ(xlogSetLevels("*:E"), 0);
  // The thread never ends, so its clock must outlive the test: a static holds it, so the leak check at
  // exit finds it referenced whatever the waiting thread keeps of it.
  static XtimeManualClock* clock;
  clock = new XtimeManualClock(kUtc, 0);
  xtimeSetClock(clock);
  fs::resize_file(path_, kXlogRotateBytes);
  xlogRotationThreadInit();

  auto waitFor = [](auto cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return fs::exists(path_ + ".1"); })) << "first check is made at once";
  ASSERT_TRUE(waitFor([&] { return clock->waiterCount() > 0; }));

  fs::resize_file(path_, kXlogRotateBytes);
  clock->advanceUs(kXlogRotatePeriodUs - 1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  clock->advanceUs(1000000);
  EXPECT_TRUE(waitFor([&] { return fs::exists(path_ + ".2"); }));
  // Let the thread go back to sleep on this clock before the system clock returns, so that it never
  // picks up a clock of a later test.
  EXPECT_TRUE(waitFor([&] { return clock->waiterCount() > 0; }));
  xtimeSetClock(nullptr);
}

// The last line closes the log: a thread writing on and on lands nothing after it. In a child, which
// keeps the closed log to itself.
TEST_F(XlogFile, NothingLandsAfterTheLastLine) {
  const pid_t child = fork();
  if (child == 0) {
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
      while (!stop.load()) xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "chatter");
    });
    while (content().find("chatter") == std::string::npos) std::this_thread::yield();
    xlogWriteLastLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "the end");
    const int dropped = xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "after the end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    chatter.join();
    _exit(dropped == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> lines = splitLines(content());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("the end"), std::string::npos) << lines.back();
}

// A source outside the program, however it varies what it makes the log say, stays within its budget:
// a line repeated, lines that never repeat (more than the limit's tables hold), and sources that come
// and go. The clock stands still, so only the limit decides; then it moves and gives back what it says.
TEST(XlogLimit, EverySourceStaysWithinItsBudgetHoweverItVariesItsLines) {
  ScopedClock clock(xtimeSecToUs(1700000000));
  const auto allowed = [](int64_t source, uint64_t what) { return xlogLimitAllowed(source, what) ? 1u : 0u; };
  // Sources of the program's own kind (peers, above zero, share one more budget: see below).
  constexpr int64_t kRepeating = -700001, kRotating = -700002, kFirstOfMany = -2000000;
  uint32_t lines = 0;
  for (int k = 0; k < 100000; ++k) lines += allowed(kRepeating, 7);
  EXPECT_EQ(lines, kXlogLimitLines);
  // Names that never repeat: the source's budget, however many the tables have to forget meanwhile.
  lines = 0;
  for (uint64_t k = 0; k < 100000; ++k) lines += allowed(kRotating, k);
  EXPECT_EQ(lines, kXlogLimitSourceLines);
  // Nothing was forgotten: the first source's line is still refused, the second's budget still spent.
  EXPECT_FALSE(xlogLimitAllowed(kRepeating, 7));
  EXPECT_FALSE(xlogLimitAllowed(kRotating, 1u << 30));
  // Sources without end, one line each: those past what the tables hold share one budget.
  lines = 0;
  for (int64_t k = 0; k < 100000; ++k) lines += allowed(kFirstOfMany + k, 1);
  EXPECT_LT(lines, 2000u);

  // A second later: the repeated line's window starts anew and says how many were left out; the
  // rotating source has won back one line per refill step.
  clock.clock().advanceUs(kXlogLimitWindowUs);
  uint64_t suppressed = 0;
  ASSERT_TRUE(xlogLimitAllowed(kRepeating, 7, &suppressed));
  EXPECT_EQ(suppressed, 100000u + 1 - kXlogLimitLines);
  lines = 0;
  for (uint64_t k = 0; k < 1000; ++k) lines += allowed(kRotating, (1ull << 40) + k);
  EXPECT_EQ(lines, kXlogLimitWindowUs / kXlogLimitSourceRefillUs);
}

// Peers (sources above zero) each have their budget and all of them together one more, so that many
// peers, or one that starts process after process, log no more than one busy peer; other sources keep
// theirs.
TEST(XlogLimit, AllPeersTogetherStayWithinOneMoreBudget) {
  ScopedClock clock(xtimeSecToUs(1700000000));
  uint32_t lines = 0;
  for (uint64_t k = 0; k < 10000; ++k) lines += xlogLimitAllowed(static_cast<int64_t>(910000 + k % 50), k) ? 1 : 0;
  EXPECT_EQ(lines, kXlogLimitSourceLines);
  EXPECT_FALSE(xlogLimitAllowed(xlogLimitPeerSource(0), 1)) << "a peer of unknown id is a peer too";
  EXPECT_TRUE(xlogLimitAllowed(-12345, 1)) << "not a peer";
  clock.clock().advanceUs(kXlogLimitSourceRefillUs);
  EXPECT_TRUE(xlogLimitAllowed(910049, 1u << 20));
  EXPECT_FALSE(xlogLimitAllowed(910048, 1u << 21));
}

// A source that makes long lines (an outside value of control bytes, each byte four in the log) spends
// a budget of bytes as well as of lines: within its line budget it still cannot turn the log over.
// Each line's message is cut and marked; another source's line still gets through.
TEST_F(XlogFile, AnOutsideSourcesLongLinesSpendItsBudgetOfBytes) {
  ScopedClock clock(xtimeSecToUs(1700000000));
  const std::string value(3000, '\x01');
  constexpr int kSeconds = 120;
  for (int second = 0; second < kSeconds; ++second) {
    for (uint64_t k = 0; k < 16; ++k) {  // within the line budget: 16 a second, each its own line
      XlogLimitScope scope(-700300, k + 1);
      xlogWriteLine(XLOG_W, XLOG_TAG_XLOG, "f", "fn", 1, "request with value %s", value.c_str());
    }
    clock.clock().advanceUs(1000000);
  }
  const std::string text = content();
  const std::vector<std::string> lines = splitLines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(text.size(), kXlogLimitSourceBytes + uint64_t{kSeconds} * kXlogLimitSourceBytesPerSecond + 2048u);
  EXPECT_GT(text.size(), uint64_t{kSeconds} * kXlogLimitSourceBytesPerSecond / 2) << "the source kept a budget";
  for (const std::string& l : lines) {
    if (l.find("were left out") != std::string::npos) continue;
    const size_t at = l.find("request with value ");
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_LE(l.size() - at, size_t(kXlogLimitMessageBytes)) << l;
    EXPECT_GT(l.size() - at, size_t(kXlogLimitMessageBytes) - 4) << "cut between whole escapes";
    EXPECT_EQ(l.substr(l.size() - 8), "...[cut]");
  }
  {
    XlogLimitScope scope(-700301);
    xlogWriteLine(XLOG_W, XLOG_TAG_XLOG, "f", "fn", 1, "another source");
  }
  EXPECT_NE(content().find("another source"), std::string::npos);
}

// One escaper, by code point, for every line and every outside value: a line is one line in the file
// whatever its message holds, shows what it holds, and cannot be turned around by bidirectional
// controls. Each input is written as a whole message and escaped as an outside value; the value also
// doubles its backslashes.
TEST_F(XlogFile, EveryLineAndEveryOutsideValueIsEscapedByCodePoint) {
  const struct {
    std::string in;
    std::string line;   // the message as the log file holds it
    std::string value;  // xlogEscape's result
  } cases[] = {
      {"com.example.game", "com.example.game", "com.example.game"},
      {"evil\nXX I: forged\r\x1b[2J", "evil\\x0aXX I: forged\\x0d\\x1b[2J", "evil\\x0aXX I: forged\\x0d\\x1b[2J"},
      {"tab\tto\x7f", "tab\\x09to\\x7f", "tab\\x09to\\x7f"},
      {std::string("nul\0byte", 8), "nul", "nul\\x00byte"},  // a message ends at its NUL
      {"back\\slash", "back\\slash", "back\\\\slash"},
      // C1 controls as UTF-8: CSI and NEL.
      {"csi\xc2\x9b" "2J nel\xc2\x85", "csi\\u009b2J nel\\u0085", "csi\\u009b2J nel\\u0085"},
      // Line and paragraph separators.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
      // Bidirectional controls: RLO, LRE, PDF, LRM, RLM, ALM, the isolates.
      {"\xe2\x80\xae" "exe.txt", "\\u202eexe.txt", "\\u202eexe.txt"},
      {"\xe2\x80\xaa\xe2\x80\xac\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x81\xa6\xe2\x81\xa9",
       "\\u202a\\u202c\\u200e\\u200f\\u061c\\u2066\\u2069", "\\u202a\\u202c\\u200e\\u200f\\u061c\\u2066\\u2069"},
      // Other characters pass whole, the neighbours of the escaped ones among them.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8d \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8d \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8d \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are not well-formed UTF-8, one by one.
      {"cut \xc3", "cut \\xc3", "cut \\xc3"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "surrogate \\xed\\xa0\\x80"},
      {"too high \xf4\x90\x80\x80", "too high \\xf4\\x90\\x80\\x80", "too high \\xf4\\x90\\x80\\x80"},
      {"lone \x85 byte", "lone \\x85 byte", "lone \\x85 byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xlogEscape(c.in), c.value) << c.value;
    xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "[%s]", c.in.c_str());
  }
  xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, "f", "fn", 1, "own end\n");
  const std::vector<std::string> lines = splitLines(content());
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << content();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string& l = lines[k];
    const size_t at = l.find(": [");
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_EQ(l.substr(at + 3), cases[k].line + "]");
  }
  EXPECT_EQ(lines.back().substr(lines.back().size() - 7), "own end");
  // An outside value is cut between whole escapes and says how much was left out.
  EXPECT_EQ(xlogEscape(std::string(600, 'a')), std::string(kXlogValueMaxBytes, 'a') + "...[88 more bytes]");
  EXPECT_EQ(xlogEscape(std::string(3000, '\x01')), [] {
    std::string out;
    for (size_t k = 0; k < kXlogValueMaxBytes / 4; ++k) out += "\\x01";
    return out + "...[" + std::to_string(3000 - kXlogValueMaxBytes / 4) + " more bytes]";
  }());
  EXPECT_EQ(xlogEscape("ab\xe2\x80\xae", 7), "ab...[3 more bytes]");
}
