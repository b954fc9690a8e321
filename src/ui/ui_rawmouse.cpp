// Raw mouse input and pointer ballistics. In raw mode the cursor is hidden and held in the render
// window, and the mouse's relative movements drive a virtual pointer that is reported through the
// ordinary mouse callback; with acceleration the movements first pass the pointer curve, so that the
// virtual pointer moves as the desktop cursor would.
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QWheelEvent>
#include <QWindow>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ui/ui_rawmouse_internal.h"
#include "ui/ui_xcb.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

struct CurvePoint {
  double x;
  double y;
  double slope;
  double intercept;
};
using Curve = std::vector<CurvePoint>;

// The curve used when the user's settings hold none: pointer speed against mouse speed, in 16.16
// fixed point, five inflection points.
constexpr uint32_t kDefaultCurveX[] = {0x00000000, 0x00006E15, 0x00014000, 0x0003DC29, 0x00280000};
constexpr uint32_t kDefaultCurveY[] = {0x00000000, 0x00015EB8, 0x00054CCD, 0x00184CCD, 0x02380000};

const char kMouseKey[] = "Control Panel\\Mouse";
constexpr uint32_t kCurveBytes = 100;

std::shared_ptr<const Curve> g_curve;  // read and replaced with the atomic shared_ptr functions

Curve buildCurve(const uint8_t* xs, const uint8_t* ys, uint32_t length, bool log) {
  Curve curve;
  if (log) XLOG_D("InflectionPoints ->");
  for (uint32_t k = 0; 8 * k < length; ++k) {
    uint32_t rawX = 0, rawY = 0;
    std::memcpy(&rawX, xs + 8 * k, 4);
    std::memcpy(&rawY, ys + 8 * k, 4);
    const double x = rawX / 65536.0;
    const double y = rawY / 65536.0;
    if (log) XLOG_D("%lf, %lf", x, y);
    CurvePoint p{x, y, 0, 0};
    if (k > 0) {
      p.slope = (y - curve.back().y) / (x - curve.back().x);
      p.intercept = y - p.slope * x;
    }
    curve.push_back(p);
  }
  return curve;
}

Curve defaultCurve() {
  uint8_t xs[8 * std::size(kDefaultCurveX)] = {};
  uint8_t ys[8 * std::size(kDefaultCurveY)] = {};
  for (size_t k = 0; k < std::size(kDefaultCurveX); ++k) {
    std::memcpy(xs + 8 * k, &kDefaultCurveX[k], 4);
    std::memcpy(ys + 8 * k, &kDefaultCurveY[k], 4);
  }
  return buildCurve(xs, ys, sizeof(xs), false);
}

Curve readCurve() {
  uint8_t xs[kCurveBytes] = {};
  uint8_t ys[kCurveBytes] = {};
  uint32_t length = sizeof(xs);
  if (int status = xregGetBinary(HKEY_CURRENT_USER, kMouseKey, "SmoothMouseXCurve", xs, &length); status != 0) {
    XLOG_W("SmoothXCurve reg val failed with error %d", status);
    return {};
  }
  // The second value may be no longer than the first.
  if (int status = xregGetBinary(HKEY_CURRENT_USER, kMouseKey, "SmoothMouseYCurve", ys, &length); status != 0) {
    XLOG_W("Get Reg val failed with error %d", status);
    return {};
  }
  return buildCurve(xs, ys, length, true);
}

std::shared_ptr<const Curve> currentCurve() {
  std::shared_ptr<const Curve> curve = std::atomic_load(&g_curve);
  if (!curve) {
    // Used before the input hooks read the settings: read them now.
    uiEventsInitPointerCurve();
    curve = std::atomic_load(&g_curve);
  }
  return curve;
}

// ---- The virtual pointer and the sources of relative movement.

struct RawMouse {
  UiMouseCallback callback = nullptr;
  UiMousePoint pointer;
  bool acceleration = false;
  bool allowXi2 = true;
};

RawMouse& raw() {
  static RawMouse r;
  return r;
}

