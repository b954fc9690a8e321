// Gamepads: the registry of pads, start-up and re-enumeration, the poll thread, the turning of a
// pad's state into key events and analog snapshots, and the timing of vibration.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "ui/ui_gamepad_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UIGAMEPAD;

namespace {

constexpr int64_t kPollPeriodUs = 16000;
// After a host device notice the pads are polled this long even with none attached: the controller
// library learns of a new device only once the system has set it up, which can come a little after
// its node appears.
constexpr int64_t kHotplugPollUs = 5000000;
// A state with this packet number is a marker, not a reading.
constexpr uint32_t kIgnoredPacketNumber = 10000000;
constexpr uint16_t kIgnoredButtons = 0x0400 | 0x0800;
constexpr uint32_t kLeftStickFirstControl = 14;
constexpr uint32_t kRightStickFirstControl = 18;
constexpr uint32_t kLeftTriggerControl = 22;
constexpr uint32_t kRightTriggerControl = 23;

class UiGamepad {
 public:
  UiGamepad(int32_t index, uint32_t kind, std::string name, uint64_t deviceId)
      : index_(index), name_(std::move(name)), kind_(kind), deviceId_(deviceId) {}
  virtual ~UiGamepad() = default;
  virtual void setVibration(uint16_t left, uint16_t right) = 0;
  // Reads the pad and processes its state; false when it could not be read (nothing processed).
  virtual bool getDeviceState() = 0;

  void processState(const UiGamepadState& state);
  int32_t index() const { return index_; }
  uint64_t deviceId() const { return deviceId_; }

 protected:
  int32_t index_;
  UiGamepadState previous_{};
  std::string name_;
  uint32_t kind_;
  uint64_t deviceId_;

 private:
  void postKeyEvent(uint32_t control, bool pressed) const;
  void postStickChanges(int oldX, int oldY, int newX, int newY, int deadZone, uint32_t firstControl) const;
};

class UiGamepadXinput : public UiGamepad {
 public:
  using UiGamepad::UiGamepad;
  void setVibration(uint16_t left, uint16_t right) override;
  bool getDeviceState() override;
};

class UiGamepadDinput : public UiGamepad {
 public:
  UiGamepadDinput(int32_t index, std::string name, uint64_t deviceId, uint32_t subtype,
                  const UiGamepadLayout* layout)
      : UiGamepad(index, kUiGamepadDinput, std::move(name), deviceId), subtype_(subtype), layout_(layout) {}
  void setVibration(uint16_t left, uint16_t right) override;
  bool getDeviceState() override;
  bool present = true;

 private:
  uint32_t subtype_;
  const UiGamepadLayout* layout_;
};

struct Registry {
  std::mutex padsMutex;       // the pad list and every pad; always taken before vibrationMutex
  std::mutex vibrationMutex;  // the two vibration values
  std::vector<std::unique_ptr<UiGamepad>> pads;
  int64_t vibrationStartNs = 0;
  int32_t vibrationDurationMs = 0;
  std::unique_ptr<UiGamepadBackend> backend;
  UiGamepadKeyCallback keyCallback = nullptr;
  UiGamepadAnalogCallback analogCallback = nullptr;
  UiGamepadConnectedCallback connectedCallback = nullptr;
  UiGamepadCombinationCallback combinationCallback = nullptr;

  // Set by the first start (under padsMutex), so that a second one is refused while the backend is
  // still starting on the poll thread.
  bool started = false;
  // While the connected callback reports the pads the start found (under padsMutex).
  bool startupEnumeration = false;

