// The boot promotions fuzz target's seed corpus replayed through its entry point with the normal
// compiler, in a data folder of the test's own and with no display size (as the fuzz target runs).
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz_replay.h"
#include "log_capture.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr_test_data.h"

int plrPromotionsFuzz(const uint8_t* data, size_t size);

TEST(BootPromotionsFuzzReplay, Corpus) {
  lkvtest::LogCapture quiet;
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
  plrCtx()->fbWidth = plrCtx()->fbHeight = 0;
  plrPromotionsResetForTest("Pie64");
  std::filesystem::create_directories(plrPromotionsFolder());
  EXPECT_GT(lkvtest::replayCorpus(LKV_PROMOTIONS_CORPUS_DIR, plrPromotionsFuzz), 0u);
  EXPECT_EQ(plrPromotionsFuzz(nullptr, 0), 0);
  // The stored seed was read back whole.
  EXPECT_TRUE(quiet.contains("Last modified time diff"));
}
