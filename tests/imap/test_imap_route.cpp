// Host event routing and the gamepad, host-mouse and stick functions.
#include <functional>

#include "imap_fixture.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using RouteTest = ImapTest;
using Scan = std::pair<uint32_t, bool>;

TEST_F(RouteTest, HeldKeyReachesTheControlsOnceAndUnusedKeysReachTheGuest) {
  ProbeControl probe("A");
  auto scheme = install({&probe});
  for (int i = 0; i < 3; ++i) key(1, "A");
  key(2, "A");
  key(2, "A");  // no matching down: dropped
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"key 1 A 0", "key 2 A 0"}));
  EXPECT_TRUE(rec().scancodes.empty());
  key(1, "B");
  key(1, "B");
  key(2, "B");
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x30, true}, {0x30, false}}));
  key(1, "MouseXButton1");  // no scan code: nothing for the guest
  EXPECT_EQ(rec().scancodes.size(), 2u);
}

// An object that acts only on its own keys hears only those, unless it holds a combination of keys;
// every other object hears every key the controls take; all in installation order.
TEST_F(RouteTest, KeysReachTheObjectsThatTakeThemInInstallationOrder) {
  auto first = makeTap(10, 10, "A");
  ProbeControl everyKey("X");
  ProbeControl ownB("B", true);
  ProbeControl combination("Ctrl + B", true);
  auto second = makeTap(20, 20, "A");
  auto scheme = install({first.get(), &everyKey, &ownB, &combination, second.get()});
  key(1, "A");
  ASSERT_FALSE(rec().frames.empty());
  EXPECT_EQ(rec().frames.back(), frameWith({{0, 3276, 3276}, {1, 6553, 6553}}));
  key(1, "B");
  key(1, "C");  // no control takes it: the guest's
  imapCtx()->dontForwardKeys = true;
  key(1, "D");  // no control takes it, and the controls get it
  using Events = std::vector<std::string>;
  const struct {
    const ProbeControl& probe;
    Events heard;
  } cases[] = {
      {everyKey, {"key 1 A 0", "key 1 B 0", "key 1 D 0"}},
      {ownB, {"key 1 B 0"}},
      {combination, {"key 1 A 0", "key 1 B 0", "key 1 D 0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.probe.probe.events, c.heard) << c.probe.keyText;
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x2E, true}}));
}

TEST_F(RouteTest, EscAndTextEditModeGoStraightToTheGuest) {
  ProbeControl probe("Esc");
  ProbeControl letters("A");
  auto scheme = install({&probe, &letters});
  imapCtx()->windowActive = false;
  key(1, "Esc");
  key(2, "Esc");
  imapCtx()->windowActive = true;
  imapCtx()->textEditMode = true;
  key(1, "A");
  key(2, "A");
  EXPECT_TRUE(probe.probe.events.empty());
  EXPECT_TRUE(letters.probe.events.empty());
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x01, true}, {0x01, false}, {0x1E, true}, {0x1E, false}}));
}

TEST_F(RouteTest, AKeyPressedInTheGuestIsReleasedThereWhateverComesOnMeanwhile) {
  ProbeControl probe("A");
  auto scheme = install({&probe});
  probe.enabled = false;  // its condition does not hold
  key(1, "A");
  probe.enabled = true;  // its condition comes to hold while A is down
  key(2, "A");
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1E, true}, {0x1E, false}}));
  EXPECT_TRUE(probe.probe.events.empty()) << "the control never saw the press";
  // The next press goes to the control, and so does its release.
  key(1, "A");
  key(2, "A");
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"key 1 A 0", "key 2 A 0"}));
  EXPECT_EQ(rec().scancodes.size(), 2u);
  // Text input that ends while a key is down.
  imapCtx()->textEditMode = true;
  key(1, "A");
  imapCtx()->textEditMode = false;
  key(2, "A");
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1E, true}, {0x1E, false}, {0x1E, true}, {0x1E, false}}));
  EXPECT_EQ(probe.probe.events.size(), 2u);
}

