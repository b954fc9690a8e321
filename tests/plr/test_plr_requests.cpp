// Every player request decoded from its packet: the handler's own log line with the exact arguments
// and the function it hands the request to; the manager's stop drops unsaved settings; BringToFront
// answers while the player stops.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <QCoreApplication>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "core_app.h"
#include "gcall/gcall.h"
#include "imap/imap.h"
#include "ipc/ipc.h"
#include "log_capture.h"
#include "mns/mns_context.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"
#include "vmsg/vmsg.h"

namespace {

RpcValue str(const char* text) {
  RpcValue v;
  v.s = text;
  return v;
}
RpcValue num(int value) {
  RpcValue v;
  v.i = value;
  return v;
}
RpcValue dbl(double value) {
  RpcValue v;
  v.d = value;
  return v;
}

// A request packet as a sibling process's encoder writes it.
std::vector<uint8_t> request(uint32_t opcode, std::vector<RpcValue> args = {}) {
  const PlrRequestInfo* info = plrGetRequestInfo(opcode);
  std::vector<uint8_t> bytes(vmsgIpcPacketSize(info->signature, args.data()));
  bytes.resize(vmsgEncodeIpcPacket(bytes.data(), static_cast<uint32_t>(bytes.size()), opcode, info->outLen,
                                   info->signature, args.data()));
  return bytes;
}

bool decode(const std::vector<uint8_t>& p, uint8_t* reply = nullptr, uint32_t replyLength = 0) {
  return plrDecodeAll(nullptr, p.data(), static_cast<uint32_t>(p.size()), reply, replyLength);
}

// Polls cond for up to ten seconds (requests that call the guest are handled on a worker).
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The guest keeps one host-to-guest request posted, so a call goes out at once.
void guestReady() {
  static std::vector<uint8_t> reply(kGcallBufferSize);
  uint32_t length = 0;
  gcallOnRequest(7, nullptr, 0, reply.data(), &length);
}

// A player whose guest has booted, with one cached app.
struct PlrRequests : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;

  void SetUp() override {
    lkvtest::coreApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(
        "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.locale=\"en-US\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->hidden = true;
    ctx->warmup = true;  // no macro activity entries
    ctx->mainWindowHandle = 0x5eed;
    appcInit("Pie64");
    boost::json::array apps{boost::json::object{{"package", "com.example.game"},
                                                {"activity", "com.example.game.Main"},
                                                {"appLabel", "Game"},
                                                {"versionCode", 1},
                                                {"versionName", "1.0"}}};
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(apps, false), 0);
    plrSetState(PLR_STATE_READY);
    try {
      ctx->firstActivityPromise.set_value(1);
    } catch (const std::future_error&) {
      // Set by an earlier test of this process.
    }
    // Another instance drives this one: its mirrored input is taken.
    setSyncState(kMnsSyncTarget);
  }
  // As the player's tear-down does: no request runs on after the test, into the next one's log.
  void TearDown() override {
    // What a test's mirrored input holds goes up with it, as at the player's end.
    plrReleaseMirroredInput();
    plrFiniGuestRequests();
    setSyncState(kMnsSyncNone);
  }
  static void setSyncState(uint32_t state) {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    mnsCtx().syncState = state;
  }
};

