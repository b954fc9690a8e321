// Records the statistics events a test's code sends (cldSetStatsRecorderForTest) while it lives. Each
// event reads "path: value, value, ..." with its own items' values in order, so a test states one event
// in one line; it is also logged at D (tag CLD) as "stats " and that text, so tests that follow the
// order of log lines see it in its place. Header only; the program links lkv_cld.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "cld/cld.h"
#include "xpl/xpl.h"

namespace lkvtest {

class StatsRecorder {
 public:
  StatsRecorder() {
    cldSetStatsRecorderForTest([this](const std::string& path, const std::vector<std::pair<std::string, std::string>>& items) {
      std::string line = path + ":";
      for (size_t i = 0; i < items.size(); ++i) line += (i ? ", " : " ") + items[i].second;
      XLOGF_AT(XLOG_TAG_CLD, XLOG_D, "stats {}", line);
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(line);
    });
  }
  ~StatsRecorder() { cldSetStatsRecorderForTest({}); }
  StatsRecorder(const StatsRecorder&) = delete;
  StatsRecorder& operator=(const StatsRecorder&) = delete;

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events that start with the text (a path, or a path with its first values).
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : events()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  int count(const std::string& event) const {
    const std::vector<std::string> all = events();
    return int(std::count(all.begin(), all.end(), event));
  }
  bool contains(const std::string& event) const { return count(event) > 0; }
  // How many events hold the text anywhere (path and values as "path: v1, v2, ...").
  int countHolding(const std::string& text) const {
    const std::vector<std::string> all = events();
    return int(std::count_if(all.begin(), all.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace lkvtest
