// Animated GIFs: frame times, seeking on the frame interval, composition with disposal and
// transparency, hostile files, and the upload into a texture.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "log_capture.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "tmap_test_gif.h"

namespace {

// The GIFs of these tests lie below the test's system root, which stands for the guest's folder.
class SharedFolderAtTheRoot : public ::testing::Environment {
 public:
  void SetUp() override { tmapSetSharedFolder(lkvtest::sysRoot()); }
};
[[maybe_unused]] ::testing::Environment* const kSharedFolder =
    ::testing::AddGlobalTestEnvironment(new SharedFolderAtTheRoot);

using tmaptest::GifFrame;
using tmaptest::solid;

std::string writeGif(const std::string& name, int width, int height, const std::vector<GifFrame>& frames,
                     int background = 0) {
  const std::string path = lkvtest::makeTempDir("gif") + "/" + name;
  tmaptest::writeGifFile(path, width, height, frames, background);
  return path;
}

std::vector<uint8_t> rgba(TmapBitmap* b, uint32_t x, uint32_t y) {
  const auto* p = reinterpret_cast<const uint8_t*>(b->pixelAt(x, y));
  return {p[0], p[1], p[2], p[3]};
}
const std::vector<uint8_t> kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};

TEST(TmapGifTest, FrameTimesAndSeekingOnTheFrameInterval) {
  // 20 ms (shown 50), no graphic control (50), 100 ms: 200 ms in all.
  GifFrame plain = solid(3, -1);
  TmapGif gif;
  ASSERT_NE(gif.init(writeGif("a.gif", 2, 2, {solid(1, 2), plain, solid(2, 10)})), 0);
  EXPECT_EQ(gif.frameDelay(0), 50);
  EXPECT_EQ(gif.frameDelay(1), 50);
  EXPECT_EQ(gif.frameDelay(2), 100);
  EXPECT_EQ(gif.getDuration(), 200);
  EXPECT_EQ(gif.getWidth(), 2);
  // Position at the running sum of frame i still shows frame i.
  const std::pair<uint32_t, std::vector<uint8_t>> at[] = {{0, kRed}, {50, kRed}, {51, kBlue}, {100, kBlue},
                                                          {101, kGreen}, {200, kGreen}, {250, kRed}};
  for (const auto& [ms, colour] : at) {
    gif.seek(ms);
    TmapBitmap* frame = gif.currentFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(rgba(frame, 1, 1), colour) << ms;
  }
  // The first advance lands one millisecond before the interval; 1500 ms does not move.
  TmapGif fresh;
  ASSERT_NE(fresh.init(writeGif("b.gif", 2, 2, {solid(1, 2), solid(2, 2)})), 0);
  EXPECT_TRUE(fresh.advance(16000));
  EXPECT_EQ(fresh.getPosition(), 15u);
  EXPECT_EQ(rgba(fresh.currentFrame(), 0, 0), kRed);
  EXPECT_FALSE(fresh.advance(1500000));
  EXPECT_EQ(fresh.getPosition(), 15u);
  EXPECT_FALSE(fresh.advance(16000));  // 31 ms: still frame 0
  EXPECT_TRUE(fresh.advance(20000));   // 51 ms: frame 1
  EXPECT_EQ(rgba(fresh.currentFrame(), 0, 0), kGreen);
}

TEST(TmapGifTest, DisposalTransparencyAndClipping) {
  // Frame 0 fills red; frame 1 draws a blue 1x1 at (0,0) and is restored to background (2);
  // frame 2 has a transparent index over the whole screen except one green pixel; frame 3 sticks out.
  GifFrame f1 = solid(3, 5, 1, 1);
  f1.disposal = 2;
  GifFrame f2 = solid(7, 5, 2, 2);
  f2.transparent = 7;
  f2.raster[3] = 2;
  GifFrame f3 = solid(2, 5, 4, 4);
  f3.left = 1, f3.top = 1;
  TmapGif gif;
  ASSERT_NE(gif.init(writeGif("d.gif", 2, 2, {solid(1, 5), f1, f2, f3}, /*background*/ 4)), 0);
  gif.seek(75);  // frame 1
  EXPECT_EQ(rgba(gif.currentFrame(), 0, 0), kBlue);
  EXPECT_EQ(rgba(gif.currentFrame(), 1, 1), kRed);
  gif.seek(125);  // frame 2: frame 1's pixel went back to the background, the rest shows through
  TmapBitmap* frame = gif.currentFrame();
  EXPECT_EQ(rgba(frame, 0, 0), (std::vector<uint8_t>{40, 40, 40, 255}));
  EXPECT_EQ(rgba(frame, 1, 0), kRed);
  EXPECT_EQ(rgba(frame, 1, 1), kGreen);
  gif.seek(175);  // frame 3, clipped to the 2x2 screen
  EXPECT_EQ(rgba(gif.currentFrame(), 1, 1), kGreen);
  EXPECT_EQ(rgba(gif.currentFrame(), 0, 1), kRed);
}

