// The Pan control's runtime object: a mouse look with re-centring, look-around, shoot point, stick
// path, activation wiggle and waiting states; and the script commands that switch its shoot mode.
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Turns captured mouse movement, or a gamepad stick, into a drag of one touch finger around a
// centre given in percent of the frame. A numbered state steers it: keys, image detection, the
// timer and script commands change it, largely through start(), which captures the mouse and puts
// the finger down, and stop(), which lifts the finger and for some states gives the cursor back.
// Movement runs through onMouseEvent() to move(), which places the finger by its distance from the
// centre and lifts and re-places it when it strays too far. Refreshed work positions reach a look
// at its next start().
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

constexpr int64_t kRecenterPeriod = 200 * kImapNsPerMs;
constexpr int64_t kLookReleaseDelay = 50 * kImapNsPerMs;
constexpr int64_t kLookPressDelay = 100 * kImapNsPerMs;
constexpr int64_t kIdleTapDelay = 100 * kImapNsPerMs;
// Works out at 8 ms; with kRateLimit, move() drops records that come sooner than this after the
// last placed one.
constexpr int64_t kMouseInterval = (1000 / 125) * kImapNsPerMs;
constexpr double kGamepadStep = 20;
constexpr int64_t kActivationWait = 50 * kImapNsPerMs;
constexpr int64_t kDeactivationWait = 500 * kImapNsPerMs;
constexpr int64_t kRecenterPause = 20 * kImapNsPerMs;

// Bits of the control's Tweaks, which can be combined. Where several would apply, move() ranks
// them: the boxes win over kHorizontalLimit, which wins over the plain border test, and after a
// re-centring kPauseAfterRecenter comes before kWiggle and that before kCarryOn.
enum PanTweak : int32_t {
  kRecenterPeriodic = 0x1,
  kNoBorder = 0x2,
  kBoxX = 0x4,
  kRateLimit = 0x8,
  kHorizontalLimit = 0x10,
  kHold = 0x20,
  kSnap = 0x40,
  kDrift = 0x80,
  kDragShot = 0x100,
  kWaitStates = 0x200,
  kBoxY = 0x400,
  kPauseAfterRecenter = 0x800,
  kCarryOn = 0x1000,
  kBoxLimit = 0x2000,
  kCurve = 0x4000,
  kIdleTap = 0x8000,
  kWiggle = 0x10000,
};

bool tweak(const ImapControl& control, int32_t bit) { return (control.Tweaks & bit) != 0; }

}  // namespace

// The first column is the scaled mouse distance in pixels, the second the distance the finger
// travels. The gain falls with distance: 135 gives 85.9, but 1350 gives just 402.9. No negative
// knots are needed, because move() looks up the absolute value and puts the sign back.
const double kImapFreeFireCurve[kImapFreeFireKnots][2] = {
    {1, 1}, {5.192307692, 5}, {10.5885, 10}, {16.2857, 15}, {22.5, 20}, {49.09, 40}, {80.4807, 60},
    {116.5909, 80}, {135, 85.9}, {270, 145.9}, {405, 189.9}, {540, 226.9}, {675, 263.9}, {810, 295.9},
    {945, 324.9}, {1080, 351.9}, {1215, 377.9}, {1350, 402.9}, {1485, 425.9}, {1620, 448.9}, {1755, 469.9},
    {1890, 489.9}, {2025, 509.9}, {2160, 529.9}, {2295, 547.9}, {2430, 565.9}, {2565, 583.9}, {2700, 599.9},
    {2835, 616.9}, {2970, 633.9}, {3105, 648.9}, {3240, 671.3}, {6480, 987.3}, {9720, 1234.3}, {12960, 1445.3},
    {16200, 1628.3}, {19440, 1798.3}, {22680, 1950.3}, {25920, 2098.3}, {29160, 2233.3}, {32400, 2373.3},
    {35640, 2539.3}, {38880, 2643.2}, {42120, 2765.2}, {45360, 2880.2}, {48600, 2991.2}, {51840, 3096.2},
    {55080, 3197.2}, {58320, 3297.2}, {61560, 3391.2}, {64800, 3487.2}, {68040, 3577.2}, {7128000, 3662.2},
    {7452000, 3750.2}, {7776000, 3836.2}, {8100000, 3921.2}, {8424000, 4009.2}, {8748000, 4096.2},
    {9072000, 4174.2}, {9396000, 4255.2}, {9720000, 4339.2}, {10044000, 4419.2}, {10368000, 4492.2},
    {10692000, 4575.8}, {11016000, 4654.2}, {11340000, 4727.2}, {11664000, 4795.2}, {11988000, 4864.2},
    {12312000, 4929.2}, {12636000, 4993.2}, {12960000, 5076.2}, {13284000, 5121.2}, {13608000, 5190.2},
    {13932000, 5260.2}, {14256000, 5320.2}, {14580000, 5392.2}, {14904000, 5454.2}, {15228000, 5515.2},
    {15552000, 5573.2}, {15876000, 5633.2}, {16200000, 5691.2}
};

