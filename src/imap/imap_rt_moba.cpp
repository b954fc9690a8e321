// The MOBA runtimes: the movement pad that the right mouse button drives, and the skill buttons with
// their aim arithmetic, cast and cancel.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Drives one finger for the movement pad and one for each skill button. Input handlers mostly set
// a target and a state, and the timer handlers move the finger toward the target tick by tick. The
// pad turns the mouse's direction from the hero into a point around its centre. A skill is
// activated, pressed and aimed, then either lifted at the aim or dragged to its cancel point,
// where a queued skill can take over. The context holds the active pad and the active skill,
// through which a new skill finds the one to replace and a cast asks the pad to stop.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// Turns a speed in percent per second into one 16 ms tick: 100 becomes 1.6 percent.
constexpr double kTickFactor = 16.0 / 1000.0;
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

// ---- MOBA D-pad -------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlMOBADpad::createRt() { return std::make_unique<ImapRtMOBADpad>(this); }

ImapRtMOBADpad::ImapRtMOBADpad(ImapControlMOBADpad* pad)
    : centerX(pad->X), centerY(pad->Y), originX(pad->OriginX), originY(pad->OriginY), control(pad) {
  parseExprTerms(pad->XExpr, xTerms);
  parseExprTerms(pad->YExpr, yTerms);
  parseExprTerms(pad->OriginXExpr, originXTerms);
  parseExprTerms(pad->OriginYExpr, originYTerms);
  keyEventsOnlyForOwnKeys = true;
  // The pad starts by mouse, so the cancel keys are the only ones it registers.
  imapRegisterKeyUsers(this, pad->KeyCancel);
}

ImapRtMOBADpad::~ImapRtMOBADpad() {
  ImapContext& c = *imapCtx();
  // Another pad may have become the active one meanwhile, so the pointer is cleared only when it
  // is this pad's.
  if (c.mobaActiveDpad == this) c.mobaActiveDpad = nullptr;
}

ImapControl* ImapRtMOBADpad::getControl() { return control; }

bool imapMobaDpadPositions(ImapRt* rt) {
  auto* pad = dynamic_cast<ImapRtMOBADpad*>(rt);
  if (!pad) return false;
  ImapControlMOBADpad& c = *pad->control;
  pad->centerX = imapEvalPositionTerms(c.X, pad->xTerms, "X");
  pad->centerY = imapEvalPositionTerms(c.Y, pad->yTerms, "Y");
  pad->originX = imapEvalPositionTerms(c.OriginX, pad->originXTerms, "X");
  pad->originY = imapEvalPositionTerms(c.OriginY, pad->originYTerms, "Y");
  imapAddKeyPartners(c.KeyCancel);
  return true;
}

void ImapRtMOBADpad::aim(double x, double y) {
  const double bx = x - originX, by = y - originY;
  const double d = std::hypot(bx, by);
  // A click on the hero gives no direction: the joystick stays at its centre.
  if (!(d > 0)) {
    targetX = centerX;
    targetY = centerY;
    return;
  }
  // Only the direction of the mouse counts, not its distance. With centerX 20, XRadius 10 and the
  // mouse 30 right and 40 below the hero, d is 50 and targetX is 26. The y offset is 8 times the
  // aspect ratio.
  targetX = centerX + control->XRadius * bx / d;
  targetY = centerY + control->XRadius * imapAspectRatio() * by / d;
}

void ImapRtMOBADpad::rButtonDown(double x, double y) {
  aim(x, y);
  // The walk is estimated from the distance in percent and CharSpeed in percent per second: 30 at
  // a speed of 20 lasts 1500 ms.
  const double distance = std::hypot(x - originX, y - originY);
  // A hero without a walking speed arrives at once.
  const int64_t duration = control->CharSpeed > 0 ? int64_t(distance * 1000 / control->CharSpeed) : 0;
  XLOGF_D("MOBA: Got Dpad expiry duration of {} ms", duration);
  const int64_t now = imapNowNs();
  walkEnd = now + duration * kNsPerMs;
  lastPress = now;
}

