// A double click belongs to one window: two presses at one place within the double-click time make a
// double click only when both went to the same window, so the first click in a window that opened
// under the pointer just after a click in another one (closed by its button and opened again) is a
// plain click; so is the first click in a window after a modal window came over it and went.
#include <gtest/gtest.h>

#include <QEvent>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <map>

#include "ui/ui.h"
#include "ui_test_support.h"

namespace {

// Counts the double clicks that reach each window.
class DoubleClicks : public QObject {
 public:
  std::map<QObject*, int> count;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonDblClick) ++count[watched];
    return false;
  }
};

// A left click at the window's point (20, 20), its press at `ms` on the window system's clock.
void clickAt(QWindow* window, ulong ms) {
  const QPointF local(20, 20), global = window->mapToGlobal(QPoint(20, 20));
  QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
      window, ms, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
  QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
      window, ms + 20, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
}

TEST(UiDoubleClick, TwoClicksMakeADoubleClickOnlyInOneWindow) {
  lkvtest::uiTestApp();
  uiInit();
  DoubleClicks seen;
  QWindow first, second;
  for (QWindow* w : {&first, &second}) {
    w->setGeometry(100, 100, 200, 200);
    w->installEventFilter(&seen);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  }
  // A click in one window, then at once one at the same place in another.
  clickAt(&first, 10000);
  clickAt(&second, 10100);
  EXPECT_EQ(seen.count[&second], 0) << "the first click in the second window ended a double click";
  // The first window gone meanwhile.
  {
    QWindow gone;
    gone.setGeometry(100, 100, 200, 200);
    gone.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gone));
    clickAt(&gone, 20000);
  }
  clickAt(&second, 20100);
  EXPECT_EQ(seen.count[&second], 0) << "a click in a window since gone began a double click";
  // Two in one window are a double click.
  seen.count.clear();
  clickAt(&second, 30000);
  clickAt(&second, 30100);
  EXPECT_EQ(seen.count[&second], 1);
  // A click that opened a modal window over it, closed at once (Escape): the next click is one of its own.
  seen.count.clear();
  clickAt(&second, 40000);
  {
    QWindow dialog;
    dialog.setTransientParent(&second);
    dialog.setModality(Qt::WindowModal);
    dialog.setGeometry(120, 120, 100, 100);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }
  clickAt(&second, 40100);
  EXPECT_EQ(seen.count[&second], 0) << "the first click after a modal window closed ended a double click";
}

}  // namespace
