// Image detection driven through the real renderer library: scripts replay GL streams, imgd's own
// callback table sees them, and its records, dumps, pacing and matches are checked.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "conf/conf.h"
#include "gr/gr.h"
#include "imgd_internal.h"
#include "log_capture.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

// Both pointers are resolved by name from the renderer library when world() first runs and stay
// null until then, so tests reach them through world() and not through a Renderer of their own.
struct Renderer {
  RndReplayFn replay = nullptr;
  RndSetClockHookFn setClockHook = nullptr;
};

// The data folder (read once per process), the configuration and the renderer with imgd's table.
struct World {
  std::string dataDir;
  Renderer rnd;
  ImgdCallbacks imgd{};
  TmapGlHooks tmap{};
};

// The first call builds everything and later calls return the same object. It is never deleted, so
// the addresses of imgd and tmap given to grLibInit stay valid to the end of the process. The
// order counts: the registry names the data folder before anything reads it, the configuration
// file exists before confInit, and the callback table is filled before the renderer gets it.
World& world() {
  static World* w = [] {
    auto* w = new World;
    w->dataDir = lkvtest::makeTempDir("data");
    fs::create_directories(w->dataDir + "/Logs");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", w->dataDir);
    xplSetInstallDir(lkvtest::installDir());
    // The tests count on this dump package. A test that sets another one has to put
    // com.example.dump back, because the configuration is shared by the whole process.
    lkvtest::writeFile(w->dataDir + "/larkvale.conf",
                       "lkv.instance.Pie64.graphics_engine=\"pga\"\nlkv.image_dump_pkg=\"com.example.dump\"\n");
    // EXPECT is used here because gtest's ASSERT macros return without a value, which a lambda
    // that returns a World* does not allow.
    EXPECT_EQ(confInit(w->dataDir + "/larkvale.conf", false, false), 0);
    EXPECT_EQ(confSetCurrentInstance("Pie64"), 0);
    imgdFillCallbacks(&w->imgd);
    EXPECT_EQ(grLibInit(nullptr, 0, 0, 640, 480, "Pie64", "plus", &w->imgd, &w->tmap), 0);
    Xlib lib("KV-Opengl-Native.dll");
    w->rnd.replay = reinterpret_cast<RndReplayFn>(lib.resolve("rndReplay"));
    w->rnd.setClockHook = reinterpret_cast<RndSetClockHookFn>(lib.resolve("rndSetClockHook"));
    return w;
  }();
  return *w;
}

// Goes through world(), so the first replay also sets up the library if nothing else has. The
// tests take 0 as the sign that the whole script ran.
int replay(const std::string& script) { return world().rnd.replay(script.c_str()); }

// Record of texture `name` of context ctx, read after the replay that made it returned.
ImgdTextureRecord* record(uint64_t ctx, int32_t name) {
  // Looks in the module's map of contexts, then in that context's textures, and gives null when
  // either is missing. No lock is taken. The pointer belongs to the module, so it must not be used
  // after the context is destroyed.
  ImgdModule& m = imgdModule();
  auto c = m.contexts.find(ctx);
  if (c == m.contexts.end()) return nullptr;
  auto t = c->second->textures.find(name);
  return t == c->second->textures.end() ? nullptr : t->second;
}

// Computes the reference value with zlib itself, so imgd's own CRC code never checks itself.
uint32_t zcrc(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}
// Gives the bytes that a script's `pattern:<seed>` uploads: byte k depends only on the seed and k.
// A test can therefore compute the expected CRC or pixels without reading anything back from the
// renderer.
std::vector<uint8_t> pattern(uint32_t seed, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = rndSeededByte(seed, k);
  return out;
}

class Imgd : public ::testing::Test {
 protected:
  // Tests that call imgd without replaying a script first still need the renderer and the
  // configuration, so the fixture builds them before each test.
  void SetUp() override { world(); }
};

TEST_F(Imgd, CrcIsZlibCrcOfTheUploadAndTheBaseLevelKeepsIt) {
  EXPECT_EQ(imgdCrc32("abc", 3), 0x352441C2u);
  EXPECT_EQ(imgdCrc32(nullptr, 3), 0u);
  EXPECT_EQ(imgdCrc32("abc", 0), 0u);
  // Texture 4 gets an 8x4 level 0 and then a 4x2 level 1. The CRC stays that of level 0, while
  // width, height and byteSize follow the last upload: 4 * 2 * 4 = 32 bytes. Texture 5 covers a
  // packed format: 565 takes two bytes a pixel, so 2 * 2 * 2 = 8 bytes are summed.
  ASSERT_EQ(replay("context 11 com.example.game detect=1\nbind 4\nimage 0 8 4 rgba ubyte pattern:3\n"
                   "image 1 4 2 rgba ubyte pattern:4\nbind 5\nimage 0 2 2 rgb 565 pattern:5\n"),
            0);
  ImgdTextureRecord* r = record(11, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->crc, zcrc(pattern(3, 8 * 4 * 4)));
  EXPECT_EQ(r->width, 4);
  EXPECT_EQ(r->height, 2);
  EXPECT_EQ(r->byteSize, 4u * 2 * 4);
  ASSERT_NE(record(11, 5), nullptr);
  EXPECT_EQ(record(11, 5)->crc, zcrc(pattern(5, 2 * 2 * 2)));
  // A level-0 sub-image replaces the CRC with that of its own bytes.
  ASSERT_EQ(replay("current 11\nbind 4\nsubimage 0 0 0 2 1 rgba ubyte pattern:6\n"), 0);
  // The sub-image is 2x1 RGBA, 8 bytes. The record found before this replay is read again, so the
  // check also relies on the upload updating the record in place.
  EXPECT_EQ(r->crc, zcrc(pattern(6, 2 * 4)));
  // Contexts without detection asked for and without effects get no state.
  ASSERT_EQ(replay("context 12 com.other.game\nbind 1\nimage 0 1 1 rgba ubyte none\ndestroy 12\ndestroy 11\n"), 0);
  EXPECT_EQ(imgdModule().contexts.count(12), 0u);
  // Destroying context 11 removed its entry from the map, so r must not be read from here on.
  EXPECT_EQ(imgdModule().contexts.count(11), 0u);
}

