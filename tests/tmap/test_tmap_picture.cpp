// Still pictures into guest textures: size checks before decoding, channel conversion, resizing,
// the saved guest level and the mipmap rectangles, over a GL stand-in that keeps texture levels in memory.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>

#include "log_capture.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTex2D = 0x0DE1, kRgb = 0x1907, kRgba = 0x1908, kUByte = 0x1401;

// Texture levels of the stand-in GL: name -> level -> (width, channels, bytes).
struct Level {
  int width = 0;
  int channels = 0;
  std::vector<uint8_t> bytes;
};
struct FakeGl {
  std::map<uint32_t, std::map<int32_t, Level>> textures;
  uint32_t bound = 0;
  std::vector<uint32_t> binds;
  struct Upload { int32_t level, x, y, w, h; uint32_t format; };
  std::vector<Upload> uploads;
};
FakeGl* gl = nullptr;

TmapGlFunctions fakeFunctions() {
  TmapGlFunctions f{};
  f.glGetTexImage = [](uint32_t, int32_t level, uint32_t, uint32_t, void* pixels) {
    const Level& l = gl->textures[gl->bound][level];
    std::memcpy(pixels, l.bytes.data(), l.bytes.size());
  };
  f.glBindTexture = [](uint32_t, uint32_t name) {
    gl->bound = name;
    gl->binds.push_back(name);
  };
  f.glTexSubImage2D = [](uint32_t, int32_t level, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t format,
                         uint32_t, const void* pixels) {
    gl->uploads.push_back({level, x, y, w, h, format});
    Level& l = gl->textures[gl->bound][level];
    const int c = format == 0x1907 ? 3 : 4;
    ASSERT_EQ(c, l.channels);
    const auto* src = static_cast<const uint8_t*>(pixels);
    for (int row = 0; row < h; ++row)
      std::memcpy(&l.bytes[(size_t(y + row) * l.width + x) * c], src + size_t(row) * w * c, size_t(w) * c);
  };
  return f;
}

class TmapPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gl_ = FakeGl{};
    gl = &gl_;
    g_tmap.gl = fakeFunctions();
    dir_ = lkvtest::makeTempDir("pictures");
    tmapSetSharedFolder(lkvtest::sysRoot());  // the pictures lie below it, as the guest's do
  }
  void TearDown() override { gl = nullptr; }

  // A texture `name` with levels from `size` down, filled with 7, of `channels` bytes per pixel.
  TmapTexture makeTexture(uint32_t name, int size, int channels, int levels) {
    TmapTexture t;
    t.crc = 0x1234;
    t.target = kTex2D;
    t.width = t.height = t.levelWidth = t.levelHeight = size;
    t.format = channels == 3 ? kRgb : kRgba;
    t.type = kUByte;
    t.pixelSize = channels;
    for (int l = 0; l < levels; ++l) {
      const int s = std::max(1, size >> l);
      gl_.textures[name][l] = Level{s, channels, std::vector<uint8_t>(size_t(s) * s * channels, 7)};
      t.levelSizes[l] = {s, s};
      if (l > 0) t.otherLevels.insert(l);
    }
    return t;
  }
  // A w x h picture file whose pixel (x, y) is (x, y, 100, 200) cut to `channels`.
  std::string writePng(int w, int h, int channels, const std::string& file = "sprite.png") {
    std::vector<uint8_t> px(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t v[4] = {uint8_t(x), uint8_t(y), 100, 200};
        for (int k = 0; k < channels; ++k) px[(size_t(y) * w + x) * channels + k] = v[k];
      }
    const std::string path = dir_ + "/" + file;
    EXPECT_NE(stbi_write_png(path.c_str(), w, h, channels, px.data(), w * channels), 0);
    return path;
  }
  const uint8_t* pixel(uint32_t name, int level, int x, int y) {
    Level& l = gl_.textures[name][level];
    return &l.bytes[(size_t(y) * l.width + x) * l.channels];
  }
  static TmapSource source(int x, int y, int w, int h, int size) {
    TmapSource s;
    s.x = x, s.y = y, s.w = w, s.h = h, s.width = s.height = size;
    s.valid = true;
    return s;
  }

  FakeGl gl_;
  std::string dir_;
  TmapContext context_;
  TmapImage image_;
};

