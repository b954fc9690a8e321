// The metadata file between the macro list and the disk. Every instance writes the one file; a write
// runs under a machine-wide lock as read-merge-write: a file still at the revision this instance last
// read or wrote is replaced from its list, a newer one gets this instance's changes merged in. Names
// of new macros are claimed under the same lock, with the event file created without replacing.
#include "mns/mns_metadata_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "cld/cld.h"
#include "mns/mns_backend.h"
#include "conf/conf.h"
#include "ipc/ipc.h"
#include "mns/mns_context.h"
#include "mns/mns_import.h"
#include "mns/mns_metadata.h"
#include "mns/mns_schedule.h"
#include "mns/mns_view_model.h"
#include "utl/utl.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr int kLockWaitMs = 2000;
constexpr int kRetryMs = 500;
constexpr int kFailedWriteRetryMs = 5000;

// Write state, main thread only.
struct MnsMetaWriteState {
  bool pending = false;
  MnsMetaDocument ours;
  MnsMetaChanges changes;
  // The changes were taken against a list that has been rebuilt since: the file is merged, not replaced.
  bool carried = false;
  std::weak_ptr<MnsMacroViewModel> model;
  bool retryScheduled = false;
  // The start-up load failed on a file that exists: it is copied aside before the first write.
  bool copyAside = false;
  // A rebuild was asked for while the write waited: it follows the write, so that the list never
  // shows the file without the changes still to be written.
  bool rebuildAfterWrite = false;
  // The user was told that the last write failed; cleared by the next one that succeeds.
  bool failureShown = false;
  // The user was told that the changes wait for another instance's lock; cleared likewise.
  bool waitShown = false;
  // Event files of macros deleted from the list: removed in the lock's hold that writes the list
  // without them, so that the file never names a macro whose events are gone.
  struct FileRemoval {
    QString name;
    // The row the list was read with (none: made here since, never another instance's).
    bool read = false;
    int32_t id = 0;
    QJsonValue creationTime;
  };
  std::vector<std::pair<std::vector<FileRemoval>, std::function<void(const QStringList&)>>> filesToRemove;
};

// The list made afresh from the file, or from the bytes just written (main thread).
void mnsRebuildMacroList(std::shared_ptr<MnsMacroInfo> playedMacro, const QByteArray* written);

MnsMetaWriteState& mnsWriteState() {
  static MnsMetaWriteState* state = new MnsMetaWriteState;
  return *state;
}

XmutexNamed& mnsMetaDataMutex() {
  static XmutexNamed* mutex = [] {
    auto* m = new XmutexNamed;
    m->init(utlGetObjectName("mns_metadata"));
    return m;
  }();
  return *mutex;
}

// The file's bytes; false when it does not exist or is refused (a link out of the macro folder). A file
// that cannot be read (a pipe, a second name of another file, one over the limit) reads as no bytes,
// which do not parse. One open decides: the file is replaced whole by other instances' writes at any
// moment, and the copy opened is read whole.
bool mnsReadMetaDataFile(QByteArray& bytes) {
  bytes.clear();
  if (!mnsSharedFileInFolder(mnsMetaDataPath(), __func__)) return false;
  const int err = mnsReadFolderFile(mnsMetaDataPath(), kMnsMaxMetaDataBytes, bytes, __func__);
  if (err == EFBIG) XLOGF_E("{}: the file is more than a metadata file holds", "mnsLoadMacroMetadata");
  return err != ENOENT;
}

bool mnsCommitMetaData(const QByteArray& bytes, const char* function) {
  xfileMkdirRecursive(mnsMacroFolder(), 0755);
  if (!mnsSharedFileInFolder(mnsMetaDataPath(), function)) return false;
  const int rc = utlSaveFile(mnsMetaDataPath(), bytes, kMnsMaxMetaDataBytes);
  MnsMetaWriteState& s = mnsWriteState();
  if (rc != 0) {
    XLOGF_W("{}: Failed to commit changes to file: err {}", function, rc);
    // Told once for a run of failures: the changes stay in the list and are written once it can be.
    if (!std::exchange(s.failureShown, true)) mnsTellSaveFailure(rc);
    return false;
  }
  s.failureShown = false;
  s.waitShown = false;
  return true;
}

void mnsScheduleRetry(int delayMs = kRetryMs) {
  MnsMetaWriteState& s = mnsWriteState();
  if (s.retryScheduled || !QCoreApplication::instance()) return;
  s.retryScheduled = true;
  QTimer::singleShot(delayMs, QCoreApplication::instance(), [] {
    mnsWriteState().retryScheduled = false;
    mnsWriteMacroMetaData();
  });
}

// Adds `later` to the changes still waiting: its rows replace or join the waiting ones by name, its
// removals drop them.
void mnsCombineChanges(MnsMetaChanges& waiting, const MnsMetaChanges& later) {
  for (const QString& removed : later.removed) {
    waiting.removed.insert(removed);
    waiting.removedFolderIds.remove(removed);
    if (const auto id = later.removedFolderIds.find(removed); id != later.removedFolderIds.end())
      waiting.removedFolderIds.insert(removed, id.value());
    waiting.added.remove(removed);
    waiting.upserts.erase(std::remove_if(waiting.upserts.begin(), waiting.upserts.end(),
                                         [&](const MnsMetaRow& r) { return r.name.toCaseFolded() == removed; }),
                          waiting.upserts.end());
  }
  for (const MnsMetaRow& row : later.upserts) {
    const QString folded = row.name.toCaseFolded();
    if (later.added.contains(folded)) waiting.added.insert(folded);
    waiting.removed.remove(folded);
    waiting.removedFolderIds.remove(folded);
    auto it = std::find_if(waiting.upserts.begin(), waiting.upserts.end(),
                           [&](const MnsMetaRow& r) { return r.name.toCaseFolded() == folded; });
    if (it != waiting.upserts.end())
      *it = row;
    else
      waiting.upserts.push_back(row);
  }
  waiting.reordered = waiting.reordered || later.reordered;
}

