// The audio PCI device "lkvaudio": register window, shared area, command queue and thread, the one
// outstanding interrupt and the small-block allocator.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "aud/aud_internal.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_AUD;

namespace {

// A first-in first-out ring of block pointers. Never more than the allocator's blocks exist, so a
// fixed ring of that size holds every one of them without allocating.
struct AudBlockFifo {
  void* items[kAudSlabBlockCount] = {};
  uint32_t head = 0;
  uint32_t count = 0;
  bool push(void* p) {
    if (count == kAudSlabBlockCount) return false;
    items[(head + count) % kAudSlabBlockCount] = p;
    ++count;
    return true;
  }
  void* pop() {
    if (count == 0) return nullptr;
    void* p = items[head];
    head = (head + 1) % kAudSlabBlockCount;
    --count;
    return p;
  }
};

struct AudSlab {
  std::mutex mutex;
  uint8_t* heap = nullptr;
  AudBlockFifo free;
};

struct AudDevice {
  uint64_t sharedArea = 0;  // host address; the back end stores it here when it maps region 1
  int64_t deviceIndex = -1;
  uint32_t irqPending = 0;
  std::mutex mutex;
  std::condition_variable irqAcked;
  VmmgrMachine* machine = nullptr;

  std::mutex queueMutex;
  AudBlockFifo queue;
  AudWake wake;
  bool stop = false;
  bool started = false;
  std::atomic<uint64_t> handled{0};

  AudSlab slab;
};

// One per process and never freed: the command thread outlives every static destructor.
AudDevice& audDev() {
  static AudDevice* device = new AudDevice;
  return *device;
}

uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// ---- Shared area ---------------------------------------------------------------------------------

uint8_t* audSharedArea() {
  return reinterpret_cast<uint8_t*>(__atomic_load_n(&audDev().sharedArea, __ATOMIC_ACQUIRE));
}

// The shared area's words are read by the guest's vCPUs while the device writes them: each is one aligned
// atomic access, and a counter or cause written is released after the audio data it announces.
void audSharedWrite32(uint32_t offset, uint32_t value) {
  if (uint8_t* area = audSharedArea())
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area + offset)).store(value, std::memory_order_release);
}

uint32_t audSharedRead32(uint32_t offset) {
  uint8_t* area = audSharedArea();
  return area ? std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(area + offset)).load(std::memory_order_acquire)
              : 0;
}

void* audAllocShmemCaptureBuffer(uint32_t size) {
  if (size > kAudRingSize) {
    XLOG_E("%s: Failed to alloc capture buffer of size %d\n", "audAllocShmemCaptureBuffer", static_cast<int>(size));
    return nullptr;
  }
  uint8_t* area = audSharedArea();
  return area ? area + AUD_SHM_CAPTURE_RING : nullptr;
}

void* audAllocShmemPlaybackBuffer(uint32_t size) {
  if (size > kAudRingSize) {
    XLOG_E("%s: Failed to alloc playback buffer of size %d\n", "audAllocShmemPlaybackBuffer", static_cast<int>(size));
    return nullptr;
  }
  uint8_t* area = audSharedArea();
  return area ? area + AUD_SHM_PLAYBACK_RING : nullptr;
}

bool audGeometryValid(const char* who, uint32_t bufferSize, uint32_t periodSize) {
  if (periodSize == 0 || bufferSize == 0 || bufferSize > kAudRingSize) {
    XLOG_E("%s: refused ring geometry: pcm_buffer_size = %u pcm_period_size = %u (ring holds %u bytes)", who,
           bufferSize, periodSize, kAudRingSize);
    return false;
  }
  return true;
}

// ---- Small-block allocator -----------------------------------------------------------------------

static bool audSlabInit() {
  AudSlab& s = audDev().slab;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.heap) return true;
  s.heap = static_cast<uint8_t*>(std::aligned_alloc(64, kAudSlabBlockSize * kAudSlabBlockCount));
  if (!s.heap) return false;
  for (uint32_t i = 0; i < kAudSlabBlockCount; ++i) s.free.push(s.heap + i * kAudSlabBlockSize);
  return true;
}

void* audSlabAlloc(int size) {
  if (size < 1 || size > static_cast<int>(kAudSlabBlockSize)) {
    XLOG_E("cannot allocate %d bytes\n", size);
    return nullptr;
  }
  AudSlab& s = audDev().slab;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.free.pop();
}

