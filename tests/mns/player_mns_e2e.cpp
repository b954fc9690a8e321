// The macro manager of the real player on a virtual X display under openbox: Ctrl+Shift+7 opens it, a
// recording of keys, a click and a drag on the render area becomes "Macro (1)", stamped as the inputs
// came, and its playback gives the guest the recording's scan codes and touches in order, none before
// its stamp; the activity log has Started then Finished. Two macros merged in the merge window, played, unified through its Unify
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

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "kmm_player.h"
#include "mns_x11_windows.h"
#include "player_probe.h"
#include "ui_test_support.h"
#include "wait_until.h"
// After the Qt headers: X11's define names Qt uses.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  // Where the pointer was last brought: a user's next click comes from there.
  Point pointer{960, 540};
  // A user's click: the pointer moved onto the control in steps, a press of about 80 ms.
  void userPress(Point to) {
    EXPECT_TRUE(userClick(pointer.x, pointer.y, to.x, to.y)) << lkvtest::readFile(PlayerOnDisplay::xdo);
    pointer = to;
  }
  // The left button pressed on `from`, the pointer carried to `to` in small steps, and let go there.
  void dragTo(Point from, Point to) {
    const auto move = [&](Point a, Point b, int steps) {
      for (int step = 1; step <= steps; ++step)
        EXPECT_EQ(xdo({"mousemove", std::to_string(a.x + (b.x - a.x) * step / steps),
                       std::to_string(a.y + (b.y - a.y) * step / steps), "sleep", "0.03"}),
                  0);
    };
    move(pointer, from, 6);
    EXPECT_EQ(xdo({"sleep", "0.15", "mousedown", "1", "sleep", "0.1"}), 0);
    move(from, to, 16);
    EXPECT_EQ(xdo({"sleep", "0.15", "mouseup", "1"}), 0);
    pointer = to;
  }
  // The player ended (as a crash or a kill would end it) and started again with the same files; the
  // log and the probe start afresh.
  void restart() {
    player.kill();
    std::filesystem::remove(setup.logPath());
    std::filesystem::remove(probe);
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    start();
    unsetenv("LKV_UI_PROBE");
  }
  void startWithProbe() {
    setenv("LKV_UI_PROBE", probe.c_str(), 1);
    start();
    unsetenv("LKV_UI_PROBE");
  }
  void openManager() {
    ASSERT_NO_FATAL_FAILURE(activate());
    ASSERT_EQ(xdo({"key", "ctrl+shift+7"}), 0);
    ASSERT_TRUE(waitItem(probe, "iMacroManagerWindow", "recordButton")) << lkvtest::readFile(probe);
  }
};

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Steady milliseconds now: the clock of the guest's arrival times.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The moments of a recording the timing is checked at: the first input of each of the test's actions
// (a key pressed, a press of the button) and the recording's last input. `sentMs` is the test's clock
// before it made the action, so the player's stamp of that input lies between it and the input's
// arrival in the guest; the stamps' differences are bounded by those moments whatever the machine's
// load, and so is the playback: no input reaches the guest before its stamp past the moment play was
// asked for (test_mns_playback holds the pacing itself to the millisecond on a manual clock, and
// bench_mns its lateness).
struct Mark {
  const char* what;
  int64_t sentMs;
  int64_t stampMs = -1;  // in the macro file
  int64_t recordedMs = -1, playedMs = -1;  // arrival in the guest
};

bool isPress(const std::vector<Input>& in, size_t i) {
  return in[i].touch && !in[i].points.empty() && (i == 0 || !in[i - 1].touch || in[i - 1].points.empty());
}

// The index in `in` of each mark's first input: the scan codes of A pressed, the two presses of the
// button and B pressed (scan codes 30, 48), and B released (176).
std::vector<size_t> markInputs(const std::vector<Input>& in) {
  std::vector<size_t> out;
  for (size_t i = 0; i < in.size(); ++i)
    if ((!in[i].touch && (in[i].code == 30 || in[i].code == 48 || in[i].code == 176)) || isPress(in, i)) out.push_back(i);
  return out;
}

