// Guest driver of the graphics pipe (see guest_pipe.h).
#include "guest/guest_pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "renderer/renderer.h"
#include "xpl/xpl.h"

// Moves bytes between guest software and the host over numbered channels, each with a control
// entry for commands and an aperture for data. A channel is set up in order: guestPipeInit once,
// then guestPipeOpen, then guestPipeHandshake, which picks the basic or the shared-page pipe. On
// the basic pipe a transfer step waits for an interrupt and answers with a command; on the
// shared-page pipe both sides work through a header in mapped memory and use interrupts and wake
// commands just when one side sleeps. Programs on different channels share one GuestPipe, whose
// mutex guards the interrupt counts and the reading flag.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

constexpr uint64_t kRegCommand = 0;
constexpr uint64_t kRegControlAddr = 8;
constexpr uint64_t kPipeRegIrqAck = 16;
constexpr uint64_t kRegSmallAperture = 24;
constexpr uint64_t kRegBigAperture = 32;
constexpr uint32_t kControlPage = 4096;
// The word right behind the control entries: 135 channels of 16 bytes end at 2160. A change of
// kGuestPipeChannels or of the entry size moves that end.
constexpr uint32_t kIrqCidOffset = 2160;
constexpr uint32_t kCmdOpen = 1, kCmdClose = 2, kCmdWrite = 3, kCmdRead = 4, kCmdWake = 6;
// Also the starting value of an interrupt's cid, as it lies outside the channel range and so
// counts for no channel.
constexpr uint32_t kRefused = 0xFFFFFFFF;
// Must agree with the 127 in guestPipeApertureSize, or an aperture of one size would be registered
// as the other.
constexpr int kSmallChannels = 127;

// Shared-page header.
constexpr uint32_t kHeaderSize = 8192, kPageSize = 4096;
constexpr uint32_t kOffLock = 0, kOffGuestStatus = 1, kOffHostStatus = 2, kOffDataReady = 3;
// The page lengths are an array of 32-bit words from offset 12, one per data page. The largest
// aperture has 1022 data pages, so the array ends at 4100, well inside the 8192-byte header.
constexpr uint32_t kOffReadIndex = 4, kOffWriteIndex = 8, kOffPageLengths = 12;
constexpr uint8_t kLockFree = 0x55, kLockHeld = 0xAA;
constexpr uint8_t kStatusIdle = 0, kStatusTake = 2, kStatusWaitData = 3;
constexpr int kSpins = 20000;
constexpr int kSpinsPerYield = 256;
constexpr uint32_t kWriteBatchPages = 8;

using Clock = std::chrono::steady_clock;

uint32_t readU32(MachineVcpu& vcpu, uint64_t address) {
  uint32_t v = 0;
  guestReadMemory(vcpu, address, &v, 4);
  return v;
}
void writeU32(MachineVcpu& vcpu, uint64_t address, uint32_t v) { guestWriteMemory(vcpu, address, &v, 4); }

// An entry holds the command at +0, the length at +4 and the result at +8. Cid 3, for example,
// starts at control + 48.
uint64_t entryAddress(const GuestPipe& pipe, int cid) { return pipe.control + 16 * static_cast<uint64_t>(cid); }

bool validCid(int cid) { return cid >= 0 && cid < kGuestPipeChannels; }

// ---- Shared-page header through the CPU's view ----------------------------------------------------

std::atomic_ref<uint8_t> h8(uint8_t* view, uint32_t offset) { return std::atomic_ref<uint8_t>(view[offset]); }
// atomic_ref needs a 4-byte aligned word, so offsets passed here must be multiples of 4, as 4, 8
// and 12 + 4 * page are.
std::atomic_ref<uint32_t> h32(uint8_t* view, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + offset));
}

// The lock is taken when the exchange finds 0x55; writing 0xAA over a held lock changes nothing. A
// zeroed header reads as held, so the host must have set it up first. The lock is not recursive: a
// second hppLock by its holder would spin forever.
void hppLock(uint8_t* view) {
  for (uint32_t spins = 1; h8(view, kOffLock).exchange(kLockHeld, std::memory_order_acq_rel) != kLockFree; ++spins)
    if (spins % kSpinsPerYield == 0) std::this_thread::yield();
}
void hppUnlock(uint8_t* view) { h8(view, kOffLock).exchange(kLockFree, std::memory_order_acq_rel); }

