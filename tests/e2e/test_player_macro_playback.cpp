// Macros in the real player on a virtual X display. The startup macro: a macro folder made here (the metadata
// file and "Tap.json": A pressed and released, a touch pressed, moved twice and released, B) and the
// configuration's startup macro "Tap". Once the player is ready the guest receives the scan codes and
// touch frames in file order with the file's gaps; the activity log says Started then Finished, and the
// top bar shows the macro's pause and stop while it plays (the layout probe; build/artifacts/ui/
// macro_playing.png), also for a startup macro that began before the window was first drawn (a player
// started hidden and shown once the macro plays: macro_before_first_frame.png). A startup macro the
// folder lacks is refused with a Failed entry and plays nothing. A schedule file written before the
// start: "Tap" every 10 s from 1 s before the launch reaches the guest on each occurrence, and a
// once-only schedule in the past is neither played nor reported; a scheduled run that starts while a
// window of the test's own has the focus reaches the guest whole (its keys, mapped and unmapped, and
// its touches). Macro shortcuts: "A" (Ctrl + Alt + 5,
// repeated until stopped) plays on its keys, which never reach the guest; "B" (Ctrl + Alt +
// 6) pressed while A plays shows "Cannot run multiple macros" once (build/artifacts/ui/
// macro_shortcut_conflict.png), a second press no second dialog, and A's keys again stop A.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRasterWindow>
#include <QScreen>
#include <QTest>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "player_on_display.h"
#include "player_probe.h"
#include "player_process.h"
#include "plr/client/plr_client.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "ui_test_support.h"

using namespace e2e;
namespace json = boost::json;

namespace {

constexpr int kLongWaitMs = 60000 * lkvtest::kSanitizerSlowdown;
constexpr int kPasses = 8;
constexpr uint32_t kUp = 0x7FFFFFFF;

std::string macroFolder(const PlayerSetup& setup) { return setup.dataDir + "/Engine/UserData/InputMapper/UserScripts"; }

// One event of the macro file and what the guest receives for it.
struct Step {
  int64_t at;  // ms
  std::string event;
  std::string received;  // "scancode N" or "touch x,y" (slot 0; "touch up" for every slot free)
};
const std::vector<Step>& tapSteps() {
  static const std::vector<Step> steps = {
      {0, R"({"EventType":"KeyDown","KeyName":"A","Timestamp":0})", "scancode 30"},
      {100, R"({"EventType":"KeyUp","KeyName":"A","Timestamp":100})", "scancode 158"},
      {200, R"({"EventType":"MouseDown","X":25,"Y":10,"Delta":0,"Timestamp":200})", "touch 8191,3276"},
      {350, R"({"EventType":"MouseMove","X":30,"Y":20,"Delta":0,"Timestamp":350})", "touch 9830,6553"},
      {500, R"({"EventType":"MouseMove","X":40,"Y":30,"Delta":0,"Timestamp":500})", "touch 13106,9830"},
      {650, R"({"EventType":"MouseUp","X":40,"Y":30,"Delta":0,"Timestamp":650})", "touch up"},
      {700, R"({"EventType":"KeyDown","KeyName":"B","Timestamp":700})", "scancode 48"},
      {800, R"({"EventType":"KeyUp","KeyName":"B","Timestamp":800})", "scancode 176"},
  };
  return steps;
}

// The macro folder with "Tap" of `steps` (played `passes` times, no manager window at the end).
void writeMacroFolder(const PlayerSetup& setup, int passes = kPasses, const std::vector<Step>& steps = tapSteps()) {
  const std::string folder = macroFolder(setup);
  std::filesystem::create_directories(folder);
  std::string events;
  for (const Step& s : steps) events += (events.empty() ? "" : ",") + s.event;
  lkvtest::writeFile(folder + "/Tap.json", R"({"Events":[)" + events + "]}");
  lkvtest::writeFile(folder + "/MetaData.json", fmt::format(R"({{
    "Macros": [{{"Name": "Tap", "CreationTime": "20240101T100000", "LoopType": "TillLoopNumber",
                 "LoopIterations": {}, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
                 "DoNotShowWindowOnFinish": true, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60}}],
    "Organization": [{{"Name": "Tap", "ID": 0, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}}],
    "NextMacroId": 1, "TabIndex": 0}})",
                                                            passes));
}

