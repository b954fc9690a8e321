// The player's IPC requests as the receiving player handles them: what reaches the guest, what is
// refused, LaunchApp's wait for the booted guest, and the decoder's handling of packets it cannot use.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "log_capture.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "csm/client/csm_client.h"
#include "plr/plr.h"
#include "core_app.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "vmsg/vmsg.h"

namespace {

// A request packet as a sibling process's encoder writes it.
std::vector<uint8_t> packet(uint32_t opcode, std::vector<RpcValue> args = {}) {
  const PlrRequestInfo* info = plrGetRequestInfo(opcode);
  std::vector<uint8_t> bytes(4096);
  const uint32_t n = vmsgEncodeIpcPacket(bytes.data(), static_cast<uint32_t>(bytes.size()), opcode, info->outLen,
                                         info->signature, args.data());
  bytes.resize(n);
  return bytes;
}
RpcValue s(const char* text) {
  RpcValue v;
  v.s = text;
  return v;
}
RpcValue i(int value) {
  RpcValue v;
  v.i = value;
  return v;
}

// The guest's side of the host-to-guest channel: one request posted, whose reply buffer receives the
// next call. The host writes the buffer from its own thread, so it is read only once the host has
// completed the request (no machine is attached: each completion is a W line).
struct GuestChannel {
  explicit GuestChannel(lkvtest::LogCapture& log) : log_(log) {}
  std::vector<uint8_t> reply = std::vector<uint8_t>(kGcallBufferSize);
  void post() {
    std::fill(reply.begin(), reply.end(), 0);
    completed_ = completions();
    uint32_t length = 0;
    gcallOnRequest(7, nullptr, 0, reply.data(), &length);
  }
  // The opcode of the call written since the last post; 0 while none was completed.
  uint32_t opcode() const {
    if (completions() == completed_) return 0;
    uint32_t op = 0;
    std::memcpy(&op, reply.data(), 4);
    return op;
  }
  // The call's string arguments (every call checked here has only strings).
  std::vector<std::string> args() const {
    const char* sig = gcallGetSignature(opcode());
    if (!sig) return {};
    GuestCallHeader header;
    RpcValue values[8];
    if (!vmsgDecodeGuestCall(reply.data(), static_cast<uint32_t>(reply.size()), sig, &header, values)) return {};
    std::vector<std::string> out;
    for (size_t k = 0; sig[k]; ++k) out.push_back(values[k].s);
    return out;
  }

 private:
  int completions() const { return log_.count(XLOG_W, "completion for unknown cid"); }
  lkvtest::LogCapture& log_;
  int completed_ = 0;
};

// A player whose guest has booted: data folder, configuration, instance, installed-apps cache with one
// app, the first displayed activity reported.
struct PlrIpc : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  GuestChannel guest{log};
  std::string dataDir;

  void SetUp() override {
    lkvtest::coreApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    plrCtx()->instanceName = "Pie64";
    plrCtx()->hidden = true;
    appcInit("Pie64");
    boost::json::array apps{boost::json::object{{"package", "com.example.game"},
                                                {"activity", "com.example.game.Main"},
                                                {"appLabel", "Game"},
                                                {"versionCode", 1},
                                                {"versionName", "1.0"}}};
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(apps, false), 0);
    plrSetState(PLR_STATE_READY);
  }
  static void booted() { plrCtx()->firstActivityPromise.set_value(1); }
  // Decodes a request and waits until its handler has run (requests that call the guest are handled
  // on a worker).
  bool decode(const std::vector<uint8_t>& p, uint8_t* reply = nullptr, uint32_t replyLength = 0) {
    const int before = log.count(XLOG_D, " returning");
    const bool ok = plrDecodeAll(nullptr, p.data(), static_cast<uint32_t>(p.size()), reply, replyLength);
    if (!ok) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.count(XLOG_D, " returning") == before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }
};

}  // namespace