// The host sleeps waiting for the guest: one command wakes it.
int hppWakeHostIfSleeping(MachineVcpu& vcpu, GuestPipe& pipe, int cid) {
  // The status is read under the lock so that a host halfway through going to sleep is not missed.
  // The lock is released before the command is sent.
  uint8_t* view = pipe.view[cid];
  hppLock(view);
  const uint8_t host = h8(view, kOffHostStatus).load(std::memory_order_acquire);
  hppUnlock(view);
  if (host != kStatusTake && host != kStatusWaitData) return 0;
  uint32_t result = 0;
  // The pending value keeps the entry's length word nonzero, so hostClosedChannel does not take
  // this command's own length for a closed channel.
  const int rc = guestPipeCommand(vcpu, pipe, cid, kCmdWake, kGuestPipeLengthPending, &result);
  if (rc != 0) return rc;
  return result == kRefused ? XERR_CONNRESET : 0;
}

bool hostClosedChannel(MachineVcpu& vcpu, const GuestPipe& pipe, int cid) {
  return readU32(vcpu, entryAddress(pipe, cid) + 4) == 0;
}

}  // namespace

// With register mapping just the control page is set up here; the apertures follow one by one in
// guestPipeOpen.
int guestPipeInit(MachineVcpu& vcpu, GuestPipe& pipe, GuestPipeMapping mapping) {
  std::optional<GuestPciDevice> device = guestFindPciDevice(vcpu, kGuestPipeVendorId, kGuestPipeDeviceId);
  if (!device) return XERR_NODEV;
  pipe.pci = *device;
  pipe.mapping = mapping;
  if (const int rc = guestEnableInterrupt(vcpu, pipe.pci); rc != 0) return rc;
  if (mapping == GuestPipeMapping::Bars) {
    if (pipe.pci.bar[1] == 0 || pipe.pci.bar[2] == 0) return XERR_NODEV;
    pipe.control = pipe.pci.bar[1];
    // The small apertures follow the control page's slot; the last one would leave the BAR.
    for (int cid = 0; cid < kSmallChannels - 1; ++cid) pipe.aperture[cid] = pipe.pci.bar[1] + 0x40000ull * (cid + 1);
    for (int i = 0; i < kGuestPipeChannels - kSmallChannels; ++i)
      pipe.aperture[kSmallChannels + i] = pipe.pci.bar[2] + 0x400000ull * i;
    return 0;
  }
  pipe.control = guestAllocMemory(vcpu, kControlPage);
  if (pipe.control == 0) return XERR_NOMEM;
  return guestRegWrite64(vcpu, pipe.pci, kRegControlAddr, pipe.control);
}

int guestPipeCommand(MachineVcpu& vcpu, GuestPipe& pipe, int cid, uint32_t command, uint32_t length,
                     uint32_t* result) {
  if (!validCid(cid)) return XERR_INVAL;
  const uint64_t entry = entryAddress(pipe, cid);
  // Command and length must be in place before the register write, because that write is what
  // starts the command.
  writeU32(vcpu, entry, command);
  writeU32(vcpu, entry + 4, length);
  const int rc = guestRegWrite32(vcpu, pipe.pci, kRegCommand, static_cast<uint32_t>(cid));
  // Read at once, without polling: the host's result has to be there when the register write
  // returns. It is read even when that write failed, so callers look at the return code too.
  if (result) *result = readU32(vcpu, entry + 8);
  return rc;
}

int guestPipeOpen(MachineVcpu& vcpu, GuestPipe& pipe, int cid) {
  if (!validCid(cid)) return XERR_INVAL;
  // An aperture outlives guestPipeClose, so a reopened cid reuses it and this block runs once per
  // cid unless it fails.
  if (pipe.mapping == GuestPipeMapping::Registers && pipe.aperture[cid] == 0) {
    const uint32_t size = guestPipeApertureSize(cid);
    const uint64_t aperture = guestAllocMemory(vcpu, size);
    if (aperture == 0) return XERR_NOMEM;
    // The aperture register takes an address alone; the cid it belongs to goes through the first
    // word of the control page, which must be written before the register.
    writeU32(vcpu, pipe.control, static_cast<uint32_t>(cid));
    const int rc = guestRegWrite64(vcpu, pipe.pci, cid < kSmallChannels ? kRegSmallAperture : kRegBigAperture, aperture);
    if (rc != 0) {
      // The aperture entry is still 0 here, so a later open tries again with fresh memory.
      guestFreeMemory(vcpu, aperture);
      return rc;
    }
    pipe.aperture[cid] = aperture;
  }
  // The interrupts of an earlier use of the cid are stale.
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    // Cleared before the open command: the host may interrupt as soon as the channel is open, and
    // clearing later could drop that first interrupt.
    pipe.pending[cid] = 0;
  }
  uint32_t result = kRefused;
  const int rc = guestPipeCommand(vcpu, pipe, cid, kCmdOpen, 0, &result);
  if (result == kRefused) return XERR_CONNREFUSED;
  return rc;
}

