// The settings pages' backend, published to QML as "uiBackend": typed configuration access with
// pending changes, the guest images' traits, machine facts, the shortcut switches and the launcher
// notice of a changed instance configuration.
#pragma once

#include <QObject>
#include <QSize>
#include <QQmlListProperty>
#include <QStringList>
#include <QUrl>

#include <string>
#include <vector>

struct IpcClient;
struct UtlAndroidImageTrait;

// A read-only view of one image-trait record. Owned by the backend, never by the QML engine.
class UiAndroidImageTrait : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString imageName MEMBER imageName_ CONSTANT)
  Q_PROPERTY(bool is64Bit MEMBER is64Bit_ CONSTANT)
  Q_PROPERTY(QString guestOs MEMBER guestOs_ CONSTANT)
  Q_PROPERTY(QString displayName MEMBER displayName_ CONSTANT)
  Q_PROPERTY(QString shortDisplayName MEMBER shortDisplayName_ CONSTANT)
  Q_PROPERTY(QStringList supportedHypervisors MEMBER supportedHypervisors_ CONSTANT)
  Q_PROPERTY(QStringList supportedGraphicsEngines MEMBER supportedGraphicsEngines_ CONSTANT)
 public:
  UiAndroidImageTrait(QString imageName, bool is64Bit, QString guestOs, QString displayName,
                      QString shortDisplayName, QStringList supportedHypervisors, QStringList supportedGraphicsEngines);
  const QString& imageName() const { return imageName_; }
  const QStringList& supportedGraphicsEngines() const { return supportedGraphicsEngines_; }

 private:
  QString imageName_;
  bool is64Bit_;
  QString guestOs_;
  QString displayName_;
  QString shortDisplayName_;
  QStringList supportedHypervisors_;
  QStringList supportedGraphicsEngines_;
};

// The backend's module context: made before main, never freed.
struct UiBackendContext {
  std::string rememberedInstance;          // the name last given to confSetInstance
  IpcClient* launcherBridge = nullptr;     // the backend's own client of the launcher's bridge server
  std::vector<std::string> customResolutions;  // the custom-resolution list as last read
};
UiBackendContext* uiBackendCtx();

class UiBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQmlListProperty<UiAndroidImageTrait> imageTraitList READ imageTraitList CONSTANT)
  Q_PROPERTY(QString productName READ productName CONSTANT)
  Q_PROPERTY(QString oem READ oem CONSTANT)
  Q_PROPERTY(bool pIsShortcutsEnabled MEMBER pIsShortcutsEnabled)
  Q_PROPERTY(bool pIsEditingTextfield MEMBER pIsEditingTextfield)
  Q_PROPERTY(bool pFlickableMoving READ flickableMoving WRITE setFlickableMoving NOTIFY flickableMovingChanged)

 public:
  // productName is not used: the product's name is fixed.
  explicit UiBackend(QObject* parent, const QString& productName = QString());

  QQmlListProperty<UiAndroidImageTrait> imageTraitList();
  const std::vector<UiAndroidImageTrait*>& imageTraits() const { return imageTraits_; }
  QString productName() const;
  QString oem() const;
  bool flickableMoving() const { return pFlickableMoving; }
  // Stores and emits only when the value changes.
  void setFlickableMoving(bool moving);

  Q_INVOKABLE void confSetInstance(const QString& vmName);
  Q_INVOKABLE QString confGetInstance();
  // Writes every pending change; false when the file could not be written (the changes stay pending,
  // for the page to tell the user and for the next save).
  Q_INVOKABLE bool confCommit();
  Q_INVOKABLE void confDiscard();
  // Drops the pending changes of these keys only (global keys, or properties of the current instance);
  // every other pending change stays.
  Q_INVOKABLE void confDiscardKeys(const QStringList& keys);
  // Commits these keys alone (a value a window stores on its own), leaving every other pending change.
  Q_INVOKABLE bool confCommitKeys(const QStringList& keys);
  Q_INVOKABLE bool confCommitInstanceKeys(const QStringList& keys);
  Q_INVOKABLE void confDiscardInstanceKeys(const QStringList& keys);
  Q_INVOKABLE void confReload();
  Q_INVOKABLE bool confIsModified();
  Q_INVOKABLE bool confIsPropModified(const QString& key);
  Q_INVOKABLE bool confIsInstancePropModified(const QString& key);
  Q_INVOKABLE QString confGetString(const QString& key);
  Q_INVOKABLE QString confGetInstanceString(const QString& key);
  Q_INVOKABLE void confSetString(const QString& key, const QString& value);
  Q_INVOKABLE void confSetInstanceString(const QString& key, const QString& value);
  Q_INVOKABLE bool confGetBool(const QString& key);
  Q_INVOKABLE bool confGetBoolDefaultWhenEmpty(const QString& key, bool value);
  Q_INVOKABLE bool confGetInstanceBool(const QString& key);
  Q_INVOKABLE void confSetBool(const QString& key, bool value);
  Q_INVOKABLE void confSetInstanceBool(const QString& key, bool value);
  Q_INVOKABLE int confGetI32(const QString& key);
  Q_INVOKABLE int confGetInstanceI32(const QString& key);
  Q_INVOKABLE void confSetI32(const QString& key, int value);
  Q_INVOKABLE void confSetInstanceI32(const QString& key, int value);
  // Help pages, cloud pages, mail links and the product's sibling programs (ui_backend_help.cpp).
  Q_INVOKABLE void runForceGpu(const QString& enable);
  Q_INVOKABLE void openUrl(const QString& urlKey);
  Q_INVOKABLE void openHelpArticle(const QString& article);
  Q_INVOKABLE void openEmail(const QString& emailId);
  Q_INVOKABLE void runLogCollector(const QString& args);
  Q_INVOKABLE int getMachineRAM();
  Q_INVOKABLE int getMachineLogicalCpuCount();
  Q_INVOKABLE bool isEcoModeAvailable();
  Q_INVOKABLE QString getAbiList();
  Q_INVOKABLE bool is64BitOs();
  Q_INVOKABLE void instanceConfigChanged();
  Q_INVOKABLE UiAndroidImageTrait* getImageTrait(const QString& instance);
  Q_INVOKABLE bool isTransparentClickAccepted(const QUrl& source, int parentWidth, int parentHeight, int x, int y);
  Q_INVOKABLE bool isDirect3D11RhiSupported();
  Q_INVOKABLE void openRawModeHelp();
  Q_INVOKABLE bool isOsShuttingDown();
  Q_INVOKABLE QString translateFolderName(const QString& name);
  Q_INVOKABLE void launchDiskCleanup(const QString& instance, const QString& launchedFromMim);
  Q_INVOKABLE bool isGraphicsEngineSupported(const QString& vmName, const QString& graphicsEngine);
  // The custom-resolution list of the display settings (ui_backend_resolutions.cpp).
  Q_INVOKABLE QStringList getCustomResolutionList();
  // Adds and stores the entry; false when the list could not be written (it stays pending).
  Q_INVOKABLE bool setCustomResolutionList(const QString& resolution);
  Q_INVOKABLE int getRowsCount();
  // Removes and stores; false when the list could not be written (it stays pending).
  Q_INVOKABLE bool updateCustomResolutionList(const QString& data);
  Q_INVOKABLE bool checkIfResCanBeDeleted(const QString& resolution);
  Q_INVOKABLE bool checkIfResCanBeSaved(int width, int height);
  Q_INVOKABLE void sendSettingStats(const QString& eventType, const QString& subEventType, const QString& arg1);
  // The size to decode an outside picture at (an Image's sourceSize): its canvas as its header gives
  // it, when that is at most maxSide pixels a side; 1x1 for a picture past it or unreadable, so that no
  // decoder makes more of it whatever the file says to it. No size for no source.
  Q_INVOKABLE QSize pictureCanvas(const QUrl& source, int maxSide) const;

 signals:
  void flickableMovingChanged();

 public:
  bool pIsShortcutsEnabled = true;   // false while a dialog or settings window is open
  bool pIsEditingTextfield = false;  // true while a text field is being edited
  bool pFlickableMoving = false;     // a scroll view's bars are active

 private:
  std::vector<UiAndroidImageTrait*> imageTraits_;
};
