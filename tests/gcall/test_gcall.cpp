// Host-to-guest calls and guest input messages as the guest sees them in the shared area.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

#include "guest_receiver.h"
#include "wait_until.h"

using simplayer::GuestKind;
using simplayer::logged;
using simplayer::Receiver;

namespace {

std::vector<uint8_t> bytes(const std::string& hexText) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hexText)
    if (c != ' ' && c != ',') digits += c;
  for (size_t k = 0; k + 1 < digits.size(); k += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(k, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& b, size_t n) { return {b.begin(), b.begin() + std::min(n, b.size())}; }

class GcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simplayer::captureLogs();
    if (simplayer::gGuestKind == GuestKind::Agent || simplayer::gGuestKind == GuestKind::Silent)
      GTEST_SKIP() << "another guest owns this process's device";
    if (simplayer::gGuestKind == GuestKind::None) Receiver::get().start();
    while (Receiver::get().next(0)) {
    }
    simplayer::clearLogs();
  }
  // The next message on a channel, failing the test when none comes.
  std::vector<uint8_t> next(uint32_t cid) {
    std::optional<simplayer::Received> r = Receiver::get().next();
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->cid, cid);
    return r->bytes;
  }
  void expectNothing() { EXPECT_FALSE(Receiver::get().next(100).has_value()); }
};

TEST(InpNotConnected, EverySenderReturnsMinusOneBeforeTheGuestConnects) {
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "needs a process where the guest has not connected";
  simplayer::simPlayer();
  uint32_t points[32] = {};
  EXPECT_EQ(inpSendScancode(0x1E, true), -1);
  EXPECT_EQ(inpSendText("a"), -1);
  EXPECT_EQ(inpSendTouchFrame(points), -1);
  EXPECT_EQ(inpSendGamepadEvent(0, 1, 1, 0), -1);
  EXPECT_EQ(inpSendReset(), -1);
  EXPECT_EQ(inpSendText(std::string(126, 'x')), XERR_OVERFLOW);
}

TEST_F(GcallTest, InputMessagesHaveTheirExactLayouts) {
  const uint32_t inp = Receiver::get().inpCid();
  ASSERT_EQ(inp, 0u) << "inp registers first";
  uint32_t points[32];
  for (uint32_t& p : points) p = kInpPointUp;
  points[0] = 0x1234;
  points[1] = 0x7FFF;
  struct Case {
    const char* what;
    std::function<int()> send;
    std::vector<std::string> messages;  // hex of each message, in order
    size_t size;
  } cases[] = {
      {"key down", [] { return inpSendScancode(0x1E, true); }, {"00000000 1e"}, 5},
      {"key up", [] { return inpSendScancode(0x1E, false); }, {"00000000 9e"}, 5},
      {"extended down", [] { return inpSendScancode(0xE04B, true); }, {"00000000 e0", "00000000 4b"}, 5},
      {"extended up", [] { return inpSendScancode(0xE04B, false); }, {"00000000 e0", "00000000 cb"}, 5},
      {"code 0 down", [] { return inpSendScancode(0, true); }, {}, 5},
      {"code 0 up", [] { return inpSendScancode(0, false); }, {"00000000 80"}, 5},
      {"gamepad trigger", [] { return inpSendGamepadEvent(1, 9, 255, 2); },
       {"03000000 01000000 09000000 ff000000 02000000"}, kInpGamepadEventSize},
      {"gamepad d-pad", [] { return inpSendGamepadEvent(1, 16, -1, 3); },
       {"03000000 01000000 10000000 ffffffff 03000000"}, kInpGamepadEventSize},
      {"reset", [] { return inpSendReset(); }, {"04000000 00000000"}, kInpResetSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.send(), 0);
    for (const std::string& m : c.messages) EXPECT_EQ(prefix(next(inp), c.size), bytes(m));
    expectNothing();
  }

  ASSERT_EQ(inpSendTouchFrame(points), 0);
  std::string frame = "02000000 34120000 ff7f0000";
  for (int k = 2; k < 32; ++k) frame += " ffffff7f";
  EXPECT_EQ(prefix(next(inp), kInpTouchFrameSize), bytes(frame));
}