// What the guest received, in order, as tapSteps() spells it, with the agent's receipt times.
struct Received {
  std::vector<std::string> what;
  std::vector<int64_t> monoUs;
};
Received received(const std::string& guestLog) {
  Received r;
  for (const json::object& o : guestRecords(guestLog, "inp")) {
    std::string text;
    if (o.at("type") == "scancode") {
      text = fmt::format("scancode {}", o.at("code").to_number<int64_t>());
    } else if (o.at("type") == "touch") {
      const json::array& p = o.at("points").as_array();
      bool allUp = true;
      for (const json::value& v : p) allUp = allUp && v.to_number<uint64_t>() == kUp;
      text = allUp ? "touch up" : fmt::format("touch {},{}", p[0].to_number<uint64_t>(), p[1].to_number<uint64_t>());
    } else {
      text = std::string(o.at("type").as_string());
    }
    r.what.push_back(text);
    r.monoUs.push_back(o.at("mono_us").to_number<int64_t>());
  }
  return r;
}

// "activity status" of the activity log's entries, oldest first.
std::vector<std::string> activityLog(const PlayerSetup& setup) {
  const QJsonObject file =
      QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(macroFolder(setup) + "/MacroLogs.json"))).object();
  std::vector<std::string> out;
  for (const QJsonValue& v : file.value("Logs").toArray()) {
    const QJsonObject e = v.toObject();
    out.insert(out.begin(), fmt::format("{} {}", e.value("Activity").toString().toStdString(), e.value("Status").toInt()));
  }
  return out;
}

// Saves a shot under build/artifacts/ui; a failing try's shots get names of their own, which a retry
// of the test does not write over.
void saveShot(const QImage& image, const std::string& name) {
  const std::string kept = ::testing::Test::HasFailure() ? fmt::format("{}_failed_{}", name, ::getpid()) : name;
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(image, QString::fromStdString(kept)).empty()) << kept;
}

// The top bar's controls of a playing macro, as the layout probe saw the main window last.
std::string macroControlsMissing(const std::string& probe) {
  std::string missing;
  for (const char* item : {"topbarMacro", "topbarMacroPause", "topbarMacroStop"})
    if (!probeItem(probe, "mainWindow", item)) missing += std::string(missing.empty() ? "" : ", ") + item;
  return missing;
}

