// The UI framework's start-up: the QML engine, the routing of Qt's own messages into the player's log,
// the application fonts, the framework's QML types, the theme, the scene-graph backend choice and the
// window/guest coordinate maps.
#include "ui/ui.h"
#include "ui/ui_probe.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <fontconfig/fontconfig.h>

#include <thread>

#include "ui/ui_xcb.h"
#include "ui/ui_folder_dialog.h"
#include "ui/ui_launch_app_window.h"
#include "ui/ui_types.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

static void uiInitResources() {
  Q_INIT_RESOURCE(lkv_res);
  Q_INIT_RESOURCE(lkv_assets);  // the images of qrcAssets/, drawn at build time
}

namespace {

UiContext g_uiContext;
QObject* g_theme = nullptr;

// Qt's message type to the log level of its line.
int uiQtMessageLevel(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return XLOG_D;
    case QtWarningMsg: return XLOG_W;
    case QtCriticalMsg:
    case QtFatalMsg: return XLOG_E;
    default: return XLOG_I;
  }
}

void uiQtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const int level = uiQtMessageLevel(type);
  const XlogLogger logger = xlogHooks();
  if (!logger.isEnabled(XLOG_TAG_UI, level)) return;
  const QByteArray text = message.toUtf8();
  logger.log(level, XLOG_TAG_UI, context.file ? context.file : "", context.function ? context.function : "",
              context.line, "%s", text.constData());
}

// The framework's QML types, each registered under a module of its own name, version 1.0, in this
// order. A row without a function belongs to a type that is not part of the framework yet.
struct UiQmlTypeRow {
  const char* module;
  const char* type;
  void (*registerType)(const char* module, const char* type);
};

template <typename T>
void uiRegisterQmlType(const char* module, const char* type) {
  qmlRegisterType<T>(module, 1, 0, type);
}

// The tooltip's module also holds the window type its files are made of.
void uiRegisterToolTipTypes(const char* module, const char* type) {
  qmlRegisterType<UiToolTip>(module, 1, 0, type);
  qmlRegisterType<UiToolTipWindow>(module, 1, 0, "UiToolTipWindow");
}

// The dialog window's module also sees the window properties of later Qt revisions (transientParent),
// and holds the shortcut hold of other windows, counted with the dialogs' own.
void uiRegisterDialogWindow(const char* module, const char* type) {
  qmlRegisterType<UiDialogWindow>(module, 1, 0, type);
  qmlRegisterType<UiShortcutHold>(module, 1, 0, "UiShortcutHold");
  qmlRegisterRevision<QWindow, 13>(module, 1, 0);
  qmlRegisterRevision<QQuickWindow, 13>(module, 1, 0);
}

const UiQmlTypeRow kUiQmlTypes[] = {
    {"UiToolTipControl", "UiToolTip", &uiRegisterToolTipTypes},
    {"UiOverlayControl", "UiOverlay", &uiRegisterQmlType<UiOverlay>},
    {"UiDialogWindow", "UiDialogWindow", &uiRegisterDialogWindow},
    {"DialogButtonModelList", "DialogButtonModelList", &uiRegisterQmlType<UiDialogButtonModelList>},
    {"DialogButtonModel", "DialogButtonModel", &uiRegisterQmlType<UiDialogButtonModel>},
    {"SettingElementModel", "SettingElementModel", &uiRegisterQmlType<UiSettingElementModel>},
    {"SettingElementModelList", "SettingElementModelList", &uiRegisterQmlType<UiSettingElementModelList>},
    {"UiFolderDialog", "UiFolderDialog", &uiRegisterQmlType<UiFolderDialog>},
    {"UiHelper", "UiHelper", &uiRegisterQmlType<UiHelper>},
    {"UiLiveImage", "UiLiveImage", &uiRegisterQmlType<UiLiveImage>},
    {"UiLaunchAppWindow", "UiLaunchAppWindow", &uiRegisterQmlType<UiLaunchAppWindow>},
};

// Names of the scene-graph backend numbers as the log writes them.
const char* const kUiRendererNames[] = {"Unknown",   "Software",      "OpenGL",    "Direct3D12", "OpenVG",
                                        "OpenGLRhi", "Direct3D11Rhi", "VulkanRhi", "MetalRhi"};

bool uiCanCreateOpenGLContext() {
  QOpenGLContext probe;
  return probe.create();
}

}  // namespace

UiContext* uiCtx() { return &g_uiContext; }

