#include "ui/ui_compositor.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

#include <xcb/xcb.h>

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

// Qt's reader thread read the event from the X connection and passed it to this thread through Qt's own
// event queue, whose ordering the thread checker cannot see: in that build the one byte read here is left
// out of its view.
uint8_t uiXcbEventType(const void* xcbEvent) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  const uint8_t type = static_cast<const xcb_generic_event_t*>(xcbEvent)->response_type & 0x7f;
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  return type;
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
