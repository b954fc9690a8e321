// Replays a fuzz target's seed corpus through its entry point with the normal compiler: every file
// must be taken without a failure. Returns how many files were replayed.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "test_support.h"

namespace lkvtest {

inline size_t replayCorpus(const std::string& dir, int (*entry)(const uint8_t*, size_t)) {
  return forEachFileIn(dir, [entry](const std::string& path, const std::string& data) {
    SCOPED_TRACE(path);
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  });
}

}  // namespace lkvtest
