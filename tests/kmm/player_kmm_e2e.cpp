// Key maps per app in the real player on a virtual X display: keys typed while the guest shows one app
// after another reach the guest through that app's scheme file (the user's copy over the base file),
// a control enabled by an image follows the guest's GL frames, and an app without a file gets the
// keys themselves; the key that frees the mouse from a mouse-look control is shown once per app.
// Screenshots go to build/artifacts/ui/.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kmm_player.h"
#include "player_on_display.h"
#include "player_process.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace json = boost::json;
using namespace e2e;
using namespace kmmtest;

namespace {

// The texture the guest's frames draw "fire" with, and its CRC as the scheme file names it.
constexpr uint32_t kFireSeed = 31;
std::string fireCrcText() {
  std::vector<uint8_t> bytes(4 * 4 * 4);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = rndSeededByte(kFireSeed, k);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
  return text;
}

TEST(PlayerKmm, EachAppInFrontGetsItsOwnSchemeFile) {
  QGuiApplication& app = lkvtest::uiTestApp();
  KmmPlayer p;
  const std::string& data = p.setup.dataDir;
  lkvtest::writeSchemeFile(data, "com.example.alpha", R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])");
  lkvtest::writeSchemeFile(data, "com.example.beta", R"([{"Type": "Tap", "X": 10, "Y": 10, "Key": "A"}])");
  lkvtest::writeSchemeFile(data, "com.example.beta",
                           R"([{"Type": "Tap", "X": 70, "Y": 80, "Key": "A"},
                               {"Type": "Tap", "X": 40, "Y": 60, "Key": "S", "EnableCondition": "fire"}])",
                           true,
                           R"([{"ImageId": "fire", "ImageType": "Button", "TextureCRC": ")" + fireCrcText() +
                               R"(", "TextureIndex": 1, "VertexIndex": 0, "TextureCoord": [0.25, 0.25]}])");
  // The guest's frames of beta: a detection context whose texture carries "fire", drawn in frames
  // far enough apart for detection to look at them.
  std::string frames;
  for (int i = 0; i < 12; ++i)
    frames += R"({"gl_script": "current 7\ndraw elements triangles 6 ushort buffer 0\nframe\n"}, {"sleep_ms": 250},)";
  const std::string scenario = R"({"steps": [
      {"call": 10, "args": ["com.example.alpha", "com.example.alpha.Main", ""]},
      {"wait_file": ")" + data + R"(/beta"},
      {"call": 10, "args": ["com.example.beta", "com.example.beta.Main", ""]},
      {"wait_file": ")" + data + R"(/fire"},
      {"gl_script": "context 7 com.example.beta detect=1\nbind 1\nimage 0 4 4 rgba ubyte pattern:31\nbuffer 1 64 f32:-1,-1,0,0,1,-1,1,0,-1,1,0,1,1,1,1,1\narraybuffer 1\nattrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\nbuffer 2 12 u16:0,1,2,2,1,3\nelementbuffer 2\n"},
      )" + frames + R"(
      {"wait_file": ")" + data + R"(/launcher"},
      {"call": 10, "args": ["com.android.launcher3", "com.android.launcher3.Launcher", ""]}
  ]})";
  ASSERT_NO_FATAL_FAILURE(p.start(scenario));

  // Alpha: A is one finger at (20, 30), then let go.
  ASSERT_TRUE(p.installed("com.example.alpha", 1)) << lkvtest::readFile(p.setup.logPath());
  std::vector<Input> got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_TRUE(touchAt(got[0], 20, 30)) << describe(got);
  EXPECT_TRUE(got[1].touch && got[1].points.empty()) << describe(got);

  // Beta: the user's copy wins. S belongs to a control that is not enabled yet: no finger, the key
  // goes on as its own scan codes (the A after it marks the end).
  p.release("beta");
  ASSERT_TRUE(p.installed("com.example.beta", 2)) << lkvtest::readFile(p.setup.logPath());
  const size_t before = inputs(p.guestLog).size();
  ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "s", "a"}, p.xdo), 0);
  got = nextInputs(p.guestLog, before, 4);
  ASSERT_EQ(got.size(), 4u) << describe(got);
  EXPECT_EQ(got[0].code, 31) << describe(got);
  EXPECT_EQ(got[1].code, 159) << describe(got);
  EXPECT_TRUE(touchAt(got[2], 70, 80)) << describe(got);

  // The frames show "fire": S taps (40, 60). Detection reports arrive with the frames, so S is
  // typed until its finger comes; each try gives four inputs (S's two, then A's two).
  p.release("fire");
  bool fired = false;
  for (int attempt = 0; attempt < 200 && !fired; ++attempt) {
    const size_t seen = inputs(p.guestLog).size();
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "s", "a"}, p.xdo), 0);
    got = nextInputs(p.guestLog, seen, 4);
    ASSERT_EQ(got.size(), 4u) << describe(got);
    fired = touchAt(got[0], 40, 60);
    if (!fired) {
      EXPECT_EQ(got[0].code, 31) << describe(got);
    }
  }
  EXPECT_TRUE(fired) << describe(got) << lkvtest::readFile(p.setup.logPath());
  const QImage shot = app.primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "player_kmm_beta").empty());

  // The launcher has no scheme file: A is its own scan code, pressed and released.
  p.release("launcher");
  // The launcher was in front once already, at boot; the guest shows it again after its last frame.
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.android.launcher3 scheme \"\": 0 controls installed", 2,
                               4 * kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  got = p.type("a", 2);
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_EQ(got[0].code, 30);
  EXPECT_EQ(got[1].code, 158);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
}

