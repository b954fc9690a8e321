// The player's window on a virtual X display: where it opens and what it saves, in the test process;
// and the real player with the simulated guest: its placement on the screen, the clipboard between
// host programs and the guest, its picture and the placement saved at the stop. Screenshots go to
// build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "log_capture.h"
#include "player_on_display.h"
#include "player_process.h"
#include "plr/guest/plr_handlers.h"
#include "plr/plr.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "wait_until.h"
// After Qt's headers: X11's define names Qt's use.
#include "x11_player_windows.h"

namespace json = boost::json;
using namespace e2e;

namespace {

constexpr int kWaitMs = 30000;

// A main window of the test's own with the player's frame (margins 1, 33, 33, 1; 16:9 guest).
struct WindowFixture {
  std::unique_ptr<QQuickWindow> window;
  std::string dataDir;

  void make(const std::string& confText) {
    lkvtest::uiTestApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(confText, &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    window = std::make_unique<QQuickWindow>();
    plrtest::useStandardFrame(window.get());
  }
  ~WindowFixture() { plrCtx()->mainWindow = nullptr; }
};

TEST(PlrWindowPlacement, UnknownScreenOpensClampedOnThePrimaryScreen) {
  WindowFixture f;
  ASSERT_NO_FATAL_FAILURE(f.make(
      "lkv.instance.Pie64.display_name=\"Pie64\"\n"
      "lkv.instance.Pie64.gl_win_screen=\"HDMI-unplugged\"\n"
      "lkv.instance.Pie64.gl_win_height=\"500\"\n"
      "lkv.instance.Pie64.gl_win_x=\"5000\"\n"
      "lkv.instance.Pie64.gl_win_y=\"-300\"\n"));
  plrSetInitialWindowGeometry();
  QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(f.window->screen(), primary);
  const QRect area = primary->availableGeometry();
  // 500 rows of render area at 16:9 with the frame: 923 x 534, pushed back inside the right edge.
  EXPECT_EQ(f.window->geometry(), QRect(area.right() + 1 - 923, area.top(), 923, 534));
  EXPECT_EQ(plrCtx()->resizeEdge, 1);
}

TEST(PlrWindowPlacement, SavingWhileMaximizedMinimizedOrFullScreenKeepsTheKeys) {
  WindowFixture f;
  ASSERT_NO_FATAL_FAILURE(f.make("lkv.instance.Pie64.display_name=\"Pie64\"\n"
                                 "lkv.instance.Pie64.gl_win_height=\"400\"\n"));
  f.window->setGeometry(200, 100, 1314, 754);
  PlrContext* ctx = plrCtx();
  const std::string before = lkvtest::readFile(f.dataDir + "/larkvale.conf");
  for (bool* state : {&ctx->maximized, &ctx->minimized, &ctx->fullScreen}) {
    *state = true;
    plrSaveGeometry();
    *state = false;
    EXPECT_EQ(lkvtest::readFile(f.dataDir + "/larkvale.conf"), before);
    EXPECT_EQ(confGetInstanceI32("gl_win_height"), 400);
  }
  // A normal window saves its render corner and height, and nothing a settings page left pending.
  confSetString("lkv.locale", "fr-FR");
  lkvtest::LogCapture log;
  plrSaveGeometry();
  const QRect area = f.window->screen()->availableGeometry();
  const std::string file = lkvtest::readFile(f.dataDir + "/larkvale.conf");
  EXPECT_NE(file.find("lkv.instance.Pie64.gl_win_height=\"720\""), std::string::npos) << file;
  EXPECT_NE(file.find("lkv.instance.Pie64.gl_win_x=\"" + std::to_string(201 - area.x()) + "\""), std::string::npos);
  EXPECT_NE(file.find("lkv.instance.Pie64.gl_win_y=\"" + std::to_string(133 - area.y()) + "\""), std::string::npos);
  EXPECT_NE(file.find("lkv.instance.Pie64.gl_win_screen=\"" + f.window->screen()->name().toStdString() + "\""),
            std::string::npos);
  EXPECT_EQ(file.find("fr-FR"), std::string::npos);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  EXPECT_TRUE(log.contains(XLOG_I, "GEOMETRY_SAVED: screen:"));
  confDiscard();
}

constexpr int kGcallSetClipboardText = 1016;

// The guest can reach Ready while the main window is still being made: what the boot tells the window
// then reaches it once it exists, instead of being dropped.
TEST(PlrWindowBoot, CallsMadeBeforeTheWindowExistsReachIt) {
  lkvtest::uiTestApp();
  PlrContext* ctx = plrCtx();
  ctx->mainWindow = nullptr;
  plrHandlersCallMainWindow(nullptr, "fUiHideBootProgressBar", {false});
  plrHandlersCallMainWindow("sidebar", "fInitVolume", {false, 7, 15});

  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(import QtQuick 2.15
import QtQuick.Window 2.15
Window {
    property bool pIsBootComplete: false
    function fUiHideBootProgressBar(showAdInfoPopup) { pIsBootComplete = true }
    Item {
        objectName: "sidebar"
        property int pVolume: -1
        function fInitVolume(mute, volume, maxVolume) { pVolume = volume }
    }
})",
                    QUrl(QStringLiteral("qrc:/BootWindowTest.qml")));
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_NE(window, nullptr) << component.errorString().toStdString();
  ctx->mainWindow = window;
  QObject* sidebar = window->findChild<QObject*>(QStringLiteral("sidebar"));
  ASSERT_NE(sidebar, nullptr);
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return window->property("pIsBootComplete").toBool(); }, kWaitMs));
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return sidebar->property("pVolume").toInt() == 7; }, kWaitMs));
  ctx->mainWindow = nullptr;
}

