// The input mapping tests' fixture: recording services in place of the guest and the host, a manual
// clock, and a state put back to that of a started runtime before each test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "xpl/xpl.h"

namespace imaptest {

using Frame = std::array<uint32_t, 32>;

struct Recorder {
  std::vector<Frame> frames;
  std::vector<std::pair<uint32_t, bool>> scancodes;
  std::vector<std::string> texts;
  std::vector<std::array<int32_t, 4>> gamepad;  // kind, code, value, pad
  std::vector<std::string> calls;               // guest calls and host services, as text
  int frameResult = 0;
  int32_t cursorX = 100, cursorY = 100;

  void clear() {
    frames.clear();
    scancodes.clear();
    texts.clear();
    gamepad.clear();
    calls.clear();
    cursorX = cursorY = 100;
  }
};

inline Recorder& rec() {
  static Recorder r;
  return r;
}

// A frame with every slot up except the given (slot, x, y) points.
inline Frame frameWith(std::initializer_list<std::array<uint32_t, 3>> points) {
  Frame f;
  f.fill(kImapPointUp);
  for (const auto& p : points) {
    f[2 * p[0]] = p[1];
    f[2 * p[0] + 1] = p[2];
  }
  return f;
}

inline ImapServices recordingServices() {
  ImapServices s;
  s.sendScancode = [](uint32_t code, bool pressed) {
    rec().scancodes.emplace_back(code, pressed);
    return 0;
  };
  s.sendText = [](const std::string& t) {
    rec().texts.push_back(t);
    return 0;
  };
  s.sendTouchFrame = [](const uint32_t* points) {
    Frame f;
    std::copy(points, points + 32, f.begin());
    rec().frames.push_back(f);
    return rec().frameResult;
  };
  s.sendGamepadEvent = [](uint32_t kind, uint32_t code, int32_t value, uint32_t pad) {
    rec().gamepad.push_back({int32_t(kind), int32_t(code), value, int32_t(pad)});
    return 0;
  };
  auto call = [](std::string text) { rec().calls.push_back(std::move(text)); };
  s.enableNativeMouse = [call](bool a, bool b) { call(xstrFormat("enableNativeMouse(%d,%d)", a, b)); };
  s.sendMouseData = [call](int a, int x, int y, int v) { call(xstrFormat("sendMouseData(%d,%d,%d,%d)", a, x, y, v)); };
  s.showNativeMousePointer = [call](bool show) { call(xstrFormat("showNativeMousePointer(%d)", show)); };
  s.sendAccelerometerData = [call](int x, int y, int z) { call(xstrFormat("accelerometer(%d,%d,%d)", x, y, z)); };
  s.hideMouseCursor = [call](bool hide) { call(xstrFormat("hideMouseCursor(%d)", hide)); };
  s.clipCursorToWindow = [call](bool clip, bool remember) {
    call(xstrFormat("clipCursorToWindow(%d,%d)", clip, remember));
    return 0;
  };
  s.enableRawMouse = [call](bool on, bool acc, const UiMousePoint& p) {
    call(xstrFormat("enableRawMouse(%d,%d,%d,%d)", on, acc, p.clientX, p.clientY));
  };
  s.showCursor = [call](bool show) { call(xstrFormat("showCursor(%d)", show)); };
  s.setMouseCursorPos = [call](int32_t x, int32_t y) {
    call(xstrFormat("setMouseCursorPos(%d,%d)", x, y));
    return 0;
  };
  s.getCursorPos = [](int32_t& x, int32_t& y) {
    x = rec().cursorX;
    y = rec().cursorY;
    return true;
  };
  s.setCursorPos = [call](int32_t x, int32_t y) {
    rec().cursorX = x;
    rec().cursorY = y;
    call(xstrFormat("setCursorPos(%d,%d)", x, y));
  };
  s.sendMouseInput = [call](uint32_t flags, uint32_t data) { call(xstrFormat("mouseInput(0x%x,%u)", flags, data)); };
  return s;
}

// A control whose runtime object records what it receives.
struct Probe {
  std::vector<std::string> events;
  int ticks = 0;
  int64_t lastTick = 0;
};

class ProbeControl : public ImapControl {
 public:
  explicit ProbeControl(std::string keys = "", bool ownKeysOnly = false)
      : keyText(std::move(keys)), ownKeysOnly(ownKeysOnly) {}
  std::unique_ptr<ImapRt> createRt() override;
  std::string keyText;
  // Its runtime object hears only its own keys (keyEventsOnlyForOwnKeys).
  bool ownKeysOnly;
  Probe probe;
  // Moves a finger of its own twice on every tick and key-down when set.
  bool moveTwice = false;
  // What its runtime object tells the timer (changed under imapLock).
  bool timerIdle = false;
};

class ProbeRt : public ImapRt {
 public:
  explicit ProbeRt(ProbeControl* c) : control(c) {
    keyEventsOnlyForOwnKeys = c->ownKeysOnly;
    imapRegisterKeyUsers(this, imapMakeKeyList(c->keyText, ""));
  }
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override {
    control->probe.events.push_back(xstrFormat("key %u %s %u", action, uiKeyNameFromCode(key).c_str(), modifiers));
    if (control->moveTwice && action == 1) moveTwice(control->probe.events.size());
  }
  void onMouseEvent(uint32_t type, const UiMousePoint*, int32_t delta) override {
    control->probe.events.push_back(xstrFormat("mouse %u %d", type, delta));
  }
  void onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState*) override {
    control->probe.events.push_back(xstrFormat("analog %u", pad));
  }
  void onTimerEvent(int64_t now) override {
    ++control->probe.ticks;
    control->probe.lastTick = now;
    if (control->moveTwice) moveTwice(control->probe.ticks);
  }
  // Two moves of one finger without a flush between them.
  void moveTwice(size_t n) {
    imapMoveTouchPointer(&finger, 10.0f + n, 10.0f, false);
    imapMoveTouchPointer(&finger, 20.0f + n, 10.0f, false);
  }
  void onActivate(bool active) override { control->probe.events.push_back(active ? "activate" : "deactivate"); }
  void abort() override {
    control->probe.events.push_back("abort");
    imapReleaseTouchPointer(&finger);
  }
  bool timerIdle() const override { return control->timerIdle; }
  ImapControl* getControl() override { return control; }
  ProbeControl* control;
  ImapTouchPointer finger;
};

