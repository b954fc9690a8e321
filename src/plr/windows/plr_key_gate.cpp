// The key path of the player's windows: plrOnKeyEvent and the gate between the keys typed and the game.
//
// The game is the macro hooks and, through them, the input-mapping runtime, the sync targets and the
// guest. One rule holds for every key: a key the game got pressed is released to it, whatever takes the
// key or the focus meanwhile. So the gate keeps the keys the game holds, in the order they went down,
// and every path that takes a key from the game (a shortcut made with it, the focus leaving the player
// windows, a release seen by no player window) releases it there first.
//
// A key that makes a shortcut is the player's: neither it nor the modifiers pressed for it reach the
// game. So a modifier's press waits (held back) until the next key shows what it is for: a key that is
// no shortcut takes along every modifier held for it, in the order they went down; a shortcut keeps
// them. A modifier pressed and released alone reaches the game as a press and a release. A modifier goes
// to the game at once while it plays with other keys held, or when a control uses it.
//
// A held key runs its shortcut once per press: its repeats are the shortcut's until it is let go or
// another key goes down, and a repeat of a key the game has stays the game's (it never completes a
// shortcut). Main thread only.
#include "plr/windows/plr_key_gate.h"

#include <QGuiApplication>

#include <algorithm>
#include <mutex>
#include <vector>

#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_windows.h"

