// The host input path on a real X display: Qt's events on windows reach the callbacks in the key
// vocabulary, and the global key is grabbed on the X server.
#include <gtest/gtest.h>

#include <cmath>

#include <QResizeEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include "ui_test_support.h"  // Qt's headers before X11's, whose macros clash with their names

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// X's event numbers: the names here are Qt's event types.
#undef KeyPress
#undef KeyRelease

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_events_internal.h"

namespace {

struct Event {
  QWindow* window;
  uint32_t type;
  UiKeyCode code;
  UiKeyModifiers modifiers;
  UiMousePoint point;
  int32_t delta;
};

struct Recorder {
  std::vector<Event> keys;
  std::vector<Event> mice;
  std::vector<Event> globals;
  std::vector<std::pair<QWindow*, bool>> activations;
  std::vector<std::pair<QWindow*, bool>> appActivations;
  int deviceChanges = 0;
  bool consumeKeys = false;
};

Recorder& rec() {
  static Recorder r;
  return r;
}

bool recordKey(QWindow* w, UiInputEventType type, UiKeyCode code, UiKeyModifiers mods) {
  rec().keys.push_back({w, type, code, mods, {}, 0});
  return rec().consumeKeys;
}
bool recordMouse(QWindow* w, UiInputEventType type, const UiMousePoint* p, int32_t delta) {
  rec().mice.push_back({w, type, 0, 0, *p, delta});
  return false;
}
void recordGlobal(UiInputEventType type, UiKeyCode code, UiKeyModifiers mods) {
  rec().globals.push_back({nullptr, type, code, mods, {}, 0});
}
void recordActivated(QWindow* w, bool active) { rec().activations.emplace_back(w, active); }
void recordAppActivated(QWindow* w, bool active) { rec().appActivations.emplace_back(w, active); }
void recordDeviceChange() { ++rec().deviceChanges; }

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lkvtest::uiTestApp();
    rec() = Recorder{};
    window_ = std::make_unique<QWindow>();
    uiEventsInit(recordKey, recordMouse, nullptr, nullptr, recordDeviceChange, recordActivated, recordAppActivated,
                 recordGlobal);
  }
  // A plain window at a known place of the screen, shown and exposed.
  void showWindow(int x, int y) {
    window_->setFlags(Qt::FramelessWindowHint);
    window_->setGeometry(x, y, 300, 200);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 5000));
    QTest::qWait(50);
    rec().keys.clear();
    rec().mice.clear();
  }
  std::unique_ptr<QWindow> window_;
};

TEST_F(EventsTest, KeysReachTheKeyCallbackInTheVocabulary) {
  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  struct KeyCase {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    UiKeyCode code;
    UiKeyModifiers expected;
  };
  const KeyCase cases[] = {
      {Qt::Key_A, Qt::NoModifier, 46, 0x0001},
      {Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier, 69, 0x000B},
      {Qt::Key_F4, Qt::AltModifier, 94, 0x0405},
      {Qt::Key_F4, Qt::NoModifier, 94, 0x0001},
      {Qt::Key_5, Qt::KeypadModifier, uiKeyCodeFromName("Num5"), 0x0001},
      {Qt::Key_Asterisk, Qt::KeypadModifier, uiKeyCodeFromName("Mul"), 0x0001},
      {Qt::Key_Super_R, Qt::NoModifier, kUiKeyWinCmd, 0x0011},
      {Qt::Key_B, Qt::MetaModifier, uiKeyCodeFromName("B"), 0x0011},
      // Shifted digits and punctuation are the keys that type them on the US layout.
      {Qt::Key_Exclam, Qt::ShiftModifier, uiKeyCodeFromName("1"), 0x0009},
      {Qt::Key_Semicolon, Qt::NoModifier, uiKeyCodeFromName("Oem1"), 0x0001},
      {Qt::Key_Escape, Qt::NoModifier, kUiKeyEsc, 0x0001},
      // A key outside the vocabulary still reaches the player, as "Undefined".
      {Qt::Key_MediaPlay, Qt::NoModifier, kUiKeyUndefined, 0x0001},
  };
  for (const KeyCase& c : cases) {
    rec().keys.clear();
    QTest::keyPress(window_.get(), c.key, c.mods);
    QTest::keyRelease(window_.get(), c.key, c.mods);
    // The test presses the modifier keys around the key; they are reported as keys of their own.
    std::vector<Event> own;
    for (const Event& e : rec().keys)
      if (e.code == c.code) own.push_back(e);
    ASSERT_EQ(own.size(), 2u) << uiKeyNameFromCode(c.code);
    const Event& down = own[0];
    EXPECT_EQ(down.window, window_.get());
    EXPECT_EQ(down.type, uint32_t(KeyDown));
    EXPECT_EQ(down.code, c.code) << uiKeyNameFromCode(c.code);
    EXPECT_EQ(down.modifiers, c.expected) << uiKeyNameFromCode(c.code);
    EXPECT_EQ(own[1].type, uint32_t(KeyUp));
  }
}

