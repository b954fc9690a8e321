// Inside the gamepad module: the pad model, the backends that read the host's controllers, the
// layout table of joystick pads and the seams the tests drive. Not part of the module's interface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/ui.h"

// The XInput-layout state every pad is read into and processed in. Stick y is positive up.
struct UiGamepadState {
  uint32_t packetNumber = 0;
  uint16_t buttons = 0;
  uint8_t leftTrigger = 0;
  uint8_t rightTrigger = 0;
  int16_t leftStickX = 0;
  int16_t leftStickY = 0;
  int16_t rightStickX = 0;
  int16_t rightStickY = 0;
  bool operator==(const UiGamepadState&) const = default;
};

// Button bits of the state's button word.
inline constexpr uint16_t kUiPadDpadUp = 0x0001;
inline constexpr uint16_t kUiPadDpadDown = 0x0002;
inline constexpr uint16_t kUiPadDpadLeft = 0x0004;
inline constexpr uint16_t kUiPadDpadRight = 0x0008;
inline constexpr uint16_t kUiPadStart = 0x0010;
inline constexpr uint16_t kUiPadBack = 0x0020;
inline constexpr uint16_t kUiPadLeftThumb = 0x0040;
inline constexpr uint16_t kUiPadRightThumb = 0x0080;
inline constexpr uint16_t kUiPadLeftShoulder = 0x0100;
inline constexpr uint16_t kUiPadRightShoulder = 0x0200;
inline constexpr uint16_t kUiPadA = 0x1000;
inline constexpr uint16_t kUiPadB = 0x2000;
inline constexpr uint16_t kUiPadX = 0x4000;
inline constexpr uint16_t kUiPadY = 0x8000;
// The 14 button bits in control order (control k is bit kUiPadButtonBits[k]).
inline constexpr std::array<uint16_t, 14> kUiPadButtonBits = {
    kUiPadDpadUp,      kUiPadDpadDown,      kUiPadDpadLeft, kUiPadDpadRight, kUiPadStart,
    kUiPadBack,        kUiPadLeftThumb,     kUiPadRightThumb, kUiPadLeftShoulder, kUiPadRightShoulder,
    kUiPadA,           kUiPadB,             kUiPadX,        kUiPadY};

inline constexpr int kUiLeftStickDeadZone = 7849;
inline constexpr int kUiRightStickDeadZone = 8689;
inline constexpr int kUiTriggerThreshold = 30;

// Pad kinds: 1 a controller the backend maps to the XInput layout itself, 2 a joystick whose buttons,
// hat and axes are mapped through the layout table.
enum UiGamepadKind : uint32_t { kUiGamepadXinput = 1, kUiGamepadDinput = 2 };

// Direction bits of a stick: 1 up, 2 down, 4 left, 8 right; 0 inside the dead zone.
uint32_t uiGamepadStickDirection(int x, int y, int deadZone);
// The analog record of a state (dead zones, trigger threshold, axis scaling).
UiGamepadAnalogState uiGamepadAnalogFromState(const UiGamepadState& state);

// ---- Joystick pads and the layout table.

// A joystick's raw state as the backend reads it: buttons (top bit 0x80 set when held), the four
// point-of-view hats in hundredths of a degree (-1 centred), and the axes, each -32767..32767.
struct UiJoystickState {
  std::array<uint8_t, 128> buttons{};
  std::array<int32_t, 4> pov{-1, -1, -1, -1};
  int32_t x = 0, y = 0, z = 0, rz = 0;
};

// Which joystick button acts as each of the twelve XInput controls, and which hat is the d-pad.
struct UiGamepadLayoutMapping {
  uint8_t a, b, x, y, leftShoulder, rightShoulder, start, back, leftThumb, rightThumb, leftTrigger,
      rightTrigger;
  uint8_t pov;
};
struct UiGamepadLayout {
  std::string productName;
  uint32_t productDword;  // vendor id in the low 16 bits, product id in the high 16 bits
  UiGamepadLayoutMapping mapping;
};

// Fills the layout table (once; later calls keep it).
void uiGamepadInitLayouts();
// The first row whose name equals `name` or whose product dword equals `productDword`; null for none.
const UiGamepadLayout* uiGamepadFindLayout(const std::string& name, uint32_t productDword);
// 0 generic, 1 DualShock 4 controller, 2 DualSense controller; logs which.
uint32_t uiGamepadSubtype(uint32_t productDword);
// D-pad bits of a hat angle in hundredths of a degree; a negative angle (centred) sets none.
uint16_t uiGamepadHatToDpad(int32_t angle);
// The XInput-layout state of a joystick state through a layout mapping, with its packet number.
UiGamepadState uiGamepadJoystickToState(const UiJoystickState& joystick, const UiGamepadLayoutMapping& mapping);

