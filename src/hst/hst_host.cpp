// The graphics-pipe device: register window, control page, apertures, the socket table, the one
// outstanding interrupt, and the basic pipe behind HstSocketHost.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Under the sanitizers copies go through the library, where they can be checked.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define HST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define HST_SANITIZED 1
#endif
#endif

#include "gr/gr.h"
#include "gr/gr_published.h"
#include "hst/hst.h"
#include "hst/hst_socket.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_HST;

namespace {

struct HstContext {
  int64_t deviceIndex = -1;
  VmmgrMachine* machine = nullptr;
  uint64_t region1Size = 0;
  uint64_t region2Size = 0;
  // Where a back end that maps regions 1 and 2 stores their host addresses.
  alignas(8) uint64_t region1Host = 0;
  alignas(8) uint64_t region2Host = 0;

  // The device mutex: interrupt busy and the control-page word naming the interrupt's cid.
  std::mutex mutex;
  std::condition_variable cv;
  bool interruptBusy = false;

  // Mappings: changed by register writes, region mapping and reset; read by every thread.
  std::mutex mapMutex;
  std::atomic<uint8_t*> control{nullptr};
  bool controlByRegister = false;
  std::array<std::atomic<uint8_t*>, kHstChannelCount> apertures{};
  std::array<bool, kHstChannelCount> apertureByRegister{};

  // The socket table: a renderer's close or a reset may retire an entry while a guest command on
  // another vCPU holds the socket, hence shared ownership.
  std::mutex tableMutex;
  std::array<std::shared_ptr<HstSocket>, kHstChannelCount> sockets;

  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> commands{0};
};

// Created before main and never freed: register callbacks and renderer threads may still arrive while
// the process ends.
HstContext& ctx() {
  static HstContext* c = new HstContext;
  return *c;
}

uint32_t loadU32(const uint8_t* p) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p))).load(std::memory_order_acquire); }
void storeU32(uint8_t* p, uint32_t v) { std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_release); }

std::shared_ptr<HstSocket> tableGet(HstContext& c, int cid) {
  std::lock_guard<std::mutex> lock(c.tableMutex);
  return c.sockets[cid];
}

// Retires the cid's entry only when it still names this socket.
void tableRemove(HstContext& c, const HstSocket& s) {
  std::lock_guard<std::mutex> lock(c.tableMutex);
  if (c.sockets[s.cid].get() == &s) c.sockets[s.cid].reset();
}

// Wakes a renderer thread that waits for the guest on this socket or for the device interrupt.
void socketWake(HstContext& c, HstSocket& s) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wake = true;
  }
  s.cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
  }
  c.cv.notify_all();
}

void statsRead(uint64_t* bytesSent, uint64_t* bytesReceived, uint64_t* commands) {
  HstContext& c = ctx();
  if (bytesSent) *bytesSent = c.bytesSent.load();
  if (bytesReceived) *bytesReceived = c.bytesReceived.load();
  if (commands) *commands = c.commands.exchange(0);
}

// ---- The basic pipe ----------------------------------------------------------------------------

// The basic pipe's aperture changes hands: the guest fills it before its write command and reads the
// host's answer after its read command until its next command; the host reads and writes it in
// between. So the host writes into the aperture only while it holds it, and its answer must not cover
// guest bytes it has yet to read (the start of the next message in the same chunk).

uint8_t* recvBase(HstSocket& s) { return s.recvFromCarry ? s.recvCarry.data() : s.aperture; }

// Chunks of this size or more do not fit a processor's own cache. A chunk the renderer's thread copies
// out of the aperture leaves the aperture's lines in that processor's caches, and the guest's vCPU must
// take every one of them back before its next chunk lands there: that made the guest's write of a
// 4 MiB chunk three to four times slower than a plain copy. So such a chunk is copied by the guest's
// command, on the processor that has just written it, straight to where the renderer's receive wants
// it (commandData), and a chunk the renderer's thread copies itself leaves none of its lines behind
// (dropCopiedLines). Smaller chunks stay in the caches close by and are left alone.
constexpr uint32_t kHstLargeChunkBytes = 0x100000;
constexpr uintptr_t kCacheLine = 64;

