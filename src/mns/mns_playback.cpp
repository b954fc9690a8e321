// Recording and playback of macros: the play request, the playback thread with its single and merged
// replays, the interruptible wait, the loop timer, pause, stop, the start and end of a recording, the
// names of new macros and the recently played order.
//
// Each accepted play request gets one MnsPlayback that its playback thread and loop timer share; the
// macro state, the playing row and the top bar belong to the newest one only, so that an older
// playback still winding down after a stop can never end or restart a newer one. The macro list is
// used on the main thread only: a request is checked under the mutex on any thread and the rest of
// its start (row, rank, copy of the records) runs on the main thread, which starts the thread.
#include "mns/mns_playback.h"

#include <QDateTime>
#include <QStringListModel>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cld/cld.h"
#include "conf/conf.h"
#include "mns/mns_context.h"
#include "mns/mns_history.h"
#include "mns/mns_import.h"
#include "mns/mns_json.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_view_model.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr const char* kDefaultMacroBase = "Macro";
constexpr const char* kDefaultFolderBase = "New folder";
constexpr int32_t kMaxRecentRank = 50;
// Speeds along a merge nesting multiply; their product stays within these bounds.
constexpr double kSlowestSpeed = 0.01, kFastestSpeed = 100.0;
// How long a recording's stop waits behind a pending rebuild of the list before it goes on.
constexpr int kRecordingStopWaitMs = 10000;
// Between two claims of a stopped recording's name while another instance holds the names' lock.
constexpr int kClaimRetryMs = 500;
// A recording whose file could not be written is tried again this often: a full disk is not mended in
// half a second.
constexpr int kStoreRetryMs = 5000;

void mnsCallQmlOnMain(const char* function, std::vector<QVariant> a) {
  QObject* root = mnsCtx().mainWindow;
  if (!root) return;
  const int n = static_cast<int>(a.size());
  a.resize(3);
  bool ok = false;
  if (n == 0) ok = QMetaObject::invokeMethod(root, function, Qt::AutoConnection);
  else if (n == 1) ok = QMetaObject::invokeMethod(root, function, Qt::AutoConnection, Q_ARG(QVariant, a[0]));
  else if (n == 2)
    ok = QMetaObject::invokeMethod(root, function, Qt::AutoConnection, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]));
  else
    ok = QMetaObject::invokeMethod(root, function, Qt::AutoConnection, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]),
                                   Q_ARG(QVariant, a[2]));
  if (!ok) XLOGF_W("{}: the main window has no function {}", "mnsCallQml", function);
}

}  // namespace

void mnsCallQml(const char* function, std::initializer_list<QVariant> args) {
  if (mnsOnMainThread()) {
    mnsCallQmlOnMain(function, std::vector<QVariant>(args));
    return;
  }
  // From a playback thread, through the player's queue. A function that sets the top bar's macro
  // state shows a state: while a call of it waits, a newer one stands in for it. Every other call is
  // an action or a message (a toggle, a toast) and runs once for each time it was made.
  std::vector<QVariant> a(args);
  auto call = [function, a = std::move(a)] { mnsCallQmlOnMain(function, a); };
  if (std::string_view(function).rfind("fTopbarMacroControl", 0) == 0)
    mnsPostToMainKeyed(std::string("qml:") + function, std::move(call));
  else
    mnsPostToMain(std::move(call));
}

