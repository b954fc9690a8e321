// The field tables of the control types and the constructors and writers they drive.
//
// Rows are in the order the writer puts the members, which is the scheme file's format. Where a
// type's reader keeps a member, its writer writes it too, so a saved control reads back equal:
// members that have no place of their own in the file order follow the type's other members.
#include "imap/imap_fields.h"
#include "imap/imap_key_members.h"

#include <algorithm>
#include <typeindex>
#include <unordered_map>

namespace json = boost::json;
using namespace imap_fields;

namespace imap_fields {

// Shorthand for the flag column, so that the rows below stay on one line each. Rows without it
// name members a file may leave out, and those take the fourth column instead.
constexpr unsigned R = kRequired;
// The new-control and absent columns use it for members that hold one coordinate of an optional
// point, such as LookAroundX. Zero would not serve as the mark there, because it is itself a
// position.
constexpr double kNone = -1.0;  // a point that is not set

// The third column is what setNew gives a control made in the editor, the fourth what the reader
// gives when the file lacks the member. A new TapRepeat has Count 5 and Delay 100, while a file
// that names neither reads as Count 1 and Delay 16. Changing the fourth column therefore changes
// what existing files mean; changing the third affects new controls alone.
template <>
std::span<const Field<ImapControlTapRepeat>> fieldsOf() {
  using C = ImapControlTapRepeat;
  // The array must be static, because the returned span merely points at it and is used after this
  // function has returned. It is built on the first call, which the language makes thread-safe.
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Count", &C::Count, 5, 1},
      {"Delay", &C::Delay, 100, 16},
      {"RepeatUntilKeyUp", &C::RepeatUntilKeyUp, true, true},
      {"Key", &C::Key, "", ""},
  };
  // The array converts to a span that takes its length from the type, so a row can be added
  // without keeping a count in step.
  return rows;
}

// The start and end points are both Required. The optional members have the same value in both
// columns, so a new Swipe and one read from a file with just the two points agree, for example on
// Speed 200.
template <>
std::span<const Field<ImapControlSwipe>> fieldsOf() {
  using C = ImapControlSwipe;
  static const Field<C> rows[] = {
      {"X1", &C::X1, 0, 0, R},
      {"Y1", &C::Y1, 0, 0, R},
      {"X2", &C::X2, 0, 0, R},
      {"Y2", &C::Y2, 0, 0, R},
      {"Speed", &C::Speed, 200, 200},
      {"Hold", &C::Hold, false, false},
      {"KeyUpStop", &C::KeyUpStop, false, false},
      {"Key", &C::Key, "", ""},
  };
  return rows;
}

// Commands is Required along with the position, so its two empty texts are not a licence to leave
// it out of a file. Key may be absent and then reads as empty.
template <>
std::span<const Field<ImapControlScript>> fieldsOf() {
  using C = ImapControlScript;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Key", &C::Key, "", ""},
      {"Commands", &C::Commands, "", "", R},
  };
  return rows;
}

// The types without a default constructor give their absent values in both columns.
template <>
std::span<const Field<ImapControlState>> fieldsOf() {
  using C = ImapControlState;
  // Model is the one text here that does not fall back to empty: a file without it reads as
  // "Modifier".
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Delay", &C::Delay, 0, 0},
      {"Key", &C::Key, "", ""},
      {"Name", &C::Name, "", ""},
      {"Model", &C::Model, "Modifier", "Modifier"},
  };
  return rows;
}

// None of these names starts with "Key", so the unknown-key search below finds nothing to test in
// a Callback, whatever Id and Action hold.
template <>
std::span<const Field<ImapControlCallback>> fieldsOf() {
  using C = ImapControlCallback;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Id", &C::Id, "", ""},
      {"Action", &C::Action, "", ""},
  };
  return rows;
}

// This type has no position rows, and its one text is optional, so a file entry without Comments
// still reads.
template <>
std::span<const Field<ImapControlSendOriginalKeys>> fieldsOf() {
  using C = ImapControlSendOriginalKeys;
  static const Field<C> rows[] = {
      {"Comments", &C::Comments, "", ""},
  };
  return rows;
}