// ---- Pan --------------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlPan::createRt() { return std::make_unique<ImapRtPan>(this); }

ImapRtPan::ImapRtPan(ImapControlPan* pan)
    : control(pan),
      workX(pan->X),
      workY(pan->Y),
      workLButtonX(pan->LButtonX),
      workLButtonY(pan->LButtonY),
      workLookAroundX(pan->LookAroundX),
      workLookAroundY(pan->LookAroundY),
      holdMode(tweak(*pan, kHold)) {
  // stickIndex keeps its default of 0 when no stick is bound, and onGamepadAnalogEvent() returns
  // at once on 0.
  imapStickIndex(pan->GamepadStick, stickIndex);
  // Triggers (9 and up) are no stick a pan can follow.
  if (stickIndex < 0 || stickIndex > 8) stickIndex = 0;
  parseExprTerms(pan->XExpr, xTerms);
  parseExprTerms(pan->YExpr, yTerms);
  parseExprTerms(pan->LButtonXExpr, lButtonXTerms);
  parseExprTerms(pan->LButtonYExpr, lButtonYTerms);
  parseExprTerms(pan->LookAroundXExpr, lookAroundXTerms);
  parseExprTerms(pan->LookAroundYExpr, lookAroundYTerms);
  imapRegisterKeyUsers(this, pan->KeyLookAround);
  imapRegisterKeyUsers(this, pan->KeyStartStop);
  imapRegisterKeyUsers(this, pan->KeySuspend);
  // Disabling ends a running look in state 1 and enabling starts one from state 0; in the other
  // states the change has no effect here.
  onEnableChanged = [](ImapRt* rt, bool enabled) {
    auto* self = static_cast<ImapRtPan*>(rt);
    if (!enabled && self->state == 1) self->stop(0);
    if (enabled && self->state == 0) self->start(1);
  };
  onStart = panImgDetect;
  // curveMode() tests the same flag later, so it must already be set when the object is built, or
  // move() would evaluate a curve without knots.
  if (imapCtx()->isFreeFire) {
    std::vector<double> xs, ys;
    for (const auto& knot : kImapFreeFireCurve) {
      xs.push_back(knot[0]);
      ys.push_back(knot[1]);
    }
    curve.setData(xs, ys);
  }
}

ImapRtPan::~ImapRtPan() {
  // A scheme switch must not leave the mouse captured, the cursor hidden or a button held.
  ImapLockGuard lock(imapCtx()->imapLock);
  if (state != 0) stop(0);
  // stop() sends the stored button release in hold mode alone, so one kept from toggle mode is
  // sent here.
  if (releaseFlags != 0) imapServices().sendMouseInput(releaseFlags, releaseData);
  releaseFlags = releaseData = 0;
}

ImapControl* ImapRtPan::getControl() { return control; }

bool ImapRtPan::curveMode() const { return tweak(*control, kCurve) && imapCtx()->isFreeFire; }

