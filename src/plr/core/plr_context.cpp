// The player's single state object and its state machine.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "mns/mns.h"
#include "plr/plr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

PlrContext::PlrContext() = default;

PlrContext* plrCtx() {
  // Made during static initialisation and never freed: threads still running at exit may read it.
  static PlrContext* ctx = new PlrContext;
  return ctx;
}

namespace {
[[maybe_unused]] PlrContext* const g_madeBeforeMain = plrCtx();
}  // namespace

std::string plrStateToString(PlrState state) {
  switch (state) {
    case PLR_STATE_INITIALIZING: return "Initializing";
    case PLR_STATE_STARTING_KERNEL: return "StartingKernel";
    case PLR_STATE_STARTING_ANDROID: return "StartingAndroid";
    case PLR_STATE_READY: return "Ready";
    case PLR_STATE_STOPPING: return "Stopping";
  }
  XPL_FATAL();
}

PlrState plrGetState() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->state;
}

namespace {
// Launcher notices go out in their order on a thread of their own: a launcher that is slow to take a
// connection, or never takes it, holds no caller and no lock (the state lock above all, which the stop
// takes). Callers that must keep an order among themselves queue under stateMutex.
constexpr size_t kMaxQueuedLauncherNotices = 64;

struct PlrLauncherSender {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<IpcClient*, std::function<void(IpcClient*)>>> queue;
  bool sending = false;
  bool started = false;
};

// Never destroyed: its thread runs until the process ends.
PlrLauncherSender& launcherSender() {
  static auto* sender = new PlrLauncherSender;
  return *sender;
}

void plrLauncherSenderThread() {
  xthrSetName("plr-launcher");
  PlrLauncherSender& s = launcherSender();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&s] { return !s.queue.empty(); });
    auto [bridge, send] = std::move(s.queue.front());
    s.queue.pop_front();
    s.sending = true;
    lock.unlock();
    send(bridge);
    lock.lock();
    s.sending = false;
    s.changed.notify_all();
  }
}

// Queues one notice for the launcher; never waits for it. Past the bound the oldest is dropped.
void plrQueueLauncherNotice(IpcClient* bridge, std::function<void(IpcClient*)> send) {
  PlrLauncherSender& s = launcherSender();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.started) {
    std::thread(plrLauncherSenderThread).detach();
    s.started = true;
  }
  if (s.queue.size() >= kMaxQueuedLauncherNotices) {
    s.queue.pop_front();
    XLOG_W("%s: %d launcher notices wait for a launcher that does not take them: the oldest is dropped", __func__,
           int(kMaxQueuedLauncherNotices));
  }
  s.queue.emplace_back(bridge, std::move(send));
  s.changed.notify_all();
}

// Never destroyed: a future whose thread is still running must not be destroyed at exit.
std::shared_future<void>& stopLogEntry() {
  static auto* entry = new std::shared_future<void>();
  return *entry;
}
}  // namespace

void plrSetState(PlrState newState) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  if (ctx->state == newState) return;
  const PlrState oldState = ctx->state;
  ctx->state = newState;
  // No host-to-guest call starts once the player is stopping, and none waits for the guest: a guest
  // that has stopped taking calls must not hold the stop. That holds for one run of the player.
  if (newState == PLR_STATE_STOPPING) gcallStopCalls();
  else if (oldState == PLR_STATE_STOPPING) gcallResumeCalls();
  xlogSetProcessName(fmt::format("{} [{}]", ctx->instanceName, newState));
  plrUiShowState(newState);
  if (ctx->bridgeClient) {
    plrQueueLauncherNotice(ctx->bridgeClient, [instance = ctx->instanceName, newState,
                                               lastError = ctx->lastErrorText](IpcClient* bridge) {
      bridgeOnInstanceStateUpdatedRpc(bridge, instance.c_str(), newState, lastError.c_str());
    });
  }
  if (newState == PLR_STATE_STOPPING && !ctx->warmup && ctx->confInstanceSet) {
    // Off the caller's thread (the log is shared by every instance and its lock may be busy), but
    // kept so that the tear-down can let it finish before the process leaves.
    stopLogEntry() = std::async(std::launch::async, [] {
      const std::string displayName = confGetInstanceString("display_name");
      mnsLogMacroEvent(xtimeUtcUs(), displayName, displayName, 1, true);
    }).share();
  }
}

namespace {
// Queues the kept notices, oldest first; stateMutex held, so that no later notice overtakes them.
void plrQueueKeptLauncherNoticesLocked(PlrContext& ctx, IpcClient* bridge) {
  std::vector<std::function<void(IpcClient*)>> kept;
  kept.swap(ctx.launcherNoticesBeforeBridge);
  for (std::function<void(IpcClient*)>& send : kept) plrQueueLauncherNotice(bridge, std::move(send));
}
}  // namespace

void plrNotifyLauncher(const std::function<void(IpcClient*)>& send) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  IpcClient* const bridge = ctx->bridgeClient;
  if (!bridge) {
    ctx->launcherNoticesBeforeBridge.push_back(send);
    return;
  }
  if (!ctx->launcherNoticesBeforeBridge.empty()) plrQueueKeptLauncherNoticesLocked(*ctx, bridge);
  plrQueueLauncherNotice(bridge, send);
}

void plrSendKeptLauncherNotices() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  if (ctx->bridgeClient) plrQueueKeptLauncherNoticesLocked(*ctx, ctx->bridgeClient);
}

void plrSetLauncherBridge(IpcClient* bridge) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  ctx->bridgeClient = bridge;
  // The first state report, then what the guest reported before the bridge existed.
  plrQueueLauncherNotice(bridge, [instance = ctx->instanceName, state = ctx->state,
                                  lastError = ctx->lastErrorText](IpcClient* client) {
    bridgeOnInstanceStateUpdatedRpc(client, instance.c_str(), state, lastError.c_str());
  });
  plrSendKeptLauncherNotices();
}

bool plrFlushLauncherNotices(int timeoutMs) {
  PlrLauncherSender& s = launcherSender();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&s] { return s.queue.empty() && !s.sending; });
}

void plrWaitStopLogEntry(int timeoutMs) {
  std::shared_future<void> entry;
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    entry = stopLogEntry();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool written = !entry.valid() || entry.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  if (written && entry.valid()) {
    // Its thread has ended: the last reference, dropped when this returns, joins it.
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    std::shared_future<void>& kept = stopLogEntry();
    if (kept.valid() && kept.wait_for(std::chrono::seconds(0)) == std::future_status::ready) kept = {};
  }
  // The entry is queued; the log's writer puts it on disk.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  written = written && mnsFlushMacroLogs(static_cast<int>(std::max<int64_t>(left.count(), 0)));
  if (!written) XLOG_W("%s: the macro activity log entry of the stop did not finish in %d ms", __func__, timeoutMs);
}