TEST(PlayerWindow, PlacedClipboardSharedPictureDrawnAndPlacementSaved) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  writeMachine(setup, "Pie64");
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string scenario = setup.dataDir + "/scenario.json";
  // The guest copies a text of its own once it is up.
  lkvtest::writeFile(scenario, R"({"boot": true, "steps": [{"sleep_ms": 1500}, {"call": 18, "args": ["copied in the guest"]}]})");
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  // The player shares the test's display; at 96 dpi its logical pixels are the screen's.
  Child player = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  unsetenv("LKV_GUEST_SCENARIO");
  // A failed assertion returns early: the player must not outlive the test.
  struct KillAtEnd {
    Child& child;
    ~KillAtEnd() { child.kill(); }
  } killPlayer{player};
  ASSERT_TRUE(waitForText(setup.logPath(), "Player state: ready", kWaitMs)) << lkvtest::readFile(setup.logPath());
  // Never saved: 1280 x 720 with the frame is 1314 x 754, wider than 0.8 of the 1600-pixel screen.
  const QRect screen = app.primaryScreen()->geometry();
  ASSERT_EQ(screen.size(), QSize(1600, 1200));
  EXPECT_TRUE(waitForText(setup.logPath(), "window 1280x735 at (160,232)", kWaitMs)) << lkvtest::readFile(setup.logPath());

  // The guest's text lands on the host clipboard, where this process reads it.
  QClipboard* clipboard = QGuiApplication::clipboard();
  EXPECT_TRUE(lkvtest::uiWaitFor([&] { return clipboard->text() == QStringLiteral("copied in the guest"); }, kWaitMs));
  // Another program copies: the guest gets it.
  Child xclip = startProgram("/bin/sh", {"-c", "printf %s 'copied on the host' | xclip -selection clipboard"},
                             setup.dataDir + "/xclip-output.txt");
  EXPECT_TRUE(waitForText(guestLog, "copied on the host", kWaitMs)) << lkvtest::readFile(guestLog);
  bool hostTextSent = false;
  for (const json::array& args : guestCalls(guestLog, kGcallSetClipboardText)) {
    EXPECT_NE(args.at(0).as_string(), "copied in the guest");  // never sent back to where it came from
    hostTextSent = hostTextSent || args.at(0).as_string() == "copied on the host";
  }
  EXPECT_TRUE(hostTextSent);
  // The text is not in the player's log.
  EXPECT_FALSE(has(setup.logPath(), "copied on the host"));
  EXPECT_FALSE(has(setup.logPath(), "copied in the guest"));

  // The picture: the top bar differs from the render area below it.
  const QImage shot = app.primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "player_window").empty());
  const QColor topbar = shot.pixelColor(160 + 600, 232 + 16);
  const QColor content = shot.pixelColor(160 + 20, 232 + 60);
  EXPECT_NE(topbar, content);
  EXPECT_EQ(topbar, QColor(QStringLiteral("#1B1E38")));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kWaitMs)), 0);
  player.kill();
  xclip.kill();
  EXPECT_TRUE(has(setup.logPath(), "GEOMETRY_SAVED: screen:"));
  const std::string conf = lkvtest::readFile(setup.confPath());
  EXPECT_NE(conf.find("lkv.instance.Pie64.gl_win_height=\"701\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("lkv.instance.Pie64.gl_win_x=\"161\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("lkv.instance.Pie64.gl_win_y=\"265\""), std::string::npos) << conf;
}

