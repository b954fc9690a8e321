// The host input path: one event filter on the application turns the key and mouse events of the
// process's windows into the key vocabulary and hands them to the player's callbacks; activation,
// the application state, device changes and the end of the session reach theirs on the main thread;
// the global key comes from the global-key source.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QWheelEvent>
#include <QWindow>

#include <libudev.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "ui/ui_xcb.h"
#include "ui/ui_events_internal.h"
#include "ui/ui_rawmouse_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

// ---- Qt keys to Windows virtual keys.

struct QtVk {
  int qt;
  uint32_t vk;
};

// Keys known by their Qt key (letters and digits are added by range).
constexpr QtVk kNamedKeys[] = {
    {Qt::Key_Backspace, 0x08},  {Qt::Key_Tab, 0x09},         {Qt::Key_Backtab, 0x09},
    {Qt::Key_Clear, 0x0C},      {Qt::Key_Return, 0x0D},      {Qt::Key_Enter, 0x0D},
    {Qt::Key_Shift, 0x10},      {Qt::Key_Control, 0x11},     {Qt::Key_Alt, 0x12},
    {Qt::Key_AltGr, 0x12},      {Qt::Key_Pause, 0x13},       {Qt::Key_CapsLock, 0x14},
    {Qt::Key_Hangul, 0x15},     {Qt::Key_Kana_Shift, 0x15},  {Qt::Key_Hangul_Hanja, 0x19},
    {Qt::Key_Kanji, 0x19},      {Qt::Key_Escape, 0x1B},      {Qt::Key_Henkan, 0x1C},
    {Qt::Key_Muhenkan, 0x1D},   {Qt::Key_Space, 0x20},       {Qt::Key_PageUp, 0x21},
    {Qt::Key_PageDown, 0x22},   {Qt::Key_End, 0x23},         {Qt::Key_Home, 0x24},
    {Qt::Key_Left, 0x25},       {Qt::Key_Up, 0x26},          {Qt::Key_Right, 0x27},
    {Qt::Key_Down, 0x28},       {Qt::Key_Select, 0x29},      {Qt::Key_Printer, 0x2A},
    {Qt::Key_Execute, 0x2B},    {Qt::Key_Print, 0x2C},       {Qt::Key_SysReq, 0x2C},
    {Qt::Key_Insert, 0x2D},     {Qt::Key_Delete, 0x2E},      {Qt::Key_Help, 0x2F},
    {Qt::Key_Meta, 0x5B},       {Qt::Key_Super_L, 0x5B},     {Qt::Key_Super_R, 0x5C},
    {Qt::Key_Menu, 0x5D},       {Qt::Key_Sleep, 0x5F},       {Qt::Key_NumLock, 0x90},
    {Qt::Key_ScrollLock, 0x91},
};

// The keypad's keys; with NumLock off they are the navigation keys, as on the other platform.
constexpr QtVk kKeypadKeys[] = {
    {Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},  {Qt::Key_Minus, 0x6D},     {Qt::Key_Period, 0x6E},
    {Qt::Key_Comma, 0x6E},    {Qt::Key_Slash, 0x6F}, {Qt::Key_Enter, 0x0D},     {Qt::Key_Return, 0x0D},
    {Qt::Key_Clear, 0x0C},    {Qt::Key_Insert, 0x2D}, {Qt::Key_Delete, 0x2E},   {Qt::Key_Home, 0x24},
    {Qt::Key_End, 0x23},      {Qt::Key_PageUp, 0x21}, {Qt::Key_PageDown, 0x22}, {Qt::Key_Left, 0x25},
    {Qt::Key_Up, 0x26},       {Qt::Key_Right, 0x27}, {Qt::Key_Down, 0x28},
};

