// The work behind the side bar's and top bar's one-click actions that is more than one call: eco mode,
// memory trim, APK install, screenshots and the media folder, the mouse cursor, airplane mode,
// screen translation and the one-core warning. PlrBackend's slots call these.
#include <QBuffer>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QImageReader>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <string>
#include <thread>

#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "mns/mns.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "utl/utl_picture.h"
#include "utl/utl_save_result.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr const char* kAirplaneTimeFormat = "yyyyMMddTHHmmss";
constexpr int64_t kAirplaneRestartSeconds = 604800;  // seven days
// A translated picture larger than this is not decoded.
constexpr qint64 kMaxTranslatedBytes = 16 << 20;
constexpr int kMaxTranslatedPixels = 8192 * 8192;

// Calls a QML function of the main window with arguments on the main thread.
void callMainWindow(const char* function, const QVariant& argument) {
  plrPostToMain([function, argument] {
    if (QQuickWindow* window = plrCtx()->mainWindow) QMetaObject::invokeMethod(window, function, Q_ARG(QVariant, argument));
  });
}

QString defaultMediaFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + QLatin1Char('/') + plrGetProductName();
}

// A dialog naming the product, with one button that runs `onPrimary`.
void showProductDialog(int dialogType, const QString& title, const QString& description, const QString& image,
                       const QString& primaryText, std::function<void()> onPrimary) {
  PlrDialogParams params;
  params.dialogType = dialogType;
  params.title = title;
  params.description = description.arg(plrGetProductName());
  params.imageSource = image;
  params.primaryText = primaryText;
  params.onPrimary = std::move(onPrimary);
  params.secondaryColor = QStringLiteral("secondary");
  plrShowDialog(params);
}

UiImageProvider*& imageProviderSlot() {
  static UiImageProvider* provider = nullptr;
  return provider;
}

}  // namespace

// ---- Eco mode ----

UtlSaveResult plrSidebarStoreEcoModeFps(int fps) {
  confSetInstanceI32("eco_mode_max_fps", fps);
  const UtlSaveResult saved = UtlSaveResult::of(confCommitKeys({confGetInstanceKey("eco_mode_max_fps")}));
  if (!saved) XLOGF_E("{}: eco_mode_max_fps not committed: err {}", __func__, saved.error());
  return saved;
}

void plrSidebarEnableEcoMode(bool enable, int fps) {
  PlrContext* ctx = plrCtx();
  bool wasOn, muted, userMuted, guestMuted;
  int volume;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    wasOn = ctx->ecoMode;
    muted = ctx->muted;
    volume = ctx->volume;
    if (enable && !wasOn) {
      ctx->mutedBeforeEcoMode = muted;
      ctx->mutedForEcoMode = !muted;
    }
    userMuted = ctx->mutedBeforeEcoMode;
    guestMuted = muted || ctx->mutedForEcoMode;
    ctx->mutedForEcoMode = ctx->mutedForEcoMode && enable;
    ctx->ecoMode = enable;
  }
  if (enable) {
    if (!wasOn && !muted) gcallSetVolumeRpc(true, volume);
    // In use either way; the window says when the next start will not have it.
    if (!plrSidebarStoreEcoModeFps(fps))
      callMainWindow("fShowToast", QCoreApplication::translate("QObject", "The setting could not be saved."));
    gcallSetMaxFpsRpc(fps);
    return;
  }
  // The sound the user has now comes back: eco mode's own mute is not the user's, a mute or unmute
  // made while eco mode was on is. Set outright, as after the boss key, whatever the guest reported.
  if (wasOn && guestMuted != userMuted) {
    gcallSetVolumeRpc(userMuted, volume);
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->muted = userMuted;
  }
  gcallSetMaxFpsRpc(confGetInstanceI32("max_fps"));
}

// ---- Memory trim ----

