// PlrBackend: the one object through which the player's QML asks the player for anything, published as
// "plrBackend". Seven properties, six change signals and the slots in a fixed meta-object order (QML,
// the key-mapping editor's files and tests rely on the indexes); the short forms of slots with trailing
// default arguments are overloads of their own. Other player code calls some slots directly as plain
// member functions. No slot lets an exception reach the QML engine: each logs it at E and returns its
// neutral value. The two four-number properties are variant lists, which QML reads and writes as
// arrays.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_models.h"

// Keeps the window geometry, two texts, two flags and a view model as members, and hands them to
// QML through getters that return the stored value. State comes in by two paths that end in the
// same member and change signal: player code calls the set functions, while an assignment in QML
// runs the WRITE function of the property. For version and title both paths are one function, and
// the two flags have only the write function. The slots are the request side: QML calls them by
// name and gets an answer only from those with a return type.
class PlrBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString version READ version WRITE setVersion NOTIFY versionChanged)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
  Q_PROPERTY(QVariantList glWinRect READ glWinRect WRITE writeGlWinRect NOTIFY glWinRectChanged)
  Q_PROPERTY(PlrExitPromotionViewModel* pExitPromotionViewModel READ exitPromotionViewModel CONSTANT)
  Q_PROPERTY(bool pDiskOptimizationOnboarding READ diskOptimizationOnboarding WRITE writeDiskOptimizationOnboarding
                 NOTIFY diskOptimizationOnboardingChanged)
  Q_PROPERTY(QVariantList plrWinOffsets READ plrWinOffsets WRITE writePlrWinOffsets NOTIFY plrWinOffsetsChanged)
  Q_PROPERTY(bool pSettingWindowInitializing READ settingWindowInitializing WRITE writeSettingWindowInitializing
                 NOTIFY settingWindowInitializingChanged)

 public:
  // Shares ownership of the view model with the caller. It is best supplied here, because its
  // property is CONSTANT and QML may read it once and keep the result.
  PlrBackend(QObject* parent, std::shared_ptr<PlrExitPromotionViewModel> viewModel);

  QString version() const { return version_; }
  QString title() const { return title_; }
  // Returns a copy, so changing the returned list does not alter the stored rectangle and emits
  // nothing.
  QVariantList glWinRect() const { return glWinRect_; }
  // Gives out a raw pointer without ownership: it stays valid only while this object or another
  // holder of the shared pointer keeps the view model alive.
  PlrExitPromotionViewModel* exitPromotionViewModel() const { return exitPromotionViewModel_.get(); }
  bool diskOptimizationOnboarding() const { return pDiskOptimizationOnboarding_; }
  QVariantList plrWinOffsets() const { return plrWinOffsets_; }
  bool settingWindowInitializing() const { return pSettingWindowInitializing_; }

  // Program setters: store and emit on every call, also when nothing changed.
  void setVersion(const QString& version);
  // Also the WRITE function of the property, so a QML assignment of the same text emits again. A
  // titleChanged handler that assigns title would therefore trigger itself without end.
  void setTitle(const QString& title);
  // Cannot serve as the property's WRITE function, which takes exactly one argument; that is why
  // writeGlWinRect exists beside it.
  void setGlWinRect(int x, int y, int width, int height);
  // The order is left, right, top, bottom, whereas setBackendUiParams takes left, top, right,
  // bottom. All are int, so the compiler does not notice a mix-up.
  void setPlrWinOffsets(int left, int right, int top, int bottom);
  // No signal announces a replacement, so QML bindings that have already read the property are not
  // re-evaluated. Call it before QML first reads the view model.
  void setExitPromotionViewModel(std::shared_ptr<PlrExitPromotionViewModel> viewModel);

  // QML writes: store, and emit only when the value changed (vectors element by element).
  void writeGlWinRect(const QVariantList& rect);
  // With 0, 0, 8, 8 stored, writing the same four numbers emits nothing, while 0, 0, 8, 9 emits
  // once. setPlrWinOffsets would emit in both cases.
  void writePlrWinOffsets(const QVariantList& offsets);
  // There is no set function for this flag, so C++ callers also get a signal only on a change:
  // from the initial false, writing false is silent and writing true emits once.
  void writeDiskOptimizationOnboarding(bool show);
  void writeSettingWindowInitializing(bool initializing);

 signals:
  void versionChanged();
  void titleChanged();
  void glWinRectChanged();
  void diskOptimizationOnboardingChanged();
  void plrWinOffsetsChanged();
  void settingWindowInitializingChanged();

 public slots:
  // First slot after the six signals, so its index is 6 counted from the class's method offset. A
  // signal added above would shift it and every later slot.
  void setBackendUiParams(int glContainerLeft, int glContainerTop, int glContainerRight, int glContainerBottom,
                          int minimumWidth);
  void onMaximizeClicked();
  void onRestoreClicked();
  void setWindowMaximizedState(bool isMaximized);
  void setWindowMinimizedState(bool isMinimized);
  // Takes two indexes, the full form at 11 and the form without arguments at 12, which puts
  // onFullscreenClicked at 13. Adding or dropping a default argument thus moves all slots that
  // follow.
  void onCloseCalled(QString reason = QStringLiteral("Close_by_user"));
  void onFullscreenClicked(bool showPopupInFullscreen);
  void onSidebarVisibilityChanged();
  void onBackClicked();
  void onHomeClicked();
  void onRecentAppsClicked();
  void restartPlayer();
  void onVolumeUp();
  void onVolumeDown();
  int getBootDuration();
  void onLockMouseCursorClicked();
  // Returns nothing despite its name, so a QML caller gets undefined and cannot use the call as an
  // expression.
  void getDeviceProfileList();
  void setSettingsWindowObject();
  void clearSettingsWindowObject();
  void setDeviceProfile(QString pcode, QString caSelector);
  void setCustomDeviceProfile(QString deviceManufacturer, QString deviceBrand, QString deviceModel, QString caSelector);
  QString getDefaultDeviceProfile();
  void setEnableRootAccess(bool enable);
  void setPlayerLocale(QString oldLocale, QString newLocale);
  void launchMultiInstanceManager();
  void onRotateClicked();
  QString getGraphicsRendererName();
  void enableFpsDisplay(bool enable);
  void setMaxFps(int fps);
  void enableVsync(bool enable);
  void enableHighFps(bool enable);
  void enableAdbAccess(bool enable);
  void setEnableInputDebugging(bool showTouchPoints, bool showPointerLocation);
  bool getRootAccessEnabled();
  bool getQuickLaunchEnabled();
  bool getShowGuestTouchPoints();
  bool getShowGuestPointerLocation();
  void openMediaFolder(QString filename);
  void takeScreenshot(QString mediaFolder);
  QString getMediaFolder();
  void openMediaManager();
  void onInstallApkClicked(QString apkfilePath);
  // False when the frame rate could not be stored (it is in use all the same).
  bool setEcoModeMaxFps(int ecoModeFps);
  void forceMuteUnmute(bool isMute);
  void muteUnmuteVolume();
  void enableEcoMode(bool enable, int fps);
  int getEcoModeMaxFps();
  void clearAppData(QString packageList);
  void onTrimMemoryClicked();
  bool isDirWritable(QString dirPath);
  int getPgaIsHwAstcSupported();
  bool getIsVulkanSupported();
  void setPgaAstcConfig(QString astcDecoding);
  void bootPromotionButtonClicked();
  bool saveOverlayOpacityInConf(int opacity);
  int getOrientation();
  QString getVmName();
  void checkForUpdate();
  void openAppSurvey(QString package);
  void addToFeedbackPopupIgnoredList(QString package);
  bool checkInFeedbackPopupIgnoredList(QString package);
  void discordSettingToggle();
  void androidSoundWhileTappingToggle(bool toggleState);
  bool canAccessWindowsFolder();
  void setAccessWindowsFolder(bool enable);
  void instanceConfigChanged();
  int getInstancesCount();
  QString getShortcutCombo();
  void shake();
  // QML passes a JavaScript array of strings, which the engine converts to this list type.
  void revertDefaultShortcuts(QList<QString> confProp);
  void updateShortcutList();
  void shortcutsEditingMode(bool enable);
  QString getDisplayComboFromNameCombo(QString nameCombo);
  void setMouseCursor(QString cursorStyle);
  void setPinToTop(bool isTopmost);
  void setMainWindowGeometryOnMaximized(int x, int y, int width, int height);
  void logUIAction(QString buttonLocation, QString buttonName);
  void setSpeakerDevice(int deviceId);
  void setMicrophoneDevice(int deviceID);
  void plrGamepadDetectionToggle(bool enable);
  void plrSetNativeGamepadMode(int nativeGamepadMode);
  void getTranslatedImage();
  void setDeviceModelIndices();
  void requestSetVolume(bool isMuted, int volume, int maxVolume);
  void enableMuteModeForRunningInstances(bool mute);
  void openLocationProvider();
  void launchApp(QString pkgName, QString activity);
  void launchAppStore(QString store, QString packageName, QString extraData, QString source);
  void launchLarkvaleX(QString param = QString());
  double getAspectedRatio();
  void launchAndArrangeAllInstances();
  void showRawModeWarningPopup();
  void onRestoreOrientation();
  void openClipForgeOnLarkvaleX();
  bool isClipForgeButtonVisble();
  void toggleSignInOnGameLaunchPopup(bool enable);
  bool isMobaCursorSupported();
  bool showDiskOptimizationSetting();
  // The result has the type isOptimizationSpaceAvailable takes, so it can be passed on unchanged.
  // An int ends at 2147483647, so a count in bytes would no longer fit at 2 GiB.
  int computeOptimizationSpaceRequired();
  bool isOptimizationSpaceAvailable(int sizeRequired);
  void launchDiskOptimization(QString instance);
  void removeDiskOptimizationOnboarding();
  QString getDataDrive();
  // The call without an argument means false, so the restriction to the current instance must be
  // asked for explicitly.
  void reloadConfInAllInstances(bool reloadForCurrentInstanceOnly = false);
  void setCameraDevice(int index, QString cameraName);
  QString getCameraDeviceInfo(int index);
  bool isCameraSupported(int index, QString cameraName);
  void handleAdsClick(bool close);
  void onQuestIconClick(QString source, QString extras);
  void checkQuestAvailability();
  // Callable with two to five arguments, which makes four meta-object entries. Arguments are
  // positional: to give arg1, a caller must also fill package and popupUrl, if need be with empty
  // strings.
  void sendPopupStats(QString popupType, QString eventType, QString package = QString(), QString popupUrl = QString(),
                      QString arg1 = QString());
  void sendInterfaceScalingStat(QString oldUiScaleFactor);
  void launchDataManagerBinary(QString param);
  void destroyOnboardingPopup();
  void doNotShowOnboardingAgain();
  void onNotificationBarButtonClicked(QString notificationJson);
  void sendNotificationBarStats(QString event, QString notificationJson);
  // Here arg1 is required and only the last three may be left out, so the shortest call has two
  // arguments; this too takes four entries.
  void sendDisplayAdsStats(QString eventType, QString arg1, QString arg2 = QString(), QString arg3 = QString(),
                           QString arg4 = QString());
  void setGameOrientation(QString orientation);
  bool isGameOrientationSupported();
  void setAirplaneModeSetting(bool isAirplaneModeActive);
  void setAppLaunchInFullScreen(bool changedFromSettings);
  void modifyFullScreenSetting(bool isFullScreen, bool isAllAppsClicked, QString appName = QString());
  void populateFullScreenSettingModel();
  void clearGameSettingsModel();
  void setLaunchInFullScreenForAppPkg(bool isFullScreen);
  bool getFullScreenSettingForApp(QString appPackage);
  bool showFullScreenSetting();
  bool isChargerWarningRequired();
  bool getInstalledAppsCount();
  int getFullScreenAppsCount();
  void sendGameSettingsStats(QString packages);
  void showFullScreenBlurb();

 private:
  // Starts as an empty list, not as four zeros, so code that indexes it must allow for no elements
  // until a rectangle has been stored.
  QVariantList glWinRect_;
  bool pDiskOptimizationOnboarding_ = false;
  QVariantList plrWinOffsets_;
  bool pSettingWindowInitializing_ = false;
  QString version_;
  QString title_;
  // Replacing this pointer gives up the share in the old view model, which is destroyed at once if
  // no one else holds it; raw pointers taken from the getter then dangle.
  std::shared_ptr<PlrExitPromotionViewModel> exitPromotionViewModel_;
};