TEST_F(RouteTest, CopyShortcutReachesTheGuestWhileAControlHoldsCtrl) {
  ProbeControl zoom("Ctrl + OemPlus");
  auto scheme = install({&zoom});
  key(1, "Ctrl", kUiModCtrl);
  key(1, "C", kUiModCtrl);
  key(2, "C", kUiModCtrl);
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1D, true}, {0x2E, true}, {0x2E, false}}));
  key(2, "Ctrl");
  EXPECT_EQ(rec().scancodes.back(), Scan(0x1D, false));
  EXPECT_EQ(rec().scancodes.size(), 4u);
  EXPECT_EQ(imapCtx()->modifiersSentToGuest, 0);
  EXPECT_EQ(zoom.probe.events.size(), 2u);
  // Deactivated with Ctrl still held: the guest, which got Ctrl for the copy, gets its key-up; a Ctrl
  // it never got gets none.
  key(1, "Ctrl", kUiModCtrl);
  key(1, "C", kUiModCtrl);
  key(2, "C", kUiModCtrl);
  rec().clear();
  imapSetActive(false);
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1D, false}}));
  EXPECT_EQ(imapCtx()->modifiersSentToGuest, 0);
  imapSetActive(true);
  key(1, "Ctrl", kUiModCtrl);
  rec().clear();
  imapSetActive(false);
  EXPECT_EQ(rec().scancodes, std::vector<Scan>{});
  imapSetActive(true);
}

// A key no control uses reaches the guest with every modifier held for it, also with the modifiers that
// controls use (whose own presses the guest never gets): Ctrl+Q is not Q there.
TEST_F(RouteTest, AKeySentToTheGuestTakesTheModifiersControlsHoldAlong) {
  ProbeControl zoom("Ctrl + OemPlus", true);
  ProbeControl sprint("Shift", true);
  auto scheme = install({&zoom, &sprint});
  key(1, "Ctrl", kUiModCtrl);
  key(1, "Shift", kUiModCtrl | kUiModShift);
  key(1, "Q", kUiModCtrl | kUiModShift);
  key(1, "Q", kUiModCtrl | kUiModShift);  // a repeat
  key(2, "Q", kUiModCtrl | kUiModShift);
  key(2, "Shift", kUiModCtrl);
  key(2, "Ctrl");
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1D, true}, {0x2A, true}, {0x10, true}, {0x10, false},
                                                {0x2A, false}, {0x1D, false}}));
  EXPECT_EQ(sprint.probe.events, (std::vector<std::string>{"key 1 Shift 10", "key 2 Shift 2"}))
      << "the controls still get their keys";
  // A modifier no control uses goes to the guest as a key of its own, after those held for it.
  sprint.enabled = false;
  rec().clear();
  key(1, "Ctrl", kUiModCtrl);
  key(1, "Shift", kUiModCtrl | kUiModShift);
  key(1, "I", kUiModCtrl | kUiModShift);
  key(2, "I", kUiModCtrl | kUiModShift);
  key(2, "Shift", kUiModCtrl);
  key(2, "Ctrl");
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1D, true}, {0x2A, true}, {0x17, true}, {0x17, false},
                                                {0x2A, false}, {0x1D, false}}));
  sprint.enabled = true;
  sprint.probe.events.clear();
  // Held alone, or for a key a control takes, the guest gets none of them.
  rec().clear();
  key(1, "Ctrl", kUiModCtrl);
  key(1, "Shift", kUiModCtrl | kUiModShift);
  key(2, "Shift", kUiModCtrl);
  key(2, "Ctrl");
  EXPECT_EQ(rec().scancodes, std::vector<Scan>{});
  EXPECT_EQ(imapCtx()->modifiersSentToGuest, 0);
}

