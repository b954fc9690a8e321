// Key-mapping editor: owns the control definitions of the active key-map scheme and installs them into
// the input mapping runtime. For now only the scheme's installation exists: the scheme file is the one
// named by the environment variable LKV_KMM_SCHEME, a JSON object {"GameControls": [control, ...]}.
#pragma once

#include <cstdint>
#include <string>

#include "ui/ui.h"

class QWindow;

// An activity of `package` is in the foreground: reads the scheme and installs its controls (the old
// definitions are freed only once the runtime no longer uses them). A scheme that cannot be read is
// rejected whole and the installed one stays.
void kmmOnActivityDisplayed(const std::string& package);

// ---- The editor's backend and overlay. First forms: the backend is an empty object published as the QML
// context property "kmmBackend"; the clipboard text and the overlay calls are logged (never the text).
void kmmCreateBackend();
void kmmSetClipboardText(const std::string& text);
void kmmOverlaySetStaysOnTop(bool onTop);
// The overlay follows the render area (position inside the main window, and its geometry on the
// screen; logical pixels), and is shown or hidden; the editor window lays itself out again after the
// main window changed, or closes. First forms: logged.
void kmmOverlayMove(int x, int y);
void kmmOverlaySetGeometry(int x, int y, int width, int height);
void kmmOverlayUpdateVisibility(bool show);
void kmmEditorRelayoutWindow();
void kmmEditorClose();

// ---- The editor's share of the player's input. First forms: no editor window exists yet, so the
// queries answer false and the editor calls change nothing; the gamepad-connected flag is kept.
// While the editor edits, it keeps the held keys (key-down 1, key-up 2); always false (never consumes).
bool kmmTrackPressedKey(uint32_t type, uint32_t key, uint16_t modifiers);
// A gamepad key for the control being edited; true when the editor window took it.
bool kmmEditorOnGamepadKey(QWindow* window, uint32_t type, uint32_t key, uint16_t modifiers);
// A mouse event outside the render window while the editor's script area is open.
void kmmEditorOnMouseEvent(uint32_t type, const UiMousePoint& point, double wheelDelta, const UiWindowRect& renderRect,
                           double devicePixelRatio);
bool kmmEditorIsOpen();
void kmmSetGamepadConnected(bool connected);
bool kmmIsGamepadConnected();
// The activation of one of the player's windows; on deactivation the editor forgets its held keys.
void kmmOnWindowActivate(bool active);
