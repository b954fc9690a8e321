// UI framework: the process-wide QML engine and the Qt message routing, the theme, the framework's
// QML types, the settings pages' backend and the key vocabulary. The dialogs and the rest of the host
// input path join this module later.
//
// This header names no Qt header, so that files which include the X11 headers can include it. The
// QObject classes of the module (they need Qt's headers) are declared in two headers of their own,
// included where the classes are used: ui/ui_types.h (the small QML types) and ui/ui_backend.h
// (UiBackend).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class QObject;
class QQmlApplicationEngine;
class QQuickWindow;
class UiDialogWindow;
class QQmlComponent;
class QString;

// The framework's process-wide record: made before main with every field zero, never freed.
struct UiContext {
  QQmlApplicationEngine* engine = nullptr;
  QQmlComponent* themeComponent = nullptr;          // "qrc:/UiThemeObject.qml"
  QQmlComponent* messageDialogComponent = nullptr;  // "qrc:/UiMessageDialog.qml", made at the first dialog
  bool osShuttingDown = false;                      // the session is ending; only ever goes to true
};
UiContext* uiCtx();

// On the main thread, once, after the application object exists: routes Qt's messages into the log,
// adds the application fonts, registers the framework's QML types, creates the QML engine and the
// theme component and publishes the theme as "UiTheme" (the message dialog's component is made at the
// first message dialog). Returns 0.
int uiInit();
// Before the application object exists, beside the program's other Qt variables: the defaults of Qt
// Quick's drawing that the environment does not set. A window's images share one texture page, which
// each window allocates whole at its first image: a page of 512x512 instead of Qt's 2048x1024 holds
// every icon of the interface and costs an eighth of the memory (1 MiB instead of 8) and of the time to
// allocate it, in each window.
void uiSetDrawingDefaults();
// Starts reading the system's font configuration (its files and font caches) on a thread of its own,
// so that the first text the interface lays out finds it read instead of reading it then. Call once,
// after the last change the process makes to its environment (the reading looks at variables).
void uiReadFontConfigurationAhead();
// A message dialog ("qrc:/UiMessageDialog.qml", ui/ui_types.h) of a DialogTypes layout, made but not
// shown, owned by the caller (closing only hides it). Texts are UTF-8; parent may be null. Null when the
// dialog file did not make a dialog window. Main thread only.
UiDialogWindow* uiCreateMessageDialog(uint32_t type, const std::string& title, const std::string& subtitle,
                                      const std::string& imageSource, const std::string& description,
                                      const std::string& hyperlink, QQuickWindow* parent,
                                      const std::string& checkBoxText);
// The process-wide QML engine; null before uiInit. Never replaced or destroyed.
QQmlApplicationEngine* uiGetQmlEngine();
// Publishes an object on the engine's root context.
void uiSetContextProperty(const QString& name, QObject* object);
// The theme object, made from the theme component on the first call and kept for the process's life.
QObject* uiGetTheme();
// Chooses the Qt Quick scene-graph backend by name (exact case); before the first Qt Quick window.
// "Auto" is OpenGL when an OpenGL context can be created here, else Software. Names of graphics
// APIs this platform lacks, and unknown names, leave Qt's default in force.
void uiSetQtRenderer(std::string name);
// The backend number uiSetQtRenderer chooses for a name (QSGRendererInterface::GraphicsApi).
int uiQtRendererFromName(const std::string& name);
// Direct3D 11 does not exist on this platform: always false (and logs why).
bool uiCheckD3D11Support();
// Window to guest coordinates on one axis and back: (v - a - b) / scale + c + d and its inverse.
double uiMapWindowToGuest(double v, int32_t a, int32_t b, int32_t c, int32_t d, double scale);
double uiMapGuestToWindow(double v, int32_t a, int32_t b, int32_t c, int32_t d, double scale);

// ---- Key vocabulary. Every key, mouse button, wheel direction, the shake gesture and the controls of up
// to four gamepads have one code and one name; names are what scheme, macro and UI files store. Every
// function here may be called from any thread; the tables are built once, on first use.

// 0 no key, 1 "Undefined", 2..129 keyboard keys (ascending Windows virtual key), 130..134 mouse
// buttons, 135 "Shake", 136/137 wheel up/down, 138..233 gamepad controls (138 + 24 * pad + control).
using UiKeyCode = uint32_t;

