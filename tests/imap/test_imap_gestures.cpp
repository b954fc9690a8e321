// The wheel and pinch runtimes: Scroll, Zoom and MouseZoom on the manual clock, with the frames the
// guest receives.
#include <cmath>

#include <boost/json.hpp>

#include "gesture_support.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using GestureTest = LockedImapTest;

std::unique_ptr<ImapControlScroll> makeScroll(double amplitude = 20, double speed = 100) {
  auto s = std::make_unique<ImapControlScroll>();
  s->Amplitude = amplitude;
  s->Speed = speed;
  return s;
}

std::unique_ptr<ImapControlZoom> makeZoom(int mode, const char* modifier = "") {
  auto z = std::make_unique<ImapControlZoom>();
  z->X1 = 30, z->Y1 = 50, z->X2 = 70, z->Y2 = 50;
  z->Mode = mode;
  z->KeyModifier = imapMakeKeyList(modifier, "");
  return z;
}

std::unique_ptr<ImapControlMouseZoom> makeMouseZoom(double x1, double y1, double x2, double y2) {
  auto z = std::make_unique<ImapControlMouseZoom>();
  z->X1 = x1, z->Y1 = y1, z->X2 = x2, z->Y2 = y2;
  z->KeyModifier = imapMakeKeyList("Ctrl", "");
  return z;
}

// Ticks until the frame with every finger up; the Y of slot 0 in the frames before it.
std::vector<double> strokeUntilLift(XtimeManualClock& clock, int maxTicks = 200) {
  std::vector<double> ys;
  for (int i = 0; i < maxTicks; ++i) {
    const size_t seen = rec().frames.size();
    tick(clock);
    for (size_t k = seen; k < rec().frames.size(); ++k) {
      if (allUp(rec().frames[k])) return ys;
      ys.push_back(fingerAt(rec().frames[k], 0)->second);
    }
  }
  ADD_FAILURE() << "no lift";
  return ys;
}

TEST_F(GestureTest, ScrollStrokesUnderTheMouseWithinTheScreen) {
  struct Case {
    float mouseY;
    int32_t delta;
    double start, end;
  };
  const Case cases[] = {
      {95, 120, 80, 100},  // forward near the bottom: the last 20 of the screen
      {10, -120, 20, 0},   // backward near the top
      {50, 0, 50, 45},     // 0 goes backward, with the least amplitude
      {50, 12, 50, 55},    // a small step gives the least amplitude, 5
      {50, 240, 50, 90},   // two notches, twice the amplitude
      {40, 1200, 0, 100},  // at most the whole screen
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.mouseY << " " << k.delta);
    auto scroll = makeScroll();
    auto scheme = install({scroll.get()});
    wheel(30, k.mouseY, k.delta);
    ASSERT_EQ(rec().frames.size(), 1u);
    EXPECT_FINGER(rec().frames[0], 0, 30, k.start);
    const std::vector<double> ys = strokeUntilLift(clock);
    ASSERT_FALSE(ys.empty());
    // 1.6 per tick toward the end, never past it; the finger lifts short of it by less than a step.
    const double dir = k.end > k.start ? 1 : -1;
    EXPECT_NEAR(ys[0], k.start + dir * 1.6, 0.01);
    EXPECT_NEAR(ys.size(), std::floor(std::fabs(k.end - k.start) / 1.6 + 1e-9), 1);
    EXPECT_LT(std::fabs(k.end - ys.back()), 1.6 + 0.01);
    EXPECT_GE((k.end - ys.back()) * dir, -0.01);
  }
}

TEST_F(GestureTest, ScrollSecondStepRetargetsAndCtrlLiftsTheStroke) {
  auto scroll = makeScroll();
  // Ctrl stays a key the built-in zoom uses; this MouseZoom (Alt) keeps the wheel pinch away.
  auto pinch = makeMouseZoom(30, 50, 30, 70);
  pinch->KeyModifier = imapMakeKeyList("Alt", "");
  auto scheme = install({scroll.get(), pinch.get()});
  wheel(30, 50, 120);
  tick(clock, 3);
  EXPECT_FINGER(rec().frames.back(), 0, 30, 54.8);
  // A second step backward with the mouse elsewhere: the finger goes on from 54.8, now downward.
  wheel(60, 10, -120);
  tick(clock);
  EXPECT_FINGER(rec().frames.back(), 0, 30, 53.2);
  EXPECT_NEAR(runtimeAt<ImapRtScroll>(0)->endY, 54.8 - 20, 1e-9);

  key(1, "Ctrl", kUiModCtrl);
  rec().clear();
  wheel(30, 50, 120);
  ASSERT_FALSE(rec().frames.empty());
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(runtimeAt<ImapRtScroll>(0)->state, 0);
  // While a wheel pinch runs the wheel starts no stroke either.
  key(2, "Ctrl");
  imapCtx()->mouseZoomActive = true;
  rec().clear();
  wheel(30, 50, 120);
  EXPECT_TRUE(rec().frames.empty());
}

