// Runtime objects of the click-to-move games: the MOBA movement pad, the skill buttons and the
// recorder of the skills' aim maps. Included through imap/imap.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Records aim-map samples: keys walk a finger held on a skill button, clicks mark where the skill
// lands, and Deactivate logs the samples as an "ExtraData" list.
class ImapRtGenericSwipe : public ImapRt {
 public:
  explicit ImapRtGenericSwipe(ImapControlGenericSwipe* control);
  ~ImapRtGenericSwipe() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  ImapControl* getControl() override;

  bool active = false;
  double step = 0.5;
  double fingerX = 0, fingerY = 0;
  ImapTouchPointer finger;
  // finger x - X, finger y - Y, mouse x - reference x, mouse y - reference y
  std::vector<std::array<double, 4>> samples;
  ImapControlGenericSwipe* control;

 private:
  void placeFinger();
};

// What the recorders of the process share: the clicks since the program started (-1 before the first)
// and the hero's position that the first click set.
struct ImapGenericSwipeHero {
  int32_t clicks = -1;
  double x = 0, y = 0;
};
ImapGenericSwipeHero& imapGenericSwipeHero();

// The movement pad of click-to-move games: a right click holds the game's joystick toward the clicked
// point for as long as the hero needs to walk there; holding the right button steers.
class ImapRtMOBADpad : public ImapRt {
 public:
  enum State : int32_t { Idle = 0, Moving = 1, AtTarget = 2, ExclusiveWait = 3 };

  explicit ImapRtMOBADpad(ImapControlMOBADpad* control);
  ~ImapRtMOBADpad() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;
  // Points the joystick from the hero toward the mouse (percent).
  void aim(double x, double y);
  // Aims and starts a walk to the mouse (percent).
  void rButtonDown(double x, double y);

  double centerX = 0, centerY = 0;
  double originX = 0, originY = 0;
  // Set by a quick-cast skill: a pending release happens at the next tick.
  bool stopRequest = false;
  std::vector<ImapExprTerm> originXTerms, originYTerms;
  ImapControlMOBADpad* control;
  ImapTouchPointer finger;
  double curX = 0, curY = 0;
  int32_t state = Idle;
  double targetX = 0, targetY = 0;
  int64_t walkEnd = 0;
  int64_t lastPress = 0;
  bool releasePending = false;
  double clickX = 0, clickY = 0;
  int32_t clickGap = 200;  // ms: a shorter press is a click

 private:
  void releaseTouch();
};

// The pad's row of the condition update: its centre and origin follow their images.
bool imapMobaDpadPositions(ImapRt* rt);


// One skill button: a key puts a finger on it, the finger is dragged toward the point the mouse (or a
// stick) designates, and letting go casts the skill.
class ImapRtMOBASkill : public ImapRt {
 public:
  enum State : uint32_t {
    Idle = 0,
    Aiming = 1,
    Holding = 2,
    Casting = 3,
    Cancelling = 4,
    ExclusiveWait = 5,
    StickAiming = 6,
  };

  explicit ImapRtMOBASkill(ImapControlMOBASkill* control);
  ~ImapRtMOBASkill() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* state) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;
  // Starts this skill with respect to the current one.
  void activate();
  // 0 quick cast, 1 cast on release (the finger follows the mouse while the left button is held),
  // 2 aim on the key and cast on a left click, 3 auto-attack.
  void updateCastMode();

  double centerX = 0, centerY = 0;
  double originX = 0, originY = 0;
  double cancelX = 0, cancelY = 0;
  ImapControlMOBASkill* control;
  ImapTouchPointer finger;
  double curX = 0, curY = 0;
  // Where the finger is while it glides to the cancel area.
  double cancelPosX = 0, cancelPosY = 0;
  uint32_t state = Idle;
  double aimX = 0, aimY = 0;
  uint32_t castMode = 0;
  int64_t activationTime = 0;
  // The skill to start when this one's cancel completes.
  ImapRtMOBASkill* nextSkill = nullptr;
  // The aim was pushed out to the dead zone.
  bool deadZone = false;
  bool gamepadKey = false;
  int32_t stickCode = 0;
  // The aim map read from ExtraData; empty when there is none or it was malformed.
  ImapBicubicSpline aimMap;
  int32_t aimDelay = 20;  // ms
  std::vector<ImapExprTerm> cancelXTerms, cancelYTerms, originXTerms, originYTerms;
  // Each fault of the aim arithmetic is logged once per object.
  bool warnedNoWindow = false;
  bool warnedNoCorrection = false;
};

// The skill whose cast holds the left button's finger back (none: the left button touches again).
void imapSetMobaActiveSkill(ImapRtMOBASkill* skill);
// Ends a skill's cast: its finger lifts, it goes idle and its stick counts as at rest.
void imapMobaSkillReset(ImapRtMOBASkill* skill);
// The aim point (percent) for the mouse at (mx, my) client pixels of the render window; with clamp a
// mouse inside the dead zone aims at its circle.
void imapMobaSkillAim(ImapRtMOBASkill* skill, int32_t mx, int32_t my, double& x, double& y, bool clamp);
// One tick of a cancelled skill's glide to its cancel area; at the end a queued skill starts.
void imapMobaSkillReturn(ImapRtMOBASkill* skill);
// The press of a skill: its finger down on the button and the aim taken from the mouse.
void imapMobaSkillPress(ImapRtMOBASkill& skill);
// Moves a held skill finger to the aim of the current mouse point after the skill's origin moved.
void imapRefreshMobaSkillAim(ImapRtMOBASkill* skill);
// The skill's enable-changed callback: a skill switched off while casting ends its cast.
void imapMobaSkillOnEnableChanged(ImapRt* rt, bool enabled);
// The skill's row of the condition update.
bool imapMobaSkillPositions(ImapRt* rt);
