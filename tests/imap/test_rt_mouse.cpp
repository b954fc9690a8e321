// The runtimes that take the host mouse, on the manual clock: the pan (states, re-centring, look-around,
// hold mode, the stick, activation, shoot commands of scripts), free look, edge scroll, cursor lock and
// native cursor, every cursor effect as a recorded call.
#include <algorithm>

#include <boost/json.hpp>

#include "rt_fixture.h"
#include "log_capture.h"

namespace imaptest {
namespace {

// The manual clock counts in microseconds while the tests state their delays in milliseconds, so
// 16 ms is passed on as 16000.
constexpr int64_t kMsUs = 1000;



// Builds a pan whose three points differ, so the finger's position alone tells which step placed
// it: (50, 50) is the centre, (20, 30) the look-around point, (80, 70) the shoot point. With both
// sensitivity values at 1 a mouse movement maps straight to the picture: 128 px of 1280 is 10
// percent. The test keeps ownership and hands install() a raw pointer, so the control is declared
// before the installed scheme and is destroyed after it.
std::unique_ptr<ImapControlPan> makePan(int32_t tweaks = 0) {
  auto pan = std::make_unique<ImapControlPan>();
  pan->X = 50;
  pan->Y = 50;
  pan->LookAroundX = 20;
  pan->LookAroundY = 30;
  pan->LButtonX = 80;
  pan->LButtonY = 70;
  pan->Sensitivity = 1;
  pan->SensitivityRatioY = 1;
  pan->Tweaks = tweaks;
  pan->KeyStartStop = imapMakeKeyList("P", "");
  pan->KeyLookAround = imapMakeKeyList("L", "");
  pan->KeySuspend = imapMakeKeyList("S", "");
  pan->Speed = 10;
  pan->ActivationTimeMs = 40;
  return pan;
}

class PanTest : public ImapRtTest {
 protected:
  void SetUp() override {
    ImapRtTest::SetUp();
    // With the window at the origin, client and screen coordinates are equal, so expected cursor
    // positions can be read directly. The hold mode test moves the window to check the offset.
    imapCtx()->glWindowX = imapCtx()->glWindowY = 0;
    imapCtx()->lastMousePoint = UiMousePoint();
    imapCtx()->freeLookState = 0;
  }
  // at() throws when no runtime has this index, and the cast yields null when the runtime there is
  // not a pan. The index follows the order of the controls given to install().
  ImapRtPan* pan(size_t index = 0) { return dynamic_cast<ImapRtPan*>(imapCtx()->runtimes.at(index).get()); }
  // Moves the clock and nothing else. The tests follow it with imapTimerTick() or a mouse move,
  // because some waits end on a timer and others on the next move.
  void after(int64_t ms) { clock.advanceUs(ms * kMsUs); }
  // Fills in client pixels only and leaves the percent fields at their defaults. The native cursor
  // and edge scroll tests have helpers that do the reverse.
  void move(int32_t x, int32_t y) {
    UiMousePoint p;
    p.clientX = x;
    p.clientY = y;
    imapHandleHostMouseEvent(MouseMove, &p, 0);
  }
  // Empties the record while returning it, so an expectation covers just the calls since the last
  // use. A bare calls() throws away what the setup steps produced.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    out.swap(rec().calls);
    return out;
  }
};

TEST_F(PanTest, StartTakesTheMouseAndPutsTheFingerAtTheCentre) {
  auto control = makePan();
  auto installed = install({control.get()});
  key(1, "P");
  EXPECT_EQ(pan()->state, 1);
  // The mouse is captured around the pan's centre in pixels: 50 percent of 1280 x 720 is (640,
  // 360).
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(1,0,640,360)", "showCursor(0)", "clipCursorToWindow(1,0)"}));
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
  // Left clicks stop being plain touches while the pan runs. The tests that stop the pan check
  // that the flag comes back.
  EXPECT_FALSE(imapCtx()->leftButtonTouch);
  pan()->start(1);  // already there: nothing
  EXPECT_TRUE(calls().empty());
  pan()->start(3);
  pan()->start(3);  // looking around starts over at the look-around point
  // Unlike start(1) in state 1, the second start(3) is carried out in full, so two starts leave
  // six calls.
  EXPECT_EQ(calls().size(), 6u);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(20), touchOf(30)}}}));
  key(2, "P");
  key(1, "P");  // a press while looking around is no stop; the table has no row for it
  EXPECT_EQ(pan()->state, 3);
}