namespace {

void mnsLogActivity(const std::string& macroName, MnsMacroLogStatus status, bool success = true) {
  mnsLogMacroEvent(xtimeUtcUs(), macroName, mnsSelfDisplayName(), status, success);
}

std::string mnsForegroundPackage() {
  const MnsPlayerHooks hooks = mnsPlayerHooks();
  return hooks.currentPackage ? hooks.currentPackage() : std::string();
}

// Whether the playback goes on: no stop reached it and its thread has not ended. Mutex held.
bool mnsIsLive(const MnsPlayback& pb) { return !pb.stopRequested && !pb.ended; }

// Whether the playback is paused: it is the current one and the state says so. Mutex held.
bool mnsIsPaused(const MnsContext& ctx, const MnsPlayback& pb) {
  return ctx.playback.get() == &pb && ctx.macroState == kMnsPlayingPaused;
}

bool mnsIsCurrent(const MnsContext& ctx, const MnsPlayback& pb) {
  return ctx.playback.get() == &pb && ctx.playGeneration == pb.generation;
}

// A copy of a record for a playback: its merge steps are copied too (the list keeps editing its own),
// into models that belong to no thread, so the playback may read them and drop them anywhere.
std::shared_ptr<const MnsMacroInfo> mnsPlaybackCopy(const MnsMacroInfo& source) {
  auto copy = std::make_shared<MnsMacroInfo>(source);
  copy->mergeConfigurations.clear();
  for (const std::shared_ptr<MnsMergeConfigration>& step : source.mergeConfigurations) {
    auto own = std::make_shared<MnsMergeConfigration>();
    own->macrosToRun->setStringList(step->macrosToRun->stringList());
    own->macrosToRun->moveToThread(nullptr);
    own->loopIterations = step->loopIterations;
    own->loopInterval = step->loopInterval;
    own->delayNextScript = step->delayNextScript;
    own->acceleration = step->acceleration;
    copy->mergeConfigurations.push_back(std::move(own));
  }
  return copy;
}

// Depth-first walk of the merge graph from `name`; false on a cycle or a nesting too deep.
bool mnsCollect(const MnsMacroViewModel& model, const QString& name, int depth, std::set<QString>& path,
                std::map<QString, std::shared_ptr<const MnsMacroInfo>>& records) {
  if (depth > kMnsMaxMergeDepth) {
    XLOGF_E("{}: the macros that \"{}\" runs nest deeper than {}", "mnsPlayMacro", xlogEscape(name.toStdString()),
            kMnsMaxMergeDepth);
    return false;
  }
  if (path.count(name)) {
    XLOGF_E("{}: \"{}\" runs itself", "mnsPlayMacro", xlogEscape(name.toStdString()));
    return false;
  }
  if (!records.count(name)) {
    const int row = model.rowOfMacro(name.toStdString());
    // Skipped when played; the event loader says so.
    if (row >= model.rowCount() || model.rows()[static_cast<size_t>(row)]->isFolder) return true;
    records.emplace(name, mnsPlaybackCopy(*model.rows()[static_cast<size_t>(row)]));
  }
  const std::shared_ptr<const MnsMacroInfo> record = records.at(name);
  path.insert(name);
  for (const std::shared_ptr<MnsMergeConfigration>& step : record->mergeConfigurations)
    for (const QString& next : step->macrosToRun->stringList())
      if (!mnsCollect(model, next, depth + 1, path, records)) return false;
  path.erase(name);
  return true;
}

// Ends a request refused at its start: a Failed entry, and the state given back when it is still the
// request's.
void mnsRefusePlayback(const std::shared_ptr<MnsPlayback>& pb) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  mnsLogActivity(pb->name, kMnsLogFailed, false);
  pb->ended = true;
  if (mnsIsCurrent(ctx, *pb)) {
    ctx.macroState = kMnsStopped;
    ctx.playingMacroIndex = -1;
    ctx.playback.reset();
  }
}

// Threads that ran a playback or a loop timer and wait for the next one. On a busy machine a new
// thread can wait milliseconds for its first turn on a processor, where a waiting one that is woken
// gets it at once: a playback started on one begins on time. A few are kept; they live as long as
// the process.
struct MnsRunners {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::function<void()>> jobs;
  int idle = 0;  // threads waiting for a job
};
constexpr int kMaxIdleRunners = 2;

MnsRunners& mnsRunners() {
  static MnsRunners* runners = new MnsRunners;  // never destroyed: waiting threads outlive static objects
  return *runners;
}

// Runs `job`, then the jobs handed to it while it waits, until enough others wait.
void mnsRunnerThread(std::function<void()> job) {
  xthrSetName("mns-playback");
  MnsRunners& runners = mnsRunners();
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock<std::mutex> lock(runners.mutex);
    if (runners.idle >= kMaxIdleRunners) return;
    ++runners.idle;
    runners.cond.wait(lock, [&] { return !runners.jobs.empty(); });
    --runners.idle;
    job = std::move(runners.jobs.front());
    runners.jobs.pop_front();
  }
}

// Runs `body` on a thread of its own (a waiting one when there is one), counted from before it starts
// until it has returned, so that a wait for the playback's end covers its last calls to the main window.
void mnsStartCountedThread(void (*body)(std::shared_ptr<MnsPlayback>), std::shared_ptr<MnsPlayback> pb) {
  MnsContext& ctx = mnsCtx();
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ++ctx.playbackThreads;
  }
  std::function<void()> job = [body, pb = std::move(pb)]() mutable {
    body(std::move(pb));
    MnsContext& c = mnsCtx();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.playbackThreads;
    c.cond.notify_all();
  };
  MnsRunners& runners = mnsRunners();
  {
    std::lock_guard<std::mutex> lock(runners.mutex);
    if (runners.idle > static_cast<int>(runners.jobs.size())) {
      runners.jobs.push_back(std::move(job));
      runners.cond.notify_one();
      return;
    }
  }
  std::thread(mnsRunnerThread, std::move(job)).detach();
}

