// The tap-repeat runtime: a key press taps one point again and again, Delay ms down and Delay ms up,
// while the key is held or Count times.
#include "imap/imap.h"
#include "xpl/xpl.h"

namespace {
}  // namespace

// Alternates one finger between down and up at a fixed point: the key event makes the first touch
// and sets tapsLeft, and timer ticks flip phase once Delay ms have passed since lastChange. An
// exclusive control first aborts the other runtimes and waits, and the tick that ends the wait
// makes the first touch. With RepeatUntilKeyUp tapsLeft is only a flag, 1 until the key is
// released; otherwise it counts the touches still to come.
std::unique_ptr<ImapRt> ImapControlTapRepeat::createRt() { return std::make_unique<ImapRtTapRepeat>(this); }

ImapRtTapRepeat::ImapRtTapRepeat(ImapControlTapRepeat* tapRepeat) : control(tapRepeat) {
  imapCompileTerms(*this, *tapRepeat);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, tapRepeat->Key);
  pointX = tapRepeat->X;
  pointY = tapRepeat->Y;
}

ImapRtTapRepeat::~ImapRtTapRepeat() = default;

ImapControl* ImapRtTapRepeat::getControl() { return control; }

void ImapRtTapRepeat::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  if (!imapKeyListMatchesKey(control->Key, key, action)) return;
  // The runtime core flushes after the key event.
  if (imapIsKeyListPressed(control->Key)) {
    if (phase == Down) imapReleaseTouchPointer(&finger);
    // Count 3 leaves 2, as the press itself makes the first tap; the rest follow even when the key
    // is released early.
    tapsLeft = control->RepeatUntilKeyUp ? 1 : control->Count - 1;
    if (control->Exclusive) {
      imapAbortOtherRuntimes(this);
      phase = ExclusiveWait;
      timestamp = imapNowNs();
      return;
    }
    imapMoveTouchPointer(&finger, float(pointX), float(pointY), false);
    phase = Down;
  } else {
    phase = Up;
    imapReleaseTouchPointer(&finger);
    if (control->RepeatUntilKeyUp) tapsLeft = 0;
  }
  lastChange = imapNowNs();
}

void ImapRtTapRepeat::onTimerEvent(int64_t now) {
  if (phase == ExclusiveWait) {
    if (!imapExclusiveWaitOver(this, imapNowNs())) return;
    imapExclusiveTake(this);
    imapMoveTouchPointer(&finger, float(pointX), float(pointY), false);
    imapFlushTouchFrame();
    phase = Down;
    lastChange = now;
    return;
  }
  // A finger that is down passes even with tapsLeft at 0, or the last tap would not be lifted.
  if (phase == Up && tapsLeft <= 0) return;
  if (now - lastChange < int64_t(control->Delay) * kImapNsPerMs) return;
  // The runtime core flushes after the tick.
  if (phase == Down) {
    imapReleaseTouchPointer(&finger);
    phase = Up;
  } else {
    imapMoveTouchPointer(&finger, float(pointX), float(pointY), false);
    if (!control->RepeatUntilKeyUp) --tapsLeft;
    phase = Down;
  }
  lastChange = now;
}

void ImapRtTapRepeat::abort() {
  imapReleaseTouchPointer(&finger);
  phase = Up;
  tapsLeft = 0;
}

bool imapTapRepeatPositions(ImapRt* rt) {
  auto* tapRepeat = dynamic_cast<ImapRtTapRepeat*>(rt);
  if (!tapRepeat) return false;
  // A finger already down stays where it is; the new point counts from the next touch.
  imapEvalTerms(*tapRepeat, tapRepeat->control->X, tapRepeat->control->Y, tapRepeat->pointX, tapRepeat->pointY);
  imapAddKeyPartners(tapRepeat->control->Key);
  return true;
}