void audSlabFree(void* block) {
  if (!block) return;
  AudSlab& s = audDev().slab;
  std::lock_guard<std::mutex> lock(s.mutex);
  uint8_t* p = static_cast<uint8_t*>(block);
  // A block that is not ours, or one more than exist, would let two users share a block later.
  if (!s.heap || p < s.heap || p >= s.heap + kAudSlabBlockSize * kAudSlabBlockCount ||
      (p - s.heap) % kAudSlabBlockSize != 0 || !s.free.push(block)) {
    XLOG_E("%s: block %p is not an allocated block", "audSlabFree", block);
  }
}

uint32_t audSlabFreeCount() {
  AudSlab& s = audDev().slab;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.free.count;
}

// ---- Thread priority -----------------------------------------------------------------------------

void audRaiseThreadPriority(const char* who) {
  // The real-time class keeps periods flowing under load; the system may refuse it to this user.
  sched_param param{};
  param.sched_priority = 1;
  int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  if (rc != 0) {
    XLOG_W("AvSetMmThreadCharacteristics failed for %s. Err = %d\n", who, rc);
    if (setpriority(PRIO_PROCESS, 0, -10) != 0) XLOG_W("Failed to set high priority for %s. Err = %d\n", who, errno);
  }
}

// ---- Commands ------------------------------------------------------------------------------------

static void audHandleCommand(const uint8_t* record) {
  uint32_t command = readU32(record);
  uint32_t length = readU32(record + 8);
  uint32_t p[7] = {};
  std::memcpy(p, record + kAudCommandHeaderSize, std::min<uint32_t>(length, sizeof p));
  auto needs = [&](uint32_t want) {
    if (length == want) return true;
    XLOG_E("bad command params. cmd = %d len = %d", static_cast<int>(command), static_cast<int>(length));
    return false;
  };
  switch (command) {
    case AUD_CMD_PLAYBACK_INIT: audPlaybackInit(); break;
    case 2: break;
    case AUD_CMD_PLAYBACK_CONFIG:
      if (needs(28)) audPlaybackConfig(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
      break;
    case AUD_CMD_PLAYBACK_START: audPlaybackStart(); break;
    case AUD_CMD_PLAYBACK_STOP: audPlaybackStop(); break;
    case AUD_CMD_PLAYBACK_STREAM:
      if (needs(8)) audPlaybackStream(p[0], p[1]);
      break;
    case AUD_CMD_CAPTURE_INIT: audCaptureInit(); break;
    case 9: break;
    case AUD_CMD_CAPTURE_CONFIG:
      if (needs(28)) audCaptureConfig(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
      break;
    case AUD_CMD_CAPTURE_START: audCaptureStart(); break;
    case AUD_CMD_CAPTURE_STOP: audCaptureStop(); break;
    default: XLOG_W("Unknown command %d", static_cast<int>(command)); break;
  }
}

static void audCommandHandlerThreadEntry() {
  xthrSetName("aud-commands");
  AudDevice& d = audDev();
  audRaiseThreadPriority("audCommandHandlerThreadEntry");
  while (!d.stop) {
    d.wake.waitAndClear();
    for (;;) {
      void* record;
      {
        std::lock_guard<std::mutex> lock(d.queueMutex);
        record = d.queue.pop();
      }
      if (!record) break;
      audHandleCommand(static_cast<const uint8_t*>(record));
      audSlabFree(record);
      d.handled.fetch_add(1);
    }
  }
}

static void audSubmitCommand() {
  AudDevice& d = audDev();
  uint8_t* area = audSharedArea();
  if (!area) {
    XLOG_W("%s: doorbell before the shared area is mapped, command dropped", "audSubmitCommand");
    return;
  }
  // The guest owns the length word; 64-bit arithmetic keeps a huge value from wrapping into range.
  uint64_t size = uint64_t{readU32(area + AUD_SHM_COMMAND + 8)} + 16;
  void* block = audSlabAlloc(size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size));
  if (block) {
    std::memcpy(block, area + AUD_SHM_COMMAND, size);
    std::lock_guard<std::mutex> lock(d.queueMutex);
    d.queue.push(block);
  }
  d.wake.set();
}

uint64_t audGetHandledCommandCount() { return audDev().handled.load(); }

// ---- Interrupts ----------------------------------------------------------------------------------

void audRaiseInterrupt(uint32_t cause) {
  AudDevice& d = audDev();
  std::unique_lock<std::mutex> lock(d.mutex);
  d.irqAcked.wait(lock, [&] { return d.irqPending == 0; });
  audSharedWrite32(AUD_SHM_IRQ_CAUSE, cause);
  if (d.machine) d.machine->raiseInterrupt(static_cast<uint64_t>(d.deviceIndex), 1);
  d.irqPending = 1;
}

bool audTryRaiseInterrupt(uint32_t cause) {
  AudDevice& d = audDev();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.irqPending) return false;
  audSharedWrite32(AUD_SHM_IRQ_CAUSE, cause);
  if (d.machine) d.machine->raiseInterrupt(static_cast<uint64_t>(d.deviceIndex), 1);
  d.irqPending = 1;
  return true;
}

