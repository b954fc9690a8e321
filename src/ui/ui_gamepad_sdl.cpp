// The gamepad backend over SDL2's game-controller subsystem. Controllers SDL knows how to map are
// read in the XInput layout; the others are opened as plain joysticks for the layout table.
#include <sys/inotify.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <map>

#include "ui/ui_gamepad_internal.h"
#include "xpl/xpl.h"

// Loads SDL at run time through a table of function pointers and serves reads from a map of opened
// pads keyed by SDL's joystick instance id. start has to succeed before the calls that go through
// that table. enumerate fills the map and closeAll empties it; the read and vibration calls only
// look ids up there, so an id is good from the enumeration that reported it until the next
// closeAll. pollDeviceEvents pumps SDL, which brings in new input as well as device changes. The
// inotify descriptor works apart from SDL and only tells a sleeping thread that a device node
// changed.
static constexpr int kLogTag = XLOG_TAG_UIGAMEPAD;

namespace {

// Motors are refreshed by every poll; should the refresh stop, SDL ends the rumble by itself.
constexpr uint32_t kRumbleMs = 250;

// The lower bound is -32767 so that the range is symmetric. A stick pushed fully up reads -32768
// and is negated as an int to 32768; without the clamp the cast would wrap it back to -32768 and
// turn up into down.
int16_t clampAxis(int value) { return static_cast<int16_t>(value < -32767 ? -32767 : value > 32767 ? 32767 : value); }

// Angles run clockwise from up in steps of 4500. A centred hat falls to the default, and
// uiGamepadHatToDpad turns its -1 into no d-pad bits.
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

// SDL and the libraries it pulls in (audio, Wayland, X extensions) are loaded when the backend starts,
// not with the program, whose every start would pay for them before main.
#define LKV_SDL_FUNCTIONS(X) \
  X(SDL_FlushEvents) \
  X(SDL_GameControllerClose) \
  X(SDL_GameControllerGetAttached) \
  X(SDL_GameControllerGetAxis) \
  X(SDL_GameControllerGetButton) \
  X(SDL_GameControllerGetJoystick) \
  X(SDL_GameControllerOpen) \
  X(SDL_GameControllerRumble) \
  X(SDL_GetError) \
  X(SDL_InitSubSystem) \
  X(SDL_IsGameController) \
  X(SDL_JoystickClose) \
  X(SDL_JoystickGetAttached) \
  X(SDL_JoystickGetAxis) \
  X(SDL_JoystickGetButton) \
  X(SDL_JoystickGetDeviceInstanceID) \
  X(SDL_JoystickGetDevicePlayerIndex) \
  X(SDL_JoystickGetHat) \
  X(SDL_JoystickGetProduct) \
  X(SDL_JoystickGetVendor) \
  X(SDL_JoystickName) \
  X(SDL_JoystickNumAxes) \
  X(SDL_JoystickNumButtons) \
  X(SDL_JoystickNumHats) \
  X(SDL_JoystickOpen) \
  X(SDL_JoystickPath) \
  X(SDL_JoystickRumble) \
  X(SDL_NumJoysticks) \
  X(SDL_PollEvent) \
  X(SDL_PumpEvents) \
  X(SDL_QuitSubSystem) \
  X(SDL_SetHint)

struct SdlApi {
// decltype only takes the type from SDL's header and never uses the function, so the program needs
// no link-time reference to SDL.
#define LKV_SDL_POINTER(name) decltype(&::name) name = nullptr;
  LKV_SDL_FUNCTIONS(LKV_SDL_POINTER)
#undef LKV_SDL_POINTER
};

// The functions, or null when the library or one of them is missing (logged by the loader).
const SdlApi* sdlApi() {
  // The initialiser runs once, even with several threads, and a null result is kept too: a failed
  // load is not tried again. The library object and the table are never deleted, so the pointers
  // stay usable for every later backend.
  static const SdlApi* api = []() -> const SdlApi* {
    static Xlib* lib = new Xlib("libSDL2-2.0.so.0");
    if (!lib->handle()) return nullptr;
    auto* a = new SdlApi;
    bool complete = true;
// The lookup stands left of the && so that it runs for each name even after one has failed;
// complete stays false from the first miss on.
#define LKV_SDL_RESOLVE(name) \
  complete = (a->name = reinterpret_cast<decltype(a->name)>(lib->resolve(#name))) != nullptr && complete;
    LKV_SDL_FUNCTIONS(LKV_SDL_RESOLVE)
#undef LKV_SDL_RESOLVE
    return complete ? a : nullptr;
  }();
  return api;
}

// A mapped controller has both pointers set, and its joystick is borrowed from the controller; a
// plain joystick has only the second. last and packet serve readState alone.
struct OpenPad {
  SDL_GameController* controller = nullptr;
  SDL_Joystick* joystick = nullptr;
  UiGamepadState last{};
  uint32_t packet = 0;
};

class SdlBackend final : public UiGamepadBackend {
 public:
  // Pads are closed while the subsystem is still up. After a failed start the map is empty, so
  // closeAll makes no call through sdl_, which may be null then.
  ~SdlBackend() override {
    closeAll();
    if (started_) sdl_->SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    if (hotplugFd_ >= 0) ::close(hotplugFd_);
  }

  // A controller arrives as a device node under /dev/input (evdev) or /dev (hidraw): a node made,
  // removed or given its rights is the notice. Without inotify the backend is polled all the time.
  int hotplugFd() override {
    // The outcome of the first attempt is kept, so a failure gives -1 on each later call without a
    // retry.
    if (hotplugTried_) return hotplugFd_;
    hotplugTried_ = true;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    // IN_ATTRIB matters because a node can appear before its permissions allow opening it; the
    // change of rights is then the useful notice.
    const uint32_t events = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO;
    const bool input = inotify_add_watch(fd, "/dev/input", events) >= 0;
    const bool dev = inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE | IN_MOVED_TO) >= 0;
    // One working watch is enough to keep the descriptor.
    if (!input && !dev) {
      ::close(fd);
      return -1;
    }
    hotplugFd_ = fd;
    return hotplugFd_;
  }

  void takeHotplugNotices() override {
    alignas(inotify_event) char buffer[4096];
    // The notices themselves are thrown away, since only the wake-up counts. Reading goes on until
    // the queue is empty, or the descriptor would stay readable; IN_NONBLOCK makes the last read
    // fail instead of hanging.
    while (hotplugFd_ >= 0 && ::read(hotplugFd_, buffer, sizeof buffer) > 0) {
    }
  }

  bool start() override {
    sdl_ = sdlApi();
    if (!sdl_) {
      XLOG_E("Failed to start SDL game controllers: the SDL library is not available");
      return false;
    }
    // The player handles its own signals, and pads are read whether or not a window has the focus.
    sdl_->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl_->SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (sdl_->SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      XLOG_E("Failed to start SDL game controllers: %s", sdl_->SDL_GetError());
      return false;
    }
    started_ = true;
    // The controllers present at start arrive as device events; the first enumeration covers them.
    sdl_->SDL_PumpEvents();
    // Pumping has to come first, as it puts the arrival events into the queue that this empties.
    // Left there, they would make the first pollDeviceEvents report a change.
    sdl_->SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    return true;
  }

  bool pollDeviceEvents() override {
    sdl_->SDL_PumpEvents();
    bool changed = false;
    SDL_Event event;
    // The queue is drained instead of stopping at the first match: one controller can raise both a
    // joystick and a controller event, and a leftover would report a second change at the next
    // poll.
    while (sdl_->SDL_PollEvent(&event)) {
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
    const int count = sdl_->SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      UiGamepadDevice device;
      // The loop index can shift as devices come and go; the instance id stays with the device
      // while it is attached.
      device.id = static_cast<uint64_t>(sdl_->SDL_JoystickGetDeviceInstanceID(i));
      OpenPad pad;
      if (sdl_->SDL_IsGameController(i)) {
        pad.controller = sdl_->SDL_GameControllerOpen(i);
        if (!pad.controller) {
          XLOG_I("Couldn't open game controller %d: %s", i, sdl_->SDL_GetError());
          continue;
        }
        pad.joystick = sdl_->SDL_GameControllerGetJoystick(pad.controller);
        device.kind = kUiGamepadXinput;
        device.index = sdl_->SDL_JoystickGetDevicePlayerIndex(i);
      } else {
        pad.joystick = sdl_->SDL_JoystickOpen(i);
        if (!pad.joystick) {
          XLOG_I("Couldn't create Dinput device");
          continue;
        }
        device.kind = kUiGamepadDinput;
        device.axes = sdl_->SDL_JoystickNumAxes(pad.joystick);
        device.buttons = sdl_->SDL_JoystickNumButtons(pad.joystick);
      }
      if (const char* name = sdl_->SDL_JoystickName(pad.joystick)) device.name = name;
      if (const char* path = sdl_->SDL_JoystickPath(pad.joystick)) device.path = path;
      // Vendor 0x054C with product 0x09CC gives 0x09CC054C, the form the layout table is searched
      // by.
      device.productDword = uint32_t(sdl_->SDL_JoystickGetVendor(pad.joystick)) |
                            uint32_t(sdl_->SDL_JoystickGetProduct(pad.joystick)) << 16;
      // closeAll must have run before: SDL counts opens per device, and overwriting an entry would
      // lose a handle that still needs closing.
      open_[device.id] = pad;
      devices.push_back(device);
    }
    return devices;
  }

  void closeAll() override {
    for (auto& [id, pad] : open_) {
      // Closing a controller also releases its joystick, so only one of the two is closed.
      if (pad.controller) sdl_->SDL_GameControllerClose(pad.controller);
      else if (pad.joystick) sdl_->SDL_JoystickClose(pad.joystick);
    }
    open_.clear();
  }

  bool readState(uint64_t id, UiGamepadState* state) override {
    auto it = open_.find(id);
    if (it == open_.end() || !it->second.controller || !sdl_->SDL_GameControllerGetAttached(it->second.controller)) {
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
      if (sdl_->SDL_GameControllerGetButton(c, button)) s.buttons |= bit;
    }
    // Triggers come as 0..32767, stick y positive down.
    const auto trigger = [this, c](SDL_GameControllerAxis axis) {
      const int v = sdl_->SDL_GameControllerGetAxis(c, axis);
      // Scales to 0..255, rounding down: 32767 gives 255, 16384 gives 127, and values up to 128
      // give 0.
      return static_cast<uint8_t>(v <= 0 ? 0 : v * 255 / 32767);
    };
    s.leftTrigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    s.rightTrigger = trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    s.leftStickX = clampAxis(sdl_->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX));
    s.leftStickY = clampAxis(-sdl_->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
    s.rightStickX = clampAxis(sdl_->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX));
    s.rightStickY = clampAxis(-sdl_->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    // The packet number moves when the state does; it never takes the marker value 10,000,000.
    s.packetNumber = pad.packet;
    // The comparison includes packetNumber, so s must carry the old number first. With packet 5, a
    // new press yields 6 in both s and last; an unchanged read then compares 6 with 6 and stays at
    // 6. After 9999999 the count restarts at 1.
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
    if (it == open_.end() || !it->second.joystick || !sdl_->SDL_JoystickGetAttached(it->second.joystick)) return false;
    SDL_Joystick* j = it->second.joystick;
    UiJoystickState s;
    const int buttons = std::min<int>(sdl_->SDL_JoystickNumButtons(j), static_cast<int>(s.buttons.size()));
    for (int b = 0; b < buttons; ++b) s.buttons[b] = sdl_->SDL_JoystickGetButton(j, b) ? 0x80 : 0;
    // Hats the joystick lacks keep their default of -1, and missing buttons and axes stay 0.
    const int hats = std::min<int>(sdl_->SDL_JoystickNumHats(j), static_cast<int>(s.pov.size()));
    for (int h = 0; h < hats; ++h) s.pov[h] = hatAngle(sdl_->SDL_JoystickGetHat(j, h));
    const int axes = sdl_->SDL_JoystickNumAxes(j);
    // The first four axes are taken by position. y and rz stay positive down here, because
    // uiGamepadJoystickToState does the negating.
    int32_t* targets[] = {&s.x, &s.y, &s.z, &s.rz};
    for (int a = 0; a < axes && a < 4; ++a) *targets[a] = clampAxis(sdl_->SDL_JoystickGetAxis(j, a));
    *state = s;
    return true;
  }

  void setVibration(uint64_t id, uint16_t left, uint16_t right) override {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    // A duration of 0 with both motors at 0 stops a running rumble at once.
    const uint32_t ms = (left || right) ? kRumbleMs : 0;
    if (it->second.controller) sdl_->SDL_GameControllerRumble(it->second.controller, left, right, ms);
    else if (it->second.joystick) sdl_->SDL_JoystickRumble(it->second.joystick, left, right, ms);
  }

 private:
  const SdlApi* sdl_ = nullptr;  // set by start; the other calls come only after a successful start
  bool started_ = false;
  bool hotplugTried_ = false;
  int hotplugFd_ = -1;
  std::map<uint64_t, OpenPad> open_;
};

}  // namespace

// Creating the backend does not load SDL; that waits for start.
std::unique_ptr<UiGamepadBackend> uiGamepadCreateSdlBackend() { return std::make_unique<SdlBackend>(); }
