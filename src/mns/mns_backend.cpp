// The macro windows' context object: name rules, rename, folders, settings with the one startup macro,
// shortcut checks and the macro folder; the other requests pass on to the module's operations.
#include "mns/mns_backend.h"

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>

#include <cmath>
#include <set>

#include "conf/conf.h"
#include "utl/utl_qfile.h"
#include "utl/utl_save_result.h"
#include "mns/mns_context.h"
#include "mns/mns_shortcuts.h"
#include "mns/mns_sync.h"
#include "mns/mns_merge_model.h"
#include "mns/mns_metadata_file.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr const char* kStartupMacroKey = "lkv.startup_macro";

// Device names the system refuses as file names, the module's own files, and the schedule files.
const QStringList& mnsReservedNames() {
  static const QStringList names{"AUX",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",     "COM7",
                                 "COM8", "COM9", "CON",  "LPT1", "LPT2", "LPT3", "LPT4",     "LPT5",
                                 "LPT6", "LPT7", "LPT8", "LPT9", "PRN",  "NUL",  "MetaData", "MacroLogs"};
  return names;
}

MnsMacroViewModel* mnsList() { return mnsCtx().macroViewModel.get(); }

std::shared_ptr<MnsMacroInfo> mnsRowAt(int index) {
  const MnsMacroViewModel* list = mnsList();
  if (!list || index < 0 || index >= list->rowCount()) return nullptr;
  return list->rows()[static_cast<size_t>(index)];
}

UtlSaveResult mnsCommitStartupKey() {
  const UtlSaveResult result = UtlSaveResult::of(confCommitKeys({kStartupMacroKey}));
  if (!result) {
    XLOGF_E("{} not committed: err {}", kStartupMacroKey, result.error());
    // The choice stays pending in the configuration; the user learns it is not on disk.
    mnsCallQml("fShowMacroErrorToast",
               {QCoreApplication::translate("mns", "The macro to play at start could not be saved. %1")
                    .arg(utlSaveFailureText(result.error()))});
  }
  return result;
}

// Resizes the frameless manager window over the bands of its hit test: the window manager takes the
// drag from the press on.
class MnsManagerResizeFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window || (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseMove))
      return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const double ratio = window->devicePixelRatio();
    const QRect frame = window->geometry();
    const UiWindowRect rect{static_cast<int32_t>(std::lround(frame.left() * ratio)),
                            static_cast<int32_t>(std::lround(frame.top() * ratio)),
                            static_cast<int32_t>(std::lround((frame.right() + 1) * ratio)),
                            static_cast<int32_t>(std::lround((frame.bottom() + 1) * ratio))};
    const auto pointerY = static_cast<int32_t>(std::lround(mouse->screenPos().y() * ratio));
    const std::optional<int> hit = mnsManagerWindowHitTest(rect, pointerY, ratio, mnsCtx().managerResizeBand);
    if (event->type() == QEvent::MouseMove) {
      if (mouse->buttons() == Qt::NoButton) {
        if (hit) window->setCursor(Qt::SizeVerCursor);
        else window->unsetCursor();
      }
      return false;
    }
    if (!hit || mouse->button() != Qt::LeftButton) return false;
    window->startSystemResize(*hit == 12 ? Qt::TopEdge : Qt::BottomEdge);
    return true;
  }
};

}  // namespace

bool mnsIsReservedMacroName(const QString& name) {
  for (const QString& reserved : mnsReservedNames())
    if (name.compare(reserved, Qt::CaseInsensitive) == 0) return true;
  return name.endsWith(QStringLiteral("_scheduleMacro"), Qt::CaseInsensitive);
}

UtlSaveResult mnsMakeStartupMacro(const MnsMacroInfo& record) {
  const std::string name = record.name.toStdString();
  const std::string previous = confGetString(kStartupMacroKey);
  if (!previous.empty() && previous != name)
    if (MnsMacroViewModel* list = mnsList()) {
      const int row = list->rowOfMacro(previous);
      if (row < list->rowCount()) {
        list->rows()[static_cast<size_t>(row)]->isPlayOnStart = false;
        list->refreshRow(QString::fromStdString(previous));
      }
    }
  confSetString(kStartupMacroKey, name);
  return mnsCommitStartupKey();
}

