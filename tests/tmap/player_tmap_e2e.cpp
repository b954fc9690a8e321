// The real player on a virtual X display with a creator's texture map for the launcher the guest shows
// at boot: the guest agent uploads the listed texture, and the render window shows the creator's
// picture in its rectangle beside the guest's own squares (saved as build/artifacts/ui/tmap_sprite.png).
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include <QScreen>

#include <filesystem>

#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr char kLauncher[] = "com.android.launcher3";

// The guest agent's first frame: texture 1, 320 x 180 of 1e2a3aff, whose level 0 the image upload
// defines (the squares come as sub-images after it).
uint32_t demoTextureCrc() {
  std::vector<uint8_t> bytes(320 * 180 * 4);
  const uint8_t fill[4] = {0x1e, 0x2a, 0x3a, 0xff};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = fill[i % 4];
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  lkvtest::writeFile(path, text);
}

// Pixels of the screen near (r, g, b).
int countNear(const QImage& image, int r, int g, int b) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - r) < 24 && std::abs(c.green() - g) < 24 && std::abs(c.blue() - b) < 24) ++n;
    }
  return n;
}

TEST(PlayerTmap, TheCreatorsSpriteShowsInTheGuestPicture) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + "lkv.feature.clip_forge=\"1\"\n");
  // The creator's files: the yellow square (128, 44, 64, 64) of the launcher's texture shows a magenta
  // picture with a white middle.
  const std::string shared = setup.dataDir + "/Engine/UserData/SharedFolder";
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%X", demoTextureCrc());
  writeFile(shared + "/Tmap/UserFiles/" + kLauncher + "/texturemap.cfg",
            std::string(R"({"images":[{"imageId":"logo","sources":[{"textureCrcSW":")") + crc +
                R"(","width":320,"height":180,"x":128,"y":44,"w":64,"h":64}]}]})");
  writeFile(shared + "/CsUsers/" + xcsUserGetHash() + "/Tmap/" + kLauncher + "/spritemap.cfg",
            R"({"images":[{"imageId":"logo","sprite":"logo"}]})");
  std::vector<uint8_t> sprite(32 * 32 * 3);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool middle = x >= 10 && x < 22 && y >= 10 && y < 22;
      uint8_t* p = &sprite[(size_t(y) * 32 + x) * 3];
      p[0] = 255, p[1] = middle ? 255 : 0, p[2] = 255;
    }
  fs::create_directories(shared + "/Tmap/Resources/logo");
  ASSERT_NE(stbi_write_png((shared + "/Tmap/Resources/logo/sprite").c_str(), 32, 32, 3, sprite.data(), 32 * 3), 0);
  // The agent's first frame comes right after its boot calls, maybe before the player has read the maps
  // for the launcher; a later frame binds the texture again.
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"steps": [{"sleep_ms": 1500}, {"gl_script": "current 1\nbind 1\nframe 16\n"}]})");
  Child player = startProgram("/usr/bin/env",
                              {"QT_QPA_PLATFORM=xcb", "LKV_GUEST_SCENARIO=" + scenario, "LKV_GUEST_LOG=" + guestLog,
                               LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  ASSERT_TRUE(waitForText(setup.logPath(), "[tmapOnActivityDisplayed] package:com.android.launcher3, force:false",
                          60000))
      << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(guestLog, "\"kind\":\"done\"", 30000)) << lkvtest::readFile(guestLog);
  QTest::qWait(1500);  // the renderer paints again every 500 ms
  const QImage screen = app.primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(screen, "tmap_sprite").empty());
  requestStop("Pie64");
  const int status = player.wait(30000);
  player.kill();
  EXPECT_NE(status, -1);
  // The sprite (magenta, white middle) in place of the yellow square; the red and green squares stay.
  const int magenta = countNear(screen, 255, 0, 255), yellow = countNear(screen, 0xf6, 0xc4, 0x45),
            red = countNear(screen, 0xe9, 0x4f, 0x37), green = countNear(screen, 0x3f, 0xa3, 0x4d);
  // On failure: what the player said about the maps and the renderer, and what the guest did.
  EXPECT_GT(magenta, 400) << [&] {
    std::string lines;
    for (const std::string& line : readLines(setup.logPath()))
      for (const char* tag : {" TMAP ", " PGA ", "Initializing graphics"})
        if (line.find(tag) != std::string::npos) lines += line + "\n";
    return lines + lkvtest::readFile(guestLog);
  }();
  EXPECT_LT(yellow, magenta / 20);
  EXPECT_GT(red, magenta / 2);
  EXPECT_GT(green, magenta / 2);
  for (const std::string& line : readLines(setup.logPath()))
    EXPECT_FALSE(line.find(" TMAP ") != std::string::npos && line.find(" E: ") != std::string::npos) << line;
}

}  // namespace
