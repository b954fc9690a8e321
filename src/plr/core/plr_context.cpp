// The player's single state object and its state machine.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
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
  ctx->state = newState;
  xlogSetProcessName(fmt::format("{} [{}]", ctx->instanceName, newState));
  plrUiShowState(newState);
  if (ctx->bridgeClient) {
    bridgeOnInstanceStateUpdatedRpc(ctx->bridgeClient, ctx->instanceName.c_str(), newState, ctx->lastErrorText.c_str());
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
// Sends the kept notices, oldest first; stateMutex held, so that no later notice overtakes them.
void plrSendKeptLauncherNoticesLocked(PlrContext& ctx, IpcClient* bridge) {
  std::vector<std::function<void(IpcClient*)>> kept;
  kept.swap(ctx.launcherNoticesBeforeBridge);
  for (const std::function<void(IpcClient*)>& send : kept) send(bridge);
}
}  // namespace

void plrNotifyLauncher(const std::function<void(IpcClient*)>& send) {
  PlrContext* ctx = plrCtx();
  std::unique_lock<std::recursive_mutex> lock(ctx->stateMutex);
  IpcClient* const bridge = ctx->bridgeClient;
  if (!bridge) {
    ctx->launcherNoticesBeforeBridge.push_back(send);
    return;
  }
  if (!ctx->launcherNoticesBeforeBridge.empty()) plrSendKeptLauncherNoticesLocked(*ctx, bridge);
  lock.unlock();
  send(bridge);
}

void plrSendKeptLauncherNotices() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  if (ctx->bridgeClient) plrSendKeptLauncherNoticesLocked(*ctx, ctx->bridgeClient);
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