// The rest of an accepted request, on the main thread: the row, the records, the rank, the thread.
// A request that came before the module's start (the startup macro can): begun by mnsInit. Main thread.
std::shared_ptr<MnsPlayback>& mnsBeginAfterInit() {
  static std::shared_ptr<MnsPlayback>* pending = new std::shared_ptr<MnsPlayback>;
  return *pending;
}

void mnsBeginPlayback(const std::shared_ptr<MnsPlayback>& pb) {
  MnsContext& ctx = mnsCtx();
  if (!ctx.macroViewModel && !ctx.mainWindow) {
    XLOGF_I("{}: \"{}\" begins once the macro list is read", "mnsPlayMacro", xlogEscape(pb->name));
    pb->originUs.reset();
    mnsBeginAfterInit() = pb;
    return;
  }
  const std::shared_ptr<MnsMacroViewModel> model = ctx.macroViewModel;
  const QString name = QString::fromStdString(pb->name);
  const int row = model ? model->rowOfMacro(pb->name) : 0;
  if (!model || row >= model->rowCount() || model->rows()[static_cast<size_t>(row)]->isFolder) {
    XLOGF_E("{}: no macro \"{}\"", "mnsPlayMacro", xlogEscape(pb->name));
    mnsRefusePlayback(pb);
    return;
  }
  std::set<QString> path;
  if (!mnsCollect(*model, name, 0, path, pb->records)) {
    mnsRefusePlayback(pb);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (!mnsIsCurrent(ctx, *pb) || !mnsIsLive(*pb)) {
      // Stopped before it began: nothing was played.
      XLOGF_I("{}: \"{}\" was stopped before it began", "mnsPlayMacro", xlogEscape(pb->name));
      pb->ended = true;
      if (mnsIsCurrent(ctx, *pb)) ctx.playback.reset();
      return;
    }
    ctx.playingMacroIndex = row;
  }
  // The thread first: it has its own copy of the records, and the list's work below need not delay it.
  mnsStartCountedThread(mnsMacroPlaybackThread, pb);
  mnsMarkMacroRecentlyPlayed(model->rows()[static_cast<size_t>(row)]);
  cldSendMacroStats(pb->name, confGetCurrentInstance(), mnsForegroundPackage(), mnsMacroSourceToString(pb->source));
}

// The end of a playback's list work, on the main thread: the list is rebuilt from the file another
// instance changed meanwhile, or saved (the ranks changed).
void mnsAfterPlayback(std::shared_ptr<MnsMacroInfo> played) {
  MnsContext& ctx = mnsCtx();
  if (ctx.isMetaDataDirty) mnsOnMetaDataModified(std::move(played));
  else if (ctx.macroViewModel) mnsSaveMacroMetaDataOnAllMacrosTab();
}

void mnsStoreRecording(std::shared_ptr<MnsMacro> recording, const std::string& candidate, bool retried);

// The rest of a recording's stop, on the main thread, behind a pending rebuild of the list.
void mnsFinishRecording(std::shared_ptr<MnsMacro> recording, int64_t waitedMs) {
  MnsContext& ctx = mnsCtx();
  if (ctx.isMetaDataDirty && waitedMs < kRecordingStopWaitMs) {
    // The rebuild is queued on this thread: the stop goes on once it has run.
    constexpr int kStepMs = 10;
    QTimer::singleShot(kStepMs, QCoreApplication::instance(),
                       [recording, waitedMs] { mnsFinishRecording(recording, waitedMs + kStepMs); });
    return;
  }
  if (ctx.isMetaDataDirty) XLOGF_W("{}: the macro list is still being rebuilt; the recording is added now", "mnsOnMacroStop");
  if (recording->events.empty()) {
    XLOGF_I("{}: nothing was recorded; no macro is added", "mnsOnMacroStop");
    mnsCallQml("fOpenMacroManagerWindow");
    // The manager tells it; when it could not open (macros turned off meanwhile), the player does.
    const bool managerOpen =
        ctx.mainWindow && ctx.mainWindow->property("pMacroManagerWindow").value<QObject*>() != nullptr;
    if (managerOpen)
      mnsCallQml("fShowMacroMessageToast", {QVariant(5)});
    else
      mnsCallQml("fShowMacroErrorToast",
                 {QCoreApplication::translate("mns", "Nothing was recorded, so no macro was added.")});
    return;
  }
  mnsStoreRecording(std::move(recording), mnsGetUniqueMacroName(kDefaultMacroBase), false);
}

