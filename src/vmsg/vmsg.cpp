// The messaging device: register window, shared-area layout, channels, requests, completions,
// host-to-guest sends and the one outstanding interrupt.
#include "vmsg/vmsg.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "vmmgr/vmmgr.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMSG;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kHeaderWordChannelCount = 0;
constexpr uint32_t kHeaderWordIrqCid = 28;
constexpr uint32_t kStatusEntrySize = sizeof(VmsgStatusEntry);

struct VmsgChannel {
  int service = -1;  // index into the service list
  // Atomic so that a request (under the device mutex) can test it without the channel mutex: the
  // two mutexes are never held together.
  std::atomic<bool> connected{false};
  VmsgChannelLayout layout;
  std::mutex mutex;  // guards busy, stalled and session
  std::condition_variable cv;
  bool busy = false;     // the reply buffer is with a host sender until the guest releases it
  bool stalled = false;  // a sender gave up waiting for the release; logged once until sends resume
  uint64_t session = 0;  // counts resets: a sender that waited across one fails
};

struct VmsgContext {
  int64_t deviceIndex = -1;
  VmmgrMachine* machine = nullptr;
  VmsgMachineOps ops;
  // Host address of the shared area. A back end that maps the shared region itself stores into this
  // word from its own thread, hence the atomic accesses on our side.
  alignas(8) uint64_t sharedArea = 0;
  uint64_t aperture = 0;  // the mapping made for register 8, which reset releases
  bool interruptFree = true;
  bool interruptStalled = false;  // a raiser gave up waiting; logged once until one gets through
  uint64_t session = 0;           // counts resets and stops: a raiser that waited across one fails
  std::mutex mutex;  // the device mutex, plain on purpose: see VmsgRequestFn
  std::condition_variable cv;
  std::vector<VmsgService> services;
  std::vector<std::unique_ptr<VmsgChannel>> channels;
  uint64_t sharedAreaSize = 0;
};

// Created before main and never freed: register callbacks may still arrive while the process ends.
VmsgContext& ctx() {
  static VmsgContext* c = new VmsgContext;
  return *c;
}

uint64_t roundUp(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

uint8_t* areaGet(VmsgContext& c) {
  return reinterpret_cast<uint8_t*>(std::atomic_ref<uint64_t>(c.sharedArea).load(std::memory_order_acquire));
}

void areaSet(VmsgContext& c, uint64_t host) {
  std::atomic_ref<uint64_t>(c.sharedArea).store(host, std::memory_order_release);
}

// Words in guest memory are read once and written once: the guest may change them at any moment,
// so a length is never fetched twice between check and use. A word publishes what was written before
// it (a status word the reply, the guest's request length its request): stores release and loads
// acquire, so a guest that finds a request done without waiting for its interrupt reads the whole
// reply.
uint32_t wordLoad(uint8_t* area, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area + offset)).load(std::memory_order_acquire);
}

void wordStore(uint8_t* area, uint32_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area + offset)).store(value, std::memory_order_release);
}

VmsgChannel* channelGet(VmsgContext& c, uint64_t cid) {
  return cid < c.channels.size() ? c.channels[cid].get() : nullptr;
}

const char* regName(int64_t offset) {
  switch (offset) {
    case VMSG_REG_SHMEM_SIZE: return "SHMEM_SIZE";
    case VMSG_REG_SHMEM_ADDR: return "SHMEM_ADDR";
    case VMSG_REG_CHANNEL_COUNT: return "CHANNEL_COUNT";
    case VMSG_REG_CONNECT: return "CONNECT";
    case VMSG_REG_DISCONNECT: return "DISCONNECT";
    case VMSG_REG_IRQ_ACK: return "IRQ_ACK";
    case VMSG_REG_REQUEST: return "REQUEST";
    case VMSG_REG_RELEASE: return "RELEASE";
    default: return "?";
  }
}

