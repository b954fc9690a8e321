// Scripts replayed by the renderer stand-in: the model they build, the hooks they fire and the answers
// the model gives inside the hooks.
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "gr_fixture.h"
#include "resident_memory.h"
#include "sanitizer_slowdown.h"

namespace grtest {
namespace {

// 0x0DE1 appears in the recorded lines as decimal 3553, since n() prints decimal.
constexpr uint32_t kTexture2D = 0x0DE1;

// Every hook call as a line, the threads they came on, and probes a test runs inside hooks.
struct Recorder {
  // Guards events and threads while hooks write them on the renderer's thread and a test reads
  // them. The hooks read the probes below without it, so a test sets these before it starts a
  // script.
  std::mutex mutex;
  std::vector<std::string> events;
  std::set<std::thread::id> threads;
  const ImgdGlFunctions* imgdGl = nullptr;
  const TmapGlFunctions* tmapGl = nullptr;
  uint32_t lastImagePixelsCrc = 0;
  std::function<void(uint64_t)> onDraw;
  std::function<void(uint64_t)> onTmapFrame;
};
Recorder& rec() {
  // Never deleted: the renderer's thread runs until the process ends, and a late hook must still
  // find the recorder.
  static Recorder* r = new Recorder;
  return *r;
}

void note(const std::string& line) {
  std::lock_guard<std::mutex> lock(rec().mutex);
  rec().events.push_back(line);
  rec().threads.insert(std::this_thread::get_id());
}
// Returns a copy made under the lock, so the caller can compare it while hooks add more lines.
std::vector<std::string> events() {
  std::lock_guard<std::mutex> lock(rec().mutex);
  return rec().events;
}
// One exact overload for each integer type the hooks pass; with one of them gone, its calls would
// be ambiguous between the other two.
std::string n(uint64_t v) { return std::to_string(v); }
std::string n(int32_t v) { return std::to_string(v); }
std::string n(uint32_t v) { return std::to_string(v); }

uint32_t crcOf(const void* data, size_t size) {
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// The hooks capture nothing and reach their shared state through rec(). Each writes one line with
// its arguments in order, which lets a test compare whole sequences as text.
ImgdCallbacks imgdTable() {
  ImgdCallbacks t{};
  t.onInit = [](const ImgdGlFunctions* gl) {
    rec().imgdGl = gl;
    note("imgd.init");
  };
  t.onContextCreated = [](uint64_t ctx, uint32_t mode) { note("imgd.created " + n(ctx) + " " + n(mode)); };
  t.onTexImage2D = [](uint64_t ctx, uint32_t target, int32_t level, int32_t internal, int32_t w, int32_t h, int32_t border,
                      uint32_t format, uint32_t type, const void* pixels) {
    // Counts four bytes a pixel in rows without gaps, which fits the rgba ubyte uploads of these
    // scripts: 64x32 gives 8192 bytes.
    if (pixels) rec().lastImagePixelsCrc = crcOf(pixels, static_cast<size_t>(w) * h * 4);
    note("imgd.image " + n(ctx) + " " + n(target) + " " + n(level) + " " + n(internal) + " " + n(w) + "x" + n(h) + " " +
         n(border) + " " + n(format) + " " + n(type) + (pixels ? " pixels" : " null"));
  };
  t.onBindTexture = [](uint64_t ctx, uint32_t target) { note("imgd.bind " + n(ctx) + " " + n(target)); };
  t.onTexSubImage2D = [](uint64_t ctx, uint32_t target, int32_t level, int32_t x, int32_t y, int32_t w, int32_t h,
                         uint32_t format, uint32_t type, const void* pixels) {
    note("imgd.sub " + n(ctx) + " " + n(target) + " " + n(level) + " " + n(x) + "," + n(y) + " " + n(w) + "x" + n(h) +
         " " + n(format) + " " + n(type) + (pixels ? " pixels" : " null"));
  };
  t.onDrawElements = [](uint64_t ctx, uint32_t mode, int32_t count, uint32_t type, const void* indices) {
    // The last argument is either a small offset into the element buffer or a client address.
    // Values below 4096 are printed as offsets and others as 9999, so the line does not change
    // with where memory was allocated.
    note("imgd.elements " + n(ctx) + " " + n(mode) + " " + n(count) + " " + n(type) + " " +
         n(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(indices) < 4096 ? reinterpret_cast<uintptr_t>(indices) : 9999)));
    if (rec().onDraw) rec().onDraw(ctx);
  };
  t.onDrawArrays = [](uint64_t ctx, uint32_t mode, int32_t first, int32_t count) {
    note("imgd.arrays " + n(ctx) + " " + n(mode) + " " + n(first) + " " + n(count));
    if (rec().onDraw) rec().onDraw(ctx);
  };
  t.onFrameEnd = [](uint64_t ctx) { note("imgd.frame " + n(ctx)); };
  t.onContextDestroyed = [](uint64_t ctx) { note("imgd.destroyed " + n(ctx)); };
  return t;
}

// These lines leave out the arguments whose parameters are unnamed, such as the target and format
// of an image, so they are shorter than the imgd lines for the same operation.
TmapGlHooks tmapTable() {
  TmapGlHooks t{};
  t.onInit = [](const TmapGlFunctions* gl) {
    rec().tmapGl = gl;
    note("tmap.init");
  };
  t.onEglCreateContext = [](uint64_t ctx) { note("tmap.created " + n(ctx)); };
  t.onTexImage2D = [](uint64_t ctx, uint32_t, int32_t level, int32_t, int32_t w, int32_t h, int32_t, uint32_t, uint32_t,
                      const void* pixels) {
    note("tmap.image " + n(ctx) + " " + n(level) + " " + n(w) + "x" + n(h) + (pixels ? " pixels" : " null"));
  };
  t.onTexStorage2D = [](uint64_t ctx, uint32_t target, int32_t levels, uint32_t internal, int32_t w, int32_t h) {
    note("tmap.storage " + n(ctx) + " " + n(target) + " " + n(levels) + " " + n(internal) + " " + n(w) + "x" + n(h));
  };
  t.onTexSubImage2D = [](uint64_t ctx, uint32_t, int32_t level, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t,
                         uint32_t, const void*) {
    note("tmap.sub " + n(ctx) + " " + n(level) + " " + n(x) + "," + n(y) + " " + n(w) + "x" + n(h));
  };
  // Gets the texture's name as an argument, which the imgd bind hook does not; there the name has
  // to be asked for, as with getBoundTexture.
  t.onBindTexture = [](uint64_t ctx, uint32_t target, uint32_t name) {
    note("tmap.bind " + n(ctx) + " " + n(target) + " " + n(name));
  };
  t.onDeleteTexture = [](uint64_t ctx, uint32_t name) { note("tmap.delete " + n(ctx) + " " + n(name)); };
  t.onFrameEnd = [](uint64_t ctx) {
    note("tmap.frame " + n(ctx));
    // Runs after note() has released the mutex. A probe may call events(), which takes the same
    // mutex, and a std::mutex locked twice by one thread would hang or worse.
    if (rec().onTmapFrame) rec().onTmapFrame(ctx);
  };
  t.onEglDestroyContext = [](uint64_t ctx) { note("tmap.destroyed " + n(ctx)); };
  return t;
}

class Replay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    imgd_ = imgdTable();
    tmap_ = tmapTable();
  }
  void SetUp() override {
    useConfiguration();
    xplSetInstallDir(lkvtest::installDir());
    // Has to be set before the first ASSERT that can end SetUp, since TearDown runs even then and
    // uses it.
    c_ = &controls();
    c_->setInitResult(0);
    {
      std::lock_guard<std::mutex> lock(rec().mutex);
      rec().events.clear();
      rec().threads.clear();
      // The previous test's probes refer to its local variables, which are gone by now, so they
      // are dropped before the renderer can fire another hook.
      rec().onDraw = nullptr;
      rec().onTmapFrame = nullptr;
    }
    ASSERT_EQ(grLibInit(nullptr, 0, 0, 640, 480, "Pie64", "plus", &imgd_, &tmap_), 0);
    // The init hooks have fired by the time grLibInit returns. Their lines are put aside and the
    // list emptied, so that a test sees only its own script's events; the thread ids are kept.
    initEvents_ = events();
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().events.clear();
  }
  // The clock hook stays in the library, which outlives the test, so it is taken out here to keep
  // it from writing into the next test's events.
  void TearDown() override { c_->setClockHook(nullptr); }

