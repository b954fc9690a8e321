// The store-install popup's window type: a small frameless window that shows one app's store card
// (banner, icon, name, category) before the user is sent to the app store. The QML file that is one of
// these draws the card from the five p-properties; this type fetches the card from the cloud and keeps
// its pictures in the instance's cache folder "FleAppCache".
#pragma once

#include <QQuickWindow>
#include <QSize>
#include <QString>

#include <filesystem>
#include <string>

class UiLaunchAppWindow : public QQuickWindow {
  Q_OBJECT
  Q_PROPERTY(QString pAppName READ appName WRITE setAppName NOTIFY appNameChanged)
  Q_PROPERTY(QString pAppCategory READ appCategory WRITE setAppCategory NOTIFY appCategoryChanged)
  Q_PROPERTY(QString pCoverImage READ coverImage WRITE setCoverImage NOTIFY coverImageChanged)
  Q_PROPERTY(QString pAppIconImage READ appIconImage WRITE setAppIconImage NOTIFY appIconImageChanged)
  Q_PROPERTY(QString pAppPackage READ appPackage WRITE setAppPackage NOTIFY appPackageChanged)
  // The canvases the pictures' headers give (checked within kMaxPictureSide): the interface decodes each
  // at that size, whatever its decoder would make of the file. Unset for the built-in cover.
  Q_PROPERTY(QSize pCoverSize READ coverSize NOTIFY coverImageChanged)
  Q_PROPERTY(QSize pAppIconSize READ appIconSize NOTIFY appIconImageChanged)

 public:
  // Pictures larger than this are not written to the cache.
  static constexpr size_t kMaxPictureBytes = 8u << 20;
  static constexpr int64_t kMaxPictureSide = 4096;

  explicit UiLaunchAppWindow(QWindow* parent = nullptr);

  // Every write emits the notify signal, also for an unchanged value.
  QString appName() const { return appName_; }
  void setAppName(const QString& value);
  QString appCategory() const { return appCategory_; }
  void setAppCategory(const QString& value);
  QString coverImage() const { return coverImage_; }
  void setCoverImage(const QString& value);
  QString appIconImage() const { return appIconImage_; }
  void setAppIconImage(const QString& value);
  QSize coverSize() const { return coverSize_; }
  QSize appIconSize() const { return appIconSize_; }
  QString appPackage() const { return appPackage_; }
  void setAppPackage(const QString& value);

  // True once the window got its close event: answers that arrive later are dropped.
  bool isClosed() const { return closed_; }

  // <data directory>/Engine/<instance>/Promotions/FleAppCache.
  static std::filesystem::path cacheFolder(const std::string& instance);

 public slots:
  // Shows the card of the package (double quotes removed) for the instance: asks the cloud for the
  // app's information, then downloads the banner and the icon into the instance's cache folder. A
  // package or instance name that could not be one file or folder name fetches nothing.
  void loadWindow(const QString& package, const QString& instance);

 signals:
  void appNameChanged();
  void appCategoryChanged();
  void coverImageChanged();
  void appIconImageChanged();
  void appPackageChanged();
  void installClicked();  // emitted by the QML when the user presses the install button
  void closed();
  // The window is on the screen for the first time (drawn while it is shown): a user has seen it. Once
  // per window, however often it is hidden and shown again.
  void seen();

 protected:
  bool event(QEvent* event) override;

 private:
  enum class Picture { Banner, Icon };
  void onAppInfo(const std::string& body, const std::filesystem::path& cacheDir, const std::string& package);
  void onPicture(Picture picture, const std::string& body, const std::filesystem::path& cacheDir,
                 const std::string& package);
  void fetchPicture(Picture picture, const std::string& url, const std::filesystem::path& cacheDir,
                    const std::string& package);
  void store(QString& member, const QString& value, void (UiLaunchAppWindow::*changed)());

  QString appName_;
  QString appCategory_;
  QString coverImage_ = QStringLiteral("qrcAssets/AppInstallCoverImage.png");
  QString appIconImage_;
  QString appPackage_;
  QSize coverSize_, appIconSize_;
  bool closed_ = false;
  bool seen_ = false;
};