bool waitFor(const std::function<bool()>& done, int ms = kLongWaitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

TEST(PlayerMacro, TheStartupMacroReachesTheGuestInFileOrderWithItsTiming) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  writeMacroFolder(p.setup);
  p.extraConf = "lkv.startup_macro=\"Tap\"\n";
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");
  const size_t total = tapSteps().size() * kPasses;

  // While it plays the top bar shows the macro: the last shot taken before the last pass reached the
  // guest (the window may still be drawing itself at first; the top bar changes back when the last
  // pass ends, which a loaded machine may show before the log says so). After the end the top bar
  // changes back.
  ASSERT_TRUE(waitFor([&] { return !received(p.guestLog).what.empty(); })) << lkvtest::readFile(p.setup.logPath());
  // The controls while it plays (the probe's last line of the main window; the last pass may end first).
  EXPECT_TRUE(waitFor([&] { return macroControlsMissing(probe).empty() || has(p.setup.logPath(), "playback thread stopped"); }))
      << "the top bar shows no controls of the playing startup macro (missing: " << macroControlsMissing(probe) << ")";
  const auto ended = [&] { return has(p.setup.logPath(), "playback thread stopped"); };
  const size_t lastPass = total - tapSteps().size();
  QImage playing;
  QElapsedTimer timer;
  timer.start();
  while (!ended() && timer.elapsed() < kLongWaitMs) {
    const QImage shot = app.primaryScreen()->grabWindow(0).toImage();
    if (received(p.guestLog).what.size() < lastPass) playing = shot;
    QTest::qWait(100);
  }
  ASSERT_FALSE(playing.isNull()) << "no shot while the macro played";
  QImage finished;
  EXPECT_TRUE(waitFor([&] {
    finished = app.primaryScreen()->grabWindow(0).toImage();
    return finished != playing;
  })) << "the screen did not change at the end of the playback: the top bar's macro controls were not shown";
  saveShot(playing, "macro_playing");
  saveShot(finished, "macro_finished");

  ASSERT_TRUE(waitFor([&] { return received(p.guestLog).what.size() >= total; })) << lkvtest::readFile(p.guestLog);
  ASSERT_TRUE(waitForText(p.setup.logPath(), "playback thread stopped, macroName: Tap", kLongWaitMs));
  const Received r = received(p.guestLog);
  ASSERT_EQ(r.what.size(), total) << lkvtest::readFile(p.guestLog);
  const std::vector<Step>& steps = tapSteps();
  for (size_t k = 0; k < total; ++k) EXPECT_EQ(r.what[k], steps[k % steps.size()].received) << "input " << k;
  // Each gap of the file, as the guest saw it on every pass (a pass begins where the last one ended:
  // its first event comes at once). A loaded machine delays a wake-up or a delivery now and then, and
  // the player's start-up work holds the input path during the first pass: the median of the passes
  // must match the file's gap, so that a gap played wrong on every pass still shows.
  std::string gaps;
  for (size_t j = 1; j < total; ++j) gaps += fmt::format("{} {} us\n", r.what[j], r.monoUs[j] - r.monoUs[j - 1]);
  for (size_t i = 0; i < steps.size(); ++i) {
    const int64_t fileGapMs = i == 0 ? 0 : steps[i].at - steps[i - 1].at;
    std::vector<double> seen;
    for (size_t k = i == 0 ? steps.size() : i; k < total; k += steps.size())
      seen.push_back(static_cast<double>(r.monoUs[k] - r.monoUs[k - 1]) / 1000.0);
    std::sort(seen.begin(), seen.end());
    const size_t mid = seen.size() / 2;
    const double median = seen.size() % 2 ? seen[mid] : (seen[mid - 1] + seen[mid]) / 2;
    EXPECT_NEAR(median, static_cast<double>(fileGapMs), 25.0) << "the gap before " << steps[i].received << "\n" << gaps;
  }
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> log = activityLog(p.setup);
    return std::count(log.begin(), log.end(), "Tap 2") == 1;
  })) << lkvtest::readFile(macroFolder(p.setup) + "/MacroLogs.json");
  std::vector<std::string> tap;
  for (const std::string& e : activityLog(p.setup))
    if (e.rfind("Tap ", 0) == 0) tap.push_back(e);
  EXPECT_EQ(tap, (std::vector<std::string>{"Tap 0", "Tap 2"}));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
}

// A startup macro that begins before the window is first drawn (the player starts hidden and is shown
// once the guest receives the macro's first input): the top bar shows the macro's pause and stop controls
// in the window's first frames (build/artifacts/ui/macro_before_first_frame.png).
TEST(PlayerMacro, AStartupMacroBegunBeforeTheFirstFrameShowsItsTopBarControls) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  writeMacroFolder(p.setup, 1000);  // plays for longer than the test runs
  p.extraConf = "lkv.startup_macro=\"Tap\"\n";
  p.hidden = true;
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");
  ASSERT_TRUE(waitFor([&] { return !received(p.guestLog).what.empty(); })) << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(lkvtest::readFile(probe).find("\"mainWindow\""), std::string::npos)
      << "the main window was drawn before the macro began: " << lkvtest::readFile(probe);
  EXPECT_GT(plrBringToFrontRpc(playerIpcClient("Pie64").get()), 0u);
  const bool shown = waitItem(probe, "mainWindow", "topbarMacroStop").has_value();
  EXPECT_TRUE(shown) << "the top bar shows no controls of the macro that began before the window was drawn "
                        "(missing: " << macroControlsMissing(probe) << ")\n" << lkvtest::readFile(probe);
  EXPECT_EQ(macroControlsMissing(probe), "");
  saveShot(app.primaryScreen()->grabWindow(0).toImage(), "macro_before_first_frame");
  EXPECT_FALSE(has(p.setup.logPath(), "playback thread stopped")) << "the macro ended before the window was drawn";
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
}

