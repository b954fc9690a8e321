// The key path of the player's windows: plrOnKeyEvent and the gate between the keys typed and the game.
#include "plr/windows/plr_key_gate.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_windows.h"

namespace {

constexpr UiKeyCode kKeyBackspace = 2;
constexpr UiKeyCode kKeyEnter = 5;

bool guestTextInputActive(PlrContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->textEditMode;
}

// What the game gets of the keys held on the player windows. A key that makes a shortcut is the
// player's: neither it nor the modifiers pressed for it reach the macro hooks, the runtime or the guest.
// So a modifier's press waits (held back) until the next key shows what it is for: a key that is no
// shortcut takes the waiting modifiers along, in the order they went down; a shortcut keeps them. A
// modifier pressed and released alone reaches the game as a press and a release. A modifier goes to the
// game at once while it plays with other keys held, or when a control uses it; a modifier the game has
// is released to it when a shortcut is made with it. Main thread only.
struct PlrHeldModifier {
  UiKeyCode key = 0;
  UiKeyModifiers modifiers = 0;
  bool tapOnRelease = true;  // released without having been part of a shortcut
};

struct PlrKeyGate {
  std::vector<PlrHeldModifier> heldBack;
  std::vector<PlrHeldModifier> passed;  // modifiers the game has, in the order they went down
  std::set<UiKeyCode> keysDown;         // other keys the game has
  std::set<UiKeyCode> swallowed;        // keys a shortcut took: their repeats and releases are its own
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

std::vector<PlrHeldModifier>::iterator findHeld(std::vector<PlrHeldModifier>& list, UiKeyCode key) {
  return std::find_if(list.begin(), list.end(), [key](const PlrHeldModifier& m) { return m.key == key; });
}

// The player's shortcuts, then the macros': true when one of them took the key-down. While the macro
// manager records a shortcut, the keys are the field's: no shortcut of the player runs, and the macro
// module only takes down the keys' names.
bool runShortcuts(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  if (!s.mnsIsEditingShortcut() && s.plrShortcutProcessKeyEvent(window, KeyDown, key, modifiers)) return true;
  return s.mnsHandleMacroShortcut(window, KeyDown, key, modifiers);
}

// The waiting modifiers go to the game ahead of the key that takes them along.
void passHeldBack(QWindow* window) {
  PlrKeyGate& gate = keyGate();
  for (const PlrHeldModifier& m : gate.heldBack) {
    plrInputServices().mnsOnKeyEvent(window, KeyDown, m.key, m.modifiers);
    gate.passed.push_back(m);
  }
  gate.heldBack.clear();
}

// A shortcut took the key: the game lets go of the modifiers it has, last pressed first, and every
// modifier still held waits again without a press of its own to give.
void takeForShortcut(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  if (!isModifierKey(key)) gate.swallowed.insert(key);
  for (PlrHeldModifier& m : gate.heldBack) m.tapOnRelease = false;
  UiKeyModifiers word = modifiers & ~(kUiModAltF4 | kUiModRepeat);
  for (auto it = gate.passed.rbegin(); it != gate.passed.rend(); ++it) {
    word &= ~modifierBit(it->key);
    plrInputServices().mnsOnKeyEvent(window, KeyUp, it->key, word);
    gate.heldBack.push_back({it->key, it->modifiers, false});
  }
  gate.passed.clear();
}

// A key-up of a player window: whether the game has the key's press, giving it the held-back press
// of a modifier released alone first.
bool releaseToGame(QWindow* window, UiKeyCode key) {
  PlrKeyGate& gate = keyGate();
  if (auto held = findHeld(gate.heldBack, key); held != gate.heldBack.end()) {
    const PlrHeldModifier m = *held;
    gate.heldBack.erase(held);
    if (m.tapOnRelease) plrInputServices().mnsOnKeyEvent(window, KeyDown, m.key, m.modifiers);
    return m.tapOnRelease;
  }
  if (auto passed = findHeld(gate.passed, key); passed != gate.passed.end()) gate.passed.erase(passed);
  gate.keysDown.erase(key);
  return true;
}

// A key-down of a player window with the modifiers held now: a modifier whose release went to no
// player window (the focus had moved on when it was let go) is not held any more. A waiting one is
// dropped; one the game has is released to it.
void forgetReleasedModifiers(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrKeyGate& gate = keyGate();
  const auto released = [&](const PlrHeldModifier& m) { return m.key != key && !(modifiers & modifierBit(m.key)); };
  gate.heldBack.erase(std::remove_if(gate.heldBack.begin(), gate.heldBack.end(), released), gate.heldBack.end());
  for (auto it = gate.passed.begin(); it != gate.passed.end();) {
    if (released(*it)) {
      plrInputServices().mnsOnKeyEvent(window, KeyUp, it->key, modifiers & ~(kUiModAltF4 | kUiModRepeat));
      it = gate.passed.erase(it);
    } else {
      ++it;
    }
  }
}

// The player windows lost the focus: waiting modifiers never reach the game; those the runtime let go
// of (it releases every held key) wait again.
}  // namespace

void plrKeyGateOnDeactivate(bool runtimeReleased) {
  PlrKeyGate& gate = keyGate();
  for (PlrHeldModifier& m : gate.heldBack) m.tapOnRelease = false;
  if (!runtimeReleased) return;
  for (const PlrHeldModifier& m : gate.passed) gate.heldBack.push_back({m.key, m.modifiers, false});
  gate.passed.clear();
  gate.keysDown.clear();
}

// The desktop's grab took a key for a global shortcut (the boss key): no player window sees that key,
// so the modifiers pressed for it are no taps of their own. The grab's report and the player window's
// modifier presses come over different connections, in either order: a modifier the shortcut was made
// with that goes down after the report waits without a tap as well, until its release.
void plrKeyGateOnGlobalShortcutKey(UiKeyCode key, UiKeyModifiers modifiers) {
  if (isModifierKey(key)) return;
  PlrKeyGate& gate = keyGate();
  gate.globalShortcutMods = modifiers & (kUiModShift | kUiModCtrl | kUiModAlt | kUiModWin);
  for (PlrHeldModifier& m : gate.heldBack)
    if (gate.globalShortcutMods & modifierBit(m.key)) m.tapOnRelease = false;
}

void plrKeyGateReset() { keyGate() = PlrKeyGate{}; }

bool plrOnKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  PlrInputServices& s = plrInputServices();
  PlrContext* ctx = plrCtx();
  PlrKeyGate& gate = keyGate();
  // Alt+F4 in any window of the process asks the top bar; the window does not close by itself.
  if (type == KeyDown && (modifiers & kUiModAltF4)) {
    takeForShortcut(window, key, modifiers);
    s.plrShowCloseFlow();
    return true;
  }
  // The release of a key a shortcut took, in whichever window has the focus now.
  if (type == KeyUp && gate.swallowed.erase(key)) return true;
  if (type == KeyUp) gate.globalShortcutMods &= ~modifierBit(key);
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
      if (type == KeyUp && !releaseToGame(window, key)) return false;
      s.mnsOnKeyEvent(window, type, key, modifiers);
      return false;
    }
    if (type == KeyDown) {
      forgetReleasedModifiers(window, key, modifiers);
      if (gate.swallowed.count(key)) {
        // A repeat of a key a shortcut took is the shortcut's again. With no shortcut for the modifiers
        // held now it is a new press of the key, whose release reached no window of the player.
        if (runShortcuts(window, key, modifiers)) return true;
        gate.swallowed.erase(key);
      } else if (runShortcuts(window, key, modifiers)) {
        takeForShortcut(window, key, modifiers);
        return true;
      }
      bool toGame = true;
      if (isModifierKey(key)) {
        if (findHeld(gate.heldBack, key) != gate.heldBack.end()) {
          toGame = false;
        } else if (findHeld(gate.passed, key) == gate.passed.end()) {
          // A control that uses the modifier, or a game played with other keys held, needs its press
          // now; any other press waits.
          toGame = !gate.keysDown.empty() || s.imapKeyGoesToControls(key);
          const bool forGlobalShortcut = gate.globalShortcutMods & modifierBit(key);
          (toGame ? gate.passed : gate.heldBack).push_back({key, modifiers, !toGame && !forGlobalShortcut});
        }
      } else {
        passHeldBack(window);
        gate.keysDown.insert(key);
      }
      if (toGame) s.mnsOnKeyEvent(window, type, key, modifiers);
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
    // A modifier released after the focus left the player windows: a waiting one is dropped, one the
    // game has is released to it.
    if (auto held = findHeld(gate.heldBack, key); held != gate.heldBack.end()) {
      gate.heldBack.erase(held);
    } else if (auto passed = findHeld(gate.passed, key); passed != gate.passed.end()) {
      gate.passed.erase(passed);
      s.mnsOnKeyEvent(window, KeyUp, key, modifiers);
    }
    gate.keysDown.erase(key);
    return s.kmmTrackPressedKey(KeyUp, key, modifiers);
  }
  return false;
}

