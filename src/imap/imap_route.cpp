// Host event routing: keys, the host mouse, automatic mouse sources, the touch screen, gamepad analog
// state, text, activation and the modes that decide where input goes.
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

constexpr uint32_t kKeyEsc = 15;
constexpr uint32_t kKeyGamepadStart = 142, kKeyGamepadLeftThumb = 144, kKeyGamepadA = 148, kKeyGamepadB = 149;

// A replay or a mirror: no focus gates it, and it holds its own keys.
bool isReplayed(ImapInputSource source) { return source == ImapInputSource::Replay || source == ImapInputSource::Mirror; }

void sendKeyToGuest(uint32_t key, bool down) {
  const uint32_t scan = uiKeyCodeToScanCode(key);
  if (scan != 0) imapServices().sendScancode(scan, down);
}

// Keys whose press reached the guest as scan codes (under the input mapping lock). Their releases
// go there too, even when a control taking the key has come on meanwhile (an image-driven condition):
// the guest would hold the key down for ever, and the control never saw the press.
ImapKeySet& keysDownInGuest() {
  static ImapKeySet keys;
  return keys;
}

// Keys a replay and a mirror hold down, each its own: their releases come from the source itself, so
// the window losing the focus neither fakes them nor forgets the press.
ImapKeySet& keysHeldBy(ImapInputSource source) {
  static ImapKeySet replay, mirror;
  return source == ImapInputSource::Mirror ? mirror : replay;
}
bool keyHeldByAReplay(uint32_t key) {
  return keysHeldBy(ImapInputSource::Replay).contains(key) || keysHeldBy(ImapInputSource::Mirror).contains(key);
}

// The modifier word of a replay's or a mirror's key: the modifiers that source holds. A macro's file and
// a mirror carry keys alone, so a replayed Q after a replayed Ctrl is Ctrl+Q, as it was typed.
uint16_t replayModifiers(ImapInputSource source) {
  uint16_t word = 0;
  for (const auto& [k, bit] : kUiModifierKeys)
    if (keysHeldBy(source).contains(k)) word |= bit;
  return word;
}

// The source of the key being routed, while it is routed: a key a control sends on from inside the
// route (an Alias's output) comes from the same source as the key that made it. Under the lock.
const ImapInputSource*& routingSource() {
  static const ImapInputSource* source = nullptr;
  return source;
}

void pressKeyInGuest(uint32_t key) {
  keysDownInGuest().insert(key);
  sendKeyToGuest(key, true);
}

template <typename F>
void forEnabledRuntimes(ImapContext& c, F f) {
  for (auto& rt : c.runtimes)
    if (rt->getControl()->enabled) f(rt.get());
}

