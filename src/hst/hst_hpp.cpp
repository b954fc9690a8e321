// The shared-page pipe: on a channel whose client asked for it, the aperture becomes an 8 KiB header
// (spin lock, status bytes, data-ready flag, page indices and lengths) and a ring of 4 KiB pages.
// Both sides spin on the header for a while before they fall back to the interrupt and the command
// register, so a busy stream costs neither.
//
// Everything in the header is written by the guest too: values are loaded once, range-checked, and a
// guest that breaks the protocol loses its channel (never the process).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hst/hst.h"
#include "hst/hst_socket.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_HST;

namespace {

constexpr uint32_t kRecvBufferStep = 0x80000;
constexpr uint32_t kTakeUntil = 0x20000;       // take page runs in one pass until this much is buffered
constexpr uint32_t kTakeBatchPages = 16;       // the read index is published after at most this many pages
constexpr int kFlushSpins = 30000;
constexpr int kPeekSpins = 15000;
constexpr int kPeekLongSpins = 150000;
constexpr int kCloseSpins = 100000;
// A spinning renderer thread gives its processor away every this many checks: on a busy machine the
// guest's vCPU thread, whose move it waits for, may be waiting for that very processor (a message of
// 256 KiB and its answer took 60-65 us with two processors to share, 25-47 us with a yield every 256
// checks; with both threads on one processor a yield every 64 checks saved about 1 us more).
constexpr int kChecksPerYield = 64;

std::atomic_ref<uint8_t> hdr8(HstSocket& s, uint32_t offset) { return std::atomic_ref<uint8_t>(s.aperture[offset]); }
std::atomic_ref<uint32_t> hdr32(HstSocket& s, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(s.aperture + offset));
}
std::atomic_ref<uint32_t> pageLength(HstSocket& s, uint32_t page) { return hdr32(s, HPP_OFF_PAGE_LENGTHS + 4 * page); }

uint32_t capacity(const HstSocket& s) { return s.pageCount * kHppPageSize; }

// Takes the header lock: 0, or XERR_CONNRESET when the channel closed or the guest broke the lock.
int pipeLock(HstSocket& s) {
  std::atomic_ref<uint8_t> lock = hdr8(s, HPP_OFF_LOCK);
  for (uint32_t spins = 1;; ++spins) {
    const uint8_t old = lock.exchange(kHppLockHeld, std::memory_order_acq_rel);
    if (old == kHppLockFree) return 0;
    if (old != kHppLockHeld) {
      XLOG_E("%s(%d): Unexpected condition. lock old value 0x%x.\n", "hppPipeLock", 40, old);
      hstMarkBroken(s);
      return XERR_CONNRESET;
    }
    if (s.closed()) return XERR_CONNRESET;
    if (spins % 1024 == 0) std::this_thread::yield();
  }
}

void pipeUnlock(HstSocket& s) { hdr8(s, HPP_OFF_LOCK).exchange(kHppLockFree, std::memory_order_acq_rel); }

// A guest status of 2 while the host sends: the guest claims to wait for the host to take data that
// the host cannot take now.
int guestStatusBroken(HstSocket& s, int line, uint8_t status) {
  XLOG_E("%s(%d): Unexpected condition. guest status %u.\n", "hppFlush", line, status);
  hstMarkBroken(s);
  return XERR_CONNRESET;
}

// Interrupts the guest for a status change even when it still owes an answer to an earlier one.
int raiseFor(HstSocket& s) {
  s.interruptRaised = false;
  return hstRaiseInterruptAcked(s);
}

// Swaps the guest status `from` for `to` under the lock: the status that was there, or -1 when the
// lock could not be had.
int swapGuestStatus(HstSocket& s, uint8_t from, uint8_t to) {
  if (pipeLock(s) != 0) return -1;
  const uint8_t g = hdr8(s, HPP_OFF_GUEST_STATUS).load(std::memory_order_acquire);
  if (g == from) hdr8(s, HPP_OFF_GUEST_STATUS).store(to, std::memory_order_release);
  pipeUnlock(s);
  return g;
}

// A guest that waits for the host to take its pages (guest status 2) gets status 0 and an interrupt.
int answerGuestTake(HstSocket& s) {
  if (hdr8(s, HPP_OFF_GUEST_STATUS).load(std::memory_order_acquire) != HPP_STATUS_GUEST_TAKE) return 0;
  const int g = swapGuestStatus(s, HPP_STATUS_GUEST_TAKE, HPP_STATUS_IDLE);
  if (g < 0) return XERR_CONNRESET;
  return g == HPP_STATUS_GUEST_TAKE ? raiseFor(s) : 0;
}