// The stamps of the same moments in the macro file: KeyDown, MouseDown, MouseDown, KeyDown and the last
// KeyUp.
std::vector<int64_t> markStamps(const std::string& file) {
  std::vector<int64_t> out;
  std::optional<int64_t> lastKeyUp;
  const QJsonArray events =
      QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(file))).object().value("Events").toArray();
  for (const QJsonValue& v : events) {
    const QString type = v.toObject().value("EventType").toString();
    if (type == "KeyDown" || type == "MouseDown") out.push_back(int64_t(v.toObject().value("Timestamp").toDouble()));
    if (type == "KeyUp") lastKeyUp = int64_t(v.toObject().value("Timestamp").toDouble());
  }
  if (lastKeyUp) out.push_back(*lastKeyUp);
  return out;
}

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
  std::vector<Mark> marks;
  p.click(*record);
  ASSERT_TRUE(waitItem(p.probe, "mainWindow", "topbarMacroStop"));
  const auto area = probeItem(p.probe, "mainWindow", "iGlContainer");
  ASSERT_TRUE(area);
  ASSERT_EQ(p.xdo({"search", "--name", "^Pie64 shown$", "windowactivate", "--sync"}), 0);
  pause(200);
  marks.push_back({"A pressed", steadyMs()});
  ASSERT_EQ(p.xdo({"key", "a"}), 0);
  pause(400);
  marks.push_back({"a click", steadyMs()});
  p.click({area->x - 60, area->y - 40});
  pause(300);
  marks.push_back({"a drag", steadyMs()});
  ASSERT_EQ(p.xdo({"mousemove", std::to_string(area->x), std::to_string(area->y), "mousedown", "1"}), 0);
  for (int step = 1; step <= 4; ++step) {
    pause(60);
    ASSERT_EQ(p.xdo({"mousemove", std::to_string(area->x + 20 * step), std::to_string(area->y + 10 * step)}), 0);
  }
  ASSERT_EQ(p.xdo({"mouseup", "1"}), 0);
  pause(500);
  marks.push_back({"B pressed", steadyMs()});
  ASSERT_EQ(p.xdo({"key", "b"}), 0);
  marks.push_back({"B released", marks.back().sentMs});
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
  const int64_t playAskedMs = steadyMs();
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
  }
  // The recording's stamps, as the macro file keeps them, against the moments the inputs were made and
  // arrived; the playback against the stamps.
  const std::vector<size_t> madeMarks = markInputs(made), playedMarks = markInputs(played);
  const std::vector<int64_t> stamps = markStamps(p.setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/Macro (1).json");
  ASSERT_EQ(madeMarks.size(), marks.size()) << describe(made);
  ASSERT_EQ(playedMarks, madeMarks) << describe(played);
  ASSERT_EQ(stamps.size(), marks.size());
  std::string timeline;
  for (size_t m = 0; m < marks.size(); ++m) {
    marks[m].stampMs = stamps[m];
    marks[m].recordedMs = madeTimes[madeMarks[m]];
    marks[m].playedMs = playedTimes[playedMarks[m]];
    timeline += fmt::format("{}: sent {}, stamp {}, arrived {} ms after the send; played {} ms after play was asked\n",
                            marks[m].what, marks[m].sentMs - marks[0].sentMs, marks[m].stampMs,
                            marks[m].recordedMs - marks[m].sentMs, marks[m].playedMs - playAskedMs);
  }
  for (size_t m = 0; m < marks.size(); ++m) {
    SCOPED_TRACE(marks[m].what);
    // Played no earlier than its stamp says: the time line begins when play is asked for.
    EXPECT_GE(marks[m].playedMs - playAskedMs, marks[m].stampMs) << timeline;
    if (m == 0) continue;
    // Stamped between the moments the inputs were made and arrived.
    const Mark& a = marks[m - 1];
    const Mark& b = marks[m];
    EXPECT_GE(b.stampMs - a.stampMs, b.sentMs - a.recordedMs) << timeline;
    EXPECT_LE(b.stampMs - a.stampMs, b.recordedMs - a.sentMs) << timeline;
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

// The merge window's step `row` (its options opened when its settings are closed): the field's text
// replaced by `value`, then Return when `commit`, which ends the edit (else the field keeps the focus).
void setStep(MacroPlayer& p, const std::string& row, const std::string& field, const std::string& value, bool commit = true) {
  const std::string win = "mergeMacroWin";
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
  if (commit) {
    ASSERT_EQ(p.xdo({"key", "Return"}), 0);
  }
}

// The manager's "Merge macros" (the manager opened with its key), and the macros added as steps.
void newMerge(MacroPlayer& p, const std::vector<std::string>& names) {
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+7"}), 0);
  const auto merge = waitItem(p.probe, "iMacroManagerWindow", "mergeButton", true);
  ASSERT_TRUE(merge) << lkvtest::readFile(p.probe);
  p.click(*merge);
  for (const std::string& name : names) {
    const auto add = waitItem(p.probe, "mergeMacroWin", "available_" + name);
    ASSERT_TRUE(add) << lkvtest::readFile(p.probe);
    p.click(*add);
  }
  ASSERT_TRUE(waitItem(p.probe, "mergeMacroWin", "mergeRow" + std::to_string(names.size() - 1))) << lkvtest::readFile(p.probe);
}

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
  ASSERT_NO_FATAL_FAILURE(newMerge(p, {"One", "Two"}));
  // One: the next step 1 s later. Two: twice, 1 s apart.
  const struct {
    const char* row;
    const char* field;
    const char* value;
  } stepSettings[] = {{"mergeRow0", "delayField", "1"}, {"mergeRow1", "loopCountField", "2"}, {"mergeRow1", "loopIntervalField", "1"}};
  for (const auto& setting : stepSettings) ASSERT_NO_FATAL_FAILURE(setStep(p, setting.row, setting.field, setting.value)) << setting.field;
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

namespace {

// A row's entry in the metadata file's "Organization" (its place in the tree).
QJsonObject storedPlace(const PlayerSetup& setup, const QString& name) {
  const QJsonObject file = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(
                                                       setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MetaData.json")))
                               .object();
  for (const QJsonValue& v : file.value("Organization").toArray())
    if (v.toObject().value("Name").toString() == name) return v.toObject();
  return {};
}

// Whether the window's newest probe line from line `from` on shows the item.
bool showsNow(const std::string& probe, const std::string& window, const std::string& item, size_t from = 0) {
  const std::vector<QJsonObject> lines = probeLines(probe, window, from);
  if (lines.empty() || lines.back().value("hidden").toBool()) return false;
  for (const QJsonValue& v : lines.back().value("items").toArray())
    if (v.toObject().value("name").toString().toStdString() == item) return true;
  return false;
}

}  // namespace

// A shortcut given in the manager: the row's shortcut field takes the keys pressed (F6), Return keeps
// them; the same keys on another macro are refused with the error over its field and not kept. F6
// pressed in the game window then plays the macro: the guest gets its tap.
TEST(MacroManagerPlayer, AShortcutGivenInTheManagerPlaysItsMacroInTheGame) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  writeOneAndTwo(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  const std::string win = "iMacroManagerWindow";

  const auto field = waitItemIn(p.probe, win, "macroRow_One", "shortcutField", true);
  ASSERT_TRUE(field) << lkvtest::readFile(p.probe);
  p.userPress(*field);
  ASSERT_EQ(p.xdo({"key", "F6"}), 0);
  ASSERT_EQ(p.xdo({"key", "Return"}), 0);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return storedMacro(p.setup, "One").value("Shortcut").toString() == "F6"; }, kWaitMs))
      << "the shortcut was not kept: " << storedMacro(p.setup, "One").value("Shortcut").toString().toStdString();

  const size_t before = probeLineCount(p.probe);
  const auto other = waitItemIn(p.probe, win, "macroRow_Two", "shortcutField", true);
  ASSERT_TRUE(other);
  p.userPress(*other);
  ASSERT_EQ(p.xdo({"key", "F6"}), 0);
  const bool refused = lkvtest::waitUntil([&] { return !probeLines(p.probe, "shortcutErrorBubble", before).empty(); }, kWaitMs);
  p.screenshot("mns_shortcut_refused");
  ASSERT_TRUE(refused) << "no error over the field of a shortcut another macro has";
  ASSERT_EQ(p.xdo({"key", "Return"}), 0);
  // The refusal goes with the edit.
  ASSERT_TRUE(lkvtest::waitUntil([&] { return probeLines(p.probe, "shortcutErrorBubble", before).back().value("hidden").toBool(); },
                                 kWaitMs));

  ASSERT_NO_FATAL_FAILURE(p.activate());
  const size_t seen = inputs(p.guestLog).size();
  ASSERT_EQ(p.xdo({"key", "F6"}), 0);
  const bool tapped = lkvtest::waitUntil(
      [&] {
        const std::vector<Input> all = inputs(p.guestLog);
        for (size_t i = seen; i < all.size(); ++i)
          if (all[i].touch && !all[i].points.empty()) return true;
        return false;
      },
      kWaitMs);
  EXPECT_TRUE(tapped) << "F6 played nothing: " << describe(inputs(p.guestLog));
  EXPECT_EQ(storedMacro(p.setup, "Two").value("Shortcut").toString(), "");
}

