// The key overlay of the real player on a virtual X display under openbox, with and without a
// compositing manager (xcompmgr): the launcher's user scheme shows its chips over the guest's picture
// where the test computes them and nothing else changes over the render area; a click on a chip
// reaches the guest; Ctrl+Shift+F6 and the side bar's switch hide the chips and store the setting.
// Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <qpa/qplatformnativeinterface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kmm_player.h"
#include "mns_x11_windows.h"
#include "player_on_display.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
// After the Qt headers: X11's define names Qt uses.
#include <X11/Xlib.h>

using namespace e2e;
using namespace kmmtest;

namespace {

constexpr char kLauncher[] = "com.android.launcher3";

// One of each item kind, and one control that does not say it is shown.
constexpr char kControls[] = R"([
  {"Type": "Tap", "X": 15, "Y": 20, "Key": "A", "ShowOnOverlay": true},
  {"Type": "Dpad", "X": 25, "Y": 65, "XRadius": 10, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "J", "KeyRight": "D",
   "ShowOnOverlay": true},
  {"Type": "Rotate", "X": 50, "Y": 30, "XRadius": 6, "KeyClock": "E", "KeyAntiClock": "R", "ShowOnOverlay": true},
  {"Type": "FreeLook", "X": 50, "Y": 70, "DeviceType": 0, "KeyUp": "Up", "KeyDown": "Down", "KeyLeft": "Left",
   "KeyRight": "Right", "ShowOnOverlay": true},
  {"Type": "MOBADpad", "X": 80, "Y": 70, "KeyCancel": "C", "IsCancelSkillEnabled": true, "CancelX": 90, "CancelY": 15,
   "ShowOnOverlay": true},
  {"Type": "MOBASkill", "X": 70, "Y": 40, "KeyActivate": "Q", "KeyCancel": "Space", "IsCancelSkillEnabled": true,
   "CancelX": 60, "CancelY": 15, "ShowOnOverlay": true},
  {"Type": "Tap", "X": 35, "Y": 85, "Key": "H"}
])";

// A window's X, Y, width and height by a title pattern; all 0 when no shown window matches.
std::array<int, 4> windowGeometry(const PlayerOnDisplay& p, const std::string& pattern) {
  const std::string ids = p.setup.dataDir + "/ids.txt", geometry = p.setup.dataDir + "/geometry.txt";
  std::array<int, 4> g{};
  if (xdotoolSearch({"--onlyvisible", "--name", pattern}, ids) != 0) return g;
  std::istringstream list(lkvtest::readFile(ids));
  std::string id;
  list >> id;
  if (id.empty() || runProgram({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, geometry) != 0) return g;
  for (const std::string& line : readLines(geometry)) {
    const auto value = [&](const char* key, int& out) {
      if (line.rfind(key, 0) == 0) out = std::stoi(line.substr(std::string(key).size()));
    };
    value("X=", g[0]);
    value("Y=", g[1]);
    value("WIDTH=", g[2]);
    value("HEIGHT=", g[3]);
  }
  return g;
}

std::array<int, 4> overlayGeometry(const PlayerOnDisplay& p) { return windowGeometry(p, "Keymap Overlay$"); }

QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); }

// The guest's first frame fills the render area with this colour, a strip at its top aside.
constexpr QRgb kGuestBackground = qRgb(0x1e, 0x2a, 0x3a);

// The screen once it has stayed the same for half a second (five grabs in a row agree) and the render
// area shows the guest's background at its top: the guest draws its first frame about a second after
// the overlay comes up (until then the render area is black, and stays so for longer than half a
// second), a compositing manager shows a window blank until it has painted it, and repaints what a
// window left only when it gets to it.
QPoint guestBackgroundPoint(const std::array<int, 4>& overlay) {
  return {overlay[0] + overlay[2] / 2, overlay[1] + overlay[3] / 10};
}
QImage steadyScreen(const std::array<int, 4>& overlay) {
  const QPoint background = guestBackgroundPoint(overlay);
  QImage last = screen();
  for (int i = 0, same = 0; i < 300; ++i) {
    QTest::qWait(100);
    QImage now = screen();
    same = now == last ? same + 1 : 0;
    if (same >= 5 && now.pixel(background) == kGuestBackground) return now;
    last = std::move(now);
  }
  return last;
}

