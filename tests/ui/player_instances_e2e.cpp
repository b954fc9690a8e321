// Two real players on a virtual X display, arranged from a third process as a grid: each applies the
// geometry it is sent; the mute-all and configuration-reload requests reach the players they address.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <string>

#include "conf/conf.h"
#include "player_process.h"
#include "plr/core/plr_core.h"
#include "plr/core/plr_instances.h"
#include "test_support.h"
#include "ui_test_support.h"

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

}  // namespace