int guestPipeClose(MachineVcpu& vcpu, GuestPipe& pipe, int cid) {
  if (!validCid(cid)) return XERR_INVAL;
  uint32_t result = kRefused;
  const int rc = guestPipeCommand(vcpu, pipe, cid, kCmdClose, 0, &result);
  // The view goes even when the command failed, so later shared-page calls on this cid return
  // XERR_INVAL. A transfer still running on the channel must have ended before the close, as it
  // holds the same pointer.
  if (pipe.view[cid] != nullptr) {
    machineUnmapGuestMemory(machineVcpuMachine(vcpu), pipe.view[cid]);
    pipe.view[cid] = nullptr;
  }
  if (rc != 0) return rc;
  return result == kRefused ? XERR_NOTCONN : 0;
}

int guestPipeWaitInterrupt(MachineVcpu& vcpu, GuestPipe& pipe, int cid, int timeoutMs) {
  if (!validCid(cid)) return XERR_INVAL;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(pipe.mutex);
  for (;;) {
    // Counted, not flagged, so two interrupts that arrive before a wait satisfy two waits. This
    // comes before the deadline check: with a timeout of 0, an interrupt already counted is still
    // taken.
    if (pipe.pending[cid] > 0) {
      --pipe.pending[cid];
      return 0;
    }
    if (Clock::now() >= deadline) return XERR_TIMEDOUT;
    if (pipe.reading) {
      // The short wait lets this program check its deadline and take over the device when the
      // current reader leaves.
      pipe.cv.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    // Nobody takes the device interrupt right now: this program does, for every channel.
    pipe.reading = true;
    // The mutex is released while waiting on the device, so other programs can collect interrupts
    // already counted for them. The reading flag keeps a second one off the device meanwhile.
    lock.unlock();
    const int rc = guestWaitInterrupt(vcpu, pipe.pci, 10);
    uint32_t irqCid = kRefused;
    if (rc == 0) {
      irqCid = readU32(vcpu, pipe.control + kIrqCidOffset);
      // The acknowledgement carries the cid, so it is read first. A cid out of range is
      // acknowledged as well but counted for no channel.
      guestRegWrite32(vcpu, pipe.pci, kPipeRegIrqAck, irqCid);
    }
    lock.lock();
    pipe.reading = false;
    if (rc == 0 && irqCid < static_cast<uint32_t>(kGuestPipeChannels)) ++pipe.pending[irqCid];
    // Wakes the owner of the interrupt and also lets another waiter become the reader, since this
    // program may return on its next pass.
    pipe.cv.notify_all();
    if (rc == XERR_SHUTDOWN || rc == XERR_NODEV) return rc;
  }
}

int guestPipeWrite(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const void* data, uint32_t length,
                   std::vector<uint32_t>* chunks) {
  if (!validCid(cid) || pipe.aperture[cid] == 0) return XERR_INVAL;
  const uint32_t size = guestPipeApertureSize(cid);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t pos = 0; pos < length;) {
    // On a 0x40000-byte aperture, 600000 bytes go as 262144, 262144 and 75712. A length of 0
    // returns 0 without waiting for an interrupt.
    const uint32_t chunk = std::min(size, length - pos);
    // The aperture is filled after the interrupt, not before: until then the host has not asked
    // for the next chunk.
    if (const int rc = guestPipeWaitInterrupt(vcpu, pipe, cid); rc != 0) return rc;
    guestWriteMemory(vcpu, pipe.aperture[cid], bytes + pos, chunk);
    uint32_t result = kRefused;
    if (const int rc = guestPipeCommand(vcpu, pipe, cid, kCmdWrite, chunk, &result); rc != 0) return rc;
    if (result == kRefused) return XERR_CONNRESET;
    if (chunks) chunks->push_back(chunk);
    pos += chunk;
  }
  return 0;
}