void ImapRtMOBADpad::releaseTouch() {
  imapReleaseTouchPointer(&finger);
  imapFlushTouchFrame();
  state = Idle;
  ImapContext& c = *imapCtx();
  if (c.mobaActiveDpad == this) c.mobaActiveDpad = nullptr;
}

void ImapRtMOBADpad::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t) {
  if (!point) return;
  ImapContext& c = *imapCtx();
  const double x = point->xPercent, y = point->yPercent;
  const bool rightHeld = c.mouseButtons[2];
  switch (state) {
    case Idle:
      if (type != MouseRButtonDown) return;
      curX = centerX;
      curY = centerY;
      stopRequest = false;
      c.mobaActiveDpad = this;
      if (control->Exclusive) {
        imapExclusiveBegin(this);
        state = ExclusiveWait;
        // The click is kept because aiming and walk timing start only when the timer sees the
        // exclusive wait end.
        clickX = x;
        clickY = y;
        return;
      }
      // The touch begins at the centre and the timer drags it outward, so the guest sees the stick
      // being pulled.
      imapMoveTouchPointer(&finger, float(centerX), float(centerY), false);
      imapFlushTouchFrame();
      rButtonDown(x, y);
      state = Moving;
      return;
    case Moving:
    case AtTarget:
      if (type == MouseRButtonUp) {
        // Both conditions must hold for a click. With a clickGap of 200, a press of 150 ms during
        // a longer walk leaves the lift to the timer, while a press of 300 ms lifts at once.
        const int64_t now = imapNowNs();
        // A click: the hero walks on, the joystick stays until the walk ends.
        if (now - lastPress <= int64_t(clickGap) * kNsPerMs && now <= walkEnd)
          releasePending = true;
        else
          releaseTouch();
      } else if (type == MouseRButtonDown) {
        rButtonDown(x, y);
        // A new press starts a new walk, so the end of the old one must no longer lift the finger.
        releasePending = false;
        state = Moving;
      } else if (type == MouseMove && rightHeld) {
        aim(x, y);
        // While Moving, the timer picks up the new target by itself. At the target it no longer
        // moves the finger, so the drag is sent from here.
        if (state == AtTarget) {
          imapMoveTouchPointer(&finger, float(targetX), float(targetY), false);
          imapFlushTouchFrame();
        }
      }
      return;
    default:
      return;
  }
}

void ImapRtMOBADpad::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  const ImapKeyList& cancel = control->KeyCancel;
  if (!imapComboMatchesKey(cancel[0], int32_t(key), int32_t(action)) &&
      !imapComboMatchesKey(cancel[1], int32_t(key), int32_t(action)))
    return;
  // The event must match a cancel combination, and the list must also be held at this moment.
  if (!imapIsKeyListPressed(cancel)) return;
  releaseTouch();
}

void ImapRtMOBADpad::onTimerEvent(int64_t now) {
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    imapMoveTouchPointer(&finger, float(curX), float(curY), false);
    imapFlushTouchFrame();
    rButtonDown(clickX, clickY);
    state = Moving;
    return;
  }
  if (state != Idle) timestamp = now;
  // A stop request from a skill works only on a joystick kept down after a click. One whose button
  // is still held goes on.
  if (releasePending && (stopRequest || now > walkEnd)) {
    releasePending = false;
    // The cancel key lifts the finger without clearing releasePending, so the leftover flag is
    // dropped here with no second release.
    if (state == Idle) return;
    XLOG_D("MOBA: Timer Expired...releasing TP");
    imapReleaseTouchPointer(&finger);
    imapFlushTouchFrame();
    state = Idle;
    return;
  }
  if (state != Moving) return;
  const double dx = targetX - curX, dy = targetY - curY;
  const double distance = std::hypot(dx, dy);
  // The threshold also keeps the division by distance below away from zero.
  if (distance < 0.01) {
    state = AtTarget;
    return;
  }
  const double speed = control->DpadSpeed * kTickFactor;
  const double sx = dx / distance * speed, sy = dy / distance * speed;
  // Both axes scale by speed / distance, so they overshoot together, except that an axis with no
  // distance left never does. That is why one axis is enough. At a speed of 1.6, a target (3, 4)
  // away takes a step of (0.96, 1.28), and one (0.6, 0.8) away is reached.
  const bool reached = std::fabs(sx) > std::fabs(dx) || std::fabs(sy) > std::fabs(dy);
  if (reached) {
    curX = targetX;
    curY = targetY;
  } else {
    curX += sx;
    curY += sy;
  }
  // Without a free slot the pad moves on unseen; a later step tries again.
  imapMoveTouchPointer(&finger, float(curX), float(curY), false);
  imapFlushTouchFrame();
  if (reached) state = AtTarget;
}

