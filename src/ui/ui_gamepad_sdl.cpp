// The gamepad backend over SDL2's game-controller subsystem. Controllers SDL knows how to map are
// read in the XInput layout; the others are opened as plain joysticks for the layout table.
#include <SDL2/SDL.h>

#include <algorithm>
#include <map>

#include "ui/ui_gamepad_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UIGAMEPAD;

namespace {

// Motors are refreshed by every poll; should the refresh stop, SDL ends the rumble by itself.
constexpr uint32_t kRumbleMs = 250;

int16_t clampAxis(int value) { return static_cast<int16_t>(value < -32767 ? -32767 : value > 32767 ? 32767 : value); }

int32_t hatAngle(Uint8 hat) {
  switch (hat) {
    case SDL_HAT_UP: return 0;
    case SDL_HAT_RIGHTUP: return 4500;
    case SDL_HAT_RIGHT: return 9000;
    case SDL_HAT_RIGHTDOWN: return 13500;
    case SDL_HAT_DOWN: return 18000;
    case SDL_HAT_LEFTDOWN: return 22500;
    case SDL_HAT_LEFT: return 27000;
    case SDL_HAT_LEFTUP: return 31500;
    default: return -1;
  }
}

struct OpenPad {
  SDL_GameController* controller = nullptr;
  SDL_Joystick* joystick = nullptr;
  UiGamepadState last{};
  uint32_t packet = 0;
};

class SdlBackend final : public UiGamepadBackend {
 public:
  ~SdlBackend() override {
    closeAll();
    if (started_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  bool start() override {
    // The player handles its own signals, and pads are read whether or not a window has the focus.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      XLOG_E("Failed to start SDL game controllers: %s", SDL_GetError());
      return false;
    }
    started_ = true;
    // The controllers present at start arrive as device events; the first enumeration covers them.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    return true;
  }

  bool pollDeviceEvents() override {
    SDL_PumpEvents();
    bool changed = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      switch (event.type) {
        case SDL_JOYDEVICEADDED:
        case SDL_JOYDEVICEREMOVED:
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
        case SDL_CONTROLLERDEVICEREMAPPED: changed = true; break;
        default: break;
      }
    }
    return changed;
  }

  std::vector<UiGamepadDevice> enumerate() override {
    std::vector<UiGamepadDevice> devices;
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      UiGamepadDevice device;
      device.id = static_cast<uint64_t>(SDL_JoystickGetDeviceInstanceID(i));
      OpenPad pad;
      if (SDL_IsGameController(i)) {
        pad.controller = SDL_GameControllerOpen(i);
        if (!pad.controller) {
          XLOG_I("Couldn't open game controller %d: %s", i, SDL_GetError());
          continue;
        }
        pad.joystick = SDL_GameControllerGetJoystick(pad.controller);
        device.kind = kUiGamepadXinput;
        device.index = SDL_JoystickGetDevicePlayerIndex(i);
      } else {
        pad.joystick = SDL_JoystickOpen(i);
        if (!pad.joystick) {
          XLOG_I("Couldn't create Dinput device");
          continue;
        }
        device.kind = kUiGamepadDinput;
        device.axes = SDL_JoystickNumAxes(pad.joystick);
        device.buttons = SDL_JoystickNumButtons(pad.joystick);
      }
      if (const char* name = SDL_JoystickName(pad.joystick)) device.name = name;
      if (const char* path = SDL_JoystickPath(pad.joystick)) device.path = path;
      device.productDword = uint32_t(SDL_JoystickGetVendor(pad.joystick)) |
                            uint32_t(SDL_JoystickGetProduct(pad.joystick)) << 16;
      open_[device.id] = pad;
      devices.push_back(device);
    }
    return devices;
  }

  void closeAll() override {
    for (auto& [id, pad] : open_) {
      if (pad.controller) SDL_GameControllerClose(pad.controller);
      else if (pad.joystick) SDL_JoystickClose(pad.joystick);
    }
    open_.clear();
  }