TEST_F(PlrRequests, EachRequestLogsItsArgumentsAndReachesItsCallee) {
  PlrBackend backend(nullptr, nullptr);
  plrCtx()->backend = &backend;
  // Each row's guest calls find one request posted: a muted guest needs one call for each of them.
  plrCtx()->muted = true;
  struct Row {
    std::vector<uint8_t> packet;
    int level;            // of the handler's own line
    const char* line;     // the handler's own line, whole
    const char* callee;   // a line of the function it called (null: checked elsewhere)
  } rows[] = {
      // The guest is muted (below): eco mode sends its frame cap alone, the unmute one volume call.
      {request(2002, {num(1)}), XLOG_I, "plrEnableEcoModeClbk: enable = 1", "gcallSetMaxFpsRpc("},
      {request(2003, {num(0)}), XLOG_I, "plrMuteMediaClbk: mute = 0", "gcallSetVolumeRpc("},
      // The player is hidden: the handler says why it leaves the window alone.
      {request(2004, {num(1), num(2), num(300), num(400)}), XLOG_I,
       "Ignore plrResizeWindowClbk function call  as Player is hidden or stopping", nullptr},
      {request(2005, {str("com.android.vending"), str("com.example.game"), str("ref=1")}), XLOG_I,
       "plrLaunchAppStoreClbk: package = com.example.game, store = com.android.vending",
       "plrLaunchAppStore(com.android.vending, com.example.game, ref=1, , true)"},
      {request(2006, {str("com.android.vending"), str("racing")}), XLOG_I,
       "plrLaunchAppStoreSearchClbk: store = com.android.vending, query = racing",
       "gcallLaunchAppStoreSearchRpc(com.android.vending, racing)"},
      {request(2007, {str("com.example.game")}), XLOG_I, "plrLaunchAppClbk: package = com.example.game",
       "gcallLaunchActivityRpc(com.example.game, com.example.game.Main, )"},
      {request(2008, {str("https://x.test/a")}), XLOG_I, "plrLaunchUrlClbk: url = https://x.test/a",
       "gcallLaunchUrlRpc(https://x.test/a)"},
      {request(2009, {str("com.example.game")}), XLOG_I, "plrUninstallAppClbk: package = com.example.game",
       "gcallUninstallAppRpc(com.example.game)"},
      // A path that names no APK file is refused before anything is staged.
      {request(2010, {str("/nonexistent/a.apk"), num(1), str("A1"), str("web")}), XLOG_I,
       "plrInstallApkClbk: apkFilePath = /nonexistent/a.apk initedfrombridge 1 attemptid A1 source web ",
       "plrInstallApk: refused \"/nonexistent/a.apk\": not a regular .apk or .xapk file"},
      {request(2011, {num(30), num(1)}), XLOG_I, "plrMnsSyncKeyEventClbk: down = 1", nullptr},
      {request(2012, {num(1), dbl(12.5), dbl(50), num(-120)}), XLOG_I,
       "plrMnsSyncMouseEventClbk: event = 1, x = 12.5, y = 50, delta = -120", nullptr},
      // A far value is written short, and refused.
      {request(2012, {num(3), dbl(1e300), dbl(50), num(0)}), XLOG_I,
       "plrMnsSyncMouseEventClbk: event = 3, x = 1e+300, y = 50, delta = 0", "plrMnsSyncMouseEventClbk: mouse event refused"},
      {request(2013, {str("typed")}), XLOG_I, "plrMnsSyncImeEventClbk: msg = ***", nullptr},
      {request(2014, {num(1)}), XLOG_I, "plrMnsSyncUiEventClbk: event = 1", nullptr},
      {request(2015, {str("Pie64_1"), str("Pie64_2")}), XLOG_I,
       "plrMnsSyncStartClbk: instance = Pie64_1, targets = Pie64_2",
       // The sender is no instance's process (nor does the test's configuration have a Pie64_1).
       "plrMnsSyncStartClbk: refused, the sender (process 0) is not the process of instance Pie64_1"},
      {request(2016, {str("Pie64_1")}), XLOG_I, "plrMnsSyncStopClbk: instance = Pie64_1",
       "plrMnsSyncStopClbk: refused, the sender (process 0) is not the process of instance Pie64_1"},
      {request(2017), XLOG_I, "plrOnConfChangedClbk", nullptr},
      {request(2018), XLOG_I, "plrMnsOnAnyMacroChangedClbk", "mnsOnMetaDataModified"},
      {request(2019), XLOG_I, "plrMnsSyncPauseResumeClbk",
       "plrMnsSyncPauseResumeClbk: refused, the sender (process 0) is no instance's process"},
      {request(2020, {num(0), num(5), num(15)}), XLOG_I, "plrMnsSyncUiVolumeEventClbk: mute = 0, level = 5, maxLevel = 15",
       nullptr},
      {request(2021), XLOG_I, "plrMnsOnMacroLogsChangedClbk", "mnsOnMacroLogsChanged"},
      {request(2022, {str("de-DE")}), XLOG_I, "plrLocaleChangedClbk: locale = de-DE", "gcallSetLocaleRpc(de-DE)"},
      {request(2023, {str("uid-1"), str("tok-1")}), XLOG_D, "plrUpdateEffectClbk: uid = ***, token = ***",
       "plrShowCheckEffectUpgrade(uid ***, token ***)"},
      {request(2024, {str("com.example.game"), str("ads"), str("A7")}), XLOG_I,
       "plrAffiliateTrackingForPackageClbk: package = com.example.game source = ads",
       "gcallAffiliateTrackingForPackageRpc(com.example.game, ads, A7)"},
      // No account in the launcher's list: the guest is asked for its own.
      {request(2025), XLOG_I, "plrRefreshXcsClbk", "gcallGetFennixAccountsRpc(-1)"},
      {request(2026, {str("c1"), str("com.example.game")}), XLOG_D,
       "plrEffectGetShareDataClbk: csid = c1, pkg = com.example.game", "plrOnGetShareData(c1, com.example.game)"},
      // The reload of Onboardings.json logs nothing while there is no file (tests/plr/onboarding).
      {request(2028), XLOG_I, "plrOnboardingOnDataChangedClbk", nullptr},
  };
  for (const Row& r : rows) {
    uint32_t opcode = 0;
    std::memcpy(&opcode, r.packet.data(), 4);
    SCOPED_TRACE(::testing::Message() << "request " << opcode);
    log.clear();
    guestReady();
    ASSERT_TRUE(decode(r.packet));
    ASSERT_TRUE(eventually([&] { return log.contains(XLOG_D, " returning"); }));
    const std::vector<std::string> own = log.at(r.level);
    EXPECT_NE(std::find(own.begin(), own.end(), r.line), own.end()) << ::testing::PrintToString(own);
    // Some callees run after the handler returned (on the guest worker or the main thread).
    if (r.callee) {
      EXPECT_TRUE(eventually([&] { return log.contains(r.callee); }))
          << ::testing::PrintToString(log.at(lkvtest::kLogAnyLevel));
    }
    EXPECT_TRUE(log.contains(XLOG_D, " returning"));
  }
  EXPECT_EQ(confGetString("lkv.locale"), "de-DE");
  EXPECT_EQ(plrCtx()->newLocale, "de-DE");
  EXPECT_EQ(plrCtx()->oldLocale, "en-US");
  // ClipForge is stored for the next commit, without a line of its own.
  log.clear();
  ASSERT_TRUE(decode(request(2027, {num(1)})));
  EXPECT_TRUE(confGetBool("lkv.feature.clip_forge"));
  EXPECT_TRUE(confIsPropModified("lkv.feature.clip_forge"));
  EXPECT_EQ(log.count(XLOG_I, "ClipForge"), 0);
  plrCtx()->backend = nullptr;
  plrCtx()->ecoMode = false;
}