TEST_F(GcallTest, TextIsUpTo125BytesFollowedByZeros) {
  const uint32_t inp = Receiver::get().inpCid();
  const std::string longest(125, 'q');
  ASSERT_EQ(inpSendText(longest), 0);
  std::vector<uint8_t> m = next(inp);
  EXPECT_EQ(prefix(m, 8), bytes("01000000 7d000000"));
  EXPECT_EQ(std::string(m.begin() + 8, m.begin() + 133), longest);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 133, m.end()), std::vector<uint8_t>(3, 0));

  // A shorter text after a longer one: the zero fill clears what the previous message left.
  ASSERT_EQ(inpSendText("h\xc3\xa9"), 0);
  m = next(inp);
  std::string expected = "01000000 03000000 68c3a9";
  for (int k = 3; k < 128; ++k) expected += "00";
  EXPECT_EQ(m, bytes(expected));

  ASSERT_EQ(inpSendText(""), 0);
  m = next(inp);
  EXPECT_EQ(prefix(m, 8), bytes("01000000 00000000"));
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 8, m.end()), std::vector<uint8_t>(128, 0));

  EXPECT_EQ(inpSendText(std::string(126, 'x')), XERR_OVERFLOW);
  expectNothing();
}

TEST_F(GcallTest, EncodersWriteTheirCallsIntoThePostedRequest) {
  const uint32_t gcal = Receiver::get().gcalCid();
  ASSERT_EQ(gcal, 3u);
  struct Case {
    const char* what;
    std::function<void()> send;
    std::string expected;
  } cases[] = {
      {"locale", [] { gcallSetLocaleRpc("en-US"); }, "ea030000 12000000 06000000 656e2d555300"},
      {"accounts -1", [] { gcallGetFennixAccountsRpc(-1); }, "03040000 0c000000 ffffffff"},
      {"no arguments", [] { gcallTakeScreenshotRpc(); }, "f1030000 08000000"},
      {"bools and int", [] { gcallSetVolumeRpc(true, 5); }, "fe030000 10000000 01000000 05000000"},
      {"bool false", [] { gcallSetAirplaneModeRpc(false); }, "0c040000 0c000000 00000000"},
      {"launch with empty extra", [] { gcallLaunchActivityRpc("com.a", "com.a.M", ""); },
       "f2030000 23000000 06000000 636f6d2e6100 08000000 636f6d2e612e4d00 01000000 00"},
      {"mouse", [] { gcallSendMouseDataRpc(1, -2, 3, 4); },
       "fc030000 18000000 01000000 feffffff 03000000 04000000"},
      {"effect", [] { gcallClipForgeEffectControlRpc(13, "n", "d"); },
       "01040000 18000000 0d000000 02000000 6e00 02000000 6400"},
      {"non-ASCII measured in bytes", [] { gcallStopAppRpc("\xc3\xa9"); }, "08040000 0f000000 03000000 c3a900"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    EXPECT_EQ(next(gcal), bytes(c.expected));
  }
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "gcallLaunchActivityRpc(com.a, com.a.M, )", XLOG_I));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "returning from gcallLaunchActivityRpc(com.a, com.a.M, )", XLOG_D));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "gcallSendMouseDataRpc(1, -2, 3, 4)", XLOG_D));
  EXPECT_FALSE(logged(XLOG_TAG_GCALL, "gcallSendMouseDataRpc(1, -2, 3, 4)", XLOG_I));
}

