// Input sync between two real players (Pie64 and Pie64_1) on a virtual X display under openbox, each
// with its own guest agent log. Ctrl+Shift+9 opens Pie64's sync window (empty while Pie64_1 is not
// running, then with its row); "Start sync" makes Pie64_1 a target: a typed key and a click on Pie64's
// render area reach Pie64_1's guest as the same scan codes and touches, in order. Ctrl+Shift+P pauses
// (nothing arrives) and resumes; the top bar's stop releases a key held down there and frees Pie64_1.
// While it is a target, Pie64_1's top bar shows the sync image with its tooltip (build/artifacts/ui/
// mns_sync_target_topbar.png).
// A target killed with SIGKILL mid-sync is dropped and a restarted one syncs again. The shared macro
// list: what Pie64 records, renames and deletes shows in Pie64_1's macro manager.
// Item positions come from the layout probe.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QScreen>
#include <QSet>

#include <algorithm>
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

// Whether the named item lies wholly inside its window in the window's newest probe line (a window whose
// height follows its content grows after its first frame, once wrapped texts know their width).
bool probeItemInside(const std::string& probe, const std::string& window, const std::string& item) {
  bool inside = false;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    inside = false;
    const int bottom = o.value("y").toInt() + o.value("h").toInt();
    for (const QJsonValue& v : o.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString().toStdString() == item)
        inside = i.value("y").toInt() + i.value("h").toInt() <= bottom;
    }
  }
  return inside;
}

// A line of the shared player log, labelled with the instance, holding the text (waits up to ms).
bool instanceLogged(const std::string& log, const std::string& instance, const std::string& text, int ms = kWaitMs) {
  return lkvtest::waitUntil(
      [&] {
        for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(log)).split('\n')) {
          const std::string s = line.toStdString();
          if (s.find(instance + " [") != std::string::npos && s.find(text) != std::string::npos) return true;
        }
        return false;
      },
      ms);
}

// Pie64 with the layout probe and Pie64_1 beside it on one display, each with its own guest log.
struct TwoPlayers {
  PlayerSetup setup = makePlayerSetup();
  std::string probe = setup.dataDir + "/probe.jsonl";
  std::string targetProbe = setup.dataDir + "/probe-Pie64_1.jsonl";  // when Pie64_1 has a probe
  std::string sourceGuest = setup.dataDir + "/guest-Pie64.jsonl";
  std::string targetGuest = setup.dataDir + "/guest-Pie64_1.jsonl";
  std::string xdoOut = setup.dataDir + "/xdotool.txt";
  Child wm, source, target;

  void prepare() {
    writeConf(setup, {"Pie64", "Pie64_1"});
    writeMachine(setup, "Pie64");
    writeMachine(setup, "Pie64_1");
    const std::string rc = setup.dataDir + "/openbox-rc.xml";
    lkvtest::writeFile(rc, kOpenboxRc);
    wm = startProgram("/usr/bin/openbox", {"--config-file", rc, "--sm-disable"}, setup.dataDir + "/openbox.txt");
    // The players' windows are activated: they are made once openbox has the screen.
    ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(kDisplayWaitMs)) << lkvtest::readFile(setup.dataDir + "/openbox.txt");
  }
  // probePath: where its layout probe writes, empty for no probe.
  Child startOne(const std::string& instance, const std::string& guestLog, const std::string& probePath) {
    std::vector<std::string> args{"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_GUEST_LOG=" + guestLog};
    if (!probePath.empty()) args.push_back("LKV_UI_PROBE=" + probePath);
    args.insert(args.end(), {LKV_PLAYER, "--instance", instance});
    Child c = startProgram("/usr/bin/env", args, setup.dataDir + "/player-" + instance + ".txt");
    EXPECT_TRUE(instanceLogged(setup.logPath(), instance, "Player state: ready")) << lkvtest::readFile(setup.logPath());
    return c;
  }
  int xdo(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, xdoOut);
  }
  void activate(const std::string& title) {
    ASSERT_EQ(xdotoolSearch({"--sync", "--name", "^" + title + "$", "windowactivate", "--sync"}, xdoOut), 0)
        << lkvtest::readFile(xdoOut);
  }
  void click(Point p) { EXPECT_EQ(xdo({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}), 0); }
  void screenshot(const std::string& name) {
    lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QString::fromStdString(name));
  }
  // Saves the screen once the window's bottom edge is drawn: a window that grew to its content shows
  // its new area unpainted until its next frame.
  void screenshotWhenDrawn(const std::string& name, const std::string& window) {
    QImage shot;
    lkvtest::waitUntil(
        [&] {
          shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
          QJsonObject last;
          for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("window").toString().toStdString() == window) last = o;
          }
          const QPoint bottom(last.value("x").toInt() + last.value("w").toInt() / 2,
                              last.value("y").toInt() + last.value("h").toInt() - 4);
          return !last.isEmpty() && shot.valid(bottom) && (shot.pixel(bottom) & 0xFFFFFF) != 0;
        },
        kWaitMs);
    lkvtest::uiSaveScreenshot(shot, QString::fromStdString(name));
  }
  ~TwoPlayers() {
    target.kill();
    source.kill();
    wm.kill();
  }
};