// Restarting the state that already runs does nothing, except for 3. Each real start takes the
// centre afresh from the work positions and clears the offsets, so movement gathered before it is
// forgotten.
void ImapRtPan::start(int32_t newState) {
  if (state != 3 && state == newState) return;
  XLOGF_D("called {} with newState {}\n", "ImapRtPan::start", newState);
  ImapContext& c = *imapCtx();
  c.leftButtonTouch = false;
  // The finger that follows the visible cursor has to be lifted first, or it would stay on the
  // screen beside the pan's own finger.
  if (c.hostMousePointer.slot != -1) {
    imapReleaseTouchPointer(&c.hostMousePointer);
    imapFlushTouchFrame();
  }
  switch (newState) {
    case 1: centerX = workX, centerY = workY; break;
    case 3: centerX = workLookAroundX, centerY = workLookAroundY; break;
    case 7: centerX = workLButtonX, centerY = workLButtonY; break;
    case 12:
      centerX = workX, centerY = workY;
      activationStart = imapNowNs();
      break;
    default: break;
  }
  // The centre in percent becomes the pixel origin of the mouse: with a width of 1280 and centerX
  // 60 it is 768. The raw mouse is started at this same point, so a record at 768 means no
  // movement.
  centerPixelX = int32_t(std::trunc(c.fbWidth * centerX / 100));
  centerPixelY = int32_t(std::trunc(c.fbHeight * centerY / 100));
  lastX = centerX;
  lastY = centerY;
  offsetX = offsetY = 0;
  lastRawX = centerPixelX;
  lastDeltaY = centerPixelY;
  c.panPixelX = centerPixelX;
  c.panPixelY = centerPixelY;
  ImapServices& s = imapServices();
  s.enableRawMouse(true, control->MouseAcceleration, imapClientPoint(c.panPixelX, c.panPixelY));
  c.panAccumX = c.panAccumY = 0;
  // stop(6) leaves the cursor hidden, so coming from 6 it is not hidden a second time.
  if (state != 6) s.showCursor(false);
  s.clipCursorToWindow(true, false);
  imapMoveTouchPointer(&mainFinger, float(centerX), float(centerY), false);
  imapFlushTouchFrame();
  state = newState;
}

// Ends the raw mouse and lifts the look finger for each new state. States 0, 5 and 6 also move the
// cursor, while 2 and 4 leave it hidden and confined, since the look is about to go on.
void ImapRtPan::stop(int32_t newState) {
  if (state == newState) return;
  ImapContext& c = *imapCtx();
  ImapServices& s = imapServices();
  s.enableRawMouse(false, control->MouseAcceleration, UiMousePoint());
  // The key press that began the look may have been a mouse button; its release is sent once and
  // then cleared so that a later stop() doesn't repeat it.
  if (holdMode && releaseFlags != 0) {
    s.sendMouseInput(releaseFlags, releaseData);
    releaseFlags = releaseData = 0;
  }
  XLOGF_D("called {} with newState {}\n", "ImapRtPan::stop", newState);
  if (newState == 0 || newState == 5 || newState == 6) {
    c.panPixelX = c.glWindowWidth * 50 / 100;
    c.panPixelY = c.glWindowHeight * 50 / 100;
    // In hold mode the cursor returns to where it was before the look, otherwise to the middle of
    // the window.
    const int32_t x = holdMode ? savedCursorX : c.panPixelX;
    const int32_t y = holdMode ? savedCursorY : c.panPixelY;
    centerPixelX = x;
    centerPixelY = y;
    s.setMouseCursorPos(c.glWindowX + x, c.glWindowY + y);
    // State 6 is the short step between looking and a dragged shot: the cursor stays hidden and
    // confined, so it doesn't flash up between stop(6) and the following start().
    if (newState == 6) {
      s.clipCursorToWindow(true, false);
    } else {
      s.clipCursorToWindow(false, false);
      s.showCursor(true);
      imapReleaseTouchPointer(&shootFinger);
    }
    c.leftButtonTouch = true;
  }
  imapReleaseTouchPointer(&mainFinger);
  imapFlushTouchFrame();
  state = newState;
}

