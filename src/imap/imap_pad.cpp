// Gamepad pass-through to the guest, the gamepad-driven host cursor, host mouse buttons and the
// naming of gamepad sticks.
#include <cmath>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Carries gamepad input to the guest or turns it into host mouse input, and converts between stick
// names, indexes and pad numbers. The key router calls the two native senders while a gamepad mode
// is set, and the cursor handler in gamepad mouse mode. State kept between analog events, the axes
// last sent as non-zero and the start of the cursor's motion, lives in the shared context under
// imapLock. Keys and sticks name their pad by a decimal suffix after a dot, which is split off
// before a name is looked up.
static constexpr int kLogTag = XLOG_TAG_IMAP;

void sendNativeGamepadKey(uint32_t, uint32_t key, uint16_t modifiers) {
  if (!(modifiers & kUiModGamepad)) return;
  const bool pressed = imapIsKeyPressed(key);
  std::string name = uiKeyDisplayName(key);
  uint32_t pad = 0;
  // Must come before the lookups below: the table's names carry no suffix. Without a suffix, pad
  // stays 0.
  imapSplitPadSuffix(name, pad);
  ImapServices& s = imapServices();
  struct DpadAxis {
    const char* name;
    uint32_t axis;
    int32_t value;
  };
  static constexpr DpadAxis kDpad[] = {{"GamepadDpadUp", 17, -1},
                                       {"GamepadDpadDown", 17, 1},
                                       {"GamepadDpadLeft", 16, -1},
                                       {"GamepadDpadRight", 16, 1}};
  // The D-pad goes out as two axes rather than four buttons, so releasing a direction sends 0 on
  // its axis.
  if (name.rfind("GamepadDpad", 0) == 0) {
    for (const DpadAxis& d : kDpad) {
      if (name == d.name) s.sendGamepadEvent(1, d.axis, pressed ? d.value : 0, pad);
    }
    return;
  }
  uint32_t code = 0;
  if (imapGamepadButtonCode(name, code) != 0) {
    XLOG_E("Couldn't find guest key for Gamepad key %s", name.c_str());
    return;
  }
  s.sendGamepadEvent(0, code, pressed ? 1 : 0, pad);
}

void sendNativeGamepadAnalog(uint32_t pad, const UiGamepadAnalogState* state) {
  // Also keeps pad within the first index of nativeAxisSent.
  if (pad >= 4) return;
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  // Triggers become all or nothing at 128, and both Y axes change sign.
  const int32_t values[6] = {
      state->rawLeftTrigger >= 128 ? 255 : 0, state->rawRightTrigger >= 128 ? 255 : 0,
      state->rawLeftStickX, -int32_t(state->rawLeftStickY), state->rawRightStickX, -int32_t(state->rawRightStickY),
  };
  static constexpr uint32_t kAxes[6] = {10, 9, 0, 1, 2, 5};
  for (int i = 0; i < 6; ++i) {
    // A stick at rest sends one zero and then nothing.
    if (values[i] != 0 || c.nativeAxisSent[pad][i]) imapServices().sendGamepadEvent(1, kAxes[i], values[i], pad);
    // After a value of 500, the first 0 is still sent and clears this flag, so the next 0 is not.
    c.nativeAxisSent[pad][i] = values[i] != 0;
  }
}

void handleMouseMoveInGamepadMode(uint32_t, const UiGamepadAnalogState* state) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  const float x = state->leftStickX, y = state->leftStickY;
  const float m = x * x + y * y;
  const int64_t now = imapNowNs();
  if (m != 0 && !c.gamepadCursorMoving) {
    c.gamepadCursorMovingSince = now;
    c.gamepadCursorMoving = true;
  } else if (m == 0) {
    c.gamepadCursorMoving = false;
  }
  // The speed doubles once the stick has been off centre for more than 200 ms. With x = 0.5 and y
  // = 0 the step is 8, a move of 4 per event, then 16, a move of 8.
  const double factor = now - c.gamepadCursorMovingSince > 200000000 ? 2.0 : 1.0;
  const float step = float(int32_t((std::sqrt(m) > 0.8f ? 12.0 : 8.0) * factor));
  int32_t x0 = 0, y0 = 0;
  imapServices().getCursorPos(x0, y0);
  // The casts drop fractions, so a small deflection may not move the cursor: 0.1 at step 8 gives
  // 0.
  const int32_t x1 = x0 + int32_t(x * step), y1 = y0 - int32_t(y * step);
  imapServices().setCursorPos(x1, y1);
  XLOGF_D("prev ({}, {}) cur ({}, {})", x0, y0, x1, y1);
}

