// Inside the host input path: the key translation and the seams the tests and benchmarks use. Not part
// of the module's interface.
#pragma once

#include <cstdint>

#include "ui/ui.h"

// The Windows virtual key of a Qt key event: the keypad keys (KeypadModifier) as numpad keys, digits
// and punctuation by their position on the keyboard (`nativeScanCode` is an X key code on X11, 0 when
// unknown), the other keys by their Qt key. 0 for keys without a virtual key.
uint32_t uiEventsQtKeyToVirtualKey(int qtKey, uint32_t qtModifiers, uint32_t nativeScanCode);

// Reports a global key as the global-key source would (type KeyDown), on the calling thread.
void uiEventsInjectGlobalKey(UiKeyCode code, UiKeyModifiers modifiers);
// Reports a device change as the device monitor would: `action` is "add", "remove" or "change".
void uiEventsInjectDeviceChange(const char* action);

// The global-key source (ui_globalkey.cpp): the one armed combination grabbed on the X server's root
// window through an X connection of its own, read on the main thread. Null without an X server.
struct UiGlobalKeySource;
UiGlobalKeySource* uiGlobalKeyOpen();
// Grabs `code` with exactly `modifiers` (any Lock and NumLock state) in place of the previous
// combination; code 0 releases it. False when the X server refused the grab.
bool uiGlobalKeyArm(UiGlobalKeySource* source, UiKeyCode code, UiKeyModifiers modifiers);
// The combination the source holds (code 0 when none).
UiKeyCode uiGlobalKeyArmedCode(const UiGlobalKeySource* source);
// The connection's file descriptor, readable when events wait.
int uiGlobalKeyFd(const UiGlobalKeySource* source);
// Reads every waiting event; for each press of the armed combination calls report(code, modifiers).
void uiGlobalKeyRead(UiGlobalKeySource* source, void (*report)(UiKeyCode, UiKeyModifiers));
void uiGlobalKeyClose(UiGlobalKeySource* source);
