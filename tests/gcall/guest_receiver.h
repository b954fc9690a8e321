// A guest program that connects "inp" and "gcal" and hands every message it receives to the test,
// bytes as they lay in the reply buffer.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <optional>

#include "guest/guest_msg.h"
#include "sim_player.h"

namespace simplayer {

// Which guest runs in this process: the device is process-wide, so the tests of one guest skip
// when another already took it (ctest runs every test in a process of its own).
enum class GuestKind { None, Receiver, Agent, Silent };
inline GuestKind gGuestKind = GuestKind::None;

struct Received {
  uint32_t cid = 0;
  std::vector<uint8_t> bytes;
};

class Receiver {
 public:
  static Receiver& get() {
    static Receiver* r = new Receiver;
    return *r;
  }
  void start() {
    gGuestKind = GuestKind::Receiver;
    std::promise<void> ready;
    machineRunGuest(simPlayer().machine(), 0, [this, &ready](MachineVcpu& v) {
      guestMsgOpen(v, &device_);
      guestMsgConnect(v, device_, vmsgTag("inp"), &inp_);
      guestMsgConnect(v, device_, vmsgTag("gcal"), &gcal_);
      uint32_t status = 0;
      guestMsgRequest(v, device_, gcal_, nullptr, 0, &status);
      ready.set_value();
      loop(v);
    });
    ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // The next message, or nothing after the time-out.
  std::optional<Received> next(int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue_.empty(); })) return std::nullopt;
    Received r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  uint32_t inpCid() const { return inp_.cid; }
  uint32_t gcalCid() const { return gcal_.cid; }

 private:
  void loop(MachineVcpu& v) {
    for (;;) {
      uint32_t cid = 0;
      if (guestMsgWaitInterrupt(v, device_, -1, &cid) != 0) return;
      Received r;
      r.cid = cid;
      if (cid == inp_.cid) {
        r.bytes.resize(136);
        guestMsgReadReply(v, device_, inp_, 0, r.bytes.data(), 136);
        guestMsgAckInterrupt(v, device_);
        guestMsgRelease(v, device_, inp_);
      } else if (cid == gcal_.cid) {
        uint32_t header[2] = {};
        guestMsgReadReply(v, device_, gcal_, 0, header, 8);
        r.bytes.resize(header[1] >= 8 && header[1] <= 4096 ? header[1] : 8);
        guestMsgReadReply(v, device_, gcal_, 0, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        guestMsgAckInterrupt(v, device_);
        uint32_t status = 0;
        guestMsgRequest(v, device_, gcal_, nullptr, 0, &status);
      } else {
        guestMsgAckInterrupt(v, device_);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(r));
      }
      cv_.notify_all();
    }
  }

  GuestMsgDevice device_;
  GuestMsgChannel inp_, gcal_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
};

}  // namespace simplayer
