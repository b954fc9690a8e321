// The key gate: the keys and gamepad buttons the game holds, the modifiers that wait for the key they
// are held for, and the keys shortcuts took (see plr_key_gate.h).
#include "plr/windows/plr_key_gate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "xpl/xpl.h"

namespace {

struct GateKey {
  UiKeyCode key = 0;
  UiKeyModifiers modifiers = 0;  // held with it: for a key a shortcut took, the combination it made
  bool tapOnRelease = true;      // a waiting modifier: released without having been part of a shortcut
  int64_t since = 0;             // a waiting modifier: when it went down (steady clock)
};

struct PlrKeyGate {
  std::vector<GateKey> game;      // every key and button the game has pressed, in the order they went down
  std::vector<GateKey> heldBack;  // modifiers waiting for the key they are held for
  std::vector<GateKey> taken;     // keys a shortcut took: their repeats and releases are its own
  // Keys down in the process, whichever of its windows saw them, with when each last went down (its
  // press or a repeat).
  std::vector<std::pair<UiKeyCode, int64_t>> down;
  // Modifiers of the last key the desktop's grab took for a global shortcut, until each one's release.
  UiKeyModifiers globalShortcutMods = 0;
  // Modifiers of the last key any shortcut took (the player's, a macro's, the desktop's grab), until
  // each one's release: that release is the shortcut's too.
  UiKeyModifiers shortcutMods = 0;
  std::vector<UiInputEventType> buttons;  // the render window's mouse buttons the game has, by their press
  UiMousePoint pointer;                   // where the render window last saw the pointer
};

PlrKeyGate& keyGate() {
  static PlrKeyGate gate;
  return gate;
}

std::vector<GateKey>::iterator find(std::vector<GateKey>& list, UiKeyCode key) {
  return std::find_if(list.begin(), list.end(), [key](const GateKey& k) { return k.key == key; });
}

bool holds(std::vector<GateKey>& list, UiKeyCode key) { return find(list, key) != list.end(); }

void pressInGame(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  keyGate().game.push_back({key, modifiers, true});
  plrInputServices().mnsOnKeyEvent(window, KeyDown, key, modifiers);
}

// The game lets go of a key it has (nothing when it has none); a gamepad button goes up as one.
void releaseInGame(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  std::vector<GateKey>& game = keyGate().game;
  const auto it = find(game, key);
  if (it == game.end()) return;
  const UiKeyModifiers word = (it->modifiers & kUiModGamepad) ? kUiModGamepad : modifiers & ~uiModifierBit(key);
  game.erase(it);
  plrInputServices().mnsOnKeyEvent(window, KeyUp, key, word);
}

// Every key (keyboard) or every gamepad button the game has is released to it, last pressed first; the
// modifiers among them that are still held wait again, without a press of their own to give.
void releaseAllInGame(QWindow* window, bool gamepad) {
  PlrKeyGate& gate = keyGate();
  for (size_t i = gate.game.size(); i-- > 0;) {
    const GateKey k = gate.game[i];
    if (((k.modifiers & kUiModGamepad) != 0) != gamepad) continue;
    releaseInGame(window, k.key, 0);
    if (uiIsModifierKey(k.key) && !holds(gate.heldBack, k.key)) gate.heldBack.push_back({k.key, k.modifiers, false});
  }
}

UiInputEventType releaseOf(UiInputEventType press) { return static_cast<UiInputEventType>(press + 1); }

// Every mouse button the game has is released to it where the pointer was last seen, last pressed first.
void releaseButtonsInGame() {
  PlrKeyGate& gate = keyGate();
  while (!gate.buttons.empty()) {
    const UiInputEventType press = gate.buttons.back();
    gate.buttons.pop_back();
    const UiMousePoint at = gate.pointer;
    plrInputServices().mnsOnMouseEvent(releaseOf(press), &at, 0);
  }
}

bool isButtonPress(UiInputEventType type) { return type >= MouseDown && type <= MouseXButton2Up && type % 2 == 0; }
bool isButtonRelease(UiInputEventType type) { return type >= MouseDown && type <= MouseXButton2Up && type % 2 == 1; }

// The end's sources among the gate's (the keyboard, the mouse, the gamepad) let go of what they hold.
void releaseForEnd(QWindow* window, PlrInputEnd end) {
  for (const PlrInputSourceEnd& e : kPlrInputEnds) {
    if (e.end != end) continue;
    switch (e.source) {
      case PlrInputSource::Keyboard: releaseAllInGame(window, false); break;
      case PlrInputSource::Gamepad: releaseAllInGame(window, true); break;
      case PlrInputSource::Mouse: releaseButtonsInGame(); break;
      default: break;
    }
  }
  for (GateKey& m : keyGate().heldBack) m.tapOnRelease = false;
}

// A key-down with the modifiers held now: a modifier whose release went to no window of the process
// (the focus had moved on when it was let go) is not held any more. A waiting one is dropped; one the
// game has is released to it.
void forgetReleasedModifiers(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  const auto released = [&](const GateKey& m) {
    return uiIsModifierKey(m.key) && m.key != key && !(modifiers & uiModifierBit(m.key));
  };
  gate.heldBack.erase(std::remove_if(gate.heldBack.begin(), gate.heldBack.end(), released), gate.heldBack.end());
  std::vector<UiKeyCode> gone;
  for (const GateKey& m : gate.game)
    if (released(m)) gone.push_back(m.key);
  for (const UiKeyCode m : gone) releaseInGame(window, m, modifiers);
}

// A shortcut (the player's, a macro's, the desktop's grab) was made with the modifiers held: the game
// lets go of those it has (a control took them at once), which the recorder forgets, and every one
// still held waits again; none of the waiting ones gives a press of its own any more.
void takeModifiersFromGame(QWindow* window, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  std::vector<uint32_t> pressed;
  for (const GateKey& m : gate.game)
    if (uiIsModifierKey(m.key)) pressed.push_back(m.key);
  if (!pressed.empty()) plrInputServices().mnsUnrecordShortcutKeys(pressed);
  UiKeyModifiers word = modifiers & kUiModifierBits;
  for (size_t i = gate.game.size(); i-- > 0;) {
    const GateKey m = gate.game[i];
    if (!uiIsModifierKey(m.key)) continue;
    word &= ~uiModifierBit(m.key);
    gate.game.erase(gate.game.begin() + static_cast<std::ptrdiff_t>(i));
    plrInputServices().mnsOnKeyEvent(window, KeyUp, m.key, word);
    gate.heldBack.push_back({m.key, m.modifiers, false});
  }
  for (GateKey& m : gate.heldBack) m.tapOnRelease = false;
}

// The wait of the modifiers held back is over: those still waiting for a key (not for a shortcut's
// release) go to the game, in the order they went down.
void modifierWaitOver() {
  PlrKeyGate& gate = keyGate();
  const int64_t now = xtimeSteadyUs();
  std::vector<GateKey> waiting;
  waiting.swap(gate.heldBack);
  for (const GateKey& m : waiting) {
    if (m.tapOnRelease && now - m.since >= kPlrModifierWaitUs) pressInGame(nullptr, m.key, m.modifiers);
    else gate.heldBack.push_back(m);
  }
}

}  // namespace