inline constexpr UiKeyCode kUiKeyCodeCount = 234;
inline constexpr UiKeyCode kUiKeyNone = 0;
inline constexpr UiKeyCode kUiKeyUndefined = 1;
inline constexpr UiKeyCode kUiKeyShift = 6;
inline constexpr UiKeyCode kUiKeyCtrl = 7;
inline constexpr UiKeyCode kUiKeyAlt = 8;
inline constexpr UiKeyCode kUiKeyEsc = 15;
inline constexpr UiKeyCode kUiKeyWinCmd = 72;
inline constexpr UiKeyCode kUiKeyMouseLButton = 130;
inline constexpr UiKeyCode kUiKeyMouseMButton = 131;
inline constexpr UiKeyCode kUiKeyMouseRButton = 132;
inline constexpr UiKeyCode kUiKeyMouseXButton1 = 133;
inline constexpr UiKeyCode kUiKeyMouseXButton2 = 134;
inline constexpr UiKeyCode kUiKeyShake = 135;
inline constexpr UiKeyCode kUiKeyMouseWheelUp = 136;
inline constexpr UiKeyCode kUiKeyMouseWheelDown = 137;
inline constexpr UiKeyCode kUiKeyGamepadFirst = 138;
inline constexpr uint32_t kUiGamepadControlCount = 24;
inline constexpr uint32_t kUiGamepadCount = 4;
// The code of gamepad control `control` (0..23, in the order of the names: DpadUp .. RTrigger) of pad 0..3.
constexpr UiKeyCode uiGamepadKeyCode(uint32_t pad, uint32_t control) {
  return kUiKeyGamepadFirst + kUiGamepadControlCount * pad + control;
}

// Name lookup ignoring ASCII case; "" gives 0, an unknown name 1.
UiKeyCode uiKeyCodeFromName(const std::string& name);
// The name of a code; 0 gives "", a code outside 0..233 "Undefined".
std::string uiKeyNameFromCode(UiKeyCode code);
// Windows virtual-key code of a keyboard key (2..129), 0 for every other code.
uint32_t uiKeyCodeToVirtualKey(UiKeyCode code);
// Keyboard key of a virtual-key code (0x5C, the right Windows key, gives WinCmd); anything else gives 1.
UiKeyCode uiVirtualKeyToKeyCode(uint32_t vk);
// Set-1 scan code of the key's virtual key (the Windows virtual-key to scan-code mapping, no E0 forms);
// 0 for codes without a virtual key.
uint32_t uiKeyCodeToScanCode(UiKeyCode code);
// The text (UTF-8) the key types with no modifier held on the current keyboard layout: the X server's
// layout when the application runs on X11, the US layout otherwise. "" for keys that type nothing;
// a dead key gives its spacing character.
std::string uiKeyCodeToText(UiKeyCode code);
// The text shown to the user for a key: the layout's character for OEM keys, a translated text for
// named navigation and numpad keys, the name otherwise.
std::string uiKeyDisplayName(UiKeyCode code);
// True for the keys that type a character (space, digits, letters, numpad digits and operators, OEM keys).
bool uiKeyIsCharacter(UiKeyCode code);

// ---- Events of the host input path, passed unchanged to the player, macros and input mapping.
enum UiInputEventType : uint32_t {
  KeyDown = 1,
  KeyUp = 2,
  MouseMove = 3,
  MouseDown = 4,
  MouseUp = 5,
  MouseMButtonDown = 6,
  MouseMButtonUp = 7,
  MouseRButtonDown = 8,
  MouseRButtonUp = 9,
  MouseXButton1Down = 10,
  MouseXButton1Up = 11,
  MouseXButton2Down = 12,
  MouseXButton2Up = 13,
  MouseWheel = 14,
};

// The modifier word of key events.
using UiKeyModifiers = uint16_t;
inline constexpr UiKeyModifiers kUiModRepeat = 0x0001;   // window key message with a repeat count
inline constexpr UiKeyModifiers kUiModCtrl = 0x0002;
inline constexpr UiKeyModifiers kUiModAlt = 0x0004;
inline constexpr UiKeyModifiers kUiModShift = 0x0008;
inline constexpr UiKeyModifiers kUiModWin = 0x0010;
inline constexpr UiKeyModifiers kUiModAutoRepeat = 0x0020;  // the window system repeats a held key
inline constexpr UiKeyModifiers kUiModAltF4 = 0x0400;
inline constexpr UiKeyModifiers kUiModGamepad = 0x0800;  // from a gamepad; no other bit then

