// Inside the player: the key gate, what the game (the macro hooks, and through them the runtime, the
// sync targets and the guest) gets of the keys typed into the process's windows. Main thread only.
#pragma once

#include "ui/ui.h"

class QWindow;

// The player windows lost the focus: waiting modifiers never reach the game; with runtimeReleased (the
// runtime let go of every held key) the modifiers the game had wait again.
void plrKeyGateOnDeactivate(bool runtimeReleased);
// The desktop's grab took a key for a global shortcut (the boss key).
void plrKeyGateOnGlobalShortcutKey(UiKeyCode key, UiKeyModifiers modifiers);