// The screen rectangle of the named item in the window's newest probe line showing it.
std::optional<QRect> probeRect(const std::string& probe, const std::string& window, const std::string& item) {
  std::optional<QRect> found;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    for (const QJsonValue& v : o.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString().toStdString() == item)
        found = QRect(i.value("x").toInt(), i.value("y").toInt(), i.value("w").toInt(), i.value("h").toInt());
    }
  }
  return found;
}

// Whether the screen shows a picture in the rectangle: more than one colour there (a button's image is
// loaded off the main thread, and until then its place shows the bar's plain background).
bool drawnIn(const QImage& shot, const QRect& r) {
  QSet<QRgb> colours;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (shot.valid(x, y)) colours.insert(shot.pixel(x, y));
  return colours.size() > 1;
}

bool sameInputs(const std::vector<Input>& a, const std::vector<Input>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].touch != b[i].touch || a[i].code != b[i].code || a[i].points.size() != b[i].points.size()) return false;
    for (size_t k = 0; k < a[i].points.size(); ++k)
      if (std::abs(double(a[i].points[k][1]) - double(b[i].points[k][1])) > 40 ||
          std::abs(double(a[i].points[k][2]) - double(b[i].points[k][2])) > 40)
        return false;
  }
  return true;
}

// How many lines of the shared player log, labelled with the instance, hold the text.
size_t instanceLines(const std::string& log, const std::string& instance, const std::string& text) {
  size_t n = 0;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(log)).split('\n')) {
    const std::string s = line.toStdString();
    if (s.find(instance + " [") != std::string::npos && s.find(text) != std::string::npos) ++n;
  }
  return n;
}

// From Pie64's sync window, with the probe emptied first (a row of an earlier window would answer at
// once): checks Pie64_1 and starts the sync, with a screenshot named `shot` (when given) once Start is
// enabled. Empty once Pie64_1 took the start for the n-th time, else the step that failed.
std::string startSyncOfTarget(TwoPlayers& p, size_t n, const std::string& shot = "") {
  lkvtest::writeFile(p.probe, "");
  p.activate("Pie64 shown");
  if (p.xdo({"key", "ctrl+shift+9"}) != 0) return "no key";
  // The window grows to its content after its first frame: the row is clicked where it ends up.
  if (!waitItem(p.probe, "syncOperationWindow", "syncRow_Pie64_1") ||
      !lkvtest::waitUntil([&] { return probeItemInside(p.probe, "syncOperationWindow", "syncActionButton"); }, kWaitMs))
    return "no row: " + lkvtest::readFile(p.probe);
  // The source's rows keep their check from an earlier sync (its list is not changed by one): the
  // row is clicked only while Start is still disabled.
  if (!probeItem(p.probe, "syncOperationWindow", "syncActionButton", true))
    p.click(*probeItem(p.probe, "syncOperationWindow", "syncRow_Pie64_1"));
  const auto start = waitItem(p.probe, "syncOperationWindow", "syncActionButton", true);
  if (!start) return "start not enabled: " + lkvtest::readFile(p.probe);
  if (!shot.empty()) p.screenshot(shot);
  p.click(*start);
  if (!lkvtest::waitUntil(
          [&] {
            return instanceLines(p.setup.logPath(), "Pie64_1",
                                 "plrMnsSyncStartClbk: instance = Pie64, targets = Pie64_1") >= n;
          },
          kWaitMs))
    return "not started: " + lkvtest::readFile(p.setup.logPath());
  return "";
}

