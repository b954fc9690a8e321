// The main window's persistent placement: where it opens (from the saved instance keys, or four fifths
// of the available area at most) and what is saved when the player stops; the window-size maps that
// keep the render area at the guest's aspect ratio; and the render window laid inside the margins.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "conf/conf.h"
#include "gr/gr.h"
#include "kmm/kmm.h"
#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_models.h"
#include "plr/windows/plr_window_state.h"
#include "plr/windows/plr_window_geometry.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "ui/ui_xcb.h"
#include "utl/utl.h"

// Splits window placement into calculations on plain rectangles and functions that gather their
// inputs from the player context, the configuration and Qt, then apply the result. A stored
// placement makes a round trip: plrSaveGeometry writes the render area's corner and height in
// scaled pixels, and plrSetInitialWindowGeometry turns them back into a window rectangle in
// logical pixels. While the window lives, plrUpdateRenderWindowGeometry computes one render
// rectangle in device pixels and hands it to the render window, the backend and the overlays, each
// dividing by the device pixel ratio. The shared state is the context's margins, aspect ratio and
// window flags, so these must be current before a call.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// A computed length as an int; a value that is not a number (an aspect ratio of 0 divides by zero)
// gives 0 instead of undefined behaviour.
int plrToInt(double v) {
  // Infinities end here too, not only NaN, so a division by zero gives a length of 0 rather than
  // the largest int.
  if (!std::isfinite(v)) return 0;
  // Converting a double outside the int range is undefined, so the value is limited before the
  // cast; the cast then drops the fraction towards zero.
  v = std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()));
  return static_cast<int>(v);
}

// nearest: halves away from zero, then truncated to int.
int plrNearest(double v) { return plrToInt(std::round(v)); }

// The scale factor the placement multiplies and divides by: an unset or unusable factor counts as 1.
double plrUsableScale(double s) { return std::isfinite(s) && s > 0.0 ? s : 1.0; }

}  // namespace

// The initialiser is positional: left, top, right, bottom, then aspect ratio. A change in the
// order of PlrFrame's fields would silently swap margins here.
PlrFrame plrCurrentFrame() {
  const PlrContext* ctx = plrCtx();
  return {ctx->renderMarginLeft, ctx->renderMarginTop, ctx->renderMarginRight, ctx->renderMarginBottom,
          ctx->aspectRatio};
}

// Returns 0.0 when the variable is unset, empty or not a number. The result is raw: the placement
// calculations pass it through plrUsableScale, which turns 0 into 1, and any new caller that
// divides by it must do the same.
double plrGetQtScaleFactor() {
  const char* text = std::getenv("QT_SCALE_FACTOR");
  if (!text || !*text) return 0.0;
  bool ok = false;
  const double s = QString::fromUtf8(text).trimmed().toDouble(&ok);
  return ok ? s : 0.0;
}

std::string plrGetClientAssetsDir() { return (utlDataDir() / "Client" / "Assets").string(); }

// Both maps read the margins and aspect ratio at the time of the call, so a result goes stale once
// the context changes.
int plrHeightForWidth(int w) { return plrFrameHeightForWidth(w, plrCurrentFrame()); }

int plrWidthForHeight(int h) { return plrFrameWidthForHeight(h, plrCurrentFrame()); }