TEST_F(EventsTest, PositionKeysFollowTheScanCodeAndModifierKeysCountThemselves) {
  // X key codes of the US layout: 10 is the "1" key, 47 the ";" key, 24 the "Q" key.
  EXPECT_EQ(uiEventsQtKeyToVirtualKey(Qt::Key_Ampersand, 0, 10), uint32_t('1'));
  EXPECT_EQ(uiEventsQtKeyToVirtualKey(Qt::Key_Odiaeresis, 0, 47), 0xBAu);
  // Letters follow the layout; a key that types no Latin letter falls back to its position.
  EXPECT_EQ(uiEventsQtKeyToVirtualKey(Qt::Key_A, 0, 24), uint32_t('A'));
  EXPECT_EQ(uiEventsQtKeyToVirtualKey(0x6c9, 0, 24), uint32_t('Q'));
  EXPECT_EQ(uiEventsQtKeyToVirtualKey(Qt::Key_Home, Qt::KeypadModifier, 79), 0x24u);

  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  // Pressing Shift alone reports Shift held, as the key is down by then.
  QTest::keyPress(window_.get(), Qt::Key_Shift, Qt::NoModifier);
  ASSERT_EQ(rec().keys.size(), 1u);
  EXPECT_EQ(rec().keys[0].code, kUiKeyShift);
  EXPECT_EQ(rec().keys[0].modifiers, 0x0009);
}

TEST_F(EventsTest, ConsumedAltF4LeavesTheWindowOpen) {
  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  rec().consumeKeys = true;
  QTest::keyClick(window_.get(), Qt::Key_F4, Qt::AltModifier);
  QTest::qWait(100);
  EXPECT_TRUE(window_->isVisible());
  ASSERT_EQ(rec().keys.size(), 4u);  // Alt down, F4 down, F4 up, Alt up
  EXPECT_EQ(rec().keys[1].code, 94u);
  EXPECT_EQ(rec().keys[1].modifiers, 0x0405);
}

