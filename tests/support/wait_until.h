// Polls a condition on the test's thread until it holds or the time is up (30 s unless told). Header only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace lkvtest {

inline bool waitUntil(const std::function<bool()>& condition, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lkvtest