namespace {

constexpr UiKeyCode kKeyBackspace = 2;
constexpr UiKeyCode kKeyEnter = 5;
constexpr UiKeyModifiers kHeldModifiers = kUiModCtrl | kUiModAlt | kUiModShift | kUiModWin;

bool guestTextInputActive(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->textEditMode;
}

struct GateKey {
  UiKeyCode key = 0;
  UiKeyModifiers modifiers = 0;  // held with it: for a key a shortcut took, the combination it made
  bool tapOnRelease = true;      // a waiting modifier: released without having been part of a shortcut
  bool repeating = true;         // a key a shortcut took: still the key the window system repeats
};

struct PlrKeyGate {
  std::vector<GateKey> game;      // every key the game has pressed, in the order they went down
  std::vector<GateKey> heldBack;  // modifiers waiting for the key they are held for
  std::vector<GateKey> taken;     // keys a shortcut took: their repeats and releases are its own
  // Modifiers of the last key the desktop's grab took for a global shortcut, until each one's release.
  UiKeyModifiers globalShortcutMods = 0;
};

PlrKeyGate& keyGate() {
  static PlrKeyGate gate;
  return gate;
}

bool isModifierKey(UiKeyCode key) {
  return key == kUiKeyShift || key == kUiKeyCtrl || key == kUiKeyAlt || key == kUiKeyWinCmd;
}

UiKeyModifiers modifierBit(UiKeyCode key) {
  switch (key) {
    case kUiKeyShift: return kUiModShift;
    case kUiKeyCtrl: return kUiModCtrl;
    case kUiKeyAlt: return kUiModAlt;
    case kUiKeyWinCmd: return kUiModWin;
    default: return 0;
  }
}

std::vector<GateKey>::iterator find(std::vector<GateKey>& list, UiKeyCode key) {
  return std::find_if(list.begin(), list.end(), [key](const GateKey& k) { return k.key == key; });
}

bool holds(std::vector<GateKey>& list, UiKeyCode key) { return find(list, key) != list.end(); }

bool gameHasOtherThanModifiers() {
  const std::vector<GateKey>& game = keyGate().game;
  return std::any_of(game.begin(), game.end(), [](const GateKey& k) { return !isModifierKey(k.key); });
}

void pressInGame(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  keyGate().game.push_back({key, modifiers, true});
  plrInputServices().mnsOnKeyEvent(window, KeyDown, key, modifiers);
}

// The game lets go of a key it has (nothing when it has none).
void releaseInGame(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  std::vector<GateKey>& game = keyGate().game;
  const auto it = find(game, key);
  if (it == game.end()) return;
  game.erase(it);
  plrInputServices().mnsOnKeyEvent(window, KeyUp, key, modifiers & ~modifierBit(key));
}

// Every key the game has is released to it, last pressed first; the modifiers among them that are
// still held wait again, without a press of their own to give.
void releaseAllInGame(QWindow* window, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  UiKeyModifiers word = modifiers & kHeldModifiers;
  while (!gate.game.empty()) {
    const GateKey k = gate.game.back();
    word &= ~modifierBit(k.key);
    releaseInGame(window, k.key, word);
    if (isModifierKey(k.key) && !holds(gate.heldBack, k.key)) gate.heldBack.push_back({k.key, k.modifiers, false});
  }
}

// The player's shortcuts, then the macros': true when one of them took the key-down. While the macro
// manager records a shortcut, the keys are the field's: no shortcut of the player runs, and the macro
// module only takes down the keys' names.
bool runShortcuts(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  if (!s.mnsIsEditingShortcut() && s.plrShortcutProcessKeyEvent(window, KeyDown, key, modifiers)) return true;
  return s.mnsHandleMacroShortcut(window, KeyDown, key, modifiers);
}

// A repeat of a key a shortcut took with the same combination held: the shortcut's, and it does not
// run again. With other modifiers held now, or after another key went down, it is a new press (the
// key's release reached no window: one the shortcut opened took the focus before it came).
bool repeatOfTaken(UiKeyCode key, UiKeyModifiers modifiers) {
  std::vector<GateKey>& taken = keyGate().taken;
  const auto it = find(taken, key);
  if (it == taken.end()) return false;
  if (it->repeating && it->modifiers == (modifiers & kHeldModifiers)) return true;
  taken.erase(it);
  return false;
}

// A press of another key ends the repeats of every key a shortcut took: the window system repeats
// the key pressed last, and a modifier pressed after the taken key was either let go and pressed again
// or is not of its combination, a new press either way. Their releases stay the shortcut's.
void endRepeatsOfTaken(UiKeyCode key) {
  for (GateKey& k : keyGate().taken)
    if (k.key != key) k.repeating = false;
}

// A shortcut took the key: the game lets go of it when it had it (a repeat can never take a key, but
// the close and escape keys act on any press) and of the modifiers it has; every modifier still held
// waits again, and none of the waiting ones gives a press of its own any more.
void takeForShortcut(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  releaseInGame(window, key, modifiers);
  if (!isModifierKey(key)) gate.taken.push_back({key, UiKeyModifiers(modifiers & kHeldModifiers), false});
  UiKeyModifiers word = modifiers & kHeldModifiers;
  for (size_t i = gate.game.size(); i-- > 0;) {
    const GateKey m = gate.game[i];
    if (!isModifierKey(m.key)) continue;
    word &= ~modifierBit(m.key);
    gate.game.erase(gate.game.begin() + static_cast<std::ptrdiff_t>(i));
    plrInputServices().mnsOnKeyEvent(window, KeyUp, m.key, word);
    gate.heldBack.push_back({m.key, m.modifiers, false});
  }
  for (GateKey& m : gate.heldBack) m.tapOnRelease = false;
}

// A key goes to the game with every modifier held for it: the waiting ones first, in the order they
// went down, then any the modifier word names that the gate did not see go down (pressed while no
// window of the player had the focus).
void pressWithModifiers(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  const UiKeyModifiers held = modifiers & kHeldModifiers;
  std::vector<GateKey> waiting;
  waiting.swap(gate.heldBack);
  for (const GateKey& m : waiting)
    if (held & modifierBit(m.key)) pressInGame(window, m.key, m.modifiers);
  for (const UiKeyCode m : {kUiKeyCtrl, kUiKeyAlt, kUiKeyShift, kUiKeyWinCmd})
    if ((held & modifierBit(m)) && !holds(gate.game, m)) pressInGame(window, m, modifiers);
  pressInGame(window, key, modifiers);
}

// A key-up: whether the game gets it, giving it the held-back press of a modifier released alone first.
bool releaseToGame(QWindow* window, UiKeyCode key) {
  PlrKeyGate& gate = keyGate();
  if (const auto held = find(gate.heldBack, key); held != gate.heldBack.end()) {
    const GateKey m = *held;
    gate.heldBack.erase(held);
    if (m.tapOnRelease) plrInputServices().mnsOnKeyEvent(window, KeyDown, m.key, m.modifiers);
    return m.tapOnRelease;
  }
  if (const auto had = find(gate.game, key); had != gate.game.end()) gate.game.erase(had);
  return true;
}

// A key-down with the modifiers held now: a modifier whose release went to no window of the process
// (the focus had moved on when it was let go) is not held any more. A waiting one is dropped; one the
// game has is released to it.
void forgetReleasedModifiers(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  const auto released = [&](const GateKey& m) {
    return isModifierKey(m.key) && m.key != key && !(modifiers & modifierBit(m.key));
  };
  gate.heldBack.erase(std::remove_if(gate.heldBack.begin(), gate.heldBack.end(), released), gate.heldBack.end());
  std::vector<UiKeyCode> gone;
  for (const GateKey& m : gate.game)
    if (released(m)) gone.push_back(m.key);
  for (const UiKeyCode m : gone) releaseInGame(window, m, modifiers);
}

}  // namespace

void plrKeyGateOnFocusLeft(QWindow* window, bool processLostFocus) {
  PlrKeyGate& gate = keyGate();
  releaseAllInGame(window, 0);
  for (GateKey& m : gate.heldBack) m.tapOnRelease = false;
  // The releases of the keys shortcuts took go to another program now: their next presses are new.
  if (processLostFocus) gate.taken.clear();
}

