// The instance's data disk before the machine can use it. Conversion: on Hyper-V an old "Data.vdi" is
// converted to VHDX for every instance of the image, once the user agrees, on a worker behind a
// loading popup while the core service thread waits. Repair: after a corrupted-disk failure the
// engine's disk tool repairs the disk on a worker behind a progress window, whose prompt ends the player.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QThread>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "conf/conf.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "ui/ui.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRepairWarnUs = 30 * 1000 * 1000;  // the tool normally ends well within this

QString trDataDisk(const char* text) { return QCoreApplication::translate("PlrDataDisk", text); }


// The image an instance belongs to ("Nougat64_1" -> "Nougat64"), or "" for a name of no listed image.
std::string plrImageOf(const std::string& instance) {
  const std::string prefix = instance.substr(0, instance.find('_'));
  for (const UtlAndroidImageTrait& trait : UtlAndroidImageTraits::all())
    if (trait.imageName == prefix) return trait.imageName;
  return std::string();
}

// A window from a QML file of the resources with these initial properties, or null (logged).
QQuickWindow* plrCreateQmlWindow(const char* url, const QVariantMap& properties) {
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) {
    XLOG_E("%s: no QML engine", url);
    return nullptr;
  }
  QQmlComponent component(engine, QUrl(QString::fromLatin1(url)));
  QObject* object = component.createWithInitialProperties(properties);
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    XLOG_E("%s: window not created: %s", url, component.errorString().toUtf8().constData());
    delete object;
  }
  return window;
}

// "Continue": the loading popup over the main window and the worker. Main thread.
void plrStartDataDiskConversion(uint64_t question) {
  PlrContext* ctx = plrCtx();
  QVariantMap properties;
  properties.insert(QStringLiteral("pText"), trDataDisk("%1 is making some changes").arg(plrGetProductName()));
  properties.insert(QStringLiteral("transientParent"), QVariant::fromValue(static_cast<QWindow*>(ctx->mainWindow)));
  QPointer<QQuickWindow> popup = plrCreateQmlWindow("qrc:/UiLoadingPopup.qml", properties);
  if (popup) popup->show();
  const std::string instance = ctx->instanceName;
  std::thread([question, popup, instance] {
    xthrSetName("plr-datadisk");
    plrConvertImageDataDisks(instance);
    plrPostToMain([popup] {
      if (!popup) return;
      popup->close();
      popup->deleteLater();
    });
    // After a stop the question was already answered -1: this answer is dropped.
    plrAnswerCoreQuestionOf(question, 0);
  }).detach();
}

// The disk the repair tool gets and its format: Data.vhd as the machine uses it, else the disk the
// instance has. An empty path when there is none.
std::pair<fs::path, std::string> plrRepairDisk(const std::string& instance) {
  const fs::path folder = utlDataDir() / "Engine" / instance;
  std::error_code ec;
  for (const auto& [file, format] : {std::pair{"Data.vhd", "VHD"}, {"Data.vdi", "VDI"}, {"Data.vhdx", "VHDX"}}) {
    if (fs::is_regular_file(folder / file, ec)) return {folder / file, format};
  }
  return {};
}

}  // namespace

PlrDialogParams plrConvertDataDiskDialog(uint64_t question) {
  PlrDialogParams p;
  p.dialogType = 2;
  p.title = trDataDisk("Changes required to launch");
  p.description = trDataDisk("%1 needs to make some changes to launch because some of your system files were updated "
                     "recently. It may take a few minutes to fix the issue.")
                      .arg(plrGetProductName());
  p.imageSource = QStringLiteral("ErrorLarge");
  p.primaryText = trDataDisk("Continue");
  p.onPrimary = [question] { plrStartDataDiskConversion(question); };
  p.secondaryColor = QStringLiteral("secondary");
  p.onCloseClicked = [question] { plrAnswerCoreQuestionOf(question, -1); };
  p.hyperlinkText = trDataDisk("Know More");
  p.onHyperlink = [] { plrOpenHelpArticle("ConvertVdiToVhd_help"); };
  p.quitAfterClose = false;
  return p;
}

