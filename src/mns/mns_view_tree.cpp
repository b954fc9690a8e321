// The macro list's folder tree and drag, its search and tabs, the merge dependencies between macros,
// the flattening of a merged macro into one event list and the removal of rows with their subtree.
// Main thread only, like the rest of the model.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringListModel>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mns/mns_backend.h"
#include "mns/mns_context.h"
#include "mns/mns_json.h"
#include "mns/mns_metadata.h"
#include "mns/mns_playback.h"
#include "mns/mns_view_model.h"
#include "xpl/xpl.h"

// Keeps two structures in step: rows_, the flat list the view shows, and folderIndex_, which finds
// a record, its children and its cached row by id. In tree order a folder's rows stand right below
// it, so moving or removing a folder handles one contiguous block. A drag runs moveRow for the
// item's row alone, then dragComplete brings a folder's rows after it and settles parent, levels
// and visibility. Tab 1 sorts rows_ by order and tab 0 puts savedOrder_ back, so a removal
// switches to tab 0 first. Removal also turns merged macros that ran the removed one into plain
// ones, which needs its row and file still in place.
static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// Folders stand at nesting levels 0 to this after a folder is dragged.
constexpr int kMaxFolderLevel = 2;

// Negative seconds count as 0, and the sum stops at the int32_t maximum instead of wrapping. The
// widening to 64 bits comes before the multiplication, which would overflow 32 bits from 2147484
// seconds on. 1500 ms plus 2 s gives 3500.
uint32_t mnsAddSeconds(uint32_t offsetMs, int32_t seconds) {
  const int64_t sum = static_cast<int64_t>(offsetMs) + static_cast<int64_t>(std::max(seconds, 0)) * 1000;
  return static_cast<uint32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- Folder index helpers

MnsMacroInfo* MnsMacroViewModel::recordOf(int id) const {
  // The pointer is borrowed from the index entry, so it must not be used after that entry is
  // erased unless something else holds the record.
  const auto it = folderIndex_.find(id);
  return it == folderIndex_.end() ? nullptr : it->second.record.get();
}

int MnsMacroViewModel::rowOfId(int id) const {
  const auto it = folderIndex_.find(id);
  // The cached row is believed only if the row there still carries this id. After rows_ changes,
  // updateRowNumbers has to run before this lookup is of use again.
  if (it == folderIndex_.end() || !isRow(it->second.row) || rows_[static_cast<size_t>(it->second.row)]->id != id)
    return -1;
  return it->second.row;
}

// Climbs the parent chain from id, so a row counts as part of its own subtree. An id of -1, the
// top level, is in no subtree.
bool MnsMacroViewModel::isInSubtree(int id, int root) const {
  // Bounded by the row count, so a damaged parent chain cannot loop.
  for (int step = 0; id != -1 && step <= rowCount(); ++step) {
    if (id == root) return true;
    const MnsMacroInfo* r = recordOf(id);
    if (!r) return false;
    id = r->parentFolder;
  }
  return false;
}

// Finds the parent a row would get from its position. The nearest visible row above decides: a
// folder takes the item in, even when closed, and a macro passes on its own parent. Hidden rows
// and rows of the dragged item itself are passed over, otherwise a folder could become its own
// descendant.
int MnsMacroViewModel::parentFromAbove(int row, int self, int fallback) const {
  for (int above = row - 1; above >= 0; --above) {
    const MnsMacroInfo& r = *rows_[static_cast<size_t>(above)];
    if (!r.isVisible || isInSubtree(r.id, self)) continue;
    return r.isFolder ? r.id : r.parentFolder;
  }
  return fallback;
}

// Takes the item out of its parent's child list but leaves item.parentFolder as it was; the caller
// sets a new parent or drops the record. A parent that loses its last child also loses its
// anyChild mark.
void MnsMacroViewModel::leaveParent(MnsMacroInfo& item) {
  if (item.parentFolder == -1) return;
  const auto it = folderIndex_.find(item.parentFolder);
  if (it == folderIndex_.end()) return;
  std::vector<int>& children = it->second.children;
  children.erase(std::remove(children.begin(), children.end(), item.id), children.end());
  if (children.empty() && it->second.record) {
    it->second.record->anyChild = false;
    const int row = rowOfId(item.parentFolder);
    if (row >= 0) announce(row, kAnyChild);
  }
}

void MnsMacroViewModel::announceAll(int role) {
  // With no rows the last index would be row -1, which is not a valid range to announce.
  if (rows_.empty()) return;
  emit dataChanged(index(0), index(rowCount() - 1), {role});
}

// ---- Open and close

void MnsMacroViewModel::openFolder(int id, bool open, bool top) {
  MnsMacroInfo* r = recordOf(id);
  if (!r) return;
  const int row = rowOfId(id);
  r->folderOpen = open;
  if (row >= 0) announce(row, kFolderOpen);
  if (!top) {
    r->isVisible = open;
    if (row >= 0) announce(row, kIsVisible);
  }
  // A copy, so the loop does not depend on the child list staying unchanged while signals go out.
  const std::vector<int> children = folderIndex_[id].children;
  for (int child : children) {
    MnsMacroInfo* c = recordOf(child);
    if (!c) continue;
    if (!c->isFolder) {
      c->isVisible = open;
      const int childRow = rowOfId(child);
      if (childRow >= 0) announce(childRow, kIsVisible);
    } else if (c->folderOpen) {
      openFolder(child, true, false);
    } else {
      // A closed nested folder becomes visible itself but keeps its content hidden, which is what
      // closeFolder does with top set.
      closeFolder(child, true);
    }
  }
}

// With top set the folder stays visible and is marked closed. Below it everything is hidden, but
// nested folders keep folderOpen: if A holds an open B, closing A hides B, and opening A later
// shows B open again.
void MnsMacroViewModel::closeFolder(int id, bool top) {
  MnsMacroInfo* r = recordOf(id);
  if (!r) return;
  const int row = rowOfId(id);
  r->isVisible = top;
  if (row >= 0) announce(row, kIsVisible);
  if (top) {
    r->folderOpen = false;
    if (row >= 0) announce(row, kFolderOpen);
  }
  const std::vector<int> children = folderIndex_[id].children;
  for (int child : children) {
    MnsMacroInfo* c = recordOf(child);
    if (!c) continue;
    if (c->isFolder) {
      closeFolder(child, false);
    } else {
      c->isVisible = false;
      const int childRow = rowOfId(child);
      if (childRow >= 0) announce(childRow, kIsVisible);
    }
  }
}

// A true value opens the folder and false closes it. The change is posted as a task rather than
// made during the call, and the folder state is saved afterwards.
void MnsMacroViewModel::collapseFolder(int index, bool value) {
  if (!isRow(index)) {
    XLOGF_W("{}: no row {}", __func__, index);
    return;
  }
  // The row may move before the task runs; the id stays.
  const int id = rows_[static_cast<size_t>(index)]->id;
  // Turns null if the model is destroyed before the task runs, which then does nothing.
  QPointer<MnsMacroViewModel> self(this);
  mnsPostToMain([self, id, value] {
    if (!self) return;
    if (value) self->openFolder(id, true, true);
    else self->closeFolder(id, true);
    mnsSaveToMacroMetaData(nullptr);
  });
}

// ---- Counting

void MnsMacroViewModel::countHiddenRows(int id, int& count) const {
  const MnsMacroInfo* r = recordOf(id);
  if (!r) return;
  if (!r->isVisible) ++count;
  // No check against end() is needed: recordOf has just found this id in the same map.
  const auto it = folderIndex_.find(id);
  for (int child : it->second.children) {
    const MnsMacroInfo* c = recordOf(child);
    if (!c) continue;
    if (c->isFolder) countHiddenRows(child, count);
    else if (!c->isVisible) ++count;
  }
}

// Number of hidden rows in the subtree of this row, the row itself included if it is hidden.
// moveRow uses it to step over the content of a closed folder.
int MnsMacroViewModel::collpasedRows(int index) const {
  if (!isRow(index)) {
    XLOGF_W("{}: no row {}", __func__, index);
    return 0;
  }
  int count = 0;
  countHiddenRows(rows_[static_cast<size_t>(index)]->id, count);
  return count;
}

// Adds the item itself and everything below it, hidden or not. Callers start from 0 and take the
// result as the length of the folder's block in rows_.
void MnsMacroViewModel::countSubtree(int id, int& count) const {
  ++count;
  const auto it = folderIndex_.find(id);
  if (it == folderIndex_.end()) return;
  for (int child : it->second.children) {
    const MnsMacroInfo* c = recordOf(child);
    if (!c) continue;
    if (c->isFolder) countSubtree(child, count);
    else ++count;
  }
}

// One more than the level of the deepest folder in the subtree, since an empty folder still has to
// leave room for its content. A folder at level 0 holding a folder at level 1 gives 2.
int MnsMacroViewModel::deepestLevel(int id) const {
  const MnsMacroInfo* r = recordOf(id);
  if (!r) return 0;
  int deepest = r->nestingLevel + 1;
  for (int child : folderIndex_.at(id).children) {
    const MnsMacroInfo* c = recordOf(child);
    if (!c) continue;
    deepest = std::max(deepest, c->isFolder ? deepestLevel(child) : c->nestingLevel);
  }
  return deepest;
}

// ---- Drag

void MnsMacroViewModel::moveRow(int srcIndex, int destIndex) {
  if (srcIndex == destIndex) return;
  if (!isRow(srcIndex) || !isRow(destIndex)) {
    XLOGF_W("{}: no rows {} and {}", __func__, srcIndex, destIndex);
    return;
  }
  // The target is counted before the move, as beginMoveRows wants it. Moving down has to pass the
  // hidden rows of a closed folder: from row 1 to row 3 with 2 rows hidden below it gives target
  // 6, and the moved row ends at 5.
  const int target = srcIndex < destIndex ? std::min(destIndex + collpasedRows(destIndex) + 1, rowCount()) : destIndex;
  if (target == srcIndex || target == srcIndex + 1) return;  // it stands there already
  if (!beginMoveRows(QModelIndex(), srcIndex, srcIndex, QModelIndex(), target)) return;
  std::shared_ptr<MnsMacroInfo> moved = rows_[static_cast<size_t>(srcIndex)];
  rows_.insert(rows_.begin() + target, moved);
  // The insertion above has pushed the old entry one further down when the row moved up.
  rows_.erase(rows_.begin() + (srcIndex < target ? srcIndex : srcIndex + 1));
  updateRowNumbers();
  endMoveRows();
}

// Expects the folder already standing at row to, which the caller has checked, with its content
// still where the drag began. On refusal it moves the folder back to from.
bool MnsMacroViewModel::validateDrop(int from, int to) {
  MnsMacroInfo& folder = *rows_[static_cast<size_t>(to)];
  // With the folder itself counted, a folder from row 2 with 3 rows below has a subtree of 4. Its
  // rows now begin at 2, so destinations 3 and 4 lie among them and 5 is the first one past them.
  int subtree = 0;
  countSubtree(folder.id, subtree);
  // A folder dropped among its own rows (they still stand where it left them) has no place to go.
  const bool intoItself = to > from && to < from + subtree - 1;
  // Where dragComplete will put it: top level at row 0, else below the nearest visible row above.
  const int trialParent = to == 0 ? -1 : parentFromAbove(to, folder.id, folder.parentFolder);
  const MnsMacroInfo* parent = trialParent == -1 ? nullptr : recordOf(trialParent);
  const int above = parent ? parent->nestingLevel + 1 : 0;
  // Shifts the deepest folder by the change in level. A level 0 folder holding a level 1 folder
  // gives 2 + 1 - 0 - 1 = 2 inside a level 0 parent, which fits, and 3 inside a level 1 parent,
  // which is refused.
  if (!intoItself && deepestLevel(folder.id) + above - folder.nestingLevel - 1 <= kMaxFolderLevel) return true;
  XLOGF_W("{}: folder \"{}\" refused at row {}", __func__, xlogEscape(folder.name.toStdString()), to);
  if (from != to && isRow(from)) {
    // beginMoveRows counts the destination with the folder still in place, so a move back down
    // needs one more: from row 2 back to 5 takes 6.
    const int destination = from > to ? from + 1 : from;
    if (beginMoveRows(QModelIndex(), to, to, QModelIndex(), destination)) {
      std::shared_ptr<MnsMacroInfo> moved = rows_[static_cast<size_t>(to)];
      rows_.erase(rows_.begin() + to);
      rows_.insert(rows_.begin() + from, moved);
      updateRowNumbers();
      updateRowShading();
      endMoveRows();
    }
  }
  return false;
}

// src is the row where the drag began and dest the row where the item stands now. Without a drag
// this only opens the folder, if asked to. Returns false for invalid rows and for a refused
// folder.
bool MnsMacroViewModel::dragComplete(int src, int dest, bool expandFolder, bool dragged) {
  if (!isRow(src) || !isRow(dest)) {
    XLOGF_W("{}: no rows {} and {}", __func__, src, dest);
    return false;
  }
  if (!dragged) {
    if (expandFolder) {
      openFolder(rows_[static_cast<size_t>(src)]->id, true, true);
      mnsSaveToMacroMetaData(nullptr);
    }
    return true;
  }
  std::shared_ptr<MnsMacroInfo> item = rows_[static_cast<size_t>(dest)];
  int count = 0;
  int finalRow = dest;
  if (item->isFolder) {
    if (!validateDrop(src, dest)) {
      if (expandFolder) {
        openFolder(item->id, true, true);
        mnsSaveToMacroMetaData(nullptr);
      }
      return false;
    }
    // Its rows stayed where the drag began; they follow it now, in their order.
    countSubtree(item->id, count);
    // The folder's own row is already in place, so only the rows below it are left to move.
    --count;
    count = std::min(count, rowCount() - 1);
    if (src != dest && count >= 1) {
      // When the folder moved down, its old place closed up and its content begins at src; when it
      // moved up, its new row pushed the content to src + 1.
      const int first = src < dest ? src : src + 1;
      if (first + count <= rowCount() &&
          beginMoveRows(QModelIndex(), first, first + count - 1, QModelIndex(), dest + 1)) {
        std::vector<std::shared_ptr<MnsMacroInfo>> block(rows_.begin() + first, rows_.begin() + first + count);
        rows_.insert(rows_.begin() + dest + 1, block.begin(), block.end());
        // The block now exists twice, and the old copy has to go. If the insertion was above it,
        // the old copy has moved down by count.
        if (first < dest) rows_.erase(rows_.begin() + first, rows_.begin() + first + count);
        else rows_.erase(rows_.begin() + first + count, rows_.begin() + first + 2 * count);
        endMoveRows();
      }
      // Taking the content from above pulls the folder up. A folder from row 1 with 2 rows,
      // dropped at row 5, ends at row 3 with its content at 4 and 5.
      if (src < dest) finalRow = dest - count;
    }
  }
  updateRowNumbers();
  updateRowShading();

  // Leaving comes before joining, so an item dropped back into the same folder is listed there
  // once and not twice.
  leaveParent(*item);
  int parent = finalRow == 0 ? -1 : parentFromAbove(finalRow, item->id, -1);
  item->parentFolder = parent;
  if (parent != -1) {
    MnsOrganizationEntry& entry = folderIndex_[parent];
    entry.children.push_back(item->id);
    if (entry.record) entry.record->anyChild = true;
    const int parentRow = rowOfId(parent);
    if (parentRow >= 0) announce(parentRow, kAnyChild);
  }
  announce(finalRow, kParentFolder);
  const MnsMacroInfo* parentRecord = parent == -1 ? nullptr : recordOf(parent);
  item->nestingLevel = parentRecord ? parentRecord->nestingLevel + 1 : 0;
  announce(finalRow, kNestingLevel);
  // Goes from top to bottom: a nested folder stands above its own rows, so its level is already
  // corrected when theirs are derived from it.
  for (int i = 1; item->isFolder && i <= count && finalRow + i < rowCount(); ++i) {
    MnsMacroInfo& r = *rows_[static_cast<size_t>(finalRow + i)];
    const MnsMacroInfo* up = recordOf(r.parentFolder);
    r.nestingLevel = up ? up->nestingLevel + 1 : 0;
    announce(finalRow + i, kNestingLevel);
  }
  updateRowNumbers();
  updateRowShading();

  if (parent != -1) {
    const auto& siblings = folderIndex_[parent].children;
    // The sibling list already holds the dropped item. An item that is the only child, or that
    // lands in a closed folder, goes out of sight because the parent is closed below.
    if (parentRecord && parentRecord->folderOpen && siblings.size() > 1) {
      if (item->isFolder && !expandFolder) closeFolder(item->id, true);
      else openFolder(item->id, true, true);
    } else {
      closeFolder(parent, true);
    }
  } else if (item->isFolder && expandFolder) {
    openFolder(item->id, true, true);
  }
  mnsSaveToMacroMetaData(nullptr);
  return true;
}

// ---- Search and tabs

bool MnsMacroViewModel::searchString(const QString& text) {
  if (text.isEmpty()) {
    isSearchMode_ = false;
    emit isSearchModeChanged();
    QByteArray bytes;
    // The search branch below saves nothing, so the file still has the open and visible flags from
    // the last save. They are taken from there; rows without an entry in it keep what the search
    // gave them.
    if (mnsReadFolderFile(mnsMetaDataPath(), kMnsMaxMetaDataBytes, bytes, "searchString") != 0) return true;
    if (bytes != fileBytes_)
      setFileOrganization(bytes, QJsonDocument::fromJson(bytes).object().value("Organization").toArray());
    for (const QJsonValue& value : fileOrganization_) {
      const QJsonObject entry = value.toObject();
      MnsMacroInfo* r = recordOf(entry.value("ID").toInt());
      if (!r) continue;
      r->folderOpen = entry.value("IsOpen").toBool();
      r->isVisible = entry.value("IsVisible").toBool();
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i]->isFolder) announce(static_cast<int>(i), kFolderOpen);
      announce(static_cast<int>(i), kIsVisible);
    }
    return true;
  }
  isSearchMode_ = true;
  emit isSearchModeChanged();
  bool any = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    MnsMacroInfo& r = *rows_[i];
    // Relies on a folder standing above its rows: it is closed first, and a match further down
    // then marks its direct parent open again. That is also why folderOpen is announced in a
    // second loop, once it is final.
    if (r.isFolder) r.folderOpen = false;
    if (r.name.contains(text, Qt::CaseInsensitive)) {
      r.isVisible = true;
      if (MnsMacroInfo* parent = r.parentFolder == -1 ? nullptr : recordOf(r.parentFolder)) parent->folderOpen = true;
      any = true;
    } else {
      r.isVisible = false;
    }
    announce(static_cast<int>(i), kIsVisible);
  }
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]->isFolder) announce(static_cast<int>(i), kFolderOpen);
  return any;
}