  bool readState(uint64_t id, UiGamepadState* state) override {
    auto it = open_.find(id);
    if (it == open_.end() || !it->second.controller || !SDL_GameControllerGetAttached(it->second.controller)) {
      return false;
    }
    OpenPad& pad = it->second;
    SDL_GameController* c = pad.controller;
    static constexpr std::pair<SDL_GameControllerButton, uint16_t> kButtons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kUiPadDpadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kUiPadDpadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kUiPadDpadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kUiPadDpadRight},
        {SDL_CONTROLLER_BUTTON_START, kUiPadStart},
        {SDL_CONTROLLER_BUTTON_BACK, kUiPadBack},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kUiPadLeftThumb},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kUiPadRightThumb},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kUiPadLeftShoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kUiPadRightShoulder},
        {SDL_CONTROLLER_BUTTON_A, kUiPadA},
        {SDL_CONTROLLER_BUTTON_B, kUiPadB},
        {SDL_CONTROLLER_BUTTON_X, kUiPadX},
        {SDL_CONTROLLER_BUTTON_Y, kUiPadY},
    };
    UiGamepadState s;
    for (const auto& [button, bit] : kButtons) {
      if (SDL_GameControllerGetButton(c, button)) s.buttons |= bit;
    }
    // Triggers come as 0..32767, stick y positive down.
    const auto trigger = [c](SDL_GameControllerAxis axis) {
      const int v = SDL_GameControllerGetAxis(c, axis);
      return static_cast<uint8_t>(v <= 0 ? 0 : v * 255 / 32767);
    };
    s.leftTrigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    s.rightTrigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    s.leftStickX = clampAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX));
    s.leftStickY = clampAxis(-SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
    s.rightStickX = clampAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX));
    s.rightStickY = clampAxis(-SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    // The packet number moves when the state does; it never takes the marker value 10,000,000.
    s.packetNumber = pad.packet;
    if (!(s == pad.last)) {
      pad.packet = pad.packet >= 9999999 ? 1 : pad.packet + 1;
      s.packetNumber = pad.packet;
    }
    pad.last = s;
    *state = s;
    return true;
  }

  bool readJoystick(uint64_t id, UiJoystickState* state) override {
    auto it = open_.find(id);
    if (it == open_.end() || !it->second.joystick || !SDL_JoystickGetAttached(it->second.joystick)) return false;
    SDL_Joystick* j = it->second.joystick;
    UiJoystickState s;
    const int buttons = std::min<int>(SDL_JoystickNumButtons(j), static_cast<int>(s.buttons.size()));
    for (int b = 0; b < buttons; ++b) s.buttons[b] = SDL_JoystickGetButton(j, b) ? 0x80 : 0;
    const int hats = std::min<int>(SDL_JoystickNumHats(j), static_cast<int>(s.pov.size()));
    for (int h = 0; h < hats; ++h) s.pov[h] = hatAngle(SDL_JoystickGetHat(j, h));
    const int axes = SDL_JoystickNumAxes(j);
    int32_t* targets[] = {&s.x, &s.y, &s.z, &s.rz};
    for (int a = 0; a < axes && a < 4; ++a) *targets[a] = clampAxis(SDL_JoystickGetAxis(j, a));
    *state = s;
    return true;
  }

  void setVibration(uint64_t id, uint16_t left, uint16_t right) override {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    const uint32_t ms = (left || right) ? kRumbleMs : 0;
    if (it->second.controller) SDL_GameControllerRumble(it->second.controller, left, right, ms);
    else if (it->second.joystick) SDL_JoystickRumble(it->second.joystick, left, right, ms);
  }

 private:
  bool started_ = false;
  std::map<uint64_t, OpenPad> open_;
};

}  // namespace

std::unique_ptr<UiGamepadBackend> uiGamepadCreateSdlBackend() { return std::make_unique<SdlBackend>(); }
