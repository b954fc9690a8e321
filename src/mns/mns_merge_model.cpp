// The merge window's list of steps. Rows hold the very step objects of the record they came from, so
// a setData edit reaches the record at once; adding, removing, moving, grouping and ungrouping change
// only this list until the backend stores it.
#include "mns/mns_merge_model.h"

#include <QStringListModel>

#include "xpl/xpl.h"

// Keeps the steps in a vector of shared pointers and tells the views about each change. Single-row
// inserts and removals go through insertRow and eraseRow, which pair Qt's begin and end calls with
// the vector change and then report the new count. Grouping, ungrouping and replacing put new step
// objects into the vector instead of altering the old ones, so a record that shares the old steps
// keeps them unchanged. Public methods check their row numbers first, because the two helpers do
// not.
static constexpr int kLogTag = XLOG_TAG_MNS;

std::unique_ptr<MnsMergeConfigration> mnsNewMergeConfigration(const QStringList& macros) {
  auto merge = std::make_unique<MnsMergeConfigration>();
  merge->macrosToRun->setStringList(macros);
  return merge;
}

MnsMergeConfigrationListModel::MnsMergeConfigrationListModel(QObject* parent) : QAbstractListModel(parent) {}

// The vector comes by value, so the list can gain, lose or reorder rows without touching the
// caller's vector, though both point to the same steps.
MnsMergeConfigrationListModel::MnsMergeConfigrationListModel(std::vector<std::shared_ptr<MnsMergeConfigration>> rows,
                                                             QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {}

int MnsMergeConfigrationListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : pCount();
}

bool MnsMergeConfigrationListModel::isRow(int row, const char* what) const {
  if (row >= 0 && row < pCount()) return true;
  XLOGF_W("{}: no row {} among {}, nothing changed", what, row, pCount());
  return false;
}

QVariant MnsMergeConfigrationListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= pCount()) return {};
  const MnsMergeConfigration& merge = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    // Hands out the step's own string list model, not a copy, so changes made through it change
    // the step.
    case kMacrosToRun: return QVariant::fromValue(merge.macrosToRun.get());
    case kLoopIterations: return merge.loopIterations;
    case kLoopInterval: return merge.loopInterval;
    case kDelayNextScript: return merge.delayNextScript;
    case kAcceleration: return merge.acceleration;
    default: return {};
  }
}

bool MnsMergeConfigrationListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || !isRow(index.row(), "setData")) return false;
  MnsMergeConfigration& merge = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kMacrosToRun:
      // QML hands the list model over as a QObject.
      if (const auto* list = qobject_cast<QStringListModel*>(value.value<QObject*>()))
        merge.macrosToRun->setStringList(list->stringList());
      else
        XLOGF_W("{}: row {}: no list of macros given", "setData", index.row());
      break;
    case kLoopIterations: merge.loopIterations = value.toInt(); break;
    case kLoopInterval: merge.loopInterval = value.toInt(); break;
    case kDelayNextScript: merge.delayNextScript = value.toInt(); break;
    case kAcceleration: merge.acceleration = value.toDouble(); break;
    default: break;
  }
  emit dataChanged(index, index, {role});
  return true;
}

Qt::ItemFlags MnsMergeConfigrationListModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEditable : Qt::NoItemFlags;
}

QHash<int, QByteArray> MnsMergeConfigrationListModel::roleNames() const {
  return {{kMacrosToRun, "macrosToRun"},
          {kLoopIterations, "loopIterations"},
          {kLoopInterval, "loopInterval"},
          {kDelayNextScript, "delayNextScript"},
          {kAcceleration, "acceleration"}};
}

// Row may equal the count, which appends; anything outside 0 to the count must be refused by the
// caller. The vector may change only between the begin and end calls, or attached views lose track
// of their rows.
void MnsMergeConfigrationListModel::insertRow(int row, std::shared_ptr<MnsMergeConfigration> merge) {
  beginInsertRows(QModelIndex(), row, row);
  rows_.insert(rows_.begin() + row, std::move(merge));
  endInsertRows();
  emit countChanged(pCount());
}

