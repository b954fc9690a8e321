// libKV-Vdes-Service.so: the device-service library. The player hands it the machine's device list
// ("vmmgrVboxPdmInit"); at every power-up the engine hands it the bus of the machine it builds
// ("LkvVdesAttach"), and the library puts each descriptor on it: port ranges with the port
// callbacks, PCI devices with their id, register window, shared regions and reset callback. A shared
// region's host address is stored through the descriptor's pointer each time the machine maps it,
// so a device whose reset dropped the address gets it again from the next power-up. The interrupt
// function it gives the player sets the device's level line.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/engine_bus.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

struct VdesState {
  std::shared_mutex mutex;          // shared: interrupts; exclusive: attach and detach
  std::vector<VmmgrDevice>* devices = nullptr;
  const EngineBus* bus = nullptr;   // the running machine's bus, null between runs
  std::vector<int> slots;           // per device index: its PCI slot, -1 for port ranges
};

VdesState& vdes() {
  static VdesState* s = new VdesState;  // never freed: device threads may raise interrupts at exit
  return *s;
}

int vdesRaiseIrq(uintptr_t engineHandle, int level, int, void*) {
  VdesState& s = vdes();
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  const size_t index = engineHandle - 1;
  if (!s.bus || engineHandle == 0 || index >= s.slots.size() || s.slots[index] < 0) {
    XLOG_W("interrupt %d for device handle %zu dropped: no machine runs it", level, static_cast<size_t>(engineHandle));
    return XERR_NODEV;
  }
  s.bus->setIrq(s.bus->context, s.slots[index], level);
  return 0;
}

// The device's slot, -1 for a port range, -2 when the bus refused it.
int vdesAddDevice(const EngineBus& bus, VmmgrDevice& d) {
  VmmgrDevice* device = &d;  // the list is fixed once the machine started
  if (d.kind == VMMGR_DEVICE_KIND_PORTS) {
    if (d.portCount == 0 || d.portBase + d.portCount > 0x10000) {
      XLOGF_E("device {}: port range {:#x}+{} does not fit the I/O space", d.name, d.portBase, d.portCount);
      return XERR_INVAL;
    }
    EngineBusPortRange r;
    r.name = d.name;
    r.base = static_cast<uint16_t>(d.portBase);
    r.count = static_cast<uint16_t>(d.portCount);
    r.read = [device](uint16_t port, uint32_t* value, uint32_t size) {
      return device->portRead ? device->portRead(port, value, size) : XERR_INVAL;
    };
    r.write = [device](uint16_t port, uint32_t value, uint32_t size) {
      return device->portWrite ? device->portWrite(port, value, size) : XERR_INVAL;
    };
    return bus.addPortRange(bus.context, r) == 0 ? -1 : -2;  // -1: added, no slot
  }
  EngineBusPciDevice p;
  p.name = d.name;
  p.idDword = d.pciConfig[0];
  for (const VmmgrDeviceRegion& region : d.regions) {
    EngineBusBar bar;
    bar.index = region.index;
    bar.size = region.size;
    bar.shared = region.kind == VMMGR_REGION_KIND_SHARED;
    if (bar.shared) {
      uint64_t* slot = region.hostAddress;
      VmmgrRegionMappedFn mapped = region.mapped;
      bar.onMapped = [slot, mapped](uint32_t index, uint8_t* host) {
        if (slot) *slot = reinterpret_cast<uint64_t>(host);
        if (mapped) mapped(static_cast<int>(index), slot);
      };
    }
    p.bars.push_back(std::move(bar));
  }
  p.read = [device](uint32_t, uint64_t offset, void* value, uint32_t size) {
    return device->pciRead ? device->pciRead(static_cast<int64_t>(offset), value, size) : XERR_INVAL;
  };
  p.write = [device](uint32_t, uint64_t offset, const void* value, uint32_t size) {
    return device->pciWrite ? device->pciWrite(static_cast<int64_t>(offset), value, size) : XERR_INVAL;
  };
  p.reset = [device] {
    if (device->reset) device->reset();
  };
  const int slot = bus.addPciDevice(bus.context, p);
  return slot >= 0 ? slot : -2;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vmmgrVboxPdmInit(XlogLogger* logger,
                                                                      std::vector<VmmgrDevice>* devices,
                                                                      VmmgrVboxRaiseIrqFn* irq) {
  if (logger) xlogLibInit(logger, "");  // our lines go to the player's log
  if (!devices || !irq) {
    XLOG_E("device service: no device list or interrupt field");
    return XERR_INVAL;
  }
  VdesState& s = vdes();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  s.devices = devices;
  for (size_t k = 0; k < devices->size(); ++k) (*devices)[k].engineHandle = k + 1;
  *irq = vdesRaiseIrq;
  XLOG_I("device service: %zu devices handed over", devices->size());
  return 0;
}

extern "C" __attribute__((visibility("default"))) int LkvVdesAttach(const EngineBus* bus) {
  VdesState& s = vdes();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  if (!bus) return XERR_INVAL;
  s.slots.clear();
  if (!s.devices) {
    s.bus = bus;
    return 0;  // a machine without player devices
  }
  for (VmmgrDevice& d : *s.devices) {
    int slot = vdesAddDevice(*bus, d);
    if (slot < -1) {
      XLOGF_E("device service: device {} could not be put on the bus", d.name);
      s.slots.clear();
      return XERR_INVAL;
    }
    if (slot >= 0) XLOGF_I("device service: {} ({}) in slot {}", d.name, d.description, slot);
    s.slots.push_back(slot);
  }
  s.bus = bus;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void LkvVdesDetach() {
  VdesState& s = vdes();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  s.bus = nullptr;
  s.slots.clear();
}
