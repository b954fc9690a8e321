// Picture preparation and YUYV conversion: golden bytes of the colour conversion, slot sizes, and
// what the device makes of frames of another size, mirrored frames and a turned guest display.
#include <QImage>

#include <cstring>

#include "cam_test_util.h"

namespace {

using camtest::Yuv;

QImage solid(int width, int height, QRgb colour) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(QColor::fromRgba(colour));
  return image;
}

// Eight vertical bars as the synthetic camera paints them.
constexpr QRgb kBars[8] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00, 0xFFFF00FF, 0xFFFF0000, 0xFF0000FF, 0xFF000000};
QImage bars(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, kBars[x * 8 / width]);
  return image;
}

TEST(CamConvert, ColoursGiveLimitedRangeBt601Bytes) {
  struct Case {
    const char* name;
    QRgb rgb;
    Yuv yuv;
  };
  const Case cases[] = {
      {"white", 0xFFFFFFFF, {235, 128, 128}}, {"black", 0xFF000000, {16, 128, 128}},
      {"red", 0xFFFF0000, {81, 90, 240}},     {"green", 0xFF00FF00, {145, 54, 34}},
      {"blue", 0xFF0000FF, {41, 240, 110}},   {"yellow", 0xFFFFFF00, {210, 16, 146}},
      {"cyan", 0xFF00FFFF, {170, 166, 16}},   {"magenta", 0xFFFF00FF, {106, 202, 222}},
      {"grey", 0x80808080, {126, 128, 128}},  // alpha is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage image = solid(2, 1, c.rgb);
    uint8_t out[4] = {};
    camConvertToYuyv(image.constBits(), 2, 1, image.bytesPerLine(), out, false);
    EXPECT_EQ(out[0], c.yuv.y);
    EXPECT_EQ(out[1], c.yuv.u);
    EXPECT_EQ(out[2], c.yuv.y);
    EXPECT_EQ(out[3], c.yuv.v);
  }
}

TEST(CamConvert, PairTakesChromaFromItsFirstPixel) {
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, 0xFFFF0000);  // red
  image.setPixel(1, 0, 0xFF0000FF);  // blue
  uint8_t out[4] = {};
  camConvertToYuyv(image.constBits(), 2, 1, image.bytesPerLine(), out, false);
  const uint8_t expected[4] = {81, 90, 41, 240};
  EXPECT_EQ(0, std::memcmp(out, expected, 4));
}

TEST(CamConvert, OddWidthRowsStayInsideTheirBytesAndFlipReversesRows) {
  QImage image(3, 2, QImage::Format_ARGB32);
  image.fill(Qt::white);
  for (int x = 0; x < 3; ++x) image.setPixel(x, 1, 0xFF000000);
  uint8_t out[14];
  std::memset(out, 0xEE, sizeof out);
  camConvertToYuyv(image.constBits(), 3, 2, image.bytesPerLine(), out, false);
  const uint8_t straight[14] = {235, 128, 235, 128, 235, 128, 16, 128, 16, 128, 16, 128, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(out, straight, sizeof out));

  std::memset(out, 0xEE, sizeof out);
  camConvertToYuyv(image.constBits(), 3, 2, image.bytesPerLine(), out, true);
  const uint8_t flipped[14] = {16, 128, 16, 128, 16, 128, 235, 128, 235, 128, 235, 128, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(out, flipped, sizeof out));
}

TEST(CamConvert, SlotSizeIsWholePagesAndBothSlotsMustFit) {
  struct Case {
    uint32_t width, height, size;
  };
  const Case cases[] = {
      {640, 480, 614400},    // 150 pages exactly
      {1280, 720, 1843200},  // the largest: both slots fill the frame buffer
      {320, 241, 155648},    // 154240 bytes rounded up to 38 pages
      {1281, 720, 0},        {1920, 1080, 0}, {0, 480, 0}, {640, 0, 0},
      {0xFFFFFFFF, 2, 0},    // width x height must not wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(camSlotSize(c.width, c.height), c.size);
  }
}

TEST(CamPrepare, LargerFrameIsFittedToTheCaptureSize) {
  const QImage frame = bars(1920, 1080);
  const QImage out = camPrepareImage(frame, 640, 480, false, 0);
  ASSERT_EQ(out.size(), QSize(640, 480));
  for (int bar = 0; bar < 8; ++bar) EXPECT_EQ(out.pixel(bar * 80 + 40, 240), kBars[bar]) << bar;
}

TEST(CamPrepare, EmptyCaptureSizeGivesNoPicture) {
  const QImage frame = bars(640, 480);
  EXPECT_TRUE(camPrepareImage(frame, 0, 480, false, 1).isNull());
  EXPECT_TRUE(camPrepareImage(frame, 640, 0, false, 0).isNull());
  EXPECT_TRUE(camPrepareImage(QImage(), 640, 480, false, 0).isNull());
}

TEST(CamPrepare, MirrorSwapsLeftAndRight) {
  const QImage out = camPrepareImage(bars(640, 480), 640, 480, true, 0);
  for (int bar = 0; bar < 8; ++bar) EXPECT_EQ(out.pixel(bar * 80 + 40, 10), kBars[7 - bar]) << bar;
}

// The display turned to portrait: the centre 360x480 of a 640x480 picture (x 140..499) is turned a
// quarter counter-clockwise, so its right edge becomes the top, and stretched to 640x480. The bars
// become horizontal bands whose heights are their widths inside the crop times 480 / 360.
TEST(CamPrepare, PortraitDisplayCropsTheCentreTurnsAndStretches) {
  const QImage out = camPrepareImage(bars(640, 480), 640, 480, false, 1);
  ASSERT_EQ(out.size(), QSize(640, 480));
  struct Band {
    int first, last;  // rows well inside the band
    QRgb colour;
  };
  // Crop columns: yellow 140-159 (20), cyan 160-239, green 240-319, magenta 320-399, red 400-479,
  // blue 480-499 (20); blue is on top.
  const Band bands[] = {
      {0, 25, kBars[6]}, {28, 131, kBars[5]}, {135, 238, kBars[4]}, {242, 345, kBars[3]},
      {348, 451, kBars[2]}, {455, 479, kBars[1]},
  };
  for (const Band& b : bands)
    for (int y = b.first; y <= b.last; ++y)
      for (int x : {0, 320, 639}) ASSERT_EQ(out.pixel(x, y), b.colour) << "row " << y << " column " << x;
  // The white and black bars lie outside the crop.
  for (int y = 0; y < 480; ++y) {
    ASSERT_NE(out.pixel(100, y), kBars[0]);
    ASSERT_NE(out.pixel(100, y), kBars[7]);
  }
}

TEST(CamPrepare, PortraitCaptureSizeKeepsTheCropInsideThePicture) {
  // Height above width would ask for a crop wider than the picture; it is held to the picture.
  const QImage out = camPrepareImage(solid(480, 640, 0xFF00FF00), 480, 640, false, 3);
  ASSERT_EQ(out.size(), QSize(480, 640));
  EXPECT_EQ(out.pixel(0, 0), 0xFF00FF00u);
  EXPECT_EQ(out.pixel(479, 639), 0xFF00FF00u);
}

}  // namespace
