// The player's QML-facing objects besides PlrBackend: the exit-promotion list, the ads backend and the
// launch-ads interface, and the "GmApi" QML type (the game-settings list has a header of its own). The
// ads objects are least forms, until the ads are built in: each exists with the name, type and signals
// QML and the backend rely on.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QQuickWindow;

// One exit promotion (one row of the exit popup), shared between the parser that fills it and the
// model. `image` is the URL of the downloaded icon file.
struct PlrExitPromotionInfo {
  QString name;         // "app_label"
  QString description;  // "description" when not empty, else "app_category"
  QString image;
  QString action;  // click action type name
  QString package;
  QString actionValue;
  QString iconUrl;  // "app_icon", where the icon was fetched from
  QString hashTags;
  QString order;
  QString typeId;
};

// The exit popup's promotions. Every operation runs on the main thread: the parser posts its fill
// steps there. Rows may be empty while their icons are being fetched; setPReady drops those.
class PlrExitPromotionViewModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString pTitleString READ titleString WRITE setPTitleString NOTIFY pTitleStringChanged)
  Q_PROPERTY(bool pReady READ ready WRITE setPReady NOTIFY pReadyChanged)
 public:
  enum Role { NameRole = 0, DescriptionRole = 1, ImageRole = 2, ActionRole = 3 };

  explicit PlrExitPromotionViewModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  QString titleString() const { return title_; }
  bool ready() const { return ready_; }
  void setPTitleString(const QString& title);
  // Drops the empty rows; ready only when a row is left.
  void setPReady(bool ready);
  // Removes every row, clears the title (without a signal) and the processed count; not ready.
  void clearPromotions();
  // Exactly `count` rows: new ones empty, those beyond `count` dropped.
  void resizePromotions(int count);
  // Stores the promotion at `row` when its action is one the exit popup can carry out.
  void setPromotion(std::shared_ptr<PlrExitPromotionInfo> info, int row);
  void incrementProcessedImageCount() { ++processedImageCount_; }
  int processedImageCount() const { return processedImageCount_; }
  int promotionCount() const { return static_cast<int>(rows_.size()); }
  std::shared_ptr<PlrExitPromotionInfo> promotionAt(int row) const;

 public slots:
  // A row picked in the exit popup.
  void perfomClickAction(int index);

 signals:
  void pTitleStringChanged();
  void pReadyChanged();

 private:
  std::vector<std::shared_ptr<PlrExitPromotionInfo>> rows_;
  QString title_;
  bool ready_ = false;
  int processedImageCount_ = 0;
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
  // Closes the ad shown during gameplay (the preferences page, when the user switched ads off).
  Q_INVOKABLE void onAdClose();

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