// Claims a name for the recording and adds it to the list. While another instance holds the names'
// lock the recording waits here, events and all, and the claim is tried again on a timer: the macro
// appears once the claim succeeds.
// Recordings the user was told are kept: each stays here, events and all, until it is stored. The
// list owns them, so a kept recording is known by its place here, never by an address that a later
// one may reuse.
std::vector<std::shared_ptr<MnsMacro>>& mnsKeptRecordings() {
  static auto* kept = new std::vector<std::shared_ptr<MnsMacro>>;
  return *kept;
}

// Keeps `recording` (told once, when it is first kept) and tries it again after `delayMs` unless
// `retry` is off (the end of the session tries once, itself).
void mnsKeepRecording(const std::shared_ptr<MnsMacro>& recording, const std::string& candidate, int delayMs,
                      bool busy, bool retry) {
  std::vector<std::shared_ptr<MnsMacro>>& kept = mnsKeptRecordings();
  if (std::find(kept.begin(), kept.end(), recording) == kept.end()) {
    kept.push_back(recording);
    mnsCallQml("fShowMacroErrorToast",
               {busy ? QCoreApplication::translate("mns", "Your recording is not saved yet: another instance is "
                                                          "using the macro list. It is saved once it can be.")
                     : QCoreApplication::translate("mns", "Your recording could not be saved. It is kept and saved once it can be.")});
  }
  if (retry)
    QTimer::singleShot(delayMs, QCoreApplication::instance(),
                       [recording, candidate] { mnsStoreRecording(recording, candidate, true); });
}

// Claims a name and adds the recording to the list; false when it is kept for later instead. With
// `retry` off a recording that cannot be stored is kept without a timer.
bool mnsTryStoreRecording(std::shared_ptr<MnsMacro> recording, const std::string& candidate, bool retried, bool retry) {
  MnsContext& ctx = mnsCtx();
  std::string name;
  const int rc = mnsClaimMacroName(candidate, true, false, recording.get(), &name);
  if (rc == kMnsClaimBusy) {
    if (!retried)
      XLOGF_W("{}: another instance holds the macro names; the recording of {} events is kept and stored once it can be",
              "mnsOnMacroStop", recording->events.size());
    mnsKeepRecording(recording, candidate, kClaimRetryMs, true, retry);
    return false;
  }
  if (rc != 0) {
    // A full disk or a folder that takes no file: the recording is kept, told once, and stored once it
    // can be, as the list's own failed writes are.
    XLOGF_E("{}: the recording of {} events cannot be stored as \"{}\" (err {}); it is kept and stored again later",
            "mnsOnMacroStop", recording->events.size(), xlogEscape(candidate), rc);
    mnsKeepRecording(recording, candidate, kStoreRetryMs, false, retry);
    return false;
  }
  std::vector<std::shared_ptr<MnsMacro>>& kept = mnsKeptRecordings();
  kept.erase(std::remove(kept.begin(), kept.end(), recording), kept.end());
  if (retried) XLOGF_I("{}: the kept recording is stored as \"{}\"", "mnsOnMacroStop", xlogEscape(name));
  MnsMacroInfo& info = recording->info;
  info.name = QString::fromStdString(name);
  info.isNew = true;
  info.id = -1;
  info.isFolder = false;
  info.parentFolder = -1;
  info.nestingLevel = 0;
  auto record = std::make_shared<MnsMacroInfo>(info);
  if (!ctx.macroViewModel) {
    ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
    mnsPublishModels();
  }
  ctx.macroViewModel->insertMacro(record);
  mnsSaveToMacroMetaData(record);
  mnsCallQml("fOpenMacroManagerWindow");
  emit ctx.macroViewModel->scrollToViewEnd();
  return true;
}

void mnsStoreRecording(std::shared_ptr<MnsMacro> recording, const std::string& candidate, bool retried) {
  // A recording stored meanwhile (by the end of the session's try) is not stored twice.
  const std::vector<std::shared_ptr<MnsMacro>>& kept = mnsKeptRecordings();
  if (retried && std::find(kept.begin(), kept.end(), recording) == kept.end()) return;
  mnsTryStoreRecording(std::move(recording), candidate, retried, true);
}

}  // namespace

