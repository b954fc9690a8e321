// The real player on the simulated Hyper-V machine with the guest agent: boot to the machine's start,
// stop over IPC through the guest's reset, the power-off watchdog, and a machine that cannot open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "cam_frames.h"
#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "plr/client/plr_client.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

using namespace e2e;

namespace {


// Every text in this order in the file's lines.
::testing::AssertionResult inOrder(const std::string& path, const std::vector<std::string>& texts) {
  const std::vector<std::string> lines = readLines(path);
  size_t at = 0;
  for (const std::string& text : texts) {
    auto it = std::find_if(lines.begin() + at, lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    if (it == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: " << text;
    at = size_t(it - lines.begin());
  }
  return ::testing::AssertionSuccess();
}

// A player set up with one instance whose guest agent writes its record log next to the data.
struct CorePlayer {
  PlayerSetup setup = makePlayerSetup();
  std::string guestLog;
  std::string guestScenario;

  explicit CorePlayer(const std::string& scenario = "") {
    writeConf(setup, {"Pie64"});
    guestLog = setup.dataDir + "/guest.jsonl";
    setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
    if (!scenario.empty()) {
      guestScenario = setup.dataDir + "/scenario.json";
      lkvtest::writeFile(guestScenario, scenario);
      setenv("LKV_GUEST_SCENARIO", guestScenario.c_str(), 1);
    } else {
      unsetenv("LKV_GUEST_SCENARIO");
    }
  }
  std::string log() const { return setup.logPath(); }
  std::string output() const { return setup.dataDir + "/player-output.txt"; }
  std::string dump() const { return lkvtest::readFile(log()) + "\n--- guest:\n" + lkvtest::readFile(guestLog); }
};

}  // namespace

TEST(PlayerCore, BootsWithEveryDeviceAndStopsThroughTheGuestsReset) {
  CorePlayer p;
  Child player = startPlayer(p.setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(p.log(), "[StartingAndroid]", kStepWaitMs)) << p.dump();
  EXPECT_TRUE(inOrder(p.log(), {"Initializing hypervisor...", "Selected hypervisor hyperv", "Trying to find instance...",
                                "Initializing ser...", "Initializing inp...", "Initializing cam...",
                                "Initializing audio...", "Initializing hst...", "Initializing hcall...",
                                "Initializing gcall...", "Initializing registered vmsg services...",
                                "Scanning for available host adb port...", "Available host port",
                                "Player state: starting kernel", "Pie64 [StartingKernel]"}))
      << p.dump();
  // Written once the machine runs, beside the guest's boot.
  EXPECT_TRUE(waitForText(p.setup.confPath(), "lkv.status.hypervisor=\"hyperv\"", kStepWaitMs));
  EXPECT_TRUE(has(p.setup.confPath(), "lkv.instance.Pie64.status.adb_port=\"")) << lkvtest::readFile(p.setup.confPath());
  EXPECT_TRUE(has(p.guestLog, "\"kind\":\"connect\"")) << p.dump();

  requestStopWhenStarted(p.log(), "Pie64", kStepWaitMs);
  const int status = player.wait(kStepWaitMs);
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 0) << p.dump();
  EXPECT_TRUE(inOrder(p.guestLog, {"\"type\":\"reset\"", "\"kind\":\"poweroff\""})) << p.dump();
  EXPECT_TRUE(inOrder(p.log(), {"plrStopPlayer: reason", "Releasing takeover lock before stopping",
                                "Released takeover lock before stopping", "VM is powered off",
                                "Exiting: plrCoreSvcThreadEntry", "Player state : Exiting err: 0, coreSvcErr: 0"}))
      << p.dump();
  EXPECT_FALSE(has(p.log(), "VM did not power down"));
  // Threads still running at the exit (the stop's macro activity entry, the watchdog, device
  // threads) neither log after the last line nor break the exit.
  const std::vector<std::string> lines = readLines(p.log());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Player state : Exiting err: 0, coreSvcErr: 0"), std::string::npos) << p.dump();
  EXPECT_FALSE(has(p.output(), "pure virtual")) << lkvtest::readFile(p.output());
}

// The stop's own 2 s, with no setting for tests: the guest takes the reset and never powers off.
TEST(PlayerCore, GuestThatIgnoresTheResetIsPoweredOffByTheWatchdog) {
  CorePlayer p(R"({"power_off_on_reset": false})");
  unsetenv("LKV_PLR_POWEROFF_WATCHDOG_MS");
  Child player = startPlayer(p.setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(p.log(), "[StartingAndroid]", kStepWaitMs)) << p.dump();
  requestStopWhenStarted(p.log(), "Pie64", kStepWaitMs);
  const auto asked = std::chrono::steady_clock::now();
  const int status = player.wait(kStepWaitMs);
  const auto took = std::chrono::steady_clock::now() - asked;
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 0) << p.dump();
  EXPECT_LT(took, std::chrono::seconds(10 * lkvtest::kSanitizerSlowdown));  // generous: the deadline is 2 s
  EXPECT_TRUE(has(p.guestLog, "\"type\":\"reset\"")) << p.dump();
  EXPECT_FALSE(has(p.guestLog, "\"kind\":\"poweroff\"")) << p.dump();
  EXPECT_TRUE(inOrder(p.log(), {"plrStopPlayer: reason", "VM did not power down in 2 seconds. Forcing power down...",
                                "VM is powered off", "Player state : Exiting err: 0, coreSvcErr: 0"}))
      << p.dump();
}

