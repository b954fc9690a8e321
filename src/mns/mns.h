// Macros: recording and replaying the player's input, sync to other instances, the macro manager and
// the macro activity log shared by all instances.
//
// Every key, mouse, IME, side-bar, volume and shake event of the player passes through the input hooks
// below: the event takes effect first, and only then is it mirrored to the instances this one drives
// and appended to a running recording. The event records, macro records and event files are in
// mns/mns_macro.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/ui.h"

class QWindow;

// Starts the macro module for the instance; 0.
int mnsInit(const std::string& instanceName, QWindow* mainWindow);
// Appends one entry to the activity log shared by all instances: time (µs since 1970), source name,
// name, activity (0 instance start, 1 instance stop), success. 0 or -1.
int mnsLogMacroEvent(int64_t timeUs, const std::string& source, const std::string& name, int activity, bool success);
// The activity log's file (in the data directory's "UserScripts" folder).
std::string mnsGetActivityLogPath();

// The player's functions the macro module calls; the player hands them down at start-up (the module
// sits below the player). An empty entry makes the call a logged no-op (queries answer empty/false).
struct MnsPlayerHooks {
  std::function<void(uint32_t code)> injectUiEvent;  // UI event 0..5
  std::function<void(bool muted, uint32_t volume, uint32_t maxVolume)> setGuestVolume;
  std::function<void()> restartPlayer;
  std::function<std::string()> currentPackage;  // the app in the guest's foreground
  std::function<bool()> isEditingTextfield;     // a text field of the player's interface is edited
  std::function<bool()> isShortcutsEnabled;
};
void mnsSetPlayerHooks(const MnsPlayerHooks& hooks);

// ---- Input hooks (main thread). Each performs its event, then mirrors it while this instance drives
// others and records it while a recording runs.

// A key (action 1 down, 2 up) of the player's windows or a gamepad button; the window is not used.
void mnsOnKeyEvent(QWindow* window, uint32_t action, uint32_t key, uint16_t modifiers);
// A mouse event (UiInputEventType 3..14); moves are mirrored and recorded only while the left button
// is held.
void mnsOnMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta);
// One text command for the guest's focused text field ("s_<text>_e dl=<0|1> en=<0|1> cp=<0|1>").
void mnsOnImeEvent(const std::string& command);
// A UI event of the side bar or a shortcut ("UiBack", "UiHome", "UiRecentApps", "UiVolumeUp",
// "UiVolumeDown"); another name is performed and mirrored as "UiBack".
void mnsOnUiEvent(const std::string& event);
// The side bar's volume change (muted, level, maximum).
void mnsOnUiVolumeSetEvent(bool muted, int level, int maxLevel);
// The "Shake" key (1 press, 2 release) of the player's shake operation: the key reaches the input
// mapping runtime; one shake is mirrored and recorded once, on its press.
void mnsOnUiShakeEvent(int action);
// A gamepad's sticks and triggers: only recorded.
void mnsOnGamepadAnalogEvent(int32_t packetNumber, int32_t buttons, int32_t leftTrigger, int32_t rightTrigger,
                             int32_t leftStickX, int32_t leftStickY, int32_t rightStickX, int32_t rightStickY);
// This instance's display name changed (the macro windows show it).
void mnsSetSelfInstanceDisplayName(const std::string& name);

// Macro shortcuts: true when one matched. No shortcuts yet: false.
bool mnsHandleMacroShortcut(QWindow* window, uint32_t type, uint32_t key, uint16_t modifiers);

// ---- State queries
bool mnsIsSyncTarget();         // another instance drives this one
bool mnsIsBusy();               // recording, playing, or sync active as source or target
bool mnsIsMacroPlaying();       // playing or paused playing
bool mnsIsPlayingOrSyncing();   // playing, or sync active as source or target
bool mnsCanOpenMacroManager();  // no recording running or paused

// The hit test of the frameless macro manager window: for a pointer at screen row `pointerY` over the
// window `rect` (bottom exclusive) at the device pixel ratio, with a resize band of `band` rows, 15
// (bottom edge) or 12 (top edge), nothing elsewhere.
std::optional<int> mnsManagerWindowHitTest(const UiWindowRect& rect, int32_t pointerY, double pixelRatio, int32_t band);

// The file of a macro's events, or an empty text (with an E line) for a name that is no single plain
// file name of the macro folder or names one of the module's own files.
std::string mnsMacroFilePath(const std::string& name);
// The macro folder (data directory's Engine/UserData/InputMapper/UserScripts).
const std::string& mnsMacroFolder();
