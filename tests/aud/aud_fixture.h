// A VmmgrMachine over the simulated machine, the way a back end hands the player's devices to its
// hypervisor, plus a log capture for the AUD tag.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aud/aud.h"
#include "guest/guest_audio.h"
#include "machine/machine.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

namespace audtest {

// sharedBars: the engine path, where the back end maps region 1 as a shared BAR. Otherwise the
// device-host path: only the register window is visible and the guest hands RAM over through 0x20.
class SimMachine : public VmmgrMachine {
 public:
  explicit SimMachine(bool sharedBars) : sharedBars_(sharedBars) {
    MachineConfig config;
    config.ramBytes = 16ull << 20;
    machine_ = machineCreate(config);
  }
  // The machine is left to the process: detached device threads may still touch it at exit.
  ~SimMachine() override { machineStop(machine_); }

  void start() override {
    for (size_t i = 0; i < devices.size(); ++i) {
      VmmgrDevice& d = devices[i];
      MachinePciDevice p;
      p.name = d.name;
      p.config = d.pciConfig;
      for (const VmmgrDeviceRegion& r : d.regions) {
        if (r.kind == VMMGR_REGION_KIND_TRAPPED) {
          p.bars.push_back({r.index, MachineBarKind::Trapped, r.size, {}});
        } else if (sharedBars_) {
          uint64_t* slot = r.hostAddress;
          VmmgrRegionMappedFn mapped = r.mapped;
          p.bars.push_back({r.index, MachineBarKind::Shared, r.size, [slot, mapped](uint32_t index, uint8_t* host) {
                              if (slot) *slot = reinterpret_cast<uint64_t>(host);
                              if (mapped) mapped(static_cast<int>(index), slot);
                            }});
        }
      }
      VmmgrPciReadFn read = d.pciRead;
      VmmgrPciWriteFn write = d.pciWrite;
      p.read = [read](uint32_t bar, uint64_t offset, void* value, uint32_t size) {
        return bar == 0 ? read(static_cast<int64_t>(offset), value, size) : XERR_INVAL;
      };
      p.write = [write](uint32_t bar, uint64_t offset, const void* value, uint32_t size) {
        return bar == 0 ? write(static_cast<int64_t>(offset), value, size) : XERR_INVAL;
      };
      p.reset = d.reset;
      slots_.push_back(machineAddPciDevice(machine_, std::move(p)));
    }
    ASSERT_EQ(machineStart(machine_), 0);
  }
  void stop() override { machinePowerOff(machine_); }
  void resume() override {}
  int waitForFinish() override { return machineWaitPowerOff(machine_, -1); }
  int raiseInterrupt(uint64_t deviceIndex, int level) override {
    if (level) ++raises;
    machineSetPciIrq(machine_, slots_.at(deviceIndex), level);
    return 0;
  }
  void* createGuestMemoryAperture(uint64_t, uint64_t address, uint64_t size) override {
    return sharedBars_ ? nullptr : machineMapGuestMemory(machine_, address, size);
  }
  void destroyGuestMemoryAperture(uint64_t, void* host) override { machineUnmapGuestMemory(machine_, host); }

  // Runs `program` on a vCPU and waits for it (up to 20 s).
  template <typename F>
  void guest(F program) {
    std::promise<void> done;
    auto future = done.get_future();
    machineRunGuest(machine_, 0, [&](MachineVcpu& vcpu) {
      program(vcpu);
      done.set_value();
    });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  Machine* raw() { return machine_; }
  std::atomic<int> raises{0};

 private:
  bool sharedBars_;
  Machine* machine_ = nullptr;
  std::vector<int> slots_;
};

class LogCapture {
 public:
  LogCapture() {
    XlogLogger* logger = xlogGetLogger();
    saved_ = *logger;
    current() = this;
    logger->isEnabled = [](int tag, int) { return tag == XLOG_TAG_AUD ? 1 : 0; };
    logger->log = &LogCapture::write;
  }
  ~LogCapture() {
    *xlogGetLogger() = saved_;
    current() = nullptr;
  }
  bool contains(int level, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [l, text] : lines_)
      if (l == level && text.find(part) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& line : lines_) n += line.second.find(part) != std::string::npos;
    return n;
  }

 private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  static int write(int level, int, const char*, const char*, int, const char* format, ...) {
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
