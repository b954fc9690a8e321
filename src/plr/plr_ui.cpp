// The player's windows in their first form: a plain main window that names the instance and shows the
// player state, the message dialog every part of the player uses, and the window operations the
// start-up calls. The full user interface (side bar, top bar, render area, settings) replaces the
// window's content later; the operations keep their names.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
#include <QTranslator>

#include <mutex>
#include <thread>

#include "appc/appc.h"
#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/plr_input_window.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

const char kMainWindowQml[] = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Window {
  id: iAppwin
  objectName: "mainWindow"
  property string pInstanceName: ""
  property string pState: ""
  property string pImageName: ""
  function fSetImageName(name) { pImageName = name }
  color: UiTheme.colors.primary90
  Column {
    anchors.centerIn: parent
    spacing: 12
    Text { anchors.horizontalCenter: parent.horizontalCenter; text: uiBackend.productName; color: UiTheme.colors.primary30; font: UiTheme.fonts.overline }
    Text { anchors.horizontalCenter: parent.horizontalCenter; text: iAppwin.pInstanceName; color: UiTheme.colors.primary10; font: UiTheme.fonts.titleLargest }
    Text { anchors.horizontalCenter: parent.horizontalCenter; text: iAppwin.pImageName; color: UiTheme.colors.primary20; font: UiTheme.fonts.bodyLargest }
    Text { objectName: "stateText"; anchors.horizontalCenter: parent.horizontalCenter; text: "State: " + iAppwin.pState; color: UiTheme.colors.accentHover; font: UiTheme.fonts.titleExtraLarge }
  }
}
)";

const char kDialogQml[] = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Window {
  id: iDialog
  property string pTitle: ""
  property string pDescription: ""
  property string pPrimaryText: ""
  property string pSecondaryText: ""
  property int pResult: 0
  title: pTitle
  width: 420; height: 200
  flags: Qt.Dialog
  modality: Qt.ApplicationModal
  color: "#262b3d"
  Column {
    anchors.fill: parent; anchors.margins: 20; spacing: 14
    Text { text: iDialog.pTitle; color: "white"; font.pixelSize: 18; font.bold: true; width: parent.width; wrapMode: Text.Wrap }
    Text { text: iDialog.pDescription; color: "#c8cee0"; font.pixelSize: 14; width: parent.width; wrapMode: Text.Wrap }
    Row {
      spacing: 10
      Rectangle {
        width: 110; height: 34; radius: 4; color: "#3f7cff"
        Text { anchors.centerIn: parent; text: iDialog.pPrimaryText; color: "white" }
        MouseArea { anchors.fill: parent; onClicked: { iDialog.pResult = 1; iDialog.close() } }
      }
      Rectangle {
        visible: iDialog.pSecondaryText !== ""
        width: 110; height: 34; radius: 4; color: "#4a5068"
        Text { anchors.centerIn: parent; text: iDialog.pSecondaryText; color: "white" }
        MouseArea { anchors.fill: parent; onClicked: { iDialog.pResult = 2; iDialog.close() } }
      }
    }
  }
}
)";

// Runs fn on the main thread (queued, so it also works before the event loop starts).
void plrPostToMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// No screen a user could see the dialog on: the offscreen platform of tests and tools.
bool plrIsScreenless() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

void plrRunDialogClosed(const PlrDialogParams& params) {
  if (params.onClosed) params.onClosed();
  if (params.quitAfterClose) {
    plrSetState(PLR_STATE_STOPPING);
    QCoreApplication::quit();
  }
}

QQuickWindow* plrCreateWindow(const char* qml, const char* what) {
  QQmlEngine* engine = uiGetQmlEngine();
  if (!engine) {
    XLOG_E("%s: no QML engine", what);
    return nullptr;
  }
  QQmlComponent component(engine);
  component.setData(QByteArray(qml), QUrl(QStringLiteral("qrc:/plr/%1.qml").arg(QLatin1String(what))));
  QObject* object = component.create();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    XLOG_E("%s: window not created: %s", what, component.errorString().toUtf8().constData());
    delete object;
    return nullptr;
  }
  return window;
}

