// Polls a condition on the test's thread until it holds or the time is up (30 s unless told). Header only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace lkvtest {

// Between two looks it waits 5 ms, or as long as the last look took when that was longer: a condition
// that grabs the screen or reads a large file then keeps at most half a processor busy while it waits,
// not a whole one (and the more so on a loaded machine, where the wait itself is longer).
inline bool waitUntil(const std::function<bool()>& condition, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto before = std::chrono::steady_clock::now();
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now > end) return false;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), now - before));
  }
}

}  // namespace lkvtest
