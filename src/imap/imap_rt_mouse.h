// Runtime objects of the controls that take the host mouse: Pan (a mouse look that drags a finger
// while the cursor is captured), FreeLook and EdgeScroll (a finger dragged by the captured mouse, by
// keys or from the window edge), LockCursor (keeps the cursor in the render window) and NativeCursor
// (hands the mouse to the guest as a real mouse). Included through imap/imap.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A mouse record with only its client position set (the start record of the raw mouse mode).
inline UiMousePoint imapClientPoint(int32_t x, int32_t y) {
  UiMousePoint p;
  p.clientX = x;
  p.clientY = y;
  return p;
}

class ImapRtPan : public ImapRt {
 public:
  explicit ImapRtPan(ImapControlPan* control);
  ~ImapRtPan() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* state) override;
  void onTimerEvent(int64_t now) override;
  void onActivate(bool active) override;
  void abort() override;
  ImapControl* getControl() override;

  // Enters an active state (1, 3, 7 or 12) and takes the mouse.
  void start(int32_t newState);
  // Leaves the active state for 0, 2, 4, 5 or 6.
  void stop(int32_t newState);

  ImapControlPan* control;
  ImapTouchPointer shootFinger;
  double lastX = 0, lastY = 0;
  double centerX = 0, centerY = 0;
  int32_t centerPixelX = 0, centerPixelY = 0;
  int32_t savedCursorX = 0, savedCursorY = 0;
  double offsetX = 0, offsetY = 0;
  int64_t lastRecenterTime = 0;
  int64_t lookReleaseTime = 0;
  int64_t lastMoveTime = 0;
  int64_t lookPressTime = 0;
  int32_t driftSampleX = 0, driftSampleY = 0;
  int64_t driftSampleTime = 0;
  double lastRawX = 0;
  double lastDeltaY = 0;
  int64_t activationStart = 0;
  int64_t shotEndTime = 0;
  ImapSpline curve;
  double workX = 0, workY = 0, workLButtonX = 0, workLButtonY = 0, workLookAroundX = 0, workLookAroundY = 0;
  bool holdMode = false;
  ImapTouchPointer mainFinger;
  int64_t waitStart = 0;
  bool startedSeen = false;
  uint32_t releaseFlags = 0, releaseData = 0;
  int32_t state = 0;
  int32_t stickIndex = 0;
  std::vector<ImapExprTerm> lButtonXTerms, lButtonYTerms, lookAroundXTerms, lookAroundYTerms;

 private:
  void move(const UiMousePoint& point);
  bool curveMode() const;
};

// The pan's start-condition handler: follows `started` into the waiting or active states.
void panImgDetect(ImapRt* rt);
// The condition update's row of a pan: its six points follow their images, and the look-around and
// shoot points are switched off when their overlay expressions fail. False for any other object.
bool imapPanPositions(ImapRt* rt);

// Knot and value of the horizontal response curve of Free Fire.
inline constexpr int kImapFreeFireKnots = 81;
extern const double kImapFreeFireCurve[kImapFreeFireKnots][2];

class ImapRtLockCursor : public ImapRt {
 public:
  explicit ImapRtLockCursor(ImapControlLockCursor* control);
  ~ImapRtLockCursor() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onActivate(bool active) override;
  void abort() override;
  ImapControl* getControl() override;

  ImapControlLockCursor* control;
  // The relative mouse mode last asked for by the Key.
  bool keyToggle = false;
};

class ImapRtNativeCursor : public ImapRt {
 public:
  explicit ImapRtNativeCursor(ImapControlNativeCursor* control);
  ~ImapRtNativeCursor() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onActivate(bool active) override;
  void abort() override;
  ImapControl* getControl() override;

  ImapControlNativeCursor* control;
  // Steady-clock ns of the last event sent to the guest.
  int64_t lastSent = 0;
  // The relative mode when the object was last aborted, restored on activation.
  bool savedPan = false;
};

// Confines the host cursor to the render window (for Minecraft: captures the mouse and drives the
// guest's pointer); with imapLock held.
void lockCursor(ImapRtLockCursor* rt);
// Frees it again; nothing when it is not locked.
void unlockCursor();

class ImapRtFreeLook : public ImapRt {
 public:
  enum State : uint32_t { Idle = 0, Looking = 1, Recentring = 2, ExclusiveWait = 3 };
  explicit ImapRtFreeLook(ImapControlFreeLook* control);
  ~ImapRtFreeLook() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;

  ImapControlFreeLook* control;
  ImapTouchPointer finger;
  double currentX = 0, currentY = 0;
  uint32_t state = Idle;
  int32_t anchorX = 0, anchorY = 0;
  int32_t savedCursorX = 0, savedCursorY = 0;
  double offsetX = 0, offsetY = 0;
  int64_t recentreTime = 0;
  uint32_t upFlags = 0, upData = 0;
  double startX = 0, startY = 0;

 private:
  void engage();
  void endLook();
  void place(double x, double y);
};

class ImapRtEdgeScroll : public ImapRt {
 public:
  enum State : uint32_t { Idle = 0, Scrolling = 1, ResetWait = 2, Pending = 3, Ending = 4 };
  explicit ImapRtEdgeScroll(ImapControlEdgeScroll* control);
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;

  ImapControlEdgeScroll* control;
  ImapTouchPointer finger;
  double currentX = 0, currentY = 0;
  double startX = 0, startY = 0;
  double aimX = 0, aimY = 0;
  uint32_t state = Idle;
  int64_t edgeTime = 0;
  bool atEdge = false;
  int32_t endSteps = 200;

 private:
  void lift();
  void place(double x, double y);
};

// The condition update's row of a free look: its start point follows its images. False for any other
// runtime object.
bool imapFreeLookPositions(ImapRt* rt);
