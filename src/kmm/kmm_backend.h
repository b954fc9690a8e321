// The one object through which the key-mapping QML (side bar, editor, popup, overlay) calls the
// key-mapping code: published as the context property "kmmBackend". It keeps no key-mapping state of
// its own but the clipboard text; its slots forward to the module's functions on the GUI thread.
#pragma once

#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

class KmmBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString clipboardText READ clipboardText WRITE setClipboardText NOTIFY clipboardTextChanged)
  Q_PROPERTY(bool gamepadConnectedState READ gamepadConnectedState)
  Q_PROPERTY(bool gamepadTabSelected READ gamepadTabSelected WRITE setGamepadTabSelected NOTIFY gamepadTabSelectedChanged)
  Q_PROPERTY(bool gamepadControlsSelected READ gamepadControlsSelected WRITE setGamepadControlsSelected NOTIFY
                 gamepadControlsSelectedChanged)
  Q_PROPERTY(bool hasGamepadControls READ hasGamepadControls NOTIFY hasGamepadControlsChanged)
  // The controls popup's copy: the sensitivities of the active scheme's mouse-look control and
  // [active index, scheme names, built-in count].
  Q_PROPERTY(double mouseSensitivityX READ mouseSensitivityX)
  Q_PROPERTY(double mouseSensitivityY READ mouseSensitivityY)
  Q_PROPERTY(QVariantList popupSchemes READ popupSchemes)
  // [active index, scheme names, built-in count] of the editor's working copy.
  Q_PROPERTY(QVariantList editorSchemes READ editorSchemes)
  // [export names, package] of the editor's working copy.
  Q_PROPERTY(QVariantList exportSchemesModel READ exportSchemesModel)

 public:
  QString clipboardText() const { return clipboardText_; }
  // Every write announces itself, also of an unchanged text.
  void setClipboardText(const QString& text);
  bool gamepadConnectedState() const;
  // The editor shows and edits the gamepad bindings; every write announces itself.
  bool gamepadTabSelected() const;
  void setGamepadTabSelected(bool selected);
  // Whether the app in front shows and uses its gamepad bindings; false while the scheme data is not
  // valid. A write stores the app's choice, installs the scheme again and announces itself.
  bool gamepadControlsSelected() const;
  void setGamepadControlsSelected(bool selected);
  // The active scheme has gamepad bindings.
  bool hasGamepadControls() const;
  double mouseSensitivityX() const;
  double mouseSensitivityY() const;
  QVariantList popupSchemes() const;
  QVariantList editorSchemes() const;
  QVariantList exportSchemesModel() const;

 signals:
  void clipboardTextChanged();
  void gamepadTabSelectedChanged();
  void gamepadControlsSelectedChanged();
  // The active scheme or the app's data changed (a scheme switch, another app in front).
  void hasGamepadControlsChanged();

 public slots:
  // The controls popup: the scheme chosen there is written and installed at once; the mouse
  // sensitivity is kept until the popup closes and commits.
  // False (for the user to be told) when the choice could not be written.
  bool setActiveScheme(const QString& schemeName);
  // Stores the overlay's opacity setting (percent) and commits that key alone; the live opacity stays.
  // False when the setting could not be written (the window tells the user).
  bool saveOverlayOpacityInConf(int opacity);
  void toggleOverlayVisibility(bool show, bool persist);
  // The live opacity of the overlay's items; not stored.
  void setOverlayTransparency(int opacity);
  void kmmPopupStart();
  // The key-mapping editor: opening, controls made and deleted from the window, the users' folder,
  // saving, closing, reset, the secondary items of a visual item and the update from the cloud.
  void kmmEditorStart();
  // False when a change could not be written.
  bool kmmPopupCommit();
  bool hasPanControl();
  void setMouseSensitivity(double x, double y);
  void kmmEditorDeleteControl(QObject* control);
  void getNewControl(QQuickItem* visualItem, const QString& type);
  void onOpenUserfilesFolderClick();
  void onSchemesExport(const QUrl& dest, const QVariantList& schemes);
  bool getImportSchemesModel(const QUrl& src);
  bool onImportClick(const QVariantList& schemes);
  // Removes entry `index` of `schemeModel` when it is one, deletes the user scheme `schemeName` and
  // gives the list back. The editor's scheme box: scheme list results are [active index, names,
  // built-in count].
  QStringList deleteScheme(QStringList schemeModel, const QString& schemeName, int index);
  QVariantList cloneScheme(const QString& name);
  void schemeChanged(const QString& name);
  // Each false when the schemes could not be written: the user is told and the change stays unsaved.
  bool kmmEditorSave();
  bool kmmEditorSaveAndReload();
  void kmmEditorClose();
  bool kmmEditorResetAndReload();
  QVariantList onSchemeNameChanged(const QString& name, const QString& newName);
  bool isSchemeNameTaken(const QString& name, const QString& except);
  QQuickItem* kmmEditorCreateVisualItem(const QString& type, const QVariant& kmmControl);
  void kmmEditorDeleteVisualItem(QQuickItem* visualItem);
  void onUpdateCfgClicked();
  // Texts in and out: a byte array would reach QML as an ArrayBuffer.
  QString keyToUnicodeKey(const QString& key);
  QString getKeyList(const QString& key);
  QString getCurrentCombo();
  void isEditing(bool isEditing);
  // The script editor: opened (false) and closed (true), its text area focused, its text checked.
  void kmmEditorSetVisibility(bool visible);
  void kmmEditorHideScriptTooltip();
  void kmmEditorValidateScriptCommands(const QString& commands);
  // The key field that takes gamepad bindings (null when the focus leaves it).
  void setFocusedVisualItem(QQuickItem* visualItem);
  void setFocusedWindow(QQuickWindow* focusedWindow);
  // Key mapping on or off in the input mapping runtime and here; the overlay applies it the next time
  // its visibility is decided.
  void setKeyMappingState(bool enable);

 private:
  QString clipboardText_;
};
