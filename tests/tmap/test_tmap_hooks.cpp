// Texture replacement driven through the real renderer library: scripts replay the guest's GL stream,
// tmap's own hook table sees it, and the texture levels the renderer holds are read back.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "conf/conf.h"
#include "gr/gr.h"
#include "imgd/imgd.h"
#include "log_capture.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "tmap_test_gif.h"
#include "utl/utl.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

const std::string kPkg = "com.example.game";

struct World {
  std::string dataDir;
  ImgdCallbacks imgd{};
  TmapGlHooks tmap{};
  RndReplayFn replay = nullptr;
  RndReadTextureFn readTexture = nullptr;
  RndSetClockHookFn setClockHook = nullptr;
};

XtimeManualClock* gClock = nullptr;

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->dataDir = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", w->dataDir);
    xplSetInstallDir(lkvtest::installDir());
    lkvtest::writeFile(w->dataDir + "/larkvale.conf",
                       "lkv.instance.Pie64.graphics_engine=\"pga\"\n");
    EXPECT_EQ(confInit(w->dataDir + "/larkvale.conf", false, false), 0);
    EXPECT_EQ(confSetCurrentInstance("Pie64"), 0);
    EXPECT_EQ(confSetBool("lkv.feature.clip_forge", true), 0);
    static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
    gClock = &clock;
    xtimeSetClock(&clock);
    tmapInit(&w->tmap);
    EXPECT_EQ(grLibInit(nullptr, 0, 0, 640, 480, "Pie64", "plus", &w->imgd, &w->tmap), 0);
    Xlib lib("KV-Opengl-Native.dll");
    w->replay = reinterpret_cast<RndReplayFn>(lib.resolve("rndReplay"));
    w->readTexture = reinterpret_cast<RndReadTextureFn>(lib.resolve("rndReadTexture"));
    w->setClockHook = reinterpret_cast<RndSetClockHookFn>(lib.resolve("rndSetClockHook"));
    w->setClockHook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
    return w;
  }();
  return *w;
}

using Bytes = std::vector<uint8_t>;