// The guest boots while the player's window is still being made: the key overlay ends over the
// player anyway and shows the launcher's keys.
TEST(PlayerKmm, OverlayShowsTheKeysOverThePlayer) {
  QGuiApplication& app = lkvtest::uiTestApp();
  KmmPlayer p;
  lkvtest::writeSchemeFile(p.setup.dataDir, "com.android.launcher3",
                           R"([{"Type": "Tap", "X": 30, "Y": 40, "Key": "A", "ShowOnOverlay": true}])", true);
  ASSERT_NO_FATAL_FAILURE(p.start());
  ASSERT_TRUE(p.installed("com.android.launcher3", 1)) << lkvtest::readFile(p.setup.logPath());
  ASSERT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "Keymap Overlay$", "getwindowgeometry"}, p.xdo), 0)
      << lkvtest::readFile(p.xdo) << lkvtest::readFile(p.setup.logPath());
  // The overlay covers the render area; the chip is centred on (30 %, 40 %) of it, as the editor shows it.
  int x = 0, y = 0, w = 0, h = 0;
  const std::string geometry = lkvtest::readFile(p.xdo);
  const size_t at = geometry.find("Position:");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Position: %d,%d (screen: %*d)\n Geometry: %dx%d", &x, &y, &w, &h), 4)
      << geometry;
  const QPoint chip(x + w * 30 / 100, y + h * 40 / 100);
  // Drawn: the chip's dark blue face, neither the launcher's red below nor the white or black of a
  // window the X server has mapped but the overlay has not drawn yet.
  // Up and left of the point, beside the letter: a chip placed by its top-left corner leaves that
  // place to the launcher.
  const QPoint face = chip + QPoint(-5, -5);
  QImage shot;
  const auto drawn = [&] {
    shot = app.primaryScreen()->grabWindow(0).toImage();
    const QColor c = shot.pixelColor(face);
    return c.lightness() < 100 && c.blue() > c.red() + 10;
  };
  EXPECT_TRUE(QTest::qWaitFor(drawn, kWaitMs)) << shot.pixelColor(face).name().toStdString();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_overlay_over_player").empty());
}

TEST(PlayerKmm, MouseLookKeyIsShownOncePerApp) {
  QGuiApplication& app = lkvtest::uiTestApp();
  KmmPlayer p;
  const std::string& data = p.setup.dataDir;
  // An app shown after the window is up: the launcher's hint would come at boot, before the window
  // is drawn.
  lkvtest::writeSchemeFile(data, "com.example.alpha",
                           R"([{"Type": "Pan", "X": 50, "Y": 50, "KeyStartStop": "F1", "KeyStartStop_alt1": ""}])");
  const std::string alpha = R"({"call": 10, "args": ["com.example.alpha", "com.example.alpha.Main", ""]})";
  ASSERT_NO_FATAL_FAILURE(p.start(R"({"steps": [
      {"wait_file": ")" + data + R"(/alpha"},
      )" + alpha + R"(,
      {"wait_file": ")" + data + R"(/again"},
      {"call": 10, "args": ["com.android.launcher3", "com.android.launcher3.Launcher", ""]},
      )" + alpha + "]}"));
  // The player's own interface draws after the render area: wait until the picture settles.
  QImage before = app.primaryScreen()->grabWindow(0).toImage();
  for (int i = 0, same = 0; i < 500 && same < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QImage now = app.primaryScreen()->grabWindow(0).toImage();
    same = now == before ? same + 1 : 0;
    before = now;
  }
  p.release("alpha");
  const std::string hint = "Mouse-look hint for com.example.alpha: F1";
  ASSERT_TRUE(p.installedTimes(hint, 1)) << lkvtest::readFile(p.setup.logPath());
  // The toast comes through the GUI thread's queue and stays for two seconds: grab the screen once
  // it has changed (or after a second).
  QImage shot = before;
  for (int i = 0; i < 50 && shot == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shot = app.primaryScreen()->grabWindow(0).toImage();
  }
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(shot, "kmm_pan_hint").empty());

  // The launcher, then the app again: its hint is not shown a second time.
  p.release("again");
  ASSERT_TRUE(p.installedTimes("kmmApplyActiveScheme: package com.example.alpha scheme \"Default\": 1 controls installed", 2,
                               4 * kWaitMs))
      << lkvtest::readFile(p.setup.logPath());
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(p.player.wait(kWaitMs)), 0);
  const std::string log = lkvtest::readFile(p.setup.logPath());
  EXPECT_EQ(log.find(hint), log.rfind(hint)) << "shown once per app";
}

}  // namespace