int vmsgMapSharedArea(VmsgContext& c, uint64_t guestAddress) {
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.ops.createGuestMemoryAperture) {
    XLOG_W("shared area at 0x%llx: the back end maps guest memory itself, write ignored",
           static_cast<unsigned long long>(guestAddress));
    return XERR_INVAL;
  }
  void* host = c.ops.createGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), guestAddress, c.sharedAreaSize);
  if (!host) {
    // Keep whatever area is in place (the back end's own mapping on the engine path).
    XLOG_W("shared area at 0x%llx (%llu bytes) could not be mapped", static_cast<unsigned long long>(guestAddress),
           static_cast<unsigned long long>(c.sharedAreaSize));
    return XERR_INVAL;
  }
  const uint64_t old = c.aperture;
  c.aperture = reinterpret_cast<uint64_t>(host);
  areaSet(c, c.aperture);
  if (old && old != c.aperture && c.ops.destroyGuestMemoryAperture)
    c.ops.destroyGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), reinterpret_cast<void*>(old));
  XLOG_I("shared area mapped at guest address 0x%llx, %llu bytes", static_cast<unsigned long long>(guestAddress),
         static_cast<unsigned long long>(c.sharedAreaSize));
  return 0;
}

int vmsgConnect(VmsgContext& c, uint32_t tag) {
  uint8_t* area = areaGet(c);
  if (!area) {
    XLOGF_W("{}: connect of service {} before the shared area is set, refused", __func__, vmsgTagToString(tag));
    return XERR_INVAL;
  }
  int service = -1;
  for (size_t k = 0; k < c.services.size(); ++k)
    if (c.services[k].tag == tag) {
      service = static_cast<int>(k);
      break;
    }
  if (service < 0) {
    XLOGF_W("{}: connect of unknown service {} (0x{:08x}), refused", __func__, vmsgTagToString(tag), tag);
    return XERR_INVAL;
  }
  int cid = -1;
  for (size_t k = 0; k < c.channels.size() && cid < 0; ++k) {
    bool expected = false;
    if (c.channels[k]->service == service && c.channels[k]->connected.compare_exchange_strong(expected, true))
      cid = static_cast<int>(k);
  }
  if (cid < 0) {
    XLOGF_E("{}: Unable to allocate cid for service {}", __func__, vmsgTagToString(tag));
    return XERR_INVAL;
  }
  const VmsgService& s = c.services[service];
  const VmsgChannelLayout& l = c.channels[cid]->layout;
  if (s.onConnect) s.onConnect(cid);
  wordStore(area, 4, static_cast<uint32_t>(cid));
  wordStore(area, 8, l.requestOffset);
  wordStore(area, 12, l.replyOffset);
  wordStore(area, 16, s.requestSize);
  wordStore(area, 20, s.replySize);
  wordStore(area, 24, l.statusOffset);
  XLOGF_I("{}:{}: service {}, cid {} connected", __func__, __LINE__, vmsgTagToString(tag), cid);
  return 0;
}

int vmsgDisconnect(VmsgContext& c, uint32_t cid) {
  VmsgChannel* ch = channelGet(c, cid);
  if (!ch) {
    XLOG_W("disconnect of cid %u, the device has %zu channels, refused", cid, c.channels.size());
    return XERR_INVAL;
  }
  ch->connected = false;
  XLOGF_I("{}:{}: service {}, cid {} disconnected", __func__, __LINE__, vmsgTagToString(c.services[ch->service].tag),
          cid);
  return 0;
}

void vmsgAcknowledge(VmsgContext& c) {
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.ops.raiseInterrupt) c.ops.raiseInterrupt(static_cast<uint64_t>(c.deviceIndex), 0);
    if (uint8_t* area = areaGet(c)) wordStore(area, kHeaderWordIrqCid, kVmsgIrqNone);
    c.interruptFree = true;
  }
  c.cv.notify_one();
}

