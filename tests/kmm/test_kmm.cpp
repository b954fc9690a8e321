// Installing the scheme named by LKV_KMM_SCHEME when an activity is displayed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imap/imap.h"
#include "kmm/kmm.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

class KmmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ImapServices s = imapDefaultServices();
    s.sendTouchFrame = [](const uint32_t*) { return 0; };
    s.sendScancode = [](uint32_t, bool) { return 0; };
    imapServices() = s;
    dir = lkvtest::makeTempDir("kmm");
    imapCtx()->windowActive = true;
  }
  void TearDown() override { unsetenv("LKV_KMM_SCHEME"); }
  std::string scheme(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    lkvtest::writeFile(path, text);
    setenv("LKV_KMM_SCHEME", path.c_str(), 1);
    return path;
  }
  std::string dir;
};

TEST_F(KmmTest, InstallsTheKnownControlsOfTheScheme) {
  lkvtest::LogCapture log;
  scheme("ok.json", R"({"GameControls": [
      {"Type": "Tap", "X": 50, "Y": 50, "Key": "A"},
      {"Type": "Teleport", "X": 1},
      {"Type": "Tap", "X": 10, "Y": 10, "Key": "B"}]})");
  kmmOnActivityDisplayed("com.example.game");
  ImapLockGuard lock(imapCtx()->imapLock);
  // The scheme's objects come before the built-in controls.
  ASSERT_EQ(imapCtx()->runtimes.size() - imapCtx()->builtInControls.size(), 2u);
  EXPECT_EQ(static_cast<ImapRtTap*>(imapCtx()->runtimes[1].get())->x, 10.0);
  EXPECT_TRUE(imapIsKeyUsed(46));
  EXPECT_TRUE(log.contains(XLOG_E, "Ignoring unknown Control type Teleport"));
}

TEST_F(KmmTest, ASchemeThatCannotBeReadIsRejectedWhole) {
  scheme("first.json", R"({"GameControls": [{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}]})");
  kmmOnActivityDisplayed("com.example.game");
  const char* bad[] = {
      R"({"GameControls": [{"Type": "Tap", "X": 50, "Y": 50, "Key": "B"}, {"Type": "Tap", "Y": 5}]})",
      R"({"GameControls": [{"Type": "Tap", "X": 50, "Y": 50, "Tweaks": 1.5}]})",
      R"({"Controls": []})",
      R"({"GameControls": [)",
  };
  for (const char* text : bad) {
    lkvtest::LogCapture log;
    const std::string path = scheme("bad.json", text);
    kmmOnActivityDisplayed("com.example.game");
    EXPECT_TRUE(log.contains(XLOG_E, "kmmCfgLoadForPackage: failed to parse cfg file: filename " + path + ", exc "))
        << text;
    ImapLockGuard lock(imapCtx()->imapLock);
    // The scheme's objects come before the built-in controls.
    ASSERT_EQ(imapCtx()->runtimes.size() - imapCtx()->builtInControls.size(), 1u) << text;
    EXPECT_TRUE(imapIsKeyUsed(46));
    EXPECT_FALSE(imapIsKeyUsed(47));
  }
  // A missing file is a read error too.
  setenv("LKV_KMM_SCHEME", (dir + "/none.json").c_str(), 1);
  lkvtest::LogCapture log;
  kmmOnActivityDisplayed("com.example.game");
  EXPECT_TRUE(log.contains(XLOG_E, "failed to parse cfg file"));
}

TEST_F(KmmTest, ReplacingTheSchemeKeepsTheRuntimeOnLiveDefinitions) {
  scheme("a.json", R"({"GameControls": [{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}]})");
  kmmOnActivityDisplayed("com.example.game");
  imapHandleKeyEvent(1, 46, 0);
  scheme("b.json", R"({"GameControls": [{"Type": "Tap", "X": 20, "Y": 20, "Key": "A"}]})");
  kmmOnActivityDisplayed("com.example.game");
  // The new runtime object reads its own definition; a key event after the swap must not touch freed memory.
  imapHandleKeyEvent(2, 46, 0);
  imapHandleKeyEvent(1, 46, 0);
  ImapLockGuard lock(imapCtx()->imapLock);
  auto* tap = static_cast<ImapRtTap*>(imapCtx()->runtimes[0].get());
  EXPECT_EQ(tap->control->X, 20.0);
  EXPECT_EQ(tap->finger.slot, 0);
}

}  // namespace
