// Two real players on a virtual X display, arranged from a third process as a grid: each applies the
// geometry it is sent; the mute-all and configuration-reload requests reach the players they address.
// Under a window manager: the second opens beside the first, both share the boss key, and a macro that
// ends in one refills the other's open macro manager in place, which keeps its window, its unfinished
// rename and the focus it had. Two in sync, started from the source's sync window: a key held in the
// source stays held in the target until its release.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "player_process.h"
#include "plr/core/plr_core.h"
#include "plr/core/plr_instances.h"
#include "player_probe.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "wait_until.h"
#include "xdo.h"

// X11's headers define names Qt's use, so they come last.
#include "x11_player_windows.h"

using namespace e2e;

namespace {

struct KillAtExit {
  Child& child;
  ~KillAtExit() { child.kill(); }
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool waitForCount(const std::string& path, const std::string& part, size_t count, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (occurrences(lkvtest::readFile(path), part) >= count) return true;
    QTest::qWait(100);
  }
  return false;
}

// The player scales its logical pixels to the screen's (its own high-DPI factor): the window's place on
// the X screen is the requested one times that factor, to a pixel.
bool near(int got, int wanted, double scale) { return std::abs(got - wanted * scale) <= 1.0; }

bool waitForWindow(Display* d, pid_t pid, const PlrRect& want, double* scale, lkvtest::X11Rect* got, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    *got = lkvtest::mainWindowOf(d, pid);
    if (*scale == 0 && got->width > 0 && got->x == want.x && got->y == want.y && near(got->height, want.height, double(got->width) / want.width))
      *scale = double(got->width) / want.width;
    if (*scale > 0 && near(got->x, want.x, *scale) && near(got->y, want.y, *scale) &&
        near(got->width, want.width, *scale) && near(got->height, want.height, *scale))
      return true;
    QTest::qWait(100);
  }
  return false;
}

TEST(PlayerInstances, TwoPlayersArrangedAsAGridEachTakeTheirCell) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  std::vector<Child> players;
  for (const char* name : {"Pie64", "Pie64_1"})
    players.push_back(startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", LKV_PLAYER, "--instance", name},
                                   setup.dataDir + "/" + name + "-output.txt"));
  KillAtExit killFirst{players[0]}, killSecond{players[1]};
  ASSERT_TRUE(waitForCount(setup.logPath(), "Initialization complete", 2, 90000)) << lkvtest::readFile(setup.logPath());

  // This process reads the same configuration: two instances, the default grid of two per row.
  ASSERT_EQ(confInit(setup.confPath(), false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  ASSERT_EQ(confGetString("lkv.mim.instance_arrangement_layout"), "grid");
  const QRect area = app.primaryScreen()->availableGeometry();
  const std::vector<std::optional<PlrRect>> cells =
      plrGridLayout({area.x(), area.y(), area.width(), area.height()}, 2, {{"Pie64", 1280, 720}, {"Pie64_1", 1280, 720}});
  ASSERT_EQ(cells.size(), 2u);
  plrArrangeInstances();

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  double scale = 0;  // taken from the first window, which lies at the area's corner
  for (size_t i = 0; i < 2; ++i) {
    const PlrRect& want = *cells[i];
    lkvtest::X11Rect got;
    EXPECT_TRUE(waitForWindow(d, players[i].pid, want, &scale, &got, 20000))
        << "player " << i << " at " << got.x << "," << got.y << " " << got.width << "x" << got.height << ", wanted "
        << want.x << "," << want.y << " " << want.width << "x" << want.height << " times " << scale;
  }
  EXPECT_GT(scale, 0.5);
  EXPECT_LT(scale, 2.5);
  XCloseDisplay(d);
  EXPECT_EQ(occurrences(lkvtest::readFile(setup.logPath()), "plrResizeWindowClbk: x = "), 2u);

  // Mute all reaches both players; a reload without the flag only the other one.
  plrMuteAllInstances(true);
  EXPECT_TRUE(waitForCount(setup.logPath(), "plrMuteMediaClbk: mute = 1", 2, 20000));
  plrReloadConfInAllInstances(false);
  EXPECT_TRUE(waitForCount(setup.logPath(), "plrOnConfChangedClbk", 1, 20000));
  QTest::qWait(500);
  EXPECT_EQ(occurrences(lkvtest::readFile(setup.logPath()), "plrOnConfChangedClbk"), 1u);

  for (const char* name : {"Pie64", "Pie64_1"}) requestStop(name);
  for (Child& p : players) EXPECT_NE(p.wait(30000), -1);
}

// The largest client the window manager lists for the process (its frames are the root's children
// under a window manager), in root coordinates; all zero when it shows none.
lkvtest::X11Rect managedMainWindowOf(Display* d, pid_t pid) {
  lkvtest::X11Rect best;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW,
                         &type, &format, &items, &after, &data) != Success || !data)
    return best;
  const auto* ids = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long k = 0; k < items; ++k) {
    unsigned char* pidData = nullptr;
    unsigned long n = 0;
    if (XGetWindowProperty(d, ids[k], XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &pidData) == Success && pidData && n == 1 &&
        pid_t(*reinterpret_cast<unsigned long*>(pidData)) == pid) {
      XWindowAttributes a{};
      Window child = 0;
      int x = 0, y = 0;
      if (XGetWindowAttributes(d, ids[k], &a) && a.map_state == IsViewable && a.width * a.height > best.width * best.height &&
          XTranslateCoordinates(d, ids[k], DefaultRootWindow(d), 0, 0, &x, &y, &child))
        best = {ids[k], x, y, a.width, a.height};
    }
    if (pidData) XFree(pidData);
  }
  XFree(data);
  return best;
}

