// The swipe runtime: a key press puts a finger down at the start point and drags it in a straight
// line toward the end point, where it is lifted, or with Hold kept down until the key is released.
#include <cmath>

#include "imap/imap.h"
#include "xpl/xpl.h"

void swipeStep(double targetX, double targetY, double curX, double curY, double speed, int32_t intervalMs,
               double& stepX, double& stepY, double& distance) {
  const double dx = targetX - curX, dy = targetY - curY;
  distance = std::sqrt(dx * dx + dy * dy);
  // At the target there is no direction; callers stop before stepping.
  stepX = distance > 0 ? dx / distance * speed * intervalMs / 1000.0 : 0.0;
  stepY = distance > 0 ? dy / distance * speed * intervalMs / 1000.0 : 0.0;
}

std::unique_ptr<ImapRt> ImapControlSwipe::createRt() { return std::make_unique<ImapRtSwipe>(this); }

ImapRtSwipe::ImapRtSwipe(ImapControlSwipe* swipe) : control(swipe) {
  imapCompileTerms(*this, *swipe);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, swipe->Key);
  startX = swipe->X1;
  startY = swipe->Y1;
  endX = swipe->X2;
  endY = swipe->Y2;
  onEnableChanged = imapSwipeOnEnableChanged;
}

ImapRtSwipe::~ImapRtSwipe() = default;

ImapControl* ImapRtSwipe::getControl() { return control; }

void ImapRtSwipe::lift() {
  imapReleaseTouchPointer(&finger);
  imapFlushTouchFrame();
  state = Idle;
}

void ImapRtSwipe::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  if (!imapKeyListHasKey(control->Key, key)) return;
  if (action == 1) {
    if (state == Idle) {
      curX = startX;
      curY = startY;
      if (control->Exclusive) {
        imapAbortOtherRuntimes(this);
        state = ExclusiveWait;
        timestamp = imapNowNs();
        return;
      }
      state = control->Hold ? SwipingHold : Swiping;
      imapMoveTouchPointer(&finger, float(curX), float(curY), false);
      imapFlushTouchFrame();
    } else if (state == Swiping || state == SwipingHold) {
      // A second press starts the swipe again as a new touch: the guest sees the finger lift first.
      imapReleaseTouchPointer(&finger);
      imapFlushTouchFrame();
      curX = startX;
      curY = startY;
      imapMoveTouchPointer(&finger, float(curX), float(curY), false);
      imapFlushTouchFrame();
    }
    return;
  }
  if (action != 2) return;
  if (state == Swiping) {
    if (control->KeyUpStop) lift();
  } else if (state == SwipingHold) {
    if (control->KeyUpStop) lift();
    else state = Swiping;
  } else if (state == HeldAtEnd) {
    lift();
  }
}

void ImapRtSwipe::onTimerEvent(int64_t) {
  const int64_t now = imapNowNs();
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    imapMoveTouchPointer(&finger, float(curX), float(curY), false);
    imapFlushTouchFrame();
    state = control->Hold ? SwipingHold : Swiping;
    return;
  }
  if (state != Swiping && state != SwipingHold) return;
  double stepX = 0, stepY = 0, distance = 0;
  swipeStep(endX, endY, curX, curY, control->Speed, 16, stepX, stepY, distance);
  timestamp = now;
  if (distance < 0.01) {
    lift();
    return;
  }
  // The step that would pass the end is not made: the finger stays where the last tick put it.
  if (std::fabs(stepX) > std::fabs(endX - curX) || std::fabs(stepY) > std::fabs(endY - curY)) {
    if (state == SwipingHold) state = HeldAtEnd;
    else lift();
    return;
  }
  curX += stepX;
  curY += stepY;
  // The tick's own flush sends it.
  imapMoveTouchPointer(&finger, float(curX), float(curY), false);
}

void ImapRtSwipe::abort() {
  imapReleaseTouchPointer(&finger);
  state = Idle;
}

void imapSwipeOnEnableChanged(ImapRt* rt, bool enabled) {
  if (enabled) return;
  auto* swipe = static_cast<ImapRtSwipe*>(rt);
  ImapControlSwipe* control = swipe->control;
  const bool keyUpStop = control->KeyUpStop;
  control->KeyUpStop = true;
  ImapContext& c = *imapCtx();
  for (const ImapKeyCombo& combo : control->Key) {
    for (uint32_t key : combo) {
      c.pressedKeys.erase(key);
      swipe->onKeyEvent(2, key, 0);
    }
  }
  control->KeyUpStop = keyUpStop;
}

bool imapSwipePositions(ImapRt* rt) {
  auto* swipe = dynamic_cast<ImapRtSwipe*>(rt);
  if (!swipe) return false;
  // The end point moves with the start point, so the swipe keeps its vector.
  double x = 0, y = 0;
  imapEvalTerms(*swipe, swipe->control->X1, swipe->control->Y1, x, y);
  swipe->endX += x - swipe->startX;
  swipe->endY += y - swipe->startY;
  swipe->startX = x;
  swipe->startY = y;
  return true;
}
