// The fuzz targets' seed corpora replayed through their entry points with the normal compiler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log_capture.h"

int tmapFuzzPicture(const uint8_t* data, size_t size);
int tmapFuzzGif(const uint8_t* data, size_t size);

namespace {

size_t replayCorpus(const std::string& dir, int (*entry)(const uint8_t*, size_t)) {
  size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    EXPECT_EQ(entry(data.data(), data.size()), 0);
    ++files;
  }
  return files;
}

TEST(TmapFuzzReplay, PictureCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(LKV_TMAP_CORPUS_DIR "/pic", tmapFuzzPicture), 0u);
  EXPECT_EQ(tmapFuzzPicture(nullptr, 0), 0);
}

TEST(TmapFuzzReplay, GifCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(LKV_TMAP_CORPUS_DIR "/gif", tmapFuzzGif), 0u);
  EXPECT_EQ(tmapFuzzGif(nullptr, 0), 0);
}

}  // namespace