// Pie64 and Pie64_1 started, Pie64_1 syncing Pie64's input, Pie64 active.
void startSyncedPair(TwoPlayers& p) {
  ASSERT_NO_FATAL_FAILURE(p.prepare());
  p.source = p.startOne("Pie64", p.sourceGuest, p.probe);
  p.target = p.startOne("Pie64_1", p.targetGuest, "");
  ASSERT_TRUE(instanceLogged(p.setup.logPath(), "Pie64", "instance = Pie64_1, state = 2"))
      << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(startSyncOfTarget(p, 1), "");
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));
}

TEST(SyncPlayers, ATargetPerformsTheSourcesInputUntilPausedOrStopped) {
  lkvtest::uiTestApp();
  TwoPlayers p;
  ASSERT_NO_FATAL_FAILURE(p.prepare());
  p.source = p.startOne("Pie64", p.sourceGuest, p.probe);
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));

  // Alone: the window offers nothing.
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+9"}), 0);
  ASSERT_TRUE(waitItem(p.probe, "syncOperationWindow", "syncEmptyState")) << lkvtest::readFile(p.probe);
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] { return probeItemInside(p.probe, "syncOperationWindow", "syncActionButton"); }, kWaitMs))
      << lkvtest::readFile(p.probe);
  p.screenshotWhenDrawn("mns_sync_window_empty", "syncOperationWindow");
  p.click(*waitItem(p.probe, "syncOperationWindow", "syncCloseButton"));

  p.target = p.startOne("Pie64_1", p.targetGuest, p.targetProbe);
  ASSERT_TRUE(instanceLogged(p.setup.logPath(), "Pie64", "instance = Pie64_1, state = 2"))
      << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(startSyncOfTarget(p, 1, "mns_sync_window_rows"), "");

  // A typed A and a click on the render area.
  const auto area = waitItem(p.probe, "mainWindow", "iGlContainer");
  ASSERT_TRUE(area);
  const size_t sourceBefore = inputs(p.sourceGuest).size(), targetBefore = inputs(p.targetGuest).size();
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));
  ASSERT_EQ(p.xdo({"key", "a"}), 0);
  p.click({area->x, area->y});
  const std::vector<Input> own = nextInputs(p.sourceGuest, sourceBefore, 4);
  ASSERT_GE(own.size(), 4u) << describe(own);
  const std::vector<Input> mirrored = nextInputs(p.targetGuest, targetBefore, own.size());
  EXPECT_TRUE(sameInputs(own, mirrored)) << describe(own) << " / " << describe(mirrored)
                                         << lkvtest::readFile(p.setup.logPath());
  EXPECT_TRUE(waitItem(p.probe, "mainWindow", "topbarSync"));
  p.screenshot("mns_sync_running");

  // The target's top bar shows the sync image, and its tooltip under the pointer.
  const std::optional<QRect> syncImage = [&] {
    std::optional<QRect> r;
    lkvtest::waitUntil([&] { return (r = probeRect(p.targetProbe, "mainWindow", "topbarSyncImage")).has_value(); }, kWaitMs);
    return r;
  }();
  ASSERT_TRUE(syncImage) << lkvtest::readFile(p.targetProbe);
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64_1 shown"));
  // The two players' windows stand in one place: on a loaded machine the raise of the target can come
  // after the pointer's move, which the source's window then took. As a hand would, the pointer moves
  // by a pixel each second until the tooltip shows.
  {
    auto lastMove = std::chrono::steady_clock::time_point{};
    int moves = 0;
    ASSERT_TRUE(lkvtest::waitUntil(
        [&] {
          if (probeItem(p.targetProbe, "", "toolTipText")) return true;
          if (std::chrono::steady_clock::now() - lastMove >= std::chrono::seconds(1)) {
            const QPoint at = syncImage->center() + QPoint(moves++ % 2, 0);
            p.xdo({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
            lastMove = std::chrono::steady_clock::now();
          }
          return false;
        },
        kWaitMs))
        << lkvtest::readFile(p.targetProbe);
  }
  QImage shot;
  const QRect picture = syncImage->adjusted(4, 4, -4, -4);
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return drawnIn(shot, picture);
      },
      kWaitMs))
      << "no sync image in the target's top bar";
  // The bar's right-hand part around the image, with the tooltip below it.
  lkvtest::uiSaveScreenshot(shot.copy(QRect(syncImage->x() - 240, syncImage->y() - 8, 480, 120)),
                            "mns_sync_target_topbar");
  // The pointer leaves both windows before Pie64 takes the keys again.
  ASSERT_EQ(p.xdo({"mousemove", "2", "2"}), 0);
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));

  // Paused, a typed B stays on the source; resumed, a held C is released on the target by the stop.
  // The player takes the keys in order: the pause is made before B arrives. The keys of the shortcut
  // that reach the guests may arrive after it: the keys are known by their codes.
  constexpr int64_t kBDown = 48, kCDown = 46, kCUp = 46 + 128;
  const auto codesAfter = [](const std::string& guestLog, size_t from) {
    std::vector<int64_t> codes;
    const std::vector<Input> all = inputs(guestLog);
    for (size_t i = from; i < all.size(); ++i)
      if (!all[i].touch) codes.push_back(all[i].code);
    return codes;
  };
  const auto arrives = [&](const std::string& guestLog, size_t from, int64_t code) {
    return lkvtest::waitUntil(
        [&] {
          const std::vector<int64_t> codes = codesAfter(guestLog, from);
          return std::find(codes.begin(), codes.end(), code) != codes.end();
        },
        kWaitMs);
  };
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+p"}), 0);
  const size_t pausedTarget = inputs(p.targetGuest).size(), pausedSource = inputs(p.sourceGuest).size();
  ASSERT_EQ(p.xdo({"key", "b"}), 0);
  ASSERT_TRUE(arrives(p.sourceGuest, pausedSource, kBDown))
      << describe(inputs(p.sourceGuest)) << " / " << describe(inputs(p.targetGuest)) << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+p"}), 0);
  const size_t resumedSource = inputs(p.sourceGuest).size();
  ASSERT_EQ(p.xdo({"keydown", "c"}), 0);
  ASSERT_TRUE(arrives(p.sourceGuest, resumedSource, kCDown)) << describe(inputs(p.sourceGuest));
  // The target got C after the pause, and no B.
  ASSERT_TRUE(arrives(p.targetGuest, pausedTarget, kCDown)) << describe(inputs(p.targetGuest));
  const std::vector<int64_t> afterPause = codesAfter(p.targetGuest, pausedTarget);
  EXPECT_EQ(std::count(afterPause.begin(), afterPause.end(), kBDown), 0) << describe(inputs(p.targetGuest));
  const auto stop = waitItem(p.probe, "mainWindow", "topbarSyncStop");
  ASSERT_TRUE(stop);
  p.click(*stop);
  ASSERT_TRUE(instanceLogged(p.setup.logPath(), "Pie64_1", "plrMnsSyncStopClbk: instance = Pie64"));
  EXPECT_TRUE(arrives(p.targetGuest, pausedTarget, kCUp)) << "the stop releases C there: " << describe(inputs(p.targetGuest));
  ASSERT_EQ(p.xdo({"keyup", "c"}), 0);
}

