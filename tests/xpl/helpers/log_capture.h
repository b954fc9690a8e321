// Records every log call of the process while it is alive, as "TAG LEVEL function: text" lines with
// the tag and level numbers, so tests can assert on exact log texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "xpl/xpl.h"

class XplLogCapture {
 public:
  XplLogCapture() : saved_(*xlogGetLogger()) {
    lines().clear();
    const XlogLogger recorder = {&enabled, &record};
    xlogLibInit(&recorder, "");
    lines().clear();
  }
  ~XplLogCapture() { xlogLibInit(&saved_, ""); }

  static std::string line(int tag, int level, const char* function, const std::string& text) {
    return std::to_string(tag) + " " + std::to_string(level) + " " + function + ": " + text;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mutex());
    std::vector<std::string> out;
    out.swap(lines());
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static int enabled(int, int) { return 1; }
  static int record(int level, int tag, const char*, const char* function, int, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lk(mutex());
    lines().push_back(line(tag, level, function, text));
    return 1;
  }

  XlogLogger saved_;
};