// Routes a key from the host's keyboard (gated by the window's focus) or from a replay.
int routeKey(uint32_t action, uint32_t key, uint16_t modifiers, ImapInputSource source) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (routingSource()) source = *routingSource();
  const ImapInputSource* outer = routingSource();
  routingSource() = &source;
  struct Restore {
    const ImapInputSource* outer;
    ~Restore() { routingSource() = outer; }
  } restore{outer};
  const bool replayed = isReplayed(source);
  if (replayed && (action == 1 || action == 2)) {
    // A replay's or a mirror's key: its own press and release, and the key stays down while the other
    // one holds it as well.
    const ImapInputSource other = source == ImapInputSource::Mirror ? ImapInputSource::Replay : ImapInputSource::Mirror;
    if (action == 1 && (!keysHeldBy(source).insert(key) || keysHeldBy(other).contains(key))) return 0;
    if (action == 2 && (!keysHeldBy(source).erase(key) || keysHeldBy(other).contains(key))) return 0;
  }
  // Auto-repeat and unmatched releases reach nobody.
  if (action == 1 && !c.pressedKeys.insert(key)) return 0;
  if (action == 2 && !c.pressedKeys.erase(key)) return 0;
  // The host's press or release of the key ends any replay's hold of it; the focus leaving the window
  // does not.
  if (!replayed && (action == 1 || action == 2)) {
    keysHeldBy(ImapInputSource::Replay).erase(key);
    keysHeldBy(ImapInputSource::Mirror).erase(key);
  }
  if (replayed) modifiers = uint16_t(modifiers | replayModifiers(source));
  if (action == 2 && keysDownInGuest().erase(key)) {
    sendKeyToGuest(key, false);
    return 0;
  }
  if (action == 1) keysDownInGuest().erase(key);

  // Esc and, in the guest's text-edit mode, every key go to the guest; a release goes on to the
  // controls, which may have had the press from before the text field opened (a Tap's finger).
  if (action == 1 && (key == kKeyEsc || c.textEditMode)) {
    pressKeyInGuest(key);
    return 0;
  }
  if (modifiers & kUiModGamepad) {
    if (!c.gamepadDetectionEnabled) return 0;
    if (c.gamepadMode != 0) {
      sendNativeGamepadKey(action, key, modifiers);
      return 0;
    }
    const bool pressed = c.pressedKeys.contains(key);
    if (key == kKeyGamepadStart && pressed) {
      c.gamepadMouseMode = !c.gamepadMouseMode;
      c.gamepadCursorMoving = false;
      if (c.gamepadMouseMode) imapResetRuntime();
      return 0;
    }
    if (c.gamepadMouseMode) {
      if (key == kKeyGamepadLeftThumb || key == kKeyGamepadA) imapHostLeftButton(pressed);
      else if (key == kKeyGamepadB) imapHostRightButton(pressed);
      return 0;
    }
  }
  if (!c.windowActive && !replayed) return 0;

  if (c.keyMappingEnabled && (imapIsKeyUsed(key) || c.dontForwardKeys)) {
    for (ImapRt* rt : imapKeyRoute(key))
      if (rt->getControl()->enabled) rt->onKeyEvent(action, key, modifiers);
    if (action == 2 && (c.modifiersSentToGuest & uiModifierBit(key))) {
      sendKeyToGuest(key, false);
      c.modifiersSentToGuest &= uint16_t(~uiModifierBit(key));
    }
    imapFlushTouchFrame();
    return 0;
  }
  // A key that goes to the guest gets there with every modifier held for it, also one a control uses
  // (the zooms use Ctrl): Ctrl+Q is not Q there.
  if (action == 1) {
    for (const auto& [modifier, bit] : kUiModifierKeys) {
      if (modifier == key || !(modifiers & bit) || (c.modifiersSentToGuest & bit) ||
          !c.pressedKeys.contains(modifier) || keysDownInGuest().contains(modifier))
        continue;
      sendKeyToGuest(modifier, true);
      c.modifiersSentToGuest |= bit;
    }
    pressKeyInGuest(key);
  }
  return 0;
}

}  // namespace

int imapHandleKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) {
  return routeKey(action, key, modifiers,
                  (modifiers & kUiModGamepad) ? ImapInputSource::Gamepad : ImapInputSource::Keyboard);
}

int imapHandleReplayedKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) {
  return routeKey(action, key, modifiers, ImapInputSource::Replay);
}

int imapHandleMirroredKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) {
  return routeKey(action, key, modifiers, ImapInputSource::Mirror);
}

bool imapKeyGoesToControls(uint32_t key) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  return !c.textEditMode && c.keyMappingEnabled && (imapIsKeyUsed(key) || c.dontForwardKeys);
}

