// The macro module's context and the calls it makes into lower modules (a seam that tests fill with
// recording fakes). Inside the module and its tests only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <initializer_list>

#include "mns/mns.h"
#include "mns/mns_macro.h"

struct IpcClient;
struct MnsSyncPeer;
class MnsSyncTarget;
class MnsSyncViewModel;
class MnsMacroViewModel;
class MnsMacroHistoryViewModel;
class MnsBackend;
class QObject;
struct MnsPlayback;

enum MnsMacroState : uint32_t {
  kMnsStopped = 0,
  kMnsRecording = 1,
  kMnsRecordingPaused = 2,
  kMnsPlaying = 3,
  kMnsPlayingPaused = 4,
};

enum MnsSyncState : uint32_t {
  kMnsSyncNone = 0,
  kMnsSyncSourcePaused = 1,
  kMnsSyncSourceActive = 2,
  kMnsSyncTarget = 3,
};

// The lower modules' entry points the macro module performs and mirrors events through.
struct MnsServices {
  int (*imapHandleKeyEvent)(uint32_t action, uint32_t key, uint16_t modifiers);
  // Keys the module sends itself (replayed macros, the shake operation): no window's focus gates them.
  int (*imapHandleReplayedKeyEvent)(uint32_t action, uint32_t key, uint16_t modifiers);
  int (*imapHandleHostMouseEvent)(uint32_t type, const UiMousePoint* point, int32_t wheelDelta);
  int (*imapHandleEventMouse)(int32_t source, uint32_t type, float x, float y, int32_t wheelDelta);
  int (*inpSendText)(const std::string& text);
  // The mirror senders: 0 when the message went out.
  int (*syncKeyEvent)(IpcClient* target, int key, bool down);
  int (*syncMouseEvent)(IpcClient* target, int type, double x, double y, int delta);
  int (*syncImeEvent)(IpcClient* target, const char* text);
  int (*syncUiEvent)(IpcClient* target, int code);
  int (*syncUiVolumeEvent)(IpcClient* target, bool mute, int level, int maxLevel);
  // Other instances of the configuration and their monitor states; the metadata change notice.
  std::vector<std::pair<std::string, uint32_t>> (*instanceStates)();
  void (*anyMacroChanged)(IpcClient* target);
  void (*macroLogsChanged)(IpcClient* target);
  // The sync's messages between players, the instance-state monitor and the input mapping runtime.
  void (*syncStart)(IpcClient* client, const char* source, const char* targets);
  void (*syncStop)(IpcClient* client, const char* source);
  void (*syncPauseResume)(IpcClient* client);
  void (*setExtraData)(const std::string& text);
  void (*setStateChangedCallback)(std::function<void(const std::string&, uint32_t, const std::string&)> callback);
  void (*imapSetActive)(bool active);
};
// The services in use (the real modules unless a test replaced them).
MnsServices& mnsServices();

struct MnsContext {
  // Guards the macro and sync state, the recording, the left-button flag and the sync targets.
  std::mutex mutex;
  std::condition_variable cond;
  QObject* mainWindow = nullptr;  // the player's QML root: the macro module calls its f* functions
  bool leftButtonHeld = false;
  // Keys a shortcut took after the recording had their presses: their releases are not recorded.
  std::vector<uint32_t> unrecordedKeys;
  std::string instanceName;
  // Read without the mutex by mnsIsMacroPlaying; written under it.
  std::atomic<uint32_t> macroState{kMnsStopped};
  std::unique_ptr<MnsMacro> currentMacro;  // the recording
  // The playback that the macro state belongs to (null when none began); each accepted play request
  // makes a new one with the next generation. The row of the playing macro, -1 when none plays.
  std::shared_ptr<MnsPlayback> playback;
  uint64_t playGeneration = 0;
  // Playback threads and loop timers begun and not yet returned (mnsWaitPlaybackThreads).
  int32_t playbackThreads = 0;
  int32_t playingMacroIndex = -1;
  // Recording time is steady time: a change of the wall clock never moves a timestamp.
  int64_t recordStartSteadyUs = 0;
  int64_t pauseStartSteadyUs = 0;
  int64_t pausedMs = 0;
  int32_t managerResizeBand = 0;
  uint32_t syncState = kMnsSyncNone;
  std::string syncSource;  // the instance that drives this one in sync state 3
  // The other instances' sync roles, by name.
  std::map<std::string, MnsSyncPeer> syncInstances;
  std::set<std::string> runningInstances;  // the instances the monitor last reported ready
  std::vector<std::shared_ptr<MnsSyncTarget>> syncTargets;  // mirrored events go to each, in order
  MnsSyncViewModel* syncViewModel = nullptr;  // GUI thread; made by mnsInit, never freed

  // The macro list (main thread); replaced whole when the metadata file is read again.
  std::shared_ptr<MnsMacroViewModel> macroViewModel;
  // The model of the Logs tab (GUI thread); replaced whole when the activity log is read again.
  std::shared_ptr<MnsMacroHistoryViewModel> historyViewModel;
  // The QML context object "mnsBackend" (made by mnsInit, never freed before the process ends).
  MnsBackend* backend = nullptr;
  // The number of the next default macro name.
  std::atomic<int32_t> nextMacroId{1};
  // Set from a change notice of the metadata file until the list has been rebuilt.
  std::atomic<bool> isMetaDataDirty{false};

