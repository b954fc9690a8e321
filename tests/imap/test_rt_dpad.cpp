// The D-pad runtime on the manual clock: targets of keys and sticks, motion per tick, activation,
// expiry, re-press, stick rest, the exclusive hand-over, tweaks, disabling and scheme swaps, as the
// frames the guest receives show them.
#include <cmath>

#include <boost/json.hpp>

#include "rt_fixture.h"

namespace imaptest {
namespace {

constexpr double kAspect = 1280.0 / 720.0;
constexpr double kSqrt2 = 1.4142135623730951;

std::unique_ptr<ImapControlDpad> makeDpad(double x = 50, double y = 50) {
  auto d = std::make_unique<ImapControlDpad>();
  d->X = x;
  d->Y = y;
  d->KeyUp = imapMakeKeyList("W", "");
  d->KeyDown = imapMakeKeyList("S", "");
  d->KeyLeft = imapMakeKeyList("A", "");
  d->KeyRight = imapMakeKeyList("D", "");
  d->KeySpeedModifier1 = imapMakeKeyList("Shift", "");
  d->KeySpeedModifier2 = imapMakeKeyList("Ctrl", "");
  d->XRadius = 10;
  d->XRadius1 = 4;
  d->XRadius2 = 20;
  d->DeadzoneRadius = 0;
  d->Speed = 150;
  d->ActivationSpeed = 0;
  d->ActivationTime = 0;
  d->DpadExpiryTime = 0;
  d->Tweaks = 0;
  return d;
}

ImapRtDpad* dpadRt(size_t index = 0) { return dynamic_cast<ImapRtDpad*>(imapCtx()->runtimes.at(index).get()); }

UiGamepadAnalogState leftStick(float x, float y) {
  UiGamepadAnalogState s;
  s.leftStickX = x;
  s.leftStickY = y;
  return s;
}

class DpadTest : public ImapRtTest {
 protected:
  // Ticks every 16 ms from `fromMs` until a tick sends nothing.
  void tickUntilStill(int64_t fromMs) {
    for (int64_t ms = fromMs; ms < fromMs + 16 * 200; ms += 16) {
      const size_t before = frames();
      tickAt(ms);
      if (frames() == before) return;
    }
    FAIL() << "the finger never came to rest";
  }
  void stick(int64_t ms, uint32_t pad, float x, float y = 0) {
    at(ms);
    const UiGamepadAnalogState s = leftStick(x, y);
    imapHandleGamepadAnalog(pad, &s, true);
  }
};

TEST_F(DpadTest, HeldKeysGiveTargetsOnTheCircle) {
  struct Case {
    std::vector<const char*> keys;
    uint32_t orientation;
    double x, y;  // the target in the scheme's frame
  };
  const Case cases[] = {
      {{"W"}, 0, 50, 50 - 10 * kAspect},
      {{"D"}, 0, 60, 50},
      {{"A", "D"}, 0, 50, 50},  // opposing keys cancel: the target is the centre
      {{"W", "D"}, 0, 50 + 10 / kSqrt2, 50 - 10 * kAspect / kSqrt2},
      {{"Shift", "D"}, 0, 54, 50},
      {{"Ctrl", "S"}, 0, 50, 50 + 20 * kAspect},
      {{"S"}, 1, 50, 50 + 10 / kAspect},  // turned by 90 degrees: the ratio is H / W
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.keys.back());
    t0 = clock.steadyUs();
    imapCtx()->orientation = k.orientation;
    auto dpad = makeDpad();
    auto guard = install({dpad.get()});
    for (const char* name : k.keys) key(1, name);
    ASSERT_EQ(frames(), 1u);  // put down at the centre
    EXPECT_EQ(lastPoint(), point(50, 50));
    tickUntilStill(16);
    EXPECT_EQ(lastPoint(), k.orientation == 0 ? point(k.x, k.y) : point(100 - k.y, k.x));
    for (const char* name : k.keys) key(2, name);
    EXPECT_TRUE(lastFrameEmpty());
  }
}

TEST_F(DpadTest, KeyTargetsMayLeaveTheScreenStickTargetsAreClamped) {
  auto dpad = makeDpad(95, 50);
  dpad->GamepadStick = "LeftStick";
  auto guard = install({dpad.get()});
  key(1, "D");
  EXPECT_DOUBLE_EQ(dpadRt()->targetX, 105);
  key(2, "D");
  stick(200, 0, 1.0f);
  EXPECT_DOUBLE_EQ(dpadRt()->targetX, 100);
}

TEST_F(DpadTest, MovesSpeedTimesSixteenMillisecondsPerTickAndArrivesByOvershoot) {
  auto dpad = makeDpad();
  auto guard = install({dpad.get()});
  key(1, "D");
  double x = 50;
  for (int64_t ms : {16, 32, 48}) {
    tickAt(ms);
    x += 2.4;  // 150 percent per second
    EXPECT_EQ(lastPoint(), point(x, 50)) << ms;
  }
  key(2, "D");

  // A target 1 away is reached in one tick: the step of 2.4 would pass it.
  dpad->XRadius = 1;
  at(1000);
  key(1, "D");
  const size_t down = frames();
  tickAt(1016);
  EXPECT_EQ(frames(), down + 1);
  EXPECT_EQ(lastPoint(), point(51, 50));
  tickAt(1032);
  EXPECT_EQ(frames(), down + 1);  // at the target: nothing more to send
}

TEST_F(DpadTest, ActivationWindowRestsAtTheStartOffsetFirst) {
  auto dpad = makeDpad();
  dpad->ActivationTime = 50;
  dpad->ActivationSpeed = 0;
  dpad->DeadzoneRadius = 2;
  auto guard = install({dpad.get()});
  key(1, "D");
  ASSERT_EQ(frames(), 1u);
  EXPECT_EQ(lastPoint(), point(52, 50));
  for (int64_t ms : {16, 32, 48}) tickAt(ms);
  EXPECT_EQ(frames(), 1u);
  tickAt(64);
  EXPECT_EQ(lastPoint(), point(54.4, 50));
}

TEST_F(DpadTest, ExpiryHoldsTheTouchAndANewPressKeepsItDown) {
  for (bool pressAgain : {false, true}) {
    SCOPED_TRACE(pressAgain);
    auto dpad = makeDpad();
    dpad->DpadExpiryTime = 100;
    auto guard = install({dpad.get()});
    keyAt(0, 1, "D");
    keyAt(10, 2, "D");
    for (int64_t ms = 16; ms <= 96; ms += 16) {
      if (pressAgain && ms == 64) keyAt(60, 1, "D");
      tickAt(ms);
    }
    EXPECT_FALSE(lastFrameEmpty());
    tickAt(112);  // the first tick after 100 ms from the press
    EXPECT_EQ(lastFrameEmpty(), !pressAgain);
    tickAt(300);
    EXPECT_EQ(lastFrameEmpty(), !pressAgain);
    if (pressAgain) {
      keyAt(310, 2, "D");  // past the expiry: lifted at once
      EXPECT_TRUE(lastFrameEmpty());
    }
    at(400);
    t0 = clock.steadyUs();
  }
}

TEST_F(DpadTest, APressWithinTheRePressGapLandsAtTheCentre) {
  auto dpad = makeDpad();
  dpad->DeadzoneRadius = 2;
  auto guard = install({dpad.get()});
  keyAt(0, 1, "D");
  EXPECT_EQ(lastPoint(), point(52, 50));
  keyAt(20, 2, "D");
  EXPECT_TRUE(lastFrameEmpty());
  keyAt(40, 1, "D");  // 20 ms after the release
  tickAt(64);         // 44 ms after it: still waiting
  EXPECT_TRUE(lastFrameEmpty());
  tickAt(80);
  EXPECT_EQ(lastPoint(), point(50, 50));  // the centre itself, not centre + start offset
  tickAt(96);
  EXPECT_EQ(lastPoint(), point(52.4, 50));
}

TEST_F(DpadTest, StickDrivesTheDpadAndRestsBeforeEngagingAgain) {
  auto dpad = makeDpad();
  dpad->GamepadStick = "LeftStick.1";
  dpad->DeadzoneRadius = 2;
  auto guard = install({dpad.get()});
  ASSERT_EQ(dpadRt()->stickCode, 2);

  stick(200, 0, 0.5f);  // another pad
  EXPECT_EQ(frames(), 0u);
  stick(200, 1, 0.5f);
  ASSERT_EQ(frames(), 1u);
  EXPECT_EQ(lastPoint(), point(51, 50));
  EXPECT_DOUBLE_EQ(dpadRt()->targetX, 55);
  stick(216, 1, 0.5f, 0.5f);  // engaged: the stick now holds the D-pad
  keyAt(220, 1, "S");         // keys are ignored meanwhile
  EXPECT_DOUBLE_EQ(dpadRt()->targetY, 50 - 0.5 * 10 * kAspect);
  keyAt(221, 2, "S");

  stick(300, 1, 0);
  EXPECT_TRUE(lastFrameEmpty());
  stick(350, 1, 0.5f);  // 50 ms after coming to rest
  tickAt(352);
  EXPECT_TRUE(lastFrameEmpty());
  EXPECT_EQ(dpadRt()->state, ImapRtDpad::Idle);
  stick(420, 1, 0.5f);
  EXPECT_EQ(lastPoint(), point(51, 50));
}

TEST_F(DpadTest, StickNamesAndTheFourthPad) {
  struct Case {
    const char* name;
    int32_t code;
  };
  for (const Case& k : {Case{"LeftStick", 1}, Case{"RightStick.3", 8}, Case{"LeftTrigger", 0}, Case{"RightStick.4", 0},
                        Case{"Nothing", 0}}) {
    auto dpad = makeDpad();
    dpad->GamepadStick = k.name;
    auto guard = install({dpad.get()});
    EXPECT_EQ(dpadRt()->stickCode, k.code) << k.name;
  }
  // No stick: keys drive it and pad events do nothing.
  auto dpad = makeDpad();
  dpad->GamepadStick = "LeftTrigger";
  auto guard = install({dpad.get()});
  stick(200, 0, 1.0f);
  EXPECT_EQ(frames(), 0u);
  key(1, "D");
  EXPECT_EQ(frames(), 1u);
}

TEST_F(DpadTest, AnEventOfGamepadThreeRebindsTheStick) {
  auto dpad = makeDpad();
  dpad->GamepadStick = "LeftStick.1";
  auto guard = install({dpad.get()});
  stick(200, 3, 0.5f);
  EXPECT_EQ(dpadRt()->stickCode, 4);
  ASSERT_EQ(frames(), 1u);
  stick(216, 3, 0);
  EXPECT_TRUE(lastFrameEmpty());
  stick(400, 1, 0.5f);  // the pad it was configured for no longer drives it
  EXPECT_EQ(frames(), 2u);
}

TEST_F(DpadTest, ExclusiveDpadWaitsForThePreviousHolder) {
  auto first = makeDpad();
  first->Exclusive = true;
  first->ExclusiveDelay = 100;
  auto second = makeDpad(20, 20);
  second->KeyUp = imapMakeKeyList("Up", "");
  second->KeyDown = imapMakeKeyList("Down", "");
  second->KeyLeft = imapMakeKeyList("Left", "");
  second->KeyRight = imapMakeKeyList("Right", "");
  second->Exclusive = true;
  second->ExclusiveDelay = 100;
  auto guard = install({first.get(), second.get()});
  keyAt(0, 1, "D");
  EXPECT_EQ(frames(), 0u);  // waiting, no touch
  tickAt(16);               // no other holder: handed over at the first tick
  EXPECT_EQ(lastPoint(), point(50, 50));
  tickAt(32);
  keyAt(40, 2, "D");
  EXPECT_TRUE(lastFrameEmpty());
  keyAt(50, 1, "Up");
  for (int64_t ms = 64; ms <= 128; ms += 16) tickAt(ms);
  EXPECT_TRUE(lastFrameEmpty());  // 100 ms after the first's last engaged tick (32) is 132
  tickAt(144);
  EXPECT_EQ(lastPoint(), point(20, 20));
}

TEST_F(DpadTest, TweaksPlaceDirectlyAndNudge) {
  auto dpad = makeDpad();
  dpad->DeadzoneRadius = 2;
  dpad->Tweaks = 2;
  auto guard = install({dpad.get()});
  key(1, "D");
  EXPECT_EQ(lastPoint(), point(52, 50 - 0.028));
  key(1, "W");  // a new direction: straight to centre + start offset
  EXPECT_EQ(lastPoint(), point(52, 48));
  key(2, "W");
  key(2, "D");

  auto nudged = makeDpad();
  nudged->Tweaks = 1;
  auto guard2 = install({nudged.get()});
  keyAt(100, 1, "D");
  tickAt(116);
  EXPECT_EQ(lastPoint(), point(52.401, 50.001));
}

TEST_F(DpadTest, ASchemeSwapWhileEngagedLeavesNoSlotInUse) {
  auto dpad = makeDpad();
  auto other = makeDpad(20, 20);
  other->KeyUp = imapMakeKeyList("Up", "");
  auto guard = install({dpad.get(), other.get()});
  key(1, "W");
  key(1, "Up");
  tickAt(16);
  ASSERT_TRUE(imapIsTouchSlotUsed(0));
  ASSERT_TRUE(imapIsTouchSlotUsed(1));
  imapSetControls({}, "");
  for (int slot = 0; slot < kImapTouchSlots; ++slot) EXPECT_FALSE(imapIsTouchSlotUsed(slot)) << slot;
  EXPECT_TRUE(lastFrameEmpty());
}

TEST_F(DpadTest, AStateTagDisablingTheDpadReleasesIt) {
  for (int expiry : {0, 100}) {
    SCOPED_TRACE(expiry);
    auto dpad = makeDpad();
    dpad->DpadExpiryTime = expiry;
    dpad->EnableCondition = "!vehicle";
    auto state = std::make_unique<ImapControlState>(boost::json::parse(
        R"({"X": 0, "Y": 0, "Key": "F", "Name": "vehicle", "Model": "Toggle"})"));
    auto guard = install({dpad.get(), state.get()});
    keyAt(0, 1, "W");
    tickAt(16);
    EXPECT_FALSE(lastFrameEmpty());
    keyAt(20, 1, "F");  // the tag goes on: the D-pad is disabled and lets go at once
    EXPECT_FALSE(dpad->enabled);
    EXPECT_TRUE(lastFrameEmpty());
    EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("W")));
    const size_t lifted = frames();
    keyAt(30, 2, "W");
    tickAt(200);
    EXPECT_EQ(frames(), lifted);
    keyAt(210, 2, "F");
    keyAt(220, 1, "F");  // off again: enabled, and W engages it anew
    EXPECT_TRUE(dpad->enabled);
    keyAt(300, 1, "W");
    EXPECT_EQ(lastPoint(), point(50, 50));
    keyAt(310, 2, "W");
    keyAt(320, 2, "F");
    at(1000);
    t0 = clock.steadyUs();
  }
}

}  // namespace
}  // namespace imaptest
