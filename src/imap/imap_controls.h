// Definitions of the key-map control types beyond the tap: the members a scheme file stores for
// each, named after their JSON members. Included through imap/imap.h.
//
// Every class below has a reading constructor (the control's JSON object; errors of the JSON
// access functions propagate and reject the scheme file), a copy constructor, toJson (the base
// members, then the type's own in their file order) and createRt. Types the editor can create
// also have a default constructor holding the values of a new control. One field table per type
// (imap_defs.cpp) drives all three, so a member is named once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Declares the operations every type shares; IMAP_CONTROL_NEW adds the editor's default.
#define IMAP_CONTROL_OPERATIONS(Class)               \
  explicit Class(const boost::json::value& control); \
  Class(const Class&) = default;                     \
  Class& operator=(const Class&) = default;          \
  boost::json::value toJson() const override;        \
  std::unique_ptr<ImapRt> createRt() override
#define IMAP_CONTROL_NEW(Class) \
  Class();                      \
  IMAP_CONTROL_OPERATIONS(Class)

// Repeated taps on one point.
class ImapControlTapRepeat : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlTapRepeat);
  double X = 0, Y = 0;
  ImapKeyList Key;
  int32_t Count = 0;
  int32_t Delay = 0;  // ms between two taps
  bool RepeatUntilKeyUp = false;
};

// One finger moved from (X1, Y1) to (X2, Y2).
class ImapControlSwipe : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlSwipe);
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double Speed = 0;  // percent of the screen per second
  bool Hold = false;
  bool KeyUpStop = false;
  ImapKeyList Key;
};

// Runs a script, one line per element of Commands.
class ImapControlScript : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlScript);
  double X = 0, Y = 0;
  ImapKeyList Key;
  std::vector<std::string> Commands;
};

// A key that switches the image tag Name ("Modifier": while held; "Toggle": each press).
class ImapControlState : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlState);
  double X = 0, Y = 0;
  int32_t Delay = 0;  // ms; when positive, presses and releases are queued this far apart
  ImapKeyList Key;
  std::string Name;
  std::string Model;
};

// A named point; handles no input itself.
class ImapControlCallback : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlCallback);
  double X = 0, Y = 0;
  std::string Id;
  std::string Action;
};

// Every key event that reaches it also goes to the guest as the key's scancode.
class ImapControlSendOriginalKeys : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlSendOriginalKeys);
  std::string Comments;
};

// While installed, keys that no control uses are not sent to the guest.
class ImapControlDontForwardKeys : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlDontForwardKeys);
};

// A key event of KeyIn is handled as one of the first key of KeyOut's primary combination.
class ImapControlAlias : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlAlias);
  ImapKeyList KeyIn;
  ImapKeyList KeyOut;
};

// Locks and unlocks the host cursor.
class ImapControlLockCursor : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlLockCursor);
  ImapKeyList Key;
};

// Switches the guest's native (captured, relative) cursor mode.
class ImapControlNativeCursor : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlNativeCursor);
  bool LockCursorOnRightMouseButtonPressed = false;
  double RelativeNorm = 0;
  ImapKeyList Key;
};

// Built-in only: a key that plays a motion. Never read from a scheme file.
class ImapControlRaw : public ImapControl {
 public:
  ImapControlRaw();
  ImapControlRaw(const ImapControlRaw&) = default;
  ImapControlRaw& operator=(const ImapControlRaw&) = default;
  boost::json::value toJson() const override;
  std::unique_ptr<ImapRt> createRt() override;
  ImapKeyList Key;
};

// A virtual joystick driven by four direction keys or a gamepad stick.
class ImapControlDpad : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlDpad);
  double X = 0, Y = 0;
  ImapKeyList KeyUp, KeyDown, KeyLeft, KeyRight;
  ImapKeyList KeySpeedModifier1, KeySpeedModifier2;
  std::string GamepadStick;
  double XRadius = 0, XRadius1 = 0, XRadius2 = 0;
  double DeadzoneRadius = 0;
  double Speed = 0;
  double ActivationSpeed = 0;
  int32_t ActivationTime = 0;  // ms
  int32_t DpadExpiryTime = 0;  // ms
  int32_t AnalogType = 0;
  std::string DpadTitle;
};

// Tilts the simulated device with four direction keys.
class ImapControlTilt : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlTilt);
  double X = 0, Y = 0;
  double Radius = 0;
  double MaxAngle = 0;  // degrees
  double Speed = 0;     // degrees per second
  bool AutoReset = false;
  ImapKeyList KeyUp, KeyDown, KeyLeft, KeyRight;
};

// A finger moving around a circle.
class ImapControlRotate : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlRotate);
  double X = 0, Y = 0;
  double XRadius = 0;
  double StartingAngle = 0;    // degrees
  int32_t Speed = 0;           // degrees per second
  int32_t ActivationTime = 0;  // ms
  ImapKeyList KeyClock, KeyAntiClock;
};

// Looks around with a finger driven by direction keys, the mouse or a stick.
class ImapControlFreeLook : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlFreeLook);
  double X = 0, Y = 0;
  ImapKeyList Key, KeyUp, KeyDown, KeyLeft, KeyRight;
  double Sensitivity = 0;
  double Speed = 0;
  int32_t DeviceType = 0;  // 0 direction keys, 1 mouse
  int32_t Delay = 0;       // ms
  bool MouseAcceleration = false;
};