TEST_F(RouteTest, MappingOffOrInactiveWindow) {
  ProbeControl probe("A");
  auto scheme = install({&probe});
  imapSetKeyMappingEnabled(false);
  key(1, "A");
  key(2, "A");
  imapSetKeyMappingEnabled(true);
  imapCtx()->windowActive = false;
  key(1, "A");
  key(2, "A");
  // Each switch is a change of route: the controls let go of what they hold.
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"abort", "abort"}));
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x1E, true}, {0x1E, false}}));
}

// Q held across a change of route (another app's scheme, the guest's text field, the controls switched
// off): what the old route gave the guest for it is released there at the change, a Tap's finger or
// Q's scan code, and Q's later release reaches nobody.
TEST_F(RouteTest, AKeyHeldAcrossAChangeOfRouteIsReleasedOnTheOldRoute) {
  const Frame down = frameWith({{0, 16383, 16383}}), up = frameWith({});
  const Scan qDown{0x10, true}, qUp{0x10, false};
  struct Case {
    const char* name;
    bool tap;  // Q is a Tap's key; else the guest gets Q's scan code
    std::function<void()> change;
    std::vector<Frame> frames;
    std::vector<Scan> scancodes;
  } cases[] = {
      {"a Tap's finger, another app's scheme without Q", true, [] { imapSetControls({}, "com.example.other"); }, {down, up},
       {}},
      {"a plain key, an app whose scheme taps on Q", false,
       [] {
         static std::unique_ptr<ImapControlTap> tap = makeTap(50, 50, "Q");
         imapSetControls({tap.get()}, "com.example.other");
       },
       {}, {qDown, qUp}},
      {"a plain key, the guest's text field opens", false, [] { imapSetTextEditMode(true); }, {}, {qDown, qUp}},
      {"a Tap's finger, the controls switched off", true, [] { imapSetKeyMappingEnabled(false); }, {down, up}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ImapControlTap> tap = makeTap(50, 50, "Q");
    auto scheme = install(c.tap ? std::vector<ImapControl*>{tap.get()} : std::vector<ImapControl*>{});
    key(1, "Q");
    c.change();
    key(2, "Q");
    EXPECT_EQ(rec().frames, c.frames);
    EXPECT_EQ(rec().scancodes, c.scancodes);
    EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("Q")));
    imapSetTextEditMode(false);
    imapSetKeyMappingEnabled(true);
    scheme.reset();
    rec().clear();
  }
}

TEST_F(RouteTest, DontForwardKeysSendsEveryKeyToTheControls) {
  ProbeControl probe;
  auto scheme = install({&probe});
  imapCtx()->dontForwardKeys = true;
  key(1, "B");
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"key 1 B 0"}));
  EXPECT_TRUE(rec().scancodes.empty());
}

TEST_F(RouteTest, GamepadKeys) {
  ProbeControl probe("GamepadX");
  auto scheme = install({&probe});
  ImapContext& c = *imapCtx();
  // GamepadStart toggles the gamepad mouse on its press only.
  key(1, "GamepadStart", kUiModGamepad);
  EXPECT_TRUE(imapIsGamepadMouseMode());
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"abort"}));  // entering the mode resets the runtime
  probe.probe.events.clear();
  key(2, "GamepadStart", kUiModGamepad);
  EXPECT_TRUE(imapIsGamepadMouseMode());
  key(1, "GamepadA", kUiModGamepad);
  key(2, "GamepadA", kUiModGamepad);
  key(1, "GamepadB", kUiModGamepad);
  key(1, "GamepadX", kUiModGamepad);  // dropped in gamepad mouse mode
  key(1, "GamepadLeftThumb.1", kUiModGamepad);
  EXPECT_EQ(rec().calls, (std::vector<std::string>{"mouseInput(0x2,0)", "mouseInput(0x4,0)", "mouseInput(0x8,0)"}));
  EXPECT_TRUE(probe.probe.events.empty());
  key(2, "GamepadB", kUiModGamepad);
  key(2, "GamepadX", kUiModGamepad);
  key(1, "GamepadStart", kUiModGamepad);
  key(2, "GamepadStart", kUiModGamepad);
  EXPECT_FALSE(imapIsGamepadMouseMode());
  key(1, "GamepadX", kUiModGamepad);
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"key 1 GamepadX 2048"}));
  // Detection off: dropped.
  c.gamepadDetectionEnabled = false;
  key(2, "GamepadX", kUiModGamepad);
  EXPECT_EQ(probe.probe.events.size(), 1u);
}

