// The main of a fuzz target built with the normal compiler: it replays the seed corpus given as its
// argument through the target's own entry point, with the target's own sources and libraries, so a
// target that no longer builds or a seed that no longer passes fails the normal build's tests. A seed
// fails when its run returns non-zero or stops the program (the targets trap on a broken promise).
#include <cstdint>
#include <cstdio>
#include <string>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// A target whose work goes on in threads of the code it drives ends them here, before the program's
// static objects go.
extern "C" __attribute__((weak)) void lkvFuzzReplayFinish();

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed corpus folder>\n", argv[0]);
    return 2;
  }
  // A system root of its own, as every test has (locks, shared state, files the target writes).
  lkvtest::initSysRoot();
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failed = 0;
  const size_t seeds = lkvtest::forEachFileIn(argv[1], [&failed](const std::string& path, const std::string& data) {
    // Named before it runs: a seed that traps ends the program here.
    std::fprintf(stderr, "seed %s\n", path.c_str());
    if (LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()) != 0) {
      std::fprintf(stderr, "FAILED: %s\n", path.c_str());
      ++failed;
    }
  });
  // The empty input, which the fuzzer always tries first (at a valid address, as it passes it).
  static const uint8_t empty[1] = {0};
  if (LLVMFuzzerTestOneInput(empty, 0) != 0) {
    std::fprintf(stderr, "FAILED: the empty input\n");
    ++failed;
  }
  if (lkvFuzzReplayFinish) lkvFuzzReplayFinish();
  if (lkvtest::takeChildSanitizerReports() > 0) ++failed;
  lkvtest::removeSysRoot();
  std::fprintf(stderr, "%zu seeds replayed, %d failed\n", seeds, failed);
  return seeds == 0 || failed ? 1 : 0;
}