// Every encoder, decoded by the guest with its own knowledge of the calls.
TEST_F(GcallTest, EveryEncoderRoundTrips) {
  const uint32_t gcal = Receiver::get().gcalCid();
  const char* const sigs[] = {"ss", "ssss", "s", "b", "bb", "i", "i", "sss", "s", "", "sss", "s", "s",
                              "s", "b", "bb", "s", "s", "ssss", "iii", "iiii", "", "bi", "ss", "b", "iss",
                              "sss", "i", "s", "s", "b", "b", "s", "b", "s", "s", "b"};
  const char* a = "alpha";
  const char* b = "b\xc3\xa9ta";
  const char* c = "";
  const char* d = "delta/x y";
  const std::function<void()> calls[] = {
      [&] { gcallSetDeviceProfileRpc(a, b); }, [&] { gcallSetCustomDeviceProfileRpc(a, b, c, d); },
      [&] { gcallSetLocaleRpc(a); }, [&] { gcallRootDeviceRpc(true); }, [&] { gcallEnableInputDebuggingRpc(true, false); },
      [&] { gcallSetPreferredOrientationRpc(-7); }, [&] { gcallSetMaxFpsRpc(-7); }, [&] { gcallInstallApkRpc(a, b, c); },
      [&] { gcallUninstallAppRpc(a); }, [&] { gcallTakeScreenshotRpc(); }, [&] { gcallLaunchActivityRpc(a, b, c); },
      [&] { gcallLaunchUrlRpc(a); }, [&] { gcallImportFilesRpc(a); }, [&] { gcallExportFilesRpc(a); },
      [&] { gcallEnableAdbRpc(true); }, [&] { gcallEnableNativeMouseRpc(true, false); }, [&] { gcallSetClipboardTextRpc(a); },
      [&] { gcallClearAppDataRpc(a); }, [&] { gcallLaunchAppStoreRpc(a, b, c, d); },
      [&] { gcallSendAccelerometerDataRpc(-7, 1, 2); }, [&] { gcallSendMouseDataRpc(-7, 1, 2, 3); },
      [&] { gcallSynchronizeTimeRpc(); }, [&] { gcallSetVolumeRpc(true, 1); }, [&] { gcallLaunchAppStoreSearchRpc(a, b); },
      [&] { gcallSetGamepadStateRpc(true); }, [&] { gcallClipForgeEffectControlRpc(-7, b, c); },
      [&] { gcallAffiliateTrackingForPackageRpc(a, b, c); }, [&] { gcallGetFennixAccountsRpc(-7); },
      [&] { gcallAddFennixAccountRpc(a); }, [&] { gcallRemoveFennixAccountRpc(a); }, [&] { gcallEnableSignInPopupRpc(true); },
      [&] { gcallEnableClickSoundRpc(true); }, [&] { gcallStopAppRpc(a); }, [&] { gcallshowNativeMousePointerRpc(true); },
      [&] { gcallSetDifferentImagesPkgRpc(a); }, [&] { gcallSetCustomAppOrientationRpc(a); }, [&] { gcallSetAirplaneModeRpc(true); },
  };
  static_assert(sizeof calls / sizeof calls[0] == 37);
  for (uint32_t k = 0; k < 37; ++k) {
    const uint32_t opcode = 1000 + k;
    SCOPED_TRACE(opcode);
    calls[k]();
    std::vector<uint8_t> m = next(gcal);
    RpcValue values[4];
    GuestCallHeader h;
    ASSERT_TRUE(vmsgDecodeGuestCall(m.data(), static_cast<uint32_t>(m.size()), sigs[k], &h, values));
    EXPECT_EQ(h.opcode, opcode);
    EXPECT_EQ(h.length, m.size());
    EXPECT_EQ(vmsgGuestCallSize(sigs[k], values), m.size()) << "nothing after the last argument";
    const char* texts[] = {a, b, c, d};
    int nextText = 0;
    for (int n = 0; sigs[k][n]; ++n) {
      if (sigs[k][n] == 's') {
        // Strings are passed in order a, b, c, d except the effect call, which starts at b.
        const char* want = opcode == GCALL_CLIP_FORGE_EFFECT_CONTROL ? texts[1 + nextText++] : texts[nextText++];
        EXPECT_STREQ(values[n].s, want);
      } else if (sigs[k][n] == 'b') {
        EXPECT_EQ(values[n].i, n == 0 ? 1 : 0);
      } else {
        EXPECT_EQ(values[n].i, n == 0 ? -7 : n);
      }
    }
  }
}

