// The audio device on the simulated back end (engine or device-host path), plus a log capture for the
// AUD tag.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aud/aud.h"
#include "guest/guest_audio.h"
#include "log_capture.h"
#include "sim_vmmgr.h"
#include "xpl/xpl.h"

namespace audtest {

// sharedBars: the engine path, where the back end maps region 1 as a shared BAR. Otherwise the
// device-host path: only the register window is visible and the guest hands RAM over through 0x20.
// The engine path grants no guest-memory apertures.
class SimMachine : public lkvtest::SimVmmgrMachine {
 public:
  explicit SimMachine(bool sharedBars)
      : SimVmmgrMachine({.machine = {.ramBytes = 16ull << 20}, .sharedBars = sharedBars, .apertures = !sharedBars}) {}

  // Runs `program` on a vCPU and waits for it (up to 20 s).
  template <typename F>
  void guest(F program) {
    auto done = startGuest(0, [&](MachineVcpu& vcpu) {
      program(vcpu);
      return 0;
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
};

// The AUD lines logged while it lives.
struct LogCapture : lkvtest::LogCapture {
  LogCapture() : lkvtest::LogCapture(XLOG_TAG_AUD) {}
};

// Polls `cond` for up to `ms` of real time.
template <typename F>
bool eventually(F cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

inline int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace audtest
