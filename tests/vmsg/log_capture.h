// Captures the VMSG log lines of one test by swapping the logger's hooks for its lifetime.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "xpl/xpl.h"

// Keeps the formatted text and level of each line that reaches the logger while an object lives.
// The hook is a plain function without a context argument, so it finds the object through
// current(); hence one capture at a time. Storing and reading share a mutex, as lines may come
// from several threads.
class LogCapture {
 public:
  LogCapture() {
    XlogLogger* logger = xlogGetLogger();
    saved_ = *logger;
    current() = this;
    logger->isEnabled = [](int tag, int) { return tag == XLOG_TAG_VMSG ? 1 : 0; };
    logger->log = &LogCapture::write;
  }
  ~LogCapture() {
    *xlogGetLogger() = saved_;
    current() = nullptr;
  }
  // Lines logged at the given level so far.
  std::vector<std::string> at(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& [l, text] : lines_)
      if (l == level) out.push_back(text);
    return out;
  }
  bool contains(int level, const std::string& part) {
    for (auto& line : at(level))
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  static int write(int level, int, const char*, const char*, int, const char* format, ...) {
    // Longer lines are cut to 1023 characters and the NUL.
    char buffer[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (LogCapture* c = current()) {
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->lines_.emplace_back(level, buffer);
    }
    return 0;
  }
  XlogLogger saved_{};
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};
