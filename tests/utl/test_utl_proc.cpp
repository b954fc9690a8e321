#include "utl/utl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Splits a launcher Exec line the way a POSIX shell reads double-quoted words, which the Desktop
// Entry quoting is a subset of: an independent reader of what was written.
std::vector<std::string> shellSplit(const std::string& execLine) {
  const std::string script = "set -- " + execLine + "; for a in \"$@\"; do printf '%s\\0' \"$a\"; done";
  const std::string out = lkvtest::makeTempDir("sh") + "/out";
  pid_t pid = 0;
  std::vector<std::string> argv = {"/bin/sh", "-c", script + " > '" + out + "'"};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, raw.data(), environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  return lkvtest::splitNul(lkvtest::readFile(out));
}

// The Exec value of a launcher file, with the file-level escapes undone and "%%" read as "%".
std::string execLineOf(const std::string& desktopText) {
  const size_t at = desktopText.find("\nExec=");
  if (at == std::string::npos) return {};
  const size_t end = desktopText.find('\n', at + 1);
  std::string raw = desktopText.substr(at + 6, end - at - 6);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Only this user's processes whose program lies inside the install folder are trimmed: not a decoy in
// "<install>-beta", nor one under another folder that ends in the install folder's path, nor (when the
// test runs as root) another user's program in the install folder.
TEST(UtlProcTest, TrimmingTakesOnlyThisUsersProgramsInsideTheInstallFolder) {
  char base[] = "/tmp/lkv-trim-XXXXXX";  // open to other users, for the program another user runs
  ASSERT_NE(::mkdtemp(base), nullptr);
  struct RemoveBase {
    std::string path;
    ~RemoveBase() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeBase{base};
  fs::permissions(base, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  const fs::path install = fs::path(base) / "inst";
  const fs::path inside = install / "lkv-sleep";
  const fs::path beta = fs::path(base) / "inst-beta" / "lkv-sleep";
  const fs::path elsewhere = fs::path(base) / "x" / install.relative_path() / "lkv-sleep";
  for (const fs::path& program : {inside, beta, elsewhere}) {
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
  }
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", install.string()));
  if (utlInstallDir() != install) GTEST_SKIP() << "the install directory was read before";

  std::vector<pid_t> children;
  struct Reap {
    std::vector<pid_t>* pids;
    ~Reap() {
      for (pid_t pid : *pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{&children};
  // Started as `uid` (when not this user's); returns once the program runs (the pipe closes at exec).
  auto start = [&](const fs::path& program, uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != ::geteuid() && ::setuid(uid) != 0) ::_exit(127);
      char secs[] = "30";
      char* argv[] = {const_cast<char*>(program.c_str()), secs, nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    children.push_back(pid);
    return pid;
  };
  lkvtest::LogCapture log(XLOG_TAG_UTL, XLOG_I);
  const pid_t own = start(inside, ::geteuid());
  const std::vector<pid_t> decoys = {start(beta, ::geteuid()), start(elsewhere, ::geteuid())};
  const pid_t otherUser = ::geteuid() == 0 ? start(inside, 65534) : -1;
  utlTrimMemoryAllProcs();
  auto trimmed = [&](pid_t pid) {
    return log.contains(XLOG_I, "Trimming memory for process " + std::to_string(pid) + ":");
  };
  EXPECT_TRUE(trimmed(own));
  EXPECT_TRUE(log.contains(XLOG_I, ":" + inside.string()));
  for (pid_t pid : decoys) EXPECT_FALSE(trimmed(pid)) << pid;
  if (otherUser > 0) {
    EXPECT_FALSE(trimmed(otherUser)) << "another user's process";
  }
}

}  // namespace

TEST(UtlProcTest, UrlEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(utlUrlEncode("a b&c/\xC3\xBC"), "a%20b%26c%2F%C3%BC");
  EXPECT_EQ(utlUrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(utlUrlEncode(std::string("+%\0\xFF", 4)), "%2B%25%00%FF");
  EXPECT_EQ(utlUrlEncode(""), "");
}

TEST(UtlProcTest, ParseBitmaskSetsBitsModulo64AndThrowsTheStandardErrors) {
  struct Case {
    const char* text;
    uint64_t mask;
  };
  // Bit numbers are base 36: "1s" is 64 and wraps to bit 0, "64" is 220 and gives bit 28.
  const Case good[] = {
      {"0,2,a", 0x405}, {"1s", 1},          {"1S,1", 3},       {"64", 1ull << 28}, {"  3", 8},
      {"1z", 1ull << 7}, {"5!", 1ull << 5}, {"A", 1ull << 10}, {"3,3", 8},         {"1r", 1ull << 63},
  };
  for (const Case& c : good) EXPECT_EQ(utlParseBitmask(c.text), c.mask) << c.text;

  for (const char* text : {"1,,2", "", ",1", "1,", "!x", "?"}) {
    try {
      utlParseBitmask(text);
      ADD_FAILURE() << "no error for \"" << text << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoull argument") << text;
    }
  }
  try {
    utlParseBitmask("1,zzzzzzzzzzzzzzzzzzzzzz");
    ADD_FAILURE() << "no range error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoull argument out of range");
  }
}

TEST(UtlProcTest, RangeTestAndRandomHex) {
  EXPECT_TRUE(utlIsInRange(5, 5, 10, true));
  EXPECT_FALSE(utlIsInRange(5, 5, 10, false));
  EXPECT_FALSE(utlIsInRange(10, 5, 10, true));
  EXPECT_TRUE(utlIsInRange(9, 5, 10, false));

  const std::string a = utlGenerateRandomHex();
  const std::string b = utlGenerateRandomHex();
  for (const std::string& h : {a, b}) {
    EXPECT_FALSE(h.empty());
    EXPECT_LE(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_TRUE(h == "0" || h[0] != '0') << h;
  }
  EXPECT_NE(a, b);
}

TEST(UtlProcTest, CommandLineSplitAndJoinRoundTrip) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"-pkg com.a.b", {"-pkg", "com.a.b"}},
      {"  \"a b\"\tc  ", {"a b", "c"}},
      {R"("say \"hi\"" x)", {"say \"hi\"", "x"}},
      {R"(a\\b c\\\"d "e\\")", {"a\\\\b", "c\\\"d", "e\\"}},
      {R"("" x)", {"", "x"}},
      {R"("a""b")", {"a\"b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utlSplitCommandLine(c.text), c.args) << c.text;
    EXPECT_EQ(utlSplitCommandLine(utlJoinCommandLine(c.args)), c.args) << c.text;
  }
  EXPECT_EQ(utlJoinCommandLine({"-pkg", "com.a b"}), "-pkg \"com.a b\"");
}

TEST(UtlProcTest, ShortcutExecKeepsAPackageWithQuotesOrBlanksOneArgument) {
  const std::string dir = lkvtest::makeTempDir("desk");
  const std::string link = dir + "/My App.desktop";
  const std::string target = "/opt/lark vale/KV-Player";
  const std::vector<std::string> args = {"--pkg", "com.a \"b\" c$HOME`id`\\x%y 'q';|&", "--flag", ""};
  ASSERT_EQ(utlCreateShortcut(target, link, args, "/icons/a b.png"), 0);

  const std::string text = lkvtest::readFile(link);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=My App\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=/icons/a b.png\n"), std::string::npos);
  EXPECT_EQ(fs::status(link).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::directory_iterator(dir) != fs::directory_iterator() &&
              std::distance(fs::directory_iterator(dir), fs::directory_iterator()) == 1)
      << "temporary file left behind";

  // An independent reader sees the program and each argument whole.
  std::vector<std::string> expected = {target};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(shellSplit(execLineOf(text)), expected);

  // And the module's own reader gives the arguments back.
  EXPECT_EQ(utlGetShortcutArguments(link), args);
}

TEST(UtlProcTest, ShortcutReaderFailuresGiveNoArguments) {
  const std::string dir = lkvtest::makeTempDir("desk");
  EXPECT_TRUE(utlGetShortcutArguments(dir + "/missing.desktop").empty());
  lkvtest::writeFile(dir + "/other.desktop", "[Other]\nExec=x --a\n");
  EXPECT_TRUE(utlGetShortcutArguments(dir + "/other.desktop").empty());
  // Field codes are not arguments; "%%" is a literal percent; file escapes are undone.
  lkvtest::writeFile(dir + "/codes.desktop", "[Desktop Entry]\nExec = prog %U \"a\\\\\\\\b\" 50%%\n");
  EXPECT_EQ(utlGetShortcutArguments(dir + "/codes.desktop"), (std::vector<std::string>{"a\\b", "50%"}));
  lkvtest::writeFile(dir + "/plain", "");
  EXPECT_EQ(utlCreateShortcut("x", dir + "/plain/a.desktop", {}, ""), -1);
}

TEST(UtlProcTest, CopyRecursiveReplacesSubdirsAndReportsFileClashes) {
  const std::string src = lkvtest::makeTempDir("src");
  const std::string dst = lkvtest::makeTempDir("dst");
  lkvtest::writeFile(src + "/a.txt", "A");
  lkvtest::writeFile(src + "/b.txt", "B");
  fs::create_directories(src + "/sub/deep");
  lkvtest::writeFile(src + "/sub/deep/c.txt", "C");
  fs::create_directories(dst + "/sub");
  lkvtest::writeFile(dst + "/sub/stale.txt", "old");
  lkvtest::writeFile(dst + "/a.txt", "kept");

  EXPECT_EQ(utlCopyRecursive(src, dst), -1);  // a.txt clashes
  EXPECT_EQ(lkvtest::readFile(dst + "/a.txt"), "kept");
  EXPECT_EQ(lkvtest::readFile(dst + "/b.txt"), "B");
  EXPECT_EQ(lkvtest::readFile(dst + "/sub/deep/c.txt"), "C");
  EXPECT_FALSE(fs::exists(dst + "/sub/stale.txt"));

  const std::string fresh = lkvtest::makeTempDir("fresh");
  EXPECT_EQ(utlCopyRecursive(src, fresh), 0);
  EXPECT_EQ(lkvtest::readFile(fresh + "/sub/deep/c.txt"), "C");
}

TEST(UtlProcTest, CopyRecursiveFailsForAMissingSourceAndForFailuresDeeperDown) {
  const std::string dst = lkvtest::makeTempDir("dst");
  EXPECT_EQ(utlCopyRecursive(dst + "/missing", dst), -1);
  lkvtest::writeFile(dst + "/file", "x");
  EXPECT_EQ(utlCopyRecursive(dst + "/file", dst + "/copy"), -1);  // a file is not a tree

  // A file where a sub-directory must go: the files below it cannot be copied, and that counts.
  const std::string src = lkvtest::makeTempDir("src");
  fs::create_directories(src + "/sub");
  lkvtest::writeFile(src + "/sub/c.txt", "c");
  const std::string out = lkvtest::makeTempDir("out");
  lkvtest::writeFile(out + "/sub", "in the way");
  EXPECT_EQ(utlCopyRecursive(src, out), -1);
}

TEST(UtlProcTest, KillLkvrSvcEndsMatchingProcessesOnly) {
  // A program whose executable name carries the service's name, and one that does not.
  const std::string dir = lkvtest::makeTempDir("svc");
  const std::string svc = dir + "/LkvrSVC_test";
  const std::string other = dir + "/LkvrOther";
  fs::copy_file("/bin/sleep", svc);
  fs::copy_file("/bin/sleep", other);
  auto start = [](const std::string& program) {
    pid_t pid = 0;
    std::string p = program, secs = "30";
    char* argv[] = {p.data(), secs.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const pid_t svcPid = start(svc);
  const pid_t otherPid = start(other);
  // Neither child outlives the test, whatever fails.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reapSvc{svcPid}, reapOther{otherPid};
  // The new process shows its own executable once exec has happened. Other tests running at the same
  // time end every such process too (disk conversion does), so it may already be gone: its link then
  // cannot be read.
  for (int i = 0; i < 200; ++i) {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(svcPid) + "/exe", error);
    if (error || exe == svc) break;
    usleep(10000);
  }

  EXPECT_EQ(utlKillLkvrSvc(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(svcPid, &status, 0), svcPid);
  reapSvc.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(otherPid, &status, WNOHANG), 0) << "the other process was ended";

  EXPECT_EQ(utlKillLkvrSvc(), 0);  // nothing left to end
}

TEST(UtlProcTest, PlatformStandInsReportSuccessWithoutEffect) {
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", "/opt/larkvale"));
  EXPECT_EQ(utlRegisterWerHandler(), 0);
  EXPECT_EQ(utlTrimMemoryAllProcs(), 0);
  EXPECT_EQ(utlTrimOwnWorkingSet(), 0);
}

// Trimming empties the working set of the product's processes (those whose program lies in the install
// directory) and tells how many bytes left memory: here the test itself is such a process, with a file
// it mapped and read whole.
TEST(UtlProcTest, TrimmingGivesBackTheMemoryOfTheProductsProcesses) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", self.parent_path().string()));
  if (utlInstallDir() != self.parent_path()) GTEST_SKIP() << "the install directory was read before: " << utlInstallDir();
  const std::string dir = lkvtest::makeTempDir("trim");
  const std::string file = dir + "/data.bin";
  constexpr size_t kSize = 16 << 20;
  lkvtest::writeFile(file, std::string(kSize, 'x'));
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  unsigned sum = 0;
  for (size_t i = 0; i < kSize; i += 4096) sum += static_cast<const volatile unsigned char*>(map)[i];
  const int freed = utlTrimMemoryAllProcs();
  // At least most of the mapped file left the working set (the rest of the process may add to it).
  EXPECT_GE(freed, int(kSize / 2)) << "sum " << sum;
  ::munmap(map, kSize);
  ::close(fd);
}
