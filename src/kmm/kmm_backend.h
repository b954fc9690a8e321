// The one object through which the key-mapping QML (side bar, editor, popup, overlay) calls the
// key-mapping code: published as the context property "kmmBackend". It keeps no key-mapping state of
// its own but the clipboard text; its slots forward to the module's functions on the GUI thread.
#pragma once

#include <QObject>
#include <QString>

class KmmBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString clipboardText READ clipboardText WRITE setClipboardText NOTIFY clipboardTextChanged)

 public:
  QString clipboardText() const { return clipboardText_; }
  // Every write announces itself, also of an unchanged text.
  void setClipboardText(const QString& text);

 signals:
  void clipboardTextChanged();

 public slots:
  // Texts in and out: a byte array would reach QML as an ArrayBuffer.
  QString keyToUnicodeKey(const QString& key);
  QString getKeyList(const QString& key);
  QString getCurrentCombo();
  void isEditing(bool isEditing);

 private:
  QString clipboardText_;
};
