// The guest's driver of the messaging device: what the Android guest's kernel driver does for its
// agent. It places the shared area, connects channels of services by tag, posts requests and takes
// the device interrupt. Every function runs on the calling guest program's vCPU; a device opened on
// one vCPU may be used from programs on the others (the register window serialises nothing, so a
// channel is used by one program at a time).
#pragma once

#include <cstdint>

#include "guest/guest.h"

struct GuestMsgDevice {
  GuestPciDevice pci;
  uint64_t area = 0;      // guest-physical address of the shared area
  uint64_t areaSize = 0;
};

struct GuestMsgChannel {
  uint32_t cid = 0xFFFFFFFF;
  uint32_t requestOffset = 0;  // offsets in the shared area
  uint32_t replyOffset = 0;
  uint32_t requestSize = 0;
  uint32_t replySize = 0;
  uint32_t statusOffset = 0;
};

inline constexpr uint32_t kGuestMsgNoCid = 0xFFFFFFFF;

// The device as the driver finds it on the bus, and its register window.
inline constexpr uint16_t kGuestMsgVendor = 0xB574;
inline constexpr uint16_t kGuestMsgDevice = 0x1000;
enum GuestMsgRegister : uint64_t {
  kGuestMsgRegShmemSize = 0,
  kGuestMsgRegShmemAddr = 8,
  kGuestMsgRegChannelCount = 16,
  kGuestMsgRegConnect = 24,
  kGuestMsgRegDisconnect = 32,
  kGuestMsgRegIrqAck = 40,
  kGuestMsgRegRequest = 48,
  kGuestMsgRegRelease = 56,
};

// Finds the device, prepares its interrupt, places the shared area in guest RAM unless the back end
// maps it as BAR 1, and has the host write the channel count. 0, or XERR_NODEV / XERR_NOMEM.
int guestMsgOpen(MachineVcpu& vcpu, GuestMsgDevice* device);
// Connects the first free channel of the service: 0, or XERR_NODEV when the host gave none.
int guestMsgConnect(MachineVcpu& vcpu, const GuestMsgDevice& device, uint32_t tag, GuestMsgChannel* channel);
int guestMsgDisconnect(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel);
// Writes the request (length bytes, at most the request buffer), records its length and rings the
// request register; *status gets the status entry once the host has taken the request
// (0 done, 1 pending, 2 failed). 0, or XERR_INVAL for a request larger than the buffer.
int guestMsgRequest(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel,
                    const void* request, uint32_t length, uint32_t* status);
uint32_t guestMsgStatus(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel);
// Reads from the channel's reply buffer; XERR_INVAL for a range outside it.
int guestMsgReadReply(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel,
                      uint32_t offset, void* buffer, uint32_t length);
// Waits for the device interrupt and reads the cid it names: 0, XERR_TIMEDOUT or XERR_SHUTDOWN.
int guestMsgWaitInterrupt(MachineVcpu& vcpu, const GuestMsgDevice& device, int timeoutMs, uint32_t* cid);
int guestMsgAckInterrupt(MachineVcpu& vcpu, const GuestMsgDevice& device);
// Gives the channel's reply buffer back to the host's senders.
int guestMsgRelease(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel);