// A peer's locale passes the gate of every value from outside: a language the player ships reaches
// the guest, any other text is refused with a W line naming the key and changes nothing.
TEST_F(PlrRequests, APeersLocaleIsOneThePlayerShips) {
  plrCtx()->backend = nullptr;
  const struct {
    const char* locale;
    bool accepted;
  } cases[] = {{"ko-KR", true}, {"../../../../tmp/x", false}, {"de-DE/../../x", false}, {"xx-YY", false},
               {"en-US\nlkv.enable_adb_access=\"1\"", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    confDiscard();
    log.clear();
    ASSERT_TRUE(decode(request(2022, {str(c.locale)})));
    ASSERT_TRUE(eventually([&] { return log.contains(XLOG_D, " returning"); }));
    EXPECT_EQ(confGetString("lkv.locale"), c.accepted ? c.locale : "en-US");
    EXPECT_EQ(log.contains(XLOG_W, "confSetStringUnsafe lkv.locale refused: "), !c.accepted);
  }
  // ClipForge from a peer passes the same gate.
  confDiscard();
  ASSERT_TRUE(decode(request(2027, {num(1)})));
  EXPECT_TRUE(confIsPropModified("lkv.feature.clip_forge"));
}

TEST_F(PlrRequests, TheManagersStopDropsUnsavedSettingsAndBringToFrontStillAnswers) {
  plrCtx()->hidden = false;
  confSetString("lkv.locale", "fr-FR");  // a settings page's unsaved edit
  // Only-if-hidden while shown: nothing stops and nothing is dropped.
  ASSERT_TRUE(decode(request(2000, {num(1)})));
  EXPECT_TRUE(log.contains(XLOG_I, "plrRequestShutdownClbk: shutdownOnlyIfHidden = 1"));
  EXPECT_EQ(plrGetState(), PLR_STATE_READY);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));

  ASSERT_TRUE(decode(request(2000, {num(0)})));
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  EXPECT_TRUE(log.contains(XLOG_I, "plrStopPlayer: reason Close_by_MIM, Player state: Ready -> Player state: Stopping"));
  EXPECT_FALSE(confIsPropModified("lkv.locale"));
  EXPECT_EQ(confGetString("lkv.locale"), "en-US");
  EXPECT_EQ(lkvtest::readFile(dataDir + "/larkvale.conf").find("fr-FR"), std::string::npos);

  // While stopping the window stays hidden, and the sender still gets its handle.
  uint8_t reply[8];
  std::memset(reply, 0, sizeof reply);
  ASSERT_TRUE(decode(request(2001), reply, sizeof reply));
  uint64_t handle = 0;
  std::memcpy(&handle, reply, 8);
  EXPECT_EQ(handle, 0x5eedu);
  EXPECT_TRUE(log.contains(XLOG_I, "plrBringToFrontClbk called"));
  EXPECT_TRUE(log.contains(XLOG_D, "plrBringToFront returning (24301)"));
  // Other requests are refused once the player stops: none waits for a guest that takes no calls.
  ASSERT_TRUE(decode(request(2025)));
  EXPECT_TRUE(eventually([&] { return log.contains(XLOG_W, "plrDecode: player is stopping, request 2025 refused"); }));
  EXPECT_FALSE(log.contains("plrRefreshXcsClbk"));
}