template <>
std::span<const Field<ImapControlDontForwardKeys>> fieldsOf() {
  // The type has no members of its own to read or write. An empty span lets it go through the same
  // row loops as the other types, which then run zero times, so no caller needs a special case.
  return {};
}

// Both keys are optional here. Their names start with "Key", so the unknown-key search tests KeyIn
// first and KeyOut second, and reports the first that fails.
template <>
std::span<const Field<ImapControlAlias>> fieldsOf() {
  using C = ImapControlAlias;
  static const Field<C> rows[] = {
      {"KeyIn", &C::KeyIn, "", ""},
      {"KeyOut", &C::KeyOut, "", ""},
  };
  return rows;
}

template <>
std::span<const Field<ImapControlLockCursor>> fieldsOf() {
  using C = ImapControlLockCursor;
  static const Field<C> rows[] = {
      {"Key", &C::Key, "", ""},
  };
  return rows;
}

template <>
std::span<const Field<ImapControlNativeCursor>> fieldsOf() {
  using C = ImapControlNativeCursor;
  // kAltLast takes the alternative combination of Key away from its primary and puts it after the
  // type's other members. The unknown-key search relies on such a row being an ImapKeyList, so the
  // flag must not be put on a "Key" row of another type.
  static const Field<C> rows[] = {
      {"Key", &C::Key, "", "", kAltLast},
      {"RelativeNorm", &C::RelativeNorm, 1.0, 1.0},
      {"LockCursorOnRightMouseButtonPressed", &C::LockCursorOnRightMouseButtonPressed, false, false},
  };
  return rows;
}

template <>
std::span<const Field<ImapControlRaw>> fieldsOf() {
  using C = ImapControlRaw;
  // No reading constructor is defined for Raw, so the fourth column is there to complete the row;
  // setNew and the writer are what use this table.
  static const Field<C> rows[] = {
      {"Key", &C::Key, "", ""},
  };
  return rows;
}

// A new Dpad comes bound to W, S, A and D with an XRadius of 8. A file that leaves these out gets
// empty keys and a radius of 0, so loading does not bind keys that the scheme did not name.
template <>
std::span<const Field<ImapControlDpad>> fieldsOf() {
  using C = ImapControlDpad;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"KeyUp", &C::KeyUp, "W", ""},
      {"KeyDown", &C::KeyDown, "S", ""},
      {"KeyLeft", &C::KeyLeft, "A", ""},
      {"KeyRight", &C::KeyRight, "D", ""},
      {"KeySpeedModifier1", &C::KeySpeedModifier1, "", ""},
      {"KeySpeedModifier2", &C::KeySpeedModifier2, "", ""},
      {"GamepadStick", &C::GamepadStick, "", ""},
      {"XRadius", &C::XRadius, 8, 0},
      {"XRadius1", &C::XRadius1, 0, 0},
      {"XRadius2", &C::XRadius2, 0, 0},
      {"DeadzoneRadius", &C::DeadzoneRadius, 0, 0},
      {"Speed", &C::Speed, 150, 150},
      {"ActivationSpeed", &C::ActivationSpeed, 0, 0},
      {"ActivationTime", &C::ActivationTime, 50, 50},
      {"DpadExpiryTime", &C::DpadExpiryTime, 0, 0},
      // Has no effect on the runtime; a file's value is not taken over.
      {"AnalogType", &C::AnalogType, 0, 0, kNotRead},
      {"DpadTitle", &C::DpadTitle, "", ""},
  };
  return rows;
}

// The columns differ in more than the keys: a new Tilt has MaxAngle 20 and Speed 90, while a file
// without them reads 45 for both. Copying one column over the other would change either new
// controls or saved schemes.
template <>
std::span<const Field<ImapControlTilt>> fieldsOf() {
  using C = ImapControlTilt;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Radius", &C::Radius, 10, 10},
      {"MaxAngle", &C::MaxAngle, 20, 45},
      {"Speed", &C::Speed, 90, 45},
      {"AutoReset", &C::AutoReset, true, true},
      {"KeyUp", &C::KeyUp, "Up", ""},
      {"KeyDown", &C::KeyDown, "Down", ""},
      {"KeyLeft", &C::KeyLeft, "Left", ""},
      {"KeyRight", &C::KeyRight, "Right", ""},
  };
  return rows;
}