// Keys of the main block by position: set-1 scan code (X key code - 8) to the virtual key of the US
// layout. Digits and punctuation are taken by position first; letters only when the layout's key is
// not a Latin letter.
struct ScanVk {
  uint32_t scan;
  uint32_t vk;
};
constexpr ScanVk kPositionKeys[] = {
    {0x02, '1'},  {0x03, '2'},  {0x04, '3'},  {0x05, '4'},  {0x06, '5'},  {0x07, '6'},  {0x08, '7'},
    {0x09, '8'},  {0x0A, '9'},  {0x0B, '0'},  {0x0C, 0xBD}, {0x0D, 0xBB}, {0x1A, 0xDB}, {0x1B, 0xDD},
    {0x27, 0xBA}, {0x28, 0xDE}, {0x29, 0xC0}, {0x2B, 0xDC}, {0x33, 0xBC}, {0x34, 0xBE}, {0x35, 0xBF},
    {0x56, 0xE2}, {0x10, 'Q'},  {0x11, 'W'},  {0x12, 'E'},  {0x13, 'R'},  {0x14, 'T'},  {0x15, 'Y'},
    {0x16, 'U'},  {0x17, 'I'},  {0x18, 'O'},  {0x19, 'P'},  {0x1E, 'A'},  {0x1F, 'S'},  {0x20, 'D'},
    {0x21, 'F'},  {0x22, 'G'},  {0x23, 'H'},  {0x24, 'J'},  {0x25, 'K'},  {0x26, 'L'},  {0x2C, 'Z'},
    {0x2D, 'X'},  {0x2E, 'C'},  {0x2F, 'V'},  {0x30, 'B'},  {0x31, 'N'},  {0x32, 'M'},
};

// Punctuation by the character the US layout gives it, for events that carry no position.
constexpr QtVk kUsPunctuation[] = {
    {Qt::Key_Semicolon, 0xBA},    {Qt::Key_Colon, 0xBA},        {Qt::Key_Equal, 0xBB},
    {Qt::Key_Plus, 0xBB},         {Qt::Key_Comma, 0xBC},        {Qt::Key_Less, 0xBC},
    {Qt::Key_Minus, 0xBD},        {Qt::Key_Underscore, 0xBD},   {Qt::Key_Period, 0xBE},
    {Qt::Key_Greater, 0xBE},      {Qt::Key_Slash, 0xBF},        {Qt::Key_Question, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0},    {Qt::Key_AsciiTilde, 0xC0},   {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_BraceLeft, 0xDB},    {Qt::Key_Backslash, 0xDC},    {Qt::Key_Bar, 0xDC},
    {Qt::Key_BracketRight, 0xDD}, {Qt::Key_BraceRight, 0xDD},   {Qt::Key_Apostrophe, 0xDE},
    {Qt::Key_QuoteDbl, 0xDE},     {Qt::Key_Exclam, '1'},        {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},    {Qt::Key_Dollar, '4'},        {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},   {Qt::Key_Ampersand, '7'},     {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},     {Qt::Key_ParenRight, '0'},
};

template <typename Table>
uint32_t findQt(const Table& table, int qt) {
  for (const QtVk& e : table)
    if (e.qt == qt) return e.vk;
  return 0;
}

uint32_t vkOfQtKey(int qt) {
  if (qt >= Qt::Key_A && qt <= Qt::Key_Z) return 'A' + (qt - Qt::Key_A);
  if (qt >= Qt::Key_0 && qt <= Qt::Key_9) return '0' + (qt - Qt::Key_0);
  if (qt >= Qt::Key_F1 && qt <= Qt::Key_F24) return 0x70 + (qt - Qt::Key_F1);
  return findQt(kNamedKeys, qt);
}

uint32_t vkOfPosition(uint32_t nativeScanCode) {
  if (nativeScanCode < 8) return 0;
  const uint32_t scan = nativeScanCode - 8;
  for (const ScanVk& e : kPositionKeys)
    if (e.scan == scan) return e.vk;
  return 0;
}

bool isLetterVk(uint32_t vk) { return vk >= 'A' && vk <= 'Z'; }

