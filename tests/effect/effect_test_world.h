// The world of the effect tests: a data folder with its configuration (the creator feature on), a
// fresh shared folder per test, and a sender that records what would reach the guest.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "effect/effect.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace effecttest {

namespace fs = std::filesystem;

inline const std::string kPkg = "com.example.game";
inline const std::string kOther = "com.example.other";

// "code name|data" for a control message, "shot" for a screenshot.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> sent;

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(std::move(line));
  }
  // What was sent since the last take, once the sender thread is idle.
  std::vector<std::string> take() {
    EXPECT_TRUE(effectWaitSent(20000));
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
};

inline Recorder& recorder() {
  static Recorder* r = new Recorder;
  return *r;
}

// Once per process: the data folder the shared folder lies in, the configuration, the recording sender.
inline const std::string& dataDir() {
  static const std::string dir = [] {
    const std::string d = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", d);
    lkvtest::writeFile(d + "/larkvale.conf", "lkv.feature.clip_forge=\"1\"\n");
    EXPECT_EQ(confInit(d + "/larkvale.conf", false, false), 0);
    EffectHooks& h = effectHooks();
    h.sendControl = [](uint32_t code, const std::string& name, const std::string& data) {
      recorder().add(std::to_string(code) + " " + name + "|" + data);
    };
    h.takeScreenshot = [] { recorder().add("shot"); };
    return d;
  }();
  return dir;
}

// A fresh shared folder and an empty context for every test.
class EffectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir();
    shared_ = lkvtest::makeTempDir("shared");
    ASSERT_EQ(confSetBool("lkv.feature.clip_forge", true), 0);
    reset(shared_);
    recorder().take();
  }
  void TearDown() override { recorder().take(); }

  static void reset(const std::string& shared) {
    EffectContext& c = effectCtx();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.package.clear();
    c.sharedFolder = shared;
    c.effectsFolder = shared + "/Effects";
    c.currentEvent = nullptr;
    c.events.clear();
    c.mainWindow = nullptr;
    c.shareCsid.clear();
    c.sharePackage.clear();
    c.loaded = false;
  }

  // Writes files below the shared folder: relative path -> text.
  void files(const std::map<std::string, std::string>& tree) {
    for (const auto& [path, text] : tree) {
      const fs::path full = fs::path(shared_) / path;
      fs::create_directories(full.parent_path());
      lkvtest::writeFile(full.string(), text);
    }
  }
  void share(const std::string& csid, const std::string& package) {
    EffectContext& c = effectCtx();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.shareCsid = csid;
    c.sharePackage = package;
  }

  std::string shared_;
};

}  // namespace effecttest
