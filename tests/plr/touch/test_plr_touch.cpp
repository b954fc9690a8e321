// The render window turns touch points into contacts in percent of its physical size and hands them
// to the input mapping runtime, which presses, moves and lifts guest fingers.
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
#include <QTouchEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "imap/imap.h"
#include "log_capture.h"
#include "plr/windows/plr_input_window.h"

namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "test_plr_touch";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

std::vector<std::array<uint32_t, 32>>& frames() {
  static std::vector<std::array<uint32_t, 32>> f;
  return f;
}

class TouchWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app(); }
  void SetUp() override {
    ASSERT_EQ(qGuiApp->devicePixelRatio(), 1.5) << "the program runs with QT_SCALE_FACTOR=1.5";
    imapServices().sendTouchFrame = [](const uint32_t* points) {
      std::array<uint32_t, 32> f;
      std::copy(points, points + 32, f.begin());
      frames().push_back(f);
      return 0;
    };
    imapSetActive(true);
    frames().clear();
    // 400 x 300 device-independent pixels: 600 x 450 physical ones at 150 %.
    main_.setGeometry(100, 100, 400, 300);
    input_ = std::make_unique<PlrInputWindow>(&main_);
    input_->setGeometry(0, 0, 400, 300);
    main_.show();
    input_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(input_.get()));
    // Qt keeps every registered touch device for the life of the process: one serves all tests.
    static QTouchDevice* const device = QTest::createTouchDevice();
    device_ = device;
  }
  void TearDown() override { imapHandleTouchEvent({}); }

  // The contacts handed over, as "x y state" from their D lines (Qt numbers the points itself).
  static std::vector<std::string> contacts(lkvtest::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.at(XLOG_D)) {
      if (line.rfind("Touch point -> ", 0) != 0) continue;
      const size_t at = line.find(" at   X -> ");
      const size_t y = line.find(" Y -> ");
      const size_t state = line.find(" state-> ");
      out.push_back(line.substr(at + 11, y - at - 11) + " " + line.substr(y + 6, state - y - 6) + " " +
                    line.substr(state + 9));
    }
    return out;
  }
  // A touch event as the window system delivers it: points at device-independent positions.
  static void send(QWindow* window, QEvent::Type type, std::vector<std::pair<Qt::TouchPointState, QPointF>> points) {
    QList<QTouchEvent::TouchPoint> list;
    Qt::TouchPointStates states;
    int id = 0;
    for (const auto& [state, pos] : points) {
      QTouchEvent::TouchPoint p(id++);
      p.setState(state);
      p.setPos(pos);
      list.append(p);
      states |= state;
    }
    QTouchEvent event(type, nullptr, Qt::NoModifier, states, list);
    QCoreApplication::sendEvent(window, &event);
  }
  QWindow main_;
  std::unique_ptr<PlrInputWindow> input_;
  QTouchDevice* device_ = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(TouchWindow, PointsAreTakenInPhysicalPixelsOfTheWindow) {
  lkvtest::LogCapture log(XLOG_TAG_PLR);
  // 100 device-independent pixels are 150 physical ones: 150 * 100 / 600 = 25. Fractions of a physical
  // pixel are cut before the division (66.9 * 1.5 = 100.35 gives 100 * 100 / 450, 299 * 1.5 gives 448).
  send(input_.get(), QEvent::TouchBegin, {{Qt::TouchPointPressed, {100, 66.9}}});
  send(input_.get(), QEvent::TouchUpdate, {{Qt::TouchPointMoved, {399.9, 0}}, {Qt::TouchPointPressed, {0, 299}}});
  EXPECT_EQ(contacts(log), (Strings{"25 22.222221 0", "99.833336 0 1", "0 99.55556 0"}));
  // The runtime holds the two fingers where the contacts put them.
  ASSERT_EQ(imapCtx()->touchContacts.size(), 2u);
  std::vector<std::pair<float, float>> fingers;
  for (const auto& [id, pointer] : imapCtx()->touchContacts) fingers.emplace_back(pointer->x, pointer->y);
  std::sort(fingers.begin(), fingers.end());
  EXPECT_EQ(fingers, (std::vector<std::pair<float, float>>{{0.0f, 448 * 100.0f / 450}, {599 * 100.0f / 600, 0.0f}}));
  send(input_.get(), QEvent::TouchEnd, {{Qt::TouchPointReleased, {399.9, 0}}, {Qt::TouchPointReleased, {0, 299}}});
  EXPECT_TRUE(imapCtx()->touchContacts.empty());
  EXPECT_EQ(frames().back()[0], kImapPointUp);
}

TEST_F(TouchWindow, QtTouchSequenceReachesTheRuntime) {
  lkvtest::LogCapture log(XLOG_TAG_PLR);
  QTest::touchEvent(input_.get(), device_).press(0, QPoint(0, 0));
  QTest::touchEvent(input_.get(), device_).stationary(0).press(1, QPoint(0, 0));
  EXPECT_EQ(imapCtx()->touchContacts.size(), 2u);
  QTest::touchEvent(input_.get(), device_).release(0, QPoint(0, 0)).stationary(1);
  QTest::touchEvent(input_.get(), device_).release(1, QPoint(0, 0));
  // The top-left corner is 0, 0; a point that does not move is stationary (3); TouchEnd releases (2).
  // (The test tool places stationary points off the window, so only their state is compared.)
  const Strings seen = contacts(log);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "0 0 0");
  EXPECT_EQ(seen[2], "0 0 0");
  EXPECT_EQ(seen[3], "0 0 2");
  EXPECT_EQ(seen[5], "0 0 2");
  EXPECT_EQ(seen[1].back(), '3');
  EXPECT_EQ(seen[4].back(), '3');
  EXPECT_TRUE(imapCtx()->touchContacts.empty());
  EXPECT_EQ(frames().back()[0], kImapPointUp);
  EXPECT_EQ(frames().back()[2], kImapPointUp);
}

TEST_F(TouchWindow, CancelLiftsEveryContact) {
  QTest::touchEvent(input_.get(), device_).press(0, QPoint(10, 10)).press(1, QPoint(20, 20));
  ASSERT_EQ(imapCtx()->touchContacts.size(), 2u);
  send(input_.get(), QEvent::TouchCancel, {});
  EXPECT_TRUE(imapCtx()->touchContacts.empty());
  EXPECT_EQ(frames().back()[0], kImapPointUp);
  EXPECT_EQ(frames().back()[2], kImapPointUp);
}

TEST_F(TouchWindow, AWindowWithoutAreaSkipsTheEvent) {
  PlrInputWindow empty(&main_);
  lkvtest::LogCapture log(XLOG_TAG_PLR);
  send(&empty, QEvent::TouchBegin, {{Qt::TouchPointPressed, {0, 0}}});
  EXPECT_TRUE(contacts(log).empty());
  EXPECT_TRUE(imapCtx()->touchContacts.empty());
}

}  // namespace