TEST_F(RouteTest, NativeGamepadKeysAndAxes) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  ImapSetGamepadMode(1);
  ImapSetGamepadMode(1);
  using G = std::array<int32_t, 4>;
  EXPECT_EQ(rec().gamepad, (std::vector<G>{{2, 0, 1, 0}, {2, 0, 1, 1}, {2, 0, 1, 2}, {2, 0, 1, 3}}));
  rec().clear();
  key(1, "GamepadA.1", kUiModGamepad);
  key(2, "GamepadA.1", kUiModGamepad);
  key(1, "GamepadDpadUp", kUiModGamepad);
  key(2, "GamepadDpadUp", kUiModGamepad);
  key(1, "GamepadDpadRight.3", kUiModGamepad);
  key(1, "GamepadLStickUp", kUiModGamepad);
  EXPECT_EQ(rec().gamepad,
            (std::vector<G>{{0, 304, 1, 1}, {0, 304, 0, 1}, {1, 17, -1, 0}, {1, 17, 0, 0}, {1, 16, 1, 3}}));
  EXPECT_TRUE(log.contains(XLOG_E, "Couldn't find guest key for Gamepad key GamepadLStickUp"));

  rec().clear();
  UiGamepadAnalogState s;
  s.rawLeftStickX = 16384;
  s.rawLeftStickY = 100;
  s.rawLeftTrigger = 127;
  s.rawRightTrigger = 128;
  imapHandleGamepadAnalog(0, &s, false);
  s = UiGamepadAnalogState();
  imapHandleGamepadAnalog(0, &s, false);
  imapHandleGamepadAnalog(0, &s, false);
  imapHandleGamepadAnalog(4, &s, false);
  EXPECT_EQ(rec().gamepad, (std::vector<G>{{1, 9, 255, 0}, {1, 0, 16384, 0}, {1, 1, -100, 0},  // first state
                                            {1, 9, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}}));       // back at rest
  ImapSetGamepadMode(0);
}

TEST_F(RouteTest, GamepadMouseModeMovesTheHostCursor) {
  imapCtx()->gamepadMouseMode = true;
  UiGamepadAnalogState full;
  full.leftStickX = 1.0f;
  full.leftStickY = 0.0f;
  UiGamepadAnalogState half;
  half.leftStickX = 0.5f;
  half.leftStickY = 0.5f;
  imapHandleGamepadAnalog(0, &full, false);
  EXPECT_EQ(rec().cursorX, 112);
  clock.advanceUs(100000);
  imapHandleGamepadAnalog(0, &half, false);  // |(0.5, 0.5)| < 0.8: 8 pixels
  EXPECT_EQ(rec().cursorX, 116);
  EXPECT_EQ(rec().cursorY, 96);
  clock.advanceUs(100001);
  imapHandleGamepadAnalog(0, &full, false);  // held for over 200 ms: twice as far
  EXPECT_EQ(rec().cursorX, 140);
  UiGamepadAnalogState rest;
  imapHandleGamepadAnalog(0, &rest, false);
  imapHandleGamepadAnalog(0, &full, false);
  EXPECT_EQ(rec().cursorX, 152);
  // With the window inactive only a focused child window keeps it going.
  imapCtx()->windowActive = false;
  imapHandleGamepadAnalog(0, &full, false);
  EXPECT_EQ(rec().cursorX, 152);
  imapHandleGamepadAnalog(0, &full, true);
  EXPECT_EQ(rec().cursorX, 164);
}

