#include "ui/ui_compositor.h"

#include <QGuiApplication>
#include <QScreen>
#include <qpa/qplatformnativeinterface.h>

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