void mnsApplyMacroSettings(MnsMacroInfo& record, const MnsMacroSettings& s) {
  record.loopType = static_cast<MnsLoopType>(std::clamp(s.loopType, 0, 2));
  record.loopNumber = s.loopNumber;
  record.loopTime = s.loopTime;
  record.loopInterval = s.loopInterval;
  record.acceleration = s.acceleration;
  record.isPlayOnStart = s.isPlayOnStart;
  record.isDoNotShowOnFinish = s.isDoNotShowOnFinish;
  record.isRestartPlayer = s.isRestartPlayer;
  record.restartPlayerAfterMinutes = s.restartPlayerAfterMinutes;
}

UtlSaveResult mnsClearStartupMacroIfNamed(const std::string& macroName) {
  if (confGetString(kStartupMacroKey) != macroName) return UtlSaveResult::saved();
  confSetString(kStartupMacroKey, "");
  return mnsCommitStartupKey();
}

namespace {

void mnsTellRenameFailure() {
  mnsCallQml("fShowMacroErrorToast",
             {QCoreApplication::translate("mns", "The macro could not be renamed: the macro list could not be saved. Try again.")});
}

}  // namespace

// How long a rename waits for another instance's hold of the list's lock.
constexpr int kRenameLockWaitMs = 2000;

int mnsRenameMacro(const std::string& newName, int index) {
  const std::shared_ptr<MnsMacroInfo> row = mnsRowAt(index);
  if (!row || row->isFolder) return -1;
  const QString oldName = row->name;
  const std::string oldUtf8 = oldName.toStdString();
  // The rename holds only once the list names the moved file: changes still waiting go first, so that
  // the list's write below tells whether this one is in the file.
  if (mnsIsMetaDataWritePending() && !mnsSaveMacroMetaDataNow()) {
    XLOGF_E("{}: \"{}\" not renamed: the macro list cannot be saved", __func__, xlogEscape(oldUtf8));
    mnsTellRenameFailure();
    return -1;
  }
  // The file moves first: when it cannot, the macro keeps its name everywhere.
  if (const int rc = mnsClaimMacroNameByMove(oldUtf8, newName); rc != 0) {
    XLOGF_E("{}: \"{}\" not renamed to \"{}\": {}", __func__, xlogEscape(oldUtf8), xlogEscape(newName), rc);
    return rc;
  }
  const QString renamed = QString::fromStdString(newName);
  MnsMacroViewModel& list = *mnsList();
  list.renameMacroReferences(oldName, renamed);
  row->name = renamed;
  list.refreshRow(renamed);
  // The list's write and, when it fails, the move's undo in one hold of the lock: no other instance
  // claims either name or writes the list between them (the lock nests on this thread).
  const bool locked = mnsLockMetaData(kRenameLockWaitMs);
  if (!mnsSaveMacroMetaDataNow()) {
    // The list still names the old file: the move is undone, else the macro would lose its events at
    // the next start and its new name stay taken by a file no list names.
    if (const int rc = mnsUndoMacroFileMove(newName, oldUtf8); rc != 0) {
      // The events stay under the new name: so does the row, and the list's write waits to be tried
      // again, so that no row names a file that is not there.
      if (locked) mnsUnlockMetaData();
      XLOGF_E("{}: the events of \"{}\" stay under \"{}\" ({}); the list naming it is written once it can be",
              __func__, xlogEscape(oldUtf8), xlogEscape(newName), rc);
      mnsCallQml("fShowMacroErrorToast",
                 {QCoreApplication::translate("mns", "The macro was renamed, but the macro list is not saved yet. "
                                                     "It is saved once it can be.")});
    } else {
      list.renameMacroReferences(renamed, oldName);
      row->name = oldName;
      list.refreshRow(oldName);
      mnsDropMetaDataWrite();
      if (locked) mnsUnlockMetaData();
      XLOGF_E("{}: \"{}\" not renamed to \"{}\": the macro list could not be saved", __func__, xlogEscape(oldUtf8),
              xlogEscape(newName));
      mnsTellRenameFailure();
      return -1;
    }
  } else if (locked) {
    mnsUnlockMetaData();
  }
  if (confGetString(kStartupMacroKey) == oldUtf8) {
    confSetString(kStartupMacroKey, newName);
    // Told there when it fails; the name stays pending in the configuration for its next commit.
    if (!mnsCommitStartupKey()) XLOGF_W("{}: the macro to play at start keeps its old name on disk", __func__);
  }
  // A schedule file that cannot be written is told and retried there.
  if (const auto& schedules = mnsSchedule().model) schedules->renameScheduleMacros(oldName, renamed);
  return 0;
}