// The scan codes among the guest's inputs from `from` on.
std::vector<int64_t> codesAfter(const std::string& guestLog, size_t from) {
  std::vector<int64_t> codes;
  const std::vector<Input> all = inputs(guestLog);
  for (size_t i = from; i < all.size(); ++i)
    if (!all[i].touch) codes.push_back(all[i].code);
  return codes;
}

bool codeArrives(const std::string& guestLog, size_t from, int64_t code) {
  return lkvtest::waitUntil(
      [&] {
        const std::vector<int64_t> codes = codesAfter(guestLog, from);
        return std::find(codes.begin(), codes.end(), code) != codes.end();
      },
      kWaitMs);
}

// E held in the source when the second instance's window takes the focus (as its macro manager did at
// the end of its playback): both guests get E's release then, while the key is still down, not when it
// is pressed again.
TEST(SyncPlayers, AKeyHeldWhenTheTargetsWindowTakesTheFocusIsReleasedInBothGuests) {
  lkvtest::uiTestApp();
  TwoPlayers p;
  ASSERT_NO_FATAL_FAILURE(startSyncedPair(p));
  constexpr int64_t kEDown = 0x12, kEUp = 0x92;
  const size_t sourceSeen = inputs(p.sourceGuest).size(), targetSeen = inputs(p.targetGuest).size();
  ASSERT_EQ(p.xdo({"keydown", "e"}), 0);
  ASSERT_TRUE(codeArrives(p.sourceGuest, sourceSeen, kEDown)) << describe(inputs(p.sourceGuest));
  ASSERT_TRUE(codeArrives(p.targetGuest, targetSeen, kEDown)) << describe(inputs(p.targetGuest));
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64_1 shown"));
  EXPECT_TRUE(codeArrives(p.sourceGuest, sourceSeen, kEUp))
      << "the source's guest still holds E: " << describe(inputs(p.sourceGuest)) << lkvtest::readFile(p.setup.logPath());
  EXPECT_TRUE(codeArrives(p.targetGuest, targetSeen, kEUp))
      << "the target's guest still holds E: " << describe(inputs(p.targetGuest));
  p.screenshot("mns_sync_key_released_when_the_target_takes_the_focus");
  ASSERT_EQ(p.xdo({"keyup", "e"}), 0);
}

