// Shared fixture pieces of the camera tests: the application object on the test's main thread, event
// pumping, log capture, a configuration with the instance's camera name, and a machine over the
// simulated machine core.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cam/cam.h"
#include "conf/conf.h"
#include "machine/machine.h"
#include "test_support.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

namespace camtest {

// The application object, made once on the test's main thread.
inline QCoreApplication* app() {
  static int argc = 1;
  static char name[] = "test_cam";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                   : new QCoreApplication(argc, argv);
  return instance;
}

// Runs the main thread's events until cond holds or timeoutMs passed.
inline bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
inline void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// The CAM lines logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    XlogLogger* logger = xlogGetLogger();
    saved_ = *logger;
    current() = this;
    logger->isEnabled = [](int tag, int) { return tag == XLOG_TAG_CAM ? 1 : 0; };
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

// A configuration with the instance "Pie64" whose camera is `deviceName`.
inline void setCameraSetting(const std::string& deviceName) {
  static bool ready = false;
  if (!ready) {
    const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(path, "");
    ASSERT_EQ(confInit(path, false, false), 0);
    confAddInstance("Pie64");
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    ready = true;
  }
  confSetInstanceString("camera_device", deviceName);
}

// Synthetic cameras that deliver solid pictures of the given colours in turn.
inline CamSyntheticSetup solidCameras(int count, std::vector<uint32_t> colours) {
  CamSyntheticSetup setup = camSyntheticDefaultSetup(count);
  for (CamSyntheticCamera& c : setup.cameras) {
    c.pattern = CamSyntheticPattern::Solid;
    c.colours = colours;
  }
  return setup;
}

// A back end over the simulated machine core, as the two simulated back ends build it: the trapped
// region is BAR 0; shared regions become shared BARs (engine-like) or are left out, so the guest
// names guest RAM through registers (device-host-like). The interrupt is the level line.
class SimMachine : public VmmgrMachine {
 public:
  explicit SimMachine(bool sharedBars) : sharedBars_(sharedBars) {
    MachineConfig config;
    config.name = "cam-test";
    config.ramBytes = 32ull << 20;
    machine_.reset(machineCreate(config));
  }
  ~SimMachine() override { machineStop(machine_.get()); }  // resets the devices while the machine still exists
  void start() override {
    for (VmmgrDevice& d : devices) {
      VmmgrDevice* device = &d;
      MachinePciDevice pci;
      pci.name = d.name;
      pci.config = d.pciConfig;
      for (const VmmgrDeviceRegion& region : d.regions) {
        MachineBar bar;
        bar.index = region.index;
        bar.size = region.size;
        if (region.kind == VMMGR_REGION_KIND_TRAPPED) {
          bar.kind = MachineBarKind::Trapped;
        } else if (sharedBars_) {
          bar.kind = MachineBarKind::Shared;
          bar.onMapped = [region](uint32_t index, uint8_t* host) {
            if (region.hostAddress) *region.hostAddress = reinterpret_cast<uint64_t>(host);
            if (region.mapped) region.mapped(static_cast<int>(index), region.hostAddress);
          };
        } else {
          continue;
        }
        pci.bars.push_back(bar);
      }
      pci.read = [device](uint32_t, uint64_t offset, void* value, uint32_t size) {
        return device->pciRead(static_cast<int64_t>(offset), value, size);
      };
      pci.write = [device](uint32_t, uint64_t offset, const void* value, uint32_t size) {
        return device->pciWrite(static_cast<int64_t>(offset), value, size);
      };
      pci.reset = d.reset;
      slots_.push_back(machineAddPciDevice(machine_.get(), pci));
    }
    ASSERT_EQ(machineStart(machine_.get()), 0);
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
  Machine* core() { return machine_.get(); }

 private:
  bool sharedBars_;
  MachineHandle machine_;
  std::vector<int> slots_;
};

// YUYV check values of BT.601 limited range.
struct Yuv {
  int y, u, v;
};
inline constexpr Yuv kWhite{235, 128, 128};
inline constexpr Yuv kBlack{16, 128, 128};

// True when every pixel pair of the frame is (y, u, y, v).
inline bool isSolid(const uint8_t* frame, size_t bytes, Yuv c) {
  for (size_t i = 0; i + 3 < bytes; i += 4)
    if (frame[i] != c.y || frame[i + 1] != c.u || frame[i + 2] != c.y || frame[i + 3] != c.v) return false;
  return true;
}

}  // namespace camtest