// Where each shown item stands on the screen, computed from the scheme as the overlay places it: every
// item centred on its point; sizes in units of the screen's width over 1920.
std::vector<QRect> expectedItems(const std::array<int, 4>& o) {
  const double W = o[2], H = o[3];
  const double u = QGuiApplication::primaryScreen()->availableGeometry().width() / 1920.0;
  const auto at = [&](double x, double y) { return QPointF(o[0] + W * x / 100, o[1] + H * y / 100); };
  const auto centred = [&](double x, double y, double w, double h) {
    return QRectF(at(x, y) - QPointF(w / 2, h / 2), QSizeF(w, h)).toAlignedRect();
  };
  const auto chip = [&](double x, double y) { return centred(x, y, 27 * u, 27 * u); };
  const double dpad = 27 * u + 10 * W / 100, rotate = 27 * u + 6 * W / 100;
  return {chip(15, 20),
          centred(25, 65, dpad, dpad),
          centred(50, 30, rotate, rotate / 2),
          centred(50, 70, 100 * u, 100 * u),
          centred(80, 70, 65 * u, 65 * u),
          // Cancel chips keep their own scale (27 pixels).
          centred(90, 15, 27, 27),
          chip(70, 40),
          // "Space" is wider than one letter: at most its text and margins.
          centred(60, 15, 90, 27)};
}

// How many pixels of each rectangle (grown by 2) differ between two pictures.
std::vector<int> changedIn(const QImage& a, const QImage& b, const std::vector<QRect>& rects) {
  std::vector<int> changed;
  for (const QRect& r : rects) {
    int n = 0;
    const QRect area = r.adjusted(-2, -2, 2, 2).intersected(a.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    changed.push_back(n);
  }
  return changed;
}

// The screen once the overlay has drawn every item over the screen without it and two grabs in a row
// agree: the window is mapped before it is painted, and the compositing manager shows it blank until then.
QImage drawnScreen(const QImage& hidden, const std::array<int, 4>& overlay) {
  const std::vector<QRect> items = expectedItems(overlay);
  QImage last = screen(), now;
  const auto drawn = [&] {
    now = screen();
    const std::vector<int> changed = changedIn(now, hidden, items);
    const bool all = std::all_of(changed.begin(), changed.end(), [](int n) { return n > 20; });
    const bool steady = now == last;
    last = now;
    return all && steady;
  };
  (void)QTest::qWaitFor(drawn, kWaitMs);
  return now;
}

// Every item drawn in its place (some of its pixels differ from the screen without the overlay) and
// nothing drawn anywhere else over the render area: the guest's picture shows around and between the
// chips. Nothing the overlay draws is black: without a compositing manager the see-through parts of
// its pictures and the corners of its chips showed black (thousands of pixels), and so did edge
// pixels that an item, standing on fractions of a pixel, covered only in part.
void expectItemsOverPicture(const QImage& shown, const QImage& hidden, const std::array<int, 4>& overlay,
                            const std::vector<QRect>& items) {
  ASSERT_EQ(shown.size(), hidden.size());
  const QRect area = QRect(overlay[0], overlay[1], overlay[2], overlay[3]).intersected(shown.rect());
  ASSERT_FALSE(area.isEmpty());
  std::vector<int> changed(items.size(), 0);
  int stray = 0, black = 0;
  QPoint firstStray, firstBlack;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(hidden.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      if (a[x] == b[x]) continue;
      if (qRed(a[x]) == 0 && qGreen(a[x]) == 0 && qBlue(a[x]) == 0 && black++ == 0) firstBlack = QPoint(x, y);
      bool inside = false;
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].adjusted(-2, -2, 2, 2).contains(x, y)) {
          ++changed[i];
          inside = true;
        }
      }
      if (!inside && stray++ == 0) firstStray = QPoint(x, y);
    }
  }
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_GT(changed[i], 20) << "item " << i << " at " << items[i].x() << ", " << items[i].y() << " not drawn";
  EXPECT_EQ(stray, 0) << "pixels changed outside the items, the first at " << firstStray.x() << ", " << firstStray.y();
  EXPECT_EQ(black, 0) << "black over the picture, the first at " << firstBlack.x() << ", " << firstBlack.y();
}