TEST_F(GcallTest, OversizedCallIsRefusedWithoutWaitingOrWriting) {
  const std::string big(5000, 'u');
  const auto start = std::chrono::steady_clock::now();
  gcallLaunchUrlRpc(big.c_str());
  gcallSetClipboardTextRpc(std::string(4096 - 8 - 4, 'c').c_str());  // 4097 bytes: one over
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "does not fit the 4096-byte channel", XLOG_E));
  expectNothing();
  // The largest call that fits still goes through whole.
  const std::string fits(4096 - 8 - 4 - 1, 'f');
  gcallLaunchUrlRpc(fits.c_str());
  std::vector<uint8_t> m = next(Receiver::get().gcalCid());
  ASSERT_EQ(m.size(), 4096u);
  EXPECT_EQ(m[4095], 0);
  EXPECT_EQ(m[4094], 'f');
}

TEST_F(GcallTest, ConcurrentSendersEachGetTheirOwnRequest) {
  constexpr int kPerThread = 50;
  std::thread t1([] {
    for (int k = 0; k < kPerThread; ++k) gcallSetMaxFpsRpc(k);
  });
  std::thread t2([] {
    for (int k = 0; k < kPerThread; ++k) gcallSetLocaleRpc(("xx-" + std::to_string(k)).c_str());
  });
  t1.join();
  t2.join();
  int fps = 0, locales = 0;
  for (int k = 0; k < 2 * kPerThread; ++k) {
    std::vector<uint8_t> m = next(Receiver::get().gcalCid());
    RpcValue v;
    GuestCallHeader h;
    if (vmsgDecodeGuestCall(m.data(), static_cast<uint32_t>(m.size()), "i", &h, &v) && h.opcode == GCALL_SET_MAX_FPS) {
      EXPECT_EQ(v.i, fps++) << "one sender's calls keep their order";
    } else {
      ASSERT_TRUE(vmsgDecodeGuestCall(m.data(), static_cast<uint32_t>(m.size()), "s", &h, &v));
      EXPECT_EQ(h.opcode, GCALL_SET_LOCALE);
      EXPECT_EQ(std::string(v.s), "xx-" + std::to_string(locales++));
    }
  }
  EXPECT_EQ(fps, kPerThread);
  EXPECT_EQ(locales, kPerThread);
}

TEST_F(GcallTest, AccountsAndClipboardTextNeverReachTheLog) {
  gcallAddFennixAccountRpc("{\"name\":\"private.person@example.org\",\"token\":\"T0KEN\"}");
  gcallRemoveFennixAccountRpc("private.person@example.org");
  gcallSetClipboardTextRpc("my private clipboard");
  // The effect call's account code carries a user id and its token; its other codes log their texts.
  gcallClipForgeEffectControlRpc(10, "private-uid", "T0KEN");
  gcallClipForgeEffectControlRpc(1, "fire", "hit");
  for (int k = 0; k < 5; ++k) next(Receiver::get().gcalCid());
  const std::string all = simplayer::allLogs(XLOG_TAG_GCALL);
  EXPECT_EQ(all.find("private"), std::string::npos) << all;
  EXPECT_EQ(all.find("T0KEN"), std::string::npos) << all;
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "gcallAddFennixAccountRpc(xxxxx)", XLOG_I));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "returning from gcallAddFennixAccountRpc(xxxxx)", XLOG_D));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "returning from gcallSetClipboardTextRpc", XLOG_D));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "gcallClipForgeEffectControlRpc(10, xxxxx, xxxxx)", XLOG_I));
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "gcallClipForgeEffectControlRpc(1, fire, hit)", XLOG_I));
}