// ---- The module's state.

struct Events {
  UiKeyCallback key = nullptr;
  UiMouseCallback mouse = nullptr;
  UiGamepadAnalogCallback gamepadAnalog = nullptr;
  UiGamepadConnectedCallback gamepadConnected = nullptr;
  UiDeviceChangeCallback deviceChange = nullptr;
  UiWindowActivatedCallback windowActivated = nullptr;
  UiAppActivatedCallback appActivated = nullptr;
  UiGlobalKeyCallback globalKey = nullptr;
  QObject* filter = nullptr;
  bool positionKeys = false;  // native scan codes are X key codes
  // The X server reports a held key's repeats as presses alone (detectable auto-repeat on Qt's
  // connection), and heldKey is the X key code of the last key pressed and not yet let go: the key the
  // server repeats. 0 when none.
  bool detectableRepeat = false;
  uint32_t heldKey = 0;
};

Events& events() {
  static Events e;
  return e;
}

// The modifier word of a window key event: the repeat bit (every window key event carries a repeat
// count of at least 1), the held modifiers, Alt+F4, and whether the window system repeats the key. The Windows keys count by their own events
// too, as Qt reports Meta only for the modifier it maps them to.
UiKeyModifiers keyModifiers(const QKeyEvent* e, uint32_t vk) {
  const Qt::KeyboardModifiers m = e->modifiers();
  UiKeyModifiers mods = kUiModRepeat;
  if (m & Qt::ControlModifier) mods |= kUiModCtrl;
  if (m & Qt::AltModifier) mods |= kUiModAlt;
  if (m & Qt::ShiftModifier) mods |= kUiModShift;
  if (m & Qt::MetaModifier) mods |= kUiModWin;
  if (vk == 0x5B || vk == 0x5C) {
    if (e->type() == QEvent::KeyPress) mods |= kUiModWin;
    else mods &= ~kUiModWin;
  }
  if (vk == 0x73 && (mods & kUiModAlt)) mods |= kUiModAltF4;
  if (e->isAutoRepeat()) mods |= kUiModAutoRepeat;
  return mods;
}

// With detectable auto-repeat a held key's repeats come as presses alone, which Qt passes on as new
// presses (it tells a repeat only by the release in front of it). A press of the key that is still
// held is sent on again marked as a repeat, as the windows' items (a shortcut field that records a
// combination once) expect; the copy comes through the filter again and reaches the key callback there.
bool resendAsRepeat(QWindow* window, QKeyEvent* e) {
  Events& ev = events();
  if (!ev.detectableRepeat || e->isAutoRepeat() || e->nativeScanCode() == 0) return false;
  const uint32_t code = e->nativeScanCode();
  if (e->type() == QEvent::KeyRelease) {
    if (code == ev.heldKey) ev.heldKey = 0;
    return false;
  }
  if (code != ev.heldKey) {
    ev.heldKey = code;
    return false;
  }
  QKeyEvent repeat(e->type(), e->key(), e->modifiers(), e->nativeScanCode(), e->nativeVirtualKey(),
                   e->nativeModifiers(), e->text(), true, e->count());
  repeat.setTimestamp(e->timestamp());
  QCoreApplication::sendEvent(window, &repeat);
  e->setAccepted(repeat.isAccepted());
  return true;
}

bool handleKey(QWindow* window, QKeyEvent* e) {
  Events& ev = events();
  if (resendAsRepeat(window, e)) return true;
  if (!ev.key) return false;
  // Without detectable auto-repeat (an X server without the keyboard extension) X reports a held key's
  // repeats as a release and a press: the key is still down, so only the press is passed on, as the
  // repeated key-down other window systems give. A release passed on would lift the finger of a control
  // held on the key at every repeat.
  if (e->type() == QEvent::KeyRelease && e->isAutoRepeat()) return false;
  const uint32_t vk = uiEventsQtKeyToVirtualKey(e->key(), uint32_t(e->modifiers()),
                                                ev.positionKeys ? e->nativeScanCode() : 0);
  const UiKeyCode code = uiVirtualKeyToKeyCode(vk);
  const UiInputEventType type = e->type() == QEvent::KeyPress ? KeyDown : KeyUp;
  return ev.key(window, type, code, keyModifiers(e, vk));
}