TEST_F(PlrIpc, HandedOverCommandsReachTheGuestAndBadNamesDoNot) {
  booted();
  const struct {
    std::vector<uint8_t> request;
    uint32_t call;  // 0: nothing reaches the guest
    std::vector<std::string> args;
  } cases[] = {
      // The sender writes (store, query); the guest call takes them in the same order.
      {packet(2006, {s("com.android.vending"), s("racing games")}), GCALL_LAUNCH_APP_STORE_SEARCH,
       {"com.android.vending", "racing games"}},
      {packet(2007, {s("com.example.game")}), GCALL_LAUNCH_ACTIVITY, {"com.example.game", "com.example.game.Main", ""}},
      // The two fixed apps never need the cache.
      {packet(2007, {s("com.android.vending")}), GCALL_LAUNCH_ACTIVITY,
       {"com.android.vending", "com.android.vending.AssetBrowserActivity", ""}},
      {packet(2007, {s("com.larkvale.quest")}), GCALL_LAUNCH_ACTIVITY,
       {"com.larkvale.quest", "com.larkvale.quest.QuestActivity", ""}},
      {packet(2007, {s("com.not.installed")}), 0, {}},
      {packet(2007, {s("../../etc")}), 0, {}},
      {packet(2008, {s("https://x.test/page?a=1")}), GCALL_LAUNCH_URL, {"https://x.test/page?a=1"}},
      {packet(2009, {s("com.example.game")}), GCALL_UNINSTALL_APP, {"com.example.game"}},
      {packet(2009, {s("com.example.game;reboot")}), 0, {}},
      {packet(2024, {s("com.example.game"), s("ads"), s("A7")}), GCALL_AFFILIATE_TRACKING_FOR_PACKAGE,
       {"com.example.game", "ads", "A7"}},
      {packet(2024, {s(""), s("ads"), s("A7")}), 0, {}},
      {packet(2006, {s("store/../x"), s("q")}), 0, {}},
  };
  for (const auto& c : cases) {
    guest.post();
    uint32_t opcode = 0;
    std::memcpy(&opcode, c.request.data(), 4);
    SCOPED_TRACE(::testing::Message() << "request " << opcode);
    EXPECT_TRUE(decode(c.request));
    EXPECT_EQ(guest.opcode(), c.call);
    if (c.call) {
      EXPECT_EQ(guest.args(), c.args);
    }
  }
  EXPECT_TRUE(log.contains(XLOG_E, "Launchable Activity not found for package com.not.installed in appc"));
  EXPECT_EQ(log.count(XLOG_E, "refused package name"), 4);
  // Each handler logs its name and arguments; the decoder its entry and exit.
  EXPECT_TRUE(log.contains(XLOG_I, "plrLaunchAppStoreSearchClbk: store = com.android.vending, query = racing games"));
  EXPECT_TRUE(log.contains(XLOG_D, "plrLaunchUrl returning"));
}

// Polls cond for up to five seconds.
bool eventually(const std::function<bool()>& cond) {
  for (int k = 0; k < 500; ++k) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST_F(PlrIpc, LaunchAppWaitsForTheFirstDisplayedActivityWithoutHoldingTheServer) {
  plrSetState(PLR_STATE_STARTING_ANDROID);
  guest.post();
  // Both requests are done with at once: the server thread goes on serving while the launches wait.
  auto requests = std::async(std::launch::async, [] {
    plrLaunchAppClbk("com.example.game");
    plrLaunchAppClbk("com.android.vending");
  });
  ASSERT_EQ(requests.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(guest.opcode(), 0u) << "nothing goes to a guest that has not booted";
  booted();
  // Then they go out in the order they came.
  ASSERT_TRUE(eventually([&] { return guest.opcode() == GCALL_LAUNCH_ACTIVITY; }));
  EXPECT_EQ(guest.args()[0], "com.example.game");
  guest.post();
  ASSERT_TRUE(eventually([&] { return guest.opcode() == GCALL_LAUNCH_ACTIVITY; }));
  EXPECT_EQ(guest.args()[0], "com.android.vending");
  // A later request finds the guest up and goes on at once.
  guest.post();
  auto later = std::async(std::launch::async, [] { plrLaunchAppClbk("com.larkvale.quest"); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(guest.args()[0], "com.larkvale.quest");
}

TEST_F(PlrIpc, LaunchesWaitingForTheGuestAreBoundedTheOldestGivingWay) {
  plrSetState(PLR_STATE_STARTING_ANDROID);
  // More launches than may wait, each for a package the cache lacks, so each that runs says so.
  const int extra = 40;
  const int total = static_cast<int>(kPlrPendingLaunchesMax) + extra;
  for (int k = 0; k < total; ++k) plrLaunchAppClbk(("com.example.app" + std::to_string(k)).c_str());
  EXPECT_EQ(log.count(XLOG_W, "launches already wait for the guest"), 1) << "one line, not one per drop";
  EXPECT_TRUE(log.contains(XLOG_W, "plrLaunchAppClbk: 16 launches already wait for the guest, 1 oldest dropped"));
  booted();
  const std::string last = "for package com.example.app" + std::to_string(total - 1) + " in appc";
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_E, last); }));
  // The newest ones ran, in the order they came.
  std::vector<std::string> ranPackages;
  for (const std::string& line : log.at(XLOG_E))
    if (line.rfind("Launchable Activity not found for package ", 0) == 0) ranPackages.push_back(line);
  std::vector<std::string> expected;
  for (int k = extra; k < total; ++k)
    expected.push_back("Launchable Activity not found for package com.example.app" + std::to_string(k) + " in appc");
  EXPECT_EQ(ranPackages, expected);
}

