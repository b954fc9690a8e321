// The "gcal" service: the guest's posted request is the one slot through which every host-to-guest
// call passes.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "gcall/gcall.h"
#include "gcall/gcall_wait.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GCALL;

namespace {

struct GcallContext {
  std::mutex mutex;
  std::condition_variable ready;
  int cid = -1;
  uint8_t* reply = nullptr;
  bool posted = false;      // a request waits for a call and its buffer has not been handed out yet
  bool everPosted = false;  // a guest has posted a request since the process started
  bool stopped = false;     // the machine has stopped and no guest has posted since
  bool stopping = false;    // the player is stopping: no call starts any more
  bool stoppingLogged = false;
  uint64_t session = 0;     // counts device resets: a buffer taken before one is the old guest's
};

// The session in which this thread took the buffer it is filling (encoders take and send on one thread).
thread_local uint64_t tTakenSession = 0;
// Set by the thread's owner: the thread's waits for the guest end once it is true.
thread_local const std::atomic<bool>* tWaitAbandoned = nullptr;

// The process's first thread, which runs the interface.
bool onMainThread() { return ::gettid() == ::getpid(); }

GcallContext& ctx() {
  static GcallContext* context = new GcallContext;
  return *context;
}

}  // namespace

int gcallInit() {
  vmsgRegisterService(vmsgTag("gcal"), 1, kGcallBufferSize, kGcallBufferSize, gcallSetChannelId, gcallOnRequest,
                      gcallOnReset);
  return 0;
}

void gcallSetChannelId(int cid) {
  GcallContext& c = ctx();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.cid = cid;
}

int gcallOnRequest(int cid, uint8_t*, uint32_t, uint8_t* reply, uint32_t*) {
  // Runs under the device mutex: only our own mutex is taken here (device, then gcall).
  GcallContext& c = ctx();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.cid = cid;
    c.reply = reply;
    c.posted = true;
    c.everPosted = true;
    c.stopped = false;
  }
  c.ready.notify_one();
  return VMSG_STATUS_PENDING;
}

void gcallOnReset() {
  GcallContext& c = ctx();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The guest no longer reads the request it had posted: the next call waits for its new one.
  c.posted = false;
  c.reply = nullptr;
  ++c.session;
}

void gcallOnMachineStopped() {
  GcallContext& c = ctx();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stopped = true;
  }
  c.ready.notify_all();
}

// True (logged once at W, then at D) once the player is stopping. Under the mutex.
bool gcallRefusedWhileStopping(GcallContext& c, const char* function) {
  if (!c.stopping) return false;
  if (!c.stoppingLogged) {
    XLOG_W("%s: the player is stopping; the call is not sent", function);
    c.stoppingLogged = true;
  } else {
    XLOG_D("%s: the player is stopping; the call is not sent", function);
  }
  return true;
}

uint8_t* gcallGetEncBuffer(uint64_t size) {
  if (size > kGcallBufferSize) {
    XLOG_E("%s: a message of %llu bytes does not fit the %u-byte channel; not sent", __func__,
           static_cast<unsigned long long>(size), kGcallBufferSize);
    return nullptr;
  }
  GcallContext& c = ctx();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (gcallRefusedWhileStopping(c, __func__)) return nullptr;
  if (!c.posted && onMainThread()) {
    // The interface never waits on the guest: its calls that find no request posted go to the main
    // thread's sender (gcallSendFromMainThread); one that comes here directly is dropped.
    XLOG_W("%s: the guest has no request posted; a call from the main thread does not wait for one", __func__);
    return nullptr;
  }
  // Other threads wait longer, but not for ever: a sender that starts waiting after the machine has
  // stopped (its waiting senders were failed then) would otherwise hold whatever lock it holds, the
  // input mapping's among them, and with it the main thread and the stop.
  const std::atomic<bool>* abandoned = tWaitAbandoned;
  const int64_t deadlineUs = xtimeSteadyUs() + xtimeMsToUs(kGcallWorkerWaitMs);
  while (!c.posted && !c.stopped && !c.stopping && !(abandoned && abandoned->load()) && xtimeSteadyUs() < deadlineUs)
    xtimeWaitUntil(c.ready, lock, deadlineUs);
  if (gcallRefusedWhileStopping(c, __func__)) return nullptr;
  if (!c.posted) {
    if (c.stopped)
      XLOG_W("%s: the machine has stopped; the call is not sent", __func__);
    else if (abandoned && abandoned->load())
      XLOG_W("%s: the caller no longer waits for the guest; the call is not sent", __func__);
    else
      XLOG_W("%s: the guest took no call within %d ms; the call is not sent", __func__, kGcallWorkerWaitMs);
    return nullptr;
  }
  c.posted = false;
  tTakenSession = c.session;
  return c.reply;
}

void gcallSetWaitAbandoned(const std::atomic<bool>* abandoned) { tWaitAbandoned = abandoned; }

namespace {

// A user's choice on the settings page: the guest has no other way to learn it, so a call that finds no
// guest to take it (one still booting, or stopped and started again) waits for one instead of being
// dropped. The opcode is the call's first four bytes, in the wire's byte order (little-endian).
bool keptUntilTaken(const std::vector<uint8_t>& call) {
  if (call.size() < 4) return false;
  const uint32_t opcode = call[0] | call[1] << 8 | call[2] << 16 | static_cast<uint32_t>(call[3]) << 24;
  switch (opcode) {
    case GCALL_SET_DEVICE_PROFILE:
    case GCALL_SET_CUSTOM_DEVICE_PROFILE:
    case GCALL_SET_LOCALE:
    case GCALL_ROOT_DEVICE:
    case GCALL_ENABLE_INPUT_DEBUGGING:
    case GCALL_ENABLE_ADB:
      return true;
    default:
      return false;
  }
}

// Waits, with no deadline, until a guest has a request posted; false once the player is stopping.
bool waitForGuest() {
  GcallContext& c = ctx();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.ready.wait(lock, [&] { return c.posted || c.stopping; });
  return !c.stopping;
}

}  // namespace

