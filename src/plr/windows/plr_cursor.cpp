// The cursor over the render window: confined to it (the user's lock and the runtime's cursor
// controls), raw mouse mode, hidden or shown in the app's style. The confinement is a pointer grab on
// the X server, confined to the render window: the server keeps the pointer inside it, also when the
// window moves or something warps the pointer, and the player's windows keep receiving their events.
// It is the one pointer grab of the process: while the raw mouse holds the window's mouse grab as well,
// the confining grab serves both (ui_xcb.h). The grab is dropped when the lock goes off, the window hides or
// the player stops.
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "ui/ui_xcb.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

std::atomic<bool> g_confined{false};

bool plrXcbConfine(QWindow* window) {
  const int status = uiConfinePointer(window);
  if (status < 0) {
    XLOG_D("%s: no X server, the pointer is not confined", __func__);
    return false;
  }
  if (status != 0) {
    XLOG_W("%s: the pointer could not be confined to the render window: status %d", __func__, status);
    return false;
  }
  return true;
}

void plrXcbRelease() { uiReleasePointerConfinement(); }

PlrPointerGrab& plrGrab() {
  static PlrPointerGrab grab{plrXcbConfine, plrXcbRelease};
  return grab;
}

// Window work runs on the main thread: at once there, queued from the runtime's other threads.
void plrOnMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) fn();
  else QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void plrConfineNow() {
  QWindow* render = plrCtx()->renderWindow;
  if (!render) {
    XLOG_D("%s: no render window", __func__);
    return;
  }
  g_confined = plrGrab().confine(render);
}

void plrReleaseNow() {
  if (!g_confined.exchange(false)) return;
  plrGrab().release();
}

}  // namespace

void plrSetPointerGrabForTest(PlrPointerGrab grab) {
  if (!grab.confine || !grab.release) grab = {plrXcbConfine, plrXcbRelease};
  plrGrab() = std::move(grab);
  g_confined = false;
}

bool plrPointerConfined() { return g_confined; }

void plrReleasePointerGrab() { plrOnMain(plrReleaseNow); }

bool plrPointerButtonDownOnServer() { return uiXcbPointerButtonDown(); }

bool plrIsXcb() { return uiOnXcb(); }

void plrClearIconicRequest(QWindow* window) { uiXcbClearIconicRequest(window); }

int plrClipCursorToWindow(bool clip, bool remember) {
  PlrContext* ctx = plrCtx();
  if (remember) ctx->cursorLocked = clip;
  if (clip) plrOnMain(plrConfineNow);
  else if (!ctx->cursorLocked) plrOnMain(plrReleaseNow);
  return 0;
}

void plrToggleMouseCursorLock() {
  if (plrGetState() != PLR_STATE_READY) return;
  PlrContext* ctx = plrCtx();
  ctx->cursorLocked = !ctx->cursorLocked;
  const bool locked = ctx->cursorLocked;
  plrUpdateEdgeScrolling();
  if (locked) plrOnMain(plrConfineNow);
  else plrOnMain(plrReleaseNow);
  XLOG_I("%s: mouse cursor %s", __func__, locked ? "locked" : "unlocked");
  const QVariant flag(locked);
  plrCallMainWindowQml("fUiEnableMouseCursorLock", &flag);
}

void plrEnableRawMouse(bool enable, bool acceleration, UiMousePoint start) {
  plrOnMain([enable, acceleration, start] {
    if (QWindow* render = plrCtx()->renderWindow) uiEnableRawMouse(render, enable, acceleration, start);
  });
}

int plrShowCursor(bool show) {
  plrOnMain([show] { uiShowCursor(show); });
  return 0;
}

int plrSetMouseCursorPos(int32_t x, int32_t y) {
  // The warp goes through the window system's connection, which belongs to the main thread: from the
  // runtime's timer thread it is queued there, behind the cursor work asked for before it.
  plrOnMain([x, y] {
    QWindow* render = plrCtx()->renderWindow;
    if (!render) {
      XLOG_W("%s: SetCursorPos failed: err %d: %s", "plrSetMouseCursorPos", XERR_NODEV, xerrToString(XERR_NODEV).c_str());
      return;
    }
    // The point is in the render window's physical pixels; Qt places the cursor in logical ones.
    const double dpr = render->devicePixelRatio();
    const QPoint local(static_cast<int>(x / dpr), static_cast<int>(y / dpr));
    QCursor::setPos(render->screen(), render->mapToGlobal(local));
  });
  return 0;
}

void plrHideMouseCursor(bool hide) {
  PlrContext* ctx = plrCtx();
  std::string style;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->cursorStyle = hide ? std::string("blank") : ctx->appCursorType;
    style = ctx->cursorStyle;
  }
  plrSetMouseCursor(style);
}