// The input callbacks in their first form: key-downs reach the shortcuts; the global key is matched
// against the boss key on a thread of its own, so the key source is never held up.
bool plrOnKeyEventFirstForm(QWindow* window, UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  return type == KeyDown && plrShortcutProcessKeyEvent(window, type, key, modifiers);
}

void plrOnGlobalKeyEventFirstForm(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers) {
  if (imapIsTextEditMode()) return;
  std::thread([type, key, modifiers] { plrProcessBossKeyEvent(type, key, modifiers); }).detach();
}

}  // namespace

QString plrGetProductName() { return QStringLiteral("Larkvale"); }

void plrShowDialog(const PlrDialogParams& params) {
  plrPostToMain([params] {
    PlrContext* ctx = plrCtx();
    if (ctx->hidden || plrIsScreenless()) {
      XLOGF_I("Dialog (not shown, player {}): {}: {} [{}]", ctx->hidden ? "hidden" : "without screen",
              params.title.toStdString(), params.description.toStdString(), params.primaryText.toStdString());
      if (params.onCloseClicked) params.onCloseClicked();
      plrRunDialogClosed(params);
      return;
    }
    QQuickWindow* window = plrCreateWindow(kDialogQml, "PlrDialog");
    if (!window) {
      plrRunDialogClosed(params);
      return;
    }
    window->setProperty("pTitle", params.title);
    window->setProperty("pDescription", params.description);
    window->setProperty("pPrimaryText", params.primaryText);
    window->setProperty("pSecondaryText", params.secondaryText);
    if (params.createdWindow) *params.createdWindow = window;
    // The QML buttons record which one closed the dialog; its function runs once the window is gone.
    QObject::connect(window, &QQuickWindow::visibleChanged, window, [window, params](bool visible) {
      if (visible) return;
      const int result = window->property("pResult").toInt();
      window->deleteLater();
      if (result == 1 && params.onPrimary) params.onPrimary();
      if (result == 2 && params.onSecondary) params.onSecondary();
      if (result == 0 && params.onCloseClicked) params.onCloseClicked();
      plrRunDialogClosed(params);
    });
    window->show();
  });
}

int plrInitUi(int fbWidth, int fbHeight) {
  PlrContext* ctx = plrCtx();
  ctx->fbWidth = fbWidth;
  ctx->fbHeight = fbHeight;
  ctx->aspectRatio = fbHeight > 0 ? float(fbWidth) / float(fbHeight) : 0.0f;
  // The installed-apps cache: the command line's app launch and every later user of it need it.
  appcInit(ctx->instanceName);
  // The settings pages' backend exists before any QML loads.
  static bool inputHooked = false;
  if (!inputHooked) {
    inputHooked = true;
    uiInitInputHooks(plrOnKeyEventFirstForm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     plrOnGlobalKeyEventFirstForm, nullptr);
  }
  if (!ctx->uiBackend) {
    ctx->uiBackend = new UiBackend(nullptr, plrGetProductName());
    uiSetContextProperty(QStringLiteral("uiBackend"), ctx->uiBackend);
    XLOG_I("%s: uiBackend published", __func__);
  }
  QQuickWindow* window = plrCreateWindow(kMainWindowQml, "PlrMainWindow");
  if (!window) return XERR_INVAL;
  ctx->rootObject = window;
  ctx->mainWindow = window;
  window->setProperty("pInstanceName", QString::fromStdString(ctx->instanceName));
  window->setProperty("pState", QString::fromStdString(plrStateToString(plrGetState())));
  window->setTitle(QStringLiteral("%1 - %2").arg(plrGetProductName(), QString::fromStdString(ctx->instanceName)));
  // The window starts at half the guest display, as a first view on a desktop.
  const int w = fbWidth > 0 ? std::max(320, fbWidth / 2) : 960;
  const int h = fbHeight > 0 ? std::max(240, fbHeight / 2) : 540;
  window->resize(w, h);
  ctx->windowBorderPx = int(std::lround(6 * window->devicePixelRatio()));
  if (!ctx->hidden) window->show();
  ctx->mainWindowHandle = static_cast<uintptr_t>(window->winId());
  // The render window: a child of the main window covering it until the render area is laid out; it
  // is shown with the guest's first frame.
  auto* render = new PlrInputWindow(window);
  render->setGeometry(0, 0, window->width(), window->height());
  QObject::connect(window, &QWindow::widthChanged, render, [render](int w) { render->resize(w, render->height()); });
  QObject::connect(window, &QWindow::heightChanged, render, [render](int h) { render->resize(render->width(), h); });
  ctx->renderWindowHandle = static_cast<uintptr_t>(render->winId());
  // The guest can reach its first displayed activity while the interface is still being made; the boot
  // work then found no render window to show. Under stateMutex one side always sees the other.
  bool alreadyReady = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->renderWindow = render;
    alreadyReady = plrGetState() == PLR_STATE_READY;
  }
  if (alreadyReady) render->show();
  return 0;
}