  // The poll thread, which starts the backend first; stopped only by uiGamepadShutdown.
  std::thread pollThread;
  std::mutex pollMutex;
  std::condition_variable pollCv;
  std::condition_variable pollDoneCv;
  bool stopPolling = false;
  bool holdStart = false;         // the backend's start waits for uiGamepadReleaseStart
  int64_t holdLimitUs = 0;        // or this long at most, from the start of the poll thread
  bool backendStartDone = false;  // the backend's start has ended, started or not
  int pollsDone = 0;
  // Wakes the poll thread from its wait for a host device notice: the stop, or a re-enumeration
  // that may have found a pad. Lives as long as the process.
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Polls go on until then with no pad attached (the poll thread's own).
  int64_t pollUntilUs = 0;

  // Re-enumerations running on their own threads.
  std::mutex reenumMutex;
  std::condition_variable reenumCv;
  int reenumerating = 0;
};

Registry& reg() {
  static Registry* r = new Registry();  // never destroyed: detached threads may still use it at exit
  return *r;
}

// The edition for which Back + right shoulder is a combination; other editions never call it.
bool combinationEnabled() {
  static const bool enabled = strcasecmp(LKV_EDITION, "ravo5") == 0;
  return enabled;
}

void UiGamepad::postKeyEvent(uint32_t control, bool pressed) const {
  UiGamepadKeyCallback callback = reg().keyCallback;
  QCoreApplication* app = QCoreApplication::instance();
  if (!callback || !app) return;
  // Everything the main thread needs travels by value: the pad may be gone when the call runs.
  const UiKeyCode code = uiGamepadKeyCode(static_cast<uint32_t>(index_), control);
  const bool isXinput = kind_ == kUiGamepadXinput;
  std::string name = name_;
  QMetaObject::invokeMethod(
      app,
      [callback, code, pressed, isXinput, name = std::move(name)] {
        QWindow* active = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                              ? QGuiApplication::focusWindow()
                              : nullptr;
        callback(active, pressed ? KeyDown : KeyUp, code, kUiModGamepad, isXinput, name);
      },
      Qt::QueuedConnection);
}

void UiGamepad::postStickChanges(int oldX, int oldY, int newX, int newY, int deadZone,
                                 uint32_t firstControl) const {
  const uint32_t before = uiGamepadStickDirection(oldX, oldY, deadZone);
  const uint32_t after = uiGamepadStickDirection(newX, newY, deadZone);
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t bit = 1u << k;
    if ((before ^ after) & bit) postKeyEvent(firstControl + k, (after & bit) != 0);
  }
}

void UiGamepad::processState(const UiGamepadState& state) {
  if ((state.buttons & kIgnoredButtons) || state.packetNumber == kIgnoredPacketNumber) return;
  for (uint32_t control = 0; control < kUiPadButtonBits.size(); ++control) {
    const uint16_t bit = kUiPadButtonBits[control];
    if ((state.buttons ^ previous_.buttons) & bit) postKeyEvent(control, (state.buttons & bit) != 0);
  }
  if (combinationEnabled() && state.buttons != previous_.buttons &&
      (state.buttons & (kUiPadBack | kUiPadRightShoulder)) == (kUiPadBack | kUiPadRightShoulder) &&
      reg().combinationCallback) {
    reg().combinationCallback();
  }
  if (state.leftStickX != previous_.leftStickX || state.leftStickY != previous_.leftStickY) {
    postStickChanges(previous_.leftStickX, previous_.leftStickY, state.leftStickX, state.leftStickY,
                     kUiLeftStickDeadZone, kLeftStickFirstControl);
  }
  if (state.rightStickX != previous_.rightStickX || state.rightStickY != previous_.rightStickY) {
    postStickChanges(previous_.rightStickX, previous_.rightStickY, state.rightStickX, state.rightStickY,
                     kUiRightStickDeadZone, kRightStickFirstControl);
  }
  const auto crossed = [](uint8_t before, uint8_t after) {
    return (before < kUiTriggerThreshold) != (after < kUiTriggerThreshold);
  };
  if (crossed(previous_.leftTrigger, state.leftTrigger)) {
    postKeyEvent(kLeftTriggerControl, state.leftTrigger >= kUiTriggerThreshold);
  }
  if (crossed(previous_.rightTrigger, state.rightTrigger)) {
    postKeyEvent(kRightTriggerControl, state.rightTrigger >= kUiTriggerThreshold);
  }
  if (UiGamepadAnalogCallback analog = reg().analogCallback) {
    const UiGamepadAnalogState record = uiGamepadAnalogFromState(state);
    analog(static_cast<uint32_t>(index_), &record);
  }
}

void UiGamepadXinput::setVibration(uint16_t left, uint16_t right) {
  reg().backend->setVibration(deviceId_, left, right);
}

bool UiGamepadXinput::getDeviceState() {
  UiGamepadState state;
  // An unreadable pad (unplugged, the re-enumeration still to come) has no state worth processing.
  if (!reg().backend->readState(deviceId_, &state)) return false;
  processState(state);
  previous_ = state;
  return true;
}

void UiGamepadDinput::setVibration(uint16_t left, uint16_t right) {
  // Only the two PlayStation pads have motors the backend can drive; the strengths count by their
  // low byte, spread again over the backend's full range.
  if (subtype_ != 1 && subtype_ != 2) return;
  reg().backend->setVibration(deviceId_, static_cast<uint16_t>((left & 0xFF) * 257),
                              static_cast<uint16_t>((right & 0xFF) * 257));
}

bool UiGamepadDinput::getDeviceState() {
  if (!present) return false;
  UiJoystickState joystick;
  if (!reg().backend->readJoystick(deviceId_, &joystick)) {
    XLOG_E("Failed to get controller state");
    return false;
  }
  const UiGamepadState state = uiGamepadJoystickToState(joystick, layout_->mapping);
  processState(state);
  previous_ = state;
  return true;
}

// The pad number for a new pad: a controller of kind 1 keeps the number its backend reports when it
// is free, every other pad takes the lowest free number; -1 when all four are in use.
int32_t pickIndexLocked(const UiGamepadDevice& device) {
  bool used[kUiGamepadCount] = {};
  for (const auto& pad : reg().pads) used[pad->index()] = true;
  if (device.kind == kUiGamepadXinput && device.index >= 0 && device.index < int32_t(kUiGamepadCount) &&
      !used[device.index]) {
    return device.index;
  }
  for (int32_t i = 0; i < int32_t(kUiGamepadCount); ++i) {
    if (!used[i]) return i;
  }
  return -1;
}

void notifyConnected() {
  if (UiGamepadConnectedCallback connected = reg().connectedCallback) connected(!reg().pads.empty());
}

void registerXinputPadsLocked(const std::vector<UiGamepadDevice>& devices) {
  for (const UiGamepadDevice& device : devices) {
    if (device.kind != kUiGamepadXinput) continue;
    const int32_t index = pickIndexLocked(device);
    if (index < 0) {
      XLOG_W("Gamepad \"%s\" not used: four pads are registered", device.name.c_str());
      continue;
    }
    // The Xbox-style pads carry no name, as their key events show.
    reg().pads.push_back(std::make_unique<UiGamepadXinput>(index, kUiGamepadXinput, std::string(), device.id));
  }
  notifyConnected();
}

void registerJoystickLocked(const UiGamepadDevice& device) {
  XLOG_I("Received GamepadEnumDeviceCallback");
  for (const auto& pad : reg().pads) {
    if (pad->deviceId() == device.id) {
      if (auto* dinput = dynamic_cast<UiGamepadDinput*>(pad.get())) dinput->present = true;
      return;
    }
  }
  const auto fail = [] { XLOG_I("Some error in enumDeviceCallback"); };
  if (device.axes < 2 || device.buttons < 8) return fail();
  const uint32_t subtype = uiGamepadSubtype(device.productDword);
  XLOGF_I("Controller device handle: path: {}", device.path);
  const UiGamepadLayout* layout = uiGamepadFindLayout(device.name, device.productDword);
  if (!layout) return fail();
  XLOG_I("GamePad ProductName: %s Type: DinputDevice PropertyData: %X", device.name.c_str(), device.productDword);
  const int32_t index = pickIndexLocked(device);
  if (index < 0) {
    XLOG_W("Gamepad \"%s\" not used: four pads are registered", device.name.c_str());
    return;
  }
  reg().pads.push_back(std::make_unique<UiGamepadDinput>(index, device.name, device.id, subtype, layout));
  notifyConnected();
}

// Fills the empty registry from the backend: the XInput-layout pads first, so that they keep their
// numbers, then the joysticks the layout table knows.
void enumerateLocked() {
  const std::vector<UiGamepadDevice> devices = reg().backend->enumerate();
  registerXinputPadsLocked(devices);
  XLOG_I("Enumerating Dinput device(s)...");
  for (const UiGamepadDevice& device : devices) {
    if (device.kind == kUiGamepadDinput) registerJoystickLocked(device);
  }
}

// Starts the backend and fills the registry from it; false when it could not be started. The
// connected callback of the first enumeration learns from uiGamepadStartupInConnectedCallback that
// these pads were there at the start.
bool startBackend(std::unique_ptr<UiGamepadBackend> backend) {
  Registry& r = reg();
  bool stopped = false;
  {
    std::lock_guard lock(r.pollMutex);
    stopped = r.stopPolling;
  }
  bool ok = !stopped && backend && backend->start();
  if (!ok && !stopped) XLOG_E("No gamepad backend could be started: gamepads are not read");
  {
    std::lock_guard lock(r.pollMutex);
    // A stop that came while the backend was starting: nothing is registered and nothing is reported.
    if (r.stopPolling) ok = false;
  }
  if (ok) {
    std::lock_guard lock(r.padsMutex);
    r.backend = std::move(backend);
    r.startupEnumeration = true;
    enumerateLocked();
    notifyConnected();
    r.startupEnumeration = false;
  }
  {
    std::lock_guard lock(r.pollMutex);
    r.backendStartDone = true;
  }
  r.pollDoneCv.notify_all();
  // A backend that did not start, or came too late, is dropped here, off the caller's thread.
  backend.reset();
  return ok;
}

void wakePollThread() {
  const uint64_t one = 1;
  if (reg().wakeFd >= 0) (void)!::write(reg().wakeFd, &one, sizeof one);
}

// Waits for a notice on the backend's descriptor or a wake; false when the module is being stopped.
bool waitForHotplug(int hotplugFd) {
  Registry& r = reg();
  for (;;) {
    pollfd fds[2] = {{hotplugFd, POLLIN, 0}, {r.wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) {
      XLOG_E("Waiting for gamepads failed (errno %d): they are polled all the time", errno);
      r.pollUntilUs = INT64_MAX;
      return true;
    }
    if (fds[1].revents) {
      uint64_t count = 0;
      (void)!::read(r.wakeFd, &count, sizeof count);
      std::lock_guard lock(r.pollMutex);
      if (r.stopPolling) return false;
    }
    if (fds[0].revents || fds[1].revents) return true;
  }
}

// The poll thread. Loading the host's controller library and its start take tens of milliseconds
// (libraries loaded, device nodes opened, at times a helper process started), so they run here and
// not on the thread that starts the module: pads found by the start arrive as pads plugged in later
// do, through the connected callback, before the first poll.
void pollThreadMain(std::unique_ptr<UiGamepadBackend> backend) {
  xthrSetName("gamepad-poll");
  Registry& r = reg();
  {
    std::unique_lock lock(r.pollMutex);
    const int64_t deadline = xtimeSteadyUs() + r.holdLimitUs;
    while (r.holdStart && !r.stopPolling && xtimeSteadyUs() < deadline) xtimeWaitUntil(r.pollCv, lock, deadline);
    if (r.holdStart && !r.stopPolling) {
      XLOG_I("Gamepads start after %lld ms without being released", static_cast<long long>(r.holdLimitUs / 1000));
    }
    r.holdStart = false;
  }
  if (!startBackend(std::move(backend))) return;
  // The backend lives until uiGamepadShutdown has joined this thread.
  UiGamepadBackend* started = nullptr;
  {
    std::lock_guard lock(r.padsMutex);
    started = r.backend.get();
  }
  const int hotplugFd = started->hotplugFd();
  for (;;) {
    bool waitForNotice = false;
    if (hotplugFd >= 0 && r.wakeFd >= 0) {
      std::lock_guard lock(r.padsMutex);
      waitForNotice = r.pads.empty() && xtimeSteadyUs() >= r.pollUntilUs;
    }
    if (waitForNotice) {
      // No pad to read: asleep until the host adds or removes a device, or the module is stopped.
      if (!waitForHotplug(hotplugFd)) return;
      started->takeHotplugNotices();
      r.pollUntilUs = xtimeSteadyUs() + kHotplugPollUs;
    } else {
      std::unique_lock lock(r.pollMutex);
      const int64_t deadline = xtimeSteadyUs() + kPollPeriodUs;
      while (!r.stopPolling && xtimeSteadyUs() < deadline) xtimeWaitUntil(r.pollCv, lock, deadline);
      if (r.stopPolling) return;
    }
    uiGamepadPollOnce();
    {
      std::lock_guard lock(r.pollMutex);
      ++r.pollsDone;
    }
    r.pollDoneCv.notify_all();
  }
}

std::unique_ptr<UiGamepadBackend> createBackendFromEnvironment() {
  const char* script = std::getenv("LKV_GAMEPAD_SCRIPT");
  if (!script || !*script) return uiGamepadCreateSdlBackend();
  std::ifstream in(script, std::ios::binary);
  std::stringstream text;
  if (!(in && text << in.rdbuf())) {
    XLOG_E("Cannot read the gamepad script %s", script);
    return nullptr;
  }
  try {
    XLOG_I("Gamepads replayed from %s", script);
    return uiGamepadCreateFakeBackend(text.str());
  } catch (const std::exception& e) {
    XLOG_E("Bad gamepad script %s: %s", script, e.what());
    return nullptr;
  }
}

// Whether a stick lies inside its dead zone: integer squares, the root in double, compared in float.
bool insideDeadZone(int x, int y, int deadZone) {
  const float length = static_cast<float>(std::sqrt(static_cast<double>(int64_t(x) * x + int64_t(y) * y)));
  return length < static_cast<float>(deadZone);
}

}  // namespace

uint32_t uiGamepadStickDirection(int x, int y, int deadZone) {
  if (insideDeadZone(x, y, deadZone)) return 0;
  constexpr double kPi = 3.14159265358979323846;
  const double a = std::atan2(static_cast<double>(y), static_cast<double>(x));
  if (a > -kPi / 8 && a <= kPi / 8) return 8;
  if (a > kPi / 8 && a <= 3 * kPi / 8) return 9;
  if (a > 3 * kPi / 8 && a <= 5 * kPi / 8) return 1;
  if (a > 5 * kPi / 8 && a <= 7 * kPi / 8) return 5;
  if (a > -7 * kPi / 8 && a <= -5 * kPi / 8) return 6;
  if (a > -5 * kPi / 8 && a <= -3 * kPi / 8) return 2;
  if (a > -3 * kPi / 8 && a <= -kPi / 8) return 10;
  return 4;
}

UiGamepadAnalogState uiGamepadAnalogFromState(const UiGamepadState& s) {
  UiGamepadAnalogState a;
  a.rawLeftTrigger = s.leftTrigger;
  a.rawRightTrigger = s.rightTrigger;
  a.rawLeftStickX = s.leftStickX;
  a.rawLeftStickY = s.leftStickY;
  a.rawRightStickX = s.rightStickX;
  a.rawRightStickY = s.rightStickY;
  const auto trigger = [](uint8_t raw) { return raw < kUiTriggerThreshold ? 0.0f : raw / 255.0f; };
  a.leftTrigger = trigger(s.leftTrigger);
  a.rightTrigger = trigger(s.rightTrigger);
  const auto stick = [](int16_t x, int16_t y, int deadZone, float* outX, float* outY) {
    const auto axis = [](int16_t v) { return v >= 0 ? v / 32768.0f : v / 32767.0f; };
    const bool inside = insideDeadZone(x, y, deadZone);
    *outX = inside ? 0.0f : axis(x);
    *outY = inside ? 0.0f : axis(y);
  };
  stick(s.leftStickX, s.leftStickY, kUiLeftStickDeadZone, &a.leftStickX, &a.leftStickY);
  stick(s.rightStickX, s.rightStickY, kUiRightStickDeadZone, &a.rightStickX, &a.rightStickY);
  return a;
}

void uiGamepadInitWithBackend(std::unique_ptr<UiGamepadBackend> backend, UiGamepadKeyCallback key,
                              UiGamepadAnalogCallback analog, UiGamepadConnectedCallback connected,
                              UiGamepadCombinationCallback combination, bool startPollThread) {
  Registry& r = reg();
  {
    // A second start would poll every pad twice.
    std::lock_guard lock(r.padsMutex);
    if (r.started) {
      XLOG_W("%s: gamepads are already started", __func__);
      return;
    }
    r.started = true;
  }
  r.keyCallback = key;
  r.analogCallback = analog;
  r.connectedCallback = connected;
  r.combinationCallback = combination;
  uiGamepadInitLayouts();
  {
    std::lock_guard lock(r.pollMutex);
    r.stopPolling = false;
    r.backendStartDone = false;
  }
  if (!backend) {
    startBackend(nullptr);
    return;
  }
  if (!startPollThread) {
    startBackend(std::move(backend));
    return;
  }
  try {
    std::lock_guard lock(r.pollMutex);
    r.pollThread = std::thread(pollThreadMain, std::move(backend));
  } catch (const std::system_error& e) {
    XLOG_E("%s: no gamepad poll thread: %s", __func__, e.what());
  }
}

void uiGamepadInit(UiGamepadKeyCallback key, UiGamepadAnalogCallback analog, UiGamepadConnectedCallback connected,
                   UiGamepadCombinationCallback combination) {
  uiGamepadInitWithBackend(createBackendFromEnvironment(), key, analog, connected, combination, true);
}

void uiGamepadHoldStart(int maxHoldMs) {
  Registry& r = reg();
  std::lock_guard lock(r.pollMutex);
  r.holdStart = true;
  r.holdLimitUs = int64_t(maxHoldMs > 0 ? maxHoldMs : 0) * 1000;
}

void uiGamepadReleaseStart() {
  Registry& r = reg();
  {
    std::lock_guard lock(r.pollMutex);
    r.holdStart = false;
  }
  r.pollCv.notify_all();
}

void uiGamepadReenumerate() {
  Registry& r = reg();
  {
    std::lock_guard lock(r.reenumMutex);
    ++r.reenumerating;
  }
  std::thread([&r] {
    xthrSetName("gamepad-enum");
    {
      std::lock_guard lock(r.padsMutex);
      if (r.backend) {
        // Destroy every pad first: a pad rebuilt for the same controller starts from a zero state.
        r.pads.clear();
        r.backend->closeAll();
        enumerateLocked();
      }
    }
    // A pad it found is polled from now on.
    wakePollThread();
    std::lock_guard lock(r.reenumMutex);
    --r.reenumerating;
    r.reenumCv.notify_all();
  }).detach();
}

void uiGamepadVibrate(uint32_t durationMs) {
  Registry& r = reg();
  std::lock_guard lock(r.vibrationMutex);
  r.vibrationDurationMs = static_cast<int32_t>(durationMs);
  r.vibrationStartNs = xtimeSteadyUs() * 1000;
}

void uiGamepadPollOnce() {
  Registry& r = reg();
  bool devicesChanged = false;
  {
    std::lock_guard padsLock(r.padsMutex);
    if (!r.backend) return;
    devicesChanged = r.backend->pollDeviceEvents();
    std::lock_guard vibrationLock(r.vibrationMutex);
    const int64_t elapsedMs = (xtimeSteadyUs() * 1000 - r.vibrationStartNs) / 1000000;
    const bool vibrating = elapsedMs < r.vibrationDurationMs;
    for (const auto& pad : r.pads) {
      // A pad that cannot be read now is left out of this poll, vibration included.
      if (!pad->getDeviceState()) continue;
      if (vibrating) pad->setVibration(65535, 65535);
      else if (r.vibrationDurationMs >= 1) pad->setVibration(0, 0);
    }
    // The motors are stopped once, by the poll that finds the period over.
    if (!vibrating) r.vibrationDurationMs = 0;
  }
  if (devicesChanged) {
    XLOG_I("Gamepad attached or removed, enumerating again");
    uiGamepadReenumerate();
  }
}

int uiGamepadWaitPolls(int count, int timeoutMs) {
  Registry& r = reg();
  std::unique_lock lock(r.pollMutex);
  r.pollDoneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.pollsDone >= count; });
  return r.pollsDone;
}