TEST(TmapGifTest, HostileFilesAreHandled) {
  lkvtest::LogCapture log;
  // A huge logical screen is refused before any frame is decoded.
  TmapGif huge;
  EXPECT_EQ(huge.init(writeGif("huge.gif", 60000, 60000, {solid(1, 5)})), 0);
  EXPECT_TRUE(log.contains(XLOG_E, "init DGifOpenFileName "));
  EXPECT_EQ(huge.currentFrame(), nullptr);
  // A large screen with many small frames would compose the whole canvas at every frame: 4096 x 4096
  // pixels may have 16 frames, not 17.
  std::vector<GifFrame> frames(16, solid(1, 5, 1, 1));
  for (GifFrame& f : frames) f.disposal = 3;
  EXPECT_NE(TmapGif().init(writeGif("many16.gif", 4096, 4096, frames)), 0);
  frames.push_back(frames.back());
  EXPECT_EQ(TmapGif().init(writeGif("many17.gif", 4096, 4096, frames)), 0);
  // No frames: the file is refused; the player has no time, never advances and has no canvas.
  TmapGif empty;
  EXPECT_EQ(empty.init(writeGif("empty.gif", 4, 4, {})), 0);
  EXPECT_EQ(empty.getDuration(), 0);
  EXPECT_FALSE(empty.advance(16000));
  EXPECT_FALSE(empty.advance(16000));
  EXPECT_EQ(empty.currentFrame(), nullptr);
  EXPECT_EQ(empty.frameAt(0).index, -1);
  // An index past a 4-colour table: the 8-colour file's table is cut to 4 entries after encoding.
  std::string bytes = lkvtest::readFile(writeGif("index.gif", 2, 2, {solid(1, 5), solid(6, 5)}));
  bytes[10] = char((bytes[10] & ~7) | 1);
  bytes.erase(13 + 12, 12);
  const std::string cut = lkvtest::makeTempDir("cut") + "/index.gif";
  lkvtest::writeFile(cut, bytes);
  TmapGif index;
  ASSERT_NE(index.init(cut), 0);
  index.seek(60);
  ASSERT_NE(index.currentFrame(), nullptr);
  EXPECT_EQ(rgba(index.currentFrame(), 0, 0), kRed);  // left as frame 0 drew it
  EXPECT_EQ(TmapGif().init("/nonexistent.gif"), 0);
  // The name is the guest's: a link to a GIF, or a second name of one, is not opened.
  std::filesystem::create_symlink(cut, cut + ".link.gif");
  std::filesystem::create_hard_link(cut, cut + ".hard.gif");
  log.clear();
  EXPECT_EQ(TmapGif().init(cut + ".link.gif"), 0);
  EXPECT_EQ(TmapGif().init(cut + ".hard.gif"), 0);
  EXPECT_TRUE(log.contains(XLOG_E, "init DGifOpenFileName " + cut + ".link.gif failed: a link"));
  EXPECT_TRUE(log.contains(XLOG_E, "more than one name"));
}

// A frame of 4096 x 4096 pixels whose compressed data is two bytes: its 16 MiB raster is never taken.
TEST(TmapGifTest, AFrameWhoseDataCannotFillItIsRefusedBeforeItsRaster) {
  lkvtest::LogCapture log;
  const std::string screen("GIF89a\x00\x10\x00\x10\x00\x00\x00", 13);
  const std::string frame("\x2c\0\0\0\0\x00\x10\x00\x10\x80" "\0\0\0\xff\xff\xff" "\x02\x02\x44\x01\x00", 21);
  const std::string path = lkvtest::makeTempDir("short") + "/frame.gif";
  lkvtest::writeFile(path, screen + frame + "\x3b");
  auto addressSpace = [](const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) << 10;
    return 0ull;
  };
  const unsigned long long peakBefore = addressSpace("VmPeak:"), sizeBefore = addressSpace("VmSize:");
  EXPECT_EQ(TmapGif().init(path), 0);
  EXPECT_TRUE(log.contains(XLOG_E, "init: frame 0 of " + path + " (4096x4096) has 2 bytes of data, too few for its pixels"));
  EXPECT_LE(addressSpace("VmPeak:"), std::max(peakBefore, sizeBefore + (8ull << 20)));
}