TEST_F(PanTest, HoldModeRunsWhileTheKeyIsHeldAndPutsTheCursorBack) {
  // Bit 0x20 selects hold mode: the press starts the pan and the release stops it. Without the bit
  // a release leaves the pan running, as the look-around test relies on.
  auto control = makePan(0x20);
  control->KeyStartStop = imapMakeKeyList("MouseRButton", "");
  // An origin other than zero shows that the stored client position is converted to screen
  // coordinates: 100 + 10 and 200 + 20 give the (110, 220) expected below.
  imapCtx()->glWindowX = 10;
  imapCtx()->glWindowY = 20;
  auto installed = install({control.get()});
  // This is the position before the press. It has to be set first, because it is where the cursor
  // returns when the button is released.
  imapCtx()->lastMousePoint.clientX = 100;
  imapCtx()->lastMousePoint.clientY = 200;
  key(1, "MouseRButton");
  EXPECT_EQ(pan()->state, 1);
  calls();
  key(2, "MouseRButton");
  EXPECT_EQ(pan()->state, 0);
  // The order matters in this comparison: capture ends first, and the cursor is moved to its old
  // place before it is unclipped and shown.
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(0,0,0,0)", "mouseInput(0x10,0)", "setMouseCursorPos(110,220)",
                                               "clipCursorToWindow(0,0)", "showCursor(1)"}));
  EXPECT_TRUE(down(rec().frames.back()).empty());
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
}

TEST_F(PanTest, LookAroundLiftsWaitsAndResumesAtTheCentre) {
  auto control = makePan();
  auto installed = install({control.get()});
  key(1, "P");
  key(2, "P");
  key(1, "L");
  EXPECT_EQ(pan()->state, 2);
  EXPECT_TRUE(down(rec().frames.back()).empty());
  // Lifting the finger (state 2) and touching the look-around point (state 3) are 100 ms apart: a
  // tick at 99 ms changes nothing, one at exactly 100 ms does.
  after(99);
  imapTimerTick();
  EXPECT_EQ(pan()->state, 2);
  after(1);
  imapTimerTick();
  EXPECT_EQ(pan()->state, 3);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(20), touchOf(30)}}}));
  // The way back is driven by mouse moves, not by the timer. State 4 holds the finger up until a
  // move arrives more than 50 ms after the release, so 50 ms is still too early and 51 ms is
  // enough.
  key(2, "L");
  EXPECT_EQ(pan()->state, 4);
  EXPECT_TRUE(down(rec().frames.back()).empty());
  after(50);
  move(700, 400);  // not more than 50 ms yet
  EXPECT_EQ(pan()->state, 4);
  after(1);
  move(700, 400);  // resumes; the move itself is not applied
  EXPECT_EQ(pan()->state, 1);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
}

TEST_F(PanTest, DragPastTheBorderRecentresAndCarriesTheMovementOn) {
  auto control = makePan();
  auto installed = install({control.get()});
  key(1, "P");
  // Drops the frames of the start, so that the indexes below count from the first drag.
  rec().clear();
  move(640 + 600, 360 + 72);  // 600 px of 1280 and 72 of 720: (96.875, 60)
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(down(rec().frames[0]), (Fingers{{0, {touchOf(96.875), touchOf(60)}}}));
  move(640 + 700, 360 + 72);  // 104.69 is past the border
  // The one move past the border adds three frames: the finger lifted, a new touch at the centre,
  // then the rest of the drag. Y stays at 50 in the last one because the mouse did not move
  // vertically between the two moves.
  ASSERT_EQ(rec().frames.size(), 4u);
  EXPECT_TRUE(down(rec().frames[1]).empty());
  EXPECT_EQ(down(rec().frames[2]), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
  // The finger continues from the centre by what the move added: 50 + (104.6875 - 96.875), 50.
  EXPECT_EQ(down(rec().frames[3]), (Fingers{{0, {touchOf(50 + 100 * 100.0 / 1280), touchOf(50)}}}));
}

// The left button taps the shoot point, or drags from it; with no shoot point set it touches nothing
// (the unset -1 would land in the picture's corner).
TEST_F(PanTest, TheLeftButtonTouchesOnlyASetShootPoint) {
  // Bit 0x100 turns the tap into a drag. The last case sets X alone, to show that one valid
  // coordinate does not make a shoot point.
  const struct {
    const char* what;
    int32_t tweaks;
    double shootX, shootY;
    bool touches;
  } cases[] = {{"tap", 0, 80, 70, true},
               {"drag", 0x100, 80, 70, true},
               {"tap, no point", 0, -1, -1, false},
               {"drag, no point", 0x100, -1, -1, false},
               {"tap, half a point", 0, 80, -1, false}};
  for (const auto& c : cases) {
    auto control = makePan(c.tweaks);
    control->LButtonX = c.shootX;
    control->LButtonY = c.shootY;
    auto installed = install({control.get()});
    key(1, "P");
    rec().clear();
    UiMousePoint at;
    at.clientX = 640;
    at.clientY = 360;
    imapHandleHostMouseEvent(MouseDown, &at, 0);
    // Brings a touch that is still waiting for its frame into the record before the frames are
    // searched.
    imapFlushTouchFrame();
    bool shot = false, corner = false;
    // Looks through the whole record instead of the last frame, since a tap's finger may already
    // be up again by then. A zero on either axis counts as the corner.
    for (const auto& frame : rec().frames)
      for (const auto& [slot, point] : down(frame)) {
        shot = shot || point == std::make_pair(touchOf(80), touchOf(70));
        corner = corner || (point.first == 0 || point.second == 0);
      }
    EXPECT_EQ(shot, c.touches) << c.what;
    EXPECT_FALSE(corner) << c.what;
    imapHandleHostMouseEvent(MouseUp, &at, 0);
    EXPECT_EQ(pan()->state, 1) << c.what << ": the pan goes on";
    key(1, "P");
  }
}

TEST_F(PanTest, LookingAroundKeepsStillAtTheBorder) {
  auto control = makePan();
  auto installed = install({control.get()});
  key(1, "P");
  pan()->start(3);
  // The point (20, 30) lies at pixel (256, 216), the reference for movement in this state. 128 px
  // to the right is 10 percent, so X becomes 30.
  move(256 + 128, 216);  // from the look-around point (20, 30): 10 to the right
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(30), touchOf(30)}}}));
  // This would put X at 20 + 100 = 120. While panning, crossing the border recentres the finger;
  // while looking around the move is dropped instead.
  move(256 + 1280, 216);  // past the border: the finger stays
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(30), touchOf(30)}}}));
  // The stored position must stay with the real finger and not take the rejected 120, or later
  // moves would start from a place the finger never reached.
  EXPECT_EQ(pan()->lastX, 30);
  EXPECT_EQ(pan()->state, 3);
}