TEST_F(EventsTest, MouseButtonsMovesAndWheelInPhysicalPixels) {
  ASSERT_NO_FATAL_FAILURE(showWindow(400, 200));
  const QPoint at(100, 50);
  QTest::mousePress(window_.get(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(window_.get(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mousePress(window_.get(), Qt::RightButton, Qt::NoModifier, at);
  QTest::mouseRelease(window_.get(), Qt::RightButton, Qt::NoModifier, at);
  QTest::mousePress(window_.get(), Qt::MiddleButton, Qt::NoModifier, at);
  QTest::mouseRelease(window_.get(), Qt::MiddleButton, Qt::NoModifier, at);
  QTest::mousePress(window_.get(), Qt::BackButton, Qt::NoModifier, at);
  QTest::mouseRelease(window_.get(), Qt::BackButton, Qt::NoModifier, at);
  QTest::mousePress(window_.get(), Qt::ForwardButton, Qt::NoModifier, at);
  QTest::mouseRelease(window_.get(), Qt::ForwardButton, Qt::NoModifier, at);
  // A third extra button has no event of its own.
  QTest::mousePress(window_.get(), Qt::ExtraButton3, Qt::NoModifier, at);
  QTest::mouseRelease(window_.get(), Qt::ExtraButton3, Qt::NoModifier, at);
  QTest::mouseMove(window_.get(), QPoint(150, 100));
  // The test moves the mouse to the point before the first press.
  std::vector<uint32_t> types;
  for (const Event& e : rec().mice) types.push_back(e.type);
  const std::vector<uint32_t> expected = {3, 4, 5, 8, 9, 6, 7, 10, 11, 12, 13, 3};
  EXPECT_EQ(types, expected);
  ASSERT_GE(rec().mice.size(), 2u);
  const UiMousePoint& p = rec().mice[1].point;
  EXPECT_EQ(p.clientX, 100);
  EXPECT_EQ(p.clientY, 50);
  EXPECT_EQ(p.screenX, 500);
  EXPECT_EQ(p.screenY, 250);
  EXPECT_FLOAT_EQ(p.xPercent, 100.0f * 100.0f / 300.0f);
  EXPECT_FLOAT_EQ(p.yPercent, 25.0f);
  EXPECT_EQ(rec().mice.back().point.clientX, 150);

  // A wheel at screen (500, 300): client (100, 100), the delta beside it; a wheel without a vertical
  // turn is not reported.
  rec().mice.clear();
  QWheelEvent wheel(QPointF(100, 100), QPointF(500, 300), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(window_.get(), &wheel);
  QWheelEvent sideways(QPointF(100, 100), QPointF(500, 300), QPoint(), QPoint(120, 0), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(window_.get(), &sideways);
  ASSERT_EQ(rec().mice.size(), 1u);
  EXPECT_EQ(rec().mice[0].type, uint32_t(MouseWheel));
  EXPECT_EQ(rec().mice[0].delta, 120);
  EXPECT_EQ(rec().mice[0].point.screenX, 500);
  EXPECT_EQ(rec().mice[0].point.screenY, 300);
  EXPECT_EQ(rec().mice[0].point.clientX, 100);
  EXPECT_EQ(rec().mice[0].point.clientY, 100);
}

TEST_F(EventsTest, DoubleClickIsASecondDownAndTouchGivesNoMouseEvents) {
  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  QTest::mouseDClick(window_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  int downs = 0;
  for (const Event& e : rec().mice) downs += e.type == MouseDown;
  EXPECT_EQ(downs, 2);

  // Qt turns the touch into mouse events for the window; none of them is reported.
  struct SynthesisedPresses : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->source() != Qt::MouseEventNotSynthesized)
        ++count;
      return false;
    }
  } presses;
  window_->installEventFilter(&presses);
  rec().mice.clear();
  QTouchDevice* touch = QTest::createTouchDevice();
  QTest::touchEvent(window_.get(), touch).press(0, QPoint(30, 30), window_.get());
  QTest::touchEvent(window_.get(), touch).release(0, QPoint(30, 30), window_.get());
  QTest::qWait(50);
  EXPECT_GT(presses.count, 0);
  EXPECT_TRUE(rec().mice.empty());
}

TEST_F(EventsTest, DevicePixelRatioTwoDoublesThePoints) {
  // The scale must be in force before the application starts: this test runs in its own process.
  if (qgetenv("QT_SCALE_FACTOR") != "2") GTEST_SKIP() << "runs with QT_SCALE_FACTOR=2 (test_ui_events_scaled)";
  ASSERT_NO_FATAL_FAILURE(showWindow(200, 100));
  ASSERT_DOUBLE_EQ(window_->devicePixelRatio(), 2.0);
  QTest::mousePress(window_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 25));
  QTest::mouseRelease(window_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 25));
  ASSERT_FALSE(rec().mice.empty());
  const UiMousePoint& p = rec().mice[0].point;
  EXPECT_EQ(p.clientX, 100);
  EXPECT_EQ(p.clientY, 50);
  EXPECT_EQ(p.screenX, 500);
  EXPECT_EQ(p.screenY, 250);
}

// A render area inside a top-level window with a frame of its own around it (the player's layout): a
// point's percentages are of the child window's area, at any scale.
TEST_F(EventsTest, ChildWindowPercentagesAreOfTheChildsArea) {
  ASSERT_NO_FATAL_FAILURE(showWindow(300, 200));
  QWindow child(window_.get());
  child.setGeometry(1, 33, 266, 166);
  child.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&child, 5000));
  const struct {
    QPoint at;
    float x, y;
  } cases[] = {{{133, 83}, 50.0f, 50.0f}, {{1, 1}, 0.0f, 0.0f}, {{265, 1}, 100.0f, 0.0f},
               {{1, 165}, 0.0f, 100.0f}, {{265, 165}, 100.0f, 100.0f}};
  for (const auto& c : cases) {
    rec().mice.clear();
    QTest::mousePress(&child, Qt::LeftButton, Qt::NoModifier, c.at);
    QTest::mouseRelease(&child, Qt::LeftButton, Qt::NoModifier, c.at);
    ASSERT_FALSE(rec().mice.empty());
    const UiMousePoint& p = rec().mice.back().point;
    EXPECT_NEAR(p.xPercent, c.x, 1.0f) << c.at.x() << "," << c.at.y();
    EXPECT_NEAR(p.yPercent, c.y, 1.0f) << c.at.x() << "," << c.at.y();
  }
  const UiWindowRect rect = uiGetWindowRect(&child);
  const double dpr = child.devicePixelRatio();
  EXPECT_EQ(rect.right - rect.left, std::lround(266 * dpr));
  EXPECT_EQ(rect.left, std::lround(301 * dpr));
  EXPECT_EQ(rect.top, std::lround(233 * dpr));
}

