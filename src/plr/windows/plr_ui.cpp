// The player's user interface at start-up: the backends QML talks to, the main window loaded from
// plr.qml (side bar, top bar, render area and their pop-ups) with the render window laid over its render
// area, and the player state shown in the window; the main thread's post that the whole player uses.
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QMetaObject>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "grm/grm.h"
#include "effect/effect.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/promotions/plr_ads.h"
#include "plr/settings/plr_game_setting_model.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_input_window.h"
#include "plr/windows/plr_text_input.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

QString plrGetProductName() { return QStringLiteral("Larkvale"); }

namespace {

// The player's own application event filter, beside the UI framework's. A left-button release on the
// onboarding overlay goes to its clickable areas first (message 514 with the position in the window's
// logical pixels); every other event passes: the render window takes text input and dropped files
// itself (plr_text_input.cpp).
class PlrNativeEventFilter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonRelease || !watched->isWindowType()) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QPoint p = mouse->pos();
    const auto lParam = static_cast<intptr_t>((static_cast<uint32_t>(static_cast<uint16_t>(p.y())) << 16) |
                                              static_cast<uint16_t>(p.x()));
    return plrOnboardingOnNativeMouseEvent(static_cast<QWindow*>(watched), 514, 0, lParam);
  }
};

int plrNearestInt(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

void plrInstallNativeEventFilter() {
  static PlrNativeEventFilter* filter = nullptr;  // installed once, never removed
  if (filter || !QCoreApplication::instance()) return;
  filter = new PlrNativeEventFilter();
  QCoreApplication::instance()->installEventFilter(filter);
}

namespace {

// The player's services the rule dialog's actions use.
void plrInstallGrmHooks() {
  GrmPlayerHooks hooks;
  hooks.restartPlayer = plrRestartPlayer;
  hooks.notifyInstanceConfigChanged = plrNotifyInstanceConfigChanged;
  hooks.launchLvx = [](const std::string& argument) { plrLaunchLvx(argument); };
  hooks.askUser = [](const std::string& title, const std::string& text, std::function<void(bool)> answer) {
    PlrDialogParams p;
    p.dialogType = UiDialogWindow::Simple;
    p.title = QString::fromStdString(title);
    p.description = QString::fromStdString(text);
    p.primaryText = QCoreApplication::translate("PlrUi", "Yes");
    p.onPrimary = [answer] { answer(true); };
    p.secondaryText = QCoreApplication::translate("PlrUi", "No");
    p.secondaryColor = QStringLiteral("secondary");
    p.onSecondary = [answer] { answer(false); };
    p.onCloseClicked = [answer] { answer(false); };
    plrShowDialog(p);
  };
  grmSetPlayerHooks(hooks);
}

// Banners are web pages: without the web view's QML module they stay off. The module loads the web
// engine, the largest libraries of the process, so the main window does not wait for it: it is
// probed once the window's first frame is on the screen. Main thread.
void plrProbeWebViewModule() {
  QQmlComponent probe(uiGetQmlEngine());
  probe.setData("import QtQml 2.15\nimport QtWebEngine 1.10\nimport QtWebChannel 1.0\nQtObject {}\n", QUrl());
  const bool available = probe.status() == QQmlComponent::Ready;
  if (!available) XLOGF_W("Banner ads off: no web view ({})", probe.errorString().trimmed().toStdString());
  plrAdsSetBannersAvailable(available);
}

// Whether the main window's first frame has been on the screen (or is not waited for), and what waits for
// it. Main thread.
bool g_firstFrameDone = false;
std::vector<std::function<void()>> g_afterFirstFrame;

// What the main window's first frame does not need runs once that frame is on the screen: what
// plrRunAfterFirstFrame was given (the rest of the start-up among it), then the web view's probe, which
// loads the web engine's libraries (once per process). Main thread.
void plrAfterFirstFrame() {
  if (g_firstFrameDone) return;
  g_firstFrameDone = true;
  for (std::function<void()>& fn : std::exchange(g_afterFirstFrame, {})) fn();
  plrProbeWebViewModule();
}

// A main window that is shown but never drawn (mapped where nothing shows it) gets them this much later.
constexpr int kAfterFirstFrameFallbackMs = 3000;
// The gamepads start at the latest this long after the interface began, should nothing release them.
constexpr int kGamepadStartHoldMs = 10000;

}  // namespace

void plrRunAfterFirstFrame(std::function<void()> fn) {
  plrPostToMain([fn = std::move(fn)]() mutable {
    PlrContext* ctx = plrCtx();
    if (g_firstFrameDone || !ctx->mainWindow || ctx->hidden)
      fn();
    else
      g_afterFirstFrame.push_back(std::move(fn));
  });
}

int plrInitUi(int fbWidth, int fbHeight) {
  PlrContext* ctx = plrCtx();
  ctx->fbWidth = fbWidth;
  ctx->fbHeight = fbHeight;
  uiSetQtRenderer(confGetString("lkv.qt_renderer"));
  // The installed-apps cache first: the guest can reach its first displayed activity (and the command
  // line's app launch run) while the interface is still being made. The player's start made it before
  // the machine's.
  if (!appcGetInstance()) appcInit(ctx->instanceName);
  ctx->aspectRatio = fbHeight != 0 ? static_cast<float>(fbWidth) / static_cast<float>(fbHeight) : 0.0f;
  // The gamepads' start loads the controller library and its dependencies, which holds the dynamic
  // loader, and may fork a helper: both stall other threads that load libraries or allocate, the main
  // thread making the window and the core thread starting the machine. It waits for the window's first
  // frame (plrRunAfterFirstFrame also covers a hidden player and a window that is never drawn); the
  // pads there at the start then arrive as pads plugged in later do.
  uiGamepadHoldStart(kGamepadStartHoldMs);
  plrInstallInputHooks();
  plrRunAfterFirstFrame(uiGamepadReleaseStart);
  plrInstallNativeEventFilter();
  const QString icon = QString::fromStdString(plrGetClientAssetsDir() + "/ProductLogo.png");
  if (QFile::exists(icon)) QGuiApplication::setWindowIcon(QIcon(icon));
  qmlRegisterType<PlrExitPromotionViewModel>("ExitPromotionViewModel", 1, 0, "ExitPromotionViewModel");
  qmlRegisterType<PlrGmApi>("PlrGmApi", 1, 0, "GmApi");

  // The backends QML talks to exist before the main window loads.
  if (!ctx->uiBackend) ctx->uiBackend = new UiBackend(nullptr, plrGetProductName());
  const QString displayName = QString::fromStdString(confGetInstanceString("display_name"));
  if (!ctx->backend) ctx->backend = new PlrBackend(nullptr, nullptr);
  ctx->backend->setVersion(QStringLiteral(LKV_VERSION));
  ctx->backend->setTitle(displayName);
  uiSetContextProperty(QStringLiteral("plrBackend"), ctx->backend);
  uiSetContextProperty(QStringLiteral("uiBackend"), ctx->uiBackend);
  XLOG_I("%s: plrBackend and uiBackend published", __func__);
  kmmCreateBackend();
  ctx->exitPromotionViewModel = std::make_shared<PlrExitPromotionViewModel>();
  ctx->backend->setExitPromotionViewModel(ctx->exitPromotionViewModel);
  ctx->adsBackend = std::make_shared<PlrAdsBackend>();
  uiSetContextProperty(QStringLiteral("adsBackend"), ctx->adsBackend.get());

  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) {
    XLOG_E("%s: no QML engine", __func__);
    return XERR_INVAL;
  }
  const int rootsBefore = engine->rootObjects().size();
  engine->load(QUrl(QStringLiteral("qrc:/plr.qml")));
  if (engine->rootObjects().size() <= rootsBefore) {
    XLOG_E("%s: qrc:/plr.qml did not load", __func__);
    return XERR_INVAL;
  }
  QObject* root = engine->rootObjects().at(rootsBefore);
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (!window) {
    XLOG_E("%s: the root of qrc:/plr.qml is not a window", __func__);
    return XERR_INVAL;
  }
  ctx->rootObject = root;
  {
    // The boot work on the guest-call worker reads the windows under stateMutex.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->mainWindow = window;
  }
  plrRefuseMainWindowClose(window);
  window->setTitle(displayName);
  QObject::connect(window, &QWindow::screenChanged, window, [window](QScreen*) {
    PlrContext* c = plrCtx();
    c->screenChangePending = true;
    plrUpdateRenderWindowGeometry();
    c->windowBorderPx = plrNearestInt(window->devicePixelRatio() * 6);
  });
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    QObject::connect(clipboard, &QClipboard::dataChanged, window, plrOnClipboardChanged);
  ctx->windowBorderPx = plrNearestInt(window->devicePixelRatio() * 6);
  plrSetInitialWindowGeometry();
  // The moment a user first sees the player: its window's first frame on the screen (a hidden player's
  // when it is shown). Swaps come from the render thread. What that frame does not need waits for it.
  const bool waitForFirstFrame = !ctx->hidden;
  if (!waitForFirstFrame) plrAfterFirstFrame();
  auto firstFrameShown = std::make_shared<std::atomic<bool>>(false);
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, firstFrameShown, waitForFirstFrame] {
    if (firstFrameShown->load(std::memory_order_relaxed) || firstFrameShown->exchange(true)) return;
    XLOG_I("Main window: first frame shown");
    if (waitForFirstFrame) QMetaObject::invokeMethod(window, &plrAfterFirstFrame, Qt::QueuedConnection);
  }, Qt::DirectConnection);
  if (waitForFirstFrame) QTimer::singleShot(kAfterFirstFrameFallbackMs, window, &plrAfterFirstFrame);
  if (!ctx->hidden) window->show();
  ctx->mainWindowHandle = static_cast<uintptr_t>(window->winId());

  // The render window over the render area. It is shown with the guest's first frame; until then the
  // black render area of the main window shows through.
  auto* render = new PlrInputWindow(window);
  const double dpr = window->devicePixelRatio();
  render->setGeometry(plrNearestInt(dpr * ctx->renderMarginLeft), plrNearestInt(dpr * ctx->renderMarginTop), fbWidth,
                      fbHeight);
  ctx->renderWindowHandle = static_cast<uintptr_t>(render->winId());
  plrTextInputAttach(window, render);
  plrWatchPowerEvents();
  // The guest can reach its first displayed activity while the interface is still being made; the boot
  // work then found no render window to show. Under stateMutex one side always sees the other.
  bool alreadyReady = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->renderWindow = render;
    alreadyReady = plrGetState() == PLR_STATE_READY;
  }
  plrUpdateRenderWindowGeometry();
  // The render area follows the window's size and moves; the player drives the frame's resizing.
  plrInstallWindowResize(window, render);
  if (alreadyReady) render->show();
  // Key mapping may have started before the window existed: its overlay takes the window now.
  kmmSetPlayerWindow(window);
  plrFollowMainWindow(window);

  plrPromotionsInit(ctx->instanceName);
  plrOnboardingInit(ctx->instanceName);
  plrInstallGrmHooks();
  grmInit(ctx->instanceName);
  plrGetBootTimeDataAsync(ctx->instanceName);
  ctx->gameSettingViewModel = new PlrGameSettingModel();
  uiSetContextProperty(QStringLiteral("plrGameSettingViewModel"), ctx->gameSettingViewModel);
  return 0;
}

void plrUiShowState(PlrState state) {
  plrPostToMainKeyed("player state", [state] {
    if (QQuickWindow* w = plrCtx()->mainWindow) w->setProperty("pState", QString::fromStdString(plrStateToString(state)));
  });
}


void plrShowCheckEffectUpgrade(const std::string& uid, const std::string& token) {
  XLOGF_I("{}(uid {}, token {})", __func__, uid.empty() ? "" : "***", token.empty() ? "" : "***");
  // A popup: a hidden or minimized player shows it when the user shows the player.
  plrRunWhenShown("effect upgrade", [] {
    if (QQuickWindow* w = plrCtx()->mainWindow) QMetaObject::invokeMethod(w, "fShowCheckEffectUpgrade");
  });
  effectCheckUpdate(uid, token);
}

