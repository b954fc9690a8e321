// Inside the player's windows: the main window's placement, render area and cursor, the input
// callbacks' services and the keyboard shortcuts. Not part of the module's interface.
#pragma once

#include <vector>

#include "plr/plr.h"

// ---- User-interface start-up, window placement and clipboard ----
// Places the main window from the saved instance keys (gl_win_x, gl_win_y, gl_win_height,
// gl_win_screen) or, when none is saved, at four fifths of the available area at most, centred.
void plrSetInitialWindowGeometry();
// QT_SCALE_FACTOR read as a number at every call; 0.0 when unset or not a number.
double plrGetQtScaleFactor();
// <data dir>/Client/Assets: the window icon and the cursor images.
std::string plrGetClientAssetsDir();
// The window height that keeps the render area at the aspect ratio for a window width, and back.
int plrHeightForWidth(int w);
int plrWidthForHeight(int h);
// Lays the render window over the render area (inside the margins) and tells QML the area.
void plrUpdateRenderWindowGeometry();
// Installs the player's native event filter on the application (once).
void plrInstallNativeEventFilter();
// The placement arithmetic of plrSetInitialWindowGeometry, free of windows: every length of the
// input in logical pixels; the result is the geometry to apply, in logical pixels.
struct PlrPlacementInput {
  PlrRect available;   // the screen's available geometry
  double scale = 1.0;  // QT_SCALE_FACTOR; 0 (unset) counts as 1
  int savedHeight = -1;  // gl_win_height; -1 when never saved
  int savedX = 0;
  int savedY = 0;
  int fbWidth = 0;
  int fbHeight = 0;
  float aspectRatio = 0.0f;
  int marginLeft = 0;
  int marginTop = 0;
  int marginRight = 0;
  int marginBottom = 0;
  int minimumWidth = 0;
};
PlrRect plrComputeInitialGeometry(const PlrPlacementInput& in);
// A first placement `r` moved aside from the other instances' windows: while its corner lies within
// 40 pixels of another's, 40 pixels right of and below it, and back to 40 pixels from the area's top
// left corner when it would leave the area. Logical pixels.
PlrRect plrStepAsideFrom(PlrRect r, const std::vector<PlrRect>& others, const PlrRect& available);
// The saved keys for a window at `window` (logical) on a screen whose available area is `available`:
// gl_win_x, gl_win_y, gl_win_height.
struct PlrSavedGeometry {
  int x = 0;
  int y = 0;
  int height = 0;
};
// Sets the main window's geometry after maximizing, made shorter or narrower for the taskbar of its
// screen (one pixel shorter when the screen shows none); main thread.
void plrApplyMaximizedGeometry(int x, int y, int width, int height);
PlrSavedGeometry plrComputeSavedGeometry(const PlrRect& window, const PlrRect& available, double scale,
                                         int marginLeft, int marginTop, int marginBottom);

