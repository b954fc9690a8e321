// Records every log call of the process while it is alive, as "TAG LEVEL function: text" lines with
// the tag and level numbers, so tests can assert on exact log texts.
#pragma once

#include <string>
#include <vector>

#include "log_capture.h"

class XplLogCapture : public lkvtest::LogCapture {
 public:
  static std::string line(int tag, int level, const char* function, const std::string& text) {
    return std::to_string(tag) + " " + std::to_string(level) + " " + function + ": " + text;
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const lkvtest::LogEntry& e : LogCapture::take()) out.push_back(line(e.tag, e.level, e.function.c_str(), e.text));
    return out;
  }
};
