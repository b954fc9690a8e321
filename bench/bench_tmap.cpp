// Texture replacement's costs on the renderer thread: composing one frame of a 512 x 512 GIF against
// a memcpy of its canvas, and the frame-end hook with 300 images waiting for their textures against
// the same hook with no images.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSide = 512;
constexpr uint32_t kTexture2D = 0x0DE1;

std::string benchDir() {
  return bench::tempDir("lkv_bench_tmap");  // removed at exit
}

// Two full-screen frames of 256 colours with a graphic control block each.
std::string writeGif() {
  const std::string path = benchDir() + "/anim.gif";
  int error = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &error);
  if (g == nullptr) bench::failAndExit("GIF file", ("it could not be made as " + path).c_str());
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
  g->SWidth = g->SHeight = kSide;
  g->SColorResolution = 8;
  g->SColorMap = GifMakeMapObject(256, colours.data());
  for (int f = 0; f < 2; ++f) {
    SavedImage* image = GifMakeSavedImage(g, nullptr);
    image->ImageDesc.Width = image->ImageDesc.Height = kSide;
    image->RasterBits = static_cast<GifByteType*>(malloc(size_t(kSide) * kSide));
    for (size_t i = 0; i < size_t(kSide) * kSide; ++i) image->RasterBits[i] = GifByteType((i + f * 31) % 251);
    GraphicsControlBlock gcb{0, false, 10, NO_TRANSPARENT_COLOR};
    EGifGCBToSavedExtension(&gcb, g, g->ImageCount - 1);
  }
  BENCH_FAIL_IF(EGifSpew(g) != GIF_OK);
  return path;
}

std::string g_gifPath;

// Each iteration shows the other frame: one frame composed onto the 512 x 512 canvas.
void BM_GifComposeFrame512(benchmark::State& state) {
  TmapGif gif;
  if (!gif.init(g_gifPath)) {
    state.SkipWithError("GIF not opened");
    return;
  }
  uint32_t ms = 0;
  for (auto _ : state) {
    ms = ms == 0 ? 150 : 0;  // frame 1 (composed over frame 0), then frame 0 (starts over)
    gif.seek(ms);
    benchmark::DoNotOptimize(gif.currentFrame());
  }
}
BENCH_ROW(BM_GifComposeFrame512)->Unit(benchmark::kMicrosecond);

void BM_CanvasMemcpy512(benchmark::State& state) {
  std::vector<uint32_t> from(size_t(kSide) * kSide, 0x12345678), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::ClobberMemory();
  }
}
BENCH_ROW(BM_CanvasMemcpy512)->Unit(benchmark::kMicrosecond);

TmapGlHooks g_hooks{};

// Before any row: a system root and data folder of the benchmark's own, the module started with the
// benchmark's folder as its shared folder, and the GIF written in it (the module reads only files below
// the shared folder, as the guest's).
void setUp() {
  setenv("LKV_SYSROOT", (benchDir() + "/sysroot").c_str(), 1);
  bench::makeFolders(benchDir() + "/sysroot", "system root");
  if (!xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", benchDir()))
    bench::failAndExit("data folder", "it could not be registered (xregSetString)");
  tmapInit(&g_hooks);
  tmapSetSharedFolder(benchDir());
  g_gifPath = writeGif();
}

// A context with 200 textures of content, one of them bound in each frame, and `images` images whose
// sprite exists and whose one source waits for a texture content that no texture has.
TmapGlHooks& hooksWithImages(int images) {
  TmapGlHooks& hooks = g_hooks;
  static bool ready = false;
  if (!ready) {
    // GL entry points that do nothing: nothing is drawn in these frames, but the hook needs a renderer.
    static const TmapGlFunctions gl = [] {
      TmapGlFunctions f{};
      f.glGetTexImage = [](uint32_t, int32_t, uint32_t, uint32_t, void*) {};
      f.glBindTexture = [](uint32_t, uint32_t) {};
      f.glTexSubImage2D = [](uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, const void*) {};
      return f;
    }();
    hooks.onInit(&gl);
    bench::makeFolders(benchDir() + "/Tmap/Resources/logo", "sprite folder");
    bench::writeFileOrFail(benchDir() + "/Tmap/Resources/logo/sprite", "", "sprite file");
    auto context = std::make_unique<TmapContext>();
    context->handle = 1;
    for (uint32_t name = 1; name <= 200; ++name) {
      auto texture = std::make_unique<TmapTexture>();
      texture->crc = 0x10000 + name;
      context->textures.emplace(name, std::move(texture));
    }
    g_tmap.contexts.emplace(1, std::move(context));
    ready = true;
  }
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  g_tmap.images.clear();
  g_tmap.spritePaths.clear();
  for (int i = 0; i < images; ++i) {
    auto image = std::make_unique<TmapImage>();
    image->imageId = "img" + std::to_string(i);
    image->sprite = "logo";
    image->original = false;
    auto source = std::make_unique<TmapSource>();
    source->textureCrcSW = 0xABC00000u + i;
    source->width = source->height = 64;
    source->w = source->h = 8;
    source->valid = true;
    image->sources.push_back(std::move(source));
    g_tmap.images.push_back(std::move(image));
  }
  return hooks;
}

void BM_FrameEnd(benchmark::State& state) {
  TmapGlHooks& hooks = hooksWithImages(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    hooks.onBindTexture(1, kTexture2D, 7);
    hooks.onFrameEnd(1);
  }
}
BENCH_ROW(BM_FrameEnd)->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setUp();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // A GIF frame is composed only when it changes; one should cost a small part of a 60 Hz frame.
  rows.aimAtMost("one 512x512 GIF frame composed", "BM_GifComposeFrame512", 2000);
  // The frame-end hook runs every frame: with 300 images waiting it should stay far below a frame.
  rows.aimAtMost("frame end with 300 images waiting", "BM_FrameEnd/300", 100);
  rows.aimAtMost("frame end without images", "BM_FrameEnd/0", 5);
  return bench::exitStatus();
}
