// A guest that takes messages but never acknowledges an interrupt or releases a buffer: the host's
// senders give up after their bound of steady time, a device reset fails a waiting sender at once, and
// a guest that connects again after the reset gets the next host call whole, in its new request. A
// guest that takes input late still gets every key message, in order, and every key-up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>

#include "guest/guest_msg.h"
#include "guest_receiver.h"

using simplayer::GuestKind;
using simplayer::logged;

namespace {

// Runs a program on a vCPU of the machine and waits for it to end.
void onGuest(std::function<void(MachineVcpu&)> program) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  machineRunGuest(simplayer::simPlayer().machine(), 1, [program, done](MachineVcpu& v) {
    program(v);
    done->set_value();
  });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

struct ManualClock {
  XtimeManualClock clock{0, 0};
  ManualClock() { xtimeSetClock(&clock); }
  ~ManualClock() { xtimeSetClock(nullptr); }
  // Waits (up to a bound of real time) until a thread sleeps on the clock.
  bool waiting() {
    for (int k = 0; k < 20000 && clock.waiterCount() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock.waiterCount() > 0;
  }
  // Runs the send on a thread of its own (not the main thread, which never waits for a guest) and
  // moves the clock on to the bound; the steady time at which the send returned, or -1.
  int64_t bounded(std::function<void()> send, int ms) {
    auto returned = std::async(std::launch::async, [this, send] {
      send();
      return clock.steadyUs();
    });
    const int64_t start = clock.steadyUs();
    EXPECT_TRUE(waiting());
    clock.advanceUs(xtimeMsToUs(ms) - 1);
    waiting();
    clock.advanceUs(1);
    if (returned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
    return returned.get() - start;
  }
};

TEST(SilentGuest, SendsGiveUpAtTheirBoundAndAResetStartsAFreshSession) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "another guest owns this process's device";
  simplayer::gGuestKind = GuestKind::Silent;
  GuestMsgDevice device;
  GuestMsgChannel inp, gcal;
  onGuest([&](MachineVcpu& v) {
    ASSERT_EQ(guestMsgOpen(v, &device), 0);
    ASSERT_EQ(guestMsgConnect(v, device, vmsgTag("inp"), &inp), 0);
    ASSERT_EQ(guestMsgConnect(v, device, vmsgTag("gcal"), &gcal), 0);
    uint32_t status = 0;
    guestMsgRequest(v, device, gcal, nullptr, 0, &status);
    EXPECT_EQ(status, 1u);
  });
  uint32_t points[32];
  for (uint32_t& p : points) p = kInpPointUp;
  // The first frame goes out; the guest neither acknowledges nor releases it.
  ASSERT_EQ(inpSendTouchFrame(points), 0);
  {
    ManualClock clock;
    int rc = 0;
    EXPECT_EQ(clock.bounded([&] { rc = inpSendTouchFrame(points); }, kVmsgInputWaitMs), xtimeMsToUs(kVmsgInputWaitMs));
    EXPECT_EQ(rc, -1);
    // The touch frame stays to be sent again: a W line, not a drop.
    EXPECT_TRUE(logged(XLOG_TAG_VMSG, "service inp, cid 0: the guest did not release the previous message within 50 ms",
                       XLOG_W));
    // The guest's posted request takes the call, whose interrupt cannot go out.
    EXPECT_EQ(clock.bounded([] { gcallLaunchActivityRpc("com.game", "com.game.Main", ""); }, kVmsgWaitMs),
              xtimeMsToUs(kVmsgWaitMs));
    EXPECT_TRUE(logged(XLOG_TAG_VMSG, "cid 3: the guest did not acknowledge the previous interrupt within 5000 ms", XLOG_E));

    // A reset while a sender waits fails it at once: the clock does not move.
    auto waiting = std::async(std::launch::async, [&] { return inpSendTouchFrame(points); });
    ASSERT_TRUE(clock.waiting());
    vmsgPciReset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
  }

  // A call made before the guest is back waits for its new request, not the one it had posted before.
  auto call = std::async(std::launch::async, [] { gcallSetLocaleRpc("de-DE"); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::string locale;
  uint32_t length = 0;
  onGuest([&](MachineVcpu& v) {
    ASSERT_EQ(guestMsgOpen(v, &device), 0);
    // Both one-channel services connect again and get their cids back.
    ASSERT_EQ(guestMsgConnect(v, device, vmsgTag("inp"), &inp), 0);
    EXPECT_EQ(inp.cid, 0u);
    ASSERT_EQ(guestMsgConnect(v, device, vmsgTag("gcal"), &gcal), 0);
    EXPECT_EQ(gcal.cid, 3u);
    uint32_t status = 0;
    guestMsgRequest(v, device, gcal, nullptr, 0, &status);
    // The driver takes interrupts until its request is done.
    for (int k = 0; k < 100 && guestMsgStatus(v, device, gcal) != 0; ++k) {
      uint32_t cid = 0;
      if (guestMsgWaitInterrupt(v, device, 20000, &cid) != 0) break;
      guestMsgAckInterrupt(v, device);
    }
    ASSERT_EQ(guestMsgStatus(v, device, gcal), 0u);
    uint8_t message[64] = {};
    ASSERT_EQ(guestMsgReadReply(v, device, gcal, 0, message, sizeof message), 0);
    GuestCallHeader header;
    RpcValue value;
    ASSERT_TRUE(vmsgDecodeGuestCall(message, sizeof message, "s", &header, &value));
    EXPECT_EQ(header.opcode, static_cast<uint32_t>(GCALL_SET_LOCALE));
    length = header.length;
    locale = value.s;
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(locale, "de-DE");
  EXPECT_EQ(length, kGuestCallHeaderSize + 4 + 6);
}

// A guest that holds each input message (neither acknowledges nor releases it) until the test lets
// it go on, and records what it took. Its program runs on a vCPU until the process ends: it is never
// freed.
struct LateGuest {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::vector<uint8_t>> taken;

  void start() {
    auto connected = std::make_shared<std::promise<void>>();
    machineRunGuest(simplayer::simPlayer().machine(), 0, [this, connected](MachineVcpu& v) {
      GuestMsgDevice device;
      GuestMsgChannel inp;
      guestMsgOpen(v, &device);
      guestMsgConnect(v, device, vmsgTag("inp"), &inp);
      connected->set_value();
      for (uint32_t cid = 0; guestMsgWaitInterrupt(v, device, -1, &cid) == 0;) {
        std::vector<uint8_t> message(8);
        guestMsgReadReply(v, device, inp, 0, message.data(), 8);
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return open; });
        }
        guestMsgAckInterrupt(v, device);
        guestMsgRelease(v, device, inp);
        std::lock_guard<std::mutex> lock(mutex);
        taken.push_back(message);
        changed.notify_all();
      }
    });
    ASSERT_EQ(connected->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // The scancode bytes of the first `count` messages taken (the guest takes them as they come).
  std::vector<uint8_t> scancodes(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return taken.size() >= count; }));
    std::vector<uint8_t> out;
    for (const auto& m : taken) {
      EXPECT_EQ(m[0], INP_MSG_SCANCODE);
      out.push_back(m[4]);
    }
    return out;
  }
};

TEST(LateGuest, KeyMessagesItDidNotTakeInTimeReachItInOrderAndNoKeyUpIsDropped) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "another guest owns this process's device";
  simplayer::gGuestKind = GuestKind::Silent;
  LateGuest& guest = *new LateGuest;
  guest.start();
  uint32_t points[32];
  for (uint32_t& p : points) p = kInpPointUp;
  // The first press goes out and is held; the next message waits its bound and is kept, and the ones
  // after it are kept behind it at once. All return at once once kept.
  EXPECT_EQ(inpSendScancode(0x1E, true), 0);
  EXPECT_EQ(inpSendScancode(0x1E, false), 0);
  EXPECT_EQ(inpSendScancode(0xE04B, true), 0);
  EXPECT_EQ(inpSendScancode(0xE04B, false), 0);
  // A touch frame is not kept: its sender sends the whole frame again.
  EXPECT_EQ(inpSendTouchFrame(points), -1);
  // Beyond the 256 kept, a press is dropped and a key-up is kept; a key-up of a key whose last kept
  // message lets it go already adds nothing.
  for (uint32_t k = 0; k < 251; ++k) EXPECT_EQ(inpSendScancode(0x10 + (k % 0x40), true), 0) << k;
  EXPECT_EQ(inpSendScancode(0x31, true), -1);
  EXPECT_EQ(inpSendScancode(0x30, false), 0);
  EXPECT_EQ(inpSendScancode(0x30, false), -1);
  EXPECT_EQ(inpSendScancode(0xE04B, false), -1);
  guest.letGo();
  const std::vector<uint8_t> taken = guest.scancodes(1 + 256 + 1);
  ASSERT_EQ(taken.size(), 1u + 256 + 1);
  const std::vector<uint8_t> first = {0x1E, 0x9E, 0xE0, 0x4B, 0xE0, 0xCB};
  EXPECT_EQ(std::vector<uint8_t>(taken.begin(), taken.begin() + 6), first);
  for (uint32_t k = 0; k < 251; ++k) EXPECT_EQ(taken[6 + k], 0x10 + (k % 0x40)) << k;
  EXPECT_EQ(taken.back(), 0xB0);
  // Once the guest has taken them, messages go straight to it again.
  EXPECT_EQ(inpSendTouchFrame(points), 0);
}

}  // namespace
