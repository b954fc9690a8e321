// The real player on a virtual X display with a colour filter for the launcher the guest shows at boot:
// the render window shows the guest's red square without its red (build/artifacts/ui/gfilter_launcher.png);
// once the guest shows a package without a filter, the square is red again (gfilter_plain.png).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QScreen>

#include <filesystem>

#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr char kLauncher[] = "com.android.launcher3";
constexpr char kPlain[] = "com.example.plain";

// Pixels of the screen of exactly (r, g, b).
int countExactly(const QImage& image, int r, int g, int b) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == QRgb(r << 16 | g << 8 | b);
  return n;
}

// Grabs the screen until it holds at least `least` pixels of (r, g, b), for at most ms.
QImage waitForColour(QGuiApplication& app, int r, int g, int b, int least, int ms) {
  QElapsedTimer timer;
  timer.start();
  QImage screen;
  do {
    screen = app.primaryScreen()->grabWindow(0).toImage();
    if (countExactly(screen, r, g, b) >= least) break;
    QTest::qWait(100);
  } while (timer.elapsed() < ms);
  return screen;
}

TEST(PlayerGfilter, TheLaunchersFilterPaintsTheGuestPictureUntilAnotherPackageComesToTheFront) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + "lkv.feature.clip_forge=\"1\"\n");
  // The user's own filter of the launcher: mode 1, red gain 0, everything else neutral.
  const std::string shared = setup.dataDir + "/Engine/UserData/SharedFolder";
  fs::create_directories(shared + "/Gfilter");
  lkvtest::writeFile(shared + "/Gfilter/" + kLauncher + ".filter", "1 0 0 1 1 0 1 1 0\n");
  // The guest shows another package once the test has seen the filtered picture.
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string scenario = setup.dataDir + "/scenario.json";
  const std::string seen = setup.dataDir + "/filtered-seen";
  lkvtest::writeFile(scenario, R"({"steps": [{"wait_file": ")" + seen + R"(", "timeout_ms": 120000},
      {"call": 10, "args": [")" + std::string(kPlain) + R"(", ")" + kPlain + R"(.Main", ""]}]})");
  Child player = startProgram("/usr/bin/env",
                              {"QT_QPA_PLATFORM=xcb", "LKV_GUEST_SCENARIO=" + scenario, "LKV_GUEST_LOG=" + guestLog,
                               LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  auto details = [&] {
    std::string lines;
    for (const std::string& line : readLines(setup.logPath()))
      for (const char* tag : {" GFILTER ", " PGA ", "Initializing g"})
        if (line.find(tag) != std::string::npos) lines += line + "\n";
    return lines + lkvtest::readFile(guestLog);
  };
  ASSERT_TRUE(waitForText(setup.logPath(), std::string("gfilterOnActivityDisplayed: package ") + kLauncher, 60000))
      << lkvtest::readFile(setup.logPath());
  // The demo frame's red square (e9 4f 37) without its red.
  const QImage filtered = waitForColour(app, 0x00, 0x4f, 0x37, 400, 30000);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(filtered, "gfilter_launcher").empty());
  EXPECT_GE(countExactly(filtered, 0x00, 0x4f, 0x37), 400) << details();
  EXPECT_EQ(countExactly(filtered, 0xe9, 0x4f, 0x37), 0);
  lkvtest::writeFile(seen, "");
  ASSERT_TRUE(waitForText(setup.logPath(), std::string("gfilterOnActivityDisplayed: package ") + kPlain, 60000))
      << details();
  const QImage plain = waitForColour(app, 0xe9, 0x4f, 0x37, 400, 30000);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(plain, "gfilter_plain").empty());
  EXPECT_GE(countExactly(plain, 0xe9, 0x4f, 0x37), 400) << details();
  EXPECT_EQ(countExactly(plain, 0x00, 0x4f, 0x37), 0);
  requestStop("Pie64");
  const int status = player.wait(30000);
  player.kill();
  EXPECT_NE(status, -1);
  for (const std::string& line : readLines(setup.logPath()))
    EXPECT_FALSE(line.find(" GFILTER ") != std::string::npos && line.find(" E: ") != std::string::npos) << line;
}

}  // namespace