void dropCopiedLines(const uint8_t* data, uint32_t length) {
#if defined(__x86_64__)
  if (length < kHstLargeChunkBytes) return;
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + length;
  for (uintptr_t line = reinterpret_cast<uintptr_t>(data) & ~(kCacheLine - 1); line < end; line += kCacheLine)
    _mm_clflush(reinterpret_cast<const void*>(line));
  _mm_mfence();
#else
  (void)data;
  (void)length;
#endif
}

// The host is about to write [begin, end) of the aperture: unread guest bytes there move to the carry
// buffer first, and the next reads take them from there.
void keepUnreadGuestBytes(HstSocket& s, uint32_t begin, uint32_t end) {
  if (s.recvFromCarry || s.recvOffset >= s.recvAvailable) return;
  if (end <= s.recvOffset || begin >= s.recvAvailable) return;
  s.recvCarry.assign(s.aperture + s.recvOffset, s.aperture + s.recvAvailable);
  s.recvStagedAt = nullptr;
  s.recvAvailable -= s.recvOffset;
  s.recvOffset = 0;
  s.recvFromCarry = true;
}

// The guest answered the channel's interrupt with a command: the aperture is the host's again.
int waitForGuestTurn(HstSocket& s, uint64_t timeoutUs) {
  int rc = hstRaiseInterruptAcked(s);
  if (rc == 0) rc = hstWaitForGuest(s, timeoutUs);
  if (rc == 0) s.hostHoldsAperture = true;
  return rc;
}

// Hands count bytes at the aperture's start to the guest. The release store of the length word is
// what the guest waits for: every byte above is in place before it can see the count.
void handOver(HstSocket& s, uint32_t count) {
  if (s.lengthWord != nullptr) storeU32(reinterpret_cast<uint8_t*>(s.lengthWord), count);
  s.hostHoldsAperture = false;
}

int basicFlush(HstSocket& s) {
  if (s.sendLength > 0) {
    const uint32_t total = static_cast<uint32_t>(s.sendLength);
    for (uint32_t pos = 0; pos < total;) {
      const uint32_t chunk = std::min(s.apertureSize, total - pos);
      if (const int rc = waitForGuestTurn(s, kHstNoTimeout); rc != 0) {
        s.sendBuffer = {};
        s.sendLength = 0;
        return rc;
      }
      keepUnreadGuestBytes(s, 0, chunk);
      std::memcpy(s.aperture, s.sendBuffer.data() + pos, chunk);
      handOver(s, chunk);
      pos += chunk;
    }
    s.sendBuffer = {};
    s.sendLength = 0;
  }
  if (s.sendPending != 0) {
    const uint32_t pending = s.sendPending;
    const bool staged = s.sendStaged;
    s.sendPending = 0;
    s.sendStaged = false;
    if (const int rc = waitForGuestTurn(s, kHstNoTimeout); rc != 0) return rc;
    if (staged) {
      keepUnreadGuestBytes(s, 0, pending);
      std::memcpy(s.aperture, s.sendStage.data(), pending);
    }
    handOver(s, pending);
  }
  return 0;
}

// Copies a whole chunk on the guest's processor. There the destination's lines may be held by the
// renderer's processor (it read the message there); string moves store whole lines without taking them
// back first, where the library's copy took every line.
void copyWholeChunk(uint8_t* to, const uint8_t* from, size_t n) {
#if defined(__x86_64__) && !defined(HST_SANITIZED)
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
#else
  std::memcpy(to, from, n);
#endif
}

// Where the guest's next chunk may be copied by its command (null: nowhere): stageTo for a chunk of a
// message being gathered, else the spare buffer while large messages stream in.
struct StageTarget {
  uint8_t* to = nullptr;
  uint64_t capacity = 0;
};

StageTarget streamingTarget(HstSocket& s) {
  if (!s.recvStreaming || s.apertureSize < kHstLargeChunkBytes || s.recvSpare.size() < s.apertureSize) return {};
  return {s.recvSpare.data(), s.recvSpare.size()};
}