// A macro stopped by its shortcut while it holds W down, during a sync: W goes up in both guests.
TEST(SyncPlayers, AMacroStoppedDuringASyncLeavesNothingDownInTheTarget) {
  lkvtest::uiTestApp();
  TwoPlayers p;
  writeMacros(p.setup, {{"HoldW", "F7",
                         R"({"EventType":"KeyDown","KeyName":"W","Timestamp":0},
                            {"EventType":"KeyDown","KeyName":"Q","Timestamp":600000})",
                         "TillLoopNumber"}});
  ASSERT_NO_FATAL_FAILURE(startSyncedPair(p));
  constexpr int64_t kWDown = 0x11, kWUp = 0x91;
  const size_t sourceSeen = inputs(p.sourceGuest).size(), targetSeen = inputs(p.targetGuest).size();
  ASSERT_EQ(p.xdo({"key", "F7"}), 0);
  ASSERT_TRUE(codeArrives(p.sourceGuest, sourceSeen, kWDown)) << describe(inputs(p.sourceGuest));
  ASSERT_TRUE(codeArrives(p.targetGuest, targetSeen, kWDown)) << describe(inputs(p.targetGuest));
  ASSERT_EQ(p.xdo({"key", "F7"}), 0);
  EXPECT_TRUE(codeArrives(p.sourceGuest, sourceSeen, kWUp)) << describe(inputs(p.sourceGuest));
  EXPECT_TRUE(codeArrives(p.targetGuest, targetSeen, kWUp))
      << "the target's guest still holds W: " << describe(inputs(p.targetGuest)) << lkvtest::readFile(p.setup.logPath());
}

// The source killed with SIGKILL while E is held there: the target's guest lets go of E once the
// target learns its source is gone.
TEST(SyncPlayers, ASourceKilledMidSyncLeavesNothingDownInTheTarget) {
  lkvtest::uiTestApp();
  TwoPlayers p;
  ASSERT_NO_FATAL_FAILURE(startSyncedPair(p));
  constexpr int64_t kEDown = 0x12, kEUp = 0x92;
  const size_t targetSeen = inputs(p.targetGuest).size();
  ASSERT_EQ(p.xdo({"keydown", "e"}), 0);
  ASSERT_TRUE(codeArrives(p.targetGuest, targetSeen, kEDown)) << describe(inputs(p.targetGuest));
  p.source.kill();
  EXPECT_TRUE(codeArrives(p.targetGuest, targetSeen, kEUp))
      << "the target's guest still holds E: " << describe(inputs(p.targetGuest)) << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(p.xdo({"keyup", "e"}), 0);
}

