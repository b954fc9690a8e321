// Creator effects in the real player on a virtual X display: the launcher's creator files name an event
// on an image the guest's frames draw. Once detection sees it, the guest is asked to play the event's
// effect and draws it (build/artifacts/ui/effect_playing.png); when the image is gone the effect is
// stopped and the picture is as before (effect_stopped.png). The guest's request 100, an account check
// from another player and shared data with id "0" follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "player_on_display.h"
#include "player_process.h"
#include "plr/client/plr_client.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace json = boost::json;
using namespace e2e;

namespace {

constexpr int kWaitMs = 60000;
constexpr char kLauncher[] = "com.android.launcher3";

// The detected image: a 4 x 4 texture of one colour, and its CRC as the image list names it.
constexpr char kFireFill[] = "ff8800ff";
std::string fireCrcText() {
  const uint8_t pixel[4] = {0xff, 0x88, 0x00, 0xff};
  uLong crc = crc32(0, nullptr, 0);
  for (int k = 0; k < 16; ++k) crc = crc32(crc, pixel, 4);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(crc));
  return text;
}

// Texture 2 is what the window shows; texture 1 carries the detected image.
const std::string kDrawFire = "bind 1\\ndraw elements triangles 6 ushort buffer 0\\n";
const std::string kDrawPicture = "bind 2\\ndraw elements triangles 6 ushort buffer 0\\nframe\\n";

// Pixels of the screen of exactly (r, g, b).
int countExactly(const QImage& image, QRgb rgb) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF);
  return n;
}

// Grabs the screen until `done` holds for it, for at most ms.
template <typename Done>
QImage grabUntil(QGuiApplication& app, Done done, int ms) {
  QElapsedTimer timer;
  timer.start();
  QImage screen;
  do {
    screen = app.primaryScreen()->grabWindow(0).toImage();
    if (done(screen)) break;
    QTest::qWait(100);
  } while (timer.elapsed() < ms);
  return screen;
}

// The smallest rectangle holding every pixel of (r, g, b).
QRect boundsOf(const QImage& image, QRgb rgb) {
  QRect r;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF)) r |= QRect(x, y, 1, 1);
  return r;
}

// Where two grabs of one size differ: "n pixels in (x0, y0)-(x1, y1)".
std::string difference(const QImage& a, const QImage& b) {
  int n = 0, x0 = a.width(), y0 = a.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < a.height() && y < b.height(); ++y)
    for (int x = 0; x < a.width() && x < b.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) {
        ++n;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  return std::to_string(n) + " pixels in (" + std::to_string(x0) + ", " + std::to_string(y0) + ")-(" +
         std::to_string(x1) + ", " + std::to_string(y1) + ")";
}

// The effect calls (1025) the guest received, as "code name|data".
std::vector<std::string> effectCalls(const std::string& guestLog) {
  std::vector<std::string> out;
  for (const json::array& a : guestCalls(guestLog, 1025))
    out.push_back(std::to_string(a[0].as_int64()) + " " + std::string(a[1].as_string()) + "|" +
                  std::string(a[2].as_string()));
  return out;
}

bool waitForCall(const std::string& guestLog, const std::string& call, size_t after, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    const std::vector<std::string> calls = effectCalls(guestLog);
    for (size_t k = after; k < calls.size(); ++k)
      if (calls[k] == call) return true;
    QTest::qWait(50);
  }
  return false;
}

std::string repeat(const std::string& steps, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += steps;
  return out;
}

