// The macro list: the list model behind the macro manager window and the module's in-memory list of
// macros and folders (rows in tree order, every folder followed by its subtree), the settings value
// exchanged with QML, and the folder index beside the rows. Main thread only.
#pragma once

#include <QAbstractListModel>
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

  // Appends the rows the metadata loader read (ids and tree fields as stored; nothing is renumbered).
  void appendLoadedRows(std::vector<std::shared_ptr<MnsMacroInfo>> records);
  // Inserts the record at `row` (-1: the end). A record with id -1 gets 1 + the largest id of the rows
  // and joins its parent folder's children; a record with an id keeps it and joins nothing.
  void insertMacro(std::shared_ptr<MnsMacroInfo> record, int row = -1);
  // Takes the named row out (the folder index and dependencies stay): its record and former row.
  std::pair<std::shared_ptr<MnsMacroInfo>, int> takeMacro(const std::string& name);
  // The first row whose name equals `name` ignoring case; rowCount() when none does.
  int rowOfMacro(const std::string& name) const;
  void refreshRow(const QString& name);
  QStringList macroNames() const;
  // For every macro inside a folder, in row order, that folder's name.
  QStringList macroFolderNames() const;
  // Fills a model that no view shows yet from the metadata file; false when the file could not be read.
  bool populate();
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
  // The tree order saved when the "Recent" tab was entered: position -> {id, parent open}.
  const std::map<int, std::pair<int, bool>>& savedOrder() const { return savedOrder_; }
  const std::map<QString, std::set<QString>>& dependencies() const { return dependencies_; }
  // The metadata document this model was filled from or last wrote (its changes are measured
  // against it); null before the first fill.
  const std::shared_ptr<const MnsMetaDocument>& metaBase() const { return metaBase_; }
  void setMetaBase(std::shared_ptr<const MnsMetaDocument> base) { metaBase_ = std::move(base); }

 signals:
  void scrollToViewEnd();
  void isSearchModeChanged();
  void isAnyMacroPresentChanged();
  void pTabIndexChanged();
  void isAnyRecentMacroPresentChanged();

 private:
  void announce(int row, int role);

  std::vector<std::shared_ptr<MnsMacroInfo>> rows_;
  std::map<int, MnsOrganizationEntry> folderIndex_;
  std::map<QString, bool> visited_;
  std::map<int, std::pair<int, bool>> savedOrder_;
  std::map<QString, std::set<QString>> dependencies_;
  std::shared_ptr<const MnsMetaDocument> metaBase_;
  int tabIndex_ = 0;
  bool isSearchMode_ = false;
  bool isAnyMacroPresent_ = false;
  bool isAnyRecentMacroPresent_ = false;
};
