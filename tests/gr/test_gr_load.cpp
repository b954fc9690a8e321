// Loading the renderer library for the instance's graphics engine and starting it.
#include <dlfcn.h>

#include "gr_fixture.h"

namespace grtest {
namespace {

// The file a function of the table lives in.
std::string libraryOf(const void* fn) {
  Dl_info info{};
  // dladdr gives 0 for an address that lies in no loaded object, so an unfilled or stray entry
  // compares as an empty name instead of crashing the test.
  if (fn == nullptr || dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole name.
  return path.substr(path.rfind('/') + 1);
}

class GrLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    xplSetInstallDir(lkvtest::installDir());
    *grGetApi() = GrApi{};
    // The libraries stay loaded from test to test, so what one test recorded or set as the result
    // of init has to be cleared in both before the next.
    for (const char* lib : {"KV-Opengl-Native.dll", "libOpenglRender.dll"}) {
      const Controls& c = controls(lib);
      c.resetRecorded();
      c.setInitResult(0);
    }
  }
  int load(const std::string& vmName = "Pie64") {
    return grLibInit(nullptr, 0, 0, 1280, 720, vmName, "plus", &imgd_, &tmap_);
  }
  ImgdCallbacks imgd_{};
  TmapGlHooks tmap_{};
};

TEST_F(GrLoad, EachEngineLoadsItsLibraryAndAppliesTheSettingsInOrder) {
  struct Case {
    const char* engine;
    const char* library;
    const char* file;
  };
  for (const Case& c : {Case{"pga", "KV-Opengl-Native.dll", "libKV-Opengl-Native.so"},
                        Case{"aga", "libOpenglRender.dll", "libOpenglRender.so"}}) {
    SCOPED_TRACE(c.engine);
    *grGetApi() = GrApi{};
    // The engine line is part of the extra text, so the default one is switched off; otherwise the
    // property would stand in the file twice.
    useConfiguration(std::string("lkv.instance.Pie64.graphics_engine=\"") + c.engine +
                         "\"\nlkv.instance.Pie64.enable_fps_display=\"1\"\nlkv.instance.Pie64.enable_vsync=\"0\"\n"
                         "lkv.instance.Pie64.astc_decoding_mode=\"hardware\"\n",
                     false);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(libraryOf(reinterpret_cast<const void*>(grGetApi()->init)), c.file);
    // Every entry of the table is filled.
    const auto* entries = reinterpret_cast<void* const*>(grGetApi());
    // Reads the table as an array of pointers, so the count and the skipped indexes must follow
    // the layout of GrApi: of entries 0 to 25, 23 are checked.
    for (int k = 0; k < 26; ++k) {
      if (k == 4 || k == 6 || k == 9) continue;  // unused by the player
      EXPECT_NE(entries[k], nullptr) << "entry " << k;
    }
    const RndRecorded r = controls(c.library).recorded();
    EXPECT_STREQ(r.calls, "init fps vsync astc");
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);
    EXPECT_EQ(r.fpsDisplay, 1);
    EXPECT_EQ(r.vsync, 0);
    EXPECT_STREQ(r.astcMode, "hardware");
  }
}

TEST_F(GrLoad, UnknownEngineTextIsRefusedWithTheStoredText) {
  // Near misses on purpose: the match is exact, so another case, a trailing blank or an empty
  // value is refused like a foreign word.
  for (const char* engine : {"PGA", "pga ", "", "dx"}) {
    SCOPED_TRACE(std::string("'") + engine + "'");
    useConfiguration(std::string("lkv.instance.Pie64.graphics_engine=\"") + engine + "\"\n", false);
    lkvtest::LogCapture log(XLOG_TAG_GR, XLOG_E);
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{std::string("Unknown graphics engine ") + engine});
    EXPECT_EQ(grGetApi()->init, nullptr);
    // The refusal comes before init is called; SetUp emptied the record, so it must still be empty
    // here.
    EXPECT_STREQ(controls().recorded().calls, "");
  }
}

TEST_F(GrLoad, LibraryWithoutEntryPointOrMissingGivesMinusOne) {
  useConfiguration();
  struct Case {
    std::string dir;
    const char* loaderLine;
  };
  // The first directory holds a library that loads without the symbol, the second holds nothing.
  // The loader's own line tells them apart, while the second line and the result are the same.
  for (const Case& c : {Case{GR_NO_ENTRY_DIR, "error finding symbol grApiInit in library KV-Opengl-Native.dll"},
                        Case{lkvtest::makeTempDir("empty"), "error loading library KV-Opengl-Native.dll"}}) {
    SCOPED_TRACE(c.dir);
    xplSetInstallDir(c.dir);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_E);
    EXPECT_EQ(load(), -1);
    const std::vector<std::string> lines = log.at(XLOG_E);
    ASSERT_EQ(lines.size(), 2u) << log.text(XLOG_TAG_XLIB) << log.text(XLOG_TAG_GR);
    EXPECT_NE(lines[0].find(c.loaderLine), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Entry point grApiInit not found in KV-Opengl-Native");
    EXPECT_EQ(grGetApi()->init, nullptr);
  }
}

TEST_F(GrLoad, RendererNameAndTypeReachInit) {
  struct Case {
    const char* renderer;
    int type;
  };
  // Names are matched with their case: "dx11" gives 3, but "DX11" falls to 1 like the empty and
  // the unlisted names.
  for (const Case& c : {Case{"dx11", 3}, Case{"DX11", 1}, Case{"dx10", 1}, Case{"", 1}, Case{"gl", 1}, Case{"dx9", 2},
                        Case{"dx", 4}, Case{"vlcn", 5}}) {
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(grGetRendererType(c.renderer), c.type);
    useConfiguration(std::string("lkv.instance.Pie64.graphics_renderer=\"") + c.renderer + "\"\n");
    controls().resetRecorded();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(controls().recorded().type, c.type);
    EXPECT_STREQ(controls().recorded().name, "Pie64_plus");
  }
}

TEST_F(GrLoad, FailingInitIsReturnedAndNoSettingReachesTheRenderer) {
  useConfiguration("lkv.instance.Pie64.enable_vsync=\"1\"\n");
  controls().setInitResult(5);
  // The name handed to init is built from the argument, "Rvc64" and "plus", although the
  // configuration describes only Pie64.
  EXPECT_EQ(load("Rvc64"), 5);
  controls().setInitResult(0);
  const RndRecorded r = controls().recorded();
  EXPECT_STREQ(r.calls, "init");
  EXPECT_STREQ(r.name, "Rvc64_plus");
  // The value left by the reset: vsync is enabled in the configuration, so a 1 here would mean
  // that settings were applied after the failed init.
  EXPECT_EQ(r.vsync, -1);
}

}  // namespace
}  // namespace grtest