TEST_F(TmapPictureTest, ExactPictureLandsInTheRectangleAndTheGuestLevelIsSaved) {
  TmapTexture tex = makeTexture(5, 64, 4, 1);
  TmapSource src = source(8, 16, 32, 16, 64);
  ASSERT_TRUE(tmapLoadBitmap(&context_, &tex, &image_, &src, 5, writePng(32, 16, 4)));
  EXPECT_FALSE(src.pending);
  ASSERT_EQ(gl_.uploads.size(), 1u);
  EXPECT_EQ(gl_.uploads[0].format, kRgba);
  EXPECT_EQ(gl_.binds, (std::vector<uint32_t>{5, 0}));
  EXPECT_EQ(tex.savedPixels, std::vector<uint8_t>(64 * 64 * 4, 7));
  const uint8_t* p = pixel(5, 0, 8 + 3, 16 + 2);
  EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<uint8_t>{3, 2, 100, 200}));
  EXPECT_EQ(pixel(5, 0, 7, 16)[0], 7);   // left of the rectangle
  EXPECT_EQ(pixel(5, 0, 40, 16)[0], 7);  // right of it
  EXPECT_EQ(pixel(5, 0, 8, 32)[0], 7);   // below it
}

// A still picture counts in the player's running total while it is decoded: past it, it is refused
// with the one W line, and nothing stays counted after.
TEST_F(TmapPictureTest, AStillPicturePastTheRunningTotalIsRefused) {
  TmapTexture tex = makeTexture(5, 64, 4, 1);
  TmapSource src = source(0, 0, 32, 16, 64);
  const std::string path = writePng(32, 16, 4);
  tmapSetDecodedBytesLimit(32 * 16 * 4);  // less than the picture and its copies
  lkvtest::LogCapture log;
  EXPECT_FALSE(tmapLoadBitmap(&context_, &tex, &image_, &src, 5, path));
  EXPECT_TRUE(gl_.uploads.empty());
  EXPECT_EQ(log.count(XLOG_W, "past what the guest's pictures may hold"), 1);
  tmapSetDecodedBytesLimit(0);
  src.pending = true;
  EXPECT_TRUE(tmapLoadBitmap(&context_, &tex, &image_, &src, 5, path));
  EXPECT_EQ(gl_.uploads.size(), 1u);
  EXPECT_EQ(tmapDecodedBytes(), 0u);
}

TEST_F(TmapPictureTest, ChannelsAreConvertedToTheTexture) {
  struct Case { int pictureChannels, textureChannels; uint32_t format; std::vector<uint8_t> expect; };
  const Case cases[] = {{4, 3, kRgb, {1, 1, 100}}, {3, 4, kRgba, {1, 1, 100, 255}}, {3, 3, kRgb, {1, 1, 100}}};
  for (const Case& c : cases) {
    gl_ = FakeGl{};
    TmapTexture tex = makeTexture(9, 16, c.textureChannels, 1);
    TmapSource src = source(0, 0, 4, 4, 16);
    ASSERT_TRUE(tmapLoadBitmap(&context_, &tex, &image_, &src, 9, writePng(4, 4, c.pictureChannels)));
    ASSERT_EQ(gl_.uploads.size(), 1u);
    EXPECT_EQ(gl_.uploads[0].format, c.format);
    const uint8_t* p = pixel(9, 0, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.textureChannels), c.expect) << c.pictureChannels << "->" << c.textureChannels;
  }
}

TEST_F(TmapPictureTest, OneAndTwoChannelPicturesAreRefused) {
  for (int channels : {1, 2}) {
    TmapTexture tex = makeTexture(3, 16, 4, 1);
    TmapSource src = source(0, 0, 4, 4, 16);
    lkvtest::LogCapture log;
    EXPECT_FALSE(tmapLoadBitmap(&context_, &tex, &image_, &src, 3, writePng(4, 4, channels)));
    EXPECT_TRUE(log.contains(XLOG_E, "[tmapLoadBitmap] channels != 3 && channels != 4"));
    EXPECT_TRUE(gl_.uploads.empty());
    EXPECT_FALSE(src.pending);  // retried after the next load only
  }
}

TEST_F(TmapPictureTest, ResizedIntoTheRectangleAndEveryMipLevel) {
  TmapTexture tex = makeTexture(4, 64, 4, 6);
  tex.otherLevels = {1, 2, 3, 5};
  TmapSource src = source(8, 8, 32, 32, 64);
  lkvtest::LogCapture log;
  ASSERT_TRUE(tmapLoadBitmap(&context_, &tex, &image_, &src, 4, writePng(16, 16, 4)));
  struct R { int32_t level, x, y, w, h; };
  const R expect[] = {{0, 8, 8, 32, 32}, {1, 4, 4, 16, 16}, {2, 2, 2, 8, 8}, {3, 1, 1, 4, 4}, {5, 0, 0, 1, 1}};
  ASSERT_EQ(gl_.uploads.size(), std::size(expect));
  for (size_t i = 0; i < std::size(expect); ++i) {
    const auto& u = gl_.uploads[i];
    EXPECT_EQ((std::vector<int32_t>{u.level, u.x, u.y, u.w, u.h}),
              (std::vector<int32_t>{expect[i].level, expect[i].x, expect[i].y, expect[i].w, expect[i].h}));
  }
  EXPECT_TRUE(log.contains(XLOG_I, "tmapLoadMipmap: level:1, crc:4660, w:16, h:16"));
  // A linear 2x enlargement: the corners keep the picture's corner values, the inside is between.
  EXPECT_EQ(pixel(4, 0, 8, 8)[0], 0);
  EXPECT_EQ(pixel(4, 0, 8 + 31, 8)[0], 15);
  const uint8_t mid = pixel(4, 0, 8 + 15, 8)[0];
  EXPECT_TRUE(mid == 7 || mid == 8) << int(mid);
  EXPECT_EQ(pixel(4, 1, 4 + 15, 4)[0], 15);  // same size on level 1
}