TEST_F(PanTest, PauseAfterRecentringWaitsTwentyMilliseconds) {
  // Bit 0x800 puts a pause between the lift and the new touch at the centre. State 10 is that
  // pause, and a mouse move at 20 ms or later ends it; 19 ms is too early.
  auto control = makePan(0x800);
  auto installed = install({control.get()});
  key(1, "P");
  move(640 + 700, 360);
  EXPECT_EQ(pan()->state, 10);
  EXPECT_TRUE(down(rec().frames.back()).empty());
  after(19);
  move(700, 360);
  EXPECT_EQ(pan()->state, 10);
  after(1);
  move(700, 360);
  EXPECT_EQ(pan()->state, 1);
  imapFlushTouchFrame();
  // The finger is exactly at the centre, so the move that ended the pause added nothing of its
  // own.
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
}

TEST_F(PanTest, StickAtRestOnlyMarksRest) {
  auto control = makePan();
  control->GamepadStick = "LeftStick";
  auto installed = install({control.get()});
  key(1, "P");
  rec().clear();
  ImapContext& c = *imapCtx();
  // Cleared beforehand so that the rest report has something to change. "LeftStick" uses entry 1
  // of these arrays.
  c.stickAtRest[1] = false;
  UiGamepadAnalogState rest;
  imapHandleGamepadAnalog(0, &rest, true);
  EXPECT_TRUE(c.stickAtRest[1]);
  // The time of coming to rest is stored along with the flag, here the manual clock's present
  // time.
  EXPECT_EQ(c.stickAtRestSince[1], imapNowNs());
  EXPECT_TRUE(rec().frames.empty());
  EXPECT_TRUE(rec().calls.empty());
  UiGamepadAnalogState pushed;
  pushed.leftStickX = 1;
  imapHandleGamepadAnalog(0, &pushed, true);  // 20 px to the right of the centre
  // 20 px of 1280 is 1.5625 percent, so X is 51.5625.
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50 + 20 * 100.0 / 1280), touchOf(50)}}}));
  // A trigger is not a stick, so its name leaves the index at 0. The new scheme is installed while
  // the first is still in scope, and pan() then returns the new runtime.
  auto trigger = makePan();
  trigger->GamepadStick = "LeftTrigger";
  auto again = install({trigger.get()});
  EXPECT_EQ(pan()->stickIndex, 0);
}

TEST_F(PanTest, DeactivationFreesTheCursorAndActivationRestartsAtTheCentre) {
  auto control = makePan();
  auto installed = install({control.get()});
  key(1, "P");
  key(2, "P");
  // Takes the finger to X = 60, so that the restart at 50 further down can be told from carrying
  // on at the old place.
  move(640 + 128, 360);
  calls();
  imapSetActive(false);
  // The state stays 1 although the finger is up and the cursor is free. Activation can therefore
  // resume the pan without another key press.
  EXPECT_EQ(pan()->state, 1);
  // Unlike a real stop, this does not move the cursor: there is no setMouseCursorPos.
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(0,0,0,0)", "clipCursorToWindow(0,0)", "showCursor(1)"}));
  EXPECT_TRUE(down(rec().frames.back()).empty());
  imapSetActive(true);
  EXPECT_EQ(pan()->state, 1);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
}

