// Image detection's costs on the renderer thread: a draw call in a plain frame against an empty
// indirect call; the texture CRC against zlib's crc32 and a memcpy of the same bytes; and a frame of
// 2,000 draws with 300 tracked images, replayed through the renderer library, as a detection frame
// against a plain frame.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_rows.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "imgd/imgd.h"
#include "renderer/renderer.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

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
BENCH_ROW(BM_PlainFrameDrawHook);

void BM_EmptyIndirectCall(benchmark::State& state) {
  void (*volatile fn)(uint64_t, uint32_t, int32_t, uint32_t, const void*) = emptyDraw;
  for (auto _ : state) fn(1, 4, 6, 0x1403, nullptr);
}
BENCH_ROW(BM_EmptyIndirectCall);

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
BENCH_ROW(BM_ImgdCrc32_16MiB)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32_16MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, bytes().data(), static_cast<uInt>(bytes().size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes().size()));
}
BENCH_ROW(BM_ZlibCrc32_16MiB)->Unit(benchmark::kMillisecond);

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// x carried 128 bits further by the constants k, then the next 16 bytes added.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// The least the same checksum costs: CRC-32 folded with carry-less multiplication, 64 bytes a step in
// four lanes, then folded to 128 bits, to 64 and reduced to 32 (Barrett). `crc` is the running value
// inverted, as zlib keeps it; at least 64 bytes, a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t foldedCrc32(const uint8_t* buf, size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  for (; len >= 64; buf += 64, len -= 64) {
    x1 = fold(x1, k, load(buf));
    x2 = fold(x2, k, load(buf + 16));
    x3 = fold(x3, k, load(buf + 32));
    x4 = fold(x4, k, load(buf + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; len >= 16; buf += 16, len -= 16) x1 = fold(x1, k, load(buf));
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}

// zlib's crc32 of the bytes, the folded way where the processor multiplies without carries (a tail
// under 16 bytes by zlib).
uint32_t floorCrc32(const uint8_t* buf, size_t len) {
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  uint32_t crc = 0;
  if (folds && len >= 64) {
    const size_t folded = len & ~size_t{15};
    crc = ~foldedCrc32(buf, folded, ~0u);
    buf += folded;
    len -= folded;
  }
  return static_cast<uint32_t>(crc32(crc, buf, static_cast<uInt>(len)));
}

void BM_FoldedCrc32_16MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floorCrc32(bytes().data(), bytes().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes().size()));
}
BENCH_ROW(BM_FoldedCrc32_16MiB)->Unit(benchmark::kMillisecond);

void BM_Memcpy_16MiB(benchmark::State& state) {
  std::vector<uint8_t> out(bytes().size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes().data(), bytes().size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes().size()));
}
BENCH_ROW(BM_Memcpy_16MiB)->Unit(benchmark::kMillisecond);

// ---- A whole frame through the renderer ----

XtimeManualClock* gClock = nullptr;
RndReplayFn gReplay = nullptr;
std::string gDraws;

