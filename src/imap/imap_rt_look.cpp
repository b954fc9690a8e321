// The free-look runtime (a finger dragged by the captured mouse or by four direction keys, put down
// again at its start point when it would leave the screen) and the edge-scroll runtime (a finger
// dragged away from the window edge the mouse points at).
#include <cmath>

#include "imap/imap.h"

namespace {

// Turns mouse or key input into a dragged finger with two state machines. Free look follows the
// captured mouse in onMouseEvent when DeviceType is 1, and moves by held keys in onTimerEvent when
// it is 0. Both ways start in onKeyEvent, may pass through an exclusive wait, and go back to the
// start point when the finger would leave the 0 to 100 range. The edge scroll's mouse handler only
// notes the aim and the time, and its timer does the touching.
constexpr double kTickMs = 16;

bool inside(double x, double y) { return x >= 0 && x <= 100 && y >= 0 && y <= 100; }

// Vertical distances in percent of the width: the frame buffer's aspect ratio as the guest holds it.
double verticalScale() {
  const ImapContext& c = *imapCtx();
  if (c.fbWidth <= 0 || c.fbHeight <= 0) return 1;
  // A quarter turn swaps the sides, so the ratio is inverted: a 1920 by 1080 buffer gives about
  // 1.78 upright and 0.56 turned.
  const bool turned = c.orientation == 1 || c.orientation == 3;
  return turned ? double(c.fbHeight) / c.fbWidth : double(c.fbWidth) / c.fbHeight;
}

}  // namespace

// ---- Free look --------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlFreeLook::createRt() { return std::make_unique<ImapRtFreeLook>(this); }

ImapRtFreeLook::ImapRtFreeLook(ImapControlFreeLook* look) : control(look), startX(look->X), startY(look->Y) {
  parseExprTerms(look->XExpr, xTerms);
  parseExprTerms(look->YExpr, yTerms);
  for (const ImapKeyList* keys : {&look->Key, &look->KeyUp, &look->KeyDown, &look->KeyLeft, &look->KeyRight})
    imapRegisterKeyUsers(this, *keys);
}

ImapRtFreeLook::~ImapRtFreeLook() {
  // A scheme switch in the middle of a look must not leave the mouse captured.
  ImapLockGuard lock(imapCtx()->imapLock);
  abort();
}

ImapControl* ImapRtFreeLook::getControl() { return control; }

void ImapRtFreeLook::place(double x, double y) {
  currentX = x;
  currentY = y;
  imapMoveTouchPointer(&finger, float(x), float(y), false);
  imapFlushTouchFrame();
}

// Needs the anchor and the current position set beforehand. The key press sets both, so the same
// values still hold when an exclusive wait delays this call.
void ImapRtFreeLook::engage() {
  ImapContext& c = *imapCtx();
  ImapServices& s = imapServices();
  c.panPixelX = anchorX;
  c.panPixelY = anchorY;
  s.enableRawMouse(true, control->MouseAcceleration, imapClientPoint(anchorX, anchorY));
  s.clipCursorToWindow(true, false);
  s.showCursor(false);
  place(currentX, currentY);
  state = Looking;
}

void ImapRtFreeLook::endLook() {
  ImapContext& c = *imapCtx();
  ImapServices& s = imapServices();
  s.enableRawMouse(false, control->MouseAcceleration, UiMousePoint());
  anchorX = savedCursorX;
  anchorY = savedCursorY;
  // The saved cursor is relative to the window, so the window's origin is added back.
  s.setMouseCursorPos(savedCursorX + c.glWindowX, savedCursorY + c.glWindowY);
  s.clipCursorToWindow(false, false);
  s.showCursor(true);
  imapReleaseTouchPointer(&finger);
  imapFlushTouchFrame();
  state = Idle;
  c.leftButtonTouch = true;
  // The button-up noted at the key press goes out only after the capture has ended. Clearing the
  // flags keeps a later end from sending it again.
  if (upFlags != 0) {
    s.sendMouseInput(upFlags, upData);
    upFlags = upData = 0;
  }
}