TEST_F(PanTest, ASchemeSwitchGivesTheMouseBack) {
  auto control = makePan();
  {
    // The inner scope ends the installed scheme while its control still exists, and the calls
    // checked below come from that teardown.
    auto installed = install({control.get()});
    key(1, "P");
    calls();
  }
  // Outside hold mode the cursor is left at the pan's centre, (640, 360), and not at the position
  // it had before the start.
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(0,0,0,0)", "setMouseCursorPos(640,360)",
                                               "clipCursorToWindow(0,0)", "showCursor(1)"}));
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
}

TEST_F(PanTest, WithoutAFrameBufferSizeNothingMoves) {
  auto control = makePan();
  auto installed = install({control.get()});
  key(1, "P");
  // Pixels become percentages by dividing by the frame buffer size, so with a width of 0 a move
  // has to be dropped before it reaches the finger.
  imapCtx()->fbWidth = 0;
  const size_t frames = rec().frames.size();
  move(900, 400);
  EXPECT_EQ(rec().frames.size(), frames);
}

TEST_F(PanTest, FreeFireCurvePassesThroughItsKnots) {
  // The flag chooses the curve when the runtime is constructed, so it is set just around the
  // constructor and cleared before the checks, which keeps it away from other tests.
  imapCtx()->isFreeFire = true;
  auto control = makePan();
  ImapRtPan rt(control.get());
  imapCtx()->isFreeFire = false;
  for (const auto& knot : kImapFreeFireCurve) EXPECT_NEAR(rt.curve.evaluate(knot[0]), knot[1], 1e-6) << knot[0];
  // The loop above compares the curve with the table itself and would agree with any change to it.
  // These two entries are therefore fixed as numbers, on either side of the table's jump.
  EXPECT_EQ(kImapFreeFireCurve[51][0], 68040);
  EXPECT_EQ(kImapFreeFireCurve[52][0], 7128000);
}

TEST_F(PanTest, ScriptShootCommandsStartAndStopThePan) {
  auto control = makePan();
  auto script = std::make_unique<ImapControlScript>();
  // Expected course: started at once, still running during the 20 ms wait, then stopped, started
  // and stopped in one go.
  script->Commands = {"entershoot", "wait 20", "toggleshoot", "entershoot", "exitshoot"};
  script->Key = imapMakeKeyList("A", "");
  // The script comes first, so the pan is runtime 1, hence pan(1) below.
  auto installed = install({script.get(), control.get()});
  key(1, "A");
  after(16);
  imapTimerTick();
  EXPECT_EQ(pan(1)->state, 1);
  // 48 ms after the press the wait is over, and the one tick runs the remaining commands.
  after(32);
  imapTimerTick();  // toggled off, on again, off
  EXPECT_EQ(pan(1)->state, 0);
  // The final state alone would not show the restart in between; two captures do, one for each
  // entershoot.
  EXPECT_EQ(std::count(rec().calls.begin(), rec().calls.end(), "enableRawMouse(1,0,640,360)"), 2);
}

TEST_F(PanTest, StartConditionGoesThroughTheWaitingStates) {
  // Bit 0x200 makes the pan follow its start condition with a delay: state 9 lasts 50 ms before
  // the start, and state 8 comes before the stop.
  auto control = makePan(0x200);
  control->StartCondition = "lobby";
  auto installed = install({control.get()});
  ImapContext& c = *imapCtx();
  c.imageDetectionDisabled = 0;
  imapSetTags({});  // no image: not started
  EXPECT_EQ(pan()->state, 0);
  // The test sets the result of the condition by hand and calls the handler directly, so no image
  // has to be matched.
  pan()->started = true;
  panImgDetect(pan());
  EXPECT_EQ(pan()->state, 9);
  after(49);
  imapTimerTick();
  EXPECT_EQ(pan()->state, 9);
  after(1);
  imapTimerTick();
  EXPECT_EQ(pan()->state, 1);
  pan()->started = false;
  panImgDetect(pan());
  EXPECT_EQ(pan()->state, 8);
  after(500);
  imapTimerTick();
  EXPECT_EQ(pan()->state, 0);
  // Without bit 0x200 the pan follows at once.
  pan()->control->Tweaks = 0;
  pan()->started = true;
  panImgDetect(pan());
  EXPECT_EQ(pan()->state, 1);
  // The condition is no longer met, yet the pan keeps running: with detection off, a change of the
  // flag is not acted on.
  c.imageDetectionDisabled = 1;
  pan()->started = false;
  panImgDetect(pan());  // detection off: nothing
  EXPECT_EQ(pan()->state, 1);
}

// ---- Cursor lock ------------------------------------------------------------------------------------------