constexpr int kGcallSetVolume = 1022;
constexpr uint32_t kNoFinger = 0x7FFFFFFF;

// The first finger of every touch frame the guest agent has received, in 0..32767 of its screen.
std::vector<std::pair<uint32_t, uint32_t>> fingers(const std::string& guestLog) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const json::object& input : guestRecords(guestLog, "inp")) {
    if (input.at("type") != "touch") continue;
    const json::array& points = input.at("points").as_array();
    out.emplace_back(uint32_t(points.at(0).to_number<uint64_t>()), uint32_t(points.at(1).to_number<uint64_t>()));
  }
  return out;
}

std::string firstLineOf(const std::string& path) {
  const std::string text = lkvtest::readFile(path);
  return text.substr(0, text.find('\n'));
}

// The mute flag of the last volume call the guest received, once it has received more than `seen`.
std::optional<bool> nextMute(const std::string& guestLog, size_t seen) {
  for (int i = 0; i < kWaitMs / 20; ++i) {
    const std::vector<json::array> calls = guestCalls(guestLog, kGcallSetVolume);
    if (calls.size() > seen) return calls.back().at(0).as_bool();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// The player's main window on the display (its client window under the window manager).
std::string mainWindowId(PlayerOnDisplay& p) {
  const std::string ids = p.setup.dataDir + "/window-id.txt";
  EXPECT_EQ(xdotoolSearch({"--name", "^Pie64 shown$"}, ids), 0) << lkvtest::readFile(ids);
  return firstLineOf(ids);
}

// The render window inside the main window, in root coordinates, once its place has stayed the same
// for half a second and `settled` accepts it with the main window's size and the screen's (a
// window-state change moves it a few times, and a loaded machine may hold an in-between place for
// longer than half a second).
using RenderAreaCheck = std::function<bool(const lkvtest::X11Rect& render, const QSize& main, const QSize& screen)>;
lkvtest::X11Rect renderArea(const std::string& mainId, const RenderAreaCheck& settled) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  const QSize screen(DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
  lkvtest::X11Rect last;
  int same = 0;
  for (int i = 0; i < kWaitMs / 50 && same < 10; ++i) {
    const lkvtest::X11Rect r = lkvtest::viewableChildOf(d, Window(std::stoul(mainId)));
    XWindowAttributes main{};
    const bool haveMain = XGetWindowAttributes(d, Window(std::stoul(mainId)), &main);
    const bool unchanged = r.id && r.x == last.x && r.y == last.y && r.width == last.width && r.height == last.height;
    same = unchanged && haveMain && settled(r, QSize(main.width, main.height), screen) ? same + 1 : 0;
    last = r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  return same >= 10 ? last : lkvtest::X11Rect{};
}

// Clicks at a point of the screen; the first finger of the touch frames it gave the guest agent, in
// percent of the guest's screen (empty when none came).
std::optional<std::pair<double, double>> clickAndTouch(PlayerOnDisplay& p, int x, int y) {
  const size_t before = fingers(p.guestLog).size();
  EXPECT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, p.xdo), 0)
      << lkvtest::readFile(p.xdo);
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (int i = 0; i < kWaitMs / 20; ++i) {
    got = fingers(p.guestLog);
    got.erase(got.begin(), got.begin() + long(std::min(before, got.size())));
    if (!got.empty() && got.back().first == kNoFinger) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (got.size() < 2) return std::nullopt;
  return std::make_pair(got.front().first * 100.0 / 32767.0, got.front().second * 100.0 / 32767.0);
}

enum class WindowState { Normal, Maximized, MaximizedByDoubleClick, FullScreen };

struct ClickCase {
  const char* name;
  WindowState state;
  int scale;  // the player's device pixel ratio (its interface scale factor)
};

class PlayerClicks : public ::testing::TestWithParam<ClickCase> {};

// A click on the render area under a window manager reaches the guest at its place in the render area
// (the pointer's position in the render window divided by its size), whatever the window's state
// (the render area letterboxed while maximized or full screen) and its device pixel ratio: the centre
// and the four corners, each within 1 % of the guest's screen.
TEST_P(PlayerClicks, ReachTheGuestWhereThePointerIs) {
  const ClickCase& c = GetParam();
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  // The interface's scale factor of the settings: the player's device pixel ratio.
  if (c.scale != 1) p.extraConf = "lkv.ui_scale_factor=\"" + std::to_string(c.scale) + "\"\n";
  ASSERT_NO_FATAL_FAILURE(p.start());
  const std::string id = mainWindowId(p);
  ASSERT_FALSE(id.empty());
  const lkvtest::X11Rect first = renderArea(id, [](const lkvtest::X11Rect&, const QSize&, const QSize&) { return true; });
  ASSERT_GT(first.width, 100);
  if (c.state == WindowState::Maximized || c.state == WindowState::MaximizedByDoubleClick) {
    const std::string geometry = p.setup.dataDir + "/geometry.txt";
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, geometry), 0);
    int width = 0;
    for (const std::string& line : readLines(geometry))
      if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
    if (c.state == WindowState::Maximized) {
      // The top bar's maximize button: 82 logical pixels left of the window's right edge, 16 down.
      ASSERT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", "--window", id, std::to_string(width - 82 * c.scale),
                            std::to_string(16 * c.scale), "click", "1"},
                           p.xdo),
                0);
    } else {
      // A double click on an empty stretch of the top bar, in the middle of the window.
      ASSERT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", "--window", id, std::to_string(width / 2),
                            std::to_string(16 * c.scale), "click", "--repeat", "2", "--delay", "80", "1"},
                           p.xdo),
                0);
    }
  } else if (c.state == WindowState::FullScreen) {
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "F11"}, p.xdo), 0);
  }
  // Maximized or full screen: the main window spans the screen's width and the render area is the
  // guest's 16:9 letterboxed in it (not an in-between layout on the way there). In full screen that is
  // the screen's own letterbox: centred and as wide or as high as the screen. A slow machine may hold
  // the earlier, smaller 16:9 render window in the full-screen main window for longer than half a
  // second; a click there would be measured against a place the render area no longer has.
  const lkvtest::X11Rect area = renderArea(id, [&](const lkvtest::X11Rect& r, const QSize& main, const QSize& screen) {
    if (c.state == WindowState::Normal) return true;
    const bool letterboxed =
        main.width() == screen.width() && std::abs(r.width * 9 - r.height * 16) <= 16 && r.width > first.width;
    if (c.state != WindowState::FullScreen) return letterboxed;
    const bool centred = std::abs(2 * r.x + r.width - screen.width()) <= 1 && std::abs(2 * r.y + r.height - screen.height()) <= 1;
    return letterboxed && centred && (r.width == screen.width() || r.height == screen.height());
  });
  ASSERT_GT(area.width, 100) << c.name << ": the render area did not settle";
  ASSERT_GT(area.height, 100);
  if (c.state != WindowState::Normal) {
    EXPECT_GT(area.width, first.width) << "the window did not grow";
  }
  // The corners a little inside, out of the window's 6-pixel resize border.
  const int in = 8 * c.scale;
  const struct {
    int x, y;
  } points[] = {{area.width / 2, area.height / 2}, {in, in}, {area.width - in, in}, {in, area.height - in},
                {area.width - in, area.height - in}};
  for (const auto& at : points) {
    const auto touch = clickAndTouch(p, area.x + at.x, area.y + at.y);
    ASSERT_TRUE(touch.has_value()) << lkvtest::readFile(p.guestLog);
    EXPECT_NEAR(touch->first, at.x * 100.0 / area.width, 1.0) << at.x << "," << at.y << " of " << area.width << "x" << area.height;
    EXPECT_NEAR(touch->second, at.y * 100.0 / area.height, 1.0) << at.x << "," << at.y << " of " << area.width << "x" << area.height;
  }
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  lkvtest::uiSaveScreenshot(shot, QStringLiteral("player_clicks_") + c.name);
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