// Two players started one after the other on one desktop under a window manager: the second opens
// beside the first, not over it. The boss key, which the first holds, hides and shows both; once the
// first ends, the second takes the key over; a combination changed in the configuration reaches it.
TEST(PlayerInstances, TwoPlayersShareTheBossKeyAndDoNotOpenOverEachOther) {
  lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  Child wm = startProgram("/usr/bin/openbox", {"--sm-disable"}, setup.dataDir + "/openbox.txt");
  KillAtExit killWm{wm};
  ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(20000));
  std::vector<Child> players;
  for (const char* name : {"Pie64", "Pie64_1"}) {
    players.push_back(startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", LKV_PLAYER, "--instance", name},
                                   setup.dataDir + "/" + name + "-output.txt"));
    ASSERT_TRUE(waitForCount(setup.logPath(), "Initialization complete", players.size(), 90000))
        << lkvtest::readFile(setup.logPath());
  }
  KillAtExit killFirst{players[0]}, killSecond{players[1]};
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto shown = [&](const Child& p) { return managedMainWindowOf(d, p.pid).width > 0; };
  const auto waitShown = [&](bool first, bool second) {
    for (int waited = 0; waited < 20000; waited += 100) {
      if (shown(players[0]) == first && shown(players[1]) == second) return true;
      QTest::qWait(100);
    }
    return false;
  };
  ASSERT_TRUE(waitShown(true, true));
  const lkvtest::X11Rect a = managedMainWindowOf(d, players[0].pid), b = managedMainWindowOf(d, players[1].pid);
  EXPECT_TRUE(std::abs(a.x - b.x) >= 40 || std::abs(a.y - b.y) >= 40)
      << "the second window opened over the first at " << b.x << "," << b.y;

  std::string out;
  const auto press = [&](const char* combination) { ASSERT_EQ(lkvtest::xdoRun({"key", combination}, out, 20000), 0) << out; };
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+x"));
  EXPECT_TRUE(waitShown(false, false)) << "one press did not hide both";
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+x"));
  EXPECT_TRUE(waitShown(true, true)) << "the next press did not show both";

  // The holder ends: the second answers the key on its own.
  players[0].kill();
  ASSERT_TRUE(waitForCount(setup.logPath(), "Global key grabbed after its holder ended", 1, 20000))
      << lkvtest::readFile(setup.logPath());
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+x"));
  EXPECT_TRUE(waitShown(false, false)) << "the key went unanswered after its holder ended";
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+x"));
  ASSERT_TRUE(waitShown(false, true));

  // Another combination saved by another instance's Settings reaches this one.
  ASSERT_EQ(confInit(setup.confPath(), false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  confSetString("lkv.shortcut.boss_key", "Ctrl + Shift + Z");
  ASSERT_EQ(confCommit(), 0);
  plrReloadConfInAllInstances(false);
  ASSERT_TRUE(waitForCount(setup.logPath(), "plrOnConfChangedClbk", 1, 20000));
  QTest::qWait(500);
  ASSERT_NO_FATAL_FAILURE(press("ctrl+shift+z"));
  EXPECT_TRUE(waitShown(false, false)) << "the changed combination did not reach the other instance";
  XCloseDisplay(d);
  requestStop("Pie64_1");
  EXPECT_NE(players[1].wait(30000), -1);
}

// The names of the items in the newest layout-probe line of `window`: what the window shows now.
QSet<QString> shownNow(const std::string& probe, const std::string& window) {
  QSet<QString> names;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() != window) continue;
    names.clear();
    for (const QJsonValue& v : o.value("items").toArray()) names.insert(v.toObject().value("name").toString());
  }
  return names;
}

