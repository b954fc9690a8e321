// The player's window on a virtual X display: where it opens and what it saves, in the test process;
// and the real player with the simulated guest: its placement on the screen, the clipboard between
// host programs and the guest, its picture and the placement saved at the stop. Screenshots go to
// build/artifacts/ui/.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <boost/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "conf/conf.h"
#include "log_capture.h"
#include "player_process.h"
#include "plr/plr.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui_test_support.h"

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

bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QTest::qWait(50);
  }
  return true;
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
  EXPECT_TRUE(waitFor([&] { return clipboard->text() == QStringLiteral("copied in the guest"); }, kWaitMs));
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

}  // namespace
