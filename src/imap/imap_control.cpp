// Control definitions: the base fields every type shares, key lists, the table of control types and the
// guest codes of gamepad buttons.
#include <boost/json.hpp>

#include "imap/imap.h"
#include "imap/imap_fields.h"
#include "xpl/xpl.h"

// Converts control definitions between JSON and objects. A control's "Type" text selects an entry
// in a table, whose read function builds the matching class; the same table gives the name back
// from an object. The base class reads and writes the fields common to the types, while key lists
// have their own helpers, which store a primary and an alternative combination under two member
// names. Gamepad button names are translated through a separate fixed map.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace json = boost::json;

// ---- Key lists --------------------------------------------------------------------------------------------

ImapKeyCombo imapParseKeyCombo(const std::string& text) {
  // Files written by hand carry stray "+" and any spacing: every piece that is empty once trimmed
  // adds nothing, so "" is the empty combination.
  ImapKeyCombo combo;
  size_t start = 0;
  // The bound is inclusive so that empty text and a trailing "+" still go through the loop once
  // more; the last piece sets start to size + 1, which ends it. For "Ctrl + A", the first pass
  // finds plus = 5 and takes "Ctrl", the second runs from 6 to 8 and takes "A", and start becomes
  // 9.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == std::string::npos) plus = text.size();
    const size_t first = text.find_first_not_of(" \t\n\v\f\r", start);
    // A blank piece fails this test in both forms: first is the "+" itself, or npos when only
    // blanks remain. Passing it also means plus is at least 1, so plus - 1 below cannot wrap.
    if (first < plus) {
      const size_t last = text.find_last_not_of(" \t\n\v\f\r", plus - 1);
      combo.push_back(uiKeyCodeFromName(text.substr(first, last - first + 1)));
    }
    start = plus + 1;
  }
  return combo;
}

// The spaces around "+" are dropped again by imapParseKeyCombo, so its output can be parsed back.
// An empty combination gives "".
std::string imapKeyComboToString(const ImapKeyCombo& combo) {
  std::string text;
  for (uint32_t key : combo) {
    if (!text.empty()) text += " + ";
    text += uiKeyNameFromCode(key);
  }
  return text;
}

// The result has two entries in fixed order, even when a text is empty, so position 0 is the
// primary and position 1 the alternative.
ImapKeyList imapMakeKeyList(const std::string& primary, const std::string& alternative) {
  return {imapParseKeyCombo(primary), imapParseKeyCombo(alternative)};
}

// The alternative is stored beside the primary: a list named "KeyIn" is read from "KeyIn" and
// "KeyIn_alt1". An absent member counts as an empty combination.
ImapKeyList imapReadKeyList(const json::value& control, const std::string& name) {
  return imapMakeKeyList(xjsonGetString(control, name, ""), xjsonGetString(control, name + "_alt1", ""));
}

void imapWriteKeyList(json::object& out, const std::string& name, const ImapKeyList& list) {
  static const ImapKeyCombo kNone;
  // Lists may be shorter than two entries, for instance when never filled, so each position is
  // checked first. Both members are written even when empty; entries past the second are not
  // written.
  out[name] = imapKeyComboToString(list.size() > 0 ? list[0] : kNone);
  out[name + "_alt1"] = imapKeyComboToString(list.size() > 1 ? list[1] : kNone);
}

// ---- Base fields ------------------------------------------------------------------------------------------

ImapControl::ImapControl() = default;

// The name index is built once and shared by later constructions. It looks up the base names in a
// single call and leaves one pointer per name in found. A value that is not a JSON object makes
// as_object throw.
ImapControl::ImapControl(const json::value& control) {
  static const XjsonMemberIndex index(std::vector<std::string>(std::begin(imap_fields::kBaseNames),
                                                               std::end(imap_fields::kBaseNames)));
  const json::value* found[imap_fields::kBaseCount];
  index.find(control.as_object(), found);
  imap_fields::readBase(*this, found);
}

