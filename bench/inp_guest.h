// A guest program on a vCPU thread of the simulated machine that reads every touch frame the host sends
// on the "inp" service, for benchmarks that time a frame from the host call to the guest's read, and
// the floor of any such message outside the player: a bare thread that reads the same bytes handed to
// it the least costly way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "../tests/gcall/sim_player.h"
#include "bench_support.h"
#include "guest/guest_msg.h"

namespace benchguest {

// What the guest saw last: the frame's second word (a sequence number a benchmark may put there), the
// steady-clock time of the read in nanoseconds, and how many frames it has read.
struct Seen {
  std::atomic<uint32_t> seq{0};
  std::atomic<int64_t> atNs{0};
  std::atomic<uint64_t> frames{0};
};

inline Seen& seen() {
  static Seen s;
  return s;
}

// How long set-up and a single frame may take before the program gives up with FAILED: far beyond
// any figure the benchmarks print, so only a channel or a reader that is stuck ends it.
constexpr auto kConnectDeadline = std::chrono::seconds(30);
constexpr auto kReadDeadline = std::chrono::seconds(10);

// Starts the guest once per process and returns when its channel is connected; a guest that cannot open
// the device or connect the channel, or does not within kConnectDeadline, ends the program with FAILED.
inline void startInpGuest() {
  static bool started = false;
  if (started) return;
  started = true;
  simplayer::simPlayer();
  // 0 while connecting, 1 connected, else the failing step's result (static: the guest program outlives
  // this call).
  static std::atomic<int> state{0};
  static std::atomic<int> failedStep{0};  // 1 open, 2 connect
  machineRunGuest(simplayer::simPlayer().machine(), 0, [](MachineVcpu& v) {
    GuestMsgDevice device;
    GuestMsgChannel inp;
    if (const int rc = guestMsgOpen(v, &device); rc != 0) {
      failedStep = 1;
      state = rc;
      return;
    }
    if (const int rc = guestMsgConnect(v, device, vmsgTag("inp"), &inp); rc != 0) {
      failedStep = 2;
      state = rc;
      return;
    }
    state = 1;
    uint8_t frame[132];
    for (;;) {
      uint32_t cid = 0;
      if (guestMsgWaitInterrupt(v, device, -1, &cid) != 0) return;
      guestMsgReadReply(v, device, inp, 0, frame, sizeof frame);
      const int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
      uint32_t seq = 0;
      std::memcpy(&seq, frame + 4, 4);
      guestMsgAckInterrupt(v, device);
      guestMsgRelease(v, device, inp);
      Seen& s = seen();
      s.atNs.store(at, std::memory_order_relaxed);
      s.seq.store(seq, std::memory_order_release);
      s.frames.fetch_add(1, std::memory_order_release);
    }
  });
  const auto giveUp = std::chrono::steady_clock::now() + kConnectDeadline;
  while (state == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  if (failedStep == 0 && state == 1) return;
  if (failedStep == 0) bench::failAndExit("guest input channel", "the guest's \"inp\" channel did not connect within 30 s");
  const std::string why = std::string(failedStep == 1 ? "guestMsgOpen" : "guestMsgConnect(\"inp\")") +
                          " failed with " + std::to_string(state.load());
  bench::failAndExit("guest input channel", why.c_str());
}

// Waits until done() holds (what a reader has read), yielding between looks; past kReadDeadline the
// program ends with FAILED naming `what`.
template <typename Done>
void waitForRead(const char* what, Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + kReadDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) bench::failAndExit(what, "the reader did not read it within 10 s");
    std::this_thread::yield();
  }
}

