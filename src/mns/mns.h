// Macros: recording and replaying the player's input, sync to other instances, the macro manager and
// the macro activity log shared by all instances. For now the module starts and keeps the activity
// entries of instance starts and stops; recording, playback and sync join it later.
#pragma once

#include <cstdint>
#include <string>

class QQuickWindow;

// Starts the macro module for the instance; 0.
int mnsInit(const std::string& instanceName, QQuickWindow* mainWindow);
// Appends one entry to the activity log shared by all instances: time (µs since 1970), source name,
// name, activity (0 instance start, 1 instance stop), success. 0 or -1.
int mnsLogMacroEvent(int64_t timeUs, const std::string& source, const std::string& name, int activity, bool success);
// The activity log's file (in the data directory's "UserScripts" folder).
std::string mnsGetActivityLogPath();

// A UI event of the side bar or a shortcut ("UiBack", "UiHome", "UiRecentApps", "UiVolumeUp",
// "UiVolumeDown"): performed, mirrored to sync targets and recorded. Logged until macros exist.
void mnsOnUiEvent(const std::string& event);
// The side bar's volume change (muted, level, maximum). Logged until macros exist.
void mnsOnUiVolumeSetEvent(bool muted, int level, int maxLevel);
// The "Shake" key (1 down, 2 up) of the side bar or a shortcut: injected, mirrored and recorded. Logged
// until macros exist.
void mnsOnUiShakeEvent(int event);
// This instance's display name changed (the macro windows show it). Logged until macros exist.
void mnsSetSelfInstanceDisplayName(const std::string& name);