// Positions in found must follow the order of kBaseNames: 0 to 2 are Tweaks, Exclusive and
// ExclusiveDelay, 3 to 8 the six texts, 9 ShowOnOverlay. A null pointer means the member is absent
// and selects the default, such as 200 for ExclusiveDelay. A member that is present but not a
// boolean makes as_bool throw.
void imap_fields::readBase(ImapControl& c, const json::value* const* found) {
  c.Tweaks = found[0] ? xjsonMemberInt(*found[0]) : 0;
  c.Exclusive = found[1] ? found[1]->as_bool() : false;
  c.ExclusiveDelay = found[2] ? xjsonMemberInt(*found[2]) : 200;
  std::string* texts[] = {&c.XExpr, &c.YExpr, &c.XOverlayOffset, &c.YOverlayOffset, &c.StartCondition,
                          &c.EnableCondition};
  // The order of texts is tied to the positions: XExpr comes from found[3] and EnableCondition,
  // the sixth, from found[8]. Inserting a text in the middle shifts all later ones.
  for (size_t i = 0; i < std::size(texts); ++i) *texts[i] = found[3 + i] ? xjsonMemberString(*found[3 + i]) : "";
  c.ShowOnOverlay = found[9] ? found[9]->as_bool() : false;
  // This flag does not come from the JSON, so a control that has just been read starts enabled.
  c.enabled = true;
}

ImapControl::ImapControl(const ImapControl& other) { *this = other; }

// Written by hand because enabled is an atomic, which cannot be copied directly and is loaded
// instead. A new base field has to be added here too, or copies will silently lack it; the copy
// constructor goes through this operator as well.
ImapControl& ImapControl::operator=(const ImapControl& other) {
  Tweaks = other.Tweaks;
  Exclusive = other.Exclusive;
  ExclusiveDelay = other.ExclusiveDelay;
  enabled = other.enabled.load();
  XExpr = other.XExpr;
  YExpr = other.YExpr;
  XOverlayOffset = other.XOverlayOffset;
  YOverlayOffset = other.YOverlayOffset;
  StartCondition = other.StartCondition;
  EnableCondition = other.EnableCondition;
  ShowOnOverlay = other.ShowOnOverlay;
  return *this;
}

ImapControl::~ImapControl() = default;

// Writes the base fields, including those that hold their defaults. Neither enabled nor the "Type"
// member is included, so this object alone is not enough for imapControlFromJson to choose a
// class.
json::value ImapControl::toJson() const {
  json::object out;
  out["Tweaks"] = Tweaks;
  out["Exclusive"] = Exclusive;
  out["ExclusiveDelay"] = ExclusiveDelay;
  out["XExpr"] = XExpr;
  out["YExpr"] = YExpr;
  out["XOverlayOffset"] = XOverlayOffset;
  out["YOverlayOffset"] = YOverlayOffset;
  out["StartCondition"] = StartCondition;
  out["EnableCondition"] = EnableCondition;
  out["ShowOnOverlay"] = ShowOnOverlay;
  return out;
}

// ---- Control types ----------------------------------------------------------------------------------------

