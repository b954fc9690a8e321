// The macro list model: rows and roles, settings for QML, single-row insertion and removal, the fill
// from the metadata file, row numbers and shading, the folder index and the merge dependencies.
#include "mns/mns_view_model.h"

#include <QCoreApplication>
#include <QStringListModel>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "conf/conf.h"
#include "mns/mns_context.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "xpl/xpl.h"

// Keeps the macros and folders as one flat vector of shared records and serves them to QML by row
// and role. Two maps stand beside the rows: the folder index finds a record, its children and its
// row by id, and the dependency map finds by name which merged macros run a macro. A first fill
// goes through populate, which loads the rows and then joins the settings to them by name; adopt
// carries such a filled model into one that a view already shows. Shading and nesting levels are
// worked out in one pass, so they need each folder to stand before its rows.
static constexpr int kLogTag = XLOG_TAG_MNS;

// A snapshot: later changes to the record do not reach the settings, nor the other way round.
MnsMacroSettings::MnsMacroSettings(const MnsMacroInfo& info)
    : name(info.name),
      loopType(info.loopType),
      loopNumber(info.loopNumber),
      loopTime(info.loopTime),
      loopInterval(info.loopInterval),
      acceleration(info.acceleration),
      isPlayOnStart(info.isPlayOnStart),
      isDoNotShowOnFinish(info.isDoNotShowOnFinish),
      isRestartPlayer(info.isRestartPlayer),
      restartPlayerAfterMinutes(info.restartPlayerAfterMinutes) {}

// Every field must match exactly: the name with its case, and the acceleration as a plain double
// comparison without tolerance.
bool MnsMacroSettings::operator==(const MnsMacroSettings& o) const {
  return name == o.name && loopType == o.loopType && loopNumber == o.loopNumber && loopTime == o.loopTime &&
         loopInterval == o.loopInterval && acceleration == o.acceleration && isPlayOnStart == o.isPlayOnStart &&
         isDoNotShowOnFinish == o.isDoNotShowOnFinish && isRestartPlayer == o.isRestartPlayer &&
         restartPlayerAfterMinutes == o.restartPlayerAfterMinutes;
}

MnsMacroViewModel::MnsMacroViewModel(QObject* parent) : QAbstractListModel(parent) {}

// ---- Rows and roles

int MnsMacroViewModel::rowCount(const QModelIndex& parent) const {
  // A valid parent has no rows because the model is a flat list to Qt. The tree shows only through
  // roles such as the nesting level and the parent folder.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MnsMacroViewModel::data(const QModelIndex& index, int role) const {
  // The role is checked too, so Qt's own roles from kRoleCount up get an empty value before the
  // record is touched.
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || role < 0 || role >= kRoleCount) return {};
  const MnsMacroInfo& r = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kIsNew: return r.isNew;
    case kCreationTime:
      return r.creationTime.isValid() ? r.creationTime.toString(QStringLiteral("d MMMM yyyy, hh:mm:ss ap")) : QString();
    case kName: return r.name;
    case kShortcut: return r.shortcut.text();
    case kLoopType: return static_cast<int>(r.loopType);
    case kLoopNumber: return r.loopNumber;
    case kLoopTime: return r.loopTime;
    case kLoopInterval: return r.loopInterval;
    case kAcceleration: return r.acceleration;
    case kIsPlayOnStart: return r.isPlayOnStart;
    case kIsDoNotShowOnFinish: return r.isDoNotShowOnFinish;
    case kIsRestartPlayer: return r.isRestartPlayer;
    case kRestartPlayerAfterMinutes: return r.restartPlayerAfterMinutes;
    case kIsMergeMacro: return !r.mergeConfigurations.empty();
    // The map is keyed by the macro that is run and holds the names of those that run it. Renames
    // and removals can leave a key with an empty set, so finding the key is not enough to answer
    // yes.
    case kIsDependentMacro: {
      const auto it = dependencies_.find(r.name);
      if (it == dependencies_.end()) return 0;
      return !it->second.empty();
    }
    case kIsFolder: return r.isFolder;
    case kId: return r.id;
    case kParentFolder: return r.parentFolder;
    case kFolderOpen: return r.folderOpen;
    case kNestingLevel: return r.nestingLevel;
    case kIsVisible: return r.isVisible;
    case kAnyChild: return r.anyChild;
    case kOddColor: return r.oddColor;
    default: return {};
  }
}