TEST_F(RouteTest, AnalogStateReachesEnabledControls) {
  ProbeControl on, off;
  auto scheme = install({&on, &off});
  off.enabled = false;
  UiGamepadAnalogState s;
  imapHandleGamepadAnalog(2, &s, false);
  imapCtx()->gamepadDetectionEnabled = false;
  imapHandleGamepadAnalog(2, &s, true);
  EXPECT_EQ(on.probe.events, (std::vector<std::string>{"analog 2"}));
  EXPECT_TRUE(off.probe.events.empty());
}

UiMousePoint at(float x, float y) { return mouseAt(x, y); }

TEST_F(RouteTest, LeftDragMovesOneFingerClampedToTheScreen) {
  UiMousePoint p = at(50, 50);
  imapHandleHostMouseEvent(MouseDown, &p, 0);
  p = at(120, 25);
  imapHandleHostMouseEvent(MouseMove, &p, 0);
  imapHandleHostMouseEvent(MouseUp, &p, 0);
  p = at(10, 10);
  imapHandleHostMouseEvent(MouseMove, &p, 0);  // button up: no finger, no frame
  ASSERT_EQ(rec().frames.size(), 3u);
  EXPECT_EQ(rec().frames[0], frameWith({{0, 16383, 16383}}));
  EXPECT_EQ(rec().frames[1], frameWith({{0, 32767, 8191}}));
  EXPECT_EQ(rec().frames[2], frameWith({}));
  EXPECT_EQ(imapCtx()->lastMousePoint.xPercent, 10);
}

TEST_F(RouteTest, WheelAndSideButtonsReachTheControlsAsMouseEventsThenAsKeys) {
  ProbeControl probe("MouseWheelDown");
  ProbeControl right("MouseRButton");
  auto scheme = install({&probe, &right});
  UiMousePoint p = at(40, 40);
  imapHandleHostMouseEvent(MouseWheel, &p, -120);
  EXPECT_EQ(probe.probe.events,
            (std::vector<std::string>{"mouse 14 -120", "key 1 MouseWheelDown 0", "key 2 MouseWheelDown 0"}));
  right.probe.events.clear();
  imapHandleHostMouseEvent(MouseRButtonDown, &p, 0);
  imapHandleHostMouseEvent(MouseRButtonUp, &p, 0);
  EXPECT_EQ(right.probe.events, (std::vector<std::string>{"mouse 8 0", "key 1 MouseRButton 0", "mouse 9 0",
                                                          "key 2 MouseRButton 0"}));
  // The only finger is the built-in Scroll's stroke under the mouse.
  ASSERT_FALSE(rec().frames.empty());
  EXPECT_EQ(rec().frames[0], frameWith({{0, 13106, 13106}}));
}

TEST_F(RouteTest, AutomaticSourcesPressFingersOfTheirOwn) {
  UiMousePoint p = at(50, 50);
  imapHandleHostMouseEvent(MouseDown, &p, 0);
  imapHandleEventMouse(2, MouseDown, 25, 10, 0);
  imapHandleEventMouse(2, MouseMove, 30, 10, 0);
  imapHandleEventMouse(2, MouseUp, 30, 10, 0);
  imapHandleEventMouse(2, MouseMove, 90, 90, 0);  // lifted: a move presses nothing
  EXPECT_EQ(rec().frames, (std::vector<Frame>{frameWith({{0, 16383, 16383}}),
                                              frameWith({{0, 16383, 16383}, {1, 8191, 3276}}),
                                              frameWith({{0, 16383, 16383}, {1, 9830, 3276}}),
                                              frameWith({{0, 16383, 16383}})}));
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  EXPECT_EQ(imapHandleEventMouse(4, MouseDown, 1, 1, 0), 22);
  EXPECT_EQ(imapHandleEventMouse(-1, MouseDown, 1, 1, 0), 22);
  EXPECT_TRUE(log.contains(XLOG_E, "Invalid auto mouse event src 4"));
}