  // Asks twice: a null buffer gives the size or -1, then a buffer of that size is filled. A
  // missing context, texture or level comes back as an empty vector.
  std::vector<uint8_t> texture(uint64_t ctx, uint32_t name, int32_t level = 0) {
    const int64_t size = c_->readTexture(ctx, name, level, nullptr, 0);
    if (size < 0) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    EXPECT_EQ(c_->readTexture(ctx, name, level, bytes.data(), size), size);
    return bytes;
  }

  // Static because grLibInit gets the addresses of both tables and the renderer, which outlives
  // each test object, calls hooks through them.
  static ImgdCallbacks imgd_;
  static TmapGlHooks tmap_;
  const Controls* c_ = nullptr;
  std::vector<std::string> initEvents_;
};
ImgdCallbacks Replay::imgd_{};
TmapGlHooks Replay::tmap_{};

TEST_F(Replay, HooksFollowEachOperationInTheDocumentedOrderOnTheRendererThread) {
  EXPECT_EQ(initEvents_, (std::vector<std::string>{"imgd.init", "tmap.init"}));
  EXPECT_NE(rec().imgdGl, nullptr);
  EXPECT_NE(rec().tmapGl, nullptr);
  c_->setClockHook([](uint32_t step) { note("clock " + std::to_string(step)); });
  ASSERT_EQ(c_->replay(R"(
# a context with detection asked for
context 101 com.example.game detect=1
bind 5
image 0 2 2 rgba ubyte pattern:7
subimage 0 1 1 1 1 rgba ubyte hex:01020304
image 1 1 1 rgba ubyte none
bind 6
storage 2 rgba8 4 4
delete 6
draw arrays fan 0 4
frame 20
destroy 101
)"),
            0);
  const std::string t = std::to_string(kTexture2D);
  // For binds, images, sub-images, frames and context changes the imgd hook comes before the tmap
  // one; storage and delete reach only tmap, the draw only imgd. Numbers are decimal: the script's
  // rgba is 6408, ubyte 5121, rgba8 32856 and fan 6. The clock gets the 20 of the frame line
  // before either frame hook runs.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "imgd.created 101 1",
                          "tmap.created 101",
                          "imgd.bind 101 " + t,
                          "tmap.bind 101 " + t + " 5",
                          "imgd.image 101 " + t + " 0 6408 2x2 0 6408 5121 pixels",
                          "tmap.image 101 0 2x2 pixels",
                          "imgd.sub 101 " + t + " 0 1,1 1x1 6408 5121 pixels",
                          "tmap.sub 101 0 1,1 1x1",
                          "imgd.image 101 " + t + " 1 6408 1x1 0 6408 5121 null",
                          "tmap.image 101 1 1x1 null",
                          "imgd.bind 101 " + t,
                          "tmap.bind 101 " + t + " 6",
                          "tmap.storage 101 " + t + " 2 32856 4x4",
                          "tmap.delete 101 6",
                          "imgd.arrays 101 6 0 4",
                          "clock 20",
                          "imgd.frame 101",
                          "tmap.frame 101",
                          "imgd.destroyed 101",
                          "tmap.destroyed 101",
                      }));
  std::lock_guard<std::mutex> lock(rec().mutex);
  // SetUp clears the threads before grLibInit and not after it, so the init hooks count too: they,
  // the clock hook and the script's hooks share one thread.
  ASSERT_EQ(rec().threads.size(), 1u);
  EXPECT_NE(*rec().threads.begin(), std::this_thread::get_id());
}