QStringList mnsSaveKeptChanges() {
  QStringList unsaved;
  // A copy: a stored recording leaves the list.
  const std::vector<std::shared_ptr<MnsMacro>> kept = mnsKeptRecordings();
  for (const std::shared_ptr<MnsMacro>& recording : kept)
    if (!mnsTryStoreRecording(recording, mnsGetUniqueMacroName(kDefaultMacroBase), true, false))
      unsaved << (recording->events.size() == 1
                      ? QCoreApplication::translate("mns", "a recording of 1 event")
                      : QCoreApplication::translate("mns", "a recording of %1 events").arg(recording->events.size()));
  if (const int folders = mnsAddWaitingFolders(); folders > 0)
    unsaved << (folders == 1 ? QCoreApplication::translate("mns", "a new folder")
                             : QCoreApplication::translate("mns", "%1 new folders").arg(folders));
  // The list's own changes (a new folder, a recording's row) are written now, or named.
  if (mnsIsMetaDataWritePending() && !mnsSaveMacroMetaDataNow())
    unsaved << QCoreApplication::translate("mns", "changes to the macro list");
  for (const QString& what : unsaved) XLOGF_W("{}: not saved: {}", __func__, what.toStdString());
  return unsaved;
}

double mnsClampSpeed(double speed) { return std::clamp(speed, kSlowestSpeed, kFastestSpeed); }

// ---- Names

std::string mnsMacroStateToString(uint32_t state) {
  static const char* const kNames[] = {"stopped", "recording", "recordingPaused", "playing", "playingPaused"};
  return state < std::size(kNames) ? kNames[state] : "";
}

std::string mnsMacroSourceToString(int source) {
  if (source == 0) return "manual";
  if (source == 1) return "schedule";
  return "";
}

std::string mnsTranslateDefaultMacroName(const std::string& name) {
  const QString text = QString::fromStdString(name);
  if (!text.startsWith(QLatin1String(kDefaultMacroBase))) return name;
  return (QObject::tr("Macro") + text.mid(5)).toStdString();
}

std::string mnsUniqueNameAmong(const std::string& base, const QSet<QString>& taken, int32_t& nextMacroId) {
  auto isFree = [&](const std::string& name) { return !taken.contains(QString::fromStdString(name).toCaseFolded()); };
  if (base == kDefaultFolderBase && isFree(base)) return base;
  if (base == kDefaultMacroBase) {
    for (int64_t n = nextMacroId;; ++n) {
      const std::string candidate = mnsTranslateDefaultMacroName(fmt::format("{} ({})", base, n));
      if (isFree(candidate)) {
        ++nextMacroId;
        return candidate;
      }
    }
  }
  for (int64_t k = 1;; ++k) {
    std::string candidate = fmt::format("{} ({})", base, k);
    if (isFree(candidate)) return candidate;
  }
}

namespace {

std::string mnsUniqueMacroName(const std::string& base, bool useUp) {
  MnsContext& ctx = mnsCtx();
  QSet<QString> taken;
  if (ctx.macroViewModel)
    for (const auto& row : ctx.macroViewModel->rows()) taken.insert(row->name.toCaseFolded());
  int32_t next = ctx.nextMacroId.load();
  std::string name = mnsUniqueNameAmong(base, taken, next);
  if (useUp) ctx.nextMacroId = next;
  return name;
}

}  // namespace

std::string mnsGetUniqueMacroName(const std::string& base) { return mnsUniqueMacroName(base, true); }

std::string mnsProposeMacroName(const std::string& base) { return mnsUniqueMacroName(base, false); }

// ---- Recently played order

void mnsMarkMacroRecentlyPlayed(const std::shared_ptr<MnsMacroInfo>& macro) {
  const std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel;
  if (!macro || !model) return;
  const int32_t rank = macro->order;
  for (const std::shared_ptr<MnsMacroInfo>& row : model->rows()) {
    if (row->order == -1) continue;
    if (rank == -1) row->order = row->order >= kMaxRecentRank ? -1 : row->order + 1;
    else if (row->order < rank) ++row->order;
  }
  macro->order = 1;
}

void mnsUpdatePlayingMacroIndex(int row) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.macroState == kMnsPlaying || ctx.macroState == kMnsPlayingPaused) ctx.playingMacroIndex = row;
}

// ---- Play request and playback

