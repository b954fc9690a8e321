// Shared pieces of the graphics-pipe tests: a back end over the simulated machine that carries the
// device's descriptor, guest programs run on its vCPUs, the renderer stand-in, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gr/gr.h"
#include "gr/gr_published.h"
#include "guest/guest.h"
#include "guest/guest_pipe.h"
#include "hst/hst.h"
#include "log_capture.h"
#include "renderer/renderer.h"
#include "sim_vmmgr.h"
#include "xpl/xpl.h"

namespace hsttest {

// A back end over the simulated machine: region 0 as a trapped BAR; regions 1 and 2 as shared BARs
// whose mapped callback runs (engine-like, no guest-memory apertures), or left to guest-memory
// apertures (device-host-like).
class SimMachine : public lkvtest::SimVmmgrMachine {
 public:
  explicit SimMachine(bool sharedBars)
      : SimVmmgrMachine({.machine = {.name = "hst-test", .ramBytes = 128ull << 20, .vcpuCount = 4},
                         .sharedBars = sharedBars,
                         .apertures = !sharedBars}) {}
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

// Lines logged with the HST tag at I or more severe, while the capture lives.
struct LogCapture : lkvtest::LogCapture {
  LogCapture() : lkvtest::LogCapture(XLOG_TAG_HST, XLOG_I) {}
};

}  // namespace hsttest
