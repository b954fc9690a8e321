// What the Qt Quick test programs of the player's windows set up before their QML runs, as the player
// does at start-up: a machine-wide folder and a data folder of their own, a configuration file with
// instance Pie64 current, the UI framework with "uiBackend" and "UiTheme" published, and at the end the
// folders removed with the GL driver kept loaded for the leak check. Header only.
#pragma once

#include <QQmlContext>
#include <QQmlEngine>
#include <QtGlobal>

#include <string>

#include "conf/conf.h"
#include "gl_driver_pin.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

namespace lkvtest {

void initSysRoot();
void removeSysRoot();

struct QmlTestPlayer {
  UiBackend* backend = nullptr;  // like the player's: never deleted
  std::string confPath;
};

// Called from the set-up object's applicationAvailable(), with the configuration file's text.
inline QmlTestPlayer qmlTestStartPlayer(const std::string& confText) {
  initSysRoot();
  // The data folder the player's windows keep their caches and macros in.
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", makeTempDir("data"));
  QmlTestPlayer player;
  player.confPath = makeTempDir("conf") + "/larkvale.conf";
  writeFile(player.confPath, confText);
  if (confInit(player.confPath, false, false) != 0 || confSetCurrentInstance("Pie64") != 0)
    qFatal("no test configuration");
  uiInit();
  player.backend = new UiBackend(nullptr);
  // Message dialogs and the settings window switch the shortcuts through the framework's engine.
  uiSetContextProperty(QStringLiteral("uiBackend"), player.backend);
  // Test output stays on the terminal: Qt's own handler again.
  qInstallMessageHandler(nullptr);
  return player;
}

// Called from qmlEngineAvailable(): what every window of the player finds on its engine.
inline void qmlTestPublishPlayer(QQmlEngine* engine, const QmlTestPlayer& player) {
  engine->rootContext()->setContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
  engine->rootContext()->setContextProperty(QStringLiteral("uiBackend"), player.backend);
}

// Called from cleanupTestCase().
inline void qmlTestEndPlayer() {
  removeSysRoot();
  keepGlDriverLoaded();
}

}  // namespace lkvtest