UiInputEventType mouseButtonType(Qt::MouseButton button, bool down) {
  switch (button) {
    case Qt::LeftButton: return down ? MouseDown : MouseUp;
    case Qt::MiddleButton: return down ? MouseMButtonDown : MouseMButtonUp;
    case Qt::RightButton: return down ? MouseRButtonDown : MouseRButtonUp;
    case Qt::BackButton: return down ? MouseXButton1Down : MouseXButton1Up;
    case Qt::ForwardButton: return down ? MouseXButton2Down : MouseXButton2Up;
    default: return UiInputEventType(0);
  }
}

// The size the window system last reported for a window, kept on the window by the event filter.
// An event's pointer position is measured in that size; QWindow::size() is the size last asked for,
// which the X server applies a little later. A click made while the window changes size (going full
// screen, maximizing) would otherwise be scaled by a size the window does not have on the screen yet.
constexpr char kShownSizeProperty[] = "_lkv_shown_size";

QSize shownSize(QWindow* window) {
  const QVariant size = window->property(kShownSizeProperty);
  return size.isValid() ? size.toSize() : window->size();
}

// The mouse record of a point in the window's logical coordinates: physical pixels, placed on the
// screen by the window's outer rectangle at the size the window had when the event was made.
UiMousePoint mousePoint(QWindow* window, const QPointF& local) {
  UiWindowRect rect = uiGetWindowRect(window);
  const double dpr = window->devicePixelRatio();
  const QSize shown = shownSize(window);
  rect.right += static_cast<int32_t>(std::lround((shown.width() - window->width()) * dpr));
  rect.bottom += static_cast<int32_t>(std::lround((shown.height() - window->height()) * dpr));
  UiMousePoint p;
  p.clientX = static_cast<int32_t>(std::lround(local.x() * dpr));
  p.clientY = static_cast<int32_t>(std::lround(local.y() * dpr));
  p.screenX = p.clientX + rect.left;
  p.screenY = p.clientY + rect.top;
  p.xPercent = static_cast<float>(p.screenX - rect.left) * 100.0f / static_cast<float>(rect.right - rect.left);
  p.yPercent = static_cast<float>(p.screenY - rect.top) * 100.0f / static_cast<float>(rect.bottom - rect.top);
  return p;
}

bool handleMouse(QWindow* window, QMouseEvent* e) {
  Events& ev = events();
  // Touch has its own path; a double click was already reported by the press Qt sent before it.
  if (!ev.mouse || e->source() != Qt::MouseEventNotSynthesized || e->type() == QEvent::MouseButtonDblClick)
    return false;
  UiInputEventType type = MouseMove;
  if (e->type() != QEvent::MouseMove) {
    type = mouseButtonType(e->button(), e->type() == QEvent::MouseButtonPress);
    if (type == 0) return false;
  }
  const UiMousePoint point = mousePoint(window, e->localPos());
  return ev.mouse(window, type, &point, 0);
}

bool handleWheel(QWindow* window, QWheelEvent* e) {
  Events& ev = events();
  const int delta = e->angleDelta().y();
  if (!ev.mouse || delta == 0 || e->source() != Qt::MouseEventNotSynthesized) return false;
  const UiMousePoint point = mousePoint(window, e->position());
  return ev.mouse(window, MouseWheel, &point, delta);
}

// ---- A modal window's hide on X.
//
// Qt hides a modal window by unmapping it and then walking the X window tree at the pointer to find
// the window below, one request per level. The window manager takes the hidden window's frame down as
// soon as it sees the unmap: when that frame was under the pointer (a prompt closed by a click on its
// button) and went between two of the walk's requests, the next one named a window that no longer
// exists (BadWindow on TranslateCoords). The server is held for this client from the moment the window
// stops being visible until its hide has been sent, so the tree cannot change under the walk; the
// window manager takes the frame down right after.