// Writes the one field and announces it, nothing more. A new name does not reach the dependency
// map or the merge steps (renameMacroReferences does that), and a new parent or folder flag does
// not reach the folder index.
bool MnsMacroViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return false;
  MnsMacroInfo& r = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kIsNew: r.isNew = value.toBool(); break;
    case kName: r.name = value.toString(); break;
    case kShortcut: r.shortcut = value.toString(); break;
    case kLoopType: r.loopType = static_cast<MnsLoopType>(value.toInt()); break;
    case kLoopNumber: r.loopNumber = value.toInt(); break;
    case kLoopTime: r.loopTime = value.toInt(); break;
    case kLoopInterval: r.loopInterval = value.toInt(); break;
    case kAcceleration: r.acceleration = value.toDouble(); break;
    case kIsPlayOnStart: r.isPlayOnStart = value.toBool(); break;
    case kIsDoNotShowOnFinish: r.isDoNotShowOnFinish = value.toBool(); break;
    case kIsRestartPlayer: r.isRestartPlayer = value.toBool(); break;
    case kRestartPlayerAfterMinutes: r.restartPlayerAfterMinutes = value.toInt(); break;
    case kIsFolder: r.isFolder = value.toBool(); break;
    case kId: r.id = value.toInt(); break;
    case kParentFolder: r.parentFolder = value.toInt(); break;
    case kFolderOpen: r.folderOpen = value.toBool(); break;
    case kNestingLevel: r.nestingLevel = value.toInt(); break;
    case kIsVisible: r.isVisible = value.toBool(); break;
    case kAnyChild: r.anyChild = value.toBool(); break;
    case kOddColor: r.oddColor = value.toBool(); break;
    default: break;  // computed roles store nothing
  }
  // Reached for roles that store nothing as well: these are announced and reported as done, with
  // the record unchanged.
  emit dataChanged(index, index, {role});
  return true;
}

// These strings are what QML delegates bind to. A new role needs its place in the enum before
// kRoleCount, a case in data and an entry here.
QHash<int, QByteArray> MnsMacroViewModel::roleNames() const {
  static const QHash<int, QByteArray> names{{kIsNew, "isNew"},
                                            {kCreationTime, "creationTime"},
                                            {kName, "name"},
                                            {kShortcut, "shortcut"},
                                            {kLoopType, "loopType"},
                                            {kLoopNumber, "loopNumber"},
                                            {kLoopTime, "loopTime"},
                                            {kLoopInterval, "loopInterval"},
                                            {kAcceleration, "acceleration"},
                                            {kIsPlayOnStart, "isPlayOnStart"},
                                            {kIsDoNotShowOnFinish, "isDoNotShowOnFinish"},
                                            {kIsRestartPlayer, "isRestartPlayer"},
                                            {kRestartPlayerAfterMinutes, "restartPlayerAfterMinutes"},
                                            {kIsMergeMacro, "isMergeMacro"},
                                            {kIsDependentMacro, "isDependentMacro"},
                                            {kIsFolder, "isFolder"},
                                            {kId, "id"},
                                            {kParentFolder, "parentFolder"},
                                            {kFolderOpen, "folderOpen"},
                                            {kNestingLevel, "nestingLevel"},
                                            {kIsVisible, "isVisible"},
                                            {kAnyChild, "anyChild"},
                                            {kOddColor, "oddColor"}};
  return names;
}

// Announces one role of one row, so delegates re-read just that value. The row must exist, as
// nothing is checked here.
void MnsMacroViewModel::announce(int row, int role) {
  const QModelIndex i = index(row);
  emit dataChanged(i, i, {role});
}