// Whether a removed macro's event file waits for the list's write to be removed.
bool mnsEventFileAwaitsRemoval(const QString& folded) {
  for (const auto& [removals, remove] : mnsWriteState().filesToRemove)
    for (const MnsMetaWriteState::FileRemoval& r : removals)
      if (r.name.toCaseFolded() == folded) return true;
  return false;
}

const MnsMetaRow* mnsMacroRowNamed(const MnsMetaDocument& doc, const QString& folded) {
  for (const MnsMetaRow& row : doc.rows)
    if (!row.isFolder && row.name.toCaseFolded() == folded) return &row;
  return nullptr;
}

// Keeps the waiting removals whose files are still this list's macros' in `theirs` (the file now, under
// the lock): another instance may have removed the same macro and its write freed the name, which a
// third claimed again by making its own event file; that file is left to it. A name the file holds no
// more, or holds for a macro of another id or creation time than the list read, is such a newer
// macro's. Without a readable file every removal stays.
void mnsKeepOwnFileRemovals(const MnsMetaDocument* theirs) {
  if (!theirs) return;
  for (auto& [removals, remove] : mnsWriteState().filesToRemove)
    removals.erase(std::remove_if(removals.begin(), removals.end(),
                                  [&](const MnsMetaWriteState::FileRemoval& r) {
                                    if (!r.read) return false;
                                    const MnsMetaRow* now = mnsMacroRowNamed(*theirs, r.name.toCaseFolded());
                                    if (now && now->id == r.id &&
                                        now->macro.value(QLatin1String("CreationTime")) == r.creationTime)
                                      return false;
                                    XLOGF_I("{}: \"{}\" was removed by another instance already; the file under "
                                            "its name is a newer macro's",
                                            "mnsRemoveMacros", xlogEscape(r.name.toStdString()));
                                    return true;
                                  }),
                   removals.end());
}

// The changes without the removals of macros claimed anew since: a macro removed here keeps its event
// file until its row leaves the shared file with this write (the file waits for it), and that write may
// come after another instance removed the same macro and a third claimed its free name again. A claim
// makes the name's event file under the metadata lock, which the write holds: a removed name whose file
// is there, and is not the one waiting here, is that newer macro's, and the file's row stays. A folder has no file: one the file holds under a
// removed folder's name but with another id is a newer folder, made since, and stays too.
MnsMetaChanges mnsRemovalsStillDue(const MnsMetaDocument& theirs, const MnsMetaChanges& changes) {
  MnsMetaChanges due = changes;
  for (const MnsMetaRow& row : theirs.rows) {
    if (row.isFolder) {
      const QString folded = row.name.toCaseFolded();
      const auto removedId = due.removedFolderIds.find(folded);
      if (!due.removed.contains(folded) || removedId == due.removedFolderIds.end() || removedId.value() == row.id)
        continue;
      XLOGF_I("{}: folder \"{}\" was made anew by another instance since its removal here; its row stays", __func__,
              xlogEscape(row.name.toStdString()));
      due.removed.remove(folded);
      continue;
    }
    const QString folded = row.name.toCaseFolded();
    if (!due.removed.contains(folded)) continue;
    const std::string path = mnsMacroFilePath(row.name.toStdString());
    // A file waiting for this write to be removed is the removed macro's own, not a newer one.
    if (!path.empty() && !mnsEventFileAwaitsRemoval(folded) && QFile::exists(QString::fromStdString(xfileSysPath(path)))) {
      XLOGF_I("{}: \"{}\" was made anew by another instance since its removal here; its row stays", __func__,
              xlogEscape(row.name.toStdString()));
      due.removed.remove(folded);
    }
  }
  return due;
}

// Drops the waiting upserts of rows `ours` no longer holds.
void mnsKeepChangesOfRows(MnsMetaChanges& waiting, const MnsMetaDocument& ours) {
  QSet<QString> present;
  for (const MnsMetaRow& row : ours.rows) present.insert(row.name.toCaseFolded());
  waiting.upserts.erase(std::remove_if(waiting.upserts.begin(), waiting.upserts.end(),
                                       [&](const MnsMetaRow& r) { return !present.contains(r.name.toCaseFolded()); }),
                        waiting.upserts.end());
  for (auto it = waiting.added.begin(); it != waiting.added.end();)
    it = present.contains(*it) ? std::next(it) : waiting.added.erase(it);
}

// Takes the list's document and its changes now (main thread).
void mnsTakeSaveSnapshot(const std::shared_ptr<MnsMacroInfo>& newMacro) {
  MnsContext& ctx = mnsCtx();
  std::shared_ptr<MnsMacroViewModel> model = ctx.macroViewModel;
  if (!model) return;
  std::shared_ptr<const MnsMetaDocument> base = model->metaBase();
  if (!base) base = std::make_shared<MnsMetaDocument>();
  MnsMetaWriteState& s = mnsWriteState();
  MnsMetaDocument ours = mnsMetaDocumentOfModel(*model, *base, ctx.nextMacroId.load());
  ours.lastMacro = newMacro ? newMacro->name : QString();
  MnsMetaChanges changes = mnsDiffMetaDocuments(*base, ours);
  if (s.pending && (s.carried || s.model.lock() != model)) {
    // The waiting changes were measured against another list's document: the newer ones join them,
    // and whatever the list no longer holds is not written.
    s.carried = true;
    mnsCombineChanges(s.changes, changes);
    mnsKeepChangesOfRows(s.changes, ours);
  } else {
    // Measured against the list's document, they hold any still waiting from the same list (a macro
    // added and removed again while the write waited is in neither document, so not in the file).
    s.changes = std::move(changes);
    s.carried = false;
  }
  s.ours = std::move(ours);
  s.model = model;
  s.pending = true;
}

QStringList mnsFolderNamesOfMacroRows(const MnsMacroViewModel& model) { return model.macroFolderNames(); }

}  // namespace

// ---- The lock