int vmsgRequest(VmsgContext& c, uint32_t cid) {
  // A request is the guest's from its first byte: what it makes the log say spends the guest's budget.
  XlogLimitScope guest(kXlogLimitSourceGuest);
  std::lock_guard<std::mutex> lock(c.mutex);
  VmsgChannel* ch = channelGet(c, cid);
  if (!ch) {
    XLOG_W("request on cid %u, the device has %zu channels, refused", cid, c.channels.size());
    return XERR_INVAL;
  }
  const VmsgService& s = c.services[ch->service];
  uint8_t* area = areaGet(c);
  if (!ch->connected || !s.onRequest || !area) {
    XLOGF_W("{}: request on cid {} of service {} refused: {}", __func__, cid, vmsgTagToString(s.tag),
            !ch->connected ? "not connected" : !s.onRequest ? "the service takes no requests" : "no shared area");
    return XERR_INVAL;
  }
  const VmsgChannelLayout& l = ch->layout;
  const uint32_t length = wordLoad(area, l.statusOffset + offsetof(VmsgStatusEntry, requestLength));
  int status;
  if (length > l.requestBytes) {
    // The callback would read past the request buffer into the next channel or off the area.
    XLOGF_W("{}: request on cid {} of service {}: length {} exceeds the {}-byte buffer, failed", __func__, cid,
            vmsgTagToString(s.tag), length, l.requestBytes);
    status = VMSG_STATUS_FAILED;
  } else {
    auto* replyLength = reinterpret_cast<uint32_t*>(area + l.statusOffset + offsetof(VmsgStatusEntry, replyLength));
    status = s.onRequest(static_cast<int>(cid), area + l.requestOffset, length, area + l.replyOffset, replyLength);
  }
  wordStore(area, l.statusOffset + offsetof(VmsgStatusEntry, status), static_cast<uint32_t>(status));
  XLOGF_D("{}:{}: service {}, cid {} processed request, status {}", __func__, __LINE__, vmsgTagToString(s.tag), cid,
          status);
  return 0;
}

int vmsgRelease(VmsgContext& c, uint32_t cid) {
  VmsgChannel* ch;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ch = channelGet(c, cid);
  }
  if (!ch) {
    XLOG_W("release of cid %u, the device has %zu channels, refused", cid, c.channels.size());
    return XERR_INVAL;
  }
  {
    std::lock_guard<std::mutex> lock(ch->mutex);
    ch->busy = false;
  }
  ch->cv.notify_one();
  return 0;
}

// "service gcal, cid 3" for log lines.
std::string vmsgDescribeCid(VmsgContext& c, int cid) {
  const VmsgChannel* ch = cid < 0 ? nullptr : channelGet(c, static_cast<uint64_t>(cid));
  return ch ? "service " + vmsgTagToString(c.services[ch->service].tag) + ", cid " + std::to_string(cid)
            : "cid " + std::to_string(cid);
}

// With the device mutex held: waits up to waitMs of steady time until the guest has acknowledged the
// previous interrupt. 0 when the interrupt is free, XERR_CONNRESET after a reset meanwhile,
// XERR_TIMEDOUT (logged once per stall) when the guest never acknowledged it.
int vmsgWaitInterruptFree(VmsgContext& c, std::unique_lock<std::mutex>& lock, int cid, int waitMs) {
  const uint64_t session = c.session;
  if (!c.interruptFree) {
    const int64_t deadlineUs = xtimeSteadyUs() + xtimeMsToUs(waitMs);
    while (!c.interruptFree && c.session == session && xtimeSteadyUs() < deadlineUs)
      xtimeWaitUntil(c.cv, lock, deadlineUs);
  }
  if (c.session != session) {
    XLOGF_W("{}: {}: the device was reset, message dropped", __func__, vmsgDescribeCid(c, cid));
    return XERR_CONNRESET;
  }
  if (!c.interruptFree) {
    if (!c.interruptStalled)
      XLOGF_E("{}: {}: the guest did not acknowledge the previous interrupt within {} ms, message dropped", __func__,
              vmsgDescribeCid(c, cid), waitMs);
    c.interruptStalled = true;
    return XERR_TIMEDOUT;
  }
  if (c.interruptStalled) {
    XLOGF_W("{}: {}: the guest acknowledges interrupts again", __func__, vmsgDescribeCid(c, cid));
    c.interruptStalled = false;
  }
  return 0;
}

// With the device mutex held and the interrupt free.
void vmsgRaiseFreeInterrupt(VmsgContext& c, int cid) {
  if (uint8_t* area = areaGet(c)) wordStore(area, kHeaderWordIrqCid, static_cast<uint32_t>(cid));
  if (c.ops.raiseInterrupt) c.ops.raiseInterrupt(static_cast<uint64_t>(c.deviceIndex), 1);
  c.interruptFree = false;
}