TEST_F(RouteTest, AutomaticRightButtonBecomesAHostMouseEvent) {
  ProbeControl probe("MouseRButton");
  auto scheme = install({&probe});
  imapHandleEventMouse(1, MouseRButtonDown, 50, 25, 0);
  EXPECT_EQ(probe.probe.events.front(), "mouse 8 0");
  EXPECT_EQ(imapCtx()->lastMousePoint.clientX, 640);
  EXPECT_EQ(imapCtx()->lastMousePoint.clientY, 180);
}

TEST_F(RouteTest, TouchContactsThatVanishAreLifted) {
  imapHandleTouchEvent({{7, 10, 10, 0}, {8, 20, 20, 0}});
  imapHandleTouchEvent({{7, 15, 10, 1}});
  EXPECT_EQ(rec().frames.back(), frameWith({{0, 4915, 3276}}));
  EXPECT_EQ(imapCtx()->touchContacts.size(), 1u);
  imapHandleTouchEvent({{7, 15, 10, 2}});
  EXPECT_EQ(rec().frames.back(), frameWith({}));
  EXPECT_TRUE(imapCtx()->touchContacts.empty());
  imapHandleTouchEvent({{9, 10, 10, 1}});  // unknown contact that is not going down: ignored
  EXPECT_TRUE(imapCtx()->touchContacts.empty());
}

TEST_F(RouteTest, DeactivationReleasesKeysAndTouches) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  auto tap = makeTap(50, 50, "A");
  auto scheme = install({tap.get()});
  key(1, "A");
  key(1, "B");
  imapHandleTouchEvent({{1, 10, 10, 0}});
  rec().clear();
  imapSetActive(false);
  // Only B went down in the guest: A is the Tap's and gets no key-up there.
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x30, false}}));
  EXPECT_TRUE(log.contains(XLOG_D, "Generating fake key up for key B"));
  EXPECT_FALSE(log.contains(XLOG_D, "Generating fake key up for key A"));
  EXPECT_TRUE(log.contains(XLOG_D, "Releasing -> 1 touch events on window deactivate"));
  ASSERT_FALSE(rec().frames.empty());
  EXPECT_EQ(rec().frames.back(), frameWith({}));
  EXPECT_FALSE(imapIsKeyPressed(46));
  imapSetActive(true);
}

// A macro's or another instance's keys are no host keys: they reach the controls and the guest whatever
// window has the focus, and a key they hold stays down when the window loses the focus until they
// release it themselves. The host's own keys keep the focus rules.
TEST_F(RouteTest, ReplayedInputReachesTheGameWhateverWindowHasTheFocus) {
  ProbeControl probe("W");
  auto scheme = install({&probe});
  const auto replayed = [](uint32_t action, const char* name) { imapHandleReplayedKeyEvent(action, uiKeyCodeFromName(name), 0); };
  imapSetActive(false);
  rec().clear();
  key(1, "B");  // the host's key while another window has the focus: nobody's
  key(2, "B");
  replayed(1, "Q");
  replayed(1, "W");
  imapHandleEventMouse(0, MouseRButtonDown, 10, 10, 0);  // a replayed right button reaches the controls
  imapHandleEventMouse(0, MouseRButtonUp, 10, 10, 0);
  // The focus comes and goes meanwhile; a host key held then is released as before.
  imapSetActive(true);
  key(1, "E");
  imapSetActive(false);
  EXPECT_TRUE(imapIsKeyPressed(uiKeyCodeFromName("Q")));
  EXPECT_TRUE(imapIsKeyPressed(uiKeyCodeFromName("W")));
  replayed(2, "Q");
  replayed(2, "W");
  EXPECT_EQ(rec().scancodes, (std::vector<Scan>{{0x10, true}, {0x12, true}, {0x12, false}, {0x10, false}}));
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"deactivate", "key 1 W 0", "mouse 8 0", "mouse 9 0", "activate",
                                                          "deactivate", "key 2 W 0"}));
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("Q")));
  imapSetActive(true);
}