TEST(TmapGifTest, TwoGifsKeepTheirOwnBackgrounds) {
  // Frame 0 of each is transparent everywhere: the canvas shows the player's own fill colour.
  GifFrame clear = solid(7, 5);
  clear.transparent = 7;
  TmapGif first, second;
  ASSERT_NE(first.init(writeGif("bg1.gif", 2, 2, {solid(1, 5)}, 2)), 0);
  ASSERT_NE(second.init(writeGif("bg2.gif", 2, 2, {clear}, 3)), 0);
  ASSERT_NE(first.currentFrame(), nullptr);
  ASSERT_NE(second.currentFrame(), nullptr);
  EXPECT_EQ(rgba(first.currentFrame(), 0, 0), kRed);
  // The second GIF's first frame is transparent: it keeps its own (empty) fill, not the first's green.
  EXPECT_EQ(rgba(second.currentFrame(), 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(TmapGifTest, FramesAreUploadedIntoTheTextureWhenTheyChange) {
  struct Upload { int32_t x, y, w, h; uint32_t format; std::vector<uint8_t> first; };
  static std::vector<Upload> uploads;
  static std::vector<uint8_t> level(8 * 8 * 3, 9);
  uploads.clear();
  g_tmap.gl.glGetTexImage = [](uint32_t, int32_t, uint32_t, uint32_t, void* p) { std::memcpy(p, level.data(), level.size()); };
  g_tmap.gl.glBindTexture = [](uint32_t, uint32_t) {};
  g_tmap.gl.glTexSubImage2D = [](uint32_t, int32_t, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t format,
                                 uint32_t, const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    uploads.push_back({x, y, w, h, format, {b, b + 4}});
  };
  TmapTexture tex;
  tex.target = 0x0DE1;
  tex.levelWidth = tex.levelHeight = tex.width = tex.height = 8;
  tex.format = 0x1907;
  tex.type = 0x1401;
  tex.pixelSize = 3;
  TmapSource src;
  src.x = 2, src.y = 2, src.w = 4, src.h = 4, src.width = src.height = 8, src.valid = true;
  TmapImage image;
  image.flip = true;
  TmapContext context;
  context.frameIntervalUs = 16000;
  const std::string path = writeGif("up.gif", 2, 2, {solid(1, 5), solid(2, 5)});
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));
  EXPECT_EQ(image.gifState, 1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].format, 0x1907u);  // RGB texture: alpha dropped, resized to 4x4
  EXPECT_EQ(uploads[0].first, (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(tex.savedPixels, level);
  EXPECT_TRUE(src.pending);
  context.lastFrameUs += 16000;
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));  // 31 ms: same frame, no upload
  EXPECT_EQ(uploads.size(), 1u);
  context.frameIntervalUs = 30000;  // 61 ms: frame 1
  context.lastFrameUs += 30000;
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].first, (std::vector<uint8_t>{0, 255, 0, 0}));
  // A GIF that cannot be opened is not tried again while it stays as it is.
  TmapImage broken;
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &broken, &src, 1, "/nonexistent.gif"));
  EXPECT_EQ(broken.gifState, 2);
}