constexpr char kHideWatchedProperty[] = "_lkv_hide_watched";
bool g_serverHeld = false;

void releaseServer() {
  if (!g_serverHeld) return;
  g_serverHeld = false;
  uiXcbHoldServer(false);
}

void holdServerForHide(QObject* owner) {
  if (!uiOnXcb() || g_serverHeld) return;
  uiXcbHoldServer(true);
  g_serverHeld = true;
  // The hide event ends the hold; should none come, the next turn of the event loop does.
  QMetaObject::invokeMethod(owner, [] { releaseServer(); }, Qt::QueuedConnection);
}

void watchModalHide(QObject* filter, QWindow* window) {
  if (window->property(kHideWatchedProperty).toBool()) return;
  window->setProperty(kHideWatchedProperty, true);
  QObject::connect(window, &QWindow::visibleChanged, filter, [filter, window](bool visible) {
    // Only a window that is on the screen: its hide (the unmap, the walk and the hide event) follows at
    // once. A window hidden before it was ever shown has nothing to walk, and a hold with no hide event
    // after it would last until the event loop's next turn.
    if (!visible && window->isModal() && window->handle() != nullptr && window->isExposed()) holdServerForHide(filter);
  });
}

class UiEventFilter : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the windows themselves: Qt Quick passes the same events on to its items.
    if (!watched->isWindowType()) return false;
    auto* window = static_cast<QWindow*>(watched);
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease: return handleKey(window, static_cast<QKeyEvent*>(event));
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: return handleMouse(window, static_cast<QMouseEvent*>(event));
      case QEvent::Wheel: return handleWheel(window, static_cast<QWheelEvent*>(event));
      case QEvent::Resize:
        // Only what the window system reports: a size asked for is not on the screen yet.
        if (event->spontaneous()) window->setProperty(kShownSizeProperty, static_cast<QResizeEvent*>(event)->size());
        return false;
      case QEvent::Show:
        watchModalHide(this, window);
        return false;
      case QEvent::Hide:
        releaseServer();
        return false;
      case QEvent::FocusIn:
      case QEvent::FocusOut:
        // A key let go while another program's window had the focus sent its release there.
        events().heldKey = 0;
        if (events().windowActivated) events().windowActivated(window, event->type() == QEvent::FocusIn);
        return false;
      default: return false;
    }
  }
};

// Asks the X server to report a held key's repeats as presses alone, without the release X puts in
// front of each, on Qt's own connection (the flag is the client's). Qt tells a repeat's release from a
// real one only by the press that follows it in its queue: on a busy machine that press was not read
// yet, the release counted as the key being let go, and a control held on the key lifted its finger.
bool setDetectableAutoRepeat() {
  if (!uiOnXcb()) return false;
  const bool on = uiXcbSetDetectableAutoRepeat();
  if (!on) XLOG_W("%s: the X server keeps reporting key repeats as releases and presses", "init");
  return on;
}

// ---- The end of the session: the session manager's request and SIGTERM, both on the main thread.

int g_termPipe[2] = {-1, -1};
std::atomic<int> g_termCount{0};
std::atomic<UiTerminateCallback> g_terminate{nullptr};

void onSigterm(int) {
  const int saved = errno;
  // A second signal, whether the first one still waits (the main thread does not run) or its orderly
  // stop runs: the process ends at once.
  if (g_termCount.fetch_add(1) > 0) {
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  }
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_termPipe[1], &byte, 1);
  errno = saved;
}

void sessionEnding(const char* why) {
  XLOG_I("The session is ending (%s)", why);
  uiCtx()->osShuttingDown = true;
}

