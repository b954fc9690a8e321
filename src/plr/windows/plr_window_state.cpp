// The main window's state as the rest of the player asks for it: the render area refreshed, a new
// guest orientation, geometry requests of other instances and of the key-mapping editor, the shake,
// maximizing and restoring, hiding, the title, and the small pass-throughs other modules call by name.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "conf/conf.h"
#include "gcall/gcall.h"
#include "effect/effect.h"
#include "imap/imap.h"
#include "gfilter/gfilter.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_key_gate.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_models.h"
#include "plr/windows/plr_window_geometry.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_windows.h"
#include "tmap/tmap.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {



// Always queued, so posted work keeps its order with the work posted before it.
void plrQueueOnMain(std::function<void()> fn) { plrPostToMain(std::move(fn)); }

PlrRect plrRectOf(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

void plrCallMainWindowQml(const char* function, const QVariant* arg) {
  QQuickWindow* w = plrCtx()->mainWindow;
  if (!w) {
    XLOGF_W("{}: no main window", function);
    return;
  }
  if (arg) QMetaObject::invokeMethod(w, function, Qt::AutoConnection, Q_ARG(QVariant, *arg));
  else QMetaObject::invokeMethod(w, function, Qt::AutoConnection);
}

void plrRefreshRenderWindowGeometry() {
  PlrContext* ctx = plrCtx();
  // A pixel more on the right and back again lays the render window out anew. The margins are the
  // main thread's; other threads read them under the state lock.
  const auto widenRightBy = [ctx](int32_t pixels) {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->renderMarginRight += pixels;
  };
  widenRightBy(1);
  plrUpdateRenderWindowGeometry();
  widenRightBy(-1);
  plrUpdateRenderWindowGeometry();
}

int plrBootPictureOrientation() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  const bool landscapeBuffer = ctx->fbHeight != 0 && double(ctx->fbWidth) / double(ctx->fbHeight) > 1.0;
  const bool turned = ctx->orientation == 1 || ctx->orientation == 3;
  return landscapeBuffer != turned ? 0 : 1;
}

void plrOnOrientationChanged(int orientation, bool closeOnboarding) {
  PlrContext* ctx = plrCtx();
  int old;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    old = ctx->orientation;
    ctx->orientation = orientation;
  }
  const bool portrait = orientation == 1 || orientation == 3;
  if (ctx->fbWidth > 0 && ctx->fbHeight > 0) {
    ctx->aspectRatio = portrait ? float(ctx->fbHeight) / float(ctx->fbWidth) : float(ctx->fbWidth) / float(ctx->fbHeight);
  }
  if (portrait) {
    if (const std::shared_ptr<IPlrAds> ads = plrInterstitialAds()) ads->closeAdUi();
  }
  if (closeOnboarding) plrOnboardingPostCloseWindow();
  // The boot screen, while it shows, turns with the guest (the window is resized below).
  if (ctx->mainWindow)
    if (QObject* boot = ctx->mainWindow->findChild<QObject*>(QStringLiteral("bootProgressBar")))
      boot->setProperty("pOrientation", plrBootPictureOrientation());
  if (ctx->fullScreen || ctx->maximized) {
    plrUpdateRenderWindowGeometry();
    return;
  }
  QQuickWindow* window = ctx->mainWindow;
  if (!window) return;
  const bool changed = orientation != old;
  PlrOrientationInput in;
  in.window = plrRectOf(window->geometry());
  if (QScreen* screen = window->screen()) in.available = plrRectOf(screen->availableGeometry());
  in.frame = plrCurrentFrame();
  in.minimumWidth = ctx->minimumWidth;
  in.orientationChanged = changed;
  in.sizeBeforeRotation = {0, 0, ctx->sizeBeforeRotation.width(), ctx->sizeBeforeRotation.height()};
  in.sizeAfterRotation = {0, 0, ctx->sizeAfterRotation.width(), ctx->sizeAfterRotation.height()};
  const PlrRect r = plrComputeOrientationGeometry(in);
  ctx->resizeEdge = kPlrEdgeNone;
  plrApplyWindowSizeLimits();
  window->setGeometry(r.x, r.y, r.width, r.height);
  kmmRelayoutEditor();
  if (changed) {
    ctx->sizeBeforeRotation = QSize(in.window.width, in.window.height);
    ctx->sizeAfterRotation = window->size();
  }
  XLOGF_I("{}: orientation {} -> {}: window {}x{} at ({},{})", __func__, old, orientation, r.width, r.height, r.x, r.y);
  // A resize that changes nothing sends no size event: the render area is laid out here as well.
  plrUpdateRenderWindowGeometry();
  if (ctx->cursorLocked) plrClipCursorToWindow(true, false);
  if (QObject* sidebar = window->findChild<QObject*>(QStringLiteral("sidebar")))
    QMetaObject::invokeMethod(sidebar, "fCloseAllPopupsOnOrientationChange", Qt::AutoConnection);
}