TEST_F(GestureTest, ExclusiveScrollWaitsForTheHolderBeforeItStrokes) {
  auto tap = makeTap(10, 10, "A", true, 100);
  auto scroll = makeScroll();
  scroll->Exclusive = true;
  scroll->ExclusiveDelay = 50;
  auto scheme = install({tap.get(), scroll.get()});
  key(1, "A");
  tick(clock);  // the tap takes the exclusive set
  EXPECT_FINGER(rec().frames.back(), 0, 10, 10);
  wheel(40, 50, 120);  // aborts the tap, waits 50 ms after its last activity
  EXPECT_TRUE(allUp(rec().frames.back()));
  const size_t waiting = rec().frames.size();
  tick(clock, 3);
  EXPECT_EQ(rec().frames.size(), waiting);
  tick(clock);
  EXPECT_FINGER(rec().frames.back(), 0, 40, 50);
  EXPECT_EQ(imapCtx()->exclusiveRts, std::set<ImapRt*>{runtimeAt<ImapRtScroll>(1)});
}

// Distance between the two fingers of a frame, or -1 when either is up.
double spread(const Frame& f) {
  const auto a = fingerAt(f, 0), b = fingerAt(f, 1);
  if (!a || !b) return -1;
  return std::hypot(b->first - a->first, b->second - a->second);
}

TEST_F(GestureTest, ZoomOutPausesAtTheMinimumDistanceAndStartsAgainAfterTheDelay) {
  auto zoom = makeZoom(0);
  auto scheme = install({zoom.get()});
  key(1, "OemMinus");
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_FINGER(rec().frames[0], 0, 30, 50);
  EXPECT_FINGER(rec().frames[0], 1, 70, 50);
  tick(clock);
  // Each step a fraction of the current distance: 40 × (1 − 2 × 0.016).
  EXPECT_NEAR(spread(rec().frames.back()), 40 * 0.968, 0.01);
  for (int i = 0; i < 200 && !allUp(rec().frames.back()); ++i) tick(clock);
  ASSERT_TRUE(allUp(rec().frames.back()));
  // The step that went below 5 is the last; the pause comes at the next tick.
  const size_t n = rec().frames.size();
  EXPECT_LT(spread(rec().frames[n - 2]), 5);
  EXPECT_GE(spread(rec().frames[n - 3]), 5);
  EXPECT_EQ(runtimeAt<ImapRtZoom>(0)->state, 3);
  // 75 ms pause: four ticks (64 ms) send nothing, the fifth (80 ms) places the fingers again and moves.
  const size_t paused = rec().frames.size();
  tick(clock, 4);
  EXPECT_EQ(rec().frames.size(), paused);
  tick(clock);
  ASSERT_EQ(rec().frames.size(), paused + 2);
  EXPECT_FINGER(rec().frames[paused], 0, 30, 50);
  EXPECT_FINGER(rec().frames[paused], 1, 70, 50);
  EXPECT_NEAR(spread(rec().frames.back()), 40 * 0.968, 0.01);
  key(2, "OemMinus");
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(runtimeAt<ImapRtZoom>(0)->state, 0);
}

TEST_F(GestureTest, ZoomWithBothKeysOrWithoutItsModifierMovesNothing) {
  auto zoom = makeZoom(0, "Alt");
  auto scheme = install({zoom.get()});
  key(1, "OemPlus");
  tick(clock, 3);
  EXPECT_TRUE(rec().frames.empty());
  key(1, "Alt");
  tick(clock);
  EXPECT_NEAR(spread(rec().frames.back()), 40 * 1.032, 0.01);  // in: apart
  key(1, "OemMinus");
  const size_t held = rec().frames.size();
  tick(clock, 5);
  EXPECT_EQ(rec().frames.size(), held);
  key(2, "Alt");
  EXPECT_TRUE(allUp(rec().frames.back()));
}

TEST_F(GestureTest, ZoomCentredOnTheMouseWithTweaksBitZero) {
  struct Case {
    float mouseX, mouseY;
    double p1X, p1Y, p2X, p2Y;
  };
  const Case cases[] = {
      {3, 50, 30, 50, 70, 50},   // too close to the edge: the configured points
      {40, 60, 20, 60, 60, 60},  // centred, half the spread each side
      {12, 50, 5, 50, 25, 50},   // would leave the screen on the left
      {90, 50, 75, 50, 95, 50},  // on the right
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mouseX);
    auto zoom = makeZoom(0);
    zoom->Tweaks = 1;
    auto scheme = install({zoom.get()});
    UiMousePoint p = mouseAt(k.mouseX, k.mouseY);
    imapHandleHostMouseEvent(MouseMove, &p, 0);
    key(1, "OemPlus");
    ASSERT_FALSE(rec().frames.empty());
    EXPECT_FINGER(rec().frames.back(), 0, k.p1X, k.p1Y);
    EXPECT_FINGER(rec().frames.back(), 1, k.p2X, k.p2Y);
    key(2, "OemPlus");
  }
}