Bytes pattern(uint32_t seed, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = rndSeededByte(seed, i);
  return b;
}
uint32_t crcOf(const Bytes& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

struct Rect {
  int x, y, w, h;
};

class TmapHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = world();
    shared_ = utlGetSharedFolderDir();
    {
      std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
      g_tmap.images.clear();
      g_tmap.currentPackage.clear();
      g_tmap.csid.clear();
      g_tmap.sharePackage.clear();
    }
    fs::remove_all(shared_ + "/Tmap");
    fs::remove_all(shared_ + "/CsUsers");
    ctx_ = ++nextCtx_;
    (void)w;
  }
  void TearDown() override {
    if (contextMade_) replay("destroy " + std::to_string(ctx_));
  }

  void replay(const std::string& script) { ASSERT_EQ(world().replay(script.c_str()), 0) << script; }
  // The context of this test, of the game's package.
  void makeContext(const std::string& package = kPkg) {
    replay("context " + std::to_string(ctx_) + " " + package);
    contextMade_ = true;
  }
  Bytes level(uint32_t texture, int32_t lvl = 0) {
    const int64_t size = world().readTexture(ctx_, texture, lvl, nullptr, 0);
    if (size < 0) return {};
    Bytes out(static_cast<size_t>(size));
    world().readTexture(ctx_, texture, lvl, out.data(), size);
    return out;
  }
  TmapContext* context() {
    auto it = g_tmap.contexts.find(ctx_);
    return it == g_tmap.contexts.end() ? nullptr : it->second.get();
  }

  void write(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(shared_ + "/" + relative).parent_path());
    lkvtest::writeFile(shared_ + "/" + relative, text);
  }
  // One image "img" drawn into each (crc, rectangle in a texture of width x height).
  void writeMaps(const std::vector<std::pair<uint32_t, Rect>>& sources, int width, int height, bool flip = false,
                 const std::string& sprite = "logo", bool isGif = false) {
    std::string list;
    for (const auto& [crc, r] : sources) {
      if (!list.empty()) list += ",";
      list += "{\"textureCrcSW\":\"" + hex(crc) + "\",\"width\":" + std::to_string(width) +
              ",\"height\":" + std::to_string(height) + ",\"x\":" + std::to_string(r.x) + ",\"y\":" +
              std::to_string(r.y) + ",\"w\":" + std::to_string(r.w) + ",\"h\":" + std::to_string(r.h) + "}";
    }
    write("Tmap/UserFiles/" + kPkg + "/texturemap.cfg", "{\"images\":[{\"imageId\":\"img\",\"flip\":" +
                                                            std::string(flip ? "true" : "false") +
                                                            ",\"sources\":[" + list + "]}]}");
    write("CsUsers/" + xcsUserGetHash() + "/Tmap/" + kPkg + "/spritemap.cfg",
          "{\"images\":[{\"imageId\":\"img\",\"sprite\":\"" + sprite + "\",\"isGif\":" + (isGif ? "true" : "false") +
              "}]}");
  }
  // A w x h sprite picture: rows from `top` colour (r, g, b, a) stepping green by `rowStep` per row.
  void writeSprite(const std::string& sprite, int w, int h, int channels, const uint8_t colour[4], int rowStep = 0) {
    Bytes px(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < channels; ++k)
          px[(size_t(y) * w + x) * channels + k] = uint8_t(colour[k] + (k == 1 ? y * rowStep : 0));
    const std::string path = shared_ + "/Tmap/Resources/" + sprite + "/sprite";
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_NE(stbi_write_png(path.c_str(), w, h, channels, px.data(), w * channels), 0);
  }
  void load(bool force = true) { tmapOnActivityDisplayed(kPkg, force); }

  // Pixel (x, y) of a level of `width` pixels of `px` bytes.
  static Bytes at(const Bytes& level, int width, int px, int x, int y) {
    const size_t i = (size_t(y) * width + x) * px;
    return Bytes(level.begin() + i, level.begin() + i + px);
  }
  static bool near(const Bytes& a, const Bytes& b, int tolerance) {
    for (size_t k = 0; k < a.size(); ++k)
      if (std::abs(int(a[k]) - int(b[k])) > tolerance) return false;
    return a.size() == b.size();
  }
  // Every pixel inside r equals `inside` (within `tolerance` per channel), every pixel outside equals
  // the guest's `guest` level.
  static void expectRect(const Bytes& level, const Bytes& guest, int width, int px, Rect r, const Bytes& inside,
                         int tolerance = 0) {
    ASSERT_EQ(level.size(), guest.size());
    const int height = int(level.size() / (size_t(width) * px));
    int wrongInside = 0, wrongOutside = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const bool in = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
        if (in && !near(at(level, width, px, x, y), inside, tolerance)) ++wrongInside;
        if (!in && at(level, width, px, x, y) != at(guest, width, px, x, y)) ++wrongOutside;
      }
    EXPECT_EQ(wrongInside, 0) << "pixels inside (" << r.x << "," << r.y << "," << r.w << "," << r.h << ")";
    EXPECT_EQ(wrongOutside, 0) << "pixels outside";
  }

  std::string shared_;
  uint64_t ctx_ = 0;
  bool contextMade_ = false;
  static inline uint64_t nextCtx_ = 100;
};

const uint8_t kOrange[4] = {250, 120, 10, 200};

