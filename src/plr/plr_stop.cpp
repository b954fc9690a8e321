// Stopping and restarting the player from any thread, and the core service thread's entry. The
// machine's power-down and the watchdog join these with the core service thread; until then a stop
// ends the event loop directly.
#include <QCoreApplication>
#include <QMetaObject>

#include "conf/conf.h"
#include "plr/plr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {
void plrQuitEventLoop() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Queued, so a stop asked before the event loop runs still ends it as soon as it starts.
  QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}
}  // namespace

void plrStopPlayer(bool onlyIfHidden, const std::string& reason, bool discardConf) {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    if (onlyIfHidden && !ctx->hidden) {
      XLOG_I("%s: not hidden, stop request ignored", __func__);
      return;
    }
    XLOGF_I("{}: reason '{}', discardConf {}", __func__, reason, discardConf);
    if (ctx->state == PLR_STATE_STOPPING) return;
    plrSetState(PLR_STATE_STOPPING);
  }
  if (discardConf) confDiscard();
  plrQuitEventLoop();
}

void plrRestartPlayer() {
  plrCtx()->restartRequested = true;
  plrStopPlayer(false, "restart", false);
}

void plrCoreSvcThreadEntry() {
  // The machine's lifetime (hypervisor choice, devices, start, event loop) runs here once the
  // simulated machine is wired in; the thread ends at once and leaves the player up.
  XLOG_I("%s: core service thread started", __func__);
}
