// The renderer's colour filter: golden pixels for each parameter alone, mode 0 as identity, and sets
// changed from another thread while pictures are filtered (whole sets only).
#include <atomic>
#include <limits>
#include <thread>

#include "gr_fixture.h"

namespace grtest {
namespace {

struct Filter {
  GrApi api{};
  RndApplyColorFilterFn apply = nullptr;

  Filter() {
    xplSetInstallDir(lkvtest::installDir());
    Xlib lib("KV-Opengl-Native.dll");
    auto init = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
    apply = reinterpret_cast<RndApplyColorFilterFn>(lib.resolve("rndApplyColorFilter"));
    EXPECT_NE(init, nullptr);
    EXPECT_NE(apply, nullptr);
    if (init) init(&api, nullptr, nullptr, nullptr);
  }
  // Mode and all eight parameters at their defaults except `name`, as the player hands them over.
  void set(int32_t mode, const std::string& name = "", float value = 0) {
    api.setColorFilterMode(mode);
    const std::pair<const char*, float> defaults[] = {{"blue", 1},     {"brightness", 0}, {"contrast", 1},
                                                      {"green", 1},    {"hueAdjustment", 0}, {"red", 1},
                                                      {"saturation", 1}, {"tint", 0}};
    for (const auto& [n, v] : defaults) api.setColorFilterParam(n, n == name ? value : v);
  }
  std::vector<uint32_t> run(std::vector<uint32_t> pixels) {
    apply(pixels.data(), pixels.size());
    return pixels;
  }
};

// Half-transparent (200, 100, 50), black, white, and two more to reach the tail after four pixels.
const std::vector<uint32_t> kInput = {0x80C86432, 0xFF000000, 0xFFFFFFFF, 0x00C86432, 0x12C86432};

TEST(GrFilter, EachParameterAloneGivesItsGoldenPixels) {
  Filter f;
  struct Case {
    const char* name;
    float value;
    uint32_t c, black, white;  // the results for (200, 100, 50), black and white
  };
  const Case cases[] = {
      {"red", 0, 0x00006432, 0x000000, 0x00FFFF},
      {"brightness", 0.1f, 0x00E27E4C, 0x1A1A1A, 0xFFFFFF},         // + 25.5
      {"contrast", 2, 0x00FF4900, 0x000000, 0xFFFFFF},              // 2 c - 127.5
      {"saturation", 0, 0x007C7C7C, 0x000000, 0xFFFFFF},            // luma 124.2
      {"hueAdjustment", 0.5f, 0x002185B7, 0x000000, 0xFFFFFF},      // 2/3 (r + g + b) - c
      {"tint", 0.2f, 0x00E2314C, 0x1A001A, 0xFFCCFF},               // + (25.5, -51, 25.5)
      // Levels far beyond the integer range on either side, and a NaN (the passes convert such levels
      // to the lowest integer): bounded to 255 and 0, the NaN to 0.
      {"contrast", 1e12f, 0x00FF0000, 0x000000, 0xFFFFFF},
      {"brightness", 1e10f, 0x00FFFFFF, 0xFFFFFF, 0xFFFFFF},
      {"brightness", -1e10f, 0x00000000, 0x000000, 0x000000},
      {"brightness", std::numeric_limits<float>::quiet_NaN(), 0x00000000, 0x000000, 0x000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.set(1, c.name, c.value);
    const std::vector<uint32_t> out = f.run(kInput);
    EXPECT_EQ(out[0], 0x80000000 | c.c);
    EXPECT_EQ(out[1], 0xFF000000 | c.black);
    EXPECT_EQ(out[2], 0xFF000000 | c.white);
    // Alpha kept, the tail beyond the last group of four filtered alike.
    EXPECT_EQ(out[3], c.c);
    EXPECT_EQ(out[4], 0x12000000 | c.c);
    // A picture long enough for every lane of the widest registers (the input 13 times, 65 pixels):
    // each pixel as in the short picture, whichever lane it went through.
    std::vector<uint32_t> longInput;
    for (int k = 0; k < 13; ++k) longInput.insert(longInput.end(), kInput.begin(), kInput.end());
    const std::vector<uint32_t> longOut = f.run(longInput);
    for (size_t k = 0; k < longOut.size(); ++k) EXPECT_EQ(longOut[k], out[k % kInput.size()]) << "pixel " << k;
  }
  // Mode 0 paints the picture as it is, whatever the parameters; the default set of another mode too.
  f.set(0, "red", 0);
  EXPECT_EQ(f.run(kInput), kInput);
  f.set(7);
  EXPECT_EQ(f.run(kInput), kInput);
}

TEST(GrFilter, APartialSetIsNotTakenAndALoneParameterIs) {
  Filter f;
  f.set(1, "red", 0);
  // A new mode whose parameters have not all come: the previous set stays in use.
  f.api.setColorFilterMode(0);
  f.api.setColorFilterParam("red", 1);
  EXPECT_EQ(f.run({0xFFC86432}), std::vector<uint32_t>{0xFF006432});
  for (const char* n : {"blue", "brightness", "contrast", "green", "hueAdjustment", "saturation", "tint"})
    f.api.setColorFilterParam(n, n == std::string("blue") ? 1.0f : n == std::string("contrast") ? 1.0f : 0.0f);
  EXPECT_EQ(f.run({0xFFC86432}), std::vector<uint32_t>{0xFFC86432});
  // Outside a new set a parameter applies at once; unknown names change nothing.
  f.set(1);
  f.api.setColorFilterParam("green", 0);
  f.api.setColorFilterParam("gamma", 3);
  EXPECT_EQ(f.run({0xFFC86432}), std::vector<uint32_t>{0xFFC80032});
}

// One thread hands over whole sets (red off, then green off) while another filters: every result is
// one set's, never a mix of two.
TEST(GrFilter, SetsChangedWhileFilteringArriveWhole) {
  Filter f;
  f.set(1, "red", 0);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int k = 0; k < 2000; ++k) f.set(1, k % 2 ? "red" : "green", 0);
    stop = true;
  });
  std::vector<uint32_t> picture(4096, 0xFFC86432);
  int runs = 0, bad = 0;
  while (!stop.load() || runs == 0) {
    std::vector<uint32_t> out = f.run(picture);
    ++runs;
    for (uint32_t p : out) bad += p != 0xFF006432 && p != 0xFFC80032;
  }
  changer.join();
  EXPECT_EQ(bad, 0) << runs << " runs";
}

}  // namespace
}  // namespace grtest
