// A test program that starts the cloud thread once for all its tests ends it when they are over, before
// main returns: left running, the thread (and the HTTP thread of its network manager) still delivers
// queued work while the exit handlers destroy Qt's statics under it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cld/cld.h"
#include "cld/cld_context.h"

namespace lkvtest {

inline void endCloudThreadAfterTheTests() {
  struct EndCloudThread : ::testing::Environment {
    void TearDown() override {
      // The thread may still be starting (its TLS set-up takes seconds in a sanitizer build on a loaded
      // machine) when a program whose tests never used it ends, and cldFini waits only a second for its
      // end: its loop must have started first, which a call queued to it shows.
      auto ran = std::make_shared<std::atomic<bool>>(false);
      cldDispatch([ran] { ran->store(true); }, [ran] { ran->store(true); });
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!ran->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(ran->load()) << "the cloud thread did not start its loop";
      cldFini();
    }
  };
  ::testing::AddGlobalTestEnvironment(new EndCloudThread);
}

}  // namespace lkvtest
