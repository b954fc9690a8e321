// The host cursor services of the input mapping runtime: the cursor's position through Qt and, on X11,
// mouse buttons through the XTest extension.
#include <QCursor>
#include <QGuiApplication>
#include <QPoint>

#include <mutex>

#include "effect/effect.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "plr/plr.h"
#include "xpl/xpl.h"

// Last: Xlib's macros (None, Bool, Status) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// Fills the input mapping runtime's service table with cursor, effect and host mouse functions,
// partly as thin adapters. Mouse buttons take the longest path: the installed sender locks a
// mutex, gets an X connection of its own that is opened on first use, turns event flags into XTest
// button events and flushes them.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// XTest button numbers of the host mouse buttons: left 1, middle 2, right 3, first and second extra 8, 9.
struct HostButton {
  uint32_t downFlag, upFlag;
  unsigned button;
};
constexpr HostButton kButtons[] = {
    {kImapMouseEventLeftDown, kImapMouseEventLeftUp, 1},
    {kImapMouseEventMiddleDown, kImapMouseEventMiddleUp, 2},
    {kImapMouseEventRightDown, kImapMouseEventRightUp, 3},
};

std::mutex g_displayMutex;
Display* g_display = nullptr;

// The flag is set before the attempt, so a failure is remembered: later calls return null and the
// warning is logged once. Nothing here guards the statics, so the caller must hold g_displayMutex.
Display* plrXDisplay() {
  static bool opened = false;
  if (!opened) {
    opened = true;
    g_display = XOpenDisplay(nullptr);
    int eventBase, errorBase, major, minor;
    if (g_display && !XTestQueryExtension(g_display, &eventBase, &errorBase, &major, &minor)) {
      XCloseDisplay(g_display);
      g_display = nullptr;
    }
    if (!g_display) XLOG_W("%s: no X display with the XTest extension, host mouse buttons are not pressed", __func__);
  }
  return g_display;
}

void plrSendHostMouseInput(uint32_t flags, uint32_t data) {
  std::lock_guard<std::mutex> lock(g_displayMutex);
  Display* display = plrXDisplay();
  if (!display) {
    XLOG_D("%s: 0x%x %u not sent", __func__, flags, data);
    return;
  }
  for (const HostButton& b : kButtons) {
    if (flags & b.downFlag) XTestFakeButtonEvent(display, b.button, True, CurrentTime);
    if (flags & b.upFlag) XTestFakeButtonEvent(display, b.button, False, CurrentTime);
  }
  // Both extra buttons share one pair of flags, and data tells them apart: 2 with the XDown flag
  // presses button 9. Any data but 1 or 2 sends no extra button.
  const unsigned extra = data == 1 ? 8 : data == 2 ? 9 : 0;
  if (extra && (flags & kImapMouseEventXDown)) XTestFakeButtonEvent(display, extra, True, CurrentTime);
  if (extra && (flags & kImapMouseEventXUp)) XTestFakeButtonEvent(display, extra, False, CurrentTime);
  // Xlib only queues the requests, so without this a press could sit in the buffer.
  XFlush(display);
}

}  // namespace

void plrInstallImapServices() {
  ImapServices& s = imapServices();
  s.getCursorPos = [](int32_t& x, int32_t& y) {
    const QPoint p = QCursor::pos();
    x = p.x();
    y = p.y();
    return true;
  };
  s.setCursorPos = [](int32_t x, int32_t y) { QCursor::setPos(x, y); };
  s.hideMouseCursor = plrHideMouseCursor;
  s.clipCursorToWindow = plrClipCursorToWindow;
  s.kmmPostOverlayUpdate = kmmPostOverlayUpdate;
  s.effectUpdateDetectedInfo = [](const std::unordered_map<std::string, std::pair<double, double>>& activeTags) {
    std::unordered_set<std::string> tags;
    tags.reserve(activeTags.size());
    for (const auto& entry : activeTags) tags.insert(entry.first);
    effectUpdateDetectedInfo(tags);
  };
  s.enableRawMouse = [](bool on, bool acceleration, const UiMousePoint& start) { plrEnableRawMouse(on, acceleration, start); };
  s.showCursor = [](bool show) { plrShowCursor(show); };
  s.setMouseCursorPos = plrSetMouseCursorPos;
  // XTest needs an X connection, so on other Qt platforms the service keeps the value it had.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) s.sendMouseInput = plrSendHostMouseInput;
}
