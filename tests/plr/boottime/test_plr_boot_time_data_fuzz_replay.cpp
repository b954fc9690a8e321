// The boot-time data fuzz target's seed corpus replayed through its entry point with the normal
// compiler.
#include <gtest/gtest.h>

#include "fuzz_replay.h"
#include "log_capture.h"

int plrBootTimeDataFuzz(const uint8_t* data, size_t size);

TEST(BootTimeDataFuzzReplay, Corpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(lkvtest::replayCorpus(LKV_BOOTTIME_CORPUS_DIR, plrBootTimeDataFuzz), 0u);
  EXPECT_EQ(plrBootTimeDataFuzz(nullptr, 0), 0);
}
