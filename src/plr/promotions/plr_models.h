// The exit-promotion list, a QML-facing object besides PlrBackend (the game-settings list and the ads
// objects have headers of their own).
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
  // Roles 0 to 3 set the row's field (a row not filled yet keeps none); every role of a row is told to
  // the views and answers true.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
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
  PlrExitPromotionInfo* rowAt(const QModelIndex& index) const;
  std::vector<std::shared_ptr<PlrExitPromotionInfo>> rows_;
  QString title_;
  bool ready_ = false;
  int processedImageCount_ = 0;
};
