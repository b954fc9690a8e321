// What UI tests share: the application object, waiting on conditions and frames, windows shown and
// drawn on the test's display, finding a window and clicking an item of it as a user would, and
// screenshots (of a window or of the screen as a user sees it) saved under build/artifacts/ui/ for a
// person to look at.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ui_test_app.h"  // lkvtest::uiTestApp(), the one application object

namespace lkvtest {

// Runs the event loop until done() holds; false after ms (generous: sanitizer builds on a loaded
// machine are slow, and a condition that holds ends the wait at once).
inline bool uiWaitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// Asks a shown window for a new frame and waits until it has been drawn. The render thread's signal
// reaches this thread queued: a call posted before the disconnection can still run after this returns,
// so the flag it sets is shared, not on this stack.
inline bool uiWaitForFrame(QQuickWindow* window) {
  const auto drawn = std::make_shared<bool>(false);
  const QMetaObject::Connection swapped =
      QObject::connect(window, &QQuickWindow::frameSwapped, window, [drawn] { *drawn = true; });
  window->update();
  const bool ok = uiWaitFor([&] { return *drawn; });
  QObject::disconnect(swapped);
  return ok;
}

// A shown window as drawn: one not on the screen yet, or not drawn yet, is grabbed once it is and has
// swapped a frame (the grab of a shown window whose scene graph did not exist yet, on a loaded machine,
// crashed inside the grab); one on the screen and drawn at once, before a window that closes by itself
// goes. A window that is not shown is drawn for the grab alone. A null image after the waits' time.
inline QImage uiGrabDrawn(QQuickWindow* window) {
  if (!window) return {};
  if (window->isVisible() && (!window->isExposed() || !window->isSceneGraphInitialized()) &&
      (!QTest::qWaitForWindowExposed(window, 30000) || !uiWaitForFrame(window)))
    return {};
  return window->grabWindow();
}

// The visible top-level window of this process with the object name; null when none shows.
inline QQuickWindow* uiFindWindow(const QString& objectName) {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == objectName && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
  return nullptr;
}

// Clicks the middle of an item of the window with the left button, as a user would.
inline void uiClickItem(QQuickWindow* window, const QQuickItem* item) {
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// How many colours a picture shows (every third pixel of every third row): a blank or one-colour
// window has one or two.
inline size_t uiColourCount(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
  return seen.size();
}

// Shows the window and waits until it has been drawn; false after 30 s.
inline bool uiShowAndWait(QQuickWindow* window) {
  window->show();
  return uiWaitForFrame(window) && QTest::qWaitForWindowExposed(window, 5000);
}

// Saves a picture as <build>/artifacts/ui/<name>.png and returns the path ("" when it failed).
inline std::string uiSaveScreenshot(const QImage& image, const QString& name) {
  const QString dir = QString::fromUtf8(LKV_UI_ARTIFACTS_DIR);
  QDir().mkpath(dir);
  const QString path = dir + "/" + name + ".png";
  return image.save(path) ? path.toStdString() : std::string();
}

// What the window shows now (grabWindow reads the drawn frame back), saved as <name>.png too.
inline QImage uiGrab(QQuickWindow* window, const QString& name) {
  QImage image = window->grabWindow();
  uiSaveScreenshot(image, name);
  return image;
}

// What the screen shows in a rectangle of it (the windows there as a user sees them, pop-ups over the
// windows below them included), saved as <name>.png too.
inline QImage uiGrabScreen(const QRect& area, const QString& name) {
  const QImage image =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  uiSaveScreenshot(image, name);
  return image;
}

}  // namespace lkvtest