void ImapRtMOBADpad::abort() {
  imapReleaseTouchPointer(&finger);
  state = Idle;
  // Without this the timer could still act on a walk that was aborted.
  releasePending = false;
}

// ---- MOBA skill support -----------------------------------------------------------------------------------

void imapSetMobaActiveSkill(ImapRtMOBASkill* skill) {
  ImapContext& c = *imapCtx();
  // The left button serves the active skill, so it touches the guest only while there is none.
  c.leftButtonTouch = skill == nullptr;
  c.mobaActiveSkill = skill;
}

// Resets the skill alone and leaves the context's active skill to the caller, which either clears
// it or sets the successor.
void imapMobaSkillReset(ImapRtMOBASkill* skill) {
  imapReleaseTouchPointer(&skill->finger);
  imapFlushTouchFrame();
  skill->state = ImapRtMOBASkill::Idle;
  // Whoever wants to start the queued skill must read it before this call.
  skill->nextSkill = nullptr;
  skill->deadZone = false;
  // Marks the stick as at rest, so that its next deflection counts as a new start.
  if (skill->stickCode >= 1 && skill->stickCode <= 8) imapCtx()->stickAtRest[skill->stickCode] = true;
}

// Gives the finger position in percent for a mouse position in window pixels. The button's centre
// is the answer whenever no direction can be found. With clamp, an aim inside the dead zone is
// pushed out to its edge.
void imapMobaSkillAim(ImapRtMOBASkill* skill, int32_t mx, int32_t my, double& x, double& y, bool clamp) {
  const ImapContext& c = *imapCtx();
  const ImapControlMOBASkill& s = *skill->control;
  const double W = c.glWindowWidth, H = c.glWindowHeight;
  x = skill->centerX;
  y = skill->centerY;
  // Before the first geometry update there is no window to measure the mouse in.
  if (W <= 0 || H <= 0) {
    if (!skill->warnedNoWindow) XLOG_W("MOBA: no render window size yet, the skill aims at its button");
    skill->warnedNoWindow = true;
    return;
  }
  const double dx = mx - skill->originX / 100 * W, dy = my - skill->originY / 100 * H;
  if (!s.ExtraData.empty()) {
    // A recorded map works on percent offsets on both sides and replaces the arithmetic below,
    // including minimum swipe and dead zone.
    const auto [u, v] = skill->aimMap(dx * 100 / W, dy * 100 / H);
    x = u + skill->centerX;
    y = v + skill->centerY;
    return;
  }
  const double length = std::hypot(dx, dy);
  // Example: with XRadius 10 and W 1000, a mouse 200 pixels right of the hero gives bx 40, or 4
  // percent. At half the window width it gives 10 percent, the full XRadius.
  double bx = 2 * s.XRadius * dx / 100, by = 2 * s.XRadius * dy / 100;
  const double minSwipe = s.MinSwipeRadius / 100 * W;
  // Shortly after the press, a swipe shorter than MinSwipeRadius is stretched to that length in
  // the same direction. A radius of 5 with W 1000 turns 40 pixels into 50.
  if (imapNowNs() - skill->activationTime < int64_t(s.MinSkillHoldTime) * kNsPerMs &&
      minSwipe * minSwipe > bx * bx + by * by) {
    // The mouse on the hero gives no direction to stretch.
    if (!(length > 0)) return;
    bx = dx * minSwipe / length;
    by = dy * minSwipe / length;
  }
  double xp = bx * 100 / W, ratio = s.YAxisRatio;
  if (c.isBrawlStars) {
    // Widens the sideways aim above the hero and narrows it below. With r 200, bx 40 and by -40,
    // the result is 200 * 40 / 160 = 50 pixels instead of 40.
    const double r = 2 * W * s.XRadius / 100;
    if (r + by != 0) {
      xp = r * bx / (r + by) * 100 / W;
    } else if (!skill->warnedNoCorrection) {
      XLOG_W("MOBA: the aim correction divides by zero and is left out");
      skill->warnedNoCorrection = true;
    }
    if (s.YAxisRatio != 0) ratio = (1 - dy / W) * s.YAxisRatio;
  }
  if (s.YAxisRatio == 0) ratio = double(int64_t(W) / int64_t(H));
  double yp = ratio * by * 100 / H;
  const double deadZoneRadius = s.DeadZoneRadius / 100 * W;
  if (clamp && deadZoneRadius * deadZoneRadius > bx * bx + by * by) {
    if (!(length > 0)) return;
    // Tells the timer that this aim is only the edge of the dead zone, so that it can aim again at
    // the real mouse position once the finger gets there.
    skill->deadZone = true;
    xp = dx * deadZoneRadius / length * 100 / W;
    yp = dy * deadZoneRadius / length * 100 / H;
  }
  x = xp + skill->centerX;
  y = yp + skill->centerY;
}