class LockCursorTest : public PanTest {
 protected:
  ImapRtLockCursor* lock() { return dynamic_cast<ImapRtLockCursor*>(imapCtx()->runtimes.at(0).get()); }
};

TEST_F(LockCursorTest, LockAndUnlockConfineTheCursor) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  ImapControlLockCursor control{boost::json::parse(R"({"Key":"K"})")};
  auto installed = install({&control});
  // Nothing is locked yet, so unlocking must neither touch the cursor nor write to the log.
  unlockCursor();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log.count(XLOG_D, "Unlock Cursor"), 0);
  lockCursor(lock());
  // Locking a second time is not skipped: the cursor is clipped again and the log gets a second
  // line.
  lockCursor(lock());
  EXPECT_EQ(calls(), (std::vector<std::string>{"clipCursorToWindow(1,1)", "clipCursorToWindow(1,1)"}));
  EXPECT_EQ(log.count(XLOG_D, "Lock Cursor"), 2);
  key(1, "K");
  key(2, "K");
  EXPECT_TRUE(lock()->keyToggle);  // the key toggles on its down only
  key(1, "K");
  EXPECT_FALSE(lock()->keyToggle);
  key(2, "K");
  calls();
  // Destroys the scheme early, while the control on the stack is still alive, so that its calls
  // can be checked inside the test.
  installed.reset();  // the scheme goes: the lock with it
  EXPECT_EQ(calls(), (std::vector<std::string>{"clipCursorToWindow(0,1)"}));
  EXPECT_FALSE(imapCtx()->cursorLocked);
}

TEST_F(LockCursorTest, StartConditionLocksAndUnlocks) {
  ImapControlLockCursor control{boost::json::parse(R"({"Key":"","StartCondition":"map"})")};
  auto installed = install({&control});
  imapCtx()->imageDetectionDisabled = 0;
  lock()->started = true;
  // Calls the runtime's own callback with the flag set by hand, in place of a detected image.
  lock()->onStart(lock());
  EXPECT_TRUE(imapCtx()->cursorLocked);
  lock()->started = false;
  lock()->onStart(lock());
  EXPECT_FALSE(imapCtx()->cursorLocked);
  EXPECT_EQ(calls(), (std::vector<std::string>{"clipCursorToWindow(1,1)", "clipCursorToWindow(0,1)"}));
  // With key mapping switched off, a condition that is met must not lock the cursor.
  imapCtx()->keyMappingEnabled = false;
  lock()->started = true;
  lock()->onStart(lock());
  EXPECT_FALSE(imapCtx()->cursorLocked);
}

TEST_F(LockCursorTest, MinecraftCapturesTheMouseAndLocksAgainOnActivation) {
  ImapControlLockCursor control{boost::json::parse(R"({"Key":""})")};
  // The package name selects the capturing variant; the same kind of control in the tests above
  // only clips the cursor.
  auto installed = install({&control}, "com.mojang.minecraftpe");
  ImapContext& c = *imapCtx();
  // Pixels and percentages describe the same point, since 320 of 1280 and 180 of 720 are both 25
  // percent. The capture uses the pixels and sendMouseData the percentages: 25 percent of 32767 is
  // 8191.75, cut to 8191.
  c.lastMousePoint.clientX = 320;
  c.lastMousePoint.clientY = 180;
  c.lastMousePoint.xPercent = 25;
  c.lastMousePoint.yPercent = 25;
  lockCursor(lock());
  const std::vector<std::string> locking = {"enableRawMouse(1,0,320,180)", "clipCursorToWindow(1,0)",
                                            "showNativeMousePointer(0)", "showCursor(0)", "sendMouseData(3,8191,8191,0)"};
  EXPECT_EQ(calls(), locking);
  imapSetActive(false);
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(0,0,0,0)", "clipCursorToWindow(0,0)",
                                               "showNativeMousePointer(0)", "showCursor(1)", "hideMouseCursor(0)"}));
  // The lock is still remembered after the mouse has been given up, and that is what lets
  // activation lock again.
  EXPECT_TRUE(c.cursorLocked);
  imapSetActive(true);
  // Activation first hides the cursor and sends five mouse inputs, then repeats the whole locking
  // sequence in the same order.
  std::vector<std::string> relocking = {"hideMouseCursor(1)", "mouseInput(0x4,0)", "mouseInput(0x40,0)",
                                        "mouseInput(0x10,0)", "mouseInput(0x100,1)", "mouseInput(0x100,2)"};
  relocking.insert(relocking.end(), locking.begin(), locking.end());
  EXPECT_EQ(calls(), relocking);
}

// ---- Native cursor ----------------------------------------------------------------------------------------

