// The Qt Quick Test program of the macro scheduler's windows: runs tests/mns/qml/tst_*.qml with what the
// windows find in the player: the theme, the framework's types, "uiBackend", and the macro module's
// "mnsBackend" over a real schedule list, its sorted view and a macro list. "mnsTest" adds macros and
// saves screenshots.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSortFilterProxyModel>
#include <QtQuickTest>

#include <memory>

#include "conf/conf.h"
#include "gl_driver_pin.h"
#include "mns/mns_backend.h"
#include "mns/mns_context.h"
#include "mns/mns_schedule.h"
#include "mns/mns_view_model.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui_test_support.h"
#include "xpl/xpl.h"

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

class MnsQmlTestHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void addMacro(const QString& name) {
    auto record = std::make_shared<MnsMacroInfo>();
    record->name = name;
    mnsCtx().macroViewModel->insertMacro(record);
  }
  // Removes every schedule.
  Q_INVOKABLE void clearSchedules() {
    MnsScheduleMacroListModel& model = *mnsSchedule().model;
    while (model.pCount() > 0) model.removeScheduleMacro(model.rows().front()->scheduleMacroId);
  }
  // A window as drawn, saved as <build>/artifacts/ui/<name>.png; the path or "".
  Q_INVOKABLE QString saveScreenshot(QObject* window, const QString& name) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    return quick ? QString::fromStdString(lkvtest::uiSaveScreenshot(quick->grabWindow(), name)) : QString();
  }
};

class MnsQmlTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    lkvtest::initSysRoot();
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", lkvtest::makeTempDir("data"));
    const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(conf, "lkv.locale=\"en-US\"\nlkv.instance.Pie64.display_name=\"Pie64\"\n");
    if (confInit(conf, false, false) != 0 || confSetCurrentInstance("Pie64") != 0) qFatal("no test configuration");
    uiInit();
    uiBackend_ = new UiBackend(nullptr);
    uiSetContextProperty(QStringLiteral("uiBackend"), uiBackend_);
    mnsCtx().instanceName = "Pie64";
    mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
    mnsCreateScheduleList("Pie64");
    backend_ = mnsCreateBackend(nullptr);
    qInstallMessageHandler(nullptr);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
    engine->rootContext()->setContextProperty(QStringLiteral("uiBackend"), uiBackend_);
    engine->rootContext()->setContextProperty(QStringLiteral("mnsBackend"), backend_);
    engine->rootContext()->setContextProperty(QStringLiteral("mnsTest"), &helper_);
  }
  void cleanupTestCase() {
    lkvtest::removeSysRoot();
    lkvtest::keepGlDriverLoaded();
  }

 private:
  UiBackend* uiBackend_ = nullptr;
  MnsBackend* backend_ = nullptr;
  MnsQmlTestHelper helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(mns_qml, MnsQmlTestSetup)

#include "mns_qml_main.moc"