// A call made before the guest has connected "gcal" waits and is delivered once it has.
TEST(GcallBeforeConnect, CallIsDeliveredOnceTheGuestPostsItsFirstRequest) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "needs a process where the guest has not connected";
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    gcallSetLocaleRpc("fr-FR");
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());
  Receiver::get().start();
  std::optional<simplayer::Received> m = Receiver::get().next();
  sender.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->bytes, bytes("ea030000 12000000 06000000 66722d465200"));
}

// The interface's thread never waits on the guest: with no guest yet a call (other than a user's setting,
// below) is dropped at once; with a
// guest that stops taking calls, its calls return at once (the steady clock never moves) and reach the
// guest in order once it posts again. Once the player is stopping, waiting senders give up, the main
// thread's queued calls are dropped and no new call starts.
TEST(GcallMainThread, NeverWaitsOnTheGuestAndNothingStartsOnceStopping) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "needs a process where the guest has not connected";
  ASSERT_EQ(::gettid(), ::getpid()) << "runs on the process's main thread";
  gcallSetMaxFpsRpc(120);
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "no guest takes calls yet", XLOG_W));

  // A guest posts one request: the first call takes it at once.
  static std::vector<uint8_t> reply(kGcallBufferSize);
  uint32_t length = 0;
  gcallOnRequest(7, nullptr, 0, reply.data(), &length);
  gcallSetMaxFpsRpc(30);
  uint32_t opcode = 0;
  std::memcpy(&opcode, reply.data(), 4);
  EXPECT_EQ(opcode, static_cast<uint32_t>(GCALL_SET_MAX_FPS));
  // Then none: two calls of the main thread return without the clock moving.
  static XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  gcallSetMaxFpsRpc(60);
  gcallSetLocaleRpc("de-DE");
  EXPECT_EQ(clock.steadyUs(), 0);
  // The guest posts again: the queued calls arrive in order, one per request. They are written by the
  // main thread's sender thread, which then completes the guest's request: no channel 7 is registered
  // here, so the device answers each completion with a warning, logged after the copy. The test waits
  // for that line (the log's lock orders the copy before the reads below), not on the reply's bytes,
  // which the sender may still be writing.
  const auto completions = [] { return simplayer::logs().count(XLOG_W, "completion for unknown cid 7 ignored"); };
  std::vector<uint32_t> fps;
  std::string locale;
  for (int k = 0; k < 2; ++k) {
    std::fill(reply.begin(), reply.end(), 0);
    const int completed = completions();
    gcallOnRequest(7, nullptr, 0, reply.data(), &length);
    ASSERT_TRUE(lkvtest::waitUntil([&] { return completions() > completed; }, 10000)) << k;
    std::memcpy(&opcode, reply.data(), 4);
    if (k == 0) {
      EXPECT_EQ(opcode, static_cast<uint32_t>(GCALL_SET_MAX_FPS));
    } else {
      EXPECT_EQ(opcode, static_cast<uint32_t>(GCALL_SET_LOCALE));
      locale = reinterpret_cast<const char*>(reply.data()) + 12;
    }
  }
  EXPECT_EQ(locale, "de-DE");

  // A sender of its own thread waits for the guest; a main-thread call is queued behind none.
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    gcallSetLocaleRpc("it-IT");
    returned = true;
  });
  for (int k = 0; k < 2000 && clock.waiterCount() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(clock.waiterCount(), 0);
  gcallSetMaxFpsRpc(15);
  // Stopping: the waiting sender gives up at once, and nothing sent now or queued reaches the guest.
  gcallStopCalls();
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(clock.steadyUs(), 0);
  gcallSetMaxFpsRpc(5);
  std::thread([] { gcallSetMaxFpsRpc(6); }).join();
  std::fill(reply.begin(), reply.end(), 0);
  const int completedBeforeRequest = completions();
  gcallOnRequest(7, nullptr, 0, reply.data(), &length);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(completions(), completedBeforeRequest) << "a call reached the guest after the stop";
  EXPECT_EQ(reply[0], 0) << "a call reached the guest after the stop";
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "the player is stopping; the call is not sent", XLOG_W));
  xtimeSetClock(nullptr);
}