int basicPeekInto(HstSocket& s, int32_t length, void** data, uint64_t timeoutUs, StageTarget stage) {
  // The pointer handed out must show length bytes inside the aperture.
  if (length < 0 || static_cast<uint32_t>(length) > s.apertureSize) {
    XLOG_W("%s: cid %u: peek of %d bytes does not fit the aperture", __func__, s.cid, length);
    return XERR_INVAL;
  }
  int rc = basicFlush(s);
  if (rc != 0) return rc;
  if (s.recvAvailable - s.recvOffset < static_cast<uint32_t>(length)) {
    if (stage.to == nullptr) stage = streamingTarget(s);
    if (stage.to != nullptr) {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.stageTo = stage.to;
      s.stageCapacity = stage.capacity;
      s.staged = 0;
    }
    rc = waitForGuestTurn(s, timeoutUs);
    uint32_t staged;
    {
      // From here on no command writes into the renderer's buffers.
      std::lock_guard<std::mutex> lock(s.mutex);
      staged = s.staged;
      s.stageTo = nullptr;
      s.stageCapacity = 0;
      s.staged = 0;
      if (rc == 0) s.recvAvailable = s.guestLength;  // clamped to the aperture when the guest gave it
    }
    if (rc != 0) return rc;
    s.recvOffset = 0;
    s.recvFromCarry = false;
    s.recvStagedAt = staged != 0 && staged == s.recvAvailable ? stage.to : nullptr;
    if (s.recvAvailable < static_cast<uint32_t>(length)) XLOG_W("%s: Unexpected condition. Continuing.\n", "hstPeekTimed");
  }
  *data = recvBase(s) + s.recvOffset;
  return 0;
}

int basicPeek(HstSocket& s, int32_t length, void** data, uint64_t timeoutUs) {
  return basicPeekInto(s, length, data, timeoutUs, {});
}

int basicRecv(HstSocket& s, int32_t length, void** data) {
  const uint32_t n = static_cast<uint32_t>(length);
  const uint64_t end = s.recvOffset + static_cast<uint64_t>(n);
  if (s.recvFromCarry ? end <= s.recvAvailable : end <= s.apertureSize) {
    *data = recvBase(s) + s.recvOffset;
    s.recvOffset += n;
    s.recvStreaming = false;
    return 0;
  }
  // More than the rest of the aperture: gather the message chunk by chunk into the receive buffer.
  // When the guest's command copied the current chunk to the spare buffer already, the message lies
  // there from its offset in the chunk on, and the spare becomes the receive buffer.
  const uint64_t room = uint64_t{s.recvOffset} + n;  // the message and the chunk's bytes before it
  const bool streams = s.apertureSize >= kHstLargeChunkBytes;
  uint8_t* out;
  uint32_t copied = 0;
  if (streams && !s.recvFromCarry && s.recvStagedAt != nullptr && s.recvStagedAt == s.recvSpare.data() &&
      s.recvSpare.size() >= room) {
    std::swap(s.recvBuffer, s.recvSpare);
    out = s.recvBuffer.data() + s.recvOffset;
    copied = std::min(s.recvAvailable - s.recvOffset, n);
    s.recvOffset += copied;
  } else {
    // Room for the bytes before the message too: the next large message may start in its chunk where
    // this one did, and then it lands in either buffer.
    const uint64_t size = streams ? room : n;
    if (s.recvBuffer.size() < size) s.recvBuffer = HstBytes(size);
    if (streams && s.recvSpare.size() < size) s.recvSpare = HstBytes(size);
    out = s.recvBuffer.data();
  }
  s.recvStagedAt = nullptr;
  s.recvStreaming = streams;
  while (copied < n) {
    const uint32_t take = std::min(s.recvAvailable - s.recvOffset, n - copied);
    if (take > 0) {
      const uint8_t* from = recvBase(s) + s.recvOffset;
      std::memcpy(out + copied, from, take);
      if (!s.recvFromCarry) dropCopiedLines(from, take);
      s.recvOffset += take;
      copied += take;
      continue;
    }
    s.recvAvailable = 0;
    s.recvOffset = 0;
    void* ignored = nullptr;
    const StageTarget next = streams ? StageTarget{out + copied, n - copied} : StageTarget{};
    const int rc = basicPeekInto(s, static_cast<int32_t>(std::min(s.apertureSize, n - copied)), &ignored,
                                 kHstNoTimeout, next);
    if (rc != 0) return rc;
    if (next.to != nullptr && s.recvStagedAt == next.to) {
      // The guest's command copied the whole chunk there.
      copied += s.recvAvailable;
      s.recvOffset = s.recvAvailable;
      s.recvStagedAt = nullptr;
    }
  }
  *data = out;
  return 0;
}