void ImapRtFreeLook::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  ImapContext& c = *imapCtx();
  if (control->DeviceType == 1) {
    if (!imapKeyListHasKey(control->Key, key)) return;
    if (action == 1) {
      // When a mouse button starts the look, the flags of its release are kept here for endLook to
      // send.
      if (key >= kUiKeyMouseLButton && key <= kUiKeyMouseXButton2) imapMouseButtonFlags(key, upFlags, upData);
      c.leftButtonTouch = false;
      imapReleaseTouchPointer(&c.hostMousePointer);
      savedCursorX = c.lastMousePoint.clientX;
      savedCursorY = c.lastMousePoint.clientY;
      // The start point in whole window pixels, from which mouse motion is measured. A startX of
      // 50 in a window 1280 wide gives 640.
      anchorX = int32_t(std::trunc(startX / 100 * c.glWindowWidth));
      anchorY = int32_t(std::trunc(startY / 100 * c.glWindowHeight));
      offsetX = offsetY = 0;
      currentX = startX;
      currentY = startY;
      if (!control->Exclusive) {
        engage();
      } else {
        imapAbortOtherRuntimes(this);
        state = ExclusiveWait;
        timestamp = imapNowNs();
      }
    } else if (action == 2 && state != Idle) {
      endLook();
    }
    return;
  }
  if (control->DeviceType != 0) return;
  // Reads the held state of all four lists, not the event's key, so letting go of one of two held
  // directions does not end the look.
  const bool any = imapIsKeyListPressed(control->KeyLeft) || imapIsKeyListPressed(control->KeyRight) ||
                   imapIsKeyListPressed(control->KeyUp) || imapIsKeyListPressed(control->KeyDown);
  if (!any) {
    imapReleaseTouchPointer(&finger);
    imapFlushTouchFrame();
    state = Idle;
    c.freeLookState = 0;
    return;
  }
  if (state != Idle) return;
  currentX = startX;
  currentY = startY;
  if (control->Exclusive) {
    imapAbortOtherRuntimes(this);
    state = ExclusiveWait;
    timestamp = imapNowNs();
  } else {
    place(startX, startY);
    state = Looking;
  }
  // The edge scroll reads this value and starts no drag unless it is 0.
  c.freeLookState = int32_t(state);
}

void ImapRtFreeLook::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t) {
  if (control->DeviceType != 1 || !point) return;
  ImapContext& c = *imapCtx();
  const int64_t now = imapNowNs();
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    engage();
    return;
  }
  if ((state != Looking && state != Recentring) || type != MouseMove) return;
  // Without a window size a motion has no scale.
  if (c.glWindowWidth <= 0 || c.glWindowHeight <= 0) return;
  // Example: with a width of 1000, Sensitivity 1, anchor 500, startX 50 and no offset, a pointer
  // at 600 gives 10 + 50 = 60.
  double x = double(point->clientX - anchorX) / c.glWindowWidth * control->Sensitivity * 100 + startX + offsetX;
  double y = double(point->clientY - anchorY) / c.glWindowHeight * control->Sensitivity * 100 + startY + offsetY;
  if (state == Recentring) {
    // Motion during the pause is dropped. The first move after it puts the finger at the start
    // point, and the raw mouse is enabled again at the anchor so that measuring begins afresh with
    // zero offsets.
    if (now - recentreTime < int64_t(control->Delay) * kImapNsPerMs) return;
    x = startX;
    y = startY;
    offsetX = offsetY = 0;
    state = Looking;
    c.panPixelX = anchorX;
    c.panPixelY = anchorY;
    imapServices().enableRawMouse(true, control->MouseAcceleration, imapClientPoint(anchorX, anchorY));
  }
  if (!inside(x, y)) {
    // Lifting first makes the return to the start point a new touch instead of a drag back across
    // the screen.
    imapReleaseTouchPointer(&finger);
    imapFlushTouchFrame();
    // Shifts later motion so that the last placed position maps to the start point. With startX 50
    // and the finger last at 98, offsetX drops by 48, and a motion that would have given 102 now
    // gives 54.
    offsetX -= currentX - startX;
    offsetY -= currentY - startY;
    x = startX;
    y = startY;
    if (control->Delay != 0) {
      state = Recentring;
      recentreTime = now;
      return;
    }
  }
  place(x, y);
}

void ImapRtFreeLook::onTimerEvent(int64_t) {
  if (control->DeviceType != 0 || state == Idle) return;
  const int64_t now = imapNowNs();
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    place(currentX, currentY);
    state = Looking;
    return;
  }
  timestamp = now;
  auto held = [](const ImapKeyList& keys) { return imapIsKeyListPressed(keys) ? 1.0 : 0.0; };
  // Speed is in percent per second: 50 gives 0.8 percent per tick. The tick length is a constant,
  // so a late timer does not lengthen the step.
  const double step = control->Speed * kTickMs / 1000;
  // Opposite directions held together cancel out.
  double x = currentX + (held(control->KeyRight) - held(control->KeyLeft)) * step;
  double y = currentY + (held(control->KeyDown) - held(control->KeyUp)) * step * verticalScale();
  if (state == Recentring) {
    if (now - recentreTime < int64_t(control->Delay) * kImapNsPerMs) return;
    x = startX;
    y = startY;
    state = Looking;
  }
  if (!inside(x, y)) {
    imapReleaseTouchPointer(&finger);
    imapFlushTouchFrame();
    if (control->Delay != 0) {
      // With a Delay the finger stays up until a later tick. Without one it is put down at the
      // start point within this tick.
      state = Recentring;
      recentreTime = now;
      return;
    }
    x = startX;
    y = startY;
  }
  place(x, y);
}

void ImapRtFreeLook::abort() {
  if (control->DeviceType == 1 && state != Idle) {
    // No key-up will come for this look any more: end it now.
    endLook();
    return;
  }
  imapReleaseTouchPointer(&finger);
  if (control->DeviceType == 0 && state != Idle) imapCtx()->freeLookState = 0;
  state = Idle;
}

