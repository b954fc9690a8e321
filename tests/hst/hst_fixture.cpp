#include "hst_fixture.h"

#include "test_support.h"

namespace hsttest {

Renderer& loadRenderer() {
  static Renderer* renderer = [] {
    xplSetInstallDir(lkvtest::installDir());
    // Static, so the library object outlives this initializer and the pointers resolved from it
    // stay usable in later calls.
    static Xlib lib("KV-Opengl-Native.dll");
    auto* r = new Renderer;
    r->init = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
    r->setReady = reinterpret_cast<RndSetReadyFn>(lib.resolve("rndSetReady"));
    r->setAccept = reinterpret_cast<RndSetAcceptChannelsFn>(lib.resolve("rndSetAcceptChannels"));
    r->waitIdle = reinterpret_cast<RndWaitIdleFn>(lib.resolve("rndWaitIdle"));
    r->lastInfo = reinterpret_cast<RndLastInfoFn>(lib.resolve("rndLastInfo"));
    return r;
  }();
  // Other tests of this process may have put their own entries in the table.
  if (renderer->init) renderer->init(grGetApi(), nullptr, nullptr, xlogGetLogger());
  grPublishApi();
  return *renderer;
}

std::future<int> startGuest(SimMachine& sim, std::function<int(MachineVcpu&)> fn, int vcpu) {
  return sim.startGuest(vcpu, std::move(fn));
}

int runGuest(SimMachine& sim, std::function<int(MachineVcpu&)> fn, int vcpu) {
  std::future<int> result = startGuest(sim, std::move(fn), vcpu);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "guest program did not finish";
    // ADD_FAILURE only records the failure and execution goes on, so power the machine off and
    // return a marker value; get() here would block on the unfinished guest.
    machinePowerOff(sim.machine());
    return -1000;
  }
  return result.get();
}

}  // namespace hsttest