// A 1x1 screen announcing one 40000x40000 frame: decoding it would take gigabytes.
std::string oversizedFrameGif() {
  const uint8_t bytes[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 0, 0,
                           0x2C, 0, 0, 0, 0, 0x40, 0x9C, 0x40, 0x9C, 0, 2, 1, 0x2C, 0, 0x3B};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(TmapGifTest, AnOversizedFrameIsRefusedBeforeItsRasterAndNotTriedAgainUntilTheFileChanges) {
  lkvtest::LogCapture log;
  const std::string path = lkvtest::makeTempDir("big") + "/frame.gif";
  lkvtest::writeFile(path, oversizedFrameGif());
  const auto start = std::chrono::steady_clock::now();
  TmapGif gif;
  EXPECT_EQ(gif.init(path), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // generous: it takes microseconds
  EXPECT_TRUE(log.contains(XLOG_E, "init: frame 0 of " + path + " (40000x40000 at 0,0 on a 1x1 screen) is past the limits"));

  // On the renderer's frames: refused once, then left alone while the file stays as it is.
  g_tmap.gl.glBindTexture = [](uint32_t, uint32_t) {};
  g_tmap.gl.glGetTexImage = [](uint32_t, int32_t, uint32_t, uint32_t, void*) {};
  static int uploads = 0;
  g_tmap.gl.glTexSubImage2D = [](uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                                 const void*) { ++uploads; };
  TmapTexture tex;
  tex.target = 0x0DE1;
  tex.levelWidth = tex.levelHeight = tex.width = tex.height = 2;
  tex.pixelSize = 4;
  TmapSource src;
  src.w = src.h = src.width = src.height = 2, src.valid = true;
  TmapContext context;
  context.frameIntervalUs = 16000;
  TmapImage image;
  log.clear();
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));
  EXPECT_EQ(image.gifState, 2);
  EXPECT_EQ(log.count(XLOG_E, "refused, not tried again until it changes"), 1);
  EXPECT_EQ(log.count(XLOG_E, "is past the limits"), 1);
  // A good picture in its place is opened and shown.
  tmaptest::writeGifFile(path, 2, 2, {solid(1, 5)});
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));
  EXPECT_EQ(image.gifState, 1);
  EXPECT_EQ(uploads, 1);
}

TEST(TmapGifTest, ALargeGifIsDecodedOffTheRenderersFrames) {
  g_tmap.gl.glBindTexture = [](uint32_t, uint32_t) {};
  g_tmap.gl.glGetTexImage = [](uint32_t, int32_t, uint32_t, uint32_t, void*) {};
  static int uploads = 0;
  g_tmap.gl.glTexSubImage2D = [](uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                                 const void*) { ++uploads; };
  // 2048 x 1024 pixels: more than the renderer thread decodes in its frame.
  const std::string path = writeGif("large.gif", 2048, 1024, {solid(2, 5, 2048, 1024)});
  TmapTexture tex;
  tex.target = 0x0DE1;
  tex.levelWidth = tex.width = 2048;
  tex.levelHeight = tex.height = 1024;
  tex.pixelSize = 4;
  TmapSource src;
  src.w = src.width = 2048, src.h = src.height = 1024, src.valid = true;
  TmapContext context;
  context.frameIntervalUs = 16000;
  TmapImage image;
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));
  EXPECT_EQ(image.gifState, 3);
  EXPECT_EQ(uploads, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (image.gifState == 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(tmapUpdateGif(&context, &tex, &image, &src, 1, path));
  }
  EXPECT_EQ(image.gifState, 1);
  EXPECT_EQ(uploads, 1);
}