// ---- Window state, render area and cursor ----
// The render area in physical pixels relative to the main window (letterboxed while maximized or in
// full screen). Main thread.
PlrRect plrGetRenderRect();
// The window geometry set by the program (logical pixels). Main thread.
void plrSetMainWindowGeometry(int x, int y, int w, int h);
// The render window (the native window the renderer draws into), or null before the user interface.
QWindow* plrGetRenderWindowHandle();
// The shake effect: twenty moves of the render window to either side, 30 ms apart on the xtime clock,
// then the render area laid out again. Blocks its caller (a thread of its own); the moves run on the
// main thread.
void plrShakeRenderWindow();
// Whether the windows are on an X server (Qt's xcb platform).
bool plrIsXcb();
// A hidden top-level window on X asks to be mapped normally at its next show: an initial state
// "iconic" in its WM_HINTS and a _NET_WM_STATE_HIDDEN left on it are cleared, on Qt's own connection so
// that they are gone before any map Qt sends after. Qt writes "iconic" there for a minimized window,
// and when the window leaves the minimized state it maps it before it writes "normal" back: a window
// manager that reads the hints in between (openbox does, under load) manages the window iconic, with
// no window focused. Nothing on other platforms or for a shown window. Main thread.
void plrClearIconicRequest(QWindow* window);
// The player's other top-level windows (those whose transient parents lead to the main window) hide
// and show with the main window and go while it is minimized; those that take no focus are raised above
// it whenever it shows or is activated. Main thread; once per main window.
void plrFollowMainWindow(QQuickWindow* main);
// The main window goes to or from full screen at the user's request: the player's window that has the
// focus keeps it (a window manager gives the focus to a window it makes full screen). Main thread.
void plrKeepFocusThroughFullScreen();
// The boss key hides the player: how the application's windows lay at the press (the active window,
// the windows of every instance bottom to top), before any instance answered it. The player comes back
// from it as it was among the other instances: an instance whose window had the focus takes it back and
// stacks every instance's windows again in that order once they are all back; one whose window did not
// while another instance's did comes back without the focus and leaves its stacking to that instance.
// Main thread.
struct UiXcbAppStacking;
void plrHideForBossKey(const UiXcbAppStacking& atPress);
// The windows as they lay at the global key's press that the calling thread answers
// (uiGlobalKeyPressStacking, read while the press was reported); the boss key's hide takes them.
void plrSetGlobalKeyPressStacking(UiXcbAppStacking atPress);
// Activates the main window, which was just shown: at once when it is mapped, else once the window
// manager has mapped it, unless the user activated another window meanwhile (Qt would send the
// activation whenever the map is done, bringing the player over the program the user just chose).
void plrActivateShownMainWindow();
// The user's cursor lock, only while the player is Ready: edge scrolling, the clip and the QML hint.
void plrToggleMouseCursorLock();
// Maximizes the main window (the QML's own way), and undoes it: true when it was maximized.
void plrShowMaximized();
bool plrRestoreFromMaximized();
// The ad editor window was closed.
void plrAdsEditorWindowClosed();
// Hands the key-mapping editor the main window's geometry functions, the render area's screen
// rectangle and the wait for the main window's first frame (before key mapping starts).
void plrSetKmmPlayerHooks();
// Runs fn on the main thread once the main window's first frame is on the screen: at once when it is, or
// when there is no shown main window to wait for (a hidden player, a window that was not made); a window
// that is never drawn lets it run a few seconds after it was shown. Any thread.
void plrRunAfterFirstFrame(std::function<void()> fn);
std::string plrGetCurrentPackage();
bool plrIsCameraSupported(int index, const std::string& cameraName);

// ---- Input callbacks and main-window services ----
// True while a window made under the main window (settings, popup, dialog) is the active window; any
// thread (the main thread keeps the answer at every activation change).
bool plrIsChildWindowActive();
// Escape's own meanings: leaves full screen ("lkv.enable_esc_fullscreen") or releases the cursor lock
// ("lkv.enable_esc_mousecursor"); true when the key was used. Main thread.
bool plrHandleEscapeKey();
// Edge scrolling follows full screen and the cursor lock.
void plrUpdateEdgeScrolling();

// ---- Keyboard shortcuts ----
// One shortcut: the key (1 "Undefined" when the text names none, which never matches), the modifiers
// that must be held (no others), what it does and when it may fire (an empty predicate is true).
struct PlrShortcutItem {
  uint32_t keyCode = 1;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  std::function<void()> action;
  std::function<bool()> enabled;
};
// Fills an item from a combination text stored under `confKey`: tokens split on "+", trimmed, empty ones
// skipped, names looked up without regard to case; Ctrl, Alt, Shift and WinCmd are modifiers, the last
// other token the key. An unknown name is logged and leaves the item matching nothing.
void plrCreateShortcutItem(PlrShortcutItem& item, const std::string& confKey, std::function<void()> action,
                           std::function<bool()> enabled);
void plrAddShortcutItem(const std::string& confKey, std::function<void()> action, std::function<bool()> enabled);
// A key event of a player window (1 down, 2 up; modifier word 0x02 Ctrl, 0x04 Alt, 0x08 Shift, 0x10 Win):
// true when it is a listed shortcut's, whether or not that shortcut can act now. In editing mode
// key-downs are recorded instead. Main thread.
bool plrShortcutProcessKeyEvent(QWindow* window, uint32_t eventType, uint32_t keyCode, uint16_t modifiers);
// A key event of the global key path: true when it was the boss key (whose action then ran). Any thread.
bool plrProcessBossKeyEvent(uint32_t eventType, uint32_t keyCode, uint16_t modifiers);
// Whether the key with the modifier word is one of the player's own combinations (a listed shortcut,
// the boss key, or a keys-only combination), whether or not it can act now. Main thread.
bool plrIsPlayerShortcutKey(uint32_t keyCode, uint16_t modifiers);
// The settings page's recording of a new combination.
void plrShortcutSetEditingMode(bool enable);
std::string plrShortcutGetCombo();
// The user-interface flags that keep shortcuts from firing.
bool plrIsEditingTextfield();
bool plrIsShortcutsEnabled();
// Shows or hides the key-map overlay (the opposite of "lkv.key_controls_overlay_enabled").
void plrToggleOnScreenControls();
// Switches the instance's airplane mode to the opposite of "airplane_mode_active".
void plrToggleAirplaneMode();