// The default constructor of this type is written out by hand further down, since it sets one
// member that has no row here. The numbers agree in both columns; just the two keys differ, X and
// Z for a new control and empty for a file without them.
template <>
std::span<const Field<ImapControlRotate>> fieldsOf() {
  using C = ImapControlRotate;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"XRadius", &C::XRadius, 6, 6},
      {"StartingAngle", &C::StartingAngle, 90, 90},
      {"Speed", &C::Speed, 60, 60},
      {"ActivationTime", &C::ActivationTime, 100, 100},
      {"KeyClock", &C::KeyClock, "X", ""},
      {"KeyAntiClock", &C::KeyAntiClock, "Z", ""},
  };
  return rows;
}

// Speed starts at 20 in a new control but reads as 100 from a file without it. The five keys
// likewise have bindings in the third column and empty texts in the fourth, whereas Sensitivity
// and Delay agree.
template <>
std::span<const Field<ImapControlFreeLook>> fieldsOf() {
  using C = ImapControlFreeLook;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Key", &C::Key, "V", ""},
      {"KeyUp", &C::KeyUp, "Up", ""},
      {"KeyDown", &C::KeyDown, "Down", ""},
      {"KeyLeft", &C::KeyLeft, "Left", ""},
      {"KeyRight", &C::KeyRight, "Right", ""},
      {"Sensitivity", &C::Sensitivity, 1, 1},
      {"Speed", &C::Speed, 20, 100},
      {"DeviceType", &C::DeviceType, 0, 0},
      {"Delay", &C::Delay, 50, 50},
      {"MouseAcceleration", &C::MouseAcceleration, false, false},
  };
  return rows;
}

// Both columns hold the same values throughout, so a new EdgeScroll equals one read from a file
// that gives just X and Y. Keep the pairs equal when a default changes, or that stops being true.
template <>
std::span<const Field<ImapControlEdgeScroll>> fieldsOf() {
  using C = ImapControlEdgeScroll;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"XVelocity", &C::XVelocity, 100, 100},
      {"YVelocity", &C::YVelocity, 100, 100},
      {"XActiveMargin", &C::XActiveMargin, 3, 3},
      {"YActiveMargin", &C::YActiveMargin, 3, 3},
      {"SpeedUpFactor", &C::SpeedUpFactor, 2, 2},
      {"ResetDelay", &C::ResetDelay, 150, 150},
      {"SpeedUpWaitTime", &C::SpeedUpWaitTime, 200, 200},
      {"EdgeScrollEnabled", &C::EdgeScrollEnabled, true, true},
  };
  return rows;
}

// Only the primary combinations stand beside their names; the alternatives follow all of them.
template <>
std::span<const Field<ImapControlGenericSwipe>> fieldsOf() {
  using C = ImapControlGenericSwipe;
  // The kAltLast flag is on every combination row, which produces that order. The names do not
  // start with "Key", so the unknown-key search passes over them.
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Activate", &C::Activate, "", "", kAltLast},
      {"Deactivate", &C::Deactivate, "", "", kAltLast},
      {"Left", &C::Left, "", "", kAltLast},
      {"Right", &C::Right, "", "", kAltLast},
      {"Up", &C::Up, "", "", kAltLast},
      {"Down", &C::Down, "", "", kAltLast},
      {"Diff1", &C::Diff1, "", "", kAltLast},
      {"Diff2", &C::Diff2, "", "", kAltLast},
      {"Diff3", &C::Diff3, "", "", kAltLast},
  };
  return rows;
}