// The modifier keys with their bits in the modifier word, in the order a combination's text names them
// and a key held with them gets them: the one table of modifier keys.
struct UiModifierKey {
  UiKeyCode key;
  UiKeyModifiers bit;
};
inline constexpr std::array<UiModifierKey, 4> kUiModifierKeys = {
    {{kUiKeyCtrl, kUiModCtrl}, {kUiKeyAlt, kUiModAlt}, {kUiKeyShift, kUiModShift}, {kUiKeyWinCmd, kUiModWin}}};
// Every modifier bit of the table.
inline constexpr UiKeyModifiers kUiModifierBits = kUiModCtrl | kUiModAlt | kUiModShift | kUiModWin;
// The bit of a modifier key; 0 for every other key.
constexpr UiKeyModifiers uiModifierBit(UiKeyCode key) {
  for (const UiModifierKey& m : kUiModifierKeys)
    if (m.key == key) return m.bit;
  return 0;
}
constexpr bool uiIsModifierKey(UiKeyCode key) { return uiModifierBit(key) != 0; }

// ---- Key combination texts ("Ctrl + Shift + X"): the one grammar of every shortcut, the player's and
// the macros'. Any thread.
struct UiKeyCombo {
  UiKeyCode key = kUiKeyNone;    // the last part that is no modifier (Undefined for an unknown name)
  UiKeyModifiers modifiers = 0;  // kUiModCtrl, kUiModAlt, kUiModShift, kUiModWin for the ones named
};
// Reads a combination: parts cut at "+", each trimmed of blanks, empty ones dropped, names looked up
// ignoring case; "Ctrl", "Alt", "Shift" and "WinCmd" hold their modifier wherever they stand, and the last
// other part is the key. firstUnknown, when given, gets the first part that names no key (a view into
// the text), or an empty view. One pass, however long the text.
UiKeyCombo uiKeyComboFromText(std::string_view text, std::string_view* firstUnknown = nullptr);
// The same over UTF-16 text as Qt holds it, read where it lies (a non-ASCII name names no key).
UiKeyCombo uiKeyComboFromText(std::u16string_view text, std::u16string_view* firstUnknown = nullptr);
// The same, logging the first unknown part at W ("<function>: Unknown shortcut key name: <part>") the
// first time the process reads this text only: a text read again (every load of a list) logs nothing.
UiKeyCombo uiKeyComboRead(std::string_view text, int logTag, const char* function);
UiKeyCombo uiKeyComboRead(std::u16string_view text, int logTag, const char* function);
// Whether a key-down of `key` with the modifier word `modifiers` is the combination: a key that is neither
// None nor Undefined, and exactly the combination's modifiers among Ctrl, Alt, Shift and Win held.
inline bool uiKeyComboMatches(const UiKeyCombo& combo, UiKeyCode key, UiKeyModifiers modifiers) {
  return key != kUiKeyNone && key != kUiKeyUndefined && key == combo.key &&
         (modifiers & kUiModifierBits) == (combo.modifiers & kUiModifierBits);
}
// The text of a combination: the held modifiers in the order Ctrl, Alt, Shift, WinCmd, each followed by
// " + ", then the key's name (nothing for None).
std::string uiKeyComboText(UiKeyCode key, UiKeyModifiers modifiers);
// What a user reads for a combination: the display texts (uiKeyDisplayName) of its modifiers in that
// order and of its key (none for None), joined by " + "; "" for an empty combination.
std::string uiKeyComboDisplayText(const UiKeyCombo& combo);

// The mouse record of mouse events: screen and window-relative pixels, and the position in percent of
// the window (computed in single precision).
struct UiMousePoint {
  int32_t screenX = 0;
  int32_t screenY = 0;
  int32_t clientX = 0;
  int32_t clientY = 0;
  float xPercent = 0;
  float yPercent = 0;
};