void watchSessionEnd(QGuiApplication* app) {
  QObject::connect(app, &QGuiApplication::commitDataRequest, app, [](QSessionManager&) { sessionEnding("commit data request"); },
                   Qt::DirectConnection);
  if (::pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    XLOG_W("%s: no pipe for SIGTERM: %s", "init", std::strerror(errno));
    return;
  }
  auto* notifier = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    char buf[16];
    while (::read(g_termPipe[0], buf, sizeof buf) > 0) {
    }
    sessionEnding("SIGTERM");
    // The program stops in order when it has a way to; otherwise the signal ends the process as it
    // would have without this handler.
    if (const UiTerminateCallback terminate = g_terminate.load()) {
      terminate();
      return;
    }
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  });
  struct sigaction sa = {};
  sa.sa_handler = onSigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void uiSetTerminateCallback(UiTerminateCallback callback) { g_terminate.store(callback); }

namespace {

// ---- Device changes: a udev monitor on input, sound and video devices.

void deviceChanged(const char* action) {
  // The numbers the device-change message carries: arrival, removal, any other change of the device tree.
  const unsigned code = std::strcmp(action, "add") == 0 ? 0x8000u : std::strcmp(action, "remove") == 0 ? 0x8004u : 7u;
  XLOG_I("Got WM_DEVICECHANGE with wParam %x, enumerating dinput...", code);
  uiGamepadReenumerate();
  if (events().deviceChange) events().deviceChange();
}

void watchDevices(QObject* owner) {
  udev* u = udev_new();
  udev_monitor* monitor = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
  if (!monitor) {
    XLOG_W("%s: device changes are not watched: no udev monitor", "init");
    if (u) udev_unref(u);
    return;
  }
  for (const char* subsystem : {"input", "sound", "video4linux"})
    udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem, nullptr);
  if (udev_monitor_enable_receiving(monitor) < 0) {
    XLOG_W("%s: device changes are not watched: the udev monitor does not start", "init");
    udev_monitor_unref(monitor);
    udev_unref(u);
    return;
  }
  auto* notifier = new QSocketNotifier(udev_monitor_get_fd(monitor), QSocketNotifier::Read, owner);
  // The monitor lives as long as its notifier (the owner's child).
  QObject::connect(notifier, &QObject::destroyed, [monitor, u] {
    udev_monitor_unref(monitor);
    udev_unref(u);
  });
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [monitor] {
    // One device change for the batch that woke us, as one device arrival gives several nodes.
    const char* last = nullptr;
    std::string action;
    while (udev_device* dev = udev_monitor_receive_device(monitor)) {
      if (const char* a = udev_device_get_action(dev)) action = a;
      last = "seen";
      udev_device_unref(dev);
    }
    if (last) deviceChanged(action.empty() ? "change" : action.c_str());
  });
}

// ---- The global key.

UiGlobalKeySource* g_globalKey = nullptr;

void reportGlobalKey(UiKeyCode code, UiKeyModifiers modifiers) {
  if (events().globalKey) events().globalKey(KeyDown, code, modifiers);
}

void openGlobalKey(QObject* owner) {
  if (QGuiApplication::platformName() == QLatin1String("xcb")) g_globalKey = uiGlobalKeyOpen();
  if (!g_globalKey) {
    XLOG_W("Failed to register global keyboard hook");
    return;
  }
  auto* notifier = new QSocketNotifier(uiGlobalKeyFd(g_globalKey), QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner,
                   [] { uiGlobalKeyRead(g_globalKey, reportGlobalKey); });
}

std::atomic<uint64_t> g_wantedGlobalKey{0};

void armGlobalKey() {
  const uint64_t wanted = g_wantedGlobalKey.load();
  const UiKeyCode code = UiKeyCode(wanted >> 16);
  const UiKeyModifiers modifiers = UiKeyModifiers(wanted & 0xFFFF);
  if (!g_globalKey) return;
  if (!uiGlobalKeyArm(g_globalKey, code, modifiers))
    XLOGF_W("Global key {} with modifiers {:#06x} could not be grabbed: another program holds it",
            uiKeyNameFromCode(code), modifiers);
}

}  // namespace