void imapHostLeftButton(bool pressed) {
  imapServices().sendMouseInput(pressed ? kImapMouseEventLeftDown : kImapMouseEventLeftUp, 0);
}

void imapHostRightButton(bool pressed) {
  imapServices().sendMouseInput(pressed ? kImapMouseEventRightDown : kImapMouseEventRightUp, 0);
}

// Other keys leave flags and data untouched, so the caller sets them to 0 first and reads zero
// flags as "no mouse button".
void imapMouseButtonFlags(uint32_t key, uint32_t& flags, uint32_t& data) {
  switch (key) {
    case kUiKeyMouseLButton: flags = kImapMouseEventLeftUp, data = 0; break;
    case kUiKeyMouseMButton: flags = kImapMouseEventMiddleUp, data = 0; break;
    case kUiKeyMouseRButton: flags = kImapMouseEventRightUp, data = 0; break;
    case kUiKeyMouseXButton1: flags = kImapMouseEventXUp, data = 1; break;
    case kUiKeyMouseXButton2: flags = kImapMouseEventXUp, data = 2; break;
    default: break;
  }
}

void imapReleaseHostButtons(const std::set<uint32_t>& keys) {
  for (uint32_t key : keys) {
    uint32_t flags = 0, data = 0;
    imapMouseButtonFlags(key, flags, data);
    if (flags) imapServices().sendMouseInput(flags, data);
  }
}

int32_t imapGuestMouseAction(uint32_t type) {
  // Move 0, left down/up 1/2, middle 3/4, right 5/6.
  return type >= MouseMove && type <= MouseRButtonUp ? int32_t(type - MouseMove) : -1;
}

// Each kind of stick or trigger has four indexes, one per pad from 0: "LeftStick" gives 1 and
// "RightStick.2" gives 7. An unknown word leaves index as it was.
void imapStickIndex(const std::string& name, int32_t& index) {
  // A word of characters other than "'" and ".", then optionally "." and a decimal pad number.
  const size_t end = name.find_first_of("'.");
  const std::string word = name.substr(0, end);
  int32_t pad = 0;
  if (end != std::string::npos && name[end] == '.') {
    size_t i = end + 1;
    // At most nine digits are read, so the value fits int32_t.
    int64_t value = 0;
    while (i < name.size() && i < end + 10 && name[i] >= '0' && name[i] <= '9') value = value * 10 + (name[i++] - '0');
    pad = int32_t(value);
  }
  if (word == "LeftStick") index = pad + 1;
  else if (word == "RightStick") index = pad + 5;
  else if (word == "LeftTrigger") index = pad + 9;
  else if (word == "RightTrigger") index = pad + 13;
}

// Undoes the numbering of imapStickIndex for sticks: 7 gives pad 2 and left false.
bool imapStickPad(int32_t index, int32_t& pad, bool& left) {
  pad = (index - 1) % 4;
  left = index < 5;
  return left;
}

// An event from pad 3 is taken whatever pad the index names, and index is rewritten to that pad's
// stick on the same side.
bool imapStickEventTaken(int32_t& index, uint32_t pad, bool& left) {
  int32_t ownPad = 0;
  imapStickPad(index, ownPad, left);
  if (pad == 3) {
    index = left ? 4 : 8;
    return true;
  }
  return int32_t(pad) == ownPad;
}

double imapAspectRatio() {
  const ImapContext& c = *imapCtx();
  if (c.fbWidth <= 0 || c.fbHeight <= 0) return 1.0;
  const double ratio = double(c.fbWidth) / double(c.fbHeight);
  return c.orientation == 1 || c.orientation == 3 ? 1.0 / ratio : ratio;
}

void imapSplitPadSuffix(std::string& name, uint32_t& pad) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return;
  const std::string digits = name.substr(dot + 1);
  // The vocabulary's names always carry a decimal suffix; anything else is left as it is.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return;
  // The nine-digit limit above keeps stoul from throwing and the result within uint32_t.
  pad = uint32_t(std::stoul(digits));
  name.resize(dot);
}
