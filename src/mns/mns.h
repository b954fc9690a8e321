// Macros: recording and replaying the player's input, sync to other instances, the macro manager and
// the macro activity log shared by all instances. For now the module starts and keeps the activity
// entries of instance starts and stops; recording, playback and sync join it later.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/ui.h"

class QQuickWindow;
class QWindow;

// Starts the macro module for the instance; 0.
int mnsInit(const std::string& instanceName, QQuickWindow* mainWindow);
// Appends one entry to the activity log shared by all instances: time (µs since 1970), source name,
// name, activity (0 instance start, 1 instance stop), success. 0 or -1.
int mnsLogMacroEvent(int64_t timeUs, const std::string& source, const std::string& name, int activity, bool success);
// The activity log's file (in the data directory's "UserScripts" folder).
std::string mnsGetActivityLogPath();

// The player's functions the macro module performs events with; the player hands them down at start-up
// (the module sits below the player). An empty entry makes the event a logged no-op.
struct MnsPlayerHooks {
  std::function<void(uint32_t code)> injectUiEvent;                              // UI event 0..5
  std::function<void(bool muted, uint32_t volume, uint32_t maxVolume)> setGuestVolume;
};
void mnsSetPlayerHooks(const MnsPlayerHooks& hooks);
// The number of a UI event name ("UiBack" 0 ... "UiShake" 5), -1 for any other text.
int mnsUiEventCode(const std::string& name);

// A UI event of the side bar or a shortcut ("UiBack", "UiHome", "UiRecentApps", "UiVolumeUp",
// "UiVolumeDown"): performed through the player's hook; mirroring and recording come with macros.
void mnsOnUiEvent(const std::string& event);
// The side bar's volume change (muted, level, maximum), applied through the player's hook.
void mnsOnUiVolumeSetEvent(bool muted, int level, int maxLevel);
// The "Shake" key (1 down, 2 up) of the side bar or a shortcut: injected as the guest's key 135;
// mirroring and recording come with macros.
void mnsOnUiShakeEvent(int event);
// This instance's display name changed (the macro windows show it). Logged until macros exist.
void mnsSetSelfInstanceDisplayName(const std::string& name);

// ---- Input of the player windows. The key (1 down, 2 up) and mouse events (3..14) go into the input
// mapping runtime first; mirroring and recording come with macros (logged at D until then).
void mnsOnKeyEvent(QWindow* window, uint32_t type, uint32_t key, uint16_t modifiers);
void mnsOnMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta);
// Macro shortcuts: true when one matched. No macros yet: false.
bool mnsHandleMacroShortcut(QWindow* window, uint32_t type, uint32_t key, uint16_t modifiers);
// A macro plays or a sync is live (no macros yet: false).
bool mnsIsPlayingOrSyncing();
// A macro records or plays, or a sync is live (no macros yet: false).
bool mnsIsBusy();
// One text command for the guest's focused text field ("s_<text>_e dl=<0|1> en=<0|1> cp=<0|1>"):
// sent to the guest as a text message. Main thread.
void mnsOnImeEvent(const std::string& command);
