// A guest program on a vCPU thread of the simulated machine that reads every touch frame the host sends
// on the "inp" service, for benchmarks that time a frame from the host call to the guest's read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "../tests/gcall/sim_player.h"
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

// Starts the guest once per process and returns when its channel is connected.
inline void startInpGuest() {
  static bool started = false;
  if (started) return;
  started = true;
  simplayer::simPlayer();
  std::atomic<bool> ready{false};
  machineRunGuest(simplayer::simPlayer().machine(), 0, [&ready](MachineVcpu& v) {
    GuestMsgDevice device;
    GuestMsgChannel inp;
    guestMsgOpen(v, &device);
    guestMsgConnect(v, device, vmsgTag("inp"), &inp);
    ready = true;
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
  while (!ready) std::this_thread::yield();
}

// The floor of any input message: the same bytes written to the same channel bare, the messaging
// device's reply buffer filled and handed to the guest with nothing of the input channel's own (no
// lock, no outbox, no message building). The "inp" service is registered first, so it is cid 0. False
// when the buffer could not be had or handed over.
inline bool bareChannelSend(const void* bytes, uint32_t length) {
  constexpr int kInpCid = 0;
  uint8_t* buffer = vmsgGetSendBuffer(kInpCid, length, kVmsgInputWaitMs);
  if (!buffer) return false;
  std::memcpy(buffer, bytes, length);
  return vmsgSendBuffer(kInpCid, kVmsgInputWaitMs) == 0;
}

// The touch frame inpSendTouchFrame sends for `points`: its type word and the 32 point words.
struct BareTouchFrame {
  uint8_t bytes[kInpTouchFrameSize] = {};
  explicit BareTouchFrame(const uint32_t points[32]) {
    const uint32_t type = INP_MSG_TOUCH_FRAME;
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 4, points, 32 * sizeof(uint32_t));
  }
  bool send() const { return bareChannelSend(bytes, sizeof bytes); }
};

// Runs `event` and waits until the guest has read the message it sent: the microseconds from the call
// to the read.
// Before each event the guest is given time to go back to its wait for the next interrupt: input comes
// at least a tick apart in use, so every message finds the guest asleep. Without the pause, a cheap
// event would reach the guest while it still runs after its last read and skip the wake-up that a
// costlier event pays, and a ratio of the two would measure the difference in wake-ups, which the load
// of the machine moves, rather than the work of the call.
template <typename Event>
double timeToGuestRead(Event event) {
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  const uint64_t expected = seen().frames.load(std::memory_order_acquire) + 1;
  const int64_t t0 = std::chrono::steady_clock::now().time_since_epoch().count();
  // An event that says it sent nothing (returns false) is not waited for: -1.
  if constexpr (std::is_same_v<decltype(event()), bool>) {
    if (!event()) return -1;
  } else {
    event();
  }
  while (seen().frames.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  return double(seen().atNs.load(std::memory_order_relaxed) - t0) / 1000.0;
}

}  // namespace benchguest