// A macro's replay and another instance's mirrored input hold their keys apart: the mirror's Ctrl makes
// no Ctrl+Q of the macro's Q, and the mirror's release of Q leaves the macro's Q down until the macro
// lets go of it.
TEST_F(RouteTest, AReplayAndAMirrorHoldTheirKeysApart) {
  ProbeControl probe("Q");
  auto scheme = install({&probe});
  const auto replayed = [](uint32_t action, const char* name) { imapHandleReplayedKeyEvent(action, uiKeyCodeFromName(name), 0); };
  const auto mirrored = [](uint32_t action, const char* name) { imapHandleMirroredKeyEvent(action, uiKeyCodeFromName(name), 0); };
  mirrored(1, "Ctrl");
  replayed(1, "Q");
  mirrored(1, "Q");
  mirrored(2, "Q");
  EXPECT_TRUE(imapIsKeyPressed(uiKeyCodeFromName("Q"))) << "the macro still holds Q";
  replayed(2, "Q");
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("Q")));
  mirrored(2, "Ctrl");
  EXPECT_EQ(probe.probe.events, (std::vector<std::string>{"key 1 Ctrl 2", "key 1 Q 0", "key 2 Q 0", "key 2 Ctrl 0"}));
  EXPECT_FALSE(imapIsKeyPressed(uiKeyCodeFromName("Ctrl")));
}

// Their mouse buttons too: a replay's right-button release leaves the button down while the mirror holds
// it (a MOBA skill aims while it is held), and the other way round. The controls see one press and one
// release.
TEST_F(RouteTest, AReplayAndAMirrorHoldTheirMouseButtonsApart) {
  for (const int first : {0, 1}) {  // the source (a replay, a mirror) that presses first and lets go last
    SCOPED_TRACE(first == 0 ? "the replay holds the button" : "the mirror holds the button");
    ProbeControl probe("MouseRButton");
    auto scheme = install({&probe});
    const int other = 1 - first;
    imapHandleEventMouse(first, MouseRButtonDown, 50, 25, 0);
    imapHandleEventMouse(other, MouseRButtonDown, 50, 25, 0);
    imapHandleEventMouse(other, MouseRButtonUp, 50, 25, 0);
    EXPECT_TRUE(imapCtx()->mouseButtons[2]) << "one source's release let go of the other's button";
    imapSetActive(false);  // the host's buttons go; the sources' own stay
    imapSetActive(true);
    EXPECT_TRUE(imapCtx()->mouseButtons[2]);
    imapHandleEventMouse(first, MouseRButtonUp, 50, 25, 0);
    EXPECT_FALSE(imapCtx()->mouseButtons[2]);
    std::vector<std::string> mouse;
    for (const std::string& e : probe.probe.events)
      if (e.starts_with("mouse")) mouse.push_back(e);
    EXPECT_EQ(mouse, (std::vector<std::string>{"mouse 8 0", "mouse 9 0"}));
  }
}

