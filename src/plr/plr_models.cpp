// Promotions, ads and onboarding in their first form: the QML-facing objects exist with their names,
// properties and signals, and the per-instance services log that they are not built in yet.
#include "plr/plr.h"
#include "plr/plr_models.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

PlrExitPromotionViewModel::PlrExitPromotionViewModel(QObject* parent) : QAbstractListModel(parent) {}

int PlrExitPromotionViewModel::rowCount(const QModelIndex&) const { return 0; }

QVariant PlrExitPromotionViewModel::data(const QModelIndex&, int) const { return QVariant(); }

QHash<int, QByteArray> PlrExitPromotionViewModel::roleNames() const { return {}; }

void PlrExitPromotionViewModel::setPTitleString(const QString& title) {
  title_ = title;
  emit pTitleStringChanged();
}

void PlrExitPromotionViewModel::setPReady(bool ready) {
  // Without rows there is nothing to show.
  ready_ = ready && rowCount() > 0;
  emit pReadyChanged();
}

void PlrExitPromotionViewModel::clearPromotions() {
  beginResetModel();
  endResetModel();
}

PlrGmApi::PlrGmApi(QObject* parent) : QObject(parent) {}

PlrAdsBackend::PlrAdsBackend(QObject* parent) : QObject(parent) {}

void PlrAdsBackend::setEditorWindowVisible(bool visible) {
  editorWindowVisible_ = visible;
  emit editorWindowVisibleChanged();
}

void plrPromotionsInit(const std::string& instanceName) {
  XLOGF_D("{}({}): not built into this player", __func__, instanceName);
}

void plrOnboardingInit(const std::string& instanceName) {
  XLOGF_D("{}({}): not built into this player", __func__, instanceName);
}

void plrGetBootTimeDataAsync(const std::string& instanceName) {
  XLOGF_D("{}({}): not built into this player", __func__, instanceName);
}

void plrPromotionsOnButtonClicked() { XLOG_D("%s: not built into this player", __func__); }

void plrOnboardingPostCloseWindow() { XLOG_D("%s: no onboarding window", __func__); }

void plrOnboardingPostReposition() { XLOG_D("%s: no onboarding window", __func__); }

void plrOnboardingDoNotShowAgain(bool doNotShow) {
  XLOGF_D("{}({}): no onboarding shown", __func__, doNotShow);
}