UiKeyModifiers plrKeyGateNoteKey(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  auto& down = keyGate().down;
  const auto it = std::find_if(down.begin(), down.end(), [key](const auto& d) { return d.first == key; });
  if (type == KeyUp) {
    if (it != down.end()) down.erase(it);
    return modifiers;
  }
  if (type != KeyDown) return modifiers;
  const int64_t now = xtimeSteadyUs();
  // A held key's repeats follow each other closely (the first after the window system's repeat
  // delay): one that went down again long after its last key-down is a new press whose release some
  // window kept to itself.
  if (it != down.end() && now - it->second < kPlrKeyHeldRepeatGapUs) {
    it->second = now;
    return UiKeyModifiers(modifiers | kUiModAutoRepeat);
  }
  if (it != down.end()) it->second = now;
  else down.emplace_back(key, now);
  return modifiers;
}

bool plrKeyGateShortcutModifierUp(UiKeyCode key) {
  PlrKeyGate& gate = keyGate();
  const UiKeyModifiers bit = uiModifierBit(key);
  const bool owned = (gate.shortcutMods & bit) != 0;
  gate.shortcutMods &= ~bit;
  return owned;
}

bool plrKeyGateShortcutOwns(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  if (type == KeyUp) gate.globalShortcutMods &= ~uiModifierBit(key);
  const auto it = find(gate.taken, key);
  if (it == gate.taken.end()) return false;
  // A press the window system does not mark as its repeat is a new press: the key's release reached
  // no window (one the shortcut opened took the focus first, or another program had it).
  if (type == KeyDown && !(modifiers & kUiModAutoRepeat)) {
    gate.taken.erase(it);
    return false;
  }
  if (type == KeyUp) gate.taken.erase(it);
  return true;
}