// Many images of one GIF file: it is decoded once, its memory counted once, and it plays one step per
// renderer frame however many images show it; every image's texture gets each new frame.
TEST(TmapGifTest, ImagesOfOneFileShareOneDecodedCopyThatPlaysOncePerFrame) {
  static std::vector<uint32_t> uploadedTo;
  static uint32_t bound = 0;
  uploadedTo.clear();
  g_tmap.gl.glBindTexture = [](uint32_t, uint32_t name) { bound = name; };
  g_tmap.gl.glGetTexImage = [](uint32_t, int32_t, uint32_t, uint32_t, void*) {};
  g_tmap.gl.glTexSubImage2D = [](uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                                 const void*) { uploadedTo.push_back(bound); };
  ASSERT_EQ(tmapDecodedBytes(), 0u);
  const std::string path = writeGif("shared.gif", 64, 64, {solid(1, 5, 64, 64), solid(2, 5, 64, 64)});
  constexpr int kImages = 24;
  TmapTexture tex;
  tex.target = 0x0DE1;
  tex.levelWidth = tex.levelHeight = tex.width = tex.height = 64;
  tex.pixelSize = 4;
  TmapContext context;
  context.frameIntervalUs = 16000;
  {
    std::vector<TmapImage> images(kImages);
    std::vector<TmapSource> sources(kImages);
    for (TmapSource& src : sources) src.w = src.h = src.width = src.height = 64, src.valid = true;
    for (int k = 0; k < kImages; ++k) EXPECT_TRUE(tmapUpdateGif(&context, &tex, &images[k], &sources[k], k + 1, path));
    const uint64_t one = tmapDecodedBytes();
    EXPECT_GT(one, 2u * 64 * 64 * 4) << "its two canvases at least";
    EXPECT_LT(one, 3u * 64 * 64 * 4) << "counted once, not once per image";
    for (int k = 1; k < kImages; ++k) EXPECT_EQ(images[k].gifFile, images[0].gifFile);
    EXPECT_EQ(uploadedTo.size(), size_t(kImages)) << "each texture gets the first frame";
    // Frame after frame: 16 ms each, so the second picture (at 50 ms) comes on the fourth frame, once for
    // every image, although each image's call would have advanced a picture of its own.
    uploadedTo.clear();
    for (int frame = 0; frame < 3; ++frame) {
      context.lastFrameUs += 16000;
      for (int k = 0; k < kImages; ++k) EXPECT_TRUE(tmapUpdateGif(&context, &tex, &images[k], &sources[k], k + 1, path));
    }
    EXPECT_EQ(uploadedTo.size(), size_t(kImages));
  }
  EXPECT_EQ(tmapDecodedBytes(), 0u) << "given back with the last image";
}

// The decoded GIFs of a player come from one total: a file past it is refused with one W line, the
// others keep playing, and what a file held is given back when its images go.
TEST(TmapGifTest, AFilePastTheRunningTotalIsRefusedWithOneWarning) {
  g_tmap.gl.glBindTexture = [](uint32_t, uint32_t) {};
  g_tmap.gl.glGetTexImage = [](uint32_t, int32_t, uint32_t, uint32_t, void*) {};
  g_tmap.gl.glTexSubImage2D = [](uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                                 const void*) {};
  ASSERT_EQ(tmapDecodedBytes(), 0u);
  tmapSetDecodedBytesLimit(3 * 256 * 256 * 4);  // room for one 256x256 GIF (two canvases), not two
  lkvtest::LogCapture log;
  const std::string first = writeGif("first.gif", 256, 256, {solid(1, 5, 256, 256)});
  const std::string second = writeGif("second.gif", 256, 256, {solid(2, 5, 256, 256)});
  const std::string third = writeGif("third.gif", 256, 256, {solid(3, 5, 256, 256)});
  TmapTexture tex;
  tex.target = 0x0DE1;
  tex.levelWidth = tex.levelHeight = tex.width = tex.height = 256;
  tex.pixelSize = 4;
  TmapSource src;
  src.w = src.h = src.width = src.height = 256, src.valid = true;
  TmapContext context;
  context.frameIntervalUs = 16000;
  {
    TmapImage a, b, c, b2;
    EXPECT_TRUE(tmapUpdateGif(&context, &tex, &a, &src, 1, first));
    EXPECT_EQ(a.gifState, 1);
    EXPECT_TRUE(tmapUpdateGif(&context, &tex, &b, &src, 2, second));
    EXPECT_TRUE(tmapUpdateGif(&context, &tex, &c, &src, 3, third));
    EXPECT_TRUE(tmapUpdateGif(&context, &tex, &b2, &src, 4, second));
    EXPECT_EQ(b.gifState, 2);
    EXPECT_EQ(c.gifState, 2);
    EXPECT_EQ(b2.gifState, 2);
    EXPECT_EQ(log.count(XLOG_W, "past what the guest's pictures may hold"), 1);
    EXPECT_LE(tmapDecodedBytes(), 3u * 256 * 256 * 4);
  }
  EXPECT_EQ(tmapDecodedBytes(), 0u);
  // Room again: a file fits, and the next refusal is told again.
  TmapImage d, e;
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &d, &src, 1, second));
  EXPECT_EQ(d.gifState, 1);
  EXPECT_TRUE(tmapUpdateGif(&context, &tex, &e, &src, 2, third));
  EXPECT_EQ(e.gifState, 2);
  EXPECT_EQ(log.count(XLOG_W, "past what the guest's pictures may hold"), 2);
  tmapSetDecodedBytesLimit(0);
}

}  // namespace