namespace {

// On the main thread (plrRunWhenShown runs it there): at once, or after a restore out of full screen or
// maximized, whose QML work is queued first.
void plrResizeShownMainWindow(int x, int y, int w, int h) {
  auto apply = [x, y, w, h] {
    PlrContext* c = plrCtx();
    QQuickWindow* window = c->mainWindow;
    if (!window) return;
    const int width = plrResizeRequestWidth(w, window->width(), window->height(), plrWidthForHeight(h));
    // Never off the screen, whatever the sender asks: the usable area of the screen the request
    // points at, else of the window's own.
    const QPoint at(static_cast<int>(std::clamp<int64_t>(int64_t{x} + width / 2, INT32_MIN, INT32_MAX)),
                    static_cast<int>(std::clamp<int64_t>(int64_t{y} + h / 2, INT32_MIN, INT32_MAX)));
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = window->screen();
    PlrRect r{x, y, width, h};
    if (screen) r = plrClampToUsableArea(r, plrRectOf(screen->availableGeometry()));
    c->resizeEdge = kPlrEdgeNone;
    window->setGeometry(r.x, r.y, r.width, r.height);
    kmmRelayoutEditor();
  };
  PlrContext* ctx = plrCtx();
  if ((ctx->fullScreen || ctx->maximized) && ctx->backend) {
    PlrBackend* backend = ctx->backend;
    plrQueueOnMain([backend] { backend->onRestoreClicked(); });
    plrQueueOnMain(apply);
    return;
  }
  apply();
}

}  // namespace

void plrResizeMainWindow(int x, int y, int w, int h) {
  // A minimized player keeps that state: the newest size asked is taken when the user restores it.
  plrRunWhenShown("window geometry", [x, y, w, h] { plrResizeShownMainWindow(x, y, w, h); });
}

void plrSetMainWindowGeometry(int x, int y, int w, int h) {
  PlrContext* ctx = plrCtx();
  ctx->resizeEdge = kPlrEdgeNone;
  if (QQuickWindow* window = ctx->mainWindow) window->setGeometry(x, y, w, h);
}

QWindow* plrGetRenderWindowHandle() { return plrCtx()->renderWindow; }

void plrShakeStep(int dx) {
  PlrRect r = plrGetRenderRect();
  r.x += dx;
  plrMoveRenderWindow(r);
}

void plrShakeRenderWindow() {
  double dpr = 1.0;
  if (QQuickWindow* window = plrCtx()->mainWindow) {
    if (QScreen* screen = window->screen()) dpr = screen->devicePixelRatio();
  }
  for (int i = 0; i < 20; ++i) {
    const int dx = plrShakeOffset(i, dpr);
    plrQueueOnMain([dx] { plrShakeStep(dx); });
    xtimeSleepUs(xtimeMsToUs(30));
  }
  plrQueueOnMain(plrUpdateRenderWindowGeometry);
}

void plrShowMaximized() {
  plrCtx()->maximized = true;
  plrCallMainWindowQml("fUiShowMaximized");
}

bool plrRestoreFromMaximized() {
  PlrContext* ctx = plrCtx();
  if (!ctx->maximized) return false;
  ctx->maximized = false;
  plrCallMainWindowQml("fUiShowNormal");
  return true;
}

void plrHideMainWindow(bool closeChildWindows) {
  plrCtx()->hidden = true;
  // After the event loop (the tear-down) nothing queued would run: work at once on the main thread.
  plrRunOnMain([closeChildWindows] {
    QQuickWindow* w = plrCtx()->mainWindow;
    // What the user holds in the game is let go before the window goes: its releases reach no window.
    plrKeyGateOnEnd(PlrInputEnd::Hidden);
    plrReleasePointerGrab();
    if (!w) return;
    if (closeChildWindows) {
      kmmEditorClose();
      kmmOverlayUpdateVisibility(false);
      QMetaObject::invokeMethod(w, "fCloseAllChildWindows", Qt::DirectConnection);
    } else if (!plrIsXcb()) {
      w->showMinimized();
    }
    // On X the window goes straight to the withdrawn state: a hidden window is off the screen and the
    // task list already, and an iconify request sent before the unmap would reach the window manager
    // while the next show is under way (its answers then made the shown window iconic again).
    w->hide();
    plrClearIconicRequest(w);
  });
}