void imapMobaSkillPress(ImapRtMOBASkill& skill) {
  ImapContext& c = *imapCtx();
  // The mouse's own finger is lifted first, so that it is not down together with the skill's.
  if (c.hostMousePointer.slot != -1) {
    imapReleaseTouchPointer(&c.hostMousePointer);
    imapFlushTouchFrame();
  }
  // Without a free slot the finger stays up; the press still counts.
  imapMoveTouchPointer(&skill.finger, float(skill.centerX), float(skill.centerY), false);
  imapFlushTouchFrame();
  skill.activationTime = imapNowNs();
  const uint32_t mode = skill.castMode;
  // Mode 1 aims only while the left button is held. Otherwise the aim keeps its old value, and the
  // timer goes to Holding without using it.
  if (mode == 0 || mode == 2 || (mode == 1 && c.mouseButtons[0])) {
    // A gamepad key in mode 0 starts with the aim on the button, since the mouse position says
    // nothing about the pad's user.
    if (skill.gamepadKey && mode == 0) {
      skill.aimX = skill.centerX;
      skill.aimY = skill.centerY;
    } else {
      imapMobaSkillAim(&skill, c.lastMousePoint.clientX, c.lastMousePoint.clientY, skill.aimX, skill.aimY, true);
    }
    skill.curX = skill.centerX;
    skill.curY = skill.centerY;
  }
  if (skill.state == ImapRtMOBASkill::Idle) skill.state = ImapRtMOBASkill::Aiming;
  // AutoAttack skills measure their waiting time from this moment, so their own presses do not
  // renew it.
  if (!skill.control->AutoAttack) c.mobaSkillTime = skill.activationTime;
  skill.nextSkill = nullptr;
}

namespace {

// The end of a cast or cancel: the skill goes and the left button touches again.
void releaseSkill(ImapRtMOBASkill* skill) {
  imapMobaSkillReset(skill);
  imapSetMobaActiveSkill(nullptr);
}

}  // namespace