// The checksum is compared with the values stored in detection files: its bytes never change, whatever
// path (byte table or folding) a length or an alignment takes.
TEST(ImgdCrc, GivesZlibsValueAtEveryLengthAndAlignment) {
  // Sixteen megabytes plus 13 bytes: long enough for a fast path to run for a long stretch, with
  // an odd tail left over at the end.
  std::vector<uint8_t> bytes((size_t{1} << 24) + 13);
  // The bytes start 7, 138, 18 and repeat every 251 positions. As 251 is odd, the repetition never
  // lines up with power-of-two blocks, so a block that is skipped or taken twice changes the
  // checksum.
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>((k * 131 + 7) % 251);
  EXPECT_EQ(imgdCrc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(imgdCrc32(bytes.data(), bytes.size()), 0x1B66EBA4u);
  // Starts five bytes in and has an odd length, so neither end of the long run falls on an aligned
  // block.
  EXPECT_EQ(imgdCrc32(bytes.data() + 5, 1000003), 0x28193617u);
  // Tries each start offset within 16 bytes.
  for (size_t offset = 0; offset < 16; ++offset) {
    // Lengths go up by one to 280 and then in steps of 37: 317, 354 and so on to 576. The short
    // lengths, where a change of path is likeliest, are covered without gaps. The furthest read
    // ends at byte 15 + 576 = 591, well inside the buffer.
    for (size_t length = 1; length <= 600; length += (length < 280 ? 1 : 37)) {
      const uint8_t* p = bytes.data() + offset;
      ASSERT_EQ(imgdCrc32(p, length), static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(length))))
          << "offset " << offset << " length " << length;
    }
  }
}

TEST_F(Imgd, TexturesOfTheDumpPackageAreSavedWhenLargeEnough) {
  const std::string dir = world().dataDir + "/Logs/image";
  // The second image has more pixels than the first (32 * 200 = 6400 against 64 * 64 = 4096) and
  // is still not to be saved. What decides is therefore not the pixel count: the short side of 32
  // rules it out.
  ASSERT_EQ(replay("context 21 com.example.dump detect=1\nbind 1\nimage 0 64 64 rgba ubyte pattern:9\n"
                   "bind 2\nimage 0 32 200 rgba ubyte pattern:10\ndestroy 21\n"),
            0);
  const std::vector<uint8_t> pixels = pattern(9, 64 * 64 * 4);
  char name[64];
  // The file name carries the CRC in upper-case hex without leading zeros, then the size. The name
  // has to be built the same way here or the file is not found.
  std::snprintf(name, sizeof name, "/CRC_0x%X_64X64.png", zcrc(pixels));
  int w = 0, h = 0, n = 0;
  unsigned char* png = stbi_load((dir + name).c_str(), &w, &h, &n, 4);
  ASSERT_NE(png, nullptr) << dir + name;
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  // PNG loses nothing, so the decoded pixels must equal the upload byte for byte, with the rows in
  // upload order.
  EXPECT_EQ(std::vector<uint8_t>(png, png + pixels.size()), pixels);
  stbi_image_free(png);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find("32X200"), std::string::npos) << entry.path();
}

// A request of one image on a full-texture quad, reporting into a list.
struct Reports {
  // Guards calls, which the callback fills from whichever thread reports while the test reads it
  // from its own.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  // Adds one entry per callback, also for an empty set, so the tests can count the reports. The
  // ids are sorted because an unordered_set has no fixed order to compare against.
  void add(const std::unordered_set<std::string>& found) {
    std::vector<std::string> ids(found.begin(), found.end());
    std::sort(ids.begin(), ids.end());
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(ids);
  }
};

// The clock hooks are lambdas without captures, so they find the current test's clock through this
// pointer. The clocks it points to are function statics and outlive the test that set them.
XtimeManualClock* gClock = nullptr;

// The clock moves only when a script's `frame N` calls the hook, so the timing is exact. The frame
// that ends at 210 ms is the first to end past 200 ms. The next one therefore detects, and its end
// at 226 ms brings the single report. The frames ending at 0 and 150 ms must lead to nothing.
TEST_F(Imgd, DetectionRunsInTheFrameAfter200MsAndReportsAtItsEnd) {
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  gClock = &clock;
  xtimeSetClock(&clock);
  world().rnd.setClockHook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
  Reports reports;
  ImgdTrackedImage image;
  image.ImageId = "fire";
  image.TextureCRC = zcrc(pattern(31, 4 * 4 * 4));
  // The quad's first triangle has texture corners (0,0), (1,0) and (0,1). As 0.25 + 0.25 is below
  // 1, the point lies in that triangle and not in the second one.
  image.TextureCoord = {0.25f, 0.25f};
  image.TextureIndex = 1;
  // The request holds the address of image, and the callback a reference to reports, both locals
  // of this test. The request must therefore be replaced by an empty one before the test returns.
  imgdUpdateTrackedImageInfo({&image}, "com.example.game",
                             [&](const std::unordered_set<std::string>& f, const std::string&) { reports.add(f); }, 0);
  lkvtest::LogCapture log(XLOG_TAG_IMGD, XLOG_D);
  // Frames ending at 0, 150, 210 and 226 ms after the context's creation, each drawing the image.
  std::string script = "context 31 com.example.game detect=1\nbind 1\nimage 0 4 4 rgba ubyte pattern:31\n"
                       "buffer 1 64 f32:-1,-1,0,0,1,-1,1,0,-1,1,0,1,1,1,1,1\narraybuffer 1\n"
                       "attrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\n"
                       "buffer 2 12 u16:0,1,2,2,1,3\nelementbuffer 2\n";
  for (int step : {0, 150, 60, 16}) script += "draw elements triangles 6 ushort buffer 0\nframe " + std::to_string(step) + "\n";
  ASSERT_EQ(replay(script), 0);
  // Four frames draw the image, yet it may be matched in one of them only: a count above 1 would
  // mean that detection ran outside its frame.
  EXPECT_EQ(log.count(XLOG_D, "Matched Image 0 (fire)"), 1) << log.text(XLOG_TAG_IMGD);
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    EXPECT_EQ(reports.calls, (std::vector<std::vector<std::string>>{{"fire"}}));
  }
  ASSERT_EQ(replay("current 31\ndestroy 31\n"), 0);
  // Withdraws the request while image and reports still exist. The hook and the manual clock go
  // next, so that later tests start with neither.
  imgdUpdateTrackedImageInfo({}, "", nullptr, 0);
  world().rnd.setClockHook(nullptr);
  xtimeSetClock(nullptr);
}