TEST(PlayerMacro, AStartupMacroTheFolderLacksIsRefusedAndPlaysNothing) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  writeMacroFolder(p.setup);
  p.extraConf = "lkv.startup_macro=\"Ghost\"\n";
  ASSERT_NO_FATAL_FAILURE(p.start());
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> log = activityLog(p.setup);
    return std::count(log.begin(), log.end(), "Ghost 4") == 1;
  })) << lkvtest::readFile(p.setup.logPath());
  for (const std::string& e : activityLog(p.setup)) EXPECT_NE(e.rfind("Tap ", 0), 0u) << e;
  EXPECT_TRUE(received(p.guestLog).what.empty()) << lkvtest::readFile(p.guestLog);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
}

int64_t clockUs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(PlayerMacro, AScheduleFileWrittenBeforeTheStartPlaysOnEachOccurrence) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  writeMacroFolder(p.setup, 1);
  constexpr int64_t kPeriodMs = 10000;
  const int64_t startMs = clockUs(CLOCK_REALTIME) / 1000 - 1000;
  lkvtest::writeFile(macroFolder(p.setup) + "/Pie64_scheduleMacro.json", fmt::format(R"([
    {{"ScheduleMacroId": 11, "MacroName": "Tap", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "{}"}},
    {{"ScheduleMacroId": 12, "MacroName": "Old", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "0"}}])",
                                                                                     startMs, kPeriodMs, startMs - 3600000));
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");
  // The player's main thread begins every playback, so an occurrence due while it was still making the
  // window plays only once the window is drawn (the probe's first line of it, in wall-clock ms); under
  // the thread sanitizer on a loaded machine that took from 13 s to a minute, longer than the period,
  // and an occurrence due meanwhile is refused (Failed) while the first waits or plays. The window
  // manager shows the window as active before that, so the start's return is no measure of it.
  int64_t readyMs = 0;
  ASSERT_TRUE(waitFor([&] {
    for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("window").toString() == "mainWindow") readyMs = static_cast<int64_t>(o.value("ms").toDouble());
      if (readyMs > 0) return true;
    }
    return false;
  })) << lkvtest::readFile(probe);
  // The guest stamps its records on the monotonic clock; the schedule is on the wall clock.
  const int64_t wallMinusMonoUs = clockUs(CLOCK_REALTIME) - clockUs(CLOCK_MONOTONIC);
  const auto firstKeys = [&] {
    std::vector<int64_t> wallMs;
    const Received r = received(p.guestLog);
    for (size_t k = 0; k < r.what.size(); ++k)
      if (r.what[k] == "scancode 30") wallMs.push_back((r.monoUs[k] + wallMinusMonoUs) / 1000);
    return wallMs;
  };
  ASSERT_TRUE(waitFor([&] { return firstKeys().size() >= 2; }, 4 * kLongWaitMs)) << lkvtest::readFile(p.setup.logPath());
  // How late a run may begin: the playback starts on the player's main thread (more than a second on a
  // loaded machine, several times that in a sanitizer build, like the other waits here). Below the period,
  // so that each key belongs to one occurrence.
  constexpr int64_t kLateMs = 3000 * lkvtest::kSanitizerSlowdown;
  static_assert(kLateMs < kPeriodMs);
  // Each key belongs to the last occurrence due at or before it (a run is never played before its time):
  // an early one shows as the previous occurrence played a whole period late, or as two keys of one.
  std::vector<int64_t> occurrences;
  for (const int64_t at : firstKeys()) {
    const int64_t k = (at - startMs) / kPeriodMs;
    const int64_t dueMs = startMs + k * kPeriodMs;
    EXPECT_GE(k, 1) << "the start passed before the player ran";
    EXPECT_LE(at, std::max(dueMs, readyMs) + kLateMs) << "occurrence " << k << " at +" << at - dueMs << " ms";
    EXPECT_TRUE(occurrences.empty() || k > occurrences.back()) << "occurrence " << k << " played twice";
    occurrences.push_back(k);
  }
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> log = activityLog(p.setup);
    return std::count(log.begin(), log.end(), "Tap 2") >= 2;
  })) << lkvtest::readFile(macroFolder(p.setup) + "/MacroLogs.json");
  for (const std::string& e : activityLog(p.setup)) EXPECT_NE(e.rfind("Old ", 0), 0u) << e;
  // Started and Finished for each run played; a refused run only while the first one waited for the main
  // thread or played, before it finished.
  std::vector<std::string> tap;
  size_t refusedAfterFirst = 0;
  for (const std::string& e : activityLog(p.setup)) {
    if (e.rfind("Tap ", 0) != 0) continue;
    if (e != "Tap 4") tap.push_back(e);
    else if (std::find(tap.begin(), tap.end(), "Tap 2") != tap.end()) ++refusedAfterFirst;
  }
  EXPECT_EQ(refusedAfterFirst, 0u) << lkvtest::readFile(macroFolder(p.setup) + "/MacroLogs.json");
  ASSERT_GE(tap.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(tap.begin(), tap.begin() + 4), (std::vector<std::string>{"Tap 0", "Tap 2", "Tap 0", "Tap 2"}));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
}

