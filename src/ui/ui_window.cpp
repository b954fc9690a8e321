// Window functions the player and the input path share.
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <QtGui/private/qguiapplication_p.h>

#include <cmath>

#include "ui/ui.h"

UiWindowRect uiGetWindowRect(QWindow* window) {
  if (!window) return {};
  // Outer rectangle in physical pixels: the frame's logical rectangle, placed on the screen even for a
  // child window, scaled by the window's device pixel ratio. A child window has no frame of its own:
  // what the platform reports as its margins is the rest of its top-level window. A hidden window has
  // no frame either: on X, Qt finds the margins of a window the window manager does not describe by
  // walking up to its frame and translating coordinates to it, and a window just hidden (a dialog or
  // the editor closed by a click whose release still comes, the main window at the stop) has a frame
  // the window manager is destroying meanwhile (BadWindow on TranslateCoords).
  const QMargins frame = window->parent() || !window->isVisible() ? QMargins() : window->frameMargins();
  const QPoint origin = window->mapToGlobal(QPoint(0, 0)) - QPoint(frame.left(), frame.top());
  const QSize size = window->size().grownBy(frame);
  const double dpr = window->devicePixelRatio();
  const auto px = [dpr](int v) { return static_cast<int32_t>(std::lround(v * dpr)); };
  return {px(origin.x()), px(origin.y()), px(origin.x() + size.width()), px(origin.y() + size.height())};
}

namespace {
bool g_cursorShown = true;

// Lets a window's double click through only when the press before it went to the same window and
// no modal window came over that window since: a click that opened a dialog, and a click on the same
// place once the dialog is gone (Escape closed it at once), are two clicks (the second was lost as the
// end of a double click).
class UiDoubleClickKeeper : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWindowType()) return false;
    if (event->type() == QEvent::MouseButtonPress) {
      pressBefore_ = lastPress_;
      lastPress_ = watched;
    } else if (event->type() == QEvent::WindowBlocked) {
      if (watched == lastPress_) lastPress_ = nullptr;
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      // Sent after the press that ends it: the press before that one went elsewhere (to a window
      // since gone, when null).
      return pressBefore_ != watched;
    }
    return false;
  }

 private:
  QPointer<QObject> lastPress_, pressBefore_;
};
}  // namespace

void uiKeepDoubleClicksInOneWindow() {
  static UiDoubleClickKeeper* keeper = nullptr;
  if (keeper || !QCoreApplication::instance()) return;
  keeper = new UiDoubleClickKeeper(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(keeper);
}

int uiShowCursor(bool show) {
  // The override cursor is a stack: only a change pushes or pops, so it never grows past one entry.
  if (show == g_cursorShown) return 0;
  g_cursorShown = show;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 0;
  if (show) QGuiApplication::restoreOverrideCursor();
  else QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
  return 0;
}

void uiShowWindow(QWindow* window, bool show) {
  if (window) window->setVisible(show);
}

bool uiWindowIsBlocked(QWindow* window) {
  return window && QGuiApplicationPrivate::instance() && QGuiApplicationPrivate::instance()->isWindowBlocked(window);
}

void uiForgetHiddenModalWindow(QWindow* window) {
  if (window && !window->isVisible()) QGuiApplicationPrivate::hideModalWindow(window);
}