// A target killed with SIGKILL in the middle of a sync: the source drops it with its log line, goes on
// taking its own input, and syncs again with the target started anew.
TEST(SyncPlayers, ATargetKilledMidSyncIsDroppedAndARestartedOneSyncsAgain) {
  lkvtest::uiTestApp();
  TwoPlayers p;
  ASSERT_NO_FATAL_FAILURE(startSyncedPair(p));
  size_t sourceSeen = inputs(p.sourceGuest).size(), targetSeen = inputs(p.targetGuest).size();
  ASSERT_EQ(p.xdo({"key", "a"}), 0);
  ASSERT_EQ(nextInputs(p.sourceGuest, sourceSeen, 2).size(), 2u);
  ASSERT_EQ(nextInputs(p.targetGuest, targetSeen, 2).size(), 2u) << "the sync runs";

  p.target.kill();
  // Keys typed now may meet the dead target's connection or the monitor's notice first: either way
  // the target goes, with its line.
  sourceSeen = inputs(p.sourceGuest).size();
  ASSERT_EQ(p.xdo({"key", "b"}), 0);
  EXPECT_TRUE(lkvtest::waitUntil(
      [&] {
        return instanceLines(p.setup.logPath(), "Pie64", "sync target Pie64_1 dropped") > 0 ||
               instanceLines(p.setup.logPath(), "Pie64", "After erasing") > 0;
      },
      kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  EXPECT_EQ(nextInputs(p.sourceGuest, sourceSeen, 2).size(), 2u) << "the source keeps its own input";
  p.screenshot("mns_sync_target_killed");

  const std::string restartedGuest = p.setup.dataDir + "/guest-Pie64_1-again.jsonl";
  const size_t readyBefore = instanceLines(p.setup.logPath(), "Pie64", "instance = Pie64_1, state = 2");
  p.target = p.startOne("Pie64_1", restartedGuest, "");
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] { return instanceLines(p.setup.logPath(), "Pie64", "instance = Pie64_1, state = 2") > readyBefore; }, kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(startSyncOfTarget(p, 2), "");
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));
  sourceSeen = inputs(p.sourceGuest).size();
  targetSeen = inputs(restartedGuest).size();
  ASSERT_EQ(p.xdo({"key", "c"}), 0);
  const std::vector<Input> own = nextInputs(p.sourceGuest, sourceSeen, 2);
  ASSERT_EQ(own.size(), 2u);
  const std::vector<Input> mirrored = nextInputs(restartedGuest, targetSeen, 2);
  EXPECT_TRUE(sameInputs(own, mirrored)) << describe(own) << " / " << describe(mirrored);
}

// Whether the window's newest probe line shows the item (a list rebuilt without a row drops it).
bool newestShows(const std::string& probe, const std::string& window, const std::string& item) {
  bool shown = false;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    shown = false;
    for (const QJsonValue& v : o.value("items").toArray())
      shown = shown || v.toObject().value("name").toString().toStdString() == item;
  }
  return shown;
}