namespace {

// The buttons one source holds (see ImapContext::mouseButtonsBy): the host's, a replay's or a mirror's.
bool (&mouseButtonsOf(ImapContext& c, ImapInputSource source))[5] {
  return c.mouseButtonsBy[source == ImapInputSource::Mirror ? 2 : source == ImapInputSource::Replay ? 1 : 0];
}
void updateMouseButtons(ImapContext& c) {
  for (size_t b = 0; b < 5; ++b) c.mouseButtons[b] = c.mouseButtonsBy[0][b] || c.mouseButtonsBy[1][b] || c.mouseButtonsBy[2][b];
}

// The host mouse's path, also taken by a replay's right button and wheel, which no focus gates.
int routeHostMouse(uint32_t type, const UiMousePoint* point, int32_t wheelDelta, ImapInputSource source) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (!c.windowActive && !isReplayed(source)) return 0;
  if (type >= MouseDown && type <= MouseXButton2Up) {
    // Each source's own press and release, as for keys: the button stays down while another source
    // holds it, and the host's own press or release ends a replay's or a mirror's hold of it.
    const size_t button = (type - MouseDown) / 2;
    const bool down = (type % 2) == 0;
    const bool wasDown = c.mouseButtons[button];
    if (!isReplayed(source)) c.mouseButtonsBy[1][button] = c.mouseButtonsBy[2][button] = false;
    mouseButtonsOf(c, source)[button] = down;
    updateMouseButtons(c);
    if (isReplayed(source) && c.mouseButtons[button] == wasDown) return 0;
  }
  if (c.nativeMouseMode) {
    if (c.nativeCursorRt) c.nativeCursorRt->onMouseEvent(type, point, wheelDelta);
    return 0;
  }
  c.lastMousePoint = *point;
  if (c.mouseButtons[0] && c.leftButtonTouch) {
    imapMoveTouchPointer(&c.hostMousePointer, std::clamp(point->xPercent, 0.0f, 100.0f),
                         std::clamp(point->yPercent, 0.0f, 100.0f), false);
  } else {
    imapReleaseTouchPointer(&c.hostMousePointer);
  }
  imapFlushTouchFrame();
  if (!c.keyMappingEnabled) return 0;
  forEnabledRuntimes(c, [&](ImapRt* rt) { rt->onMouseEvent(type, point, wheelDelta); });
  imapFlushTouchFrame();
  // Buttons other than the left one and the wheel also work as keys.
  switch (type) {
    case MouseMButtonDown: case MouseMButtonUp:
    case MouseRButtonDown: case MouseRButtonUp:
    case MouseXButton1Down: case MouseXButton1Up:
    case MouseXButton2Down: case MouseXButton2Up: {
      const uint32_t key = kUiKeyMouseMButton + (type - MouseMButtonDown) / 2;
      routeKey((type % 2) == 0 ? 1 : 2, key, 0, source);
      break;
    }
    case MouseWheel: {
      const uint32_t key = wheelDelta >= 0 ? kUiKeyMouseWheelUp : kUiKeyMouseWheelDown;
      routeKey(1, key, 0, source);
      routeKey(2, key, 0, source);
      break;
    }
    default: break;
  }
  return 0;
}

}  // namespace

int imapHandleHostMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) {
  return routeHostMouse(type, point, wheelDelta, ImapInputSource::Mouse);
}

int imapHandleEventMouse(int32_t source, uint32_t type, float x, float y, int32_t wheelDelta) {
  if (source < 0 || source > 3) {
    XLOG_E("%s: Invalid auto mouse event src %d", __func__, source);
    return XERR_INVAL;
  }
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  ImapTouchPointer& pointer = c.autoPointers[source];
  switch (type) {
    case MouseRButtonDown: case MouseRButtonUp: case MouseWheel: {
      UiMousePoint point;
      point.clientX = int32_t(float(c.glWindowWidth) * (x / 100.0f));
      point.clientY = int32_t(float(c.glWindowHeight) * (y / 100.0f));
      point.xPercent = x;
      point.yPercent = y;
      routeHostMouse(type, &point, wheelDelta, source == 1 ? ImapInputSource::Mirror : ImapInputSource::Replay);
      break;
    }
    case MouseDown:
      if (pointer.slot == -1) imapMoveTouchPointer(&pointer, x, y, false);
      break;
    case MouseMove:
      if (pointer.slot != -1) imapMoveTouchPointer(&pointer, x, y, false);
      break;
    case MouseUp:
      if (pointer.slot != -1) imapReleaseTouchPointer(&pointer);
      break;
    default: break;
  }
  imapFlushTouchFrame();
  return 0;
}

