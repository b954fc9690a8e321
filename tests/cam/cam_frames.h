// What the guest reads from the camera device, checked the same way by the device's tests and the
// player's: YUYV colours and the picture a portrait guest gets from the synthetic colour bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camtest {

// YUYV check values of BT.601 limited range.
struct Yuv {
  int y, u, v;
};
inline constexpr Yuv kWhite{235, 128, 128};
inline constexpr Yuv kBlack{16, 128, 128};

// True when every pixel pair of the frame is (y, u, y, v).
inline bool isSolid(const uint8_t* frame, size_t bytes, Yuv c) {
  for (size_t i = 0; i + 3 < bytes; i += 4)
    if (frame[i] != c.y || frame[i + 1] != c.u || frame[i + 2] != c.y || frame[i + 3] != c.v) return false;
  return true;
}

// The first row of a 640 x 480 frame of the synthetic colour bars that a guest in portrait does not get
// as it should, -1 when every row is right. The 360 x 480 centre of the bars is turned counter-clockwise
// and scaled to the frame: horizontal bands, blue on top, bands of 80 crop columns 107 rows high and
// the 20-column edge bars 27 rows high (the rows where two bands meet are blends and not checked).
inline int portraitBarsMismatch(const std::vector<uint8_t>& frame) {
  if (frame.size() != 640u * 480u * 2u) return 0;
  const Yuv blue{41, 240, 110}, red{81, 90, 240}, magenta{106, 202, 222}, green{145, 54, 34}, cyan{170, 166, 16},
      yellow{210, 16, 146};
  const struct {
    int first, last;
    Yuv colour;
  } bands[] = {{0, 25, blue}, {28, 131, red}, {135, 238, magenta}, {242, 345, green}, {348, 451, cyan}, {455, 479, yellow}};
  for (const auto& b : bands)
    for (int y = b.first; y <= b.last; ++y)
      if (!isSolid(frame.data() + static_cast<size_t>(y) * 1280, 1280, b.colour)) return y;
  return -1;
}

}  // namespace camtest