// Ends the guest's session on a reset or a stop: no sender waits for a guest that cannot answer, no
// channel stays taken, no late completion writes into the area, and each service forgets what it held.
void vmsgEndSession(VmsgContext& c, bool releaseMapping) {
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (releaseMapping && c.aperture && c.ops.destroyGuestMemoryAperture)
      c.ops.destroyGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), reinterpret_cast<void*>(c.aperture));
    c.aperture = 0;
    // Also a mapping the back end stored itself: it may go away with the reset. The back end stores
    // the address again when it maps anew.
    areaSet(c, 0);
    // Nobody is left to acknowledge an interrupt raised before.
    c.interruptFree = true;
    c.interruptStalled = false;
    ++c.session;
  }
  c.cv.notify_all();
  for (auto& ch : c.channels) {
    ch->connected = false;
    {
      std::lock_guard<std::mutex> lock(ch->mutex);
      ch->busy = false;
      ch->stalled = false;
      ++ch->session;
    }
    ch->cv.notify_all();
  }
  for (const VmsgService& s : c.services)
    if (s.onReset) s.onReset();
}

}  // namespace

std::string vmsgTagToString(uint32_t tag) {
  char text[5] = {static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
                  static_cast<char>(tag >> 24), 0};
  return std::string(text);
}

void vmsgRegisterService(uint32_t tag, uint32_t channelCount, uint32_t requestSize, uint32_t replySize,
                         VmsgConnectFn onConnect, VmsgRequestFn onRequest, VmsgResetFn onReset) {
  ctx().services.push_back(VmsgService{tag, channelCount, requestSize, replySize, onConnect, onRequest, onReset});
}

void vmsgSetMachineOps(VmsgMachineOps ops) { ctx().ops = std::move(ops); }

uint64_t* vmsgGetSharedAreaHostSlot() { return &ctx().sharedArea; }

// Lays the shared area out and builds the channel table; the size, or a fatal stop when the layout
// does not fit the 32 MiB the device can offer.
static uint64_t vmsgLayOutChannels(VmsgContext& c) {
  uint64_t count = 0;
  for (const VmsgService& s : c.services) count += s.channelCount;
  XPL_ASSERT(count <= kVmsgMaxSharedAreaSize / kStatusEntrySize);
  uint64_t offset = kPage + roundUp(kStatusEntrySize * count);
  c.channels.clear();
  for (size_t k = 0; k < c.services.size(); ++k) {
    const VmsgService& s = c.services[k];
    for (uint32_t n = 0; n < s.channelCount; ++n) {
      auto ch = std::make_unique<VmsgChannel>();
      const uint64_t cid = c.channels.size();
      ch->service = static_cast<int>(k);
      ch->layout.requestBytes = static_cast<uint32_t>(roundUp(s.requestSize));
      ch->layout.replyBytes = static_cast<uint32_t>(roundUp(s.replySize));
      ch->layout.requestOffset = static_cast<uint32_t>(offset);
      ch->layout.replyOffset = static_cast<uint32_t>(offset + ch->layout.requestBytes);
      ch->layout.statusOffset = static_cast<uint32_t>(kPage + kStatusEntrySize * cid);
      offset += roundUp(s.requestSize) + roundUp(s.replySize);
      if (offset > kVmsgMaxSharedAreaSize) {
        XLOG_E("shared area of the registered services exceeds 0x%llx bytes",
               static_cast<unsigned long long>(kVmsgMaxSharedAreaSize));
        XPL_FATAL();
      }
      c.channels.push_back(std::move(ch));
    }
  }
  return offset;
}

int vmsgPciRead(int64_t offset, void* value, uint32_t size) {
  if (!value || size == 0 || size > 8) {
    XLOG_W("read of %u bytes at register offset %lld refused", size, static_cast<long long>(offset));
    return XERR_INVAL;
  }
  if (offset != VMSG_REG_SHMEM_SIZE) {
    std::memset(value, 0, size);
    XLOG_W("read of %u bytes at register offset %lld refused", size, static_cast<long long>(offset));
    return XERR_INVAL;
  }
  const uint64_t v = ctx().sharedAreaSize;
  std::memcpy(value, &v, size);  // little-endian: the low bytes first
  return 0;
}