void mnsPlayMacro(const std::string& macroName, int source) {
  const int64_t askedUs = xtimeSteadyUs();
  MnsContext& ctx = mnsCtx();
  const bool nameUsable = !mnsMacroFilePath(macroName).empty();
  std::shared_ptr<MnsPlayback> pb;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (ctx.macroState != kMnsStopped || !nameUsable) {
      XLOGF_W("{}: \"{}\" refused, state {}", __func__, xlogEscape(macroName), mnsMacroStateToString(ctx.macroState));
      mnsLogActivity(macroName, kMnsLogFailed, false);
      return;
    }
    pb = std::make_shared<MnsPlayback>();
    pb->generation = ++ctx.playGeneration;
    pb->name = macroName;
    pb->source = source;
    pb->originUs = askedUs;
    ctx.playback = pb;
    ctx.playingMacroIndex = -1;
    ctx.macroState = kMnsPlaying;
  }
  if (mnsOnMainThread()) mnsBeginPlayback(pb);
  else mnsPostToMain([pb] { mnsBeginPlayback(pb); });
}

void mnsPlayStartupMacro() {
  const std::string name = confGetString("lkv.startup_macro");
  if (name.empty()) return;
  XLOGF_I("{}: {}", __func__, xlogEscape(name));
  mnsPlayMacro(name, 0);
}

int64_t mnsWaitInterruptible(MnsPlayback& pb, std::unique_lock<std::mutex>& lock, int64_t remainingUs, bool logPause,
                             MnsPassTally* tally) {
  MnsContext& ctx = mnsCtx();
  int64_t pausedUs = 0;
  if (remainingUs > 0 && tally) tally->waitedUs += remainingUs;
  int64_t deadline = xtimeSteadyUs() + std::max<int64_t>(remainingUs, 0);
  while (mnsIsLive(pb)) {
    if (mnsIsPaused(ctx, pb)) {
      if (logPause) mnsLogActivity(pb.name, kMnsLogPaused);
      const int64_t pausedAt = xtimeSteadyUs();
      ctx.cond.wait(lock, [&] { return !mnsIsLive(pb) || !mnsIsPaused(ctx, pb); });
      const int64_t paused = xtimeSteadyUs() - pausedAt;
      pausedUs += paused;
      deadline += paused;  // paused time is not waiting time
      if (logPause && mnsIsLive(pb)) mnsLogActivity(pb.name, kMnsLogStarted);
      continue;
    }
    if (xtimeSteadyUs() >= deadline) break;
    xtimeWaitUntil(ctx.cond, lock, deadline);
  }
  return pausedUs;
}

bool mnsPlaySingleMacro(MnsPlayback& pb, const QString& macroName, double acceleration, MnsPassTally& tally) {
  MnsContext& ctx = mnsCtx();
  mnsCallQml("fTopbarMacroControlNameUpdate", {QString::fromStdString(pb.name), macroName});
  int64_t start = pb.originUs ? *pb.originUs : xtimeSteadyUs();
  pb.originUs.reset();
  const auto found = pb.events.find(macroName.toStdString());
  if (found == pb.events.end()) return true;
  for (const std::unique_ptr<MnsInputEvent>& event : found->second) {
    std::unique_lock<std::mutex> lock(ctx.mutex);
    const auto due = [&] {
      return start + static_cast<int64_t>(std::trunc(static_cast<double>(event->timestamp) / acceleration)) * 1000;
    };
    for (int64_t now = xtimeSteadyUs(); mnsIsLive(pb) && (now < due() || mnsIsPaused(ctx, pb)); now = xtimeSteadyUs())
      start += mnsWaitInterruptible(pb, lock, std::max<int64_t>(due() - now, 0), true, &tally);
    if (!mnsIsLive(pb)) return false;
    lock.unlock();
    event->play(false, pb.held);
    ++tally.injected;
  }
  return true;
}

bool mnsPlayMergedMacro(MnsPlayback& pb, const QString& macroName, const MnsMacroInfo& macro, double acceleration,
                        MnsPassTally& tally) {
  if (macro.mergeConfigurations.empty()) return mnsPlaySingleMacro(pb, macroName, acceleration, tally);
  MnsContext& ctx = mnsCtx();
  for (const std::shared_ptr<MnsMergeConfigration>& step : macro.mergeConfigurations) {
    const double speed = mnsClampSpeed(acceleration * mnsSaneAcceleration(__func__, step->acceleration));
    for (int32_t pass = 1;; ++pass) {
      for (const QString& name : step->macrosToRun->stringList()) {
        const auto nested = pb.records.find(name);
        if (nested != pb.records.end()) mnsPlayMergedMacro(pb, name, *nested->second, speed, tally);
      }
      std::unique_lock<std::mutex> lock(ctx.mutex);
      if (!mnsIsLive(pb)) return false;
      const bool again = pass < step->loopIterations;
      mnsWaitInterruptible(pb, lock, xtimeSecToUs(std::max(again ? step->loopInterval : step->delayNextScript, 0)), true,
                           &tally);
      if (!mnsIsLive(pb)) return false;
      if (!again) break;
    }
  }
  return true;
}

