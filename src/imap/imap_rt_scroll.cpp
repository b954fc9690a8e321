// The Scroll runtime: a wheel step becomes a vertical finger stroke under the mouse.
#include <algorithm>
#include <cmath>

#include "imap/imap.h"
#include "xpl/xpl.h"

std::unique_ptr<ImapRt> ImapControlScroll::createRt() { return std::make_unique<ImapRtScroll>(this); }

ImapRtScroll::ImapRtScroll(ImapControlScroll* scroll) : control(scroll) {
  parseExprTerms(scroll->XExpr, xTerms);
  parseExprTerms(scroll->YExpr, yTerms);
  if (scroll->Override) imapCtx()->hasSchemeScroll = true;
}

ImapRtScroll::~ImapRtScroll() = default;

ImapControl* ImapRtScroll::getControl() { return control; }

// The finger at (curX, curY), taking a slot when it holds none; without a free slot only the flush.
void ImapRtScroll::stroke() {
  imapMoveTouchPointer(&finger, float(curX), float(curY), false);
  imapFlushTouchFrame();
}

void ImapRtScroll::onMouseEvent(uint32_t type, const UiMousePoint*, int32_t wheelDelta) {
  ImapContext& c = *imapCtx();
  if (type != MouseWheel || !c.leftButtonTouch) return;
  // Ctrl with the wheel belongs to the pinch.
  if (c.pressedKeys.contains(kUiKeyCtrl) || c.mouseZoomActive) {
    if (state == 1) {
      imapReleaseTouchPointer(&finger);
      state = 0;
    }
    return;
  }
  const double amplitude = std::clamp(std::fabs(wheelDelta / 120.0) * control->Amplitude, 5.0, 100.0);
  const double h = state == 1 ? curY : double(c.lastMousePoint.yPercent);
  if (wheelDelta >= 1) {
    if (h > 100 - amplitude) {
      startY = 100 - amplitude;
      endY = 100;
    } else {
      startY = h;
      endY = h + amplitude;
    }
  } else if (amplitude > h) {
    startY = amplitude;
    endY = 0;
  } else {
    startY = h;
    endY = h - amplitude;
  }
  // A stroke under way only gets the new target.
  if (state != 0) return;
  curY = startY;
  curX = c.lastMousePoint.xPercent;
  if (control->Exclusive) {
    imapExclusiveBegin(this);
    state = 3;
    return;
  }
  stroke();
  state = 1;
}

void ImapRtScroll::onTimerEvent(int64_t now) {
  if (state == 3) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    stroke();
    state = 1;
    return;
  }
  if (state != 1) return;
  timestamp = now;
  const double d = endY - curY;
  const double step = (d < 0 ? -1 : 1) * control->Speed * 16 / 1000;
  // The last partial step is not made: the finger lifts where it is.
  if (std::fabs(d) < 0.01 || std::fabs(step) > std::fabs(d)) {
    imapReleaseTouchPointer(&finger);
    imapFlushTouchFrame();
    state = 0;
    return;
  }
  curY += step;
  stroke();
}

void ImapRtScroll::abort() {
  imapReleaseTouchPointer(&finger);
  state = 0;
}