INSTANTIATE_TEST_SUITE_P(WindowStates, PlayerClicks,
                         ::testing::Values(ClickCase{"normal", WindowState::Normal, 1},
                                           ClickCase{"maximized", WindowState::Maximized, 1},
                                           ClickCase{"maximized_double_click", WindowState::MaximizedByDoubleClick, 1},
                                           ClickCase{"full_screen", WindowState::FullScreen, 1},
                                           ClickCase{"normal_dpr2", WindowState::Normal, 2},
                                           ClickCase{"maximized_dpr2", WindowState::Maximized, 2}),
                         [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

// The boss key hides the player with the guest muted and gives the sound back when it shows the player
// again.
TEST(PlayerWindow, TheBossKeyGivesTheSoundBack) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  size_t seen = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "ctrl+shift+x"}, p.xdo), 0);
  EXPECT_EQ(nextMute(p.guestLog, seen), std::optional<bool>(true)) << lkvtest::readFile(p.guestLog);
  seen = guestCalls(p.guestLog, kGcallSetVolume).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "ctrl+shift+x"}, p.xdo), 0);
  EXPECT_EQ(nextMute(p.guestLog, seen), std::optional<bool>(false)) << lkvtest::readFile(p.guestLog);
  EXPECT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^Pie64 shown$"}, p.xdo), 0);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// What the X server and the window manager say of a top-level window.