bool uiGamepadWaitReenumerated(int timeoutMs) {
  Registry& r = reg();
  std::unique_lock lock(r.reenumMutex);
  return r.reenumCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.reenumerating == 0; });
}

uint32_t uiGamepadCountInConnectedCallback() { return static_cast<uint32_t>(reg().pads.size()); }

bool uiGamepadStartupInConnectedCallback() { return reg().startupEnumeration; }

bool uiGamepadWaitStarted(int timeoutMs) {
  Registry& r = reg();
  std::unique_lock lock(r.pollMutex);
  return r.pollDoneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.backendStartDone; });
}

std::vector<int32_t> uiGamepadIndices() {
  Registry& r = reg();
  std::lock_guard lock(r.padsMutex);
  std::vector<int32_t> indices;
  for (const auto& pad : r.pads) indices.push_back(pad->index());
  return indices;
}

void uiGamepadShutdown() {
  Registry& r = reg();
  {
    std::lock_guard lock(r.pollMutex);
    r.stopPolling = true;
  }
  r.pollCv.notify_all();
  wakePollThread();
  if (r.pollThread.joinable()) r.pollThread.join();
  uiGamepadWaitReenumerated(10000);
  std::lock_guard padsLock(r.padsMutex);
  r.pads.clear();
  if (r.backend) r.backend->closeAll();
  r.backend.reset();
  std::lock_guard vibrationLock(r.vibrationMutex);
  r.vibrationDurationMs = 0;
  r.vibrationStartNs = 0;
  r.started = false;
  std::lock_guard pollLock(r.pollMutex);
  uint64_t stale = 0;
  if (r.wakeFd >= 0) (void)!::read(r.wakeFd, &stale, sizeof stale);
  r.pollUntilUs = 0;
  r.pollsDone = 0;
  r.stopPolling = false;
  r.backendStartDone = false;
  r.holdStart = false;
}
