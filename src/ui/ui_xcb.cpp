// Every raw request the program makes to the X server, on Qt's own connection unless said otherwise.
#include "ui/ui_xcb.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformnativeinterface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>
// The extension's header names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace {

// Qt's X platform hands the core events it has no use for (a window's visibility, its reparenting by the
// window manager) to its GL integration, which passes each through Xlib's event converter to run any
// converter a GL library registered. It does so holding the display's user lock and with the event's
// sequence number set to the last one Xlib has read. A drawing thread of Qt Quick that is waiting for a
// GLX reply on the same display takes the display back without regard to that lock when the reply comes
// and moves the last-read number on; the converter then finds the event older than what was read, takes it
// for one 65536 requests ahead and prints "Xlib: sequence lost (...) in reply type 0xf!", leaving the
// display's count of read replies behind. Nothing in the program uses these events, so they end here,
// before Qt hands them on.
class UiXlibBypass : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "xcb_generic_event_t") return false;
    const uint8_t event = uiXcbEventType(message);
    return event == XCB_VISIBILITY_NOTIFY || event == XCB_REPARENT_NOTIFY;
  }
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace {

// Qt's reader thread read the event from the X connection and passed it to this thread through Qt's own
// event queue, whose ordering the thread checker cannot see: in that build the copy made here is left
// out of its view, and the caller reads the copy.
template <typename Event>
Event eventCopy(const void* xcbEvent) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  const Event copy = *static_cast<const Event*>(xcbEvent);
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  return copy;
}

}  // namespace

uint8_t uiXcbEventType(const void* xcbEvent) {
  // The event's first byte is its response type (xcb_generic_event_t).
  return eventCopy<uint8_t>(xcbEvent) & 0x7f;
}

bool uiHasCompositor(QScreen* screen) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  // The platform follows the owner of _NET_WM_CM_S<screen> through its own connection's events: no
  // round trip to the X server.
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return native && screen && native->nativeResourceForScreen(QByteArrayLiteral("compositingenabled"), screen);
}

xcb_connection_t* uiXcbConnection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  return native ? static_cast<xcb_connection_t*>(native->nativeResourceForIntegration("connection")) : nullptr;
}

void uiKeepUnusedXEventsFromXlib() {
  static UiXlibBypass* bypass = nullptr;
  if (bypass || !uiXcbConnection()) return;
  bypass = new UiXlibBypass;
  QCoreApplication::instance()->installNativeEventFilter(bypass);
}

bool uiOnXcb() { return uiXcbConnection() != nullptr; }

int uiXcbXFixesFirstEvent() {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return -1;
  static constexpr char kXFixes[] = "XFIXES";
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(c, xcb_query_extension(c, sizeof kXFixes - 1, kXFixes), nullptr);
  const int first = reply && reply->present ? reply->first_event : -1;
  std::free(reply);
  return first;
}

void uiXcbHoldServer(bool hold) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return;
  if (hold) xcb_grab_server(c);
  else xcb_ungrab_server(c);
  xcb_flush(c);
}

bool uiXcbSetDetectableAutoRepeat() {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return false;
  // The extension's requests are refused until the client has asked for it (Qt has, once more is harmless).
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  xcb_generic_error_t* error = nullptr;
  xcb_xkb_per_client_flags_reply_t* reply =
      xcb_xkb_per_client_flags_reply(c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), &error);
  const bool on = reply && (reply->value & flag);
  std::free(reply);
  std::free(error);
  return on;
}

xcb_connection_t* uiXcbConnectOwn() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}

void uiXcbDisconnectOwn(xcb_connection_t* connection) {
  if (connection) xcb_disconnect(connection);
}

// ---- Stacking

namespace {

// The window the window manager framed the window in (its ancestor that is a child of the root), or
// the window itself when it is not framed; 0 when the server does not know it.
xcb_window_t topLevelOf(xcb_connection_t* c, xcb_window_t window) {
  for (;;) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) return 0;
    const xcb_window_t parent = tree->parent, root = tree->root;
    std::free(tree);
    if (!parent || parent == root) return window;
    window = parent;
  }
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

}  // namespace