// The caller has checked the row. Only this list's reference is dropped, so a step that a record
// still holds lives on.
void MnsMergeConfigrationListModel::eraseRow(int row) {
  beginRemoveRows(QModelIndex(), row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
  emit countChanged(pCount());
}

void MnsMergeConfigrationListModel::addMergeConfigration(const QString& macroName) {
  insertRow(pCount(), mnsNewMergeConfigration({macroName}));
}

void MnsMergeConfigrationListModel::removeMergeConfigration(int index) {
  if (isRow(index, __func__)) eraseRow(index);
}

void MnsMergeConfigrationListModel::moveMergeConfigration(int srcIndex, int destIndex) {
  // Equal indexes must be turned away here, because beginMoveRows refuses to move a row onto
  // itself and endMoveRows may not follow a refused move.
  if (srcIndex == destIndex || !isRow(srcIndex, __func__) || !isRow(destIndex, __func__)) return;
  // Qt wants the row before which the moved one lands, counted before the move, hence the extra 1
  // when moving down. Moving row 0 to 2 in A B C D passes 3; erasing A leaves B C D, and inserting
  // at 2 gives B C A D. Moving up needs no shift, as the rows above the source keep their numbers.
  beginMoveRows(QModelIndex(), srcIndex, srcIndex, QModelIndex(), srcIndex < destIndex ? destIndex + 1 : destIndex);
  std::shared_ptr<MnsMergeConfigration> moved = std::move(rows_[static_cast<size_t>(srcIndex)]);
  rows_.erase(rows_.begin() + srcIndex);
  rows_.insert(rows_.begin() + destIndex, std::move(moved));
  endMoveRows();
}

void MnsMergeConfigrationListModel::bindMergeConfigrations(int index) {
  // Row 0 has nothing above to join, so the smallest index accepted is 1.
  if (index < 1 || !isRow(index, __func__)) {
    if (index < 1) XLOGF_W("{}: row {} has no row above it, nothing changed", __func__, index);
    return;
  }
  // The upper row's macros come first, which keeps the run order: A, B above C becomes A, B, C.
  const QStringList names = rows_[static_cast<size_t>(index - 1)]->macrosToRun->stringList() +
                            rows_[static_cast<size_t>(index)]->macrosToRun->stringList();
  // A new step takes the upper place rather than the old one being extended, as a record may share
  // the old one.
  rows_[static_cast<size_t>(index - 1)] = mnsNewMergeConfigration(names);
  const QModelIndex above = this->index(index - 1);
  emit dataChanged(above, above);
  eraseRow(index);
  emit countChanged(pCount());
}

void MnsMergeConfigrationListModel::unbindMergeConfigrations(int index) {
  if (!isRow(index, __func__)) return;
  const QStringList names = rows_[static_cast<size_t>(index)]->macrosToRun->stringList();
  // The new steps go in below the row in their order, and the row itself is erased last. With X
  // and Y in row 1, they enter at 2 and 3 and end up at 1 and 2. A row with no macros just
  // disappears.
  for (int k = 0; k < names.size(); ++k) insertRow(index + 1 + k, mnsNewMergeConfigration({names[k]}));
  eraseRow(index);
  emit countChanged(pCount());
}

void MnsMergeConfigrationListModel::appendMergeConfigration(std::unique_ptr<MnsMergeConfigration> merge) {
  insertRow(pCount(), std::move(merge));
}

void MnsMergeConfigrationListModel::insertMergeConfigration(int row, std::unique_ptr<MnsMergeConfigration> merge) {
  // Unlike isRow, this accepts a row equal to the count, which inserts after the last step.
  if (row < 0 || row > pCount()) {
    XLOGF_W("{}: no row {} among {}, nothing changed", __func__, row, pCount());
    return;
  }
  insertRow(row, std::move(merge));
}

void MnsMergeConfigrationListModel::setMergeConfigration(int row, std::unique_ptr<MnsMergeConfigration> merge) {
  if (!isRow(row, __func__)) return;
  // Replaces the pointer, not the contents, so a record that shared the former step does not see
  // the new one.
  rows_[static_cast<size_t>(row)] = std::move(merge);
  const QModelIndex changed = index(row);
  emit dataChanged(changed, changed);
}