// ---- Backends.

// One attached controller as a backend reports it.
struct UiGamepadDevice {
  uint64_t id = 0;         // the backend's own handle of the device, stable while it stays attached
  uint32_t kind = kUiGamepadXinput;
  int32_t index = -1;      // the pad number the backend suggests (0..3), -1 for none
  std::string name;        // product name
  uint32_t productDword = 0;
  std::string path;        // device path, for the log
  int axes = 0;
  int buttons = 0;
};

// The host side of gamepads. Every call is made with the pad-registry mutex held, so a backend sees
// one caller at a time; the calls may come from different threads.
class UiGamepadBackend {
 public:
  virtual ~UiGamepadBackend() = default;
  // Starts the backend; false when it cannot read any controller.
  virtual bool start() = 0;
  // Called at the start of every poll: take in the host's pending device events. Returns true when a
  // controller was attached or removed since the last call.
  virtual bool pollDeviceEvents() = 0;
  // The controllers attached now, opened for reading.
  virtual std::vector<UiGamepadDevice> enumerate() = 0;
  // Drops every opened controller (before the next enumeration).
  virtual void closeAll() = 0;
  // Reads a pad of kind 1 in the XInput layout; false when it cannot be read now.
  virtual bool readState(uint64_t id, UiGamepadState* state) = 0;
  // Reads a pad of kind 2; false when it cannot be read now.
  virtual bool readJoystick(uint64_t id, UiJoystickState* state) = 0;
  // Drives the two motors (0..65535 each).
  virtual void setVibration(uint64_t id, uint16_t left, uint16_t right) = 0;
  // A descriptor that becomes readable when the host adds or removes a device, so that the poll
  // thread sleeps while no pad is attached; -1 (the default) when the backend has none: it is then
  // polled all the time. Read only by the poll thread, never with the pad-registry mutex held.
  virtual int hotplugFd() { return -1; }
  // Takes the notices that made hotplugFd readable.
  virtual void takeHotplugNotices() {}
};

std::unique_ptr<UiGamepadBackend> uiGamepadCreateSdlBackend();
// Replays the JSON script (see ui_gamepad_fake.cpp); throws std::runtime_error for a bad script.
class UiGamepadFakeBackend;
std::unique_ptr<UiGamepadFakeBackend> uiGamepadCreateFakeBackend(const std::string& scriptJson);

// What the fake backend was asked to do, for tests.
struct UiGamepadVibrationCall {
  std::string pad;
  uint16_t left;
  uint16_t right;
};
class UiGamepadFakeBackend : public UiGamepadBackend {
 public:
  virtual std::vector<UiGamepadVibrationCall> vibrationCalls() = 0;
  virtual int pollsDone() = 0;
};

// ---- Registry seams.

// Starts the module on the given backend instead of the one the environment chooses (the fake one
// with LKV_GAMEPAD_SCRIPT, else SDL). Tests call it in place of uiGamepadInit. With the poll thread the
// backend starts there, as uiGamepadInit does it; without, here, before this returns.
void uiGamepadInitWithBackend(std::unique_ptr<UiGamepadBackend> backend, UiGamepadKeyCallback key,
                              UiGamepadAnalogCallback analog, UiGamepadConnectedCallback connected,
                              UiGamepadCombinationCallback combination, bool startPollThread);
// One poll as the poll thread runs it (without its sleep).
void uiGamepadPollOnce();
// Number of polls the poll thread has finished; waits (real time, at most timeoutMs) until it
// reaches `count`. Returns the number reached.
int uiGamepadWaitPolls(int count, int timeoutMs);
// Waits until the backend's start has ended, started or not (real time, at most timeoutMs); true when
// it has.
bool uiGamepadWaitStarted(int timeoutMs);
// Waits until no re-enumeration is running (real time, at most timeoutMs); true when idle.
bool uiGamepadWaitReenumerated(int timeoutMs);
// Pad indices in registry order.
std::vector<int32_t> uiGamepadIndices();
// Stops the poll thread, waits for re-enumerations and empties the registry, so a test can start
// the module again.
void uiGamepadShutdown();
