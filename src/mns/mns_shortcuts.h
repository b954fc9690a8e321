// Macro shortcuts inside the module: matching a key press against a shortcut text, and the text the
// macro manager captures while the user types a new shortcut. GUI thread.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

// Whether the shortcut text (key names joined by "+", any spacing, empty parts dropped) names exactly
// this key with exactly these modifiers: the last part that is not a modifier is the key. A text whose key
// is an unknown name (one W line) or that has no key never matches; see MnsShortcut, which the key
// presses use.
bool mnsShortcutMatch(const std::string& shortcut, uint32_t keyCode, bool ctrl, bool alt, bool shift, bool win);
// Appends "Ctrl + ", "Alt + ", "Shift + ", "WinCmd + " for the held modifiers, in that order.
void mnsAppendShortcutModifiers(uint32_t keyCode, bool ctrl, bool alt, bool shift, bool win);
// The manager edits a shortcut (keys become its text, nothing plays) or stops; the text empties.
void mnsSetEditingShortcutMode(bool value);
std::string mnsGetShortcutKeyPressed();
// The manager window's QML is complete: a "Recent" tab is rebuilt in the current order.
void mnsOnMacroWindowLoaded();
