// Raw mouse: pointer ballistics from the user's curve or the default one, and relative records moving
// the virtual pointer and reported through the mouse callback.
#include <QWindow>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "ui/ui.h"
#include "ui/ui_rawmouse_internal.h"
#include "ui_test_app.h"
#include "xpl/xpl.h"

namespace {

const char kMouseKey[] = "Control Panel\\Mouse";

// Writes a curve value as the settings hold it: 8 bytes per point, 16.16 fixed point in the low half.
void writeCurve(const char* name, const std::vector<double>& values) {
  std::vector<uint8_t> bytes(8 * values.size(), 0);
  for (size_t k = 0; k < values.size(); ++k) {
    const uint32_t fixed = static_cast<uint32_t>(values[k] * 65536.0 + 0.5);
    std::memcpy(&bytes[8 * k], &fixed, 4);
  }
  ASSERT_TRUE(xregSetValue(HKEY_CURRENT_USER, kMouseKey, name, REG_BINARY, bytes.data(),
                           static_cast<uint32_t>(bytes.size())));
}

void clearCurve() {
  xregDeleteValue(HKEY_CURRENT_USER, kMouseKey, "SmoothMouseXCurve");
  xregDeleteValue(HKEY_CURRENT_USER, kMouseKey, "SmoothMouseYCurve");
}

int32_t pointer(int32_t delta) {
  int32_t out = 12345;
  getPointerFromMouseData(delta, &out);
  return out;
}

TEST(PointerBallistics, UserCurve) {
  writeCurve("SmoothMouseXCurve", {0, 0.43, 1.25, 3.86, 40});
  writeCurve("SmoothMouseYCurve", {0, 1.37, 5.30, 24.30, 568});
  lkvtest::LogCapture log(XLOG_TAG_UI);
  uiEventsInitPointerCurve();
  EXPECT_TRUE(log.contains(XLOG_D, "InflectionPoints ->"));
  EXPECT_TRUE(log.contains(XLOG_D, "40.000000, 568.000000"));
  const struct {
    int32_t delta;
    int32_t pointer;
  } cases[] = {
      {1, 1},      // speed 0.2857 on the first segment (slope 3.186): value 0.910, ceil(0.583)
      {-1, -1},
      {2, 2},      // 0.571 on the second segment: 1.37 + 4.756 * 0.141 = 2.04, ceil(1.31)
      {140, 364},  // speed 40, the last point itself: 568 * 96 / 150 = 363.52
      {141, 0},    // beyond the last point
      {-141, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer(c.delta), c.pointer) << c.delta;
  log.clear();
  EXPECT_EQ(pointer(0), 0);
  EXPECT_FALSE(log.contains("MouseVirtVel"));
  clearCurve();
}

TEST(PointerBallistics, MissingSettingsFallBackToTheDefaultCurve) {
  const struct {
    bool writeX;
    const char* warning;
  } cases[] = {
      {false, "SmoothXCurve reg val failed with error 2"},
      {true, "Get Reg val failed with error 2"},
  };
  for (const auto& c : cases) {
    clearCurve();
    if (c.writeX) writeCurve("SmoothMouseXCurve", {0, 1});
    lkvtest::LogCapture log(XLOG_TAG_UI);
    uiEventsInitPointerCurve();
    EXPECT_TRUE(log.contains(XLOG_W, c.warning));
    // The default curve moves the pointer as the user's curve above would.
    EXPECT_EQ(pointer(1), 1);
    EXPECT_EQ(pointer(-2), -2);
    EXPECT_EQ(pointer(141), 0);
  }
  // A curve of one point could never move the pointer: the default is taken instead.
  writeCurve("SmoothMouseXCurve", {0});
  writeCurve("SmoothMouseYCurve", {0});
  uiEventsInitPointerCurve();
  EXPECT_EQ(pointer(1), 1);
  clearCurve();
}

struct MouseCall {
  QWindow* window;
  UiInputEventType type;
  UiMousePoint point;
  int32_t delta;
};
std::vector<MouseCall>& calls() {
  static std::vector<MouseCall> c;
  return c;
}
bool recordMouse(QWindow* window, UiInputEventType type, const UiMousePoint* point, int32_t delta) {
  calls().push_back({window, type, *point, delta});
  return false;
}

class RawMouseRecords : public ::testing::Test {
 protected:
  // The window member needs the application object before the fixture is made.
  static void SetUpTestSuite() { lkvtest::uiTestApp(); }
  void SetUp() override {
    clearCurve();
    uiEventsInitPointerCurve();
    window_.setGeometry(100, 50, 400, 300);
    uiRawMouseSetCallback(recordMouse);
    calls().clear();
  }
  void TearDown() override {
    uiEnableRawMouse(&window_, false, false, {});
    uiRawMouseSetCallback(nullptr);
  }
  bool feed(int32_t dx, int32_t dy, uint16_t buttons = 0, int16_t data = 0) {
    UiRawMouseRecord r;
    r.lastX = dx;
    r.lastY = dy;
    r.buttonFlags = buttons;
    r.buttonData = data;
    return uiRawMouseHandleRecord(&window_, r);
  }
  static UiMousePoint at(int32_t x, int32_t y) {
    UiMousePoint p;
    p.clientX = x;
    p.clientY = y;
    return p;
  }

  QWindow window_;
};

TEST_F(RawMouseRecords, MovesWithoutAccelerationAreTheRawDeltas) {
  const UiWindowRect rect = uiGetWindowRect(&window_);
  ASSERT_EQ(rect.right - rect.left, 400);
  uiEnableRawMouse(&window_, true, false, at(10, 20));
  EXPECT_TRUE(feed(5, -3));
  EXPECT_TRUE(feed(-400, 0));
  ASSERT_EQ(calls().size(), 2u);
  const UiMousePoint& p = calls()[0].point;
  EXPECT_EQ(calls()[0].type, MouseMove);
  EXPECT_EQ(calls()[0].window, &window_);
  EXPECT_EQ(p.clientX, 15);
  EXPECT_EQ(p.clientY, 17);
  EXPECT_EQ(p.screenX, rect.left + 15);
  EXPECT_EQ(p.screenY, rect.top + 17);
  EXPECT_EQ(p.xPercent, 15 * 100.0f / 400);
  EXPECT_EQ(p.yPercent, 17 * 100.0f / 300);
  // The pointer is not held in the window.
  EXPECT_EQ(calls()[1].point.clientX, -385);
  EXPECT_LT(calls()[1].point.xPercent, 0.0f);
}

TEST_F(RawMouseRecords, AccelerationPassesEachAxisThroughTheCurve) {
  uiEnableRawMouse(&window_, true, true, at(100, 100));
  lkvtest::LogCapture log(XLOG_TAG_UI);
  feed(1, 200);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].point.clientX, 101);
  EXPECT_EQ(calls()[0].point.clientY, 100);  // beyond the curve's last point: no movement
  EXPECT_TRUE(log.contains(XLOG_D, "Mouse deltaX 1, pointer deltaX 1"));
  EXPECT_TRUE(log.contains(XLOG_D, "Mouse deltaY 200, pointer deltaY 0"));
}

