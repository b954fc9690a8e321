// Fuzz entry point of the filter file: the input is the file's bytes, read through gfilterLoadCfg as
// the shared creator's copy of one package. Also compiled into test_gfilter_fuzz_replay, which replays
// the seed corpus (corpus/) with the normal compiler.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "gfilter/gfilter.h"
#include "xpl/xpl.h"

namespace {

constexpr char kPackage[] = "com.example.fuzz";

// A shared folder of this process, holding the one filter file.
const std::string& filePath() {
  static const std::string path = [] {
    const auto shared = std::filesystem::temp_directory_path() / ("lkv_fuzz_gfilter_" + std::to_string(getpid()));
    std::filesystem::create_directories(shared / "Share" / "f" / "Gfilter");
    std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
    g_gfilter.sharedFolder = shared.string();
    g_gfilter.gfilterFolder = (shared / "Gfilter").string();
    return (shared / "Share" / "f" / "Gfilter" / (std::string(kPackage) + ".filter")).string();
  }();
  return path;
}

}  // namespace

int gfilterFuzzFile(const uint8_t* data, size_t size) {
  const std::string& path = filePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  g_gfilter.package = kPackage;
  g_gfilter.csid = "f";
  g_gfilter.sharePackage = kPackage;
  g_gfilter.mode = 0;
  gfilterResetParams();
  gfilterLoadCfg(kPackage);
  // Whatever the file holds: the eight parameters, each a finite number.
  if (g_gfilter.parameters.size() != 8) __builtin_trap();
  for (const auto& [name, value] : g_gfilter.parameters)
    if (!std::isfinite(value)) __builtin_trap();
  return 0;
}

#ifndef LKV_GFILTER_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused files are the common case here; an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return gfilterFuzzFile(data, size); }
#endif
