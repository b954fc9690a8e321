// Fuzz entry point of the GIF player: opening a file with its limits, seeks over the whole animation
// (forward, wrapping and back to the start) and the composition of every frame shown. Also compiled
// into test_tmap_fuzz_replay, which replays the seed corpus (corpus/gif) through it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace {

void checkCanvas(TmapGif& gif, TmapBitmap* canvas) {
  if (!canvas) return;
  if (!canvas->isValid() || canvas->width != uint32_t(gif.getWidth()) || canvas->height != uint32_t(gif.getHeight()))
    __builtin_trap();
  // Touch every pixel, so that the address sanitizer sees a canvas smaller than it claims.
  uint32_t sum = 0;
  for (size_t i = 0; i < canvas->pixelCount(); ++i) sum += canvas->data()[i];
  asm volatile("" : : "r"(sum));
}

}  // namespace

int tmapFuzzGif(const uint8_t* data, size_t size) {
  TmapGif gif;
  if (!gif.initFromBytes(std::string(reinterpret_cast<const char*>(data), size), "input")) return 0;
  const TmapGif::Info info = gif.getInfo();
  if (info.width > TmapGif::kMaxSide || info.height > TmapGif::kMaxSide || info.duration < 0) __builtin_trap();
  checkCanvas(gif, gif.currentFrame());
  // Frame by frame at 60 frames a second over one and a half runs of the animation (at most 600
  // steps), then jumps: the middle, past the end, and the start again.
  const int steps = std::min(600, info.duration / 16 * 3 / 2 + 2);
  for (int i = 0; i < steps; ++i)
    if (gif.advance(16667)) checkCanvas(gif, gif.currentFrame());
  for (uint32_t ms : {uint32_t(info.duration / 2), uint32_t(info.duration) + 7u, 0u, uint32_t(info.duration)}) {
    gif.seek(ms);
    checkCanvas(gif, gif.currentFrame());
    gif.seekNoWrap(ms);
  }
  for (int32_t i = -1; i < 3; ++i) {
    const TmapGif::Frame frame = gif.frameAt(i);
    if (frame.index >= 0 && frame.canvas->isValid()) checkCanvas(gif, frame.canvas);
  }
  return 0;
}

#ifndef LKV_TMAP_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tmapFuzzGif(data, size); }
#endif