// What the hooks' queries saw at the draw.
struct Seen {
  std::string package;
  int32_t program = -1, active = -1, arrayBuffer = -1, elementBuffer = -1, unit1 = -1, bound = -1;
  int32_t a0[6] = {}, a1Buffer = -1, a1Normalized = -1;
  uint64_t a0Pointer = 0;
  std::vector<uint8_t> a1Client, indices, block;
  // Each starts at a value other than the expected one, so a query that writes nothing shows up.
  // missingLocation starts at 0 because -1 is the right answer there, and samplerLocation at -2
  // because -1 would mean not found.
  int32_t samplerLocation = -2, sampler = -1, missingLocation = 0, levelWidth = 0, activeAfterSwitch = 0;
  std::vector<float> tint;
  std::vector<uint8_t> unit1Pixels;
  int32_t unknownContext = -1;
};

// Bytes at an address the renderer handed out, as far as it says they are readable.
std::vector<uint8_t> readable(const void* address, size_t want) {
  // Cuts the wish to what the renderer vouches for, so asking for 64 bytes of an 8-byte array
  // gives 8, and an unknown address gives an empty vector without being read. Works only inside a
  // hook, since off the renderer's thread the answer is 0.
  const uint64_t can = grGetApi()->getReadableBytes(address);
  const auto* p = static_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + std::min<uint64_t>(can, want));
}