const std::vector<ImapControlType>& imapControlTypes() {
  // The 23 types of scheme files.
  static const std::vector<ImapControlType> types = {
      {"Tap", imapReadControlAs<ImapControlTap>, imapControlIs<ImapControlTap>},
      {"TapRepeat", imapReadControlAs<ImapControlTapRepeat>, imapControlIs<ImapControlTapRepeat>},
      {"Swipe", imapReadControlAs<ImapControlSwipe>, imapControlIs<ImapControlSwipe>},
      {"Script", imapReadControlAs<ImapControlScript>, imapControlIs<ImapControlScript>},
      {"State", imapReadControlAs<ImapControlState>, imapControlIs<ImapControlState>},
      {"Callback", imapReadControlAs<ImapControlCallback>, imapControlIs<ImapControlCallback>},
      {"SendOriginalKeys", imapReadControlAs<ImapControlSendOriginalKeys>, imapControlIs<ImapControlSendOriginalKeys>},
      {"DontForwardKeys", imapReadControlAs<ImapControlDontForwardKeys>, imapControlIs<ImapControlDontForwardKeys>},
      {"Alias", imapReadControlAs<ImapControlAlias>, imapControlIs<ImapControlAlias>},
      {"LockCursor", imapReadControlAs<ImapControlLockCursor>, imapControlIs<ImapControlLockCursor>},
      {"NativeCursor", imapReadControlAs<ImapControlNativeCursor>, imapControlIs<ImapControlNativeCursor>},
      {"Dpad", imapReadControlAs<ImapControlDpad>, imapControlIs<ImapControlDpad>},
      {"Tilt", imapReadControlAs<ImapControlTilt>, imapControlIs<ImapControlTilt>},
      {"Rotate", imapReadControlAs<ImapControlRotate>, imapControlIs<ImapControlRotate>},
      {"FreeLook", imapReadControlAs<ImapControlFreeLook>, imapControlIs<ImapControlFreeLook>},
      {"EdgeScroll", imapReadControlAs<ImapControlEdgeScroll>, imapControlIs<ImapControlEdgeScroll>},
      {"GenericSwipe", imapReadControlAs<ImapControlGenericSwipe>, imapControlIs<ImapControlGenericSwipe>},
      {"Pan", imapReadControlAs<ImapControlPan>, imapControlIs<ImapControlPan>},
      {"Scroll", imapReadControlAs<ImapControlScroll>, imapControlIs<ImapControlScroll>},
      {"Zoom", imapReadControlAs<ImapControlZoom>, imapControlIs<ImapControlZoom>},
      {"MouseZoom", imapReadControlAs<ImapControlMouseZoom>, imapControlIs<ImapControlMouseZoom>},
      {"MOBADpad", imapReadControlAs<ImapControlMOBADpad>, imapControlIs<ImapControlMOBADpad>},
      {"MOBASkill", imapReadControlAs<ImapControlMOBASkill>, imapControlIs<ImapControlMOBASkill>},
  };
  // The table is built on the first call and lives until the program ends, so callers may keep the
  // reference.
  return types;
}

// The comparison is exact, including case. An unknown type is logged and gives nullptr, so callers
// must check the result before using it.
std::unique_ptr<ImapControl> imapControlFromJson(const json::value& control) {
  const std::string type = xjsonGetString(control, "Type");
  for (const ImapControlType& t : imapControlTypes()) {
    if (type == t.name && t.read) return t.read(control);
  }
  XLOGF_E("Ignoring unknown Control type {}", type);
  return nullptr;
}

// The reverse of the lookup by name: the first entry whose test accepts the object supplies the
// name, and "" means that none did.
std::string imapControlTypeName(const ImapControl& control) {
  for (const ImapControlType& t : imapControlTypes()) {
    if (t.isType && t.isType(control)) return t.name;
  }
  return "";
}

// ---- Gamepad buttons --------------------------------------------------------------------------------------

int imapGamepadButtonCode(const std::string& name, uint32_t& code) {
  // Linux input codes of the buttons (BTN_A ... BTN_THUMBR), as the guest expects them.
  static const std::map<std::string, uint32_t> codes = {
      {"GamepadA", 304},         {"GamepadB", 305},           {"GamepadX", 307},         {"GamepadY", 308},
      {"GamepadLeftShoulder", 310}, {"GamepadRightShoulder", 311}, {"GamepadLTrigger", 312}, {"GamepadRTrigger", 313},
      {"GamepadBack", 314},      {"GamepadStart", 315},       {"GamepadLeftThumb", 317}, {"GamepadRightThumb", 318},
  };
  const auto it = codes.find(name);
  // An unknown name returns XERR_INVAL and leaves code as the caller set it, so the result has to
  // be checked before code is used. "GamepadA" sets code to 304 and returns 0.
  if (it == codes.end()) return XERR_INVAL;
  code = it->second;
  return 0;
}