int guestPipeRead(MachineVcpu& vcpu, GuestPipe& pipe, int cid, void* buffer, uint32_t length,
                  std::vector<uint32_t>* chunks) {
  if (!validCid(cid) || pipe.aperture[cid] == 0) return XERR_INVAL;
  const uint32_t size = guestPipeApertureSize(cid);
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint64_t lengthWord = entryAddress(pipe, cid) + 4;
  for (uint32_t got = 0; got < length;) {
    if (const int rc = guestPipeWaitInterrupt(vcpu, pipe, cid); rc != 0) return rc;
    uint32_t result = kRefused;
    // The command puts the pending value in the length word, and the poll below ends when the host
    // replaces it. A leftover length from an earlier command would otherwise pass for the answer.
    if (const int rc = guestPipeCommand(vcpu, pipe, cid, kCmdRead, kGuestPipeLengthPending, &result); rc != 0) return rc;
    if (result == kRefused) return XERR_CONNRESET;
    // The host copies the chunk into the aperture after our command and then writes its size.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGuestPipeTimeoutMs);
    uint32_t n;
    for (uint32_t spins = 1; (n = readU32(vcpu, lengthWord)) == kGuestPipeLengthPending; ++spins) {
      if (machineGuestPoweredOff(vcpu)) return XERR_SHUTDOWN;
      // The clock is read once in 64 polls to keep the polling quick.
      if (spins % 64 == 0) {
        if (Clock::now() >= deadline) return XERR_TIMEDOUT;
        std::this_thread::yield();
      }
    }
    if (n == 0) return XERR_CONNRESET;
    // Checked before the copy, so the caller's buffer cannot overflow. A chunk that goes past the
    // requested length is an error and is not split for a later read.
    if (n > size || n > length - got) {
      XLOG_W("guest pipe: cid %d: host sent %u bytes where %u were expected", cid, n, length - got);
      return XERR_MSGSIZE;
    }
    guestReadMemory(vcpu, pipe.aperture[cid], bytes + got, n);
    if (chunks) chunks->push_back(n);
    got += n;
  }
  return 0;
}

std::string guestPipeInfoText(const std::string& name, int pid, int tid, int version, bool sharedPage) {
  return name + " (pid " + std::to_string(pid) + ", tid " + std::to_string(tid) + ") " + std::to_string(version) + " " +
         (sharedPage ? "1" : "0");
}

int guestPipeHandshake(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const std::string& info, bool sharedPage) {
  if (!validCid(cid)) return XERR_INVAL;
  if (sharedPage && pipe.mapping != GuestPipeMapping::Registers) return XERR_NOSYS;
  char text[256] = {};
  // The text is cut at 255 bytes, so the fixed 256-byte message ends in a zero. Its last digit is
  // not compared with sharedPage; the caller passes the same choice to both.
  std::memcpy(text, info.data(), std::min(info.size(), sizeof text - 1));
  if (const int rc = guestPipeWrite(vcpu, pipe, cid, text, sizeof text); rc != 0) return rc;
  if (!sharedPage) return 0;
  // The host switches the channel, then interrupts: the header is ready from then on.
  if (const int rc = guestPipeWaitInterrupt(vcpu, pipe, cid); rc != 0) return rc;
  if (hostClosedChannel(vcpu, pipe, cid)) return XERR_CONNRESET;
  // The view stays mapped until guestPipeClose, and its presence is what lets guestHppWrite and
  // guestHppRead run on this cid.
  void* view = machineMapGuestMemory(machineVcpuMachine(vcpu), pipe.aperture[cid], guestPipeApertureSize(cid));
  if (view == nullptr) return XERR_FAULT;
  pipe.view[cid] = static_cast<uint8_t*>(view);
  return 0;
}

