// The key-mapping editor's share of the player's input: gamepad keys for the key field that has the
// focus, the pointer over the game picture while the script editor is open (its place shown in a
// tooltip and copied into the script), the script's check, and held keys forgotten when the player
// window loses activation. Everything runs on the GUI thread.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QScreen>
#include <QUrl>

#include <cmath>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "imap/imap_script.h"
#include "kmm/kmm.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace {

// A window of `url` made with the process's QML engine, with its properties set before its bindings
// run; null (logged) when it cannot be made.
QQuickWindow* kmmMakeWindow(const char* url, const QVariantMap& properties) {
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) {
    XLOGF_W("kmm editor: no QML engine for {}", url);
    return nullptr;
  }
  QQmlComponent component(engine, QUrl(QString::fromLatin1(url)), QQmlComponent::PreferSynchronous);
  QObject* object = component.beginCreate(engine->rootContext());
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    XLOGF_W("kmm editor: no window of {}: {}", url, component.errorString().toStdString());
    if (object) component.completeCreate();
    delete object;
    return nullptr;
  }
  for (auto it = properties.cbegin(); it != properties.cend(); ++it)
    window->setProperty(it.key().toLatin1().constData(), it.value());
  component.completeCreate();
  return window;
}

// The theme's colour set of secondary tooltips (tooltips.colors.secondary), or an invalid value.
QVariant kmmSecondaryTooltipColors() {
  QObject* theme = uiGetTheme();
  if (!theme) return {};
  auto* tooltips = theme->property("tooltips").value<QObject*>();
  auto* colors = tooltips ? tooltips->property("colors").value<QObject*>() : nullptr;
  return colors ? colors->property("secondary") : QVariant();
}

// The window over the render area that reports the pointer while the modal script editor blocks the
// player's windows: transient for the script editor, so Qt does not block it, and never focused. With
// a compositing manager it is clear; without one it shows the editor's still picture of the game.
void kmmMakePickSurface() {
  KmmEditorContext& e = kmmEditorCtx();
  const UiWindowRect r = kmmEditorRenderScreenRect();
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) {
    XLOGF_W("kmm editor: no render area for the script's pick surface ({}x{})", w, h);
    return;
  }
  const QString still = kmmOverlayHasCompositor() || !e.editorWindow ? QString()
                                                                      : e.editorWindow->property("pStillGrab").toString();
  QQuickWindow* surface = kmmMakeWindow("qrc:/KmmScriptPickSurface.qml", {{QStringLiteral("pStillGrab"), still}});
  if (!surface) return;
  QScreen* screen = e.playerWindow ? e.playerWindow->screen() : QGuiApplication::primaryScreen();
  const double dpr = screen ? screen->devicePixelRatio() : 1.0;
  surface->setTransientParent(e.scriptEditorWindow);
  surface->setGeometry(int(r.left / dpr), int(r.top / dpr), int(w / dpr), int(h / dpr));
  surface->show();
  e.pickSurface = surface;
}

void kmmDropWindow(QPointer<QQuickWindow>& window) {
  if (!window) return;
  window->hide();
  window->deleteLater();
  window = nullptr;
}

}  // namespace

// ---- Key entry

void kmmEditorSetFocusedVisualItem(QQuickItem* item) { kmmEditorCtx().focusedItem = item; }

void kmmEditorSetFocusedWindow(QQuickWindow* window) { kmmEditorCtx().focusedWindow = window; }

void kmmEditorAssignGamepadKey(const QString& text) {
  KmmEditorContext& e = kmmEditorCtx();
  QObject* target = e.focusedItem ? static_cast<QObject*>(e.focusedItem.data()) : e.focusedWindow.data();
  if (target) kmmCallQml(target, "fAssignGamepadKey", text, true);
}

bool kmmEditorOnGamepadKey(QWindow* window, uint32_t type, uint32_t key, uint16_t) {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.gamepadTabSelected) return false;
  kmmTrackGamepadKey(uiKeyDisplayName(key), type == KeyDown);
  return e.focusedWindow && window == static_cast<QWindow*>(e.focusedWindow.data());
}