// A click that the X server made while a new size for the render window was only asked for (going
// full screen) is measured in the size the window still had on the screen; once the server reports the
// new size, clicks are measured in that one.
TEST_F(EventsTest, AClickBeforeTheServerResizedTheWindowIsScaledByItsShownSize) {
  ASSERT_NO_FATAL_FAILURE(showWindow(600, 400));
  QWindow child(window_.get());
  // The sizes the window system reports for the child.
  struct ShownSize : QObject {
    QSize size;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Resize && e->spontaneous()) size = static_cast<QResizeEvent*>(e)->size();
      return false;
    }
  } shown;
  child.installEventFilter(&shown);
  child.setGeometry(0, 0, 200, 100);
  child.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&child, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size == QSize(200, 100); }, 5000));
  // Sent straight to the window: QTest's clicks process the pending window-system events first.
  const auto clickAt = [&](const QPoint& at) {
    rec().mice.clear();
    QMouseEvent press(QEvent::MouseButtonPress, at, child.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&child, &press);
    return rec().mice.empty() ? std::make_pair(-1.0f, -1.0f)
                              : std::make_pair(rec().mice.back().point.xPercent, rec().mice.back().point.yPercent);
  };
  // A click the server made before it answered the resize.
  child.setGeometry(0, 0, 400, 200);
  const auto during = clickAt(QPoint(100, 50));
  ASSERT_EQ(shown.size, QSize(200, 100));
  EXPECT_NEAR(during.first, 50.0f, 1.0f);
  EXPECT_NEAR(during.second, 50.0f, 1.0f);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size == QSize(400, 200); }, 5000));
  const auto after = clickAt(QPoint(200, 100));
  EXPECT_NEAR(after.first, 50.0f, 1.0f);
  EXPECT_NEAR(after.second, 50.0f, 1.0f);
}

