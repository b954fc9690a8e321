// Macros: recording and replaying the player's input, sync to other instances, the macro manager and
// the macro activity log shared by all instances.
//
// Every key, mouse, IME, side-bar, volume and shake event of the player passes through the input hooks
// below: the event takes effect first, and only then is it mirrored to the instances this one drives
// and appended to a running recording. The event records, macro records and event files are in
// mns/mns_macro.h.
#pragma once

#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/ui.h"

class QWindow;
struct MnsMacro;
struct MnsMacroInfo;

// Starts the macro module for the instance; 0.
int mnsInit(const std::string& instanceName, QWindow* mainWindow);
// Queues one entry of the activity log shared by all instances ("MacroLogs.json" in the macro folder)
// and returns: time (µs since 1970), activity (the macro's name, or the instance's display name),
// source (the display name of this instance), status (0 Started, 1 Stopped, 2 Finished, 3 Paused,
// 4 Failed), success. The process's log writer writes the entries in order.
void mnsLogMacroEvent(int64_t timeUs, const std::string& activity, const std::string& source, int status, bool success);
// Waits up to timeoutMs until every queued entry is on disk; false when some still wait.
bool mnsFlushMacroLogs(int timeoutMs);
// Fills a fresh model of the Logs tab from the file (GUI thread).
void mnsLoadMacroLogs();
// Another instance changed the activity log: the Logs tab is read again on the GUI thread. Any thread;
// while one read waits for a sender, that sender's later notices add none.
void mnsOnMacroLogsChanged();

// The player's functions the macro module calls; the player hands them down at start-up (the module
// sits below the player). An empty entry makes the call a logged no-op (queries answer empty/false).
struct MnsPlayerHooks {
  std::function<void(uint32_t code)> injectUiEvent;  // UI event 0..5
  std::function<void(bool muted, uint32_t volume, uint32_t maxVolume)> setGuestVolume;
  std::function<void()> restartPlayer;
  std::function<std::string()> currentPackage;  // the app in the guest's foreground
  std::function<bool()> isEditingTextfield;     // a text field of the player's interface is edited
  std::function<bool()> isShortcutsEnabled;
  // The key with the modifier word (2 Ctrl, 4 Alt, 8 Shift, 16 Win) is one of the player's combinations.
  std::function<bool(uint32_t keyCode, uint16_t modifiers)> isPlayerShortcut;
  // Lifts what the mirrored input of this instance's sync source holds down, after what it sent before.
  std::function<void()> releaseMirroredInput;
  // The player's bounded queue to the GUI thread; any thread. `postToMain` runs every piece posted,
  // `postToMainKeyed` keeps one piece waiting per key and posting source (a later post of the key
  // replaces it). Either is false when the work was dropped. Unset, work is posted to the application.
  std::function<bool(std::function<void()>)> postToMain;
  std::function<bool(std::string key, std::function<void()>)> postToMainKeyed;
};
void mnsSetPlayerHooks(const MnsPlayerHooks& hooks);

// ---- Input hooks (main thread). Each performs its event, then mirrors it while this instance drives
// others and records it while a recording runs.

// A key (action 1 down, 2 up) of the player's windows or a gamepad button; the window is not used.
void mnsOnKeyEvent(QWindow* window, uint32_t action, uint32_t key, uint16_t modifiers);
// The keys (modifiers a control took at once) were pressed for a shortcut: a recording drops their
// presses when nothing was recorded after them, and then records neither their releases.
void mnsUnrecordShortcutKeys(const std::vector<uint32_t>& keys);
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
// This instance's display name changed (the macro windows show it). GUI thread.
void mnsSetSelfInstanceDisplayName(const std::string& name);

// ---- Recording and playback. One macro plays at a time; each accepted play request runs on a
// playback thread of its own and reports to the main window's top bar and to the activity log.

// Asks for the macro to play (source 0 manual, 1 schedule). Any thread; returns at once. Refused with
// a Failed entry of the activity log while a macro plays or a recording runs, and for a name the macro
// list lacks or a merged macro whose steps run in a circle or nest too deep.
void mnsPlayMacro(const std::string& macroName, int source);
// Plays the macro the configuration names as the startup macro ("lkv.startup_macro"), if any; the
// player calls it once the guest is ready.
void mnsPlayStartupMacro();
// Pauses or resumes the recording or the playback.
void mnsTogglePause(bool isShortcutUsed);
// Starts a recording (main thread).
void mnsStartRecording();
// Stops the recording (which becomes a new macro when it holds events) or the playback. Any thread; a
// recording is finished on the main thread.
void mnsOnMacroStop();
// The end of the session (the close question, the stop, SIGTERM; main thread): what the user was told
// is kept (recordings, the list's own pending changes) is written once more; what still cannot be is
// returned, each as the user's words for it ("a recording of 12 events"), and logged.
QStringList mnsSaveKeptChanges();
// A free name for a new macro or folder from a base: "New folder" itself while free; "Macro (n)" from
// the next macro id (which moves on by one), translated; else "Base (k)" from 1. Main thread.
std::string mnsGetUniqueMacroName(const std::string& base);
// The name mnsGetUniqueMacroName would give now, shown before anything is made (the merge window's
// proposal): the next macro id stays where it is, so a proposal left unused takes no number.
std::string mnsProposeMacroName(const std::string& base);
// A default macro name with the translated word for "Macro" at its start.
std::string mnsTranslateDefaultMacroName(const std::string& name);
// Makes the macro the most recently played one (rank 1; at most 50 ranked). Main thread.
void mnsMarkMacroRecentlyPlayed(const std::shared_ptr<MnsMacroInfo>& macro);
// The list moved its rows: the playing macro is now at `row` (no change unless a macro plays).
void mnsUpdatePlayingMacroIndex(int row);
// Starts the schedule threads.
void mnsStartScheduleThreads(int count);
// "stopped", "recording", "recordingPaused", "playing", "playingPaused"; "manual", "schedule".
std::string mnsMacroStateToString(uint32_t state);
std::string mnsMacroSourceToString(int source);

