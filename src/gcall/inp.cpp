// The guest input channel: fixed-layout messages in the "inp" channel's reply buffer. Writes no log
// lines: senders run for every key and touch frame.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "gcall/gcall.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

namespace {

std::atomic<int> gInpCid{-1};

void putU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// One message as the reply buffer takes it.
struct InpMessage {
  uint8_t bytes[kInpTextSize];
  uint32_t length = 0;
  // What the message is about (a key's or a gamepad control's identity; 0 for none) and whether it
  // lets go of it: a release is never dropped (a lost key-up leaves the key held in the game).
  uint64_t subject = 0;
  bool release = false;
};

// Messages the guest did not take in time wait here, oldest first, and one thread hands them over in
// order: a sender never waits for a stalled guest more than kVmsgInputWaitMs (senders hold the
// input-mapping lock), and no message overtakes one kept before it. At most kMaxKept wait; beyond
// that a new message is dropped unless it is a release, and a release whose subject already waits
// released is not kept twice, so releases are bounded by the subjects there are. A guest that
// disconnects or resets takes none of them: they are dropped.
constexpr size_t kMaxKept = 256;

struct InpOutbox {
  std::mutex mutex;  // held by a sender while its message waits for the guest (up to kVmsgInputWaitMs)
  std::condition_variable kept;
  std::deque<InpMessage> queue;
  bool handing = false;  // the thread holds the front message, out of the queue, while it waits
  bool threadStarted = false;
};

InpOutbox& outbox() {
  static InpOutbox* o = new InpOutbox;  // its thread runs until the process ends
  return *o;
}

// The guest did not release the previous message in time (inpHandOver; never returned to callers).
constexpr int kInpNotReleased = -2;

// Hands one message to the guest: 0; kInpNotReleased or XERR_TIMEDOUT when the guest did not release
// the previous message or acknowledge the previous interrupt within waitMs (it may be sent again); -1
// when it cannot be sent (not connected, reset).
int inpHandOver(const InpMessage& m, int waitMs) {
  const int cid = gInpCid.load(std::memory_order_acquire);
  int error = 0;
  uint8_t* buffer = vmsgGetSendBuffer(cid, m.length, waitMs, &error);
  if (!buffer) return error == XERR_TIMEDOUT ? kInpNotReleased : -1;
  std::memcpy(buffer, m.bytes, m.length);
  const int rc = vmsgSendBuffer(cid, waitMs);
  return rc == 0 || rc == XERR_TIMEDOUT ? rc : -1;
}

bool inpMayRetry(int rc) { return rc == kInpNotReleased || rc == XERR_TIMEDOUT; }

void inpOutboxLoop() {
  xthrSetName("inp-outbox");
  InpOutbox& o = outbox();
  std::unique_lock<std::mutex> lock(o.mutex);
  for (;;) {
    o.kept.wait(lock, [&] { return !o.queue.empty(); });
    InpMessage m = o.queue.front();
    o.queue.pop_front();
    o.handing = true;
    lock.unlock();
    // No input-mapping lock is held here: the guest gets the whole bound of a guest wait.
    const int rc = inpHandOver(m, kVmsgWaitMs);
    lock.lock();
    o.handing = false;
    if (inpMayRetry(rc)) o.queue.push_front(m);
    else if (rc != 0) o.queue.clear();  // disconnected or reset: nothing is left to take them
  }
}

// Keeps `m` behind the messages kept before it (outbox mutex held); false when it is dropped.
bool inpKeep(InpOutbox& o, const InpMessage& m, bool firstOfSubject) {
  if (o.queue.size() + (o.handing ? 1 : 0) >= kMaxKept) {
    if (!m.release) return false;
    // A release of a subject whose last kept message already releases it adds nothing.
    if (firstOfSubject) {
      for (auto it = o.queue.rbegin(); it != o.queue.rend(); ++it) {
        if (it->subject != m.subject) continue;
        if (it->release) return false;
        break;
      }
    }
  }
  o.queue.push_back(m);
  if (!o.threadStarted) {
    o.threadStarted = true;
    std::thread(inpOutboxLoop).detach();
  }
  o.kept.notify_one();
  return true;
}

// Sends one message, or keeps it (keep: a message that may wait for the guest) to be sent in order
// once the guest takes messages again. 0 when sent or kept; -1 when the channel is not connected, when
// a message that is not kept finds the guest still taking kept ones or is not released in time, and
// when a message is dropped; XERR_TIMEDOUT when a message that is not kept found the previous
// interrupt unacknowledged.
int inpSend(const InpMessage& m, bool keep, bool firstOfSubject = true) {
  InpOutbox& o = outbox();
  std::lock_guard<std::mutex> lock(o.mutex);
  if (gInpCid.load(std::memory_order_acquire) < 0) return -1;
  if (!o.queue.empty() || o.handing) return keep && inpKeep(o, m, firstOfSubject) ? 0 : -1;
  const int rc = inpHandOver(m, kVmsgInputWaitMs);
  if (inpMayRetry(rc) && keep) return inpKeep(o, m, firstOfSubject) ? 0 : -1;
  return rc == kInpNotReleased ? -1 : rc;
}

// A message of `length` bytes filled by fill().
template <typename Fill>
InpMessage inpMessage(uint32_t length, Fill fill, uint64_t subject = 0, bool release = false) {
  InpMessage m;
  m.length = length;
  std::memset(m.bytes, 0, sizeof m.bytes);
  fill(m.bytes);
  m.subject = subject;
  m.release = release;
  return m;
}

void inpDropKept() {
  InpOutbox& o = outbox();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.queue.clear();
}

}  // namespace

