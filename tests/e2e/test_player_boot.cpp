// A player booting its guest to Ready with the guest agent's default scenario: the states the
// launcher sees, the owner's own command line at the first displayed activity, a command handed over
// by a second player.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "test_support.h"
#include "utl/utl.h"
#include "wait_until.h"
#include "xpl/xpl.h"

using namespace e2e;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


// A data folder whose player boots the default guest, with the guest agent's record log and the fake
// launcher's notices next to it.
struct BootedSetup {
  PlayerSetup setup = makePlayerSetup();
  std::string guestLog = setup.dataDir + "/guest.jsonl";
  std::string notices = setup.dataDir + "/launcher.jsonl";
  Child launcher;

  BootedSetup() {
    writeConf(setup, {"Pie64"});
    setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
    unsetenv("LKV_GUEST_SCENARIO");
    launcher = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
    const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~BootedSetup() { launcher.kill(); }

  // An app the guest has installed, as the installed-apps cache of the instance records it.
  void installApp(const std::string& package, const std::string& activity) {
    json::array apps{json::object{{"package", package},
                                  {"activity", activity},
                                  {"appLabel", "Game"},
                                  {"versionCode", 1},
                                  {"versionName", "1.0"}}};
    lkvtest::writeFile(setup.dataDir + "/Engine/Pie64/AppCache/AppCache.json", json::serialize(apps));
  }

  // The states of the launcher's 3011 notices for the instance, in arrival order, repeats folded.
  std::vector<int64_t> states() const {
    std::vector<int64_t> seen;
    for (const std::string& line : readLines(notices)) {
      const json::value v = json::parse(line);
      if (v.at("opcode") != 3011) continue;
      const int64_t state = v.at("args").at(1).to_number<int64_t>();
      if (seen.empty() || seen.back() != state) seen.push_back(state);
    }
    return seen;
  }

  // The host-to-guest calls the agent received with this opcode, each as its argument array.
  std::vector<json::array> guestCalls(int opcode) const { return e2e::guestCalls(guestLog, opcode); }
};

constexpr int kGcallLaunchActivity = 1010;

}  // namespace

TEST(PlayerBoot, LauncherSeesTheStatesInOrderUpToReady) {
  BootedSetup s;
  // A guest whose kernel takes a moment, as a real one does: it makes its boot calls once the launcher
  // has the player's first state (the simulated machine itself starts at once, before the player's
  // launcher bridge exists, and a player started on a loaded machine reached Ready before its bridge
  // reported anything).
  const std::string scenario = s.setup.dataDir + "/scenario.json";
  const std::string bootNow = s.setup.dataDir + "/boot-now";
  lkvtest::writeFile(scenario, R"({"boot_wait_file": ")" + bootNow + R"("})");
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child player = startPlayer(s.setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        const std::string notices = lkvtest::readFile(s.notices);
        return notices.find("[\"Pie64\",0,") != std::string::npos || notices.find("[\"Pie64\",1,") != std::string::npos;
      },
      kStepWaitMs))
      << lkvtest::readFile(s.notices);
  lkvtest::writeFile(bootNow, "");
  // The label changes after the "Player state: ready" line, so wait for the label itself.
  ASSERT_TRUE(waitForText(s.setup.logPath(), "Pie64 [Ready]", kStepWaitMs)) << lkvtest::readFile(s.setup.logPath());
  ASSERT_TRUE(waitForText(s.notices, "[\"Pie64\",3,\"\"]", kStepWaitMs)) << lkvtest::readFile(s.notices);
  // The first report (start-up step 32) carries the state of that moment; every change follows.
  const std::vector<int64_t> states = s.states();
  ASSERT_GE(states.size(), 3u);
  EXPECT_TRUE(states.front() == 0 || states.front() == 1) << states.front();
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  EXPECT_EQ(std::vector<int64_t>(states.end() - 2, states.end()), (std::vector<int64_t>{2, 3}));
  // The player itself went through all four, in order (its log label).
  const std::string log = lkvtest::readFile(s.setup.logPath());
  size_t at = 0;
  for (const char* label : {"Pie64 [Initializing]", "Pie64 [StartingKernel]", "Pie64 [StartingAndroid]", "Pie64 [Ready]"}) {
    at = log.find(label, at);
    ASSERT_NE(at, std::string::npos) << label;
  }
  // The guest's boot calls came in the order the player expects them.
  EXPECT_TRUE(has(s.setup.logPath(), "Player state: starting android"));
  EXPECT_TRUE(has(s.setup.logPath(), "plrInitVolumeHcall: mute: 0, volume: 7, maxVolume: 15"));
  EXPECT_TRUE(has(s.setup.logPath(), "Pie64 [Ready]"));
  // The guest's first frame went to the renderer over the graphics pipe, every line taken.
  EXPECT_TRUE(waitForText(s.guestLog, "\"kind\":\"gl\",\"result\":0", kStepWaitMs)) << lkvtest::readFile(s.guestLog);
  requestStopWhenStarted(s.setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
  EXPECT_EQ(s.states().back(), 4);
}