void MnsMacroViewModel::applyRowOrder(std::vector<std::shared_ptr<MnsMacroInfo>> order) {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  // Persistent indexes are tied to records here, before the rows change, and found again by id
  // afterwards. Without that, selections held by a view would stay on row numbers and point at
  // other macros.
  std::vector<MnsMacroInfo*> heldRecords;
  heldRecords.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& i : before) heldRecords.push_back(rows_[static_cast<size_t>(i.row())].get());
  rows_ = std::move(order);
  // Has to come before the lookups below, which go through the cached row numbers.
  updateRowNumbers();
  QModelIndexList after;
  after.reserve(before.size());
  for (size_t k = 0; k < heldRecords.size(); ++k) {
    const int row = rowOfId(heldRecords[k]->id);
    after.append(row >= 0 ? index(row, before[static_cast<int>(k)].column()) : QModelIndex());
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void MnsMacroViewModel::restoreAllMacrosOrder() {
  // The saved ids first, in their positions' order, then any row that came since, as it stands.
  std::vector<std::shared_ptr<MnsMacroInfo>> order;
  order.reserve(rows_.size());
  std::set<int> placed;
  for (const auto& [position, saved] : savedOrder_) {
    const auto it = folderIndex_.find(saved.first);
    // Skips ids that are gone or already placed. With A, B and C saved, B removed and D added
    // since, the order becomes A, C, D.
    if (it == folderIndex_.end() || !it->second.record || rowOfId(saved.first) < 0 || !placed.insert(saved.first).second)
      continue;
    it->second.record->isVisible = saved.second;
    order.push_back(it->second.record);
  }
  for (const auto& r : rows_)
    if (!placed.count(r->id)) order.push_back(r);
  applyRowOrder(std::move(order));
}

// Alternates from whatever colour row 0 has, with hidden rows taking part. After the sort of tab
// 1, rows with order -1 come ahead of 1, 2 and so on, so the visible rows are neighbours and still
// alternate.
void MnsMacroViewModel::alternateRowShading() {
  for (size_t i = 1; i < rows_.size(); ++i) {
    rows_[i]->oddColor = !rows_[i - 1]->oddColor;
    announce(static_cast<int>(i), kOddColor);
  }
}

// Tab 0 is the folder tree and tab 1 the rows that have an order. Any other tab leaves rows_
// untouched, and choosing the current tab again does nothing.
void MnsMacroViewModel::switchTab(int index, bool updateUi) {
  if (index == tabIndex_) return;
  tabIndex_ = index;
  emit pTabIndexChanged();
  if (index == 0) {
    if (savedOrder_.empty()) return;
    isSearchMode_ = false;
    emit isSearchModeChanged();
    restoreAllMacrosOrder();
    if (updateUi) updateRowShading();
  } else if (index == 1) {
    isSearchMode_ = true;
    emit isSearchModeChanged();
    // Has to run before the sort and the visibility change below, or those would be what tab 0
    // gets back.
    saveAllMacrosOrder();
    std::vector<std::shared_ptr<MnsMacroInfo>> order = rows_;
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
    applyRowOrder(std::move(order));
    isAnyRecentMacroPresent_ = false;
    emit isAnyRecentMacroPresentChanged();
    for (const auto& r : rows_) {
      r->isVisible = r->order != -1;
      if (r->isVisible) {
        isAnyRecentMacroPresent_ = true;
        emit isAnyRecentMacroPresentChanged();
      }
    }
    if (updateUi) alternateRowShading();
  } else {
    if (index == 2) {
      isSearchMode_ = false;
      emit isSearchModeChanged();
    }
    return;
  }
  updateRowNumbers();
  // The reordering may have moved the row with order 1, so playback is told its new row.
  const auto playing = std::find_if(rows_.begin(), rows_.end(), [](const auto& r) { return r->order == 1; });
  if (playing != rows_.end()) mnsUpdatePlayingMacroIndex(static_cast<int>(playing - rows_.begin()));
  if (updateUi)
    for (int role = 0; role < kRoleCount; ++role) announceAll(role);
}

// ---- Merge dependencies

void MnsMacroViewModel::removeDependent(const QString& name) {
  for (auto& [macro, dependents] : dependencies_) dependents.erase(name);
}

// Tells whether the named macro is the one at index or leads to it through its steps. If B runs C
// and C runs the macro at index, adding B to that macro would close a circle.
bool MnsMacroViewModel::isMergeCycle(int index, const QString& name) {
  if (!isRow(index)) return false;
  if (name == rows_[static_cast<size_t>(index)]->name) return true;
  // A name met before has already been followed in this pass; had it led to index, the search
  // would have ended there. visited_ must be cleared before each new candidate.
  if (!visited_.emplace(name, true).second) return false;
  const int row = rowOfMacro(name.toStdString());
  if (!isRow(row)) return false;
  const std::shared_ptr<MnsMacroInfo> record = rows_[static_cast<size_t>(row)];
  for (const std::shared_ptr<MnsMergeConfigration>& step : record->mergeConfigurations)
    for (const QString& next : step->macrosToRun->stringList())
      if (isMergeCycle(index, next)) return true;
  return false;
}

QStringList MnsMacroViewModel::allowedMergeConfigrations(int index) {
  QStringList allowed;
  if (index != -1 && !isRow(index)) {
    XLOGF_W("{}: no row {}", __func__, index);
    return allowed;
  }
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->isFolder) continue;
    visited_.clear();
    const QString name = rows_[i]->name;
    // An index of -1 has no macro to collide with, so every macro is allowed. Otherwise the macro
    // itself is left out too, since a name equal to its own counts as a cycle.
    if (index == -1 || !isMergeCycle(index, name)) allowed.append(name);
  }
  visited_.clear();
  return allowed;
}

