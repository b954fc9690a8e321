// The Qt Quick Test program of the UI framework: runs tests/ui/qml/tst_*.qml (one file per ctest test,
// "-input <file>") with what the player's QML finds at start-up: the real theme as "UiTheme", the
// framework's QML types, and "uiTest", a few helpers that QML cannot do itself (screenshots under
// build/artifacts/ui/, item flags, C++-only views of the types).
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtQuickTest>

#include "test_support.h"
#include "ui/ui.h"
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
    uiInit();
    // Test output stays on the terminal: Qt's own handler again.
    qInstallMessageHandler(nullptr);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
    engine->rootContext()->setContextProperty(QStringLiteral("uiTest"), &helper_);
  }
  void cleanupTestCase() { lkvtest::removeSysRoot(); }

 private:
  UiTestHelper helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(ui_qml, UiQmlTestSetup)

#include "qml_main.moc"
