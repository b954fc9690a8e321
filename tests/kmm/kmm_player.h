// The real player on a virtual X display for the key-mapping tests: keys typed with xdotool and the
// input messages the guest agent recorded for them.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "player_on_display.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "wait_until.h"

namespace kmmtest {

using namespace e2e;
namespace json = boost::json;

inline constexpr int kWaitMs = 30000 * lkvtest::kSanitizerSlowdown;
inline constexpr uint32_t kUp = 0x7FFFFFFF;

// One input message of the guest: a touch frame's pressed points (slot, x, y) or a scan code.
struct Input {
  bool touch = false;
  std::vector<std::array<uint32_t, 3>> points;
  int64_t code = 0;
};

inline std::vector<Input> inputs(const std::string& guestLog) {
  std::vector<Input> out;
  for (const json::object& o : guestRecords(guestLog, "inp")) {
    Input in;
    if (o.at("type") == "touch") {
      in.touch = true;
      const json::array& p = o.at("points").as_array();
      for (uint32_t slot = 0; 2 * slot + 1 < p.size(); ++slot) {
        const auto x = static_cast<uint32_t>(p[2 * slot].to_number<uint64_t>());
        const auto y = static_cast<uint32_t>(p[2 * slot + 1].to_number<uint64_t>());
        if (x != kUp) in.points.push_back({slot, x, y});
      }
    } else if (o.at("type") == "scancode") {
      in.code = o.at("code").as_int64();
    } else {
      continue;
    }
    out.push_back(in);
  }
  return out;
}

// Waits for `want` new inputs after the first `seen`. Each look reads the whole log, which grows while
// keys are held: the looks are spaced by at least what the last one took (lkvtest::waitUntil).
inline std::vector<Input> nextInputs(const std::string& guestLog, size_t seen, size_t want) {
  std::vector<Input> all;
  if (!lkvtest::waitUntil([&] { return (all = inputs(guestLog)).size() >= seen + want; }, kWaitMs)) return {};
  return std::vector<Input>(all.begin() + long(seen), all.end());
}

// A touch frame with one finger near (x, y) percent of the screen (the guest's 0..32767 scale).
inline bool touchAt(const Input& in, double x, double y) {
  if (!in.touch || in.points.size() != 1) return false;
  const auto near = [](uint32_t v, double percent) { return std::abs(double(v) - percent * 32767 / 100) < 200; };
  return near(in.points[0][1], x) && near(in.points[0][2], y);
}

inline std::string describe(const std::vector<Input>& got) {
  std::string s;
  for (const Input& in : got) {
    if (!in.touch) {
      s += "scancode " + std::to_string(in.code) + "; ";
      continue;
    }
    s += "touch";
    for (const auto& p : in.points) s += " (" + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
    s += "; ";
  }
  return s;
}

struct KmmPlayer : PlayerOnDisplay {
  // Lets the guest's next step run.
  void release(const std::string& name) { lkvtest::writeFile(setup.dataDir + "/" + name, "go"); }
  std::vector<Input> type(const std::string& key, size_t want) {
    const size_t seen = inputs(guestLog).size();
    EXPECT_EQ(runProgram({"/usr/bin/xdotool", "key", key}, xdo), 0) << lkvtest::readFile(xdo);
    return nextInputs(guestLog, seen, want);
  }
  // Waits until the log holds `text` `times` times.
  bool installedTimes(const std::string& text, size_t times, int ms = kWaitMs) {
    for (int i = 0; i < ms / 20; ++i) {
      const std::string log = lkvtest::readFile(setup.logPath());
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool installed(const std::string& package, int controls) {
    return waitForText(setup.logPath(),
                       "kmmApplyActiveScheme: package " + package + " scheme \"Default\": " + std::to_string(controls) +
                           " controls installed",
                       kWaitMs);
  }
};

}  // namespace kmmtest