bool mnsLockMetaData(int timeoutMs) {
  XmutexNamed& mutex = mnsMetaDataMutex();
  // Between processes: a real bounded wait, never the injectable clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void mnsUnlockMetaData() { mnsMetaDataMutex().unlock(); }

// ---- Loading

void mnsFillModelFromDocument(MnsMacroViewModel& model, const MnsMetaDocument& doc,
                              const std::vector<std::unique_ptr<MnsMacroInfo>>& records, bool hasOrganization) {
  std::vector<std::shared_ptr<MnsMacroInfo>> rows;
  rows.reserve(doc.rows.size());
  QHash<QString, MnsCreationTime> created;
  if (!hasOrganization)
    for (const auto& record : records) created.insert(record->name, record->creationTime);
  for (const MnsMetaRow& r : doc.rows) {
    auto info = std::make_shared<MnsMacroInfo>();
    info->name = r.name;
    info->id = r.id;
    info->isFolder = r.isFolder;
    info->parentFolder = r.parentFolder;
    info->folderOpen = r.isOpen;
    info->isVisible = r.isVisible;
    info->order = r.order;
    if (!hasOrganization) info->creationTime = created.value(r.name);
    rows.push_back(std::move(info));
  }
  model.appendLoadedRows(std::move(rows));
  if (!hasOrganization && !doc.rows.empty()) model.sortByCreationTime();
  model.rebuildOrganization();
}

std::vector<std::unique_ptr<MnsMacroInfo>> mnsLoadMacroMetadataInto(MnsMacroViewModel* model, bool populateList,
                                                                    int* result, bool* organizationRebuilt,
                                                                    const QByteArray* written) {
  XLOGF_I("{}", "mnsLoadMacroMetadata");
  std::vector<std::unique_ptr<MnsMacroInfo>> records;
  if (result) *result = -1;
  QByteArray bytes;
  if (written) {
    bytes = *written;
  } else if (!mnsReadMetaDataFile(bytes)) {
    // Before the first macro is saved there is no file: no macros, and no error.
    if (!QFile::exists(QString::fromStdString(xfileSysPath(mnsMetaDataPath())))) {
      XLOGF_I("{}: no macro metadata file yet, no macros", "mnsLoadMacroMetadata");
      if (result) *result = 0;
      return records;
    }
    XLOGF_E("{} Error in opening macro metadata for reading", "mnsLoadMacroMetadata");
    return records;
  }
  MnsMetaDocument doc;
  bool hasOrganization = false;
  QJsonArray organization;
  if (mnsParseMetaData(bytes, doc, records, hasOrganization, &organization) != 0) {
    XLOGF_E("{} Error in parsing macro metadata", "mnsLoadMacroMetadata");
    records.clear();
    return records;
  }
  MnsContext& ctx = mnsCtx();
  ctx.nextMacroId = doc.nextMacroId;
  if (model) model->setPTabIndex(doc.tabIndex);
  if (populateList && model) {
    mnsFillModelFromDocument(*model, doc, records, hasOrganization);
    model->setFileOrganization(bytes, std::move(organization));
    // What the rows now hold is what the file held: its document is the base of later changes.
    model->setMetaBase(std::make_shared<MnsMetaDocument>(std::move(doc)));
  }
  if (!hasOrganization && !records.empty() && organizationRebuilt) *organizationRebuilt = true;
  XLOGF_I("{} Successfully returning macros loaded from macro metadata, macroCount: {}", "mnsLoadMacroMetadata",
          records.size());
  if (result) *result = 0;
  return records;
}

std::vector<std::unique_ptr<MnsMacroInfo>> mnsLoadMacroMetadata(bool populateList, int* result,
                                                                std::optional<bool*> organizationRebuilt) {
  return mnsLoadMacroMetadataInto(mnsCtx().macroViewModel.get(), populateList, result,
                                  organizationRebuilt ? *organizationRebuilt : nullptr);
}

// ---- Writing

void mnsSaveToMacroMetaData(std::shared_ptr<MnsMacroInfo> newMacro) {
  XLOGF_I("{}", __func__);
  if (mnsOnMainThread()) {
    mnsTakeSaveSnapshot(newMacro);
    mnsPostToMain([] { mnsWriteMacroMetaData(); });
  } else {
    // The list lives on the main thread: its document is taken there, at the first moment it can be.
    mnsPostToMain([newMacro] {
      mnsTakeSaveSnapshot(newMacro);
      mnsWriteMacroMetaData();
    });
  }
}

bool mnsIsMetaDataWritePending() { return mnsWriteState().pending; }

bool mnsIsMetaDataWriteFailing() { return mnsWriteState().failureShown; }

bool mnsSaveMacroMetaDataNow() {
  mnsTakeSaveSnapshot(nullptr);
  mnsWriteMacroMetaData();
  return !mnsWriteState().pending;
}

void mnsDropMetaDataWrite() {
  MnsMetaWriteState& s = mnsWriteState();
  s.pending = false;
  s.ours = {};
  s.changes = {};
  s.carried = false;
  // The next failure is told again.
  s.failureShown = false;
  s.waitShown = false;
}

namespace {

// Whether `model` is the list in use and its rows are those of `written`, row by row (names, ids,
// folders and their state, order, each macro's settings).
bool mnsListShows(const std::shared_ptr<MnsMacroViewModel>& model, const MnsMetaDocument& written) {
  if (!model || model != mnsCtx().macroViewModel) return false;
  std::shared_ptr<const MnsMetaDocument> base = model->metaBase();
  if (!base) base = std::make_shared<MnsMetaDocument>();
  const MnsMetaDocument shown = mnsMetaDocumentOfModel(*model, *base, mnsCtx().nextMacroId.load());
  return std::equal(shown.rows.begin(), shown.rows.end(), written.rows.begin(), written.rows.end(),
                    [](const MnsMetaRow& a, const MnsMetaRow& b) {
                      return a.name == b.name && a.id == b.id && a.isFolder == b.isFolder &&
                             a.parentFolder == b.parentFolder && a.isOpen == b.isOpen && a.isVisible == b.isVisible &&
                             a.order == b.order && a.macro == b.macro;
                    });
}

}  // namespace

void mnsWriteMacroMetaData() {
  MnsMetaWriteState& s = mnsWriteState();
  if (!s.pending) return;
  const QString newName = s.ours.lastMacro;
  XLOGF_I("Save to macro meta data started, newMacroName: {}, currentMacroCount: {}", newName.toStdString(),
          s.ours.rows.size());
  if (!mnsLockMetaData(kLockWaitMs)) {
    XLOGF_W("{}: the metadata file is locked by another instance, the write is retried", __func__);
    // Shown as not saved yet: the change waits, and the user knows it does.
    if (!std::exchange(s.waitShown, true))
      mnsCallQml("fShowMacroErrorToast", {QCoreApplication::translate("mns", "Your macro changes are not saved yet: "
                                                                             "another instance is using the macro list. They are saved once it can be.")});
    mnsScheduleRetry();
    return;
  }
  if (!mnsSharedFileInFolder(mnsMetaDataPath(), __func__)) {
    // Waiting does not mend a refused file: the changes stay pending for the next save to try again.
    mnsUnlockMetaData();
    return;
  }
  std::shared_ptr<MnsMacroViewModel> model = s.model.lock();
  const int64_t baseRevision = model && model->metaBase() ? model->metaBase()->revision : 0;
  QByteArray bytes;
  const bool exists = mnsReadMetaDataFile(bytes);
  MnsMetaDocument theirs;
  std::vector<std::unique_ptr<MnsMacroInfo>> unused;
  bool hasOrganization = false;
  bool readable = false;
  if (exists) {
    readable = mnsParseMetaData(bytes, theirs, unused, hasOrganization) == 0;
    if (!readable || s.copyAside) utlKeepUnusableFile(mnsMetaDataPath(), __func__);
  }
  mnsKeepOwnFileRemovals(readable ? &theirs : nullptr);
  s.copyAside = false;
  MnsMetaDocument written;
  bool merged = false;
  if (readable && (theirs.revision != baseRevision || s.carried)) {
    written = mnsMergeMetaDocuments(theirs, s.ours, mnsRemovalsStillDue(theirs, s.changes));
    merged = true;
  } else {
    written = s.ours;
  }
  written.revision = std::max(readable ? theirs.revision : 0, baseRevision) + 1;
  const QByteArray writtenBytes = mnsSerializeMetaData(written);
  const bool committed = mnsCommitMetaData(writtenBytes, "mnsWriteMacroMetaData");
  if (committed && !s.filesToRemove.empty()) {
    // The file no longer names them: their events go in the same hold of the lock. A name the file
    // still names (the list kept the row) keeps its events.
    QSet<QString> listed;
    for (const MnsMetaRow& row : written.rows)
      if (!row.isFolder) listed.insert(row.name.toCaseFolded());
    for (const auto& [removals, remove] : std::exchange(s.filesToRemove, {})) {
      QStringList gone;
      for (const MnsMetaWriteState::FileRemoval& r : removals)
        if (!listed.contains(r.name.toCaseFolded())) gone.append(r.name);
      remove(gone);
    }
  }
  mnsUnlockMetaData();
  XLOGF_I("Save to macro meta data completed, newMacroName: {}, currentMacroCount: {}", newName.toStdString(),
          written.rows.size());
  if (!committed) {
    // A full disk is not mended in half a second: the file is tried again less often.
    mnsScheduleRetry(kFailedWriteRetryMs);
    return;
  }
  s.pending = false;
  s.changes = {};
  s.carried = false;
  mnsCtx().nextMacroId = std::max(mnsCtx().nextMacroId.load(), written.nextMacroId);
  MnsContext& ctx = mnsCtx();
  mnsPostMacroChangedNotice();
  const bool rebuildAsked = std::exchange(s.rebuildAfterWrite, false);
  if ((merged || rebuildAsked) && !mnsListShows(model, written)) {
    // Another instance wrote meanwhile: the list becomes what was written, at once, so that the next
    // change is measured against it and not against the older file. It is rebuilt from the bytes
    // written, not from the file read again: the file may have changed once more, and a read that
    // failed would leave the list measured against a document older than its own rows.
    mnsRebuildMacroList(nullptr, &writtenBytes);
  } else if (model && model == ctx.macroViewModel) {
    // The list shows what was written (nothing another instance wrote changed its rows): it is not
    // made again, which would drop what the user is doing in it (a name being edited, a click). It is
    // as current as a rebuild would make it.
    if (merged || rebuildAsked) {
      {
        std::lock_guard<std::mutex> lock(ctx.mutex);
        ctx.isMetaDataDirty = false;
      }
      ctx.cond.notify_all();
    }
    model->setMetaBase(std::make_shared<MnsMetaDocument>(std::move(written)));
  }
}

void mnsSaveMacroMetaDataOnAllMacrosTab() {
  // The document is taken now and always in tree order, whichever tab shows.
  mnsSaveToMacroMetaData(nullptr);
}

namespace {

// The tab is saved again later: the lock was busy, or the write failed (the user was told).
void mnsRetryTabIndex(int delayMs) {
  static bool retryScheduled = false;
  if (retryScheduled || !QCoreApplication::instance()) return;
  retryScheduled = true;
  QTimer::singleShot(delayMs, QCoreApplication::instance(), [] {
    retryScheduled = false;
    mnsSaveTabIndex();
  });
}

}  // namespace

void mnsSaveTabIndex() {
  std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel;
  if (!model) return;
  if (!mnsLockMetaData(kLockWaitMs)) {
    XLOGF_W("{}: the metadata file is locked by another instance, the tab is saved later", __func__);
    mnsRetryTabIndex(kRetryMs);
    return;
  }
  QByteArray bytes;
  if (!mnsReadMetaDataFile(bytes)) {
    mnsUnlockMetaData();
    return;
  }
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (!document.isObject()) {
    // Not ours to rewrite: the next full write copies it aside and replaces it.
    XLOGF_W("{}: the metadata file holds no object, left as it is", __func__);
    mnsUnlockMetaData();
    return;
  }
  QJsonObject object = document.object();
  object.insert(QStringLiteral("TabIndex"), model->pTabIndex());
  const int64_t revision = static_cast<int64_t>(object.value(QLatin1String("Revision")).toDouble());
  object.insert(QStringLiteral("Revision"), static_cast<double>(revision + 1));
  const bool committed = mnsCommitMetaData(QJsonDocument(object).toJson(QJsonDocument::Indented), __func__);
  mnsUnlockMetaData();
  if (!committed) mnsRetryTabIndex(kFailedWriteRetryMs);
  if (committed && model->metaBase() && model->metaBase()->revision == revision) {
    auto base = std::make_shared<MnsMetaDocument>(*model->metaBase());
    base->revision = revision + 1;
    base->tabIndex = model->pTabIndex();
    model->setMetaBase(std::move(base));
  }
  cldSendMacroManagerStats("macro_folder", mnsFolderNamesOfMacroRows(*model).join(',').toStdString());
}

// ---- Change notice and rebuild

void mnsOnMetaDataModified(std::shared_ptr<MnsMacroInfo> playedMacro) {
  XLOGF_I("{}", __func__);
  MnsContext& ctx = mnsCtx();
  ctx.isMetaDataDirty = true;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    const uint32_t state = ctx.macroState.load();
    if (state == kMnsPlaying || state == kMnsPlayingPaused) {
      XLOGF_I("{} returned", __func__);
      return;
    }
  }
  confReload();
  // Notices that come while a rebuild waits to run are served by it: it reads the file as it is then.
  static std::atomic<bool> rebuildQueued{false};
  if (!playedMacro && rebuildQueued.exchange(true)) return;
  mnsPostToMain([playedMacro] {
    if (!playedMacro) rebuildQueued = false;
    mnsRepopulateMacroMetadata(playedMacro);
  });
}

