// The player's state object and its state machine.
#include <gtest/gtest.h>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
#include "ipc/ipc.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "core_app.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"
#include "vmmgr/vmmgr.h"

namespace {

// Only the sleeps are counted, so a slow condition can stretch the wait beyond ms. The check after
// the loop catches a condition that came true during the last sleep.
bool waitBriefly(const std::function<bool()>& done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The launcher's side of the bridge: the state numbers of every 3011 notice, in arrival order.
std::mutex g_noticeMutex;
std::vector<std::pair<std::string, int>> g_notices;

// The header is read first because its opcode selects the signature that the full decode needs. An
// unknown opcode or a malformed packet returns false and leaves the list alone. The name is stored
// as a std::string, so it does not depend on the packet's memory.
bool recordNotice(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t*, uint32_t) {
  IpcPacketHeader header;
  if (!vmsgGetIpcPacketHeader(data, length, &header)) return false;
  const BridgeNoticeInfo* info = bridgeGetNoticeInfo(header.opcode);
  if (!info) return false;
  // The decoder is not told the size of this array, so a notice with more than four arguments
  // needs a larger one here.
  RpcValue values[4];
  if (!vmsgDecodeIpcPacket(data, length, info->signature, &header, values)) return false;
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_notices.emplace_back(values[0].s, values[1].i);
  return true;
}

size_t noticeCount() {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  return g_notices.size();
}

// A data folder with a configuration of one instance, selected as the current one.
std::string makeDataDirWithInstance(const std::string& instance) {
  std::string data;
  // The display name differs from the instance name on purpose: "Pie64" is shown as "Shown Pie64",
  // so a test can tell which of the two was written.
  plrtest::makeDataDir("lkv.instance." + instance + ".display_name=\"Shown " + instance + "\"\n", &data);
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(confSetCurrentInstance(instance), 0);
  return data;
}

}  // namespace

TEST(PlrContext, FreshContextHoldsItsInitialValues) {
  // A local object and not plrCtx(), whose fields other tests in the same process may have
  // changed.
  PlrContext ctx;
  EXPECT_EQ(ctx.state, PLR_STATE_INITIALIZING);
  EXPECT_EQ(ctx.volume, 7);
  EXPECT_EQ(ctx.maxVolume, 15);
  EXPECT_EQ(ctx.resizeEdge, 1);
  EXPECT_EQ(ctx.currentBannerIndex, -1);
  EXPECT_DOUBLE_EQ(ctx.lastMouseX, 0.3);
  EXPECT_DOUBLE_EQ(ctx.lastMouseY, 0.7);
  EXPECT_TRUE(ctx.homeOnboardingAllowed);
  EXPECT_FALSE(ctx.hidden);
  EXPECT_FALSE(ctx.warmup);
  EXPECT_EQ(ctx.coreSvcErr, 0);
  EXPECT_EQ(ctx.machine, nullptr);
  EXPECT_EQ(ctx.bridgeClient, nullptr);
  EXPECT_EQ(ctx.mainWindow, nullptr);
  EXPECT_FALSE(ctx.displayAdsLock.owns_lock());
  EXPECT_TRUE(ctx.instanceName.empty());
  EXPECT_EQ(ctx.memOptMask, 0u);
}

TEST(PlrContext, ProcessContextExistsBeforeMainAndIsOne) {
  PlrContext* ctx = plrCtx();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx, plrCtx());
}

TEST(PlrState, TextsAndFormatter) {
  const std::pair<PlrState, const char*> cases[] = {{PLR_STATE_INITIALIZING, "Initializing"},
                                                    {PLR_STATE_STARTING_KERNEL, "StartingKernel"},
                                                    {PLR_STATE_STARTING_ANDROID, "StartingAndroid"},
                                                    {PLR_STATE_READY, "Ready"},
                                                    {PLR_STATE_STOPPING, "Stopping"}};
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(plrStateToString(state), text);
    // Checks the fmt formatter apart from the function: Ready must come out as "[Ready]", with the
    // surrounding text untouched.
    EXPECT_EQ(fmt::format("[{}]", state), std::string("[") + text + "]");
  }
}

TEST(PlrStateDeathTest, OutOfRangeStateIsAFatalStop) {
  // The call runs in a child process, so the stop does not end the test run. The empty pattern
  // accepts any message.
  EXPECT_DEATH(plrStateToString(static_cast<PlrState>(5)), "");
}

