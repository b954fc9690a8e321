// The real player's main window as a user sees it, on a virtual X display: the boot screen while the
// guest boots, the window once Android is ready, the volume pop-up, a short window's kebab menu and the
// close question. Each screen is saved under build/screenshots/ and must show a drawn window whose top
// bar stands apart from the area below it.
#include <gtest/gtest.h>

#include <QDir>
#include <QScreen>

#include <memory>
#include <set>
#include <string>

#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"

// X11's headers define names Qt's use, so they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_player_windows.h"

using namespace e2e;

namespace {

using lkvtest::viewableWindowsOf;

// Ends the player however the test ends.
struct KillAtExit {
  Child& child;
  ~KillAtExit() { child.kill(); }
};

using WindowRect = lkvtest::X11Rect;
using lkvtest::mainWindowOf;

void click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  QTest::qWait(100);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}

// The mean colour of a rectangle of the picture.
QColor meanOf(const QImage& image, const QRect& area) {
  const QRect r = area.intersected(image.rect());
  if (r.isEmpty()) return QColor();
  double red = 0, green = 0, blue = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      red += qRed(p);
      green += qGreen(p);
      blue += qBlue(p);
    }
  const double n = double(r.width()) * r.height();
  return QColor(int(red / n), int(green / n), int(blue / n));
}

int distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The number of colours in the window's area of the screen now (sampled every third pixel).
size_t coloursIn(const QImage& screen, const WindowRect& w) {
  const QImage window = screen.copy(w.x, w.y, w.width, w.height);
  std::set<QRgb> colours;
  for (int y = 0; y < window.height(); y += 3)
    for (int x = 0; x < window.width(); x += 3) colours.insert(window.pixel(x, y));
  return colours.size();
}

QImage grabScreen() {
  return lkvtest::uiTestApp().primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

// Waits until the window's area shows a drawn window (a busy machine draws late); false after 15 s.
// The number of the player's viewable windows once it is `count`, or what it is after `ms`: pop-ups
// open and close at the pace of the machine, however loaded.
int waitForWindowCount(Display* d, pid_t pid, int count, int ms = 10000) {
  int now = viewableWindowsOf(d, pid);
  for (int waited = 0; now != count && waited < ms; waited += 100) {
    QTest::qWait(100);
    now = viewableWindowsOf(d, pid);
  }
  return now;
}

bool waitUntilDrawn(const WindowRect& w) {
  for (int waited = 0; waited < 15000; waited += 250) {
    if (coloursIn(grabScreen(), w) > 8) return true;
    QTest::qWait(250);
  }
  return false;
}

// Saves the screen as build/screenshots/<name>.png and checks what a user would: the window is drawn
// (many colours in it) and its top bar looks different from the area below it.
void shootAndCheck(const QString& name, const WindowRect& w) {
  const QImage screen = grabScreen();
  QDir().mkpath(QString::fromUtf8(LKV_SCREENSHOTS_DIR));
  ASSERT_TRUE(screen.save((QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/")) + name + ".png")) << name.toStdString();
  const QImage window = screen.copy(w.x, w.y, w.width, w.height);
  EXPECT_GT(coloursIn(screen, w), 8u) << name.toStdString() << ": the window looks blank";
  const QColor bar = meanOf(window, QRect(2, 2, w.width - 40, 28));
  const QColor below = meanOf(window, QRect(2, 40, w.width - 40, w.height - 42));
  EXPECT_GT(distance(bar, below), 12) << name.toStdString() << ": top bar " << bar.name().toStdString()
                                      << " and render area " << below.name().toStdString() << " look alike";
}

TEST(PlayerLayout, BootScreenReadyWindowPopupsAndCloseQuestion) {
  lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  writeMachine(setup, "Pie64");
  // A guest that boots once the test has seen the boot screen (the file below appears), however long
  // a slow or sanitized player takes to draw it.
  const std::string scenario = setup.dataDir + "/scenario.json";
  const std::string bootNow = setup.dataDir + "/boot-now";
  lkvtest::writeFile(scenario, R"({"boot_wait_file": ")" + bootNow + R"("})");
  Child player = startProgram("/usr/bin/env",
                              {"QT_QPA_PLATFORM=xcb", "LKV_GUEST_SCENARIO=" + scenario, LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  KillAtExit guard{player};
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", 60000)) << lkvtest::readFile(setup.logPath());
  // Closed however the test ends.
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  Display* d = display.get();
  ASSERT_NE(d, nullptr);
  WindowRect w;
  for (int waited = 0; waited < 15000 && w.width <= 300; waited += 250, QTest::qWait(250)) w = mainWindowOf(d, player.pid);
  ASSERT_GT(w.width, 300);
  ASSERT_TRUE(waitUntilDrawn(w)) << "the main window was never drawn";
  ASSERT_FALSE(has(setup.logPath(), "[Ready]")) << "the guest booted before the boot screen was seen";
  shootAndCheck("boot_screen", w);
  lkvtest::writeFile(bootNow, "");

  ASSERT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", 60000)) << lkvtest::readFile(setup.logPath());
  QTest::qWait(1500);
  w = mainWindowOf(d, player.pid);
  shootAndCheck("main_window_ready", w);

  // The volume element: the second of the side bar's column, below "Close sidebar".
  const int sidebarX = w.x + w.width - 1 - 16;
  const int before = viewableWindowsOf(d, player.pid);
  click(d, sidebarX, w.y + 1 + 32 + 32 + 16);
  EXPECT_EQ(waitForWindowCount(d, player.pid, before + 1), before + 1) << "no volume pop-up";
  QTest::qWait(300);
  shootAndCheck("volume_popup", w);
  // The volume button again closes it.
  click(d, sidebarX, w.y + 1 + 32 + 32 + 16);
  EXPECT_EQ(waitForWindowCount(d, player.pid, before), before);

  // A short window: a few column elements fit and the kebab button follows them (found by what its
  // click opens, whatever the window's final height made fit). The window keeps the picture's aspect:
  // narrower too, its side bar is found anew.
  XResizeWindow(d, w.id, w.width, 400);
  XFlush(d);
  QTest::qWait(1500);
  w = mainWindowOf(d, player.pid);
  const int shortSidebarX = w.x + w.width - 1 - 16;
  int kebabY = 0;
  for (int slot : {6, 5}) {
    click(d, shortSidebarX, w.y + 1 + 32 + slot * 32 + 16);
    if (waitForWindowCount(d, player.pid, before + 1, 4000) == before + 1) {
      kebabY = w.y + 1 + 32 + slot * 32 + 16;
      break;
    }
  }
  ASSERT_NE(kebabY, 0) << "no kebab menu";
  QTest::qWait(300);
  shootAndCheck("kebab_menu", w);
  click(d, shortSidebarX, kebabY);
  EXPECT_EQ(waitForWindowCount(d, player.pid, before), before);

  // "Close" in the top bar, left of the side bar: the close question.
  click(d, w.x + w.width - 1 - 32 - 16, w.y + 1 + 16);
  EXPECT_EQ(waitForWindowCount(d, player.pid, before + 1), before + 1) << "no close dialog";
  QTest::qWait(500);
  shootAndCheck("close_dialog", w);
  EXPECT_TRUE(has(setup.logPath(), "Topbar: Close clicked"));
  EXPECT_TRUE(has(setup.logPath(), "Sidebar: Volume clicked"));

  requestStop("Pie64");
  EXPECT_NE(player.wait(30000), -1);
}

}  // namespace
