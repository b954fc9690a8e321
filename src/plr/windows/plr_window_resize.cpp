// The frameless main window's resizing, driven by the player: a press in the band along the window's
// edges (also where the band runs over the render window) picks the edge, each pointer move proposes
// the dragged geometry and the aspect lock corrects it so that the render area keeps the guest's
// ratio and the opposite edge stays put; the release ends it. Hovering the band shows the resize
// cursor. No resize with "lkv.fixed_window_size", in full screen or maximized. The window's size limits
// come from the frame and its screen; its resizes lay out the render area and its moves take the
// windows that follow the render area along.
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <functional>
#include <utility>

#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/windows/plr_window_geometry.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_windows.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

int roundToInt(double v) { return static_cast<int>(std::lround(v)); }

double plrDpr(QWindow* w) {
  const double d = w ? w->devicePixelRatio() : 1.0;
  return d > 0 ? d : 1.0;
}

bool plrResizeAllowed() {
  const PlrContext* ctx = plrCtx();
  return !ctx->fullScreen && !ctx->maximized && !confGetBool("lkv.fixed_window_size");
}

Qt::CursorShape plrEdgeCursor(int edge) {
  switch (edge) {
    case kPlrEdgeTopLeft:
    case kPlrEdgeBottomRight: return Qt::SizeFDiagCursor;
    case kPlrEdgeTopRight:
    case kPlrEdgeBottomLeft: return Qt::SizeBDiagCursor;
    case kPlrEdgeLeft:
    case kPlrEdgeRight: return Qt::SizeHorCursor;
    default: return Qt::SizeVerCursor;
  }
}

// Sets a geometry proposed in logical pixels through the aspect lock (dragged edge `edge`, or none
// while a screen change is pending); the edges opposite the dragged one stay where they are in
// `reference` (a drag keeps them where the press found them, so a late report of an earlier size
// from the window manager cannot move them). True when the window was changed.
bool plrApplyAspectLocked(QQuickWindow* window, const QRect& proposed, int edge, bool sizeChanges,
                          const QRect& reference) {
  PlrContext* ctx = plrCtx();
  QScreen* screen = window->screen();
  if (!screen) return false;
  const double dpr = plrDpr(window);
  const QPoint origin = screen->geometry().topLeft();
  PlrAspectResizeInput in;
  in.proposed = {origin.x() + roundToInt((proposed.x() - origin.x()) * dpr), origin.y() + roundToInt((proposed.y() - origin.y()) * dpr),
                 roundToInt(proposed.width() * dpr), roundToInt(proposed.height() * dpr)};
  in.sizeChanges = sizeChanges;
  in.screenChangePending = ctx->screenChangePending;
  in.fullOrMaximized = ctx->fullScreen || ctx->maximized;
  in.edge = edge;
  in.dpr = dpr;
  in.screenX = origin.x();
  in.screenY = origin.y();
  const QRect g = window->geometry();
  in.window = {reference.x() - origin.x(), reference.y() - origin.y(), reference.width(), reference.height()};
  const QRect a = screen->availableGeometry();
  in.available = {a.x(), a.y(), a.width(), a.height()};
  in.minimumWidth = ctx->minimumWidth;
  in.frame = plrCurrentFrame();
  const PlrAspectResizeResult result = plrComputeAspectResize(in);
  if (result.clearEdge) ctx->resizeEdge = kPlrEdgeNone;
  if (!result.geometry) {
    if (proposed == g) return false;
    window->setGeometry(proposed);
    return true;
  }
  const PlrRect& p = *result.geometry;
  const QRect target(origin.x() + roundToInt((p.x - origin.x()) / dpr), origin.y() + roundToInt((p.y - origin.y()) / dpr),
                     roundToInt(p.width / dpr), roundToInt(p.height / dpr));
  if (target == g) return false;
  window->setGeometry(target);
  return true;
}