TEST_F(Replay, QueriesInsideHooksAnswerFromTheModel) {
  Seen seen;
  // Runs on the renderer's thread in the middle of the draw line. It only collects answers; they
  // are compared after replay has returned, when seen is no longer written.
  rec().onDraw = [&seen](uint64_t ctx) {
    GrApi* api = grGetApi();
    const ImgdGlFunctions* gl = rec().imgdGl;
    if (const char* p = api->getContextPackage(ctx)) seen.package = p;
    api->getContextInteger(ctx, 0x8B8D, &seen.program);
    api->getContextInteger(ctx, 0x84E0, &seen.active);
    api->getContextInteger(ctx, 0x8894, &seen.arrayBuffer);
    api->getContextInteger(ctx, 0x8895, &seen.elementBuffer);
    // The last argument picks the unit. Unit 0 is active with texture 4 at the draw, so the 9
    // expected here can only come from unit 1.
    api->getTextureBinding(ctx, 0x8069, &seen.unit1, 1);
    api->getBoundTexture(ctx, &seen.bound);
    const uint32_t names[6] = {0x8622, 0x8623, 0x8624, 0x8625, 0x886A, 0x889F};
    for (int k = 0; k < 6; ++k) api->getVertexAttribInteger(ctx, 0, names[k], &seen.a0[k]);
    api->getVertexAttribPointer(ctx, 0, 0x8645, &seen.a0Pointer);
    api->getVertexAttribInteger(ctx, 1, 0x889F, &seen.a1Buffer);
    api->getVertexAttribInteger(ctx, 1, 0x886A, &seen.a1Normalized);
    uint64_t client = 0;
    api->getVertexAttribPointer(ctx, 1, 0x8645, &client);
    // Attribute 1 reads from client memory, so its pointer is a real address that can be read.
    // Attribute 0 has a buffer, and its pointer is just the offset 8.
    seen.a1Client = readable(reinterpret_cast<const void*>(client), 64);
    uint64_t elements = 0;
    api->getBufferData(ctx, static_cast<uint32_t>(seen.elementBuffer), &elements);
    // The draw starts 6 bytes into the 12-byte element buffer, skipping the indices 0, 1, 2. The 6
    // bytes left hold 2, 1, 3 as little-endian shorts, hence 2, 0, 1, 0, 3, 0.
    seen.indices = readable(reinterpret_cast<const void*>(elements + 6), 64);
    const GrUniformBlockRef block{"Params", 0};
    uint64_t blockData = 0;
    // The block Params uses binding 2, where the script put buffer 3 from byte 16 on. That skips
    // four floats of the eight, so the data begins with 5 and ends with 8.
    api->getUniformBlockData(ctx, 0, &block, &blockData);
    seen.block = readable(reinterpret_cast<const void*>(blockData), 64);
    const auto program = static_cast<uint32_t>(seen.program);
    seen.samplerLocation = gl->glGetUniformLocation(program, "_MainTex");
    // A sampler's value is the number of its texture unit, here 1, not a texture name.
    gl->glGetUniformiv(program, seen.samplerLocation, &seen.sampler);
    seen.missingLocation = gl->glGetUniformLocation(program, "_NormalTex");
    seen.tint.assign(2, 0.0f);
    gl->glGetUniformfv(program, gl->glGetUniformLocation(program, "tint"), seen.tint.data());
    // Switching units through the entry points changes what the queries see, and switches back.
    gl->glActiveTexture(0x84C0 + 1);
    api->getContextInteger(ctx, 0x84E0, &seen.activeAfterSwitch);
    // Texture 9 on unit 1 has a 1x1 image, while texture 4 on unit 0 was given none, so a width of
    // 1 shows that the switch took effect.
    gl->glGetTexLevelParameteriv(kTexture2D, 0, 0x1000, &seen.levelWidth);
    seen.unit1Pixels.assign(4, 0);
    gl->glGetTexImage(kTexture2D, 0, 0x1908, 0x1401, seen.unit1Pixels.data());
    gl->glActiveTexture(0x84C0);
    // The query writes 0 over the -1 for a context it does not know, and logs a warning.
    api->getContextInteger(999, 0x8B8D, &seen.unknownContext);
  };
  lkvtest::LogCapture log(XLOG_TAG_PGA, XLOG_W);
  ASSERT_EQ(c_->replay(R"(
context 201 com.example.game
buffer 1 48 f32:0,0,1,0,0,1,1,1,0.5,0.5,0.25,0.75
arraybuffer 1
attrib 0 2 float 0 8 buffer 8
attrib 1 4 ubyte 1 0 client u8:1,2,3,4,5,6,7,8
buffer 2 12 u16:0,1,2,2,1,3
elementbuffer 2
buffer 3 32 f32:1,2,3,4,5,6,7,8
uniformbuffer 2 3 16 16
program 7
uniform _MainTex i 1
uniform tint f 0.5,0.25
block Params 2
active 1
bind 9
image 0 1 1 rgba ubyte hex:ff000080
active 0
bind 4
draw elements triangles 3 ushort buffer 6
destroy 201
)"),
            0);
  EXPECT_EQ(seen.package, "com.example.game");
  EXPECT_EQ(seen.program, 7);
  EXPECT_EQ(seen.active, 0x84C0);
  EXPECT_EQ(seen.arrayBuffer, 1);
  EXPECT_EQ(seen.elementBuffer, 2);
  EXPECT_EQ(seen.unit1, 9);
  EXPECT_EQ(seen.bound, 4);
  // In the order of names[]: enabled, 2 components, stride 8, type float, not normalized, read
  // from buffer 1.
  EXPECT_EQ(std::vector<int32_t>(seen.a0, seen.a0 + 6), (std::vector<int32_t>{1, 2, 8, 0x1406, 0, 1}));
  EXPECT_EQ(seen.a0Pointer, 8u);
  EXPECT_EQ(seen.a1Buffer, 0);
  EXPECT_EQ(seen.a1Normalized, 1);
  EXPECT_EQ(seen.a1Client, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(seen.indices, (std::vector<uint8_t>{2, 0, 1, 0, 3, 0}));
  std::vector<uint8_t> block(16);
  const float blockValues[4] = {5, 6, 7, 8};
  std::memcpy(block.data(), blockValues, 16);
  EXPECT_EQ(seen.block, block);
  EXPECT_EQ(seen.samplerLocation, 0);
  EXPECT_EQ(seen.sampler, 1);
  EXPECT_EQ(seen.missingLocation, -1);
  EXPECT_EQ(seen.tint, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(seen.activeAfterSwitch, 0x84C1);
  EXPECT_EQ(seen.levelWidth, 1);
  EXPECT_EQ(seen.unit1Pixels, (std::vector<uint8_t>{0xff, 0, 0, 0x80}));
  EXPECT_EQ(seen.unknownContext, 0);
  EXPECT_TRUE(log.contains(XLOG_W, "unknown context 999")) << log.text(XLOG_TAG_PGA);
}

TEST_F(Replay, QueriesOffTheRendererThreadAnswerNothing) {
  ASSERT_EQ(c_->replay("context 251 com.example.game\nprogram 3\n"), 0);
  lkvtest::LogCapture log(XLOG_TAG_PGA, XLOG_W);
  GrApi* api = grGetApi();
  EXPECT_EQ(api->getContextPackage(251), nullptr);
  int32_t program = -1;
  api->getContextInteger(251, 0x8B8D, &program);
  // The script set program 3, so 0 is a refusal and not the model's answer. The output is
  // overwritten even then, as the start values -1 and 7 show.
  EXPECT_EQ(program, 0);
  uint64_t data = 7;
  api->getBufferData(251, 1, &data);
  EXPECT_EQ(data, 0u);
  EXPECT_EQ(api->getReadableBytes(&data), 0u);
  // One warning for each of the four queries above: package, integer, buffer data and readable
  // bytes.
  EXPECT_EQ(log.count(XLOG_W, "off the renderer thread"), 4) << log.text(XLOG_TAG_PGA);
  ASSERT_EQ(c_->replay("destroy 251\n"), 0);
}

TEST_F(Replay, UploadsReadBackAndTheTextureEntryPointsFireNoHooks) {
  constexpr int kW = 64, kH = 32;
  std::vector<uint8_t> expected(kW * kH * 4);
  // The same bytes that "pattern:42" makes in the script, computed here so that the upload can be
  // checked by its checksum.
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = rndSeededByte(42, k);
  // Taken before the rectangle is laid over, because the image hook sees the upload as it was
  // before the subimage line.
  const uint32_t patternCrc = crcOf(expected.data(), expected.size());
  // The sub-image's rectangle, then the pixel the texture hook writes itself.
  for (int y = 1; y < 3; ++y)
    for (int x = 2; x < 4; ++x) std::memcpy(&expected[(y * kW + x) * 4], "\x0a\x0b\x0c\x0d", 4);
  std::vector<uint8_t> readInHook;
  size_t eventsBefore = 0, eventsAfter = 0;
  rec().onTmapFrame = [&](uint64_t) {
    const TmapGlFunctions* gl = rec().tmapGl;
    eventsBefore = events().size();
    gl->glBindTexture(kTexture2D, 3);
    readInHook.assign(kW * kH * 4, 0);
    // Reads before the pixel below is written, so this copy is compared with the upload and the
    // rectangle alone; the pixel is added to expected only afterwards.
    gl->glGetTexImage(kTexture2D, 0, 0x1908, 0x1401, readInHook.data());
    const uint8_t pixel[4] = {1, 2, 3, 4};
    gl->glTexSubImage2D(kTexture2D, 0, kW - 1, kH - 1, 1, 1, 0x1908, 0x1401, pixel);
    // Leaves no texture bound, which is fine here because the frame is the script's last line.
    gl->glBindTexture(kTexture2D, 0);
    eventsAfter = events().size();
  };
  ASSERT_EQ(c_->replay(R"(
context 301 -
bind 3
image 0 64 32 rgba ubyte pattern:42
subimage 0 2 1 2 2 rgba ubyte fill:0a0b0c0d
draw arrays triangles 0 3
frame
)"),
            0);
  EXPECT_EQ(rec().lastImagePixelsCrc, patternCrc);
  EXPECT_EQ(crcOf(readInHook.data(), readInHook.size()), crcOf(expected.data(), expected.size()));
  EXPECT_EQ(eventsAfter, eventsBefore);
  // The last pixel, (63, 31), starts at byte (31 * 64 + 63) * 4 = 8188 of 8192.
  std::memcpy(&expected[((kH - 1) * kW + kW - 1) * 4], "\x01\x02\x03\x04", 4);
  const std::vector<uint8_t> back = texture(301, 3);
  ASSERT_EQ(back.size(), expected.size());
  EXPECT_EQ(crcOf(back.data(), back.size()), crcOf(expected.data(), expected.size()));
  // Level 1 was never uploaded, and after the destroy line even level 0 is gone; both read as -1.
  EXPECT_EQ(c_->readTexture(301, 3, 1, nullptr, 0), -1);
  ASSERT_EQ(c_->replay("destroy 301\n"), 0);
  EXPECT_EQ(c_->readTexture(301, 3, 0, nullptr, 0), -1);
}

TEST_F(Replay, BadLinesAreRefusedByNumberAndStopTheScript) {
  struct Case {
    const char* script;
    int badLine;
    const char* why;
  };
  // Most cases sit just past a limit. A width of 4097 is one over 4096, and 67108865 bytes one
  // over 64 MiB. A 2x2 rectangle at 3,3 reaches column 5 of 4. Three shorts need 6 bytes of a
  // 4-byte buffer, and one short at offset 3 ends at 5.
  const Case cases[] = {
      {"context 401 -\nbind 1\nimage 0 4097 1 rgba ubyte none\n", 3, "outside"},
      {"context 402 -\nbuffer 1 67108865 none\n", 2, "outside"},
      {"context 403 -\nbind 1\nimage 0 4 4 rgba ubyte none\nsubimage 0 3 3 2 2 rgba ubyte none\n", 4, "leaves"},
      {"context 404 -\nbuffer 1 4 u16:0,1\nelementbuffer 1\ndraw elements triangles 3 ushort buffer 0\n", 4, "leave"},
      {"context 405 -\nbuffer 1 4 u16:0,1\nelementbuffer 1\ndraw elements triangles 1 ushort buffer 3\n", 4, "leave"},
      {"context 406 -\ndraw elements triangles 3 ushort client u16:0,1\n", 2, "leave"},
      {"context 407 -\nbind 1\nimage 0 2 2 rgba ubyte hex:00\n", 3, "bytes where 16"},
      {"context 408 -\nfrobnicate 1\n", 2, "unknown operation"},
      {"context 409 -\nimage 0 1 1 rgba ubyte none\n", 2, "no texture bound"},
      {"context 410 -\nattrib 16 2 float 0 0 client f32:1\n", 2, "outside"},
      {"context 411 -\nattrib 0 2 float 0 0 buffer 0\n", 2, "no array buffer"},
      {"context 412 -\nbuffer 1 8 none\narraybuffer 1\nattrib 0 2 float 0 0 buffer 9\n", 4, "outside"},
      {"context 413 -\nbind 1\nimage 0 1 1 rgba 0x1234 none\n", 3, "not taken"},
      {"context 414 -\nbind 1\nimage 0 1 1 rgba ubyte hex:zz000000\n", 3, "hex digit"},
      {"context 415 -\ncontext 415 -\n", 2, "exists"},
      {"context 416 -\nuniformbuffer 0 1\n", 2, "no buffer"},
      {"context 417 -\nbuffer 1 4 none\nbuffersub 1 2 u16:1,2\n", 3, "more than 2 bytes"},
      {"current 9999\n", 1, "no context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    lkvtest::LogCapture log(XLOG_TAG_PGA, XLOG_W);
    {
      std::lock_guard<std::mutex> lock(rec().mutex);
      // Leaves only this script's events for the search for 77 below.
      rec().events.clear();
    }
    // A line after the bad one would bind texture 77.
    EXPECT_EQ(c_->replay((std::string(c.script) + "bind 77\n").c_str()), c.badLine);
    EXPECT_TRUE(log.contains(XLOG_W, "script line " + std::to_string(c.badLine) + " refused: ")) << log.text(XLOG_TAG_PGA);
    EXPECT_TRUE(log.contains(XLOG_W, c.why)) << log.text(XLOG_TAG_PGA);
    // The leading blank makes the number match as an argument and not as the tail of a longer one
    // such as 177.
    for (const std::string& e : events()) EXPECT_EQ(e.find(" 77"), std::string::npos) << e;
  }
  // The bad line changed nothing: the texture of the refused upload has no level.
  EXPECT_EQ(c_->readTexture(401, 1, 0, nullptr, 0), -1);
  std::string destroy;
  // Each of these contexts exists although its script failed, since the lines before the bad one
  // stay in effect. For 415 the first of the two context lines made it.
  for (int ctx = 401; ctx <= 417; ++ctx) destroy += "destroy " + std::to_string(ctx) + "\n";
  EXPECT_EQ(c_->replay(destroy.c_str()), 0);
}

// Scripts asking for object after object of the largest size: everything the scripts make, in all
// contexts together, stays within the renderer's bound (buffers and textures alike, each object's own
// bookkeeping counted), the line past it is refused (the guest sees its number) and nothing of it is
// allocated; what a line replaces or deletes gives its bytes back first.
TEST_F(Replay, EverythingTheScriptsMakeStaysWithinTheRenderersMemory) {
  // Four objects of 64 MiB are exactly 256 MiB, so the fourth is refused only because the context
  // and the objects' own bookkeeping count as well.
  constexpr uint64_t kBound = 256ull << 20;
  struct Case {
    const char* what;
    std::string script;
    int badLine;
  } cases[] = {
      // Three 64 MiB buffers and the context: the fourth buffer (line 5) would pass the bound.
      {"buffers", "context 501 com.example.game\n", 5},
      // A texture of 4096 x 4096 RGBA is 64 MiB as well; the fourth one's storage (line 9) is refused.
      {"textures", "context 501 com.example.game\n", 9},
      // Both kinds share one bound.
      {"textures then a buffer", "context 501 -\nbind 1\nstorage 1 rgba8 4096 4096\nbind 2\nstorage 1 rgba8 4096 4096\n"
                                 "buffer 1 67108864 fill:00\nbuffer 2 67108864 fill:00\n", 7},
  };
  for (int k = 1; k <= 40; ++k) cases[0].script += "buffer " + std::to_string(k) + " 67108864 fill:00\n";
  for (int k = 1; k <= 40; ++k) cases[1].script += "bind " + std::to_string(k) + "\nstorage 1 rgba8 4096 4096\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = lkvtest::residentBytes();
    lkvtest::LogCapture log(XLOG_TAG_PGA, XLOG_W);
    EXPECT_EQ(c_->replay(c.script.c_str()), c.badLine);
    EXPECT_TRUE(log.contains(XLOG_W, "script line " + std::to_string(c.badLine) + " refused: out of memory"))
        << log.text(XLOG_TAG_PGA);
    // All 40 objects would take 2560 MiB; the limit is 320 MiB, the bound and 64 MiB of slack,
    // times the factor for sanitizer builds.
    EXPECT_LT(lkvtest::residentBytes(), before + lkvtest::kSanitizerHeldMemoryFactor * (kBound + (64ull << 20)));
    // Another context meets the same bound.
    EXPECT_EQ(c_->replay("context 502 -\nbuffer 1 67108864 fill:00\n"), 2);
    // Both contexts go, so the next case starts with the whole bound free and can use the number
    // 501 again.
    EXPECT_EQ(c_->replay("destroy 502\ndestroy 501\n"), 0);
  }
  // Replaced and deleted objects give their bytes back: the same names again and again are no more memory.
  std::string again = "context 501 -\n";
  // Each turn makes three objects of 64 MiB. If nothing were given back, the buffer that opens the
  // second turn would be the fourth and would be refused.
  for (int k = 0; k < 3; ++k)
    again += "buffer 1 67108864 fill:01\nbind 1\nimage 0 4096 4096 rgba ubyte none\n"
             "bind 2\nstorage 1 rgba8 4096 4096\ndelete 2\n";
  EXPECT_EQ(c_->replay(again.c_str()), 0);
  // And a destroyed context gives back all it held.
  EXPECT_EQ(c_->replay("destroy 501\ncontext 502 -\nbuffer 1 67108864 fill:00\nbuffer 2 67108864 fill:00\n"
                       "buffer 3 67108864 fill:00\ndestroy 502\n"),
            0);
}

TEST_F(Replay, FilterSettingsAreRecorded) {
  // Drops the init that SetUp's grLibInit recorded, so calls begins with the filter.
  c_->resetRecorded();
  grGetApi()->setColorFilterMode(2);
  grGetApi()->setColorFilterParam("hue", 0.5f);
  grGetApi()->setColorFilterParam("saturation", 1.25f);
  const RndRecorded r = c_->recorded();
  EXPECT_STREQ(r.calls, "filter param param");
  EXPECT_EQ(r.filterMode, 2);
  // Stops the test on a wrong count, before index 1 is read below.
  ASSERT_EQ(r.filterParamCount, 2);
  EXPECT_STREQ(r.filterParamNames[1], "saturation");
  // 1.25 has an exact binary form, so comparing for equality holds.
  EXPECT_EQ(r.filterParamValues[1], 1.25f);
}

}  // namespace
}  // namespace grtest