// A macro dragged by its handle onto a new folder's row joins the folder (which closes over it), and
// is there after the player started again: the folder opens onto it, indented under the folder.
TEST(MacroManagerPlayer, AMacroDraggedIntoAFolderIsThereAfterARestart) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  writeOneAndTwo(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  const std::string win = "iMacroManagerWindow";
  const auto create = waitItem(p.probe, win, "createFolderButton", true);
  ASSERT_TRUE(create);
  p.userPress(*create);
  const auto folder = waitItem(p.probe, win, "macroRow_New folder");
  ASSERT_TRUE(folder) << lkvtest::readFile(p.probe);
  const auto handle = waitItemIn(p.probe, win, "macroRow_One", "dragHandle", true);
  ASSERT_TRUE(handle) << lkvtest::readFile(p.probe);
  p.dragTo(*handle, Point{handle->x, folder->y + 4});

  const auto joined = [&] {
    const int folderId = storedPlace(p.setup, "New folder").value("ID").toInt(-1);
    return folderId != -1 && storedPlace(p.setup, "One").value("ParentFolder").toInt(-1) == folderId;
  };
  const bool stored = lkvtest::waitUntil(joined, kWaitMs);
  p.screenshot("mns_dragged_into_folder");
  ASSERT_TRUE(stored) << lkvtest::readFile(p.setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MetaData.json");

  ASSERT_NO_FATAL_FAILURE(p.restart());
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  ASSERT_TRUE(waitItem(p.probe, win, "macroRow_Two"));
  const auto open = waitItemIn(p.probe, win, "macroRow_New folder", "folderIcon", true);
  ASSERT_TRUE(open) << lkvtest::readFile(p.probe);
  EXPECT_FALSE(showsNow(p.probe, win, "macroRow_One")) << "the closed folder shows its macro";
  p.userPress(*open);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return showsNow(p.probe, win, "macroRow_One"); }, kWaitMs)) << lkvtest::readFile(p.probe);
  const auto inner = itemIn(p.probe, win, "macroRow_One", "nameField");
  const auto outer = itemIn(p.probe, win, "macroRow_Two", "nameField");
  ASSERT_TRUE(inner && outer);
  EXPECT_GT(inner->x, outer->x) << "not indented under its folder";
  p.screenshot("mns_folder_after_restart");
}