void* basicAlloc(HstSocket& s, int32_t length) {
  const uint32_t n = static_cast<uint32_t>(length);
  if (n > s.apertureSize) {
    if (s.sendBuffer.size() < n) s.sendBuffer = HstBytes(n);
    s.sendLength = length;
    return s.sendBuffer.data();
  }
  if (s.sendPending + static_cast<uint64_t>(n) > s.apertureSize) {
    // The pending bytes and this allocation do not fit together: hand the pending ones over first
    // so that the pointer stays inside the aperture.
    XLOG_W("%s: cid %u: %u pending bytes and %u more exceed the aperture; flushing first", __func__, s.cid,
           s.sendPending, n);
    if (basicFlush(s) != 0) return nullptr;
  }
  // While the guest still reads the last answer the bytes wait aside; the flush copies them in once
  // the guest's next command has given the aperture back. Later allocations of the same hand-over
  // follow the first, so the pointers handed out stay valid until the flush.
  if (s.sendPending == 0) s.sendStaged = !s.hostHoldsAperture;
  if (s.sendStaged) {
    if (s.sendStage.size() < s.apertureSize) s.sendStage.resize(s.apertureSize);
    uint8_t* p = s.sendStage.data() + s.sendPending;
    s.sendPending += n;
    return p;
  }
  keepUnreadGuestBytes(s, s.sendPending, s.sendPending + n);
  uint8_t* p = s.aperture + s.sendPending;
  s.sendPending += n;
  return p;
}

// The object the renderer holds; one per open channel, ended by close().
class HstSocketHostImpl final : public HstSocketHost {
 public:
  explicit HstSocketHostImpl(std::shared_ptr<HstSocket> socket) : s_(std::move(socket)) {}
  ~HstSocketHostImpl() = default;

  int recv(int32_t length, void** data) override {
    if (length < 0) return XERR_INVAL;
    ctx().bytesReceived += static_cast<uint64_t>(length);
    if (s_->sharedPage) return hppRecv(*s_, length, data);
    return basicRecv(*s_, length, data);
  }
  int peek(int32_t length, void** data) override { return peekTimed(length, data, kHstNoTimeout); }
  int peekTimed(int32_t length, void** data, uint64_t timeoutUs) override {
    if (length < 0) return XERR_INVAL;
    if (s_->sharedPage) return hppPeek(*s_, length, data);
    return basicPeek(*s_, length, data, timeoutUs);
  }
  int allocCopy(const void* data, uint64_t length) override {
    if (length > static_cast<uint64_t>(INT32_MAX)) return -1;
    void* p = alloc(static_cast<int32_t>(length));
    if (p == nullptr) return -1;
    std::memcpy(p, data, length);
    return 0;
  }
  int recvCopy(void* destination, uint64_t length) override {
    if (length > static_cast<uint64_t>(INT32_MAX)) return XERR_INVAL;
    void* p = nullptr;
    const int rc = recv(static_cast<int32_t>(length), &p);
    if (rc == 0) std::memcpy(destination, p, length);
    return rc;
  }
  int flush() override { return s_->sharedPage ? hppFlush(*s_) : basicFlush(*s_); }
  void* alloc(int32_t length) override {
    if (length < 0) return nullptr;
    ctx().bytesSent += static_cast<uint64_t>(length);
    return s_->sharedPage ? hppAlloc(*s_, length) : basicAlloc(*s_, length);
  }
  void close() override;
  void freeRecvBuffer() override {
    if (s_->sharedPage) return;
    s_->recvBuffer = {};
    s_->recvSpare = {};
    s_->recvStagedAt = nullptr;
    s_->recvStreaming = false;
  }
  void freeSendBuffer() override {
    // A message whose bytes lived in the buffer is gone with it; shared-page bytes in the pages stay.
    const bool inPages = s_->sharedPage && s_->sendLength >= 0 &&
                         static_cast<uint64_t>(s_->sendLength) <= uint64_t{s_->pageCount} * kHppPageSize;
    if (!inPages) s_->sendLength = 0;
    s_->sendBuffer = {};
  }
  int handshake() override;
  const char* info() override { return s_->info; }
  void stats(uint64_t* bytesSent, uint64_t* bytesReceived, uint64_t* commands) override {
    statsRead(bytesSent, bytesReceived, commands);
  }

 private:
  std::shared_ptr<HstSocket> s_;
};

int HstSocketHostImpl::handshake() {
  void* ignored = nullptr;
  int rc = peek(8, &ignored);
  if (rc != 0) return rc;
  rc = recvCopy(s_->info, sizeof s_->info);
  s_->info[sizeof s_->info - 1] = '\0';  // the guest's text is used as a C string from here on
  if (rc != 0) return rc;
  hppNegotiatePipeType(*s_);
  if (s_->sharedPage) hstRaiseInterruptAcked(*s_);
  return rc;
}