void plrKeyGateTake(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  // The game lets go of the key when it had it (a repeat can never take a key, but the close and escape
  // keys act on any press), and of the modifiers.
  PlrKeyGate& gate = keyGate();
  releaseInGame(window, key, modifiers);
  if (!uiIsModifierKey(key)) {
    gate.taken.push_back({key, UiKeyModifiers(modifiers & kUiModifierBits), false});
    gate.shortcutMods = modifiers & kUiModifierBits;
  }
  takeModifiersFromGame(window, modifiers);
}

void plrKeyGateBeforeShortcut(QWindow* window, UiKeyModifiers modifiers) {
  const std::vector<GateKey>& game = keyGate().game;
  if (std::any_of(game.begin(), game.end(), [](const GateKey& k) { return uiIsModifierKey(k.key); }))
    takeModifiersFromGame(window, modifiers);
}

bool plrKeyGateRepeat(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  forgetReleasedModifiers(window, key, modifiers);
  // A repeat of a key the game has stays the game's, whatever modifiers went down since; it is no
  // press, so neither the game, nor a recording, nor a sync target gets it.
  if (holds(gate.game, key)) return true;
  // A repeat of a waiting modifier still waits.
  return uiIsModifierKey(key) && holds(gate.heldBack, key);
}

void plrKeyGatePress(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  if (uiIsModifierKey(key)) {
    // A control that uses the modifier needs its press now (a speed modifier changes the D-pad held);
    // another waits for the key it is held for, or its wait's end. One the desktop's grab made a
    // shortcut with waits without a tap.
    const bool forGlobalShortcut = gate.globalShortcutMods & uiModifierBit(key);
    if (!forGlobalShortcut && plrInputServices().imapKeyGoesToControls(key)) {
      pressInGame(window, key, modifiers);
    } else {
      gate.heldBack.push_back({key, modifiers, !forGlobalShortcut, xtimeSteadyUs()});
      if (!forGlobalShortcut) xtimerAdd(kPlrModifierWaitUs, [] { plrPostToMain(modifierWaitOver); });
    }
    return;
  }
  // The key goes with every modifier held for it: the waiting ones first, in the order they went down,
  // then any the modifier word names that the gate did not see go down (pressed while no window of the
  // player had the focus).
  const UiKeyModifiers held = modifiers & kUiModifierBits;
  std::vector<GateKey> waiting;
  waiting.swap(gate.heldBack);
  for (const GateKey& m : waiting)
    if (held & uiModifierBit(m.key)) pressInGame(window, m.key, m.modifiers);
  for (const UiKeyCode m : {kUiKeyCtrl, kUiKeyAlt, kUiKeyShift, kUiKeyWinCmd})
    if ((held & uiModifierBit(m)) && !holds(gate.game, m)) pressInGame(window, m, modifiers);
  pressInGame(window, key, modifiers);
}

void plrKeyGatePressNow(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  if (!holds(keyGate().game, key)) pressInGame(window, key, modifiers);  // else a repeat, no press
}

bool plrKeyGateHolds(UiKeyCode key) { return holds(keyGate().game, key); }

