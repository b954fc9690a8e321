// The real player on a virtual X display: the UI framework's start-up publishes the theme and the
// settings backend before the main window loads, and the window's QML meets no error. The screen is
// saved as build/artifacts/ui/player_main_window.png.
#include <gtest/gtest.h>

#include <QScreen>

#include <regex>

#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"

using namespace e2e;

namespace {

TEST(PlayerUi, ThemeAndBackendArePublishedAndTheWindowLoadsCleanly) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  writeMachine(setup, "Pie64");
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

}  // namespace
