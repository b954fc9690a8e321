// The main window's geometry rules, free of windows (see plr_window_geometry.h). Integer conversions
// truncate toward zero; nearest() rounds halves away from zero.
#include "plr/windows/plr_window_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/ui.h"

namespace {

// Works out the main window's rectangles, edges and size limits from the arguments alone and keeps
// no state between calls. Most conversions to int pass through truncToInt, which turns NaN and
// infinity into 0 and clamps to the int range first, because casting an out-of-range double is
// undefined. A drag runs from the edge plrResizeHitTest finds, through the rectangle
// plrDragGeometry proposes, to the correction in plrComputeAspectResize. That function and the
// rotation rule both pass their size through plrClampWindowSize before placing the window, since
// the position depends on the final size.
int truncToInt(double v) {
  if (!std::isfinite(v)) return 0;
  v = std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()));
  return static_cast<int>(v);
}

int nearest(double v) { return truncToInt(std::round(v)); }

}  // namespace

int plrFrameHeightForWidth(int w, const PlrFrame& f) {
  return nearest(uiMapWindowToGuest(w, f.left, f.right, f.top, f.bottom, f.aspectRatio));
}

// Both directions round to whole pixels, so converting a size there and back may be a pixel off.
int plrFrameWidthForHeight(int h, const PlrFrame& f) {
  return nearest(uiMapGuestToWindow(h, f.left, f.right, f.top, f.bottom, f.aspectRatio));
}

int plrResizeBorderWidth(double dpr) { return nearest(dpr * 6); }

PlrRect plrComputeRenderRect(const PlrRenderRectInput& in) {
  int x = nearest(in.dpr * in.frame.left);
  int y = nearest(in.dpr * in.frame.top);
  // Each inset is rounded on its own and the size is what remains. At dpr 1.5, insets of 5 on both
  // sides become 8 each, leaving 984 of 1000.
  int w = in.windowWidth - nearest(in.dpr * in.frame.right) - x;
  int h = in.windowHeight - y - nearest(in.dpr * in.frame.bottom);
  if (in.letterbox) {
    const float a = in.frame.aspectRatio;
    // Too tall for the ratio: the width stays and the spare height is split. With ratio 2,
    // 1600x1000 becomes 1600x800, moved down by 100.
    if (float(h) * a > float(w)) {
      const int nh = truncToInt(float(w) / a);
      y += (h - nh) / 2;
      h = nh;
    } else {
      const int nw = truncToInt(float(h) * a);
      x += (w - nw) / 2;
      w = nw;
    }
  }
  // A picture exactly covering the screen is made one pixel shorter.
  if (w == in.screenWidth && h == in.screenHeight) h -= 1;
  return {x, y, w, h};
}

void plrClampWindowSize(int& w, int& h, const PlrRect& available, int minimumWidth, const PlrFrame& f) {
  // The order decides conflicts: the available area is applied after the minimum, so on a small
  // screen the width may end below minimumWidth.
  if (w <= minimumWidth) {
    w = minimumWidth;
    h = plrFrameHeightForWidth(w, f);
  }
  if (w > available.width) {
    w = available.width;
    h = plrFrameHeightForWidth(w, f);
  }
  if (h > available.height) {
    h = available.height;
    w = plrFrameWidthForHeight(h, f);
  }
}

PlrRect plrComputeOrientationGeometry(const PlrOrientationInput& in) {
  const int cw = in.window.width;
  const int ch = in.window.height;
  int h = ch;
  int w = plrFrameWidthForHeight(h, in.frame);
  // The remembered size is used only while the window still has its size from the rotation, which
  // avoids rounding drift; the clamp below still applies to it.
  if (in.orientationChanged && cw == in.sizeAfterRotation.width && ch == in.sizeAfterRotation.height) {
    w = in.sizeBeforeRotation.width;
    h = in.sizeBeforeRotation.height;
  }
  plrClampWindowSize(w, h, in.available, in.minimumWidth, in.frame);
  const PlrRect& a = in.available;
  // Widens or narrows about the window's horizontal centre while the top stays: x 100 going from
  // 400 to 800 wide gives -100.
  int x = in.window.x + (cw - w) / 2;
  int y = in.window.y;
  // Only a window wholly beyond the area is brought back, flush with that side; a partly visible
  // one stays put.
  if (x > a.x + a.width) x = a.x + a.width - w;
  if (x + w < a.x) x = a.x;
  if (y > a.y + a.height) y = a.y + a.height - h;
  if (y + h < a.y) y = a.y;
  return {x, y, w, h};
}

