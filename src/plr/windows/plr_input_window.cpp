// The render window's touch screen.
#include "plr/windows/plr_input_window.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QTouchEvent>

#include <atomic>
#include <cmath>
#include <vector>

#include "imap/imap.h"
#include "plr/plr.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

// Turns the render window's Qt events into input for the guest. Each event is first offered to the
// installed handler; what it declines goes on to QWindow, which dispatches to the touch and resize
// overrides. Touches become lists of contacts in percent of the window, and a resize passes the
// new size on to the child window and the input mapping.
static constexpr int kLogTag = XLOG_TAG_PLR;

PlrInputWindow::PlrInputWindow(QWindow* parent) : QWindow(parent) {}

PlrInputWindow::~PlrInputWindow() = default;

namespace {
std::atomic<PlrInputWindowEventHandler> g_eventHandler{nullptr};
}

void plrSetInputWindowEventHandler(PlrInputWindowEventHandler handler) { g_eventHandler = handler; }

// A handler that returns true ends the event here, so neither touchEvent nor resizeEvent runs for
// it. The pointer is loaded once into a local, so the one tested is the one called, even if it is
// replaced meanwhile.
bool PlrInputWindow::event(QEvent* event) {
  // Text, compositions and dropped files for the guest (the key callbacks have seen keys already).
  if (PlrInputWindowEventHandler handler = g_eventHandler; handler && handler(this, event)) {
    event->accept();
    return true;
  }
  return QWindow::event(event);
}

void PlrInputWindow::touchEvent(QTouchEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::TouchCancel) {
    // The system took the touches away: an empty list lifts every finger still down in the guest.
    XLOG_D("Touch cancelled, lifting every contact");
    imapHandleTouchEvent({});
    return;
  }
  if (type != QEvent::TouchBegin && type != QEvent::TouchUpdate && type != QEvent::TouchEnd) {
    QWindow::touchEvent(event);
    return;
  }
  const UiWindowRect rect = uiGetWindowRect(this);
  const float width = static_cast<float>(rect.right - rect.left);
  const float height = static_cast<float>(rect.bottom - rect.top);
  // A window without area has no percentages to give.
  if (width <= 0 || height <= 0) {
    XLOG_D("Touch event on a window of %gx%g pixels skipped", width, height);
    return;
  }
  const QList<QTouchEvent::TouchPoint> points = event->touchPoints();
  std::vector<ImapTouchContact> contacts;
  contacts.reserve(static_cast<size_t>(points.size()));
  const qreal ratio = qGuiApp->devicePixelRatio();
  for (const QTouchEvent::TouchPoint& point : points) {
    // A stationary point keeps 3 and is still sent, so the list names every point of the event.
    uint32_t state = 3;
    switch (point.state()) {
      case Qt::TouchPointPressed: state = 0; break;
      case Qt::TouchPointMoved: state = 1; break;
      case Qt::TouchPointReleased: state = 2; break;
      default: state = 3; break;
    }
    // At ratio 1.5 a position of 100 becomes pixel 150, which in a window 600 wide is 25 percent.
    const int px = static_cast<int>(point.pos().x() * ratio);
    const int py = static_cast<int>(point.pos().y() * ratio);
    const float x = static_cast<float>(px) * 100.0f / width;
    const float y = static_cast<float>(py) * 100.0f / height;
    const uint32_t id = static_cast<uint32_t>(point.id());
    XLOGF_D("Touch point -> {} at   X -> {} Y -> {} state-> {}", id, x, y, state);
    contacts.push_back({id, x, y, state});
  }
  imapHandleTouchEvent(contacts);
}

void PlrInputWindow::resizeEvent(QResizeEvent* event) {
  QWindow::resizeEvent(event);
  const QSize size = event->size();
  // Only the first child that is a window is resized, in Qt's logical units; the input mapping
  // below gets the size times the ratio, so 333 at 1.5 is 499.5, rounded to 500.
  for (QObject* child : children()) {
    if (auto* renderer = qobject_cast<QWindow*>(child)) {
      renderer->setGeometry(0, 0, size.width(), size.height());
      break;
    }
  }
  const qreal dpr = devicePixelRatio();
  imapSetGlWindowParams(0, 0, static_cast<int32_t>(std::lround(size.width() * dpr)),
                        static_cast<int32_t>(std::lround(size.height() * dpr)));
}
