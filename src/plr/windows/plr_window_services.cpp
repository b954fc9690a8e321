// Small services of the main window that the rest of the player calls: bringing the window back,
// muting, eco mode, the on-battery warning, Escape's own meanings, edge scrolling, the guest's native
// gamepad mode, the render window's cursor and the interface's translations. Work on windows runs on
// the main thread; callers on other threads post it there.
#include <QCoreApplication>
#include <QCursor>
#include <QMetaObject>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QThread>
#include <QTranslator>
#include <QVariant>

#include <array>
#include <functional>
#include <utility>
#include <vector>
#include <mutex>

#include "aud/aud.h"
#include "cam/cam.h"
#include "conf/conf.h"
#include "imap/imap.h"
#include "mns/mns.h"
#include "cld/cld.h"
#include "plr/plr.h"
#include "plr/apps/plr_actions.h"
#include "plr/apps/plr_notifications.h"
#include "plr/windows/plr_backend.h"
#include "plr/settings/plr_devices_model.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/promotions/plr_models.h"
#include "plr/windows/plr_shortcuts.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

void plrRunOnMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) fn();
  else plrPostToMain(std::move(fn));
}

void plrRunOnMainKeyed(std::string key, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) fn();
  else plrPostToMainKeyed(std::move(key), std::move(fn));
}

namespace {

// Backend slots are reached by name, so they run the same whether the backend is the real one or a
// stand-in.
void callBackend(const char* slot, QGenericArgument a = QGenericArgument(), QGenericArgument b = QGenericArgument()) {
  QObject* backend = plrCtx()->backend;
  if (!backend || !QMetaObject::invokeMethod(backend, slot, a, b)) XLOG_W("%s: backend slot %s not reached", __func__, slot);
}

void callMainWindow(const char* function, QGenericArgument a = QGenericArgument()) {
  QQuickWindow* main = plrCtx()->mainWindow;
  if (!main || !QMetaObject::invokeMethod(main, function, a)) XLOG_W("%s: main window function %s not reached", __func__, function);
}

// The mute state the player had before it hid itself, once it shows again. It is set outright: the
// guest may not have reported the hiding's mute yet, so the last reported state proves nothing.
void restoreMuteAfterHide(PlrContext* ctx) {
  if (!ctx->mutedForHide) return;
  const bool muted = ctx->mutedBeforeHide;
  plrRunOnMain([muted] { callBackend("forceMuteUnmute", Q_ARG(bool, muted)); });
  ctx->mutedForHide = false;
}

struct PlrCursorImage {
  const char* file;
  int hotX, hotY;
};
PlrCursorImage cursorImageFor(const std::string& style) {
  if (style == "moba") return {"Moba_cursor.png", 0, 0};
  if (style == "moba_right") return {"Moba_cursor_right.png", 16, 16};
  return {"Mouse_cursor.png", 0, 0};
}

void applyCursor(const std::string& style) {
  PlrContext* ctx = plrCtx();
  QWindow* render = ctx->renderWindow;
  if (!render) return;
  if (style == "blank") {
    render->setCursor(Qt::BlankCursor);
    return;
  }
  std::string current;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    current = ctx->appCursorType;
  }
  if (!confGetBool("lkv.custom_cursor_enabled") || current == "default") {
    render->unsetCursor();
    return;
  }
  const PlrCursorImage image = cursorImageFor(style);
  const std::string path = plrGetClientAssetsDir() + "/" + image.file;
  QPixmap pixmap(QString::fromStdString(path));
  if (pixmap.isNull()) {
    XLOG_W("%s: cursor image %s missing or unreadable, system cursor kept", "plrSetMouseCursor", path.c_str());
    render->unsetCursor();
    return;
  }
  const double scale = plrGetQtScaleFactor();
  pixmap.setDevicePixelRatio(scale > 0 ? scale : 1.0);
  render->setCursor(QCursor(pixmap, image.hotX, image.hotY));
}

}  // namespace

namespace {

std::mutex g_whenShownMutex;
// What was asked of the window while it was hidden or minimized: one of each kind, in the order of
// each kind's newest request (a show and then a close of one popup stay in that order).
std::vector<std::pair<std::string, std::function<void()>>> g_whenShown;  // under g_whenShownMutex

// Under g_whenShownMutex: whether the user sees the player now.
bool plrShownLocked() {
  const PlrContext* ctx = plrCtx();
  return !ctx->hidden && !ctx->minimized;
}

// Keeps fn for the show when the user does not see the player; false when it is to run now instead.
// Under the lock the show takes to hand the kept work over: nothing is kept after it.
bool plrKeepUnlessShown(const std::string& kind, std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(g_whenShownMutex);
  if (plrShownLocked()) return false;
  XLOGF_I("{}: {} asked while the player is {}; done when it is shown", "plrRunWhenShown", kind,
          plrCtx()->hidden ? "hidden" : "minimized");
  std::erase_if(g_whenShown, [&kind](const auto& entry) { return entry.first == kind; });
  g_whenShown.emplace_back(kind, std::move(fn));
  return true;
}

bool plrOnMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs what was kept for the show, once the player is shown and not minimized: queued on the main
// thread, after the show, and decided there, where the window's state changes, so that a minimize that
// comes first keeps it for the next show.
void plrRunKeptNow() {
  std::vector<std::pair<std::string, std::function<void()>>> kept;
  {
    std::lock_guard<std::mutex> lock(g_whenShownMutex);
    if (!plrShownLocked()) return;
    kept.swap(g_whenShown);
  }
  if (plrGetState() == PLR_STATE_STOPPING) return;
  for (auto& [kind, fn] : kept) fn();
}

void plrRunKeptForShow() { plrPostToMainKeyed("what was kept for the show", plrRunKeptNow); }

}  // namespace