// What the guest received with a D-pad's frames (its finger at the centre column) as one "dpad".
std::vector<std::string> withDpadFolded(const std::vector<std::string>& what) {
  std::vector<std::string> out;
  for (const std::string& w : what) {
    const std::string item = w.rfind("touch 16383,", 0) == 0 ? "dpad" : w;
    if (item != "dpad" || out.empty() || out.back() != "dpad") out.push_back(item);
  }
  return out;
}

// A scheduled macro that starts while another window has the focus, as an unattended schedule does:
// the guest gets all of it, its unmapped key as scan codes, its key mapped to a D-pad as the D-pad's
// finger, and its touches.
TEST(PlayerMacro, AScheduledMacroPlaysWholeWhileAnotherWindowHasTheFocus) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  const std::vector<Step> steps = {
      {0, R"({"EventType":"KeyDown","KeyName":"Q","Timestamp":0})", "scancode 16"},
      {100, R"({"EventType":"KeyUp","KeyName":"Q","Timestamp":100})", "scancode 144"},
      {200, R"({"EventType":"KeyDown","KeyName":"W","Timestamp":200})", "dpad"},
      {600, R"({"EventType":"KeyUp","KeyName":"W","Timestamp":600})", "touch up"},
      {700, R"({"EventType":"MouseDown","X":25,"Y":10,"Delta":0,"Timestamp":700})", "touch 8191,3276"},
      {800, R"({"EventType":"MouseUp","X":25,"Y":10,"Delta":0,"Timestamp":800})", "touch up"},
  };
  std::vector<std::string> pass;
  for (const Step& s : steps) pass.push_back(s.received);
  writeMacroFolder(p.setup, 1, steps);
  lkvtest::writeSchemeFile(p.setup.dataDir, "com.android.launcher3", R"([{"Type": "Dpad", "X": 50, "Y": 50,
      "XRadius": 10, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"}])");
  constexpr int64_t kPeriodMs = 5000;
  lkvtest::writeFile(macroFolder(p.setup) + "/Pie64_scheduleMacro.json",
                     fmt::format(R"([{{"ScheduleMacroId": 11, "MacroName": "Tap", "MSecsFromEpochUTCStartTime": "{}",
                                     "MSecsRepeatTime": "{}"}}])",
                                 clockUs(CLOCK_REALTIME) / 1000, kPeriodMs));
  ASSERT_NO_FATAL_FAILURE(p.start());
  ASSERT_TRUE(waitForText(p.setup.logPath(), "launcher3 scheme \"Default\": 1 controls installed", kLongWaitMs))
      << lkvtest::readFile(p.setup.logPath());

  // A window of the test's own takes the focus from the player.
  QRasterWindow other;
  other.setTitle("Focus taker");
  other.resize(300, 200);
  other.show();
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Focus taker$", "windowactivate", "--sync"}, p.xdo), 0)
      << lkvtest::readFile(p.xdo);
  ASSERT_TRUE(waitFor([&] { return other.isActive(); })) << "the test's window did not get the focus";
  const auto finished = [&] {
    const std::vector<std::string> log = activityLog(p.setup);
    return std::count(log.begin(), log.end(), "Tap 2");
  };
  // The second run to finish from now began after the player had lost the focus; the guest's input
  // ends with it (the next run is a period away).
  const auto atMove = finished();
  ASSERT_TRUE(waitFor([&] { return finished() >= atMove + 2; }, 2 * kLongWaitMs))
      << lkvtest::readFile(macroFolder(p.setup) + "/MacroLogs.json");
  const auto tail = [&] {
    const std::vector<std::string> all = withDpadFolded(received(p.guestLog).what);
    return std::vector<std::string>(all.end() - static_cast<long>(std::min(all.size(), pass.size())), all.end());
  };
  EXPECT_TRUE(waitFor([&] { return tail() == pass; }, 10000))
      << fmt::format("the guest's last run: {}\n", fmt::join(tail(), ", ")) << lkvtest::readFile(p.guestLog);
  EXPECT_TRUE(other.isActive()) << "the player took the focus back during the test";

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
}

