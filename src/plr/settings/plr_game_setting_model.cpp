// The game-settings list model and its filling from the installed-apps cache.
#include "plr/settings/plr_game_setting_model.h"

#include <algorithm>
#include <filesystem>

#include "appc/appc.h"
#include "plr/plr.h"

// Holds the page's entries in one vector whose first published_ rows are known to the views. A
// fill adds entries silently, then sortAndPublish orders the whole vector and announces it. Reads
// and writes by index stop at published_, while the bulk edit, the count and the exported map
// cover waiting entries too. published_ changes only between a begin call and its matching end
// call, so that rowCount agrees with what the views were told.
static constexpr int kLogTag = XLOG_TAG_PLR;

PlrGameSettingModel::PlrGameSettingModel(QObject* parent) : QAbstractListModel(parent) {}

PlrGameSettingModel::~PlrGameSettingModel() = default;

// Views see only the announced rows; entries added since the last sortAndPublish wait behind them.
int PlrGameSettingModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : published_; }

QVariant PlrGameSettingModel::data(const QModelIndex& index, int role) const {
  // published_ never exceeds the vector's size, so this test also keeps the access below within
  // bounds.
  if (!index.isValid() || index.parent().isValid() || index.column() != 0 || index.row() < 0 ||
      index.row() >= published_)
    return QVariant();
  const Entry& e = *entries_[static_cast<size_t>(index.row())];
  switch (role) {
    case IconFileNameRole: return e.iconFileName;
    case AppLabelRole: return e.appLabel;
    case IsFullScreenRole: return e.isFullScreen;
    case AppPkgRole: return e.appPkg;
    default: return QVariant();
  }
}

bool PlrGameSettingModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (index.isValid() && !index.parent().isValid() && index.row() >= 0 && index.row() < published_) {
    Entry& e = *entries_[static_cast<size_t>(index.row())];
    switch (role) {
      case IconFileNameRole: e.iconFileName = value.toString(); break;
      case AppLabelRole: e.appLabel = value.toString(); break;
      case IsFullScreenRole: e.isFullScreen = value.toBool(); break;
      case AppPkgRole: e.appPkg = value.toString(); break;
      default: break;
    }
  }
  emit dataChanged(index, index, {role});
  return true;
}

QHash<int, QByteArray> PlrGameSettingModel::roleNames() const {
  return {{IconFileNameRole, "iconFileName"},
          {AppLabelRole, "appLabel"},
          {IsFullScreenRole, "isFullScreen"},
          {AppPkgRole, "appPkg"}};
}

void PlrGameSettingModel::addEntry(const QString& iconUrl, const QString& label, const QString& package,
                                   bool isFullScreen) {
  // The first entry of a package wins; a later one with another label or switch is dropped.
  // modifyFullScreen relies on this when it stops at the first match.
  const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->appPkg == package; });
  if (known) return;
  entries_.push_back(std::make_unique<Entry>(Entry{iconUrl, label, isFullScreen, package}));
}

void PlrGameSettingModel::sortAndPublish() {
  // Rows already shown move with the sort: they leave first and come back in their new places.
  if (published_ > 0) {
    // The last row is inclusive: three shown rows are removed as 0 to 2. The test above keeps an
    // empty list from announcing a range that ends at -1.
    beginRemoveRows(QModelIndex(), 0, published_ - 1);
    published_ = 0;
    endRemoveRows();
  }
  // std::sort is not stable, so apps whose trimmed labels differ only in case may come out in
  // either order.
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return QString::compare(a->appLabel.trimmed(), b->appLabel.trimmed(), Qt::CaseInsensitive) < 0;
  });
  const int n = static_cast<int>(entries_.size());
  for (int row = 0; row < n; ++row) {
    beginInsertRows(QModelIndex(), row, row);
    // With three entries rowCount goes 1, 2, 3, one step inside each begin and end pair. Raising
    // it to 3 at once would contradict the single row being announced.
    published_ = row + 1;
    endInsertRows();
  }
}

void PlrGameSettingModel::clear() {
  entries_.resize(static_cast<size_t>(published_));  // entries never announced leave silently
  // The resize made the vector's size equal to published_, so both reach zero together. Each erase
  // moves the rest down, which makes row 0 the next to go.
  while (!entries_.empty()) {
    beginRemoveRows(QModelIndex(), 0, 0);
    entries_.erase(entries_.begin());
    --published_;
    endRemoveRows();
  }
}

void PlrGameSettingModel::modifyFullScreen(bool isFullScreen, bool allApps, const QString& package) {
  const int n = static_cast<int>(entries_.size());
  for (int row = 0; row < n; ++row) {
    Entry& e = *entries_[static_cast<size_t>(row)];
    if (!allApps && (package.isEmpty() || e.appPkg != package)) continue;
    // An announced row goes through setData so that the views repaint. For a waiting row index()
    // would return an invalid index, so its field is set directly.
    if (row < published_)
      setData(index(row), isFullScreen, IsFullScreenRole);
    else
      e.isFullScreen = isFullScreen;
    if (!allApps) return;
  }
}

int PlrGameSettingModel::getFullScreenCount() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->isFullScreen; }));
}

std::unordered_map<std::string, bool> PlrGameSettingModel::getFullScreenMap() const {
  std::unordered_map<std::string, bool> map;
  for (const auto& e : entries_) map[e->appPkg.toStdString()] = e->isFullScreen;
  return map;
}

void plrPopulateGameSettingModel() {
  PlrGameSettingModel* model = plrCtx()->gameSettingViewModel;
  if (!model) {
    XLOG_W("%s: the game-settings model does not exist yet", __func__);
    return;
  }
  if (model->rowCount() > 0) model->clear();
  // The old rows are already gone here, so without a cache the page shows an empty list.
  AppcInstance* cache = appcGetInstance();
  if (!cache) {
    XLOG_W("%s: no installed-apps cache", __func__);
    return;
  }
  const std::filesystem::path dir = cache->cacheDir();
  // The switches come from the cache, so list edits that were not saved are lost by a refill.
  for (const auto& [package, app] : cache->getApps()) {
    const QString icon = QStringLiteral("file:") + QString::fromStdString((dir / app.iconFileName).string());
    model->addEntry(icon, QString::fromStdString(app.appLabel), QString::fromStdString(package), app.isFullScreen);
  }
  model->sortAndPublish();
}