// ---- Properties

void MnsMacroViewModel::setIsSearchMode(bool value) {
  // Returning on an equal value keeps a QML binding that writes the property back from setting off
  // another round of signals. The setters below do the same.
  if (isSearchMode_ == value) return;
  isSearchMode_ = value;
  emit isSearchModeChanged();
}
void MnsMacroViewModel::setIsAnyMacroPresent(bool value) {
  if (isAnyMacroPresent_ == value) return;
  isAnyMacroPresent_ = value;
  emit isAnyMacroPresentChanged();
}
// Stores and announces the number only; the rows keep their order and visibility here.
void MnsMacroViewModel::setPTabIndex(int value) {
  if (tabIndex_ == value) return;
  tabIndex_ = value;
  emit pTabIndexChanged();
}
void MnsMacroViewModel::setIsAnyRecentMacroPresent(bool value) {
  if (isAnyRecentMacroPresent_ == value) return;
  isAnyRecentMacroPresent_ = value;
  emit isAnyRecentMacroPresentChanged();
}

// ---- Settings for QML

MnsMacroSettings MnsMacroViewModel::getMacroSettings(int index) const {
  // A row out of range gives the default settings: an empty name, loop number 1, acceleration 1.0
  // and 60 minutes.
  if (index < 0 || index >= rowCount()) return {};
  return MnsMacroSettings(*rows_[static_cast<size_t>(index)]);
}

// For an unknown name rowOfMacro returns rowCount(), which the overload above takes as out of
// range, so the caller gets the defaults and no error.
MnsMacroSettings MnsMacroViewModel::getMacroSettings(const QString& name) const {
  return getMacroSettings(rowOfMacro(name.toStdString()));
}

MnsMacroSettings MnsMacroViewModel::copyMacroSettings(const MnsMacroSettings& macroSettings) const {
  return macroSettings;
}

// The row is found ignoring case but the names are then compared with case: settings named "farm"
// find the row "Farm" and still count as different.
bool MnsMacroViewModel::compareMacroSettings(const MnsMacroSettings& macroSettings, const QString& name) const {
  return macroSettings == getMacroSettings(name);
}

QStringList MnsMacroViewModel::macrosAvailableForSchedule() const { return macroNames(); }

QStringList MnsMacroViewModel::macroNames() const {
  QStringList names;
  for (const auto& row : rows_)
    if (!row->isFolder) names.append(row->name);
  return names;
}

// Macros at the top level are skipped, so the result does not line up with macroNames. With macro
// A at the top and B and C in folder F, this gives F, F while macroNames gives A, B, C.
QStringList MnsMacroViewModel::macroFolderNames() const {
  QStringList names;
  for (const auto& row : rows_) {
    if (row->isFolder || row->parentFolder == -1) continue;
    const auto it = folderIndex_.find(row->parentFolder);
    if (it != folderIndex_.end() && it->second.record) names.append(it->second.record->name);
  }
  return names;
}

// ---- Rows by name

int MnsMacroViewModel::rowOfMacro(const std::string& name) const {
  const QString wanted = QString::fromStdString(name);
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]->name.compare(wanted, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  return rowCount();
}

void MnsMacroViewModel::refreshRow(const QString& name) {
  const int row = rowOfMacro(name.toStdString());
  if (row >= rowCount()) return;
  // The empty role list tells views that every role of the row may have changed.
  emit dataChanged(index(row), index(row), {});
}

// The record is moved out of its slot before the slot is erased, so the caller can put the same
// object back with insertMacro. It keeps its id, and so is not entered a second time among its
// parent's children.
std::pair<std::shared_ptr<MnsMacroInfo>, int> MnsMacroViewModel::takeMacro(const std::string& name) {
  const int row = rowOfMacro(name);
  if (row >= rowCount()) return {nullptr, row};
  beginRemoveRows(QModelIndex(), row, row);
  std::shared_ptr<MnsMacroInfo> record = std::move(rows_[static_cast<size_t>(row)]);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
  return {std::move(record), row};
}