// One gamepad's sticks and triggers: raw values, then normalised ones (triggers 0..1, 0 below 30 raw;
// sticks -1..1, both axes 0 inside the stick's dead zone).
struct UiGamepadAnalogState {
  uint8_t rawLeftTrigger = 0;
  uint8_t rawRightTrigger = 0;
  int16_t rawLeftStickX = 0;
  int16_t rawLeftStickY = 0;
  int16_t rawRightStickX = 0;
  int16_t rawRightStickY = 0;
  float leftTrigger = 0;
  float rightTrigger = 0;
  float leftStickX = 0;
  float leftStickY = 0;
  float rightStickX = 0;
  float rightStickY = 0;
};

// ---- Host input: windows, raw mouse and gamepads. A window handle is the QWindow itself.
class QWindow;

// A window's outer rectangle in physical screen pixels.
struct UiWindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};
UiWindowRect uiGetWindowRect(QWindow* window);

// From now on a press ends a double click only in the window the click before it went to: Qt counts
// two presses at one place within the double-click time as one double click whichever windows they
// reach, and a button takes the second press of a double click for no click, so the first click in a
// window that opened under the pointer just after a click elsewhere (a window closed by its button
// and opened again at once) was lost. Called by uiInit.
void uiKeepDoubleClicksInOneWindow();

// Mouse events of a window (types 3..14) with the wheel delta; true consumes the event. The event
// module hands its mouse callback to the raw mouse path as well (uiRawMouseSetCallback,
// ui_rawmouse_internal.h), so raw mode reports through the same callback.
using UiMouseCallback = bool (*)(QWindow* window, UiInputEventType type, const UiMousePoint* point, int32_t wheelDelta);

// Raw mouse mode of a window, on the main thread. Enabling hides the cursor over the window, holds
// the mouse in it and starts the virtual pointer at `start`; from then on the mouse's relative
// movements move that pointer (through the pointer curve with `acceleration`) and are reported
// through the mouse callback. Disabling gives the cursor back and clears the pointer. Always 0.
int uiEnableRawMouse(QWindow* window, bool enable, bool acceleration, const UiMousePoint& start);
// Pointer ballistics of one axis: the pointer movement for a relative mouse movement, through the
// user's pointer curve. Any thread.
void getPointerFromMouseData(int32_t mouseDelta, int32_t* pointerDelta);
// Reads the user's pointer curve ("Control Panel\Mouse" of the current user), or takes the default
// curve when the settings hold none. Once, at start-up, on the main thread.
void uiEventsInitPointerCurve();

// Gamepad callbacks. Key events come on the main thread: (active window or null, KeyDown/KeyUp,
// 138 + 24 * pad + control, kUiModGamepad, the pad maps itself to the XInput layout, product name).
// Analog snapshots come on the poll thread for every poll of every pad.
using UiGamepadKeyCallback = bool (*)(QWindow* window, UiInputEventType type, UiKeyCode code,
                                      UiKeyModifiers modifiers, bool isXinput, std::string name);
using UiGamepadAnalogCallback = void (*)(uint32_t pad, const UiGamepadAnalogState* state);
using UiGamepadConnectedCallback = void (*)(bool anyPad);
using UiGamepadCombinationCallback = void (*)();
// Starts the poll thread, which finds the pads (the scripted ones of LKV_GAMEPAD_SCRIPT when it names a
// script, else the host's controllers) and then polls them every 16 ms. Returns at once: the pads there
// at the start arrive through the connected callback, on the poll thread, before their first poll.
// Vibration asked for in the meantime reaches them. Once, on the main thread.
void uiGamepadInit(UiGamepadKeyCallback key, UiGamepadAnalogCallback analog, UiGamepadConnectedCallback connected,
                   UiGamepadCombinationCallback combination);
// Holds the start of the host's controllers back (the poll thread waits before it loads their library)
// until uiGamepadReleaseStart, or maxHoldMs at most: for a caller whose own start must not share the
// process with that work (the library's loading holds the dynamic loader, its start may fork a helper).
// Before uiGamepadInit. Any thread.
void uiGamepadHoldStart(int maxHoldMs);
void uiGamepadReleaseStart();
// The number of pads in the list, read without taking the list's lock: only from the gamepad-connected
// callback, which the module calls with the list held.
uint32_t uiGamepadCountInConnectedCallback();
// Whether the connected callback reports the pads that were there when the module started (not a pad
// plugged in since): only from within the callback.
bool uiGamepadStartupInConnectedCallback();
// Rebuilds the pad list on a thread of its own (a controller came or went); returns at once.
void uiGamepadReenumerate();
// Drives every pad's motors at full strength for `durationMs`; a new call starts the period again.
void uiGamepadVibrate(uint32_t durationMs);