void imapMobaSkillReturn(ImapRtMOBASkill* skill) {
  // A cancel point of (-1, -1) means there is none, and the finger lifts where it is.
  if (skill->cancelX == -1 && skill->cancelY == -1) {
    releaseSkill(skill);
    return;
  }
  const double dx = skill->cancelX - skill->cancelPosX, dy = skill->cancelY - skill->cancelPosY;
  const double distance = std::hypot(dx, dy);
  if (distance >= 0.01) {
    // One step per timer tick: a CancelSpeed of 500 moves 8 percent. A step that would overshoot
    // is not sent, and the cancel ends instead.
    const double speed = skill->control->CancelSpeed * kTickFactor;
    const double sx = dx / distance * speed, sy = dy / distance * speed;
    if (std::fabs(sx) <= std::fabs(dx) && std::fabs(sy) <= std::fabs(dy)) {
      skill->cancelPosX += sx;
      skill->cancelPosY += sy;
      imapMoveTouchPointer(&skill->finger, float(skill->cancelPosX), float(skill->cancelPosY), false);
      imapFlushTouchFrame();
      return;
    }
  }
  // Read before releaseSkill, which clears nextSkill.
  ImapRtMOBASkill* next = skill->nextSkill;
  releaseSkill(skill);
  // The queued skill starts only if its key is still held, so a short tap during the drag starts
  // nothing.
  if (next && imapIsKeyListPressed(next->control->KeyActivate)) {
    imapMobaSkillPress(*next);
    imapSetMobaActiveSkill(next);
  }
}

void imapRefreshMobaSkillAim(ImapRtMOBASkill* skill) {
  const UiMousePoint& mouse = imapCtx()->lastMousePoint;
  double x = 0, y = 0;
  imapMobaSkillAim(skill, mouse.clientX, mouse.clientY, x, y, false);
  // The aim is worked out into local variables, so a skill whose finger is up is left unchanged.
  if (skill->finger.slot == -1) return;
  imapSetTouchPoint(skill->finger.slot, float(x), float(y), false);
  // The slot is written directly, so the finger's own record has to be brought in line with it.
  skill->finger.x = float(x);
  skill->finger.y = float(y);
  imapFlushTouchFrame();
}

void imapMobaSkillOnEnableChanged(ImapRt* rt, bool enabled) {
  auto* skill = static_cast<ImapRtMOBASkill*>(rt);
  // Works in any state but Idle, so an exclusive wait or a cancel drag ends too.
  if (enabled || skill->state == ImapRtMOBASkill::Idle) return;
  releaseSkill(skill);
}

bool imapMobaSkillPositions(ImapRt* rt) {
  auto* skill = dynamic_cast<ImapRtMOBASkill*>(rt);
  if (!skill) return false;
  ImapControlMOBASkill& c = *skill->control;
  skill->centerX = imapEvalPositionTerms(c.X, skill->xTerms, "X");
  skill->centerY = imapEvalPositionTerms(c.Y, skill->yTerms, "Y");
  skill->cancelX = imapEvalPositionTerms(c.CancelX, skill->cancelXTerms, "X");
  skill->cancelY = imapEvalPositionTerms(c.CancelY, skill->cancelYTerms, "Y");
  const double oldX = skill->originX, oldY = skill->originY;
  skill->originX = imapEvalPositionTerms(c.OriginX, skill->originXTerms, "X");
  skill->originY = imapEvalPositionTerms(c.OriginY, skill->originYTerms, "Y");
  if (!c.CancelShowOnOverlayExpr.empty()) {
    ImapExprNode* tree = createExprTree(c.CancelShowOnOverlayExpr);
    std::unordered_set<std::string> tags;
    // The expression is evaluated over tag names alone, so the positions are left out.
    for (const auto& [tag, position] : imapCtx()->activeTags) tags.insert(tag);
    if (!evaluateExpr(tree, tags)) c.IsCancelSkillEnabled = false;
    deleteExprTree(tree);
  }
  // When the hero's origin moves, the same mouse position means another direction, so the aim is
  // refreshed without waiting for a mouse event.
  if (skill->originX != oldX || skill->originY != oldY) imapRefreshMobaSkillAim(skill);
  imapAddKeyPartners(c.KeyActivate);
  imapAddKeyPartners(c.KeyCancel);
  imapAddKeyPartners(c.KeyAutocastToggle);
  return true;
}

