// The Qt Quick Test program of the UI framework: runs tests/ui/qml/tst_*.qml (one file per ctest test,
// "-input <file>") with what the player's QML finds at start-up: the real theme as "UiTheme", the
// framework's QML types, a "uiBackend" over a temporary configuration (instances Pie64 and
// Nougat64, kConf below), and "uiTest", a few helpers that QML cannot do itself (screenshots under
// build/artifacts/ui/, item flags, C++-only views of the types).
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtQuickTest>

#include "conf/conf.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

class UiTestHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Grabs the item's window as drawn and saves it as <build>/artifacts/ui/<name>.png; the path or "".
  Q_INVOKABLE QString saveScreenshot(QQuickItem* item, const QString& name) {
    if (!item || !item->window()) return {};
    return QString::fromStdString(lkvtest::uiSaveScreenshot(item->window()->grabWindow(), name));
  }
  Q_INVOKABLE bool acceptsInputMethod(QQuickItem* item) {
    return item && item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod);
  }
  // The button ids of UiSettingElementModelList::settingElements(), in its order.
  Q_INVOKABLE QStringList settingElementIds(QObject* list) {
    QStringList ids;
    if (auto* l = qobject_cast<UiSettingElementModelList*>(list))
      for (UiSettingElementModel* e : l->settingElements()) ids << e->buttonId();
    return ids;
  }
};

class UiQmlTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    lkvtest::initSysRoot();
    const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(conf, kConf);
    if (confInit(conf, false, false) != 0 || confSetCurrentInstance("Pie64") != 0) qFatal("no test configuration");
    uiInit();
    backend_ = new UiBackend(nullptr);
    // Test output stays on the terminal: Qt's own handler again.
    qInstallMessageHandler(nullptr);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
    engine->rootContext()->setContextProperty(QStringLiteral("uiBackend"), backend_);
    engine->rootContext()->setContextProperty(QStringLiteral("uiTest"), &helper_);
  }
  void cleanupTestCase() { lkvtest::removeSysRoot(); }

 private:
  static constexpr const char* kConf =
      "lkv.locale=\"en-US\"\n"
      "lkv.instance.Pie64.fb_width=\"1280\"\n"
      "lkv.instance.Pie64.abi_list=\"x86,x64\"\n"
      "lkv.instance.Nougat64.fb_width=\"800\"\n";
  UiTestHelper helper_;
  UiBackend* backend_ = nullptr;  // like the player's: never deleted
};

QUICK_TEST_MAIN_WITH_SETUP(ui_qml, UiQmlTestSetup)

#include "qml_main.moc"