void plrSidebarShowTrimmedMemory(int freedBytes) {
  const int megabytes = freedBytes / 1048576;
  XLOG_I("Memory trimmed %d MB", megabytes);
  if (megabytes < 0) {
    XLOG_W("Memory trimmed is negative! Not showing toast");
    return;
  }
  // Less than a megabyte freed is no news for the user, and not a negative amount either.
  if (megabytes < 1) {
    XLOG_W("Memory trimmed is below 1 MB! Not showing toast");
    return;
  }
  callMainWindow("fShowMemoryTrimmedToast", QVariant(megabytes));
}

void plrSidebarTrimMemory() {
  std::thread([] { xthrSetName("plr-trim"); plrSidebarShowTrimmedMemory(utlTrimMemoryAllProcs()); }).detach();
}

// ---- APK install ----

void plrSidebarInstallApk(const std::string& apkPath) {
  std::thread([apkPath] {
    xthrSetName("plr-apk");
    try {
      plrInstallApk(apkPath, false, plrNewAttemptId(), "sidebar_install_apk");
    } catch (const std::exception& e) {
      XLOGF_E("{}: {}", "onInstallApkClicked", e.what());
    }
  }).detach();
}

// ---- Media folder and screenshots ----

QString plrSidebarGetMediaFolder() {
  // This system's paths use "/" throughout; the folder is handed on as it is stored.
  const QString folder = QString::fromStdString(confGetString("lkv.media_folder"));
  return folder.isEmpty() ? defaultMediaFolder() : folder;
}

void plrSidebarTakeScreenshot(const QString& mediaFolder) {
  QString folder = mediaFolder;
  if (folder.isEmpty()) {
    folder = defaultMediaFolder();
    confSetString("lkv.media_folder", folder.toStdString());
    confCommitKeys({"lkv.media_folder"});
  }
  // The whole path: a Pictures folder that does not exist yet must not lose the screenshot.
  QDir().mkpath(folder);
  gcallTakeScreenshotRpc();
}

void plrSidebarOpenMediaFolder(const QString& filename) {
  QString folder = QString::fromStdString(confGetString("lkv.media_folder"));
  if (folder.isEmpty()) {
    folder = defaultMediaFolder();
    XLOG_D("media folder is empty. creating folder if not exists : %s", folder.toUtf8().constData());
    QDir().mkpath(folder);
  }
  if (!filename.isEmpty()) {
    const QString path = QDir::cleanPath(folder + QLatin1Char('/') + filename);
    // The desktop's file manager shows the file selected; without one, its folder opens.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected() && session.call(call, QDBus::Block, 3000).type() == QDBusMessage::ReplyMessage) return;
    folder = QFileInfo(path).absolutePath();
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
    XLOGF_W("{}: no program opened {}", __func__, folder.toStdString());
}

// ---- The cursor ----

bool plrSidebarCursorStyleChangeAllowed() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->cursorStyle != "blank";
}

// ---- Airplane mode ----

void plrSidebarSetAirplaneMode(bool on) {
  confSetInstanceBool("airplane_mode_active", on);
  // The wall clock read as local time, as the stored text is.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC);
  std::vector<std::string> keys{confGetInstanceKey("airplane_mode_active")};
  if (on) {
    confSetInstanceString("airplane_mode_active_time", now.toString(kAirplaneTimeFormat).toStdString());
    keys.push_back(confGetInstanceKey("airplane_mode_active_time"));
  } else {
    QDateTime since =
        QDateTime::fromString(QString::fromStdString(confGetInstanceString("airplane_mode_active_time")), kAirplaneTimeFormat);
    if (since.isValid()) {
      since.setTimeSpec(Qt::UTC);
      const int64_t seconds = since.secsTo(now);
      XLOGF_I("Last airplane mode active time: {}", seconds);
      if (seconds > kAirplaneRestartSeconds) {
        showProductDialog(4, QObject::tr("Restart required"),
                          QObject::tr("We recommend restarting %1 because you have been in Airplane mode for an "
                                      "extended period of time."),
                          QStringLiteral("Restart"), QObject::tr("Restart"), [] { plrRestartPlayer(); });
      }
    }
  }
  const UtlSaveResult saved = UtlSaveResult::of(confCommitKeys(keys));
  gcallSetAirplaneModeRpc(on);
  // The mode is in use either way; the window says whether it is also on disk for the next start.
  if (saved) {
    callMainWindow("fShowAirplaneSettingChangedToast", QVariant(on));
  } else {
    XLOGF_E("{}: the airplane mode setting is not committed: err {}", __func__, saved.error());
    callMainWindow("fShowAirplaneSettingNotSavedToast", QVariant(on));
  }
  cldSendAirplaneModeStats(plrCtx()->foregroundPackage, on ? "enable" : "disable");
}