// Works in scaled pixels throughout and divides by the scale only in the return. With a logical
// available width of 1536 and a scale of 1.25, aw is 1920, four fifths of it is 1536, and a window
// of that width is returned as 1229.
PlrRect plrComputeInitialGeometry(const PlrPlacementInput& in) {
  const double s = plrUsableScale(in.scale);
  const PlrFrame m{in.marginLeft, in.marginTop, in.marginRight, in.marginBottom, in.aspectRatio};
  // Everything in scaled pixels: logical pixels times the scale factor.
  const int ax = plrNearest(in.available.x * s);
  const int ay = plrNearest(in.available.y * s);
  const int aw = plrNearest(in.available.width * s);
  const int ah = plrNearest(in.available.height * s);
  const int right = ax + aw;
  const int bottom = ay + ah;
  int w = 0, h = 0, x = 0, y = 0;
  // A saved height of -1 means that nothing was stored; the saved x and y are then not read.
  if (in.savedHeight != -1) {
    // The saved point is the render area's corner relative to the available area.
    w = in.marginLeft + in.marginRight + plrToInt(std::round(float(in.savedHeight) * in.aspectRatio));
    // Only the render height is stored, and the width follows from the aspect ratio. A saved
    // height of 900 at 16:9 gives a render width of 1600; with 60 of side margins and 40 of top
    // and bottom margins the window is 1660 by 940.
    h = in.marginTop + in.marginBottom + in.savedHeight;
    x = ax + in.savedX - in.marginLeft;
    y = ay + in.savedY - in.marginTop;
    // A window too wide for the area, for instance after a move to a smaller screen, loses its
    // saved position as well: it is shrunk to four fifths of the width and centred.
    if (w > aw) {
      w = plrToInt(aw * 0.8);
      h = plrFrameHeightForWidth(w, m);
      x = ax + (aw - w) / 2;
      y = ay + (ah - h) / 2;
    }
    // Runs after the width check because the height derived there can still be too large; here the
    // height leads and the width is derived again.
    if (h > ah) {
      h = plrToInt(ah * 0.8);
      w = plrFrameWidthForHeight(h, m);
      x = ax + (aw - w) / 2;
      y = ay + (ah - h) / 2;
    }
    // Comes after the shrinking so that neither step leaves the window narrower than the minimum,
    // and before the position is limited, which needs the final size.
    if (w < in.minimumWidth) {
      w = in.minimumWidth;
      h = plrFrameHeightForWidth(w, m);
    }
    // The far edge is applied last and so wins. Unlike std::clamp, this order stays defined when
    // the window is larger than the area and the upper bound falls below the lower one.
    x = std::min(std::max(x, ax), right - w);
    y = std::min(std::max(y, ay), bottom - h);
  } else {
    w = in.marginLeft + in.marginRight + in.fbWidth;
    h = in.marginTop + in.marginBottom + in.fbHeight;
    // Height is limited first, then width; the second check sees the width already derived from
    // the reduced height, so a wide aspect ratio can shrink the window twice.
    if (h > plrNearest(ah * 0.8)) {
      h = plrNearest(ah * 0.8);
      w = plrFrameWidthForHeight(h, m);
    }
    if (w >= plrNearest(aw * 0.8)) {
      w = plrNearest(aw * 0.8);
      h = plrFrameHeightForWidth(w, m);
    }
    x = ax + (aw - w) / 2;
    y = ay + (ah - h) / 2;
  }
  return {plrNearest(x / s), plrNearest(y / s), plrNearest(w / s), plrNearest(h / s)};
}

// Moves the rectangle diagonally until its corner is clear of the other windows' corners; sizes
// play no part in that test. With another window at (210,110), a start at (200,100) moves to
// (240,140), still only 30 away, and then to (280,180), which is free.
PlrRect plrStepAsideFrom(PlrRect r, const std::vector<PlrRect>& others, const PlrRect& available) {
  constexpr int kStep = 40;
  // A corner counts as taken only when both distances are below the step, so an offset of exactly
  // 40 on one axis is enough.
  const auto taken = [&others](const PlrRect& at) {
    return std::any_of(others.begin(), others.end(), [&at](const PlrRect& o) {
      return std::abs(o.x - at.x) < kStep && std::abs(o.y - at.y) < kStep;
    });
  };
  // Each step clears one window at most: one more than there are windows ends the walk.
  for (size_t step = 0; step <= others.size() && taken(r); ++step) {
    r.x += kStep;
    r.y += kStep;
    // Past the right or bottom edge the walk restarts near the area's top left corner. The x
    // offset alternates between 40 on even steps and 80 on odd ones, so that two restarts in a row
    // do not land on the same spot.
    if (r.x + r.width > available.x + available.width || r.y + r.height > available.y + available.height) {
      r.x = available.x + kStep * int(step % 2 + 1);
      r.y = available.y + kStep;
    }
  }
  return r;
}

// The inverse of the saved branch in plrComputeInitialGeometry, so the two must change together.
// With scale 1.25, window y 80, available y 24 and a top margin of 40, the saved y is 40 + 100 -
// 30 = 110; restoring gives 30 + 110 - 40 = 100, which is 80 again after dividing by the scale.
PlrSavedGeometry plrComputeSavedGeometry(const PlrRect& window, const PlrRect& available, double scale,
                                         int marginLeft, int marginTop, int marginBottom) {
  const double s = plrUsableScale(scale);
  PlrSavedGeometry saved;
  saved.x = marginLeft + plrNearest(s * window.x) - plrNearest(s * available.x);
  saved.y = marginTop + plrNearest(s * window.y) - plrNearest(s * available.y);
  saved.height = plrNearest(s * window.height) - marginTop - marginBottom;
  return saved;
}