// The settings window: "For a duration of" and "After" enable their fields, whose typed values are
// saved; a close that the window manager asks for (not the window's own ×) with a change asks the
// discard question and keeps the window.
TEST(MacroManagerPlayer, TheSettingsFieldsFollowTheirChoicesAndAnyCloseAsksFirst) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  writeOneAndTwo(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  const std::string win = "iMacroManagerWindow", settings = "iMacroSettingsWindow";
  const auto open = waitItemIn(p.probe, win, "macroRow_One", "settingsButton", true);
  ASSERT_TRUE(open);
  p.userPress(*open);
  // A choice, then a value typed into the field it enables.
  const auto choose = [&](const std::string& choice, const std::string& field, const std::string& value) {
    const auto at = waitItem(p.probe, settings, choice, true);
    ASSERT_TRUE(at) << lkvtest::readFile(p.probe);
    p.userPress(*at);
    const auto input = waitItem(p.probe, settings, field, true);
    ASSERT_TRUE(input) << field << " stays disabled: " << lkvtest::readFile(p.probe);
    p.userPress(*input);
    ASSERT_EQ(p.xdo({"key", "ctrl+a"}), 0);
    ASSERT_EQ(p.xdo({"type", "--delay", "30", value}), 0);
  };
  ASSERT_NO_FATAL_FAILURE(choose("loopDuration", "durationMM", "02"));
  ASSERT_NO_FATAL_FAILURE(choose("restartCheck", "restartMinutes", "15"));
  p.screenshot("mns_settings_typed");
  const auto save = waitItem(p.probe, settings, "settingsSaveButton", true);
  ASSERT_TRUE(save);
  p.userPress(*save);
  const auto saved = [&] {
    const QJsonObject one = storedMacro(p.setup, "One");
    return one.value("LoopType").toString() == "TillTime" && one.value("LoopDuration").toInt() == 120 &&
           one.value("RestartPlayer").toBool() && one.value("RestartPlayerAfterMinutes").toInt() == 15;
  };
  ASSERT_TRUE(lkvtest::waitUntil(saved, kWaitMs))
      << QJsonDocument(storedMacro(p.setup, "One")).toJson().toStdString();

  // Opened again and changed, then closed by the window manager.
  const size_t before = probeLineCount(p.probe);
  const auto again = waitItemIn(p.probe, win, "macroRow_One", "settingsButton", true);
  ASSERT_TRUE(again);
  p.userPress(*again);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return showsNow(p.probe, settings, "loopForever", before); }, kWaitMs));
  const auto untilStopped = waitItem(p.probe, settings, "loopForever", true);
  p.userPress(*untilStopped);
  const unsigned long window = mnstest::x11FindClient("Macro Settings Window");
  ASSERT_NE(window, 0ul);
  const size_t asked = probeLineCount(p.probe);
  ASSERT_TRUE(mnstest::x11RequestClose(window));
  const bool prompted = lkvtest::waitUntil([&] { return showsNow(p.probe, "discardPrompt", "dialogButton1", asked); }, kWaitMs);
  p.screenshot("mns_settings_close_asks");
  ASSERT_TRUE(prompted) << "the window manager's close dropped the change unasked";
  // The settings window stays (the window manager still lists it and it has not hidden since).
  bool hid = false;
  for (const QJsonObject& line : probeLines(p.probe, settings, asked)) hid |= line.value("hidden").toBool();
  EXPECT_FALSE(hid) << "the settings window went";
  EXPECT_NE(mnstest::x11FindClient("Macro Settings Window"), 0ul) << "the settings window went";
  // "No" keeps the window and the edit; nothing was saved.
  const auto no = waitItem(p.probe, "discardPrompt", "dialogButton1", true);
  ASSERT_TRUE(no);
  p.userPress(*no);
  EXPECT_EQ(storedMacro(p.setup, "One").value("LoopType").toString(), "TillTime");
}

