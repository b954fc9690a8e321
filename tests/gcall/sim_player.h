// Test support shared by the guest-call tests and the input benchmark: the player's three messaging
// services on a simulated machine, registered and started the way the core service thread does it
// (inp, hcal, gcal, so cids 0, 1-2, 3), and a capture of the log lines.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gcall/gcall.h"
#include "hcall/hcall.h"
#include "machine/machine.h"
#include "vmmgr/vmmgr.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

namespace simplayer {

// Every log line of the process (level, tag, text), kept for assertions.
struct LogLine {
  int level;
  int tag;
  std::string text;
};
inline std::mutex gLogMutex;
inline std::vector<LogLine> gLogLines;

inline int captureLine(int level, int tag, const char*, const char*, int, const char* format, ...) {
  char buffer[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.push_back({level, tag, buffer});
  return 0;
}
inline void captureLogs() {
  XlogLogger* logger = xlogGetLogger();
  logger->isEnabled = [](int, int level) { return level <= XLOG_D ? 1 : 0; };
  logger->log = &captureLine;
}
inline void clearLogs() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.clear();
}
inline bool logged(int tag, const std::string& part, int level = -1) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  for (const LogLine& l : gLogLines)
    if (l.tag == tag && (level < 0 || l.level == level) && l.text.find(part) != std::string::npos) return true;
  return false;
}
inline std::string allLogs(int tag) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::string text;
  for (const LogLine& l : gLogLines)
    if (l.tag == tag) text += l.text + "\n";
  return text;
}

// A back end over the simulated machine: trapped region 0 as BAR 0, the shared area left to guest
// memory apertures (register 8), the level line as the interrupt.
class SimVm : public VmmgrMachine {
 public:
  SimVm() {
    MachineConfig config;
    config.name = "guest-calls";
    config.vcpuCount = 4;
    machine_.reset(machineCreate(config));
  }
  void start() override {
    for (VmmgrDevice& d : devices) {
      MachinePciDevice p;
      p.name = d.name;
      p.config[0] = d.pciConfig[0];
      for (const VmmgrDeviceRegion& r : d.regions) {
        if (r.kind != VMMGR_REGION_KIND_TRAPPED) continue;
        MachineBar bar;
        bar.index = r.index;
        bar.size = r.size;
        bar.kind = MachineBarKind::Trapped;
        p.bars.push_back(bar);
      }
      VmmgrDevice* dev = &d;
      p.read = [dev](uint32_t, uint64_t offset, void* value, uint32_t size) {
        return dev->pciRead(static_cast<int64_t>(offset), value, size);
      };
      p.write = [dev](uint32_t, uint64_t offset, const void* value, uint32_t size) {
        return dev->pciWrite(static_cast<int64_t>(offset), value, size);
      };
      p.reset = [dev] { dev->reset(); };
      slots_.push_back(machineAddPciDevice(machine_.get(), std::move(p)));
    }
    machineStart(machine_.get());
  }
  void stop() override { machineStop(machine_.get()); }
  void resume() override {}
  int waitForFinish() override { return machineWaitPowerOff(machine_.get(), -1); }
  int raiseInterrupt(uint64_t deviceIndex, int level) override {
    machineSetPciIrq(machine_.get(), slots_.at(deviceIndex), level);
    return 0;
  }
  void* createGuestMemoryAperture(uint64_t, uint64_t address, uint64_t size) override {
    return machineMapGuestMemory(machine_.get(), address, size);
  }
  void destroyGuestMemoryAperture(uint64_t, void* host) override { machineUnmapGuestMemory(machine_.get(), host); }
  Machine* machine() { return machine_.get(); }

 private:
  MachineHandle machine_;
  std::vector<int> slots_;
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