// Replays one context of `package` whose texture carries the image, then one detection frame per
// entry of `draws` (each drawing what it says); the reports go to *reports. True when the first
// report found the image.
bool detectsIn(ImgdTrackedImage& image, const std::string& geometry, const std::vector<std::string>& draws,
               Reports* reports, const std::string& package = "com.example.game") {
  // Gives each call a context number of its own, from 101 up. The fixed numbers in this file stay
  // below 100 and inFrame counts from 301, so the ranges stay apart.
  static int ctx = 100;
  ++ctx;
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  gClock = &clock;
  xtimeSetClock(&clock);
  world().rnd.setClockHook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
  // The id and the CRC are overwritten here, so callers set only the matching fields. They keep
  // the image and can read its position after the call.
  image.ImageId = "img";
  image.TextureCRC = zcrc(pattern(41, 4 * 4 * 4));
  imgdUpdateTrackedImageInfo({&image}, package,
                             [reports](const std::unordered_set<std::string>& f, const std::string&) { reports->add(f); }, 0);
  const std::string c = std::to_string(ctx);
  std::string script = "context " + c + " " + package + " detect=1\nbind 1\nimage 0 4 4 rgba ubyte pattern:41\n" + geometry;
  // Each detection frame is raised by a frame 250 ms after the last one.
  for (const std::string& draw : draws) script += "frame 250\n" + draw + "\nframe 16\n";
  EXPECT_EQ(replay(script + "destroy " + c + "\n"), 0);
  // Ends the request before returning, since the image and the report list belong to the caller
  // and may be gone right afterwards.
  imgdUpdateTrackedImageInfo({}, "", nullptr, 0);
  world().rnd.setClockHook(nullptr);
  xtimeSetClock(nullptr);
  std::lock_guard<std::mutex> lock(reports->mutex);
  // Looks at the first report only. An image that is never found produces no report, so the empty
  // list means false and is not an error.
  return !reports->calls.empty() && reports->calls[0] == std::vector<std::string>{"img"};
}

bool detects(ImgdTrackedImage& image, const std::string& geometry, const std::string& draw,
             const std::string& package = "com.example.game") {
  // A local list is enough, because detectsIn withdraws the callback that points to it before it
  // returns.
  Reports reports;
  return detectsIn(image, geometry, {draw}, &reports, package);
}