bool MnsMacroViewModel::insertMacro(std::shared_ptr<MnsMacroInfo> record, int row) {
  if (!record) return false;
  // Any row outside the list means the end: with 5 rows, both -1 and 9 become 5.
  if (row < 0 || row > rowCount()) row = rowCount();
  // Only a record without an id is given one and joined to its parent. This is done before the
  // insertion is announced, so that running out of ids can still return with the rows untouched.
  if (record->id == -1) {
    std::unordered_set<int32_t> used;
    for (const auto& r : rows_) {
      used.insert(r->id);
      largestId_ = std::max(largestId_, r->id);
    }
    // The free id is sought from the ids in use now and the largest ever seen, which the loop
    // above has just brought up to date.
    const int32_t id = mnsFreeId(used, largestId_);
    if (id < 0) {
      XLOGF_W("{}: \"{}\" not added: the list has used up its row ids ({})", "insertMacro",
              xlogEscape(record->name.toStdString()), kMnsMaxRowId);
      mnsCallQml("fShowMacroErrorToast",
                 {QCoreApplication::translate("mns", "No more macros or folders can be made in this list.")});
      return false;
    }
    record->id = id;
    if (record->parentFolder != -1) {
      // The lookup creates an entry when the parent has none yet; such an entry has no record,
      // hence the check before the flag is set.
      MnsOrganizationEntry& parent = folderIndex_[record->parentFolder];
      parent.children.push_back(record->id);
      if (parent.record) parent.record->anyChild = true;
    }
  }
  beginInsertRows(QModelIndex(), row, row);
  rows_.insert(rows_.begin() + row, record);
  largestId_ = std::max(largestId_, record->id);
  // Only the new row's number is entered. The rows pushed down by it get theirs from
  // updateRowNumbers.
  MnsOrganizationEntry& entry = folderIndex_[record->id];
  entry.record = record;
  entry.row = row;
  if (!record->isFolder) {
    isAnyMacroPresent_ = true;
    emit isAnyMacroPresentChanged();
  }
  addDependencies(record);
  endInsertRows();
  // A new top-level row flips the colour of the top-level rows after it. The shading comes after
  // endInsertRows because it announces changes by row, and the new row has to exist for views by
  // then.
  updateRowShading();
  return true;
}

// ---- Fill

void MnsMacroViewModel::appendLoadedRows(std::vector<std::shared_ptr<MnsMacroInfo>> records) {
  // Without this the announced range would end before it starts: with 4 rows, 3 records give the
  // range 4 to 6, but no records would give 4 to 3.
  if (records.empty()) return;
  const int first = rowCount();
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(records.size()) - 1);
  bool anyMacro = false;
  for (std::shared_ptr<MnsMacroInfo>& record : records) {
    MnsOrganizationEntry& entry = folderIndex_[record->id];
    entry.record = record;
    // Read before the record is appended, so the count is the row it is about to take. The record
    // itself is moved last, once its id and merge steps have been used.
    entry.row = rowCount();
    anyMacro = anyMacro || !record->isFolder;
    largestId_ = std::max(largestId_, record->id);
    addDependencies(record);
    rows_.push_back(std::move(record));
  }
  if (anyMacro) {
    isAnyMacroPresent_ = true;
    emit isAnyMacroPresentChanged();
  }
  endInsertRows();
}

// A null base is accepted and clears the stored one. The largest id is taken before the pointer is
// moved away, and it only ever rises, so ids of removed rows are not handed out again.
void MnsMacroViewModel::setMetaBase(std::shared_ptr<const MnsMetaDocument> base) {
  if (base) largestId_ = std::max(largestId_, base->largestId);
  metaBase_ = std::move(base);
}

