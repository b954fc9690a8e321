// The Qt Quick Test program of the key-mapping editor's QML: runs tests/kmm/qml/tst_*.qml with what the
// editor's QML finds in the player: the theme as "UiTheme", the framework's types, "kmmBackend", the
// program's resource, and the window event path with the key mapping's key tracking as its key
// callback. "kmmTest" makes real controls of the scheme types and switches key recording.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>

#include <memory>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "gl_driver_pin.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_controls.h"
#include "kmm/kmm_internal.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

class KmmQmlTestHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // A new control of `type` with its defaults ("Dpad", "MOBASkill"), kept until the program ends; null
  // for an unknown type.
  Q_INVOKABLE QObject* makeControl(const QString& type) {
    std::unique_ptr<KmmControl> control = KmmControl::createDefault(type.toStdString());
    if (!control) return nullptr;
    QQmlEngine::setObjectOwnership(control.get(), QQmlEngine::CppOwnership);
    controls_.push_back(std::move(control));
    return controls_.back().get();
  }
  // A window as drawn, saved as <build>/artifacts/ui/<name>.png; the path or "".
  Q_INVOKABLE QString saveScreenshot(QObject* window, const QString& name) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    return quick ? QString::fromStdString(lkvtest::uiSaveScreenshot(quick->grabWindow(), name)) : QString();
  }
  // Key recording, as the editor switches it for the keyboard tab; the keys held are forgotten.
  Q_INVOKABLE void setEditing(bool editing) {
    kmmSetEditing(editing);
    kmmCtx().pressedKeys.clear();
  }

 private:
  std::vector<std::unique_ptr<KmmControl>> controls_;
};

namespace {
bool trackKey(QWindow*, UiInputEventType type, UiKeyCode code, UiKeyModifiers modifiers) {
  return kmmTrackPressedKey(type, code, modifiers);
}
}  // namespace

class KmmQmlTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    lkvtest::initSysRoot();
    const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(conf, "lkv.locale=\"en-US\"\n");
    if (confInit(conf, false, false) != 0) qFatal("no test configuration");
    uiInit();
    kmmCreateBackend();
    uiEventsInit(trackKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    qInstallMessageHandler(nullptr);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
    engine->rootContext()->setContextProperty(QStringLiteral("kmmBackend"), kmmCtx().backend);
    engine->rootContext()->setContextProperty(QStringLiteral("kmmTest"), &helper_);
  }
  void cleanupTestCase() {
    if (lkvtest::takeChildSanitizerReports() > 0) qFatal("a process the tests started made a sanitizer report");
    lkvtest::removeSysRoot();
    lkvtest::keepGlDriverLoaded();
  }

 private:
  KmmQmlTestHelper helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(kmm_qml, KmmQmlTestSetup)

#include "kmm_qml_main.moc"