// ---- Flattening

void MnsMacroViewModel::collectCombined(const QString& name, uint32_t& offsetMs, double acceleration,
                                        MnsEventList& events, int depth, std::set<QString>& path) {
  const int row = rowOfMacro(name.toStdString());
  if (!isRow(row) || rows_[static_cast<size_t>(row)]->isFolder) {
    XLOGF_W("{}: no macro \"{}\", skipped", "collectCombinedEvents", xlogEscape(name.toStdString()));
    return;
  }
  // path holds only the macros being expanded at the moment. A macro may therefore appear in
  // several steps one after another, but not within itself.
  if (depth > kMnsMaxMergeDepth || path.count(name)) {
    XLOGF_W("{}: \"{}\" runs itself or nests deeper than {}, skipped", "collectCombinedEvents",
            xlogEscape(name.toStdString()), kMnsMaxMergeDepth);
    return;
  }
  // Held: a nested release could drop the row's record meanwhile.
  const std::shared_ptr<MnsMacroInfo> record = rows_[static_cast<size_t>(row)];
  if (record->mergeConfigurations.empty()) {
    mnsAppendScaledMacroEvents(name, offsetMs, acceleration, events);
    return;
  }
  path.insert(name);
  for (const std::shared_ptr<MnsMergeConfigration>& step : record->mergeConfigurations) {
    // As playback plays it: at least one pass, the interval between passes, the delay after the last.
    const double speed = mnsClampSpeed(acceleration * mnsSaneAcceleration(__func__, step->acceleration));
    const QStringList names = step->macrosToRun->stringList();
    const int32_t passes = std::max(step->loopIterations, 1);
    for (int32_t pass = 1; pass <= passes; ++pass) {
      for (const QString& next : names) collectCombined(next, offsetMs, speed, events, depth + 1, path);
      // With 2 passes, an interval of 3 s and a delay of 5 s, a child lasting 1000 ms starts at 0
      // and 4000, and the next step begins at 10000.
      offsetMs = mnsAddSeconds(offsetMs, pass < passes ? step->loopInterval : step->delayNextScript);
    }
  }
  path.erase(name);
}