bool setUpRenderer() {
  namespace fs = std::filesystem;
  const fs::path root = bench::tempDir("bench_imgd");  // removed at exit
  bench::makeFolders(root / "data" / "Logs", "data folder");
  setenv("LKV_SYSROOT", (root / "sysroot").c_str(), 1);
  if (!xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", (root / "data").string()))
    bench::failAndExit("data folder", "it could not be registered (xregSetString)");
  xplSetInstallDir(BENCH_INSTALL_DIR);
  bench::writeFileOrFail(root / "data" / "larkvale.conf", "lkv.instance.Pie64.graphics_engine=\"pga\"\n",
                         "configuration file");
  if (confInit((root / "data" / "larkvale.conf").string(), false, false) != 0 || confSetCurrentInstance("Pie64") != 0)
    return false;
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  gClock = &clock;
  xtimeSetClock(&clock);
  static ImgdCallbacks imgd{};
  static TmapGlHooks tmap{};
  imgdFillCallbacks(&imgd);
  if (grLibInit(nullptr, 0, 0, 1280, 720, "Pie64", "plus", &imgd, &tmap) != 0) return false;
  static Xlib lib("KV-Opengl-Native.dll");
  gReplay = reinterpret_cast<RndReplayFn>(lib.resolve("rndReplay"));
  auto hook = reinterpret_cast<RndSetClockHookFn>(lib.resolve("rndSetClockHook"));
  if (!gReplay || !hook) return false;
  hook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
  // 300 images of other textures, and one of the drawn texture whose point no triangle covers.
  static std::vector<ImgdTrackedImage> images(300);
  std::vector<ImgdTrackedImage*> pointers;
  for (size_t k = 0; k < images.size(); ++k) {
    images[k].ImageId = "i" + std::to_string(k);
    images[k].TextureCRC = 0x1000 + static_cast<uint32_t>(k);
    images[k].TextureCoord = {0.9f, 0.9f};
    images[k].TextureIndex = 1;
    pointers.push_back(&images[k]);
  }
  std::vector<uint8_t> pixels(16 * 16 * 4);
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = rndSeededByte(7, k);
  images[150].TextureCRC = imgdCrc32(pixels.data(), pixels.size());
  imgdUpdateTrackedImageInfo(pointers, "com.example.game", [](const std::unordered_set<std::string>&, const std::string&) {}, 0);
  if (gReplay("context 1 com.example.game detect=1\nbind 1\nimage 0 16 16 rgba ubyte pattern:7\n"
              "buffer 1 64 f32:-1,-1,0,0,1,-1,0.5,0,-1,1,0,0.5,1,1,0.5,0.5\narraybuffer 1\n"
              "attrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\n"
              "buffer 2 12 u16:0,1,2,2,1,3\nelementbuffer 2\n") != 0)
    return false;
  for (int k = 0; k < 2000; ++k) gDraws += "draw elements triangles 6 ushort buffer 0\n";
  return true;
}

bool renderer() {
  static const bool ok = setUpRenderer();
  return ok;
}

// A plain frame: the clock does not move, so no frame is raised to a detection frame.
void BM_PlainFrame2000Draws(benchmark::State& state) {
  if (!renderer()) return state.SkipWithError("renderer not loaded");
  const std::string script = "current 1\n" + gDraws + "frame 0\n";
  for (auto _ : state) gReplay(script.c_str());
}
BENCH_ROW(BM_PlainFrame2000Draws)->Unit(benchmark::kMillisecond);

// A detection frame: raised by a frame 250 ms after the last, then 2,000 draws examined.
void BM_DetectionFrame2000DrawsX300Images(benchmark::State& state) {
  if (!renderer()) return state.SkipWithError("renderer not loaded");
  const std::string script = "current 1\nframe 250\n" + gDraws + "frame 0\n";
  for (auto _ : state) gReplay(script.c_str());
}
BENCH_ROW(BM_DetectionFrame2000DrawsX300Images)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // A draw call of a plain frame costs one map look-up and a flag test.
  rows.aimAtMost("draw call in a plain frame", "BM_PlainFrameDrawHook", 0.05);
  // Detection frames come at most every 200 ms; one should still fit in half of a 60 Hz frame.
  rows.aimAtMost("detection frame, 2,000 draws x 300 images", "BM_DetectionFrame2000DrawsX300Images", 8000);
  // Every base-level upload is hashed: the hash should cost no more than 1.5x the least the same
  // checksum costs, folded by carry-less multiplication (checked to give zlib's value first).
  const std::vector<uint8_t>& b = bytes();
  const uint32_t expected = static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
  if (floorCrc32(b.data(), b.size()) != expected || floorCrc32(b.data() + 3, 1000) != crc32(0, b.data() + 3, 1000)) {
    bench::printFailed("texture CRC of 16 MiB / the same CRC folded by carry-less multiplication",
                       "the folded floor does not give zlib's checksum");
  } else {
    const bench::PairedRatio r =
        bench::pairedRatio([&] { benchmark::DoNotOptimize(imgdCrc32(b.data(), b.size())); },
                           [&] { benchmark::DoNotOptimize(floorCrc32(b.data(), b.size())); }, 2, 11, 61, 10);
    bench::printRatioAim("texture CRC of 16 MiB / the same CRC folded by carry-less multiplication", r,
                         bench::Aim::AtMost, 1.5);
  }
  // A detection frame comes at most every 200 ms (one frame in twelve at 60 Hz); its aim is the plain
  // figure above. Beside it, for the reading, its ratio to a plain frame: both go through the player's
  // own hooks in the renderer, so it is no floor.
  if (renderer()) {
    const std::string plain = "current 1\n" + gDraws + "frame 0\n";
    const std::string detection = "current 1\nframe 250\n" + gDraws + "frame 0\n";
    const bench::PairedRatio f = bench::pairedRatio([&] { gReplay(detection.c_str()); },
                                                    [&] { gReplay(plain.c_str()); }, 1, 21, 201, 20);
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "both frames run the player's own hooks; middle half %.2f-%.2fx over %d interleaved rounds, medians "
                  "%.0f us / %.0f us",
                  f.p25, f.p75, f.rounds, f.medianA, f.medianB);
    bench::printNoAim("detection frame / plain frame, 2,000 draws x 300 images", f.median, "x", detail);
  } else {
    bench::printFailed("detection frame, 2,000 draws x 300 images", "the renderer stand-in did not load");
  }
  return bench::exitStatus();
}