void mnsLoopTimerThread(std::shared_ptr<MnsPlayback> pb) {
  MnsContext& ctx = mnsCtx();
  const MnsMacroInfo& macro = *pb->records.at(QString::fromStdString(pb->name));
  const int64_t durationUs = xtimeSecToUs(std::max(macro.loopTime, 0));
  const int64_t restartUs = xtimeSecToUs(static_cast<uint64_t>(std::max(macro.restartPlayerAfterMinutes, 0)) * 60);
  bool restart = false;
  std::unique_lock<std::mutex> lock(ctx.mutex);
  if (macro.loopType == kMnsLoopTillTime && !(macro.isRestartPlayer && durationUs > restartUs)) {
    mnsWaitInterruptible(*pb, lock, durationUs, false, nullptr);
  } else if (macro.isRestartPlayer) {
    mnsWaitInterruptible(*pb, lock, restartUs, false, nullptr);
    restart = mnsIsLive(*pb) && mnsIsCurrent(ctx, *pb);
    if (restart) pb->restartRequested = true;
  }
  if (!mnsIsLive(*pb)) return;  // the playback ended first: nothing of it is touched
  pb->stopRequested = true;
  if (mnsIsCurrent(ctx, *pb)) ctx.macroState = kMnsStopped;
  ctx.cond.notify_all();
  lock.unlock();
  if (restart) {
    XLOGF_I("{}: \"{}\" restarts the player", __func__, xlogEscape(pb->name));
    if (const MnsPlayerHooks hooks = mnsPlayerHooks(); hooks.restartPlayer) hooks.restartPlayer();
    else XLOGF_W("{}: the player gave no restart hook", __func__);
  }
}

void mnsMacroPlaybackThread(std::shared_ptr<MnsPlayback> pb) {
  MnsContext& ctx = mnsCtx();
  const QString name = QString::fromStdString(pb->name);
  const MnsMacroInfo& macro = *pb->records.at(name);
  mnsLogActivity(pb->name, kMnsLogStarted);
  mnsCallQml("fTopbarMacroControlVisibility", {true, false, macro.loopType == kMnsLoopTillTime});
  mnsLoadAndCacheMacroEvents(
      pb->name,
      [&pb](const QString& key) -> std::shared_ptr<const MnsMacroInfo> {
        const auto it = pb->records.find(key);
        return it == pb->records.end() ? nullptr : it->second;
      },
      pb->events);
  if (macro.loopType == kMnsLoopTillTime || macro.isRestartPlayer) mnsStartCountedThread(mnsLoopTimerThread, pb);
  const double speed = mnsClampSpeed(mnsSaneAcceleration(__func__, macro.acceleration));
  std::unique_lock<std::mutex> lock(ctx.mutex);
  for (int32_t pass = 0;;) {
    lock.unlock();
    if (macro.loopType != kMnsLoopTillTime) mnsCallQml("fTopbarMacroControlIterationUpdate", {pass + 1});
    MnsPassTally tally;
    mnsPlayMergedMacro(*pb, name, macro, speed, tally);
    lock.lock();
    ++pass;
    if (!mnsIsLive(*pb)) break;
    if (macro.loopType == kMnsLoopTillLoopNumber && pass >= macro.loopNumber) break;
    if (tally.injected == 0 && tally.waitedUs == 0 && macro.loopInterval <= 0) {
      // Nothing to replay and nothing to wait for: another pass would only spin.
      XLOGF_W("{}: \"{}\" replays nothing; the playback ends", __func__, xlogEscape(pb->name));
      break;
    }
    mnsWaitInterruptible(*pb, lock, xtimeSecToUs(std::max(macro.loopInterval, 0)), true, nullptr);
    if (!mnsIsLive(*pb)) break;
  }
  // The end: it belongs to this playback; the module's state only while it is the current one.
  const bool stopped = pb->stopRequested;
  const bool current = mnsIsCurrent(ctx, *pb);
  pb->ended = true;
  mnsLogActivity(pb->name, stopped ? kMnsLogStopped : kMnsLogFinished);
  if (current) {
    ctx.macroState = kMnsStopped;
    ctx.playingMacroIndex = -1;
    ctx.playback.reset();
  }
  const bool restartRequested = pb->restartRequested;
  ctx.cond.notify_all();  // the loop timer ends with its playback
  lock.unlock();
  // Stopped or played to its end (a file may end on a press): nothing it pressed stays down.
  mnsReleaseHeldInput(pb->held);
  XLOGF_I("{} playback thread stopped, macroName: {}, isMetaDataDirty: {}", __func__, xlogEscape(pb->name),
          ctx.isMetaDataDirty.load());
  if (!current) return;
  mnsCallQml("fTopbarMacroControlVisibility", {false, false, false});
  auto played = std::make_shared<MnsMacroInfo>(macro);
  mnsPostToMain([played] { mnsAfterPlayback(played); });
  if (!macro.isDoNotShowOnFinish && !restartRequested) mnsCallQml("fOpenMacroManagerWindow");
}

