// A guest that takes messages but never acknowledges an interrupt or releases a buffer: the host's
// senders give up after their bound of steady time, a device reset fails a waiting sender at once, and
// a guest that connects again after the reset gets the next host call whole, in its new request.
#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_TRUE(logged(XLOG_TAG_VMSG, "service inp, cid 0: the guest did not release the previous message within 50 ms",
                       XLOG_E));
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

}  // namespace