// ---- Screen translation ----

UiImageProvider* plrSidebarImageProvider() {
  UiImageProvider*& provider = imageProviderSlot();
  if (!provider) provider = new UiImageProvider(QCoreApplication::instance());
  return provider;
}

void plrSidebarOnTranslatedImage(int error, const std::string& body) {
  if (error != 0) {
    callMainWindow("fTranslatedImageResponse", QVariant(false));
    return;
  }
  // The answer comes from outside: its size is checked before anything is decoded.
  QImage image;
  QByteArray bytes = QByteArray::fromStdString(body);
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, "JPEG");
  const QSize size = reader.size();
  int64_t canvasWidth = 0, canvasHeight = 0;  // the whole canvas, from the header bytes
  if (bytes.size() > kMaxTranslatedBytes || !size.isValid() ||
      !utlPictureCanvas(bytes.constData(), size_t(bytes.size()), &canvasWidth, &canvasHeight) ||
      canvasWidth * canvasHeight > kMaxTranslatedPixels ||
      static_cast<int64_t>(size.width()) * size.height() > kMaxTranslatedPixels) {
    XLOGF_W("{}: translated picture refused ({} bytes, {}x{})", __func__, bytes.size(), size.width(), size.height());
  } else if (!reader.read(&image)) {
    XLOGF_W("{}: translated picture not decoded", __func__);
  }
  UiImageProvider* provider = plrSidebarImageProvider();
  QMetaObject::invokeMethod(provider, [provider, image] { provider->setImage(image); }, Qt::AutoConnection);
  callMainWindow("fTranslatedImageResponse", QVariant(true));
}

void plrSidebarTranslateScreen() {
  PlrContext* ctx = plrCtx();
  uiSetContextProperty(QStringLiteral("LiveImageProvider"), plrSidebarImageProvider());
  QWindow* render = ctx->renderWindow;
  QQuickWindow* main = ctx->mainWindow;
  QScreen* screen = main ? main->screen() : QGuiApplication::primaryScreen();
  if (!render || !screen) {
    callMainWindow("fTranslatedImageResponse", QVariant(false));
    return;
  }
  const UiWindowRect rect = uiGetWindowRect(render);
  const double ratio = main ? main->devicePixelRatio() : 1.0;
  const QRect area = screen->availableGeometry();
  const QPixmap shot = screen->grabWindow(0, static_cast<int>((rect.left - area.x()) / ratio),
                                          static_cast<int>((rect.top - area.y()) / ratio),
                                          static_cast<int>((rect.right - rect.left) / ratio),
                                          static_cast<int>((rect.bottom - rect.top) / ratio));
  const QImage picture = shot.toImage();
  std::thread([picture] {
    xthrSetName("plr-picture");
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG");
    cldTranslateImageAsync(jpeg.toStdString(), plrSidebarOnTranslatedImage);
  }).detach();
}

// ---- One-core warning ----

void plrSidebarShowRawModeWarning() {
  showProductDialog(3, QObject::tr("Performance warning"),
                    QObject::tr("%1 is currently limited to using 1 CPU core on your PC. Read the FAQ that "
                                "explains how to resolve this."),
                    QStringLiteral("ErrorBanner"), QObject::tr("Read FAQ"), [] {
                      if (UiBackend* backend = plrCtx()->uiBackend) backend->openRawModeHelp();
                    });
}
