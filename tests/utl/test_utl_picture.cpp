// The canvas of a picture read from its header bytes, before any decoder allocates it.
#include <gtest/gtest.h>

#include <string>

#include "utl/utl_picture.h"

namespace utlpicturetest {

std::string headerBytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

// A GIF87a whose logical screen is 4100x63235 with a 4x4 frame: a reader that reports the frame still
// allocates the screen.
std::string tallScreenGif() {
  // Sizes are stored low byte first: 0x04, 0x10 is 4100 and 0x03, 0xF7 is 63235.
  return "GIF87a" + headerBytes({0x04, 0x10, 0x03, 0xF7, 0x80, 0, 0, 0, 0, 0, 0, 0, 0,  // screen, two colours
                           0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
}

TEST(UtlPicture, CanvasIsReadFromEveryFormatsHeader) {
  // Here the high byte comes first: 0, 0, 0x10, 0 is 4096.
  const std::string png = "\x89PNG\r\n\x1a\n" + headerBytes({0, 0, 0, 13}) + "IHDR" + headerBytes({0, 0, 0x10, 0, 0, 0, 0, 3});
  // The height stands before the width, 0x012C = 300 and then 0x00C8 = 200, and the reader has to
  // step over the APP segment by its length to get there.
  const std::string jpeg = headerBytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC2, 0, 11, 8, 0x01, 0x2C, 0x00, 0xC8});
  // A negative height marks rows from top to bottom: 0xFFFFFF38 is -200 and counts as 200.
  const std::string bmp = "BM" + std::string(12, '\0') + headerBytes({40, 0, 0, 0, 100, 0, 0, 0, 0x38, 0xFF, 0xFF, 0xFF});
  // The extended canvas is stored less one: 0x0FFF gives 4096 and 0x0F gives 16.
  const std::string webp = "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(8, '\0') + headerBytes({0xFF, 0x0F, 0, 0x0F, 0, 0});
  // The canvas has to cover a frame that reaches past the screen: offset 1 plus width 10000 gives
  // 10001, while the height stays 2.
  const std::string frameWider = "GIF89a" + headerBytes({2, 0, 2, 0, 0, 0, 0, 0x21, 0xF9, 4, 0, 0, 0, 0, 0,  // control
                                                    0x2C, 1, 0, 0, 0, 0x10, 0x27, 2, 0});
  // A 2x2 screen, a 2x2 frame with its data, then a frame 40000 rows down.
  const std::string secondFrameWider = "GIF89a" + headerBytes({2, 0, 2, 0, 0, 0, 0,  //
                                                               0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 2, 0x44, 0x01, 0,
                                                               0x2C, 1, 0, 0x3F, 0x9C, 2, 0, 1, 0, 0, 2, 0});
  // The SVG rows fix how the root is found: comments, instructions and the document type are
  // skipped, quoted values are not searched for attributes, and a view box steps in where the size
  // is absent or in percent. A size named twice is refused, not guessed.
  const struct {
    const char* what;
    std::string in;
    bool read;
    int64_t w, h;
  } cases[] = {
      {"GIF: the logical screen, not the frame", tallScreenGif(), true, 4100, 63235},
      {"GIF: a first frame past the screen, after an extension", frameWider, true, 10001, 2},
      {"GIF: the screen alone, no frame yet", "GIF89a" + headerBytes({3, 0, 5, 0, 0, 0, 0}), true, 3, 5},
      {"PNG: IHDR", png, true, 4096, 3},
      {"JPEG: the progressive frame after an APP segment", jpeg, true, 200, 300},
      {"BMP: rows top to bottom", bmp, true, 100, 200},
      {"WebP: the extended canvas", webp, true, 4096, 16},
      {"SVG: its width and height", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"\n width=\"48px\" height=\"32.5\">", true, 48, 33},
      {"SVG: its view box without a size", "<svg viewBox=\"0 0 100000 20\" xmlns=\"http://www.w3.org/2000/svg\">", true, 100000, 20},
      {"SVG: a size in percent, then its view box", "<svg width=\"100%\" height=\"100%\" viewBox=\"0,0,64,64\">", true, 64, 64},
      {"SVG without a size", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>", false, 0, 0},
      {"SVG: a small one in a comment before the real root",
       "<!-- <svg width=\"10\" height=\"10\"> -->\n<svg width=\"20000\" height=\"20000\">", true, 20000, 20000},
      {"SVG: past instructions and a document type whose subset holds a comment and \">\"",
       "<?xml version=\"1.0\"?><?style x?><!DOCTYPE svg [ <!ENTITY e \"a>b\"> <!-- <svg width='1' height='1'> --> ]>"
       "<svg width=\"9000\" height=\"3\">",
       true, 9000, 3},
      {"SVG: a value that holds another attribute's name and \">\"",
       "<svg id=\" width='1' height='1'>\" width=\"30000\" height=\"2\">", true, 30000, 2},
      {"SVG: another root", "<html><svg width=\"1\" height=\"1\"></svg></html>", false, 0, 0},
      {"SVG: a size named twice", "<svg width=\"1\" height=\"1\" width=\"50000\">", false, 0, 0},
      {"SVG: a comment never closed", "<!-- <svg width=\"1\" height=\"1\">", false, 0, 0},
      {"GIF: a later frame past the screen", secondFrameWider, true, 3, 40000},
      {"cut GIF", "GIF89a" + headerBytes({3, 0}), false, 0, 0},
      {"cut PNG", "\x89PNG\r\n\x1a\n" + headerBytes({0, 0, 0, 13}) + "IHDR", false, 0, 0},
      {"JPEG with a scan before its frame", headerBytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0, 0}), false, 0, 0},
      {"another format", "II*\0abcdefgh", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t w = -1, h = -1;
    EXPECT_EQ(utlPictureCanvas(c.in.data(), c.in.size(), &w, &h), c.read);
    // The rows that must not be read carry zeros as fillers, so sizes are compared only where a
    // read is expected.
    if (c.read) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h));
    }
  }
  std::string why;
  // Each call makes its own temporary; both live until the check has been evaluated, so the
  // pointer stays valid.
  EXPECT_FALSE(utlPictureCanvasFits(tallScreenGif().data(), tallScreenGif().size(), 4096, &why));
  EXPECT_EQ(why, "a canvas of 4100x63235 pixels, at most 4096 a side");
  // 4096 pixels wide is exactly the limit and still fits.
  EXPECT_TRUE(utlPictureCanvasFits(png.data(), png.size(), 4096, &why));
  EXPECT_FALSE(utlPictureCanvasFits(frameWider.data(), frameWider.size(), 4096, &why));
  // Width 0 is below the limit and still refused, so a canvas needs a lower bound as well as an
  // upper one.
  const std::string empty = "GIF89a" + headerBytes({0, 0, 5, 0, 0, 0, 0});
  EXPECT_FALSE(utlPictureCanvasFits(empty.data(), empty.size(), 4096, &why)) << "an empty canvas";
}

}  // namespace utlpicturetest