void plrSetInitialWindowGeometry() {
  PlrContext* ctx = plrCtx();
  QQuickWindow* window = ctx->mainWindow;
  if (!window) return;
  const QString screenName = QString::fromStdString(confGetInstanceString("gl_win_screen"));
  QScreen* screen = nullptr;
  for (QScreen* candidate : QGuiApplication::screens()) {
    if (candidate->name() == screenName) {
      screen = candidate;
      break;
    }
  }
  // The stored screen may be unplugged. Because the saved point is relative to the available area,
  // it can be applied to the primary screen instead.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    XLOG_W("%s: no screen", __func__);
    return;
  }
  PlrPlacementInput in;
  const QRect available = screen->availableGeometry();
  in.available = {available.x(), available.y(), available.width(), available.height()};
  in.scale = plrGetQtScaleFactor();
  in.savedHeight = confGetInstanceI32("gl_win_height");
  if (in.savedHeight != -1) {
    in.savedX = confGetInstanceI32("gl_win_x");
    in.savedY = confGetInstanceI32("gl_win_y");
  }
  in.fbWidth = ctx->fbWidth;
  in.fbHeight = ctx->fbHeight;
  in.aspectRatio = ctx->aspectRatio;
  in.marginLeft = ctx->renderMarginLeft;
  in.marginTop = ctx->renderMarginTop;
  in.marginRight = ctx->renderMarginRight;
  in.marginBottom = ctx->renderMarginBottom;
  in.minimumWidth = ctx->minimumWidth;
  PlrRect r = plrComputeInitialGeometry(in);
  // A first start beside another instance: not over its window.
  if (in.savedHeight == -1) {
    std::vector<PlrRect> others;
    for (const QRect& o : uiXcbOtherInstancesWindows()) others.push_back({o.x(), o.y(), o.width(), o.height()});
    r = plrStepAsideFrom(r, others, in.available);
  }
  window->setScreen(screen);
  ctx->resizeEdge = 1;
  window->setGeometry(r.x, r.y, r.width, r.height);
  XLOGF_I("{}: screen:{} available {}x{} at ({},{}), scale {}: window {}x{} at ({},{}){}", __func__,
          screen->name().toStdString(), available.width(), available.height(), available.x(), available.y(), in.scale,
          r.width, r.height, r.x, r.y, in.savedHeight == -1 ? "" : " from the saved placement");
}

void plrSaveGeometry() {
  PlrContext* ctx = plrCtx();
  QQuickWindow* window = ctx->mainWindow;
  if (!window) return;
  const Qt::WindowStates states = window->windowStates();
  // Either source is enough to skip saving: the context's own flags or the states Qt reports. The
  // last normal placement then survives, instead of being overwritten by a screen-filling size.
  if (ctx->maximized || ctx->minimized || ctx->fullScreen ||
      (states & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))) {
    XLOG_I("%s: window maximized, minimized or full screen: placement kept", __func__);
    return;
  }
  QScreen* screen = window->screen();
  if (!screen) return;
  const double s = plrGetQtScaleFactor();
  XLOGF_I("QtScaleFactor: {}", s);
  const QRect available = screen->availableGeometry();
  const PlrSavedGeometry saved = plrComputeSavedGeometry(
      {window->x(), window->y(), window->width(), window->height()},
      {available.x(), available.y(), available.width(), available.height()}, s, ctx->renderMarginLeft,
      ctx->renderMarginTop, ctx->renderMarginBottom);
  const std::string screenName = screen->name().toStdString();
  // The four keys form one placement: x and y have meaning only relative to the named screen, and
  // a height other than -1 is what makes the next start read them.
  confSetInstanceI32("gl_win_x", saved.x);
  confSetInstanceI32("gl_win_y", saved.y);
  confSetInstanceI32("gl_win_height", saved.height);
  confSetInstanceString("gl_win_screen", screenName);
  XLOGF_I("GEOMETRY_SAVED: screen:{} gl_win_x:{} gl_win_y:{} gl_win_height:{}", screenName, saved.x, saved.y,
          saved.height);
  // Only the placement: settings a user is still editing stay pending.
  if (int rc = confCommitKeys({confGetInstanceKey("gl_win_x"), confGetInstanceKey("gl_win_y"),
                               confGetInstanceKey("gl_win_height"), confGetInstanceKey("gl_win_screen")});
      rc != 0)
    XLOG_W("%s: placement not committed: err %d", __func__, rc);
}

