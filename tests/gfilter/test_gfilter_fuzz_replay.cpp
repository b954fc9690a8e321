// The filter file fuzz target's seed corpus replayed through its entry point with the normal compiler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log_capture.h"

int gfilterFuzzFile(const uint8_t* data, size_t size);

namespace {

TEST(GfilterFuzzReplay, FilterFileCorpus) {
  lkvtest::LogCapture quiet;
  size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(LKV_GFILTER_CORPUS_DIR)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    EXPECT_EQ(gfilterFuzzFile(data.data(), data.size()), 0);
    ++files;
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(gfilterFuzzFile(nullptr, 0), 0);
}

}  // namespace