  std::mutex hooksMutex;  // guards playerHooks only
  MnsPlayerHooks playerHooks;
  std::atomic<uint64_t> playerHooksVersion{0};  // counts mnsSetPlayerHooks calls
};

// The one context, made on first use and never freed.
MnsContext& mnsCtx();
MnsPlayerHooks mnsPlayerHooks();
// Whether the shortcut names one of the player's combinations (the shortcut field refuses them).
bool mnsIsPlayerCombination(const MnsShortcut& shortcut);
// The same for the main thread's key path without a copy per call: the main thread's own copy, taken
// again only after mnsSetPlayerHooks. Valid until the next call.
const MnsPlayerHooks& mnsPlayerHooksOnMain();

// Recording bookkeeping, called with the macro mutex held: a recording starts (state 1, its events'
// time counts from now), pauses (state 2) and resumes (state 1, the pause is left out of the time).
void mnsRecordingStartLocked(MnsContext& ctx, std::unique_ptr<MnsMacro> macro);
void mnsRecordingPauseLocked(MnsContext& ctx);
void mnsRecordingResumeLocked(MnsContext& ctx);
// Milliseconds of recording time now.
int64_t mnsRecordingTimeMsLocked(const MnsContext& ctx);

// Whether the name can name a macro file (mnsMacroFilePath's name rules, without its look at the disk:
// where the file's links lead is checked when the file is opened). Nothing is logged.
bool mnsIsMacroFileName(const std::string& name);

// Whether a file the instances share (the metadata file, the activity log) may be read and written:
// one that is a link out of the macro folder is refused with an E line naming `function`, so that no
// file elsewhere is shown, copied aside or replaced.
bool mnsSharedFileInFolder(const std::string& path, const char* function);

// Reads a file of the macro folder, which the guest can write, into `bytes`: through one descriptor
// opened without waiting (a named pipe would hold the thread for good) and without following a link,
// a regular file with no other name (a hard link hands on a file from elsewhere), within maxBytes. A
// link is read as the file it leads to only with `followLink` and when that file lies in the folder
// (the file itself taken as above). 0; ENOENT when there is no file; EFBIG over the bound (nothing
// read, told by the caller); else why the file was refused, with a W line naming `function`.
int mnsReadFolderFile(const std::string& path, qint64 maxBytes, QByteArray& bytes, const char* function,
                      bool followLink = true);
// The bounds of the activity log and of the claimed names' note (mnsClaimMacroName).
inline constexpr qint64 kMnsMaxMacroLogsBytes = 1024 * 1024;
inline constexpr qint64 kMnsMaxClaimsBytes = 1024 * 1024;
// Every file the module reads from the macro folder, with the bound its reader takes it within: its
// name there ("<macro>" stands for a macro's name, "<instance>" for an instance's).
struct MnsFolderFile {
  const char* what;
  const char* name;
  qint64 maxBytes;
};
const std::vector<MnsFolderFile>& mnsFolderFiles();

// Hands the backend the list models now in the context (after either was replaced).
void mnsPublishModels();

// Test hooks of the activity log's writer, called on its thread: `waiting` when it finds the log's lock
// taken, `locked` once it holds the lock, `unlocking` just before it lets the lock go.
struct MnsMacroLogsTestHooks {
  std::function<void()> waiting, locked, unlocking;
};
void mnsSetMacroLogsTestHooks(MnsMacroLogsTestHooks hooks);

// The UI event performed through the player's hook.
void mnsPerformUiEvent(uint32_t code);
// The volume handed to the player's hook (a negative level or maximum counts as 0).
void mnsPerformVolume(bool muted, int level, int maxLevel);

// Calls a function of the player's QML root by name; nobody waits. From another thread the call is
// posted, and while a call of the function waits a newer one replaces it. `function` must live for
// the program (a literal). A missing root does nothing; a missing function logs a W line.
void mnsCallQml(const char* function, std::initializer_list<QVariant> args = {});
// Tells the user that a save failed with the Xerr `err` (a toast in the macro manager, else in the main
// window): what the list shows is not yet in the file.
void mnsTellSaveFailure(int err);

// Deletes removed macros' event files (a failure is ignored) and their schedules, the schedule thread
// woken once and the schedule file written once for all of them.
void mnsRemoveMacros(const QStringList& macroNames);

// Whether the caller runs on the application's main thread.
inline bool mnsOnMainThread() {
  // Asked on every key press: each thread finds the answer once the application exists and keeps it
  // (a thread is the application's for good, or never).
  thread_local int8_t known = -1;
  if (known >= 0) return known != 0;
  const QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  known = QThread::currentThread() == app->thread() ? 1 : 0;
  return known != 0;
}
// Runs `fn` on the main thread behind what is already queued there, through the player's queue (its
// budgets may drop it); dropped (E line) without an application object.
void mnsPostToMainLogged(std::function<void()> fn);
template <typename Fn>
void mnsPostToMain(Fn fn) {
  mnsPostToMainLogged(std::function<void()>(std::move(fn)));
}
// As mnsPostToMain, but while work of `key` posted by the same source waits, `fn` replaces it.
void mnsPostToMainKeyed(std::string key, std::function<void()> fn);