void mnsRepopulateMacroMetadata(std::shared_ptr<MnsMacroInfo> playedMacro) {
  if (MnsMetaWriteState& s = mnsWriteState(); s.pending) {
    // The waiting write merges into the newer file and rebuilds the list from what it wrote.
    s.rebuildAfterWrite = true;
    if (playedMacro) mnsSaveMacroMetaDataOnAllMacrosTab();
    return;
  }
  mnsRebuildMacroList(std::move(playedMacro), nullptr);
}

namespace {

void mnsRebuildMacroList(std::shared_ptr<MnsMacroInfo> playedMacro, const QByteArray* written) {
  MnsContext& ctx = mnsCtx();
  std::shared_ptr<MnsMacroViewModel> backup = ctx.macroViewModel;
  XLOGF_I("Repopulating of macro metadata from file started, currentMacroCount: {}", backup ? backup->rowCount() : 0);
  // The list a window shows is refilled in place: the window stays as the user left it.
  auto fresh = std::make_shared<MnsMacroViewModel>();
  ctx.macroViewModel = fresh;  // what the fill saves, when it rebuilds the tree, is the fresh list
  const bool filled = fresh->populate(written);
  ctx.macroViewModel = backup || !filled ? backup : fresh;
  if (!filled) {
    XLOGF_E("Repopulating from model backup, backupMacroCount: {}", backup ? backup->rowCount() : 0);
  } else if (backup) {
    backup->adopt(*fresh);
  }
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ctx.isMetaDataDirty = false;
  }
  mnsPublishModels();
  ctx.cond.notify_all();
  if (playedMacro) mnsSaveMacroMetaDataOnAllMacrosTab();
  XLOGF_I("Repopulating of macro metadata from file finished, currentMacroCount: {}",
          ctx.macroViewModel ? ctx.macroViewModel->rowCount() : 0);
}

}  // namespace

