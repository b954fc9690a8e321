// Stopping and restarting the player from any thread. The call marks the player Stopping, answers a
// pending question of the core service thread and hands the rest to the main thread, which releases
// what other processes wait for and then asks the guest to shut down or powers the machine off,
// bounded by the power-off watchdog, which runs from the stop's request itself so that nothing the main
// thread waits on can move it. The core service thread sees the power-off and ends the loop.
#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "aud/aud.h"
#include "conf/conf.h"
#include "csm/csm.h"
#include "gcall/gcall.h"
#include "mns/mns.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/apps/plr_notifications.h"
#include "vmmgr/vmmgr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// The whole stop, whatever the guest does, takes at most this long.
constexpr int64_t kPowerOffWatchdogMs = 2000;
constexpr uint32_t kCsmStateStopping = 3;

std::atomic<int64_t> g_watchdogMs{-1};
std::atomic<bool> g_machineEnded{false};

// Started by the stop's request, on the thread that asked: a main thread that is busy or held (a
// dialog, a peer's work, a guest call) cannot put the deadline off.
void plrStartPowerOffWatchdog() {
  const int64_t ms = plrPowerOffWatchdogMs();
  std::thread([ms] {
    xthrSetName("plr-stop");
    xtimeSleepUs(xtimeMsToUs(ms));
    // Under the machine guard, so the core service thread cannot release the machine meanwhile.
    std::lock_guard<std::mutex> lock(plrMachineMutex());
    if (!plrCtx()->machine || g_machineEnded) return;  // powered off in time
    XLOGF_W("VM did not power down in {} seconds. Forcing power down...", double(ms) / 1000.0);
    plrCtx()->machine->stop();
  }).detach();
}

// Asks the guest to shut down. The sender waits until the guest has released the input channel and
// acknowledged the last interrupt, with no bound: a stalled guest would hold the main thread, and
// with it the stop. The message goes out from a thread of its own instead; a guest that never takes
// it is powered off by the watchdog.
void plrSendGuestReset() {
  std::thread([] {
    xthrSetName("plr-stop");
    if (int rc = inpSendReset(); rc != 0) XLOG_W("%s: reset message not sent: err %d", "plrSendGuestReset", rc);
  }).detach();
}

// The main-thread part of the stop, with the state the player had before it.
void plrStopOnMainThread(PlrState oldState) {
  PlrContext* ctx = plrCtx();
  XLOG_I("Releasing takeover lock before stopping");
  if (ctx->takeoverHeld) {
    ctx->takeoverMutex.unlock();
    ctx->takeoverHeld = false;
  }
  if (ctx->dontHandoverHeld) {
    ctx->dontHandoverMutex.unlock();
    ctx->dontHandoverHeld = false;
  }
  XLOG_I("Released takeover lock before stopping");
  csmSetOwnState(kCsmStateStopping);
  if (ctx->displayAdsLock.owns_lock()) ctx->displayAdsLock.unlock();
  if (const std::shared_ptr<IPlrAds> ads = plrInterstitialAds()) ads->closeAdUi();
  if (ctx->chargerWarningLock.owns_lock()) ctx->chargerWarningLock.unlock();
  // A recorded failure: the core service thread has ended and will never ask to quit.
  if (ctx->coreSvcErr != 0) QCoreApplication::quit();
  if (oldState == PLR_STATE_INITIALIZING) return;  // the machine has not started and will not start
  if (oldState == PLR_STATE_READY) plrUsageStatsSendAppPlaytime("app_playtime");

  if (!ctx->hidden) plrSaveGeometry();
  // What the user was told is kept (a recording, a folder) is tried once more before the end; the
  // close question named what still could not be, and the log does.
  mnsSaveKeptChanges();
  plrClearApnNotifications();
  audPlaybackStop();
  plrOnboardingPostCloseWindow();
  if (ctx->mainWindow) plrHideMainWindow(true);
  plrReleasePackageSemaphore();
  if (ctx->vmEventLoopStopped) {
    // The core service thread waits for a question's answer; the -1 given by the stop ends the machine.
    XLOG_W("VMMGR event loop not running. Returning...");
    return;
  }
  if (oldState == PLR_STATE_STARTING_ANDROID || oldState == PLR_STATE_READY) {
    plrSendGuestReset();
  } else if (oldState == PLR_STATE_STARTING_KERNEL) {
    std::lock_guard<std::mutex> lock(plrMachineMutex());
    if (ctx->machine) ctx->machine->stop();
  } else {
    XLOGF_E("{}: {}: Unexpected Player state: {}", __FILE__, __func__, oldState);
    XPL_FATAL();
  }
}

}  // namespace

void plrNoteMachineEnded(bool ended) { g_machineEnded = ended; }

void plrSetPowerOffWatchdogMs(int64_t ms) { g_watchdogMs = ms < 0 ? -1 : ms; }

int64_t plrPowerOffWatchdogMs() {
  if (const int64_t set = g_watchdogMs.load(); set >= 0) return set;
  if (const char* env = std::getenv("LKV_PLR_POWEROFF_WATCHDOG_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && ms >= 0) return ms;
  }
  return kPowerOffWatchdogMs;
}

void plrStopPlayer(bool onlyIfHidden, const std::string& reason, bool discardConf) {
  PlrContext* ctx = plrCtx();
  if (onlyIfHidden && !ctx->hidden) return;
  if (discardConf) confDiscard();
  PlrState oldState;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    oldState = ctx->state;
    if (oldState == PLR_STATE_STOPPING) return;
    XLOGF_I("{}: reason {}, Player state: {} -> Player state: {}", "plrStopPlayer", reason, oldState,
            PLR_STATE_STOPPING);
    plrSetState(PLR_STATE_STOPPING);
  }
  plrStopGuestRequests();
  // A machine that may run: the deadline counts from here, not from the main thread's turn.
  if (oldState != PLR_STATE_INITIALIZING) plrStartPowerOffWatchdog();
  // An open question ends with power-off; with none open the answer waits for the next one.
  plrAnswerCoreQuestion(-1);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, [oldState] { plrStopOnMainThread(oldState); }, Qt::QueuedConnection);
}

void plrRestartPlayer() {
  plrCtx()->restartRequested = true;
  plrStopPlayer(false, "restart", false);
}