// The result is in device pixels, unlike the window's own geometry. Without a main window it is a
// default PlrRect.
PlrRect plrGetRenderRect() {
  PlrContext* ctx = plrCtx();
  QQuickWindow* window = ctx->mainWindow;
  if (!window) return {};
  const double dpr = plrUsableScale(window->devicePixelRatio());
  PlrRenderRectInput in;
  in.windowWidth = plrNearest(window->width() * dpr);
  in.windowHeight = plrNearest(window->height() * dpr);
  in.dpr = dpr;
  in.frame = plrCurrentFrame();
  in.letterbox = ctx->fullScreen || ctx->maximized;
  // The screen size is scaled by the screen's own ratio, not the window's; without a screen these
  // fields keep their defaults.
  if (QScreen* screen = window->screen()) {
    const double sd = plrUsableScale(screen->devicePixelRatio());
    in.screenWidth = plrNearest(screen->geometry().width() * sd);
    in.screenHeight = plrNearest(screen->geometry().height() * sd);
  }
  return plrComputeRenderRect(in);
}

// Takes device pixels and passes on logical ones. The overlay gets its position twice: relative to
// the window, then with the window's origin added. At a ratio of 1.25, an r.x of 125 becomes 100,
// and with the window at x 300 the second call receives 400.
void plrFollowRenderArea(const PlrRect& r) {
  QQuickWindow* window = plrCtx()->mainWindow;
  if (!window) return;
  const double dpr = plrUsableScale(window->devicePixelRatio());
  const int x = plrToInt(r.x / dpr);
  const int y = plrToInt(r.y / dpr);
  kmmOverlayMove(x, y);
  kmmOverlaySetGeometry(x + window->x(), y + window->y(), plrToInt(r.width / dpr), plrToInt(r.height / dpr));
  if (const std::shared_ptr<IPlrAds> ads = plrInterstitialAds()) ads->resizeAdUi();
  plrOnboardingPostReposition();
}

void plrMoveRenderWindow(const PlrRect& r) {
  QQuickWindow* window = plrCtx()->mainWindow;
  QWindow* render = plrCtx()->renderWindow;
  // When rendering goes straight into the main window there is no child to place, and setting the
  // geometry here would move the main window itself.
  if (!window || !render || render == window) return;
  // Child windows are placed in logical pixels.
  const double dpr = plrUsableScale(window->devicePixelRatio());
  // A window smaller than its margins can yield a negative size, which is cut to 0.
  render->setGeometry(plrNearest(r.x / dpr), plrNearest(r.y / dpr), std::max(0, plrNearest(r.width / dpr)),
                      std::max(0, plrNearest(r.height / dpr)));
}

// Lays the render window over the render area (letterboxed, centred, while maximized or full screen)
// and tells the input mapping, the renderer, the QML and the windows that follow it where it is.
void plrUpdateRenderWindowGeometry() {
  PlrContext* ctx = plrCtx();
  QQuickWindow* window = ctx->mainWindow;
  if (!window) return;
  const double dpr = plrUsableScale(window->devicePixelRatio());
  // Computed once and shared by the steps below, so the render window and the overlays are placed
  // from the same rectangle.
  const PlrRect r = plrGetRenderRect();
  imapSetOrientation(static_cast<uint32_t>(ctx->orientation));
  if (GrApi* api = grGetApi(); api && api->setDisplayTransform) api->setDisplayTransform(1.0f, 1.0f, ctx->orientation);
  plrMoveRenderWindow(r);
  if (PlrBackend* backend = ctx->backend) {
    // The backend gets the margins as position, not r's corner; only the size comes from r,
    // converted to logical pixels.
    backend->setGlWinRect(ctx->renderMarginLeft, ctx->renderMarginTop, std::max(0, plrToInt(r.width / dpr)),
                          std::max(0, plrToInt(r.height / dpr)));
    backend->setPlrWinOffsets(ctx->renderMarginLeft, ctx->renderMarginRight, ctx->renderMarginTop,
                              ctx->renderMarginBottom);
  }
  plrFollowRenderArea(r);
  plrApplyWindowSizeLimits();
}

void plrApplyMaximizedGeometry(int x, int y, int width, int height) {
  QQuickWindow* window = plrCtx()->mainWindow;
  if (!window) return;
  QScreen* screen = window->screen();
  if (!screen) return;
  const double sd = plrUsableScale(screen->devicePixelRatio());
  // Brings the full and the available screen rectangles to device pixels, origin included; the
  // requested rectangle is passed on as received, together with the window's ratio.
  const auto physical = [sd](const QRect& g) {
    return PlrRect{plrNearest(g.x() * sd), plrNearest(g.y() * sd), plrNearest(g.width() * sd),
                   plrNearest(g.height() * sd)};
  };
  const PlrRect r = plrComputeMaximizedGeometry({x, y, width, height}, physical(screen->geometry()),
                                                physical(screen->availableGeometry()),
                                                plrUsableScale(window->devicePixelRatio()));
  window->setGeometry(r.x, r.y, r.width, r.height);
}
