// The pinch runtimes: Zoom (two fingers moved apart or together while a key is held) and MouseZoom
// (a wheel step with a modifier held pinches around the mouse).
#include <algorithm>
#include <cmath>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Turns held keys or wheel steps into two-finger pinches: an event places the points and puts the
// fingers down, and timer ticks move them until the gesture ends. In both runtimes state 0 is
// idle, 1 is fingers down and 2 is the wait of an exclusive control, whose last tick puts the
// fingers down; Zoom adds 3, a pause with the fingers lifted. Zoom moves for as long as a key is
// held, while MouseZoom moves toward a target set by the last wheel step. Positions are
// percentages of the screen.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// A tick counts as 16 ms whatever the real gap, so late ticks slow a gesture down rather than make
// it jump.
constexpr double kTickFactor = 16.0 / 1000.0;

// Zero counts as positive.
int signOf(double v) { return v >= 0 ? 1 : -1; }

// A key list with nothing to hold: both combinations empty or starting with code 0.
bool keyListEmpty(const ImapKeyList& list) {
  for (const ImapKeyCombo& combo : list)
    if (!combo.empty() && combo[0] != 0) return false;
  return true;
}

void releaseFingers(ImapTouchPointer& a, ImapTouchPointer& b) {
  imapReleaseTouchPointer(&a);
  imapReleaseTouchPointer(&b);
}

// One wheel notch is 120: with amplitude 20, a delta of 120 gives 20, -360 gives 60 and 12 gives
// 2, raised to 5. The sign is lost here, so the caller takes the direction from wheelDelta.
double wheelAmplitude(int32_t wheelDelta, double amplitude) {
  return std::clamp(std::fabs(wheelDelta / 120.0) * amplitude, 5.0, 100.0);
}

}  // namespace

// ---- Zoom -------------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlZoom::createRt() { return std::make_unique<ImapRtZoom>(this); }

ImapRtZoom::ImapRtZoom(ImapControlZoom* zoom) : control(zoom) {
  parseExprTerms(zoom->XExpr, xTerms);
  parseExprTerms(zoom->YExpr, yTerms);
  imapRegisterKeyUsers(this, zoom->KeyIn);
  imapRegisterKeyUsers(this, zoom->KeyOut);
  imapRegisterKeyUsers(this, zoom->KeyModifier);
  if (zoom->Override) imapCtx()->hasSchemeZoom = true;
}

ImapRtZoom::~ImapRtZoom() = default;

ImapControl* ImapRtZoom::getControl() { return control; }

// With bit 1 of Tweaks the pinch is centred on the mouse and keeps the configured spans: points
// (40, 50) and (60, 50) with the mouse at (30, 70) become (20, 70) and (40, 70). A reset keeps the
// stored centre, so a pinch that starts over stays in place though the mouse has moved.
void imapZoomPlacePoints(ImapRtZoom* zoom, bool reset) {
  const ImapControlZoom& z = *zoom->control;
  zoom->p1X = z.X1, zoom->p1Y = z.Y1, zoom->p2X = z.X2, zoom->p2Y = z.Y2;
  if (!(z.Tweaks & 1)) return;
  if (!reset) {
    const UiMousePoint& mouse = imapCtx()->lastMousePoint;
    zoom->centerX = mouse.xPercent;
    zoom->centerY = mouse.yPercent;
  }
  const double cx = zoom->centerX, cy = zoom->centerY;
  // Too close to an edge for a centred pinch: the configured points.
  if (!(cx > 5 && cx < 95 && cy > 5 && cy < 95)) return;
  const double hx = std::fabs(z.X1 - z.X2) / 2, hy = std::fabs(z.Y1 - z.Y2) / 2;
  zoom->p1X = cx - hx, zoom->p1Y = cy - hy, zoom->p2X = cx + hx, zoom->p2Y = cy + hy;
  // A span that leaves the screen is replaced by a fixed one of 20 at that edge: centre 8 with
  // half span 10 gives 5 to 25, not -2 to 18.
  if (zoom->p1X < 0) {
    zoom->p1X = 5, zoom->p2X = 25;
  } else if (zoom->p2X > 100) {
    zoom->p1X = 75, zoom->p2X = 95;
  } else if (zoom->p1Y < 0) {
    zoom->p1Y = 5, zoom->p2Y = 25;
  } else if (zoom->p2Y > 100) {
    zoom->p1Y = 75, zoom->p2Y = 95;
  }
}

// Serves for the first touch and for later moves; the single flush sends both fingers in one
// frame.
void ImapRtZoom::pressBoth() {
  imapMoveTouchPointer(&finger1, float(p1X), float(p1Y), false);
  imapMoveTouchPointer(&finger2, float(p2X), float(p2Y), false);
  imapFlushTouchFrame();
}

void ImapRtZoom::releaseBoth() {
  releaseFingers(finger1, finger2);
  imapFlushTouchFrame();
}

