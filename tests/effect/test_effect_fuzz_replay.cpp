// The effect files fuzz target's seed corpus replayed through its entry point with the normal compiler.
#include <gtest/gtest.h>

#include "fuzz_replay.h"
#include "log_capture.h"

int effectFuzzFiles(const uint8_t* data, size_t size);

namespace {

TEST(EffectFuzzReplay, EffectFilesCorpus) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(lkvtest::replayCorpus(LKV_EFFECT_CORPUS_DIR, effectFuzzFiles), 0u);
  EXPECT_EQ(effectFuzzFiles(nullptr, 0), 0);
}

}  // namespace
