// The main window's geometry rules, free of windows: the render area inside the frame, the window size
// for an orientation, the resize bands along the edges, the size limits, the aspect-locked resize, a
// geometry kept on the usable area and the maximized window beside a taskbar. Every function takes what
// it needs as arguments, so the rules can be checked on tables of cases.
#pragma once

#include <optional>

#include "plr/plr.h"

// The frame around the render area (logical pixels) and the render area's width / height.
struct PlrFrame {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  float aspectRatio = 1.0f;
};

// The window height whose render area has the frame's aspect ratio at width w, and the reverse.
int plrFrameHeightForWidth(int w, const PlrFrame& f);
int plrFrameWidthForHeight(int h, const PlrFrame& f);

// The resize band's width in physical pixels for a device pixel ratio: nearest(dpr x 6).
int plrResizeBorderWidth(double dpr);

// Edges as the resize code numbers them.
enum PlrEdge : int {
  kPlrEdgeNone = 1,
  kPlrEdgeTopLeft = 2,
  kPlrEdgeTop = 3,
  kPlrEdgeTopRight = 4,
  kPlrEdgeRight = 5,
  kPlrEdgeBottomRight = 6,
  kPlrEdgeBottom = 7,
  kPlrEdgeBottomLeft = 8,
  kPlrEdgeLeft = 9,
};

// The render area in physical pixels relative to the main window. `windowSize` is the window's native
// size, `screenSize` the whole screen's in physical pixels. A maximized or full-screen window
// letterboxes the area at the aspect ratio, centred; an area exactly as large as the screen is made one
// pixel shorter.
struct PlrRenderRectInput {
  int windowWidth = 0;
  int windowHeight = 0;
  double dpr = 1.0;
  PlrFrame frame;
  bool letterbox = false;  // full screen or maximized
  int screenWidth = 0;
  int screenHeight = 0;
};
PlrRect plrComputeRenderRect(const PlrRenderRectInput& in);

// The size clamp shared by rotation and resizing: at least the minimum width, at most the available
// area (logical pixels), keeping the aspect ratio.
void plrClampWindowSize(int& w, int& h, const PlrRect& available, int minimumWidth, const PlrFrame& f);

// The window geometry after an orientation change (logical pixels). `frame` carries the new aspect
// ratio; `window` is the current geometry. Rotating back without a resize in between gives
// `sizeBeforeRotation` back exactly.
struct PlrOrientationInput {
  PlrRect window;
  PlrRect available;
  PlrFrame frame;
  int minimumWidth = 0;
  bool orientationChanged = false;
  PlrRect sizeBeforeRotation;  // width and height only
  PlrRect sizeAfterRotation;   // width and height only
};
PlrRect plrComputeOrientationGeometry(const PlrOrientationInput& in);

// The edge under a point (screen coordinates) of a window whose native rectangle is `window`, with a
// band b pixels wide; corners first. kPlrEdgeNone when the point is in no band.
int plrResizeHitTest(const PlrRect& window, int px, int py, int b);

// True when a point on the render window lies in the main window's resize band and the press belongs
// to the main window (the cursor is not locked and the window is not full screen).
bool plrInResizePassThroughBand(const PlrRect& mainWindow, int px, int py, int b, bool cursorLocked,
                                bool fullScreen);

// The main window's size limits in physical pixels.
struct PlrSizeLimits {
  int minWidth = 0;
  int minHeight = 0;
  int maxWidth = 0;
  int maxHeight = 0;
  bool operator==(const PlrSizeLimits&) const = default;
};
// minimumHeight: the window height for the minimum width (plrHeightForWidth).
PlrSizeLimits plrComputeSizeLimits(double dpr, int minimumWidth, int minimumHeight, double screenDpr,
                                   const PlrRect& available);

// Aspect-locked resizing of a proposed geometry `proposed` (physical pixels). Answers the corrected
// geometry, or nothing when the proposal passes unchanged. `clearEdge` tells the caller to set the
// dragged edge back to none (full screen or maximized).
struct PlrAspectResizeInput {
  PlrRect proposed;  // physical pixels
  bool sizeChanges = true;
  bool screenChangePending = false;
  bool fullOrMaximized = false;
  int edge = kPlrEdgeNone;
  double dpr = 1.0;
  int screenX = 0;  // the screen's geometry origin
  int screenY = 0;
  PlrRect window;     // current logical geometry, relative to the screen's origin
  PlrRect available;  // the screen's available geometry, logical
  int minimumWidth = 0;
  PlrFrame frame;
};
struct PlrAspectResizeResult {
  std::optional<PlrRect> geometry;
  bool clearEdge = false;
};
PlrAspectResizeResult plrComputeAspectResize(const PlrAspectResizeInput& in);

// A size the window manager or another program gave the window (w x h, logical pixels) without the
// picture's aspect: the edge whose drag would keep the aspect in the largest size inside it
// (kPlrEdgeRight keeps the width and takes its height, kPlrEdgeBottom the other way), for
// plrComputeAspectResize. kPlrEdgeNone when the size has the aspect, to a pixel's rounding.
int plrAspectKeepingEdge(int w, int h, const PlrFrame& frame);

// The geometry a pointer drag of `edge` by (dx, dy) proposes for a window that was at `start` when the
// press came: the dragged edges move, the others stay.
PlrRect plrDragGeometry(const PlrRect& start, int edge, int dx, int dy);

// The width a resize request from another instance gets: a window now taller than wide keeps the
// requested height and takes `widthForHeight`, the width for that height (plrWidthForHeight).
int plrResizeRequestWidth(int w, int currentWidth, int currentHeight, int widthForHeight);
// How much of a window plrClampToUsableArea keeps on the area: for a geometry another instance asks
// for, its top left corner (the title bar) and at least half of it, so that an arrangement overlapping
// the area's edge a little is kept as asked; for a geometry the player itself changes (a banner slot
// widening the window), all of it.
enum class PlrOnArea { kTitleBarAndHalf, kWhole };
// A geometry kept on the screen's usable area: too large a window is scaled down to fit (its aspect
// kept), then moved so that as much of it as `keep` says is on the area. Sizes below 1 are 1.
PlrRect plrClampToUsableArea(const PlrRect& requested, const PlrRect& available,
                             PlrOnArea keep = PlrOnArea::kTitleBarAndHalf);

// The maximized window's geometry beside a taskbar. `monitor` and `work` are the screen's geometry
// and available geometry in physical pixels.
PlrRect plrComputeMaximizedGeometry(const PlrRect& requested, const PlrRect& monitor, const PlrRect& work,
                                    double dpr);

// The rotate button's next orientation: landscape 0 and portrait 1 only.
int plrNextRotateOrientation(int orientation);

// The shake's horizontal offset for step i (0 to 19) at a device pixel ratio.
int plrShakeOffset(int i, double dpr);