class NativeCursorTest : public PanTest {
 protected:
  // Sets percentages only, which is what the native cursor turns into guest coordinates on a scale
  // of 0 to 32767.
  void mouse(uint32_t type, float x, float y, int32_t delta = 0) {
    UiMousePoint p;
    p.xPercent = x;
    p.yPercent = y;
    imapHandleHostMouseEvent(type, &p, delta);
  }
  // RelativeNorm divides relative movement: 2 halves it, and 0 is handled as no movement.
  std::unique_ptr<ImapControlNativeCursor> makeCursor(int32_t tweaks, double norm = 1) {
    auto cursor = std::make_unique<ImapControlNativeCursor>(boost::json::parse(R"({"Key":"N"})"));
    cursor->Tweaks = tweaks;
    cursor->RelativeNorm = norm;
    return cursor;
  }
};

TEST_F(NativeCursorTest, AbsoluteAndRelativePositions) {
  auto cursor = makeCursor(2, 2);
  auto installed = install({cursor.get()});
  EXPECT_EQ(imapCtx()->nativeCursorRt, imapCtx()->runtimes[0].get());
  imapSetNativeMouseMode(true);
  calls();
  mouse(MouseDown, 50, 50);
  mouse(MouseWheel, 50, 50, 120);  // the guest's mouse has no wheel code
  // 50 percent of 32767 is 16383.5, cut to 16383. The first argument is the event: 0 for a move, 1
  // for a press, 2 for a release.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sendMouseData(1,16383,16383,0)"}));
  key(1, "N");
  key(2, "N");
  EXPECT_TRUE(imapCtx()->relativeMouseActive);
  mouse(MouseMove, 51, 50);  // 1 % to the right, halved
  // Relative mode sends the difference from the last position: 1 percent is 327.67, halved to
  // 163.8 and cut to 163.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sendMouseData(0,163,0,0)"}));
  auto flat = makeCursor(2, 0);
  auto again = install({flat.get()});
  // Switched on directly, without the key. From (51, 50) the next move covers 9 and 20 percent, so
  // the zeros sent come from the norm and not from a still mouse.
  imapCtx()->relativeMouseActive = true;
  mouse(MouseMove, 60, 70);  // no norm: nothing moves
  EXPECT_EQ(calls().back(), "sendMouseData(0,0,0,0)");
  // Native mode is switched off again at the end, so that it does not reach past this test.
  imapSetNativeMouseMode(false);
}

TEST_F(NativeCursorTest, MovesCloserThanEightMillisecondsAreDropped) {
  auto cursor = makeCursor(1);
  auto installed = install({cursor.get()});
  imapSetNativeMouseMode(true);
  calls();
  mouse(MouseMove, 10, 10);
  clock.advanceUs(7 * kMsUs);
  mouse(MouseMove, 20, 20);
  // A release is passed on even though it comes just 7 ms after a move. It carries its own
  // position, 20 percent or 6553, so the guest still learns where the dropped move had gone.
  mouse(MouseUp, 20, 20);
  clock.advanceUs(8 * kMsUs);
  mouse(MouseMove, 30, 30);
  EXPECT_EQ(calls(), (std::vector<std::string>{"sendMouseData(0,3276,3276,0)", "sendMouseData(2,6553,6553,0)",
                                               "sendMouseData(0,9830,9830,0)"}));
  imapSetNativeMouseMode(false);
}

TEST_F(NativeCursorTest, DeactivationLeavesAndActivationReentersRelativeMode) {
  auto cursor = makeCursor(2);
  auto installed = install({cursor.get()});
  imapSetNativeMouseMode(true);
  imapSetRelativeMouseMode(true, true);
  calls();
  imapSetActive(false);
  std::vector<std::string> out = calls();
  // Searches for the one call that matters, since leaving the mode makes others too.
  EXPECT_NE(std::find(out.begin(), out.end(), "enableRawMouse(0,0,0,0)"), out.end());
  EXPECT_FALSE(imapCtx()->relativeMouseActive);
  imapSetActive(true);
  out = calls();
  EXPECT_NE(std::find(out.begin(), out.end(), "clipCursorToWindow(1,0)"), out.end());
  // Deactivation cleared this flag, so the wish for relative mode has to be kept elsewhere for
  // activation to restore it.
  EXPECT_TRUE(imapCtx()->relativeMouseActive);
  imapSetRelativeMouseMode(false, false);
  imapSetNativeMouseMode(false);
}

// ---- Free look -------------------------------------------------------------------------------------------

std::unique_ptr<ImapControlFreeLook> makeLook(int32_t device, int32_t delay) {
  auto look = std::make_unique<ImapControlFreeLook>();
  look->X = 50;
  look->Y = 50;
  // Device 1 follows the captured mouse, device 0 the four direction keys.
  look->DeviceType = device;
  look->Delay = delay;
  look->Sensitivity = 1;
  // In percent per second: a 16 ms tick moves the finger by 1.6.
  look->Speed = 100;
  look->Key = imapMakeKeyList("MouseRButton", "");
  look->KeyLeft = imapMakeKeyList("Left", "");
  look->KeyRight = imapMakeKeyList("Right", "");
  look->KeyUp = imapMakeKeyList("Up", "");
  look->KeyDown = imapMakeKeyList("Down", "");
  return look;
}

