// A VmmgrMachine over the simulated machine, built the way the simulated back ends hand the player's
// devices to their hypervisor: PCI descriptors become PCI devices whose trapped region 0 is BAR 0 (the
// register window, every access going to the device's callbacks), port descriptors become port
// ranges, and a device's interrupt is its level line. Tests and benchmarks that run a device module
// on the simulated machine use it in place of a real back end.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <vector>

#include "machine/machine.h"
#include "vmmgr/vmmgr.h"

namespace lkvtest {

struct SimVmmgrConfig {
  MachineConfig machine;
  // Shared regions become shared BARs whose host address is stored for the device and whose mapped
  // callback then runs (the engine path). Otherwise they are left out, and the guest hands guest RAM
  // over through the device's registers (the device-host path).
  bool sharedBars = false;
  // Whether createGuestMemoryAperture maps guest RAM. Off, it answers null like a back end without
  // apertures, so a device that asks for one on the engine path shows it.
  bool apertures = true;
};

class SimVmmgrMachine : public VmmgrMachine {
 public:
  explicit SimVmmgrMachine(const SimVmmgrConfig& config);
  // Destroying the machine stops it first, resetting the devices while it still exists.
  ~SimVmmgrMachine() override = default;

  // Adds the devices of the list and starts the machine; throws VmmgrMachineStartFailed when the
  // machine refuses a port range or does not start. Fills each PCI device's engineHandle with its
  // slot.
  void start() override;
  void stop() override;
  void resume() override {}
  int waitForFinish() override;
  int raiseInterrupt(uint64_t deviceIndex, int level) override;
  void* createGuestMemoryAperture(uint64_t deviceIndex, uint64_t guestPhysicalAddress, uint64_t size) override;
  void destroyGuestMemoryAperture(uint64_t deviceIndex, void* hostAddress) override;

  // Queues a guest program on vCPU `vcpu` (-1: the vCPUs in turn); the future gives its result.
  std::future<int> startGuest(int vcpu, std::function<int(MachineVcpu&)> program);

  Machine* machine() { return machine_.get(); }
  // raiseInterrupt calls that raised the line (level non-zero).
  std::atomic<int> raises{0};

 private:
  SimVmmgrConfig config_;
  MachineHandle machine_;
  std::vector<int> slots_;  // by device index; -1 for port ranges
};

}  // namespace lkvtest
