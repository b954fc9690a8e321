// Window functions the player and the input path share.
#include <QWindow>

#include <cmath>

#include "ui/ui.h"

UiWindowRect uiGetWindowRect(QWindow* window) {
  if (!window) return {};
  // Outer rectangle in physical pixels: the frame's logical rectangle, placed on the screen even for a
  // child window, scaled by the window's device pixel ratio.
  const QMargins frame = window->frameMargins();
  const QPoint origin = window->mapToGlobal(QPoint(0, 0)) - QPoint(frame.left(), frame.top());
  const QSize size = window->size().grownBy(frame);
  const double dpr = window->devicePixelRatio();
  const auto px = [dpr](int v) { return static_cast<int32_t>(std::lround(v * dpr)); };
  return {px(origin.x()), px(origin.y()), px(origin.x() + size.width()), px(origin.y() + size.height())};
}
