// Who owns an instance, with real player processes: simultaneous starts, a killed owner, a hand-over
// nobody takes, stale interprocess files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QCoreApplication>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr int kInstanceWaitMs = 20000 * lkvtest::kSanitizerSlowdown;

// A mutex of the protocol held by another thread of this test, standing for another player process.
struct HeldElsewhere {
  std::promise<void> held, release;
  std::thread holder;
  explicit HeldElsewhere(std::vector<std::string> names) {
    holder = std::thread([this, names] {
      std::vector<std::unique_ptr<XmutexNamed>> mutexes;
      for (const std::string& n : names) {
        mutexes.push_back(std::make_unique<XmutexNamed>());
        mutexes.back()->init(utlGetGlobalObjectName(n));
        mutexes.back()->lock();
      }
      held.set_value();
      release.get_future().wait();
      for (auto& m : mutexes) m->unlock();
    });
    held.get_future().wait();
  }
  void releaseNow() {
    if (!holder.joinable()) return;
    release.set_value();
    holder.join();
  }
  ~HeldElsewhere() { releaseNow(); }
};

}  // namespace

TEST(PlayerInstance, TwoPlayersStartedTogetherGiveOneOwnerAndOneExitWithoutHandOver) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  // Another player is between its start steps: the takeover winner waits behind it before it may
  // take the don't-hand-over mutex, which is the window in which a second start finds that free.
  HeldElsewhere starting({"plrStartInstance"});
  // The second starts once the first is inside the protocol (its tool probes are done: a tool probe
  // of one process can make another's look taken at that instant).
  Child first = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Trying to take takeover mutex", kInstanceWaitMs));
  Child second = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchUrl", "--url", "https://example.test/"});
  const int secondStatus = second.wait(kInstanceWaitMs);
  second.kill();
  EXPECT_EQ(exitCodeOf(secondStatus), 114);
  EXPECT_TRUE(has(setup.logPath(), "DontHandover released and exiting"));
  EXPECT_FALSE(has(setup.logPath(), "Handover lock failed passing cmd to another process"));

  starting.releaseNow();
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kInstanceWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(first.wait(0), -1) << "the first owns the instance and runs";
  EXPECT_FALSE(has(setup.logPath(), "plrLaunchUrl")) << "the dropped command reached nobody";
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(first.wait(kInstanceWaitMs)), 0);
  first.kill();
}

TEST(PlayerInstance, KilledOwnersSuccessorTakesTheInstance) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  Child owner = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kInstanceWaitMs));
  owner.kill();  // SIGKILL: no tear-down, its mutexes abandoned, its socket file left behind
  ASSERT_TRUE(fs::exists(ipcGetSocketPath(utlGetObjectName("plr_Pie64"))));

  lkvtest::writeFile(setup.logPath(), "");
  Child successor = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kInstanceWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(has(setup.logPath(), "Acquired donthandover"));
  EXPECT_TRUE(has(setup.logPath(), "removed stale socket of server"));
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(successor.wait(kInstanceWaitMs)), 0);
  successor.kill();
}

TEST(PlayerInstance, HandOverThatNobodyTakesEndsWithAnErrorNot114) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  // An owner that holds the instance but never serves requests (stuck before its IPC server).
  HeldElsewhere owner({"plr_Pie64_takeover", "plr_Pie64_dontHandover"});
  Child second = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchUrl", "--url", "https://example.test/"});
  const int status = second.wait(kInstanceWaitMs);
  second.kill();
  EXPECT_EQ(exitCodeOf(status), XERR_CONNREFUSED);
  EXPECT_TRUE(has(setup.logPath(), "Handing the command to the running owner failed: err 111. Exiting."));
  EXPECT_FALSE(has(setup.logPath(), "Another process already running. Exiting."));
}

TEST(PlayerInstance, StalePlayerFilesGoOnlyWhenNoOtherInstanceRuns) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Rvc64"});
  const std::string shm = lkvtest::sysRoot() + "/shm";
  const std::string stale = shm + "/plr_com.gone_launch";
  for (bool otherRuns : {true, false}) {
    SCOPED_TRACE(otherRuns ? "Rvc64 running" : "nothing else running");
    lkvtest::writeFile(stale, "x");
    std::unique_ptr<HeldElsewhere> other;
    if (otherRuns) other = std::make_unique<HeldElsewhere>(std::vector<std::string>{"plr_Rvc64"});
    lkvtest::writeFile(setup.logPath(), "");
    Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
    ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kInstanceWaitMs));
    EXPECT_EQ(fs::exists(stale), otherRuns);
    // The player's own marker is made fresh either way.
    EXPECT_EQ(lkvtest::readFile(shm + "/LkvShm_" LKV_VERSION "_" LKV_EDITION), std::string(4, '\0'));
    requestStop("Pie64");
    EXPECT_EQ(exitCodeOf(player.wait(kInstanceWaitMs)), 0);
    player.kill();
  }
}

TEST(PlayerInstance, LaunchAppHandedToTheReadyOwnerReachesItsGuest) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  // The app as the instance's installed-apps cache records it.
  const boost::json::array apps{boost::json::object{{"package", "com.example.game"},
                                                    {"activity", "com.example.game.Main"},
                                                    {"appLabel", "Game"},
                                                    {"versionCode", 1},
                                                    {"versionName", "1.0"}}};
  lkvtest::writeFile(setup.dataDir + "/Engine/Pie64/AppCache/AppCache.json", boost::json::serialize(apps));
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  unsetenv("LKV_GUEST_SCENARIO");
  Child owner = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Player state: ready", kInstanceWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kInstanceWaitMs));
  EXPECT_TRUE(guestCalls(guestLog, 1010).empty()) << "the owner itself was started without a command";

  Child second = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.example.game"});
  const int status = second.wait(kInstanceWaitMs);
  second.kill();
  EXPECT_EQ(exitCodeOf(status), 114);
  ASSERT_TRUE(waitForText(guestLog, "\"opcode\":1010", kInstanceWaitMs)) << lkvtest::readFile(setup.logPath());
  const std::vector<boost::json::array> launches = guestCalls(guestLog, 1010);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], (boost::json::array{"com.example.game", "com.example.game.Main", ""}));
  EXPECT_TRUE(has(setup.logPath(), "plrLaunchAppClbk: package = com.example.game"));
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(owner.wait(kInstanceWaitMs)), 0);
  owner.kill();
}