TEST(PlayerCore, MachineThatCannotOpenEndsWithItsFailure) {
  CorePlayer p;
  std::filesystem::remove(p.setup.dataDir + "/Engine/Pie64/HypervVm.json");
  Child player = startPlayer(p.setup, {"--instance", "Pie64", "--hidden"});
  const int status = player.wait(kStepWaitMs);
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 255) << p.dump();  // -1
  EXPECT_TRUE(inOrder(p.log(), {"Trying to find instance...", "Exiting: plrCoreSvcThreadEntry",
                                "Cannot start Larkvale. Please send a problem report.",
                                "Player state : Exiting err: 0, coreSvcErr: -1"}))
      << p.dump();
  EXPECT_FALSE(has(p.log(), "Initializing ser..."));
}

// A guest that has turned its display to portrait gets its camera pictures cut and turned: the player's
// start-up hands the camera device its orientation.
TEST(PlayerCore, APortraitGuestGetsItsCameraPictureTurned) {
  CorePlayer p;
  const std::string go = p.setup.dataDir + "/go";
  const std::string frame = p.setup.dataDir + "/frame.yuyv";
  // The guest turns its display (guest call 7), then takes a picture once the player has turned too.
  p.guestScenario = p.setup.dataDir + "/scenario.json";
  lkvtest::writeFile(p.guestScenario,
                     boost::json::serialize(boost::json::object{
                         {"steps", boost::json::array{boost::json::object{{"call", 7}, {"args", {1}}},
                                                      boost::json::object{{"wait_file", go}},
                                                      boost::json::object{{"camera", {640, 480}}, {"file", frame}}}}}));
  setenv("LKV_GUEST_SCENARIO", p.guestScenario.c_str(), 1);
  // One synthetic host camera showing colour bars.
  setenv("LKV_CAMERA_SYNTHETIC", "1", 1);
  Child player = startPlayer(p.setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_CAMERA_SYNTHETIC");
  unsetenv("LKV_GUEST_SCENARIO");
  ASSERT_TRUE(waitForText(p.log(), "orientation 0 -> 1", kStepWaitMs)) << p.dump();
  lkvtest::writeFile(go, "");
  ASSERT_TRUE(waitForText(p.guestLog, "\"kind\":\"camera\"", kStepWaitMs)) << p.dump();
  const std::string bytes = lkvtest::readFile(frame);
  EXPECT_EQ(camtest::portraitBarsMismatch(std::vector<uint8_t>(bytes.begin(), bytes.end())), -1) << p.dump();
  requestStopWhenStarted(p.log(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0) << p.dump();
}
