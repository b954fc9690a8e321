// The Qt Quick Test program of the macro windows (scheduler, merge, import, export, sync): runs
// tests/mns/qml/tst_*.qml with what the windows find in the player: the theme, the framework's types,
// "uiBackend", and the macro module's "mnsBackend" over a real schedule list, its sorted view and a macro
// list, and its sync window list "mnsSyncViewModel". "mnsTest" adds macros and instances, makes files to
// import and saves screenshots.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QGuiApplication>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QtQuickTest>

#include <QFile>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <filesystem>

#include <memory>

#include "mns/mns_backend.h"
#include "mns/mns_context.h"
#include "mns/mns_merge_model.h"
#include "mns/mns_metadata.h"
#include "mns/mns_schedule.h"
#include "mns/mns_sync.h"
#include "mns/mns_view_model.h"
#include "mns/mns_window_conf.h"
#include "qml_test_setup.h"
#include "ui/ui_types.h"
#include "test_support.h"
#include "ui_test_support.h"

// The QML engine's "Binding loop detected" warnings seen so far: a test compares the count before and
// after what it does. The messages still go on to the handler installed before.
std::atomic<int> g_bindingLoops{0};
QtMessageHandler g_previousHandler = nullptr;
void countBindingLoops(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("Binding loop detected"))) ++g_bindingLoops;
  if (g_previousHandler) g_previousHandler(type, context, message);
}

class MnsQmlTestHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Counting starts with the first call, once the test library has installed its own handler, which
  // then still gets every message.
  Q_INVOKABLE int bindingLoops() {
    static const bool installed = [] {
      g_previousHandler = qInstallMessageHandler(countBindingLoops);
      return true;
    }();
    (void)installed;
    return g_bindingLoops.load();
  }
  Q_INVOKABLE void addMacro(const QString& name) {
    auto record = std::make_shared<MnsMacroInfo>();
    record->name = name;
    mnsCtx().macroViewModel->insertMacro(record);
  }
  // A new macro list: the names, those starting with "+" as folders, "M" as merged macros of two steps
  // ([A, B], [C]).
  Q_INVOKABLE void setMacros(const QStringList& names) {
    auto model = std::make_shared<MnsMacroViewModel>();
    for (const QString& name : names) {
      auto record = std::make_shared<MnsMacroInfo>();
      record->isFolder = name.startsWith('+');
      record->name = record->isFolder ? name.mid(1) : name;
      record->id = -1;
      if (name.startsWith('M')) {
        record->mergeConfigurations.push_back(mnsNewMergeConfigration({"A", "B"}));
        record->mergeConfigurations.push_back(mnsNewMergeConfigration({"C"}));
      }
      model->insertMacro(record);
    }
    mnsCtx().macroViewModel = model;
    mnsPublishModels();
  }
  // The list as the metadata file: what a revert reads back.
  Q_INVOKABLE bool writeMetadata() {
    const QString path = QString::fromStdString(mnsMetaDataPath());
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(mnsSerializeMetaData(mnsMetaDocumentOfModel(*mnsCtx().macroViewModel, MnsMetaDocument{}, 1))) > 0;
  }
  Q_INVOKABLE int stepCount(const QString& name) {
    const MnsMacroViewModel& model = *mnsCtx().macroViewModel;
    return static_cast<int>(model.rows()[static_cast<size_t>(model.rowOfMacro(name.toStdString()))]->mergeConfigurations.size());
  }
  Q_INVOKABLE double accelerationOf(const QString& name, int step) {
    const MnsMacroViewModel& model = *mnsCtx().macroViewModel;
    const MnsMacroInfo& row = *model.rows()[static_cast<size_t>(model.rowOfMacro(name.toStdString()))];
    return row.mergeConfigurations[static_cast<size_t>(step)]->acceleration;
  }
  // Files to import in a new folder: macros in the single-file format, and unreadable ones.
  Q_INVOKABLE QVariantList importFiles(const QStringList& readable, const QStringList& unreadable) {
    const QString dir = QString::fromStdString(lkvtest::makeTempDir("import"));
    QVariantList urls;
    for (const QString& name : readable + unreadable) {
      QFile file(dir + "/" + name + ".json");
      if (!file.open(QIODevice::WriteOnly)) return {};
      file.write(readable.contains(name) ? R"({"MacroSchemaVersion": 3, "CreationTime": "20240102T030405",
        "LoopType": "TillLoopNumber", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1,
        "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Events": []})"
                                         : "{ not json");
      urls.append(QUrl::fromLocalFile(file.fileName()));
    }
    return urls;
  }
  Q_INVOKABLE QString tempFolder() { return QString::fromStdString(lkvtest::makeTempDir("export")); }
  Q_INVOKABLE bool fileExists(const QString& path) { return QFile::exists(path); }
  // Removes every schedule.
  Q_INVOKABLE void clearSchedules() {
    MnsScheduleMacroListModel& model = *mnsSchedule().model;
    while (model.pCount() > 0) model.removeScheduleMacro(model.rows().front()->scheduleMacroId);
  }
  // The sync window's list as the module keeps it: rows come and go by instance name; the checked
  // names in row order, read through the model's own roles (0 name, 1 isChecked).
  Q_INVOKABLE void syncAddInstance(const QString& name) { mnsCtx().syncViewModel->addInstance(name); }
  Q_INVOKABLE void syncRemoveInstance(const QString& name) { mnsCtx().syncViewModel->removeInstance(name); }
  Q_INVOKABLE QStringList syncCheckedInstances() {
    const MnsSyncViewModel& model = *mnsCtx().syncViewModel;
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row)
      if (model.data(model.index(row), 1).toBool()) names << model.data(model.index(row), 0).toString();
    return names;
  }
  // The process-wide tooltip: shown at once (its show timer fired), its window (null when none) and
  // its global rectangle {x, y, width, height}.
  Q_INVOKABLE QObject* showToolTipNow() {
    if (QTimer* timer = UiToolTipAttached::pendingTimer()) QMetaObject::invokeMethod(timer, "timeout");
    return UiToolTipAttached::toolTipWindow();
  }
  Q_INVOKABLE void hideToolTip() { UiToolTipAttached::hideToolTip(); }
  // An item's rectangle on the screen.
  Q_INVOKABLE QRectF globalRect(QQuickItem* item) {
    return item ? QRectF(item->mapToGlobal(QPointF(0, 0)), item->size()) : QRectF();
  }
  // The whole screen (windows and the pop-ups beside them), saved as <build>/artifacts/ui/<name>.png.
  Q_INVOKABLE QString saveScreen(const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? QString::fromStdString(lkvtest::uiSaveScreenshot(screen->grabWindow(0).toImage(), name)) : QString();
  }
  // A window as drawn, saved as <build>/artifacts/ui/<name>.png; the path or "".
  Q_INVOKABLE QString saveScreenshot(QObject* window, const QString& name) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    return quick ? QString::fromStdString(lkvtest::uiSaveScreenshot(lkvtest::uiGrabDrawn(quick), name)) : QString();
  }
};

class MnsQmlTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    player_ = lkvtest::qmlTestStartPlayer("lkv.locale=\"en-US\"\nlkv.instance.Pie64.display_name=\"Pie64\"\n"
                                          "lkv.instance.Pie64_1.display_name=\"Farm 1\"\n"
                                          "lkv.instance.Pie64_2.display_name=\"Farm 2\"\n");
    mnsCtx().instanceName = "Pie64";
    mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
    mnsCreateScheduleList("Pie64");
    qmlRegisterType<MnsMergeConfigrationListModel>("MergeConfigrationListModel", 1, 0, "MergeConfigrationListModel");
    qRegisterMetaType<MnsMacroSettings>("MnsMacroSettings");
    mnsRegisterWindowConf();
    backend_ = mnsCreateBackend(nullptr);
    mnsCtx().syncViewModel = new MnsSyncViewModel;
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    lkvtest::qmlTestPublishPlayer(engine, player_);
    engine->rootContext()->setContextProperty(QStringLiteral("mnsBackend"), backend_);
    engine->rootContext()->setContextProperty(QStringLiteral("mnsTest"), &helper_);
    engine->rootContext()->setContextProperty(QStringLiteral("mnsSyncViewModel"), mnsCtx().syncViewModel);
  }
  void cleanupTestCase() { lkvtest::qmlTestEndPlayer(); }

 private:
  lkvtest::QmlTestPlayer player_;
  MnsBackend* backend_ = nullptr;
  MnsQmlTestHelper helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(mns_qml, MnsQmlTestSetup)

#include "mns_qml_main.moc"
