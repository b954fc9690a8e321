// The macro module's context, its start, the state queries, the macro folder and its file names.
#include "mns/mns.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <QDateTime>
#include <QFile>
#include <QWindow>
#include <QtQml>

#include "csm/csm.h"
#include "gcall/gcall.h"
#include "imap/imap.h"
#include "mns/mns_backend.h"
#include "mns/mns_context.h"
#include "mns/mns_window_conf.h"
#include "mns/mns_history.h"
#include "mns/mns_merge_model.h"
#include "mns/mns_playback.h"
#include "mns/mns_schedule.h"
#include "mns/mns_sync.h"
#include "mns/mns_view_model.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "utl/utl_qfile.h"
#include "utl/utl_take_file.h"
#include "xpl/xpl.h"

// Holds the macro module's shared context and the calls that other threads and modules make on it.
// One mutex guards the state and instance data, a second the player's hooks, whose version number
// lets the main thread keep its own copy. Start-up stores the instance data first, then registers
// the QML types and builds the module's parts in a set order. Work for the main thread goes
// through the player's queue hooks, or to Qt's event loop when they are unset. Macro names are
// checked before they become paths, and files are read only below the macro folder.
static constexpr int kLogTag = XLOG_TAG_MNS;

// Never deleted, so no destructor runs at exit while a thread still uses the context.
MnsContext& mnsCtx() {
  static MnsContext* ctx = new MnsContext;
  return *ctx;
}

// The entries are matched to the struct's fields by position, so both orders must change together.
// The table is handed out writable, so an entry can be replaced.
MnsServices& mnsServices() {
  static MnsServices services{imapHandleKeyEvent,     imapHandleReplayedKeyEvent, imapHandleHostMouseEvent,
                              imapHandleEventMouse,
                              inpSendText,            plrMnsSyncKeyEventRpc,    plrMnsSyncMouseEventRpc,
                              plrMnsSyncImeEventRpc,  plrMnsSyncUiEventRpc,     plrMnsSyncUiVolumeEventRpc,
                              csmGetInstanceStates,   plrMnsOnAnyMacroChangedRpc, plrMnsOnMacroLogsChangedRpc,
                              plrMnsSyncStartRpc,     plrMnsSyncStopRpc,        plrMnsSyncPauseResumeRpc,
                              csmSetExtraData,        csmSetStateChangedCallback, imapSetActive};
  return services;
}

void mnsSetPlayerHooks(const MnsPlayerHooks& hooks) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.hooksMutex);
  ctx.playerHooks = hooks;
  // Raised while the lock is held and after the table is stored, so a new number always belongs to
  // a new table.
  ctx.playerHooksVersion.fetch_add(1, std::memory_order_release);
}

// Returns a copy so that a hook is called with the lock released and may itself ask for the hooks.
MnsPlayerHooks mnsPlayerHooks() {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.hooksMutex);
  return ctx.playerHooks;
}

// A shortcut without a key, or an unset hook, counts as no player combination.
bool mnsIsPlayerCombination(const MnsShortcut& shortcut) {
  const MnsPlayerHooks hooks = mnsPlayerHooks();
  return shortcut.key() != 0 && hooks.isPlayerShortcut && hooks.isPlayerShortcut(shortcut.key(), shortcut.modifiers());
}

// While the version is unchanged this costs one atomic load and no lock. The reference stays
// valid, but a later call may replace what it shows.
const MnsPlayerHooks& mnsPlayerHooksOnMain() {
  MnsContext& ctx = mnsCtx();
  static auto* copy = new MnsPlayerHooks;  // main thread only
  static uint64_t copiedVersion = 0;
  if (ctx.playerHooksVersion.load(std::memory_order_acquire) != copiedVersion) {
    std::lock_guard<std::mutex> lock(ctx.hooksMutex);
    *copy = ctx.playerHooks;
    // Read again under the lock: if the check saw version 3 and a new table came in before the
    // lock was taken, the copy is of version 4 and is recorded as 4. The mutex already gives the
    // order, so relaxed is enough.
    copiedVersion = ctx.playerHooksVersion.load(std::memory_order_relaxed);
  }
  return *copy;
}

int mnsInit(const std::string& instanceName, QWindow* mainWindow) {
  MnsContext& ctx = mnsCtx();
  {
    // The lock ends with this block. The mutex is not recursive, so a later step that asks for the
    // state would otherwise hang.
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ctx.instanceName = instanceName;
    ctx.mainWindow = mainWindow;
  }
  XLOG_I("%s: instance %s", __func__, instanceName.c_str());
  qmlRegisterType<MnsMacroViewModel>("MacroViewModel", 1, 0, "MacroViewModel");
  qRegisterMetaType<MnsMacroSettings>("MnsMacroSettings");
  qmlRegisterType<MnsMacroHistoryViewModel>("MacroHistoryViewModel", 1, 0, "MacroHistoryViewModel");
  qmlRegisterType<MnsMergeConfigrationListModel>("MergeConfigrationListModel", 1, 0, "MergeConfigrationListModel");
  mnsRegisterWindowConf();
  mnsCreateMacroList();
  mnsCreateScheduleList(instanceName);
  mnsStartScheduleThreads(1);
  mnsSyncCreateViewModel();
  mnsCreateBackend(mainWindow);
  mnsLoadMacroLogs();
  mnsSyncInit();
  // Comes last, when the lists, the sync model and the backend have been made.
  mnsBeginPendingPlayback();
  return 0;
}

