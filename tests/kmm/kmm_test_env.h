// What the key-mapping tests of one program share: the data folder (read once per process), the test
// clock the runtime's timers run on and the renderer library with image detection's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "imgd/imgd.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace kmmtest {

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

}  // namespace kmmtest