TEST_F(Imgd, TrianglesAndColoursMatchAsTheTableSays) {
  // Texture corners (0,0), (1,0) and (0,1), tightly packed at 8 bytes a vertex. No positions are
  // given: matching by texture coordinates has to work without them.
  const std::string triangle = "buffer 1 24 f32:0,0,1,0,0,1\narraybuffer 1\nattrib 1 2 float 0 0 buffer 0\n";
  const std::string indexed = "buffer 2 6 u16:0,1,2\nelementbuffer 2\n";
  const std::string draw3 = "draw elements triangles 3 ushort buffer 0";
  struct Case {
    const char* name;
    std::vector<float> coord;
    std::string geometry;
    std::string draw;
    bool found;
    bool color = false;
    uint32_t matchColor = 0;
  };
  // Edges count as inside: (0.5, 0.5) lies on the hypotenuse as 0.5 + 0.5 = 1, while (0.75, 0.75)
  // sums to 1.5 and is out. A triangle only 0.000001 wide in u matches nothing, even at its own
  // corner. Index 9 would start at byte 72 of a 24-byte buffer. The colour rows feed attribute 3
  // only; the first vertex's bytes 255,0,0,128 read from the highest byte down as 0xFF000080, and
  // the other two vertices differ without preventing the match.
  const Case cases[] = {
      {"inside", {0.25f, 0.25f}, triangle + indexed, draw3, true},
      {"on the hypotenuse", {0.5f, 0.5f}, triangle + indexed, draw3, true},
      {"on an edge", {0.5f, 0.5f}, "buffer 1 24 f32:0,0,1,0,0.5,0.5\narraybuffer 1\nattrib 1 2 float 0 0 buffer 0\n" + indexed,
       draw3, true},
      {"outside", {0.75f, 0.75f}, triangle + indexed, draw3, false},
      {"degenerate u", {0.3f, 0.5f}, "buffer 1 24 f32:0.3,0,0.300001,1,0.3,0.5\narraybuffer 1\nattrib 1 2 float 0 0 buffer 0\n" + indexed,
       draw3, false},
      {"three values", {0.25f, 0.25f, 0.0f}, triangle + indexed, draw3, false},
      {"normalised u16", {0.25f, 0.25f}, "buffer 1 12 u16:0,0,65535,0,0,65535\narraybuffer 1\nattrib 1 2 ushort 1 0 buffer 0\n" + indexed,
       draw3, true},
      {"index past the buffer", {0.25f, 0.25f}, triangle + "buffer 2 6 u16:0,1,9\nelementbuffer 2\n", draw3, false},
      {"client indices", {0.25f, 0.25f}, triangle, "draw elements triangles 3 ushort client u16:0,1,2", true},
      {"colour in byte order", {0.5f, 0.5f}, "buffer 3 12 u8:255,0,0,128,1,2,3,4,5,6,7,8\narraybuffer 3\nattrib 3 4 ubyte 1 0 buffer 0\n" + indexed,
       draw3, true, true, 0xFF000080},
      {"colour reversed", {0.5f, 0.5f}, "buffer 3 12 u8:128,0,0,255,1,2,3,4,5,6,7,8\narraybuffer 3\nattrib 3 4 ubyte 1 0 buffer 0\n" + indexed,
       draw3, false, true, 0xFF000080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImgdTrackedImage image;
    image.TextureCoord = c.coord;
    image.TextureIndex = 1;
    image.DetectColor = c.color;
    image.MatchColor = c.matchColor;
    lkvtest::LogCapture log(XLOG_TAG_IMGD, XLOG_E);
    EXPECT_EQ(detects(image, c.geometry, c.draw), c.found);
    // A coordinate list that is not a pair is refused with an error that names the image. Checking
    // the line shows that the miss comes from the refusal and not from the geometry.
    if (c.coord.size() == 3) {
      EXPECT_TRUE(log.contains(XLOG_E, "TextureCoordLen = 3. Image 'img' won't be detected"));
    }
  }
}

TEST_F(Imgd, AttributeIndicesOutsideTheArraysNeverMatch) {
  ImgdTrackedImage image;
  image.TextureCoord = {0.25f, 0.25f};
  // The geometry is the one that matches with index 1, so the index alone accounts for the miss.
  // The warning must come once for the one detection frame.
  image.TextureIndex = -1;
  lkvtest::LogCapture log(XLOG_TAG_IMGD, XLOG_W);
  const std::string geometry =
      "buffer 1 24 f32:0,0,1,0,0,1\narraybuffer 1\nattrib 1 2 float 0 0 buffer 0\nbuffer 2 6 u16:0,1,2\nelementbuffer 2\n";
  EXPECT_FALSE(detects(image, geometry, "draw elements triangles 3 ushort buffer 0"));
  EXPECT_EQ(log.count(XLOG_W, "are not 0..15"), 1) << log.text(XLOG_TAG_IMGD);
}


// A brawl-style context (its screen position is an object matrix in a uniform block, here the
// identity, so positions are already in device coordinates) with one triangle centred on a device
// point (exactly, in f32) whose texture coordinates (attribute 2) are (0, 0), (1, 0), (0, 1).
std::string screenScene(float cx, float cy) {
  char tri[256];
  // The x offsets -0.125, 0.125 and 0 sum to zero, and so do the y offsets -0.125, -0.125 and
  // 0.25, which puts the centroid exactly on (cx, cy). With centres in multiples of 1/8, %g prints
  // each value without rounding.
  std::snprintf(tri, sizeof tri, "buffer 1 48 f32:%g,%g,0,0,%g,%g,1,0,%g,%g,0,1\n", cx - 0.125, cy - 0.125, cx + 0.125,
                cy - 0.125, cx, cy + 0.25);
  return std::string(tri) +
         "arraybuffer 1\nattrib 0 2 float 0 16 buffer 0\nattrib 2 2 float 0 16 buffer 8\n"
         "program 1\nblock ObjectUniformsBlock 0\nbuffer 5 64 f32:1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1\nuniformbuffer 0 5\n";
}

TEST_F(Imgd, VertexRectAcceptsOnlyCentresStrictlyInside) {
  struct Case {
    float cx, cy;  // device coordinates of the triangle's centre
    bool found;
    double x, y;
  };
  // (-0.75, 0.75) is (12.5, 12.5) percent of the screen; (-0.5, 0.75) is (25, 12.5), on the edge.
  for (const Case& c : {Case{-0.75f, 0.75f, true, 12.5, 12.5}, Case{-0.5f, 0.75f, false, 0, 0}}) {
    SCOPED_TRACE(c.cx);
    static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
    gClock = &clock;
    xtimeSetClock(&clock);
    world().rnd.setClockHook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
    ImgdTrackedImage image;
    image.ImageId = "button";
    image.TextureCRC = zcrc(pattern(51, 16 * 4));
    // 0.3 + 0.2 is below 1, so the point is inside the triangle in both cases and only the
    // rectangle decides.
    image.TextureCoord = {0.3f, 0.2f};
    image.TextureIndex = 2;
    // Left, top, right and bottom in percent of the screen, with y counted downwards: device x
    // -0.75 gives (1 - 0.75) / 2 = 12.5 percent, and device y 0.75 gives the same from the top.
    // Device x -0.5 gives 25, which equals the right edge and so is refused.
    image.VertexRect = {10, 10, 25, 25};
    Reports reports;
    imgdUpdateTrackedImageInfo({&image}, "com.supercell.brawlstars",
                               [&](const std::unordered_set<std::string>& f, const std::string&) { reports.add(f); }, 0);
    ASSERT_EQ(replay("context 61 com.supercell.brawlstars detect=1\nbind 1\nimage 0 4 4 rgba ubyte pattern:51\n" +
                     screenScene(c.cx, c.cy) + "frame 250\ndraw arrays triangles 0 3\nframe 16\ndestroy 61\n"),
              0);
    // image and reports live for one pass of the loop, so the request has to go before the pass
    // ends.
    imgdUpdateTrackedImageInfo({}, "", nullptr, 0);
    world().rnd.setClockHook(nullptr);
    xtimeSetClock(nullptr);
    std::lock_guard<std::mutex> lock(reports.mutex);
    EXPECT_EQ(!reports.calls.empty() && reports.calls[0] == std::vector<std::string>{"button"}, c.found);
    // A refused centre leaves the position at the 0 of a new image: it is written only for a
    // centre that was accepted.
    EXPECT_NEAR(image.positionX, c.x, 1e-3);
    EXPECT_NEAR(image.positionY, c.y, 1e-3);
  }
}

TEST_F(Imgd, PickAnswersTheTextureCoordinatesOfTheTriangleUnderThePoint) {
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  gClock = &clock;
  xtimeSetClock(&clock);
  world().rnd.setClockHook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
  // The context must exist before the pick starts, because a pick returns at once when no context
  // detects. No image request is needed for picking.
  ASSERT_EQ(replay("context 71 com.supercell.brawlstars detect=1\nbind 1\nimage 0 4 4 rgba ubyte pattern:71\n" +
                   screenScene(-0.75f, 0.75f)),
            0);
  float x = 12.5f, y = 12.5f;  // percent of the render area: device (-0.75, 0.75)
  // The call blocks until a detection frame answers, so it needs its own thread while this one
  // drives the renderer. The loop below waits until the picker is parked on the manual clock,
  // which ensures that the second pick really meets a pending one.
  std::thread picker([&] { imgdUpdateScreenPoint(&x, &y); });
  while (clock.waiterCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A second pick while one waits returns at once and changes nothing.
  float x2 = 1, y2 = 2;
  imgdUpdateScreenPoint(&x2, &y2);
  EXPECT_EQ(x2, 1);
  // The first detection frame arms the pick, the second picks and answers.
  ASSERT_EQ(replay("current 71\nframe 250\ndraw arrays triangles 0 3\nframe 250\ndraw arrays triangles 0 3\nframe 16\n"), 0);
  // x and y are written on the picker's side, so they may be read only after the join.
  picker.join();
  // The point is the triangle's centre, so the answer is the mean of the texture corners (0,0),
  // (1,0) and (0,1), which is 1/3 in each coordinate.
  EXPECT_NEAR(x, 1.0f / 3, 1e-5);
  EXPECT_NEAR(y, 1.0f / 3, 1e-5);
  ASSERT_EQ(replay("destroy 71\n"), 0);
  world().rnd.setClockHook(nullptr);
  xtimeSetClock(nullptr);
}


TEST_F(Imgd, RequestsReplacedFromAnotherThreadWhileTheRendererDetects) {
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  gClock = &clock;
  xtimeSetClock(&clock);
  world().rnd.setClockHook([](uint32_t ms) { gClock->advanceUs(static_cast<int64_t>(ms) * 1000); });
  // The requester keeps every image it ever handed over alive.
  static std::vector<ImgdTrackedImage> images(64);
  for (ImgdTrackedImage& image : images) {
    image.ImageId = "fire";
    image.TextureCRC = zcrc(pattern(81, 4 * 4 * 4));
    image.TextureCoord = {0.25f, 0.25f};
    image.TextureIndex = 1;
  }
  lkvtest::LogCapture quiet(XLOG_TAG_IMGD, XLOG_E);  // each replacement logs at I
  std::atomic<int> reports{0};
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::thread requester([&] {
    // Walks through the 64 images over and over. The test on replaced makes at least one request
    // go through even if stop is already set, so the last request always exists when the thread
    // ends.
    for (int k = 0; replaced == 0 || !stop; k = (k + 1) % 64, ++replaced)
      imgdUpdateTrackedImageInfo({&images[k]}, "com.example.game",
                                 [&](const std::unordered_set<std::string>& f, const std::string&) { reports += !f.empty(); },
                                 0);
  });
  std::string script = "context 91 com.example.game detect=1\nbind 1\nimage 0 4 4 rgba ubyte pattern:81\n"
                       "buffer 1 64 f32:-1,-1,0,0,1,-1,1,0,-1,1,0,1,1,1,1,1\narraybuffer 1\n"
                       "attrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\n"
                       "buffer 2 12 u16:0,1,2,2,1,3\nelementbuffer 2\n";
  // Each frame lasts 250 ms, more than the 200 ms between detections, so detection is due again at
  // the end of every frame and meets the replacements as often as possible.
  for (int frame = 0; frame < 40; ++frame) script += "draw elements triangles 6 ushort buffer 0\nframe 250\n";
  while (replaced.load() < 1) std::this_thread::yield();
  ASSERT_EQ(replay(script), 0);
  stop = true;
  requester.join();
  // The last request stands: the next detection frame reports the image.
  ASSERT_EQ(replay("current 91\nframe 250\ndraw elements triangles 6 ushort buffer 0\nframe 16\ndestroy 91\n"), 0);
  // How many of the racing frames report depends on thread timing, so no count is expected from
  // them. The replay after the join has no competitor, and it alone is enough to make this hold.
  EXPECT_GT(reports.load(), 0);
  // The last callback still refers to the local counter, so it is removed before the test returns.
  imgdUpdateTrackedImageInfo({}, "", nullptr, 0);
  world().rnd.setClockHook(nullptr);
  xtimeSetClock(nullptr);
}


TEST_F(Imgd, NothingIsReportedBeforeTheFirstFindThenEveryDetectionFrame) {
  ImgdTrackedImage image;
  image.TextureCoord = {0.25f, 0.25f};
  image.TextureIndex = 1;
  const std::string geometry =
      "buffer 1 48 f32:0,0,0,0,1,0,1,0,0,1,0,1\narraybuffer 1\nattrib 0 2 float 0 16 buffer 0\n"
      "attrib 1 2 float 0 16 buffer 8\nbuffer 2 6 u16:0,1,2\nelementbuffer 2\n";
  const std::string draw = "draw elements triangles 3 ushort buffer 0\n";
  // Detection frames: nothing drawn, the image drawn, nothing drawn.
  Reports reports;
  EXPECT_TRUE(detectsIn(image, geometry, {"", draw, ""}, &reports));  // the first report is the second frame's
  std::lock_guard<std::mutex> lock(reports.mutex);
  // Three detection frames give two reports: the first frame is silent because nothing has been
  // found yet, the second has the image, and the third reports an empty set so that the receiver
  // learns that the image is gone.
  EXPECT_EQ(reports.calls, (std::vector<std::vector<std::string>>{{"img"}, {}}));
}

TEST_F(Imgd, WholeIndicesAndReadsThatLeaveTheBufferFindNothingWrong) {
  // Vertex 65536 holds the triangle's first corner; vertex 0 (where index modulo 65536 would read)
  // lies outside the texture.
  const std::string big = "buffer 1 524296 none\nbuffersub 1 0 f32:5,5,1,0,0,1\nbuffersub 1 524288 f32:0,0\n"
                          "arraybuffer 1\nattrib 1 2 float 0 8 buffer 0\n";
  const std::string draw = "draw elements triangles 3 uint buffer 0";
  struct Case {
    const char* name;
    std::string indices;
    bool found;
  };
  // The buffer holds 524296 / 8 = 65537 vertices, so index 65536 is the last one, at byte 524288.
  // Index 65537 would start exactly at the end of the buffer and must count as no match.
  for (const Case& c : {Case{"index 65536", "buffer 2 12 i32:65536,1,2\nelementbuffer 2\n", true},
                        Case{"index past the end", "buffer 2 12 i32:65537,1,2\nelementbuffer 2\n", false}}) {
    SCOPED_TRACE(c.name);
    ImgdTrackedImage image;
    image.TextureCoord = {0.25f, 0.25f};
    image.TextureIndex = 1;
    EXPECT_EQ(detects(image, big + c.indices, draw), c.found);
  }
}

// The two uniform blocks of the current program that GroupA falls back to: the object matrix moves by
// (-0.5, 0.5); the view-projection at float 76 of the frame block halves.
std::string unityBlocks() {
  std::string frame = "buffer 6 368 f32:";
  // 76 leading floats and the 16 of the matrix make 92 floats, the 368 bytes given as the buffer's
  // size.
  for (int k = 0; k < 76; ++k) frame += "0,";
  frame += "0.5,0,0,0,0,0.5,0,0,0,0,0.5,0,0,0,0,1\n";
  // Each block name is tied to a binding point, and a buffer to that point: 2 leads to buffer 5
  // and 1 to buffer 6. The block lines act on the current program, so a scene must select one
  // before them, and it must leave buffers 5 and 6 alone.
  return "block UnityPerDraw 2\nblock UnityPerFrame 1\n"
         "buffer 5 64 f32:1,0,0,0,0,1,0,0,0,0,1,0,-0.5,0.5,0,1\nuniformbuffer 2 5\n" +
         frame + "uniformbuffer 1 6\n";
}

TEST_F(Imgd, ScreenPositionsFromUniformBlocksOrTheCentreWhenMissing) {
  const std::string triangle = "buffer 1 48 f32:0,0,0,0,0.5,0,1,0,0,0.5,0,1\narraybuffer 1\n"
                               "attrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\n"
                               "buffer 2 6 u16:0,1,2\nelementbuffer 2\n";
  const std::string draw = "draw elements triangles 3 ushort buffer 0";
  const std::string blocks = "program 1\n" + unityBlocks();
  struct Case {
    const char* package;
    std::string scene;
    double x, y;
  };
  // Centre (1/6, 1/6): through the blocks ((1/6 - 0.5) / 2, (1/6 + 0.5) / 2) in device coordinates.
  for (const Case& c : {Case{"com.dts.freefireth", triangle + blocks, (0.5 + (1.0 / 6 - 0.5) * 0.25) * 100,
                             (0.5 - (1.0 / 6 + 0.5) * 0.25) * 100},
                        Case{"com.pixonic.wwr", triangle, 50, 50}}) {
    SCOPED_TRACE(c.package);
    ImgdTrackedImage image;
    image.TextureCoord = {0.1f, 0.1f};
    image.TextureIndex = 1;
    image.wantPosition = true;
    EXPECT_TRUE(detects(image, c.scene, draw, c.package));
    // For the first case the device point is (-1/6, 1/3), which is 41.67 percent across and 33.33
    // percent down. The second case has no matrices: its position falls back to device (0, 0), the
    // middle of the screen, and the image is still found.
    EXPECT_NEAR(image.positionX, c.x, 1e-3);
    EXPECT_NEAR(image.positionY, c.y, 1e-3);
  }
}

// Runs fn on the renderer thread inside a frame of a context of `package` built by `scene`, where the
// renderer's queries answer for that context.
std::function<void(ImgdContext&)> gInFrame;
void inFrame(const std::string& package, const std::string& scene, std::function<void(ImgdContext&)> fn) {
  static int ctx = 300;
  const std::string c = std::to_string(++ctx);
  // The handle is copied and the rest is captured by reference, which holds because the replay
  // runs the function and finishes before inFrame returns. The context passed to fn is new with
  // only its handle set, since the script creates the renderer's context without detection and
  // imgd keeps none for it.
  gInFrame = [&, handle = static_cast<uint64_t>(ctx)](ImgdContext&) {
    ImgdContext context;
    context.handle = handle;
    fn(context);
  };
  // The hook fires while the script's `frame` line runs, which is when the renderer's queries
  // answer for this context. The argument it passes is ignored by the wrapper above.
  world().rnd.setClockHook([](uint32_t) {
    ImgdContext unused;
    if (gInFrame) gInFrame(unused);
  });
  EXPECT_EQ(replay("context " + c + " " + package + "\n" + scene + "frame\ndestroy " + c + "\n"), 0);
  world().rnd.setClockHook(nullptr);
  gInFrame = nullptr;
}

// uniform lines of a vec4 array element per column.
std::string uniformColumns(const std::string& name, const std::vector<std::string>& columns) {
  std::string out;
  // An empty column writes no line but keeps its number, so {"a", "", "b"} defines elements 0 and
  // 2 and leaves 1 missing.
  for (size_t k = 0; k < columns.size(); ++k)
    if (!columns[k].empty()) out += "uniform " + name + "[" + std::to_string(k) + "] f " + columns[k] + "\n";
  return out;
}

TEST_F(Imgd, ScreenPositionFunctionsFromScriptedUniforms) {
  // M moves by (0.5, 0.25); VP doubles x, y and z.
  const std::string m = uniformColumns("hlslcc_mtx4x4unity_ObjectToWorld", {"1,0,0,0", "0,1,0,0", "0,0,1,0", "0.5,0.25,0,1"});
  const std::vector<std::string> vpColumns = {"2,0,0,0", "0,2,0,0", "0,0,2,0", "0,0,0,1"};
  const std::string vp = uniformColumns("hlslcc_mtx4x4unity_MatrixVP", vpColumns);
  const std::string blocks = unityBlocks();
  std::vector<std::string> vpMissingOne = vpColumns;
  // With one of its four elements missing, the uniform matrix must be dropped as a whole and the
  // blocks used for both matrices, not a mix of the two sources.
  vpMissingOne[3].clear();
  const std::string groupB = "uniform vu_h[0] f 1,0,0,0\nuniform vu_h[1] f 0,1,0,0\nuniform vu_h[3] f 0.5,0.5,0.5,1\n";
  const std::string brawl = "block ObjectUniformsBlock 0\nbuffer 7 64 f32:1,0,0,0,0,1,0,0,0,0,1,0,2,4,6,2\nuniformbuffer 0 7\n";
  struct Case {
    const char* what;
    const char* package;
    std::string scene;
    ImgdVec4 p, want;
  };
  // The first row moves (1, 1) to (1.5, 1.25) and doubles it to (3, 2.5). Through the blocks it
  // becomes (0.5, 1.5) halved, (0.25, 0.75). For GroupB the columns sum to x 1.5 and y 2.5, and
  // the 2 in vu_h[4] turns y into -5. The BrawlStars row gives (3, 6, 9, 2), divided by w. Where a
  // needed matrix is missing, the answer is (0, 0, 0, 1).
  const Case cases[] = {
      {"GroupA by its uniforms", "com.dts.freefireth", "program 1\n" + m + vp + blocks, {1, 1, 0, 1}, {3, 2.5f, 0, 1}},
      {"GroupA, a VP element missing: the blocks", "com.dts.freefireth",
       "program 1\n" + m + uniformColumns("hlslcc_mtx4x4unity_MatrixVP", vpMissingOne) + blocks, {1, 1, 0, 1},
       {0.25f, 0.75f, 0, 1}},
      {"GroupA without uniforms or blocks", "com.dts.freefireth", "program 1\n", {1, 1, 0, 1}, {0, 0, 0, 1}},
      {"GroupB without vu_h[2]", "com.tencent.ig", "program 1\n" + groupB + "uniform vu_h[4] f 2,0,0,0\n", {1, 2, 0, 1},
       {1.5f, -5, 0, 1}},
      {"GroupB without vu_h[4]", "com.tencent.ig", "program 1\n" + groupB, {1, 2, 0, 1}, {0, 0, 0, 1}},
      {"BrawlStars, w 2 divided out", "com.supercell.brawlstars", "program 1\n" + brawl, {1, 2, 3, 1}, {1.5f, 3, 4.5f, 1}},
      {"WarRobots without VP", "com.pixonic.wwr", "program 1\n" + m + brawl, {1, 2, 3, 1}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lkvtest::LogCapture log(XLOG_TAG_IMGD);
    // Starts at a value that no row expects, so a function that was never called fails the
    // comparison.
    ImgdVec4 got{-1, -1, -1, -1};
    const ImgdScreenPositionFn fn = imgdFindScreenPositionFn(c.package);
    ASSERT_NE(fn, nullptr);
    inFrame(c.package, c.scene, [&](ImgdContext& context) { got = fn(context, c.p); });
    EXPECT_EQ(got, c.want) << got.x << " " << got.y << " " << got.z << " " << got.w;
    if (std::string(c.package) == "com.supercell.brawlstars") {
      EXPECT_EQ(log.at(XLOG_D), (std::vector<std::string>{"1.000000, 0.000000, 0.000000, 0.000000\n",
                                                          "0.000000, 1.000000, 0.000000, 0.000000\n",
                                                          "0.000000, 0.000000, 1.000000, 0.000000\n",
                                                          "2.000000, 4.000000, 6.000000, 2.000000\n"}));
    }
    if (std::string(c.package) == "com.pixonic.wwr") {
      // The whole list is compared: four elements of the matrix are missing, but only one error
      // may be logged, so the lookup stops at the first.
      EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{"imgdGetUniformLocation returning -1"});
    }
  }
  // Every row of the table leads to one of the four functions, looked up ignoring case.
  EXPECT_EQ(imgdScreenPositionTableSize, 13u);
  EXPECT_EQ(imgdFindScreenPositionFn("COM.Supercell.BrawlStars"), imgdNormalizedScreenPositionBrawlStars);
  EXPECT_EQ(imgdFindScreenPositionFn("com.example.game"), nullptr);
}

TEST_F(Imgd, MatrixAndVectorLogLines) {
  lkvtest::LogCapture log(XLOG_TAG_IMGD);
  ImgdMat4 m;
  // The values are columns, and each is logged as one line, so the translation 0.25, 0.5, 0.125
  // appears last and not down the right side.
  m.c = {ImgdVec4{1, 0, 0, 0}, ImgdVec4{0, 1.5f, 0, 0}, ImgdVec4{0, 0, -2, 0}, ImgdVec4{0.25f, 0.5f, 0.125f, 1}};
  imgdLogMat4(m);
  imgdLogVec4({1, -2.5f, 0.00004f, 1});
  EXPECT_EQ(log.at(XLOG_I), (std::vector<std::string>{
                                "mat4={\n 1.0000 0.0000 0.0000 0.0000\n 0.0000 1.5000 0.0000 0.0000\n"
                                " 0.0000 0.0000 -2.0000 0.0000\n 0.2500 0.5000 0.1250 1.0000\n\n}",
                                "vec4(1.0000,-2.5000,0.0000,1.0000)"}));
}

TEST_F(Imgd, AccumulatedSubImagesAreSavedOnceFullAndAnOversizeOneDropsThem) {
  // Replaced for the length of one replay and then put back, since the other dump test depends on
  // the value set up in world().
  confSetString("lkv.image_dump_pkg", "com.supercell.brawlstars");
  const std::string dir = world().dataDir + "/Logs/image";
  lkvtest::LogCapture log(XLOG_TAG_IMGD, XLOG_W);
  // A 64x64 RGBA texture takes 16384 bytes and each 64x32 part 8192. Two parts fill the first
  // texture, which is then saved. In the second texture one part leaves 8192 bytes, and the
  // full-size upload of 16384 cannot fit.
  ASSERT_EQ(replay("context 95 com.supercell.brawlstars detect=1\nbind 1\nimage 0 64 64 rgba ubyte none\n"
                   "subimage 0 0 0 64 32 rgba ubyte pattern:1\nsubimage 0 0 32 64 32 rgba ubyte pattern:2\n"
                   "bind 2\nimage 0 64 64 rgba ubyte none\nsubimage 0 0 0 64 32 rgba ubyte pattern:3\n"
                   "subimage 0 0 0 64 64 rgba ubyte pattern:4\ndestroy 95\n"),
            0);
  confSetString("lkv.image_dump_pkg", "com.example.dump");
  // The first texture: both halves, saved under the CRC of the last sub-image.
  std::vector<uint8_t> whole = pattern(1, 64 * 32 * 4);
  const std::vector<uint8_t> second = pattern(2, 64 * 32 * 4);
  // The parts cover rows 0 to 31 and 32 to 63 at full width, so the picture is simply one pattern
  // after the other.
  whole.insert(whole.end(), second.begin(), second.end());
  char name[64];
  std::snprintf(name, sizeof name, "/CRC_0x%X_64X64.png", zcrc(second));
  int w = 0, h = 0, n = 0;
  unsigned char* png = stbi_load((dir + name).c_str(), &w, &h, &n, 4);
  ASSERT_NE(png, nullptr) << dir + name;
  EXPECT_EQ(std::vector<uint8_t>(png, png + whole.size()), whole);
  stbi_image_free(png);
  // The second: the whole-size sub-image did not fit the half left; the accumulation was dropped
  // without writing past the texture's size.
  EXPECT_TRUE(log.contains(XLOG_W, "does not fit the 8192 left")) << log.text(XLOG_TAG_IMGD);
}

TEST(ImgdVertex, ComponentsStridesAndClientIndices) {
  // Memory of this test, not handed out by the renderer: read as the guest asked.
  GrApi saved = *grGetApi();
  // The table is shared by the whole process, so the copy taken above is written back at the end
  // of the test. Without that, the detection tests would run without the renderer's check of
  // readable memory.
  grGetApi()->getReadableBytes = nullptr;
  const uint16_t shorts[4] = {32768, 65535, 1, 2};
  ImgdVertexAttrib a;
  a.data = reinterpret_cast<uint64_t>(shorts);
  a.size = 2;
  a.type = 0x1403;
  a.normalized = 1;
  a.isArrays = 1;
  float c[2] = {};
  ASSERT_TRUE(imgdReadComponents(a, 0, 2, c));
  // Normalising divides by 65536 and not by 65535: 32768 gives exactly 0.5, and 65535 gives
  // 0.9999847, just short of 1.
  EXPECT_EQ(c[0], 0.5f);
  EXPECT_NEAR(c[1], 0.9999847f, 1e-7);
  EXPECT_LT(c[1], 1.0f);
  const float floats[6] = {1, 2, 3, 4, 5, 6};
  a.data = reinterpret_cast<uint64_t>(floats);
  a.type = 0x1406;
  a.normalized = 0;
  a.stride = 0;  // tightly packed: 2 floats, 8 bytes a vertex
  // Vertex 2 starts at byte 2 * 8 = 16, which is the fifth float.
  ASSERT_TRUE(imgdReadComponents(a, 2, 2, c));
  EXPECT_EQ(c[0], 5.0f);
  EXPECT_EQ(c[1], 6.0f);
  ImgdContext context;
  // No context has this handle, so the vertex input has to be built without any answer from the
  // renderer.
  context.handle = 424242;
  const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
  {
    lkvtest::LogCapture quiet(XLOG_TAG_PGA, XLOG_E);  // the renderer's queries answer nothing here
    ImgdVertexInput input(context, false, 0x1403, indices, 0, 6);
    // Six 16-bit indices are copied whole, 12 bytes, so later reads do not depend on the caller's
    // array.
    EXPECT_EQ(input.index.copy.size(), 12u);
    EXPECT_EQ(std::memcmp(input.index.copy.data(), indices, 12), 0);
  }
  *grGetApi() = saved;
}

TEST_F(Imgd, SizeTablesAndMatrixProduct) {
  struct Case {
    uint32_t format, type, bytes;
  };
  // A format and type pair that the table does not know, such as RGBA with unsigned short, gives 0
  // and not a guess. A packed type like 565 counts for the whole pixel and is not multiplied by
  // the number of channels.
  for (const Case& c : {Case{0x1908, 0x1401, 4}, Case{0x1907, 0x8363, 2}, Case{0x1908, 0x1406, 16},
                        Case{0x1908, 0x1403, 0}, Case{0x1906, 0x1401, 1}, Case{0x8D99, 0x1405, 16}}) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(imgdComputePixelSize(c.format, c.type), c.bytes);
  }
  EXPECT_EQ(imgdSizeof(0x1406), 4u);
  EXPECT_EQ(imgdSizeof(0x8B5C), 64u);
  EXPECT_EQ(imgdSizeof(0x1234), 0u);
  ImgdMat4 identity;
  identity.c = {ImgdVec4{1, 0, 0, 0}, ImgdVec4{0, 1, 0, 0}, ImgdVec4{0, 0, 1, 0}, ImgdVec4{0, 0, 0, 1}};
  // Even with the identity the result differs from the input, because the product is divided by
  // its w: (2, 4, 6, 2) becomes (1, 2, 3, 1).
  EXPECT_EQ(imgdMat4MulVec4(identity, {2, 4, 6, 2}), (ImgdVec4{1, 2, 3, 1}));
}

// Depends on the other tests destroying each context that they create with detect=1: one left
// alive would make this pick wait for a frame that never comes.
TEST_F(Imgd, PickWithoutADetectingContextReturnsAtOnce) {
  float x = 30, y = 40;
  lkvtest::LogCapture log(XLOG_TAG_IMGD, XLOG_W);
  // Measures real time, so no manual clock may still be installed. Half a second is a generous
  // limit for a call that must not wait at all.
  const int64_t start = xtimeSteadyUs();
  imgdUpdateScreenPoint(&x, &y);
  EXPECT_LT(xtimeSteadyUs() - start, 500000);
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
  EXPECT_TRUE(log.contains(XLOG_W, "no context detects"));
}

}  // namespace
