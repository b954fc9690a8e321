// Onboarding costs on the paths that run often or at start-up:
//   detected_no_onboardings  image detection's callback for a package that has no onboardings (every
//                            detection frame of such a game; target <= 200 ns)
//   detected_window_shown    the same callback while the overlay shows (target <= 200 ns)
//   parse_500_packages       the cloud's game_onboardings of 500 packages, two onboardings each with
//                            two images, read into the table (target <= 30 ms)
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>

#include "bench_rows.h"
#include "plr/plr_onboarding.h"
#include "xpl/xpl.h"

namespace json = boost::json;

namespace {

// Each call yields one image with one button that carries two actions, so two images per
// onboarding and two onboardings per package give 500 packages 2,000 images, 2,000 buttons and
// 4,000 actions to parse.
json::object image(const std::string& url) {
  json::array buttons{json::object{{"location_top_left", "10,10"},
                                   {"location_bottom_right", "50,50"},
                                   {"actions", json::array{json::object{{"action", "GoToOnboardingImage"}, {"action_data", "1"}},
                                                           json::object{{"action", "SetScheme"}, {"action_data", "Pro"}}}}}};
  return {{"img_idx", 0},           {"do_not_show_again", true},  {"show_close_button", true},
          {"close_button_timer", 3}, {"horizontal_alignment", "center"}, {"vertical_alignment", "center"},
          {"fill_type", "Stretch"},  {"band_transparency", "#80000000"},
          {"img_url", json::object{{"en-US", url}, {"de-DE", url + "?de"}}},
          {"close_button_location", "90,5"}, {"buttons", buttons}};
}

json::object onboarding(const std::string& id) {
  json::object trigger{{"enable_condition", "boss&&!menu"}, {"start_day_from_app_install", 0},
                       {"end_day_from_app_install", 30},  {"max_show_count", 3},
                       {"from_product_version", "0"},     {"to_product_version", "999"},
                       {"orientation", "Landscape"},      {"gamepad_connected", "any"},
                       {"smart_images", json::array{}},   {"scheme_rules", json::array{"Pro*"}},
                       {"country", json::array{"ALL"}}};
  // Both image addresses are built from the id and an index, so as long as ids differ no two
  // images in the input share an address.
  return {{"onboarding_id", id},
          {"show_multiple_instances", false},
          {"launch_delay_seconds", 2},
          {"app_version_rule", json::object{{"version", "100"}, {"rule", "GreaterOrEqualTo"}}},
          {"trigger_data", trigger},
          {"images", json::array{image("https://img.test/" + id + "/0.png"), image("https://img.test/" + id + "/1.png")}}};
}

// Names run from com.example.game0 to count - 1, and the suffixes -a and -b keep the onboarding
// ids distinct too. The rows below pick their package by this scheme, so a change to the prefix
// changes what they measure.
json::array packages(int count) {
  json::array out;
  for (int i = 0; i < count; ++i) {
    const std::string name = "com.example.game" + std::to_string(i);
    out.push_back(json::object{{"package_name", name},
                               {"do_not_show_onboardings", false},
                               {"order_behaviour", "circular"},
                               {"onboardings", json::array{onboarding(name + "-a"), onboarding(name + "-b")}}});
  }
  return out;
}

// Both accessors hand out shared state, so the replacements stay in force for the rows that run
// later. Every row calls this before its first parse.
void quiet() {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  PlrOnboardingHooks& hooks = plrOnboardingHooks();
  // The found callback is dropped here, so detections come only from the rows' own direct calls.
  hooks.imgdUpdateTrackedImageInfo = [](const std::vector<ImgdTrackedImage*>&, const std::string&, ImgdFoundCallback,
                                        int32_t) {};
  hooks.imgdSetTrackedImageIds = [](const std::unordered_set<std::string>&) {};
}


void detected_no_onboardings(benchmark::State& state) {
  quiet();
  plrOnboardingParseFromJson(packages(50), plrOnboardingResetTable());
  const std::unordered_set<std::string> found{"boss", "door"};
  // The prefix differs from that of the 50 generated names, so this package is not among those
  // parsed.
  const std::string package = "com.other.game";
  for (auto _ : state) plrOnboardingOnImagesDetected(found, package);
}
BENCH_ROW(detected_no_onboardings);

void detected_window_shown(benchmark::State& state) {
  quiet();
  plrOnboardingParseFromJson(packages(50), plrOnboardingResetTable());
  // The flag is set by hand after the table is filled; no window is opened. It lives in the shared
  // context, so it is put back after the loop, or later rows would start with it set.
  plrOnboardingCtx()->windowShown = true;
  const std::unordered_set<std::string> found{"boss", "door"};
  // One of game0 to game49, so the package does have onboardings and the call cannot end early for
  // lack of them.
  const std::string package = "com.example.game7";
  for (auto _ : state) plrOnboardingOnImagesDetected(found, package);
  plrOnboardingCtx()->windowShown = false;
}
BENCH_ROW(detected_window_shown);

void parse_500_packages(benchmark::State& state) {
  quiet();
  // Built once outside the loop, so generating the JSON is not timed; the table reset inside the
  // loop is.
  const json::array data = packages(500);
  for (auto _ : state) plrOnboardingParseFromJson(data, plrOnboardingResetTable());
  // Read after the last iteration, so the label shows how many packages the table really holds.
  state.SetLabel(std::to_string(plrOnboardingCtx()->packages.size()) + " packages");
}
BENCH_ROW(parse_500_packages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // Limits are in microseconds whatever unit a row displays: 0.2 is 200 ns and 30000 is 30 ms. The
  // second argument must match the benchmark function's name, and the rows must have run first.
  rows.aimAtMost("detection callback, package without onboardings", "detected_no_onboardings", 0.2);
  rows.aimAtMost("detection callback while the overlay shows", "detected_window_shown", 0.2);
  rows.aimAtMost("game onboardings of 500 packages read", "parse_500_packages", 30000);
  return bench::exitStatus();
}