void plrUpdateWindowTitle() {
  const std::string name = confGetInstanceString("display_name");
  plrRunOnMainKeyed("window title", [name] {
    PlrContext* ctx = plrCtx();
    const QString title = QString::fromStdString(name);
    if (ctx->backend) ctx->backend->setTitle(title);
    if (ctx->mainWindow) ctx->mainWindow->setTitle(title);
    mnsSetSelfInstanceDisplayName(name);
  });
}

void plrAdsEditorWindowClosed() {
  if (const std::shared_ptr<PlrAdsBackend> ads = plrCtx()->adsBackend) ads->setEditorWindowVisible(false);
}

void plrSetKmmPlayerHooks() {
  KmmPlayerHooks hooks;
  hooks.setMainWindowGeometry = plrSetMainWindowGeometry;
  hooks.restoreFromMaximized = plrRestoreFromMaximized;
  hooks.showMaximized = plrShowMaximized;
  hooks.adsEditorWindowClosed = plrAdsEditorWindowClosed;
  hooks.runAfterFirstFrame = plrRunAfterFirstFrame;
  hooks.contentAspectRatio = [] { return double(plrCtx()->aspectRatio); };
  hooks.renderScreenRect = [] {
    QWindow* render = plrGetRenderWindowHandle();
    return render ? uiGetWindowRect(render) : UiWindowRect{};
  };
  kmmSetPlayerHooks(std::move(hooks));
}

std::string plrGetCurrentPackage() {
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  return plrCtx()->foregroundPackage;
}

void plrOnGetShareData(const std::string& csid, const std::string& package) {
  XLOGF_D("{}({}, {})", __func__, csid, package);
  effectGetShareData(csid, package);
  tmapOnGetShareData(csid, package);
  gfilterOnGetShareData(csid, package);
}

bool plrIsCameraSupported(int, const std::string&) { return true; }

// ---- The backend's window-state actions ----

void plrToggleFullScreen(bool showPopupInFullscreen) {
  PlrContext* ctx = plrCtx();
  ctx->fullScreen = !ctx->fullScreen;
  XLOGF_I("{}: full screen {}", __func__, ctx->fullScreen ? "on" : "off");
  plrRunOnMain(plrKeepFocusThroughFullScreen);
  // Size limits would keep the window from covering the screen.
  plrRunOnMain(plrApplyWindowSizeLimits);
  if (ctx->fullScreen) {
    const QVariant popup(showPopupInFullscreen);
    plrCallMainWindowQml("fUiShowFullscreen", &popup);
  } else {
    plrCallMainWindowQml(ctx->maximized ? "fUiShowMaximized" : "fUiShowNormal");
  }
  plrUpdateEdgeScrolling();
  plrClipCursorToWindow(ctx->cursorLocked, false);
}

void plrRotate() {
  int current;
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    current = plrCtx()->orientation;
  }
  const int orientation = plrNextRotateOrientation(current);
  plrOnOrientationChanged(orientation, true);
  XLOG_D("%s: Orientation : %d", "onRotateClicked", orientation);
  gcallSetPreferredOrientationRpc(orientation);
}

void plrShake() {
  mnsOnUiShakeEvent(1);
  mnsOnUiShakeEvent(2);
  std::thread([] { xthrSetName("plr-shake"); plrShakeRenderWindow(); }).detach();
}

std::string plrGameOrientationJson(const std::string& package, const std::string& orientation) {
  boost::json::object entry;
  entry["packageName"] = package;
  entry["orientation"] = orientation;
  return boost::json::serialize(boost::json::array{entry});
}

void plrSetGameOrientation(const std::string& orientation) {
  XLOGF_I("{}: orientation {}", "setGameOrientation", orientation);
  const std::string package = plrGetCurrentPackage();
  gcallStopAppRpc(package.c_str());
  gcallSetCustomAppOrientationRpc(plrGameOrientationJson(package, orientation).c_str());
}