bool MnsMacroViewModel::populate(const QByteArray* written) {
  XLOG_I("%s", "populate");
  // Cleared without telling any view, which is why the model must not be shown yet; a shown one is
  // refreshed through adopt.
  rows_.clear();
  folderIndex_.clear();
  dependencies_.clear();
  const QString startupMacro = QString::fromStdString(confGetString("lkv.startup_macro"));
  int result = 0;
  bool rebuilt = false;
  std::vector<std::unique_ptr<MnsMacroInfo>> records = mnsLoadMacroMetadataInto(this, true, &result, &rebuilt, written);
  if (result != 0) {
    XLOGF_E("{} Error in loading macro metadata from file, reloading previous cached data, result: {}", "populate",
            result);
    return false;
  }
  // joinRecords only completes rows that exist already, so it has to follow the loader call, which
  // was given this model to fill.
  joinRecords(records, startupMacro);
  if (rebuilt) mnsSaveToMacroMetaData(nullptr);
  return true;
}

void MnsMacroViewModel::adopt(MnsMacroViewModel& fresh) {
  // Remembered because the index is set to 0 below for a tab that is neither the tree nor Recent;
  // that tab is entered again at the very end, from the tree order.
  const int tab = tabIndex_;
  // The rows stand in the order the tab shows: the Recent tab's, by when each was last played, and the
  // tree's otherwise. The fresh rows are in tree order.
  const bool recent = tab == 1;
  std::vector<std::shared_ptr<MnsMacroInfo>> target = fresh.rows_;
  if (recent) {
    // Rows never played have order -1 and come first here; they are hidden further down. The
    // stable sort keeps rows of equal order as the tree had them.
    std::stable_sort(target.begin(), target.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  } else if (tab != 0) {
    tabIndex_ = 0;
    savedOrder_.clear();
  }
  std::set<int> freshIds;
  for (const auto& row : target) freshIds.insert(row->id);
  // From the last row up, so that erasing one does not shift the rows still to be looked at.
  for (int row = rowCount() - 1; row >= 0; --row) {
    if (freshIds.count(rows_[static_cast<size_t>(row)]->id)) continue;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  // Row by row into the fresh order: a kept row is updated where it stands or moved up to its place, a
  // new one inserted. Nothing resets the view, so what is open on a row (a rename, a question) stays
  // with it.
  for (size_t i = 0; i < target.size(); ++i) {
    // Before each step the rows above this one already match the target. For example, with ids 1,
    // 2, 3 and target 3, 1, 4, row 2 was removed above; then 3 moves to the front, 1 is kept and 4
    // is inserted.
    const int at = static_cast<int>(i);
    if (i < rows_.size() && rows_[i]->id == target[i]->id) {
      // The fresh record replaces the old object without a signal; the change announced for all
      // rows near the end makes views read it.
      rows_[i] = target[i];
      continue;
    }
    size_t from = i + 1;
    while (from < rows_.size() && rows_[from]->id != target[i]->id) ++from;
    if (from < rows_.size()) {
      // The row comes from below its new place, so the destination is never the row itself or the
      // one right after it, which Qt would refuse as a move.
      beginMoveRows(QModelIndex(), static_cast<int>(from), static_cast<int>(from), QModelIndex(), at);
      rows_.erase(rows_.begin() + static_cast<long>(from));
      rows_.insert(rows_.begin() + at, target[i]);
      endMoveRows();
      continue;
    }
    beginInsertRows(QModelIndex(), at, at);
    rows_.insert(rows_.begin() + at, target[i]);
    endInsertRows();
  }
  // The index must be taken over before saveAllMacrosOrder runs below, since that looks up folders
  // in it.
  folderIndex_ = std::move(fresh.folderIndex_);
  visited_ = std::move(fresh.visited_);
  dependencies_ = std::move(fresh.dependencies_);
  metaBase_ = std::move(fresh.metaBase_);
  fileBytes_ = std::move(fresh.fileBytes_);
  fileOrganization_ = std::move(fresh.fileOrganization_);
  largestId_ = std::max(largestId_, fresh.largestId_);
  if (recent) {
    // The tree's order to go back to on the "All macros" tab is the fresh one; the Recent tab shows the
    // played macros alone.
    std::swap(rows_, fresh.rows_);
    // This reads rows_, so the fresh rows, still in tree order, stand in for the duration of the
    // call. No signal is sent between the two swaps, so no view sees them.
    saveAllMacrosOrder();
    std::swap(rows_, fresh.rows_);
    isAnyRecentMacroPresent_ = false;
    for (const auto& r : rows_) {
      r->isVisible = r->order != -1;
      isAnyRecentMacroPresent_ = isAnyRecentMacroPresent_ || r->isVisible;
    }
    emit isAnyRecentMacroPresentChanged();
    // The index taken over numbers the rows as the tree has them, while this tab shows them by
    // order.
    updateRowNumbers();
    alternateRowShading();
  }
  fresh.rows_.clear();
  if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
  setIsAnyMacroPresent(std::any_of(rows_.begin(), rows_.end(), [](const auto& r) { return !r->isFolder; }));
  if (tab != 0 && !recent) switchTab(tab, true);
}

// Matches by exact name, case included. Records that match no row are passed over, and rows that
// match no record keep what they have.
void MnsMacroViewModel::joinRecords(const std::vector<std::unique_ptr<MnsMacroInfo>>& records,
                                    const QString& startupMacro) {
  // Rows by exact name, the last row of a name winning as a backward scan would find it.
  QHash<QString, size_t> rowOf;
  rowOf.reserve(static_cast<int>(rows_.size()));
  for (size_t i = 0; i < rows_.size(); ++i) rowOf.insert(rows_[i]->name, i);
  for (const std::unique_ptr<MnsMacroInfo>& record : records) {
    const auto it = rowOf.constFind(record->name);
    if (it == rowOf.constEnd()) continue;
    MnsMacroInfo& row = *rows_[it.value()];
    row.creationTime = record->creationTime;
    row.shortcut = record->shortcut;
    row.loopType = record->loopType;
    row.loopNumber = record->loopNumber;
    row.loopTime = record->loopTime;
    row.loopInterval = record->loopInterval;
    row.acceleration = record->acceleration;
    row.isDoNotShowOnFinish = record->isDoNotShowOnFinish;
    row.isRestartPlayer = record->isRestartPlayer;
    row.restartPlayerAfterMinutes = record->restartPlayerAfterMinutes;
    row.mergeConfigurations = record->mergeConfigurations;
    // The record's own start flag is not copied: the startup macro from the configuration decides,
    // and it only ever sets the flag.
    if (record->name == startupMacro) row.isPlayOnStart = true;
    addDependencies(rows_[it.value()]);
  }
}

// ---- Row numbers, shading, tree

void MnsMacroViewModel::updateRowShading() {
  bool toggle = true;
  for (size_t i = 0; i < rows_.size(); ++i) {
    MnsMacroInfo& row = *rows_[i];
    if (row.parentFolder == -1) {
      row.oddColor = toggle;
      toggle = !toggle;
    } else {
      const auto it = folderIndex_.find(row.parentFolder);
      if (it != folderIndex_.end() && it->second.record) row.oddColor = it->second.record->oddColor;
    }
    announce(static_cast<int>(i), kOddColor);
  }
}

// To be called after the rows change their order, since the index keeps its own copy of each row's
// number.
void MnsMacroViewModel::updateRowNumbers() {
  for (size_t i = 0; i < rows_.size(); ++i) folderIndex_[rows_[i]->id].row = static_cast<int>(i);
}

// Children are appended and not cleared first, so the index must come in with empty child lists; a
// second run would list each child twice.
void MnsMacroViewModel::rebuildOrganization() {
  // The loader hands over a repaired tree: every parent is an earlier folder row, no loops. A row's
  // level is its parent's plus one, the parent's being known by then: one step a row, however deep the
  // tree (walking each row's chain of parents took the square of the depth).
  std::unordered_map<int, int> levels;
  levels.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) {
    const std::shared_ptr<MnsMacroInfo>& row = rows_[i];
    MnsOrganizationEntry& entry = folderIndex_[row->id];
    entry.record = row;
    int level = 0;
    if (row->parentFolder != -1) {
      MnsOrganizationEntry& parent = folderIndex_[row->parentFolder];
      parent.children.push_back(row->id);
      if (parent.record) parent.record->anyChild = true;
      const auto known = levels.find(row->parentFolder);
      // With folder F at the top, folder G in it and a macro in G, the levels are 0, 1 and 2. A
      // row whose parent has not been passed stays at 0.
      if (known != levels.end()) level = known->second + 1;
    }
    levels[row->id] = level;
    row->nestingLevel = level;
    entry.row = static_cast<int>(i);
  }
  updateRowShading();
}

// Reads the rows as they stand, so it must run before they are sorted for another tab.
void MnsMacroViewModel::saveAllMacrosOrder() {
  savedOrder_.clear();
  // Whether the rows right under a folder are shown: the folder is, and it is open. Parents come
  // before their rows, so each row takes its parent's answer in one step, however deep the tree.
  std::unordered_map<int, bool> shownUnder;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const MnsMacroInfo& row = *rows_[i];
    // Shown again on return when every folder above is open (a row under a closed grandparent stays
    // hidden although its own folder is open).
    bool shown = true;
    if (const auto known = shownUnder.find(row.parentFolder); row.parentFolder != -1 && known != shownUnder.end()) {
      shown = known->second;
    } else {
      // Reached for top-level rows, where the loop does not run and the row is shown, and for rows
      // whose parent has not been passed. A parent missing from the index counts as closed, and
      // the step limit ends the walk should the parents form a loop.
      for (int parent = row.parentFolder, steps = 0; shown && parent != -1 && steps <= rowCount(); ++steps) {
        const auto it = folderIndex_.find(parent);
        shown = it != folderIndex_.end() && it->second.record && it->second.record->folderOpen;
        if (shown) parent = it->second.record->parentFolder;
      }
    }
    // With F open, G closed inside it and a macro in G: F and G are saved as shown, and the macro
    // as hidden because G passes on false.
    if (row.isFolder) shownUnder[row.id] = shown && row.folderOpen;
    savedOrder_[static_cast<int>(i)] = {row.id, shown};
  }
}

