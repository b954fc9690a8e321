// Shared pieces of the renderer tests: a configuration with one instance, the renderer stand-in's
// control exports, and loading through grLibInit.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "conf/conf.h"
#include "gr/gr.h"
#include "imgd/imgd.h"
#include "log_capture.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace grtest {

// The control exports of one of the two renderer libraries, loaded from the install directory.
struct Controls {
  RndReplayFn replay = nullptr;
  RndReadTextureFn readTexture = nullptr;
  RndGetRecordedFn getRecorded = nullptr;
  RndResetRecordedFn resetRecorded = nullptr;
  RndSetInitResultFn setInitResult = nullptr;
  RndSetClockHookFn setClockHook = nullptr;

  RndRecorded recorded() const {
    RndRecorded r{};
    getRecorded(&r);
    return r;
  }
};
// "KV-Opengl-Native.dll" or "libOpenglRender.dll".
const Controls& controls(const std::string& library = "KV-Opengl-Native.dll");

// Writes a configuration with the instance Pie64 and these extra instance properties
// ("graphics_engine" defaults to "pga"), loads it and makes Pie64 current.
void useConfiguration(const std::string& extraLines = "", bool withEngine = true);

}  // namespace grtest
