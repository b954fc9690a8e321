// The fuzz targets' seed corpora replayed through their entry points with the normal compiler.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"

int tmapFuzzPicture(const uint8_t* data, size_t size);
int tmapFuzzGif(const uint8_t* data, size_t size);

namespace {

size_t replayCorpus(const std::string& dir, int (*entry)(const uint8_t*, size_t)) {
  return lkvtest::forEachFileIn(dir, [entry](const std::string& path, const std::string& data) {
    SCOPED_TRACE(path);
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  });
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