// A user's setting made on the interface's thread is never lost to a guest that cannot take calls yet:
// one made before the guest's first request, and one made while the machine is stopped, reach the guest
// once it posts, and a later choice of the same kind replaces one not sent yet.
TEST(GcallMainThread, AUsersSettingWaitsForAGuestThatBootsOrStarts) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "needs a process where the guest has not connected";
  ASSERT_EQ(::gettid(), ::getpid()) << "runs on the process's main thread";
  gcallSetLocaleRpc("fr-FR");
  gcallRootDeviceRpc(true);
  gcallSetLocaleRpc("de-DE");
  gcallSetMaxFpsRpc(30);  // no setting of the user's: dropped while no guest takes calls

  static std::vector<uint8_t> reply(kGcallBufferSize);
  uint32_t length = 0;
  const auto completions = [] { return simplayer::logs().count(XLOG_W, "completion for unknown cid 7 ignored"); };
  // Each request the guest posts takes the next call; what it received, as "opcode:first argument".
  const auto guestTakes = [&]() -> std::string {
    std::fill(reply.begin(), reply.end(), 0);
    const int completed = completions();
    gcallOnRequest(7, nullptr, 0, reply.data(), &length);
    if (!lkvtest::waitUntil([&] { return completions() > completed; }, 10000)) return "nothing";
    uint32_t opcode = 0;
    std::memcpy(&opcode, reply.data(), 4);
    return std::to_string(opcode) + ":" +
           (opcode == GCALL_SET_LOCALE ? std::string(reinterpret_cast<const char*>(reply.data()) + 12)
                                       : std::to_string(reply[8]));
  };
  // The sender may already hold the first locale when the second comes: then both arrive, in order.
  std::vector<std::string> received{guestTakes(), guestTakes()};
  if (received[0] == "1002:fr-FR") received.push_back(guestTakes());
  EXPECT_EQ(received.back(), "1002:de-DE");
  EXPECT_EQ(received[received.size() - 2], "1003:1");

  // The machine stops (a restart): a setting made now waits for the next guest, whose first request
  // takes it.
  gcallOnMachineStopped();
  gcallEnableAdbRpc(true);
  EXPECT_EQ(guestTakes(), "1014:1");
  EXPECT_FALSE(logged(XLOG_TAG_GCALL, "the machine has stopped; the call is not sent", XLOG_W));
}

// Once the machine has stopped, a sender waiting for the guest gives up at once, and so does a later
// one, without the steady clock moving; a guest that posts a request again takes the next call.
TEST(GcallMachineStopped, SendsGiveUpAtOnceUntilAGuestPostsAgain) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "needs a process where the guest has not connected";
  static XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  auto waiting = std::async(std::launch::async, [] { gcallSetMaxFpsRpc(30); });
  for (int k = 0; k < 2000 && clock.waiterCount() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(clock.waiterCount(), 0) << "the sender waits for the guest";
  gcallOnMachineStopped();
  const bool gaveUp = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(gaveUp) << "the waiting sender still waits";
  auto later = std::async(std::launch::async, [] { gcallSetMaxFpsRpc(60); });
  EXPECT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a later sender waits";
  EXPECT_EQ(clock.steadyUs(), 0);
  if (!gaveUp) clock.advanceUs(xtimeMsToUs(kGcallWorkerWaitMs));
  waiting.wait();
  later.wait();
  xtimeSetClock(nullptr);
  EXPECT_TRUE(logged(XLOG_TAG_GCALL, "gcallGetEncBuffer: the machine has stopped; the call is not sent", XLOG_W));

  static std::vector<uint8_t> reply(kGcallBufferSize);
  uint32_t length = 0;
  gcallOnRequest(7, nullptr, 0, reply.data(), &length);
  std::thread([] { gcallSetMaxFpsRpc(90); }).join();
  uint32_t opcode = 0;
  std::memcpy(&opcode, reply.data(), 4);
  EXPECT_EQ(opcode, static_cast<uint32_t>(GCALL_SET_MAX_FPS));
}

}  // namespace