TEST(PlayerEffect, DetectedImagePlaysTheEventsEffectUntilItIsGone) {
  QGuiApplication& app = lkvtest::uiTestApp();
  PlayerOnDisplay p;
  const std::string& data = p.setup.dataDir;
  // The launcher's creator files below the shared folder.
  const std::string effects = data + "/Engine/UserData/SharedFolder/Effects";
  p.extraConf = "lkv.feature.clip_forge=\"1\"\n";
  std::filesystem::create_directories(effects + "/" + kLauncher);
  std::filesystem::create_directories(effects + "/Resources/glow");
  lkvtest::writeFile(effects + "/" + kLauncher + "/events.cfg",
                     R"({"Images": [{"ImageId": "fire", "ImageType": "Button", "TextureCRC": ")" + fireCrcText() +
                         R"(", "TextureIndex": 1, "VertexIndex": 0, "TextureCoord": [0.25, 0.25]}],
                         "Events": [{"Name": "hit", "EnableCondition": "fire"}]})");
  lkvtest::writeFile(effects + "/" + kLauncher + "/effects.cfg", R"({"hit": {"Candidate": ["glow"], "Active": ["glow"]}})");
  lkvtest::writeFile(effects + "/Resources/glow/desc.cfg", R"({"Description": {"Name": "Glow"}})");

  const std::string fireFrame = R"({"gl_script": "current 7\n)" + kDrawFire + kDrawPicture + R"("}, {"sleep_ms": 250},)";
  const std::string plainFrame = R"({"gl_script": "current 7\n)" + kDrawPicture + R"("}, {"sleep_ms": 250},)";
  const std::string scenario = R"({
    "effects": {"glow": "current 7\nbind 2\nsubimage 0 8 8 16 8 rgba ubyte fill:ff00ffff\n)" + kDrawFire + kDrawPicture + R"("},
    "effect_stop": "current 7\nbind 2\nsubimage 0 8 8 16 8 rgba ubyte fill:1e2a3aff\n)" + kDrawPicture + R"(",
    "steps": [
      {"wait_file": ")" + data + R"(/setup"},
      {"gl_script": "context 7 com.android.launcher3 detect=1\nactive 0\nbind 1\nimage 0 4 4 rgba ubyte fill:)" + kFireFill + R"(\nbind 2\nimage 0 64 36 rgba ubyte fill:1e2a3aff\nbuffer 1 64 f32:-1,-1,0,0,1,-1,1,0,-1,1,0,1,1,1,1,1\narraybuffer 1\nattrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\nbuffer 2 12 u16:0,1,2,2,1,3\nelementbuffer 2\n)" + kDrawPicture + R"("},
      {"wait_file": ")" + data + R"(/fire"},
      )" + repeat(fireFrame, 16) + R"(
      {"wait_file": ")" + data + R"(/gone"},
      )" + repeat(plainFrame, 16) + R"(
      {"call": 47, "args": [100, "", ""]},
      {"wait_file": ")" + data + R"(/again"},
      )" + repeat(fireFrame, 8) + R"(
      {"sleep_ms": 10}
    ]})";
  ASSERT_NO_FATAL_FAILURE(p.start(scenario));
  auto details = [&] {
    std::string lines;
    for (const std::string& line : readLines(p.setup.logPath()))
      for (const char* tag : {" EFFECT ", " GCALL ", " IMGD ", "] E: ", "] W: "})
        if (line.find(tag) != std::string::npos) lines += line + "\n";
    return lines + lkvtest::readFile(p.guestLog);
  };
  // The launcher's effects are loaded and the guest told about them.
  ASSERT_TRUE(waitForCall(p.guestLog, std::string("5 ") + kLauncher + "|", 0, kWaitMs)) << details();
  // The guest's own frames start once the player runs with its renderer.
  lkvtest::writeFile(data + "/setup", "");

  // Before: the window shows texture 2 only.
  const QRgb base = qRgb(0x1e, 0x2a, 0x3a), magenta = qRgb(0xff, 0x00, 0xff);
  const QImage before = grabUntil(
      app, [&](const QImage& s) { return countExactly(s, qRgb(0xe9, 0x4f, 0x37)) == 0 && countExactly(s, base) > 20000; },
      kWaitMs);
  ASSERT_GT(countExactly(before, base), 20000) << details();
  EXPECT_EQ(countExactly(before, magenta), 0);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(before, "effect_before").empty());

  // The frames show the image: the event's effect is played and drawn.
  const size_t calls = effectCalls(p.guestLog).size();
  lkvtest::writeFile(data + "/fire", "");
  ASSERT_TRUE(waitForCall(p.guestLog, "1 glow|hit", calls, kWaitMs)) << details();
  const QImage playing = grabUntil(app, [&](const QImage& s) { return countExactly(s, magenta) > 400; }, kWaitMs);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(playing, "effect_playing").empty());
  EXPECT_GT(countExactly(playing, magenta), 400) << details();

  // The image is gone: the effect stops, once, and the picture is what it was.
  const size_t playingCalls = effectCalls(p.guestLog).size();
  lkvtest::writeFile(data + "/gone", "");
  ASSERT_TRUE(waitForCall(p.guestLog, "2 |", playingCalls, kWaitMs)) << details();
  // The guest's picture, where the render area is; the window's own parts may still be drawn in later.
  const QRect area = boundsOf(before, base);
  const QImage stopped = grabUntil(app, [&](const QImage& s) { return s.copy(area) == before.copy(area); }, kWaitMs);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(stopped, "effect_stopped").empty());
  EXPECT_TRUE(stopped.copy(area) == before.copy(area))
      << "the picture after the stop differs from the first: " << difference(stopped.copy(area), before.copy(area));
  EXPECT_EQ(countExactly(stopped, magenta), 0);

  // The guest's request 100 is answered with code 11.
  EXPECT_TRUE(waitForCall(p.guestLog, "11 |", playingCalls, kWaitMs)) << details();

  // Another player's account check: the account file, readable by its user only, and code 10.
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  ASSERT_TRUE(client);
  const size_t checkCalls = effectCalls(p.guestLog).size();
  plrUpdateEffectRpc(client.get(), "uid-e2e", "token-e2e");
  EXPECT_TRUE(waitForCall(p.guestLog, "10 uid-e2e|token-e2e", checkCalls, kWaitMs)) << details();
  const std::string account = data + "/Engine/UserData/SharedFolder/cs_user.cfg";
  struct stat st {};
  ASSERT_EQ(::stat(account.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(lkvtest::readFile(account)), json::parse(R"({"uid": "uid-e2e", "token": "token-e2e"})"));
  EXPECT_EQ(lkvtest::readFile(p.setup.logPath()).find("token-e2e"), std::string::npos) << "the token reached the log";

  // Shared data with id "0" for the launcher: its effects fall silent, though the image comes back.
  plrEffectGetShareDataRpc(client.get(), "0", kLauncher);
  ASSERT_TRUE(waitForText(p.setup.logPath(), std::string("[effectGetShareData] csid:0, pkg:") + kLauncher, kWaitMs));
  const size_t silentFrom = effectCalls(p.guestLog).size();
  lkvtest::writeFile(data + "/again", "");
  ASSERT_TRUE(waitForText(p.guestLog, R"({"kind":"done")", kWaitMs)) << details();
  const std::vector<std::string> after = effectCalls(p.guestLog);
  EXPECT_EQ(std::vector<std::string>(after.begin() + long(silentFrom), after.end()), std::vector<std::string>{})
      << details();
}

}  // namespace
