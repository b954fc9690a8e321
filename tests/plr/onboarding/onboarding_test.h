// Onboarding tests' common pieces: a complete onboarding and package as the cloud sends them (tests
// change single members), a PNG of a given size, a data folder shared by the program's tests, and the
// recording of what image detection is handed.
#pragma once

#include <QBuffer>
#include <QImage>

#include <boost/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr_test_data.h"
#include "test_support.h"

namespace onbtest {

namespace json = boost::json;

inline json::object smartImage(const std::string& id) {
  return {{"ImageId", id},         {"ImageType", "Texture"},         {"TextureCRC", "0x1a2b3c4d"},
          {"TextureIndex", 0},     {"VertexIndex", 1},               {"TextureCoord", json::array{0.25, 0.5}},
          {"VertexRect", json::array{10.0, 10.0, 20.0, 20.0}}};
}

inline json::object button(const std::string& topLeft, const std::string& bottomRight, json::array actions) {
  return {{"location_top_left", topLeft}, {"location_bottom_right", bottomRight}, {"actions", std::move(actions)}};
}

inline json::object action(const std::string& name, const std::string& data = "") {
  return {{"action", name}, {"action_data", data}};
}

inline json::object image(const std::string& url, json::array buttons = {}) {
  return {{"img_idx", 0},
          {"do_not_show_again", true},
          {"show_close_button", true},
          {"close_button_timer", 0},
          {"horizontal_alignment", "center"},
          {"vertical_alignment", "center"},
          {"fill_type", "Stretch"},
          {"band_transparency", "#80000000"},
          {"img_url", json::object{{"en-US", url}}},
          {"close_button_location", "90,5"},
          {"buttons", std::move(buttons)}};
}

inline json::object trigger() {
  return {{"enable_condition", ""},
          {"start_day_from_app_install", 0},
          {"end_day_from_app_install", 1000},
          {"max_show_count", 100},
          {"from_product_version", "0"},
          {"to_product_version", "999"},
          {"gamepad_connected", "any"},
          {"smart_images", json::array{}},
          {"scheme_rules", json::array{}},
          {"country", json::array{}}};
}

inline json::object onboarding(const std::string& id, json::array images = {}) {
  if (images.empty()) images.push_back(image("https://img.test/" + id + "/0.png"));
  return {{"onboarding_id", id},
          {"show_multiple_instances", true},
          {"launch_delay_seconds", 0},
          {"app_version_rule", json::object{{"version", "100"}, {"rule", "Less"}}},
          {"trigger_data", trigger()},
          {"images", std::move(images)}};
}

inline json::object package(const std::string& name, json::array onboardings, const std::string& order = "circular") {
  return {{"package_name", name},
          {"do_not_show_onboardings", false},
          {"order_behaviour", order},
          {"onboardings", std::move(onboardings)}};
}

inline std::string png(int width, int height) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes.toStdString();
}

// One data folder for the program (the data folder is read once per process).
inline const std::string& dataDir() {
  static std::string dir;
  if (dir.empty()) {
    // The images' host is the cloud's as this machine's file names it.
    plrtest::makeDataDir("lkv.locale=\"en-US\"\nlkv.country=\"DE\"\nlkv.instance.Pie64.display_name=\"Pie64\"\n"
                         "lkv.larkvale_cdn_url=\"https://img.test\"\n",
                         &dir);
    plrCtx()->instanceName = "Pie64";
    plrOnboardingInit("Pie64");
  }
  return dir;
}

// What image detection was handed: each request's package and image ids, and the packages set.
struct DetectionRecorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
  std::vector<std::unordered_set<std::string>> packageSets;

  void install() {
    PlrOnboardingHooks& hooks = plrOnboardingHooks();
    hooks.imgdUpdateTrackedImageInfo = [this](const std::vector<ImgdTrackedImage*>& images, const std::string& package,
                                              ImgdFoundCallback, int32_t id) {
      std::vector<std::string> ids;
      for (const ImgdTrackedImage* i : images) ids.push_back(i->ImageId);
      std::lock_guard<std::mutex> lock(mutex);
      if (id == 1) requests.emplace_back(package, ids);
    };
    hooks.imgdSetTrackedImageIds = [this](const std::unordered_set<std::string>& packages) {
      std::lock_guard<std::mutex> lock(mutex);
      packageSets.push_back(packages);
    };
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
};

// Installs a parsed table directly (as the parse thread would), without fetching images.
inline void setPackages(const json::array& gameOnboardings) {
  plrOnboardingParseFromJson(gameOnboardings, plrOnboardingResetTable());
}

inline std::shared_ptr<PlrPackageOnboardings> packageOf(const std::string& name) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->lock);
  const auto it = ctx->packages.find(name);
  return it == ctx->packages.end() ? nullptr : it->second;
}

}  // namespace onbtest
