/*
 * Presents a simulated machine through the interface a device module expects from its back end.
 * start() turns each entry of the inherited device list into a port range or a PCI device, then
 * starts the machine. Guest accesses then run from the machine through the lambdas into the
 * device's callbacks, and interrupts go the other way through the slot table that start() fills.
 * The lambdas hold pointers into the device list, so it must neither grow nor shrink after
 * start().
 */
#include "sim_vmmgr.h"

#include <memory>
#include <utility>

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace lkvtest {

SimVmmgrMachine::SimVmmgrMachine(const SimVmmgrConfig& config) : config_(config) {
  machine_.reset(machineCreate(config.machine));
}

void SimVmmgrMachine::start() {
  for (VmmgrDevice& d : devices) {
    VmmgrDevice* device = &d;  // the list is fixed from here on
    if (d.kind == VMMGR_DEVICE_KIND_PORTS) {
      MachinePortRange range{d.name, static_cast<uint16_t>(d.portBase), static_cast<uint16_t>(d.portCount),
                             d.portRead, d.portWrite};
      if (machineAddPortRange(machine_.get(), std::move(range)) != 0) XPL_THROW(VmmgrMachineStartFailed());
      // Keeps slots_ in step with the device list: with a port range first and a PCI device
      // second, raiseInterrupt(1, level) must find the PCI slot at index 1.
      slots_.push_back(-1);
      continue;
    }
    MachinePciDevice pci;
    pci.name = d.name;
    pci.config = d.pciConfig;
    for (const VmmgrDeviceRegion& region : d.regions) {
      MachineBar bar;
      bar.index = region.index;
      bar.size = region.size;
      if (region.kind == VMMGR_REGION_KIND_TRAPPED) {
        bar.kind = MachineBarKind::Trapped;
      } else if (config_.sharedBars) {
        bar.kind = MachineBarKind::Shared;
        // Captures the region by value, as the loop's reference ends before the BAR is mapped. The
        // address is stored first because the mapped callback receives only the pointer to it.
        bar.onMapped = [region](uint32_t index, uint8_t* host) {
          if (region.hostAddress) *region.hostAddress = reinterpret_cast<uint64_t>(host);
          if (region.mapped) region.mapped(static_cast<int>(index), region.hostAddress);
        };
      } else {
        continue;
      }
      pci.bars.push_back(std::move(bar));
    }
    // The device's callbacks know only the register window, BAR 0.
    pci.read = [device](uint32_t bar, uint64_t offset, void* value, uint32_t size) {
      return bar == 0 ? device->pciRead(static_cast<int64_t>(offset), value, size) : XERR_INVAL;
    };
    pci.write = [device](uint32_t bar, uint64_t offset, const void* value, uint32_t size) {
      return bar == 0 ? device->pciWrite(static_cast<int64_t>(offset), value, size) : XERR_INVAL;
    };
    pci.reset = [device] {
      if (device->reset) device->reset();
    };
    slots_.push_back(machineAddPciDevice(machine_.get(), std::move(pci)));
    d.engineHandle = static_cast<uintptr_t>(slots_.back());
  }
  if (machineStart(machine_.get()) != 0) XPL_THROW(VmmgrMachineStartFailed());
}

void SimVmmgrMachine::stop() { machineStop(machine_.get()); }

int SimVmmgrMachine::waitForFinish() { return machineWaitPowerOff(machine_.get(), -1); }

int SimVmmgrMachine::raiseInterrupt(uint64_t deviceIndex, int level) {
  // Counts calls, not edges: raising a line that is already high counts again.
  if (level) ++raises;
  // An index past the devices added makes at() throw std::out_of_range.
  machineSetPciIrq(machine_.get(), slots_.at(deviceIndex), level);
  return 0;
}

void* SimVmmgrMachine::createGuestMemoryAperture(uint64_t, uint64_t guestPhysicalAddress, uint64_t size) {
  return config_.apertures ? machineMapGuestMemory(machine_.get(), guestPhysicalAddress, size) : nullptr;
}

void SimVmmgrMachine::destroyGuestMemoryAperture(uint64_t, void* hostAddress) {
  machineUnmapGuestMemory(machine_.get(), hostAddress);
}

std::future<int> SimVmmgrMachine::startGuest(int vcpu, std::function<int(MachineVcpu&)> program) {
  // A promise can only be moved; sharing it keeps the lambda copyable, as std::function requires.
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  machineRunGuest(machine_.get(), vcpu,
                  [promise, program = std::move(program)](MachineVcpu& v) { promise->set_value(program(v)); });
  return result;
}

}  // namespace lkvtest
