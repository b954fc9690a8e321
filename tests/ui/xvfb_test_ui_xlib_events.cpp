// The core X events Qt leaves unused never pass through Xlib on Qt's display. Qt hands them to its GL
// integration, which runs them through Xlib's event converter under the display's user lock, while a
// drawing thread coming back from a GLX reply takes the display without regard to that lock: the
// converter then printed "Xlib: sequence lost (...) in reply type 0xf!" on a user's trial. Which thread
// wins is chance, so this test looks at the precondition instead: windows are shown, covered and hidden,
// their visibility events reach the program, and Xlib's converter never sees one of them (nor a
// reparenting, the other event Qt leaves unused) on Qt's display.
#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <qpa/qplatformnativeinterface.h>

#include <atomic>

#include <dlfcn.h>
#include <xcb/xcb.h>

#include "ui/ui.h"
#include "ui/ui_xcb.h"
#include "ui_test_app.h"
#include "ui_test_support.h"
#include "wait_until.h"

// Last: Xlib's macros (None, Bool, Status) must not meet the headers above.
#include <X11/Xlibint.h>

namespace {

std::atomic<Display*> g_qtDisplay{nullptr};
std::atomic<int> g_converted[128];

// Counts the core events that reach the program, seen before the framework's own filters.
class SeenEvents : public QAbstractNativeEventFilter {
 public:
  int visibility = 0;
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "xcb_generic_event_t") return false;
    const int event = uiXcbEventType(message);
    visibility += event == VisibilityNotify;
    return false;
  }
};

}  // namespace

// Xlib's event converter records each event's sequence number through this function of its own; the
// program exports its definition (see the build file), so Xlib's calls come here first.
extern "C" unsigned long _XSetLastRequestRead(Display* display, xGenericReply* reply) {
  using Real = unsigned long (*)(Display*, xGenericReply*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_XSetLastRequestRead"));
  if (display == g_qtDisplay.load()) ++g_converted[reply->type & 0x7f];
  return real(display, reply);
}

namespace {

TEST(UiXlibEvents, QtsUnusedCoreEventsNeverPassThroughXlib) {
  lkvtest::uiTestApp();
  uiInit();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  g_qtDisplay = static_cast<Display*>(
      QGuiApplication::platformNativeInterface()->nativeResourceForIntegration(QByteArrayLiteral("display")));
  ASSERT_NE(g_qtDisplay.load(), nullptr);

  SeenEvents seen;
  QCoreApplication::instance()->installNativeEventFilter(&seen);
  for (auto& n : g_converted) n = 0;

  // Qt asks for visibility events of a window that lets input through (as the key overlay does).
  QQuickWindow below, above;
  below.setFlags(below.flags() | Qt::WindowTransparentForInput);
  below.setGeometry(100, 100, 400, 300);
  above.setGeometry(200, 150, 400, 300);
  for (int round = 0; round < 2; ++round) {
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below, 10000));
    above.show();  // covers part of the first
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&above, 10000));
    above.hide();
    below.hide();
  }
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    QCoreApplication::processEvents();
    return seen.visibility >= 2;
  }, 10000)) << seen.visibility << " visibility events";
  QCoreApplication::instance()->removeNativeEventFilter(&seen);

  EXPECT_EQ(g_converted[VisibilityNotify].load(), 0);
  EXPECT_EQ(g_converted[ReparentNotify].load(), 0);
}

}  // namespace