// A size the window manager or another program gave the main window (a pager, a tiling key, a peer's
// request) without the game picture's aspect: the window takes the largest size with the aspect inside
// it, its top left corner kept, so that the picture is never stretched. The player's own drag sets sizes
// with the aspect already. A window manager that answers the corrected size with the same other one
// again is left with it (no endless exchange). True when the window was asked for the corrected size.
bool plrKeepAspectOfSizeGiven(QQuickWindow* window) {
  static QSize refused;
  const PlrContext* ctx = plrCtx();
  const QSize size = window->size();
  if (!plrResizeAllowed() || ctx->minimumWidth <= 0 || ctx->aspectRatio <= 0 || !window->isVisible() ||
      (window->windowStates() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
    return false;
  const int edge = plrAspectKeepingEdge(size.width(), size.height(), plrCurrentFrame());
  if (edge == kPlrEdgeNone) {
    refused = QSize();
    return false;
  }
  if (std::exchange(refused, size) == size) {
    XLOGF_W("{}: the window manager keeps the main window at {}x{}, without the picture's aspect", __func__,
            size.width(), size.height());
    return false;
  }
  XLOGF_I("{}: the main window was given {}x{}: it keeps the picture's aspect", __func__, size.width(), size.height());
  return plrApplyAspectLocked(window, window->geometry(), edge, true, window->geometry());
}

class PlrWindowResizer : public QObject {
 public:
  // A child of the main window: it goes with it, and the application forgets the filter then.
  PlrWindowResizer(QQuickWindow* main, QWindow* render) : QObject(main), main_(main), render_(render) {}

  bool eventFilter(QObject* obj, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
      return false;
    if (obj != main_ && (!render_ || obj != render_.data())) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (dragging_) return drag(type, mouse);
    const int edge = edgeAt(obj, mouse->screenPos());
    if (type == QEvent::MouseMove) {
      hover(obj, edge);
      return false;
    }
    if (type != QEvent::MouseButtonPress || mouse->button() != Qt::LeftButton || edge == kPlrEdgeNone) return false;
    dragging_ = true;
    plrCtx()->resizeEdge = edge;
    start_ = main_->geometry();
    pressAt_ = mouse->screenPos();
    XLOGF_D("window resize from edge {} at {}x{} ({},{})", edge, start_.width(), start_.height(), start_.x(), start_.y());
    return true;  // the press belongs to the frame, not to the guest
  }

 private:
  // The edge under a point of either window (kPlrEdgeNone when no resize may start there).
  int edgeAt(QObject* obj, const QPointF& screenPos) const {
    if (!plrResizeAllowed()) return kPlrEdgeNone;
    const PlrContext* ctx = plrCtx();
    const double dpr = plrDpr(main_);
    const QRect g = main_->geometry();
    const PlrRect r{roundToInt(g.x() * dpr), roundToInt(g.y() * dpr), roundToInt(g.width() * dpr), roundToInt(g.height() * dpr)};
    const int px = static_cast<int>(std::floor(screenPos.x() * dpr));
    const int py = static_cast<int>(std::floor(screenPos.y() * dpr));
    const int b = plrResizeBorderWidth(dpr);
    if (render_ && obj == render_.data() && !plrInResizePassThroughBand(r, px, py, b, ctx->cursorLocked, ctx->fullScreen))
      return kPlrEdgeNone;
    return plrResizeHitTest(r, px, py, b);
  }

  void hover(QObject* obj, int edge) {
    if (edge == hoverEdge_) return;
    hoverEdge_ = edge;
    plrCtx()->resizeEdge = edge;
    QWindow* window = obj == render_.data() ? render_.data() : static_cast<QWindow*>(main_);
    if (edge != kPlrEdgeNone) {
      window->setCursor(plrEdgeCursor(edge));
      return;
    }
    main_->unsetCursor();
    // The render window goes back to the style in force.
    if (render_) plrSetMouseCursor(plrCtx()->cursorStyle);
  }

  bool drag(QEvent::Type type, QMouseEvent* mouse) {
    if (type == QEvent::MouseButtonRelease) {
      dragging_ = false;
      hoverEdge_ = -1;
      plrCtx()->resizeEdge = kPlrEdgeNone;
      XLOGF_D("window resize ended at {}x{} ({},{})", main_->width(), main_->height(), main_->x(), main_->y());
      return true;
    }
    if (type != QEvent::MouseMove) return true;
    const int edge = plrCtx()->resizeEdge;
    if (edge == kPlrEdgeNone || !plrResizeAllowed()) return true;
    const QPointF delta = mouse->screenPos() - pressAt_;
    const PlrRect s{start_.x(), start_.y(), start_.width(), start_.height()};
    const PlrRect p = plrDragGeometry(s, edge, static_cast<int>(std::lround(delta.x())),
                                      static_cast<int>(std::lround(delta.y())));
    plrApplyAspectLocked(main_, QRect(p.x, p.y, p.width, p.height), edge, true, start_);
    return true;
  }

  QQuickWindow* main_;
  QPointer<QWindow> render_;
  bool dragging_ = false;
  int hoverEdge_ = -1;
  QRect start_;
  QPointF pressAt_;
};

// Calls `onAnswer` when the window system reports the main window's size unchanged after a request for
// another (a changed size comes with the window's size signals).
class PlrResizeAnswerWatch : public QObject {
 public:
  PlrResizeAnswerWatch(QObject* parent, std::function<void()> onAnswer) : QObject(parent), onAnswer_(std::move(onAnswer)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize && event->spontaneous()) {
      const auto* resize = static_cast<const QResizeEvent*>(event);
      if (resize->size() == resize->oldSize()) onAnswer_();
    }
    return false;
  }

 private:
  std::function<void()> onAnswer_;
};

}  // namespace