// A key-down the player's own shortcuts left (action 1 down, 2 up; modifier bits 2 Ctrl, 4 Alt, 8 Shift,
// 16 Win): true when it was a macro's shortcut and is consumed (the macro plays, the playing one stops,
// or a second macro is refused with a dialog). While the manager edits a shortcut the key only becomes
// its text. GUI thread.
bool mnsHandleMacroShortcut(QWindow* window, uint32_t type, uint32_t key, uint16_t modifiers);
// The macro manager records a shortcut: the keys pressed are its text, no shortcut's action. GUI thread.
bool mnsIsEditingShortcut();
// Macros were disabled for the app in the foreground: a recording or playback stops and the macro
// manager window goes. Any thread.
void mnsCloseMacroManager();

// ---- Input sync across instances: the user of one instance (the source) drives others (its targets),
// which perform its mirrored input.

// Pauses or resumes this source (the top bar's pause, or a target's request). Any thread.
void mnsOnSyncPauseResume(bool logRefusal = true);  // false: a peer's repeat, not logged
// The pause shortcut: a source toggles, a target asks its source, a free instance does nothing. GUI thread.
void mnsSyncPauseResume();
// Another instance starts sync with the space-separated targets (which may name this one). Any thread.
void mnsOnSyncStart(const char* source, const char* targets);
// The source stopped sync. Any thread.
void mnsOnSyncStop(const char* source);
// The configuration changed: the sync window's display names are read again (on the GUI thread). Any thread.
void mnsOnConfChanged();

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

// ---- The macro metadata file shared by all instances ("MetaData.json" in the macro folder)

// Reads the file: the macro records of "Macros" in file order (empty on failure); `result` 0 or -1.
// With `populateList` the rows are appended to the macro list; `organizationRebuilt` is set when the
// tree had to be built from "Macros" alone. Main thread.
std::vector<std::unique_ptr<MnsMacroInfo>> mnsLoadMacroMetadata(bool populateList, int* result,
                                                                std::optional<bool*> organizationRebuilt);
// Asks for a write of the file from the macro list (`newMacro`, when given, is written last in
// "Macros"). Any thread; returns at once. The list's document is taken at once on the main thread,
// else as soon as the main thread runs the request; the write runs on the main thread under the
// machine-wide lock and merges into the file when another instance wrote it meanwhile.
void mnsSaveToMacroMetaData(std::shared_ptr<MnsMacroInfo> newMacro);
// Writes only "TabIndex" into the existing file (main thread). While another instance holds the file's
// lock the save is tried again on a timer, with the tab current then.
void mnsSaveTabIndex();
// A save of the list in its tree order whatever tab shows (main thread).
void mnsSaveMacroMetaDataOnAllMacrosTab();
// The file changed (another instance's notice, or the end of a playback while the list was stale).
// Any thread. While a macro plays the rebuild waits for its end.
void mnsOnMetaDataModified(std::shared_ptr<MnsMacroInfo> playedMacro);
// Rebuilds the macro list from the file (main thread); a failed read keeps the list as it was.
void mnsRepopulateMacroMetadata(std::shared_ptr<MnsMacroInfo> playedMacro);
// Makes the macro list and fills it from the file (start-up).
void mnsCreateMacroList();

// Takes a name for a new macro or folder under the machine-wide lock of the metadata file: the name
// must be free in the macro list (ignoring case), in the file and among the macro folder's files, and
// a macro's event file (holding `events`, or no events) is created without replacing another. A taken
// default name ("Base (n)") moves on to the next free number (advancing the next macro id); a taken
// chosen name gives 2. 0 with `claimed` set; 4 for a name that cannot name a macro file;
// kMnsClaimBusy when another instance held the lock for the whole wait (nothing was claimed: try again
// later); -1 when the file failed.
inline constexpr int kMnsClaimBusy = 3;
int mnsClaimMacroName(const std::string& name, bool isDefaultName, bool isFolder, const MnsMacro* events,
                      std::string* claimed);

// The file of a macro's events, or an empty text (with an E line) for a name that is no single plain
// file name of the macro folder or names one of the module's own files.
std::string mnsMacroFilePath(const std::string& name);
// The macro folder (data directory's Engine/UserData/InputMapper/UserScripts).
const std::string& mnsMacroFolder();
