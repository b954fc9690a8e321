// The macro list: the list model behind the macro manager window and the module's in-memory list of
// macros and folders (rows in tree order, every folder followed by its subtree), the settings value
// exchanged with QML, and the folder index beside the rows. Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QJsonArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mns/mns_macro.h"

struct MnsMetaDocument;

// A macro's settings as QML reads and edits them.
class MnsMacroSettings {
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(int loopType MEMBER loopType)
  Q_PROPERTY(int loopNumber MEMBER loopNumber)
  Q_PROPERTY(int loopTime MEMBER loopTime)
  Q_PROPERTY(int loopInterval MEMBER loopInterval)
  Q_PROPERTY(double acceleration MEMBER acceleration)
  Q_PROPERTY(bool isPlayOnStart MEMBER isPlayOnStart)
  Q_PROPERTY(bool isDoNotShowOnFinish MEMBER isDoNotShowOnFinish)
  Q_PROPERTY(bool isRestartPlayer MEMBER isRestartPlayer)
  Q_PROPERTY(int restartPlayerAfterMinutes MEMBER restartPlayerAfterMinutes)

 public:
  MnsMacroSettings() = default;
  explicit MnsMacroSettings(const MnsMacroInfo& info);
  bool operator==(const MnsMacroSettings& other) const;

  QString name;
  int loopType = 0;
  int loopNumber = 1;
  int loopTime = 0;
  int loopInterval = 0;
  double acceleration = 1.0;
  bool isPlayOnStart = false;
  bool isDoNotShowOnFinish = false;
  bool isRestartPlayer = false;
  int restartPlayerAfterMinutes = 60;
};
Q_DECLARE_METATYPE(MnsMacroSettings)

// Per id: the ids of its children in the order they joined, its current row and its record.
struct MnsOrganizationEntry {
  std::vector<int> children;
  int row = 0;
  std::shared_ptr<MnsMacroInfo> record;
};

class MnsMacroViewModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool isSearchMode READ isSearchMode WRITE setIsSearchMode NOTIFY isSearchModeChanged)
  Q_PROPERTY(bool isAnyMacroPresent READ isAnyMacroPresent WRITE setIsAnyMacroPresent NOTIFY isAnyMacroPresentChanged)
  Q_PROPERTY(int pTabIndex READ pTabIndex WRITE setPTabIndex NOTIFY pTabIndexChanged)
  Q_PROPERTY(bool isAnyRecentMacroPresent READ isAnyRecentMacroPresent WRITE setIsAnyRecentMacroPresent NOTIFY
                 isAnyRecentMacroPresentChanged)

 public:
  enum Role {
    kIsNew = 0,
    kCreationTime,
    kName,
    kShortcut,
    kLoopType,
    kLoopNumber,
    kLoopTime,
    kLoopInterval,
    kAcceleration,
    kIsPlayOnStart,
    kIsDoNotShowOnFinish,
    kIsRestartPlayer,
    kRestartPlayerAfterMinutes,
    kIsMergeMacro,
    kIsDependentMacro,
    kIsFolder,
    kId,
    kParentFolder,
    kFolderOpen,
    kNestingLevel,
    kIsVisible,
    kAnyChild,
    kOddColor,
    kRoleCount
  };

  explicit MnsMacroViewModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  bool isSearchMode() const { return isSearchMode_; }
  void setIsSearchMode(bool value);
  bool isAnyMacroPresent() const { return isAnyMacroPresent_; }
  void setIsAnyMacroPresent(bool value);
  int pTabIndex() const { return tabIndex_; }
  void setPTabIndex(int value);
  bool isAnyRecentMacroPresent() const { return isAnyRecentMacroPresent_; }
  void setIsAnyRecentMacroPresent(bool value);

  Q_INVOKABLE MnsMacroSettings getMacroSettings(int index) const;
  Q_INVOKABLE MnsMacroSettings getMacroSettings(const QString& name) const;
  Q_INVOKABLE MnsMacroSettings copyMacroSettings(const MnsMacroSettings& macroSettings) const;
  Q_INVOKABLE bool compareMacroSettings(const MnsMacroSettings& macroSettings, const QString& name) const;
  Q_INVOKABLE QStringList macrosAvailableForSchedule() const;

  // ---- Folder tree and drag. Row numbers from QML are checked; a bad one changes nothing (W).

  // Opens (true) or closes the folder of the row, then saves; the work runs as a task of the main
  // thread's queue, after the call returns.
  Q_INVOKABLE void collapseFolder(int index, bool value);
  // The rows hidden under the row (for a closed folder, all rows under it; for a visible macro 0).
  Q_INVOKABLE int collpasedRows(int index) const;
  // Moves the dragged row alone into the row it entered (past the rows hidden under that row when
  // moving down).
  Q_INVOKABLE void moveRow(int srcIndex, int destIndex);
  // Ends a drag: brings a folder's subtree behind it, fixes parent, levels, shading and open state and
  // saves. False when a folder drop would nest folders too deep (the folder goes back to `src`).
  Q_INVOKABLE bool dragComplete(int src, int dest, bool expandFolder, bool dragged);

  void openFolder(int id, bool open, bool top);
  void closeFolder(int id, bool top);
  void countHiddenRows(int id, int& count) const;
  // The size of the subtree of `id`, its root included.
  void countSubtree(int id, int& count) const;
  int deepestLevel(int id) const;
  bool validateDrop(int from, int to);

  // ---- Search and tabs

  // Shows the rows whose name holds `text` (any case), flat; an empty text ends the search and puts
  // back the open and visible flags the metadata file holds. Whether any row matched (true when empty).
  Q_INVOKABLE bool searchString(const QString& text);
  // 0 "All macros" (the tree order back), 1 "Recent" (played macros by rank), 2 "Logs".
  Q_INVOKABLE void switchTab(int index, bool updateUi);
  Q_INVOKABLE void switchTab(int index) { switchTab(index, true); }
  void restoreAllMacrosOrder();
  void alternateRowShading();

  // ---- Merge dependencies and removal

  // The macros a merged macro may list: all for -1, else those that do not contain row `index`.
  Q_INVOKABLE QStringList allowedMergeConfigrations(int index);
  bool isMergeCycle(int index, const QString& name);
  void removeDependent(const QString& name);
  // Appends the named macro's events as playback would play them: merge steps flattened with their
  // speeds multiplied along the nesting, the interval between passes and the delay after a step as
  // gaps. Nesting deeper than kMnsMaxMergeDepth and names already being walked are skipped.
  void collectCombinedEvents(const QString& name, uint32_t& offsetMs, double acceleration, MnsEventList& events);
  // The named macro as one plain macro (its record without merge steps, the flattened events); null
  // for a name no macro row carries.
  std::unique_ptr<MnsMacro> buildUnifiedMacro(const QString& name);
  // Removes the named row with its subtree: every merged macro that used a removed macro becomes a
  // plain one first, the removed macros' files and schedules go together, and the list is saved once.
  void removeMacroRow(const std::string& name);
  // Takes the id and its subtree out of the folder index; the removed macros' files and schedules go
  // in one batch at the end. The rows stay for the caller to remove.
  void removeOrganizationItem(int id);

  // Appends the rows the metadata loader read (ids and tree fields as stored; nothing is renumbered).
  void appendLoadedRows(std::vector<std::shared_ptr<MnsMacroInfo>> records);
  // Inserts the record at `row` (-1: the end). A record with id -1 gets 1 + the largest id a row has
  // had (largestId()) and joins its parent folder's children; a record with an id keeps it and joins
  // nothing. False, with the user told, when no id is left for a new row (nothing inserted).
  bool insertMacro(std::shared_ptr<MnsMacroInfo> record, int row = -1);
  // Takes the named row out (the folder index and dependencies stay): its record and former row.
  std::pair<std::shared_ptr<MnsMacroInfo>, int> takeMacro(const std::string& name);
  // The first row whose name equals `name` ignoring case; rowCount() when none does.
  int rowOfMacro(const std::string& name) const;
  void refreshRow(const QString& name);
  QStringList macroNames() const;
  // For every macro inside a folder, in row order, that folder's name.
  QStringList macroFolderNames() const;
  // Fills a model that no view shows yet from the metadata file, or from `written` (the bytes this
  // instance just wrote there); false when the file could not be read.
  bool populate(const QByteArray* written = nullptr);
  // Takes over the rows and indexes of `fresh` (a model just filled from the file) without replacing
  // this model, so that a view showing it keeps its delegates and what the user does in them: rows are
  // matched by id, rows that are gone are removed, new ones inserted and every row announced changed.
  // Only when the kept rows changed their order is the model reset. The tab shown stays.
  void adopt(MnsMacroViewModel& fresh);
  // Gives each row the settings of the record of its exact name (the loader's records).
  void joinRecords(const std::vector<std::unique_ptr<MnsMacroInfo>>& records, const QString& startupMacro);
  void updateRowShading();
  void updateRowNumbers();

  // Enters every row into the folder index: children, nesting levels and row numbers.
  void rebuildOrganization();
  // Keeps the tree order (each row's id and whether its parent is open) before the rows take another
  // order, so that saves keep writing the tree and the order can be put back.
  void saveAllMacrosOrder();
  // Stable sort of the rows by creation time, oldest first (no signals).
  void sortByCreationTime();
  // Enters the record's name as a dependent of every macro its merge steps list.
  void addDependencies(const std::shared_ptr<MnsMacroInfo>& record);
  // A macro's new name in every merge step that runs it (exact names) and in the dependency map.
  void renameMacroReferences(const QString& oldName, const QString& newName);

  const std::vector<std::shared_ptr<MnsMacroInfo>>& rows() const { return rows_; }
  const std::map<int, MnsOrganizationEntry>& folderIndex() const { return folderIndex_; }
  // The tree order saved when the "Recent" tab was entered: position -> {id, every folder above open}.
  const std::map<int, std::pair<int, bool>>& savedOrder() const { return savedOrder_; }
  const std::map<QString, std::set<QString>>& dependencies() const { return dependencies_; }
  // The metadata document this model was filled from or last wrote (its changes are measured
  // against it); null before the first fill.
  const std::shared_ptr<const MnsMetaDocument>& metaBase() const { return metaBase_; }
  void setMetaBase(std::shared_ptr<const MnsMetaDocument> base);
  // The largest id a row of this list or of its base document has had: a removed row's id stays
  // taken.
  int32_t largestId() const { return largestId_; }
  // The metadata file's bytes as last read and their "Organization" array: the end of a search reads
  // the file again and parses it only when it changed since.
  void setFileOrganization(QByteArray bytes, QJsonArray organization) {
    fileBytes_ = std::move(bytes);
    fileOrganization_ = std::move(organization);
  }

 signals:
  void scrollToViewEnd();
  void isSearchModeChanged();
  void isAnyMacroPresentChanged();
  void pTabIndexChanged();
  void isAnyRecentMacroPresentChanged();

 private:
  void announce(int row, int role);
  // The record of an id of the folder index, or null.
  MnsMacroInfo* recordOf(int id) const;
  int rowOfId(int id) const;
  bool isRow(int row) const { return row >= 0 && row < rowCount(); }
  // Whether `id` lies in the subtree of `root` (itself included).
  bool isInSubtree(int id, int root) const;
  // The parent a row at `row` takes from the nearest visible row above it (skipping the rows of the
  // subtree of `self`); `fallback` when there is none.
  int parentFromAbove(int row, int self, int fallback) const;
  void leaveParent(MnsMacroInfo& item);
  void collectCombined(const QString& name, uint32_t& offsetMs, double acceleration, MnsEventList& events, int depth,
                       std::set<QString>& path);
  // Every merged macro that lists `name` becomes a plain macro holding its flattened events.
  void releaseDependents(const QString& name);
  // Releases the removed macro's dependents and clears its names; `removed` gathers it for the batch.
  void forgetRemovedMacro(const QString& name, QStringList& removed);
  void removeOrganizationItem(int id, QStringList& removed);
  // Puts the rows into `order` (a permutation of the rows) with one layout change.
  void applyRowOrder(std::vector<std::shared_ptr<MnsMacroInfo>> order);
  void announceAll(int role);

  std::vector<std::shared_ptr<MnsMacroInfo>> rows_;
  std::map<int, MnsOrganizationEntry> folderIndex_;
  std::map<QString, bool> visited_;
  std::map<int, std::pair<int, bool>> savedOrder_;
  std::map<QString, std::set<QString>> dependencies_;
  std::shared_ptr<const MnsMetaDocument> metaBase_;
  QByteArray fileBytes_;
  QJsonArray fileOrganization_;
  int32_t largestId_ = -1;
  int tabIndex_ = 0;
  bool isSearchMode_ = false;
  bool isAnyMacroPresent_ = false;
  bool isAnyRecentMacroPresent_ = false;
};

// The named macro of the module's list as one plain macro (see buildUnifiedMacro); main thread.
std::unique_ptr<MnsMacro> mnsBuildUnifiedMacro(const QString& name);