void plrKeyGateOnGlobalShortcutKey(UiKeyCode key, UiKeyModifiers modifiers) {
  // The desktop's grab took the key: no player window sees it, so the modifiers pressed for it are no
  // taps of their own. The grab's report and the player window's modifier presses come over different
  // connections, in either order: a modifier the shortcut was made with that goes down after the report
  // waits without a tap as well, until its release.
  if (isModifierKey(key)) return;
  PlrKeyGate& gate = keyGate();
  gate.globalShortcutMods = modifiers & kHeldModifiers;
  for (GateKey& m : gate.heldBack)
    if (gate.globalShortcutMods & modifierBit(m.key)) m.tapOnRelease = false;
}

void plrKeyGateReset() { keyGate() = PlrKeyGate{}; }

bool plrOnKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  PlrKeyGate& gate = keyGate();
  // A held key's repeats after a shortcut took it, in whichever window has the focus now.
  if (type == KeyDown && repeatOfTaken(key, modifiers)) return true;
  if (type == KeyDown) endRepeatsOfTaken(key);
  // Alt+F4 in any window of the process asks the top bar; the window does not close by itself.
  if (type == KeyDown && (modifiers & kUiModAltF4)) {
    takeForShortcut(window, key, modifiers);
    s.plrShowCloseFlow();
    return true;
  }
  // The release of a key a shortcut took, in whichever window has the focus now.
  if (type == KeyUp) {
    gate.globalShortcutMods &= ~modifierBit(key);
    if (const auto it = find(gate.taken, key); it != gate.taken.end()) {
      gate.taken.erase(it);
      return true;
    }
  }
  if (plrIsPlayerWindow(window)) {
    if (key == kUiKeyUndefined) return false;
    if (type == KeyDown && key == kUiKeyEsc && s.plrHandleEscapeKey()) {
      takeForShortcut(window, key, modifiers);
      return true;
    }
    if (guestTextInputActive(ctx)) {
      // The guest's text field types these itself (the text path); Ctrl or Alt alone makes a command.
      if (key == kKeyEnter || key == kKeyBackspace) return false;
      if (uiKeyIsCharacter(key) && s.imapIsKeyPressed(kUiKeyCtrl) == s.imapIsKeyPressed(kUiKeyAlt)) return false;
      if (type == KeyUp) {
        if (releaseToGame(window, key)) s.mnsOnKeyEvent(window, type, key, modifiers);
      } else if (holds(gate.game, key)) {
        s.mnsOnKeyEvent(window, type, key, modifiers);
      } else {
        pressInGame(window, key, modifiers);
      }
      return false;
    }
    if (type == KeyDown) {
      forgetReleasedModifiers(window, key, modifiers);
      if (holds(gate.game, key)) {
        // A repeat of a key the game has is the game's, whatever modifiers went down since.
        s.mnsOnKeyEvent(window, type, key, modifiers);
      } else if (isModifierKey(key) && holds(gate.heldBack, key)) {
        // A repeat of a waiting modifier still waits.
      } else if (runShortcuts(window, key, modifiers)) {
        takeForShortcut(window, key, modifiers);
        return true;
      } else if (isModifierKey(key)) {
        // A control that uses the modifier, or a game played with other keys held, needs its press
        // now; any other press waits.
        if (gameHasOtherThanModifiers() || s.imapKeyGoesToControls(key)) {
          pressInGame(window, key, modifiers);
        } else {
          const bool forGlobalShortcut = gate.globalShortcutMods & modifierBit(key);
          gate.heldBack.push_back({key, modifiers, !forGlobalShortcut});
        }
      } else {
        pressWithModifiers(window, key, modifiers);
      }
      return s.kmmTrackPressedKey(type, key, modifiers);
    }
    if (type == KeyUp) {
      if (releaseToGame(window, key)) s.mnsOnKeyEvent(window, type, key, modifiers);
      plrCountUserInput();
      return s.kmmTrackPressedKey(KeyUp, key, modifiers);
    }
    return false;
  }
  if (type == KeyDown) {
    if (runShortcuts(window, key, modifiers)) {
      takeForShortcut(window, key, modifiers);
      return true;
    }
    return s.kmmTrackPressedKey(type, key, modifiers);
  }
  if (type == KeyUp) {
    // A key released after the focus left the player windows: a waiting modifier is dropped, a key the
    // game has is released to it.
    if (const auto held = find(gate.heldBack, key); held != gate.heldBack.end()) gate.heldBack.erase(held);
    releaseInGame(window, key, modifiers);
    return s.kmmTrackPressedKey(KeyUp, key, modifiers);
  }
  return false;
}