void mnsOpenMacroFolder() {
  const QString folder = QString::fromStdString(xfileSysPath(mnsMacroFolder()));
  QDir().mkdir(folder);
  // The desktop's file manager shows the folder; no program is started with a command line of ours.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::cleanPath(folder))))
    XLOGF_W("{}: no file manager opened {}", __func__, folder.toStdString());
}

// ---- MnsBackend

MnsBackend::MnsBackend(QObject* parent, std::shared_ptr<MnsMacroViewModel> macroViewModel,
                       std::shared_ptr<MnsScheduleMacroListModel> scheduleListModel,
                       std::shared_ptr<QSortFilterProxyModel> proxyScheduleListModel)
    : QObject(parent),
      macroViewModel_(std::move(macroViewModel)),
      scheduleListModel_(std::move(scheduleListModel)),
      proxyScheduleListModel_(std::move(proxyScheduleListModel)),
      selfInstanceDisplayName_(QString::fromStdString(confGetInstanceString("display_name"))) {}

MnsBackend::~MnsBackend() = default;

void MnsBackend::setPSelfInstanceDisplayName(const QString& name) {
  selfInstanceDisplayName_ = name;
  emit selfInstanceDisplayNameChanged();
}

void MnsBackend::setMacroViewModel(std::shared_ptr<MnsMacroViewModel> model) { macroViewModel_ = std::move(model); }

void MnsBackend::setMacroHistoryViewModel(std::shared_ptr<MnsMacroHistoryViewModel> model) {
  historyViewModel_ = std::move(model);
}

QString MnsBackend::getNewMacroName() { return QString::fromStdString(mnsProposeMacroName("Macro")); }

bool MnsBackend::onOpenMacroManagerWindow() { return mnsCanOpenMacroManager(); }

void MnsBackend::onCloseMacroManagerWindow() { mnsSaveTabIndex(); }

void MnsBackend::onMacroWindowLoaded() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->objectName() != QLatin1String("iMacroManagerWindow")) continue;
    mnsCtx().managerResizeBand = static_cast<int32_t>(std::lround(6 * window->devicePixelRatio()));
    if (!window->findChild<MnsManagerResizeFilter*>()) window->installEventFilter(new MnsManagerResizeFilter(window));
  }
  mnsOnMacroWindowLoaded();
}

void MnsBackend::onMacroRecordClick() { mnsStartRecording(); }

void MnsBackend::onOpenMacroFolderClick() { mnsOpenMacroFolder(); }

void MnsBackend::onMacroPaused(bool isShortcutUsed) { mnsTogglePause(isShortcutUsed); }

void MnsBackend::onMacroStopped() { mnsOnMacroStop(); }

void MnsBackend::onMacroPlayClick(const QString& macroName) { mnsPlayMacro(macroName.toStdString(), 0); }

void MnsBackend::onMacroDeleteClick(const QString& macroName) { macroViewModel_->removeMacroRow(macroName.toStdString()); }

