// The guest kit's camera driver: drives the "lkvcamera" PCI device the way the guest kernel's camera
// driver does. It gives the device a control page and a frame buffer (the device's own shared BARs
// when the back end maps them, else guest RAM named through registers 0x28 and 0x30), sets the
// capture size, queues the two frame slots and takes completed frames by interrupt.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "guest/guest.h"

inline constexpr uint16_t kGuestCameraVendorId = 0x1002;  // the id dword 0xB5741002, low half first
inline constexpr uint16_t kGuestCameraDeviceId = 0xB574;
inline constexpr uint64_t kGuestCameraControlPageSize = 4096;
inline constexpr uint64_t kGuestCameraFrameBufferSize = 0x384000;

struct GuestCamera {
  GuestPciDevice device;
  uint64_t controlPage = 0;  // guest-physical addresses
  uint64_t frameBuffer = 0;
  bool ownsMemory = false;   // guest RAM allocated by the driver (freed by guestCameraClose)
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t slotSize = 0;
  std::vector<int> queued;   // slots handed to the device, oldest first
};

// Finds the device, prepares its interrupt and gives it its memory. `useGuestRam` forces guest RAM
// even when the device has shared BARs. Nothing when the bus has no camera or memory is short.
std::optional<GuestCamera> guestCameraOpen(MachineVcpu& vcpu, bool useGuestRam = false);
void guestCameraClose(MachineVcpu& vcpu, GuestCamera& camera);

// Register 0x30 read: the width of the host camera's largest resolution, 0 when there is none.
uint32_t guestCameraMaxWidth(MachineVcpu& vcpu, GuestCamera& camera);
// Capture size and mirror; the slot size follows the size (pages of width x height x 2).
int guestCameraSetFormat(MachineVcpu& vcpu, GuestCamera& camera, uint32_t width, uint32_t height, bool mirror);
// Sets streaming (with the interrupt enabled or not) and returns the control value read back: a host
// without a camera answers without the streaming bit.
uint32_t guestCameraStart(MachineVcpu& vcpu, GuestCamera& camera, bool interruptEnable = true);
uint32_t guestCameraStop(MachineVcpu& vcpu, GuestCamera& camera);
// Hands a slot (0 or 1) to the device: 0, or the Xerr code of the refused write.
int guestCameraQueue(MachineVcpu& vcpu, GuestCamera& camera, int slot);
// Waits for the device interrupt, acknowledges it and returns the oldest queued slot whose status
// word says done (-1 when none is, or the wait failed; *waitResult gets the wait's result).
int guestCameraWaitFrame(MachineVcpu& vcpu, GuestCamera& camera, int timeoutMs, int* waitResult = nullptr);
// The status word of a slot in the control page.
uint32_t guestCameraSlotStatus(MachineVcpu& vcpu, GuestCamera& camera, int slot);
// The YUYV bytes of a slot: width x height x 2.
std::vector<uint8_t> guestCameraReadFrame(MachineVcpu& vcpu, GuestCamera& camera, int slot);