void uiSetDrawingDefaults() {
  for (const char* name : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"})
    if (!qEnvironmentVariableIsSet(name)) qputenv(name, "512");
}

void uiReadFontConfigurationAhead() {
  // Qt's font database, made at the first text, starts the library the same way; a second start finds
  // this one's configuration in place (the library makes it once, whichever thread comes first).
  std::thread([] { xthrSetName("ui-fonts"); FcInit(); }).detach();
}

int uiInit() {
  UiContext* ctx = uiCtx();
  if (ctx->engine) return 0;
  qInstallMessageHandler(uiQtMessageHandler);
  uiInitResources();
  // Rubik is not packaged here: without its files the theme's family resolves to DejaVu Sans.
  bool fontsAdded = true;
  for (const char* file : {":/fonts/Rubik-Regular.ttf", ":/fonts/Rubik-Medium.ttf"}) {
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(file)) < 0) fontsAdded = false;
  }
  if (!fontsAdded) {
    QFont::insertSubstitution(QStringLiteral("Rubik"), QStringLiteral("DejaVu Sans"));
    XLOG_I("%s: Rubik fonts not in the resources, using DejaVu Sans", __func__);
  }
  for (const UiQmlTypeRow& row : kUiQmlTypes)
    if (row.registerType) row.registerType(row.module, row.type);
  // Without a usable OpenGL (virtual displays, remote sessions) Qt Quick would stop the process when
  // its first window is shown: software drawing is then the default, whatever is chosen later.
  // An application that shares its GL contexts made one at its start: a valid one answers the question
  // without making another (a context costs milliseconds in a software driver).
  const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
  if (!(shared && shared->isValid()) && !uiCanCreateOpenGLContext()) {
    XLOG_W("%s: no OpenGL context available, windows are drawn in software", __func__);
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
  }
  // Frameless windows draw a soft shadow in a transparent margin: their surfaces need an alpha channel.
  QQuickWindow::setDefaultAlphaBuffer(true);
  ctx->engine = new QQmlApplicationEngine();
  ctx->themeComponent = new QQmlComponent(ctx->engine, QUrl(QStringLiteral("qrc:/UiThemeObject.qml")));
  uiSetContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
  uiStartProbe();
  uiWatchWidgetDialogs();
  uiKeepDoubleClicksInOneWindow();
  uiKeepUnusedXEventsFromXlib();
  XLOG_I("%s: QML engine created", __func__);
  return 0;
}

QQmlApplicationEngine* uiGetQmlEngine() { return uiCtx()->engine; }

void uiSetContextProperty(const QString& name, QObject* object) {
  uiCtx()->engine->rootContext()->setContextProperty(name, object);
}

QObject* uiGetTheme() {
  if (!g_theme) {
    QQmlComponent* component = uiCtx()->themeComponent;
    g_theme = component->create();
    if (!g_theme) XLOG_E("%s: theme not created: %s", __func__, component->errorString().toUtf8().constData());
    // Without a compositing manager pop-ups draw opaque, without their shadows.
    else if (!uiHasCompositor()) g_theme->setProperty("pCompositing", false);
  }
  return g_theme;
}

int uiQtRendererFromName(const std::string& name) {
  if (name == "Auto") return uiCheckD3D11Support() ? 6 : uiCanCreateOpenGLContext() ? 2 : 1;
  // Direct3D and Metal do not exist on this platform: their names are as unknown as any other text.
  static const std::pair<const char*, int> kNames[] = {
      {"Software", 1}, {"OpenGL", 2}, {"OpenVG", 4}, {"OpenGLRhi", 5}, {"VulkanRhi", 7},
  };
  for (const auto& [text, value] : kNames)
    if (name == text) return value;
  return 0;
}

void uiSetQtRenderer(std::string name) {
  const int api = uiQtRendererFromName(name);
  QQuickWindow::setSceneGraphBackend(static_cast<QSGRendererInterface::GraphicsApi>(api));
  XLOG_I("Setting qt renderer: %s", kUiRendererNames[api >= 1 && api <= 8 ? api : 0]);
}

bool uiCheckD3D11Support() {
  XLOG_I("%s: no Direct3D 11 on this platform", __func__);
  return false;
}

double uiMapWindowToGuest(double v, int32_t a, int32_t b, int32_t c, int32_t d, double scale) {
  return (v - double(a) - double(b)) / scale + double(c) + double(d);
}

double uiMapGuestToWindow(double v, int32_t a, int32_t b, int32_t c, int32_t d, double scale) {
  return (v - double(c) - double(d)) * scale + double(a) + double(b);
}