TEST_F(PanTest, FreeLookFollowsTheCapturedMouseAndRetouchesAfterItsDelay) {
  auto control = makeLook(1, 50);
  auto installed = install({control.get()});
  // The place the cursor must return to when the look ends.
  imapCtx()->lastMousePoint.clientX = 300;
  imapCtx()->lastMousePoint.clientY = 200;
  key(1, "MouseRButton");
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(1,0,640,360)", "clipCursorToWindow(1,0)", "showCursor(0)"}));
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
  // Relative to the capture point at 640, this is -640 px or -50 percent, which lands on 0. The
  // edges 0 and 100 still count as inside; 1300 gives 101.6 and is outside.
  move(0, 360);  // the whole window width is the whole screen width
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(0), touchOf(50)}}}));
  move(1280, 360);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(100), touchOf(50)}}}));
  move(1300, 360);  // past the edge: lifted
  EXPECT_TRUE(down(rec().frames.back()).empty());
  // At 49 ms the finger is still up; the first move at 50 ms, the control's delay, touches again.
  after(49);
  move(1310, 360);
  EXPECT_TRUE(down(rec().frames.back()).empty());
  calls();
  after(1);
  move(1320, 360);  // back at the start point, the mouse captured afresh around it
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(1,0,640,360)"}));
  // Gives 60, counted from 640 and not from the last move at 1320, which shows that the new
  // capture reset the reference.
  move(640 + 128, 360);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(60), touchOf(50)}}}));
  key(2, "MouseRButton");  // the cursor goes back; the right button started the look: one release
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(0,0,0,0)", "setMouseCursorPos(300,200)",
                                               "clipCursorToWindow(0,0)", "showCursor(1)", "mouseInput(0x10,0)"}));
  EXPECT_TRUE(down(rec().frames.back()).empty());
}

TEST_F(PanTest, FreeLookWithoutDelayJumpsBackAtOnce) {
  auto control = makeLook(1, 0);
  auto installed = install({control.get()});
  key(1, "MouseRButton");
  move(1280, 360);
  // With a delay of 0 the very move that crosses the edge brings the finger back to the start
  // point.
  move(1300, 360);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50), touchOf(50)}}}));
  // On from the start point by what the mouse moved since the finger was last placed (at 1280).
  move(1428, 360);
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(50 + 148 * 100.0 / 1280), touchOf(50)}}}));
}

TEST_F(PanTest, FreeLookEndsWhenItsSchemeGoes) {
  auto control = makeLook(1, 50);
  {
    auto installed = install({control.get()});
    key(1, "MouseRButton");
    calls();
  }
  // The cursor returns to (0, 0) because SetUp cleared the last mouse point and no move followed.
  EXPECT_EQ(calls(), (std::vector<std::string>{"enableRawMouse(0,0,0,0)", "setMouseCursorPos(0,0)",
                                               "clipCursorToWindow(0,0)", "showCursor(1)", "mouseInput(0x10,0)"}));
  EXPECT_TRUE(imapCtx()->leftButtonTouch);
}

TEST_F(PanTest, FreeLookByKeys) {
  auto control = makeLook(0, 50);
  auto installed = install({control.get()});
  key(1, "Left");
  EXPECT_EQ(imapCtx()->freeLookState, 1);
  after(16);
  imapTimerTick();
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(48.4), touchOf(50)}}}));
  // Opposite keys cancel out, but the look goes on as long as a key is held, so the finger must
  // not lift here.
  key(1, "Right");  // both held: the finger stays, down
  after(16);
  imapTimerTick();
  EXPECT_EQ(down(rec().frames.back()), (Fingers{{0, {touchOf(48.4), touchOf(50)}}}));
  key(2, "Left");
  key(2, "Right");
  EXPECT_TRUE(down(rec().frames.back()).empty());
  EXPECT_EQ(imapCtx()->freeLookState, 0);
}

// ---- Edge scroll ------------------------------------------------------------------------------------------