// A new Pan starts with the re-centre box and wiggle a file without them reads, not with a box of
// zero pixels. "WaitAfterShootTime" is left out while it is -1.
template <>
std::span<const Field<ImapControlPan>> fieldsOf() {
  using C = ImapControlPan;
  // The three sensitivities start at 1 in a new control but read as -1 when a file lacks them,
  // which keeps an absent value distinct from a stored 1. The two Is...Enabled rows name the pair
  // of members that make up their point, LookAroundX/Y and LButtonX/Y. These pairs start at kNone
  // in both columns, in line with the false beside them; a change to one of the two should take
  // the other into account.
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"LookAroundX", &C::LookAroundX, kNone, kNone},
      {"LookAroundY", &C::LookAroundY, kNone, kNone},
      {"LButtonX", &C::LButtonX, kNone, kNone},
      {"LButtonY", &C::LButtonY, kNone, kNone},
      {"Sensitivity", &C::Sensitivity, 1, -1},
      {"SensitivityRatioY", &C::SensitivityRatioY, 1, -1},
      {"GamepadSensitivity", &C::GamepadSensitivity, 1, -1},
      {"IsLookAroundEnabled", &C::IsLookAroundEnabled, false, false, 0, &C::LookAroundX, &C::LookAroundY},
      {"IsShootOnClickEnabled", &C::IsShootOnClickEnabled, false, false, 0, &C::LButtonX, &C::LButtonY},
      {"MouseAcceleration", &C::MouseAcceleration, false, false},
      {"KeyStartStop", &C::KeyStartStop, "F1", ""},
      {"KeySuspend", &C::KeySuspend, "Alt", ""},
      {"KeyLookAround", &C::KeyLookAround, "", ""},
      {"KeyAction", &C::KeyAction, "MouseLButton", "MouseLButton"},
      {"GamepadStick", &C::GamepadStick, "", ""},
      {"LButtonXExpr", &C::LButtonXExpr, "", ""},
      {"LButtonYExpr", &C::LButtonYExpr, "", ""},
      {"LButtonXOverlayOffset", &C::LButtonXOverlayOffset, "", ""},
      {"LButtonYOverlayOffset", &C::LButtonYOverlayOffset, "", ""},
      {"LButtonShowOnOverlayExpr", &C::LButtonShowOnOverlayExpr, "", ""},
      {"LookAroundXExpr", &C::LookAroundXExpr, "", ""},
      {"LookAroundYExpr", &C::LookAroundYExpr, "", ""},
      {"LookAroundXOverlayOffset", &C::LookAroundXOverlayOffset, "", ""},
      {"LookAroundYOverlayOffset", &C::LookAroundYOverlayOffset, "", ""},
      {"LookAroundShowOnOverlayExpr", &C::LookAroundShowOnOverlayExpr, "", ""},
      {"WaitAfterShootTime", &C::WaitAfterShootTime, -1, -1, kOmitAtAbsent},
      // A new control starts these at 0; a file without them reads the runtime's working values.
      {"DeadzoneRadius", &C::DeadzoneRadius, 0, 14},
      {"Left", &C::Left, 0, 250},
      {"Right", &C::Right, 0, 250},
      {"Top", &C::Top, 0, 1000},
      {"Bottom", &C::Bottom, 0, 1000},
      {"Speed", &C::Speed, 0, 10},
      {"ActivationTimeMs", &C::ActivationTimeMs, 0, 40},
  };
  return rows;
}

// Apart from the position, new and absent values are the same here, so leaving Speed, Amplitude or
// Override out of a file gives the settings of a new control.
template <>
std::span<const Field<ImapControlScroll>> fieldsOf() {
  using C = ImapControlScroll;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"Speed", &C::Speed, 100, 100},
      {"Amplitude", &C::Amplitude, 20, 20},
      {"Override", &C::Override, true, true},
  };
  return rows;
}

// The two points are not Required. A new Zoom has them unset at kNone, but a file without them
// reads 0, which is a real position and not the unset mark. OemPlus and OemMinus likewise belong
// to new controls alone.
template <>
std::span<const Field<ImapControlZoom>> fieldsOf() {
  using C = ImapControlZoom;
  static const Field<C> rows[] = {
      {"X1", &C::X1, kNone, 0},
      {"Y1", &C::Y1, kNone, 0},
      {"X2", &C::X2, kNone, 0},
      {"Y2", &C::Y2, kNone, 0},
      {"Speed", &C::Speed, 1, 1},
      {"MinDistance", &C::MinDistance, 5, 5},
      {"Mode", &C::Mode, 0, 0},
      {"ResetDelay", &C::ResetDelay, 75, 75},
      {"Override", &C::Override, true, true},
      {"KeyIn", &C::KeyIn, "OemPlus", ""},
      {"KeyOut", &C::KeyOut, "OemMinus", ""},
      {"KeyModifier", &C::KeyModifier, "", ""},
  };
  return rows;
}

