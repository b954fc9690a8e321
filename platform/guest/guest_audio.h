// The guest's audio driver for the "lkvaudio" device: command records and the doorbell, the playback
// and capture rings, the completion counters and the interrupt acknowledge. Guest programs only.
#pragma once

#include <cstdint>
#include <optional>

#include "guest/guest.h"

inline constexpr uint16_t kGuestAudioVendorId = 0xB574;
inline constexpr uint16_t kGuestAudioDeviceId = 0x100D;
inline constexpr uint64_t kGuestAudioSharedSize = 0x41000;
inline constexpr uint32_t kGuestAudioRingSize = 0x20000;

enum : uint32_t {
  GUEST_AUDIO_REG_DOORBELL = 0x00,
  GUEST_AUDIO_REG_ACK = 0x08,
  GUEST_AUDIO_REG_SHMEM = 0x20,
  GUEST_AUDIO_SHM_CAUSE = 0x000,
  GUEST_AUDIO_SHM_COMMAND = 0x400,
  GUEST_AUDIO_SHM_CAPTURE_COUNTER = 0x800,
  GUEST_AUDIO_SHM_PLAYBACK_COUNTER = 0xC00,
  GUEST_AUDIO_SHM_CAPTURE_RING = 0x1000,
  GUEST_AUDIO_SHM_PLAYBACK_RING = 0x21000,
};

struct GuestAudio {
  GuestPciDevice pci;
  uint64_t shared = 0;      // guest-physical address of the shared area
  bool ownsMemory = false;  // true when the driver gave RAM to the device (no shared BAR)
  uint32_t playbackPos = 0; // ring offset of the next playback period
};

// Stream geometry of a config command.
struct GuestAudioConfig {
  uint32_t rate = 48000;
  uint32_t bits = 16;
  uint32_t channels = 2;
  uint32_t bufferSize = 0;
  uint32_t periodSize = 0;
  uint32_t bps = 0;
  uint32_t salign = 0;
};

// Finds the device, sets up its interrupt and its shared area: the device's shared BAR when it has
// one, else guest RAM whose address is written to the device.
std::optional<GuestAudio> guestAudioOpen(MachineVcpu& vcpu);
// Writes a command record with `paramBytes` bytes of parameters and rings the doorbell.
int guestAudioCommand(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t command, const void* params = nullptr,
                      uint32_t paramBytes = 0);
int guestAudioConfigure(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t command, const GuestAudioConfig& config);
// Copies one period into the playback ring at the driver's position and announces it (command 6);
// the position advances modulo `bufferSize`.
int guestAudioWritePeriod(MachineVcpu& vcpu, GuestAudio& audio, const void* data, uint32_t size, uint32_t bufferSize);
uint32_t guestAudioRead32(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t offset);
int guestAudioWrite32(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t offset, uint32_t value);
int guestAudioReadCapture(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t offset, void* buffer, uint32_t size);
// Waits for the device's interrupt and returns its cause (7 playback, 13 capture), or a negative
// Xerr code (-XERR_TIMEDOUT, -XERR_SHUTDOWN). The interrupt stays pending until guestAudioAck.
int guestAudioWaitInterrupt(MachineVcpu& vcpu, const GuestAudio& audio, int timeoutMs);
int guestAudioAck(MachineVcpu& vcpu, const GuestAudio& audio);