void ImapRtPan::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  const bool down = action == 1, up = action == 2;
  const bool startStop = imapKeyListHasKey(control->KeyStartStop, key);
  const bool lookAround = imapKeyListHasKey(control->KeyLookAround, key);
  const bool suspend = imapKeyListHasKey(control->KeySuspend, key);
  const int32_t resume = tweak(*control, kWiggle) ? 12 : 1;
  const int64_t now = imapNowNs();
  // States: 0 idle, 1 looking, 2 waiting to look around, 3 looking around, 4 look-around released,
  // 5 suspended, 6 changing fingers, 7 dragging the shot. Keys are ignored in the others: 8 and 9
  // wait for image detection, 10 pauses after a re-centring, 11 waits for exclusive use, 12
  // wiggles and 13 waits after a shot.
  switch (state) {
    case 0:
    case 6:
      if (holdMode) {
        savedCursorX = imapCtx()->lastMousePoint.clientX;
        savedCursorY = imapCtx()->lastMousePoint.clientY;
      }
      if (!startStop || !down) return;
      if (!control->Exclusive) {
        imapMouseButtonFlags(key, releaseFlags, releaseData);
        start(resume);
      } else {
        // An exclusive pan doesn't start at once: it aborts the other objects and waits in state
        // 11 until onTimerEvent() finds the wait over.
        imapAbortOtherRuntimes(this);
        state = 11;
        timestamp = now;
      }
      return;
    case 1:
    case 7:
      // In toggle mode a second press ends the look; in hold mode letting go does.
      if (startStop && ((down && !holdMode) || (up && holdMode))) {
        stop(0);
      } else if (lookAround && down) {
        // The finger is lifted now, but the look-around finger comes down only when onTimerEvent()
        // sees 100 ms gone, which gives the guest time to see the two touches apart. Letting go
        // sooner goes straight to state 4.
        stop(2);
        lookPressTime = now;
      } else if (suspend && down) {
        stop(5);
      }
      return;
    case 2:
    case 3:
      if (lookAround && up) {
        stop(4);
        lookReleaseTime = now;
      }
      return;
    case 4:
      // Normal looking resumes from here with a mouse movement, in move(). Pressing the
      // look-around key again starts at once, without the delay of state 2.
      if (startStop && down)
        stop(0);
      else if (lookAround && down)
        start(3);
      return;
    case 5:
      if (suspend && up)
        start(resume);
      else if (startStop && up && holdMode)
        stop(0);
      return;
    default:
      return;
  }
}

void ImapRtPan::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t) {
  if (state != 1 && state != 3 && state != 4 && state != 7 && state != 10) return;
  const bool dragShot = tweak(*control, kDragShot);
  // Without a shoot point (-1 where none is set) the left button has nothing to tap or drag from: a
  // touch there would land in the picture's corner.
  const bool noShootPoint = workLButtonX < 0 || workLButtonY < 0;
  // A release still passes while the shoot finger is down or a shot is being dragged, so a shoot
  // point that vanishes in between can't leave the touch stuck.
  if ((type == MouseDown || type == MouseUp) && noShootPoint && shootFinger.slot == -1 && state != 7) return;
  if (type == MouseDown) {
    if (shootFinger.slot != -1) return;
    if (!dragShot) {
      imapMoveTouchPointer(&shootFinger, float(workLButtonX), float(workLButtonY), false);
      imapFlushTouchFrame();
    } else {
      // A dragged shot uses the main finger: it is lifted from the look centre and put down on the
      // shoot point, and state 7 then moves it with the mouse.
      stop(6);
      start(7);
    }
  } else if (type == MouseUp) {
    if (!dragShot) {
      imapReleaseTouchPointer(&shootFinger);
    } else {
      stop(6);
      if (tweak(*control, kWiggle)) {
        start(12);
      } else if (control->WaitAfterShootTime > 0) {
        // No finger is down in state 13 and mouse events are ignored; onTimerEvent() starts the
        // look again after WaitAfterShootTime ms.
        state = 13;
        shotEndTime = imapNowNs();
      } else {
        start(1);
      }
    }
  } else if (type == MouseMove && point) {
    move(*point);
  }
}

