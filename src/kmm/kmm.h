// Key-mapping editor: owns the control definitions of the active key-map scheme and installs them into
// the input mapping runtime. For now only the scheme's installation exists: the scheme file is the one
// named by the environment variable LKV_KMM_SCHEME, a JSON object {"GameControls": [control, ...]}.
#pragma once

#include <string>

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