int guestHppWrite(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const void* data, uint32_t length) {
  if (!validCid(cid) || pipe.view[cid] == nullptr) return XERR_INVAL;
  uint8_t* view = pipe.view[cid];
  // Pages left after the two header pages: 62 for a 0x40000-byte aperture, 1022 for a
  // 0x400000-byte one.
  const uint32_t count = (guestPipeApertureSize(cid) - kHeaderSize) / kPageSize;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Only this writer moves the write index while it writes; the read index is looked at again only when
  // the pages known to be free ran out, as every look takes the header's cache line from the host.
  uint32_t written = h32(view, kOffWriteIndex).load(std::memory_order_acquire);
  uint32_t taken = h32(view, kOffReadIndex).load(std::memory_order_acquire);
  auto hostTookPages = [&] {
    taken = h32(view, kOffReadIndex).load(std::memory_order_acquire);
    // The difference is the number of pages the host has not taken yet; at 62 of 62 there is no
    // room.
    return written - taken < count;
  };
  for (uint32_t pos = 0; pos < length;) {
    if (written - taken >= count && !hostTookPages()) {
      // The ring is full. A host that sleeps takes nothing until it is woken; one that runs frees pages
      // within microseconds, sooner than an interrupt would reach this vCPU.
      if (const int rc = hppWakeHostIfSleeping(vcpu, pipe, cid); rc != 0) return rc;
      // The spin also ends at power-off, so the two outcomes are told apart afterwards.
      if (xtimeSpinFor(kXtimeSpinUs, [&] { return hostTookPages() || machineGuestPoweredOff(vcpu); })) {
        if (machineGuestPoweredOff(vcpu)) return XERR_SHUTDOWN;
        continue;
      }
      // Still full: ask the host for an interrupt once it has taken pages.
      hppLock(view);
      // Looked at again under the lock: pages taken since the spin ended would otherwise go
      // unnoticed, and the guest could sleep with room in the ring.
      const bool full = !hostTookPages();
      if (full) h8(view, kOffGuestStatus).store(kStatusTake, std::memory_order_release);
      const uint8_t host = h8(view, kOffHostStatus).load(std::memory_order_acquire);
      hppUnlock(view);
      if (!full) continue;
      // The host may have fallen asleep since the first wake; if both sides slept, neither would
      // move. The wake takes the lock itself, so it has to come after the unlock.
      if (host == kStatusTake)
        if (const int rc = hppWakeHostIfSleeping(vcpu, pipe, cid); rc != 0) return rc;
      if (const int rc = guestPipeWaitInterrupt(vcpu, pipe, cid); rc != 0) return rc;
      if (hostClosedChannel(vcpu, pipe, cid)) return XERR_CONNRESET;
      continue;
    }
    // A batch of pages, published together: the host copies them out while the next ones are written.
    const uint32_t pagesLeft = (length - pos + kPageSize - 1) / kPageSize;
    // The smallest of the free pages, 8, and the pages still needed. With 60 of 62 pages in flight
    // and 10000 bytes left, which need 3 pages, the batch is 2.
    const uint32_t batch = std::min({count - (written - taken), kWriteBatchPages, pagesLeft});
    for (uint32_t k = 0; k < batch;) {
      const uint32_t page = (written + k) % count;
      // A batch of 5 starting at page 60 of 62 is copied as 2 pages, then 3 from page 0.
      const uint32_t run = std::min(batch - k, count - page);  // pages side by side, up to the ring's end
      const uint32_t n = std::min(run * kPageSize, length - pos);
      std::memcpy(view + kHeaderSize + uint64_t{kPageSize} * page, bytes + pos, n);
      // Each page gets its own byte count: 5000 bytes over two pages give 4096 and 904. Relaxed
      // stores are enough, as the release store of the write index below publishes them.
      for (uint32_t i = 0; i < run; ++i)
        h32(view, kOffPageLengths + 4 * (page + i)).store(std::min(kPageSize, n - i * kPageSize), std::memory_order_relaxed);
      pos += n;
      k += run;
    }
    written += batch;
    // Must follow the data and the lengths; a host that sees the new index may read those pages at
    // once.
    h32(view, kOffWriteIndex).store(written, std::memory_order_release);
    // A host that went to sleep waiting for this message starts on it now, not when the ring is full.
    if (pos < length && h8(view, kOffHostStatus).load(std::memory_order_acquire) == kStatusTake)
      if (const int rc = hppWakeHostIfSleeping(vcpu, pipe, cid); rc != 0) return rc;
  }
  // Covers a host that still sleeps after the last batch, whether it waits to take pages or for
  // data.
  return hppWakeHostIfSleeping(vcpu, pipe, cid);
}

