// The guest driver kit: what a guest program (code running on a vCPU of the simulated machine) uses
// to drive a PCI device the way a guest kernel driver would: find it on the bus by its ids, reach its
// register window (BAR 0), take its interrupt and share guest memory with it. The per-device drivers
// build on these functions; every function runs on the calling guest program's vCPU.
#pragma once

#include <cstdint>
#include <optional>

#include "machine/machine.h"

struct GuestPciDevice {
  int slot = -1;
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint64_t bar[6] = {};  // guest-physical addresses, 0 for BARs the device does not have
  int line = -1;         // the level line from configuration byte 0x3C, -1 when none is routed
  int msiCapability = 0; // configuration offset of the MSI capability, 0 when the device has none
  int msiVector = -1;    // set by guestEnableInterrupt when the device signals by message
};

// The first device with these ids, enabled for memory accesses; nothing when the bus has none.
std::optional<GuestPciDevice> guestFindPciDevice(MachineVcpu& vcpu, uint16_t vendorId, uint16_t deviceId);

uint32_t guestConfigRead32(MachineVcpu& vcpu, const GuestPciDevice& device, uint32_t offset);
void guestConfigWrite32(MachineVcpu& vcpu, const GuestPciDevice& device, uint32_t offset, uint32_t value);

// Register window (BAR 0) accesses of 1, 2, 4 or 8 bytes: 0, or the Xerr code of a refused access.
int guestRegRead(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, void* value, uint32_t size);
int guestRegWrite(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, const void* value, uint32_t size);
// Shorthands; a refused read gives all ones.
uint32_t guestRegRead32(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset);
uint64_t guestRegRead64(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset);
int guestRegWrite32(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, uint32_t value);
int guestRegWrite64(MachineVcpu& vcpu, const GuestPciDevice& device, uint64_t offset, uint64_t value);

// Prepares the device's interrupt: programs and enables its MSI capability when it has one (with a
// vector of its own), else uses its level line. 0, or XERR_NODEV when the device has neither.
int guestEnableInterrupt(MachineVcpu& vcpu, GuestPciDevice& device);
// Waits for the device's interrupt: 0, XERR_TIMEDOUT after timeoutMs (negative: no limit),
// XERR_SHUTDOWN when the machine powers off, XERR_NODEV when no interrupt is set up (an MSI device
// needs guestEnableInterrupt first).
int guestWaitInterrupt(MachineVcpu& vcpu, const GuestPciDevice& device, int timeoutMs);

// Guest memory by guest-physical address (RAM, or a device's shared BAR).
uint64_t guestAllocMemory(MachineVcpu& vcpu, uint64_t size, uint64_t align = kMachinePageSize);
void guestFreeMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress);
int guestReadMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress, void* buffer, uint64_t length);
int guestWriteMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress, const void* buffer, uint64_t length);