TEST_F(RawMouseRecords, ButtonsWheelAndFlags) {
  uiEnableRawMouse(&window_, true, false, at(50, 50));
  // A movement with a left press: one MouseDown at the moved point, no MouseMove.
  feed(10, 0, kUiRawMouseLeftDown);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].type, MouseDown);
  EXPECT_EQ(calls()[0].point.clientX, 60);
  calls().clear();
  // Every button transition, in the order of the events, and the wheel with its delta.
  feed(0, 0, 0x07FF, -120);
  std::vector<UiInputEventType> types;
  for (const MouseCall& c : calls()) types.push_back(c.type);
  EXPECT_EQ(types, (std::vector<UiInputEventType>{MouseDown, MouseUp, MouseMButtonDown, MouseMButtonUp,
                                                  MouseRButtonDown, MouseRButtonUp, MouseXButton1Down,
                                                  MouseXButton1Up, MouseXButton2Down, MouseXButton2Up, MouseWheel}));
  EXPECT_EQ(calls().back().delta, -120);
  EXPECT_EQ(calls().front().delta, 0);
  calls().clear();
  // The horizontal wheel alone reports nothing but is consumed.
  EXPECT_TRUE(feed(0, 0, kUiRawMouseHWheel, 120));
  EXPECT_TRUE(calls().empty());
  // Absolute positions are left to the system.
  lkvtest::LogCapture log(XLOG_TAG_UI);
  UiRawMouseRecord absolute;
  absolute.flags = 0x0001;
  EXPECT_FALSE(uiRawMouseHandleRecord(&window_, absolute));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log.contains(XLOG_D, "Unexpected mouse flag 1 - only expecting Relative raw mouse input"));
}

TEST_F(RawMouseRecords, SwitchingOffClearsThePointerAndOnAgainStartsAtTheNewPoint) {
  uiEnableRawMouse(&window_, true, false, at(10, 10));
  feed(30, 30);
  EXPECT_EQ(uiRawMousePointer().clientX, 40);
  EXPECT_NE(uiRawMouseSource(), 0);
  uiEnableRawMouse(&window_, false, false, at(99, 99));
  EXPECT_EQ(uiRawMousePointer().clientX, 0);
  EXPECT_EQ(uiRawMousePointer().screenY, 0);
  EXPECT_EQ(uiRawMouseSource(), 0);
  uiEnableRawMouse(&window_, true, false, at(200, 100));
  calls().clear();
  feed(1, 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].point.clientX, 201);
  EXPECT_EQ(calls()[0].point.clientY, 101);
}

}  // namespace