// Unlike in Zoom, the points are 0 in both columns, so a new MouseZoom does not carry the unset
// mark. There are no Required rows: an entry that gives none of these members still reads, with
// Speed 40 and Amplitude 25.
template <>
std::span<const Field<ImapControlMouseZoom>> fieldsOf() {
  using C = ImapControlMouseZoom;
  static const Field<C> rows[] = {
      {"X1", &C::X1, 0, 0},
      {"Y1", &C::Y1, 0, 0},
      {"X2", &C::X2, 0, 0},
      {"Y2", &C::Y2, 0, 0},
      {"Speed", &C::Speed, 40, 40},
      {"Amplitude", &C::Amplitude, 25, 25},
      {"Override", &C::Override, true, true},
      {"KeyModifier", &C::KeyModifier, "", ""},
  };
  return rows;
}

// The origin is unset in a new control but reads as 50, 50 from a file without it, so the two
// cases must stay apart. The cancel point is unset in both, and IsCancelSkillEnabled names that
// pair as its point.
template <>
std::span<const Field<ImapControlMOBADpad>> fieldsOf() {
  using C = ImapControlMOBADpad;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"OriginX", &C::OriginX, kNone, 50},
      {"OriginY", &C::OriginY, kNone, 50},
      {"CancelX", &C::CancelX, kNone, kNone},
      {"CancelY", &C::CancelY, kNone, kNone},
      {"XRadius", &C::XRadius, 6, 6},
      {"DpadSpeed", &C::DpadSpeed, 120, 120},
      {"CharSpeed", &C::CharSpeed, 10, 10},
      {"IsCancelSkillEnabled", &C::IsCancelSkillEnabled, false, false, 0, &C::CancelX, &C::CancelY},
      {"KeyMove", &C::KeyMove, "MouseRButton", "MouseRButton"},
      {"KeyCancel", &C::KeyCancel, "", ""},
      {"OriginXExpr", &C::OriginXExpr, "", ""},
      {"OriginYExpr", &C::OriginYExpr, "", ""},
      {"CancelXExpr", &C::CancelXExpr, "", ""},
      {"CancelYExpr", &C::CancelYExpr, "", ""},
      {"CancelXOverlayOffset", &C::CancelXOverlayOffset, "", ""},
      {"CancelYOverlayOffset", &C::CancelYOverlayOffset, "", ""},
      {"CancelShowOnOverlayExpr", &C::CancelShowOnOverlayExpr, "", ""},
  };
  return rows;
}

// The origin is 50, 50 in both columns here, in contrast to the MOBA Dpad, where a new control has
// it unset. AutocastEnabled and AdvancedMode are true when absent, so a file has to say false to
// turn them off. NoCancelOnSwitch takes a number, unlike the switches around AutoAttack, which
// take true or false.
template <>
std::span<const Field<ImapControlMOBASkill>> fieldsOf() {
  using C = ImapControlMOBASkill;
  static const Field<C> rows[] = {
      {"X", &C::X, 0, 0, R},
      {"Y", &C::Y, 0, 0, R},
      {"OriginX", &C::OriginX, 50, 50},
      {"OriginY", &C::OriginY, 50, 50},
      {"CancelX", &C::CancelX, kNone, kNone},
      {"CancelY", &C::CancelY, kNone, kNone},
      {"YAxisRatio", &C::YAxisRatio, 0, 0},
      {"XRadius", &C::XRadius, 8, 8},
      {"DeadZoneRadius", &C::DeadZoneRadius, 0, 0},
      {"Speed", &C::Speed, 200, 200},
      {"CancelSpeed", &C::CancelSpeed, 200, 200},
      {"MinSwipeRadius", &C::MinSwipeRadius, 0, 0},
      {"NoCancelOnSwitch", &C::NoCancelOnSwitch, 0, 0},
      {"NoCancelTime", &C::NoCancelTime, 0, 0},
      {"MinSkillTime", &C::MinSkillTime, 0, 0},
      {"MinSkillHoldTime", &C::MinSkillHoldTime, 0, 0},
      {"IsCancelSkillEnabled", &C::IsCancelSkillEnabled, false, false, 0, &C::CancelX, &C::CancelY},
      {"AutoAttack", &C::AutoAttack, false, false},
      {"StopMOBADpad", &C::StopMOBADpad, false, false},
      {"AutocastEnabled", &C::AutocastEnabled, true, true},
      {"AdvancedMode", &C::AdvancedMode, true, true},
      {"KeyActivate", &C::KeyActivate, "", ""},
      {"KeyAutocastToggle", &C::KeyAutocastToggle, "", ""},
      {"KeyCancel", &C::KeyCancel, "", ""},
      {"GamepadStick", &C::GamepadStick, "", ""},
      {"OriginXExpr", &C::OriginXExpr, "", ""},
      {"OriginYExpr", &C::OriginYExpr, "", ""},
      {"CancelXExpr", &C::CancelXExpr, "", ""},
      {"CancelYExpr", &C::CancelYExpr, "", ""},
      {"CancelXOverlayOffset", &C::CancelXOverlayOffset, "", ""},
      {"CancelYOverlayOffset", &C::CancelYOverlayOffset, "", ""},
      {"CancelShowOnOverlayExpr", &C::CancelShowOnOverlayExpr, "", ""},
      {"ExtraData", &C::ExtraData, "", ""},
  };
  return rows;
}

}  // namespace imap_fields