// Positions are worked out from the whole distance to the centre pixel plus an offset, not step by
// step, so rounding doesn't build up. A re-centring changes the offset and not the mouse origin,
// unless it goes through start().
void ImapRtPan::move(const UiMousePoint& point) {
  ImapContext& c = *imapCtx();
  const int64_t now = imapNowNs();
  if (tweak(*control, kRateLimit) && now - lastMoveTime < kMouseInterval) return;
  // The record that ends the 50 ms pause only restarts the look; the finger first moves with a
  // later one.
  if (state == 4) {
    if (now - lookReleaseTime > kLookReleaseDelay) start(1);
    return;
  }
  // Without a frame-buffer size there is no scale for a movement.
  if (c.fbWidth <= 0 || c.fbHeight <= 0) return;
  const double fbW = c.fbWidth, fbH = c.fbHeight;
  const bool curved = curveMode();
  // rawX stays in scaled pixels because the curve works on pixels, while yPct is already in
  // percent of the height. offsetX follows suit: pixels in curve mode, percent otherwise.
  const double rawX = double(point.clientX - centerPixelX) * control->Sensitivity;
  const double yPct = double(point.clientY - centerPixelY) / fbH * control->Sensitivity * control->SensitivityRatioY * 100;
  // Without the curve, 128 scaled pixels on a width of 1280 move the finger by 10 percent. It is a
  // lambda because a re-centring changes the offsets and needs the position again.
  auto positions = [&](double& newX, double& newY) {
    newY = centerY + offsetY + yPct;
    if (curved) {
      const double v = rawX + offsetX;
      newX = centerX + (v < 0 ? -1 : 1) * curve.evaluate(std::fabs(v)) / fbW * 100;
    } else {
      newX = centerX + offsetX + rawX / fbW * 100;
    }
  };
  double newX = 0, newY = 0;
  positions(newX, newY);

  // The finger is already lifted here. The first record after 20 ms puts it back on the centre and
  // is otherwise dropped.
  if (state == 10) {
    if (now - lastRecenterTime < kRecenterPause) return;
    imapMoveTouchPointer(&mainFinger, float(centerX), float(centerY), false);
    state = 1;
    return;
  }

  bool recenter = false;
  // One of these three border tests applies at most. kBoxX keeps the finger at 55 percent or more
  // across, kBoxY in the lower half; kNoBorder switches off the last test alone.
  if (tweak(*control, kBoxX) || tweak(*control, kBoxY)) {
    const double minX = tweak(*control, kBoxX) ? 55 : 0, minY = tweak(*control, kBoxY) ? 50 : 0;
    recenter = newX > 100 || newX < minX || newY < minY || newY > 100;
  } else if (tweak(*control, kHorizontalLimit)) {
    // The finger may run past the screen edge, and height isn't tested. With centerX 60 the limit
    // is 1.2 * 60 = 72, so it re-centres beyond 132 or below -12.
    recenter = std::fabs(newX - centerX) > 1.2 * (centerX > 50 ? centerX : 100 - centerX);
  } else if (!tweak(*control, kNoBorder)) {
    recenter = newX < 0 || newX > 100 || newY < 0 || newY > 100;
  }
  if (state == 1) {
    // Samples the screen position when a movement comes more than 200 ms after the last sample. If
    // the mouse went less than 50 pixels since then while the finger is over 10 percent off
    // centre, the finger is brought back.
    if (tweak(*control, kDrift) && now - driftSampleTime > kRecenterPeriod) {
      driftSampleTime = now;
      const int32_t moved = std::abs(point.screenX - driftSampleX) + std::abs(point.screenY - driftSampleY);
      driftSampleX = point.screenX;
      driftSampleY = point.screenY;
      if ((std::fabs(newX - centerX) > 10 || std::fabs(newY - centerY) > 10) && moved < 50) {
        recenter = true;
        driftSampleX = centerPixelX;
        driftSampleY = centerPixelY;
      }
    }
    if (tweak(*control, kRecenterPeriodic) && now - lastRecenterTime >= kRecenterPeriod) recenter = true;
    // The four limits are frame-buffer pixels on either side of the centre and add to the border
    // tests above: a Left of 128 on a width of 1280 allows 10 percent.
    if (tweak(*control, kBoxLimit) &&
        (centerX - newX > control->Left / fbW * 100 || newX - centerX > control->Right / fbW * 100 ||
         centerY - newY > control->Top / fbH * 100 || newY - centerY > control->Bottom / fbH * 100))
      recenter = true;
  }

  if (recenter && state == 3) {
    // Looking around, the finger keeps still at the border.
    newX = lastX;
    newY = lastY;
  } else if (recenter) {
    imapReleaseTouchPointer(&mainFinger);
    imapFlushTouchFrame();
    // The curve isn't linear, so its output can't simply be shifted; the input is, which restarts
    // the curve at zero from the last mouse position.
    if (curved)
      offsetX = -lastRawX;
    else
      offsetX -= lastX - centerX;
    offsetY -= lastY - centerY;
    lastRecenterTime = now;
    if (tweak(*control, kPauseAfterRecenter)) {
      state = 10;
      return;
    }
    if (tweak(*control, kWiggle)) {
      // start(12) clears the offsets just computed and restarts the raw mouse at the centre.
      start(12);
      return;
    }
    imapMoveTouchPointer(&mainFinger, float(centerX), float(centerY), false);
    imapFlushTouchFrame();
    double bx = rawX - lastRawX, by = yPct - lastDeltaY;
    // Reduces the latest movement to a direction of length 1; a zero movement stays zero and
    // avoids a division by zero.
    const double length = std::hypot(bx, by);
    if (length > 0) {
      bx /= length;
      by /= length;
    } else {
      bx = by = 0;
    }
    // Adds DeadzoneRadius pixels in the direction of movement to the offset: 64 to the right on a
    // width of 1280 adds 5 percent. The finger stays on the centre for this record, and the jump
    // shows with the next one.
    if (tweak(*control, kCarryOn)) {
      offsetX += curved ? control->DeadzoneRadius * bx : control->DeadzoneRadius * bx / fbW * 100;
      offsetY += control->DeadzoneRadius * by / fbH * 100;
      lastDeltaY = yPct;
      lastRawX = rawX;
      return;
    }
    positions(newX, newY);
  }

  lastX = newX;
  lastY = newY;
  // start() may have found no free slot, so each movement tries again. The position is tracked
  // even without one.
  if (mainFinger.slot == -1) mainFinger.slot = imapAllocTouchSlot();
  if (mainFinger.slot != -1) {
    imapSetTouchPoint(mainFinger.slot, float(newX), float(newY), tweak(*control, kSnap));
    mainFinger.x = float(newX);
    mainFinger.y = float(newY);
  }
  imapFlushTouchFrame();
  lastMoveTime = now;
  lastDeltaY = yPct;
  lastRawX = rawX;
}

