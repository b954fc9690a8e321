// The player's QML-facing objects besides PlrBackend: the exit-promotion list, the ads backend and the
// launch-ads interface, and the "GmApi" QML type (the game-settings list has a header of its own). They
// are first forms: each exists with the name, type and signals QML and the backend rely on; the
// promotions and ads work fills them later.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QString>

#include <string>

#include "plr/plr_game_setting_model.h"

class QQuickWindow;

// The exit popup's promotions (rows added by the promotions work).
class PlrExitPromotionViewModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString pTitleString READ titleString WRITE setPTitleString NOTIFY pTitleStringChanged)
  Q_PROPERTY(bool pReady READ ready WRITE setPReady NOTIFY pReadyChanged)
 public:
  explicit PlrExitPromotionViewModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  QString titleString() const { return title_; }
  bool ready() const { return ready_; }
  void setPTitleString(const QString& title);
  void setPReady(bool ready);
  void clearPromotions();

 signals:
  void pTitleStringChanged();
  void pReadyChanged();

 private:
  QString title_;
  bool ready_ = false;
};

// The QML type "GmApi" (module "PlrGmApi" 1.0).
class PlrGmApi : public QObject {
  Q_OBJECT
 public:
  explicit PlrGmApi(QObject* parent = nullptr);
};

// The "adsBackend" context property.
class PlrAdsBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool pEditorWindowVisible READ editorWindowVisible NOTIFY editorWindowVisibleChanged)
 public:
  explicit PlrAdsBackend(QObject* parent = nullptr);
  bool editorWindowVisible() const { return editorWindowVisible_; }
  // Stores whether the key-mapping editor's window is visible and emits the change signal.
  void setEditorWindowVisible(bool visible);

 signals:
  void editorWindowVisibleChanged();

 private:
  bool editorWindowVisible_ = false;
};

// The launch-ads object of the player state (null when there are none).
class IPlrAds {
 public:
  virtual ~IPlrAds() = default;
  virtual bool showAd(const std::string& package, QQuickWindow* mainWindow, int x, int y, int width, int height) = 0;
  virtual void closeAdUi() = 0;
  virtual void resizeAdUi() = 0;
  virtual bool enableAdUiRefreshCounter(bool enable) = 0;
  // A click on the shown ad (close false) or its close (close true).
  virtual void handleAdsClick(bool close) = 0;
  virtual void setAdUiStaysOnTop(bool onTop) = 0;
};
