// The player's single state object and its state machine.
#include <thread>

#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
#include "mns/mns.h"
#include "plr/plr.h"

// Keeps the player's state in one process-wide object and passes each change on: first to the
// process name shown in the log, then to the user interface, then to the bridge client if there is
// one. Reads and changes take the same lock, so a reader sees the state before or after a change.
// Entering Stopping can also log a macro event from a thread of its own.
static constexpr int kLogTag = XLOG_TAG_PLR;

PlrContext::PlrContext() = default;

PlrContext* plrCtx() {
  // Made during static initialisation and never freed: threads still running at exit may read it.
  static PlrContext* ctx = new PlrContext;
  return ctx;
}

namespace {
// Forces the object into being even if no other static initialiser asks for it; an earlier caller
// gets the same one.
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
  // Reached only by a number outside the enum, such as a cast 7.
  XPL_FATAL();
}

PlrState plrGetState() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->state;
}

void plrSetState(PlrState newState) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  // Setting the current state again notifies nobody. The lock stays held through the calls below,
  // and being recursive lets them read the state on this thread.
  if (ctx->state == newState) return;
  ctx->state = newState;
  xlogSetProcessName(fmt::format("{} [{}]", ctx->instanceName, newState));
  plrUiShowState(newState);
  if (ctx->bridgeClient) {
    bridgeOnInstanceStateUpdatedRpc(ctx->bridgeClient, ctx->instanceName.c_str(), newState, ctx->lastErrorText.c_str());
  }
  if (newState == PLR_STATE_STOPPING && !ctx->warmup && ctx->confInstanceSet) {
    std::thread([] {
      const std::string displayName = confGetInstanceString("display_name");
      mnsLogMacroEvent(xtimeUtcUs(), displayName, displayName, 1, true);
    }).detach();
  }
}
