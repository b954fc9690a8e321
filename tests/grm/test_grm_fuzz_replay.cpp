// The fuzz targets' seed corpora replayed through their entry points with the normal compiler.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"

int grmFuzzRequirements(const uint8_t* data, size_t size);
int grmFuzzTranslations(const uint8_t* data, size_t size);

namespace {

size_t replayCorpus(const std::string& dir, int (*entry)(const uint8_t*, size_t)) {
  return lkvtest::forEachFileIn(dir, [entry](const std::string& path, const std::string& data) {
    SCOPED_TRACE(path);
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  });
}

TEST(GrmFuzzReplay, RequirementsCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(LKV_GRM_CORPUS_DIR "/requirements", grmFuzzRequirements), 0u);
  EXPECT_EQ(grmFuzzRequirements(nullptr, 0), 0);
}

TEST(GrmFuzzReplay, TranslationsCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(LKV_GRM_CORPUS_DIR "/translations", grmFuzzTranslations), 0u);
  EXPECT_EQ(grmFuzzTranslations(nullptr, 0), 0);
}

}  // namespace
