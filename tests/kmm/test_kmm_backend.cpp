// The QML backend object: the scheme list edit of deleteScheme and the gamepad properties read while
// another thread switches packages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_internal.h"
#include "kmm_test_env.h"
#include "test_support.h"

namespace {

using namespace kmmtest;

TEST(KmmBackendObject, DeleteSchemeEditsTheGivenListAndDeletesTheNamedScheme) {
  struct Case {
    int index;
    QStringList returned;
  };
  const Case cases[] = {{1, {"Alpha", "Gamma"}}, {5, {"Alpha", "Beta", "Gamma"}}, {-1, {"Alpha", "Beta", "Gamma"}}};
  KmmBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    KmmCfg& working = kmmEditorCtx().workingCfg;
    working = KmmCfg();
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
      KmmScheme s;
      s.Name = QString::fromLatin1(name);
      s.Selected = s.Name == "Alpha";
      working.ControlSchemes.push_back(std::move(s));
    }
    working.activeSchemeIndex = 0;
    const QStringList model{"Alpha", "Beta", "Gamma"};
    EXPECT_EQ(backend.deleteScheme(model, QStringLiteral("Beta"), c.index), c.returned);
    QStringList left;
    for (const KmmScheme& s : working.ControlSchemes) left.append(s.Name);
    EXPECT_EQ(left, (QStringList{"Alpha", "Gamma"}));
  }
  kmmEditorCtx().workingCfg = KmmCfg();
}

// The gamepad properties read the scheme data another thread replaces on a package switch: they hold
// the kmm lock (a ThreadSanitizer build reports a race otherwise, any build may crash).
TEST(KmmBackendObject, GamepadPropertiesWhileAnotherThreadSwitchesPackages) {
  startWithoutFiles();
  kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
  const char pad[] = R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "Key_alt1": "GamepadA"}])";
  const char keys[] = R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"}])";
  lkvtest::writeSchemeFile(dataDir(), "com.example.padone", pad, true);
  lkvtest::writeSchemeFile(dataDir(), "com.example.padtwo", keys, true);
  KmmBackend backend;
  std::atomic<bool> stop{false};
  std::atomic<int> switches{0};
  std::thread switcher([&] {
    while (!stop) {
      kmmOnActivityDisplayed(switches % 2 ? "com.example.padone" : "com.example.padtwo");
      ++switches;
    }
  });
  int withPad = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((switches < 200 || withPad == 0) && std::chrono::steady_clock::now() < deadline) {
    if (backend.property("hasGamepadControls").toBool()) ++withPad;
    backend.property("gamepadControlsSelected").toBool();
  }
  stop = true;
  switcher.join();
  EXPECT_GT(withPad, 0);
  kmmOnActivityDisplayed("com.example.start");
}

}  // namespace