bool plrRunWhenShown(const std::string& kind, std::function<void()> fn) {
  if (plrKeepUnlessShown(kind, fn)) return true;
  if (plrOnMainThread()) {
    fn();
    return true;
  }
  // Shown as seen from here, but the user may minimize or hide the player before the main thread gets
  // to the work: decided again there, where the window's state changes.
  return plrPostToMainKeyed(kind, [kind, fn = std::move(fn)]() mutable {
    if (!plrKeepUnlessShown(kind, fn)) fn();
  });
}

void plrSetMinimized(bool minimized) {
  {
    std::lock_guard<std::mutex> lock(g_whenShownMutex);
    plrCtx()->minimized = minimized;
  }
  if (!minimized) plrRunKeptForShow();
}

uintptr_t plrShowMainWindow(bool normal) {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::mutex> lock(g_whenShownMutex);
    ctx->hidden = false;
  }
  if (plrGetState() != PLR_STATE_STOPPING) {
    restoreMuteAfterHide(ctx);
    // The newest show of each source stands in for one that still waits.
    plrRunOnMainKeyed("show main window", [normal] {
      PlrContext* c = plrCtx();
      QQuickWindow* w = c->mainWindow;
      if (!w) return;
      // The window was minimized before it was hidden (by the user, or elsewhere than X by the hide):
      // it must not come back iconic whatever the window manager reads first.
      plrClearIconicRequest(w);
      if (normal) {
        // Another process asks for the window: it comes back in its plain form.
        if (c->fullScreen) callBackend("onFullscreenClicked", Q_ARG(bool, false));
        if (c->maximized) callBackend("onRestoreClicked");
        w->show();
      } else if (c->minimized) {
        w->showMinimized();
        w->show();
        if (c->fullScreen) w->showFullScreen();
      } else if (c->maximized) {
        w->showMaximized();
      } else if (c->fullScreen) {
        w->showFullScreen();
      } else {
        w->showNormal();
      }
      w->raise();
      plrActivateShownMainWindow();
    });
    // A window shown minimized takes what was kept when the user restores it.
    plrRunKeptForShow();
  }
  return ctx->mainWindowHandle;
}

void plrOnDesktopNotificationClicked(const std::string& notificationJson) {
  plrShowMainWindow(false);
  // The text was read when it arrived, but its click action's members were not: a bad one is logged
  // here and the click is still reported.
  try {
    if (std::unique_ptr<PlrAction> action(plrNotificationActionParseFromJson(notificationJson)); action)
      action->perform();
  } catch (const std::exception& e) {
    XLOGF_W("{}: no click action: {}", __func__, e.what());
  }
  try {
    const PlrAppNotification n = plrParseAppNotification(notificationJson);
    cldSendNotificationStats("notification_desktop_clicked", n.packageName, n.promotionId, "", notificationJson);
  } catch (const std::exception& e) {
    XLOGF_W("{}: malformed notification: {}", __func__, e.what());
  }
}

void plrSetMute(bool mute) {
  plrRunOnMainKeyed("mute", [mute] {
    if (plrCtx()->muted != mute) callBackend("muteUnmuteVolume");
  });
}

void plrToggleEcoMode(bool enable) {
  plrRunOnMainKeyed("eco mode", [enable] {
    if (plrGetState() != PLR_STATE_READY) {
      XLOG_I("%s(%d): player not ready", "plrToggleEcoMode", enable);
      return;
    }
    int fps = confGetInstanceI32("max_fps");
    if (enable) {
      QObject* backend = plrCtx()->backend;
      if (!backend || !QMetaObject::invokeMethod(backend, "getEcoModeMaxFps", Q_RETURN_ARG(int, fps))) {
        XLOG_W("%s: no eco-mode frame rate", "plrToggleEcoMode");
        return;
      }
    }
    callBackend("enableEcoMode", Q_ARG(bool, enable), Q_ARG(int, fps));
    callMainWindow("fToggleEcoMode", Q_ARG(QVariant, QVariant(enable)));
  });
}