namespace {

// Whether the name of a file "<base>.json" in the macro folder names another file of the folder rather
// than a macro's: the list and the activity log, a schedule file, a copy set aside
// ("MetaData.json.bad-1.json") and any "<file>.json.json".
bool mnsNamesAnotherFolderFile(const QString& base) {
  return mnsIsReservedMacroName(base) || base.contains(QLatin1String(".json"), Qt::CaseInsensitive);
}

// Whether bytes are an event file as this program writes it: an object of its "Events" (and the schema
// number older versions wrote), each element an event the reader takes. A file of another program that
// happens to have an "Events" array is none.
bool mnsIsOwnEventFile(const QByteArray& bytes) {
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  if (!document.isObject()) return false;
  const QJsonObject object = document.object();
  if (!object.value(QLatin1String("Events")).isArray()) return false;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() != QLatin1String("Events") && !(it.key() == QLatin1String("MacroSchemaVersion") && it.value().isDouble()))
      return false;
  for (const QJsonValue& element : object.value(QLatin1String("Events")).toArray())
    if (!element.isObject() || !mnsConvertJsonObjToEvent(element.toObject())) return false;
  return true;
}

// The macro's event file when it is one of this program's (read as every file of the folder is, a link
// not followed): its time of change, else nothing.
std::optional<QDateTime> mnsOwnEventFileTime(const QString& name) {
  const std::string path = mnsMacroFilePath(name.toStdString());
  if (path.empty()) return std::nullopt;
  QByteArray bytes;
  if (mnsReadFolderFile(path, kMnsMaxEventFileBytes, bytes, "mnsRebuildListFromEventFiles", false) != 0 ||
      !mnsIsOwnEventFile(bytes))
    return std::nullopt;
  return QFileInfo(QString::fromStdString(xfileSysPath(path))).lastModified();
}

// Appends rows for the named macros (default settings, oldest first) and writes the list.
void mnsListAgain(MnsMacroViewModel& model, std::vector<std::pair<QDateTime, QString>> found) {
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [modified, name] : found) {
    auto record = std::make_shared<MnsMacroInfo>();
    record->name = name;
    record->id = -1;
    record->creationTime = MnsCreationTime(modified);
    model.insertMacro(std::move(record), -1);
  }
  mnsSaveToMacroMetaData(nullptr);
}

