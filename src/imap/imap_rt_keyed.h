// Runtime objects of the key-driven controls: the D-pad, rotate, swipe, tap-repeat and state
// controls, and the controls that change how keys travel (send original keys, don't forward keys,
// alias) or only hold a position (callback). Included through imap/imap.h.
#pragma once

#include <cstdint>
#include <deque>

// A virtual joystick: four direction key lists or one gamepad stick drag one finger from near the
// centre toward a point on a circle around it.
class ImapRtDpad : public ImapRt {
 public:
  enum State : uint32_t { Idle = 0, RearmWait = 1, Activating = 2, Moving = 3, AtTarget = 4, ExclusiveWait = 5 };
  // updateActive's answers: go on and compute a target, or stop.
  static constexpr int32_t kGoOn = 0;
  static constexpr int32_t kStop = 42;

  explicit ImapRtDpad(ImapControlDpad* control);
  ~ImapRtDpad() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* state) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;
  // The engage and disengage step of the key and stick handlers: kGoOn or kStop.
  int32_t updateActive(bool engaged);
  // Lifts the finger at once and goes idle.
  void release(int64_t now);

  double centreX = 0, centreY = 0;
  ImapControlDpad* control;
  ImapTouchPointer finger;
  double curX = 0, curY = 0;
  uint32_t state = Idle;
  double targetX = 0, targetY = 0;
  double startOffsetX = 0, startOffsetY = 0;
  int64_t releaseTime = 0;
  int64_t activationTime = 0;
  bool releasePending = false;
  int32_t lastDirX = 0, lastDirY = 0;
  // 0 none; 1..4 left stick of pads 0..3, 5..8 right stick of pads 0..3.
  int32_t stickCode = 0;
  int32_t rePressGapMs = 50;
  int32_t stickRestDelayMs = 100;

 private:
  double radius() const;
};
// The D-pad's enable-changed callback: a disabled D-pad forgets its held keys and lets go.
void imapDpadOnEnableChanged(ImapRt* rt, bool enabled);

// Two-finger rotation: one finger held at the centre, the other circling it while a key is held.
class ImapRtRotate : public ImapRt {
 public:
  enum State : uint32_t { Idle = 0, Activating = 1, Rotating = 2, ExclusiveWait = 3 };

  explicit ImapRtRotate(ImapControlRotate* control);
  ~ImapRtRotate() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;

  double centreX = 0, centreY = 0;
  ImapControlRotate* control;
  ImapTouchPointer circling;
  ImapTouchPointer centreFinger;
  double posX = 0, posY = 0;
  double theta = 0;  // degrees, anticlockwise from the right of the centre
  uint32_t state = Idle;
  int64_t activationTime = 0;

 private:
  bool centreFingerWanted() const;
};

// One finger dragged in a straight line from (X1, Y1) to (X2, Y2).
class ImapRtSwipe : public ImapRt {
 public:
  enum State : uint32_t { Idle = 0, Swiping = 1, SwipingHold = 2, HeldAtEnd = 3, ExclusiveWait = 4 };

  explicit ImapRtSwipe(ImapControlSwipe* control);
  ~ImapRtSwipe() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;

  double startX = 0, startY = 0, endX = 0, endY = 0;
  ImapControlSwipe* control;
  ImapTouchPointer finger;
  double curX = 0, curY = 0;
  uint32_t state = Idle;

 private:
  void lift();
};
// The swipe's enable-changed callback: a disabled swipe forgets its keys and sees them released with
// KeyUpStop in force, so its finger comes up at once.
void imapSwipeOnEnableChanged(ImapRt* rt, bool enabled);
// One tick's step from (curX, curY) toward (targetX, targetY) at `speed` percent per second over
// `intervalMs`; `distance` is what is left before the step.
void swipeStep(double targetX, double targetY, double curX, double curY, double speed, int32_t intervalMs,
               double& stepX, double& stepY, double& distance);

// Taps one point repeatedly: while the key is held, or Count times.
class ImapRtTapRepeat : public ImapRt {
 public:
  enum Phase : int32_t { Up = 0, Down = 1, ExclusiveWait = 2 };

  explicit ImapRtTapRepeat(ImapControlTapRepeat* control);
  ~ImapRtTapRepeat() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;

  double pointX = 0, pointY = 0;
  ImapControlTapRepeat* control;
  ImapTouchPointer finger;
  int32_t phase = Up;
  int32_t tapsLeft = 0;
  int64_t lastChange = 0;
};

// Switches the tag Name with a key, so that the conditions of other controls see it like a detected
// image; with Delay, key events are applied late, in order.
class ImapRtState : public ImapRt {
 public:
  explicit ImapRtState(ImapControlState* control);
  ~ImapRtState() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  ImapControl* getControl() override;
  // Applies one key event, or queues it when it comes from a key event and Delay is set.
  void onUserEvent(uint32_t key, bool fromKeyEvent);

  ImapControlState* control;
  bool toggled = false;
  int64_t lastApplied = 0;
  std::deque<int64_t> queue;  // times of the delayed key events, oldest first
};

// Sends every key event it receives to the guest as well.
class ImapRtSendOriginalKeys : public ImapRt {
 public:
  explicit ImapRtSendOriginalKeys(ImapControlSendOriginalKeys* control);
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  ImapControl* getControl() override;
  ImapControlSendOriginalKeys* control;
};

// Its presence holds back from the guest the keys that no control uses.
class ImapRtDontForwardKeys : public ImapRt {
 public:
  explicit ImapRtDontForwardKeys(ImapControlDontForwardKeys* control);
  ImapControl* getControl() override;
  ImapControlDontForwardKeys* control;
};

// A position that follows its image; touches nothing.
class ImapRtCallback : public ImapRt {
 public:
  explicit ImapRtCallback(ImapControlCallback* control);
  ImapControl* getControl() override;
  double x = 0, y = 0;
  ImapControlCallback* control;
};

// An event of KeyIn is handled again as the same event of KeyOut's first key.
class ImapRtAlias : public ImapRt {
 public:
  explicit ImapRtAlias(ImapControlAlias* control);
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  ImapControl* getControl() override;
  ImapControlAlias* control;
};

// Compiles the control's XExpr and YExpr into the object's terms.
void imapCompileTerms(ImapRt& rt, const ImapControl& control);
// A position from the control's X and Y fields through the object's terms, image by image
// (imapEvalPositionTerms on each axis).
void imapEvalTerms(ImapRt& rt, double& fieldX, double& fieldY, double& x, double& y);

// imapComboMatchesKey of either combination of the list.
bool imapKeyListMatchesKey(const ImapKeyList& list, uint32_t key, uint32_t action);

// The first key of a key list: of the primary combination, else of the alternative; 0 when both are empty.
uint32_t imapFirstKeyOf(const ImapKeyList& list);

// Position rows of the condition update (one per runtime class above that follows images): true when
// the object is of the row's class.
bool imapDpadPositions(ImapRt* rt);
bool imapRotatePositions(ImapRt* rt);
bool imapSwipePositions(ImapRt* rt);
bool imapTapRepeatPositions(ImapRt* rt);
bool imapCallbackPositions(ImapRt* rt);