bool kmmEditorIsOpen() { return !kmmEditorCtx().focusedItem.isNull(); }

void kmmOnWindowActivated(bool active) {
  // A key released in another window never reaches the editor: nothing held stays in a combination.
  if (!active) kmmCtx().pressedKeys.clear();
}

// ---- The script editor

void kmmEditorSetVisibility(bool visible) {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.editorWindow) return;
  e.editorWindow->setVisible(visible);
  kmmDropWindow(e.pointerTooltip);
  kmmDropWindow(e.pickSurface);
  e.scriptAreaLeft = false;
  if (visible) {
    e.scriptEditorWindow = nullptr;
    return;
  }
  kmmCallQml(e.editorWindow, "fDestroyChildWindows");
  e.pointerTooltip = kmmMakeWindow("qrc:/UiToolTip.qml", {{QStringLiteral("PCamColor"), kmmSecondaryTooltipColors()},
                                                           {QStringLiteral("pDisableWrapping"), true}});
  // The pointer may run into the tooltip: it takes no input, so the window below still reports it.
  if (e.pointerTooltip) e.pointerTooltip->setFlag(Qt::WindowTransparentForInput);
  e.scriptEditorWindow =
      e.editorWindow->findChild<QQuickWindow*>(QStringLiteral("scriptEditor"), Qt::FindChildrenRecursively);
  if (!e.scriptEditorWindow) XLOG_W("kmmEditorSetVisibility: no script editor window");
  kmmMakePickSurface();
}

void kmmEditorHideScriptTooltip() { kmmEditorCtx().scriptAreaLeft = false; }

void kmmEditorOnMouseEvent(uint32_t type, const UiMousePoint& point, const UiWindowRect& rect, double dpr) {
  KmmEditorContext& e = kmmEditorCtx();
  // A render area without width or height has no percentages.
  if (!e.pointerTooltip || rect.right <= rect.left || rect.bottom <= rect.top || dpr <= 0) return;
  const int32_t x = point.screenX, y = point.screenY;
  if (x < rect.left || x > rect.right || y < rect.top || y > rect.bottom) {
    e.pointerTooltip->hide();
    return;
  }
  if (!e.scriptAreaLeft) {
    if (type == MouseDown || type == MouseRButtonDown) {
      e.scriptAreaLeft = true;
      kmmCallQml(e.scriptEditorWindow, "fDeactiveScripCommandArea");
    }
    return;
  }
  const float px = float(x - rect.left) * 100.0f / float(rect.right - rect.left);
  const float py = float(y - rect.top) * 100.0f / float(rect.bottom - rect.top);
  const QString sx = QString::number(px, 'g', 6), sy = QString::number(py, 'g', 6);
  if (type == MouseRButtonDown) {
    kmmCallQml(e.scriptEditorWindow, "fCopyPointerLocation", sx + QLatin1Char(' ') + sy, true);
  } else if (type == MouseMove) {
    e.pointerTooltip->setPosition(int(std::trunc(x / dpr + 10.0)), int(std::trunc(y / dpr + 10.0)));
    e.pointerTooltip->setProperty("toolTipText", QStringLiteral("X: %1, Y: %2").arg(sx, sy));
    e.pointerTooltip->show();
  }
}

void kmmEditorValidateScriptCommands(const QString& commands) {
  std::vector<std::string> lines;
  // Empty lines are kept: a line's index is the one the user sees.
  for (const QString& line : commands.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) lines.push_back(line.toStdString());
  uint32_t errorIndex = 0;
  const int32_t result = imapAreCommandsValid(lines, &errorIndex);
  // One log line: the log's escaper shows the script's line breaks.
  if (result != 0)
    XLOGF_E("Failed to parse script command : {}. Error Index : {}", commands.toStdString(), errorIndex);
  kmmCallQml(kmmEditorCtx().scriptEditorWindow, "fScriptValidated", result == 0, true);
}
