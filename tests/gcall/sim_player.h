// Test support shared by the guest-call tests and the input benchmark: the player's three messaging
// services on a simulated machine, registered and started the way the core service thread does it
// (inp, hcal, gcal, so cids 0, 1-2, 3), and a capture of the log lines.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gcall/gcall.h"
#include "hcall/hcall.h"
#include "log_capture.h"
#include "sim_vmmgr.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

namespace simplayer {

// Every log line of the process at D or more severe, kept for assertions from the first
// captureLogs on.
inline lkvtest::LogCapture& logs() {
  static lkvtest::LogCapture* capture = new lkvtest::LogCapture(lkvtest::kLogAnyTag, XLOG_D);
  return *capture;
}
inline void captureLogs() { logs().install(); }
inline void clearLogs() { logs().clear(); }
inline bool logged(int tag, const std::string& part, int level = lkvtest::kLogAnyLevel) {
  return logs().contains(level, part, tag);
}
inline std::string allLogs(int tag) { return logs().text(tag); }

// A back end over the simulated machine: trapped region 0 as BAR 0, the shared area left to guest
// memory apertures (register 8), the level line as the interrupt.
class SimVm : public lkvtest::SimVmmgrMachine {
 public:
  SimVm() : SimVmmgrMachine({.machine = {.name = "guest-calls", .vcpuCount = 4}}) {}
};

// The services registered and the machine started, once per process (the device is process-wide).
inline SimVm& simPlayer() {
  static SimVm* vm = [] {
    inpInit();
    hcallInit();
    gcallInit();
    auto* v = new SimVm;
    vmsgSetMachine(v);
    vmsgInitRegisteredServices();
    v->start();
    return v;
  }();
  return *vm;
}

// Waits until the file holds a line containing every part; the line, or empty after the time-out.
inline std::string waitForLine(const std::string& path, const std::vector<std::string>& parts, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return {};
}

}  // namespace simplayer