void plrKeyGateRelease(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  if (const auto held = find(gate.heldBack, key); held != gate.heldBack.end()) {
    const GateKey m = *held;
    gate.heldBack.erase(held);
    if (!m.tapOnRelease) return;
    plrInputServices().mnsOnKeyEvent(window, KeyDown, m.key, m.modifiers);
  } else if (const auto had = find(gate.game, key); had != gate.game.end()) {
    gate.game.erase(had);
  } else {
    return;  // the game never had it (pressed in another program, or an end let go of it)
  }
  plrInputServices().mnsOnKeyEvent(window, KeyUp, key, modifiers);
}

void plrKeyGateReleaseHeld(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  if (const auto held = find(gate.heldBack, key); held != gate.heldBack.end()) gate.heldBack.erase(held);
  releaseInGame(window, key, modifiers);
}

void plrKeyGateOnFocusLeft(QWindow* window, bool processLostFocus) {
  releaseForEnd(window, processLostFocus ? PlrInputEnd::FocusLeft : PlrInputEnd::OtherWindow);
  // The releases of the keys shortcuts took go to another program now: their next presses are new.
  if (processLostFocus) {
    keyGate().taken.clear();
    keyGate().down.clear();
  }
}

void plrKeyGateOnEnd(PlrInputEnd end) { releaseForEnd(nullptr, end); }

bool plrKeyGateMouse(UiInputEventType type, const UiMousePoint& point) {
  PlrKeyGate& gate = keyGate();
  gate.pointer = point;
  // A click or a wheel step makes no keyboard shortcut: the modifiers waiting for one go to the game
  // first (Ctrl+wheel zooms), in the order they went down.
  if (isButtonPress(type) || type == MouseWheel) {
    std::vector<GateKey> waiting;
    waiting.swap(gate.heldBack);
    for (const GateKey& m : waiting) {
      if (m.tapOnRelease) pressInGame(nullptr, m.key, m.modifiers);
      else gate.heldBack.push_back(m);
    }
  }
  if (isButtonPress(type)) {
    if (std::find(gate.buttons.begin(), gate.buttons.end(), type) == gate.buttons.end()) gate.buttons.push_back(type);
    return true;
  }
  if (!isButtonRelease(type)) return true;
  const auto it = std::find(gate.buttons.begin(), gate.buttons.end(), static_cast<UiInputEventType>(type - 1));
  if (it == gate.buttons.end()) return false;
  gate.buttons.erase(it);
  return true;
}

void plrKeyGateMouseReleaseHeld(UiInputEventType type) {
  if (!isButtonRelease(type)) return;
  PlrKeyGate& gate = keyGate();
  const auto it = std::find(gate.buttons.begin(), gate.buttons.end(), static_cast<UiInputEventType>(type - 1));
  if (it == gate.buttons.end()) return;
  gate.buttons.erase(it);
  // The pointer is over another window: the game lets go where it last saw it.
  const UiMousePoint at = gate.pointer;
  plrInputServices().mnsOnMouseEvent(type, &at, 0);
}

void plrKeyGateOnGlobalShortcutKey(UiKeyCode key, UiKeyModifiers modifiers) {
  // The desktop's grab took the key: no player window sees it, so the modifiers pressed for it are no
  // taps of their own. The grab's report and the player window's modifier presses come over different
  // connections, in either order: a modifier the shortcut was made with that goes down after the report
  // waits without a tap as well, until its release.
  if (uiIsModifierKey(key)) return;
  PlrKeyGate& gate = keyGate();
  gate.globalShortcutMods = modifiers & kUiModifierBits;
  gate.shortcutMods = gate.globalShortcutMods;
  // Modifiers a control took at once are the shortcut's as well.
  const bool taken = std::any_of(gate.game.begin(), gate.game.end(), [&](const GateKey& m) {
    return uiIsModifierKey(m.key) && (gate.globalShortcutMods & uiModifierBit(m.key));
  });
  if (taken) takeModifiersFromGame(nullptr, modifiers);
  for (GateKey& m : gate.heldBack)
    if (gate.globalShortcutMods & uiModifierBit(m.key)) m.tapOnRelease = false;
}

void plrKeyGateReset() { keyGate() = PlrKeyGate{}; }
