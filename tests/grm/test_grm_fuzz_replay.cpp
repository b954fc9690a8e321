// The fuzz targets' seed corpora replayed through their entry points with the normal compiler.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "fuzz_replay.h"

// Feeds the requirements, translations and patterns seed directories under LKV_GRM_CORPUS_DIR to
// their entry points, then calls each entry point with a null pointer and size 0, an input it must
// answer with 0.
int grmFuzzRequirements(const uint8_t* data, size_t size);
int grmFuzzTranslations(const uint8_t* data, size_t size);
int grmFuzzPatterns(const uint8_t* data, size_t size);

namespace {

using lkvtest::replayCorpus;

TEST(GrmFuzzReplay, RequirementsCorpus) {
  lkvtest::LogCapture quiet;
  // A zero result fails the test, so a corpus that yields nothing cannot pass unnoticed.
  EXPECT_GT(replayCorpus(std::string(LKV_GRM_CORPUS_DIR) + "/requirements", grmFuzzRequirements), 0u);
  EXPECT_EQ(grmFuzzRequirements(nullptr, 0), 0);
}

TEST(GrmFuzzReplay, TranslationsCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(std::string(LKV_GRM_CORPUS_DIR) + "/translations", grmFuzzTranslations), 0u);
  EXPECT_EQ(grmFuzzTranslations(nullptr, 0), 0);
}

TEST(GrmFuzzReplay, PatternsCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(replayCorpus(std::string(LKV_GRM_CORPUS_DIR) + "/patterns", grmFuzzPatterns), 0u);
  EXPECT_EQ(grmFuzzPatterns(nullptr, 0), 0);
}

}  // namespace
