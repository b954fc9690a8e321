// The cloud's start-up answers in the real player on a virtual X display under openbox, with a fake
// cloud: the configuration values it pushes reach larkvale.conf (those the store refuses are skipped
// with a log line), and the device settings page shows the device profile the cloud named as the
// default. Screen grab: build/artifacts/ui/cloud_conf_phone_page.png.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_cloud.h"
#include "player_on_display.h"
#include "player_probe.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "ui_test_support.h"
#include "wait_until.h"

using namespace e2e;

namespace {

constexpr int kLongWaitMs = 60000 * lkvtest::kSanitizerSlowdown;

void xdotool(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> command{"/usr/bin/xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  EXPECT_EQ(runProgram(command, output), 0) << lkvtest::readFile(output);
}

}  // namespace

TEST(PlayerCloudConf, PushedSettingsReachTheFileAndThePhonePageShowsTheDefaultProfile) {
  lkvtest::uiTestApp();
  lkvtest::FakeCloud cloud;
  // Members in name order: two listed keys (a string and an integer), a value with a line feed, a bool
  // given a word, a key the directory does not list.
  cloud.answer("POST", "/game_deck/get_conf_updates", 200,
               R"({"properties": {"lkv.campaign_hash": "a\nlkv.guid=\"planted\"", "lkv.campaign_name": "spring",
                   "lkv.enable_statusbar": "yes", "lkv.mim_win_x": "240", "lkv.no_such_key": "1"}})");
  cloud.answer("POST", "/api/getcacode", 200, R"({"success": true, "p_code": "dp-spring"})");
  cloud.answer("POST", "/rv4/get_device_profile_list", 200,
               R"({"success": true, "device_profile_list": [{"pcode": "dp-autumn", "display_name": "Autumn Tab 8"},
                   {"pcode": "dp-spring", "display_name": "Spring Phone X"}]})");
  const std::string probe = lkvtest::makeTempDir("probe") + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  PlayerOnDisplay p;
  p.cloudUrl = cloud.url();
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");
  const std::string log = p.setup.logPath();
  ASSERT_TRUE(waitForText(log, "Default device profile code:dp-spring", kLongWaitMs)) << lkvtest::readFile(log);
  ASSERT_TRUE(waitForText(log, "confCommitKeys args: lkv.campaign_name, lkv.mim_win_x", kLongWaitMs))
      << lkvtest::readFile(log);
  EXPECT_TRUE(has(log, "confSetStringUnsafe lkv.campaign_hash refused: the value holds a line break"));
  EXPECT_TRUE(has(log, "confSetStringUnsafe lkv.enable_statusbar refused: [yes] is not a value of type 4"));
  EXPECT_TRUE(has(log, "confSetStringUnsafe lkv.no_such_key property not found"));

  // The settings window's Phone page: its profile list, from the cloud, stands on the default profile.
  xdotool({"key", "ctrl+shift+i"}, p.xdo);
  const auto tab = waitItem(probe, "", "tab_7");
  ASSERT_TRUE(tab) << lkvtest::readFile(probe);
  xdotool({"mousemove", std::to_string(tab->x), std::to_string(tab->y), "click", "1"}, p.xdo);
  ASSERT_TRUE(waitItem(probe, "", "profileList")) << lkvtest::readFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(
      lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "cloud_conf_phone_page")
          .empty());

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
  const std::string conf = lkvtest::readFile(p.setup.confPath());
  EXPECT_NE(conf.find("lkv.campaign_name=\"spring\"\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("lkv.mim_win_x=\"240\"\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("planted"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("lkv.no_such_key"), std::string::npos) << conf;
  EXPECT_NE(conf.find("lkv.enable_statusbar=\"1\"\n"), std::string::npos) << conf;
}

// Values from outside grant nothing, and a guest's screenshot replaces nothing: the cloud pushes every
// setting that turns an access right on, names a folder the player writes into (the home folder's own
// ~/.ssh among them) or chooses a macro to run; each is refused with a W line naming its key and none
// reaches the file. The guest then names its screenshots ".bashrc", "authorized_keys" and one like a
// file the media folder holds: the first two are refused, the third is saved under a new name.
TEST(PlayerCloudConf, OutsideValuesGrantNothingAndGuestScreenshotsReplaceNothing) {
  lkvtest::FakeCloud cloud;
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"}, cloud.url());
  const std::string home = lkvtest::makeTempDir("home");
  lkvtest::writeFile(home + "/.bashrc", "the user's own");
  lkvtest::writeFile(home + "/.ssh/authorized_keys", "the user's key");
  // No user-dirs file: the media folder is the default one, Pictures/Larkvale in the home folder.
  const std::string media = home + "/Pictures/Larkvale";
  lkvtest::writeFile(media + "/shot.png", "the user's own");
  const std::string shared = setup.dataDir + "/Engine/UserData/SharedFolder";
  // A whole PNG: its signature, one text chunk and its end chunk.
  const std::string shot = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x05tEXtguestCRC!", 17) +
                           std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  lkvtest::writeFile(shared + "/.bashrc", "guest bytes");
  lkvtest::writeFile(shared + "/authorized_keys", "guest key");
  lkvtest::writeFile(shared + "/shot.png", shot);

  const std::vector<std::pair<std::string, std::string>> granting = {
      {"lkv.enable_adb_access", "1"},
      {"lkv.enable_adb_remote_access", "1"},
      {"lkv.feature.rooting", "1"},
      {"lkv.instance.Pie64.enable_root_access", "1"},
      {"lkv.media_folder", home + "/.ssh"},
      {"lkv.shared_folders", "Documents"},
      {"lkv.startup_macro", "A"},
  };
  boost::json::object properties{{"lkv.campaign_name", "spring"}};
  for (const auto& [key, value] : granting) properties[key] = value;
  cloud.answer("POST", "/game_deck/get_conf_updates", 200,
               boost::json::serialize(boost::json::object{{"properties", properties}}));
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"boot_delay_ms": 300, "steps": [
      {"call": 11, "args": [".bashrc"]}, {"call": 11, "args": ["authorized_keys"]},
      {"call": 11, "args": ["/sdcard/Pictures/shot.png"]}]})");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");
  setenv("HOME", oldHome.c_str(), 1);

  const std::string log = setup.logPath();
  ASSERT_TRUE(waitForText(log, "confCommitKeys args: lkv.campaign_name\n", kLongWaitMs)) << lkvtest::readFile(log);
  for (const auto& [key, value] : granting)
    EXPECT_TRUE(has(log, "W: confSetStringUnsafe " + key + " refused: ")) << key;
  ASSERT_TRUE(lkvtest::waitUntil([&] { return std::filesystem::exists(media + "/shot_1.png"); }, kLongWaitMs))
      << lkvtest::readFile(log);
  EXPECT_TRUE(waitForText(log, "refused \"authorized_keys\"", kLongWaitMs)) << lkvtest::readFile(log);
  requestStopWhenStarted(log, "Pie64", kLongWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kLongWaitMs)), 0);
  player.kill();

  EXPECT_EQ(lkvtest::readFile(home + "/.bashrc"), "the user's own");
  EXPECT_EQ(lkvtest::readFile(home + "/.ssh/authorized_keys"), "the user's key");
  EXPECT_EQ(lkvtest::readFile(media + "/shot.png"), "the user's own");
  EXPECT_EQ(lkvtest::readFile(media + "/shot_1.png"), shot);
  EXPECT_FALSE(std::filesystem::exists(media + "/.bashrc"));
  EXPECT_FALSE(std::filesystem::exists(media + "/authorized_keys"));
  const std::string conf = lkvtest::readFile(setup.confPath());
  EXPECT_NE(conf.find("lkv.campaign_name=\"spring\"\n"), std::string::npos) << conf;
  for (const auto& [key, value] : granting)
    EXPECT_EQ(conf.find(key + "=\"" + value + "\"\n"), std::string::npos) << conf;
}