TEST_F(PlrIpc, RequestsForAGuestThatWillNotComeAreDroppedOnceStopping) {
  // The player stops before the guest booted: the launch gives up its wait, and calls that would wait
  // for the guest's channel (no request is posted) are dropped rather than hanging the server thread.
  plrSetState(PLR_STATE_STARTING_ANDROID);
  plrLaunchAppClbk("com.example.game");
  plrSetState(PLR_STATE_STOPPING);
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_W, "launch of com.example.game dropped"); }));
  auto others = std::async(std::launch::async, [] {
    plrLaunchUrlClbk("https://x.test/");
    plrUninstallAppClbk("com.example.game");
    plrLaunchAppStoreSearchClbk("com.android.vending", "q");
    plrAffiliateTrackingForPackageClbk("com.example.game", "s", "a");
  });
  ASSERT_EQ(others.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(log.count(XLOG_W, "player is stopping, request dropped"), 4);
  EXPECT_TRUE(log.contains(XLOG_W, "player stopped before the guest was up, launch of com.example.game dropped"));
}

TEST_F(PlrIpc, DecoderRefusesWhatItCannotUseAndRepliesOnlyToBringToFront) {
  // Opcodes outside the set: the player decoder, the monitor and the dispatcher each say so, in order.
  for (uint32_t opcode : {1999u, 2029u}) {
    log.clear();
    std::vector<uint8_t> p(12, 0);
    std::memcpy(p.data(), &opcode, 4);
    EXPECT_FALSE(decode(p));
    std::vector<std::string> errors = log.at(XLOG_E);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "plrDecode: invalid opcode: " + std::to_string(opcode)) << errors.front();
    EXPECT_EQ(errors.back(), "plrDecodeAll: invalid opcode : " + std::to_string(opcode)) << errors.back();
  }
  // Another player's state notice goes straight to the monitor: no line of the player's decoder.
  log.clear();
  std::vector<uint8_t> notice(256);
  const RpcValue args[] = {s("Pie64_1"), i(2), s("Stopped")};
  notice.resize(vmsgEncodeIpcPacket(notice.data(), uint32_t(notice.size()), CSM_ON_INSTANCE_STATE_CHANGED, 0,
                                    kCsmNoticeSignature, args));
  EXPECT_TRUE(decode(notice));
  EXPECT_FALSE(log.contains("plrDecode"));
  EXPECT_TRUE(log.contains(XLOG_I, "csmOnInstanceStateChangedClbk: instance = Pie64_1, state = 2, extraData = Stopped "
                                    "(Pie64_1 is ready; the extra data is its macro sync role)"));
  EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{});
  // A string whose length runs past the packet: refused, no handler, not handed to the monitor.
  log.clear();
  std::vector<uint8_t> bad = packet(2008, {s("https://x.test/")});
  const uint32_t huge = 100000;
  std::memcpy(bad.data() + 12, &huge, 4);
  EXPECT_FALSE(decode(bad));
  EXPECT_FALSE(log.contains("plrLaunchUrlClbk"));
  EXPECT_FALSE(log.contains("plrDecodeAll: invalid opcode"));
  // BringToFront writes the window handle into the 8-byte reply.
  uint8_t reply[8];
  std::memset(reply, 0xEE, sizeof reply);
  EXPECT_TRUE(decode(packet(2001), reply, sizeof reply));
  uint64_t handle = 1;
  std::memcpy(&handle, reply, 8);
  EXPECT_EQ(handle, static_cast<uint64_t>(plrCtx()->mainWindowHandle));
  EXPECT_TRUE(log.contains(XLOG_I, "plrBringToFrontClbk called"));
  EXPECT_TRUE(log.contains(XLOG_D, "plrBringToFront returning (" + std::to_string(handle) + ")"));
}

