// The guest's audio driver (see guest_audio.h).
#include "guest/guest_audio.h"

#include <cstring>

#include "xpl/xpl.h"

// Drives the audio device through one shared memory area and a small set of registers. Opening
// settles where that area lives, and every later call addresses it through audio.shared, so it has
// to come first. Commands and playback periods are placed in the area before a doorbell write
// announces them. In the other direction, a wait on the interrupt ends by reading the cause word
// from the same area.
std::optional<GuestAudio> guestAudioOpen(MachineVcpu& vcpu) {
  std::optional<GuestPciDevice> pci = guestFindPciDevice(vcpu, kGuestAudioVendorId, kGuestAudioDeviceId);
  if (!pci) return std::nullopt;
  GuestAudio audio;
  audio.pci = *pci;
  if (guestEnableInterrupt(vcpu, audio.pci) != 0) return std::nullopt;
  if (audio.pci.bar[1] != 0) {
    audio.shared = audio.pci.bar[1];
  } else {
    audio.shared = guestAllocMemory(vcpu, kGuestAudioSharedSize);
    if (audio.shared == 0) return std::nullopt;
    audio.ownsMemory = true;
    // The device is told here where the RAM lies, so this has to succeed before a command is
    // written there.
    if (guestRegWrite64(vcpu, audio.pci, GUEST_AUDIO_REG_SHMEM, audio.shared) != 0) return std::nullopt;
  }
  return audio;
}

int guestAudioCommand(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t command, const void* params,
                      uint32_t paramBytes) {
  // Layout: command at 0, a word left zero at 4, the parameter byte count at 8, parameters from
  // 12. That leaves room for 1024 - 12 = 1012 parameter bytes.
  uint8_t record[0x400] = {};  // the command slot runs up to the capture counter
  if (paramBytes > sizeof record - 12) return XERR_INVAL;
  std::memcpy(record, &command, 4);
  std::memcpy(record + 8, &paramBytes, 4);
  if (paramBytes) std::memcpy(record + 12, params, paramBytes);
  // Only the used part is copied: the 28 parameter bytes of a config command make a 40-byte write.
  // The record must be in place before the doorbell rings.
  int rc = guestWriteMemory(vcpu, audio.shared + GUEST_AUDIO_SHM_COMMAND, record, 12 + paramBytes);
  if (rc != 0) return rc;
  return guestRegWrite32(vcpu, audio.pci, GUEST_AUDIO_REG_DOORBELL, 1);
}

int guestAudioConfigure(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t command, const GuestAudioConfig& c) {
  const uint32_t params[7] = {c.rate, c.bits, c.channels, c.bufferSize, c.periodSize, c.bps, c.salign};
  return guestAudioCommand(vcpu, audio, command, params, sizeof params);
}

int guestAudioWritePeriod(MachineVcpu& vcpu, GuestAudio& audio, const void* data, uint32_t size, uint32_t bufferSize) {
  // A period is copied in one run and never split at the ring's end: at position 0x1F000 a size of
  // 0x1000 just fits, 0x2000 is refused.
  if (bufferSize == 0 || bufferSize > kGuestAudioRingSize || audio.playbackPos + size > kGuestAudioRingSize) {
    return XERR_INVAL;
  }
  int rc = guestWriteMemory(vcpu, audio.shared + GUEST_AUDIO_SHM_PLAYBACK_RING + audio.playbackPos, data, size);
  if (rc != 0) return rc;
  // Takes the position before it advances, since the command names where this period starts. With
  // 4096-byte periods and a 16384-byte buffer the positions run 0, 4096, 8192, 12288, 0.
  const uint32_t params[2] = {size, audio.playbackPos};
  audio.playbackPos = (audio.playbackPos + size) % bufferSize;
  return guestAudioCommand(vcpu, audio, 6, params, sizeof params);
}

uint32_t guestAudioRead32(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t offset) {
  // The read's result is not passed on; a read that stores nothing yields this value.
  uint32_t v = 0xFFFFFFFFu;
  guestReadMemory(vcpu, audio.shared + offset, &v, 4);
  return v;
}

int guestAudioWrite32(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t offset, uint32_t value) {
  return guestWriteMemory(vcpu, audio.shared + offset, &value, 4);
}

int guestAudioReadCapture(MachineVcpu& vcpu, const GuestAudio& audio, uint32_t offset, void* buffer, uint32_t size) {
  // Widened to 64 bits so that a large offset plus size cannot wrap round and pass the check.
  if (uint64_t{offset} + size > kGuestAudioRingSize) return XERR_INVAL;
  return guestReadMemory(vcpu, audio.shared + GUEST_AUDIO_SHM_CAPTURE_RING + offset, buffer, size);
}

int guestAudioWaitInterrupt(MachineVcpu& vcpu, const GuestAudio& audio, int timeoutMs) {
  int rc = guestWaitInterrupt(vcpu, audio.pci, timeoutMs);
  // Negated so that callers can tell an error from a cause, which shares the return value.
  if (rc != 0) return -rc;
  return static_cast<int>(guestAudioRead32(vcpu, audio, GUEST_AUDIO_SHM_CAUSE));
}

int guestAudioAck(MachineVcpu& vcpu, const GuestAudio& audio) {
  return guestRegWrite32(vcpu, audio.pci, GUEST_AUDIO_REG_ACK, 1);
}
