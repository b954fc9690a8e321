// Log lines in the form the device and back-end tests compare with: "<E|W|I|D|V>: <text>", recorded
// through a LogCapture. Header only, like log_capture.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace lkvtest {

class LogLines {
 public:
  // Records the lines of `tags`. With one tag only that tag's logging is switched on; with several,
  // every tag logs and the others are dropped when read. Lines of `prefixedTag` are read with
  // `prefix` in front, so a test can tell one module's lines from the rest.
  explicit LogLines(std::vector<int> tags, int prefixedTag = kLogAnyTag, std::string prefix = {})
      : capture_(tags.size() == 1 ? tags[0] : kLogAnyTag),
        tags_(std::move(tags)),
        prefixedTag_(prefixedTag),
        prefix_(std::move(prefix)) {}

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const LogEntry& e : capture_.entries()) {
      bool wanted = false;
      for (int tag : tags_) wanted = wanted || e.tag == tag;
      if (!wanted) continue;
      out.push_back((e.tag == prefixedTag_ ? prefix_ : std::string()) + std::string(1, "EWIDV"[e.level]) + ": " +
                    e.text);
    }
    return out;
  }
  bool has(const std::string& part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> startingWith(const std::string& start) {
    std::vector<std::string> out;
    for (std::string& l : lines())
      if (l.rfind(start, 0) == 0) out.push_back(std::move(l));
    return out;
  }
  void clear() { capture_.clear(); }

 private:
  LogCapture capture_;
  std::vector<int> tags_;
  int prefixedTag_;
  std::string prefix_;
};

}  // namespace lkvtest
