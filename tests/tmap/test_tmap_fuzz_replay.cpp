// The fuzz targets' seed corpora replayed through their entry points with the normal compiler.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "fuzz_replay.h"

int tmapFuzzPicture(const uint8_t* data, size_t size);
int tmapFuzzGif(const uint8_t* data, size_t size);

namespace {

using lkvtest::replayCorpus;

TEST(TmapFuzzReplay, PictureCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(std::string(LKV_TMAP_CORPUS_DIR) + "/pic", tmapFuzzPicture), 0u);
  EXPECT_EQ(tmapFuzzPicture(nullptr, 0), 0);
}

TEST(TmapFuzzReplay, GifCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(std::string(LKV_TMAP_CORPUS_DIR) + "/gif", tmapFuzzGif), 0u);
  EXPECT_EQ(tmapFuzzGif(nullptr, 0), 0);
}

}  // namespace
