/*
 * Loads each renderer library once per process and hands out its resolved control functions, and
 * writes, loads and selects a fresh one-instance configuration for each test that asks.
 */
#include "gr_fixture.h"

#include <map>

namespace grtest {

const Controls& controls(const std::string& library) {
  static std::map<std::string, Controls> loaded;
  if (auto it = loaded.find(library); it != loaded.end()) return it->second;
  xplSetInstallDir(lkvtest::installDir());
  Xlib lib(library);  // never unloaded: the renderer's thread runs its code to the end
  // A map's elements do not move, so the reference returned for one library stays valid when the
  // other is added.
  Controls& c = loaded[library];
  c.replay = reinterpret_cast<RndReplayFn>(lib.resolve("rndReplay"));
  c.readTexture = reinterpret_cast<RndReadTextureFn>(lib.resolve("rndReadTexture"));
  c.getRecorded = reinterpret_cast<RndGetRecordedFn>(lib.resolve("rndGetRecorded"));
  c.resetRecorded = reinterpret_cast<RndResetRecordedFn>(lib.resolve("rndResetRecorded"));
  c.setInitResult = reinterpret_cast<RndSetInitResultFn>(lib.resolve("rndSetInitResult"));
  c.setClockHook = reinterpret_cast<RndSetClockHookFn>(lib.resolve("rndSetClockHook"));
  EXPECT_NE(c.replay, nullptr) << library << " not found in " << xplInstallDir();
  return c;
}

void useConfiguration(const std::string& extraLines, bool withEngine) {
  const std::string dir = lkvtest::makeTempDir("data");
  std::string text = "lkv.instance.Pie64.display_name=\"Pie64\"\n";
  if (withEngine) text += "lkv.instance.Pie64.graphics_engine=\"pga\"\n";
  text += extraLines;
  lkvtest::writeFile(dir + "/larkvale.conf", text);
  // A failed ASSERT leaves only this helper; the calling test runs on with whatever configuration
  // was loaded before.
  ASSERT_EQ(confInit(dir + "/larkvale.conf", false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
}

}  // namespace grtest
