// The filter file fuzz target's seed corpus replayed through its entry point with the normal compiler.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"

int gfilterFuzzFile(const uint8_t* data, size_t size);

namespace {

TEST(GfilterFuzzReplay, FilterFileCorpus) {
  lkvtest::LogCapture quiet;
  const size_t files = lkvtest::forEachFileIn(LKV_GFILTER_CORPUS_DIR, [](const std::string& path, const std::string& data) {
    SCOPED_TRACE(path);
    EXPECT_EQ(gfilterFuzzFile(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  });
  EXPECT_GT(files, 0u);
  EXPECT_EQ(gfilterFuzzFile(nullptr, 0), 0);
}

}  // namespace