bool imapFreeLookPositions(ImapRt* rt) {
  auto* look = dynamic_cast<ImapRtFreeLook*>(rt);
  if (!look) return false;
  // Moves only the start point. A finger already down stays where it is until the next placement.
  look->startX = imapEvalPositionTerms(look->control->X, look->xTerms, "X");
  look->startY = imapEvalPositionTerms(look->control->Y, look->yTerms, "Y");
  return true;
}

// ---- Edge scroll ------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlEdgeScroll::createRt() { return std::make_unique<ImapRtEdgeScroll>(this); }

ImapRtEdgeScroll::ImapRtEdgeScroll(ImapControlEdgeScroll* scroll) : control(scroll), startX(scroll->X), startY(scroll->Y) {
  parseExprTerms(scroll->XExpr, xTerms);
  parseExprTerms(scroll->YExpr, yTerms);
}

ImapControl* ImapRtEdgeScroll::getControl() { return control; }

void ImapRtEdgeScroll::lift() {
  imapReleaseTouchPointer(&finger);
  imapFlushTouchFrame();
}

void ImapRtEdgeScroll::place(double x, double y) {
  currentX = x;
  currentY = y;
  imapMoveTouchPointer(&finger, float(x), float(y), false);
  imapFlushTouchFrame();
}

void ImapRtEdgeScroll::onMouseEvent(uint32_t, const UiMousePoint* point, int32_t) {
  if (!point || !control->EdgeScrollEnabled || !imapCtx()->edgeScrollEnabled) return;
  const double x = point->xPercent, y = point->yPercent;
  if (x >= control->XActiveMargin && x <= 100 - control->XActiveMargin && y >= control->YActiveMargin &&
      y <= 100 - control->YActiveMargin) {
    // Only the flag changes here. The timer sees it and ends a running drag through its closing
    // steps.
    atEdge = false;
    return;
  }
  if (state == Idle) state = Pending;
  // The aim mirrors the mouse through the screen centre. A mouse at (99, 50) gives the aim (1,
  // 50), so the finger is dragged left.
  aimX = 100 - x;
  aimY = 100 - y;
  atEdge = true;
  // Renewed by each mouse event at the edge, so the speed-up wait counts from the last such event,
  // not from arrival at the edge.
  edgeTime = imapNowNs();
}

void ImapRtEdgeScroll::onTimerEvent(int64_t) {
  if (state == Idle) return;
  ImapContext& c = *imapCtx();
  if (!c.windowActive) {
    // A slot of -1 means that the finger is already up, so an inactive window causes one release
    // and not one per tick.
    if (finger.slot != -1) lift();
    return;
  }
  const int64_t now = imapNowNs();
  if (state == ResetWait && now - edgeTime < int64_t(control->ResetDelay) * kImapNsPerMs) return;
  // The scrolling direction: from the centre toward the aim.
  double dx = aimX - 50, dy = aimY - 50;
  const double length = std::hypot(dx, dy);
  if (length > 0) {
    dx /= length;
    dy /= length;
  } else {
    dx = dy = 0;
  }
  if (state == Ending) {
    // The drag ends with three steps of half a percent along the last direction, and the finger
    // lifts on the fourth tick.
    if (endSteps >= 3) {
      lift();
      endSteps = 0;
      state = Idle;
    } else {
      endSteps += 1;
      place(currentX + 0.5 * dx, currentY + 0.5 * dy);
    }
    return;
  }
  bool otherTouch = false;
  for (int slot = 0; slot < kImapTouchSlots; ++slot)
    if (slot != finger.slot && imapIsTouchSlotUsed(slot)) otherTouch = true;
  // Gives way to any other finger. Pending then starts the drag again from the start point once
  // the other slots are free.
  if (finger.slot != -1 && otherTouch) {
    lift();
    state = Pending;
    return;
  }
  if (state == ResetWait || state == Pending) {
    // Nothing starts while another finger is down or a keyboard free look runs.
    if (c.freeLookState != 0 || otherTouch) return;
    place(startX, startY);
    state = Scrolling;
  }
  double stepX = dx * control->XVelocity * kTickMs / 1000, stepY = dy * control->YVelocity * kTickMs / 1000;
  if (now - edgeTime > int64_t(control->SpeedUpWaitTime) * kImapNsPerMs) {
    stepX *= control->SpeedUpFactor;
    stepY *= control->SpeedUpFactor;
  }
  // The switches are tested again because the mouse handler returns early when one is off and
  // leaves atEdge as it was.
  if (!atEdge || !control->EdgeScrollEnabled || !c.edgeScrollEnabled) {
    state = Ending;
    return;
  }
  // Tests the position before the step, so a step may land on or past the border. The next tick
  // then lifts the finger and waits ResetDelay before starting over.
  if (currentX > 0 && currentX < 100 && currentY > 0 && currentY < 100) {
    place(currentX + stepX, currentY + stepY);
    return;
  }
  lift();
  currentX = startX;
  currentY = startY;
  state = ResetWait;
  edgeTime = now;
}

void ImapRtEdgeScroll::abort() {
  imapReleaseTouchPointer(&finger);
  state = Idle;
}
