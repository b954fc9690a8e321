// The game-settings page's list of installed apps, each with its launch-in-full-screen switch. QML
// reaches the fields through the role names; the roles are numbered 0 to 3, not from Qt::UserRole.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class PlrGameSettingModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { IconFileNameRole = 0, AppLabelRole = 1, IsFullScreenRole = 2, AppPkgRole = 3 };

  explicit PlrGameSettingModel(QObject* parent = nullptr);
  ~PlrGameSettingModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Stores the value in the role's field; always emits dataChanged for the index and returns true.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  // Appends an entry unless one with the package exists; announces nothing (see sortAndPublish).
  void addEntry(const QString& iconUrl, const QString& label, const QString& package, bool isFullScreen);
  // Sorts by the trimmed label, ignoring case, then announces the rows one insertion at a time.
  void sortAndPublish();
  // Removes every entry, one removal of row 0 at a time.
  void clear();
  // Sets the switch of every app (allApps) or of the one with `package`; an unknown or empty package
  // changes nothing.
  void modifyFullScreen(bool isFullScreen, bool allApps, const QString& package);
  int getFullScreenCount() const;
  std::unordered_map<std::string, bool> getFullScreenMap() const;

 private:
  struct Entry {
    QString iconFileName;
    QString appLabel;
    bool isFullScreen = false;
    QString appPkg;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
  // Entries added but not yet announced to views (rows at and after this one).
  int published_ = 0;
};

// Fills the player's model (PlrContext::gameSettingViewModel) from the installed-apps cache, replacing
// what it held.
void plrPopulateGameSettingModel();

// ---- Launch in full screen: the backend's game-settings and full-screen hint actions (main thread) ----

// Sets the switch of every listed app (allApps) or of one app: appName, or the app in the front when
// appName is empty. Only the list changes; nothing is saved.
void plrModifyFullScreenSetting(bool isFullScreen, bool allApps, const QString& appName);
// Saves the list's switches into the installed-apps cache in one write.
void plrSaveFullScreenSettings();
// The cached full-screen flag of the package (the app in the front when empty); false when not cached.
bool plrGetFullScreenSettingForApp(const std::string& package);
// The full-screen pop-up's switch: saves the front app's flag at once and sends its statistics.
void plrSetLaunchInFullScreenForForegroundApp(bool isFullScreen);
// Statistics of a save of the page: one event per package of "a+b+" (empty parts skipped) with its
// saved state, or with an empty text the one "all_apps_clicked" event. Never throws.
void plrSendGameSettingsStats(const QString& packages);
// Offers the hint beside the side bar's full-screen button once: only while a cached app is in the
// front and the window is not in full screen; then "lkv.fullscreen_blurb_shown" is stored.
void plrShowFullScreenBlurb();