namespace {

// The player's queue hooks, read on every post without copying the whole table.
struct MnsPostHooks {
  std::function<bool(std::function<void()>)> post;
  std::function<bool(std::string, std::function<void()>)> postKeyed;
};

MnsPostHooks mnsPostHooks() {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.hooksMutex);
  return {ctx.playerHooks.postToMain, ctx.playerHooks.postToMainKeyed};
}

// Without the player (a tool, a test of the module alone) the work goes straight to the application.
bool mnsPostToApplication(std::function<void()>& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    XLOG_E("%s: no application object, the work is dropped", "mnsPostToMain");
    return false;
  }
  // Queued even when called on the application's own thread: the work runs in a later turn of the
  // event loop, never inside this call.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  return true;
}

}  // namespace

void mnsPostToMainLogged(std::function<void()> fn) {
  // The player's queue logs what its budgets drop.
  if (const MnsPostHooks hooks = mnsPostHooks(); hooks.post) hooks.post(std::move(fn));
  else mnsPostToApplication(fn);
}

// Only the hook uses the key; the fallback ignores it and queues each call separately.
void mnsPostToMainKeyed(std::string key, std::function<void()> fn) {
  if (const MnsPostHooks hooks = mnsPostHooks(); hooks.postKeyed) hooks.postKeyed(std::move(key), std::move(fn));
  else mnsPostToApplication(fn);
}

// ---- Recording time

void mnsRecordingStartLocked(MnsContext& ctx, std::unique_ptr<MnsMacro> macro) {
  ctx.currentMacro = std::move(macro);
  ctx.unrecordedKeys.clear();
  ctx.recordStartSteadyUs = xtimeSteadyUs();
  ctx.pausedMs = 0;
  // Set last: the state is atomic and can be read without the lock, so the macro and its clock
  // must be ready before it says recording.
  ctx.macroState = kMnsRecording;
}

void mnsRecordingPauseLocked(MnsContext& ctx) {
  // A second pause must not move the pause's start, or the time between the two would count as
  // recorded.
  if (ctx.macroState != kMnsRecording) return;
  ctx.pauseStartSteadyUs = xtimeSteadyUs();
  ctx.macroState = kMnsRecordingPaused;
}

void mnsRecordingResumeLocked(MnsContext& ctx) {
  if (ctx.macroState != kMnsRecordingPaused) return;
  ctx.pausedMs += (xtimeSteadyUs() - ctx.pauseStartSteadyUs) / 1000;
  ctx.macroState = kMnsRecording;
}

// Time since the start less the pauses that resume has added up: started at 0 s, paused at 5 s,
// resumed at 8 s, the time at 10 s is 10000 - 3000 = 7000 ms.
int64_t mnsRecordingTimeMsLocked(const MnsContext& ctx) {
  return (xtimeSteadyUs() - ctx.recordStartSteadyUs) / 1000 - ctx.pausedMs;
}

// ---- State queries

namespace {
// The test sees both states as of one moment. It runs under the lock, so it must not call anything
// that takes the context's mutex.
template <typename Test>
bool mnsReadState(Test test) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  return test(ctx.macroState.load(), ctx.syncState);
}
}  // namespace

bool mnsIsSyncTarget() {
  return mnsReadState([](uint32_t, uint32_t sync) { return sync == kMnsSyncTarget; });
}
// A paused recording or a paused playback does not count as busy.
bool mnsIsBusy() {
  return mnsReadState([](uint32_t macro, uint32_t sync) {
    return macro == kMnsRecording || macro == kMnsPlaying || sync == kMnsSyncSourceActive || sync == kMnsSyncTarget;
  });
}
bool mnsIsMacroPlaying() {
  // Read once into a local so that both comparisons see the same value. Unlike the queries under
  // the lock, a paused playback counts here.
  const uint32_t state = mnsCtx().macroState.load(std::memory_order_relaxed);
  return state == kMnsPlaying || state == kMnsPlayingPaused;
}
bool mnsIsPlayingOrSyncing() {
  return mnsReadState([](uint32_t macro, uint32_t sync) {
    return macro == kMnsPlaying || sync == kMnsSyncSourceActive || sync == kMnsSyncTarget;
  });
}
bool mnsCanOpenMacroManager() {
  return mnsReadState([](uint32_t macro, uint32_t) { return macro != kMnsRecording && macro != kMnsRecordingPaused; });
}