// The title of `window` in its newest layout-probe line.
std::string windowTitle(const std::string& probe, const std::string& window) {
  std::string title;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("window").toString().toStdString() == window) title = o.value("title").toString().toStdString();
  }
  return title;
}

// The window the window manager names as active now, asked each time; 0 when none is.
unsigned long activeWindow() {
  std::string text;
  if (lkvtest::xdoRun({"getactivewindow"}, text, 20000) != 0) return 0;
  return std::strtoul(text.c_str(), nullptr, 10);
}

// A macro that ends in one instance changes the macro file; the other instance, whose macro manager is
// open with a rename typed but not yet confirmed, refills the list in place: the manager stays the same
// window, never unmapped, keeps the focus it had (no other window is made active), shows the row the
// file gained, and the typed name is still in the field: Return then renames the macro to it.
TEST(PlayerInstances, AMacroEndingInOnePlayerRefillsTheOthersOpenManagerInPlace) {
  lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  const std::string keyA = R"({"EventType":"KeyDown","KeyName":"A","Timestamp":0},)"
                           R"({"EventType":"KeyUp","KeyName":"A","Timestamp":100})";
  writeMacros(setup, {{"Tap", "", keyA, "TillLoopNumber"}});
  const std::string probe = setup.dataDir + "/probe.jsonl";
  Child wm = startProgram("/usr/bin/openbox", {"--sm-disable"}, setup.dataDir + "/openbox.txt");
  KillAtExit killWm{wm};
  ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(20000));
  Child first = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_UI_PROBE=" + probe, LKV_PLAYER, "--instance", "Pie64"},
                             setup.dataDir + "/Pie64-output.txt");
  KillAtExit killFirst{first};
  ASSERT_TRUE(waitForCount(setup.logPath(), "Initialization complete", 1, 90000)) << lkvtest::readFile(setup.logPath());

  // The first player's manager, a rename begun in it: the pencil right of the 200 px name field.
  std::string out;
  ASSERT_EQ(lkvtest::xdoRun({"search", "--sync", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, out, 20000), 0) << out;
  ASSERT_EQ(lkvtest::xdoRun({"key", "ctrl+shift+7"}, out, 20000), 0) << out;
  const auto name = waitItem(probe, "iMacroManagerWindow", "nameField");
  ASSERT_TRUE(name) << lkvtest::readFile(probe);
  QTest::qWait(500);
  ASSERT_EQ(lkvtest::xdoRun({"mousemove", std::to_string(name->x - 100 + 200 + 6 + 8), std::to_string(name->y), "click", "1"},
                            out, 20000), 0);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return shownNow(probe, "iMacroManagerWindow").contains("saveNameButton"); }))
      << lkvtest::readFile(probe);
  ASSERT_EQ(lkvtest::xdoRun({"key", "ctrl+a"}, out, 20000), 0);
  ASSERT_EQ(lkvtest::xdoRun({"type", "--delay", "30", "Kept"}, out, 20000), 0);
  QTest::qWait(300);
  const unsigned long manager = activeWindow();
  ASSERT_NE(manager, 0u);
  ASSERT_EQ(lkvtest::xdoRun({"getwindowname", std::to_string(manager)}, out, 20000), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), windowTitle(probe, "iMacroManagerWindow")) << "the rename is typed elsewhere";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSelectInput(d, manager, StructureNotifyMask);
  XSync(d, False);

  // Another macro joins the file without a notice (the first player cannot know of it yet), and the
  // second player starts hidden, so that no window of its own takes the focus, with "Tap" as its startup
  // macro (the first has read the configuration already): the end of "Tap" there saves the list, and
  // the notice of that save is what makes the first read the file again.
  const std::string folder = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts";
  lkvtest::writeFile(folder + "/Added.json", "{\"Events\":[" + keyA + "]}");
  {
    std::string meta = lkvtest::readFile(folder + "/MetaData.json");
    const std::string addedMacro = R"(, {"Name": "Added", "CreationTime": "20240101T110000", "LoopType": "TillLoopNumber",
      "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 1, "Acceleration": 1, "DoNotShowWindowOnFinish": true,
      "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Shortcut": ""}], "Organization")";
    const std::string addedRow = R"(, {"Name": "Added", "ID": 1, "IsFolder": false, "ParentFolder": -1, "IsOpen": false, "IsVisible": true}], "NextMacroId": 2)";
    const size_t macrosEnd = meta.find("], \"Organization\"");
    ASSERT_NE(macrosEnd, std::string::npos) << meta;
    meta.replace(macrosEnd, std::string("], \"Organization\"").size(), addedMacro);
    const size_t rowsEnd = meta.find("], \"NextMacroId\": 1");
    ASSERT_NE(rowsEnd, std::string::npos) << meta;
    meta.replace(rowsEnd, std::string("], \"NextMacroId\": 1").size(), addedRow);
    lkvtest::writeFile(folder + "/MetaData.json", meta);
  }
  lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + "lkv.startup_macro=\"Tap\"\n");
  Child second = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", LKV_PLAYER, "--instance", "Pie64_1", "--hidden"},
                              setup.dataDir + "/Pie64_1-output.txt");
  KillAtExit killSecond{second};
  ASSERT_TRUE(waitForCount(setup.logPath(), "playback thread stopped", 1, 90000)) << lkvtest::readFile(setup.logPath());
  const bool added = lkvtest::waitUntil(
      [&] { return shownNow(probe, "iMacroManagerWindow").contains("macroRow_Added"); }, 30000 * lkvtest::kSanitizerSlowdown);
  QTest::qWait(1000);  // a close and reopen behind the refill would come now
  lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "instances_manager_refilled");
  EXPECT_TRUE(added) << "the other player's change did not reach the open list: " << lkvtest::readFile(probe);

  XEvent e;
  EXPECT_FALSE(XCheckTypedWindowEvent(d, manager, UnmapNotify, &e)) << "the manager window was unmapped";
  EXPECT_FALSE(XCheckTypedWindowEvent(d, manager, DestroyNotify, &e)) << "the manager window was destroyed";
  EXPECT_EQ(activeWindow(), manager) << "another window took the focus";
  const QSet<QString> shown = shownNow(probe, "iMacroManagerWindow");
  EXPECT_TRUE(shown.contains("saveNameButton")) << "the unfinished rename was lost: " << lkvtest::readFile(probe);
  // The typed name is still in the field, which still has the keys: Return renames the macro to it.
  ASSERT_EQ(lkvtest::xdoRun({"key", "Return"}, out, 20000), 0);
  EXPECT_TRUE(lkvtest::waitUntil([&] { return shownNow(probe, "iMacroManagerWindow").contains("macroRow_Kept"); },
                                 30000 * lkvtest::kSanitizerSlowdown))
      << lkvtest::readFile(probe);
  XCloseDisplay(d);
  for (const char* instance : {"Pie64", "Pie64_1"}) requestStop(instance);
  EXPECT_NE(first.wait(30000), -1);
  EXPECT_NE(second.wait(30000), -1);
}