// The floor of any input message, with nothing of the player's (neither the input channel nor the
// messaging device): the same bytes copied under a lock into a buffer shared with a bare thread, and a
// flag raised that the thread waits for as the guest's vCPU waits for the device's interrupt on the
// simulated machine: looking for it up to kReaderSpinUs (yielding between looks), then asleep on a
// condition variable. The thread copies the message out and notes the time of its read in a Seen of its
// own. The reader waits as the guest's processor does, so that each side's message finds its reader in
// the same state: a message that came while the guest still looked would skip the wake-up that the
// floor's paid, and the ratio would measure the machine's load on wake-ups, not the sender's work.
class BareGuest {
 public:
  static constexpr uint32_t kMaxMessage = 256;
  // How long the simulated machine's vCPU looks for an interrupt before it sleeps.
  static constexpr int64_t kReaderSpinUs = 50;
  BareGuest() : thread_([this] { run(); }) {}
  BareGuest(const BareGuest&) = delete;
  BareGuest& operator=(const BareGuest&) = delete;
  ~BareGuest() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    raised_.notify_one();
    thread_.join();
  }
  // Hands the message over; false for one longer than the buffer.
  bool send(const void* bytes, uint32_t length) {
    if (length > kMaxMessage) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::memcpy(shared_, bytes, length);
      length_ = length;
      flag_.store(true, std::memory_order_release);
    }
    raised_.notify_one();
    return true;
  }
  Seen& seen() { return seen_; }

 private:
  void run() {
    uint8_t message[kMaxMessage];
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kReaderSpinUs);
      while (!flag_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      std::unique_lock<std::mutex> lock(mutex_);
      raised_.wait(lock, [&] { return flag_.load(std::memory_order_relaxed) || stop_; });
      if (stop_) return;
      std::memcpy(message, shared_, length_);
      const int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
      flag_.store(false, std::memory_order_relaxed);
      lock.unlock();
      uint32_t seq = 0;
      std::memcpy(&seq, message + 4, 4);
      seen_.atNs.store(at, std::memory_order_relaxed);
      seen_.seq.store(seq, std::memory_order_release);
      seen_.frames.fetch_add(1, std::memory_order_release);
    }
  }
  std::mutex mutex_;
  std::condition_variable raised_;
  std::atomic<bool> flag_{false};
  bool stop_ = false;
  uint8_t shared_[kMaxMessage] = {};
  uint32_t length_ = 0;
  Seen seen_;
  std::thread thread_;  // last: starts once the members it uses exist
};

// The touch frame inpSendTouchFrame sends for `points`: its type word and the 32 point words.
struct BareTouchFrame {
  uint8_t bytes[kInpTouchFrameSize] = {};
  explicit BareTouchFrame(const uint32_t points[32]) {
    const uint32_t type = INP_MSG_TOUCH_FRAME;
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 4, points, 32 * sizeof(uint32_t));
  }
  bool sendTo(BareGuest& bare) const { return bare.send(bytes, sizeof bytes); }
};

// Runs `event` and waits until the reader behind `reader` (the guest, or a BareGuest) has read the
// message it sent: the microseconds from the call to the read.
// Before each event the guest is given time to go back to its wait for the next interrupt: input comes
// at least a tick apart in use, so every message finds the guest asleep. Without the pause, a cheap
// event would reach the guest while it still runs after its last read and skip the wake-up that a
// costlier event pays, and a ratio of the two would measure the difference in wake-ups, which the load
// of the machine moves, rather than the work of the call.
template <typename Event>
double timeToRead(Seen& reader, Event event) {
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  const uint64_t expected = reader.frames.load(std::memory_order_acquire) + 1;
  const int64_t t0 = std::chrono::steady_clock::now().time_since_epoch().count();
  // An event that says it sent nothing (returns false) is not waited for: -1.
  if constexpr (std::is_same_v<decltype(event()), bool>) {
    if (!event()) return -1;
  } else {
    event();
  }
  waitForRead("message to the guest's read",
              [&] { return reader.frames.load(std::memory_order_acquire) >= expected; });
  return double(reader.atNs.load(std::memory_order_relaxed) - t0) / 1000.0;
}

template <typename Event>
double timeToGuestRead(Event event) {
  return timeToRead(seen(), event);
}

}  // namespace benchguest
