// What the cloud client's tests share: the configuration, the cloud thread started once per program
// with the test CA among its certificate authorities, and a recorder of one answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cld/cld.h"
#include "cloud_thread_end.h"
#include "conf/conf.h"
#include "fake_cloud.h"
#include "test_support.h"
#include "wait_until.h"

namespace cldtest {

inline void loadConf(const std::string& content) {
  const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(path, content);
  ASSERT_EQ(confInit(path, false, false), 0);
}

// The test CA exists once a TLS cloud has started; the cloud thread reads it when it starts.
inline void trustTestCa() {
  lkvtest::FakeCloud first(true);
  setenv("LKV_CLOUD_CA_FILE", first.caFile().c_str(), 1);
}

// One cloud thread per program, for the instance Pie64_2.
inline void startCloudThread() {
  static const bool started = [] {
    lkvtest::coreApp();  // the cloud thread's event loop needs the application object
    trustTestCa();
    cldInit("Pie64_2", false);
    lkvtest::endCloudThreadAfterTheTests();
    return true;
  }();
  (void)started;
}

// One answer of a callback, waited for on the test's thread.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int calls = 0;
  int error = 0;
  std::string body;
  std::function<void()> inCallback;

  CldResponseCallback callback() {
    return [this](int e, const std::string& b) {
      if (inCallback) inCallback();
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      error = e;
      body = b;
      done = true;
      cv.notify_all();
    };
  }
  bool wait(int ms = 30000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done; });
  }
};

}  // namespace cldtest