TEST(PlayerBoot, OwnerRunsItsCommandLineAtTheFirstDisplayedActivity) {
  BootedSetup s;
  s.installApp("com.example.game", "com.example.game.Main");
  Child player = startPlayer(s.setup, {"--instance", "Pie64", "--hidden", "--cmd", "launchApp", "--package",
                                       "com.example.game"});
  ASSERT_TRUE(waitForText(s.guestLog, "\"opcode\":1010", kStepWaitMs)) << lkvtest::readFile(s.setup.logPath());
  const std::vector<json::array> launches = s.guestCalls(kGcallLaunchActivity);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], (json::array{"com.example.game", "com.example.game.Main", ""}));
  // Not before the guest was up: the launch follows the first displayed activity.
  const std::string log = lkvtest::readFile(s.setup.logPath());
  EXPECT_LT(log.find("Player state: ready"), log.find("gcallLaunchActivityRpc"));
  requestStopWhenStarted(s.setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

TEST(PlayerBoot, GuestCallsAreAnsweredWhileTheOwnersLaunchWaitsForTheGuest) {
  BootedSetup s;
  s.installApp("com.example.game", "com.example.game.Main");
  // A guest that takes no host calls yet: the launch at its first displayed activity waits for it.
  // Meanwhile the guest asks for its properties, which the player answers under its state lock.
  const std::string launchLogged = s.setup.dataDir + "/launch-logged";
  const std::string scenario = s.setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, json::serialize(json::object{
                                   {"gcal_requests", 0},
                                   {"steps", json::array{json::object{{"wait_file", launchLogged}},
                                                         json::object{{"call", 1}, {"args", {4096, 4096, 4}}}}}}));
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child player = startPlayer(s.setup, {"--instance", "Pie64", "--hidden", "--cmd", "launchApp", "--package",
                                       "com.example.game"});
  unsetenv("LKV_GUEST_SCENARIO");
  ASSERT_TRUE(waitForText(s.setup.logPath(), "gcallLaunchActivityRpc", kStepWaitMs)) << lkvtest::readFile(s.setup.logPath());
  lkvtest::writeFile(launchLogged, "");
  // The guest's call came back: the waiting launch holds no lock the answer needs.
  EXPECT_TRUE(waitForText(s.guestLog, "\"kind\":\"done\"", kStepWaitMs)) << lkvtest::readFile(s.guestLog);
  std::vector<json::object> props;
  for (const json::object& o : guestRecords(s.guestLog, "hcall"))
    if (o.at("opcode") == 1) props.push_back(o);
  ASSERT_GE(props.size(), 2u) << lkvtest::readFile(s.guestLog);
  EXPECT_EQ(props.back().at("status"), 0) << lkvtest::readFile(s.guestLog);  // done
  // And the player still stops when asked.
  requestStopWhenStarted(s.setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0) << lkvtest::readFile(s.setup.logPath());
  player.kill();
}