// ---- The macro folder and its file names

const std::string& mnsMacroFolder() {
  // Built on the first call and then fixed. The data folder is joined without a separator, so its
  // text has to end in one.
  static const std::string folder = utlGetDataDir() + "Engine/UserData/InputMapper/UserScripts";
  return folder;
}

namespace {

bool mnsEndsWithNoCase(const std::string& text, std::string_view end) {
  // Without this check the start position below would lie before the text's beginning.
  if (text.size() < end.size()) return false;
  return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

// Why a macro name cannot name a file of the macro folder, or null.
const char* mnsMacroNameFault(const std::string& name) {
  // With ".json" a file name has at most 205 bytes, below the 255 that common Linux file systems
  // allow.
  constexpr size_t kMaxNameBytes = 200;
  if (!utlIsSafeComponent(name)) return "no single file name";
  if (name.size() > kMaxNameBytes) return "longer than 200 bytes";
  for (const char c : name) {
    // A plain char may be negative; as unsigned, the bytes of UTF-8 letters are 0x80 or more and
    // pass the control character test.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "a control character";
  }
  // The module's own files in the same folder are never a macro's.
  if ((name.size() == 8 && mnsEndsWithNoCase(name, "MetaData")) ||
      (name.size() == 9 && mnsEndsWithNoCase(name, "MacroLogs")) || mnsEndsWithNoCase(name, "_scheduleMacro"))
    return "a file of the macro module";
  return nullptr;
}

}  // namespace

void mnsTellSaveFailure(int err) {
  mnsCallQml("fShowMacroErrorToast",
             {QCoreApplication::translate("mns", "Your macro changes could not be saved. %1").arg(utlSaveFailureText(err))});
}

bool mnsSharedFileInFolder(const std::string& path, const char* function) {
  if (utlStaysInFolder(xfileSysPath(mnsMacroFolder()), xfileSysPath(path))) return true;
  XLOGF_E("{}: {} is a link that leads out of the macro folder: refused", function, path);
  return false;
}

// Returns 0 or an errno value, ELOOP for a link that leads out of the folder. The bytes are
// emptied first, so a failure leaves nothing from an earlier read.
int mnsReadFolderFile(const std::string& path, qint64 maxBytes, QByteArray& bytes, const char* function,
                      bool followLink) {
  bytes.clear();
  namespace fs = std::filesystem;
  std::string root = xfileSysPath(mnsMacroFolder());
  std::string file = xfileSysPath(path);
  std::error_code ec;
  // The error code keeps a missing file from throwing: it counts as no link, and the read below
  // reports it.
  if (followLink && fs::is_symlink(file, ec)) {
    // Where it leads, checked to stay in the folder; that file is then opened as any other.
    if (!mnsSharedFileInFolder(path, function)) return ELOOP;
    // The folder is resolved as well as the file: if the folder is itself reached through a link,
    // the resolved file would not lie below its unresolved path.
    root = fs::weakly_canonical(root, ec).string();
    file = fs::weakly_canonical(file, ec).string();
  }
  std::string text;
  // A negative limit becomes 0; cast directly, -1 would turn into the largest unsigned number and
  // lift the limit.
  const int err = utlReadBelow(root, file, static_cast<uint64_t>(std::max<qint64>(maxBytes, 0)), &text);
  // Returned without a log line, so the caller decides what a missing or too large file means.
  if (err == ENOENT || err == EFBIG) return err;
  if (err != 0) {
    XLOGF_W("{}: {} refused: {}", function, xlogEscape(path), utlReadBelowErrorText(err, static_cast<uint64_t>(maxBytes)));
    return err;
  }
  bytes = QByteArray(text.data(), static_cast<int>(text.size()));
  return 0;
}

// Judges the name alone; the path function can still refuse it because of where its file leads.
bool mnsIsMacroFileName(const std::string& name) { return mnsMacroNameFault(name) == nullptr; }

// "Jump" gives "Jump.json" in the macro folder. A refused name gives an empty string, which
// callers must check before opening anything.
std::string mnsMacroFilePath(const std::string& name) {
  if (const char* fault = mnsMacroNameFault(name)) {
    XLOGF_E("{}: refused macro name \"{}\": {}", __func__, xlogEscape(name), fault);
    return {};
  }
  const std::string path = mnsMacroFolder() + "/" + name + ".json";
  // A well-formed name can still belong to a link that points elsewhere, so the finished path is
  // checked too.
  if (!utlStaysInFolder(xfileSysPath(mnsMacroFolder()), xfileSysPath(path))) {
    XLOGF_E("{}: refused macro name \"{}\": its file leaves the macro folder", __func__, xlogEscape(name));
    return {};
  }
  return path;
}