void ImapRtPan::onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* analog) {
  if (stickIndex == 0 || !analog) return;
  int32_t boundPad = 0;
  bool left = false;
  imapStickPad(stickIndex, boundPad, left);
  // Pad 3 is accepted whatever pad was bound, and stickIndex is rewritten to match, which moves
  // the rest times below to that entry too.
  if (pad == 3)
    stickIndex = left ? 4 : 8;
  else if (int32_t(pad) != boundPad)
    return;
  ImapContext& c = *imapCtx();
  const float x = left ? analog->leftStickX : analog->rightStickX;
  const float y = left ? analog->leftStickY : analog->rightStickY;
  if (x == 0 && y == 0) {
    // The time is stored only when the stick comes to rest, so repeated zero events don't push it
    // forward.
    if (!c.stickAtRest[stickIndex]) {
      c.stickAtRest[stickIndex] = true;
      c.stickAtRestSince[stickIndex] = imapNowNs();
    }
    return;
  }
  if (state == 0 || state == 5 || state == 6) {
    c.stickAtRest[stickIndex] = false;
    return;
  }
  // A half deflection gives 10 pixels per event, and one below 0.05 is cut to 0. y is negated
  // because stick up is positive while pixels count downwards.
  int32_t dx = int32_t(std::trunc(x * kGamepadStep)), dy = int32_t(std::trunc(-y * kGamepadStep));
  if (control->MouseAcceleration) {
    int32_t px = dx, py = dy;
    const auto& pointer = imapServices().pointerFromMouseData;
    if (pointer) pointer(dx, &px);
    XLOG_D("Gamepad deltaX %d, pointer deltaX %d", dx, px);
    if (pointer) pointer(dy, &py);
    XLOG_D("Gamepad deltaY %d, pointer deltaY %d", dy, py);
    dx = px;
    dy = py;
  }
  // The stick moves the same virtual mouse position that start() put on the centre. Raw mode is
  // told the new point so that a real mouse goes on from there, and the event then passes the
  // usual state checks.
  c.panPixelX += dx;
  c.panPixelY += dy;
  const UiMousePoint point = imapClientPoint(c.panPixelX, c.panPixelY);
  imapServices().enableRawMouse(true, control->MouseAcceleration, point);
  onMouseEvent(MouseMove, &point, 0);
}

