// The key overlay's state and its item plan, shared with the tests: one frameless, click-through
// window over the render area with one QML item per shown key or key group.
#pragma once

#include <QHash>
#include <QVariantMap>
#include <QtGui/qwindowdefs.h>

#include <functional>
#include <vector>

class QQmlComponent;
class QQuickItem;
class QQuickWindow;
struct KmmCfg;

// Where an item stands: the point it is centred on, in percent of the window.
struct KmmOverlayPlacement {
  double posX = 0, posY = 0;
};

struct KmmOverlayState {
  bool enabled = false;
  double opacity = 0.0;
  int32_t offsetX = 0, offsetY = 0;
  QQmlComponent* itemComponent = nullptr;
  QQmlComponent* mobaDpadComponent = nullptr;
  QQmlComponent* dpadComponent = nullptr;
  QQmlComponent* rotateComponent = nullptr;
  QQmlComponent* freeLookComponent = nullptr;
  QQuickWindow* overlayWindow = nullptr;
  WId overlayWindowId = 0;
  QHash<QQuickItem*, KmmOverlayPlacement> itemPlacements;
  // Items of the last rebuild by kind, taken again by the next one: making a QML item costs far more
  // than setting its properties.
  std::vector<QQuickItem*> itemsByKind[5];
  std::function<void()> onFirstShow;
  bool firstShowDone = false;
  // The window is cut to its items (no compositing manager was running when it was last drawn).
  bool masked = false;
  // Whether a compositing manager ran at the last look; the overlay follows it as it comes and goes.
  bool compositing = false;
};

KmmOverlayState& kmmOverlayState();

// One item a rebuild makes: which component, the properties set on it (texts already shown as the
// user's keys), its point and offsets (percent); it is centred on the point plus the offsets. A
// secondary chip is made before its control's main item and never clamped at once.
struct KmmOverlayEntry {
  enum Kind { Chip, Dpad, Rotate, FreeLook, MobaDpad };
  Kind kind = Chip;
  bool secondary = false;
  QVariantMap properties;
  double x = -1, y = -1, xOffset = 0, yOffset = 0;
};

// What the active scheme of `cfg` shows; `gamepad`: the gamepad bindings are shown. The caller holds
// the locks that guard `cfg`.
std::vector<KmmOverlayEntry> kmmOverlayPlan(const KmmCfg& cfg, bool gamepad);
// An overlay offset text as a number: leading blanks skipped, the longest numeric prefix, else 0.
double kmmOverlayParseOffset(const std::string& text);
// Starts the frame a change of `window` asked for at once, without the platform's idle wait before it
// (nothing when no frame was asked for or the window is not exposed).
void kmmOverlayDrawWindowNow(QQuickWindow* window);
// Whether a compositing manager runs on the display (transparent windows blend with what is below).
bool kmmOverlayHasCompositor();
// Makes the window follow the compositing manager when it started or stopped since the last look:
// cut to its items without one, see-through with one, and drawn again either way.
void kmmOverlayFollowCompositor();