// The event's own key is ignored: the lists as held now decide, and an empty KeyModifier asks for
// nothing. Further key events during a pinch change nothing until it ends.
void ImapRtZoom::onKeyEvent(uint32_t, uint32_t, uint16_t) {
  const bool in = imapIsKeyListPressed(control->KeyIn);
  const bool out = imapIsKeyListPressed(control->KeyOut);
  const bool mod = imapIsKeyListPressed(control->KeyModifier);
  if ((!keyListEmpty(control->KeyModifier) && !mod) || (!in && !out)) {
    // A release during the exclusive wait does not cancel the wait.
    if (state == 1 || state == 3) {
      state = 0;
      releaseBoth();
    }
    return;
  }
  if (state != 0) return;
  state = 1;
  // Placed before any exclusive wait, so the centre is where the mouse was at the key press.
  imapZoomPlacePoints(this, false);
  if (control->Exclusive) {
    imapExclusiveBegin(this);
    state = 2;
    return;
  }
  pressBoth();
}

void ImapRtZoom::onTimerEvent(int64_t now) {
  if (state == 0) return;
  if (state == 2) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    pressBoth();
    state = 1;
    return;
  }
  timestamp = now;
  const bool in = imapIsKeyListPressed(control->KeyIn);
  const bool out = imapIsKeyListPressed(control->KeyOut);
  // With both keys held the directions cancel out and the fingers rest where they are.
  if (in == out) return;
  // After the pause the fingers come down at the placed points, and this same tick already moves
  // them.
  if (state == 3) {
    if (now - resetStart <= int64_t(control->ResetDelay) * 1000000) return;
    imapZoomPlacePoints(this, true);
    pressBoth();
    state = 1;
  }
  const ImapControlZoom& z = *control;
  // Mode 1 steps by the configured vector, at constant speed. Otherwise the step follows the
  // current gap: at Speed 1 a gap of 20 moves each finger by 0.32, a gap of 40 by 0.64.
  const double dx = z.Mode == 1 ? z.X2 - z.X1 : p2X - p1X;
  const double dy = z.Mode == 1 ? z.Y2 - z.Y1 : p2Y - p1Y;
  if (out) {
    const double ax = std::fabs(dx), ay = std::fabs(dy);
    // An axis without any gap is left out, or a level pinch, whose dy is 0, would stop at once.
    if ((ax > 0 && ax < z.MinDistance) || (ay > 0 && ay < z.MinDistance)) {
      state = 3;
      resetStart = now;
      releaseBoth();
      return;
    }
  }
  const double s = (in ? 1 : -1) * z.Speed * kTickFactor;
  const double sx = s * dx, sy = s * dy;
  if (z.Mode != 0) {
    // The restart comes once the gap would fall below half the configured one: with X1 40 and X2
    // 60, a gap of 10.2 and sx of -0.32 leave 9.56, under 10. The fingers are lifted first, since
    // dragging them back would undo the zoom.
    const double d = p2X - p1X, e = p2Y - p1Y;
    // The fingers would pass each other: start again from the placed points.
    if (signOf(2 * sx + d - (z.X2 - z.X1) * 0.5) != signOf(d) || signOf(2 * sy + e - (z.Y2 - z.Y1) * 0.5) != signOf(e)) {
      releaseBoth();
      imapZoomPlacePoints(this, true);
      pressBoth();
    }
  }
  // With bit 2 of Tweaks finger 1 stays put and only finger 2 moves, so the gap changes half as
  // fast.
  if (!(z.Tweaks & 2)) {
    p1X -= sx;
    p1Y -= sy;
  }
  p2X += sx;
  p2Y += sy;
  pressBoth();
}

void ImapRtZoom::abort() {
  releaseFingers(finger1, finger2);
  state = 0;
}

// ---- MouseZoom --------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlMouseZoom::createRt() { return std::make_unique<ImapRtMouseZoom>(this); }

ImapRtMouseZoom::ImapRtMouseZoom(ImapControlMouseZoom* zoom)
    : control(zoom), startP1X(zoom->X1), startP1Y(zoom->Y1), startP2X(zoom->X2), startP2Y(zoom->Y2) {
  parseExprTerms(zoom->XExpr, xTerms);
  parseExprTerms(zoom->YExpr, yTerms);
  imapRegisterKeyUsers(this, zoom->KeyModifier);
  if (zoom->Override) imapCtx()->hasSchemeMouseZoom = true;
}

ImapRtMouseZoom::~ImapRtMouseZoom() = default;

ImapControl* ImapRtMouseZoom::getControl() { return control; }

void ImapRtMouseZoom::pressBoth() {
  imapMoveTouchPointer(&finger1, float(f1X), float(f1Y), false);
  imapMoveTouchPointer(&finger2, float(f2X), float(f2Y), false);
  imapFlushTouchFrame();
}