void setHostStatus(HstSocket& s, uint8_t status) {
  if (pipeLock(s) != 0) return;
  hdr8(s, HPP_OFF_HOST_STATUS).store(status, std::memory_order_release);
  pipeUnlock(s);
}

void spinWhileEquals(const std::atomic<uint32_t>& value, uint32_t old) {
  for (int i = 0; i < kCloseSpins; ++i)
    if (value.load(std::memory_order_acquire) != old) return;
  while (value.load(std::memory_order_acquire) == old) xtimeSleepUs(1000);
}

// Room for `more` bytes after what is still unconsumed; consumed bytes make way first.
void recvReserve(HstSocket& s, uint32_t more) {
  const uint32_t unconsumed = s.recvAvailable - s.recvOffset;
  if (s.recvAvailable + static_cast<uint64_t>(more) <= s.recvBuffer.size()) return;
  if (s.recvOffset > 0) {
    std::memmove(s.recvBuffer.data(), s.recvBuffer.data() + s.recvOffset, unconsumed);
    s.recvOffset = 0;
    s.recvAvailable = unconsumed;
    if (s.recvAvailable + static_cast<uint64_t>(more) <= s.recvBuffer.size()) return;
  }
  const uint64_t need = static_cast<uint64_t>(s.recvAvailable) + more;
  s.recvBuffer.resize((need + kRecvBufferStep - 1) / kRecvBufferStep * kRecvBufferStep);
}

}  // namespace

void hppNegotiatePipeType(HstSocket& s) {
  char name[256] = {};
  int pid = 0, tid = 0, version = 0, flag = 0;
  if (std::sscanf(s.info, "%255s (pid %d, tid %d) %d %d", name, &pid, &tid, &version, &flag) < 5) {
    XLOG_W("HST socket info is %s. The hpp flag does not exist\n", s.info);
    return;
  }
  const size_t length = std::strlen(s.info);
  s.info[length - 2] = '\0';  // five fields were read, so the text has more than two characters
  if (flag == 0) return;
  s.pageData = s.aperture + kHppHeaderSize;
  s.pageCount = hppPageCount(s.apertureSize);
  s.recvBuffer.assign(kRecvBufferStep, 0);
  s.recvAvailable = 0;
  s.recvOffset = 0;
  s.readIndex = 0;
  s.sharedPage = true;
  std::memset(s.aperture, 0, kHppHeaderSize);
  hdr8(s, HPP_OFF_LOCK).store(kHppLockFree, std::memory_order_release);
  XLOG_I("Enable HPP for %s\n", name);
}

void* hppAlloc(HstSocket& s, int32_t length) {
  const uint64_t total = static_cast<uint64_t>(std::max(s.sendLength, 0)) + static_cast<uint64_t>(length);
  if (total > static_cast<uint64_t>(INT32_MAX)) return nullptr;
  uint8_t* p;
  if (total > capacity(s)) {
    if (s.sendBuffer.size() < total) {
      if (s.sendBuffer.capacity() < total) s.sendBuffer.reserve(std::max<uint64_t>(total, 2 * s.sendBuffer.capacity()));
      s.sendBuffer.resize(total);
    }
    // Bytes allocated so far still lie in the pages: the message continues in the send buffer.
    if (s.sendLength > 0 && static_cast<uint32_t>(s.sendLength) <= capacity(s))
      std::memcpy(s.sendBuffer.data(), s.pageData, static_cast<size_t>(s.sendLength));
    p = s.sendBuffer.data() + s.sendLength;
  } else {
    p = s.pageData + s.sendLength;  // small messages are built in the shared pages themselves
  }
  s.sendLength = static_cast<int32_t>(total);
  return p;
}

