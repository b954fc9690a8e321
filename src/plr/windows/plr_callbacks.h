// Inside the player: the ten input callbacks handed to the UI framework, and the services they call,
// gathered in one table so that tests can record the road an event takes. Not part of the module's
// interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/ui.h"
#include "plr/windows/plr_windows.h"

class QWindow;

bool plrOnKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers);
bool plrOnGamepadKeyEvent(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers,
                          bool isXinput, std::string deviceName);
bool plrOnMouseEvent(QWindow* window, UiInputEventType type, const UiMousePoint* point, int32_t wheelDelta);
void plrOnGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* state);
void plrOnGamepadStateUpdate(bool anyPad);
void plrOnDeviceChange();
void plrOnWindowActivate(QWindow* window, bool active);
void plrOnAppActivate(QWindow* window, bool active);
void plrOnGlobalKeyEvent(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers);
void plrOnGamepadCombo();

// Hands the ten callbacks to the UI framework (once per process), which starts the event path and the
// gamepads, and hands the macro module the player's UI-event and volume functions. Main thread.
void plrInstallInputHooks();
// Hands the macro module the player's UI-event and volume functions.
void plrInstallMacroHooks();
// Refuses the window manager's close request on the main window and runs the top bar's closing flow
// instead (once per window).
void plrRefuseMainWindowClose(QWindow* mainWindow);
// Runs fn at once on the main thread, or posts it there from any other thread (nothing without an
// application object).
void plrRunOnMain(std::function<void()> fn);
// As plrRunOnMain; posted from another thread, it waits once per key and source (plrPostToMainKeyed).
void plrRunOnMainKeyed(std::string key, std::function<void()> fn);
// The top bar's closing flow: a feedback popup, the exit promotions or the close question.
void plrShowCloseFlow();
// Whether the window is one of the two player windows (the main window and the render window).
bool plrIsPlayerWindow(QWindow* window);
// A key-up of a player window counts as user input and as a click for the foreground app's quest.
void plrCountUserInput();

// The services the callbacks call. Every entry starts as the real function; tests replace entries with
// recording fakes and put the table back with plrInputServicesReset.
struct PlrInputServices {
  // Macros
  void (*mnsOnKeyEvent)(QWindow*, uint32_t, uint32_t, uint16_t);
  void (*mnsUnrecordShortcutKeys)(const std::vector<uint32_t>&);
  void (*mnsOnMouseEvent)(uint32_t, const UiMousePoint*, int32_t);
  bool (*mnsHandleMacroShortcut)(QWindow*, uint32_t, uint32_t, uint16_t);
  bool (*mnsIsEditingShortcut)();
  bool (*mnsIsPlayingOrSyncing)();
  // Input mapping runtime
  int (*imapHandleKeyEvent)(uint32_t, uint32_t, uint16_t);
  int (*imapHandleGamepadAnalog)(uint32_t, const UiGamepadAnalogState*, bool);
  bool (*imapIsKeyPressed)(uint32_t);
  bool (*imapIsGamepadMouseMode)();
  bool (*imapIsTextEditMode)();
  bool (*imapKeyGoesToControls)(uint32_t);
  void (*imapSetActive)(bool);
  // Player shortcuts, escape, cursor and power
  bool (*plrShortcutProcessKeyEvent)(QWindow*, uint32_t, uint32_t, uint16_t);
  bool (*plrShortcutProcessGlobalKey)(uint32_t, uint32_t, uint16_t);
  bool (*plrHandleEscapeKey)();
  void (*plrToggleMouseCursorLock)();
  int (*plrSetMouseCursor)(const std::string&);
  void (*plrCheckChargerWarning)();
  void (*plrShowCloseFlow)();
  // Key-mapping editor
  bool (*kmmTrackPressedKey)(uint32_t, uint32_t, uint16_t);
  bool (*kmmEditorOnGamepadKey)(QWindow*, uint32_t, uint32_t, uint16_t);
  void (*kmmEditorOnMouseEvent)(uint32_t, const UiMousePoint&, const UiWindowRect&, double);
  bool (*kmmEditorIsOpen)();
  void (*kmmSetGamepadConnected)(bool);
  bool (*kmmIsGamepadConnected)();
  void (*kmmOnWindowActivated)(bool);
  // Usage, quests, onboarding, statistics, effects, image detection, devices
  void (*plrUsageStatsOnUserInput)();
  bool (*plrOnboardingIsActive)();
  void (*qstUpdateClickForPackage)(const std::string&);
  void (*cldSendGamepadStats)(const std::string&, const std::string&, const std::string&);
  void (*effectOnWindowActivate)(bool);
  void (*imgdUpdateScreenPoint)(float*, float*);
  void (*plrRefreshDevicesIfChanged)(bool);
  // Guest calls
  void (*gcallSetGamepadStateRpc)(bool);
  void (*gcallLaunchActivityRpc)(const char*, const char*, const char*);
  // The UI framework's gamepad list (read from the gamepad-connected callback) and the render window's
  // screen rectangle.
  uint32_t (*gamepadCount)();
  UiWindowRect (*renderWindowRect)();
  // Delay before the gamepad message may show again, on the timer thread.
  int (*timerAdd)(int64_t delayUs, void (*callback)());
};
PlrInputServices& plrInputServices();
// Puts the real services back and forgets the keys held on the player windows.
void plrInputServicesReset();