TEST_F(TmapHooks, SpriteLandsInItsRectangleOfTheBoundTexture) {
  struct Case {
    const char* format;
    int px;
    int spriteChannels;
    Bytes inside;  // what the texture holds in the rectangle
  };
  const Case cases[] = {{"rgba", 4, 4, {250, 120, 10, 200}},
                        {"rgb", 3, 4, {250, 120, 10}},        // the alpha channel is dropped
                        {"rgba", 4, 3, {250, 120, 10, 255}}};  // an opaque alpha is added
  uint32_t name = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " from " + std::to_string(c.spriteChannels));
    const Bytes guest = pattern(name, size_t(64) * 64 * c.px);
    const Rect r{8, 16, 32, 16};
    writeMaps({{crcOf(guest), r}}, 64, 64);
    writeSprite("logo", 32, 16, c.spriteChannels, kOrange);
    if (!contextMade_) makeContext();
    load();
    replay("bind " + std::to_string(name) + "\nimage 0 64 64 " + c.format + " ubyte pattern:" + std::to_string(name));
    EXPECT_EQ(level(name), guest);  // nothing before the frame's end
    replay("frame");
    expectRect(level(name), guest, 64, c.px, r, c.inside);
    ++name;
  }
}

TEST_F(TmapHooks, OneAndTwoChannelSpritesAreRefused) {
  const Bytes guest = pattern(3, 16 * 16 * 4);
  writeMaps({{crcOf(guest), {0, 0, 4, 4}}}, 16, 16);
  makeContext();
  for (int channels : {1, 2}) {
    writeSprite("logo", 4, 4, channels, kOrange);
    load();
    lkvtest::LogCapture log;
    replay("bind 3\nimage 0 16 16 rgba ubyte pattern:3\nframe");
    EXPECT_TRUE(log.contains(XLOG_E, "[tmapLoadBitmap] channels != 3 && channels != 4")) << channels;
    EXPECT_EQ(level(3), guest);
  }
}

TEST_F(TmapHooks, MipLevelsGetScaledRectanglesAndFlipTurnsThePicture) {
  const Bytes guest = pattern(4, 64 * 64 * 4);
  writeMaps({{crcOf(guest), {8, 8, 32, 32}}}, 64, 64, /*flip=*/true);
  // Rows of green 0, 8, 16, ...: the flipped picture has its last row on top.
  const uint8_t base[4] = {10, 0, 30, 255};
  writeSprite("logo", 32, 32, 4, base, 8);
  makeContext();
  load();
  replay("bind 4\nimage 0 64 64 rgba ubyte pattern:4\nimage 1 32 32 rgba ubyte pattern:41\n"
         "image 2 16 16 rgba ubyte pattern:42\nimage 3 8 8 rgba ubyte pattern:43\nframe");
  const Bytes l0 = level(4, 0);
  EXPECT_EQ(at(l0, 64, 4, 8, 8), (Bytes{10, 248, 30, 255}));
  EXPECT_EQ(at(l0, 64, 4, 8, 39), (Bytes{10, 0, 30, 255}));
  EXPECT_EQ(at(l0, 64, 4, 7, 8), at(guest, 64, 4, 7, 8));
  const Rect expect[] = {{4, 4, 16, 16}, {2, 2, 8, 8}, {1, 1, 4, 4}};
  for (int lvl = 1; lvl <= 3; ++lvl) {
    SCOPED_TRACE(lvl);
    const Rect r = expect[lvl - 1];
    const int width = 64 >> lvl;
    const Bytes own = pattern(40 + lvl, size_t(width) * width * 4);
    const Bytes got = level(4, lvl);
    // The rectangle holds the blue of the picture; its first column's neighbours the guest's pixels.
    for (int y = 0; y < width; ++y)
      for (int x = 0; x < width; ++x) {
        const bool in = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
        if (in)
          ASSERT_EQ(at(got, width, 4, x, y)[2], 30) << x << "," << y;
        else
          ASSERT_EQ(at(got, width, 4, x, y), at(own, width, 4, x, y)) << x << "," << y;
      }
  }
}

