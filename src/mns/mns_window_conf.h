// Settings the macro windows change on a click of their own (a delete prompt's "Do not show again",
// the manager's place and height): written and committed at once for those keys alone, so that edits
// the user has not saved yet in an open settings page stay pending and are never saved with them.
#pragma once

#include <QObject>
#include <QString>

class MnsWindowConf : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // A global flag; false (E line) when it could not be set or committed.
  Q_INVOKABLE bool storeBool(const QString& key, bool value);
  // The manager's place relative to its screen, its height and the screen's name, as the instance's
  // "macro_win_x", "macro_win_y", "macro_win_height" and "macro_win_screen".
  Q_INVOKABLE bool storeManagerGeometry(int x, int y, int height, const QString& screen);
};

// Makes MnsWindowConf the singleton "MnsWindowConf" of the QML module "MnsWindowConf 1.0" (once).
void mnsRegisterWindowConf();
