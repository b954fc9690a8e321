// The guest's messaging driver (see guest_msg.h).
#include "guest/guest_msg.h"

#include "xpl/xpl.h"

namespace {

// Talks to the messaging device through a shared area for data and registers that act as signals.
// Opening places the area, connecting fills a channel with its cid and the offsets of its buffers,
// and requests, status reads and replies then work from those offsets. Host answers to a connect
// and the cid behind an interrupt arrive in header words at the start of the area. Acknowledging
// an interrupt and releasing a reply buffer are separate steps left to the caller.
constexpr uint64_t kHeaderConnectCid = 4;
constexpr uint64_t kHeaderIrqCid = 28;

uint32_t readWord(MachineVcpu& vcpu, uint64_t address) {
  // Kept when the read stores nothing; for a cid word this equals kGuestMsgNoCid.
  uint32_t value = 0xFFFFFFFF;
  guestReadMemory(vcpu, address, &value, 4);
  return value;
}
void writeWord(MachineVcpu& vcpu, uint64_t address, uint32_t value) { guestWriteMemory(vcpu, address, &value, 4); }

}  // namespace

int guestMsgOpen(MachineVcpu& vcpu, GuestMsgDevice* device) {
  std::optional<GuestPciDevice> pci = guestFindPciDevice(vcpu, kGuestMsgVendor, kGuestMsgDevice);
  if (!pci) return XERR_NODEV;
  device->pci = *pci;
  if (guestEnableInterrupt(vcpu, device->pci) != 0) return XERR_NODEV;
  device->areaSize = guestRegRead64(vcpu, device->pci, kGuestMsgRegShmemSize);
  device->area = device->pci.bar[1];
  // Without a mapped BAR the area is guest RAM of the size the device reported, and its address is
  // written back to the device.
  if (!device->area) {
    device->area = guestAllocMemory(vcpu, device->areaSize);
    if (!device->area) return XERR_NOMEM;
    guestRegWrite64(vcpu, device->pci, kGuestMsgRegShmemAddr, device->area);
  }
  // Comes after the area is placed, because the write makes the host store the channel count.
  guestRegWrite32(vcpu, device->pci, kGuestMsgRegChannelCount, 0);
  return 0;
}

int guestMsgConnect(MachineVcpu& vcpu, const GuestMsgDevice& device, uint32_t tag, GuestMsgChannel* channel) {
  // The host writes the header words only when it gave a channel: mark the cid word first.
  writeWord(vcpu, device.area + kHeaderConnectCid, kGuestMsgNoCid);
  guestRegWrite32(vcpu, device.pci, kGuestMsgRegConnect, tag);
  // Six words from offset 4 to 27, ending just before the interrupt's cid word at 28: cid, request
  // and reply offsets, request and reply sizes, status offset.
  uint32_t words[6] = {};
  guestReadMemory(vcpu, device.area + kHeaderConnectCid, words, sizeof words);
  // The mark is still there, so no channel was given; the caller's channel stays untouched.
  if (words[0] == kGuestMsgNoCid) return XERR_NODEV;
  channel->cid = words[0];
  channel->requestOffset = words[1];
  channel->replyOffset = words[2];
  channel->requestSize = words[3];
  channel->replySize = words[4];
  channel->statusOffset = words[5];
  return 0;
}

int guestMsgDisconnect(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel) {
  return guestRegWrite32(vcpu, device.pci, kGuestMsgRegDisconnect, channel.cid);
}

int guestMsgRequest(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel,
                    const void* request, uint32_t length, uint32_t* status) {
  if (length > channel.requestSize) return XERR_INVAL;
  if (length) guestWriteMemory(vcpu, device.area + channel.requestOffset, request, length);
  // A channel's status entry is two words: the status itself, then the request length at offset 4.
  writeWord(vcpu, device.area + channel.statusOffset + 4, length);
  // Rung last, as the host takes the request's bytes and length from the area.
  const int err = guestRegWrite32(vcpu, device.pci, kGuestMsgRegRequest, channel.cid);
  // Read even when the register write failed; the return value tells whether the request went
  // through.
  if (status) *status = guestMsgStatus(vcpu, device, channel);
  return err;
}

uint32_t guestMsgStatus(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel) {
  return readWord(vcpu, device.area + channel.statusOffset);
}

int guestMsgReadReply(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel,
                      uint32_t offset, void* buffer, uint32_t length) {
  // The sum is taken in 64 bits: offset 0xFFFFFFFF with length 2 would otherwise wrap to 1 and
  // pass.
  if (static_cast<uint64_t>(offset) + length > channel.replySize) return XERR_INVAL;
  return guestReadMemory(vcpu, device.area + channel.replyOffset + offset, buffer, length);
}

int guestMsgWaitInterrupt(MachineVcpu& vcpu, const GuestMsgDevice& device, int timeoutMs, uint32_t* cid) {
  const int err = guestWaitInterrupt(vcpu, device.pci, timeoutMs);
  // On a timeout or shutdown *cid is left as it was, so check the result before using it.
  if (err) return err;
  if (cid) *cid = readWord(vcpu, device.area + kHeaderIrqCid);
  return 0;
}

int guestMsgAckInterrupt(MachineVcpu& vcpu, const GuestMsgDevice& device) {
  return guestRegWrite32(vcpu, device.pci, kGuestMsgRegIrqAck, 0);
}

// Names the channel by cid, unlike the acknowledge, which concerns the device's one interrupt.
int guestMsgRelease(MachineVcpu& vcpu, const GuestMsgDevice& device, const GuestMsgChannel& channel) {
  return guestRegWrite32(vcpu, device.pci, kGuestMsgRegRelease, channel.cid);
}