// Holds the cursor in the window while raw mode is on and turns what the window sees into records:
// each movement is the cursor's offset from the window's centre, after which the cursor is put back
// there. With XInput2 the offsets only keep the cursor in place and the device's raw motion is the
// movement instead.
class RawSource : public QObject {
 public:
  explicit RawSource(QWindow* window) : window_(window) {
    savedCursor_ = window->cursor();
    window->setCursor(Qt::BlankCursor);
    // Through the process's one pointer grab: a confinement of the pointer asked for as well serves as it.
    if (!uiHoldPointer(window, true)) XLOG_E("enableRawMouse: enable true: mouse grab failed");
    if (raw().allowXi2 && QGuiApplication::platformName() == QLatin1String("xcb")) xi2_ = uiXi2Open();
    if (xi2_) {
      notifier_ = new QSocketNotifier(uiXi2Fd(xi2_), QSocketNotifier::Read, this);
      connect(notifier_, &QSocketNotifier::activated, this, [this] { readXi2(); });
      readXi2();
    }
    XLOG_D("Raw mouse source: %s", xi2_ ? "XInput2 raw motion" : "warped cursor");
    QCoreApplication::instance()->installEventFilter(this);
    warpToCentre();
  }
  ~RawSource() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
    uiXi2Close(xi2_);
    if (window_) {
      uiHoldPointer(window_, false);
      window_->setCursor(savedCursor_);
    }
  }
  int kind() const { return xi2_ ? 2 : 1; }
  QWindow* window() const { return window_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!window_ || watched != window_) return false;
    switch (event->type()) {
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(event);
        // Touch has its own path.
        if (me->source() != Qt::MouseEventNotSynthesized) return false;
        UiRawMouseRecord record;
        const bool moved = offsetFromCentre(me->localPos(), &record);
        if (event->type() != QEvent::MouseMove) record.buttonFlags = buttonFlags(me->button(), event->type());
        // A move back to the centre is the warp's own.
        if (event->type() == QEvent::MouseMove && !moved) return true;
        if (moved) warpToCentre();
        if (xi2_) record.lastX = record.lastY = 0;
        if (record.buttonFlags || record.lastX || record.lastY) uiRawMouseHandleRecord(window_, record);
        return true;
      }
      case QEvent::Wheel: {
        auto* we = static_cast<QWheelEvent*>(event);
        const QPoint delta = we->angleDelta();
        if (delta.y()) report(kUiRawMouseWheel, static_cast<int16_t>(delta.y()));
        if (delta.x()) report(kUiRawMouseHWheel, static_cast<int16_t>(delta.x()));
        return true;
      }
      default: return false;
    }
  }

 private:
  void report(uint16_t buttonFlags, int16_t data) {
    UiRawMouseRecord record;
    record.buttonFlags = buttonFlags;
    record.buttonData = data;
    uiRawMouseHandleRecord(window_, record);
  }

  QPointF centre() const { return QPointF(window_->width() / 2, window_->height() / 2); }

  // The offset in physical pixels; false when the point is the centre.
  bool offsetFromCentre(const QPointF& local, UiRawMouseRecord* record) const {
    const double dpr = window_->devicePixelRatio();
    const QPointF d = (local - centre()) * dpr;
    record->lastX = static_cast<int32_t>(std::lround(d.x()));
    record->lastY = static_cast<int32_t>(std::lround(d.y()));
    return record->lastX != 0 || record->lastY != 0;
  }

  static uint16_t buttonFlags(Qt::MouseButton button, QEvent::Type type) {
    const bool down = type != QEvent::MouseButtonRelease;
    switch (button) {
      case Qt::LeftButton: return down ? kUiRawMouseLeftDown : kUiRawMouseLeftUp;
      case Qt::RightButton: return down ? kUiRawMouseRightDown : kUiRawMouseRightUp;
      case Qt::MiddleButton: return down ? kUiRawMouseMiddleDown : kUiRawMouseMiddleUp;
      case Qt::BackButton: return down ? kUiRawMouseX1Down : kUiRawMouseX1Up;
      case Qt::ForwardButton: return down ? kUiRawMouseX2Down : kUiRawMouseX2Up;
      default: return 0;
    }
  }

  void warpToCentre() {
    const QPoint local = centre().toPoint();
    QCursor::setPos(window_->screen(), window_->mapToGlobal(local));
  }

  void readXi2() {
    if (!uiXi2ReadMotion(xi2_, &restX_, &restY_)) return;
    UiRawMouseRecord record;
    record.lastX = static_cast<int32_t>(restX_);
    record.lastY = static_cast<int32_t>(restY_);
    // Fractions of a device unit are kept for the next event.
    restX_ -= record.lastX;
    restY_ -= record.lastY;
    if (window_ && (record.lastX || record.lastY)) uiRawMouseHandleRecord(window_, record);
  }

  QPointer<QWindow> window_;
  QCursor savedCursor_;
  UiXi2Source* xi2_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  double restX_ = 0;
  double restY_ = 0;
};

std::unique_ptr<RawSource> g_source;

