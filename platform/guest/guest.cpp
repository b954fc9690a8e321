// The guest driver kit's bus, register, interrupt and memory functions (see guest.h).
#include "guest/guest.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

constexpr uint32_t kCommandMemorySpace = 0x0002;
constexpr uint32_t kCommandBusMaster = 0x0004;
constexpr uint32_t kStatusCapabilities = 0x0010;
constexpr uint32_t kCapabilityMsi = 0x05;
constexpr uint32_t kMsiControl64Bit = 0x0080;
constexpr uint32_t kMsiControlEnable = 0x0001;
constexpr int kFirstGuestVector = 0x30;

// Walks the capability list; the walk is bounded so a looping list cannot hang the guest.
int guestFindCapability(MachineVcpu& vcpu, int slot, uint32_t id) {
  uint32_t status = machineGuestConfigRead(vcpu, slot, 0x06, 2);
  if ((status & kStatusCapabilities) == 0) return 0;
  uint32_t pointer = machineGuestConfigRead(vcpu, slot, 0x34, 1) & 0xFC;
  for (int hops = 0; hops < 48 && pointer >= 0x40 && pointer < 0x100; ++hops) {
    uint32_t header = machineGuestConfigRead(vcpu, slot, pointer, 4);
    if ((header & 0xFF) == id) return static_cast<int>(pointer);
    pointer = (header >> 8) & 0xFC;
  }
  return 0;
}

}  // namespace

std::optional<GuestPciDevice> guestFindPciDevice(MachineVcpu& vcpu, uint16_t vendorId, uint16_t deviceId) {
  for (int slot = 0; slot < kMachineMaxPciSlots; ++slot) {
    uint32_t id = machineGuestConfigRead(vcpu, slot, 0x00, 4);
    if (id == 0xFFFFFFFFu) break;  // slots are filled in order: the first empty one ends the bus
    if ((id & 0xFFFF) != vendorId || (id >> 16) != deviceId) continue;
    GuestPciDevice device;
    device.slot = slot;
    device.vendorId = vendorId;
    device.deviceId = deviceId;
    for (int bar = 0; bar < 6; ++bar) device.bar[bar] = machineGuestConfigRead(vcpu, slot, 0x10 + 4 * bar, 4) & ~0xFull;
    uint32_t line = machineGuestConfigRead(vcpu, slot, 0x3C, 1);
    uint32_t pin = machineGuestConfigRead(vcpu, slot, 0x3D, 1);
    device.line = (pin != 0 && line != 0 && line != 0xFF) ? static_cast<int>(line) : -1;
    device.msiCapability = guestFindCapability(vcpu, slot, kCapabilityMsi);
    uint32_t command = machineGuestConfigRead(vcpu, slot, 0x04, 2);
    machineGuestConfigWrite(vcpu, slot, 0x04, command | kCommandMemorySpace | kCommandBusMaster, 2);
    return device;
  }
  return std::nullopt;
}

uint32_t guestConfigRead32(MachineVcpu& vcpu, const GuestPciDevice& device, uint32_t offset) {
  return machineGuestConfigRead(vcpu, device.slot, offset, 4);
}

void guestConfigWrite32(MachineVcpu& vcpu, const GuestPciDevice& device, uint32_t offset, uint32_t value) {
  machineGuestConfigWrite(vcpu, device.slot, offset, value, 4);
}

int guestRegRead(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, void* value, uint32_t size) {
  if (device.bar[0] == 0) {
    XLOG_W("slot %d has no register window", device.slot);
    return XERR_NODEV;
  }
  return machineGuestRead(vcpu, device.bar[0] + offset, value, size);
}

int guestRegWrite(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, const void* value, uint32_t size) {
  if (device.bar[0] == 0) {
    XLOG_W("slot %d has no register window", device.slot);
    return XERR_NODEV;
  }
  return machineGuestWrite(vcpu, device.bar[0] + offset, value, size);
}

uint32_t guestRegRead32(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset) {
  uint32_t value = 0xFFFFFFFFu;
  guestRegRead(vcpu, device, offset, &value, sizeof value);
  return value;
}

uint64_t guestRegRead64(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset) {
  uint64_t value = ~0ull;
  guestRegRead(vcpu, device, offset, &value, sizeof value);
  return value;
}

int guestRegWrite32(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, uint32_t value) {
  return guestRegWrite(vcpu, device, offset, &value, sizeof value);
}

int guestRegWrite64(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, uint64_t value) {
  return guestRegWrite(vcpu, device, offset, &value, sizeof value);
}

int guestEnableInterrupt(MachineVcpu& vcpu, GuestPciDevice& device) {
  if (device.msiCapability != 0) {
    uint32_t cap = static_cast<uint32_t>(device.msiCapability);
    uint32_t header = machineGuestConfigRead(vcpu, device.slot, cap, 4);
    uint32_t control = header >> 16;
    int vector = kFirstGuestVector + device.slot;  // one vector per slot: no sharing to untangle
    machineGuestConfigWrite(vcpu, device.slot, cap + 4, static_cast<uint32_t>(kMachineMsiAddressBase), 4);
    uint32_t dataOffset = cap + 8;
    if (control & kMsiControl64Bit) {
      machineGuestConfigWrite(vcpu, device.slot, cap + 8, 0, 4);
      dataOffset = cap + 12;
    }
    machineGuestConfigWrite(vcpu, device.slot, dataOffset, static_cast<uint32_t>(vector), 2);
    machineGuestConfigWrite(vcpu, device.slot, cap + 2, control | kMsiControlEnable, 2);
    device.msiVector = vector;
    return 0;
  }
  if (device.line >= 0) return 0;
  XLOG_W("slot %d has no interrupt", device.slot);
  return XERR_NODEV;
}

int guestWaitInterrupt(MachineVcpu& vcpu, const GuestPciDevice& device, int timeoutMs) {
  if (device.msiVector >= 0) return machineGuestWaitMsi(vcpu, device.msiVector, timeoutMs);
  if (device.msiCapability == 0 && device.line >= 0) return machineGuestWaitLine(vcpu, device.line, timeoutMs);
  return XERR_NODEV;
}

uint64_t guestAllocMemory(MachineVcpu& vcpu, uint64_t size, uint64_t align) {
  return machineGuestAllocMemory(vcpu, size, align);
}

void guestFreeMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress) {
  machineGuestFreeMemory(vcpu, guestPhysicalAddress);
}

int guestReadMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress, void* buffer, uint64_t length) {
  return machineGuestRead(vcpu, guestPhysicalAddress, buffer, length);
}

int guestWriteMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress, const void* buffer, uint64_t length) {
  return machineGuestWrite(vcpu, guestPhysicalAddress, buffer, length);
}