int vmsgPciWrite(int64_t offset, const void* value, uint32_t size) {
  VmsgContext& c = ctx();
  const bool fourByteOnly = offset == VMSG_REG_CHANNEL_COUNT || offset == VMSG_REG_CONNECT;
  if (!value || offset <= VMSG_REG_SHMEM_SIZE || offset >= kVmsgRegWindowSize || offset % 8 != 0 || size == 0 ||
      size > 8 || (fourByteOnly && size != 4)) {
    XLOG_W("write of %u bytes at register offset %lld (%s) refused", size, static_cast<long long>(offset),
           regName(offset));
    return XERR_INVAL;
  }
  uint64_t v = 0;
  std::memcpy(&v, value, size);  // little-endian: a narrower write fills the low bytes
  const uint32_t word = static_cast<uint32_t>(v);
  switch (offset) {
    case VMSG_REG_SHMEM_ADDR: return vmsgMapSharedArea(c, v);
    case VMSG_REG_CHANNEL_COUNT: {
      uint8_t* area = areaGet(c);
      if (!area) {
        XLOG_W("channel count written before the shared area is set, refused");
        return XERR_INVAL;
      }
      wordStore(area, kHeaderWordChannelCount, static_cast<uint32_t>(c.channels.size()));
      return 0;
    }
    case VMSG_REG_CONNECT: return vmsgConnect(c, word);
    case VMSG_REG_DISCONNECT: return vmsgDisconnect(c, word);
    case VMSG_REG_IRQ_ACK: vmsgAcknowledge(c); return 0;
    case VMSG_REG_REQUEST: return vmsgRequest(c, word);
    case VMSG_REG_RELEASE: return vmsgRelease(c, word);
  }
  return XERR_INVAL;
}

void vmsgPciReset() {
  vmsgEndSession(ctx(), true);
  XLOG_I("device reset: shared-area mapping released, channels freed");
}

void vmsgOnMachineStopped() {
  // The stopped machine's memory is not ours to unmap; it is only no longer used.
  vmsgEndSession(ctx(), false);
  XLOG_I("machine stopped: channels freed, waiting senders failed");
}

int vmsgRaiseInterrupt(int cid, int waitMs) {
  VmsgContext& c = ctx();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (const int rc = vmsgWaitInterruptFree(c, lock, cid, waitMs); rc != 0) return rc;
  vmsgRaiseFreeInterrupt(c, cid);
  return 0;
}

int vmsgCompleteRequest(int cid, int status) {
  if (status == VMSG_STATUS_PENDING) XPL_FATAL();
  VmsgContext& c = ctx();
  std::unique_lock<std::mutex> lock(c.mutex);
  VmsgChannel* ch = cid < 0 ? nullptr : channelGet(c, static_cast<uint64_t>(cid));
  if (!ch) {
    XLOG_W("completion for unknown cid %d ignored", cid);
    return XERR_INVAL;
  }
  // The status is stored only once the interrupt can go with it: a completion that cannot be
  // signalled leaves the request pending, so the guest never finds a done request it was not told of.
  if (const int rc = vmsgWaitInterruptFree(c, lock, cid, kVmsgWaitMs); rc != 0) return rc;
  if (uint8_t* area = areaGet(c))
    wordStore(area, ch->layout.statusOffset + offsetof(VmsgStatusEntry, status), static_cast<uint32_t>(status));
  XLOGF_D("{}: service {}, cid {} completing request, status {}", __func__, vmsgTagToString(c.services[ch->service].tag),
          cid, status);
  vmsgRaiseFreeInterrupt(c, cid);
  return 0;
}