// What the source's user types is never in a log line: the mirrored key and text requests log their
// other arguments only.
TEST(PlrRequestEncoders, MirroredKeysAndTextAreMasked) {
  lkvtest::coreApp();
  lkvtest::LogCapture log;  // before the client's thread, which logs
  std::unique_ptr<IpcClient> client = ipcClientCreate(utlGetObjectName("plr_NoSuchInstance"));
  plrMnsSyncKeyEventRpc(client.get(), 46, true);
  plrMnsSyncImeEventRpc(client.get(), "secret");
  EXPECT_TRUE(log.contains(XLOG_D, "plrMnsSyncKeyEventRpc(***, 1)"));
  EXPECT_TRUE(log.contains(XLOG_D, "plrMnsSyncImeEventRpc(***)"));
  for (const lkvtest::LogEntry& e : log.entries()) {
    // The key code is looked for in the requests' own lines: other lines print addresses, whose digits
    // can hold any number.
    if (e.text.find("plrMnsSync") != std::string::npos) {
      EXPECT_EQ(e.text.find("46"), std::string::npos) << e.text;
    }
    EXPECT_EQ(e.text.find("secret"), std::string::npos) << e.text;
  }
}

TEST_F(PlrRequests, StopIsHandledWhileEachGuestRequestWaitsForASilentGuest) {
  // The guest takes no calls (it never posts a request): every request below would wait for it.
  lkvtest::coreApp();
  IpcServerThread* server = nullptr;
  const std::string name = utlGetObjectName("plr_Pie64");
  ASSERT_EQ(ipcServerInit(&server, name, &plrDecodeAll, plrMaxReplyLen()), 0);
  auto client = ipcClientCreate(name);
  auto send = [&](const std::vector<uint8_t>& p) {
    return ipcSendToServer(client.get(), p.data(), static_cast<uint32_t>(p.size()), true) == 0;
  };
  const std::vector<std::vector<uint8_t>> waiting = {
      request(2005, {str("com.android.vending"), str("com.example.game"), str("")}),
      request(2006, {str("com.android.vending"), str("racing")}),
      request(2007, {str("com.example.game")}),
      request(2008, {str("https://x.test/")}),
      request(2009, {str("com.example.game")}),
      request(2020, {num(0), num(2147483647), num(15)}),
      request(2022, {str("de-DE")}),
      request(2024, {str("com.example.game"), str("ads"), str("A7")}),
      request(2025),
  };
  for (const auto& p : waiting) ASSERT_TRUE(send(p));
  ASSERT_TRUE(send(request(2000, {num(0)})));
  EXPECT_TRUE(eventually([] { return plrGetState() == PLR_STATE_STOPPING; }));
  EXPECT_TRUE(log.contains(XLOG_I, "plrRequestShutdownClbk: shutdownOnlyIfHidden = 0"));
  // The server itself is free: it stops without waiting for the guest either.
  EXPECT_EQ(ipcServerFini(server), 0);
  // The stop ended the wait of the request the worker was running, and the worker dropped the rest:
  // it ends at once.
  plrFiniGuestRequests();
  EXPECT_TRUE(log.contains(XLOG_W, "plrUninstallAppClbk: player is stopping, request dropped"))
      << ::testing::PrintToString(log.at(XLOG_I)) << ::testing::PrintToString(log.at(XLOG_W));
  EXPECT_TRUE(log.contains(XLOG_I, "plrRefreshXcsClbk: guest not up, no refresh"));
}