void MnsBackend::onMacroUnify(const QString& macroName, bool unifyOnDeletingDependent) {
  const int row = macroViewModel_->rowOfMacro(macroName.toStdString());
  const std::shared_ptr<MnsMacroInfo> record = mnsRowAt(row);
  if (!record || record->isFolder || record->mergeConfigurations.empty()) {
    XLOGF_W("{}: \"{}\" is no merged macro", __func__, xlogEscape(macroName.toStdString()));
    return;
  }
  // The file gets the unfolded events before the macro stops being merged: a failed write keeps it
  // merged, and nothing it played is lost.
  const std::unique_ptr<MnsMacro> unified = mnsBuildUnifiedMacro(macroName);
  if (!unified || !mnsSaveMacroToFile(*unified, macroName.toStdString())) {
    XLOGF_E("{}: \"{}\" could not be written, it stays merged", __func__, xlogEscape(macroName.toStdString()));
    return;
  }
  record->mergeConfigurations.clear();
  macroViewModel_->removeDependent(macroName);
  macroViewModel_->refreshRow(macroName);
  if (unifyOnDeletingDependent) return;
  // Said done only once the list holds it; a failed write has told the user and is retried.
  mnsSaveMacroMetaDataNow();
  if (!mnsIsMetaDataWriteFailing()) mnsCallQml("fShowMacroMessageToast", {QVariant(12)});
}

void MnsBackend::onMacroSettingsSave(const MnsMacroSettings& s, int index) {
  const std::shared_ptr<MnsMacroInfo> row = mnsRowAt(index);
  if (!row || row->isFolder) {
    XLOGF_E("{}: no macro at row {}", __func__, index);
    return;
  }
  mnsApplyMacroSettings(*row, s);
  // Told when it fails; the macro's other settings are saved below all the same.
  const UtlSaveResult startup =
      row->isPlayOnStart ? mnsMakeStartupMacro(*row) : mnsClearStartupMacroIfNamed(row->name.toStdString());
  if (!startup) XLOGF_W("{}: the macro to play at start is not saved", __func__);
  macroViewModel_->refreshRow(row->name);
  mnsSaveMacroMetaDataOnAllMacrosTab();
}

bool MnsBackend::onRenameMacro(const QString& macroName, int index) {
  const std::shared_ptr<MnsMacroInfo> row = mnsRowAt(index);
  if (!row) return false;
  if (row->name == macroName) return true;
  // The window has checked the name; a request from anywhere else is checked all the same.
  if (const int check = isMacroNameValid(macroName, index); check != kMnsNameOk) {
    XLOGF_E("{}: refused name \"{}\": {}", __func__, xlogEscape(macroName.toStdString()), check);
    return false;
  }
  if (!row->isFolder) return mnsRenameMacro(macroName.toStdString(), index) == 0;
  // A folder's name is the list's alone: a failed write is told and retried as every list change.
  macroViewModel_->renameMacroReferences(row->name, macroName);
  row->name = macroName;
  macroViewModel_->refreshRow(macroName);
  mnsSaveToMacroMetaData(nullptr);
  return true;
}

int MnsBackend::isMacroNameValid(const QString& macroName, int index) {
  return mnsCheckMacroName(macroName, index, mnsNamedRows(*macroViewModel_));
}

void MnsBackend::onMacroExport(const QUrl& dest, const QStringList& macros) { mnsExportMacros(dest, macros); }

MnsImportModels MnsBackend::importModels() const {
  return {renameImportModel_.get(), validImportModel_.get(), invalidImportModel_.get()};
}

void MnsBackend::clearImportMacroModels() {
  for (MnsImportMacroViewModel* model : {renameImportModel_.get(), validImportModel_.get(), invalidImportModel_.get()})
    if (model) model->clear();
}

void MnsBackend::setImportMacrosModel(const QList<QUrl>& files) {
  renameImportModel_ = std::make_unique<MnsImportMacroViewModel>();
  validImportModel_ = std::make_unique<MnsImportMacroViewModel>();
  invalidImportModel_ = std::make_unique<MnsImportMacroViewModel>();
  // A listing that ends after a newer import began fills nothing.
  const uint64_t generation = ++importGeneration_;
  mnsStartImportListing(files, [this, generation](MnsImportListing listing) {
    if (generation != importGeneration_) return;
    renameImportModel_->setRows(std::move(listing.rename));
    validImportModel_->setRows(std::move(listing.valid));
    invalidImportModel_->setRows(std::move(listing.invalid));
    mnsCallQml("fImportMacros");
  });
}

void MnsBackend::convertAndAddMacro(const QString& filePath, const QString& macroName, bool isNewMacro) {
  mnsConvertAndAddMacro(filePath, macroName, isNewMacro);
}