int plrResizeHitTest(const PlrRect& r, int px, int py, int b) {
  const int right = r.x + r.width;
  const int bottom = r.y + r.height;
  const bool left = r.x <= px && px < r.x + b;
  const bool rightBand = right - b <= px && px < right;
  const bool top = r.y <= py && py < r.y + b;
  const bool bottomBand = bottom - b <= py && py < bottom;
  // Corners come first because a corner point also lies in two edge bands.
  if (top && left) return kPlrEdgeTopLeft;
  if (top && rightBand) return kPlrEdgeTopRight;
  if (bottomBand && rightBand) return kPlrEdgeBottomRight;
  if (bottomBand && left) return kPlrEdgeBottomLeft;
  if (left) return kPlrEdgeLeft;
  if (top) return kPlrEdgeTop;
  if (rightBand) return kPlrEdgeRight;
  if (bottomBand) return kPlrEdgeBottom;
  return kPlrEdgeNone;
}

bool plrInResizePassThroughBand(const PlrRect& mainWindow, int px, int py, int b, bool cursorLocked,
                                bool fullScreen) {
  if (cursorLocked || fullScreen) return false;
  return plrResizeHitTest(mainWindow, px, py, b) != kPlrEdgeNone;
}

PlrSizeLimits plrComputeSizeLimits(double dpr, int minimumWidth, int minimumHeight, double screenDpr,
                                   const PlrRect& available) {
  // Minimums are rounded but maximums truncated, so the maximum never exceeds the scaled area:
  // 1023 at 1.25 gives 1278, not 1279.
  return {nearest(dpr * minimumWidth), nearest(dpr * minimumHeight),
          truncToInt(screenDpr * available.width), truncToInt(screenDpr * available.height)};
}

PlrAspectResizeResult plrComputeAspectResize(const PlrAspectResizeInput& in) {
  if (!in.screenChangePending && !in.sizeChanges) return {};
  // Tested before the edge, so the caller is told to clear it even when none is set.
  if (in.fullOrMaximized) return {std::nullopt, true};
  if (!in.screenChangePending && in.edge == kPlrEdgeNone) return {};
  const double dpr = in.dpr > 0 && std::isfinite(in.dpr) ? in.dpr : 1.0;
  int w = nearest(in.proposed.width / dpr);
  int h = nearest(in.proposed.height / dpr);
  // The top, bottom and upper corners let the height lead; the sides, lower corners and a screen
  // change let the width lead.
  switch (in.edge) {
    case kPlrEdgeTopLeft:
    case kPlrEdgeTop:
    case kPlrEdgeTopRight:
    case kPlrEdgeBottom:
      w = plrFrameWidthForHeight(h, in.frame);
      break;
    default:
      h = plrFrameHeightForWidth(w, in.frame);
      break;
  }
  plrClampWindowSize(w, h, in.available, in.minimumWidth, in.frame);
  const int rx = in.window.x;
  const int ry = in.window.y;
  const int cw = in.window.width;
  const int ch = in.window.height;
  const int keepX = nearest(rx * dpr) + in.screenX;
  const int keepY = nearest(ry * dpr) + in.screenY;
  // Shifting by the size difference holds the opposite edge still. At dpr 1, x 100 with width 800
  // shrinking to 700 gives 200, so the right edge stays at 900.
  const int movedX = nearest((cw - w + rx) * dpr) + in.screenX;
  const int movedY = nearest((ch - h + ry) * dpr) + in.screenY;
  PlrRect p = in.proposed;
  switch (in.edge) {
    case kPlrEdgeRight:
    case kPlrEdgeBottomRight:
    case kPlrEdgeBottom:
      p.x = keepX;
      p.y = keepY;
      break;
    case kPlrEdgeTop:
    case kPlrEdgeTopRight:
      p.x = keepX;
      p.y = movedY;
      break;
    case kPlrEdgeTopLeft:
      p.x = movedX;
      p.y = movedY;
      break;
    case kPlrEdgeBottomLeft:
    case kPlrEdgeLeft:
      p.x = movedX;
      p.y = keepY;
      break;
    default:
      break;  // a screen change: the position stays
  }
  p.width = nearest(w * dpr);
  p.height = nearest(h * dpr);
  return {p, false};
}

int plrAspectKeepingEdge(int w, int h, const PlrFrame& frame) {
  const int heightForWidth = plrFrameHeightForWidth(w, frame);
  // Either conversion within one pixel is enough, as rounding may spoil just one of them.
  if (std::abs(heightForWidth - h) <= 1 || std::abs(plrFrameWidthForHeight(h, frame) - w) <= 1) return kPlrEdgeNone;
  // Too tall for its width means the width is kept, and kPlrEdgeRight makes plrComputeAspectResize
  // lead with the width.
  return heightForWidth < h ? kPlrEdgeRight : kPlrEdgeBottom;
}