TEST(PlayerBoot, SecondPlayerHandsLaunchAppToTheReadyOwner) {
  BootedSetup s;
  s.installApp("com.example.game", "com.example.game.Main");
  Child owner = startPlayer(s.setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(s.setup.logPath(), "Player state: ready", kStepWaitMs)) << lkvtest::readFile(s.setup.logPath());
  Child second = startPlayer(s.setup, {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.example.game"});
  const int status = second.wait(kStepWaitMs);
  second.kill();
  EXPECT_EQ(exitCodeOf(status), 114);
  EXPECT_TRUE(has(s.setup.logPath(), "Handover lock failed passing cmd to another process"));
  EXPECT_TRUE(has(s.setup.logPath(), "Another process already running. Exiting."));
  // The owner received the request on its IPC server.
  EXPECT_TRUE(waitForText(s.setup.logPath(), "I: plrLaunchApp", 5000));
  requestStopWhenStarted(s.setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(owner.wait(kStepWaitMs)), 0);
  owner.kill();
}

TEST(PlayerBoot, StopIsServedWhileALaunchWaitsForAGuestThatNeverBoots) {
  BootedSetup s;
  s.installApp("com.example.game", "com.example.game.Main");
  const std::string scenario = s.setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"boot": false})");
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child owner = startPlayer(s.setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");
  ASSERT_TRUE(waitForText(s.setup.logPath(), "Initialization complete", kStepWaitMs)) << lkvtest::readFile(s.setup.logPath());
  // A second player hands a launch over; it waits in the owner for a first activity that never comes.
  Child second = startPlayer(s.setup, {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.example.game"});
  EXPECT_EQ(exitCodeOf(second.wait(kStepWaitMs)), 114);
  second.kill();
  ASSERT_TRUE(waitForText(s.setup.logPath(), "plrLaunchAppClbk: package = com.example.game", 5000));
  // The stop tool's request is still served, and the owner ends normally.
  const std::string stopOutput = s.setup.dataDir + "/stop-output.txt";
  Child stop = startProgram(LKV_PLAYER_STOP, {"Pie64"}, stopOutput);
  EXPECT_EQ(exitCodeOf(stop.wait(kStepWaitMs)), 0) << lkvtest::readFile(stopOutput);
  stop.kill();
  EXPECT_EQ(exitCodeOf(owner.wait(kStepWaitMs)), 0) << lkvtest::readFile(s.setup.logPath());
  owner.kill();
  EXPECT_TRUE(s.guestCalls(kGcallLaunchActivity).empty());
  // With no player left, the tool says why and fails.
  Child again = startProgram(LKV_PLAYER_STOP, {"Pie64"}, stopOutput);
  EXPECT_EQ(exitCodeOf(again.wait(kStepWaitMs)), 1);
  again.kill();
  EXPECT_TRUE(has(stopOutput, "no player of instance Pie64 is running")) << lkvtest::readFile(stopOutput);
}

TEST(PlayerBoot, GuestIsToldOfTheAppsItsImageDoesNotRun) {
  BootedSetup s;
  // The stored cloud answer: one app runs only on another image.
  lkvtest::writeFile(s.setup.dataDir + "/Engine/AppImagePreference.json",
                     R"([{"supported_android_images": [{"android_image": "Rvc64", "abi_value": "8"}],
                          "allowed_apps": [{"app_package": "com.example.arm", "app_name": "Arm Legends"}]}])");
  Child player = startPlayer(s.setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(s.guestLog, "\"opcode\":1034", kStepWaitMs)) << lkvtest::readFile(s.setup.logPath());
  EXPECT_EQ(s.guestCalls(1034), (std::vector<json::array>{json::array{".package_image_pref.json"}}));
  const json::value list =
      json::parse(lkvtest::readFile(s.setup.dataDir + "/Engine/UserData/SharedFolder/.package_image_pref.json"));
  EXPECT_EQ(list.as_array(), (json::array{"com.example.arm"}));
  requestStopWhenStarted(s.setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

// A launcher whose bridge server hangs: it neither takes connections nor reads them, and its listen
// queue is full, so every notice the player sends waits its whole connect time (5 s). The start-up and
// the stop never wait for them: the stop ends within 2 s of the request.
TEST(PlayerBoot, AHungLauncherKeepsNoStopWaiting) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  unsetenv("LKV_GUEST_SCENARIO");
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
      for (int fd : fds) ::close(fd);
    }
  } sockets;
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockets.fds.push_back(server);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                ipcGetSocketPath(utlGetObjectName("launcher_bridge")).c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server, 0), 0);
  // Connections of the test's own fill the queue.
  for (size_t queued = 0;; ++queued) {
    ASSERT_LT(queued, 64u);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.fds.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
  }
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  // The guest has made its boot calls (their notices wait for the launcher): what the stop waits for is
  // the player's own.
  ASSERT_TRUE(waitForText(guestLog, "\"kind\":\"done\"", kStepWaitMs)) << lkvtest::readFile(guestLog);
  const auto asked = std::chrono::steady_clock::now();
  requestStop("Pie64");
  const int status = player.wait(20000 * lkvtest::kSanitizerSlowdown);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(exitCodeOf(status), 0);
  EXPECT_LT(took.count(), 2000 * lkvtest::kSanitizerSlowdown) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(has(setup.logPath(), "Launcher notices not delivered in 500 ms")) << lkvtest::readFile(setup.logPath());
}