// The sync source ended (its stop, its instance gone, another source taking over): what its mirrored
// input holds goes up, after everything it sent before.
TEST_F(PlrRequests, TheEndOfASyncSourceLiftsWhatItsMirroredInputHoldsAfterWhatItSent) {
  std::unique_lock<std::recursive_mutex> imap(imapCtx()->imapLock);
  ASSERT_TRUE(decode(request(2011, {num(31), num(1)})));
  ASSERT_TRUE(decode(request(2012, {num(MouseDown), dbl(25), dbl(10), num(0)})));
  plrReleaseMirroredInput();
  imap.unlock();
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_W, "releasing 1 keys and 1 buttons held down by mirrored input"); }))
      << ::testing::PrintToString(log.at(lkvtest::kLogAnyLevel));
  plrFiniGuestRequests();
  EXPECT_FALSE(imapIsKeyPressed(31));
  std::lock_guard<std::recursive_mutex> lock(imapCtx()->imapLock);
  EXPECT_EQ(imapCtx()->autoPointers[1].slot, -1);
}

TEST_F(PlrRequests, AFullGuestQueueDropsPressesNeverAReleaseAndLiftsWhatMirroredInputHolds) {
  // The worker waits in its first request (for the input mapping's lock, held here) while the rest
  // queue up behind it.
  std::unique_lock<std::recursive_mutex> imap(imapCtx()->imapLock);
  ASSERT_TRUE(decode(request(2011, {num(30), num(0)})));
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_I, "plrMnsSyncKeyEventClbk: down = 0"); }));
  // A finger and a key held down fill the queue.
  ASSERT_TRUE(decode(request(2012, {num(MouseDown), dbl(25), dbl(10), num(0)})));
  for (int k = 1; k < 1024; ++k) ASSERT_TRUE(decode(request(2011, {num(31), num(1)})));
  // A release still gets in (here of a key nothing pressed), a press does not, and its sender is cut
  // off with one line.
  ASSERT_TRUE(decode(request(2011, {num(32), num(0)})));
  EXPECT_FALSE(log.contains(XLOG_E, "requests wait for the guest"));
  ASSERT_TRUE(decode(request(2011, {num(33), num(1)})));
  ASSERT_TRUE(decode(request(2012, {num(MouseRButtonDown), dbl(50), dbl(50), num(0)})));
  EXPECT_EQ(log.count(XLOG_E, "requests wait for the guest; plrMnsSyncKeyEvent and the next ones are dropped, "
                              "their sender is cut off"),
            1);
  imap.unlock();
  // After what was queued, the finger and the key go up.
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_W, "releasing 1 keys and 1 buttons held down by mirrored input"); }));
  plrFiniGuestRequests();
  EXPECT_EQ(log.count(XLOG_I, "plrMnsSyncKeyEventClbk: down = 0"), 2);
  EXPECT_EQ(log.count(XLOG_I, "plrMnsSyncKeyEventClbk: down = 1"), 1023);
  EXPECT_EQ(log.count(XLOG_I, "plrMnsSyncMouseEventClbk: event = 4"), 1);
  EXPECT_FALSE(log.contains(XLOG_I, "plrMnsSyncMouseEventClbk: event = 8"));
  EXPECT_FALSE(imapIsKeyPressed(31));
  std::lock_guard<std::recursive_mutex> lock(imapCtx()->imapLock);
  EXPECT_EQ(imapCtx()->autoPointers[1].slot, -1);
}