void HstSocketHostImpl::close() {
  HstContext& c = ctx();
  HstSocket& s = *s_;
  s.hostClosed.store(true, std::memory_order_release);
  // A shared-page channel stays in the table until the guest's close has met ours; a basic one is
  // retired now, so that any later guest command on the cid is refused.
  if (!s.sharedPage || s.broken.load()) tableRemove(c, s);
  if (!s.guestClosed.load(std::memory_order_acquire)) {
    if (uint8_t* control = c.control.load(std::memory_order_acquire)) storeU32(control + 16 * s.cid + 4, 0);
    // The guest must hear about the close even when it still owes an answer to an earlier interrupt.
    s.interruptRaised = false;
    hstRaiseInterruptAcked(s);
  }
  s.recvBuffer = {};
  s.sendBuffer = {};
  s.recvCarry = {};
  s.recvSpare = {};
  s.sendStage = {};
  hppCloseHost(s);
  XLOG_D("%s: cid %u closed by the renderer", __func__, s.cid);
  delete this;
}

// ---- Register commands -----------------------------------------------------------------------------

bool rendererWaitReady() {
  const int64_t deadline = xtimeSteadyUs() + kHstReadyTimeoutUs;
  for (;;) {
    // The guest may ask before the main thread has loaded the renderer library and filled the table.
    GrApi* api = grGetApi();
    if (grApiPublished() && api->isReady != nullptr && api->isReady()) return true;
    if (xtimeSteadyUs() >= deadline) return false;
    xtimeSleepUs(std::min<int64_t>(1000000, deadline - xtimeSteadyUs()));
  }
}

uint32_t commandOpen(HstContext& c, int cid) {
  uint8_t* aperture = c.apertures[cid].load(std::memory_order_acquire);
  if (aperture == nullptr) {
    XLOG_W("%s: cid %d has no aperture; open refused", __func__, cid);
    return kHstResultRefused;
  }
  if (tableGet(c, cid)) {
    XLOG_W("%s: cid %d is open already; open refused", __func__, cid);
    return kHstResultRefused;
  }
  if (!rendererWaitReady()) {
    XLOG_E("%s: the renderer did not become ready within %lld s; open of cid %d refused", __func__,
           static_cast<long long>(kHstReadyTimeoutUs / 1000000), cid);
    return kHstResultRefused;
  }
  auto socket = std::make_shared<HstSocket>();
  socket->cid = static_cast<uint32_t>(cid);
  socket->aperture = aperture;
  socket->apertureSize = hstApertureSize(cid);
  auto* host = new HstSocketHostImpl(socket);
  GrApi* api = grGetApi();
  const int rc = api->registerSocketHost != nullptr ? api->registerSocketHost(host) : -1;
  if (rc != 0) {
    XLOG_W("%s: the renderer refused cid %d: %d", __func__, cid, rc);
    delete host;
    return kHstResultRefused;
  }
  std::lock_guard<std::mutex> lock(c.tableMutex);
  c.sockets[cid] = std::move(socket);
  return 0;
}

uint32_t commandClose(HstContext& c, int cid) {
  std::shared_ptr<HstSocket> s;
  {
    std::lock_guard<std::mutex> lock(c.tableMutex);
    s = std::move(c.sockets[cid]);
  }
  if (!s) return kHstResultRefused;
  s->guestClosed.store(true, std::memory_order_release);
  socketWake(c, *s);
  hppCloseGuest(*s, true);
  return 0;
}

uint32_t commandData(HstContext& c, int cid, uint8_t* entry) {
  std::shared_ptr<HstSocket> s = tableGet(c, cid);
  if (!s || s->hostClosed.load(std::memory_order_acquire) || s->broken.load(std::memory_order_acquire)) {
    XLOG_D("%s: cid %d has no open channel", __func__, cid);
    return kHstResultRefused;
  }
  const uint32_t given = loadU32(entry + 4);
  uint32_t length = given;
  if (length > s->apertureSize) {
    XLOG_D("%s: cid %d: length %u clamped to the aperture", __func__, cid, length);
    length = s->apertureSize;
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    // A whole large chunk that the renderer's thread waits for: copied here, where its lines are.
    if (s->stageTo != nullptr && given == s->apertureSize && given <= s->stageCapacity) {
      copyWholeChunk(s->stageTo, s->aperture, given);
      s->staged = given;
      s->stageTo = nullptr;
    }
    s->guestLength = length;
    s->lengthWord = reinterpret_cast<uint32_t*>(entry + 4);
    s->wake = true;
  }
  s->cv.notify_all();
  return 0;
}