// The Scroll runtime ignores the wheel while mouseZoomActive is set, so every way out of the pinch
// has to clear it, abort included.
void ImapRtMouseZoom::end() {
  wheelDirection = 0;
  state = 0;
  releaseFingers(finger1, finger2);
  imapFlushTouchFrame();
  imapCtx()->mouseZoomActive = false;
}

void ImapRtMouseZoom::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) {
  ImapContext& c = *imapCtx();
  if (type != MouseWheel || !c.leftButtonTouch) return;
  double amplitude = wheelAmplitude(wheelDelta, control->Amplitude);
  if (state == 1) {
    // A wheel step during a pinch carries on from where the fingers are now, without lifting them.
    startP1X = f1X, startP1Y = f1Y, startP2X = f2X, startP2Y = f2Y;
  } else if (state == 0) {
    const double ux = control->X1 - control->X2, uy = control->Y1 - control->Y2;
    const double len = std::hypot(ux, uy);
    // Coinciding points give no direction (0 / 0): no gesture rather than fingers at no position.
    if (!(len > 0)) {
      if (!warnedNoDirection && imapIsKeyListPressed(control->KeyModifier)) {
        XLOGF_W("MouseZoom: points ({}, {}) and ({}, {}) give no direction, the pinch does not start", control->X1,
                control->Y1, control->X2, control->Y2);
        warnedNoDirection = true;
      }
      return;
    }
    dirX = ux / len;
    dirY = uy / len;
    // Opening starts closer in. With amplitude 20, a level direction and the mouse at 50, a notch
    // up starts at 60 and 40 and takes finger 1 to 65; a notch down starts at 70 and 30 and takes
    // it to 60.
    if (wheelDelta > 0) amplitude /= 2;
    const UiMousePoint& m = point ? *point : c.lastMousePoint;
    const double mx = m.xPercent, my = m.yPercent;
    startP1X = std::clamp(mx + dirX * amplitude, 5.0, 95.0);
    startP2X = std::clamp(mx - dirX * amplitude, 5.0, 95.0);
    startP1Y = std::clamp(my + dirY * amplitude, 5.0, 95.0);
    startP2Y = std::clamp(my - dirY * amplitude, 5.0, 95.0);
  }
  const double vx = startP1X - startP2X, vy = startP1Y - startP2Y;
  const double len = std::hypot(vx, vy);
  // Fingers on one point keep the last direction.
  if (len > 0) {
    // Taken again from the real start points, because the clamping above may have turned the line
    // between them.
    dirX = vx / len;
    dirY = vy / len;
  }
  const double half = amplitude / 2;
  const double sign = wheelDelta >= 1 ? 1 : -1;
  // Only finger 1 has a target; finger 2 mirrors its steps.
  targetX = startP1X + sign * dirX * half;
  targetY = startP1Y + sign * dirY * half;
  const bool held = imapIsKeyListPressed(control->KeyModifier);
  if (!held && state == 1) {
    end();
    return;
  }
  if (held && state == 0) {
    f1X = startP1X, f1Y = startP1Y, f2X = startP2X, f2Y = startP2Y;
    state = 1;
    if (control->Exclusive) {
      imapExclusiveBegin(this);
      state = 2;
    } else {
      pressBoth();
      c.mouseZoomActive = true;
    }
  }
  wheelDirection = wheelDelta < 1 ? 2 : 1;
}

void ImapRtMouseZoom::onTimerEvent(int64_t now) {
  if (state == 0) return;
  if (state == 2) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    pressBoth();
    imapCtx()->mouseZoomActive = true;
    state = 1;
    return;
  }
  timestamp = now;
  const double dX = targetX - f1X, dY = targetY - f1Y;
  const double len = std::hypot(dX, dY);
  // The modifier is read on each tick, so letting it go ends the pinch at the next one. The length
  // test also keeps the division below away from 0.
  if (len < 0.01 || !imapIsKeyListPressed(control->KeyModifier)) {
    end();
    return;
  }
  const double stepX = dX / len * control->Speed * kTickFactor, stepY = dY / len * control->Speed * kTickFactor;
  // An axis is done when its step would pass the target or the fingers are less than 5 apart on
  // it. Both must be done, since in a level pinch the y axis is done from the start.
  const bool doneY = std::fabs(stepY) > std::fabs(dY) || std::fabs(f1Y - f2Y) < 5;
  const bool doneX = std::fabs(stepX) > std::fabs(dX) || std::fabs(f1X - f2X) < 5;
  if (doneX && doneY) {
    end();
    return;
  }
  f1X += stepX;
  f1Y += stepY;
  if (!(control->Tweaks & 2)) {
    f2X -= stepX;
    f2Y -= stepY;
  }
  pressBoth();
}

void ImapRtMouseZoom::abort() {
  releaseFingers(finger1, finger2);
  state = 0;
  wheelDirection = 0;
  imapCtx()->mouseZoomActive = false;
}
