// The time-zone pieces the time and log tests share: a fixed instant and a TZ set for one scope.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "xpl/xpl.h"

// 2023-03-19 08:35:09.123456 UTC
inline constexpr int64_t kUtc = 1679214909123456;

// Sets TZ for the test and restores it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    xtimeReloadZone();
  }
  ~ScopedZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    xtimeReloadZone();
  }

 private:
  bool had_ = false;
  std::string old_;
};