void gcallWakeWaits() {
  GcallContext& c = ctx();
  // Taking the lock orders the caller's flag before the waiters' next look at it.
  { std::lock_guard<std::mutex> lock(c.mutex); }
  c.ready.notify_all();
}

void gcallSendEncBuffer(uint8_t* buffer, uint64_t) {
  GcallContext& c = ctx();
  int cid;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.session != tTakenSession) {
      XLOG_W("%s: the guest was reset while the call was written; dropped", __func__);
      return;
    }
    cid = c.cid;
  }
  // The guest reads the length from the call's header; no reply length is written.
  if (vmsgCompleteRequest(cid, VMSG_STATUS_DONE) != XERR_TIMEDOUT) return;
  // Not signalled: the guest's request is still pending, and the next call takes it again.
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.session != tTakenSession || c.posted) return;
    c.reply = buffer;
    c.posted = true;
  }
  c.ready.notify_one();
}

namespace {

// Calls the main thread made while the guest had no request posted, sent in order by a thread of their
// own, each waiting for the guest as any other thread's call does.
struct GcallMainSender {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::vector<uint8_t>> calls;
  bool started = false;
  bool sending = false;  // the sender holds a call it took from the queue
  uint64_t dropped = 0;
};

GcallMainSender& mainSender() {
  static GcallMainSender* sender = new GcallMainSender;
  return *sender;
}

void gcallRunMainSender() {
  xthrSetName("gcall-sender");
  GcallMainSender& m = mainSender();
  for (;;) {
    std::vector<uint8_t> call;
    {
      std::unique_lock<std::mutex> lock(m.mutex);
      m.sending = false;
      m.queued.wait(lock, [&] { return !m.calls.empty(); });
      call = std::move(m.calls.front());
      m.calls.pop_front();
      m.sending = true;
    }
    uint8_t* buffer = nullptr;
    if (!keptUntilTaken(call))
      buffer = gcallGetEncBuffer(call.size());
    else
      while (!buffer && waitForGuest()) buffer = gcallGetEncBuffer(call.size());
    if (!buffer) {
      XLOG_D("%s: a call of the main thread dropped", __func__);
      continue;
    }
    std::memcpy(buffer, call.data(), call.size());
    gcallSendEncBuffer(buffer, call.size());
  }
}

}  // namespace

bool gcallOnMainThread() { return onMainThread(); }

void gcallSendFromMainThread(std::vector<uint8_t> call) {
  GcallContext& c = ctx();
  GcallMainSender& m = mainSender();
  std::unique_lock<std::mutex> queueLock(m.mutex);
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    if (gcallRefusedWhileStopping(c, __func__)) return;
    // Sent at once when the guest has a request posted and no earlier call of this thread waits. The
    // queue's lock is not held over the send: the messaging device's lock comes under it there, and the
    // stop (which empties the queue) runs under the player's state lock, which the device's callers take.
    if (c.posted && m.calls.empty() && !m.sending) {
      c.posted = false;
      tTakenSession = c.session;
      uint8_t* buffer = c.reply;
      lock.unlock();
      queueLock.unlock();
      std::memcpy(buffer, call.data(), call.size());
      gcallSendEncBuffer(buffer, call.size());
      return;
    }
    if (!c.everPosted && !keptUntilTaken(call)) {
      XLOG_W("%s: no guest takes calls yet; the call is not sent", __func__);
      return;
    }
  }
  if (keptUntilTaken(call)) {
    // The latest choice replaces one of the same kind that has not left yet.
    const auto sameKind = [&](const std::vector<uint8_t>& queued) {
      return queued.size() >= 4 && std::equal(queued.begin(), queued.begin() + 4, call.begin());
    };
    m.calls.erase(std::remove_if(m.calls.begin(), m.calls.end(), sameKind), m.calls.end());
  }
  if (m.calls.size() >= kGcallMainThreadQueued) {
    // The oldest call that is no user's setting goes (those are one per kind, far fewer than the bound).
    const auto dropped = std::find_if(m.calls.begin(), m.calls.end(), [](const auto& q) { return !keptUntilTaken(q); });
    m.calls.erase(dropped == m.calls.end() ? m.calls.begin() : dropped);
    // One line per power of two: a guest that is gone must not flood the log.
    ++m.dropped;
    if ((m.dropped & (m.dropped - 1)) == 0)
      XLOG_W("%s: %llu calls of the main thread dropped, the guest takes none", __func__,
             static_cast<unsigned long long>(m.dropped));
  }
  m.calls.push_back(std::move(call));
  if (!m.started) {
    m.started = true;
    std::thread(gcallRunMainSender).detach();
  }
  m.queued.notify_one();
}

void gcallResumeCalls() {
  GcallContext& c = ctx();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.stopping = false;
  c.stoppingLogged = false;
}

void gcallStopCalls() {
  GcallContext& c = ctx();
  {
    GcallMainSender& m = mainSender();
    std::lock_guard<std::mutex> queueLock(m.mutex);
    m.calls.clear();
  }
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stopping = true;
  }
  c.ready.notify_all();
}