void MnsMacroViewModel::collectCombinedEvents(const QString& name, uint32_t& offsetMs, double acceleration,
                                              MnsEventList& events) {
  std::set<QString> path;
  collectCombined(name, offsetMs, acceleration, events, 0, path);
}

// Returns null when the name is unknown or belongs to a folder. The info is a copy, so clearing
// its merge steps leaves the macro in the list merged until releaseDependents changes it.
std::unique_ptr<MnsMacro> MnsMacroViewModel::buildUnifiedMacro(const QString& name) {
  const int row = rowOfMacro(name.toStdString());
  if (!isRow(row) || rows_[static_cast<size_t>(row)]->isFolder) {
    XLOGF_W("{}: no macro \"{}\"", "mnsBuildUnifiedMacro", xlogEscape(name.toStdString()));
    return nullptr;
  }
  auto macro = std::make_unique<MnsMacro>();
  uint32_t offset = 0;
  collectCombinedEvents(name, offset, 1.0, macro->events);
  macro->info = *rows_[static_cast<size_t>(row)];
  macro->info.mergeConfigurations.clear();
  return macro;
}

std::unique_ptr<MnsMacro> mnsBuildUnifiedMacro(const QString& name) {
  const std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel;
  return model ? model->buildUnifiedMacro(name) : nullptr;
}

