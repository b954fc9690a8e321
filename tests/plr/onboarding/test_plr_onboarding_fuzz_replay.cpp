// The fuzz target's seed corpora replayed through its entry point with the normal compiler.
#include <gtest/gtest.h>

#include "fuzz_replay.h"
#include "log_capture.h"

int plrOnboardingFuzzData(const uint8_t* data, size_t size);

TEST(OnboardingFuzzReplay, GameOnboardingsAndMetadataCorpora) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(lkvtest::replayCorpus(std::string(LKV_ONBOARDING_CORPUS_DIR) + "/game_onboardings", plrOnboardingFuzzData), 0u);
  EXPECT_GT(lkvtest::replayCorpus(std::string(LKV_ONBOARDING_CORPUS_DIR) + "/metadata", plrOnboardingFuzzData), 0u);
  EXPECT_EQ(plrOnboardingFuzzData(nullptr, 0), 0);
}
