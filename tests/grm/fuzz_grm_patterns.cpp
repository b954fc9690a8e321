// Fuzz entry point of a rule's pattern operand: the first line is the pattern, the rest the value it
// is matched against. Whatever both hold, the match ends and gives one answer, the same for the value
// in any letter case. Also compiled into test_grm_fuzz_replay, which replays the seed corpus
// (corpus/patterns) through it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "grm/grm.h"
#include "xpl/xpl.h"

int grmFuzzPatterns(const uint8_t* data, size_t size) {
  const std::string text = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  const size_t end = text.find('\n');
  const std::string pattern = text.substr(0, end);
  const std::string value = end == std::string::npos ? std::string() : text.substr(end + 1);
  const bool holds = grmCompareString(value, pattern, GRM_OP_LIKE_REGEX);
  std::string upper = value;
  for (char& c : upper) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (grmCompareString(upper, pattern, GRM_OP_LIKE_REGEX) != holds) __builtin_trap();
  return 0;
}

#ifndef LKV_GRM_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return grmFuzzPatterns(data, size); }
#endif