// The list could not be read: every event file of the macro folder becomes a row again (with the
// default settings, oldest first), so that the user's macros are not hidden for good behind a list
// that holds only what is made from now on. The list is written at once (the unreadable file set
// aside first) and the user told. Files the folder holds for other uses, and files of other programs,
// are left out.
void mnsRebuildListFromEventFiles(MnsMacroViewModel& model) {
  const QDir folder(QString::fromStdString(xfileSysPath(mnsMacroFolder())));
  std::vector<std::pair<QDateTime, QString>> found;
  for (const QString& file : folder.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::System, QDir::Name)) {
    const QString name = file.left(file.size() - 5);
    if (mnsNamesAnotherFolderFile(name)) continue;
    if (const std::optional<QDateTime> modified = mnsOwnEventFileTime(name)) found.emplace_back(*modified, name);
  }
  if (found.empty()) return;
  const int count = static_cast<int>(found.size());
  XLOGF_W("{}: the macro list cannot be read; {} macros are listed again from their files", __func__, count);
  mnsListAgain(model, std::move(found));
  // Told once the player's window is up.
  mnsPostToMain([count] {
    mnsCallQml("fShowMacroErrorToast",
               {QCoreApplication::translate("mns", "The macro list could not be read. It was made again from the %n "
                                                   "macros found; their settings are back to the defaults.",
                                            nullptr, count)});
  });
}

// The names whose event files a claim made: a line each, kept until a start finds them in the list. A
// claim's file comes before the list's write that names it, and a player ended between the two would
// leave a macro no list names.
std::string mnsClaimsPath() { return mnsMacroFolder() + "/MetaData.claims"; }

QByteArrayList mnsReadClaims() {
  QByteArray bytes;
  if (mnsReadFolderFile(mnsClaimsPath(), kMnsMaxClaimsBytes, bytes, "mnsClaimMacroName", false) != 0) return {};
  QByteArrayList names = bytes.split('\n');
  names.removeAll(QByteArray());
  return names;
}

// Writes the names of claims not yet seen in the list (under the names' lock); none removes the file.
void mnsWriteClaims(const QByteArrayList& names) {
  if (names.isEmpty()) {
    ::unlink(xfileSysPath(mnsClaimsPath()).c_str());
    return;
  }
  if (!mnsSharedFileInFolder(mnsClaimsPath(), "mnsClaimMacroName")) return;
  if (const int rc = utlSaveFile(mnsClaimsPath(), names.join('\n') + '\n', kMnsMaxClaimsBytes))
    XLOGF_W("{}: the claimed names cannot be noted: err {}", "mnsClaimMacroName", rc);
}

// At the start: a claimed macro that no list names (its player ended before the list was written) is
// listed again. The names stay noted until a start finds them listed, in case this write fails too.
void mnsListClaimedMacros(MnsMacroViewModel& model) {
  if (!QFile::exists(QString::fromStdString(xfileSysPath(mnsClaimsPath())))) return;
  // Not waited for: another instance that holds the names leaves them for the next start.
  constexpr int kStartLockWaitMs = 200;
  if (!mnsLockMetaData(kStartLockWaitMs)) {
    XLOGF_W("{}: another instance holds the macro names; claimed macros are looked for at the next start", __func__);
    return;
  }
  QSet<QString> listed;
  for (const auto& row : model.rows()) listed.insert(row->name.toCaseFolded());
  std::vector<std::pair<QDateTime, QString>> found;
  QByteArrayList still;
  for (const QByteArray& line : mnsReadClaims()) {
    const QString name = QString::fromUtf8(line);
    if (listed.contains(name.toCaseFolded()) || mnsNamesAnotherFolderFile(name)) continue;
    if (const std::optional<QDateTime> modified = mnsOwnEventFileTime(name)) {
      listed.insert(name.toCaseFolded());
      found.emplace_back(*modified, name);
      still.push_back(line);
    }
  }
  mnsWriteClaims(still);
  mnsUnlockMetaData();
  if (found.empty()) return;
  XLOGF_W("{}: {} macros no list named are listed again", __func__, found.size());
  mnsListAgain(model, std::move(found));
}

}  // namespace

const std::vector<MnsFolderFile>& mnsFolderFiles() {
  static const std::vector<MnsFolderFile> files{
      {"macro list", "MetaData.json", kMnsMaxMetaDataBytes},
      {"event file", "<macro>.json", kMnsMaxEventFileBytes},
      {"activity log", "MacroLogs.json", kMnsMaxMacroLogsBytes},
      {"schedules", "<instance>_scheduleMacro.json", kMnsMaxScheduleFileBytes},
      {"claimed names", "MetaData.claims", kMnsMaxClaimsBytes},
  };
  return files;
}

void mnsCreateMacroList() {
  MnsContext& ctx = mnsCtx();
  ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
  const bool existed = QFile::exists(QString::fromStdString(xfileSysPath(mnsMetaDataPath())));
  if (!ctx.macroViewModel->populate() && existed) {
    mnsWriteState().copyAside = true;
    mnsRebuildListFromEventFiles(*ctx.macroViewModel);
  }
  mnsListClaimedMacros(*ctx.macroViewModel);
  mnsPublishModels();
}

// ---- Names