uintptr_t uiXcbActiveWindow() {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return 0;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t active = atomNamed(c, "_NET_ACTIVE_WINDOW");
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
  uintptr_t window = 0;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
    window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  std::free(reply);
  return window;
}

bool uiXcbPassFocus(const QWindow* from, QWindow* to) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) {
    to->requestActivate();
    return true;
  }
  xcb_grab_server(c);
  xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const bool held = focus && from->handle() && focus->focus == xcb_window_t(from->winId());
  std::free(focus);
  // Qt's own activation of a child window: the focus set on the server, and Qt's state with it.
  if (held) to->requestActivate();
  xcb_ungrab_server(c);
  xcb_flush(c);
  return held;
}

bool uiXcbIsOwnWindow(uintptr_t window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || window <= XCB_INPUT_FOCUS_POINTER_ROOT) return false;
  // Every window of the program is made on Qt's connection: its number carries the connection's base.
  const xcb_setup_t* setup = xcb_get_setup(c);
  return (window & ~uintptr_t(setup->resource_id_mask)) == setup->resource_id_base;
}

bool uiXcbFocusEvent(const void* xcbEvent, uintptr_t* window, bool* in) {
  const uint8_t type = uiXcbEventType(xcbEvent);
  if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) return false;
  // Focus in and out events share their layout.
  const auto event = eventCopy<xcb_focus_in_event_t>(xcbEvent);
  if (event.detail == XCB_NOTIFY_DETAIL_POINTER) return false;
  *window = event.event;
  *in = type == XCB_FOCUS_IN;
  return true;
}

bool uiXcbTakeFocusMessage(const void* xcbEvent, uintptr_t* window, uint32_t* time) {
  if (uiXcbEventType(xcbEvent) != XCB_CLIENT_MESSAGE) return false;
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return false;
  static const xcb_atom_t protocols = atomNamed(c, "WM_PROTOCOLS"), takeFocus = atomNamed(c, "WM_TAKE_FOCUS");
  const auto event = eventCopy<xcb_client_message_event_t>(xcbEvent);
  if (event.format != 32 || event.type != protocols || event.data.data32[0] != takeFocus) return false;
  *window = event.window;
  *time = event.data.data32[1];
  return true;
}

namespace {

// Sets the focus on the window if it is viewable, at `time`; the caller holds the server. True when it
// was.
bool focusIfViewable(xcb_connection_t* c, xcb_window_t window, uint32_t time) {
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  if (viewable) xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, time);
  return viewable;
}

}  // namespace

bool uiXcbTakeFocus(QWindow* to, uint32_t time) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !to || !to->handle()) return false;
  xcb_grab_server(c);
  const bool taken = focusIfViewable(c, xcb_window_t(to->winId()), time);
  xcb_ungrab_server(c);
  xcb_flush(c);
  return taken;
}

bool uiXcbFocusIsOwn() {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return false;
  xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const bool own = focus && uiXcbIsOwnWindow(focus->focus);
  std::free(focus);
  return own;
}

bool uiXcbMoveFocusWithin(QWindow* to) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !to || !to->handle()) return false;
  xcb_grab_server(c);
  const bool moved = uiXcbFocusIsOwn() && focusIfViewable(c, xcb_window_t(to->winId()), XCB_CURRENT_TIME);
  xcb_ungrab_server(c);
  xcb_flush(c);
  return moved;
}

void uiShowModalWithoutActivating(QWindow* window) {
  const Qt::WindowModality modality = window->modality();
  window->setModality(Qt::NonModal);
  window->show();
  window->setModality(modality);
  if (modality != Qt::NonModal && window->isVisible()) QGuiApplicationPrivate::showModalWindow(window);
}

