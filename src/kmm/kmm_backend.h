// The one object through which the key-mapping QML (side bar, editor, popup, overlay) calls the
// key-mapping code: published as the context property "kmmBackend". It keeps no key-mapping state of
// its own but the clipboard text; its slots forward to the module's functions on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class KmmBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString clipboardText READ clipboardText WRITE setClipboardText NOTIFY clipboardTextChanged)
  Q_PROPERTY(bool gamepadConnectedState READ gamepadConnectedState)
  Q_PROPERTY(bool gamepadControlsSelected READ gamepadControlsSelected WRITE setGamepadControlsSelected NOTIFY
                 gamepadControlsSelectedChanged)
  Q_PROPERTY(bool hasGamepadControls READ hasGamepadControls)

 public:
  QString clipboardText() const { return clipboardText_; }
  // Every write announces itself, also of an unchanged text.
  void setClipboardText(const QString& text);
  bool gamepadConnectedState() const;
  // Whether the app in front shows and uses its gamepad bindings; false while the scheme data is not
  // valid. A write stores the app's choice, installs the scheme again and announces itself.
  bool gamepadControlsSelected() const;
  void setGamepadControlsSelected(bool selected);
  // The active scheme has gamepad bindings.
  bool hasGamepadControls() const;

 signals:
  void clipboardTextChanged();
  void gamepadControlsSelectedChanged();

 public slots:
  // Stores the overlay's opacity setting (percent) and commits that key alone; the live opacity stays.
  void saveOverlayOpacityInConf(int opacity);
  void toggleOverlayVisibility(bool show, bool persist);
  // The live opacity of the overlay's items; not stored.
  void setOverlayTransparency(int opacity);
  // Texts in and out: a byte array would reach QML as an ArrayBuffer.
  QString keyToUnicodeKey(const QString& key);
  QString getKeyList(const QString& key);
  QString getCurrentCombo();
  void isEditing(bool isEditing);
  // Key mapping on or off in the input mapping runtime and here; the overlay applies it the next time
  // its visibility is decided.
  void setKeyMappingState(bool enable);

 private:
  QString clipboardText_;
};
