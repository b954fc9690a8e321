// Shared pieces of the graphics-pipe tests: a back end over the simulated machine that carries the
// device's descriptor, guest programs run on its vCPUs, the renderer stand-in, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gr/gr.h"
#include "guest/guest.h"
#include "guest/guest_pipe.h"
#include "hst/hst.h"
#include "machine/machine.h"
#include "renderer/renderer.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

namespace hsttest {

// A back end over the simulated machine: region 0 as a trapped BAR; regions 1 and 2 as shared BARs
// whose mapped callback runs (engine-like), or left to guest-memory apertures (device-host-like).
class SimMachine : public VmmgrMachine {
 public:
  explicit SimMachine(bool sharedBars) : sharedBars_(sharedBars) {
    MachineConfig config;
    config.name = "hst-test";
    config.ramBytes = 128ull << 20;
    config.vcpuCount = 4;
    machine_.reset(machineCreate(config));
  }
  ~SimMachine() override { machineStop(machine_.get()); }
  void start() override {
    for (VmmgrDevice& d : devices) {
      MachinePciDevice p;
      p.name = d.name;
      p.config[0] = d.pciConfig[0];
      for (const VmmgrDeviceRegion& r : d.regions) {
        MachineBar bar;
        bar.index = r.index;
        bar.size = r.size;
        if (r.kind == VMMGR_REGION_KIND_TRAPPED) {
          bar.kind = MachineBarKind::Trapped;
        } else if (sharedBars_) {
          bar.kind = MachineBarKind::Shared;
          VmmgrDeviceRegion region = r;
          bar.onMapped = [region](uint32_t, uint8_t* host) {
            *region.hostAddress = reinterpret_cast<uint64_t>(host);
            if (region.mapped) region.mapped(static_cast<int>(region.index), region.hostAddress);
          };
        } else {
          continue;
        }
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
    return sharedBars_ ? nullptr : machineMapGuestMemory(machine_.get(), address, size);
  }
  void destroyGuestMemoryAperture(uint64_t, void* host) override { machineUnmapGuestMemory(machine_.get(), host); }
  Machine* machine() { return machine_.get(); }

 private:
  bool sharedBars_;
  MachineHandle machine_;
  std::vector<int> slots_;
};

// The renderer stand-in, loaded once per process from the install directory; each call puts its
// entries into the renderer table again.
struct Renderer {
  GrApiInitFn init = nullptr;
  RndSetReadyFn setReady = nullptr;
  RndSetAcceptChannelsFn setAccept = nullptr;
  RndWaitIdleFn waitIdle = nullptr;
  RndLastInfoFn lastInfo = nullptr;
};
Renderer& loadRenderer();

// Runs fn as a guest program and waits for it (at most a minute): its result.
int runGuest(SimMachine& sim, std::function<int(MachineVcpu&)> fn, int vcpu = -1);
// Starts fn as a guest program; the future gives its result.
std::future<int> startGuest(SimMachine& sim, std::function<int(MachineVcpu&)> fn, int vcpu = -1);

// Lines logged with the HST tag at a level, while the capture lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(int level, const std::string& part);

 private:
  static int write(int level, int tag, const char*, const char*, int, const char* format, ...);
  XlogLogger saved_{};
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace hsttest
