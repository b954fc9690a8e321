// Joystick pads: the table of known controllers, their subtype and the mapping of a joystick's
// buttons, hat and axes onto the XInput layout.
#include <mutex>

#include "ui/ui_gamepad_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UIGAMEPAD;

namespace {

std::vector<UiGamepadLayout>& layouts() {
  static std::vector<UiGamepadLayout> table;
  return table;
}
std::once_flag g_layoutsOnce;

constexpr uint16_t kVendorSony = 0x054C;

}  // namespace

void uiGamepadInitLayouts() {
  std::call_once(g_layoutsOnce, [] {
    // Mapping order: A, B, X, Y, LB, RB, Start, Back, LThumb, RThumb, LT, RT, hat.
    layouts() = {
        {"[BETOP CONTROLLER]", 0x550511C0, {2, 1, 3, 0, 4, 5, 9, 8, 10, 11, 6, 7, 0}},
        {"Wireless Controller", 0x09CC054C, {1, 2, 0, 3, 4, 5, 9, 8, 10, 11, 6, 7, 0}},
        {"BETOP 2175 BFM", 0x550020BC, {0, 1, 3, 4, 6, 7, 11, 10, 13, 14, 8, 9, 0}},
        {"Flydigi 2.4G Android", 0x241004B4, {0, 1, 2, 3, 6, 7, 11, 10, 12, 13, 8, 9, 0}},
        // Shares its product dword with the row above, which is reached first: only the name finds it.
        {"Logitech Dual Action", 0x550020BC, {1, 2, 0, 3, 4, 5, 9, 8, 10, 11, 6, 7, 0}},
    };
  });
}

const UiGamepadLayout* uiGamepadFindLayout(const std::string& name, uint32_t productDword) {
  uiGamepadInitLayouts();
  for (const UiGamepadLayout& row : layouts()) {
    if (row.productName == name || row.productDword == productDword) return &row;
  }
  return nullptr;
}

uint32_t uiGamepadSubtype(uint32_t productDword) {
  const uint32_t vendor = productDword & 0xFFFF;
  const uint32_t product = productDword >> 16;
  if (vendor == kVendorSony && (product == 0x05C4 || product == 0x09CC)) {
    XLOG_I("Dualshock Controller");
    return 1;
  }
  if (vendor == kVendorSony && product == 0x0CE6) {
    XLOG_I("Dualsense Controller");
    return 2;
  }
  XLOG_I("Genric Controller");
  return 0;
}

uint16_t uiGamepadHatToDpad(int32_t angle) {
  if (angle < 0) return 0;
  if (angle == 0) return kUiPadDpadUp;
  if (angle < 9000) return kUiPadDpadUp | kUiPadDpadRight;
  if (angle == 9000) return kUiPadDpadRight;
  if (angle < 18000) return kUiPadDpadDown | kUiPadDpadRight;
  if (angle == 18000) return kUiPadDpadDown;
  if (angle < 27000) return kUiPadDpadDown | kUiPadDpadLeft;
  if (angle == 27000) return kUiPadDpadLeft;
  return kUiPadDpadUp | kUiPadDpadLeft;
}

UiGamepadState uiGamepadJoystickToState(const UiJoystickState& joystick, const UiGamepadLayoutMapping& m) {
  UiGamepadState state;
  state.buttons = uiGamepadHatToDpad(joystick.pov[m.pov & 3]);
  const auto held = [&joystick](uint8_t button) { return (joystick.buttons[button & 127] & 0x80) != 0; };
  const std::pair<uint8_t, uint16_t> buttons[] = {
      {m.a, kUiPadA},
      {m.b, kUiPadB},
      {m.x, kUiPadX},
      {m.y, kUiPadY},
      {m.leftShoulder, kUiPadLeftShoulder},
      {m.rightShoulder, kUiPadRightShoulder},
      {m.start, kUiPadStart},
      {m.back, kUiPadBack},
      {m.leftThumb, kUiPadLeftThumb},
      {m.rightThumb, kUiPadRightThumb},
  };
  for (const auto& [button, bit] : buttons) {
    if (held(button)) state.buttons |= bit;
  }
  if (held(m.leftTrigger)) state.leftTrigger = 128;
  if (held(m.rightTrigger)) state.rightTrigger = 128;
  // Low 16 bits of each axis; y axes are turned so that up is positive, negated in 16 bits.
  state.leftStickX = static_cast<int16_t>(joystick.x);
  state.leftStickY = static_cast<int16_t>(-static_cast<int16_t>(joystick.y));
  state.rightStickX = static_cast<int16_t>(joystick.z);
  state.rightStickY = static_cast<int16_t>(-static_cast<int16_t>(joystick.rz));
  // The packet number is the record's first 32 bits (button word, then the two triggers) plus one.
  state.packetNumber =
      (uint32_t(state.buttons) | uint32_t(state.leftTrigger) << 16 | uint32_t(state.rightTrigger) << 24) + 1;
  return state;
}