// The manager is a tool window of its player: a click on the player's top bar (the window manager
// focuses and raises the player) leaves the manager above it.
TEST(MacroManagerPlayer, TheManagerStaysAboveItsPlayerWhenThePlayerIsClicked) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  p.clickFocuses = true;
  writeOneAndTwo(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  const std::vector<QJsonObject> mains = probeLines(p.probe, "mainWindow");
  const std::vector<QJsonObject> managers = probeLines(p.probe, "iMacroManagerWindow");
  ASSERT_FALSE(mains.empty());
  ASSERT_FALSE(managers.empty());
  const auto rectOf = [](const QJsonObject& o) {
    return QRect(o.value("x").toInt(), o.value("y").toInt(), o.value("w").toInt(), o.value("h").toInt());
  };
  const QRect main = rectOf(mains.back()), manager = rectOf(managers.back());
  // The top bar, beside the manager when the manager lies over its middle.
  Point bar{main.center().x(), main.top() + 12};
  if (manager.contains(bar.x, bar.y)) bar.x = manager.left() > main.left() + 40 ? main.left() + 20 : main.right() - 20;
  const unsigned long player = mnstest::x11FindClient("Pie64 shown");
  const unsigned long tool = mnstest::x11FindClient("macro manager");
  ASSERT_NE(player, 0ul);
  ASSERT_NE(tool, 0ul);
  p.userPress(bar);
  // The window manager focuses the player (then tells who is active) after raising it.
  ASSERT_EQ(xdotoolSearch({"--sync", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, p.PlayerOnDisplay::xdo), 0);
  const auto place = [&](unsigned long id) {
    const std::vector<mnstest::X11Client> order = mnstest::x11ClientsBottomToTop();
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i].id == id) return int(i);
    return -1;
  };
  p.screenshot("mns_manager_after_player_click");
  EXPECT_GT(place(tool), place(player)) << "the manager went below its player";
}

namespace {

// The rectangle of `item` in the window's newest line that shows it.
QRect itemRect(const std::string& probe, const std::string& window, const std::string& item) {
  QRect found;
  for (const QJsonObject& line : probeLines(probe, window, 0))
    for (const QJsonValue& v : line.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString().toStdString() == item)
        found = QRect(i.value("x").toInt(), i.value("y").toInt(), i.value("w").toInt(), i.value("h").toInt());
    }
  return found;
}

// The window's newest line from line `from` on shows `item` inside `container`.
bool shownIn(const std::string& probe, const std::string& window, const std::string& container, const std::string& item,
             size_t from) {
  return itemIn(probe, window, container, item, false, from).has_value();
}

}  // namespace

