// Inside the player: the key gate, what the game (the macro hooks, and through them the runtime, the
// sync targets and the guest) gets of the keys typed into the process's windows. Main thread only.
#pragma once

#include "ui/ui.h"

class QWindow;

// The player windows lost the focus (to another window of the process, or with processLostFocus to
// another program): the game lets go of every key it has, through the macro hooks (so a sync's targets
// let go too); modifiers still held wait again, and none gives a press of its own any more.
void plrKeyGateOnFocusLeft(QWindow* window, bool processLostFocus);
// The desktop's grab took a key for a global shortcut (the boss key).
void plrKeyGateOnGlobalShortcutKey(UiKeyCode key, UiKeyModifiers modifiers);