int guestHppRead(MachineVcpu& vcpu, GuestPipe& pipe, int cid, void* buffer, uint32_t length,
                 std::vector<GuestHppRun>* runs) {
  if (!validCid(cid) || pipe.view[cid] == nullptr) return XERR_INVAL;
  uint8_t* view = pipe.view[cid];
  const uint32_t count = (guestPipeApertureSize(cid) - kHeaderSize) / kPageSize;
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint32_t got = 0; got < length;) {
    for (int spins = 0; h8(view, kOffDataReady).load(std::memory_order_acquire) == 0;) {
      // Yielding now and then lets a host thread that shares this processor make the data.
      if (++spins < kSpins) {
        if (spins % kSpinsPerYield == 0) std::this_thread::yield();
        continue;
      }
      // Gives the next pass a full spin again after the interrupt, before the guest goes back to
      // sleep.
      spins = 0;
      hppLock(view);
      // The second look under the lock closes the gap between the last spin and the sleep: data
      // made ready in between ends the wait instead of being slept through.
      const bool idle = h8(view, kOffDataReady).load(std::memory_order_acquire) == 0;
      if (idle) h8(view, kOffGuestStatus).store(kStatusWaitData, std::memory_order_release);
      hppUnlock(view);
      if (!idle) break;
      if (const int rc = guestPipeWaitInterrupt(vcpu, pipe, cid); rc != 0) return rc;
      if (hostClosedChannel(vcpu, pipe, cid)) return XERR_CONNRESET;
    }
    // Here the write index is the host's page count. The clamp keeps the length lookup and the
    // copy inside the aperture whatever value the header holds; 0 counts as one page.
    const uint32_t pages = std::clamp<uint32_t>(h32(view, kOffWriteIndex).load(std::memory_order_acquire), 1, count);
    const uint32_t last = std::min(h32(view, kOffPageLengths + 4 * (pages - 1)).load(std::memory_order_acquire), kPageSize);
    // Pages before the last count as full: 3 pages with a last length of 100 make 8292 bytes.
    const uint32_t n = (pages - 1) * kPageSize + last;
    if (n > length - got) {
      XLOG_W("guest pipe: cid %d: host run of %u bytes where %u were expected", cid, n, length - got);
      return XERR_MSGSIZE;
    }
    // A run begins at page 0 and does not wrap, so one copy takes it whole.
    std::memcpy(bytes + got, view + kHeaderSize, n);
    got += n;
    // Our next message starts at page 0 again; the host must see that before it sees the run taken.
    hppLock(view);
    // Read in the same lock hold that gives the pages back, so it shows whether the host was
    // asleep at that moment and needs the wake below.
    const uint8_t host = h8(view, kOffHostStatus).load(std::memory_order_acquire);
    h32(view, kOffWriteIndex).store(0, std::memory_order_release);
    h8(view, kOffDataReady).store(0, std::memory_order_release);
    hppUnlock(view);
    if (runs) runs->push_back({n, host});
    if (host == kStatusWaitData || host == kStatusTake) {
      uint32_t result = 0;
      if (const int rc = guestPipeCommand(vcpu, pipe, cid, kCmdWake, kGuestPipeLengthPending, &result); rc != 0) return rc;
      if (result == kRefused) return XERR_CONNRESET;
    }
  }
  return 0;
}

int guestPipeSendScript(MachineVcpu& vcpu, GuestPipe& pipe, int cid, const std::string& script, int32_t* badLine,
                        uint32_t* linesRun) {
  // Checked before anything is sent, so a script that is too long leaves the channel as it was.
  if (script.size() > kRndMaxScriptBytes) return XERR_MSGSIZE;
  const RndRequest request{RND_OP_SCRIPT, static_cast<uint32_t>(script.size())};
  // Request and script share one buffer so that they travel as one write, with the script right
  // behind the header.
  std::vector<uint8_t> message(sizeof request + script.size());
  std::memcpy(message.data(), &request, sizeof request);
  std::memcpy(message.data() + sizeof request, script.data(), script.size());
  if (const int rc = guestPipeWrite(vcpu, pipe, cid, message.data(), static_cast<uint32_t>(message.size())); rc != 0)
    return rc;
  // The read returns once exactly 8 bytes came, in one chunk or more. On an error *badLine and
  // *linesRun keep their old values.
  uint32_t answer[2] = {};
  if (const int rc = guestPipeRead(vcpu, pipe, cid, answer, sizeof answer); rc != 0) return rc;
  if (badLine) *badLine = static_cast<int32_t>(answer[0]);
  if (linesRun) *linesRun = answer[1];
  return 0;
}
