// Raw mouse on a real X display: the cursor is held in the window's centre and its offsets, or the
// device's raw motion, move the virtual pointer.
#include <QCursor>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

#include "ui/ui.h"
#include "ui/ui_rawmouse_internal.h"
#include "ui_test_app.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

std::vector<UiMousePoint>& moves() {
  static std::vector<UiMousePoint> m;
  return m;
}
bool recordMove(QWindow*, UiInputEventType type, const UiMousePoint* point, int32_t) {
  if (type == MouseMove) moves().push_back(*point);
  return false;
}

class RawMouseOnX : public ::testing::Test {
 protected:
  // The window member needs the application object before the fixture is made.
  static void SetUpTestSuite() { lkvtest::uiTestApp(); }
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";
    window_.setGeometry(200, 150, 400, 300);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    uiRawMouseSetCallback(recordMove);
    moves().clear();
  }
  void TearDown() override {
    uiEnableRawMouse(&window_, false, false, {});
    uiRawMouseSetCallback(nullptr);
    uiRawMouseAllowXInput2(true);
  }
  // Waits (at most 2 s) until the window has reported `count` moves and the events have settled.
  void waitForMoves(size_t count) {
    for (int i = 0; i < 200 && moves().size() < count; ++i) QTest::qWait(10);
    QTest::qWait(50);
  }
  QPoint centre() const { return window_.mapToGlobal(QPoint(200, 150)); }

  QWindow window_;
};

TEST_F(RawMouseOnX, CursorOffsetsAreTheMovementAndTheCursorReturnsToTheCentre) {
  uiRawMouseAllowXInput2(false);
  UiMousePoint start;
  start.clientX = 100;
  start.clientY = 100;
  uiEnableRawMouse(&window_, true, false, start);
  ASSERT_EQ(uiRawMouseSource(), 1);
  QTest::qWait(50);
  EXPECT_EQ(QCursor::pos(), centre());
  moves().clear();
  QCursor::setPos(centre() + QPoint(30, -10));
  waitForMoves(1);
  ASSERT_EQ(moves().size(), 1u);
  EXPECT_EQ(moves()[0].clientX, 130);
  EXPECT_EQ(moves()[0].clientY, 90);
  EXPECT_EQ(QCursor::pos(), centre());
  // Synthesised moves count the same way.
  QTest::mouseMove(&window_, QPoint(200 - 5, 150 + 7));
  waitForMoves(2);
  ASSERT_EQ(moves().size(), 2u);
  EXPECT_EQ(moves()[1].clientX, 125);
  EXPECT_EQ(moves()[1].clientY, 97);
  // Off again: the cursor is free and nothing more is reported.
  uiEnableRawMouse(&window_, false, false, {});
  QCursor::setPos(centre() + QPoint(40, 40));
  QTest::qWait(100);
  EXPECT_EQ(moves().size(), 2u);
  EXPECT_EQ(QCursor::pos(), centre() + QPoint(40, 40));
}

TEST_F(RawMouseOnX, XInput2RawMotionIsTheMovementWhenTheServerHasIt) {
  uiEnableRawMouse(&window_, true, false, UiMousePoint{});
  if (uiRawMouseSource() != 2) GTEST_SKIP() << "the X server has no XInput2";
  QTest::qWait(50);
  moves().clear();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeRelativeMotionEvent(display, 7, 3, 0);
  XFlush(display);
  waitForMoves(1);
  XCloseDisplay(display);
  // The device's motion alone moves the pointer; the cursor's own offset from the centre does not
  // count a second time.
  ASSERT_FALSE(moves().empty());
  EXPECT_EQ(moves().back().clientX, 7);
  EXPECT_EQ(moves().back().clientY, 3);
  EXPECT_EQ(QCursor::pos(), centre());
}

}  // namespace