int plrConvertDataDisk() {
  XLOG_I("The data disk is in the old format: asking to convert it");
  const int answer = plrAskCoreQuestion([](uint64_t question) { plrShowDialog(plrConvertDataDiskDialog(question)); });
  XLOG_I("Data disk conversion answer: %d", answer);
  return answer == -1 ? -1 : 0;
}

void plrConvertImageDataDisks(const std::string& instance) {
  const std::string image = plrImageOf(instance);
  if (image.empty()) {
    XLOGF_E("{}: {} belongs to no known image", __func__, instance);
    return;
  }
  for (const std::string& name : confGetInstanceNames()) {
    if (plrImageOf(name) != image) continue;
    // A running player has the disk open: converting it under the machine would corrupt it.
    if (name != instance && xmutexIsHeldElsewhere(utlGetGlobalObjectName("plr_" + name))) {
      XLOGF_W("Not converting the data disk of {}: its player is running", name);
      continue;
    }
    XLOGF_I("Converting the data disk of {}", name);
    try {
      utlConvertDataDiskToVhdx(name);
    } catch (const std::exception& e) {
      // The machine opens whatever disk the instance has; the other instances are still converted.
      XLOGF_E("Converting the data disk of {} failed: {}", name, e.what());
    }
  }
}

void plrStartDataDiskRepair() {
  plrHideMainWindow(true);
  QQuickWindow* window = plrCreateQmlWindow("qrc:/PlrDataDiskCorruptionProgress.qml", {});
  if (window) window->show();
  const std::string instance = plrCtx()->instanceName;
  std::thread([instance, window] {
    xthrSetName("plr-datadisk"); plrFixDataDiskCorruption(instance, window); }).detach();
}

int plrRunDataDiskRepairTool(const std::string& instance) {
  const auto [disk, format] = plrRepairDisk(instance);
  if (disk.empty()) {
    XLOGF_E("{}: {} has no data disk to repair", __func__, instance);
    return -1;
  }
  const std::vector<std::string> args = {(utlInstallDir() / "LkvrVMMgr.exe").string(), "internalcommands", "repairhd",
                                         "-format", format, disk.string()};
  void* process = nullptr;
  if (int rc = xprocCreate(&process, args); rc != 0) {
    XLOGF_E("{}: LkvrVMMgr could not be started: err {}", __func__, rc);
    return -1;
  }
  // The tool is never killed: a disk tool stopped in the middle of a repair can leave the disk worse
  // than it found it. Past the usual time the wait only says so.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    int rc = 0;
    unsigned code = 0;
  };
  auto wait = std::make_shared<Wait>();
  std::thread waiter([wait, process]() mutable {
    xthrSetName("plr-datadisk");
    unsigned code = 0;
    const int rc = xprocWait(&process, &code);
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->done = true;
    wait->rc = rc;
    wait->code = code;
    wait->cond.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    const int64_t warnAt = xtimeSteadyUs() + kRepairWarnUs;
    bool warned = false;
    while (!wait->done) {
      if (!warned && xtimeSteadyUs() >= warnAt) {
        XLOG_W("LkvrVmmgr is still repairing after 30 seconds; waiting for it");
        warned = true;
      }
      xtimeWaitUntil(wait->cond, lock, warned ? xtimeSteadyUs() + kRepairWarnUs : warnAt);
    }
  }
  waiter.join();
  const int code = wait->rc == 0 ? static_cast<int>(wait->code) : -1;
  XLOGF_I("return code of LkvrVmmgr is {}", code);
  return code;
}

void plrFixDataDiskCorruption(const std::string& instance, QQuickWindow* progressWindow) {
  XLOGF_I("running disk data corruption {}", instance);
  const int code = plrRunDataDiskRepairTool(instance);
  const char* prompt = code == 0 ? "fShowSuccessPrompt" : "fShowFailurePrompt";
  XLOGF_I("Data disk repair {}: {}", code == 0 ? "succeeded" : "failed", prompt);
  if (progressWindow) {
    QMetaObject::invokeMethod(progressWindow, prompt, Qt::QueuedConnection);
  } else {
    // No window to tell the outcome in: the player ends as the prompt's "Okay" would end it.
    plrPostToMain([] { QCoreApplication::quit(); });
  }
}