void ImapRtPan::onTimerEvent(int64_t) {
  const int64_t now = imapNowNs();
  switch (state) {
    case 11:
      if (!imapExclusiveWaitOver(this, now)) return;
      start(1);
      imapExclusiveTake(this);
      return;
    case 13:
      if (now - shotEndTime > int64_t(control->WaitAfterShootTime) * kImapNsPerMs) start(1);
      return;
    // Moves the finger right for half of ActivationTimeMs and back for the rest, Speed * 0.016
    // percent per timer call, so a Speed of 50 gives 0.8. It then sets the exact centre, since
    // uneven timer calls needn't cancel out, and looking begins.
    case 12: {
      const double step = control->Speed * 0.016;
      const int64_t t = now - activationStart;
      const int64_t a = control->ActivationTimeMs;
      if (t < (a / 2) * kImapNsPerMs) {
        lastX += step;
      } else if (t < a * kImapNsPerMs) {
        lastX -= step;
      } else {
        lastX = centerX;
        state = 1;
      }
      imapMoveTouchPointer(&mainFinger, float(lastX), float(lastY), false);
      imapFlushTouchFrame();
      if (state != 1) return;
      break;
    }
    case 2:
      timestamp = now;
      if (now - lookPressTime >= kLookPressDelay) start(3);
      return;
    case 8:
      timestamp = now;
      if (now - waitStart >= kDeactivationWait) {
        XLOG_I("Transitioning to state inactive...");
        stop(0);
      }
      return;
    case 9:
      timestamp = now;
      if (now - waitStart >= kActivationWait) {
        XLOG_I("Transitioning to state active...");
        start(1);
      }
      return;
    default:
      break;
  }
  // With the mouse still for over 100 ms and the finger off centre, a second finger taps the
  // centre while the main one stays down.
  if (state == 1 && tweak(*control, kIdleTap) && now - lastMoveTime > kIdleTapDelay &&
      (lastX != centerX || lastY != centerY)) {
    const int32_t slot = imapAllocTouchSlot();
    if (slot != -1) {
      imapSetTouchPoint(slot, float(centerX), float(centerY), false);
      imapFlushTouchFrame();
      imapReleaseTouchSlot(slot);
      imapFlushTouchFrame();
    }
    // Spaces repeated taps over 100 ms apart. It also counts as a movement for kRateLimit, so a
    // real one within the next 8 ms is dropped.
    lastMoveTime = now;
  }
}

// Losing focus gives the mouse back but keeps the state, which is how regaining it knows that a
// look was running.
void ImapRtPan::onActivate(bool active) {
  if (state == 0) return;
  if (!active) {
    ImapServices& s = imapServices();
    s.enableRawMouse(false, control->MouseAcceleration, UiMousePoint());
    if (releaseFlags != 0) {
      s.sendMouseInput(releaseFlags, releaseData);
      releaseFlags = releaseData = 0;
    }
    s.clipCursorToWindow(false, false);
    s.showCursor(true);
    imapReleaseTouchPointer(&mainFinger);
    imapFlushTouchFrame();
    return;
  }
  // The key may have been let go while the window was inactive, and that release would never
  // arrive here.
  if (holdMode && !imapIsKeyListPressed(control->KeyStartStop)) {
    stop(0);
    return;
  }
  // Makes start() run in full: from state 1 it would return at once, without capturing the mouse
  // or putting the finger back.
  state = 0;
  start(1);
}

