// The macro manager of the real player on a virtual X display under openbox: Ctrl+Shift+7 opens it, a
// recording of keys, a click and a drag on the render area becomes "Macro (1)", and its playback gives
// the guest the recording's scan codes and touches in order with the recorded gaps; the activity log
// has Started then Finished. Two macros merged in the merge window, played, unified through its Unify
// button and played again give the guest the same touches with the same gaps. Where the windows' items
// are comes from the layout probe (LKV_UI_PROBE).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QString>

#include <QGuiApplication>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  void activate() {
    ASSERT_EQ(xdotoolSearch({"--sync", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, PlayerOnDisplay::xdo), 0)
        << lkvtest::readFile(PlayerOnDisplay::xdo);
  }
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

namespace {

// The probe's window lines from line `from` on, newest last.
std::vector<QJsonObject> probeLines(const std::string& probe, const std::string& window, size_t from = 0) {
  std::vector<QJsonObject> out;
  const QList<QByteArray> lines = QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n');
  for (int i = int(from); i < lines.size(); ++i) {
    const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
    if (o.value("window").toString().toStdString() == window) out.push_back(o);
  }
  return out;
}
size_t probeLineCount(const std::string& probe) {
  return size_t(QByteArray::fromStdString(lkvtest::readFile(probe)).count('\n'));
}

// The centre of `item` lying inside `container` (whose first match names it) in the window's newest
// line from line `from` on: the manager's rows and the merge window's steps repeat their buttons' names.
std::optional<Point> itemIn(const std::string& probe, const std::string& window, const std::string& container,
                            const std::string& item, bool enabledOnly = false, size_t from = 0) {
  const std::vector<QJsonObject> lines = probeLines(probe, window, from);
  if (lines.empty()) return std::nullopt;
  const QJsonArray items = lines.back().value("items").toArray();
  QRect box;
  for (const QJsonValue& v : items) {
    const QJsonObject i = v.toObject();
    if (i.value("name").toString().toStdString() == container) {
      box = QRect(i.value("x").toInt(), i.value("y").toInt(), i.value("w").toInt(), i.value("h").toInt());
      break;
    }
  }
  if (box.isEmpty()) return std::nullopt;
  for (const QJsonValue& v : items) {
    const QJsonObject i = v.toObject();
    const QPoint centre(i.value("x").toInt() + i.value("w").toInt() / 2, i.value("y").toInt() + i.value("h").toInt() / 2);
    if (i.value("name").toString().toStdString() == item && box.contains(centre) &&
        (!enabledOnly || i.value("enabled").toBool(true)))
      return Point{centre.x(), centre.y()};
  }
  return std::nullopt;
}
std::optional<Point> waitItemIn(const std::string& probe, const std::string& window, const std::string& container,
                                const std::string& item, bool enabledOnly = false, size_t from = 0) {
  std::optional<Point> found;
  lkvtest::waitUntil([&] { return (found = itemIn(probe, window, container, item, enabledOnly, from)).has_value(); },
                     kWaitMs);
  return found;
}

// What the guest received from the n-th input on, with the gaps between arrivals.
struct Played {
  std::vector<Input> inputs;
  std::vector<int64_t> gaps;
};
Played playedFrom(const std::string& guestLog, size_t from, size_t count) {
  Played p;
  p.inputs = nextInputs(guestLog, from, count);
  const std::vector<int64_t> times = arrivalTimes(guestLog);
  for (size_t i = from + 1; i < from + p.inputs.size() && i < times.size(); ++i) p.gaps.push_back(times[i] - times[i - 1]);
  return p;
}

// "One": a tap. "Two": a short drag. Touches only: a macro's keys reach the guest only while the
// player's window is active, and the manager is the active window when its Play starts the macro.
void writeOneAndTwo(const PlayerSetup& setup) {
  const std::string folder = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";
  std::filesystem::create_directories(folder);
  lkvtest::writeFile(folder + "/One.json", R"({"Events":[
    {"EventType":"MouseDown","X":20,"Y":20,"Delta":0,"Timestamp":0},
    {"EventType":"MouseUp","X":20,"Y":20,"Delta":0,"Timestamp":100}]})");
  lkvtest::writeFile(folder + "/Two.json", R"({"Events":[
    {"EventType":"MouseDown","X":60,"Y":50,"Delta":0,"Timestamp":0},
    {"EventType":"MouseMove","X":70,"Y":60,"Delta":0,"Timestamp":100},
    {"EventType":"MouseUp","X":70,"Y":60,"Delta":0,"Timestamp":200}]})");
  const char* entry = R"({"Name": "%1", "CreationTime": "20240101T100000", "LoopType": "TillLoopNumber",
      "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
      "DoNotShowWindowOnFinish": true, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60})";
  lkvtest::writeFile(folder + "/MetaData.json",
                     QStringLiteral(R"({"Macros": [%1, %2],
      "Organization": [{"Name": "One", "ID": 0, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true},
                       {"Name": "Two", "ID": 1, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}],
      "NextMacroId": 2, "TabIndex": 0})")
                         .arg(QString::fromLatin1(entry).arg("One"), QString::fromLatin1(entry).arg("Two"))
                         .toStdString());
}

