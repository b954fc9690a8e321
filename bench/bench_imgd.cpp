// Image detection's costs on the renderer thread: a draw call in a plain frame against an empty
// indirect call, and the texture CRC against zlib's crc32 and a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "imgd/imgd.h"

namespace {

__attribute__((noinline)) void emptyDraw(uint64_t, uint32_t, int32_t, uint32_t, const void*) { benchmark::ClobberMemory(); }

ImgdCallbacks& table() {
  static ImgdCallbacks t = [] {
    ImgdCallbacks c{};
    imgdFillCallbacks(&c);
    c.onContextCreated(1, 1);  // a detecting context between detection frames
    return c;
  }();
  return t;
}

void BM_PlainFrameDrawHook(benchmark::State& state) {
  ImgdCallbacks& t = table();
  for (auto _ : state) t.onDrawElements(1, 4, 6, 0x1403, nullptr);
}
BENCHMARK(BM_PlainFrameDrawHook);

void BM_EmptyIndirectCall(benchmark::State& state) {
  void (*volatile fn)(uint64_t, uint32_t, int32_t, uint32_t, const void*) = emptyDraw;
  for (auto _ : state) fn(1, 4, 6, 0x1403, nullptr);
}
BENCHMARK(BM_EmptyIndirectCall);

const std::vector<uint8_t>& bytes() {
  static std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(16u << 20);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k * 131 + (k >> 9));
    return v;
  }();
  return b;
}

void BM_ImgdCrc32_16MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imgdCrc32(bytes().data(), bytes().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes().size()));
}
BENCHMARK(BM_ImgdCrc32_16MiB)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32_16MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, bytes().data(), static_cast<uInt>(bytes().size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes().size()));
}
BENCHMARK(BM_ZlibCrc32_16MiB)->Unit(benchmark::kMillisecond);

void BM_Memcpy_16MiB(benchmark::State& state) {
  std::vector<uint8_t> out(bytes().size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes().data(), bytes().size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes().size()));
}
BENCHMARK(BM_Memcpy_16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