// "A" taps Q (scan code 16) once a second until stopped, on Ctrl + Alt + 5; "B" presses W (17) once,
// on Ctrl + Alt + 6. (Ctrl + Alt + a function key is the X server's console switch: no client gets it.)
void writeShortcutMacros(const PlayerSetup& setup) {
  const std::string folder = macroFolder(setup);
  std::filesystem::create_directories(folder);
  lkvtest::writeFile(folder + "/A.json", R"({"Events":[{"EventType":"KeyDown","KeyName":"Q","Timestamp":0},)"
                                         R"({"EventType":"KeyUp","KeyName":"Q","Timestamp":100}]})");
  lkvtest::writeFile(folder + "/B.json", R"({"Events":[{"EventType":"KeyDown","KeyName":"W","Timestamp":0},)"
                                         R"({"EventType":"KeyUp","KeyName":"W","Timestamp":100}]})");
  const auto macro = [](const char* name, const char* loopType, const char* shortcut) {
    return fmt::format(R"({{"Name": "{}", "CreationTime": "20240101T100000", "LoopType": "{}", "LoopIterations": 1,
                 "LoopDuration": 0, "LoopInterval": 1, "Acceleration": 1, "DoNotShowWindowOnFinish": true,
                 "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Shortcut": "{}"}})",
                       name, loopType, shortcut);
  };
  lkvtest::writeFile(folder + "/MetaData.json", fmt::format(R"({{
    "Macros": [{}, {}],
    "Organization": [{{"Name": "A", "ID": 0, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}},
                     {{"Name": "B", "ID": 1, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}}],
    "NextMacroId": 1, "TabIndex": 0}})",
                                                            macro("A", "UntilStopped", "Ctrl + Alt + 5"),
                                                            macro("B", "TillLoopNumber", "Ctrl + Alt + 6")));
}

// The centre of the visible item `item` in the newest layout-probe line of the window titled `title`.
std::optional<std::pair<int, int>> probedItem(const std::string& probe, const QString& title, const QString& item) {
  std::optional<std::pair<int, int>> found;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("title").toString() != title) continue;
    for (const QJsonValue& v : o.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString() == item)
        found = std::make_pair(i.value("x").toInt() + i.value("w").toInt() / 2, i.value("y").toInt() + i.value("h").toInt() / 2);
    }
  }
  return found;
}