// ---- Removal

void MnsMacroViewModel::releaseDependents(const QString& name) {
  const auto it = dependencies_.find(name);
  if (it == dependencies_.end()) return;
  // A copy, because removeDependent below erases from these very sets while the loop runs.
  const std::set<QString> dependents = it->second;
  for (const QString& merged : dependents) {
    const int row = rowOfMacro(merged.toStdString());
    if (!isRow(row) || rows_[static_cast<size_t>(row)]->mergeConfigurations.empty()) continue;
    // The file holds the combined events before the macro stops being merged: a failed write keeps
    // it merged, and nothing it played is lost.
    const std::unique_ptr<MnsMacro> unified = buildUnifiedMacro(merged);
    if (!unified || !mnsSaveMacroToFile(*unified, merged.toStdString())) {
      XLOGF_E("{}: \"{}\" could not be written, it stays merged", __func__, xlogEscape(merged.toStdString()));
      continue;
    }
    rows_[static_cast<size_t>(row)]->mergeConfigurations.clear();
    removeDependent(merged);
    refreshRow(merged);
  }
}

void MnsMacroViewModel::forgetRemovedMacro(const QString& name, QStringList& removed) {
  // Must come first: it reads the dependents that the next line throws away.
  releaseDependents(name);
  dependencies_.erase(name);
  removeDependent(name);
  removed.append(name);
  // Told when it fails: the configuration keeps the removed macro's name pending for its next commit.
  if (!mnsClearStartupMacroIfNamed(name.toStdString()))
    XLOGF_W("{}: the removed macro stays the one to play at start on disk", __func__);
}