// An edited merged macro's merge window closed by the window manager (Alt+F4) drops the edits as its x
// does: a loop count typed and confirmed and an interval still being typed are not written by the next
// save of the metadata file (here the settings of another macro).
TEST(MacroManagerPlayer, AMergeWindowClosedByTheWindowManagerDropsItsEdits) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  p.altF4Closes = true;
  writeOneAndTwo(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const std::string win = "mergeMacroWin", manager = "iMacroManagerWindow";
  ASSERT_NO_FATAL_FAILURE(newMerge(p, {"One", "Two"}));
  const auto submit = waitItem(p.probe, win, "mergeSubmit", true);
  ASSERT_TRUE(submit);
  p.click(*submit);
  const QString merged = "Macro (2)";
  ASSERT_TRUE(lkvtest::waitUntil([&] { return storedMacro(p.setup, merged).value("MergeConfigurations").toArray().size() == 2; },
                                 kWaitMs));

  const size_t before = probeLineCount(p.probe);
  const auto edit = waitItemIn(p.probe, manager, "macroRow_" + merged.toStdString(), "settingsButton", true);
  ASSERT_TRUE(edit) << lkvtest::readFile(p.probe);
  p.click(*edit);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return showsNow(p.probe, win, "mergeUnify", before); }, kWaitMs)) << "no merge window to edit";
  ASSERT_NO_FATAL_FAILURE(setStep(p, "mergeRow0", "loopCountField", "5"));
  ASSERT_NO_FATAL_FAILURE(setStep(p, "mergeRow0", "loopIntervalField", "3", false));
  p.screenshot("mns_merge_edited");
  const unsigned long window = mnstest::x11FindClient("Merge macromanager");
  ASSERT_NE(window, 0ul);
  ASSERT_EQ(xdotoolSearch({"--sync", "--name", "Merge macromanager$", "windowactivate", "--sync"}, p.PlayerOnDisplay::xdo), 0);
  ASSERT_EQ(p.xdo({"key", "alt+F4"}), 0);
  ASSERT_TRUE(lkvtest::waitUntil([] { return mnstest::x11FindClient("Merge macromanager") == 0; }, kWaitMs))
      << "Alt+F4 left the merge window open";
  p.screenshot("mns_merge_closed_by_wm");

  // One's settings saved: the metadata file is written again, the merged macro's record with it.
  const auto settings = waitItemIn(p.probe, manager, "macroRow_One", "settingsButton", true);
  ASSERT_TRUE(settings) << lkvtest::readFile(p.probe);
  p.click(*settings);
  const auto untilStopped = waitItem(p.probe, "iMacroSettingsWindow", "loopForever", true);
  ASSERT_TRUE(untilStopped) << lkvtest::readFile(p.probe);
  p.click(*untilStopped);
  const auto save = waitItem(p.probe, "iMacroSettingsWindow", "settingsSaveButton", true);
  ASSERT_TRUE(save);
  p.click(*save);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return storedMacro(p.setup, "One").value("LoopType").toString() == "UntilStopped"; }, kWaitMs))
      << QJsonDocument(storedMacro(p.setup, "One")).toJson().toStdString();
  const QJsonObject first = storedMacro(p.setup, merged).value("MergeConfigurations").toArray().at(0).toObject();
  EXPECT_EQ(first.value("LoopIterations").toInt(), 1) << "the dropped loop count was saved";
  EXPECT_EQ(first.value("LoopInterval").toInt(), 0) << "the dropped interval was saved";
}

// A step's open settings stay with it when steps are dragged: Two dragged above One (whose settings
// are open) leaves them under One, now the second row; One dragged back with its settings open takes
// them along. The merge keeps One's loop count.
TEST(MacroManagerPlayer, AMergeStepsOpenSettingsFollowItWhenItIsDragged) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  writeOneAndTwo(p.setup);
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  const std::string win = "mergeMacroWin";
  ASSERT_NO_FATAL_FAILURE(newMerge(p, {"One", "Two"}));
  ASSERT_NO_FATAL_FAILURE(setStep(p, "mergeRow0", "loopCountField", "4"));
  // A step's handle dragged onto row 0, 20 pixels below its top or its middle when that is higher (a
  // row is about 30 high, more with its settings open, and takes the held row 10 pixels inside its edges).
  const auto dragOntoFirst = [&](const std::string& row) {
    const auto handle = waitItemIn(p.probe, win, row, "dragHandle");
    const QRect first = itemRect(p.probe, win, "mergeRow0");
    ASSERT_TRUE(handle && !first.isEmpty()) << lkvtest::readFile(p.probe);
    p.dragTo(*handle, Point{handle->x, first.top() + std::min(20, first.height() / 2)});
  };
  const struct {
    const char* moved;
    const char* settingsRow;
    const char* otherRow;
  } drags[] = {{"mergeRow1", "mergeRow1", "mergeRow0"}, {"mergeRow1", "mergeRow0", "mergeRow1"}};
  for (const auto& drag : drags) {
    SCOPED_TRACE(drag.settingsRow);
    const size_t from = probeLineCount(p.probe);
    ASSERT_NO_FATAL_FAILURE(dragOntoFirst(drag.moved));
    const bool followed = lkvtest::waitUntil(
        [&] {
          return shownIn(p.probe, win, drag.settingsRow, "stepMacro_One", from) &&
                 shownIn(p.probe, win, drag.settingsRow, "loopCountField", from) &&
                 !shownIn(p.probe, win, drag.otherRow, "loopCountField", from);
        },
        kWaitMs);
    p.screenshot(std::string("mns_merge_dragged_") + drag.settingsRow);
    EXPECT_TRUE(followed) << "One's settings are not under One";
  }
  const auto submit = waitItem(p.probe, win, "mergeSubmit", true);
  ASSERT_TRUE(submit);
  p.click(*submit);
  const QString merged = "Macro (2)";
  ASSERT_TRUE(lkvtest::waitUntil([&] { return storedMacro(p.setup, merged).value("MergeConfigurations").toArray().size() == 2; },
                                 kWaitMs));
  const QJsonArray steps = storedMacro(p.setup, merged).value("MergeConfigurations").toArray();
  EXPECT_EQ(steps[0].toObject().value("MacrosToRun").toArray().at(0).toString(), "One");
  EXPECT_EQ(steps[0].toObject().value("LoopIterations").toInt(), 4);
  EXPECT_EQ(steps[1].toObject().value("LoopIterations").toInt(), 1);
}

