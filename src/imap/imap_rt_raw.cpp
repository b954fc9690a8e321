// The Raw runtime (plays a recorded motion of touch frames and accelerometer readings, such as the
// built-in shake) and the Tilt runtime (direction keys tilt the guest device).
#include <algorithm>
#include <cmath>
#include <limits>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Keeps key handling apart from motion: the key handlers mostly record what is wanted, and the
// timer handlers send it. A Raw press stores a start time, and each tick then plays the events
// that have fallen due since. A Tilt key event works out which axes are active, and each tick
// moves their angles one step. Accelerometer readings from both go through sendAcceleration, which
// turns x and y for the device orientation and scales them for the guest.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// An accelerometer value in the guest's unit (g × -1,000,000), truncated; out-of-range values
// saturate and a value that is not a number is 0.
int32_t guestAcceleration(float v) {
  // For example 0.5 becomes -500000. NaN is tested before the clamp because its comparisons are
  // all false: std::clamp would hand it through, and casting it to an integer is undefined.
  const double scaled = double(v * -1000000.0f);
  if (std::isnan(scaled)) return 0;
  return static_cast<int32_t>(std::clamp(scaled, double(std::numeric_limits<int32_t>::min()),
                                         double(std::numeric_limits<int32_t>::max())));
}

void sendAcceleration(float x, float y, float z) {
  imapRotateTilt(x, y);
  imapServices().sendAccelerometerData(guestAcceleration(x), guestAcceleration(y), guestAcceleration(z));
}

}  // namespace

void imapRotateTilt(float& x, float& y) {
  // Each result needs the other axis as it was, so both are copied first. With orientation 1,
  // (0.5, 0) becomes (0, 0.5).
  const float ox = x, oy = y;
  switch (imapCtx()->orientation) {
    case 0: x = -ox, y = -oy; break;
    case 1: x = -oy, y = ox; break;
    case 3: x = oy, y = -ox; break;
    default: break;  // 2: as it is
  }
}

// ---- Raw --------------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlRaw::createRt() { return std::make_unique<ImapRtRaw>(this); }

ImapRtRaw::ImapRtRaw(ImapControlRaw* raw) : control(raw) {
  parseExprTerms(raw->XExpr, xTerms);
  parseExprTerms(raw->YExpr, yTerms);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, raw->Key);
}

ImapRtRaw::~ImapRtRaw() = default;

ImapControl* ImapRtRaw::getControl() { return control; }

void ImapRtRaw::releaseFingers() {
  for (ImapTouchPointer& finger : fingers) imapReleaseTouchPointer(&finger);
}

void ImapRtRaw::onKeyEvent(uint32_t, uint32_t key, uint16_t) {
  if (!imapKeyListHasKey(control->Key, key)) return;
  const bool pressed = imapIsKeyListPressed(control->Key);
  XLOGF_D("Got Raw with Key {}, pressed {}", imapKeyComboToString(control->Key[0]), pressed);
  // A press restarts the playback; a release does not stop it.
  if (!pressed) return;
  startTime = imapNowNs();
  currentEvent = 0;
  state = 1;
}

void ImapRtRaw::onTimerEvent(int64_t now) {
  if (state != 1) return;
  const int64_t elapsed = now - startTime;
  // Event times are milliseconds from the press: time 50 is due once 50,000,000 ns have passed. A
  // late tick plays the whole backlog in list order, so no event is dropped.
  for (; currentEvent < events.size() && events[currentEvent].time * 1000000 <= elapsed; ++currentEvent) {
    const ImapRawEvent& event = events[currentEvent];
    if (event.kind == "Touch") {
      // A Touch event is the full set of fingers, not a change to it, so the previous set is
      // lifted first and an event without points lifts them all.
      releaseFingers();
      const size_t n = std::min<size_t>(event.points.size(), kImapTouchSlots);
      for (size_t k = 0; k < n; ++k) {
        const auto [x, y] = event.points[k];
        fingers[k].slot = imapAllocTouchSlot();
        if (fingers[k].slot == -1) continue;
        imapSetTouchPoint(fingers[k].slot, x, y, false);
        fingers[k].x = x;
        fingers[k].y = y;
        XLOGF_D("Allocated TP[{}] at {}, {}\n", k, x, y);
      }
      imapFlushTouchFrame();
    } else if (event.kind == "Tilt") {
      sendAcceleration(float(event.tilt[0]), float(event.tilt[1]), float(event.tilt[2]));
    }
  }
  if (currentEvent >= events.size()) state = 0;
}