int writeCommand(HstContext& c, uint64_t value) {
  if (value >= static_cast<uint64_t>(kHstChannelCount)) {
    XLOG_W("%s: cid %llu out of range", __func__, static_cast<unsigned long long>(value));
    return XERR_INVAL;
  }
  const int cid = static_cast<int>(value);
  uint8_t* control = c.control.load(std::memory_order_acquire);
  if (control == nullptr) {
    XLOG_W("%s: command for cid %d without a control page", __func__, cid);
    return XERR_INVAL;
  }
  uint8_t* entry = control + 16 * cid;
  const uint32_t command = loadU32(entry);
  XLOG_D("%s: cid %d, control %p, cmd %d, len %d", __func__, cid, static_cast<void*>(entry), static_cast<int>(command),
         static_cast<int>(loadU32(entry + 4)));
  ++c.commands;
  uint32_t result;
  switch (command) {
    case HST_CMD_DATA:
    case HST_CMD_DATA_4:
    case HST_CMD_DATA_6:
      result = commandData(c, cid, entry);
      break;
    case HST_CMD_OPEN:
      result = commandOpen(c, cid);
      storeU32(entry + 8, result);
      return result == 0 ? 0 : XERR_INVAL;
    case HST_CMD_CLOSE:
      result = commandClose(c, cid);
      break;
    default:
      XLOG_E("%s: Unknown command %d for cid %d", __func__, static_cast<int>(command), cid);
      return 0;
  }
  storeU32(entry + 8, result);
  return 0;
}

int writeControlAddress(HstContext& c, uint64_t address) {
  if (!c.machine) return XERR_INVAL;
  std::lock_guard<std::mutex> lock(c.mapMutex);
  void* host = c.machine->createGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), address, kHstControlPageSize);
  if (host == nullptr) {
    XLOG_W("%s: control page at 0x%llx cannot be mapped", __func__, static_cast<unsigned long long>(address));
    return XERR_INVAL;
  }
  uint8_t* old = c.control.exchange(nullptr);
  if (old != nullptr && c.controlByRegister) c.machine->destroyGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), old);
  std::memset(host, 0xFF, kHstControlPageSize);
  c.controlByRegister = true;
  c.control.store(static_cast<uint8_t*>(host), std::memory_order_release);
  XLOGF_D("Control Address {}", host);
  return 0;
}

int writeAperture(HstContext& c, uint64_t address, bool big) {
  uint8_t* control = c.control.load(std::memory_order_acquire);
  if (control == nullptr || !c.machine) {
    XLOG_W("%s: aperture register without a control page", __func__);
    return XERR_INVAL;
  }
  const uint32_t cid = loadU32(control);
  const bool valid = big ? (cid >= static_cast<uint32_t>(kHstSmallChannelCount) && cid < static_cast<uint32_t>(kHstChannelCount))
                         : cid < static_cast<uint32_t>(kHstSmallChannelCount);
  if (!valid) {
    XLOG_W("%s: cid %u is not a %s channel", __func__, cid, big ? "big" : "small");
    return XERR_INVAL;
  }
  if (tableGet(c, static_cast<int>(cid))) {
    XLOG_W("%s: cid %u is open; its aperture stays", __func__, cid);
    return XERR_INVAL;
  }
  const uint32_t size = hstApertureSize(static_cast<int>(cid));
  std::lock_guard<std::mutex> lock(c.mapMutex);
  void* host = c.machine->createGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), address, size);
  if (host == nullptr) {
    XLOG_W("%s: aperture of cid %u at 0x%llx cannot be mapped", __func__, cid, static_cast<unsigned long long>(address));
    return XERR_INVAL;
  }
  uint8_t* old = c.apertures[cid].exchange(static_cast<uint8_t*>(host));
  if (old != nullptr && c.apertureByRegister[cid])
    c.machine->destroyGuestMemoryAperture(static_cast<uint64_t>(c.deviceIndex), old);
  c.apertureByRegister[cid] = true;
  if (big)
    XLOGF_D("{}: Creating Big size aperture for cid {}, Aperture address {}", __func__, cid, host);
  else
    XLOGF_D("{}: Creating Small size aperture for cid {}, Aperture address {}", __func__, cid, host);
  storeU32(control, kHstControlNone);
  return 0;
}

}  // namespace