TEST_F(TmapPictureTest, FlipTurnsThePictureUpsideDown) {
  TmapTexture tex = makeTexture(2, 8, 4, 1);
  TmapSource src = source(0, 0, 4, 4, 8);
  image_.flip = true;
  ASSERT_TRUE(tmapLoadBitmap(&context_, &tex, &image_, &src, 2, writePng(4, 4, 4)));
  EXPECT_EQ(pixel(2, 0, 0, 0)[1], 3);
  EXPECT_EQ(pixel(2, 0, 0, 3)[1], 0);
}

TEST_F(TmapPictureTest, PicturesAreCheckedBeforeDecoding) {
  const std::string big = dir_ + "/big.bin";
  { std::ofstream(big, std::ios::binary).seekp(kTmapMaxPictureFileBytes).put('x'); }
  // A PNG header claiming 5000 x 8 pixels: refused by the dimension limit before any pixel is decoded.
  const std::string wide = writePng(8, 8, 4, "wide.png");
  {
    std::string bytes = lkvtest::readFile(wide);
    bytes[16] = 0, bytes[17] = 0, bytes[18] = 0x13, bytes[19] = 0x88;  // IHDR width 5000
    lkvtest::writeFile(wide, bytes);
  }
  const std::string text = dir_ + "/text.png";
  lkvtest::writeFile(text, "P6\n4 4\n255\n" + std::string(48, 'x'));  // another format under a picture name
  // A 4x4 frame on a 4100x63235 logical screen: the GIF reader reports the frame and allocates the screen.
  const std::string tall = dir_ + "/tall.gif";
  lkvtest::writeFile(tall, lkvtest::readFile(std::string(LKV_TMAP_CORPUS_DIR) + "/pic/gif_tall_logical_screen"));
  // The picture's name is the guest's: a link, a second name of another file or a pipe (nobody
  // writes it) is never read.
  const std::string good = writePng(4, 4, 4, "good.png");
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/private.png", lkvtest::readFile(good));
  std::filesystem::create_symlink(good, dir_ + "/link.png");
  std::filesystem::create_hard_link(outside + "/private.png", dir_ + "/hard.png");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.png").c_str(), 0600), 0);
  struct Case { std::string path, reason; };
  const Case cases[] = {{big, "more than 33554432 bytes"},
                        {wide, "a canvas of 5000x8 pixels, at most 4096 a side"},
                        {tall, "picture refused before decoding: a canvas of 4100x63235 pixels"},
                        {text, "not a PNG, JPEG, BMP or GIF"},
                        {dir_ + "/missing", "cannot read"},
                        {dir_ + "/link.png", "a link"},
                        {dir_ + "/hard.png", "more than one name"},
                        {dir_ + "/pipe.png", "not a regular file"}};
  for (const Case& c : cases) {
    TmapPicture picture;
    std::string error;
    EXPECT_FALSE(tmapDecodePicture(c.path, false, &picture, &error)) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  TmapTexture tex = makeTexture(1, 16, 4, 1);
  TmapSource src = source(0, 0, 4, 4, 16);
  lkvtest::LogCapture log;
  EXPECT_FALSE(tmapLoadBitmap(&context_, &tex, &image_, &src, 1, wide));
  EXPECT_TRUE(log.contains(XLOG_E, "[tmapLoadBitmap] stbi_load [" + wide + "] failed"));
  EXPECT_TRUE(gl_.binds.empty());
}

// A PNG file of these chunks (type and data each), with the checksums.
std::string pngOf(const std::vector<std::pair<std::string, std::string>>& chunks) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string file = "\x89PNG\r\n\x1a\n";
  for (const auto& [type, data] : chunks) {
    const std::string typed = type + data;
    file += be32(uint32_t(data.size())) + typed +
            be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
  }
  return file;
}
std::string pngHeader(uint32_t w, uint32_t h, int depth, int colour) {
  std::string d{char(w >> 24), char(w >> 16), char(w >> 8), char(w), char(h >> 24), char(h >> 16), char(h >> 8), char(h)};
  return d + char(depth) + char(colour) + std::string(3, '\0');
}
std::string deflated(const std::string& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      uLong(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}
// The largest address space this process has had, and what it has now (bytes).
std::pair<uint64_t, uint64_t> addressSpacePeakAndSize() {
  std::ifstream in("/proc/self/status");
  uint64_t peak = 0, size = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmPeak:", 0) == 0) peak = std::stoull(line.substr(7)) << 10;
    if (line.rfind("VmSize:", 0) == 0) size = std::stoull(line.substr(7)) << 10;
  }
  return {peak, size};
}

