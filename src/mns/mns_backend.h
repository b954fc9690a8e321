// The QML context object "mnsBackend" of the macro windows: every request of the macro manager, settings,
// merge, scheduler, sync and import windows reaches the macro module through it. Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <memory>

#include "mns/mns_history.h"
#include "mns/mns_import.h"
#include "mns/mns_schedule.h"
#include "mns/mns_view_model.h"
#include "utl/utl_save_result.h"

// Results of the name checks; the manager window shows a result other than 0 as the toast of that code.
enum MnsNameCheck : int {
  kMnsNameOk = 0,
  kMnsNameEmpty = 1,
  kMnsNameMacroExists = 2,
  kMnsNameBadMacroChar = 4,
  kMnsNameReserved = 10,
  kMnsNameFolderExists = 13,
  kMnsNameBadFolderChar = 15,
};

class MnsBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(MnsMacroViewModel* pMacroViewModel READ pMacroViewModel CONSTANT)
  Q_PROPERTY(MnsMacroHistoryViewModel* pMacroHistoryViewModel READ pMacroHistoryViewModel CONSTANT)
  Q_PROPERTY(MnsScheduleMacroListModel* pMacroScheduleListModel READ pMacroScheduleListModel CONSTANT)
  Q_PROPERTY(QSortFilterProxyModel* pMacroProxyScheduleListModel READ pMacroProxyScheduleListModel CONSTANT)
  Q_PROPERTY(QObject* pRenameImportMacroModel READ pRenameImportMacroModel CONSTANT)
  Q_PROPERTY(QObject* pValidImportMacroModel READ pValidImportMacroModel CONSTANT)
  Q_PROPERTY(QObject* pInValidImportMacroModel READ pInValidImportMacroModel CONSTANT)
  Q_PROPERTY(QString pSelfInstanceDisplayName READ pSelfInstanceDisplayName WRITE setPSelfInstanceDisplayName NOTIFY
                 selfInstanceDisplayNameChanged)

 public:
  MnsBackend(QObject* parent, std::shared_ptr<MnsMacroViewModel> macroViewModel,
             std::shared_ptr<MnsScheduleMacroListModel> scheduleListModel,
             std::shared_ptr<QSortFilterProxyModel> proxyScheduleListModel);
  ~MnsBackend() override;

  MnsMacroViewModel* pMacroViewModel() const { return macroViewModel_.get(); }
  MnsMacroHistoryViewModel* pMacroHistoryViewModel() const { return historyViewModel_.get(); }
  MnsScheduleMacroListModel* pMacroScheduleListModel() const { return scheduleListModel_.get(); }
  QSortFilterProxyModel* pMacroProxyScheduleListModel() const { return proxyScheduleListModel_.get(); }
  QObject* pRenameImportMacroModel() const { return renameImportModel_.get(); }
  QObject* pValidImportMacroModel() const { return validImportModel_.get(); }
  QObject* pInValidImportMacroModel() const { return invalidImportModel_.get(); }
  QString pSelfInstanceDisplayName() const { return selfInstanceDisplayName_; }
  // Emits the change signal every time, also for the same name.
  void setPSelfInstanceDisplayName(const QString& name);

  // The list rebuilt from the metadata file and the reloaded activity log; a window already open keeps
  // the model it bound to, so both happen behind a closed manager window.
  void setMacroViewModel(std::shared_ptr<MnsMacroViewModel> model);
  void setMacroHistoryViewModel(std::shared_ptr<MnsMacroHistoryViewModel> model);

 signals:
  void selfInstanceDisplayNameChanged();

 public slots:
  QString getNewMacroName();
  bool onOpenMacroManagerWindow();
  void onCloseMacroManagerWindow();
  void onMacroWindowLoaded();
  void onMacroRecordClick();
  void onOpenMacroFolderClick();
  void onMacroPaused(bool isShortcutUsed = false);
  void onMacroStopped();
  void onMacroPlayClick(const QString& macroName);
  void onMacroDeleteClick(const QString& macroName);
  void onMacroUnify(const QString& macroName, bool unifyOnDeletingDependent);
  void onMacroSettingsSave(const MnsMacroSettings& macroSettings, int index);
  // False when the macro keeps its old name (refused, or its list could not be saved: the user is told).
  bool onRenameMacro(const QString& macroName, int index);
  int isMacroNameValid(const QString& macroName, int index);
  void onMacroExport(const QUrl& dest, const QStringList& macros);
  void clearImportMacroModels();
  void setImportMacrosModel(const QList<QUrl>& files);
  void convertAndAddMacro(const QString& filePath, const QString& macroName, bool isNewMacro);
  void importMacros();
  int validateImportMacroName(const QString& macroName);
  int selectedImportMacroCount();
  QObject* getMergeConfigrationListModel(int index);
  void createMergeMacro(const QString& macroName, QObject* model, const MnsMacroSettings& macroSettings);
  void updateMergeConfigrations(int index, QObject* model);
  void resetMergeConfigrations(const QString& macroName);
  void setEditingShortcutMode(bool value);
  QString getShortcutKeyPressed();
  bool validateShortcut(const QString& shortcut);
  void updateMacroShortcut();
  void addNewFolder();
  void syncInstances(const QVariant& instances);
  void onSyncPaused();
  void onSyncStopped();
  QStringList getMacrosListModel();
  void onMacroSchedulerWindowOpen();
  // Whether the shortcut text names one of the player's own combinations (which always run first).
  bool isPlayerShortcut(const QString& shortcut);
  // Writes what is kept unsaved once more; what still cannot be, in the user's words (the close
  // question names it).
  QStringList saveKeptChanges();

 private:
  std::shared_ptr<MnsMacroViewModel> macroViewModel_;
  std::shared_ptr<MnsMacroHistoryViewModel> historyViewModel_;
  std::shared_ptr<MnsScheduleMacroListModel> scheduleListModel_;
  std::shared_ptr<QSortFilterProxyModel> proxyScheduleListModel_;
  MnsImportModels importModels() const;

  std::unique_ptr<MnsImportMacroViewModel> renameImportModel_;
  std::unique_ptr<MnsImportMacroViewModel> validImportModel_;
  std::unique_ptr<MnsImportMacroViewModel> invalidImportModel_;
  uint64_t importGeneration_ = 0;
  QString selfInstanceDisplayName_;
};

// Whether the name is one the macro folder keeps for itself or the system refuses as a file name
// (ignoring case): device names, the metadata file, the activity log and the schedule files.
bool mnsIsReservedMacroName(const QString& name);

// The startup macro is one at most: `record` (now set to play on start) becomes it, the former one loses
// its flag; only "lkv.startup_macro" is committed (a failure is told to the user and returned).
UtlSaveResult mnsMakeStartupMacro(const MnsMacroInfo& record);
// The nine settings fields of a macro's record from the settings (the name is not one of them).
void mnsApplyMacroSettings(MnsMacroInfo& record, const MnsMacroSettings& settings);
// Empties "lkv.startup_macro" when it names this macro (exactly), committing that key alone.
UtlSaveResult mnsClearStartupMacroIfNamed(const std::string& macroName);

// Makes the backend (mnsInit) and publishes it as "mnsBackend" when a QML engine runs.
MnsBackend* mnsCreateBackend(QObject* parent);