void imapHandleTouchEvent(const std::vector<ImapTouchContact>& contacts) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (!c.windowActive) return;
  for (const ImapTouchContact& contact : contacts) {
    const auto it = c.touchContacts.find(contact.id);
    if (it != c.touchContacts.end()) {
      if (contact.state == 2) {
        imapReleaseTouchPointer(it->second.get());
        imapFlushTouchFrame();
        c.touchContacts.erase(it);
      } else if (contact.state == 1 || contact.state == 3) {
        imapMoveTouchPointer(it->second.get(), contact.x, contact.y, false);
      }
    } else if (contact.state == 0) {
      auto pointer = std::make_unique<ImapTouchPointer>();
      imapMoveTouchPointer(pointer.get(), contact.x, contact.y, false);
      c.touchContacts.emplace(contact.id, std::move(pointer));
    }
  }
  // A contact that is no longer reported was lifted.
  for (auto it = c.touchContacts.begin(); it != c.touchContacts.end();) {
    const bool reported = std::any_of(contacts.begin(), contacts.end(),
                                      [&](const ImapTouchContact& k) { return k.id == it->first; });
    if (reported) {
      ++it;
      continue;
    }
    imapReleaseTouchPointer(it->second.get());
    imapFlushTouchFrame();
    it = c.touchContacts.erase(it);
  }
  imapFlushTouchFrame();
}

int imapHandleGamepadAnalog(uint32_t pad, const UiGamepadAnalogState* state, bool appFocused) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if ((!c.windowActive || !c.gamepadDetectionEnabled) && !(appFocused && c.gamepadMouseMode)) return 0;
  if (c.gamepadMode != 0) {
    sendNativeGamepadAnalog(pad, state);
  } else if (c.gamepadMouseMode) {
    handleMouseMoveInGamepadMode(pad, state);
  } else if (c.keyMappingEnabled) {
    forEnabledRuntimes(c, [&](ImapRt* rt) { rt->onGamepadAnalogEvent(pad, state); });
  }
  return 0;
}

int imapSendText(const std::string& text) {
  ImapLockGuard lock(imapCtx()->imapLock);
  imapServices().sendText(text);
  return 0;
}

void imapSetActive(bool active) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  c.windowActive = active;
  for (auto& rt : c.runtimes) rt->onActivate(active);
  if (!active) {
    imapGenerateFakeKeyUps();
    imapClearTouchEvents();
    // A drag of the host mouse ends: its release reaches no window now, and the next moves are no drag.
    // A replay's or a mirror's buttons stay (their own releases follow).
    std::fill(std::begin(mouseButtonsOf(c, ImapInputSource::Mouse)), std::end(mouseButtonsOf(c, ImapInputSource::Mouse)),
              false);
    updateMouseButtons(c);
    imapReleaseTouchPointer(&c.hostMousePointer);
  }
  imapFlushTouchFrame();
}

void imapGenerateFakeKeyUps() {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  // Only keys whose press the guest got: a key held back for a control never went down there.
  // A replay's keys stay pressed (its own releases follow).
  for (uint32_t key : c.pressedKeys.keys()) {
    if (keyHeldByAReplay(key)) continue;
    c.pressedKeys.erase(key);
    if (!keysDownInGuest().erase(key) && !(c.modifiersSentToGuest & uiModifierBit(key))) continue;
    XLOGF_D("Generating fake key up for key {}", uiKeyDisplayName(key));
    sendKeyToGuest(key, false);
  }
  for (uint32_t key : keysDownInGuest().keys())
    if (!keyHeldByAReplay(key)) keysDownInGuest().erase(key);
  c.modifiersSentToGuest = 0;
}

