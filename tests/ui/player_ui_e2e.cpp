// The real player on a virtual X display: the UI framework's start-up publishes the theme and the
// settings backend before the main window loads, and the window's QML meets no error (the screen is
// saved as build/artifacts/ui/player_main_window.png); the boss key hides and shows the player.
#include <gtest/gtest.h>

#include <QScreen>

#include <cstring>
#include <regex>
#include <vector>

#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "xpl/xpl.h"

// X11's headers define names Qt's use, so they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_player_windows.h"

using namespace e2e;

namespace {

using lkvtest::viewableWindowsOf;

// A desktop user's pointer curve (five points, 16.16 fixed point in 8-byte slots), as the settings of a
// desktop hold it; without it the player says at start-up that it takes the default curve.
void writePointerCurve() {
  const uint32_t xs[] = {0x00000000, 0x00006E15, 0x00014000, 0x0003DC29, 0x00280000};
  const uint32_t ys[] = {0x00000000, 0x00015EB8, 0x00054CCD, 0x00184CCD, 0x02380000};
  for (const auto& [name, values] : {std::pair{"SmoothMouseXCurve", xs}, std::pair{"SmoothMouseYCurve", ys}}) {
    std::vector<uint8_t> bytes(8 * 5, 0);
    for (size_t k = 0; k < 5; ++k) std::memcpy(&bytes[8 * k], &values[k], 4);
    ASSERT_TRUE(xregSetValue(HKEY_CURRENT_USER, "Control Panel\\Mouse", name, REG_BINARY, bytes.data(),
                             static_cast<uint32_t>(bytes.size())));
  }
}

TEST(PlayerUi, ThemeAndBackendArePublishedAndTheWindowLoadsCleanly) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  writeMachine(setup, "Pie64");
  ASSERT_NO_FATAL_FAILURE(writePointerCurve());
  // The player shares the test's display, so the test can look at its window.
  Child player = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", 60000)) << lkvtest::readFile(setup.logPath());
  QTest::qWait(1500);
  const QImage screen = app.primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(screen, "player_main_window").empty());
  requestStop("Pie64");
  const int status = player.wait(30000);
  player.kill();
  EXPECT_NE(status, -1);
  const std::string log = lkvtest::readFile(setup.logPath());
  EXPECT_NE(log.find("uiInit: QML engine created"), std::string::npos);
  EXPECT_NE(log.find("uiBackend published"), std::string::npos);
  // Any QML trouble (a missing context property is a ReferenceError) is a W or E line of the UI tag.
  std::smatch trouble;
  EXPECT_FALSE(std::regex_search(log, trouble, std::regex(" UI [^\n]* [WE]: [^\n]*")))
      << trouble.str();
  EXPECT_EQ(log.find("ReferenceError"), std::string::npos);
  EXPECT_EQ(log.find("is not defined"), std::string::npos);
}

bool waitForViewable(Display* d, pid_t pid, bool viewable, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if ((viewableWindowsOf(d, pid) > 0) == viewable) return true;
    QTest::qWait(50);
  }
  return false;
}

// Ctrl+Shift+X pressed through the X server, wherever the focus is.
void pressBossKey(Display* d) {
  const KeySym keys[] = {XK_Control_L, XK_Shift_L, XK_x};
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
  for (int k = 2; k >= 0; --k) XTestFakeKeyEvent(d, XKeysymToKeycode(d, keys[k]), False, 0);
  XFlush(d);
}

TEST(PlayerUi, BossKeyHidesThePlayerAndTheNextPressShowsIt) {
  lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  writeMachine(setup, "Pie64");
  Child player = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", 60000)) << lkvtest::readFile(setup.logPath());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(waitForViewable(d, player.pid, true, 10000));
  pressBossKey(d);
  EXPECT_TRUE(waitForViewable(d, player.pid, false, 10000)) << "the boss key did not hide the player";
  pressBossKey(d);
  EXPECT_TRUE(waitForViewable(d, player.pid, true, 10000)) << "the boss key did not show the player again";
  XCloseDisplay(d);
  requestStop("Pie64");
  EXPECT_NE(player.wait(30000), -1);
  player.kill();
}

}  // namespace
