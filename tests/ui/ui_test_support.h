// What UI tests share: the application object, windows shown and drawn on the test's display, and
// screenshots saved under build/artifacts/ui/ for a person to look at.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTest>

#include <string>

#include "ui_test_app.h"  // lkvtest::uiTestApp(), the one application object

namespace lkvtest {

// Shows the window and waits until it has been drawn; false after 30 s.
inline bool uiShowAndWait(QQuickWindow* window) {
  bool drawn = false;
  const QMetaObject::Connection swapped =
      QObject::connect(window, &QQuickWindow::frameSwapped, window, [&drawn] { drawn = true; });
  window->show();
  // A window shown already draws again only when asked to.
  window->update();
  // Generous: sanitizer builds on a loaded machine draw slowly; a drawn frame ends the wait at once.
  QElapsedTimer timer;
  timer.start();
  while (!drawn && timer.elapsed() < 30000) QTest::qWait(10);
  QObject::disconnect(swapped);
  return drawn && QTest::qWaitForWindowExposed(window, 5000);
}

// Saves a picture as <build>/artifacts/ui/<name>.png and returns the path ("" when it failed).
inline std::string uiSaveScreenshot(const QImage& image, const QString& name) {
  const QString dir = QStringLiteral(LKV_UI_ARTIFACTS_DIR);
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

}  // namespace lkvtest
