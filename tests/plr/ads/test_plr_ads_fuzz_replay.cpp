// The ad reply fuzz target's seed corpus replayed through its entry point with the normal compiler.
#include <gtest/gtest.h>

#include "fuzz_replay.h"
#include "log_capture.h"

int plrAdsFuzzReply(const uint8_t* data, size_t size);

TEST(AdsFuzzReplay, ReplyCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(lkvtest::replayCorpus(LKV_ADS_CORPUS_DIR, plrAdsFuzzReply), 0u);
  EXPECT_EQ(plrAdsFuzzReply(nullptr, 0), 0);
}