TEST_F(EventsTest, ActivationAndDeviceChangeReachTheirCallbacks) {
  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  window_->requestActivate();
  QTRY_VERIFY_WITH_TIMEOUT(!rec().activations.empty(), 3000);
  EXPECT_EQ(rec().activations.back(), std::make_pair(window_.get(), true));
  QTRY_VERIFY_WITH_TIMEOUT(!rec().appActivations.empty(), 3000);
  EXPECT_TRUE(rec().appActivations.back().second);

  lkvtest::LogCapture log(XLOG_TAG_UI);
  uiEventsInjectDeviceChange("add");
  EXPECT_EQ(rec().deviceChanges, 1);
  EXPECT_TRUE(log.contains(XLOG_I, "Got WM_DEVICECHANGE with wParam 8000, enumerating dinput..."));

}

TEST_F(EventsTest, SigtermMarksTheSessionsEndOnTheMainThreadAndStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_I, lkvtest::LogCapture::echoToStderr);
        std::raise(SIGTERM);
        for (int i = 0; i < 300; ++i) QTest::qWait(10);
        std::_Exit(uiCtx()->osShuttingDown ? 3 : 4);
      },
      ::testing::KilledBySignal(SIGTERM), "The session is ending \\(SIGTERM\\)");
}

// With a terminate callback the first SIGTERM is the program's to act on (the process goes on); the
// second one ends the process at once, even while the first one's stop runs.
TEST_F(EventsTest, SigtermCallsTheTerminateCallbackAndASecondOneEndsTheProcess) {
  EXPECT_EXIT(
      {
        lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_I, lkvtest::LogCapture::echoToStderr);
        static std::atomic<int> calls{0};
        uiSetTerminateCallback([] { ++calls; });
        std::raise(SIGTERM);
        for (int i = 0; i < 300 && calls == 0; ++i) QTest::qWait(10);
        if (calls != 1) std::_Exit(4);
        std::raise(SIGTERM);
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "The session is ending \\(SIGTERM\\)");
}

// Presses a combination through the X server, as a user would in any program.
void xtestPress(Display* d, const std::vector<KeySym>& keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
  XFlush(d);
}

TEST_F(EventsTest, GlobalKeyIsOnlyTheGrabbedCombinationWhileAnotherProgramHasTheFocus) {
  // Another client's window has the keyboard focus.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const Window focus = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(other, focus);
  XSync(other, False);
  QTest::qWait(100);
  XSetInputFocus(other, focus, RevertToParent, CurrentTime);
  XSync(other, False);

  uiSetGlobalKey(uiKeyCodeFromName("X"), kUiModCtrl | kUiModShift);
  xtestPress(other, {XK_Control_L, XK_Shift_L, XK_x});
  xtestPress(other, {XK_Control_L, XK_Shift_L, XK_y});
  xtestPress(other, {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_x});
  QTRY_VERIFY_WITH_TIMEOUT(!rec().globals.empty(), 3000);
  QTest::qWait(200);
  ASSERT_EQ(rec().globals.size(), 1u);
  EXPECT_EQ(rec().globals[0].type, uint32_t(KeyDown));
  EXPECT_EQ(rec().globals[0].code, uiKeyCodeFromName("X"));
  EXPECT_EQ(rec().globals[0].modifiers, kUiModCtrl | kUiModShift);

  // Held past the display's auto-repeat delay, the combination is still one press; the next press
  // after its release is another.
  rec().globals.clear();
  for (KeySym k : {XK_Control_L, XK_Shift_L, XK_x}) XTestFakeKeyEvent(other, XKeysymToKeycode(other, k), True, 0);
  XFlush(other);
  QTest::qWait(1500);
  for (KeySym k : {XK_x, XK_Shift_L, XK_Control_L}) XTestFakeKeyEvent(other, XKeysymToKeycode(other, k), False, 0);
  XFlush(other);
  xtestPress(other, {XK_Control_L, XK_Shift_L, XK_x});
  QTRY_VERIFY_WITH_TIMEOUT(rec().globals.size() >= 2u, 3000);
  QTest::qWait(200);
  EXPECT_EQ(rec().globals.size(), 2u);

  // Another combination replaces the first one.
  rec().globals.clear();
  uiSetGlobalKey(uiKeyCodeFromName("B"), kUiModCtrl | kUiModAlt);
  xtestPress(other, {XK_Control_L, XK_Shift_L, XK_x});
  xtestPress(other, {XK_Control_L, XK_Alt_L, XK_b});
  QTRY_VERIFY_WITH_TIMEOUT(!rec().globals.empty(), 3000);
  QTest::qWait(200);
  ASSERT_EQ(rec().globals.size(), 1u);
  EXPECT_EQ(rec().globals[0].code, uiKeyCodeFromName("B"));
  EXPECT_EQ(rec().globals[0].modifiers, kUiModCtrl | kUiModAlt);

  // Nothing armed: nothing reported.
  rec().globals.clear();
  uiSetGlobalKey(kUiKeyNone, 0);
  xtestPress(other, {XK_Control_L, XK_Alt_L, XK_b});
  QTest::qWait(300);
  EXPECT_TRUE(rec().globals.empty());
  XCloseDisplay(other);
}