// Reading constructor and writer of a type; the default constructor where the editor makes new ones.
#define IMAP_DEFINE_READ_WRITE(Class)                                               \
  Class::Class(const json::value& control) { read(*this, control); }                        \
  json::value Class::toJson() const { return write(*this); }
// Kept apart from the reading macro because types such as State, Alias and GenericSwipe have no
// default constructor to define. A type whose new control needs more than its table, such as
// Rotate, writes its constructor out instead.
#define IMAP_DEFINE_NEW(Class) \
  Class::Class() { setNew(*this); }

// These expansions have to stay below the tables: read, write and setNew work on a type's rows,
// and an explicit specialization must be declared before its first use would instantiate the
// template. A new control type needs its table above, its line or lines here and an entry in the
// map of imapUnknownKeyMember.
IMAP_DEFINE_NEW(ImapControlTapRepeat)
IMAP_DEFINE_READ_WRITE(ImapControlTapRepeat)
IMAP_DEFINE_NEW(ImapControlSwipe)
IMAP_DEFINE_READ_WRITE(ImapControlSwipe)
IMAP_DEFINE_NEW(ImapControlScript)
IMAP_DEFINE_READ_WRITE(ImapControlScript)
IMAP_DEFINE_READ_WRITE(ImapControlState)
IMAP_DEFINE_READ_WRITE(ImapControlCallback)
IMAP_DEFINE_READ_WRITE(ImapControlSendOriginalKeys)
IMAP_DEFINE_READ_WRITE(ImapControlDontForwardKeys)
IMAP_DEFINE_READ_WRITE(ImapControlAlias)
IMAP_DEFINE_READ_WRITE(ImapControlLockCursor)
IMAP_DEFINE_READ_WRITE(ImapControlNativeCursor)
IMAP_DEFINE_NEW(ImapControlDpad)
IMAP_DEFINE_READ_WRITE(ImapControlDpad)
IMAP_DEFINE_NEW(ImapControlTilt)
IMAP_DEFINE_READ_WRITE(ImapControlTilt)
IMAP_DEFINE_READ_WRITE(ImapControlRotate)
IMAP_DEFINE_NEW(ImapControlFreeLook)
IMAP_DEFINE_READ_WRITE(ImapControlFreeLook)
IMAP_DEFINE_NEW(ImapControlEdgeScroll)
IMAP_DEFINE_READ_WRITE(ImapControlEdgeScroll)
IMAP_DEFINE_READ_WRITE(ImapControlGenericSwipe)
IMAP_DEFINE_NEW(ImapControlPan)
IMAP_DEFINE_READ_WRITE(ImapControlPan)
IMAP_DEFINE_NEW(ImapControlScroll)
IMAP_DEFINE_READ_WRITE(ImapControlScroll)
IMAP_DEFINE_NEW(ImapControlZoom)
IMAP_DEFINE_READ_WRITE(ImapControlZoom)
IMAP_DEFINE_NEW(ImapControlMouseZoom)
IMAP_DEFINE_READ_WRITE(ImapControlMouseZoom)
IMAP_DEFINE_NEW(ImapControlMOBADpad)
IMAP_DEFINE_READ_WRITE(ImapControlMOBADpad)
IMAP_DEFINE_NEW(ImapControlMOBASkill)
IMAP_DEFINE_READ_WRITE(ImapControlMOBASkill)