PlrRect plrDragGeometry(const PlrRect& start, int edge, int dx, int dy) {
  PlrRect r = start;
  const bool left = edge == kPlrEdgeTopLeft || edge == kPlrEdgeLeft || edge == kPlrEdgeBottomLeft;
  const bool right = edge == kPlrEdgeTopRight || edge == kPlrEdgeRight || edge == kPlrEdgeBottomRight;
  const bool top = edge == kPlrEdgeTopLeft || edge == kPlrEdgeTop || edge == kPlrEdgeTopRight;
  const bool bottom = edge == kPlrEdgeBottomLeft || edge == kPlrEdgeBottom || edge == kPlrEdgeBottomRight;
  if (left) {
    // Position and size change together so the right edge stays: x 100, width 800 and dx 30 give
    // 130 and 770.
    r.x += dx;
    r.width -= dx;
  }
  if (right) r.width += dx;
  if (top) {
    r.y += dy;
    r.height -= dy;
  }
  if (bottom) r.height += dy;
  // Dragging past the opposite edge stops the size at 1, but the position keeps moving.
  r.width = std::max(r.width, 1);
  r.height = std::max(r.height, 1);
  return r;
}

int plrResizeRequestWidth(int w, int currentWidth, int currentHeight, int widthForHeight) {
  // The height check avoids dividing by zero; a square window keeps the requested width.
  if (currentHeight > 0 && float(currentWidth) / float(currentHeight) < 1.0f) return widthForHeight;
  return w;
}

PlrRect plrClampToUsableArea(const PlrRect& requested, const PlrRect& available, PlrOnArea keep) {
  PlrRect r = requested;
  r.width = std::max(1, r.width);
  r.height = std::max(1, r.height);
  // With an empty area there is nothing to fit into, and the clamps below would get an upper bound
  // under their lower one.
  if (available.width <= 0 || available.height <= 0) return r;
  if (r.width > available.width || r.height > available.height) {
    // The smaller ratio serves both sides: 2000x1000 into 1600x900 scales by 0.8 to 1600x800.
    const double scale = std::min(double(available.width) / r.width, double(available.height) / r.height);
    r.width = std::clamp(static_cast<int>(std::lround(r.width * scale)), 1, available.width);
    r.height = std::clamp(static_cast<int>(std::lround(r.height * scale)), 1, available.height);
  }
  // In 64 bits: a peer's coordinates may be anywhere in the 32-bit range. The top left corner stays on
  // the area (the title bar with it), and at least half the window or all of it.
  const bool whole = keep == PlrOnArea::kWhole;
  const auto place = [whole](int at, int size, int from, int span) {
    // The size already fits the span, so the upper bound is not below the lower. For size 800 in 0
    // to 1920, the limit is 1120 for the whole window and 1520 for half.
    return static_cast<int>(std::clamp<int64_t>(at, from, int64_t{from} + span - (whole ? size : size / 2)));
  };
  r.x = place(r.x, r.width, available.x, available.width);
  r.y = place(r.y, r.height, available.y, available.height);
  return r;
}

PlrRect plrComputeMaximizedGeometry(const PlrRect& requested, const PlrRect& monitor, const PlrRect& work,
                                    double dpr) {
  const double s = dpr > 0 && std::isfinite(dpr) ? dpr : 1.0;
  const int mRight = monitor.x + monitor.width, mBottom = monitor.y + monitor.height;
  const int wRight = work.x + work.width, wBottom = work.y + work.height;
  PlrRect r = requested;
  // A vertical difference wins, so the width is then left alone. A work area 48 pixels shorter at
  // dpr 1.5 takes 32 off the height, and at least 1 is taken.
  if (work.y != monitor.y || wBottom != mBottom) {
    const int thickness = (mBottom - wBottom) + (work.y - monitor.y);
    r.height -= std::max(truncToInt(thickness / s), 1);
  } else if (work.x == monitor.x && wRight == mRight) {
    r.height -= 1;
  } else {
    const int thickness = (mRight - wRight) + (work.x - monitor.x);
    r.width -= std::max(truncToInt(thickness / s), 1);
  }
  return r;
}

int plrNextRotateOrientation(int orientation) { return (orientation + 1) % 2; }

int plrShakeOffset(int i, double dpr) {
  // Even steps go right and odd ones left by the same amount: 6 and -6 at dpr 1.5.
  const int d = truncToInt(dpr * 4);
  return i % 2 == 0 ? d : -d;
}