TEST_F(GestureTest, ZoomModesOneAndTwoStartAgainWhenTheFingersWouldCross) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    auto zoom = makeZoom(mode);
    auto scheme = install({zoom.get()});
    key(1, "OemMinus");
    // The restart: every finger up, both at the configured points, then the step from there.
    int restartAt = -1;
    for (int i = 0; i < 100 && restartAt < 0; ++i) {
      const size_t seen = rec().frames.size();
      tick(clock);
      if (rec().frames.size() == seen + 3 && allUp(rec().frames[seen])) restartAt = int(seen) + 1;
    }
    ASSERT_GE(restartAt, 0);
    EXPECT_FINGER(rec().frames[restartAt], 0, 30, 50);
    EXPECT_FINGER(rec().frames[restartAt], 1, 70, 50);
    // Before it the fingers came to about half the configured distance, never below the minimum.
    EXPECT_LT(spread(rec().frames[restartAt - 2]), 22);
    EXPECT_GT(spread(rec().frames[restartAt - 2]), 19);
    if (mode == 1) {
      EXPECT_NEAR(spread(rec().frames[restartAt + 1]), 40 - 1.28, 0.01);  // fixed steps
    }
    key(2, "OemMinus");
  }
}

TEST_F(GestureTest, MouseZoomPlacesTheFingersAroundTheMouseAndPinches) {
  struct Case {
    int32_t delta;
    double p1Y, p2Y, targetY;
  };
  // Direction from (30, 70) to (30, 50): straight up.
  const Case cases[] = {
      {120, 50 - 12.5, 50 + 12.5, 50 - 12.5 - 6.25},  // forward: half the amplitude, target beyond
      {-120, 50 - 25, 50 + 25, 50 - 25 + 12.5},       // backward: target back toward the second finger
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.delta);
    auto zoom = makeMouseZoom(30, 50, 30, 70);
    auto scheme = install({zoom.get()});
    key(1, "Ctrl", kUiModCtrl);
    wheel(50, 50, k.delta);
    ASSERT_FALSE(rec().frames.empty());
    EXPECT_FINGER(rec().frames.back(), 0, 50, k.p1Y);
    EXPECT_FINGER(rec().frames.back(), 1, 50, k.p2Y);
    ImapRtMouseZoom* rt = runtimeAt<ImapRtMouseZoom>(0);
    EXPECT_NEAR(rt->targetX, 50, 1e-9);
    EXPECT_NEAR(rt->targetY, k.targetY, 1e-9);
    EXPECT_EQ(rt->wheelDirection, k.delta > 0 ? 1 : 2);
    EXPECT_TRUE(imapCtx()->mouseZoomActive);
    // 0.64 per tick, the second finger mirroring the first, until the target is reached.
    tick(clock);
    const double dir = k.delta > 0 ? -1 : 1;
    EXPECT_FINGER(rec().frames.back(), 0, 50, k.p1Y + dir * 0.64);
    EXPECT_FINGER(rec().frames.back(), 1, 50, k.p2Y - dir * 0.64);
    for (int i = 0; i < 100 && rt->state != 0; ++i) tick(clock);
    EXPECT_EQ(rt->state, 0);
    EXPECT_TRUE(allUp(rec().frames.back()));
    const Frame last = rec().frames[rec().frames.size() - 2];
    EXPECT_LT(std::fabs(fingerAt(last, 0)->second - k.targetY), 0.64 + 0.01);
    EXPECT_FALSE(imapCtx()->mouseZoomActive);
    key(2, "Ctrl");
  }
}

TEST_F(GestureTest, MouseZoomEndsWhenTheModifierIsReleased) {
  auto zoom = makeMouseZoom(30, 50, 30, 70);
  auto scheme = install({zoom.get()});
  key(1, "Ctrl", kUiModCtrl);
  wheel(50, 50, 120);
  tick(clock);
  key(2, "Ctrl");
  tick(clock);
  EXPECT_TRUE(allUp(rec().frames.back()));
  EXPECT_EQ(runtimeAt<ImapRtMouseZoom>(0)->state, 0);
  EXPECT_FALSE(imapCtx()->mouseZoomActive);
}

TEST_F(GestureTest, MouseZoomWithCoincidingPointsStartsNothingAndWarnsOnce) {
  auto zoom = std::make_unique<ImapControlMouseZoom>(boost::json::parse(R"({"Type": "MouseZoom", "KeyModifier": "Ctrl"})"));
  auto scheme = install({zoom.get()});
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_W);
  key(1, "Ctrl", kUiModCtrl);
  wheel(50, 50, 120);
  wheel(50, 50, -120);
  tick(clock, 3);
  EXPECT_TRUE(rec().frames.empty());
  EXPECT_FALSE(imapCtx()->mouseZoomActive);
  EXPECT_EQ(log.count(XLOG_W, "give no direction"), 1);
  // A new installation warns again.
  auto again = install({zoom.get()});
  key(1, "Ctrl", kUiModCtrl);
  wheel(50, 50, 120);
  EXPECT_EQ(log.count(XLOG_W, "give no direction"), 2);
}

}  // namespace
}  // namespace imaptest
