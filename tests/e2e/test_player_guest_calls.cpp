// Guest calls of apps and files handled by the real player: an app installed and removed reaches the
// launcher and the installed-apps cache, an export start makes its folder and names it to the guest,
// an APK the guest could not install for want of an ABI shows its dialog and reaches the launcher.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "utl/utl.h"
#include "wait_until.h"
#include "xpl/xpl.h"

using namespace e2e;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


TEST(PlayerGuestCalls, AppsExportStartAndAFailedInstallReachTheLauncherAndTheGuest) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string notices = setup.dataDir + "/launcher.jsonl";
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  // A notice the player sends before the launcher listens fails and is gone, so the player starts once the
  // launcher's socket is there. A fixed 5 s let the test go on without it where a sanitizer build on a
  // loaded machine starts the launcher more slowly.
  ASSERT_TRUE(lkvtest::waitUntil([&] { return fs::exists(socket); }, kStepWaitMs))
      << lkvtest::readFile(setup.dataDir + "/launcher-output.txt");

  // The staged APK the guest reports on lies in the shared folder.
  const fs::path shared = fs::path(setup.dataDir) / "Engine/UserData/SharedFolder";
  lkvtest::writeFile((shared / "game.apk").string(), "apk");
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"boot_delay_ms": 300, "steps": [
      {"call": 13, "args": ["com.example.game", "com.example.game.Main", "Game", 3, "1.0", "", "store", false, false, "t1"]},
      {"call": 13, "args": ["com.example.gone", "com.example.gone.Main", "Gone", 1, "1.0", "", "store", false, false, "t2"]},
      {"call": 14, "args": ["com.example.gone"]},
      {"call": 17, "args": []},
      {"call": 38, "args": [-113, "game.apk", "no matching ABIs", "t3", "com.example.abi"]}
  ]})");
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");

  ASSERT_TRUE(waitForText(notices, "\"opcode\":3002", kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(has(notices, R"("opcode":3000,"notice":"OnAppInstalled","args":["Pie64","com.example.game")"))
      << lkvtest::readFile(notices);
  EXPECT_TRUE(has(notices, R"("opcode":3001,"notice":"OnAppUninstalled","args":["Pie64","com.example.gone"])"))
      << lkvtest::readFile(notices);
  EXPECT_TRUE(has(notices, R"(["Pie64",-113,"game.apk","no matching ABIs","com.example.abi"])"))
      << lkvtest::readFile(notices);
  EXPECT_TRUE(waitForText(setup.logPath(), "Dialog (not shown, player hidden): Cannot install APK", kStepWaitMs));
  EXPECT_FALSE(fs::exists(shared / "game.apk"));

  // The export folder exists and the guest got its name.
  ASSERT_TRUE(waitForText(guestLog, "\"opcode\":1013", kStepWaitMs)) << lkvtest::readFile(guestLog);
  std::string folder;
  for (const std::string& line : readLines(guestLog)) {
    const json::object o = json::parse(line).as_object();
    if (o.at("kind") == "gcall" && o.at("opcode") == 1013) folder = json::value_to<std::string>(o.at("args").at(0));
  }
  EXPECT_EQ(folder.rfind("Lkv-", 0), 0u) << folder;
  EXPECT_TRUE(fs::is_directory(shared / folder)) << folder;

  // The installed-apps cache holds the app that stayed, not the one removed.
  const std::string cache = lkvtest::readFile(setup.dataDir + "/Engine/Pie64/AppCache/AppCache.json");
  EXPECT_NE(cache.find("com.example.game"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("com.example.gone"), std::string::npos) << cache;

  requestStopWhenStarted(setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
  launcher.kill();
}

// A player started hidden stays hidden whatever the guest asks of its window: console mode (call 46)
// would make it full screen, a screenshot (call 11) open its popup, an import (call 16) its chooser.
// Each is kept for the user's show; none is done meanwhile.
TEST(PlayerGuestCalls, AHiddenPlayerKeepsWhatTheGuestAsksOfItsWindowForTheShow) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  {
    std::ofstream conf(setup.confPath(), std::ios::app);
    conf << "lkv.media_folder=\"" << setup.dataDir << "/media\"\n";
  }
  fs::create_directories(setup.dataDir + "/media");
  const fs::path shared = fs::path(setup.dataDir) / "Engine/UserData/SharedFolder";
  // A whole PNG: its signature, a text chunk and its end chunk.
  lkvtest::writeFile((shared / "shot.png").string(),
                     std::string("\x89PNG\r\n\x1a\n\0\0\0\x04tEXtshotCRC!\0\0\0\0IEND\xae\x42\x60\x82", 37));
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"boot_delay_ms": 300, "steps": [
      {"call": 46, "args": [true]},
      {"call": 11, "args": ["shot.png"]},
      {"call": 16, "args": ["image/png", false]}
  ]})");
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");

  for (const char* kind : {"full screen", "main window sidebar.fOpenScreenshotSavedPopup", "chooser"})
    EXPECT_TRUE(waitForText(setup.logPath(), std::string("plrRunWhenShown: ") + kind + " asked while the player is hidden",
                            kStepWaitMs))
        << kind << "\n" << lkvtest::readFile(setup.logPath());
  requestStopWhenStarted(setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  const std::string log = lkvtest::readFile(setup.logPath());
  EXPECT_EQ(log.find("plrToggleFullScreen: full screen on"), std::string::npos) << "full screen while hidden";
  player.kill();
}

// A guest that makes one call without end: its lines are limited per call and line to a few a second,
// with the count of those left out, so the log keeps the lines of the start (it is never rotated).
TEST(PlayerGuestCalls, ACallRepeatedWithoutEndKeepsTheLogsStart) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"boot_delay_ms": 300, "steps": [
      {"call": 14, "args": ["com.example.gone"], "repeat": 100000},
      {"sleep_ms": 1500}, {"call": 14, "args": ["com.example.gone"], "repeat": 1000},
      {"sleep_ms": 1000}, {"call": 17, "args": []},
      {"sleep_ms": 3000}, {"call": 17, "args": []},
      {"sleep_ms": 10000}, {"call": 17, "args": []}
  ]})");
  // No launcher: each call's notice waits for one, and the oldest are dropped with a W line, so the flood is
  // one of log lines too. The second flood, after the lines' second, gives the count of those left out.
  fs::remove(ipcGetSocketPath(utlGetObjectName("launcher_bridge")));
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");
  unsetenv("LKV_GUEST_LOG");
  // The export start after the flood: the calls the flood queued are handled by then (those past the
  // worker's queue were refused), and the guest asks again should the queue still be full.
  ASSERT_TRUE(waitForText(guestLog, "\"opcode\":1013", 4 * kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  requestStopWhenStarted(setup.logPath(), "Pie64", kStepWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();

  EXPECT_FALSE(fs::exists(setup.logPath() + ".1"));
  EXPECT_TRUE(has(setup.logPath(), "#################### Player state : launched with args:"));
  EXPECT_TRUE(has(setup.logPath(), "lines like the next one were left out"));
  EXPECT_LT(readLines(setup.logPath()).size(), 20000u);
}

}  // namespace
