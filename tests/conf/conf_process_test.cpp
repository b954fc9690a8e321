// Several processes sharing one configuration file, as the player, the launcher and the other tools do.
#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "conf_changes.h"
#include "conf_test_util.h"
#include "utl/utl.h"

using conftest::ConfTest;

namespace {

using conftest::Change;
using conftest::changesOf;

// Starts the writer program with its arguments (after the file path).
pid_t startWriter(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), {LKV_CONF_WRITER, path});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for every writer; each must end on its own with 0.
void expectAllExitZero(const std::vector<pid_t>& children) {
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace

TEST_F(ConfTest, FourProcessesCommittingAtOnceLoseNoChange) {
  constexpr int kProcesses = 4;
  constexpr int kChanges = 250;
  ASSERT_EQ(load(""), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(startWriter(path, {"changes", std::to_string(i), std::to_string(kChanges)}));
    ASSERT_GT(children.back(), 0);
  }
  expectAllExitZero(children);

  ASSERT_EQ(confReload(), 0);  // the file parses
  int found = 0;
  for (int i = 0; i < kProcesses; ++i)
    for (const Change& change : changesOf(i, kChanges)) {
      EXPECT_EQ(confGetStringInternal(change.key, change.type), change.value) << change.key;
      ++found;
    }
  EXPECT_EQ(found, kProcesses * kChanges);
  EXPECT_EQ(confGetInstanceNames().size(), size_t(kProcesses * ((kChanges + 42) / 43)));
}

TEST_F(ConfTest, ProcessKilledInsideACommitLeavesAWholeFileAndNoLock) {
  // A big file makes each commit long enough for the kill to land inside one.
  constexpr int kInstances = 150;
  std::string content;
  for (int n = 0; n < kInstances; ++n) content += "lkv.instance.I" + std::to_string(1000 + n) + ".cpus=\"2\"\n";
  ASSERT_EQ(load(content), 0);
  ASSERT_EQ(confSetCurrentInstance("I1000"), 0);
  confSetString("lkv.locale", "start");
  ASSERT_EQ(confCommit(), 0);
  const size_t wholeLines = 135 + kInstances * 64;

  std::mt19937 rng(12345);
  int lastSeen = -1;
  int killedInsideCommit = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t pid = startWriter(path, {"counter", std::to_string(round * 100000)});
    ASSERT_GT(pid, 0);
    // Let the writer's first commit land, then kill it at a random point of a later one.
    // Any value of this round counts: the writer moves on from its first one within milliseconds.
    const std::string key = "lkv.instance.I1000.app_launch_count=\"";
    auto committedThisRound = [&] {
      const std::string text = file();
      const size_t at = text.find(key);
      return at != std::string::npos && std::atoi(text.c_str() + at + key.size()) > round * 100000;
    };
    for (int wait = 0; wait < 2000 && !committedThisRound(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;

    killedInsideCommit += std::filesystem::exists(path + "-temp");
    const std::string text = file();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    ASSERT_EQ(lines, wholeLines) << "round " << round;
    ASSERT_EQ(text.back(), '\n');
    ASSERT_EQ(confReload(), 0) << "round " << round;
    int seen = confGetInstanceI32("app_launch_count");
    EXPECT_GT(seen, round * 100000) << "round " << round;
    EXPECT_GE(seen, lastSeen);
    lastSeen = seen;
    // The dead child's machine-wide lock is free again: this commit must not wait for it.
    confSetString("lkv.locale", "round" + std::to_string(round));
    ASSERT_EQ(confCommit(), 0);
    ASSERT_EQ(confReload(), 0);
    EXPECT_EQ(confGetString("lkv.locale"), "round" + std::to_string(round));
  }
  EXPECT_GT(lastSeen, 0);
  // The writer spends nearly all its time inside commits (its "-temp" file exists from the open to the
  // move), so kills must have hit some.
  EXPECT_GT(killedInsideCommit, 0);
}

TEST_F(ConfTest, TwoProcessesCommittingDisjointKeysAtOnceLoseNothing) {
  constexpr int kChanges = 200;
  ASSERT_EQ(load(""), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(startWriter(path, {"partial", std::to_string(i), std::to_string(kChanges)}));
    ASSERT_GT(children.back(), 0);
  }
  expectAllExitZero(children);
  ASSERT_EQ(confReload(), 0);
  for (int i = 0; i < 2; ++i)
    for (const Change& change : changesOf(i, kChanges))
      EXPECT_EQ(confGetStringInternal(change.key, change.type), change.value) << change.key;
  // Each writer held an edit of its own that it never committed.
  EXPECT_EQ(file().find("uncommitted"), std::string::npos);
  EXPECT_EQ(confGetString("lkv.locale"), confCtx().propDirectory.at("locale").defaultValue);
}

// A holder of the machine-wide lock that never lets go (a stopped process) fails a commit after a
// bounded wait, instead of freezing the user's Save: the change stays pending and is written once the
// lock is free.
TEST_F(ConfTest, ACommitWaitsABoundedTimeForALockThatIsNeverReleased) {
  conftest::captureLogs();
  ASSERT_EQ(load("lkv.locale=\"before\"\n"), 0);
  std::promise<void> held, release;
  std::thread holder([&] {
    XmutexNamed lock;
    ASSERT_EQ(lock.init(utlGetGlobalObjectName("conf")), 0);
    lock.lock();
    held.set_value();
    release.get_future().wait();
    lock.unlock();
  });
  held.get_future().wait();
  confSetString("lkv.locale", "after");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(confCommit(), XERR_TIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kConfCommitLockWait);
  EXPECT_TRUE(conftest::logged("the configuration is locked by another process; nothing written"));
  EXPECT_TRUE(confIsModified());
  EXPECT_EQ(file(), "lkv.locale=\"before\"\n");
  release.set_value();
  holder.join();
  ASSERT_EQ(confCommit(), 0);
  EXPECT_NE(file().find("lkv.locale=\"after\""), std::string::npos);
}

// A holder of the machine-wide lock that never lets go holds neither a reload nor a start: a reload
// keeps the values read before, a start reads the file as it is, and each says so.
TEST_F(ConfTest, AReloadOrAStartGoesOnWithoutALockThatIsNeverReleased) {
  conftest::captureLogs();
  ASSERT_EQ(load("lkv.locale=\"before\"\n"), 0);
  std::promise<void> held, release;
  std::thread holder([&] {
    XmutexNamed lock;
    ASSERT_EQ(lock.init(utlGetGlobalObjectName("conf")), 0);
    lock.lock();
    held.set_value();
    // Let go at last, so that a wait without bound ends and fails the checks below instead of hanging.
    release.get_future().wait_for(std::chrono::seconds(60));
    lock.unlock();
  });
  held.get_future().wait();
  lkvtest::writeFile(path, "lkv.locale=\"changed\"\n");
  EXPECT_EQ(confReload(), XERR_TIMEDOUT);
  EXPECT_EQ(confGetString("lkv.locale"), "before");
  EXPECT_TRUE(conftest::logged("the configuration is locked by another process; the values read before are kept"));
  EXPECT_EQ(confInit(path, false, false), 0);
  EXPECT_EQ(confGetString("lkv.locale"), "changed");
  EXPECT_TRUE(conftest::logged("the configuration is locked by another process; it is read without the lock"));
  release.set_value();
  holder.join();
  lkvtest::writeFile(path, "lkv.locale=\"free\"\n");
  EXPECT_EQ(confReload(), 0);
  EXPECT_EQ(confGetString("lkv.locale"), "free");
}