// A macro dropped on a folder's row goes into the folder, from below and from above: One, the folder
// "F" and Two; Two dragged up onto the folder's middle, then One down onto it.
TEST(MacroManagerPlayer, AMacroDroppedOnAFolderRowFromBelowOrAboveGoesIntoIt) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  writeOneAndTwo(p.setup);
  const std::string metadata = p.setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MetaData.json";
  QJsonObject file = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(metadata))).object();
  QJsonArray organization = file.value("Organization").toArray();
  organization.insert(1, QJsonObject{{"Name", "F"}, {"ID", 2}, {"IsFolder", true}, {"ParentFolder", -1},
                                     {"IsOpen", false}, {"IsVisible", true}});
  file.insert("Organization", organization);
  file.insert("NextMacroId", 3);
  lkvtest::writeFile(metadata, QJsonDocument(file).toJson().toStdString());
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  const std::string win = "iMacroManagerWindow";
  for (const char* name : {"Two", "One"}) {
    SCOPED_TRACE(name);
    const auto folder = waitItem(p.probe, win, "macroRow_F");
    const auto handle = waitItemIn(p.probe, win, std::string("macroRow_") + name, "dragHandle", true);
    ASSERT_TRUE(folder && handle) << lkvtest::readFile(p.probe);
    p.dragTo(*handle, Point{handle->x, folder->y});
    const bool joined = lkvtest::waitUntil([&] { return storedPlace(p.setup, name).value("ParentFolder").toInt(-1) == 2; }, kWaitMs);
    EXPECT_TRUE(joined) << lkvtest::readFile(metadata);
    // The folder shows closed over it.
    const std::string row = std::string("macroRow_") + name;
    const bool closed = lkvtest::waitUntil([&] { return showsNow(p.probe, win, "macroRow_F") && !showsNow(p.probe, win, row); }, kWaitMs);
    p.screenshot(std::string("mns_dropped_on_folder_") + name);
    EXPECT_TRUE(closed) << "the folder does not show closed over " << name;
  }
}