// A new Rotate also switches on Tweaks bit 0.
ImapControlRotate::ImapControlRotate() {
  // The table fills the members that have rows. Tweaks has none, so it is set by hand, and to
  // exactly 1, which leaves its other bits clear. The reading constructor made by the macro has no
  // such step.
  setNew(*this);
  Tweaks = 1;
}

// Raw is made only by the built-in controls: no reader.
ImapControlRaw::ImapControlRaw() { setNew(*this); }
// Written out because the macro would also define a reading constructor.
json::value ImapControlRaw::toJson() const { return write(*this); }

// ---- Unknown key names

namespace {

// One undefined key is enough: a combination of a known and an unknown name counts as unknown as a
// whole.
bool imapTextHasUnknownKey(const std::string& text) {
  const ImapKeyCombo combo = imapParseKeyCombo(text);
  return std::find(combo.begin(), combo.end(), kUiKeyUndefined) != combo.end();
}

// The members the writer writes, in its order, as far as their names start with "Key" and their values
// are texts: key lists (the name, then its "_alt1" unless that goes last) and key-name texts.
template <class C>
std::string imapUnknownKeyMemberOf(const ImapControl& control) {
  // The cast is unchecked, so this may run just for a control whose type is C. The map in
  // imapUnknownKeyMember ensures that by choosing the function from the control's typeid.
  const C& c = static_cast<const C&>(control);
  const auto rows = fieldsOf<C>();
  for (const Field<C>& f : rows) {
    if (!std::string_view(f.name).starts_with("Key")) continue;
    // The visitor can't return from the enclosing function, so it leaves the name here and the
    // loop tests it after the visit. Empty means that this row had no unknown key.
    std::string found;
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(c.*m)>;
          // Each member type gets its own branch at compile time. Numbers and switches match
          // neither branch, so a "Key" row holding one would be passed over instead of failing to
          // compile.
          if constexpr (std::is_same_v<T, std::string>) {
            if (imapTextHasUnknownKey(c.*m)) found = f.name;
          } else if constexpr (std::is_same_v<T, ImapKeyList>) {
            // Index 0 is the primary combination and 1 the alternative. The primary is tested
            // first, and the alternative is reported under its own file name, as in "Key_alt1" for
            // "Key". A kAltLast row leaves its alternative to the second loop.
            if (imapTextHasUnknownKey(comboText(c.*m, 0)))
              found = f.name;
            else if (!(f.flags & kAltLast) && imapTextHasUnknownKey(comboText(c.*m, 1)))
              found = altName(f.name);
          }
        },
        f.member);
    if (!found.empty()) return found;
  }
  // A second pass is needed because these alternatives are written after all the rows. If an early
  // row has a bad alternative of this kind and a later row a bad primary, the later primary is the
  // first in the file and so the one reported.
  for (const Field<C>& f : rows) {
    if (!(f.flags & kAltLast) || !std::string_view(f.name).starts_with("Key")) continue;
    // std::get throws if the member is not an ImapKeyList, which is why kAltLast belongs on key
    // lists alone.
    if (imapTextHasUnknownKey(comboText(c.*std::get<ImapKeyList C::*>(f.member), 1))) return altName(f.name);
  }
  return {};
}

// Tap has no field table in this group, so its key list is tested directly, in the same order: the
// primary, then the alternative.
std::string imapUnknownKeyMemberOfTap(const ImapControl& control) {
  const ImapControlTap& tap = static_cast<const ImapControlTap&>(control);
  if (imapTextHasUnknownKey(comboText(tap.Key, 0))) return "Key";
  if (imapTextHasUnknownKey(comboText(tap.Key, 1))) return "Key_alt1";
  return {};
}

