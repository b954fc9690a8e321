// The failure dialogs of the core service thread, its questions and the data-disk repair on a virtual
// display, clicked as a user clicks them: screenshots under build/artifacts/ui/, the statistics and help
// pages the buttons reach, the quit they cause. Buttons and texts are found by their text, so the
// clicks do not depend on where a layout puts them.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrlQuery>

#include <filesystem>
#include <functional>
#include <thread>
#include <string>

#include "log_capture.h"
#include "plr_scripted_vm.h"
#include "stats_recorder.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using namespace plrtest;

// Every URL QDesktopServices would open is recorded instead.
class PlrUrlRecorder : public QObject {
  Q_OBJECT
 public:
  PlrUrlRecorder() {
    for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~PlrUrlRecorder() override {
    for (const char* scheme : {"http", "https", "mailto"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  std::vector<QUrl> urls;
  // The "article" of the last help page opened, or "".
  std::string lastArticle() const {
    return urls.empty() ? std::string() : QUrlQuery(urls.back()).queryItemValue("article").toStdString();
  }

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

QQuickItem* findItem(QQuickItem* item, const std::function<bool(QQuickItem*)>& match) {
  if (!item || !item->isVisible()) return nullptr;
  if (match(item)) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findItem(child, match)) return found;
  return nullptr;
}

QQuickItem* findText(QQuickWindow* window, const QString& text) {
  return findItem(window->contentItem(), [&](QQuickItem* i) { return i->property("text").toString() == text; });
}

// The visible window that shows this text, after waiting for it up to 10 s.
QQuickWindow* waitForWindowWithText(const QString& text) {
  for (int waited = 0; waited < 10000; waited += 20) {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      auto* q = qobject_cast<QQuickWindow*>(w);
      if (q && q->isVisible() && findText(q, text) && QTest::qWaitForWindowExposed(q, 1000)) return q;
    }
    QTest::qWait(20);
  }
  return nullptr;
}

// Clicks the middle of the item that shows `label` (the button's own text, or the label inside it).
bool clickText(QQuickWindow* window, const QString& label) {
  QQuickItem* item = findText(window, label);
  if (!item) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  return true;
}

// The dialog's close control, or the window's own close where the dialog draws none.
void closeDialog(QQuickWindow* window) {
  QQuickItem* button = findItem(window->contentItem(), [](QQuickItem* i) { return i->objectName() == "closeButton"; });
  if (!button) {
    window->close();
    return;
  }
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Runs `click` inside the application's event loop: true when something quits the loop within 10 s.
bool clickQuits(const std::function<void()>& click) {
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  safety.start(10000);
  QTimer::singleShot(0, click);
  const int rc = QCoreApplication::exec();
  safety.stop();
  return rc == 0;
}

// The frame has been drawn with its content; saved as <name>.png, and not a single colour.
void screenshot(QQuickWindow* window, const char* name) {
  QTest::qWait(200);
  const QImage image = lkvtest::uiGrab(window, QString::fromLatin1(name));
  ASSERT_FALSE(image.isNull());
  const QRgb first = image.pixel(image.width() / 2, image.height() / 4);
  bool varied = false;
  for (int y = 0; y < image.height() && !varied; y += 3)
    for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
  EXPECT_TRUE(varied) << name << " is blank";
}

class PlrVmFailureUiTest : public PlrCoreFixture {
 protected:
  void SetUp() override {
    lkvtest::uiTestApp();
    QGuiApplication::setQuitOnLastWindowClosed(false);  // as in the player: only a quit ends the loop
    uiInit();
    ASSERT_NO_FATAL_FAILURE(setUpCore({"Nougat64", "Nougat64_1", "Pie64"}, "Nougat64_1"));
    PlrContext* ctx = plrCtx();
    if (!ctx->uiBackend) ctx->uiBackend = new UiBackend(nullptr);
    uiSetContextProperty(QStringLiteral("uiBackend"), ctx->uiBackend);
    ctx->hidden = false;
    ctx->coreSvcErr = 0;
    ctx->lastErrorText.clear();
    setState(PLR_STATE_INITIALIZING);
    plrResetCoreQuestionForTest();
    std::error_code ec;
    fs::remove(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json", ec);
    fs::remove(lkvtest::sysRoot() + "/tools/LkvrVMMgr.log", ec);
    fs::remove(lkvtest::sysRoot() + "/tools/release", ec);
  }
  // The disk tool's copies wait until releaseTool(): the conversion stays in progress while the test
  // looks at it, however slow the machine.
  static void holdTool() {
    lkvtest::writeFile(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json", R"({"clonemedium": {"waitForFile": "release"}})");
  }
  static void releaseTool() { lkvtest::writeFile(lkvtest::sysRoot() + "/tools/release", ""); }
  void TearDown() override {
    PlrCoreFixture::TearDown();
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->isVisible()) w->close();
    QTest::qWait(50);
  }
  static void setState(PlrState state) {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->state = state;
  }
};

}  // namespace

TEST_F(PlrVmFailureUiTest, VirtualizationDialogSendsOneShownAndOneCloseStatistic) {
  lkvtest::StatsRecorder stats;
  plrCoreFail("VmmgrMachineStartFailedNeedsPlusMode");
  QQuickWindow* dialog = waitForWindowWithText("Larkvale 5 cannot start");
  ASSERT_NE(dialog, nullptr);
  screenshot(dialog, "plr_vm_failure_virtualization");
  closeDialog(dialog);
  ASSERT_TRUE(waitFor([] { return plrGetState() == PLR_STATE_STOPPING; }));
  EXPECT_EQ(stats.countHolding("raw_mode_error, popup_shown"), 1);
  EXPECT_EQ(stats.countHolding("raw_mode_error, close_button_clicked"), 1);
  EXPECT_EQ(stats.countHolding("raw_mode_error, vtx_article_clicked"), 0);
}

TEST_F(PlrVmFailureUiTest, CorruptedDiskExitQuitsWithoutStopping) {
  plrCoreFail("VmmgrDataDiskCorrupted");
  QQuickWindow* dialog = waitForWindowWithText("Needs minor repair before it is ready to launch.");
  ASSERT_NE(dialog, nullptr);
  screenshot(dialog, "plr_vm_failure_data_disk");
  EXPECT_TRUE(clickQuits([dialog] { EXPECT_TRUE(clickText(dialog, "Exit")); }));
  EXPECT_NE(plrGetState(), PLR_STATE_STOPPING);
  EXPECT_EQ(plrCtx()->coreSvcErr, -1);  // main's exit code
}

TEST_F(PlrVmFailureUiTest, HelpButtonsOpenTheirArticles) {
  PlrUrlRecorder recorder;
  confSetString("lkv.larkvale_cloud_url", "https://cloud.test");
  // A click on a dialog's button reaches the help page.
  plrCoreFail("VmmgrHypervisorMismatch");
  QQuickWindow* dialog = waitForWindowWithText("Review the FAQ");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(clickText(dialog, "Review the FAQ"));
  ASSERT_TRUE(waitFor([&] { return !recorder.urls.empty(); }));
  EXPECT_EQ(recorder.lastArticle(), "hyperv_unsupported");

  struct Case {
    std::function<void()> action;
    const char* article;  // a prefix for the raw-mode article, which depends on the system
  };
  const Case cases[] = {
      {plrCoreFailureDialog("VmmgrMachineStartFailedNeedsPlusMode").onPrimary, "RawMode_help"},
      {plrCoreFailureDialog("VmmgrMachineStartFailedForAmdCpu").onPrimary, "RawMode_help"},
      {plrCoreFailureDialog("VmmgrLowDiskSpace").onPrimary, "low_disk_space"},
      {plrCoreFailureDialog("VmmgrDataDiskCorrupted").onHyperlink, "data_disk_corruption"},
      {plrConvertDataDiskDialog(0).onHyperlink, "ConvertVdiToVhd_help"},
      {plrCoreQuestionDialog(XERR_NOMEM).onHyperlink, "low_ram"},
      {plrCoreQuestionDialog(XERR_NOSPC).onHyperlink, "low_disk_space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.article);
    const size_t before = recorder.urls.size();
    c.action();
    ASSERT_EQ(recorder.urls.size(), before + 1);
    EXPECT_EQ(recorder.lastArticle().rfind(c.article, 0), 0u) << recorder.lastArticle();
  }
}

TEST_F(PlrVmFailureUiTest, ConversionAndLowMemoryQuestionsAreAnsweredByAClick) {
  PlrUrlRecorder recorder;
  confSetString("lkv.larkvale_cloud_url", "https://cloud.test");
  for (const char* name : {"Nougat64", "Nougat64_1", "Pie64"}) writeOldDataDisk(dataDir, name);
  holdTool();
  script.reports = {XERR_NOMEM};
  runCoreToEnd();
  QQuickWindow* question = waitForWindowWithText("Changes required to launch");
  ASSERT_NE(question, nullptr);
  screenshot(question, "plr_data_disk_conversion_question");
  // Asked before the machine is looked for; the waiting thread holds no lock of the player.
  EXPECT_EQ(script.opens, 0);
  std::thread([] {
    std::unique_lock<std::recursive_mutex> state(plrCtx()->stateMutex, std::try_to_lock);
    EXPECT_TRUE(state.owns_lock());
    std::unique_lock<std::mutex> machine(plrMachineMutex(), std::try_to_lock);
    EXPECT_TRUE(machine.owns_lock());
  }).join();
  // "Know More" opens its article and leaves the question open.
  if (clickText(question, "Know More")) {
    ASSERT_TRUE(waitFor([&] { return !recorder.urls.empty(); }));
    EXPECT_EQ(recorder.lastArticle(), "ConvertVdiToVhd_help");
    EXPECT_TRUE(plrCoreQuestionOpen(nullptr));
  }
  ASSERT_TRUE(clickText(question, "Continue"));
  // The loading popup stays while the disks are converted.
  QQuickWindow* popup = waitForWindowWithText("Larkvale is making some changes");
  ASSERT_NE(popup, nullptr);
  screenshot(popup, "plr_data_disk_conversion_popup");
  EXPECT_EQ(script.opens, 0);
  releaseTool();
  ASSERT_TRUE(waitFor([this] { return script.opens == 1; }, 20000));
  EXPECT_EQ(convertedInstances(), (std::vector<std::string>{"Nougat64", "Nougat64_1"}));
  EXPECT_TRUE(fs::exists(dataDir + "/Engine/Pie64/Data.vdi"));

  // The machine starts and reports low memory: "Okay" resumes it.
  QQuickWindow* lowMemory = waitForWindowWithText("Cannot start Larkvale");
  ASSERT_NE(lowMemory, nullptr);
  ASSERT_TRUE(clickText(lowMemory, "Okay"));
  ASSERT_TRUE(waitFor([this] { return script.resumes == 1; }));
  EXPECT_FALSE(exited.load());
  setState(PLR_STATE_STOPPING);
  ScriptedMachine::powerOff();
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
}

TEST_F(PlrVmFailureUiTest, ClosingTheConversionQuestionEndsWithoutAFailure) {
  writeOldDataDisk(dataDir, "Nougat64_1");
  runCoreToEnd();
  QQuickWindow* question = waitForWindowWithText("Changes required to launch");
  ASSERT_NE(question, nullptr);
  closeDialog(question);
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(script.opens, 0);
  EXPECT_EQ(plrCtx()->coreSvcErr, 0);
  EXPECT_TRUE(convertedInstances().empty());
}

TEST_F(PlrVmFailureUiTest, StopDuringTheConversionAnswersMinusOneAndDropsTheWorkersAnswer) {
  for (const char* name : {"Nougat64", "Nougat64_1"}) writeOldDataDisk(dataDir, name);
  holdTool();
  lkvtest::LogCapture log;
  runCoreToEnd();
  QQuickWindow* question = waitForWindowWithText("Changes required to launch");
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(clickText(question, "Continue"));
  ASSERT_NE(waitForWindowWithText("Larkvale is making some changes"), nullptr);
  plrStopPlayer(false, "test", false);
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(script.opens, 0);
  EXPECT_EQ(plrCtx()->coreSvcErr, 0);
  // The worker ends later; its answer finds the question answered.
  releaseTool();
  EXPECT_TRUE(waitFor([&] { return log.contains("answer 0 dropped"); }, 20000));
}

TEST_F(PlrVmFailureUiTest, QuitWithTheQuestionOpenAnswersMinusOne) {
  writeOldDataDisk(dataDir, "Nougat64_1");
  runCoreToEnd();
  ASSERT_NE(waitForWindowWithText("Changes required to launch"), nullptr);
  EXPECT_TRUE(clickQuits([] { QCoreApplication::quit(); }));
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(script.opens, 0);
}

TEST_F(PlrVmFailureUiTest, RepairShowsItsProgressThenTheOutcomeWhoseOkayQuits) {
  lkvtest::writeFile(dataDir + "/Engine/Nougat64_1/Data.vhd", "disk");
  struct Outcome {
    int exitCode;
    const char* title;
    const char* name;
  };
  for (const Outcome& o : {Outcome{0, "Repair successful", "plr_data_disk_repair_success"},
                           Outcome{1, "Something went wrong", "plr_data_disk_repair_failure"}}) {
    SCOPED_TRACE(o.title);
    lkvtest::writeFile(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json",
                       R"({"repairhd": {"sleepMs": 1500, "exitCode": )" + std::to_string(o.exitCode) + "}}");
    plrCtx()->hidden = false;
    plrStartDataDiskRepair();
    EXPECT_TRUE(plrCtx()->hidden);  // the main window is hidden for the repair
    if (o.exitCode == 0) {
      QQuickWindow* progress = waitForWindowWithText("Minor repair in progress");
      ASSERT_NE(progress, nullptr);
      screenshot(progress, "plr_data_disk_repair_progress");
    }
    QQuickWindow* prompt = waitForWindowWithText(o.title);
    ASSERT_NE(prompt, nullptr);
    screenshot(prompt, o.name);
    EXPECT_TRUE(clickQuits([prompt] { EXPECT_TRUE(clickText(prompt, "Okay")); }));
    EXPECT_NE(plrGetState(), PLR_STATE_STOPPING);
  }
}

#include "xvfb_test_plr_vm_failure.moc"
#include "plr/core/plr_core.h"