TEST_F(PlrRequests, FloodsOfNoticesCostOneRunEachAndAStartNamesABoundedList) {
  // The guest worker is held in a request, so every effect check asked meanwhile waits.
  std::unique_lock<std::recursive_mutex> imap(imapCtx()->imapLock);
  ASSERT_TRUE(decode(request(2011, {num(30), num(0)})));
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_I, "plrMnsSyncKeyEventClbk: down = 0"); }));
  // Nothing runs on the main thread while these are decoded.
  for (int k = 0; k < 200; ++k) {
    const std::string uid = "uid-" + std::to_string(k);
    ASSERT_TRUE(decode(request(2023, {str(uid.c_str()), str("tok")})));
    ASSERT_TRUE(decode(request(2018)));
  }
  imap.unlock();
  ASSERT_TRUE(eventually([&] { return log.contains("plrShowCheckEffectUpgrade(uid ***, token ***)"); }));
  ASSERT_TRUE(eventually([&] { return log.contains(XLOG_I, "mnsOnMetaDataModified"); }));
  plrFiniGuestRequests();
  QCoreApplication::processEvents();
  EXPECT_EQ(log.count("plrShowCheckEffectUpgrade(uid ***, token ***)"), 1);
  EXPECT_EQ(log.count(XLOG_I, "mnsOnMetaDataModified"), 1);

  // A start naming a hundred thousand unknown instances, from a process that is no instance's, is
  // refused with one line before any name is looked at.
  std::string names;
  for (int k = 0; k < 100000; ++k) names += "Nobody" + std::to_string(k) + " ";
  log.clear();
  ASSERT_TRUE(decode(request(2015, {str("Pie64"), str(names.c_str())})));
  EXPECT_EQ(log.count(XLOG_W, "plrMnsSyncStartClbk: refused"), 1);
  EXPECT_EQ(log.count(XLOG_W, "mnsOnSyncStart"), 0);
  // From an instance's process, the start looks at a bounded number of the names, and its refusals do
  // not flood the log.
  mnsOnSyncStart("Pie64", names.c_str());
  EXPECT_TRUE(log.contains(XLOG_W, "mnsOnSyncStart: more than 256 names in the target list, the rest are ignored"));
  EXPECT_LE(log.count(XLOG_W, "mnsOnSyncStart: ignoring instance name"), 20);
}

}  // namespace