struct TopLevelState {
  bool viewable = false;  // mapped, and its frame too
  bool iconic = false;    // _NET_WM_STATE_HIDDEN
  bool active = false;    // the root's _NET_ACTIVE_WINDOW
  bool focused = false;   // the keyboard focus is on it or inside it
  bool shown() const { return viewable && !iconic && active && focused; }
  bool hidden() const { return !viewable && !focused; }
  std::string text() const {
    return fmt::format("viewable {} iconic {} active {} focused {}", viewable, iconic, active, focused);
  }
};

std::vector<unsigned long> windowProperty(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type, &format, &items,
                         &after, &data) == Success &&
      data && format == 32)
    values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + items);
  if (data) XFree(data);
  return values;
}

TopLevelState topLevelState(Display* d, Window w) {
  TopLevelState s;
  XWindowAttributes a{};
  s.viewable = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  const std::vector<unsigned long> states = windowProperty(d, w, "_NET_WM_STATE");
  s.iconic = std::find(states.begin(), states.end(), XInternAtom(d, "_NET_WM_STATE_HIDDEN", False)) != states.end();
  const std::vector<unsigned long> active = windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  s.active = !active.empty() && active.front() == w;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The focus may be on a child of the window (the render window): walk up to the root.
  for (int depth = 0; focus && focus != PointerRoot && depth < 16 && !s.focused; ++depth) {
    s.focused = focus == w;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    focus = parent == root ? 0 : parent;
  }
  return s;
}

