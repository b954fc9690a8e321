// What the rule-update and rule-action tests share: one data folder and install folder per program, a
// configuration pointing at the test's fake cloud, the cloud thread (trusting the test CA) and a rule
// module with nothing installed.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cld/cld.h"
#include "cloud_thread_end.h"
#include "conf/conf.h"
#include "fake_cloud.h"
#include "grm/grm.h"
#include "grm/grm_context.h"
#include "log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace grmcloudtest {

// The data folder, named in the registry once per program together with the install folder (where
// the tool stand-ins are).
inline const std::string& dataDir() {
  static const std::string dir = [] {
    const std::string d = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", d);
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    return d;
  }();
  return dir;
}

inline std::string engineDir() { return dataDir() + "/Engine"; }

// One cloud thread per program, started after the test CA exists.
inline void startCloudThread() {
  static const bool started = [] {
    lkvtest::coreApp();
    lkvtest::FakeCloud first(true);
    setenv("LKV_CLOUD_CA_FILE", first.caFile().c_str(), 1);
    cldInit("Pie64", false);
    lkvtest::endCloudThreadAfterTheTests();
    return true;
  }();
  (void)started;
}

inline bool waitUntil(const std::function<bool()>& condition, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Until every request handed to the cloud thread has been answered and handled.
inline bool waitForCloud() {
  return waitUntil([] { return cldGetPendingRequests() == 0; });
}

// A fresh configuration (instance Pie64, the cloud at `cloudUrl`) and a rule module with nothing
// installed and nothing stored.
inline void resetState(const std::string& cloudUrl, const std::string& confLines = {}) {
  startCloudThread();
  // The cloud thread reads the configuration while it builds a request (a statistics event a test
  // left in flight, or the one sent after it): the configuration is read anew only once they ended.
  ASSERT_TRUE(waitForCloud()) << "the cloud requests of the test before";
  std::error_code ec;
  std::filesystem::remove_all(engineDir(), ec);
  std::filesystem::create_directories(engineDir());
  const std::string conf = dataDir() + "/larkvale.conf";
  lkvtest::writeFile(conf, "lkv.larkvale_cloud_url=\"" + cloudUrl + "\"\nlkv.instance.Pie64.ram=\"1024\"\n" + confLines);
  ASSERT_EQ(confInit(conf, false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  GrmContext& ctx = grmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  ctx.instanceName = "Pie64";
  ctx.currentData.reset();
  ctx.translationsDocument.reset();
  ctx.requirementsDocument.reset();
}

inline std::string fixture(const std::string& name) { return lkvtest::readFile(std::string(LKV_GRM_FIXTURES) + "/" + name); }

}  // namespace grmcloudtest