uint32_t uiEventsQtKeyToVirtualKey(int qtKey, uint32_t qtModifiers, uint32_t nativeScanCode) {
  if (qtModifiers & Qt::KeypadModifier) {
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return 0x60 + (qtKey - Qt::Key_0);
    if (uint32_t vk = findQt(kKeypadKeys, qtKey)) return vk;
  }
  const uint32_t position = vkOfPosition(nativeScanCode);
  if (position && !isLetterVk(position)) return position;
  if (uint32_t vk = vkOfQtKey(qtKey)) return vk;
  if (position) return position;
  return findQt(kUsPunctuation, qtKey);
}

void uiEventsInjectGlobalKey(UiKeyCode code, UiKeyModifiers modifiers) { reportGlobalKey(code, modifiers); }

void uiEventsInjectDeviceChange(const char* action) { deviceChanged(action); }

void uiEventsInit(UiKeyCallback key, UiMouseCallback mouse, UiGamepadAnalogCallback gamepadAnalog,
                  UiGamepadConnectedCallback gamepadConnected, UiDeviceChangeCallback deviceChange,
                  UiWindowActivatedCallback windowActivated, UiAppActivatedCallback appActivated,
                  UiGlobalKeyCallback globalKey) {
  Events& ev = events();
  ev.key = key;
  ev.mouse = mouse;
  ev.gamepadAnalog = gamepadAnalog;
  ev.gamepadConnected = gamepadConnected;
  ev.deviceChange = deviceChange;
  ev.windowActivated = windowActivated;
  ev.appActivated = appActivated;
  ev.globalKey = globalKey;
  uiRawMouseSetCallback(mouse);
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) {
    XLOG_E("%s: no application object, window input is not watched", "init");
  } else if (!ev.filter) {
    ev.positionKeys = QGuiApplication::platformName() == QLatin1String("xcb");
    ev.detectableRepeat = ev.positionKeys && setDetectableAutoRepeat();
    ev.filter = new UiEventFilter;
    ev.filter->setParent(app);
    app->installEventFilter(ev.filter);
    QObject::connect(app, &QGuiApplication::applicationStateChanged, ev.filter, [](Qt::ApplicationState state) {
      if (!events().appActivated) return;
      const bool active = state == Qt::ApplicationActive;
      for (QWindow* window : QGuiApplication::topLevelWindows()) events().appActivated(window, active);
    });
    watchSessionEnd(app);
    watchDevices(ev.filter);
    openGlobalKey(ev.filter);
    armGlobalKey();
  }
  uiEventsInitPointerCurve();
}

void uiInitInputHooks(UiKeyCallback key, UiGamepadKeyCallback gamepadKey, UiMouseCallback mouse,
                      UiGamepadAnalogCallback gamepadAnalog, UiGamepadConnectedCallback gamepadConnected,
                      UiDeviceChangeCallback deviceChange, UiWindowActivatedCallback windowActivated,
                      UiAppActivatedCallback appActivated, UiGlobalKeyCallback globalKey,
                      UiGamepadCombinationCallback gamepadCombination) {
  uiEventsInit(key, mouse, gamepadAnalog, gamepadConnected, deviceChange, windowActivated, appActivated, globalKey);
  uiGamepadInit(gamepadKey, gamepadAnalog, gamepadConnected, gamepadCombination);
}

void uiSetGlobalKey(UiKeyCode code, UiKeyModifiers modifiers) {
  g_wantedGlobalKey = (uint64_t(code) << 16) | modifiers;
  // The X connection is the main thread's.
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() != app->thread()) {
    QMetaObject::invokeMethod(app, [] { armGlobalKey(); }, Qt::QueuedConnection);
    return;
  }
  armGlobalKey();
}
