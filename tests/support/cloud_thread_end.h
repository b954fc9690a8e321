// A test program that starts the cloud thread once for all its tests ends it when they are over, before
// main returns: left running, the thread (and the HTTP thread of its network manager) still delivers
// queued work while the exit handlers destroy Qt's statics under it.
#pragma once

#include <gtest/gtest.h>

#include "cld/cld.h"

namespace lkvtest {

inline void endCloudThreadAfterTheTests() {
  struct EndCloudThread : ::testing::Environment {
    void TearDown() override { cldFini(); }
  };
  ::testing::AddGlobalTestEnvironment(new EndCloudThread);
}

}  // namespace lkvtest
