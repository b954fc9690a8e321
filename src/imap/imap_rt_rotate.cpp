// The rotate runtime: one finger held at a centre and a second circling it, clockwise for KeyClock
// and anticlockwise for KeyAntiClock.
#include <cmath>
#include <numbers>

#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {
}  // namespace

std::unique_ptr<ImapRt> ImapControlRotate::createRt() { return std::make_unique<ImapRtRotate>(this); }

ImapRtRotate::ImapRtRotate(ImapControlRotate* rotate) : control(rotate) {
  imapCompileTerms(*this, *rotate);
  imapRegisterKeyUsers(this, rotate->KeyClock);
  imapRegisterKeyUsers(this, rotate->KeyAntiClock);
  centreX = rotate->X;
  centreY = rotate->Y;
}

ImapRtRotate::~ImapRtRotate() = default;

ImapControl* ImapRtRotate::getControl() { return control; }

bool ImapRtRotate::centreFingerWanted() const { return !(control->Tweaks & 1); }

void ImapRtRotate::onKeyEvent(uint32_t, uint32_t, uint16_t) {
  const bool held = imapIsKeyListPressed(control->KeyClock) || imapIsKeyListPressed(control->KeyAntiClock);
  if (held && state == Idle) {
    theta = control->StartingAngle;
    activationTime = imapNowNs();
    if (control->Exclusive) {
      imapAbortOtherRuntimes(this);
      state = ExclusiveWait;
      timestamp = activationTime;
      return;
    }
    // The runtime core flushes after the key event.
    if (centreFingerWanted()) imapMoveTouchPointer(&centreFinger, float(centreX), float(centreY), false);
    state = Activating;
  } else if (!held && state != Idle) {
    if (centreFingerWanted()) {
      imapReleaseTouchPointer(&centreFinger);
      imapFlushTouchFrame();
    }
    imapReleaseTouchPointer(&circling);
    imapFlushTouchFrame();
    state = Idle;
  }
}

void ImapRtRotate::onTimerEvent(int64_t) {
  const int64_t now = imapNowNs();
  if (state == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    if (centreFingerWanted()) imapMoveTouchPointer(&centreFinger, float(centreX), float(centreY), false);
    state = Activating;
    return;
  }
  if (state == Idle) return;
  timestamp = now;
  if (state == Activating) {
    if (now - activationTime < int64_t(control->ActivationTime) * kImapNsPerMs) return;
    state = Rotating;
  }
  const bool clockwise = imapIsKeyListPressed(control->KeyClock);
  if (clockwise && imapIsKeyListPressed(control->KeyAntiClock)) return;

  // The radius is taken from the render window as it is now, so the circle follows every resize, and
  // is the same number of window pixels on both axes.
  const ImapContext& c = *imapCtx();
  const float angle = float(theta * std::numbers::pi / 180.0);
  if (c.glWindowWidth > 0 && c.glWindowHeight > 0) {
    const double radius = double(c.glWindowWidth) * control->XRadius / 100.0;
    posX = centreX + double(std::cos(angle)) * radius * 100.0 / c.glWindowWidth;
    posY = centreY - double(std::sin(angle)) * radius * 100.0 / c.glWindowHeight;
  } else {
    // No render window yet: a radius of 0.
    posX = centreX;
    posY = centreY;
  }
  // The tick's own flush sends it.
  imapMoveTouchPointer(&circling, float(posX), float(posY), false);
  XLOGF_D("Updated Theta {}, x {}, y {}\n", theta, posX, posY);
  const double step = double(control->Speed) / 1000.0 * 16.0;
  theta += clockwise ? -step : step;
}

void ImapRtRotate::abort() {
  imapReleaseTouchPointer(&centreFinger);
  imapReleaseTouchPointer(&circling);
  state = Idle;
}

bool imapRotatePositions(ImapRt* rt) {
  auto* rotate = dynamic_cast<ImapRtRotate*>(rt);
  if (!rotate) return false;
  imapEvalTerms(*rotate, rotate->control->X, rotate->control->Y, rotate->centreX, rotate->centreY);
  return true;
}