bool mnsWaitPlaybackThreads(int timeoutMs) {
  MnsContext& ctx = mnsCtx();
  std::unique_lock<std::mutex> lock(ctx.mutex);
  // The real clock: the module's clock seam may be a test's, moved by hand.
  return ctx.cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ctx.playbackThreads == 0; });
}

// ---- Pause, stop, recording

void mnsTogglePause(bool isShortcutUsed) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  const uint32_t state = ctx.macroState;
  if (state == kMnsRecording) {
    mnsRecordingPauseLocked(ctx);
  } else if (state == kMnsRecordingPaused) {
    mnsRecordingResumeLocked(ctx);
  } else if (state == kMnsPlaying || state == kMnsPlayingPaused) {
    ctx.macroState = state == kMnsPlaying ? kMnsPlayingPaused : kMnsPlaying;
    ctx.cond.notify_all();
    cldSendMacroPlaybackStats(ctx.playback ? ctx.playback->name : std::string(),
                              state == kMnsPlaying ? "pause running macro" : "resume running macro",
                              confGetCurrentInstance(), mnsForegroundPackage(), isShortcutUsed);
  }
}

void mnsStartRecording() {
  MnsContext& ctx = mnsCtx();
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    auto recording = std::make_unique<MnsMacro>();
    recording->info.creationTime = QDateTime::fromMSecsSinceEpoch(xtimeUtcUs() / 1000);
    mnsRecordingStartLocked(ctx, std::move(recording));
  }
  // Called with the mutex released: the QML it runs may ask the module again.
  mnsCallQml("fTopbarMacroControlVisibility", {true, true, true});
}

void mnsOnMacroStop() {
  MnsContext& ctx = mnsCtx();
  std::shared_ptr<MnsMacro> recording;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    const uint32_t state = ctx.macroState;
    XLOGF_I("{}, macroStateBeforeStop: {}", __func__, mnsMacroStateToString(state));
    if (state != kMnsRecording && state != kMnsRecordingPaused) {
      ctx.macroState = kMnsStopped;
      if (ctx.playback) ctx.playback->stopRequested = true;
      ctx.cond.notify_all();
      return;
    }
    recording = std::move(ctx.currentMacro);
    // A key or button held at the stop is released at its end: the macro leaves nothing down.
    if (recording) {
      MnsHeldInput held;
      for (const std::unique_ptr<MnsInputEvent>& event : recording->events) {
        if (const auto* key = dynamic_cast<const MnsKeyEvent*>(event.get())) held.noteKey(key->keyCode, key->action);
        else if (const auto* mouse = dynamic_cast<const MnsMouseEvent*>(event.get()))
          held.noteMouse(mouse->type, mouse->x, mouse->y);
      }
      const int64_t end = mnsRecordingTimeMsLocked(ctx);
      for (std::unique_ptr<MnsInputEvent>& up : held.releases()) {
        up->timestamp = end;
        recording->events.push_back(std::move(up));
      }
    }
    ctx.macroState = kMnsStopped;
  }
  if (!recording) return;
  // The list is the main thread's, and a rebuild queued there goes first.
  if (mnsOnMainThread() && !ctx.isMetaDataDirty) mnsFinishRecording(recording, 0);
  else mnsPostToMain([recording] { mnsFinishRecording(recording, 0); });
}

void mnsBeginPendingPlayback() {
  if (std::shared_ptr<MnsPlayback> pb = std::exchange(mnsBeginAfterInit(), nullptr)) mnsBeginPlayback(pb);
}

std::string mnsSelfDisplayName() {
  if (confGetCurrentInstance().empty()) return {};
  return confGetInstanceString("display_name");
}