void imapForgetAllKeys() {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  for (uint32_t key : keysDownInGuest().keys()) sendKeyToGuest(key, false);
  for (const auto& [modifier, bit] : kUiModifierKeys)
    if ((c.modifiersSentToGuest & bit) && !keysDownInGuest().contains(modifier)) sendKeyToGuest(modifier, false);
  keysDownInGuest().clear();
  c.modifiersSentToGuest = 0;
  c.pressedKeys.clear();
  keysHeldBy(ImapInputSource::Replay).clear();
  keysHeldBy(ImapInputSource::Mirror).clear();
}

void imapClearTouchEvents() {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  XLOGF_D("Releasing -> {} touch events on window deactivate", c.touchContacts.size());
  for (auto& [id, pointer] : c.touchContacts) imapReleaseTouchPointer(pointer.get());
  imapFlushTouchFrame();
  c.touchContacts.clear();
}

void imapSetTextEditMode(bool on) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  c.textEditMode = on;
  imapGenerateFakeKeyUps();
  imapResetRuntime();
}

int imapSetOrientation(uint32_t rotation) {
  ImapLockGuard lock(imapCtx()->imapLock);
  imapCtx()->orientation = rotation;
  return 0;
}

int imapSetGlWindowParams(int32_t x, int32_t y, int32_t width, int32_t height) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  c.glWindowX = x;
  c.glWindowY = y;
  c.glWindowWidth = width;
  c.glWindowHeight = height;
  XLOG_D("GL Width %d, GL height %d", width, height);
  return 0;
}

void ImapSetGamepadMode(uint32_t mode) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (mode == c.gamepadMode) return;
  XLOGF_I("ImapSetGamepadMode: {}", mode);
  c.gamepadMouseMode = false;
  c.gamepadMode = mode;
  for (uint32_t pad = 0; pad < 4; ++pad) imapServices().sendGamepadEvent(2, 0, int32_t(mode), pad);
}

int imapSetNativeMouseMode(bool on) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  ImapServices& s = imapServices();
  if (on && !c.nativeMouseMode) {
    s.enableNativeMouse(true, true);
    s.hideMouseCursor(true);
    s.sendMouseData(1, 0, 0, 0);
    s.sendMouseData(2, 0, 0, 0);
    if (c.isMinecraft) s.showNativeMousePointer(true);
  } else if (!on && c.nativeMouseMode) {
    s.enableNativeMouse(false, true);
    s.hideMouseCursor(false);
    if (c.isMinecraft) {
      s.clipCursorToWindow(false, false);
      s.enableRawMouse(false, false, UiMousePoint());
      s.showNativeMousePointer(false);
      s.showCursor(true);
    } else if (c.cursorLocked) {
      s.clipCursorToWindow(false, true);
    }
    c.cursorLocked = false;
  }
  c.nativeMouseMode = on;
  return 0;
}

void imapSetRelativeMouseMode(bool enter, bool releaseHeld) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  ImapServices& s = imapServices();
  if (!c.windowActive && enter) {
    c.relativeMouseActive = true;
    return;
  }
  if (!c.nativeMouseMode) return;
  if (enter) {
    c.relativeMouseActive = true;
    s.enableNativeMouse(false, false);
    s.enableNativeMouse(true, false);
    UiMousePoint start;
    start.clientX = c.lastMousePoint.clientX;
    start.clientY = c.lastMousePoint.clientY;
    s.enableRawMouse(true, false, start);
    s.clipCursorToWindow(true, false);
    s.showCursor(false);
    return;
  }
  s.enableRawMouse(false, false, UiMousePoint());
  s.clipCursorToWindow(false, false);
  s.showCursor(true);
  c.relativeMouseActive = false;
  s.enableNativeMouse(false, true);
  s.enableNativeMouse(true, true);
  if (releaseHeld) {
    imapReleaseHostButtons({kUiKeyMouseLButton, kUiKeyMouseRButton, kUiKeyMouseMButton, kUiKeyMouseXButton1,
                            kUiKeyMouseXButton2});
  }
}

void imapEnableScrollOnEdge(bool on) {
  XLOGF_D("Scroll edge enabled: {}", on);
  ImapLockGuard lock(imapCtx()->imapLock);
  imapCtx()->edgeScrollEnabled = on;
}