void MnsMacroViewModel::removeOrganizationItem(int id) {
  QStringList removed;
  removeOrganizationItem(id, removed);
  // After every release: a dependent released later still reads the removed macros' files.
  mnsRemoveMacros(removed);
}

// Clears the index and the dependencies for the whole subtree and collects the macro names. rows_
// is not touched, so macros can still be found by name while dependents are being released.
void MnsMacroViewModel::removeOrganizationItem(int id, QStringList& removed) {
  const auto found = folderIndex_.find(id);
  if (found == folderIndex_.end() || !found->second.record) return;
  const std::shared_ptr<MnsMacroInfo> record = found->second.record;
  if (!record->isFolder) forgetRemovedMacro(record->name, removed);
  // A copy, because each child that leaves erases itself from the original list.
  const std::vector<int> children = found->second.children;
  for (int child : children) {
    const auto c = folderIndex_.find(child);
    if (c == folderIndex_.end() || !c->second.record) continue;
    if (c->second.record->isFolder) {
      removeOrganizationItem(child, removed);
      continue;
    }
    const std::shared_ptr<MnsMacroInfo> macro = c->second.record;
    forgetRemovedMacro(macro->name, removed);
    leaveParent(*macro);
    folderIndex_.erase(child);
  }
  leaveParent(*record);
  dependencies_.erase(record->name);
  removeDependent(record->name);
  folderIndex_.erase(id);
}