void enableRawMouse(QWindow* window, bool enable, bool acceleration, const UiMousePoint& start) {
  g_source.reset();
  if (enable && window) g_source = std::make_unique<RawSource>(window);
  raw().pointer = enable ? start : UiMousePoint{};
  raw().acceleration = acceleration;
}

}  // namespace

void uiEventsInitPointerCurve() {
  Curve curve = readCurve();
  // Fewer than two points would leave an accelerated pointer standing still.
  if (curve.size() < 2) {
    XLOG_I("%s: the default pointer curve is used", __func__);
    curve = defaultCurve();
  }
  std::atomic_store(&g_curve, std::shared_ptr<const Curve>(std::make_shared<Curve>(std::move(curve))));
}

void getPointerFromMouseData(int32_t mouseDelta, int32_t* pointerDelta) {
  const double speed = std::fabs(mouseDelta / 3.5);
  *pointerDelta = 0;
  const std::shared_ptr<const Curve> curve = currentCurve();
  for (size_t k = 1; k < curve->size(); ++k) {
    const CurvePoint& a = (*curve)[k - 1];
    const CurvePoint& b = (*curve)[k];
    if (!(a.x < speed && speed <= b.x)) continue;
    const double value = b.slope * speed + b.intercept;
    int32_t delta = static_cast<int32_t>(std::ceil(value * 96.0 / 150.0));
    if (mouseDelta < 0) delta = -delta;
    *pointerDelta = delta;
    XLOGF_D("MouseVirtVel {}, MousePhysVel {}, Inflection Pt {}, vPointerPhys {}, vPointerVert {}", mouseDelta,
            speed, b.x, value, delta);
    return;
  }
}

int uiEnableRawMouse(QWindow* window, bool enable, bool acceleration, const UiMousePoint& start) {
  enableRawMouse(window, enable, acceleration, start);
  return 0;
}

bool uiRawMouseHandleRecord(QWindow* window, const UiRawMouseRecord& record) {
  if (record.flags != 0) {
    XLOGF_D("Unexpected mouse flag {:X} - only expecting Relative raw mouse input", record.flags);
    return false;
  }
  RawMouse& r = raw();
  const UiWindowRect rect = uiGetWindowRect(window);
  int32_t dx = record.lastX;
  int32_t dy = record.lastY;
  if (r.acceleration) {
    getPointerFromMouseData(record.lastX, &dx);
    XLOG_D("Mouse deltaX %d, pointer deltaX %d", record.lastX, dx);
    getPointerFromMouseData(record.lastY, &dy);
    XLOG_D("Mouse deltaY %d, pointer deltaY %d", record.lastY, dy);
  }
  UiMousePoint& p = r.pointer;
  p.clientX += dx;
  p.clientY += dy;
  p.screenX = p.clientX + rect.left;
  p.screenY = p.clientY + rect.top;
  p.xPercent = static_cast<float>(p.screenX - rect.left) * 100.0f / static_cast<float>(rect.right - rect.left);
  p.yPercent = static_cast<float>(p.screenY - rect.top) * 100.0f / static_cast<float>(rect.bottom - rect.top);
  static constexpr std::pair<uint16_t, UiInputEventType> kButtons[] = {
      {kUiRawMouseLeftDown, MouseDown},          {kUiRawMouseLeftUp, MouseUp},
      {kUiRawMouseMiddleDown, MouseMButtonDown}, {kUiRawMouseMiddleUp, MouseMButtonUp},
      {kUiRawMouseRightDown, MouseRButtonDown},  {kUiRawMouseRightUp, MouseRButtonUp},
      {kUiRawMouseX1Down, MouseXButton1Down},    {kUiRawMouseX1Up, MouseXButton1Up},
      {kUiRawMouseX2Down, MouseXButton2Down},    {kUiRawMouseX2Up, MouseXButton2Up},
      {kUiRawMouseWheel, MouseWheel},
  };
  if (!r.callback) return true;
  if (record.buttonFlags == 0) {
    r.callback(window, MouseMove, &p, 0);
    return true;
  }
  // A record with buttons reports no move of its own: its button events carry the moved position.
  for (const auto& [flag, type] : kButtons) {
    if (record.buttonFlags & flag) r.callback(window, type, &p, type == MouseWheel ? record.buttonData : 0);
  }
  return true;
}

void uiRawMouseSetCallback(UiMouseCallback callback) { raw().callback = callback; }

UiMousePoint uiRawMousePointer() { return raw().pointer; }

void uiRawMouseAllowXInput2(bool allowed) { raw().allowXi2 = allowed; }

int uiRawMouseSource() { return g_source ? g_source->kind() : 0; }
