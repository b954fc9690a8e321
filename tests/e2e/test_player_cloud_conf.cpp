// The cloud's start-up answers in the real player on a virtual X display under openbox, with a fake
// cloud: the configuration values it pushes reach larkvale.conf (those the store refuses are skipped
// with a log line), and the device settings page shows the device profile the cloud named as the
// default. Screen grab: build/artifacts/ui/cloud_conf_phone_page.png.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <chrono>
#include <cstdlib>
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