TEST_F(TmapHooks, OnlyTheLowestNameOfOneContentInFramesThatBindIt) {
  const Bytes guest = pattern(7, 16 * 16 * 4);
  writeMaps({{crcOf(guest), {0, 0, 4, 4}}}, 16, 16);
  writeSprite("logo", 4, 4, 4, kOrange);
  makeContext();
  replay("bind 5\nimage 0 16 16 rgba ubyte pattern:7\nbind 3\nimage 0 16 16 rgba ubyte pattern:7\nframe");
  load();
  replay("bind 5\nframe");  // 5 is not the lowest name of that content
  EXPECT_EQ(level(3), guest);
  EXPECT_EQ(level(5), guest);
  replay("bind 3\nframe");
  expectRect(level(3), guest, 16, 4, {0, 0, 4, 4}, Bytes(kOrange, kOrange + 4));
  EXPECT_EQ(level(5), guest);
}

TEST_F(TmapHooks, FrameWithoutABindKeepsTheInterval) {
  fs::create_directories(shared_ + "/Tmap/UserFiles/" + kPkg);
  makeContext();
  replay("bind 1\nimage 0 4 4 rgba ubyte pattern:1\nframe 16");
  ASSERT_NE(context(), nullptr);
  EXPECT_EQ(context()->frameIntervalUs, 16000u);
  replay("frame 16\nbind 1\nframe 16");
  EXPECT_EQ(context()->frameIntervalUs, 32000u);
}

TEST_F(TmapHooks, ContextsOfPackagesWithoutUserFilesAreNotTracked) {
  replay("context " + std::to_string(ctx_) + " com.example.other");
  contextMade_ = true;
  EXPECT_EQ(context(), nullptr);
  const uint64_t second = ctx_ + 1000;
  fs::create_directories(shared_ + "/Tmap/UserFiles/" + kPkg);
  replay("context " + std::to_string(second) + " ../" + kPkg);
  EXPECT_EQ(g_tmap.contexts.count(second), 0u);
  replay("destroy " + std::to_string(second));
}

TEST_F(TmapHooks, ForcedReloadRestoresBeforeTheNextPicture) {
  const Bytes guest = pattern(8, 32 * 32 * 4);
  writeMaps({{crcOf(guest), {0, 0, 8, 8}}}, 32, 32);
  writeSprite("logo", 8, 8, 4, kOrange);
  makeContext();
  load();
  replay("bind 8\nimage 0 32 32 rgba ubyte pattern:8\nframe");
  expectRect(level(8), guest, 32, 4, {0, 0, 8, 8}, Bytes(kOrange, kOrange + 4));
  // The reload lists another rectangle: the first one gets the guest's pixels back in the same frame.
  writeMaps({{crcOf(guest), {16, 16, 8, 8}}}, 32, 32);
  load();
  replay("bind 8\nframe");
  expectRect(level(8), guest, 32, 4, {16, 16, 8, 8}, Bytes(kOrange, kOrange + 4));
  // A map without the texture: the guest's picture alone.
  writeMaps({}, 32, 32);
  load();
  replay("bind 8\nframe");
  EXPECT_EQ(level(8), guest);
}

TEST_F(TmapHooks, StorageWithASubImageIsReplacedAndRestoredWhole) {
  const Bytes sub = pattern(9, 256 * 256 * 4);
  const Rect r{300, 200, 64, 48};
  writeMaps({{crcOf(sub), r}}, 1024, 1024);
  writeSprite("logo", 64, 48, 4, kOrange);
  makeContext();
  load();
  replay("bind 9\nstorage 3 rgba8 1024 1024\nsubimage 0 0 0 256 256 rgba ubyte pattern:9");
  const Bytes before = level(9);
  ASSERT_EQ(before.size(), size_t(1024) * 1024 * 4);
  replay("frame");
  expectRect(level(9), before, 1024, 4, r, Bytes(kOrange, kOrange + 4));
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    const TmapTexture* t = context()->textures.at(9).get();
    EXPECT_EQ(t->level, 0);  // never the level count
    EXPECT_EQ(t->savedPixels.size(), before.size());
  }
  writeMaps({}, 1024, 1024);
  load();
  replay("bind 9\nframe");
  EXPECT_EQ(level(9), before);
}