// The player's windows go with it and stay above it: Settings, the macro manager, its scheduler and
// the modal "New macro schedule" (with the key overlay's chips) hide with the player when the boss key
// hides it and come back above it, go while it is minimized and come back when it is restored, and
// stay above it when it is clicked, each child above its parent and the modal editor on top.
TEST(MacroManagerPlayer, ThePlayersWindowsFollowItThroughBossKeyMinimizeAndClicks) {
  lkvtest::uiTestApp();
  MacroPlayer p;
  p.clickFocuses = true;
  writeOneAndTwo(p.setup);
  lkvtest::writeSchemeFile(p.setup.dataDir, "com.android.launcher3",
                           R"([{"Type": "Tap", "X": 30, "Y": 40, "Key": "A", "ShowOnOverlay": true}])", true);
  p.extraConf = "lkv.key_controls_overlay_enabled=\"1\"\n";
  ASSERT_NO_FATAL_FAILURE(p.startWithProbe());
  // The player's shortcuts rest while Settings is open: the manager comes first.
  ASSERT_NO_FATAL_FAILURE(p.openManager());
  ASSERT_NO_FATAL_FAILURE(p.activate());
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+i"}), 0);
  ASSERT_TRUE(waitItem(p.probe, "settingsWindow", "settingsTitleBar")) << lkvtest::readFile(p.probe);
  // The manager brought to the front again (as from the task list), over Settings.
  const unsigned long managerWindow = mnstest::x11FindClient("macro manager");
  ASSERT_NE(managerWindow, 0ul);
  ASSERT_EQ(p.xdo({"windowactivate", "--sync", std::to_string(managerWindow)}), 0);
  const auto scheduler = waitItem(p.probe, "iMacroManagerWindow", "schedulerButton", true);
  ASSERT_TRUE(scheduler) << lkvtest::readFile(p.probe);
  p.userPress(*scheduler);
  const auto schedule = waitItem(p.probe, "macroSchedulerWindow", "emptyScheduleButton", true);
  ASSERT_TRUE(schedule) << lkvtest::readFile(p.probe);
  p.userPress(*schedule);

  // The windows by their titles, the player first; each above the one before it that it belongs to.
  // The overlay's chips belong to the game's picture: the overlay lies above the player and below
  // every other window of it.
  const std::vector<std::string> titles{"Pie64 shown",     "Settings",           "macro manager",
                                        "Macro scheduler", "New macro schedule", "Keymap Overlay"};
  const std::vector<std::pair<int, int>> above{{1, 0}, {2, 0}, {3, 2}, {4, 3}, {5, 0},
                                               {1, 5}, {2, 5}, {3, 5}, {4, 5}};
  std::vector<unsigned long> ids(titles.size(), 0);
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] {
        for (const mnstest::X11Client& c : mnstest::x11ClientsBottomToTop())
          for (size_t i = 0; i < titles.size(); ++i)
            if (c.name == titles[i] || (i > 1 && c.name.find(titles[i]) != std::string::npos)) ids[i] = c.id;
        return std::find(ids.begin(), ids.end(), 0ul) == ids.end();
      },
      kWaitMs))
      << "not every window came";
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(display, nullptr);
  Display* d = display.get();
  const auto viewable = [&](unsigned long id) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, id, &a) && a.map_state == IsViewable;
  };
  // What the screen shows now, as a text to compare: each window viewable or not, and the pairs out of order.
  const auto state = [&] {
    std::string s;
    const std::vector<mnstest::X11Client> order = mnstest::x11ClientsBottomToTop();
    const auto place = [&](unsigned long id) {
      for (size_t i = 0; i < order.size(); ++i)
        if (order[i].id == id) return int(i);
      return -1;
    };
    for (size_t i = 0; i < titles.size(); ++i) s += titles[i] + (viewable(ids[i]) ? ": shown; " : ": hidden; ");
    for (const auto& [upper, lower] : above)
      if (viewable(ids[upper]) && place(ids[upper]) < place(ids[lower])) s += titles[upper] + " below " + titles[lower] + "; ";
    return s;
  };
  std::string allShown;
  for (const std::string& t : titles) allShown += t + ": shown; ";
  std::string allHidden;
  for (const std::string& t : titles) allHidden += t + ": hidden; ";
  std::string now;
  const auto reaches = [&](const std::string& want, const char* step) {
    const bool ok = lkvtest::waitUntil([&] { return (now = state()) == want; }, 10000 * lkvtest::kSanitizerSlowdown);
    EXPECT_TRUE(ok) << step << ": " << now;
    return ok;
  };
  const bool opened = reaches(allShown, "opened");
  p.screenshot("player_windows_opened");
  ASSERT_TRUE(opened);

  ASSERT_EQ(p.xdo({"key", "ctrl+shift+x"}), 0);
  reaches(allHidden, "boss key: hidden");
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+x"}), 0);
  reaches(allShown, "boss key: shown");
  p.screenshot("player_windows_after_boss_key");

  // As the title bar's minimize button asks the window manager.
  ASSERT_TRUE(XIconifyWindow(d, ids[0], DefaultScreen(d)));
  XFlush(d);
  reaches(allHidden, "minimized");
  p.screenshot("player_windows_minimized");
  ASSERT_EQ(p.xdo({"windowactivate", std::to_string(ids[0])}), 0);
  reaches(allShown, "restored");

  // A click on the player's top bar, left of the windows over it: the window manager raises the player.
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d, ids[0], &a));
  Window child = 0;
  int x = 0, y = 0;
  XTranslateCoordinates(d, ids[0], DefaultRootWindow(d), 0, 0, &x, &y, &child);
  p.userPress({x + 20, y + 12});
  reaches(allShown, "player clicked");
  p.screenshot("player_windows_after_click");
}