// ---- MOBA skill -------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlMOBASkill::createRt() { return std::make_unique<ImapRtMOBASkill>(this); }

ImapRtMOBASkill::ImapRtMOBASkill(ImapControlMOBASkill* skill)
    : centerX(skill->X),
      centerY(skill->Y),
      originX(skill->OriginX),
      originY(skill->OriginY),
      cancelX(skill->CancelX),
      cancelY(skill->CancelY),
      control(skill) {
  parseExprTerms(skill->XExpr, xTerms);
  parseExprTerms(skill->YExpr, yTerms);
  parseExprTerms(skill->CancelXExpr, cancelXTerms);
  parseExprTerms(skill->CancelYExpr, cancelYTerms);
  parseExprTerms(skill->OriginXExpr, originXTerms);
  parseExprTerms(skill->OriginYExpr, originYTerms);
  imapStickIndex(skill->GamepadStick, stickCode);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, skill->KeyActivate);
  imapRegisterKeyUsers(this, skill->KeyAutocastToggle);
  imapRegisterKeyUsers(this, skill->KeyCancel);
  onEnableChanged = imapMobaSkillOnEnableChanged;
  updateCastMode();
  if (!skill->ExtraData.empty()) {
    // Malformed data leaves the map empty, which aims at the button itself.
    int32_t rows = 0, columns = 0;
    std::vector<double> rowMax, columnMax;
    readBicubicData(aimMap, skill->ExtraData, rows, columns, rowMax, columnMax);
  }
}

ImapRtMOBASkill::~ImapRtMOBASkill() = default;

ImapControl* ImapRtMOBASkill::getControl() { return control; }

void ImapRtMOBASkill::updateCastMode() {
  const bool advanced = control->AdvancedMode, autocast = control->AutocastEnabled;
  // Mode 0 has both settings, mode 1 just one, mode 2 neither. On release of the key, mode 0
  // finishes the move to the aim before lifting, mode 1 lifts at once, and mode 2 keeps the finger
  // down.
  castMode = advanced && autocast ? 0 : advanced || autocast ? 1 : 2;
}

void ImapRtMOBASkill::activate() {
  ImapContext& c = *imapCtx();
  auto* current = static_cast<ImapRtMOBASkill*>(c.mobaActiveSkill);
  const int64_t now = imapNowNs();
  if (control->AutoAttack) {
    // An automatic attack stays out for its own NoCancelTime after the last press of an ordinary
    // skill.
    if (now - c.mobaSkillTime < int64_t(control->NoCancelTime) * kNsPerMs) return;
    if (current) imapMobaSkillReset(current);
  } else if (current) {
    // The running skill is protected by its own NoCancelTime, not the new skill's, unless it is an
    // automatic attack.
    if (now - current->activationTime < int64_t(current->control->NoCancelTime) * kNsPerMs &&
        !current->control->AutoAttack)
      return;
    const bool cancelFirst = castMode == 0 || castMode == 2 || (castMode == 1 && c.mouseButtons[0]);
    // The running skill is dragged to its cancel point first, and imapMobaSkillReturn presses this
    // one at the end. With NoCancelOnSwitch set, the old finger is lifted at once and this skill
    // is pressed directly.
    if (cancelFirst && control->NoCancelOnSwitch == 0) {
      current->state = Cancelling;
      current->cancelPosX = current->centerX;
      current->cancelPosY = current->centerY;
      current->nextSkill = this;
      return;
    }
    imapMobaSkillReset(current);
  }
  imapMobaSkillPress(*this);
  imapSetMobaActiveSkill(this);
}