void plrApplyWindowSizeLimits() {
  PlrContext* ctx = plrCtx();
  QQuickWindow* window = ctx->mainWindow;
  if (!window) return;
  QScreen* screen = window->screen();
  if (!screen || ctx->fullScreen || ctx->maximized || ctx->minimumWidth <= 0 || ctx->aspectRatio <= 0) {
    // Full screen and maximized windows take the whole screen or work area (Qt's largest size).
    window->setMinimumSize(QSize(0, 0));
    window->setMaximumSize(QSize((1 << 24) - 1, (1 << 24) - 1));
    return;
  }
  const double dpr = plrDpr(window);
  const QRect a = screen->availableGeometry();
  const PlrSizeLimits l = plrComputeSizeLimits(dpr, ctx->minimumWidth, plrHeightForWidth(ctx->minimumWidth),
                                               screen->devicePixelRatio(), {a.x(), a.y(), a.width(), a.height()});
  window->setMinimumSize(QSize(roundToInt(l.minWidth / dpr), roundToInt(l.minHeight / dpr)));
  window->setMaximumSize(QSize(roundToInt(l.maxWidth / dpr), roundToInt(l.maxHeight / dpr)));
}

void plrInstallWindowResize(QQuickWindow* mainWindow, QWindow* renderWindow) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !mainWindow) return;
  // On the application, after the input path's filter, so a press in the band never reaches the guest.
  app->installEventFilter(new PlrWindowResizer(mainWindow, renderWindow));
  const auto onResize = [mainWindow] {
    PlrContext* ctx = plrCtx();
    // A size the system chose after a screen change keeps the aspect ratio too.
    if (ctx->screenChangePending && !ctx->fullScreen && !ctx->maximized &&
        plrApplyAspectLocked(mainWindow, mainWindow->geometry(), kPlrEdgeNone, true, mainWindow->geometry())) {
      ctx->screenChangePending = false;
      return;  // the corrected size comes back here
    }
    ctx->screenChangePending = false;
    if (plrKeepAspectOfSizeGiven(mainWindow)) return;  // the corrected size comes back here
    plrUpdateRenderWindowGeometry();
  };
  QObject::connect(mainWindow, &QWindow::widthChanged, mainWindow, onResize);
  QObject::connect(mainWindow, &QWindow::heightChanged, mainWindow, onResize);
  // A size asked for that the window system answers with the size the window had (a window manager in
  // the middle of its own resize) changes neither: the render area laid out for the size asked for in
  // the meantime is laid out again for the size the window has.
  mainWindow->installEventFilter(new PlrResizeAnswerWatch(mainWindow, onResize));
  // The window manager may report a new state (maximized, full screen) after the new size, and the
  // QML takes its frame and flags from the state: the render area is laid out again once they have.
  QObject::connect(mainWindow, &QWindow::windowStateChanged, mainWindow, [] { plrUpdateRenderWindowGeometry(); },
                   Qt::QueuedConnection);
  const auto onMove = [] { plrFollowRenderArea(plrGetRenderRect()); };
  QObject::connect(mainWindow, &QWindow::xChanged, mainWindow, onMove);
  QObject::connect(mainWindow, &QWindow::yChanged, mainWindow, onMove);
  plrApplyWindowSizeLimits();
}