void ImapRtPan::abort() {
  stop(0);
  // A start condition that still holds then counts as new, and panImgDetect() can start the look
  // again.
  startedSeen = false;
}

// Acts on changes of `started` alone, so a look the user ended by key isn't restarted while the
// image stays. The early return leaves startedSeen as it was, so a change made while detection is
// off is handled once it is back on.
void panImgDetect(ImapRt* rt) {
  auto* pan = dynamic_cast<ImapRtPan*>(rt);
  ImapContext& c = *imapCtx();
  if (!pan || c.imageDetectionDisabled || !c.keyMappingEnabled) return;
  const bool enabled = pan->control->enabled;
  const bool waits = tweak(*pan->control, kWaitStates);
  if (enabled && pan->started && !pan->startedSeen) {
    if (pan->state == 0 && waits) {
      XLOG_D("Transitioning to state active wait...");
      pan->state = 9;
      pan->waitStart = imapNowNs();
    } else {
      // start(1) would do nothing if the pan were already looking; stopping first makes it begin
      // afresh at the current centre.
      pan->stop(0);
      pan->start(1);
    }
  } else if (enabled && !pan->started && pan->startedSeen) {
    if (pan->state == 1 && waits) {
      XLOG_D("Transitioning to state inactive wait...");
      pan->state = 8;
      pan->waitStart = imapNowNs();
    } else {
      pan->stop(0);
    }
  }
  pan->startedSeen = pan->started;
}

// A look that is under way keeps its centre, as start() alone copies it. The shoot point is read
// at each click, so a new one counts at once.
bool imapPanPositions(ImapRt* rt) {
  auto* pan = dynamic_cast<ImapRtPan*>(rt);
  if (!pan) return false;
  ImapControlPan& p = *pan->control;
  pan->workX = imapEvalPositionTerms(p.X, pan->xTerms, "X");
  pan->workY = imapEvalPositionTerms(p.Y, pan->yTerms, "Y");
  pan->workLButtonX = imapEvalPositionTerms(p.LButtonX, pan->lButtonXTerms, "X");
  pan->workLButtonY = imapEvalPositionTerms(p.LButtonY, pan->lButtonYTerms, "Y");
  pan->workLookAroundX = imapEvalPositionTerms(p.LookAroundX, pan->lookAroundXTerms, "X");
  pan->workLookAroundY = imapEvalPositionTerms(p.LookAroundY, pan->lookAroundYTerms, "Y");
  std::unordered_set<std::string> tags;
  for (const auto& [tag, position] : imapCtx()->activeTags) tags.insert(tag);
  auto holds = [&tags](const std::string& condition) {
    ImapExprNode* tree = createExprTree(condition);
    const bool value = evalExprTree(tree, tags);
    deleteExprTree(tree);
    return value;
  };
  // These flags are only ever cleared here; an expression that holds again doesn't set them back.
  if (!holds(p.LookAroundShowOnOverlayExpr)) p.IsLookAroundEnabled = false;
  if (!holds(p.LButtonShowOnOverlayExpr)) p.IsShootOnClickEnabled = false;
  return true;
}

void panHandleCommand(ImapRtScript& script, int s) {
  const int32_t index = script.sectionIndex[s];
  if (index < 0 || size_t(index) >= script.commands.size()) return;
  ImapRtPan* pan = nullptr;
  // The first enabled pan gets the command; further ones are passed over.
  for (auto& rt : imapCtx()->runtimes) {
    if (!rt->getControl()->enabled) continue;
    pan = dynamic_cast<ImapRtPan*>(rt.get());
    if (pan) break;
  }
  if (!pan) {
    XLOG_I("No pan config active or available!");
    return;
  }
  const uint32_t id = script.commands[size_t(index)].id;
  // Any state but 0 counts as active, waiting ones included, so an exit or toggle also cancels a
  // pending start. Entering while active and leaving while idle do nothing.
  const bool inactive = pan->state == 0;
  if (inactive && (id == kScriptEnterShoot || id == kScriptToggleShoot))
    pan->start(tweak(*pan->control, kWiggle) ? 12 : 1);
  else if (!inactive && (id == kScriptExitShoot || id == kScriptToggleShoot))
    pan->stop(0);
}