// The macro list is shared: what Pie64 records, renames and deletes shows in Pie64_1's open macro manager,
// which rebuilds its list from the metadata file on Pie64's change notice.
TEST(SyncPlayers, ASecondPlayerRebuildsItsMacroListOnTheFirstOnesChanges) {
  lkvtest::uiTestApp();
  TwoPlayers p;
  ASSERT_NO_FATAL_FAILURE(p.prepare());
  // Deleting a macro asks nothing.
  lkvtest::writeFile(p.setup.confPath(),
                     lkvtest::readFile(p.setup.confPath()) + "lkv.show_macro_delete_warning=\"0\"\n");
  const std::string& targetProbe = p.targetProbe;
  p.source = p.startOne("Pie64", p.sourceGuest, p.probe);
  p.target = p.startOne("Pie64_1", p.targetGuest, targetProbe);
  ASSERT_TRUE(instanceLogged(p.setup.logPath(), "Pie64", "instance = Pie64_1, state = 2"))
      << lkvtest::readFile(p.setup.logPath());
  ASSERT_TRUE(instanceLogged(p.setup.logPath(), "Pie64_1", "instance = Pie64, state = 2"))
      << lkvtest::readFile(p.setup.logPath());
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64_1 shown"));
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+7"}), 0);
  ASSERT_TRUE(waitItem(targetProbe, "iMacroManagerWindow", "recordButton")) << lkvtest::readFile(targetProbe);
  // Both players stand in one place and each manager opens centred on its player: the second one's
  // goes to the screen's corner, clear of the first one's, which the clicks below are meant for.
  ASSERT_EQ(p.xdo({"search", "--name", "macro manager$", "windowmove", "0", "0"}), 0);
  const auto shownThere = [&](const std::string& item, bool shown) {
    return lkvtest::waitUntil([&] { return newestShows(targetProbe, "iMacroManagerWindow", item) == shown; }, kWaitMs);
  };

  // Recorded on Pie64.
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));
  ASSERT_EQ(p.xdo({"key", "ctrl+shift+7"}), 0);
  const auto record = waitItem(p.probe, "iMacroManagerWindow", "recordButton");
  ASSERT_TRUE(record) << lkvtest::readFile(p.probe);
  p.click(*record);
  const auto stop = waitItem(p.probe, "mainWindow", "topbarMacroStop");
  ASSERT_TRUE(stop);
  ASSERT_NO_FATAL_FAILURE(p.activate("Pie64 shown"));
  ASSERT_EQ(p.xdo({"key", "a"}), 0);
  p.click(*stop);
  const auto row = waitItem(p.probe, "iMacroManagerWindow", "macroRow_Macro (1)");
  ASSERT_TRUE(row) << lkvtest::readFile(p.probe);
  EXPECT_TRUE(shownThere("macroRow_Macro (1)", true)) << lkvtest::readFile(targetProbe);

  p.screenshot("mns_second_player_list");

  // Renamed on Pie64: the pencil shows while the pointer is over the row.
  ASSERT_EQ(p.xdo({"mousemove", std::to_string(row->x), std::to_string(row->y)}), 0);
  const auto pencil = waitItem(p.probe, "iMacroManagerWindow", "renameButton");
  ASSERT_TRUE(pencil) << lkvtest::readFile(p.probe);
  p.click(*pencil);
  ASSERT_TRUE(waitItem(p.probe, "iMacroManagerWindow", "saveNameButton")) << lkvtest::readFile(p.probe);
  ASSERT_EQ(p.xdo({"key", "ctrl+a"}), 0);
  ASSERT_EQ(p.xdo({"type", "Renamed"}), 0);
  ASSERT_EQ(p.xdo({"key", "Return"}), 0);
  EXPECT_TRUE(shownThere("macroRow_Renamed", true)) << lkvtest::readFile(targetProbe);
  EXPECT_TRUE(shownThere("macroRow_Macro (1)", false)) << lkvtest::readFile(targetProbe);

  // Deleted on Pie64, once its own list shows the new name: the rename's write may rebuild that list,
  // and a click while its rows are made again would meet none.
  const auto shownHere = [&](const std::string& item, bool shown) {
    return lkvtest::waitUntil([&] { return newestShows(p.probe, "iMacroManagerWindow", item) == shown; }, kWaitMs);
  };
  ASSERT_TRUE(shownHere("macroRow_Renamed", true)) << lkvtest::readFile(p.probe);
  const auto remove = waitItem(p.probe, "iMacroManagerWindow", "deleteButton");
  ASSERT_TRUE(remove);
  p.click(*remove);
  ASSERT_TRUE(shownHere("macroRow_Renamed", false)) << lkvtest::readFile(p.probe) << lkvtest::readFile(p.setup.logPath());
  EXPECT_TRUE(shownThere("macroRow_Renamed", false)) << lkvtest::readFile(targetProbe);
  EXPECT_GE(instanceLines(p.setup.logPath(), "Pie64_1", "Repopulating of macro metadata from file finished"), 3u)
      << lkvtest::readFile(p.setup.logPath());
}

}  // namespace