// ---- Services of the shared-page pipe ------------------------------------------------------------

int hstRaiseInterruptAcked(HstSocket& s) {
  if (s.closed()) return XERR_CONNRESET;
  if (s.interruptRaised) return 0;
  XLOG_D("%s: %d: Raising interrupt for cid %d", __func__, __LINE__, static_cast<int>(s.cid));
  HstContext& c = ctx();
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    // One interrupt for the whole device: wait for the guest's acknowledgement of the previous one,
    // unless this channel closes meanwhile.
    c.cv.wait(lock, [&] { return !c.interruptBusy || s.closed(); });
    if (s.closed()) return XERR_CONNRESET;
    if (uint8_t* control = c.control.load(std::memory_order_acquire)) storeU32(control + kHstControlIrqCidOffset, s.cid);
    if (c.machine) c.machine->raiseInterrupt(static_cast<uint64_t>(c.deviceIndex), 1);
    c.interruptBusy = true;
  }
  s.interruptRaised = true;
  return 0;
}

int hstWaitForGuest(HstSocket& s, uint64_t timeoutUs) {
  if (s.closed()) return XERR_CONNRESET;
  // The guest's next command often follows within microseconds (a message's next load): look for it a
  // while before sleeping, as a sleeping thread's wake-up costs more than that.
  if (timeoutUs != 0) xtimeSpinFor(kXtimeSpinUs, [&] { return s.wake.load(std::memory_order_acquire) || s.closed(); });
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (timeoutUs != kHstNoTimeout) {
      const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(timeoutUs, uint64_t{1} << 52));
      const int64_t deadline = xtimeSteadyUs() + limit;
      while (!s.wake) {
        if (xtimeSteadyUs() >= deadline) return XERR_TIMEDOUT;
        xtimeWaitUntil(s.cv, lock, deadline);
      }
    } else {
      s.cv.wait(lock, [&] { return s.wake.load(); });
    }
    s.wake = false;
  }
  s.interruptRaised = false;
  return s.closed() ? XERR_CONNRESET : 0;
}

void hstMarkBroken(HstSocket& s) {
  s.broken.store(true, std::memory_order_release);
  socketWake(ctx(), s);
}

// ---- Device side ----------------------------------------------------------------------------------

int hstLibInit(VmmgrMachine* machine) {
  HstContext& c = ctx();
  if (machine == nullptr) return XERR_INVAL;
  // A machine of an earlier run is gone with its mappings: forget them without releasing.
  c.machine = nullptr;
  hstPciReset();
  c.region1Size = kHstRegion1Size;
  c.region2Size = kHstRegion2Size;
  c.region1Host = 0;
  c.region2Host = 0;
  c.bytesSent = 0;
  c.bytesReceived = 0;
  c.commands = 0;
  c.machine = machine;

  VmmgrDevice device = vmmgrMakePciDevice("lkvpgaipc", "Larkvale HST Device", kHstPciId, kHstRegWindowSize,
                                          hstPciRead, hstPciWrite, hstPciReset);
  vmmgrAddSharedRegion(device, c.region1Size, &c.region1Host, hstSetShmemAddress);
  vmmgrAddSharedRegion(device, c.region2Size, &c.region2Host, hstSetShmemAddress);
  c.deviceIndex = vmmgrAppendDevice(*machine, std::move(device));
  return 0;
}

int hstPciRead(int64_t offset, void* value, uint32_t size) {
  XLOG_W("%s: Unexpected read. Offset %lld, pVal %p, size %u", __func__, static_cast<long long>(offset), value, size);
  return XERR_INVAL;
}

