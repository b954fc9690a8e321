// Fuzz entry point of the onboarding data read from outside: the cloud's game_onboardings (every
// package element through the reader, the kept onboardings' versions and image names) and the shared
// Onboardings.json text. Also compiled into test_plr_onboarding, which replays the seed corpus.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plr/plr_onboarding.h"
#include "xpl/xpl.h"

int plrOnboardingFuzzData(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  for (const auto& record : plrOnboardingParseRecords(text, &problem))
    if (!record) __builtin_trap();
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec);
  if (ec || !document.is_array()) return 0;
  for (const boost::json::value& element : document.as_array()) {
    std::shared_ptr<PlrPackageOnboardings> package;
    try {
      package = plrOnboardingParsePackage(element);
    } catch (const XjsonParseError&) {
      continue;
    }
    for (const auto& onboarding : package->onboardings) {
      if (onboarding->onboardingId.size() > kOnboardingMaxIdBytes ||
          onboarding->trigger.smartImages.size() > kOnboardingMaxSmartImages)
        __builtin_trap();
      plrOnboardingCompareVersions(onboarding->trigger.fromProductVersion, onboarding->trigger.toProductVersion);
      for (const PlrOnboardingImage& image : onboarding->images)
        for (const auto& [locale, url] : image.urlByLocale) {
          const std::string name = plrOnboardingImageFileName(url);
          if (name.find('/') != std::string::npos) __builtin_trap();
        }
    }
  }
  return 0;
}

#ifndef LKV_ONBOARDING_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return plrOnboardingFuzzData(data, size); }
#endif