// The merged macro's record in the metadata file.
QJsonObject storedMacro(const PlayerSetup& setup, const QString& name) {
  const QJsonObject file = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(
                                                       setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MetaData.json")))
                               .object();
  for (const QJsonValue& v : file.value("Macros").toArray())
    if (v.toObject().value("Name").toString() == name) return v.toObject();
  return {};
}

// Statuses of the activity log's entries for the macro, newest first.
std::vector<int> statusesOf(const PlayerSetup& setup, const QString& name) {
  std::vector<int> out;
  const QJsonArray entries = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(
                                                         setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MacroLogs.json")))
                                 .object()
                                 .value("Logs")
                                 .toArray();
  for (const QJsonValue& v : entries)
    if (v.toObject().value("Activity").toString() == name) out.push_back(v.toObject().value("Status").toInt());
  return out;
}

}  // namespace

// Two macros merged in the merge window (One, a delay of 1 s, then Two twice with 1 s between the
// passes), played; then unified through the merge window's Unify and its prompt, and played again: the
// guest receives the same inputs with the same gaps.
TEST(MacroManagerPlayer, AUnifiedMergePlaysIntoTheGuestAsTheMergeDid) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  writeOneAndTwo(p.setup);
  setenv("LKV_UI_PROBE", p.probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");
  const std::string win = "mergeMacroWin";
  // A step's setting: the step's options opened (when its settings are closed), the field's text
  // replaced, and Return.
  const auto set = [&](const std::string& row, const std::string& field, const std::string& value) {
    if (!itemIn(p.probe, win, row, field)) {
      const auto options = waitItemIn(p.probe, win, row, "optionsButton");
      ASSERT_TRUE(options) << lkvtest::readFile(p.probe);
      p.click(*options);
    }
    const auto at = waitItemIn(p.probe, win, row, field);
    ASSERT_TRUE(at) << lkvtest::readFile(p.probe);
    p.click(*at);
    ASSERT_EQ(p.xdo({"key", "ctrl+a"}), 0);
    ASSERT_EQ(p.xdo({"type", value}), 0);
    ASSERT_EQ(p.xdo({"key", "Return"}), 0);
  };

  ASSERT_EQ(p.xdo({"key", "ctrl+shift+7"}), 0);
  const auto merge = waitItem(p.probe, "iMacroManagerWindow", "mergeButton", true);
  ASSERT_TRUE(merge) << lkvtest::readFile(p.probe);
  p.click(*merge);
  for (const char* name : {"One", "Two"}) {
    const auto add = waitItem(p.probe, win, std::string("available_") + name);
    ASSERT_TRUE(add) << lkvtest::readFile(p.probe);
    p.click(*add);
  }
  ASSERT_TRUE(waitItem(p.probe, win, "mergeRow1")) << lkvtest::readFile(p.probe);
  // One: the next step 1 s later. Two: twice, 1 s apart.
  const struct {
    const char* row;
    const char* field;
    const char* value;
  } stepSettings[] = {{"mergeRow0", "delayField", "1"}, {"mergeRow1", "loopCountField", "2"}, {"mergeRow1", "loopIntervalField", "1"}};
  for (const auto& setting : stepSettings) ASSERT_NO_FATAL_FAILURE(set(setting.row, setting.field, setting.value)) << setting.field;
  p.screenshot("mns_merge_two_steps");
  const auto submit = waitItem(p.probe, win, "mergeSubmit", true);
  ASSERT_TRUE(submit);
  p.click(*submit);

  // The merge as stored, named from the file's next-macro counter.
  const QString merged = "Macro (2)";
  ASSERT_TRUE(lkvtest::waitUntil([&] { return storedMacro(p.setup, merged).value("MergeConfigurations").toArray().size() == 2; },
                                 kWaitMs))
      << lkvtest::readFile(p.probe);
  const QJsonArray steps = storedMacro(p.setup, merged).value("MergeConfigurations").toArray();
  EXPECT_EQ(steps[0].toObject().value("DelayNextScript").toInt(), 1);
  EXPECT_EQ(steps[1].toObject().value("LoopIterations").toInt(), 2);
  EXPECT_EQ(steps[1].toObject().value("LoopInterval").toInt(), 1);

  // Plays it from its row; the manager closes and opens again on a key once the macro finished.
  constexpr size_t kInputs = 2 + 2 * 3;
  const std::string row = "macroRow_" + merged.toStdString();
  size_t lines = 0;  // the probe's lines before the newest play
  const auto play = [&](size_t finished) -> Played {
    const auto button = waitItemIn(p.probe, "iMacroManagerWindow", row, "playButton", true);
    EXPECT_TRUE(button) << lkvtest::readFile(p.probe);
    if (!button) return {};
    const size_t seen = inputs(p.guestLog).size();
    lines = probeLineCount(p.probe);
    p.click(*button);
    Played got = playedFrom(p.guestLog, seen, kInputs);
    EXPECT_TRUE(lkvtest::waitUntil([&] { return statusesOf(p.setup, merged).size() == 2 * finished; }, kWaitMs));
    EXPECT_EQ(inputs(p.guestLog).size(), seen + kInputs) << describe(inputs(p.guestLog));
    return got;
  };
  const Played fromMerge = play(1);
  ASSERT_EQ(fromMerge.inputs.size(), kInputs)
      << describe(inputs(p.guestLog))
      << lkvtest::readFile(p.setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MetaData.json")
      << lkvtest::readFile(p.setup.logPath());
  // One's release, 1 s, Two's press; Two's release, 1 s, its second pass (arrivals, so a little less
  // than the wait when the release came late).
  ASSERT_EQ(fromMerge.gaps.size(), kInputs - 1);
  EXPECT_GE(fromMerge.gaps[1], 900);
  EXPECT_GE(fromMerge.gaps[4], 900);

  // The manager opens again at the end of the play; only if it does not is it opened with its key,
  // which would close it again had it opened.
  auto settings = waitItemIn(p.probe, "iMacroManagerWindow", row, "settingsButton", true, lines);
  if (!settings) {
    ASSERT_NO_FATAL_FAILURE(p.activate());
    ASSERT_EQ(p.xdo({"key", "ctrl+shift+7"}), 0);
    settings = waitItemIn(p.probe, "iMacroManagerWindow", row, "settingsButton", true, lines);
  }
  ASSERT_TRUE(settings) << lkvtest::readFile(p.probe);
  lines = probeLineCount(p.probe);
  p.click(*settings);
  const auto unify = waitItem(p.probe, win, "mergeUnify");
  if (!unify) p.screenshot("mns_unify_no_merge_window");
  ASSERT_TRUE(unify) << lkvtest::readFile(p.probe);
  p.click(*unify);
  const auto yes = waitItem(p.probe, "unifyPrompt", "dialogButton0");
  ASSERT_TRUE(yes) << lkvtest::readFile(p.probe);
  p.screenshot("mns_unify_prompt");
  p.click(*yes);
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        const QJsonObject stored = storedMacro(p.setup, merged);
        return !stored.isEmpty() && stored.value("MergeConfigurations").toArray().isEmpty();
      },
      kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        for (const QJsonObject& line : probeLines(p.probe, "iMacroManagerWindow", lines))
          for (const QJsonValue& v : line.value("items").toArray())
            if (v.toObject().value("name").toString() == "macroToast") return true;
        return false;
      },
      kWaitMs))
      << "the toast of a unified macro";
  p.screenshot("mns_unified");

  const Played fromUnified = play(2);
  ASSERT_EQ(fromUnified.inputs.size(), kInputs) << describe(fromUnified.inputs);
  for (size_t i = 0; i < kInputs; ++i) {
    EXPECT_EQ(fromUnified.inputs[i].touch, fromMerge.inputs[i].touch) << i;
    EXPECT_EQ(fromUnified.inputs[i].code, fromMerge.inputs[i].code) << i;
    ASSERT_EQ(fromUnified.inputs[i].points.size(), fromMerge.inputs[i].points.size()) << i;
    for (size_t k = 0; k < fromMerge.inputs[i].points.size(); ++k) {
      EXPECT_NEAR(double(fromUnified.inputs[i].points[k][1]), double(fromMerge.inputs[i].points[k][1]), 4) << i;
      EXPECT_NEAR(double(fromUnified.inputs[i].points[k][2]), double(fromMerge.inputs[i].points[k][2]), 4) << i;
    }
  }
  // The merge waits its delays and intervals after its steps' last inputs, so a late input there moves
  // what follows: the gaps are held to a tenth of the 1 s waits (a third under a sanitizer), which a
  // lost or doubled wait exceeds whatever the load.
  ASSERT_EQ(fromUnified.gaps.size(), fromMerge.gaps.size());
  for (size_t i = 0; i < fromMerge.gaps.size(); ++i)
    EXPECT_NEAR(double(fromUnified.gaps[i]), double(fromMerge.gaps[i]), 100.0 * lkvtest::kSanitizerSlowdown)
        << i << ": " << fromMerge.gaps[i] << " ms in the merge";
}