class EdgeScrollTest : public PanTest {
 protected:
  void SetUp() override {
    PanTest::SetUp();
    imapEnableScrollOnEdge(true);
  }
  void TearDown() override {
    // Edge scrolling is switched on outside the scheme, so each test has to switch it off again,
    // before the base class tears down.
    imapEnableScrollOnEdge(false);
    PanTest::TearDown();
  }
  // With a margin of 3 the mouse at 99 is inside the edge band. At a velocity of 100 a 16 ms tick
  // moves the finger by 1.6 percent, and by 3.2 once the factor of 2 applies.
  std::unique_ptr<ImapControlEdgeScroll> makeScroll(double x = 50) {
    auto scroll = std::make_unique<ImapControlEdgeScroll>();
    scroll->X = x;
    scroll->Y = 50;
    scroll->XVelocity = scroll->YVelocity = 100;
    scroll->XActiveMargin = scroll->YActiveMargin = 3;
    scroll->SpeedUpFactor = 2;
    scroll->ResetDelay = 150;
    scroll->SpeedUpWaitTime = 200;
    scroll->EdgeScrollEnabled = true;
    return scroll;
  }
  void mouseAt(float x, float y) {
    UiMousePoint p;
    p.xPercent = x;
    p.yPercent = y;
    imapHandleHostMouseEvent(MouseMove, &p, 0);
  }
  // Converts the first finger's X from the 0 to 32767 scale back to percent. -1 stands for no
  // finger, a value no real position can have. At least one frame must have been recorded.
  double fingerX() {
    const auto fingers = down(rec().frames.back());
    return fingers.empty() ? -1 : fingers.begin()->second.first * 100.0 / 32767.0;
  }
  void tick() {
    after(16);
    imapTimerTick();
  }
};

TEST_F(EdgeScrollTest, ScrollsAwayFromTheEdgeAndSpeedsUp) {
  auto control = makeScroll();
  auto installed = install({control.get()});
  mouseAt(99, 50);
  tick();
  EXPECT_NEAR(fingerX(), 48.4, 0.01);
  tick();
  EXPECT_NEAR(fingerX(), 46.8, 0.01);
  // Together with the two ticks above this makes 11, or 176 ms. The next tick is still below the
  // 200 ms of SpeedUpWaitTime, the one after it is beyond.
  for (int i = 0; i < 9; ++i) tick();
  double before = fingerX();
  tick();  // 192 ms at the edge
  EXPECT_NEAR(before - fingerX(), 1.6, 0.01);
  before = fingerX();
  tick();  // 208 ms: twice as fast
  EXPECT_NEAR(before - fingerX(), 3.2, 0.01);
}

TEST_F(EdgeScrollTest, AnotherTouchLiftsTheFingerUntilItIsGone) {
  auto tap = makeTap(10, 10, "B");
  auto control = makeScroll();
  auto installed = install({tap.get(), control.get()});
  mouseAt(99, 50);
  tick();
  key(1, "B");
  tick();
  EXPECT_EQ(down(rec().frames.back()).size(), 1u);  // the tap's only
  // The edge is still wanted, so the runtime waits instead of ending; the mouse does not have to
  // move for it to start again.
  EXPECT_EQ(dynamic_cast<ImapRtEdgeScroll*>(imapCtx()->runtimes[1].get())->state, ImapRtEdgeScroll::Pending);
  key(2, "B");
  tick();
  // 48.4 and not 46.8: the finger starts over from X = 50 instead of going on from where it was
  // lifted.
  EXPECT_NEAR(fingerX(), 48.4, 0.01);
}

TEST_F(EdgeScrollTest, LeavingTheBandNudgesThreeTimesButNotTheFirstTime) {
  auto control = makeScroll();
  auto installed = install({control.get()});
  mouseAt(99, 50);
  tick();
  mouseAt(50, 50);
  tick();  // ending
  tick();
  EXPECT_EQ(fingerX(), -1);  // the first time it lifts at once
  mouseAt(99, 50);
  tick();
  EXPECT_NEAR(fingerX(), 48.4, 0.01);
  mouseAt(50, 50);
  tick();  // ending
  // Each nudge moves the finger another 0.5 in the scrolling direction, starting from 48.4, before
  // the finger lifts.
  for (double expected : {47.9, 47.4, 46.9}) {
    tick();
    EXPECT_NEAR(fingerX(), expected, 0.01);
  }
  tick();
  EXPECT_EQ(fingerX(), -1);
}

TEST_F(EdgeScrollTest, AtTheBorderItWaitsAndStartsAgain) {
  // A start point close to the border makes the finger run out of room after two ticks.
  auto control = makeScroll(2);
  auto installed = install({control.get()});
  mouseAt(99, 50);
  tick();  // 2 - 1.6
  EXPECT_NEAR(fingerX(), 0.4, 0.01);
  tick();  // -1.2: the frame clamps it to 0
  tick();  // outside: lifted
  EXPECT_EQ(fingerX(), -1);
  // Nine ticks stay below the ResetDelay of 150 ms; the tenth reaches 160 ms, and the finger
  // starts again from 2, giving 0.4.
  for (int i = 0; i < 9; ++i) tick();  // 144 ms
  EXPECT_EQ(fingerX(), -1);
  tick();
  EXPECT_NEAR(fingerX(), 0.4, 0.01);
}

}  // namespace
}  // namespace imaptest