bool compositing() {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  return native->nativeResourceForScreen("compositingenabled", QGuiApplication::primaryScreen()) != nullptr;
}

struct OverlayPlayer : KmmPlayer {
  Child compositor;

  // Starts the compositing manager and waits until this process sees it.
  void startCompositor() {
    compositor = startProgram("/usr/bin/xcompmgr", {}, setup.dataDir + "/xcompmgr.txt");
    ASSERT_TRUE(QTest::qWaitFor(compositing, kWaitMs)) << lkvtest::readFile(setup.dataDir + "/xcompmgr.txt");
  }
  void stopCompositor() {
    compositor.kill();
    ASSERT_TRUE(QTest::qWaitFor([] { return !compositing(); }, kWaitMs));
  }
  void start(bool withCompositor) {
    lkvtest::uiTestApp();
    if (withCompositor) {
      ASSERT_NO_FATAL_FAILURE(startCompositor());
    } else {
      ASSERT_FALSE(compositing());
    }
    lkvtest::writeSchemeFile(setup.dataDir, kLauncher, kControls, true);
    extraConf = "lkv.key_controls_overlay_enabled=\"1\"\n";
    ASSERT_NO_FATAL_FAILURE(KmmPlayer::start());
    ASSERT_TRUE(waitForText(setup.logPath(),
                            std::string("kmmApplyActiveScheme: package ") + kLauncher + " scheme \"Default\"", kWaitMs))
        << lkvtest::readFile(setup.logPath());
    ASSERT_TRUE(QTest::qWaitFor([this] { return overlayGeometry(*this)[2] > 0; }, kWaitMs))
        << lkvtest::readFile(setup.logPath());
  }
  ~OverlayPlayer() { compositor.kill(); }

  bool overlaySetting(bool on) {
    return waitForText(setup.confPath(), std::string("lkv.key_controls_overlay_enabled=\"") + (on ? "1" : "0") + "\"", kWaitMs);
  }
  // The overlay's shortcut (or another), typed into the player's window.
  void shortcut(const char* keys = "ctrl+shift+F6") {
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", keys}, xdo), 0) << lkvtest::readFile(xdo);
  }
  bool overlayShown(bool shown) {
    return QTest::qWaitFor([&] { return (overlayGeometry(*this)[2] > 0) == shown; }, kWaitMs);
  }
};

// The screen without the overlay (the shortcut hides it and stores the setting), then with it again
// once it has drawn its items (the shortcut brings it back).
void hiddenThenShown(OverlayPlayer& p, QImage& shown, QImage& hidden, std::array<int, 4>& overlay, const char* hiddenName) {
  overlay = overlayGeometry(p);
  p.shortcut();
  ASSERT_TRUE(p.overlayShown(false));
  EXPECT_TRUE(p.overlaySetting(false)) << lkvtest::readFile(p.setup.confPath());
  hidden = steadyScreen(overlay);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(hidden, hiddenName).empty());
  ASSERT_EQ(hidden.pixel(guestBackgroundPoint(overlay)), kGuestBackground) << "the guest's picture is not shown";
  p.shortcut();
  ASSERT_TRUE(p.overlayShown(true));
  EXPECT_TRUE(p.overlaySetting(true)) << lkvtest::readFile(p.setup.confPath());
  shown = drawnScreen(hidden, overlay);
}

// A click on the Tap's chip goes through the overlay (and the window manager's frame around it) to
// the guest as a finger where it was clicked.
void clickTheTapChip(OverlayPlayer& p, const std::array<int, 4>& overlay) {
  const QRect tap = expectedItems(overlay)[0];
  const size_t seen = inputs(p.guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", std::to_string(tap.center().x()), std::to_string(tap.center().y()),
                        "click", "1"},
                       p.xdo),
            0);
  const std::vector<Input> got = nextInputs(p.guestLog, seen, 2);
  ASSERT_GE(got.size(), 2u) << describe(got);
  EXPECT_TRUE(touchAt(got[0], (tap.center().x() - overlay[0]) * 100.0 / overlay[2],
                      (tap.center().y() - overlay[1]) * 100.0 / overlay[3]))
      << describe(got);
}

}  // namespace