void MnsMacroViewModel::removeMacroRow(const std::string& name) {
  const int row = rowOfMacro(name);
  if (!isRow(row)) {
    XLOGF_W("{}: no macro or folder \"{}\"", __func__, xlogEscape(name));
    return;
  }
  const int remembered = tabIndex_;
  // Only in tree order do the subtree's rows form one block that can be removed as a range. The
  // row is looked up again afterwards, as the switch may have moved it.
  switchTab(0, false);
  const int first = rowOfMacro(name);
  const int id = rows_[static_cast<size_t>(first)]->id;
  int count = 0;
  // Counted before the removal below, which erases the index entries the count walks through.
  countSubtree(id, count);
  count = std::min(count, rowCount() - first);
  // Comes before the rows go, since flattening a dependent looks up the macros it runs by their
  // rows.
  removeOrganizationItem(id);
  beginRemoveRows(QModelIndex(), first, first + count - 1);
  rows_.erase(rows_.begin() + first, rows_.begin() + first + count);
  endRemoveRows();
  updateRowNumbers();
  updateRowShading();
  isAnyMacroPresent_ = false;
  emit isAnyMacroPresentChanged();
  if (std::any_of(rows_.begin(), rows_.end(), [](const auto& r) { return !r->isFolder; })) {
    isAnyMacroPresent_ = true;
    emit isAnyMacroPresentChanged();
  }
  isAnyRecentMacroPresent_ = false;
  emit isAnyRecentMacroPresentChanged();
  if (std::any_of(rows_.begin(), rows_.end(), [](const auto& r) { return r->order != -1; })) {
    isAnyRecentMacroPresent_ = true;
    emit isAnyRecentMacroPresentChanged();
  }
  // One save: the rows and the files removed together make one change of the shared file.
  mnsSaveToMacroMetaData(nullptr);
  // The earlier tab is put back after the save, so the save happens while rows_ is in tree order.
  // Switching to tab 1 also records a new saved order without the removed rows.
  if (remembered != 0) switchTab(remembered, true);
}