uint8_t* vmsgGetSendBuffer(int cid, uint32_t length, int waitMs, int* error) {
  if (error) *error = -1;
  if (cid < 0) return nullptr;
  VmsgContext& c = ctx();
  VmsgChannel* ch = channelGet(c, static_cast<uint64_t>(cid));
  if (!ch) {
    XLOG_W("send buffer for unknown cid %d refused", cid);
    return nullptr;
  }
  if (length > ch->layout.replyBytes) {
    XLOG_W("message of %u bytes for cid %d exceeds its %u-byte buffer, refused", length, cid, ch->layout.replyBytes);
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(ch->mutex);
  const uint64_t session = ch->session;
  if (ch->busy && ch->connected) {
    const int64_t deadlineUs = xtimeSteadyUs() + xtimeMsToUs(waitMs);
    while (ch->busy && ch->connected && ch->session == session && xtimeSteadyUs() < deadlineUs)
      xtimeWaitUntil(ch->cv, lock, deadlineUs);
  }
  uint8_t* area = areaGet(c);
  if (!ch->connected || ch->session != session || !area) return nullptr;
  if (ch->busy) {
    if (!ch->stalled && error)
      XLOGF_W("{}: {}: the guest did not release the previous message within {} ms, message not sent yet", __func__,
              vmsgDescribeCid(c, cid), waitMs);
    else if (!ch->stalled)
      XLOGF_E("{}: {}: the guest did not release the previous message within {} ms, message dropped", __func__,
              vmsgDescribeCid(c, cid), waitMs);
    ch->stalled = true;
    if (error) *error = XERR_TIMEDOUT;
    return nullptr;
  }
  if (ch->stalled) {
    XLOGF_W("{}: {}: the guest releases messages again", __func__, vmsgDescribeCid(c, cid));
    ch->stalled = false;
  }
  ch->busy = true;
  if (error) *error = 0;
  return area + ch->layout.replyOffset;
}

int vmsgSendBuffer(int cid, int waitMs) {
  const int rc = vmsgRaiseInterrupt(cid, waitMs);
  if (rc == XERR_TIMEDOUT) {
    // The message never reached the guest, which will not release the buffer for it.
    if (VmsgChannel* ch = cid < 0 ? nullptr : channelGet(ctx(), static_cast<uint64_t>(cid))) {
      {
        std::lock_guard<std::mutex> lock(ch->mutex);
        ch->busy = false;
      }
      ch->cv.notify_one();
    }
  }
  return rc;
}

uint64_t vmsgGetSharedAreaSize() { return ctx().sharedAreaSize; }

int vmsgGetChannelCount() { return static_cast<int>(ctx().channels.size()); }

bool vmsgGetChannelLayout(int cid, VmsgChannelLayout* layout) {
  VmsgChannel* ch = cid < 0 ? nullptr : channelGet(ctx(), static_cast<uint64_t>(cid));
  if (!ch) return false;
  *layout = ch->layout;
  return true;
}

void vmsgSetMachine(VmmgrMachine* machine) {
  VmsgContext& c = ctx();
  c.machine = machine;
  if (!machine) {
    c.ops = VmsgMachineOps{};
    return;
  }
  c.ops.raiseInterrupt = [machine](uint64_t index, int level) { machine->raiseInterrupt(index, level); };
  c.ops.createGuestMemoryAperture = [machine](uint64_t index, uint64_t address, uint64_t size) {
    return machine->createGuestMemoryAperture(index, address, size);
  };
  c.ops.destroyGuestMemoryAperture = [machine](uint64_t index, void* host) {
    machine->destroyGuestMemoryAperture(index, host);
  };
}

void vmsgInitRegisteredServices() {
  VmsgContext& c = ctx();
  c.sharedAreaSize = vmsgLayOutChannels(c);
  XLOG_I("%zu channels, shared area of %llu bytes", c.channels.size(),
         static_cast<unsigned long long>(c.sharedAreaSize));
  if (!c.machine) {
    XLOG_W("no machine set, the device is not appended");
    return;
  }
  VmmgrDevice device = vmmgrMakePciDevice("lkvvmsg", "Larkvale Virtual Messaging Device", kVmsgPciId,
                                          kVmsgRegWindowSize, vmsgPciRead, vmsgPciWrite, vmsgPciReset);
  vmmgrAddSharedRegion(device, c.sharedAreaSize, &c.sharedArea);
  c.deviceIndex = vmmgrAppendDevice(*c.machine, std::move(device));
}