namespace {

// "Base (n)" split into its base and number; false for another form.
bool mnsSplitNumberedName(const std::string& name, std::string& base, long long& number) {
  static const std::regex form(R"(^(.*) \((\d{1,9})\)$)");
  std::smatch m;
  if (!std::regex_match(name, m, form)) return false;
  base = m[1].str();
  number = std::stoll(m[2].str());
  return true;
}

// Names the list, the file and the folder hold, folded.
QSet<QString> mnsTakenNames() {
  QSet<QString> taken;
  MnsContext& ctx = mnsCtx();
  if (mnsOnMainThread() && ctx.macroViewModel)
    for (const auto& row : ctx.macroViewModel->rows()) taken.insert(row->name.toCaseFolded());
  QByteArray bytes;
  if (mnsReadMetaDataFile(bytes)) {
    MnsMetaDocument doc;
    std::vector<std::unique_ptr<MnsMacroInfo>> records;
    bool hasOrganization = false;
    if (mnsParseMetaData(bytes, doc, records, hasOrganization) == 0) {
      for (const MnsMetaRow& row : doc.rows) taken.insert(row.name.toCaseFolded());
      for (const auto& record : records) taken.insert(record->name.toCaseFolded());
    }
  }
  const QDir folder(QString::fromStdString(xfileSysPath(mnsMacroFolder())));
  for (const QString& file : folder.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden | QDir::System))
    taken.insert(file.left(file.size() - 5).toCaseFolded());
  return taken;
}

// Creates the macro's event file holding `events` when no file of that name exists: 0, EEXIST or -1.
int mnsCreateEventFileNoReplace(const std::string& path, const MnsMacro* events) {
  const QByteArray bytes = mnsSerializeMacroEvents(events);
  const int rc = xfileSaveNew(path, bytes.constData(), static_cast<size_t>(bytes.size()), kMnsMaxEventFileBytes);
  if (rc == 0) return 0;
  if (rc == XERR_EXIST) return EEXIST;
  XLOGF_E("{}: cannot create {}: err {}", "mnsClaimMacroName", path, rc);
  return -1;
}

// Moves a file to a name no file has: rename(2) that never replaces, a hard link where the file system
// lacks that, and a copy then delete across file systems. 0, EEXIST, or the errno of the failure.
int mnsMoveFileNoReplace(const std::string& from, const std::string& to) {
  const std::string source = xfileSysPath(from), target = xfileSysPath(to);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    if (::link(source.c_str(), target.c_str()) == 0) {
      ::unlink(source.c_str());
      return 0;
    }
    error = errno;
  }
  if (error != EXDEV) return error;
  QFile in(QString::fromStdString(source));
  if (!in.open(QIODevice::ReadOnly)) return EIO;
  const QByteArray bytes = in.readAll();
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const bool written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
  error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(target.c_str());
    return error ? error : EIO;
  }
  ::unlink(source.c_str());
  return 0;
}

// The claim of a name: a new event file holding `events`, or the file of `renameFrom` moved to it.
int mnsClaimName(const std::string& name, bool isDefaultName, bool isFolder, const MnsMacro* events,
                 const std::string* renameFrom, std::string* claimed) {
  std::string base;
  long long number = 0;
  const bool numbered = isDefaultName && mnsSplitNumberedName(name, base, number);
  if (mnsMacroFilePath(name).empty()) return 4;
  xfileMkdirRecursive(mnsMacroFolder(), 0755);
  if (!mnsLockMetaData(kLockWaitMs)) {
    XLOGF_W("{}: the metadata file is locked by another instance", __func__);
    return kMnsClaimBusy;
  }
  QSet<QString> taken = mnsTakenNames();
  // A macro renamed in other letter case keeps its own name free for itself.
  if (renameFrom) taken.remove(QString::fromStdString(*renameFrom).toCaseFolded());
  int result = 2;
  std::string candidate = name;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (attempt > 0) {
      if (!numbered) break;
      candidate = fmt::format("{} ({})", base, number + attempt);
    }
    if (taken.contains(QString::fromStdString(candidate).toCaseFolded())) continue;
    if (isFolder) {
      result = 0;
      break;
    }
    const std::string path = mnsMacroFilePath(candidate);
    if (path.empty()) {
      result = 4;
      break;
    }
    int rc = 0;
    if (renameFrom) {
      const std::string from = mnsMacroFilePath(*renameFrom);
      rc = from.empty() ? EINVAL : mnsMoveFileNoReplace(from, path);
      if (rc == ENOENT && !QFile::exists(QString::fromStdString(xfileSysPath(from)))) {
        // A macro without a file has no events; its new name gets an empty file of its own.
        XLOGF_W("{}: \"{}\" has no file, the new name starts empty", "mnsClaimMacroName", xlogEscape(*renameFrom));
        rc = mnsCreateEventFileNoReplace(path, nullptr);
      } else if (rc != 0 && rc != EEXIST) {
        XLOG_E("Unable to rename file err: %d", rc);
        rc = -1;
      }
    } else {
      rc = mnsCreateEventFileNoReplace(path, events);
    }
    if (rc == EEXIST) continue;
    result = rc == 0 ? 0 : -1;
    break;
  }
  if (result == 0 && !isFolder) {
    QByteArrayList names = mnsReadClaims();
    names.push_back(QByteArray::fromStdString(candidate));
    mnsWriteClaims(names);
  }
  mnsUnlockMetaData();
  if (result == 0) {
    if (claimed) *claimed = candidate;
    if (numbered && candidate != name) {
      long long used = 0;
      std::string ignored;
      mnsSplitNumberedName(candidate, ignored, used);
      MnsContext& ctx = mnsCtx();
      const int32_t next = static_cast<int32_t>(std::min<long long>(used + 1, INT32_MAX));
      int32_t current = ctx.nextMacroId.load();
      while (current < next && !ctx.nextMacroId.compare_exchange_weak(current, next)) {
      }
    }
  }
  return result;
}

}  // namespace

int mnsClaimMacroName(const std::string& name, bool isDefaultName, bool isFolder, const MnsMacro* events,
                      std::string* claimed) {
  return mnsClaimName(name, isDefaultName, isFolder, events, nullptr, claimed);
}

int mnsClaimMacroNameByMove(const std::string& oldName, const std::string& newName) {
  return mnsClaimName(newName, false, false, nullptr, &oldName, nullptr);
}

