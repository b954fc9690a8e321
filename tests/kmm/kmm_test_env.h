// What the key-mapping tests of one program share: the data folder (read once per process), the test
// clock the runtime's timers run on and the renderer library with image detection's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "imap/imap.h"
#include "imgd/imgd.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace kmmtest {

// The X of the installed scheme's first control, a Tap; -1 when only the built-in controls are installed.
inline double installedTapX() {
  ImapLockGuard lock(imapCtx()->imapLock);
  if (imapCtx()->runtimes.size() == imapCtx()->builtInControls.size()) return -1;
  return static_cast<ImapRtTap*>(imapCtx()->runtimes[0].get())->control->X;
}

// The program's one application object: a GUI application (offscreen unless a platform is named), since
// some tests need windows.
inline QGuiApplication& guiApp() {
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "test_kmm";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

inline XtimeManualClock& manualClock() {
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  return *clock;
}

// The data folder is read once per process.
inline const std::string& dataDir() {
  static const std::string dir = [] {
    const std::string d = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", d);
    xtimeSetClock(&manualClock());
    xtimerLibInit();
    appcInit("Pie64");
    return d;
  }();
  return dir;
}

inline std::string folder() { return dataDir() + "/Engine/UserData/InputMapper"; }
inline std::string baseFile(const std::string& package) { return folder() + "/" + package + ".cfg"; }
inline std::string userFile(const std::string& package) { return folder() + "/UserFiles/" + package + ".cfg"; }

// An empty scheme folder, and a guest that takes every input message.
inline void startWithoutFiles() {
  dataDir();
  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  ImapServices s = imapDefaultServices();
  s.sendTouchFrame = [](const uint32_t*) { return 0; };
  s.sendScancode = [](uint32_t, bool) { return 0; };
  imapServices() = s;
}

// A file of several schemes: (name, built in, selected, its controls as a JSON array).
struct SchemeOf {
  const char* name;
  bool builtIn;
  bool selected;
  std::string controls;
};
inline std::string schemesOfText(const std::vector<SchemeOf>& rows, const std::string& time = "") {
  std::string schemes;
  for (const SchemeOf& r : rows) {
    if (!schemes.empty()) schemes += ",";
    schemes += std::string(R"({"Name": ")") + r.name + R"(", "BuiltIn": )" + (r.builtIn ? "true" : "false") +
               R"(, "Selected": )" + (r.selected ? "true" : "false") + R"(, "GameControls": )" + r.controls + "}";
  }
  return R"({"MetaData": {"ParserVersion": "17", "CloudUpdateTimeUTC": ")" + time +
         R"("}, "Strings": {}, "ControlSchemes": [)" + schemes + "]}";
}

// A file of several schemes with one Tap each: (name, built in, selected, tap X).
struct SchemeRow {
  const char* name;
  bool builtIn;
  bool selected;
  int x;
};
inline std::string schemesText(std::initializer_list<SchemeRow> rows, const std::string& time = "") {
  std::vector<SchemeOf> schemes;
  for (const SchemeRow& r : rows)
    schemes.push_back({r.name, r.builtIn, r.selected,
                       R"([{"Type": "Tap", "X": )" + std::to_string(r.x) + R"(, "Y": 1, "Key": "A"}])"});
  return schemesOfText(schemes, time);
}

// Every timer due by now has run.
inline void flushTimers() {
  std::promise<void> done;
  xtimerAdd(0, [&done] { done.set_value(); });
  done.get_future().wait();
}

// The renderer library with image detection's callback table, on the test's clock: each frame's step
// moves the clock.
inline RndReplayFn rendererReplay() {
  static RndReplayFn replay = [] {
    dataDir();
    lkvtest::writeFile(dataDir() + "/larkvale.conf", "lkv.instance.Pie64.graphics_engine=\"pga\"\n");
    EXPECT_EQ(confInit(dataDir() + "/larkvale.conf", false, false), 0);
    EXPECT_EQ(confSetCurrentInstance("Pie64"), 0);
    xplSetInstallDir(lkvtest::installDir());
    static ImgdCallbacks imgd{};
    static TmapGlHooks tmap{};
    imgdFillCallbacks(&imgd);
    EXPECT_EQ(grLibInit(nullptr, 0, 0, 640, 480, "Pie64", "plus", &imgd, &tmap), 0);
    static Xlib lib("KV-Opengl-Native.dll");
    reinterpret_cast<RndSetClockHookFn>(lib.resolve("rndSetClockHook"))(
        [](uint32_t ms) { manualClock().advanceUs(static_cast<int64_t>(ms) * 1000); });
    return reinterpret_cast<RndReplayFn>(lib.resolve("rndReplay"));
  }();
  return replay;
}

// The image list of a scheme file with one image, "fire", whose texture the renderer's frames below draw.
inline std::string fireImagesText() {
  std::vector<uint8_t> texture(4 * 4 * 4);
  for (size_t k = 0; k < texture.size(); ++k) texture[k] = rndSeededByte(31, k);
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", imgdCrc32(texture.data(), texture.size()));
  return std::string(R"([{"ImageId": "fire", "ImageType": "t", "TextureCRC": ")") + crc +
         R"(", "TextureIndex": 1, "VertexIndex": 0, "TextureCoord": [0.25, 0.25]}])";
}

// The renderer's thread drawing "fire" in one detection context per package, frame after frame, until
// stopped; the contexts go with it.
class DetectingRenderer {
 public:
  DetectingRenderer(const std::vector<std::string>& packages, int firstContext) : replay_(rendererReplay()) {
    const std::string geometry = "bind 1\nimage 0 4 4 rgba ubyte pattern:31\n"
                                 "buffer 1 64 f32:-1,-1,0,0,1,-1,1,0,-1,1,0,1,1,1,1,1\narraybuffer 1\n"
                                 "attrib 0 2 float 0 16 buffer 0\nattrib 1 2 float 0 16 buffer 8\n"
                                 "buffer 2 12 u16:0,1,2,2,1,3\nelementbuffer 2\n";
    std::string setup, draw;
    for (size_t i = 0; i < packages.size(); ++i) {
      const std::string id = std::to_string(firstContext + int(i));
      setup += "context " + id + " " + packages[i] + " detect=1\n" + geometry;
      draw += "current " + id + "\ndraw elements triangles 6 ushort buffer 0\nframe 250\n";
      destroy_ += "destroy " + id + "\n";
    }
    EXPECT_EQ(replay_(setup.c_str()), 0);
    thread_ = std::thread([this, draw] {
      while (!stop_) {
        if (replay_(draw.c_str()) == 0) ++frames_;
      }
    });
  }
  ~DetectingRenderer() { stop(); }
  int frames() const { return frames_; }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    EXPECT_EQ(replay_(destroy_.c_str()), 0);
  }

 private:
  RndReplayFn replay_;
  std::string destroy_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

}  // namespace kmmtest