void plrCheckChargerWarning() {
  plrRunOnMain([] {
    PlrContext* ctx = plrCtx();
    QQuickWindow* main = ctx->mainWindow;
    PlrInputServices& s = plrInputServices();
    if (!main || !main->isVisible() || !ctx->windowActive || mnsIsBusy() || plrGetState() != PLR_STATE_READY ||
        s.plrOnboardingIsActive())
      return;
    UtlPowerStatus power;
    if (!utlGetSystemPowerStatus(power)) return;
    // Checked on every activation of the window: the state is logged when it changes, not each time.
    static std::array<int, 4> logged{-1, -1, -1, -1};
    const std::array<int, 4> now{int(power.acLineStatus), int(power.batteryFlag), int(power.batteryLifePercent),
                                 int(power.systemStatusFlag)};
    if (now != logged) {
      logged = now;
      XLOGF_I("Current power state of the machine, ACLineStatus: {}, BatteryFlag: {}, BatteryLifePercent: {}, "
              "SystemStatusFlag: {}",
              now[0], now[1], now[2], now[3]);
    }
    if (power.acLineStatus == 1) {
      if (ctx->chargerWarningLock.owns_lock()) ctx->chargerWarningLock.unlock();
      return;
    }
    if (power.acLineStatus != 0) return;
    // A new attempt replaces the hold: the earlier one goes first, so the count never grows.
    if (ctx->chargerWarningLock.owns_lock()) ctx->chargerWarningLock.unlock();
    ctx->chargerWarningLock = std::unique_lock<XmutexNamed>(ctx->chargerWarningMutex, std::try_to_lock);
    if (ctx->chargerWarningLock.owns_lock()) callMainWindow("fShowChargerWarning");
  });
}

bool plrHandleEscapeKey() {
  PlrContext* ctx = plrCtx();
  if (ctx->fullScreen && confGetBool("lkv.enable_esc_fullscreen")) {
    if (plrGetState() == PLR_STATE_READY) callBackend("onFullscreenClicked", Q_ARG(bool, true));
    return true;
  }
  if (ctx->cursorLocked && confGetBool("lkv.enable_esc_mousecursor")) {
    plrInputServices().plrToggleMouseCursorLock();
    return true;
  }
  return false;
}

void plrUpdateEdgeScrolling() {
  const PlrContext* ctx = plrCtx();
  imapEnableScrollOnEdge(ctx->fullScreen || ctx->cursorLocked);
}

void plrSyncNativeGamepadMode() {
  if (plrGetState() != PLR_STATE_READY) return;
  PlrInputServices& s = plrInputServices();
  s.gcallSetGamepadStateRpc(s.kmmIsGamepadConnected() && confGetI32("lkv.enable_native_gamepad") != 0);
}

int plrSetMouseCursor(const std::string& style) {
  plrRunOnMainKeyed("cursor", [style] { applyCursor(style); });
  return 0;
}

void plrLoadTranslations(const std::string& locale) {
  XLOG_I("setting locale : %s", locale.c_str());
  plrRunOnMainKeyed("translations", [locale] {
    PlrContext* ctx = plrCtx();
    // No translation asked for: the interface's own texts, without a translator.
    QTranslator* translator = nullptr;
    if (locale.empty()) {
      if (!ctx->translator) return;
    } else {
      // A translator that fails to load is left empty by Qt: load into a new one, so that a failure
      // keeps the installed translation.
      translator = new QTranslator(QCoreApplication::instance());
      if (!translator->load(QStringLiteral(":/i18n.%1.qm").arg(QString::fromStdString(locale)))) {
        XLOG_E("Failed to load translation : %s", locale.c_str());
        delete translator;
        return;
      }
      if (QObject* theme = uiGetTheme()) theme->setProperty("pProductLocale", QString::fromStdString(locale));
      QCoreApplication::installTranslator(translator);
    }
    QTranslator* previous = ctx->translator;
    ctx->translator = translator;
    if (previous) {
      QCoreApplication::removeTranslator(previous);
      delete previous;
    }
    if (QQmlApplicationEngine* engine = uiGetQmlEngine()) engine->retranslate();
    for (PlrDevicesViewModel* model : {ctx->outputDevicesModel, ctx->inputDevicesModel})
      if (model) model->retranslateAudioDefault();
    if (ctx->cameraDevicesModel) ctx->cameraDevicesModel->retranslateCameraDefault();
    if (ctx->settingsWindow) {
      // The pages are loaded into the window's tabs, not made as its children: the window names them.
      QVariant page;
      if (QMetaObject::invokeMethod(ctx->settingsWindow, "fPageNamed", Q_RETURN_ARG(QVariant, page),
                                    Q_ARG(QVariant, QStringLiteral("shortcutSettings"))))
        if (QObject* shortcuts = page.value<QObject*>())
          QMetaObject::invokeMethod(shortcuts, "fReloadShortcutsForTranslations");
    }
  });
}

void plrSetAudioDeviceId(int id, bool playback) {
  if (playback) audPlaybackSetDeviceId(id);
  else audCaptureSetDeviceId(id);
}

void plrSetCameraName(const QString& name) { camSetDeviceName(name.toUtf8().toStdString()); }