TEST_F(RouteTest, TextAndModes) {
  imapSendText("hi");
  EXPECT_EQ(rec().texts, (std::vector<std::string>{"hi"}));
  imapCtx()->isMinecraft = false;
  imapSetNativeMouseMode(true);
  imapSetNativeMouseMode(true);
  EXPECT_EQ(rec().calls, (std::vector<std::string>{"enableNativeMouse(1,1)", "hideMouseCursor(1)",
                                                   "sendMouseData(1,0,0,0)", "sendMouseData(2,0,0,0)"}));
  rec().clear();
  imapCtx()->lastMousePoint.clientX = 30;
  imapCtx()->lastMousePoint.clientY = 40;
  imapSetRelativeMouseMode(true, false);
  imapSetRelativeMouseMode(false, true);
  EXPECT_EQ(rec().calls,
            (std::vector<std::string>{"enableNativeMouse(0,0)", "enableNativeMouse(1,0)", "enableRawMouse(1,0,30,40)",
                                      "clipCursorToWindow(1,0)", "showCursor(0)", "enableRawMouse(0,0,0,0)",
                                      "clipCursorToWindow(0,0)", "showCursor(1)", "enableNativeMouse(0,1)",
                                      "enableNativeMouse(1,1)", "mouseInput(0x4,0)", "mouseInput(0x40,0)",
                                      "mouseInput(0x10,0)", "mouseInput(0x100,1)", "mouseInput(0x100,2)"}));
  rec().clear();
  imapCtx()->cursorLocked = true;
  imapSetNativeMouseMode(false);
  EXPECT_EQ(rec().calls, (std::vector<std::string>{"enableNativeMouse(0,1)", "hideMouseCursor(0)",
                                                   "clipCursorToWindow(0,1)"}));
  EXPECT_FALSE(imapCtx()->cursorLocked);
}

TEST_F(RouteTest, NativeMouseModeSendsMouseEventsOnlyToTheNativeCursor) {
  ProbeControl probe, cursor;
  auto scheme = install({&probe, &cursor});
  imapCtx()->nativeMouseMode = true;
  UiMousePoint p = at(50, 50);
  imapHandleHostMouseEvent(MouseDown, &p, 0);
  EXPECT_TRUE(probe.probe.events.empty());
  imapCtx()->nativeCursorRt = imapCtx()->runtimes[1].get();
  imapHandleHostMouseEvent(MouseUp, &p, 0);
  EXPECT_EQ(cursor.probe.events, (std::vector<std::string>{"mouse 5 0"}));
  EXPECT_TRUE(rec().frames.empty());
  imapCtx()->nativeMouseMode = false;
}

TEST(ImapSticks, NamesIndicesPadsAndMouseActions) {
  struct Case {
    const char* name;
    int32_t index;
  };
  const Case cases[] = {{"LeftStick", 1},     {"LeftStick.3", 4},   {"RightStick.2", 7},  {"LeftTrigger", 9},
                        {"RightTrigger.1", 14}, {"Stick", -7},      {"leftstick", -7},    {"LeftStick'", 1},
                        {"", -7}};
  for (const Case& c : cases) {
    int32_t index = -7;
    imapStickIndex(c.name, index);
    EXPECT_EQ(index, c.index) << c.name;
  }
  int32_t pad = -1;
  bool left = true;
  EXPECT_FALSE(imapStickPad(7, pad, left));
  EXPECT_EQ(pad, 2);
  EXPECT_TRUE(imapStickPad(4, pad, left));
  EXPECT_EQ(pad, 3);
  std::string name = "GamepadA.1";
  uint32_t p = 9;
  imapSplitPadSuffix(name, p);
  EXPECT_EQ(name, "GamepadA");
  EXPECT_EQ(p, 1u);
  name = "GamepadA";
  imapSplitPadSuffix(name, p);
  EXPECT_EQ(name, "GamepadA");
  EXPECT_EQ(p, 1u);
  const int32_t actions[] = {0, 1, 2, 3, 4, 5, 6};
  for (uint32_t type = 3; type <= 9; ++type) EXPECT_EQ(imapGuestMouseAction(type), actions[type - 3]);
  uint32_t flags = 7, data = 7;
  imapMouseButtonFlags(46, flags, data);
  EXPECT_EQ(flags, 7u);
  imapMouseButtonFlags(kUiKeyMouseXButton2, flags, data);
  EXPECT_EQ(flags, kImapMouseEventXUp);
  EXPECT_EQ(data, 2u);
}

}  // namespace
}  // namespace imaptest