// The boss key pressed twice in quick succession, as a hand does it (Ctrl, Shift, then X held about
// 80 ms, `gap` seconds from one X to the next), twenty times with gaps of 0.3 to 1 second: after each
// pair the player is back (viewable, not iconic, the active window with the keyboard focus, the guest's
// sound on), and one more press hides it. The window manager's answers to the hide come while the
// show is already asked for; they must not leave the window iconic with no window focused.
TEST(PlayerWindow, TheBossKeyPressedTwiceQuicklyLeavesThePlayerShownAndFocused) {
  lkvtest::uiTestApp();
  PlayerOnDisplay p;
  // The desktop the user had: a compositing manager, a window manager that focuses on a click, and the
  // key overlay's chips over the game.
  Child compositor = startProgram("/usr/bin/xcompmgr", {}, p.setup.dataDir + "/xcompmgr.txt");
  p.clickFocuses = true;
  lkvtest::writeSchemeFile(p.setup.dataDir, "com.android.launcher3",
                           R"([{"Type": "Tap", "X": 30, "Y": 40, "Key": "A", "ShowOnOverlay": true}])", true);
  p.extraConf = "lkv.key_controls_overlay_enabled=\"1\"\n";
  ASSERT_NO_FATAL_FAILURE(p.start());
  const std::string id = mainWindowId(p);
  ASSERT_FALSE(id.empty());
  const Window main = Window(std::stoul(id));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  struct CloseDisplay {
    Display* d;
    ~CloseDisplay() { XCloseDisplay(d); }
  } closeDisplay{d};
  TopLevelState state;
  const auto reaches = [&](bool shown) {
    return lkvtest::waitUntil(
        [&] {
          state = topLevelState(d, main);
          return shown ? state.shown() : state.hidden();
        },
        10000 * lkvtest::kSanitizerSlowdown);
  };
  ASSERT_TRUE(reaches(true)) << state.text();
  const std::vector<std::string> press{"keydown", "ctrl", "sleep", "0.03", "keydown", "shift", "sleep", "0.03",
                                       "keydown", "x",    "sleep", "0.08", "keyup",   "x",     "keyup", "shift",
                                       "keyup",   "ctrl"};
  constexpr double kPressSeconds = 0.03 + 0.03 + 0.08;  // from one X down to the next: the press's end, then the rest
  constexpr int kPairs = 20;
  for (int pair = 0; pair < kPairs; ++pair) {
    const double gap = 0.3 + 0.7 * pair / (kPairs - 1);
    SCOPED_TRACE(fmt::format("pair {} of presses {:.2f} s apart", pair + 1, gap));
    const size_t volumes = guestCalls(p.guestLog, kGcallSetVolume).size();
    std::vector<std::string> args = press;
    args.insert(args.end(), {"sleep", fmt::format("{:.3f}", gap - kPressSeconds)});
    args.insert(args.end(), press.begin(), press.end());
    std::string out;
    ASSERT_EQ(lkvtest::xdoRun(args, out, kWaitMs), 0) << out;
    EXPECT_TRUE(reaches(true)) << state.text();
    // Both presses reached the guest's sound: muted by the first, given back by the second.
    EXPECT_TRUE(lkvtest::waitUntil([&] { return guestCalls(p.guestLog, kGcallSetVolume).size() >= volumes + 2; }, kWaitMs));
    EXPECT_EQ(guestCalls(p.guestLog, kGcallSetVolume).back().at(0).as_bool(), false) << "the guest was left muted";
    if (HasFailure()) {
      lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "player_boss_key_pairs_failed");
      break;
    }
  }
  EXPECT_FALSE(
      lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "player_boss_key_pairs").empty());
  std::string out;
  ASSERT_EQ(lkvtest::xdoRun(press, out, kWaitMs), 0) << out;
  EXPECT_TRUE(reaches(false)) << "one more press did not hide the player: " << state.text();
  EXPECT_EQ(nextMute(p.guestLog, guestCalls(p.guestLog, kGcallSetVolume).size() - 1), std::optional<bool>(true));
  // The hidden window asks for nothing that would bring it back iconic: the window manager reads its
  // hints and state when the next press maps it, whichever of the player's requests it has seen by then.
  EXPECT_TRUE(lkvtest::waitUntil([&] { return topLevelState(d, main).hidden(); }, kWaitMs));
  const std::vector<unsigned long> hints = windowProperty(d, main, "WM_HINTS");
  ASSERT_GE(hints.size(), 3u);
  constexpr unsigned long kStateHint = 1 << 1, kIconicState = 3;  // Xutil.h's StateHint and IconicState
  EXPECT_FALSE((hints[0] & kStateHint) && hints[2] == kIconicState) << "the hidden window asks to be mapped iconic";
  EXPECT_FALSE(topLevelState(d, main).iconic) << "the hidden window keeps _NET_WM_STATE_HIDDEN";
  ASSERT_EQ(lkvtest::xdoRun(press, out, kWaitMs), 0) << out;
  EXPECT_TRUE(reaches(true)) << state.text();

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

}  // namespace

// The bounding box of the pixels of `colour` (within 24 per channel) inside `area` of the picture.
QRect boxOf(const QImage& shot, const lkvtest::X11Rect& area, const QColor& colour) {
  QRect box;
  for (int y = area.y; y < area.y + area.height; y += 2)
    for (int x = area.x; x < area.x + area.width; x += 2) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24 &&
          std::abs(c.blue() - colour.blue()) < 24)
        box |= QRect(x, y, 2, 2);
    }
  return box;
}