TEST_F(PlrIpc, AStoppingPlayerRefusesRequestsAndStillAnswersBringToFront) {
  const std::string locale = confGetString("lkv.locale");
  plrSetState(PLR_STATE_STOPPING);
  for (const std::vector<uint8_t>& p : {packet(2022, {s("de-DE")}), packet(2027, {i(1)}), packet(2008, {s("https://x.test/")})})
    EXPECT_TRUE(plrDecodeAll(nullptr, p.data(), uint32_t(p.size()), nullptr, 0));
  EXPECT_EQ(log.count(XLOG_W, "plrDecode: player is stopping, request"), 3);
  EXPECT_FALSE(log.contains(XLOG_D, " returning"));
  EXPECT_EQ(confGetString("lkv.locale"), locale);
  EXPECT_FALSE(confGetBool("lkv.feature.clip_forge"));
  std::vector<uint8_t> notice(256);
  const RpcValue args[] = {s("Pie64_1"), i(2), s("Stopped")};
  notice.resize(vmsgEncodeIpcPacket(notice.data(), uint32_t(notice.size()), CSM_ON_INSTANCE_STATE_CHANGED, 0,
                                    kCsmNoticeSignature, args));
  EXPECT_FALSE(plrDecodeAll(nullptr, notice.data(), uint32_t(notice.size()), nullptr, 0));
  EXPECT_FALSE(log.contains("csmOnInstanceStateChangedClbk"));
  uint8_t reply[8] = {};
  const std::vector<uint8_t> front = packet(2001);
  EXPECT_TRUE(plrDecodeAll(nullptr, front.data(), uint32_t(front.size()), reply, sizeof reply));
  uint64_t handle = 1;
  std::memcpy(&handle, reply, 8);
  EXPECT_EQ(handle, static_cast<uint64_t>(plrCtx()->mainWindowHandle));
}

TEST_F(PlrIpc, SecretsStayOutOfTheLogAndPeerConfigurationIsChecked) {
  EXPECT_TRUE(decode(packet(2023, {s("uid-4711"), s("tok-secret")})));
  EXPECT_TRUE(decode(packet(2013, {s("my password")})));
  for (const lkvtest::LogEntry& e : log.entries()) {
    EXPECT_EQ(e.text.find("uid-4711"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("tok-secret"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("my password"), std::string::npos) << e.text;
  }
  EXPECT_TRUE(log.contains(XLOG_D, "plrUpdateEffectClbk: uid = ***, token = ***"));

  EXPECT_TRUE(decode(packet(2022, {s("de-DE")})));
  EXPECT_EQ(confGetString("lkv.locale"), "de-DE");
  EXPECT_TRUE(decode(packet(2022, {s("fr-FR\nlkv.instance.Pie64.x=\"1\"")})));
  EXPECT_EQ(confGetString("lkv.locale"), "de-DE");
  EXPECT_TRUE(log.contains(XLOG_W, "confSetStringUnsafe lkv.locale refused: the value holds a line break"));

  EXPECT_TRUE(decode(packet(2027, {i(1)})));
  EXPECT_TRUE(confGetBool("lkv.feature.clip_forge"));
  // A window move while the player is hidden is ignored with the handler's own line.
  EXPECT_TRUE(decode(packet(2004, {i(1), i(2), i(3), i(4)})));
  EXPECT_TRUE(log.contains(XLOG_I, "Ignore plrResizeWindowClbk function call  as Player is hidden or stopping"));
}