bool uiXcbLiesDirectlyAbove(const QWindow* upper, const QWindow* lower) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !upper || !lower) return false;
  const xcb_window_t up = topLevelOf(c, upper->winId()), low = topLevelOf(c, lower->winId());
  if (!up || !low) return false;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, up), nullptr);
  if (!tree) return false;
  xcb_query_tree_reply_t* roots = xcb_query_tree_reply(c, xcb_query_tree(c, tree->root), nullptr);
  std::free(tree);
  if (!roots) return false;
  // The root's children, bottom first.
  const xcb_window_t* children = xcb_query_tree_children(roots);
  const int count = xcb_query_tree_children_length(roots);
  bool above = false;
  for (int i = 1; i < count && !above; ++i) above = children[i] == up && children[i - 1] == low;
  std::free(roots);
  return above;
}

void uiXcbLowerToBottom(const QWindow* window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !window) return;
  static constexpr uint32_t kBelow = XCB_STACK_MODE_BELOW;
  xcb_configure_window(c, window->winId(), XCB_CONFIG_WINDOW_STACK_MODE, &kBelow);
  xcb_flush(c);
}

void uiXcbClearIconicRequest(QWindow* window) {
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
  std::free(hints);
  const xcb_atom_t netState = atomNamed(c, "_NET_WM_STATE"), hidden = atomNamed(c, "_NET_WM_STATE_HIDDEN");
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
  std::free(state);
  xcb_flush(c);
}

void uiXcbDropModalState(const QWindow* window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !window || !window->handle()) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = static_cast<xcb_window_t>(window->winId());
  e.type = atomNamed(c, "_NET_WM_STATE");
  e.data.data32[0] = 0;  // remove
  e.data.data32[1] = atomNamed(c, "_NET_WM_STATE_MODAL");
  e.data.data32[3] = 1;  // from an application
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  xcb_flush(c);
}

namespace {

// A property of 32-bit items, or of 8-bit text (`format` 8): its bytes; empty when absent.
std::vector<uint8_t> propertyBytes(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                   uint32_t longs) {
  std::vector<uint8_t> out;
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, longs), nullptr);
  if (r) {
    const auto* first = static_cast<const uint8_t*>(xcb_get_property_value(r));
    out.assign(first, first + xcb_get_property_value_length(r));
  }
  std::free(r);
  return out;
}

// Whether a client window is one of this application's, of any process: its WM_CLASS class is the
// application's name.
bool isThisApplications(xcb_connection_t* c, xcb_window_t w) {
  const std::vector<uint8_t> cls = propertyBytes(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64);
  // "instance\0class\0"
  const auto nul = std::find(cls.begin(), cls.end(), uint8_t(0));
  if (nul == cls.end()) return false;
  const QByteArray className(reinterpret_cast<const char*>(&*nul) + 1, int(cls.end() - nul - 1));
  return className.chopped(className.endsWith('\0') ? 1 : 0) == QCoreApplication::applicationName().toUtf8();
}

}  // namespace

