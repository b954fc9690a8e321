// The cursor over the render window: confined to it (the user's lock and the runtime's cursor
// controls), raw mouse mode, hidden or shown in the app's style. The confinement is a pointer grab on
// the X server through Qt's own connection, confined to the render window: the server keeps the
// pointer inside it, also when the window moves or something warps the pointer, and the player's
// windows keep receiving their events. The grab is dropped when the lock goes off, the window hides or
// the player stops.
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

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
#include "ui/ui_compositor.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

std::atomic<bool> g_confined{false};

bool plrXcbConfine(QWindow* window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) {
    XLOG_D("%s: no X server, the pointer is not confined", __func__);
    return false;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  const uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                          XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
  // Owner events: the player's windows get their pointer events as without the grab.
  const xcb_grab_pointer_cookie_t cookie =
      xcb_grab_pointer(c, 1, w, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, w, XCB_NONE, XCB_CURRENT_TIME);
  xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(c, cookie, nullptr);
  const int status = reply ? reply->status : -1;
  free(reply);
  if (status != XCB_GRAB_STATUS_SUCCESS) {
    XLOG_W("%s: the pointer could not be confined to the render window: status %d", __func__, status);
    return false;
  }
  return true;
}

void plrXcbRelease() {
  if (xcb_connection_t* c = uiXcbConnection()) {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
}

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

bool plrPointerButtonDownOnServer() {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  constexpr uint16_t kButtons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
  const bool down = reply && (reply->mask & kButtons) != 0;
  free(reply);
  return down;
}

bool plrIsXcb() { return uiXcbConnection() != nullptr; }

void plrClearIconicRequest(QWindow* window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !window || window->isVisible() || !window->handle()) return;
  const auto w = static_cast<xcb_window_t>(window->winId());
  // WM_HINTS: flags, input, initial_state, ... (ICCCM); StateHint is bit 1, IconicState 3, NormalState 1.
  constexpr uint32_t kStateHint = 1u << 1, kIconicState = 3, kNormalState = 1;
  xcb_get_property_reply_t* hints =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
  if (hints && hints->format == 32 && xcb_get_property_value_length(hints) >= 12) {
    std::vector<uint32_t> values(static_cast<const uint32_t*>(xcb_get_property_value(hints)),
                                 static_cast<const uint32_t*>(xcb_get_property_value(hints)) +
                                     xcb_get_property_value_length(hints) / 4);
    if ((values[0] & kStateHint) && values[2] == kIconicState) {
      values[2] = kNormalState;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                          uint32_t(values.size()), values.data());
    }
  }
  free(hints);
  const auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
  };
  const xcb_atom_t netState = atom("_NET_WM_STATE"), hidden = atom("_NET_WM_STATE_HIDDEN");
  xcb_get_property_reply_t* state =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, netState, XCB_ATOM_ATOM, 0, 1024), nullptr);
  if (state && state->format == 32 && hidden != XCB_ATOM_NONE) {
    const auto* first = static_cast<const xcb_atom_t*>(xcb_get_property_value(state));
    std::vector<xcb_atom_t> atoms(first, first + xcb_get_property_value_length(state) / 4);
    const auto end = std::remove(atoms.begin(), atoms.end(), hidden);
    if (end != atoms.end()) {
      atoms.erase(end, atoms.end());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netState, XCB_ATOM_ATOM, 32, uint32_t(atoms.size()), atoms.data());
    }
  }
  free(state);
  xcb_flush(c);
}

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