// The decoder sizes its buffers from the lengths a file claims before it reads the data: a small file
// whose chunks claim more than it holds, or whose compressed pixel data could never unpack to the
// rows it claims, is refused before any large buffer is taken.
TEST_F(TmapPictureTest, ClaimsBeyondTheFileAreRefusedBeforeDecoding) {
  // 8 x 8 pixels whose pixel data claims 1,853,227,060 bytes, of which the file has 256.
  std::string pastEnd = pngOf({{"IHDR", pngHeader(8, 8, 8, 6)}});
  pastEnd += std::string("\x6e\x76\x00\x34IDAT", 8) + std::string(256, 'x');
  ASSERT_EQ(pastEnd.size(), 297u);
  // 4096 x 4096 pixels of 16-bit RGBA (128 MiB of rows) in a complete file of 20 bytes of pixel data.
  const std::string tooShort = pngOf({{"IHDR", pngHeader(4096, 4096, 16, 6)}, {"IDAT", deflated(std::string(5000, '\0'))},
                                      {"IEND", ""}});
  struct Case { std::string name, bytes, reason; };
  const Case cases[] = {
      {"past-end.png", pastEnd, "PNG chunk IDAT at byte 33 claims 1853227060 bytes where the file has 256 left"},
      {"too-short.png", tooShort, "cannot hold its 134221824 bytes of rows"}};
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    lkvtest::writeFile(path, c.bytes);
    const auto [peakBefore, sizeBefore] = addressSpacePeakAndSize();
    TmapPicture picture;
    std::string error;
    EXPECT_FALSE(tmapDecodePicture(path, false, &picture, &error)) << c.name;
    EXPECT_EQ(error.find(c.reason) != std::string::npos, true) << c.name << ": " << error;
    EXPECT_LE(addressSpacePeakAndSize().first, std::max(peakBefore, sizeBefore + (32u << 20))) << c.name;
  }
  // The most compressed pixel data there is (one colour, the strongest compression) still decodes.
  const std::string rows(2048 * (1 + 2048 * 4), '\0');  // each row: filter byte 0, then black pixels
  const std::string dense = pngOf({{"IHDR", pngHeader(2048, 2048, 8, 6)}, {"IDAT", deflated(rows)}, {"IEND", ""}});
  ASSERT_GT(rows.size() / dense.size(), 1000u);
  const std::string path = dir_ + "/dense.png";
  lkvtest::writeFile(path, dense);
  TmapPicture picture;
  std::string error;
  ASSERT_TRUE(tmapDecodePicture(path, false, &picture, &error)) << error;
  EXPECT_EQ(picture.pixels, std::vector<uint8_t>(2048 * 2048 * 4, 0));
}

TEST_F(TmapPictureTest, RectangleOutsideTheTextureIsNotDrawn) {
  TmapTexture tex = makeTexture(6, 16, 4, 1);
  TmapSource src = source(0, 0, 32, 32, 64);  // valid for the listed 64 x 64, not for this texture
  EXPECT_TRUE(tmapLoadBitmap(&context_, &tex, &image_, &src, 6, writePng(32, 32, 4)) == false);
  EXPECT_TRUE(gl_.uploads.empty());
}

TEST(TmapPixelSize, TableAndUnknownPair) {
  EXPECT_EQ(tmapComputePixelSize(0x1908, 0x1401), 4u);
  EXPECT_EQ(tmapComputePixelSize(0x1907, 0x1401), 3u);
  EXPECT_EQ(tmapComputePixelSize(0x1908, 0x8033), 2u);  // packed 4_4_4_4
  lkvtest::LogCapture log;
  EXPECT_EQ(tmapComputePixelSize(0x1234, 0x1401), 0u);
  EXPECT_EQ(log.at(XLOG_E), (std::vector<std::string>{"unknown format/type 0x1234 0x1401"}));
}

}  // namespace