TEST(PlrState, ChangeSetsTheLabelAndReportsOnceToTheLauncher) {
  lkvtest::coreApp();
  const std::string log = lkvtest::makeTempDir("logs") + "/Player.log";
  ASSERT_EQ(xplInit(nullptr, log, false), 0);
  IpcServerThread* server = nullptr;
  // The server must be listening before the client below connects to the same name.
  ASSERT_EQ(ipcServerInit(&server, utlGetObjectName(kBridgeServerBase), &recordNotice), 0);

  PlrContext* ctx = plrCtx();
  ctx->instanceName = "Pie64";
  ctx->warmup = true;  // no macro activity entry in this test
  // Before the bridge client exists a change only relabels the log.
  plrSetState(PLR_STATE_STARTING_KERNEL);
  auto bridge = std::make_unique<IpcClient>();
  ASSERT_EQ(ipcClientInit(bridge.get(), utlGetObjectName(kBridgeServerBase)), 0);
  // The context gets a bare pointer while the unique_ptr keeps ownership, so the client lives only
  // until this test returns and must not be used through the context after that.
  ctx->bridgeClient = bridge.get();
  plrSetState(PLR_STATE_READY);
  plrSetState(PLR_STATE_STOPPING);
  plrSetState(PLR_STATE_STOPPING);  // the same state again: nothing is reported
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  // Waits for the two expected notices; the pause after it leaves time for a wrong third one, from
  // the repeated Stopping, to arrive before the count is checked.
  ASSERT_TRUE(waitBriefly([] { return noticeCount() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    ASSERT_EQ(g_notices.size(), 2u);
    EXPECT_EQ(g_notices[0], std::make_pair(std::string("Pie64"), int(PLR_STATE_READY)));
    EXPECT_EQ(g_notices[1], std::make_pair(std::string("Pie64"), int(PLR_STATE_STOPPING)));
  }
  XLOGF_AT(XLOG_TAG_PLR, XLOG_I, "after the change");
  const std::string text = lkvtest::readFile(log);
  // The log label carries the instance name and the current state, so a line written after the
  // change must show Stopping.
  EXPECT_NE(text.find("Pie64 [Stopping] I: after the change"), std::string::npos) << text;
  plrtest::dropLauncherBridge();
  ipcServerFini(server);
}

TEST(PlrState, StoppingWritesTheInstanceStopEntryUnlessWarmup) {
  for (bool warmup : {true, false}) {
    SCOPED_TRACE(warmup);
    const std::string data = makeDataDirWithInstance("Pie64");
    // Each pass is its own "process" as far as the state goes.
    PlrContext* ctx = plrCtx();
    {
      // The state is written directly, under its mutex, because the first pass ends in Stopping.
      // Without this the second pass would set the same state again, which counts as no change,
      // and no entry would be written.
      std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
      ctx->state = PLR_STATE_READY;
    }
    ctx->warmup = warmup;
    ctx->confInstanceSet = true;
    plrSetState(PLR_STATE_STOPPING);
    // The repeated call must not add a second entry; the size check of 1 below relies on that.
    plrSetState(PLR_STATE_STOPPING);
    const std::string logPath = mnsMacroFolder() + "/MacroLogs.json";
    if (warmup) {
      // There is no event to wait for when nothing is to be written, so a late writer gets 300 ms
      // to show itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(std::filesystem::exists(logPath));
    } else {
      // The entry may not be in the file yet when plrSetState returns, so reading without this
      // wait could find it missing or incomplete.
      plrWaitStopLogEntry(10000);
      const QJsonArray logs = QJsonDocument::fromJson(QByteArray::fromStdString(lkvtest::readFile(logPath)))
                                  .object()
                                  .value("Logs")
                                  .toArray();
      // Unreadable JSON turns into an empty array and fails here with the file's text in the
      // message. ASSERT also keeps the lines below from indexing an empty array.
      ASSERT_EQ(logs.size(), 1) << lkvtest::readFile(logPath);
      EXPECT_EQ(logs[0].toObject().value("Activity").toString(), "Shown Pie64");
      EXPECT_EQ(logs[0].toObject().value("Source").toString(), "Shown Pie64");
      EXPECT_EQ(logs[0].toObject().value("Status").toInt(), 1);
    }
  }
}

TEST(PlrStop, SecondStopRequestChangesNothing) {
  PlrContext* ctx = plrCtx();
  {
    // Sets the starting state directly, since an earlier test in the same process may have left
    // the shared context in Stopping, where a stop request changes nothing.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->state = PLR_STATE_READY;
  }
  ctx->warmup = true;
  ctx->hidden = false;
  plrStopPlayer(true, "only if hidden", false);  // a shown player ignores a hidden-only stop
  EXPECT_EQ(plrGetState(), PLR_STATE_READY);
  // The state is checked right after the call without waiting, so the change to Stopping has to
  // happen within plrStopPlayer itself.
  plrStopPlayer(false, "", false);
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  plrStopPlayer(false, "", false);
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
}

TEST(VmmgrTearDown, DeinitIsSafeWithoutInitAndTwice) {
  // The first call has nothing to tear down and the second repeats it; the test passes by getting
  // past both without a crash or an exception.
  VmmgrHypervisor::deinit();
  VmmgrHypervisor::deinit();
  SUCCEED();
}