// Moves the records only. The row numbers in the folder index and any view are left as they were,
// so both are the caller's to bring up to date.
void MnsMacroViewModel::sortByCreationTime() {
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const auto& a, const auto& b) { return a->creationTime < b->creationTime; });
}

// A merged macro M that runs A and B is entered under A and under B. The names are held in sets,
// so entering the same record again, as a fill can do, changes nothing.
void MnsMacroViewModel::addDependencies(const std::shared_ptr<MnsMacroInfo>& record) {
  for (const std::shared_ptr<MnsMergeConfigration>& merge : record->mergeConfigurations)
    for (const QString& name : merge->macrosToRun->stringList()) dependencies_[name].insert(record->name);
}

// Covers the references only; the renamed row's own name is not set here.
void MnsMacroViewModel::renameMacroReferences(const QString& oldName, const QString& newName) {
  for (const std::shared_ptr<MnsMacroInfo>& row : rows_)
    for (const std::shared_ptr<MnsMergeConfigration>& merge : row->mergeConfigurations) {
      QStringList steps = merge->macrosToRun->stringList();
      bool changed = false;
      for (QString& step : steps)
        if (step == oldName) {
          step = newName;
          changed = true;
        }
      // Written back only on a real change, because setting the list resets the string list model
      // and whatever shows it.
      if (changed) merge->macrosToRun->setStringList(steps);
    }
  // First the macro as a user of others, then as one that is used. With A used by M and M used by
  // X, renaming M to N leaves A used by N and N used by X.
  for (auto& [key, users] : dependencies_)
    if (key != oldName && users.erase(oldName)) users.insert(newName);
  // Merged into the new name's set instead of replacing it, so users already entered under that
  // name are kept.
  if (auto node = dependencies_.extract(oldName)) dependencies_[newName].merge(node.mapped());
}