TEST(PlayerMacro, ShortcutsPlayAMacroAndRefuseASecondWithOneDialog) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  writeShortcutMacros(p.setup);
  const std::string probe = p.setup.dataDir + "/probe.jsonl";
  setenv("LKV_UI_PROBE", probe.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(p.start());
  unsetenv("LKV_UI_PROBE");
  const auto xdo = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(runProgram(all, p.xdo), 0) << lkvtest::readFile(p.xdo);
  };
  // What the guest received from input `from` on.
  const auto since = [&](size_t from) {
    const std::vector<std::string> all = received(p.guestLog).what;
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  };
  const auto position = [](const std::vector<std::string>& what, const std::string& item) {
    return std::find(what.begin(), what.end(), item) - what.begin();
  };
  const auto has = [&](const std::vector<std::string>& what, const std::string& item) {
    return position(what, item) < static_cast<long>(what.size());
  };
  const QString conflict = "Cannot run multiple macros";
  const auto dialogs = [&] {
    const std::string out = p.setup.dataDir + "/dialogs.txt";
    if (xdotoolSearch({"--onlyvisible", "--name", "^" + conflict.toStdString() + "$"}, out) != 0) return 0;
    const std::string ids = lkvtest::readFile(out);
    return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
  };

  // A's keys play A: the guest gets A's Q.
  const size_t before = received(p.guestLog).what.size();
  xdo({"key", "ctrl+alt+5"});
  ASSERT_TRUE(waitFor([&] { return has(since(before), "scancode 16"); }))
      << lkvtest::readFile(p.guestLog) << lkvtest::readFile(p.setup.logPath());
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> log = activityLog(p.setup);
    return std::count(log.begin(), log.end(), "A 0") == 1;
  })) << lkvtest::readFile(macroFolder(p.setup) + "/MacroLogs.json");

  // B's keys while A plays: one dialog, drawn (the probe writes a window once it was drawn).
  xdo({"key", "ctrl+alt+6"});
  ASSERT_TRUE(waitFor([&] { return probedItem(probe, conflict, "dialogButton0").has_value(); })) << lkvtest::readFile(probe);
  EXPECT_EQ(dialogs(), 1);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(app.primaryScreen()->grabWindow(0).toImage(), "macro_shortcut_conflict").empty());
  // Pressed again, then the dialog's Okay: events come in order, so a second dialog made by the second
  // press would still be there once the first is closed. The dialog settles over the window after its
  // first frame: Okay is clicked where the newest frame put it, again while the dialog stays.
  xdo({"key", "ctrl+alt+6"});
  int closes = 0;
  for (int attempt = 0, open = dialogs(); attempt < 10 && open > 0; ++attempt) {
    const auto okay = probedItem(probe, conflict, "dialogButton0");
    ASSERT_TRUE(okay);
    xdo({"mousemove", std::to_string(okay->first), std::to_string(okay->second), "click", "1"});
    if (waitFor([&] { return dialogs() < open; }, 3000)) ++closes;
    open = dialogs();
  }
  EXPECT_EQ(dialogs(), 0);
  EXPECT_EQ(closes, 1) << "the second press made a dialog of its own";

  // A's keys again stop A; B never played.
  ASSERT_EQ(xdotoolSearch({"--name", "^Pie64 shown$", "windowactivate", "--sync"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  xdo({"key", "ctrl+alt+5"});
  ASSERT_TRUE(waitForText(p.setup.logPath(), "playback thread stopped, macroName: A", kLongWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_FALSE(has(since(before), "scancode 17")) << "B never played";
  // The shortcuts' keys are the macros': the guest got no press or release of Alt, the 5 or the 6.
  for (const int code : {56, 6, 7}) {
    EXPECT_FALSE(has(since(before), fmt::format("scancode {}", code))) << code;
    EXPECT_FALSE(has(since(before), fmt::format("scancode {}", code + 128))) << code + 128;
  }
  EXPECT_EQ(dialogs(), 0);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kLongWaitMs)), 0);
}

}  // namespace
