// The macro manager of the real player on a virtual X display under openbox: Ctrl+Shift+7 opens it, a
// recording of keys, a click and a drag on the render area becomes "Macro (1)", and its playback gives
// the guest the recording's scan codes and touches in order with the recorded gaps; the activity log
// has Started then Finished. Where the windows' items are comes from the layout probe (LKV_UI_PROBE).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QGuiApplication>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "kmm_player.h"
#include "player_probe.h"
#include "ui_test_support.h"
#include "wait_until.h"

using namespace e2e;
using namespace kmmtest;

namespace {

std::vector<int64_t> arrivalTimes(const std::string& guestLog) {
  std::vector<int64_t> out;
  for (const boost::json::object& o : guestRecords(guestLog, "inp"))
    if (o.at("type") == "touch" || o.at("type") == "scancode") out.push_back(o.at("ms").to_number<int64_t>());
  return out;
}

struct MacroPlayer : PlayerOnDisplay {
  std::string probe = setup.dataDir + "/probe.jsonl";
  int xdo(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, PlayerOnDisplay::xdo);
  }
  void click(Point p) { EXPECT_EQ(xdo({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}), 0); }
  void screenshot(const std::string& name) {
    lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QString::fromStdString(name));
  }
};

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How far a gap between two inputs the guest received during the playback may be from the same gap
// during the recording. Both are measured where the guest receives them, so each side carries a thread's
// wake-up and a hand-over between processes, whose delays are the machine's, not the playback's pacing
// (test_mns_playback holds that to the millisecond on a manual clock). A sanitizer build runs those
// steps several times slower, and on a loaded machine one gap came out 26 ms off: the allowance grows
// with the other waits there.
constexpr double kGapToleranceMs = 25.0 * lkvtest::kSanitizerSlowdown;

TEST(MacroManagerPlayer, ARecordingPlaysBackIntoTheGuestWithItsTiming) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  setenv("LKV_UI_PROBE", p.probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");

  ASSERT_EQ(p.xdo({"key", "ctrl+shift+7"}), 0);
  const auto record = waitItem(p.probe, "iMacroManagerWindow", "recordButton");
  ASSERT_TRUE(record) << lkvtest::readFile(p.probe);
  p.screenshot("mns_player_manager_before");
  const size_t before = inputs(p.guestLog).size();
  p.click(*record);
  ASSERT_TRUE(waitItem(p.probe, "mainWindow", "topbarMacroStop"));
  const auto area = probeItem(p.probe, "mainWindow", "iGlContainer");
  ASSERT_TRUE(area);
  ASSERT_EQ(p.xdo({"search", "--name", "^Pie64 shown$", "windowactivate", "--sync"}), 0);
  pause(200);
  ASSERT_EQ(p.xdo({"key", "a"}), 0);
  pause(400);
  p.click({area->x - 60, area->y - 40});
  pause(300);
  ASSERT_EQ(p.xdo({"mousemove", std::to_string(area->x), std::to_string(area->y), "mousedown", "1"}), 0);
  for (int step = 1; step <= 4; ++step) {
    pause(60);
    ASSERT_EQ(p.xdo({"mousemove", std::to_string(area->x + 20 * step), std::to_string(area->y + 10 * step)}), 0);
  }
  ASSERT_EQ(p.xdo({"mouseup", "1"}), 0);
  pause(500);
  ASSERT_EQ(p.xdo({"key", "b"}), 0);
  pause(300);
  const std::vector<Input> recorded = nextInputs(p.guestLog, before, 1);
  ASSERT_FALSE(recorded.empty());
  const auto stop = probeItem(p.probe, "mainWindow", "topbarMacroStop");
  p.click(*stop);

  // The stop opens the manager again with the new macro, marked new.
  const auto play = waitItem(p.probe, "iMacroManagerWindow", "macroRow_Macro (1)");
  ASSERT_TRUE(play) << lkvtest::readFile(p.probe);
  ASSERT_TRUE(probeItem(p.probe, "iMacroManagerWindow", "newDot"));
  p.screenshot("mns_player_manager_after");
  const std::vector<Input> during = inputs(p.guestLog);
  const std::vector<Input> made(during.begin() + long(before), during.end());
  const std::vector<int64_t> madeTimes = [&] {
    auto t = arrivalTimes(p.guestLog);
    return std::vector<int64_t>(t.begin() + long(before), t.end());
  }();
  const size_t seen = during.size();
  // Play once the manager shows the button enabled: a click on a disabled one does nothing.
  const auto playButton = waitItem(p.probe, "iMacroManagerWindow", "playButton", true);
  ASSERT_TRUE(playButton) << lkvtest::readFile(p.probe);
  p.click(*playButton);
  const std::vector<Input> played = nextInputs(p.guestLog, seen, made.size());
  p.screenshot("mns_player_playing");
  ASSERT_EQ(played.size(), made.size()) << describe(made) << " / " << describe(played);
  const std::vector<int64_t> all = arrivalTimes(p.guestLog);
  const std::vector<int64_t> playedTimes(all.begin() + long(seen), all.end());
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(played[i].touch, made[i].touch) << i;
    EXPECT_EQ(played[i].code, made[i].code) << i;
    ASSERT_EQ(played[i].points.size(), made[i].points.size()) << i;
    for (size_t k = 0; k < made[i].points.size(); ++k) {
      // Positions are stored to 0.01 % of the window.
      EXPECT_NEAR(double(played[i].points[k][1]), double(made[i].points[k][1]), 32767 * 0.0001 + 1) << i;
      EXPECT_NEAR(double(played[i].points[k][2]), double(made[i].points[k][2]), 32767 * 0.0001 + 1) << i;
    }
    if (i > 0) {
      EXPECT_NEAR(double(playedTimes[i] - playedTimes[i - 1]), double(madeTimes[i] - madeTimes[i - 1]), kGapToleranceMs)
          << i;
    }
  }
  const std::string logs = p.setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MacroLogs.json";
  // The log lists the newest entry first: Finished (2) above Started (0).
  const auto statuses = [&] {
    std::vector<int> out;
    const QJsonArray entries =
        QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(logs))).object().value("Logs").toArray();
    for (const QJsonValue& v : entries)
      if (v.toObject().value("Activity").toString() == "Macro (1)") out.push_back(v.toObject().value("Status").toInt());
    return out;
  };
  EXPECT_TRUE(lkvtest::waitUntil([&] { return statuses() == std::vector<int>{2, 0}; }, kWaitMs)) << lkvtest::readFile(logs);
}

}  // namespace