TEST(PlayerKmmOverlay, ChipsOverTheGamePictureWithACompositor) {
  OverlayPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.start(true));
  QImage shown, hidden;
  std::array<int, 4> overlay{};
  ASSERT_NO_FATAL_FAILURE(hiddenThenShown(p, shown, hidden, overlay, "kmm_overlay_hidden"));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shown, "kmm_overlay").empty());
  expectItemsOverPicture(shown, hidden, overlay, expectedItems(overlay));
  clickTheTapChip(p, overlay);

  // The side bar right of the render area: its fourth button opens the game-controls pop-up beside
  // it, whose second switch turns the on-screen controls off.
  const int barX = overlay[0] + overlay[2] + 16, buttonY = overlay[1] + 3 * 32 + 16;
  const QPoint toggle(barX - 250, buttonY + 58);
  const QRgb under = screen().pixel(toggle);
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", std::to_string(barX), std::to_string(buttonY), "click", "1"}, p.xdo), 0);
  ASSERT_TRUE(waitForText(p.setup.logPath(), "Sidebar: GameControls clicked", kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen().pixel(toggle) != under; }, kWaitMs)) << "the pop-up is drawn";
  // The pop-up may be mapped before it is laid out and painted: clicked once it stands still.
  steadyScreen(overlay);
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "mousemove", std::to_string(toggle.x()), std::to_string(toggle.y()), "click", "1"}, p.xdo), 0);
  EXPECT_TRUE(p.overlayShown(false));
  EXPECT_TRUE(p.overlaySetting(false)) << lkvtest::readFile(p.setup.confPath());
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(steadyScreen(overlay), "kmm_overlay_sidebar_off").empty());
}

TEST(PlayerKmmOverlay, WithoutCompositorThePictureShowsBetweenTheChips) {
  OverlayPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.start(false));
  QImage shown, hidden;
  std::array<int, 4> overlay{};
  ASSERT_NO_FATAL_FAILURE(hiddenThenShown(p, shown, hidden, overlay, "kmm_overlay_nocompositor_hidden"));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shown, "kmm_overlay_nocompositor").empty());
  expectItemsOverPicture(shown, hidden, overlay, expectedItems(overlay));
  clickTheTapChip(p, overlay);
}

// The desktop starts a compositing manager while the player runs, and stops it again: the chips and
// the game's picture around them show both times (the overlay, cut to its chips for a display
// without one, showed none once one came; and left see-through when it went, it covered the game in
// black).
TEST(PlayerKmmOverlay, FollowsTheCompositingManagerAsItStartsAndStops) {
  OverlayPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.start(false));
  QImage shown, hidden;
  std::array<int, 4> overlay{};
  ASSERT_NO_FATAL_FAILURE(hiddenThenShown(p, shown, hidden, overlay, "kmm_overlay_compositor_hidden"));
  const std::vector<QRect> items = expectedItems(overlay);
  expectItemsOverPicture(shown, hidden, overlay, items);

  ASSERT_NO_FATAL_FAILURE(p.startCompositor());
  QImage started = drawnScreen(hidden, overlay);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(started, "kmm_overlay_compositor_started").empty());
  EXPECT_EQ(started.pixel(guestBackgroundPoint(overlay)), kGuestBackground) << "the game's picture is not shown";
  expectItemsOverPicture(started, hidden, overlay, items);

  // The player made smaller (as a drag of its edge does): every chip moves, and each shows where it
  // now stands.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(xdotoolSearch({"--onlyvisible", "--name", "^Pie64 shown$"}, p.xdo), 0);
  const unsigned long main = std::stoul(lkvtest::readFile(p.xdo));
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(display, main, &a));
  XResizeWindow(display, main, unsigned(a.width * 3 / 4), unsigned(a.height * 3 / 4));
  XCloseDisplay(display);
  std::array<int, 4> smaller{};
  ASSERT_TRUE(QTest::qWaitFor([&] { return (smaller = overlayGeometry(p))[2] != overlay[2] && smaller[2] > 0; }, kWaitMs));
  steadyScreen(smaller);
  ASSERT_NO_FATAL_FAILURE(hiddenThenShown(p, shown, hidden, overlay, "kmm_overlay_compositor_resized_hidden"));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shown, "kmm_overlay_compositor_resized").empty());
  expectItemsOverPicture(shown, hidden, overlay, expectedItems(overlay));

  ASSERT_NO_FATAL_FAILURE(p.stopCompositor());
  QImage stopped = drawnScreen(hidden, overlay);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(stopped, "kmm_overlay_compositor_stopped").empty());
  EXPECT_EQ(stopped.pixel(guestBackgroundPoint(overlay)), kGuestBackground) << "the game's picture is not shown";
  expectItemsOverPicture(stopped, hidden, overlay, expectedItems(overlay));
  clickTheTapChip(p, overlay);
}