void inpInit() { vmsgRegisterService(vmsgTag("inp"), 1, 0, 4096, inpSetChannelId, nullptr, inpDropKept); }

void inpSetChannelId(int cid) {
  // A guest that connects afresh starts with no input of the one before.
  inpDropKept();
  gInpCid.store(cid, std::memory_order_release);
}

int inpSendScancode(uint32_t scancode, bool pressed) {
  // The release bit goes on the whole code before it is split, so only the lowest byte carries it.
  const uint32_t code = pressed ? scancode : (scancode | 0x80);
  const uint64_t subject = (uint64_t{1} << 40) | scancode;
  bool first = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = static_cast<uint8_t>((code >> shift) & 0xFF);
    if (!byte) continue;
    const InpMessage m = inpMessage(kInpScancodeSize, [byte](uint8_t* b) {
      putU32(b, INP_MSG_SCANCODE);
      b[4] = byte;
    }, subject, !pressed);
    const int err = inpSend(m, true, first);
    if (err) return err;
    first = false;
  }
  return 0;
}

int inpSendText(const std::string& text) {
  if (text.size() > kInpMaxTextBytes) return XERR_OVERFLOW;
  const InpMessage m = inpMessage(kInpTextSize, [&text](uint8_t* b) {
    putU32(b, INP_MSG_TEXT);
    putU32(b + 4, static_cast<uint32_t>(text.size()));
    std::memcpy(b + 8, text.data(), text.size());
  });
  return inpSend(m, true);
}

int inpSendTouchFrame(const uint32_t points[32]) {
  // Never kept: the frame is the whole touch state, which its sender sends again until the guest takes
  // it (a kept frame would be stale by then).
  const InpMessage m = inpMessage(kInpTouchFrameSize, [points](uint8_t* b) {
    putU32(b, INP_MSG_TOUCH_FRAME);
    std::memcpy(b + 4, points, 32 * sizeof(uint32_t));
  });
  return inpSend(m, false);
}

int inpSendGamepadEvent(uint32_t kind, uint32_t code, int32_t value, uint32_t gamepadIndex) {
  // A button let go or an axis back at rest releases its control.
  const uint64_t subject = (uint64_t{2} << 56) | (uint64_t{kind & 0xFF} << 48) | (uint64_t{code} << 8) | (gamepadIndex & 0xFF);
  const InpMessage m = inpMessage(kInpGamepadEventSize, [=](uint8_t* b) {
    putU32(b, INP_MSG_GAMEPAD_EVENT);
    putU32(b + 4, kind);
    putU32(b + 8, code);
    putU32(b + 12, static_cast<uint32_t>(value));
    putU32(b + 16, gamepadIndex);
  }, subject, value == 0 && kind <= 1);
  return inpSend(m, true);
}

int inpSendReset() {
  const InpMessage m = inpMessage(kInpResetSize, [](uint8_t* b) {
    putU32(b, INP_MSG_RESET);
    putU32(b + 4, 0);
  }, uint64_t{3} << 56, true);
  return inpSend(m, true);
}