// The rotate shortcut turns the window to portrait and back, and the guest lays its picture out anew
// each time: the launcher's red square stays square (the landscape picture squeezed into the portrait
// window made it three times as tall as wide).
TEST(PlayerWindow, TheRotateShortcutTurnsTheWindowAndTheGuestsPicture) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  const std::string id = mainWindowId(p);
  ASSERT_FALSE(id.empty());
  for (const bool portrait : {true, false}) {
    SCOPED_TRACE(portrait ? "portrait" : "landscape");
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "ctrl+shift+4"}, p.xdo), 0) << lkvtest::readFile(p.xdo);
    const lkvtest::X11Rect area = renderArea(id, [&](const lkvtest::X11Rect& r, const QSize&, const QSize&) {
      return portrait == (r.height > r.width);
    });
    ASSERT_GT(area.width, 100);
    QImage shot;
    QRect red;
    const bool square = lkvtest::uiWaitFor(
        [&] {
          shot = app.primaryScreen()->grabWindow(0).toImage();
          red = boxOf(shot, area, QColor(QStringLiteral("#e94f37")));
          return red.width() > 20 && std::abs(double(red.width()) / red.height() - 1.0) < 0.15;
        },
        kWaitMs);
    EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, portrait ? "player_rotated_portrait" : "player_rotated_landscape").empty());
    EXPECT_TRUE(square) << "the red square is " << red.width() << "x" << red.height();
  }
}

// A rotation the guest reports while it boots turns the boot screen with the window: its picture is
// the portrait one, whose light stands at 70 % of its width (the landscape picture cropped into the
// portrait area grows lighter towards its right edge instead).
TEST(PlayerWindow, ARotationReportedDuringTheBootTurnsTheBootPicture) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  p.untilReady = false;
  // The guest turns its display (guest call 7) and never finishes its boot.
  const std::string never = p.setup.dataDir + "/never";
  ASSERT_NO_FATAL_FAILURE(p.start(json::serialize(json::object{
      {"boot", false}, {"steps", json::array{json::object{{"call", 7}, {"args", {1}}}, json::object{{"wait_file", never}}}}})));
  ASSERT_TRUE(waitForText(p.setup.logPath(), "orientation 0 -> 1", kWaitMs)) << lkvtest::readFile(p.setup.logPath());
  const std::string id = mainWindowId(p);
  ASSERT_FALSE(id.empty());
  // The boot screen fills the render area: the main window inside its frame (1, 33, 33, 1), once the
  // window has turned to portrait.
  lkvtest::X11Rect area;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const bool turned = lkvtest::uiWaitFor(
      [&] {
        XWindowAttributes a{};
        Window child = 0;
        int x = 0, y = 0;
        if (!XGetWindowAttributes(d, Window(std::stoul(id)), &a)) return false;
        XTranslateCoordinates(d, Window(std::stoul(id)), DefaultRootWindow(d), 0, 0, &x, &y, &child);
        area = {0, x + 1, y + 33, a.width - 34, a.height - 34};
        return a.height > a.width;
      },
      kWaitMs);
  XCloseDisplay(d);
  ASSERT_TRUE(turned) << "the window stayed landscape";
  // The blue of the picture's light at 30 % of the height, in a small box.
  const auto blueAt = [&](const QImage& shot, double fx) {
    int sum = 0, n = 0;
    const int cx = area.x + int(area.width * fx), cy = area.y + int(area.height * 0.3);
    for (int y = cy - 3; y <= cy + 3; ++y)
      for (int x = cx - 3; x <= cx + 3; ++x, ++n) sum += shot.valid(x, y) ? qBlue(shot.pixel(x, y)) : 0;
    return n ? sum / n : 0;
  };
  QImage shot;
  const bool portrait = lkvtest::uiWaitFor(
      [&] {
        shot = app.primaryScreen()->grabWindow(0).toImage();
        return blueAt(shot, 0.7) > blueAt(shot, 0.97) + 8;
      },
      kWaitMs);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "player_boot_rotated").empty());
  EXPECT_EQ(lkvtest::readFile(p.setup.logPath()).find("Player state: ready"), std::string::npos) << "the guest booted";
  EXPECT_TRUE(portrait) << "blue " << blueAt(shot, 0.7) << " at 70 %, " << blueAt(shot, 0.97) << " at the right edge";
}