constexpr int kWaitMs = 30000 * lkvtest::kSanitizerSlowdown;

// One of the players' windows on the screen, as the window manager stacks it.
struct PlayerWindow {
  unsigned long id = 0;
  pid_t pid = 0;
  std::string name;
};

unsigned long cardinalOf(Display* d, Window w, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0, value = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1, False, AnyPropertyType, &type, &format, &items,
                         &after, &data) == Success &&
      data && format == 32 && items == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// The viewable windows of the given processes, bottom to top (_NET_CLIENT_LIST_STACKING).
std::vector<PlayerWindow> playersStacking(Display* d, const std::vector<pid_t>& pids) {
  std::vector<PlayerWindow> out;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &items, &after, &data) != Success || !data) {
    if (data) XFree(data);
    return out;
  }
  const auto* ids = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long k = 0; k < items; ++k) {
    const pid_t pid = pid_t(cardinalOf(d, ids[k], "_NET_WM_PID"));
    XWindowAttributes a;
    if (std::find(pids.begin(), pids.end(), pid) == pids.end() || !XGetWindowAttributes(d, ids[k], &a) ||
        a.map_state != IsViewable)
      continue;
    char* name = nullptr;
    PlayerWindow w{ids[k], pid, ""};
    if (XFetchName(d, ids[k], &name) && name) w.name = name;
    if (name) XFree(name);
    out.push_back(w);
  }
  XFree(data);
  return out;
}