void plrUiShowState(PlrState state) {
  plrPostToMain([state] {
    if (QQuickWindow* w = plrCtx()->mainWindow) w->setProperty("pState", QString::fromStdString(plrStateToString(state)));
  });
}

void plrHideMainWindow(bool closeChildren) {
  PlrContext* ctx = plrCtx();
  ctx->hidden = true;
  auto hide = [closeChildren] {
    QQuickWindow* w = plrCtx()->mainWindow;
    if (!w) return;
    if (closeChildren) {
      for (QQuickWindow* child : w->findChildren<QQuickWindow*>()) child->close();
    }
    w->hide();
  };
  // After the event loop (the tear-down) nothing queued would run: work at once on the main thread.
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) hide();
  else plrPostToMain(hide);
}

uintptr_t plrShowMainWindow(bool normal) {
  PlrContext* ctx = plrCtx();
  ctx->hidden = false;
  if (plrGetState() != PLR_STATE_STOPPING) {
    plrPostToMain([normal] {
      QQuickWindow* w = plrCtx()->mainWindow;
      if (!w) return;
      if (normal) w->showNormal();
      else w->show();
      w->raise();
      w->requestActivate();
    });
  }
  return ctx->mainWindowHandle;
}

void plrLoadTranslations(const std::string& locale) {
  plrPostToMain([locale] {
    PlrContext* ctx = plrCtx();
    if (!ctx->translator) return;
    const QString file = QStringLiteral(":/i18n.%1.qm").arg(QString::fromStdString(locale));
    if (ctx->translator->load(file)) QCoreApplication::installTranslator(ctx->translator);
    else XLOGF_D("{}: no translations for {}", "plrLoadTranslations", locale);
  });
}

void plrInitDevicesViewModels() { XLOG_D("%s", __func__); }

void plrCreateFlePopupFromCmdLine() {
  if (plrOption("cmd") == "installApp" && !plrOption("store").empty())
    XLOGF_I("{}: store install popup for {}", __func__, plrOption("package"));
}

void plrLaunchAppStore(const std::string& store, const std::string& package, const std::string& extras,
                       const std::string& source, bool askGoogleLogin) {
  XLOGF_I("{}({}, {}, {}, {}, {})", __func__, store, package, extras, source, askGoogleLogin);
}

void plrInstallApk(const std::string& path, bool fromBridge, const std::string& attemptId, const std::string& source) {
  XLOGF_I("{}({}, {}, {}, {})", __func__, path, fromBridge, attemptId, source);
}

void plrShowCheckEffectUpgrade(const std::string& uid, const std::string& token) {
  XLOGF_I("{}(uid {}, token {})", __func__, uid.empty() ? "" : "***", token.empty() ? "" : "***");
}

void plrOnGetShareData(const std::string& csid, const std::string& package) {
  XLOGF_I("{}({}, {})", __func__, csid, package);
}

bool plrLaunchLvx(const std::string& argument) {
  // The separate launcher product is not installed on this machine.
  XLOGF_I("{}: launcher product not installed, not started with {}", __func__, argument);
  return false;
}