// Game controls switched off with their shortcut take the chips away (keys reach the guest as plain
// keys then), and switched on bring them back; the overlay's own setting stays on.
TEST(PlayerKmmOverlay, NoChipsWhileGameControlsAreOff) {
  OverlayPlayer p;
  ASSERT_NO_FATAL_FAILURE(p.start(true));
  QImage shown, hidden;
  std::array<int, 4> overlay{};
  ASSERT_NO_FATAL_FAILURE(hiddenThenShown(p, shown, hidden, overlay, "kmm_overlay_controls_hidden"));

  p.shortcut("ctrl+shift+F10");
  ASSERT_TRUE(waitForText(p.setup.logPath(), "kmmToggleKeyMapping: key mapping off", kWaitMs)) << lkvtest::readFile(p.setup.logPath());
  EXPECT_TRUE(p.overlayShown(false));
  const QImage off = steadyScreen(overlay);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(off, "kmm_overlay_controls_off").empty());
  EXPECT_EQ(changedIn(off, hidden, expectedItems(overlay)), std::vector<int>(expectedItems(overlay).size(), 0)) << "chips shown";
  // The Tap's key goes to the guest as its own key, not as a finger.
  const std::vector<Input> plain = p.type("a", 1);
  ASSERT_FALSE(plain.empty());
  EXPECT_FALSE(plain[0].touch) << describe(plain);

  p.shortcut("ctrl+shift+F10");
  EXPECT_TRUE(p.overlayShown(true));
  const QImage on = drawnScreen(hidden, overlay);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(on, "kmm_overlay_controls_on").empty());
  expectItemsOverPicture(on, hidden, overlay, expectedItems(overlay));
  EXPECT_TRUE(p.overlaySetting(true)) << lkvtest::readFile(p.setup.confPath());
}