unsigned long activeOf(Display* d) { return cardinalOf(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW"); }

std::string describe(const std::vector<PlayerWindow>& windows, unsigned long active) {
  std::string s;
  for (const PlayerWindow& w : windows)
    s += "[" + std::to_string(w.pid) + " " + w.name + (w.id == active ? " *" : "") + "] ";
  return s + "(bottom to top, * active: " + std::to_string(active) + ")";
}

std::vector<unsigned long> idsOf(const std::vector<PlayerWindow>& windows) {
  std::vector<unsigned long> ids;
  for (const PlayerWindow& w : windows) ids.push_back(w.id);
  return ids;
}

// Two instances under a window manager over another program's window, one of them with its macro
// manager's import dialog open: through boss-key pairs, each instance's windows come back stacked as
// they were, as one group (the other's windows neither between them nor over the one that was above,
// none below the other program), and the focus goes back to the window that had it, the dialog of the
// instance that does not hold the key, or the main window of the one that does.
TEST(PlayerInstances, ABossKeyPairBringsEachInstanceBackWithItsStackingAndTheFocus) {
  lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  const std::string probe = setup.dataDir + "/probe.jsonl";
  Child wm = startProgram("/usr/bin/openbox", {"--sm-disable"}, setup.dataDir + "/openbox.txt");
  KillAtExit killWm{wm};
  ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(20000));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Another program's window, below the players (they open over it): it stays below both.
  const Window another = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XStoreName(d, another, "another program");
  const unsigned long self = static_cast<unsigned long>(getpid());
  XChangeProperty(d, another, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  XMapWindow(d, another);
  XFlush(d);
  // The first holds the boss key; the second is the one whose dialog is open.
  std::vector<Child> players;
  for (const char* name : {"Pie64", "Pie64_1"}) {
    std::vector<std::string> args{"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96"};
    if (std::string(name) == "Pie64_1") args.push_back("LKV_UI_PROBE=" + probe);
    args.insert(args.end(), {LKV_PLAYER, "--instance", name});
    players.push_back(startProgram("/usr/bin/env", args, setup.dataDir + "/" + name + "-output.txt"));
    ASSERT_TRUE(waitForCount(setup.logPath(), "Initialization complete", players.size(), 90000))
        << lkvtest::readFile(setup.logPath());
  }
  KillAtExit killFirst{players[0]}, killSecond{players[1]};
  const pid_t holder = players[0].pid, other = players[1].pid;
  const auto stacking = [&] { return playersStacking(d, {holder, other, getpid()}); };
  const auto playersShown = [&] {
    for (const PlayerWindow& w : stacking())
      if (w.pid != getpid()) return true;
    return false;
  };
  const auto find = [&](pid_t pid, const std::string& part) {
    unsigned long id = 0;
    lkvtest::waitUntil([&] {
      for (const PlayerWindow& w : stacking())
        if (w.pid == pid && w.name.find(part) != std::string::npos) id = w.id;
      return id != 0;
    }, kWaitMs);
    return id;
  };
  const unsigned long holderMain = find(holder, "Pie64 shown"), otherMain = find(other, "Pie64_1 shown");
  ASSERT_NE(holderMain, 0u) << describe(stacking(), activeOf(d));
  ASSERT_NE(otherMain, 0u) << describe(stacking(), activeOf(d));

  // The second's manager, and its import dialog from the empty list's button.
  std::string out;
  ASSERT_EQ(lkvtest::xdoRun({"windowactivate", "--sync", std::to_string(otherMain)}, out, 20000), 0) << out;
  ASSERT_EQ(lkvtest::xdoRun({"key", "ctrl+shift+7"}, out, 20000), 0) << out;
  const auto button = waitItem(probe, "iMacroManagerWindow", "emptyImportButton", true);
  ASSERT_TRUE(button) << lkvtest::readFile(probe);
  ASSERT_NE(find(other, "macro manager"), 0u) << describe(stacking(), activeOf(d));
  ASSERT_EQ(lkvtest::xdoRun({"mousemove", std::to_string(button->x), std::to_string(button->y), "click", "1"}, out, 20000), 0);
  const unsigned long dialog = find(other, "Select files");
  ASSERT_NE(dialog, 0u) << describe(stacking(), activeOf(d));

  // Each pair from the stacking and focus that the one before left: the dialog's instance on top with
  // the focus in the dialog, then the holder's main window activated over it.
  for (const unsigned long focus : {dialog, dialog, dialog, holderMain, holderMain}) {
    if (focus == holderMain) {
      ASSERT_EQ(lkvtest::xdoRun({"windowactivate", "--sync", std::to_string(holderMain)}, out, 20000), 0) << out;
    }
    std::vector<PlayerWindow> before;
    ASSERT_TRUE(lkvtest::waitUntil([&] {
      before = stacking();
      return activeOf(d) == focus && before.size() > 1 && before.front().id == another &&
             before.back().pid == (focus == dialog ? other : holder);
    }, kWaitMs)) << describe(stacking(), activeOf(d));
    const std::string was = describe(before, focus);
    ASSERT_EQ(lkvtest::xdoRun({"key", "ctrl+shift+x"}, out, 20000), 0) << out;
    ASSERT_TRUE(lkvtest::waitUntil([&] { return !playersShown(); }, kWaitMs))
        << "not hidden: " << describe(stacking(), activeOf(d));
    ASSERT_EQ(lkvtest::xdoRun({"key", "ctrl+shift+x"}, out, 20000), 0) << out;
    const auto asBefore = [&] { return idsOf(stacking()) == idsOf(before) && activeOf(d) == focus; };
    EXPECT_TRUE(lkvtest::waitUntil(asBefore, kWaitMs))
        << "before: " << was << "\nafter:  " << describe(stacking(), activeOf(d)) << "\n" << lkvtest::readFile(setup.logPath());
    // A restack or a focus taken late would show now.
    QTest::qWait(1000);
    ASSERT_TRUE(asBefore()) << "before: " << was << "\nlater:  " << describe(stacking(), activeOf(d)) << "\n"
                            << lkvtest::readFile(setup.logPath());
  }
  XCloseDisplay(d);
  for (const char* instance : {"Pie64", "Pie64_1"}) requestStop(instance);
  EXPECT_NE(players[0].wait(30000), -1);
  EXPECT_NE(players[1].wait(30000), -1);
}

// The fingers down in each touch frame the guest got, in order (0 when the frame lifts them all): a
// frame holds every slot, a free one at 0x7FFFFFFF.
std::vector<size_t> touchFrames(const std::string& guestLog) {
  std::vector<size_t> frames;
  for (const boost::json::object& o : guestRecords(guestLog, "inp")) {
    if (o.at("type") != "touch") continue;
    const boost::json::array& points = o.at("points").as_array();
    size_t down = 0;
    for (size_t k = 0; k + 1 < points.size(); k += 2) down += points[k].to_number<uint64_t>() != 0x7FFFFFFF;
    frames.push_back(down);
  }
  return frames;
}

// Two players in sync as a user starts it (the source's sync window, the target's row, Start): W held
// through the X server in the source for several times the target's silence keeps the target's finger
// down the whole time (the source keeps telling it runs), and W's release lifts it.
TEST(PlayerInstances, AKeyHeldInASyncSourceStaysHeldInTheTargetUntilItsRelease) {
  lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  lkvtest::writeSchemeFile(setup.dataDir, "com.android.launcher3", R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "W"}])");
  const std::string probe = setup.dataDir + "/probe.jsonl", guestLog = setup.dataDir + "/target-guest.jsonl";
  Child wm = startProgram("/usr/bin/openbox", {"--sm-disable"}, setup.dataDir + "/openbox.txt");
  KillAtExit killWm{wm};
  ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(20000));
  Child source = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_UI_PROBE=" + probe, LKV_PLAYER,
                                               "--instance", "Pie64"}, setup.dataDir + "/Pie64-output.txt");
  KillAtExit killSource{source};
  ASSERT_TRUE(waitForCount(setup.logPath(), "Initialization complete", 1, 90000)) << lkvtest::readFile(setup.logPath());
  Child target = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_GUEST_LOG=" + guestLog, LKV_PLAYER,
                                               "--instance", "Pie64_1", "--hidden"}, setup.dataDir + "/Pie64_1-output.txt");
  KillAtExit killTarget{target};
  ASSERT_TRUE(waitForCount(setup.logPath(), "Initialization complete", 2, 90000)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForCount(setup.logPath(), "launcher3 scheme \"Default\": 1 controls installed", 2, 90000))
      << lkvtest::readFile(setup.logPath());

  std::string out;
  const auto activateSource = [&] {
    ASSERT_EQ(lkvtest::xdoRun({"search", "--sync", "--name", "^Pie64 shown$", "windowactivate", "--sync"}, out, 20000), 0) << out;
  };
  ASSERT_NO_FATAL_FAILURE(activateSource());
  ASSERT_EQ(lkvtest::xdoRun({"key", "ctrl+shift+9"}, out, 20000), 0) << out;
  const auto row = waitItem(probe, "syncOperationWindow", "syncRow_Pie64_1");
  ASSERT_TRUE(row) << lkvtest::readFile(probe);
  ASSERT_EQ(lkvtest::xdoRun({"mousemove", std::to_string(row->x), std::to_string(row->y), "click", "1"}, out, 20000), 0);
  const auto start = waitItem(probe, "syncOperationWindow", "syncActionButton", true);
  ASSERT_TRUE(start) << lkvtest::readFile(probe);
  ASSERT_EQ(lkvtest::xdoRun({"mousemove", std::to_string(start->x), std::to_string(start->y), "click", "1"}, out, 20000), 0);
  ASSERT_TRUE(waitForCount(setup.logPath(), "this instance is a target of Pie64's sync", 1, kWaitMs)) << lkvtest::readFile(setup.logPath());

  ASSERT_NO_FATAL_FAILURE(activateSource());
  const size_t seen = touchFrames(guestLog).size();
  ASSERT_EQ(lkvtest::xdoRun({"keydown", "w"}, out, 20000), 0);
  std::vector<size_t> got;
  const auto fresh = [&] {
    got = touchFrames(guestLog);
    got.erase(got.begin(), got.begin() + long(std::min(seen, got.size())));
    return got;
  };
  const bool down = lkvtest::waitUntil([&] { return !fresh().empty(); }, kWaitMs);
  // The user holds W for four of the target's silences before letting go, whatever the target did.
  std::this_thread::sleep_for(std::chrono::microseconds(4 * kPlrMirrorSilenceUs));
  fresh();
  ASSERT_EQ(lkvtest::xdoRun({"keyup", "w"}, out, 20000), 0);
  EXPECT_TRUE(down) << "W never reached the target" << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(got, std::vector<size_t>{1}) << "the target let go of W while the source held it: " << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(lkvtest::waitUntil([&] { return fresh().size() == 2 && got[1] == 0; }, kWaitMs))
      << "W's release did not lift the target's finger";
  EXPECT_FALSE(has(setup.logPath(), "gone or silent"));
  for (const char* instance : {"Pie64", "Pie64_1"}) requestStop(instance);
  EXPECT_NE(source.wait(30000), -1);
  EXPECT_NE(target.wait(30000), -1);
}

}  // namespace
