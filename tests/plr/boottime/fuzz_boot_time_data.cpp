// Fuzz entry point of the boot-time data from the cloud: the first byte picks the reply (even) or the
// package-title reply (odd), the rest is the body. The reply's readers run section by section as the
// player applies them (interstitial, banners), without touching the configuration; what each section
// yields is recorded and checked. Also compiled into test_plr_boottime, which replays the seed corpus.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cld/cld.h"
#include "conf/conf.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "xpl/xpl.h"

namespace {

// Ad servers and their fetches read the configuration: one instance and nothing else, once per process.
void loadEmptyConfiguration() {
  static const bool loaded = [] {
    char dir[] = "/tmp/lkv-fuzz-boottime-XXXXXX";
    if (!::mkdtemp(dir)) return false;
    const std::string path = std::string(dir) + "/larkvale.conf";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs("lkv.instance.Pie64.display_name=\"Pie64\"\n", f);
      std::fclose(f);
    }
    return confInit(path, false, false) == 0 && confSetCurrentInstance("Pie64") == 0;
  }();
  (void)loaded;
}

}  // namespace

int plrBootTimeDataFuzz(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  loadEmptyConfiguration();
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Ad servers' fetches go nowhere, also those their threads make after this input.
  cldSetGetHandlerForTest([](const std::string&, CldResponseCallback) {});
  if (data[0] % 2 == 1) {
    try {
      for (const auto& [package, title] : plrParsePackageTitles(body))
        if (package.size() + title.size() > body.size()) __builtin_trap();  // nothing made up
    } catch (const std::exception&) {
    }
  } else {
    try {
      const PlrBootTimeReply reply = plrParseBootTimeReply(body);
      struct Sections {
        bool interstitial = false;
        size_t banners = 0;
      } seen;
      if (const boost::json::value* section = reply.root.if_contains("interstitial_ads")) {
        try {
          seen.interstitial = plrBuildInterstitialAds(*section) != nullptr;
        } catch (const std::exception&) {
        }
      }
      if (const boost::json::value* section = reply.root.if_contains("banner_ads_during_gameplay")) {
        size_t handed = 0;
        seen.banners = plrBuildBannerAds(*section, [&](std::shared_ptr<IPlrAds> placement) {
          if (!placement) __builtin_trap();
          ++handed;
        });
        if (handed != seen.banners || (seen.banners > 0 && (!section->is_array() || seen.banners > section->as_array().size())))
          __builtin_trap();
      }
      if (seen.interstitial && !reply.root.at("interstitial_ads").as_object().contains("server_data")) __builtin_trap();
    } catch (const std::exception&) {
    }
  }
  return 0;
}

#ifndef LKV_BOOTTIME_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return plrBootTimeDataFuzz(data, size); }
#endif