void MnsBackend::importMacros() { mnsImportMacros(importModels()); }

int MnsBackend::validateImportMacroName(const QString& macroName) {
  return mnsValidateImportMacroName(macroName, importModels());
}

int MnsBackend::selectedImportMacroCount() { return mnsSelectedImportMacroCount(importModels()); }

QObject* MnsBackend::getMergeConfigrationListModel(int index) { return mnsGetMergeConfigrationListModel(index); }

void MnsBackend::createMergeMacro(const QString& macroName, QObject* model, const MnsMacroSettings& macroSettings) {
  const auto* steps = qobject_cast<MnsMergeConfigrationListModel*>(model);
  if (!steps) {
    XLOGF_E("{}: no list of steps", __func__);
    return;
  }
  int code = 0;
  const std::shared_ptr<MnsMacroInfo> record = mnsCreateMergeMacro(macroName, *steps, macroSettings, &code);
  if (!record) {
    // The merge window has closed: the user learns that the macro is not there (a full disk, a name
    // another instance took meanwhile) and can merge again.
    mnsCallQml("fShowMacroErrorToast",
               {QCoreApplication::translate("mns", "The merged macro could not be saved. Try again.")});
    return;
  }
  if (record->isPlayOnStart && !mnsMakeStartupMacro(*record))
    XLOGF_W("{}: the merged macro is not saved as the one to play at start", __func__);
}

void MnsBackend::updateMergeConfigrations(int index, QObject* model) {
  if (const auto* steps = qobject_cast<MnsMergeConfigrationListModel*>(model))
    mnsUpdateMergeConfigrations(index, *steps);
  else
    XLOGF_E("{}: no list of steps", __func__);
}

void MnsBackend::resetMergeConfigrations(const QString& macroName) { mnsResetMergeConfigrations(macroName); }

void MnsBackend::setEditingShortcutMode(bool value) { mnsSetEditingShortcutMode(value); }
QString MnsBackend::getShortcutKeyPressed() { return QString::fromStdString(mnsGetShortcutKeyPressed()); }

bool MnsBackend::validateShortcut(const QString& shortcut) {
  for (const auto& row : macroViewModel_->rows())
    if (row->shortcut == shortcut) return false;
  return true;
}

QStringList MnsBackend::saveKeptChanges() { return mnsSaveKeptChanges(); }

void MnsBackend::updateMacroShortcut() { mnsSaveMacroMetaDataOnAllMacrosTab(); }

void MnsBackend::addNewFolder() {
  mnsAddNewFolder([](const std::shared_ptr<MnsMacroInfo>&) {
    if (const std::shared_ptr<MnsMacroViewModel>& list = mnsCtx().macroViewModel) emit list->scrollToViewEnd();
  });
}

void MnsBackend::syncInstances(const QVariant& instances) { mnsSyncInstances(instances); }
void MnsBackend::onSyncPaused() { mnsOnSyncPauseResume(); }
void MnsBackend::onSyncStopped() { mnsOnSyncStopped(); }

QStringList MnsBackend::getMacrosListModel() { return macroViewModel_->macroNames(); }

void MnsBackend::onMacroSchedulerWindowOpen() { mnsSendScheduleMacroStats("schedulemacro_open", nullptr); }

bool MnsBackend::isPlayerShortcut(const QString& shortcut) { return mnsIsPlayerCombination(shortcut); }

void mnsPublishModels() {
  MnsContext& ctx = mnsCtx();
  if (!ctx.backend) return;
  ctx.backend->setMacroViewModel(ctx.macroViewModel);
  ctx.backend->setMacroHistoryViewModel(ctx.historyViewModel);
}

MnsBackend* mnsCreateBackend(QObject* parent) {
  MnsContext& ctx = mnsCtx();
  if (!ctx.backend) {
    ctx.backend = new MnsBackend(parent, ctx.macroViewModel, mnsSchedule().model, mnsSchedule().proxy);
    mnsPublishModels();
  }
  if (uiGetQmlEngine()) uiSetContextProperty(QStringLiteral("mnsBackend"), ctx.backend);
  return ctx.backend;
}
