// The renderer's colour filter on a 1920 x 1080 picture: a copy followed by the filter pass (all eight
// parameters away from their defaults, and mode 0) against the plain copy of the same pixels, as rows
// and as ratios measured in interleaved rounds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "gr/gr.h"
#include "renderer/renderer.h"
#include "xpl/xpl.h"

namespace {

constexpr size_t kPixels = 1920 * 1080;

struct Renderer {
  GrApi api{};
  RndApplyColorFilterFn apply = nullptr;
};

Renderer& renderer() {
  static Renderer* r = [] {
    auto* r = new Renderer;
    xplSetInstallDir(BENCH_INSTALL_DIR);
    static Xlib lib("KV-Opengl-Native.dll");
    auto init = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
    r->apply = reinterpret_cast<RndApplyColorFilterFn>(lib.resolve("rndApplyColorFilter"));
    if (!init || !r->apply) bench::failAndExit("colour filter", "the renderer stand-in did not load");
    init(&r->api, nullptr, nullptr, nullptr);
    return r;
  }();
  return *r;
}

void setFilter(int32_t mode) {
  GrApi& api = renderer().api;
  api.setColorFilterMode(mode);
  const std::pair<const char*, float> params[] = {{"blue", 0.9f},        {"brightness", 0.05f}, {"contrast", 1.2f},
                                                  {"green", 1.1f},       {"hueAdjustment", 0.1f}, {"red", 0.8f},
                                                  {"saturation", 1.3f},  {"tint", 0.05f}};
  for (const auto& [name, value] : params) api.setColorFilterParam(name, value);
}

std::vector<uint32_t> frame() {
  std::vector<uint32_t> f(kPixels);
  for (size_t k = 0; k < kPixels; ++k) f[k] = 0xFF000000u | static_cast<uint32_t>(k * 2654435761u >> 8);
  return f;
}

void run(benchmark::State& state, bool filter) {
  const std::vector<uint32_t> source = frame();
  std::vector<uint32_t> picture(kPixels);
  for (auto _ : state) {
    std::memcpy(picture.data(), source.data(), kPixels * sizeof(uint32_t));
    if (filter) renderer().apply(picture.data(), picture.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels * 4));
}

void BM_PlainCopy(benchmark::State& state) { run(state, false); }
BENCH_ROW(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

void BM_CopyAndFilterAllParameters(benchmark::State& state) {
  setFilter(1);
  run(state, true);
}
BENCH_ROW(BM_CopyAndFilterAllParameters)->Unit(benchmark::kMicrosecond);

void BM_CopyAndFilterMode0(benchmark::State& state) {
  setFilter(0);
  run(state, true);
}
BENCH_ROW(BM_CopyAndFilterMode0)->Unit(benchmark::kMicrosecond);

}  // namespace

// The filter runs on every frame the renderer shows, after the frame's pixels were copied out. Its
// floor is a plain copy of the same 1920 x 1080 pixels, timed in interleaved rounds beside it: the pass
// reads and writes every pixel once more, like a second copy, and its few multiplications per channel
// run in vector registers beside the memory traffic; so the copy and the pass together are held to at
// most 3 copies (the pass to at most two), and with mode 0, where the pass leaves the pixels alone, to
// at most 1.2 copies.
int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  const std::vector<uint32_t> source = frame();
  std::vector<uint32_t> picture(kPixels);
  auto copy = [&] {
    std::memcpy(picture.data(), source.data(), kPixels * sizeof(uint32_t));
    benchmark::ClobberMemory();
  };
  auto copyAndFilter = [&] {
    std::memcpy(picture.data(), source.data(), kPixels * sizeof(uint32_t));
    renderer().apply(picture.data(), picture.size());
    benchmark::ClobberMemory();
  };
  setFilter(1);
  bench::printRatioAim("copy and filter of a 1920x1080 frame, all parameters / the copy alone",
                       bench::pairedRatio(copyAndFilter, copy, 4, 21, 301, 10), bench::Aim::AtMost, 3);
  setFilter(0);
  bench::printRatioAim("copy and filter of a 1920x1080 frame, mode 0 / the copy alone",
                       bench::pairedRatio(copyAndFilter, copy, 4, 21, 301, 10), bench::Aim::AtMost, 1.2);
  return bench::exitStatus();
}