// The boss key hides the player and shows it again, ten times over: after each show the chips are
// back over the game, and the overlay stands above the player in the window manager's stacking order
// (it came back under the player, so the chips were gone until the key-mapping editor was opened and
// closed).
TEST(PlayerKmmOverlay, ChipsComeBackAboveThePlayerAfterEachBossKeyPair) {
  OverlayPlayer p;
  p.clickFocuses = true;
  ASSERT_NO_FATAL_FAILURE(p.start(true));
  QImage shown, hidden;
  std::array<int, 4> overlay{};
  ASSERT_NO_FATAL_FAILURE(hiddenThenShown(p, shown, hidden, overlay, "kmm_overlay_boss_key_hidden"));
  const std::vector<QRect> items = expectedItems(overlay);
  // Where the overlay, the player and Settings stand, bottom first: -1 for a window the list does not hold.
  const auto places = [] {
    std::array<int, 3> at{-1, -1, -1};
    const std::vector<mnstest::X11Client> clients = mnstest::x11ClientsBottomToTop();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].name.find("Keymap Overlay") != std::string::npos) at[0] = int(i);
      if (clients[i].name == "Pie64 shown") at[1] = int(i);
      if (clients[i].name == "Settings") at[2] = int(i);
    }
    return at;
  };
  const std::vector<std::string> press{"keydown", "ctrl", "sleep", "0.03", "keydown", "shift", "sleep", "0.03",
                                       "keydown", "x",    "sleep", "0.08", "keyup",   "x",     "keyup", "shift",
                                       "keyup",   "ctrl"};
  for (int pair = 1; pair <= 10; ++pair) {
    SCOPED_TRACE("boss-key pair " + std::to_string(pair));
    std::string out;
    ASSERT_EQ(lkvtest::xdoRun(press, out, kWaitMs), 0) << out;
    ASSERT_TRUE(p.overlayShown(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return places()[1] < 0; }, kWaitMs)) << "the player was not hidden";
    ASSERT_EQ(lkvtest::xdoRun(press, out, kWaitMs), 0) << out;
    std::array<int, 3> at{};
    EXPECT_TRUE(QTest::qWaitFor([&] { return (at = places())[0] > at[1] && at[1] >= 0; }, kWaitMs))
        << "overlay at " << at[0] << ", player at " << at[1] << " (bottom first)";
    // The chips over the game's picture, once the picture is back.
    const QImage back = steadyScreen(overlay);
    EXPECT_EQ(back.pixel(guestBackgroundPoint(overlay)), kGuestBackground) << "the game's picture is not shown";
    if (pair == 1 || HasFailure()) {
      EXPECT_FALSE(lkvtest::uiSaveScreenshot(back, "kmm_overlay_boss_key").empty());
    }
    expectItemsOverPicture(back, hidden, overlay, items);
    if (HasFailure()) break;
  }
  if (HasFailure()) return;

  // Settings, over the player and most of its chips, stays above the chips: the overlay lies directly
  // above the player and below its other windows after a boss-key pair, a minimize and restore, and a
  // click on the player (the chips were raised above every window).
  p.shortcut("ctrl+shift+i");
  std::array<int, 3> at{};
  const auto stacked = [&](const char* step) {
    const bool ok = QTest::qWaitFor([&] { return (at = places())[2] > at[0] && at[0] == at[1] + 1 && at[1] >= 0; }, kWaitMs);
    EXPECT_TRUE(ok) << step << ": overlay at " << at[0] << ", player at " << at[1] << ", Settings at " << at[2]
                    << " (bottom first)";
    return ok;
  };
  ASSERT_TRUE(stacked("Settings opened"));
  // Settings hides the point where the guest's picture is looked for: the screen once two grabs agree.
  const auto settled = [] {
    QImage last = screen(), now;
    (void)QTest::qWaitFor([&] { return (now = screen()) == std::exchange(last, now); }, kWaitMs);
    return now;
  };
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(settled(), "kmm_overlay_under_settings").empty());
  for (int pair = 1; pair <= 2; ++pair) {
    std::string out;
    ASSERT_EQ(lkvtest::xdoRun(press, out, kWaitMs), 0) << out;
    ASSERT_TRUE(QTest::qWaitFor([&] { return places()[1] < 0; }, kWaitMs)) << "the player was not hidden";
    ASSERT_EQ(lkvtest::xdoRun(press, out, kWaitMs), 0) << out;
    stacked("boss-key pair");
  }
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(display, nullptr);
  const unsigned long player = mnstest::x11FindClient("Pie64 shown");
  ASSERT_TRUE(XIconifyWindow(display.get(), player, DefaultScreen(display.get())));
  XFlush(display.get());
  ASSERT_TRUE(p.overlayShown(false)) << "the overlay stayed with the player minimized";
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "windowactivate", std::to_string(player)}, p.xdo), 0) << lkvtest::readFile(p.xdo);
  stacked("restored");
  // A click on the player's top bar, left of Settings: the window manager raises the player.
  const std::array<int, 4> frame = windowGeometry(p, "^Pie64 shown$");
  ASSERT_TRUE(userClick(overlay[0] + overlay[2] / 2, overlay[1] + overlay[3] / 2, frame[0] + 20, frame[1] + 12));
  stacked("player clicked");
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(settled(), "kmm_overlay_under_settings_after_click").empty());
}