int mnsUndoMacroFileMove(const std::string& movedTo, const std::string& oldName) {
  const std::string from = mnsMacroFilePath(movedTo), to = mnsMacroFilePath(oldName);
  if (from.empty() || to.empty()) return EINVAL;
  if (!mnsLockMetaData(kLockWaitMs)) return kMnsClaimBusy;
  const int rc = mnsMoveFileNoReplace(from, to);
  mnsUnlockMetaData();
  return rc;
}

void mnsRemoveEventFilesWithListWrite(const QStringList& names, std::function<void(const QStringList&)> remove) {
  if (names.isEmpty()) return;
  // Each name with the row the list was read with, to tell at the write whether the file is still its.
  const std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel;
  const std::shared_ptr<const MnsMetaDocument> base = model ? model->metaBase() : nullptr;
  std::vector<MnsMetaWriteState::FileRemoval> removals;
  for (const QString& name : names) {
    MnsMetaWriteState::FileRemoval r;
    r.name = name;
    if (const MnsMetaRow* row = base ? mnsMacroRowNamed(*base, name.toCaseFolded()) : nullptr) {
      r.read = true;
      r.id = row->id;
      r.creationTime = row->macro.value(QLatin1String("CreationTime"));
    }
    removals.push_back(std::move(r));
  }
  mnsWriteState().filesToRemove.emplace_back(std::move(removals), std::move(remove));
}

namespace {

using MnsFolderAdded = std::function<void(const std::shared_ptr<MnsMacroInfo>&)>;

// Folders asked for while another instance held the lock: each is made once the lock is free, or at
// the session's end, and until then shown as not saved.
struct MnsWaitingFolders {
  std::deque<MnsFolderAdded> requests;
  bool retryScheduled = false;
};
MnsWaitingFolders& mnsWaitingFolders() {
  static auto* w = new MnsWaitingFolders;
  return *w;
}

// Makes one folder and writes the list in one hold of the lock; false when the lock stays held.
bool mnsTryAddNewFolder(const MnsFolderAdded& added) {
  if (!mnsLockMetaData(kLockWaitMs)) return false;
  const std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel;
  if (!model) {
    mnsUnlockMetaData();
    return true;
  }
  // A folder has no file that would hold its name: the name is free only once it is in the file, so
  // it is chosen and written in one hold of the lock that every instance's names are claimed under.
  int32_t unusedMacroId = mnsCtx().nextMacroId.load();
  auto folder = std::make_shared<MnsMacroInfo>();
  folder->name = QString::fromStdString(mnsUniqueNameAmong(kMnsNewFolderBase, mnsTakenNames(), unusedMacroId));
  folder->id = -1;
  folder->parentFolder = -1;
  folder->isFolder = true;
  folder->isNew = true;
  if (!model->insertMacro(folder, -1)) {
    mnsUnlockMetaData();
    return true;
  }
  if (added) added(folder);
  mnsTakeSaveSnapshot(nullptr);
  mnsWriteMacroMetaData();
  mnsUnlockMetaData();
  return true;
}

void mnsScheduleWaitingFolders() {
  MnsWaitingFolders& w = mnsWaitingFolders();
  if (w.retryScheduled || !QCoreApplication::instance()) return;
  w.retryScheduled = true;
  QTimer::singleShot(kRetryMs, QCoreApplication::instance(), [] {
    mnsWaitingFolders().retryScheduled = false;
    if (mnsAddWaitingFolders() != 0) mnsScheduleWaitingFolders();
  });
}

}  // namespace

int mnsAddWaitingFolders() {
  MnsWaitingFolders& w = mnsWaitingFolders();
  while (!w.requests.empty()) {
    if (!mnsTryAddNewFolder(w.requests.front())) return static_cast<int>(w.requests.size());
    w.requests.pop_front();
  }
  return 0;
}

void mnsAddNewFolder(MnsFolderAdded added) {
  MnsWaitingFolders& w = mnsWaitingFolders();
  // After the folders already waiting, in the order they were asked for.
  if (w.requests.empty() && mnsTryAddNewFolder(added)) return;
  XLOGF_W("{}: the metadata file is locked by another instance, the folder is made once it is free", __func__);
  w.requests.push_back(std::move(added));
  if (w.requests.size() == 1)
    mnsCallQml("fShowMacroErrorToast", {QCoreApplication::translate("mns", "The new folder is not saved yet: another "
                                                                         "instance is using the macro list. It is made once it can be.")});
  mnsScheduleWaitingFolders();
}

// ---- Notices to other instances

namespace {

struct MnsNoticeThread {
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t posted = 0;
  uint64_t sent = 0;
  bool started = false;
};

MnsNoticeThread& mnsNotices() {
  static MnsNoticeThread* n = new MnsNoticeThread;
  return *n;
}

void mnsNoticeLoop() {
  xthrSetName("mns-notices");
  MnsNoticeThread& n = mnsNotices();
  std::unique_lock<std::mutex> lock(n.mutex);
  for (;;) {
    n.cond.wait(lock, [&] { return n.posted != n.sent; });
    const uint64_t upTo = n.posted;  // one pass answers every notice posted so far
    lock.unlock();
    const MnsServices& services = mnsServices();
    // Every instance the monitor lists, whatever its state: one that has just started may still be
    // listed as not running. A send that fails is logged by the sender.
    for (const auto& entry : services.instanceStates()) {
      const std::string& instance = entry.first;
      std::unique_ptr<IpcClient> client = ipcClientCreate(utlGetObjectName("plr_" + instance));
      services.anyMacroChanged(client.get());
    }
    lock.lock();
    n.sent = upTo;
    n.cond.notify_all();
  }
}

}  // namespace

void mnsPostMacroChangedNotice() {
  MnsNoticeThread& n = mnsNotices();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (!n.started) {
    n.started = true;
    std::thread(mnsNoticeLoop).detach();
  }
  ++n.posted;
  n.cond.notify_all();
}

bool mnsWaitPeerNotices(int timeoutMs) {
  MnsNoticeThread& n = mnsNotices();
  std::unique_lock<std::mutex> lock(n.mutex);
  const uint64_t target = n.posted;
  return n.cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return n.sent >= target; });
}