inline std::unique_ptr<ImapRt> ProbeControl::createRt() { return std::make_unique<ProbeRt>(this); }

// A Tap on (x, y) driven by the key text.
inline std::unique_ptr<ImapControlTap> makeTap(double x, double y, const std::string& key, bool exclusive = false,
                                               int delayMs = 200) {
  auto tap = std::make_unique<ImapControlTap>();
  tap->X = x;
  tap->Y = y;
  tap->Key = imapMakeKeyList(key, "");
  tap->Exclusive = exclusive;
  tap->ExclusiveDelay = delayMs;
  return tap;
}

// A host mouse point at (x, y) percent of a 1280x720 render window.
inline UiMousePoint mouseAt(float x, float y) {
  UiMousePoint p;
  p.xPercent = x;
  p.yPercent = y;
  p.clientX = int32_t(x * 12.8f);
  p.clientY = int32_t(y * 7.2f);
  return p;
}

// Every test starts from a runtime as imapInit leaves it (without the timer thread), a 1280x720 guest
// screen, recording services and a manual clock.
class ImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xtimeSetClock(&clock);
    imapServices() = recordingServices();
    imapSetControls({}, "");
    ImapContext& c = *imapCtx();
    ImapLockGuard lock(c.imapLock);
    c.touchFrame = ImapTouchFrame();
    for (ImapTouchPointer& p : c.autoPointers) p = ImapTouchPointer();
    c.hostMousePointer = ImapTouchPointer();
    c.touchContacts.clear();
    c.pressedKeys.clear();
    c.exclusiveRts.clear();
    c.windowActive = true;
    c.leftButtonTouch = true;
    c.keyMappingEnabled = true;
    c.textEditMode = false;
    c.gamepadDetectionEnabled = true;
    c.gamepadMouseMode = false;
    c.gamepadMode = 0;
    c.nativeMouseMode = false;
    c.cursorLocked = false;
    c.modifiersSentToGuest = 0;
    c.dontForwardKeys = false;
    c.orientation = 0;
    c.fbWidth = 1280;
    c.fbHeight = 720;
    c.glWindowWidth = 1280;
    c.glWindowHeight = 720;
    for (int i = 0; i < 5; ++i) c.mouseButtons[i] = c.mouseButtonsBy[0][i] = c.mouseButtonsBy[1][i] = c.mouseButtonsBy[2][i] = false;
    for (auto& pad : c.nativeAxisSent)
      for (bool& b : pad) b = false;
    rec().clear();
    rec().frameResult = 0;
  }
  void TearDown() override { imapSetControls({}, ""); }
  // Installs the controls and forgets what the installation sent. The runtime objects point into the
  // definitions: keep the returned guard after them, so the scheme goes before its definitions do.
  struct Installed {
    ~Installed() { imapSetControls({}, ""); }
  };
  [[nodiscard]] static std::unique_ptr<Installed> install(const std::vector<ImapControl*>& controls,
                                                          const std::string& package = "com.example.game") {
    imapSetControls(controls, package);
    rec().clear();
    return std::make_unique<Installed>();
  }
  static void key(uint32_t action, const char* name, uint16_t modifiers = 0) {
    imapHandleKeyEvent(action, uiKeyCodeFromName(name), modifiers);
  }

  // One clock for the whole program: the timer thread, once started, keeps waiting on it, also while
  // the program's exit handlers run, so the clock is never destroyed.
  static XtimeManualClock& sharedClock() {
    static XtimeManualClock* const c = new XtimeManualClock(xtimeSecToUs(1700000000), xtimeSecToUs(1000));
    return *c;
  }
  XtimeManualClock& clock = sharedClock();
};

}  // namespace imaptest