// The JSON form's members, for a type outside the table above.
std::string imapUnknownKeyMemberInJson(const ImapControl& control) {
  // The value is kept in a local because the loop refers to the object inside it; looping over a
  // temporary would leave that reference dangling. Boost.JSON objects iterate in insertion order,
  // so the first hit is the first bad member as written.
  const json::value value = control.toJson();
  for (const auto& [name, text] : value.as_object()) {
    // The is_string test comes before as_string, so a number or switch under a "Key" name is
    // skipped. The copy is needed because the parser takes a std::string, not Boost's own string
    // type.
    if (name.starts_with("Key") && text.is_string() && imapTextHasUnknownKey(std::string(text.as_string())))
      return std::string(name);
  }
  return {};
}

}  // namespace

// Returns the file name of the first member with an unknown key, or an empty text when there is
// none. Known types are walked through their tables, which avoids building a JSON value for each
// control tested; other types take the slower way through toJson with the same "Key" rule.
std::string imapUnknownKeyMember(const ImapControl& control) {
  using Walk = std::string (*)(const ImapControl&);
  // Built once, on the first call. A type missing from the map still gets an answer through its
  // JSON form, so forgetting an entry costs time and not correctness of the lookup.
  static const std::unordered_map<std::type_index, Walk> walks = {
      {typeid(ImapControlTap), imapUnknownKeyMemberOfTap},
      {typeid(ImapControlTapRepeat), imapUnknownKeyMemberOf<ImapControlTapRepeat>},
      {typeid(ImapControlSwipe), imapUnknownKeyMemberOf<ImapControlSwipe>},
      {typeid(ImapControlScript), imapUnknownKeyMemberOf<ImapControlScript>},
      {typeid(ImapControlState), imapUnknownKeyMemberOf<ImapControlState>},
      {typeid(ImapControlCallback), imapUnknownKeyMemberOf<ImapControlCallback>},
      {typeid(ImapControlSendOriginalKeys), imapUnknownKeyMemberOf<ImapControlSendOriginalKeys>},
      {typeid(ImapControlDontForwardKeys), imapUnknownKeyMemberOf<ImapControlDontForwardKeys>},
      {typeid(ImapControlAlias), imapUnknownKeyMemberOf<ImapControlAlias>},
      {typeid(ImapControlLockCursor), imapUnknownKeyMemberOf<ImapControlLockCursor>},
      {typeid(ImapControlNativeCursor), imapUnknownKeyMemberOf<ImapControlNativeCursor>},
      {typeid(ImapControlDpad), imapUnknownKeyMemberOf<ImapControlDpad>},
      {typeid(ImapControlTilt), imapUnknownKeyMemberOf<ImapControlTilt>},
      {typeid(ImapControlRotate), imapUnknownKeyMemberOf<ImapControlRotate>},
      {typeid(ImapControlFreeLook), imapUnknownKeyMemberOf<ImapControlFreeLook>},
      {typeid(ImapControlEdgeScroll), imapUnknownKeyMemberOf<ImapControlEdgeScroll>},
      {typeid(ImapControlGenericSwipe), imapUnknownKeyMemberOf<ImapControlGenericSwipe>},
      {typeid(ImapControlPan), imapUnknownKeyMemberOf<ImapControlPan>},
      {typeid(ImapControlScroll), imapUnknownKeyMemberOf<ImapControlScroll>},
      {typeid(ImapControlZoom), imapUnknownKeyMemberOf<ImapControlZoom>},
      {typeid(ImapControlMouseZoom), imapUnknownKeyMemberOf<ImapControlMouseZoom>},
      {typeid(ImapControlMOBADpad), imapUnknownKeyMemberOf<ImapControlMOBADpad>},
      {typeid(ImapControlMOBASkill), imapUnknownKeyMemberOf<ImapControlMOBASkill>},
  };
  // typeid matches the exact type, so a class derived from a listed one is not found and goes
  // through its JSON form. That is what keeps the casts in the walks valid.
  const auto it = walks.find(typeid(control));
  return it != walks.end() ? it->second(control) : imapUnknownKeyMemberInJson(control);
}