TEST_F(TmapHooks, NewContentReArmsTheSourcesOfTheOldOne) {
  const Bytes guest = pattern(11, 16 * 16 * 4);
  const Rect r{2, 2, 4, 4};
  const Bytes orange(kOrange, kOrange + 4);
  writeMaps({{crcOf(guest), r}}, 16, 16);
  writeSprite("logo", 4, 4, 4, kOrange);
  makeContext();
  load();
  replay("bind 11\nimage 0 16 16 rgba ubyte pattern:11\nframe");
  expectRect(level(11), guest, 16, 4, r, orange);
  // The same pixels again: the source stays applied and nothing is drawn.
  replay("bind 11\nimage 0 16 16 rgba ubyte pattern:11\nframe");
  EXPECT_EQ(level(11), guest);
  // Texture 12 gets that content while 11 still holds it: nothing to draw, the source is applied.
  replay("bind 12\nimage 0 16 16 rgba ubyte pattern:11\nframe");
  EXPECT_EQ(level(12), guest);
  // Other pixels into 11: the source is pending again and 12, now the lowest holder, receives it.
  replay("bind 11\nimage 0 16 16 rgba ubyte pattern:99\nbind 12\nframe");
  expectRect(level(12), guest, 16, 4, r, orange);
  // Deleting 12 re-arms it for the next texture with that content.
  replay("delete 12\nbind 13\nimage 0 16 16 rgba ubyte pattern:11\nframe");
  expectRect(level(13), guest, 16, 4, r, orange);
}

TEST_F(TmapHooks, FailedDecodeIsLoggedOnceUntilTheNextLoad) {
  const Bytes guest = pattern(14, 16 * 16 * 4);
  writeMaps({{crcOf(guest), {0, 0, 4, 4}}}, 16, 16);
  write("Tmap/Resources/logo/sprite", "not a picture");
  makeContext();
  load();
  lkvtest::LogCapture log;
  replay("bind 14\nimage 0 16 16 rgba ubyte pattern:14\nframe\nbind 14\nframe");
  EXPECT_EQ(log.count(XLOG_E, "stbi_load"), 1u);
  load();
  replay("bind 14\nframe");
  EXPECT_EQ(log.count(XLOG_E, "stbi_load"), 2u);
  EXPECT_EQ(level(14), guest);
}

TEST_F(TmapHooks, GifFramesFollowTheRendererFrames) {
  const Bytes guest = pattern(15, 16 * 16 * 3);
  const Rect r{4, 4, 8, 8};
  writeMaps({{crcOf(guest), r}}, 16, 16, false, "anim", /*isGif=*/true);
  // Two solid frames: red for 20 ms (shown 50 ms), then green for 100 ms.
  fs::create_directories(shared_ + "/Tmap/Resources/anim");
  tmaptest::writeGifFile(shared_ + "/Tmap/Resources/anim/sprite", 2, 2,
                         {tmaptest::solid(1, 2), tmaptest::solid(2, 10)});
  makeContext();
  load();
  // The first processed frame has no interval yet: the animation starts at 0xFFFFFFFF mod 150 = 45 ms.
  // The 2 x 2 frame is enlarged linearly, which may round a channel down by one.
  replay("bind 15\nimage 0 16 16 rgb ubyte pattern:15\nframe 16");
  expectRect(level(15), guest, 16, 3, r, {255, 0, 0}, 1);
  replay("bind 15\nframe 16");  // 61 ms
  expectRect(level(15), guest, 16, 3, r, {0, 255, 0}, 1);
  // A processed frame advances by the interval measured at the one before it. Frames that do not bind
  // the texture are not processed, so the interval after them spans them: 77 ms, then 77 + 116 = 193,
  // 43 ms into the second run.
  replay("frame 50\nframe 50\nbind 15\nframe 16");
  expectRect(level(15), guest, 16, 3, r, {0, 255, 0}, 1);
  replay("bind 15\nframe 16");
  expectRect(level(15), guest, 16, 3, r, {255, 0, 0}, 1);
}

}  // namespace
