// The QML engine and the routing of Qt's own messages into the player's log.
#include "ui/ui.h"

#include <QOpenGLContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {
QQmlEngine* g_engine = nullptr;

void uiQtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toUtf8();
  switch (type) {
    case QtDebugMsg: XLOG_D("Qt: %s", text.constData()); break;
    case QtInfoMsg: XLOG_I("Qt: %s", text.constData()); break;
    case QtWarningMsg: XLOG_W("Qt: %s", text.constData()); break;
    default: XLOG_E("Qt: %s", text.constData()); break;
  }
}
}  // namespace

int uiInit() {
  if (g_engine) return 0;
  qInstallMessageHandler(uiQtMessageHandler);
  // Without a usable OpenGL (virtual displays, remote sessions) Qt Quick would stop the process when its
  // first window is shown: draw the windows with the software renderer instead.
  QOpenGLContext probe;
  if (!probe.create()) {
    XLOG_W("%s: no OpenGL context available, windows are drawn in software", __func__);
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
  }
  g_engine = new QQmlEngine();
  XLOG_I("%s: QML engine created", __func__);
  return 0;
}

QQmlEngine* uiGetQmlEngine() { return g_engine; }