int hstPciWrite(int64_t offset, const void* value, uint32_t size) {
  XLOG_D("%s: offset %lld, pVal %p, size %u", __func__, static_cast<long long>(offset), value, size);
  HstContext& c = ctx();
  if (value == nullptr || (size != 1 && size != 2 && size != 4 && size != 8)) {
    XLOG_W("%s: write of %u bytes at %lld refused", __func__, size, static_cast<long long>(offset));
    return XERR_INVAL;
  }
  uint64_t v = 0;
  std::memcpy(&v, value, size);  // little-endian host
  switch (offset) {
    case HST_REG_COMMAND:
      return writeCommand(c, v & 0xFFFFFFFFull);
    case HST_REG_CONTROL_ADDR:
      return writeControlAddress(c, v);
    case HST_REG_IRQ_ACK: {
      XLOG_D("%s: Interrupt acknowledged for cid %d", __func__, static_cast<int>(v));
      {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.machine) c.machine->raiseInterrupt(static_cast<uint64_t>(c.deviceIndex), 0);
        c.interruptBusy = false;
      }
      c.cv.notify_all();
      return 0;
    }
    case HST_REG_SMALL_APERTURE:
      return writeAperture(c, v, false);
    case HST_REG_BIG_APERTURE:
      return writeAperture(c, v, true);
    default:
      XLOG_E("%s: Cannot write IOMEM. Unknown offset %ld", __func__, static_cast<long>(offset));
      return 0;
  }
}

void hstPciReset() {
  HstContext& c = ctx();
  // Every open channel ends: its renderer thread returns XERR_CONNRESET and closes it, and the close
  // rendezvous does not wait for a guest that is gone.
  std::array<std::shared_ptr<HstSocket>, kHstChannelCount> open;
  {
    std::lock_guard<std::mutex> lock(c.tableMutex);
    open.swap(c.sockets);
  }
  for (auto& s : open) {
    if (!s) continue;
    s->guestClosed.store(true, std::memory_order_release);
    socketWake(c, *s);
    hppCloseGuest(*s, false);
  }
  {
    std::lock_guard<std::mutex> lock(c.mapMutex);
    const uint64_t index = static_cast<uint64_t>(c.deviceIndex);
    uint8_t* control = c.control.exchange(nullptr);
    if (control != nullptr && c.controlByRegister && c.machine) c.machine->destroyGuestMemoryAperture(index, control);
    c.controlByRegister = false;
    for (int cid = 0; cid < kHstChannelCount; ++cid) {
      uint8_t* aperture = c.apertures[cid].exchange(nullptr);
      if (aperture != nullptr && c.apertureByRegister[cid] && c.machine) c.machine->destroyGuestMemoryAperture(index, aperture);
      c.apertureByRegister[cid] = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.interruptBusy = false;
  }
  c.cv.notify_all();
}

void hstSetShmemAddress(int region, uint64_t* hostAddress) {
  HstContext& c = ctx();
  if (hostAddress == nullptr || *hostAddress == 0) return;
  uint8_t* base = reinterpret_cast<uint8_t*>(*hostAddress);
  std::lock_guard<std::mutex> lock(c.mapMutex);
  if (region == 1) {
    c.control.store(base, std::memory_order_release);
    c.controlByRegister = false;
    XLOGF_D("{}: Control area mapped at {}", __func__, static_cast<void*>(base));
    for (int i = 0; i < kHstSmallChannelCount; ++i) {
      const uint64_t offset = uint64_t{kHstSmallApertureSize} * static_cast<uint64_t>(i + 1);
      // The region is one aperture short of the layout: the last small cid has no room in it.
      if (offset + kHstSmallApertureSize > c.region1Size) {
        XLOGF_D("{}: Small Slot [{}] does not fit the region and stays unused", __func__, i);
        continue;
      }
      c.apertures[i].store(base + offset, std::memory_order_release);
      c.apertureByRegister[i] = false;
      XLOGF_D("{}: Small Slot [{}], mapped at {}", __func__, i, static_cast<void*>(base + offset));
    }
  } else if (region == 2) {
    for (int i = 0; i < kHstChannelCount - kHstSmallChannelCount; ++i) {
      const uint64_t offset = uint64_t{kHstBigApertureSize} * static_cast<uint64_t>(i);
      if (offset + kHstBigApertureSize > c.region2Size) continue;
      c.apertures[kHstSmallChannelCount + i].store(base + offset, std::memory_order_release);
      c.apertureByRegister[kHstSmallChannelCount + i] = false;
      XLOGF_D("{}: Big Slot [{}], mapped at {}", __func__, i, static_cast<void*>(base + offset));
    }
  }
}

bool hstIsChannelOpen(int cid) {
  if (cid < 0 || cid >= kHstChannelCount) return false;
  return static_cast<bool>(tableGet(ctx(), cid));
}
