// The D-pad runtime: direction keys or a gamepad stick drag one finger like a thumb on an on-screen
// joystick. Positions in percent of the guest screen; the target lies on a circle of XRadius percent
// of the width, made round on screen by the frame buffer's aspect ratio.
#include <algorithm>
#include <cmath>

#include "imap/imap.h"
#include "xpl/xpl.h"

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

bool stickAtRest(int32_t code) { return code > 0 && code <= 8 && imapCtx()->stickAtRest[code]; }

void markStickAtRest(int32_t code, int64_t now) {
  if (code <= 0 || code > 8) return;
  imapCtx()->stickAtRest[code] = true;
  imapCtx()->stickAtRestSince[code] = now;
}

}  // namespace

std::unique_ptr<ImapRt> ImapControlDpad::createRt() { return std::make_unique<ImapRtDpad>(this); }

ImapRtDpad::ImapRtDpad(ImapControlDpad* dpad) : control(dpad) {
  imapCompileTerms(*this, *dpad);
  imapStickIndex(dpad->GamepadStick, stickCode);
  // Triggers and pads past the fourth have no entry in the rest table: such a D-pad has no stick.
  if (stickCode < 0 || stickCode > 8) stickCode = 0;
  for (const ImapKeyList* keys : {&dpad->KeyUp, &dpad->KeyDown, &dpad->KeyLeft, &dpad->KeyRight,
                                  &dpad->KeySpeedModifier1, &dpad->KeySpeedModifier2})
    imapRegisterKeyUsers(this, *keys);
  centreX = dpad->X;
  centreY = dpad->Y;
  onEnableChanged = imapDpadOnEnableChanged;
}

// The finger's slot is not released here: installing a scheme frees the slots of the old objects.
ImapRtDpad::~ImapRtDpad() = default;

ImapControl* ImapRtDpad::getControl() { return control; }

double ImapRtDpad::radius() const {
  if (imapIsKeyListPressed(control->KeySpeedModifier1)) return control->XRadius1;
  if (imapIsKeyListPressed(control->KeySpeedModifier2)) return control->XRadius2;
  return control->XRadius;
}

void ImapRtDpad::release(int64_t now) {
  imapReleaseTouchPointer(&finger);
  imapFlushTouchFrame();
  state = Idle;
  releaseTime = now;
  releasePending = false;
}

int32_t ImapRtDpad::updateActive(bool engaged) {
  const int64_t now = imapNowNs();
  switch (state) {
    case RearmWait:
      if (engaged) return kGoOn;
      state = Idle;
      return kStop;
    case Idle:
      if (!engaged) return kStop;
      if (control->Exclusive) {
        imapAbortOtherRuntimes(this);
        curX = centreX + startOffsetX;
        curY = centreY + startOffsetY;
        activationTime = timestamp = now;
        state = ExclusiveWait;
        return kGoOn;
      }
      if (now - releaseTime > int64_t(rePressGapMs) * kImapNsPerMs) {
        curX = centreX + startOffsetX;
        curY = centreY + startOffsetY;
        activationTime = now;
        // Without a free slot the D-pad engages all the same and tries again on its next placement.
        imapMoveTouchPointer(&finger, float(curX), float(curY), false);
        imapFlushTouchFrame();
        state = control->ActivationTime != 0 ? Activating : Moving;
        return kGoOn;
      }
      state = RearmWait;
      return kGoOn;
    default:
      break;
  }
  // Activating, Moving, AtTarget, ExclusiveWait.
  if (!engaged) {
    if (now >= activationTime + int64_t(control->DpadExpiryTime) * kImapNsPerMs) {
      release(now);
      lastDirX = lastDirY = 0;
    } else {
      releasePending = true;
    }
    return kStop;
  }
  // Engaged again before a pending release came due: the touch stays down for the held key.
  releasePending = false;
  if (state == AtTarget) state = Moving;
  return kGoOn;
}

void ImapRtDpad::onKeyEvent(uint32_t, uint32_t, uint16_t) {
  // While the stick drives the D-pad, keys are ignored.
  if (stickCode != 0 && !stickAtRest(stickCode)) return;
  const int32_t left = imapIsKeyListPressed(control->KeyLeft), right = imapIsKeyListPressed(control->KeyRight);
  const int32_t up = imapIsKeyListPressed(control->KeyUp), down = imapIsKeyListPressed(control->KeyDown);
  const int32_t dx = right - left, dy = down - up;
  startOffsetX = dx * control->DeadzoneRadius;
  startOffsetY = dy * control->DeadzoneRadius;
  if (updateActive(left || right || up || down) == kStop) return;

  if ((control->Tweaks & 2) && (dx != lastDirX || dy != lastDirY)) {
    curX = centreX + startOffsetX;
    curY = centreY + startOffsetY;
    if (dx != 0 && dy == 0) curY -= 0.028;
    if (dy != 0 && dx == 0) curX -= 0.029;
    imapMoveTouchPointer(&finger, float(curX), float(curY), false);
    imapFlushTouchFrame();
  }
  lastDirX = dx;
  lastDirY = dy;

  double offX = dx * radius(), offY = dy * radius() * imapAspectRatio();
  if (dx != 0 && dy != 0) {
    offX /= kSqrt2;
    offY /= kSqrt2;
  }
  targetX = centreX + offX;
  targetY = centreY + offY;
}