int hppFlush(HstSocket& s) {
  if (s.closed()) {
    s.sendLength = 0;
    return XERR_CONNRESET;
  }
  if (s.sendLength <= 0) return 0;
  const uint32_t cap = capacity(s);
  const uint32_t total = static_cast<uint32_t>(s.sendLength);
  s.sendLength = 0;  // whatever happens below, this message is done with
  s.readIndex = 0;
  hdr32(s, HPP_OFF_READ_INDEX).store(0, std::memory_order_release);
  hdr32(s, HPP_OFF_WRITE_INDEX).store(0, std::memory_order_release);

  for (uint32_t remaining = total; remaining > 0 && !s.closed();) {
    setHostStatus(s, HPP_STATUS_FILLING);
    uint32_t pages;
    uint8_t next;
    if (remaining > cap) {
      std::memcpy(s.pageData, s.sendBuffer.data() + (total - remaining), cap);
      pages = s.pageCount;
      pageLength(s, pages - 1).store(kHppPageSize, std::memory_order_relaxed);
      remaining -= cap;
      next = HPP_STATUS_WAIT_DATA;
    } else {
      if (total > cap) std::memcpy(s.pageData, s.sendBuffer.data() + (total - remaining), remaining);
      pages = (remaining + kHppPageSize - 1) / kHppPageSize;
      const uint32_t last = remaining % kHppPageSize;
      pageLength(s, pages - 1).store(last == 0 ? kHppPageSize : last, std::memory_order_relaxed);
      remaining = 0;
      next = HPP_STATUS_IDLE;
    }
    hdr32(s, HPP_OFF_WRITE_INDEX).store(pages, std::memory_order_release);

    if (pipeLock(s) != 0) return XERR_CONNRESET;
    hdr8(s, HPP_OFF_HOST_STATUS).store(next, std::memory_order_release);
    const uint8_t g = hdr8(s, HPP_OFF_GUEST_STATUS).load(std::memory_order_acquire);
    if (g == HPP_STATUS_WAIT_DATA) hdr8(s, HPP_OFF_GUEST_STATUS).store(HPP_STATUS_FILLING, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    hdr8(s, HPP_OFF_DATA_READY).store(1, std::memory_order_release);
    pipeUnlock(s);

    if (g == HPP_STATUS_WAIT_DATA) {
      if (const int rc = raiseFor(s); rc != 0) return rc;
    } else if (g == HPP_STATUS_GUEST_TAKE) {
      return guestStatusBroken(s, 387, g);
    }
    if (next == HPP_STATUS_WAIT_DATA) {
      // The guest answers with a command once it has taken this run; the pages are reused only when
      // it has really cleared data ready (a command left over from earlier must not overwrite them).
      while (hdr8(s, HPP_OFF_DATA_READY).load(std::memory_order_acquire) != 0)
        if (const int rc = hstWaitForGuest(s, kHstNoTimeout); rc != 0) return rc;
    }
  }

  // Wait for the guest to take the last run: spin first, then sleep until its command.
  for (int spins = 0; hdr8(s, HPP_OFF_DATA_READY).load(std::memory_order_acquire) != 0;) {
    if (s.closed()) return XERR_CONNRESET;
    if (spins < kFlushSpins) {
      if (++spins % kChecksPerYield == 0) std::this_thread::yield();
      if (hdr8(s, HPP_OFF_GUEST_STATUS).load(std::memory_order_acquire) == HPP_STATUS_WAIT_DATA) {
        const int g = swapGuestStatus(s, HPP_STATUS_WAIT_DATA, HPP_STATUS_FILLING);
        if (g < 0) return XERR_CONNRESET;
        if (g == HPP_STATUS_WAIT_DATA)
          if (const int rc = raiseFor(s); rc != 0) return rc;
      }
      continue;
    }
    if (pipeLock(s) != 0) return XERR_CONNRESET;
    // The guest clears data ready under the lock and then looks at the host status, so checking it
    // again here means it cannot miss that the host sleeps.
    if (hdr8(s, HPP_OFF_DATA_READY).load(std::memory_order_acquire) == 0) {
      pipeUnlock(s);
      break;
    }
    hdr8(s, HPP_OFF_HOST_STATUS).store(HPP_STATUS_GUEST_TAKE, std::memory_order_release);
    const uint8_t g = hdr8(s, HPP_OFF_GUEST_STATUS).load(std::memory_order_acquire);
    if (g == HPP_STATUS_WAIT_DATA) hdr8(s, HPP_OFF_GUEST_STATUS).store(HPP_STATUS_FILLING, std::memory_order_release);
    pipeUnlock(s);
    if (g == HPP_STATUS_WAIT_DATA) {
      if (const int rc = raiseFor(s); rc != 0) return rc;
    } else if (g == HPP_STATUS_GUEST_TAKE) {
      return guestStatusBroken(s, 421, g);
    }
    if (const int rc = hstWaitForGuest(s, kHstNoTimeout); rc != 0) return rc;
    setHostStatus(s, HPP_STATUS_IDLE);
  }
  s.longSpin = true;  // the guest's answer usually follows quickly
  return s.closed() ? XERR_CONNRESET : 0;
}

int hppPeek(HstSocket& s, int32_t length, void** data) {
  int budget = s.longSpin ? kPeekLongSpins : kPeekSpins;
  s.longSpin = false;
  if (const int rc = hppFlush(s); rc != 0) return rc;
  if (s.recvAvailable == s.recvOffset && s.recvAvailable > 0) {
    s.recvAvailable = 0;
    s.recvOffset = 0;
  }
  const uint32_t want = static_cast<uint32_t>(length);
  while (s.recvAvailable - s.recvOffset < want) {
    if (s.closed()) return XERR_CONNRESET;
    const uint32_t written = hdr32(s, HPP_OFF_WRITE_INDEX).load(std::memory_order_acquire);
    if (written != s.readIndex) {
      uint32_t inFlight = written - s.readIndex;
      if (inFlight > s.pageCount) {
        // More pages than the ring has: only a ring's worth can be real.
        XLOG_W("%s: cid %u: guest claims %u pages in flight; taking %u", __func__, s.cid, inFlight, s.pageCount);
        inFlight = s.pageCount;
      }
      // Only a full ring can have a guest waiting for room.
      const bool ringFull = inFlight == s.pageCount;
      while (inFlight > 0) {
        // Whole pages that lie side by side in the ring go out in one copy; a page the guest filled
        // only in part ends the run.
        const uint32_t page = s.readIndex % s.pageCount;
        const uint32_t most = std::min({inFlight, s.pageCount - page, kTakeBatchPages});
        uint32_t pages = 0, bytes = 0;
        while (pages < most) {
          const uint32_t used = std::min(pageLength(s, page + pages).load(std::memory_order_acquire), kHppPageSize);
          bytes += used;
          ++pages;
          if (used != kHppPageSize) break;
        }
        recvReserve(s, bytes);
        std::memcpy(s.recvBuffer.data() + s.recvAvailable, s.pageData + uint64_t{kHppPageSize} * page, bytes);
        s.recvAvailable += bytes;
        s.readIndex += pages;
        inFlight -= pages;
        hdr32(s, HPP_OFF_READ_INDEX).store(s.readIndex, std::memory_order_release);
        // A guest asleep on a full ring refills it while the rest is copied out.
        if (ringFull)
          if (const int rc = answerGuestTake(s); rc != 0) return rc;
        const uint32_t buffered = s.recvAvailable - s.recvOffset;
        if (buffered > kTakeUntil && buffered >= want) break;
      }
      budget = std::max(budget, kPeekSpins);  // the spin budget counts checks since the guest last moved
      continue;
    }
    if (budget > 0) {
      if (--budget % kChecksPerYield == 0) std::this_thread::yield();
      if (const int rc = answerGuestTake(s); rc != 0) return rc;
      continue;
    }
    if (pipeLock(s) != 0) return XERR_CONNRESET;
    const uint8_t g = hdr8(s, HPP_OFF_GUEST_STATUS).load(std::memory_order_acquire);
    // Pages the guest published before it looked at the host status: take them instead of sleeping.
    const bool pagesNow = hdr32(s, HPP_OFF_WRITE_INDEX).load(std::memory_order_acquire) != s.readIndex;
    if (!pagesNow && g != HPP_STATUS_WAIT_DATA)
      hdr8(s, HPP_OFF_HOST_STATUS).store(HPP_STATUS_GUEST_TAKE, std::memory_order_release);
    if (g == HPP_STATUS_GUEST_TAKE) hdr8(s, HPP_OFF_GUEST_STATUS).store(HPP_STATUS_IDLE, std::memory_order_release);
    pipeUnlock(s);
    if (g == HPP_STATUS_GUEST_TAKE)
      if (const int rc = raiseFor(s); rc != 0) return rc;
    if (pagesNow) continue;
    if (g == HPP_STATUS_WAIT_DATA) {
      // Both sides wait for data: only the guest can change that; do not burn the core meanwhile.
      std::this_thread::yield();
      continue;
    }
    if (const int rc = hstWaitForGuest(s, kHstNoTimeout); rc != 0) return rc;
    setHostStatus(s, HPP_STATUS_IDLE);
  }
  if (s.closed()) return XERR_CONNRESET;
  *data = s.recvBuffer.data() + s.recvOffset;
  return 0;
}

int hppRecv(HstSocket& s, int32_t length, void** data) {
  if (s.recvAvailable - s.recvOffset < static_cast<uint32_t>(length)) {
    void* ignored = nullptr;
    if (const int rc = hppPeek(s, length, &ignored); rc != 0) return rc;
  }
  if (s.closed()) return XERR_CONNRESET;
  *data = s.recvBuffer.data() + s.recvOffset;
  s.recvOffset += static_cast<uint32_t>(length);
  return 0;
}

void hppCloseGuest(HstSocket& s, bool wait) {
  // Until the renderer has closed too, it may still use the pages: the guest's close waits for it.
  if (wait && s.sharedPage.load(std::memory_order_acquire) && s.closeCount.load(std::memory_order_acquire) == 2)
    spinWhileEquals(s.closeCount, 2);
  s.closeCount.fetch_sub(1, std::memory_order_acq_rel);
}

void hppCloseHost(HstSocket& s) {
  const uint32_t now = s.closeCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // A guest that broke the protocol may never close: the renderer does not wait for it.
  if (now == 1 && s.sharedPage.load(std::memory_order_acquire) && !s.broken.load(std::memory_order_acquire))
    spinWhileEquals(s.closeCount, 1);
}