// Scrolls the guest's view while the host cursor is near a screen edge.
class ImapControlEdgeScroll : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlEdgeScroll);
  double X = 0, Y = 0;
  double XVelocity = 0, YVelocity = 0;
  double XActiveMargin = 0, YActiveMargin = 0;
  double SpeedUpFactor = 0;
  int32_t ResetDelay = 0;       // ms
  int32_t SpeedUpWaitTime = 0;  // ms
  bool EdgeScrollEnabled = false;
};

// Calibration: walks one finger with the direction keys and logs the points gathered.
class ImapControlGenericSwipe : public ImapControl {
 public:
  IMAP_CONTROL_OPERATIONS(ImapControlGenericSwipe);
  double X = 0, Y = 0;
  ImapKeyList Activate, Deactivate, Left, Right, Up, Down, Diff1, Diff2, Diff3;
};

// Camera driven by the mouse, a look-around key and a gamepad stick.
class ImapControlPan : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlPan);
  double X = 0, Y = 0;
  ImapKeyList KeyStartStop, KeySuspend, KeyLookAround;
  double Sensitivity = 0, SensitivityRatioY = 0;
  double LButtonX = 0, LButtonY = 0;
  double LookAroundX = 0, LookAroundY = 0;
  bool MouseAcceleration = false;
  bool IsLookAroundEnabled = false;
  bool IsShootOnClickEnabled = false;
  std::string GamepadStick;
  double GamepadSensitivity = 0;
  double DeadzoneRadius = 0;  // pixels
  double Left = 0, Right = 0, Top = 0, Bottom = 0;  // re-centre box, pixels
  double Speed = 0;
  int32_t ActivationTimeMs = 0;
  std::string KeyAction;  // one key name
  int32_t WaitAfterShootTime = 0;  // ms; used only when positive
  std::string LButtonXExpr, LButtonYExpr, LButtonXOverlayOffset, LButtonYOverlayOffset;
  std::string LookAroundXExpr, LookAroundYExpr, LookAroundXOverlayOffset, LookAroundYOverlayOffset;
  std::string LookAroundShowOnOverlayExpr, LButtonShowOnOverlayExpr;
};

// Wheel to a vertical stroke.
class ImapControlScroll : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlScroll);
  double X = 0, Y = 0;
  double Speed = 0;
  double Amplitude = 0;
  bool Override = false;
};

// Keys to a pinch.
class ImapControlZoom : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlZoom);
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double Speed = 0;
  double MinDistance = 0;
  int32_t Mode = 0;
  int32_t ResetDelay = 0;  // ms
  bool Override = false;
  ImapKeyList KeyIn, KeyOut, KeyModifier;
};

// Wheel with a modifier to a pinch.
class ImapControlMouseZoom : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlMouseZoom);
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double Speed = 0;
  double Amplitude = 0;
  bool Override = false;
  ImapKeyList KeyModifier;
};

// The movement pad of click-to-move games.
class ImapControlMOBADpad : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlMOBADpad);
  double X = 0, Y = 0;
  double OriginX = 0, OriginY = 0;
  double CancelX = 0, CancelY = 0;
  double XRadius = 0;
  double DpadSpeed = 0;
  double CharSpeed = 0;
  bool IsCancelSkillEnabled = false;
  std::string KeyMove;  // one key name
  ImapKeyList KeyCancel;
  std::string OriginXExpr, OriginYExpr, CancelXExpr, CancelYExpr;
  std::string CancelXOverlayOffset, CancelYOverlayOffset, CancelShowOnOverlayExpr;
};

// One skill button, aimed by dragging from it.
class ImapControlMOBASkill : public ImapControl {
 public:
  IMAP_CONTROL_NEW(ImapControlMOBASkill);
  double X = 0, Y = 0;
  double OriginX = 0, OriginY = 0;
  double CancelX = 0, CancelY = 0;
  double YAxisRatio = 0;
  double XRadius = 0;
  double DeadZoneRadius = 0;
  double Speed = 0, CancelSpeed = 0;
  double MinSwipeRadius = 0;
  int32_t NoCancelOnSwitch = 0;
  int32_t NoCancelTime = 0;      // ms
  int32_t MinSkillTime = 0;      // ms
  int32_t MinSkillHoldTime = 0;  // ms
  bool IsCancelSkillEnabled = false;
  bool AutoAttack = false;
  bool StopMOBADpad = false;
  bool AdvancedMode = false;
  bool AutocastEnabled = false;
  ImapKeyList KeyActivate, KeyAutocastToggle, KeyCancel;
  std::string GamepadStick;
  std::string OriginXExpr, OriginYExpr, CancelXExpr, CancelYExpr;
  std::string CancelXOverlayOffset, CancelYOverlayOffset, CancelShowOnOverlayExpr;
  std::vector<double> ExtraData;  // aim correction grid; empty for none
};

#undef IMAP_CONTROL_NEW
#undef IMAP_CONTROL_OPERATIONS