// The key events a window itself receives, after the application's filter: type and repeat mark.
class WindowKeys : public QObject {
 public:
  std::vector<std::pair<QEvent::Type, bool>> seen;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
      seen.emplace_back(event->type(), static_cast<QKeyEvent*>(event)->isAutoRepeat());
    return false;
  }
};

// A key held past the display's auto-repeat delay: the player sees the press, then the repeats as
// presses, and one release when the key is let go (a release at each repeat lifted the finger of a
// D-pad held on the key 25 times a second). The window's items get the repeats marked as such. X used
// to give each repeat as a release and a press, told apart from a real release only by the press behind
// it, which on a busy machine was not read yet.
TEST_F(EventsTest, AKeyHeldPastTheRepeatDelayIsReleasedOnlyWhenLetGo) {
  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  window_->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), 5000));
  WindowKeys windowKeys;
  window_->installEventFilter(&windowKeys);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // This test's own display repeats after 100 ms, every 20 ms.
  ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 100, 20));
  const UiKeyCode w = uiKeyCodeFromName("W");
  const auto count = [w](UiInputEventType type) {
    return std::count_if(rec().keys.begin(), rec().keys.end(),
                         [&](const Event& e) { return e.code == w && e.type == uint32_t(type); });
  };
  // Twice: a press after the release is a new press, not a repeat.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rec().keys.clear();
    windowKeys.seen.clear();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_w), True, 0);
    XFlush(d);
    QTRY_VERIFY_WITH_TIMEOUT(count(KeyDown) >= 4, 10000);  // the press and three repeats
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_w), False, 0);
    XFlush(d);
    QTRY_VERIFY_WITH_TIMEOUT(count(KeyUp) >= 1, 10000);
    EXPECT_EQ(count(KeyUp), 1);
    ASSERT_FALSE(rec().keys.empty());
    EXPECT_EQ(rec().keys.back().type, uint32_t(KeyUp)) << "a press after the release";
    ASSERT_EQ(windowKeys.seen.size(), rec().keys.size());
    EXPECT_EQ(windowKeys.seen.front(), std::make_pair(QEvent::KeyPress, false));
    for (size_t i = 1; i + 1 < windowKeys.seen.size(); ++i)
      EXPECT_EQ(windowKeys.seen[i], std::make_pair(QEvent::KeyPress, true)) << "event " << i;
    EXPECT_EQ(windowKeys.seen.back(), std::make_pair(QEvent::KeyRelease, false));
  }
  XCloseDisplay(d);
}

TEST_F(EventsTest, CursorAndWindowServices) {
  ASSERT_NO_FATAL_FAILURE(showWindow(100, 100));
  uiShowWindow(window_.get(), false);
  EXPECT_FALSE(window_->isVisible());
  uiShowWindow(window_.get(), true);
  EXPECT_TRUE(window_->isVisible());
  // Hiding twice and showing once gives the cursor back: only changes count.
  uiShowCursor(false);
  uiShowCursor(false);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
  uiShowCursor(true);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  uiShowCursor(true);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

}  // namespace
