// The exit-promotion list model (filled by the promotions' user-interface side).
#include "plr/plr.h"
#include "plr/promotions/plr_models.h"
#include "plr/promotions/plr_promotions.h"

#include <QStringList>

#include <algorithm>


// Keeps the exit popup's rows as shared promotion records and shows them to QML as a flat list. A
// filling run sizes the list first, then stores each promotion at its row number, and at the end
// setPReady drops the rows that stayed empty and announces whether something can be shown. A click
// goes back by row number to the stored record, which is handed to the promotions code.
PlrExitPromotionViewModel::PlrExitPromotionViewModel(QObject* parent) : QAbstractListModel(parent) {}

// The list is flat: a valid parent is a row, and a row has no children.
int PlrExitPromotionViewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : promotionCount();
}

namespace {

// The row's field that a role shows; null for another role.
QString* plrExitPromotionField(PlrExitPromotionInfo& info, int role) {
  // Reading and writing both go through this mapping, so a new role needs its case here and its
  // name in roleNames.
  switch (role) {
    case PlrExitPromotionViewModel::NameRole: return &info.name;
    case PlrExitPromotionViewModel::DescriptionRole: return &info.description;
    case PlrExitPromotionViewModel::ImageRole: return &info.image;
    case PlrExitPromotionViewModel::ActionRole: return &info.action;
    default: return nullptr;
  }
}

}  // namespace

// The pointer is borrowed from rows_ and ends with the row. Null also stands for a row that is
// sized but not filled yet, so callers test it even for a valid index.
PlrExitPromotionInfo* PlrExitPromotionViewModel::rowAt(const QModelIndex& index) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= promotionCount()) return nullptr;
  return rows_[static_cast<size_t>(index.row())].get();
}

QVariant PlrExitPromotionViewModel::data(const QModelIndex& index, int role) const {
  PlrExitPromotionInfo* info = rowAt(index);
  const QString* field = info ? plrExitPromotionField(*info, role) : nullptr;
  return field ? QVariant(*field) : QVariant();
}

bool PlrExitPromotionViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // An index of no row of this list changes nothing and tells nobody.
  if (!index.isValid() || index.model() != this || index.row() < 0 || index.row() >= promotionCount()) return false;
  if (PlrExitPromotionInfo* info = rowAt(index))
    if (QString* field = plrExitPromotionField(*info, role)) *field = value.toString();
  emit dataChanged(index, index, {role});
  return true;
}

QHash<int, QByteArray> PlrExitPromotionViewModel::roleNames() const {
  return {{NameRole, "name"}, {DescriptionRole, "description"}, {ImageRole, "image"}, {ActionRole, "action"}};
}

void PlrExitPromotionViewModel::setPTitleString(const QString& title) {
  title_ = title;
  emit pTitleStringChanged();
}

void PlrExitPromotionViewModel::setPReady(bool ready) {
  std::vector<std::shared_ptr<PlrExitPromotionInfo>> kept;
  for (std::shared_ptr<PlrExitPromotionInfo>& info : rows_)
    if (info) kept.push_back(std::move(info));
  beginResetModel();
  rows_ = std::move(kept);
  endResetModel();
  // Without rows there is nothing to show.
  ready_ = ready && !rows_.empty();
  emit pReadyChanged();
}

void PlrExitPromotionViewModel::clearPromotions() {
  beginResetModel();
  rows_.clear();
  endResetModel();
  title_.clear();
  processedImageCount_ = 0;
  ready_ = false;
  emit pReadyChanged();
}

void PlrExitPromotionViewModel::resizePromotions(int count) {
  beginResetModel();
  // A negative count becomes 0 before the cast, since -1 as size_t would ask for an enormous list.
  rows_.resize(static_cast<size_t>(std::max(count, 0)));
  endResetModel();
}

void PlrExitPromotionViewModel::setPromotion(std::shared_ptr<PlrExitPromotionInfo> info, int row) {
  static const QStringList kActions = {"InstallPlay", "OpenPlayHub", "UserBrowser", "OpenGuestUrl"};
  // Rows are never added here: a promotion that arrives after the list was cleared or shortened is
  // dropped.
  if (!info || !kActions.contains(info->action) || row < 0 || row >= promotionCount()) return;
  rows_[static_cast<size_t>(row)] = std::move(info);
  emit dataChanged(index(row), index(row));
}

std::shared_ptr<PlrExitPromotionInfo> PlrExitPromotionViewModel::promotionAt(int row) const {
  return row >= 0 && row < promotionCount() ? rows_[static_cast<size_t>(row)] : nullptr;
}

void PlrExitPromotionViewModel::perfomClickAction(int index) {
  // The copied shared pointer keeps the record alive through the click, even if the list is
  // cleared meanwhile.
  if (const std::shared_ptr<PlrExitPromotionInfo> info = promotionAt(index)) plrPerformExitPromotionClick(*info);
}