std::vector<QRect> uiXcbOtherInstancesWindows() {
  std::vector<QRect> out;
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return out;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::vector<uint8_t> list = propertyBytes(c, root, atomNamed(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 4096);
  const xcb_atom_t pidAtom = atomNamed(c, "_NET_WM_PID");
  QScreen* screen = QGuiApplication::primaryScreen();
  const double ratio = screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
  struct Found {
    uint32_t pid;
    QRect rect;
  };
  std::vector<Found> found;
  for (size_t i = 0; i + 4 <= list.size(); i += 4) {
    xcb_window_t w = 0;
    std::memcpy(&w, list.data() + i, 4);
    if (!isThisApplications(c, w)) continue;
    const std::vector<uint8_t> pid = propertyBytes(c, w, pidAtom, XCB_ATOM_CARDINAL, 1);
    uint32_t p = 0;
    if (pid.size() >= 4) std::memcpy(&p, pid.data(), 4);
    if (p == uint32_t(QCoreApplication::applicationPid())) continue;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
    if (g && t) {
      const QRect r(int(t->dst_x / ratio), int(t->dst_y / ratio), int(g->width / ratio), int(g->height / ratio));
      auto same = std::find_if(found.begin(), found.end(), [p](const Found& f) { return f.pid == p; });
      if (same == found.end()) found.push_back({p, r});
      else if (r.width() * r.height() > same->rect.width() * same->rect.height()) same->rect = r;
    }
    std::free(g);
    std::free(t);
  }
  for (const Found& f : found) out.push_back(f.rect);
  return out;
}

UiXcbAppStacking uiXcbAppStacking() {
  UiXcbAppStacking out;
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return out;
  out.active = uiXcbActiveWindow();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::vector<uint8_t> list =
      propertyBytes(c, root, atomNamed(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 4096);
  for (size_t i = 0; i + 4 <= list.size(); i += 4) {
    xcb_window_t w = 0;
    std::memcpy(&w, list.data() + i, 4);
    if (isThisApplications(c, w) && uiXcbWindowViewable(w) == 1) out.windows.push_back(w);
  }
  return out;
}

int uiXcbWindowViewable(uintptr_t window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return -1;
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(window)), nullptr);
  const int state = !a ? -1 : a->map_state == XCB_MAP_STATE_VIEWABLE ? 1 : 0;
  std::free(a);
  return state;
}

void uiXcbRaise(uintptr_t window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !window) return;
  static constexpr uint32_t kAbove = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, xcb_window_t(window), XCB_CONFIG_WINDOW_STACK_MODE, &kAbove);
  xcb_flush(c);
}

// ---- The pointer

namespace {

struct UiPointerGrab {
  QPointer<QWindow> held;      // the window whose mouse grab is wanted (the raw mouse)
  bool windowGrab = false;     // Qt's grab for it is taken
  bool confining = false;      // the confining grab is taken
};

UiPointerGrab& pointerGrab() {
  static UiPointerGrab g;  // main thread only
  return g;
}

int grabConfined(xcb_connection_t* c, const QWindow* window) {
  const auto w = static_cast<xcb_window_t>(window->winId());
  const uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                          XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
  // Owner events: the player's windows get their pointer events as without the grab.
  xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
      c, xcb_grab_pointer(c, 1, w, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, w, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  const int status = reply ? reply->status : -1;
  std::free(reply);
  return status;
}

}  // namespace

int uiConfinePointer(QWindow* window) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !window) return -1;
  UiPointerGrab& g = pointerGrab();
  // The window's own grab is the input extension's: it would refuse the core grab that confines.
  if (g.windowGrab && g.held) g.held->setMouseGrabEnabled(false);
  g.windowGrab = false;
  const int status = grabConfined(c, window);
  g.confining = status == XCB_GRAB_STATUS_SUCCESS;
  if (!g.confining && g.held) g.windowGrab = g.held->setMouseGrabEnabled(true);
  return status;
}

void uiReleasePointerConfinement() {
  UiPointerGrab& g = pointerGrab();
  if (xcb_connection_t* c = uiXcbConnection(); c && g.confining) {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
  g.confining = false;
  if (g.held && !g.windowGrab) g.windowGrab = g.held->setMouseGrabEnabled(true);
}

bool uiHoldPointer(QWindow* window, bool hold) {
  UiPointerGrab& g = pointerGrab();
  if (!window) return false;
  if (!hold) {
    if (g.held != window) return true;
    if (g.windowGrab) window->setMouseGrabEnabled(false);
    g.windowGrab = false;
    g.held = nullptr;
    return true;
  }
  if (g.held && g.held != window && g.windowGrab) g.held->setMouseGrabEnabled(false);
  g.held = window;
  // Confined, the pointer stays in the window already.
  g.windowGrab = g.confining ? false : window->setMouseGrabEnabled(true);
  return g.confining || g.windowGrab;
}

bool uiXcbPointerButtonDown() {
  xcb_connection_t* c = uiXcbConnection();
  if (!c) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  constexpr uint16_t kButtons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
  const bool down = reply && (reply->mask & kButtons) != 0;
  std::free(reply);
  return down;
}