void ImapRtMOBASkill::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  const ImapControlMOBASkill& s = *control;
  auto matches = [&](const ImapKeyList& list) {
    return imapComboMatchesKey(list[0], int32_t(key), int32_t(action)) ||
           imapComboMatchesKey(list[1], int32_t(key), int32_t(action));
  };
  if (!matches(s.KeyActivate) && !matches(s.KeyCancel) && !matches(s.KeyAutocastToggle)) return;
  const bool down = action == 1;
  if (down && imapKeyListHasKey(s.KeyAutocastToggle, key)) {
    // The flip is written into the definition: the editor saves what the user switched.
    control->AutocastEnabled = !control->AutocastEnabled;
    updateCastMode();
  }
  // Must follow the toggle above, which computes castMode anew and knows nothing of mode 3.
  if (s.AutoAttack) castMode = 3;
  ImapContext& c = *imapCtx();
  switch (state) {
    case Idle:
    case Casting:
      if (!down || !imapKeyListHasKey(s.KeyActivate, key)) return;
      gamepadKey = key >= kUiKeyGamepadFirst && key < kUiKeyCodeCount;
      if (s.Exclusive) {
        imapExclusiveBegin(this);
        state = ExclusiveWait;
      } else {
        activate();
      }
      return;
    case Aiming:
    case Holding:
    case StickAiming:
      if (!down && imapKeyListHasKey(s.KeyActivate, key)) {
        if (castMode == 1 || castMode == 3) {
          releaseSkill(this);
        } else if (castMode == 0) {
          // Casting leaves the lift to the timer, so the finger can still reach the aim. A stick
          // aim is lifted where it is.
          if (state == StickAiming)
            releaseSkill(this);
          else
            state = Casting;
          if (c.mobaActiveDpad && s.StopMOBADpad) static_cast<ImapRtMOBADpad*>(c.mobaActiveDpad)->stopRequest = true;
        }
        gamepadKey = false;
      } else if (down && imapKeyListHasKey(s.KeyCancel, key)) {
        // The cancel key is ignored until NoCancelTime has passed since the press.
        if (imapNowNs() - activationTime > int64_t(s.NoCancelTime) * kNsPerMs) {
          // The cancel drag is computed from the button's centre, not from where the finger is
          // now.
          cancelPosX = centerX;
          cancelPosY = centerY;
          state = Cancelling;
          nextSkill = nullptr;
        }
      } else if (down && imapKeyListHasKey(s.KeyActivate, key)) {
        if (c.mobaActiveSkill && castMode == 2) {
          // A second press in mode 2 restarts the aim. The reset comes first because
          // imapMobaSkillPress enters Aiming only from Idle.
          imapMobaSkillReset(static_cast<ImapRtMOBASkill*>(c.mobaActiveSkill));
          imapMobaSkillPress(*this);
          imapSetMobaActiveSkill(this);
        }
      }
      return;
    default:
      return;
  }
}

void ImapRtMOBASkill::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t) {
  if (!point) return;
  if (state == Aiming) {
    // Only the target changes here. The timer brings the finger to it at the skill's speed.
    imapMobaSkillAim(this, point->clientX, point->clientY, aimX, aimY, false);
    return;
  }
  if (state != Holding) return;
  if (type == MouseUp) {
    releaseSkill(this);
    return;
  }
  // In Holding the finger follows the mouse directly. Mode 1 needs the left button held for that,
  // and mode 3 does not follow at all.
  const bool follows = castMode == 0 || castMode == 2 || (castMode == 1 && imapCtx()->mouseButtons[0]);
  if ((type == MouseMove || type == MouseDown) && follows) {
    double x = 0, y = 0;
    imapMobaSkillAim(this, point->clientX, point->clientY, x, y, false);
    imapMoveTouchPointer(&finger, float(x), float(y), false);
    imapFlushTouchFrame();
  }
}

