// Fuzz entry point of the requirements file: the parse, the install and the evaluation of every
// package at both points. Also compiled into test_grm_fuzz_replay, which replays the seed corpus
// (corpus/requirements) through it.
#include "fuzz_grm.h"

int grmFuzzRequirements(const uint8_t* data, size_t size) {
  grmfuzz::setUp();
  QJsonDocument requirements = grmfuzz::documentOf(data, size);
  GrmData parsed;
  if (grmParseRequirements(&parsed, &requirements) != 0) return 0;
  QJsonDocument translations = QJsonDocument::fromJson(R"({"en-US": {"hdr": "Header", "msg": "Message"}})");
  if (grmUpdate(&translations, &requirements) != 0) __builtin_trap();  // it parsed once already
  grmfuzz::evaluateAll(parsed);
  return 0;
}

#ifndef LKV_GRM_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return grmFuzzRequirements(data, size); }
#endif
