// Fuzz entry point of the effect files: the input is split at lines "--8<--" into events.cfg,
// effects.cfg, event_data.cfg and desc.cfg of one package in a fresh folder tree; the package is
// loaded, its image list read and detection passes run over its events. Also compiled into
// test_effect_fuzz_replay, which replays the seed corpus (corpus/) with the normal compiler.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "effect/effect.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPackage[] = "com.example.fuzz";

const fs::path& root() {
  static const fs::path path = fs::temp_directory_path() / ("lkv_fuzz_effect_" + std::to_string(getpid()));
  return path;
}

void write(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int effectFuzzFiles(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // The creator feature on, so that the passes' messages go all the way to the sender.
    const fs::path conf = fs::temp_directory_path() / ("lkv_fuzz_effect_" + std::to_string(getpid()) + ".conf");
    write(conf, "lkv.feature.clip_forge=\"1\"\n");
    if (confInit(conf.string(), false, false) != 0) __builtin_trap();
    // Nothing reaches a guest: the messages of the passes end here.
    effectHooks().sendControl = [](uint32_t, const std::string&, const std::string&) {};
    effectHooks().takeScreenshot = [] {};
    return true;
  }();
  (void)once;
  const std::string_view input(reinterpret_cast<const char*>(data), data ? size : 0);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = input.find("\n--8<--\n", start);
    parts.push_back(input.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos || parts.size() == 4) break;
    start = cut + 8;
  }
  parts.resize(4);
  std::error_code ec;
  fs::remove_all(root(), ec);
  const fs::path effects = root() / "Effects";
  write(effects / kPackage / "events.cfg", parts[0]);
  if (!parts[1].empty()) write(effects / kPackage / "effects.cfg", parts[1]);
  if (!parts[2].empty()) write(effects / kPackage / "event_data.cfg", parts[2]);
  for (const char* id : {"fire", "smoke", "a"}) write(effects / "Resources" / id / "desc.cfg", parts[3]);
  {
    EffectContext& c = effectCtx();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.sharedFolder = root().string();
    c.effectsFolder = effects.string();
    c.package = kPackage;
  }
  effectResLoadCfg(kPackage);
  const boost::json::value images = effectResLoadImages(kPackage);
  (void)images;
  for (const std::unordered_set<std::string>& tags :
       {std::unordered_set<std::string>{"a", "coin"}, {"b"}, {}, {"a", "b", "coin", "boss"}})
    effectUpdateDetectedInfo(tags);
  return 0;
}

#ifndef LKV_EFFECT_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Broken files are the common case here; a line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return effectFuzzFiles(data, size); }
#endif