void ImapRtRaw::abort() {
  state = 0;
  releaseFingers();
}

// ---- Tilt -------------------------------------------------------------------------------------------------

std::unique_ptr<ImapRt> ImapControlTilt::createRt() { return std::make_unique<ImapRtTilt>(this); }

ImapRtTilt::ImapRtTilt(ImapControlTilt* tilt) : control(tilt) {
  parseExprTerms(tilt->XExpr, xTerms);
  parseExprTerms(tilt->YExpr, yTerms);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, tilt->KeyUp);
  imapRegisterKeyUsers(this, tilt->KeyDown);
  imapRegisterKeyUsers(this, tilt->KeyLeft);
  imapRegisterKeyUsers(this, tilt->KeyRight);
}

// The guest keeps the last reading it got: a device the scheme leaves tilted would stay so.
ImapRtTilt::~ImapRtTilt() { level(); }

ImapControl* ImapRtTilt::getControl() { return control; }

void ImapRtTilt::level() {
  // A device that is already level gets no extra reading.
  if (angleX == 0 && angleY == 0) return;
  angleX = angleY = 0;
  sendTilt();
}

void ImapRtTilt::sendTilt() {
  constexpr double kRadPerDegree = 3.141592653589793 / 180;
  const float ax = float(angleX * kRadPerDegree), ay = float(angleY * kRadPerDegree);
  // 30 degrees on x alone gives (0.5, 0, 0.866) before the orientation is applied; level gives (0,
  // 0, 1).
  sendAcceleration(std::sin(ax), std::sin(ay), std::cos(ax) * std::cos(ay));
}

void ImapRtTilt::onKeyEvent(uint32_t, uint32_t key, uint16_t) {
  const ImapControlTilt& t = *control;
  if (!imapKeyListHasKey(t.KeyUp, key) && !imapKeyListHasKey(t.KeyDown, key) && !imapKeyListHasKey(t.KeyLeft, key) &&
      !imapKeyListHasKey(t.KeyRight, key))
    return;
  const bool left = imapIsKeyListPressed(t.KeyLeft), right = imapIsKeyListPressed(t.KeyRight);
  const bool up = imapIsKeyListPressed(t.KeyUp), down = imapIsKeyListPressed(t.KeyDown);
  // leftRightActive still describes the time before this event, so this must run before it is
  // updated below. The axis returns to 0 when its single direction ends, by release or because the
  // opposite key joined it.
  if (leftRightActive && left == right && t.AutoReset) {
    angleX = 0;
    sendTilt();
  }
  if (upDownActive && up == down && t.AutoReset) {
    angleY = 0;
    sendTilt();
  }
  leftRightActive = left != right;
  upDownActive = up != down;
  // The first own-key event after an abort just returns the state to Normal and does not claim
  // exclusivity.
  if (state == Aborted) {
    state = Normal;
  } else if (t.Exclusive) {
    imapExclusiveBegin(this);
    state = ExclusiveWait;
  }
}

void ImapRtTilt::onTimerEvent(int64_t now) {
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    state = ExclusiveHeld;
    return;
  }
  if (!leftRightActive && !upDownActive) return;
  const ImapControlTilt& t = *control;
  // One tick counts as 16 ms. With Speed 125 the step is 2 degrees, so with MaxAngle 20 an angle
  // of 19 would reach 21 and is held at 20; copysign does the same at -20.
  auto advance = [&t](double angle, bool negative) {
    const double a = angle + (negative ? -1 : 1) * t.Speed * 16 / 1000;
    return std::fabs(a) < t.MaxAngle ? a : std::copysign(t.MaxAngle, a);
  };
  // An active axis has exactly one of its two keys down, so testing one key gives the direction.
  if (leftRightActive) angleX = advance(angleX, imapIsKeyListPressed(t.KeyLeft));
  if (upDownActive) angleY = advance(angleY, imapIsKeyListPressed(t.KeyDown));
  sendTilt();
}

void ImapRtTilt::abort() {
  leftRightActive = upDownActive = false;
  if (state == ExclusiveHeld || state == ExclusiveWait) state = Aborted;
  // After a takeover the key-ups may never reach this object: level the device now.
  if (control->AutoReset) level();
}