void ImapRtMOBASkill::onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* analog) {
  if (stickCode < 1 || stickCode > 8 || !analog) return;
  bool left = false;
  if (!imapStickEventTaken(stickCode, pad, left)) return;
  const bool tweak = control->Tweaks & 1;
  // Without the low bit of Tweaks the stick only steers a skill that is already started. With it,
  // a deflection starts one by itself.
  if (state == Idle && !tweak) return;
  ImapContext& c = *imapCtx();
  const float x = left ? analog->leftStickX : analog->rightStickX;
  const float y = left ? analog->leftStickY : analog->rightStickY;
  // A reference into the context, so the change below is seen by other users of the same stick.
  bool& atRest = c.stickAtRest[stickCode];
  if (x != 0 || y != 0) {
    if (atRest && (state == Holding || tweak)) {
      if (tweak) {
        curX = centerX;
        curY = centerY;
        imapMoveTouchPointer(&finger, float(curX), float(curY), false);
        imapFlushTouchFrame();
      }
      // The first deflection only switches to stick aiming with the aim on the button. Later
      // events set the direction.
      atRest = false;
      aimX = centerX;
      aimY = centerY;
      state = StickAiming;
      return;
    }
  } else {
    if (atRest) return;
    // With the tweak, letting the stick go back to rest lifts the finger, as releasing a key
    // would.
    if (tweak) releaseSkill(this);
  }
  if (state != StickAiming) return;
  // With centerX 80, XRadius 10 and x 0.5 the aim is 85. Stick y is subtracted because screen y
  // grows downward, and the clamp keeps the aim on the screen.
  aimX = std::clamp(centerX + x * control->XRadius, 0.0, 100.0);
  aimY = std::clamp(centerY - y * control->XRadius * imapAspectRatio(), 0.0, 100.0);
}

void ImapRtMOBASkill::onTimerEvent(int64_t now) {
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    activate();
    state = Aiming;
    return;
  }
  if (state == Idle) return;
  timestamp = now;
  if (state == Cancelling) {
    imapMobaSkillReturn(this);
    return;
  }
  // Mode 3 never leaves the button: the finger stays at the centre until the key is released.
  if (castMode == 3 || (state != Aiming && state != Casting && state != StickAiming)) return;
  ImapContext& c = *imapCtx();
  if (castMode == 1 && !c.mouseButtons[0]) {
    // Without the left button, mode 1 leaves the finger where it is, and mouse events drag it once
    // the button is down.
    state = Holding;
    return;
  }
  // The finger rests on the button for aimDelay before it starts to move.
  if (now - activationTime < int64_t(aimDelay) * kNsPerMs) return;
  // A cast ends at the aim, for one game only once its shortest cast time has passed.
  auto finishCast = [&] {
    // Returning early leaves the state at Casting, so the next tick tries again.
    if (c.isBrawlStars && now - activationTime < int64_t(control->MinSkillTime) * kNsPerMs) return;
    releaseSkill(this);
  };
  const double dx = aimX - curX, dy = aimY - curY;
  const double distance = std::hypot(dx, dy);
  if (distance < 0.01) {
    if (state == Casting) finishCast();
    else if (state == Aiming) state = Holding;
    return;
  }
  const double speed = control->Speed * kTickFactor;
  const double sx = dx / distance * speed, sy = dy / distance * speed;
  const bool reachedX = std::fabs(sx) > std::fabs(dx), reachedY = std::fabs(sy) > std::fabs(dy);
  curX = reachedX ? aimX : curX + sx;
  curY = reachedY ? aimY : curY + sy;
  imapMoveTouchPointer(&finger, float(curX), float(curY), false);
  imapFlushTouchFrame();
  // An axis with no distance left never counts as reached, so one reached axis is enough to end
  // the move.
  if (!reachedX && !reachedY) return;
  if (state == Casting) {
    finishCast();
  } else if (control->AdvancedMode && deadZone) {
    const UiMousePoint& mouse = c.lastMousePoint;
    // The finger is now at the edge of the dead zone. Aiming again without the clamp lets it go on
    // to the true mouse position.
    imapMobaSkillAim(this, mouse.clientX, mouse.clientY, aimX, aimY, false);
    state = Aiming;
    deadZone = false;
  } else if (state != StickAiming) {
    state = Holding;
  }
}

void ImapRtMOBASkill::abort() {
  if (state == Holding) imapMobaSkillReturn(this);
  imapReleaseTouchPointer(&finger);
}