// Forgets the outstanding interrupt and lets every waiting sender raise its own.
static void audClearInterrupt(bool lowerLine) {
  AudDevice& d = audDev();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (lowerLine && d.machine) d.machine->raiseInterrupt(static_cast<uint64_t>(d.deviceIndex), 0);
    d.irqPending = 0;
  }
  d.irqAcked.notify_all();
  audCaptureOnAcknowledge();
}

static void audAcknowledgeInterrupt() { audClearInterrupt(true); }

// ---- Register window -----------------------------------------------------------------------------

int audPciRead(int64_t offset, void* value, uint32_t size) {
  XLOG_W("%s: Unexpected read. Offset %lld, pVal %p, size %u", "audPciRead", static_cast<long long>(offset), value,
         size);
  return XERR_INVAL;
}

int audPciWrite(int64_t offset, const void* value, uint32_t size) {
  AudDevice& d = audDev();
  switch (offset) {
    case AUD_REG_DOORBELL: audSubmitCommand(); break;
    case AUD_REG_IRQ_ACK: audAcknowledgeInterrupt(); break;
    case AUD_REG_SHMEM_ADDR: {
      if (size != 8 || !value) {
        XLOG_W("%s: shared-area address written with %u bytes, ignored", "audPciWrite", size);
        break;
      }
      uint64_t address;
      std::memcpy(&address, value, 8);
      void* host = d.machine ? d.machine->createGuestMemoryAperture(static_cast<uint64_t>(d.deviceIndex), address,
                                                                   kAudSharedAreaSize)
                             : nullptr;
      __atomic_store_n(&d.sharedArea, reinterpret_cast<uint64_t>(host), __ATOMIC_RELEASE);
      break;
    }
    default: XLOG_E("%s: Cannot write IOMEM. Unknown offset %ld", "audPciWrite", static_cast<long>(offset)); break;
  }
  return 0;
}

void audPciReset() {
  AudDevice& d = audDev();
  void* host = audSharedArea();
  if (d.machine && host) d.machine->destroyGuestMemoryAperture(static_cast<uint64_t>(d.deviceIndex), host);
  // A released mapping must not be written again by a late command or completion.
  __atomic_store_n(&d.sharedArea, uint64_t{0}, __ATOMIC_RELEASE);
  // Nobody is left to acknowledge an interrupt raised before the reset.
  audClearInterrupt(false);
}

// ---- Set-up --------------------------------------------------------------------------------------

void audLibInit(VmmgrMachine* machine) {
  AudDevice& d = audDev();
  if (!audSlabInit()) {
    XLOG_E("Failed to init audio slab allocator\n");
    XPL_THROW(VmmgrMachineDeviceInitFailed());
  }
  {
    std::lock_guard<std::mutex> lock(d.queueMutex);
    d.stop = false;
  }
  if (!d.started) {
    std::thread(audCommandHandlerThreadEntry).detach();
    d.started = true;
  }

  VmmgrDevice device = vmmgrMakePciDevice("lkvaudio", "Larkvale Audio Device", kAudPciId, kAudRegWindowSize,
                                          audPciRead, audPciWrite, audPciReset);
  vmmgrAddSharedRegion(device, kAudSharedAreaSize, &d.sharedArea);
  d.machine = machine;
  // A new machine has no interrupt outstanding.
  audClearInterrupt(false);
  if (!machine) {
    XLOG_W("%s: no machine, the device is not appended", "audLibInit");
    return;
  }
  d.deviceIndex = vmmgrAppendDevice(*machine, std::move(device));
}