// ---- The host input hooks: window input, activation, device changes and the global key.

// Key events of a window of the process (KeyDown or KeyUp) with the modifier word; true consumes the
// event, so Qt does not process it.
using UiKeyCallback = bool (*)(QWindow* window, UiInputEventType type, UiKeyCode code, UiKeyModifiers modifiers);
// An input device (keyboard, mouse, game controller, sound or video device) came or went.
using UiDeviceChangeCallback = void (*)();
// A window of the process became active (true) or lost the activation (false).
using UiWindowActivatedCallback = void (*)(QWindow* window, bool active);
// The application became active (true) or inactive (false); reported for each of its top-level windows.
using UiAppActivatedCallback = void (*)(QWindow* window, bool active);
// The global key (KeyDown only) pressed while any program has the focus.
using UiGlobalKeyCallback = void (*)(UiInputEventType type, UiKeyCode code, UiKeyModifiers modifiers);

// Once, on the main thread, after uiInit: keeps the callbacks for the life of the process, starts the
// event path (uiEventsInit) and the gamepads (uiGamepadInit with the four gamepad callbacks); raw mouse
// mode reports through `mouse` as well. Any callback may be null.
void uiInitInputHooks(UiKeyCallback key, UiGamepadKeyCallback gamepadKey, UiMouseCallback mouse,
                      UiGamepadAnalogCallback gamepadAnalog, UiGamepadConnectedCallback gamepadConnected,
                      UiDeviceChangeCallback deviceChange, UiWindowActivatedCallback windowActivated,
                      UiAppActivatedCallback appActivated, UiGlobalKeyCallback globalKey,
                      UiGamepadCombinationCallback gamepadCombination);
// The event path alone, on the main thread: keeps the callbacks, installs the event filter on the
// application, watches activation, device changes and the end of the session, opens the global-key
// source and reads the pointer curve.
void uiEventsInit(UiKeyCallback key, UiMouseCallback mouse, UiGamepadAnalogCallback gamepadAnalog,
                  UiGamepadConnectedCallback gamepadConnected, UiDeviceChangeCallback deviceChange,
                  UiWindowActivatedCallback windowActivated, UiAppActivatedCallback appActivated,
                  UiGlobalKeyCallback globalKey);
// The polite request to end (the first SIGTERM), called on the main thread once the event path watches
// the end of the session; a second SIGTERM ends the process at once. Null (the default): the first one
// ends the process as the signal would. Any thread.
using UiTerminateCallback = void (*)();
void uiSetTerminateCallback(UiTerminateCallback callback);
// A window property: true on a window that belongs to another (its transient parent) but shows and
// hides itself by its own rules as that window shows and hides (the key overlay). Windows that follow
// their owner only stack it directly above the owner, below the owner's other windows.
inline constexpr char kUiShowsOnItsOwn[] = "lkvShowsOnItsOwn";
// The contract of a window that destroys itself when it is hidden (the screen translation, the
// notification bar) with the program that puts it away and brings it back: its property
// kUiReopenCall holds the name of the main window's function that opens it again and that function's
// arguments (a list), and its function kUiCloseFunction() closes it its usual way.
inline constexpr char kUiReopenCall[] = "pReopenCall";
inline constexpr char kUiCloseFunction[] = "fClose";
// Whether a modal window blocks the window's input now (the window is no transient child of it).
bool uiWindowIsBlocked(QWindow* window);
// A modal window taken back within its show event (Qt counts it as shown all the same) blocks no
// other window until it is shown again. Nothing for a visible window.
void uiForgetHiddenModalWindow(QWindow* window);
// The one key combination reported through the global-key callback while other programs have the
// focus; code 0 reports none. Replaces the previous combination. Any thread.
void uiSetGlobalKey(UiKeyCode code, UiKeyModifiers modifiers);
// Shows or hides the mouse cursor over the application's windows; only a change does anything. 0.
int uiShowCursor(bool show);
// Shows or hides a window.
void uiShowWindow(QWindow* window, bool show);