void ImapRtDpad::onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* analog) {
  if (stickCode == 0) return;
  bool left = false;
  if (!imapStickEventTaken(stickCode, pad, left)) return;
  const float x = left ? analog->leftStickX : analog->rightStickX;
  const float y = left ? analog->leftStickY : analog->rightStickY;
  const int64_t now = imapNowNs();
  ImapContext& c = *imapCtx();
  bool engaged;
  if (x == 0 && y == 0) {
    engaged = false;
    if (c.stickAtRest[stickCode]) return;
    markStickAtRest(stickCode, now);
  } else {
    engaged = true;
    // A stick that has just come back to rest does not start the D-pad again at once.
    if (state == Idle &&
        (!c.stickAtRest[stickCode] || now - c.stickAtRestSince[stickCode] < int64_t(stickRestDelayMs) * kImapNsPerMs))
      return;
    // The stick drives the D-pad from its first deflection on, so that coming back to rest on the
    // very next event lets go (with the flag still set, that event would end before the release).
    c.stickAtRest[stickCode] = false;
  }
  const double r = radius();
  startOffsetX = x * control->DeadzoneRadius;
  startOffsetY = -y * control->DeadzoneRadius;
  if (updateActive(engaged) == kStop) return;
  targetX = std::clamp(centreX + x * r, 0.0, 100.0);
  targetY = std::clamp(centreY - y * r * imapAspectRatio(), 0.0, 100.0);
}

void ImapRtDpad::onTimerEvent(int64_t now) {
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    // The activation window counts from the engagement, not from the hand-over.
    state = control->ActivationTime != 0 ? Activating : Moving;
    imapExclusiveTake(this);
    imapMoveTouchPointer(&finger, float(curX), float(curY), false);
    imapFlushTouchFrame();
    return;
  }
  if (state == Idle) return;
  timestamp = now;
  if (state == RearmWait) {
    if (now - releaseTime <= int64_t(rePressGapMs) * kImapNsPerMs) return;
    curX = centreX;
    curY = centreY;
    imapMoveTouchPointer(&finger, float(curX), float(curY), false);
    imapFlushTouchFrame();
    if (control->ActivationTime == 0) {
      state = Moving;
    } else {
      activationTime = now;
      state = Activating;
    }
    return;
  }
  if (releasePending && now > activationTime + int64_t(control->DpadExpiryTime) * kImapNsPerMs) {
    release(now);
    return;
  }
  if (state == Activating && now > activationTime + int64_t(control->ActivationTime) * kImapNsPerMs) state = Moving;
  if (state != Activating && state != Moving) return;
  const double speed = state == Activating ? control->ActivationSpeed : control->Speed;

  const double dx = targetX - curX, dy = targetY - curY;
  const double distance = std::sqrt(dx * dx + dy * dy);
  if (distance < 0.01) {
    state = AtTarget;
    return;
  }
  if (speed == 0) return;
  const double stepX = dx / distance * speed * 16 / 1000, stepY = dy / distance * speed * 16 / 1000;
  const bool arrives = std::fabs(stepX) > std::fabs(dx) || std::fabs(stepY) > std::fabs(dy);
  if (arrives) {
    curX = targetX;
    curY = targetY;
  } else {
    const double nudge = (control->Tweaks & 1) ? 0.001 : 0.0;
    curX += stepX + nudge;
    curY += stepY + nudge;
  }
  // The tick's own flush sends every control's step of this tick in one frame.
  imapMoveTouchPointer(&finger, float(curX), float(curY), false);
  if (arrives) state = AtTarget;
}

void ImapRtDpad::abort() {
  markStickAtRest(stickCode, imapNowNs());
  updateActive(false);
}

void imapDpadOnEnableChanged(ImapRt* rt, bool enabled) {
  if (enabled) return;
  auto* dpad = static_cast<ImapRtDpad*>(rt);
  ImapControlDpad* control = dpad->control;
  for (const ImapKeyList* keys : {&control->KeyLeft, &control->KeyRight, &control->KeyUp, &control->KeyDown,
                                  &control->KeySpeedModifier1, &control->KeySpeedModifier2})
    imapForgetKeys(*keys);
  dpad->abort();
  // A disabled control gets no ticks, so a release left pending for DpadExpiryTime would never come:
  // the finger would stay down until the control is enabled again. It goes now.
  if (dpad->releasePending) dpad->release(imapNowNs());
}

bool imapDpadPositions(ImapRt* rt) {
  auto* dpad = dynamic_cast<ImapRtDpad*>(rt);
  if (!dpad) return false;
  imapEvalTerms(*dpad, dpad->control->X, dpad->control->Y, dpad->centreX, dpad->centreY);
  return true;
}
