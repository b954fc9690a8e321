// The key overlay: the active scheme's keys shown over the game picture in a frameless, click-through
// window that follows the render area. Items are rebuilt whole from the scheme data; placement,
// visibility, on/off, opacity and stays-on-top are applied here, on the GUI thread.
#include "kmm/kmm_overlay.h"

#include <QAbstractNativeEventFilter>
#include <QBitmap>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <qpa/qplatformwindow.h>
#include <qpa/qplatformwindow_p.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "conf/conf.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay_chip.h"
#include "ui/ui.h"
#include "ui/ui_xcb.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace {

QQmlComponent* kmmOverlayComponent(const char* url) {
  return new QQmlComponent(uiGetQmlEngine(), QUrl(QString::fromLatin1(url)), QQmlComponent::PreferSynchronous);
}

// Key text of element k of a key field, in the file's form ("Ctrl + A").
std::string kmmKeyText(const ImapKeyList& list, size_t k) {
  return k < list.size() ? imapKeyComboToString(list[k]) : std::string();
}

QString kmmShown(const std::string& text) { return kmmGetKeyList(QString::fromStdString(text)); }

KmmOverlayEntry kmmChip(const std::string& text, double x, double y) {
  KmmOverlayEntry e;
  e.properties[QStringLiteral("pKeyText")] = kmmShown(text);
  e.x = x;
  e.y = y;
  return e;
}

// A secondary chip of a control (cancel point, look-around or shoot point).
void kmmAddSecondary(std::vector<KmmOverlayEntry>& out, const std::string& text, double x, double y, double xOffset,
                     double yOffset) {
  KmmOverlayEntry e = kmmChip(text, x, y);
  e.secondary = true;
  e.xOffset = xOffset;
  e.yOffset = yOffset;
  if (!text.empty() && x > 0 && y > 0) out.push_back(std::move(e));
}

// The main item of one control; none when nothing is shown.
std::optional<KmmOverlayEntry> kmmMainItem(KmmControl& control, size_t k, bool gamepad,
                                           std::vector<KmmOverlayEntry>& out) {
  const auto keys = [&](const ImapKeyList& list) { return kmmKeyText(list, k); };
  if (auto* c = dynamic_cast<KmmControlTap*>(&control)) {
    const QStringList texts = c->key();
    const std::string text = int(k) < texts.size() ? texts[int(k)].toStdString() : std::string();
    if (text.empty()) return std::nullopt;
    return kmmChip(text, c->control.X, c->control.Y);
  }
  if (auto* c = dynamic_cast<KmmControlTapRepeat*>(&control)) {
    const QStringList texts = c->key();
    const std::string text = int(k) < texts.size() ? texts[int(k)].toStdString() : std::string();
    if (text.empty()) return std::nullopt;
    return kmmChip(text, c->control.X, c->control.Y);
  }
  if (auto* c = dynamic_cast<KmmControlDpad*>(&control)) {
    const ImapControlDpad& d = c->control;
    const std::string up = keys(d.KeyUp), down = keys(d.KeyDown), left = keys(d.KeyLeft), right = keys(d.KeyRight);
    if (up.empty() && down.empty() && left.empty() && right.empty() && d.GamepadStick.empty()) return std::nullopt;
    if (gamepad && !d.GamepadStick.empty()) return kmmChip(d.GamepadStick, d.X, d.Y);
    KmmOverlayEntry e;
    e.kind = KmmOverlayEntry::Dpad;
    e.properties = {{"pKeyUpText", kmmShown(up)},     {"pKeyDownText", kmmShown(down)}, {"pKeyLeftText", kmmShown(left)},
                    {"pKeyRightText", kmmShown(right)}, {"pRadius", d.XRadius}};
    e.x = d.X;
    e.y = d.Y;
    return e;
  }
  if (auto* c = dynamic_cast<KmmControlMOBASkill*>(&control)) {
    const ImapControlMOBASkill& d = c->control;
    const std::string cancel = keys(d.KeyCancel);
    if (!cancel.empty() && d.IsCancelSkillEnabled)
      kmmAddSecondary(out, cancel, d.CancelX, d.CancelY, kmmOverlayParseOffset(d.CancelXOverlayOffset),
                      kmmOverlayParseOffset(d.CancelYOverlayOffset));
    const std::string text = gamepad && d.Tweaks == 1 ? d.GamepadStick : keys(d.KeyActivate);
    if (text.empty()) return std::nullopt;
    return kmmChip(text, d.X, d.Y);
  }
  if (auto* c = dynamic_cast<KmmControlMOBADpad*>(&control)) {
    const ImapControlMOBADpad& d = c->control;
    if (d.IsCancelSkillEnabled) kmmAddSecondary(out, keys(d.KeyCancel), d.CancelX, d.CancelY, 0.001, 0.001);
    KmmOverlayEntry e;
    e.kind = KmmOverlayEntry::MobaDpad;
    e.x = d.X;
    e.y = d.Y;
    return e;
  }
  if (auto* c = dynamic_cast<KmmControlRotate*>(&control)) {
    const ImapControlRotate& d = c->control;
    const std::string clock = keys(d.KeyClock), anti = keys(d.KeyAntiClock);
    if (clock.empty() && anti.empty()) return std::nullopt;
    KmmOverlayEntry e;
    e.kind = KmmOverlayEntry::Rotate;
    e.properties = {{"pKeyClockwiseText", kmmShown(clock)},
                    {"pKeyCounterClockwiseText", kmmShown(anti)},
                    {"pRadius", d.XRadius}};
    e.x = d.X;
    e.y = d.Y;
    return e;
  }
  if (auto* c = dynamic_cast<KmmControlScript*>(&control)) {
    const std::string text = keys(c->control.Key);
    if (text.empty()) return std::nullopt;
    return kmmChip(text, c->control.X, c->control.Y);
  }
  if (auto* c = dynamic_cast<KmmControlFreeLook*>(&control)) {
    const ImapControlFreeLook& d = c->control;
    const std::string key = keys(d.Key), up = keys(d.KeyUp), down = keys(d.KeyDown), left = keys(d.KeyLeft),
                      right = keys(d.KeyRight);
    if ((d.DeviceType == 1 && key.empty()) || (d.DeviceType == 0 && up.empty() && down.empty() && left.empty() && right.empty()))
      return std::nullopt;
    KmmOverlayEntry e;
    e.kind = KmmOverlayEntry::FreeLook;
    e.properties = {{"pKeyText", d.DeviceType == 0 ? QString() : kmmShown(key)},
                    {"pKeyUpText", kmmShown(up)},
                    {"pKeyDownText", kmmShown(down)},
                    {"pKeyLeftText", kmmShown(left)},
                    {"pKeyRightText", kmmShown(right)}};
    e.x = d.X;
    e.y = d.Y;
    return e;
  }
  if (auto* c = dynamic_cast<KmmControlPan*>(&control)) {
    const ImapControlPan& d = c->control;
    const bool points = (d.LButtonX != -1 && d.LButtonY != -1) || (d.LookAroundX != -1 && d.LookAroundY != -1);
    if (!points) {
      const std::string text = keys(d.KeyStartStop);
      if (text.empty()) return std::nullopt;
      return kmmChip(text, d.X, d.Y);
    }
    if (gamepad) return std::nullopt;
    if (d.IsLookAroundEnabled)
      kmmAddSecondary(out, keys(d.KeyLookAround), d.LookAroundX, d.LookAroundY,
                      kmmOverlayParseOffset(d.LookAroundXOverlayOffset), kmmOverlayParseOffset(d.LookAroundYOverlayOffset));
    if (d.IsShootOnClickEnabled)
      kmmAddSecondary(out, "MouseLButton", d.LButtonX, d.LButtonY, kmmOverlayParseOffset(d.LButtonXOverlayOffset),
                      kmmOverlayParseOffset(d.LButtonYOverlayOffset));
    return std::nullopt;
  }
  return std::nullopt;
}

QQmlComponent* kmmOverlayComponentOf(KmmOverlayEntry::Kind kind) {
  KmmOverlayState& s = kmmOverlayState();
  switch (kind) {
    case KmmOverlayEntry::Dpad: return s.dpadComponent;
    case KmmOverlayEntry::Rotate: return s.rotateComponent;
    case KmmOverlayEntry::FreeLook: return s.freeLookComponent;
    case KmmOverlayEntry::MobaDpad: return s.mobaDpadComponent;
    default: return s.itemComponent;
  }
}

// Sets x and y of an item from its placement, clamped inside the window when asked.
void kmmOverlayPlace(QQuickItem* item, const KmmOverlayPlacement& p, bool clamp) {
  const QQuickWindow* window = kmmOverlayState().overlayWindow;
  const int W = window->width(), H = window->height();
  const double w = item->width(), h = item->height();
  double x = W * p.posX / 100 - w * 0.5;
  double y = H * p.posY / 100 - h * 0.5;
  if (clamp) {
    x = x + w > W ? W - w : std::max(0.0, x);
    y = y + h > H ? H - h : std::max(0.0, y);
  }
  item->setX(x);
  item->setY(y);
}

// The pixels of a picture drawn at `size` that are at least half opaque, less a pixel all round: the
// see-through rest of a picture (the space around the free-look keyboard, the corners of a round pad)
// would cover the game in black, and so would an edge pixel that the drawing, scaled and placed to a
// fraction of a pixel, leaves see-through where this scaling made it opaque. Pictures come from the
// resources and keep their shape: each size is worked out once.
QRegion kmmOverlayOpaqueRegion(const QUrl& source, const QSize& size) {
  static QHash<QString, QRegion> cache;
  const QString key = source.toString() + QLatin1Char(' ') + QString::number(size.width()) + QLatin1Char('x') +
                      QString::number(size.height());
  const auto known = cache.constFind(key);
  if (known != cache.cend()) return *known;
  const QImage picture(source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source.path() : source.toLocalFile());
  QRegion region = picture.isNull() || !picture.hasAlphaChannel()
                       ? QRegion(QRect(QPoint(), size))
                       : QRegion(QBitmap::fromImage(
                             picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).createAlphaMask()));
  region &= region.translated(1, 0) & region.translated(-1, 0) & region.translated(0, 1) & region.translated(0, -1);
  cache.insert(key, region);
  return region;
}

// The parts of `item` that paint (chips, pictures, texts), in window pixels: a group such as a D-pad
// paints only its chips, and the space between them stays out; a picture adds its opaque pixels, a
// chip its rounded shape. Only pixels the item covers whole count: an item stands on fractions of a
// pixel, and a pixel it only partly covers may be drawn see-through, which shows black without a
// compositing manager (a pixel left out shows the game instead).
void kmmOverlayAddPainted(const QQuickItem* item, QRegion& region) {
  if (!item->isVisible()) return;
  if (item->flags() & QQuickItem::ItemHasContents) {
    constexpr double kEdge = 1e-6;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect pixels(QPoint(int(std::ceil(r.left() - kEdge)), int(std::ceil(r.top() - kEdge))),
                       QPoint(int(std::floor(r.right() + kEdge)) - 1, int(std::floor(r.bottom() + kEdge)) - 1));
    const QUrl picture = item->inherits("QQuickImage") ? item->property("source").toUrl() : QUrl();
    // A rectangle or a chip's face: the shape it draws has rounded corners.
    const double radius = item->property("radius").toDouble();
    if (!picture.isEmpty() && !pixels.isEmpty()) {
      region += kmmOverlayOpaqueRegion(picture, pixels.size()).translated(pixels.topLeft());
    } else if (radius >= 1) {
      // Row by row, each row cut at the corners' arcs; a pixel the arc only grazes stays out (the
      // drawn arc is a polygon inside the circle).
      const double rr = std::min({radius, r.width() / 2, r.height() / 2});
      QVector<QRect> rows;
      for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        const double centre = y + 0.5;
        const double dy = std::max({0.0, r.top() + rr - centre, centre - (r.bottom() - rr)});
        const double inset = dy > 0 ? rr - std::sqrt(std::max(0.0, rr * rr - dy * dy)) + 0.5 : 0.0;
        const int left = int(std::ceil(r.left() + inset - kEdge)), right = int(std::floor(r.right() - inset + kEdge));
        if (left < right) rows.append(QRect(left, y, right - left, 1));
      }
      QRegion shape;
      shape.setRects(rows.constData(), rows.size());  // one band a row, top to bottom
      region += shape;
    } else {
      region += pixels;
    }
  }
  for (const QQuickItem* child : item->childItems()) kmmOverlayAddPainted(child, region);
}

// Without a compositing manager the window's transparent pixels cover the game in black: the window
// is cut to its items. With one the whole window is blended over the game: a cut left from a time
// without one would hide the items that moved since.
void kmmOverlayUpdateMask() {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindow) return;
  s.compositing = kmmOverlayHasCompositor();
  if (s.compositing) {
    if (s.masked) s.overlayWindow->setMask(QRegion());
    s.masked = false;
    return;
  }
  QRegion region;
  for (auto it = s.itemPlacements.cbegin(); it != s.itemPlacements.cend(); ++it) kmmOverlayAddPainted(it.key(), region);
  // An empty mask would mean no mask at all: one transparent pixel stands for "nothing shown".
  s.overlayWindow->setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
  s.masked = true;
}

// The X server tells of a new owner of the compositing manager's selection (_NET_WM_CM_S<screen>)
// with an XFixes selection event, which the platform reads to keep its compositing state: once it
// has, the overlay follows. Other selections (the clipboard) come the same way and change nothing.
class KmmOverlayCompositorWatch : public QAbstractNativeEventFilter {
 public:
  explicit KmmOverlayCompositorWatch(uint8_t selectionNotify) : selectionNotify_(selectionNotify) {}
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "xcb_generic_event_t") return false;
    if (uiXcbEventType(message) == selectionNotify_)
      QMetaObject::invokeMethod(QCoreApplication::instance(), [] { kmmOverlayFollowCompositor(); }, Qt::QueuedConnection);
    return false;
  }

 private:
  uint8_t selectionNotify_;
};

void kmmOverlayWatchCompositor() {
  if (!uiOnXcb()) return;
  const int first = uiXcbXFixesFirstEvent();
  if (first < 0) {
    XLOG_W("kmmOverlayInit: no XFixes extension: the overlay keeps the compositing state it started with");
    return;
  }
  // XFixesSelectionNotify is the extension's first event.
  static KmmOverlayCompositorWatch watch(static_cast<uint8_t>(first));
  QCoreApplication::instance()->installNativeEventFilter(&watch);
}

// The platform window's update timer: a change asks for a frame through it, and it waits an idle
// time (5 ms) before the frame is started.
struct KmmPlatformWindowAccess : QPlatformWindow {
  static QBasicTimer& updateTimer(QPlatformWindow* w) { return (w->*&KmmPlatformWindowAccess::d_ptr)->updateTimer; }
};

// Chip faces are drawn at the fraction of a pixel they stand on: after items or the groups holding
// their chips moved, each face looks where it now stands.
void kmmOverlayFollowFaces(QQuickItem* item) {
  if (auto* face = qobject_cast<KmmOverlayChipFace*>(item)) face->followScenePosition();
  for (QQuickItem* child : item->childItems()) kmmOverlayFollowFaces(child);
}

void kmmOverlayFollowAllFaces() {
  const KmmOverlayState& s = kmmOverlayState();
  for (auto it = s.itemPlacements.cbegin(); it != s.itemPlacements.cend(); ++it) kmmOverlayFollowFaces(it.key());
}

void kmmOverlayDrawNow() { kmmOverlayDrawWindowNow(kmmOverlayState().overlayWindow); }

// An item of `kind` with `properties`: one of the last rebuild's items of that kind when one is left
// (every property the kind's items are given is set again), else a new one.
QQuickItem* kmmOverlayTakeItem(KmmOverlayEntry::Kind kind, const QVariantMap& properties,
                               std::vector<QQuickItem*> (&spare)[5]) {
  std::vector<QQuickItem*>& left = spare[kind];
  if (!left.empty()) {
    QQuickItem* item = left.back();
    left.pop_back();
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) item->setProperty(it.key().toUtf8().constData(), it.value());
    return item;
  }
  QQmlComponent* component = kmmOverlayComponentOf(kind);
  if (!component) return nullptr;
  QObject* object = component->createWithInitialProperties(properties, uiGetQmlEngine()->rootContext());
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    XLOGF_W("kmmOverlayRebuild: an item of {} not made: {}", component->url().toString().toStdString(),
            component->errorString().toStdString());
    delete object;
    return nullptr;
  }
  QQuickItem* content = kmmOverlayState().overlayWindow->contentItem();
  item->setParent(content);
  item->setParentItem(content);
  return item;
}

// Makes the items of a plan (no lock held) from the last rebuild's items where it can, removes those
// left over and applies the visibility that follows.
void kmmOverlayMakeItems(const std::vector<KmmOverlayEntry>& plan) {
  KmmOverlayState& s = kmmOverlayState();
  std::vector<QQuickItem*> spare[5];
  // Taken in the order they were made: a rebuild of the same scheme gives each item the chip it
  // showed, so nothing it shows is drawn anew.
  for (int kind = 0; kind < 5; ++kind) {
    std::swap(spare[kind], s.itemsByKind[kind]);
    std::reverse(spare[kind].begin(), spare[kind].end());
  }
  s.itemPlacements.clear();
  const QScreen* screen = s.overlayWindow->transientParent() ? s.overlayWindow->transientParent()->screen() : nullptr;
  const double ratio = s.overlayWindow->transientParent() ? s.overlayWindow->transientParent()->devicePixelRatio() : 1.0;
  const double screenWidth = screen ? screen->availableGeometry().width() * ratio : 1920.0;
  for (const KmmOverlayEntry& e : plan) {
    if (!e.secondary && (e.x < 0 || e.y < 0)) continue;
    QVariantMap properties = e.properties;
    properties[QStringLiteral("controlOpacity")] = s.opacity;
    // Secondary chips keep the items' own scale.
    properties[QStringLiteral("pScreenWidth")] = e.secondary ? 1920.0 : screenWidth;
    properties[QStringLiteral("pScalingFactor")] = e.secondary ? 1.0 : ratio;
    QQuickItem* item = kmmOverlayTakeItem(e.kind, properties, spare);
    if (!item) continue;
    s.itemsByKind[e.kind].push_back(item);
    // Every item is centred on its point, as the editor shows it: a chip placed by its top-left corner
    // hung below and right of the spot its key taps.
    const KmmOverlayPlacement p{e.x + e.xOffset, e.y + e.yOffset};
    kmmOverlayPlace(item, p, !e.secondary);
    item->setVisible(true);
    s.itemPlacements.insert(item, p);
  }
  if (!s.itemPlacements.isEmpty() && s.enabled) {
    kmmOverlayUpdateVisibility(true);
  } else if (s.overlayWindowId) {
    s.overlayWindow->hide();
  }
  // Items not taken leave the scene at once: a deferred deletion would keep them drawn until control
  // returns to an event loop.
  for (std::vector<QQuickItem*>& left : spare)
    for (QQuickItem* item : left) delete item;
  kmmOverlayFollowAllFaces();
  kmmOverlayUpdateMask();
  // Every rebuild is drawn, also one that found its items showing what they show: its frame is what
  // tells that the scheme of that moment is on screen.
  s.overlayWindow->update();
  kmmOverlayDrawNow();
}

// A window manager frames the overlay and takes the clicks on the frame unless the overlay's empty
// input shape reaches it, which happens only when the shape is set after the window was taken over
// (it is set once, when the window is made): each time the window is exposed it is set again.
class KmmOverlayInputShape : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWindow*>(watched);
    if (event->type() == QEvent::Expose && window->isExposed() && !exposed_) {
      window->setFlag(Qt::WindowTransparentForInput, false);
      window->setFlag(Qt::WindowTransparentForInput, true);
    }
    if (event->type() == QEvent::Expose) exposed_ = window->isExposed();
    return false;
  }

 private:
  bool exposed_ = false;
};

// Posts work to the overlay window's thread (at once on the GUI thread).
template <class F>
void kmmOverlayPost(F&& work) {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId) return;
  QMetaObject::invokeMethod(s.overlayWindow, std::forward<F>(work), Qt::AutoConnection);
}

}  // namespace

// Starts the frame a change of the window asked for at once, as the update timer would when it
// fires, and stops that timer: a second request with nothing changed would make the render thread
// wait a whole refresh interval before the next frame.
void kmmOverlayDrawWindowNow(QQuickWindow* window) {
  QPlatformWindow* platform = window ? window->handle() : nullptr;
  if (!platform || !window->isExposed() || !platform->hasPendingUpdateRequest()) return;
  KmmPlatformWindowAccess::updateTimer(platform).stop();
  platform->deliverUpdateRequest();
}

KmmOverlayState& kmmOverlayState() {
  static KmmOverlayState* state = new KmmOverlayState();
  return *state;
}

double kmmOverlayParseOffset(const std::string& text) {
  const char* first = text.c_str();
  const char* last = first + text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
  if (first < last && *first == '+') ++first;
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end != first ? value : 0.0;
}

void kmmOverlayFollowCompositor() {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId || kmmOverlayHasCompositor() == s.compositing) return;
  XLOGF_I("kmmOverlayFollowCompositor: compositing manager {}", s.compositing ? "stopped" : "started");
  kmmOverlayUpdateMask();
  // The whole window is drawn again: a compositing manager that just came shows a window only from
  // what it draws after, and one that went leaves what lay below the window to be drawn again.
  s.overlayWindow->update();
}

bool kmmOverlayHasCompositor() {
  const QWindow* window = kmmOverlayState().overlayWindow;
  return uiHasCompositor(window ? window->screen() : nullptr);
}

std::vector<KmmOverlayEntry> kmmOverlayPlan(const KmmCfg& cfg, bool gamepad) {
  std::vector<KmmOverlayEntry> plan;
  if (!cfg.isValid || cfg.activeSchemeIndex == -1) return plan;
  const KmmScheme& scheme = *std::next(cfg.ControlSchemes.begin(), cfg.activeSchemeIndex);
  const size_t k = gamepad ? 1 : 0;
  for (const auto& control : scheme.GameControls) {
    const ImapControl* d = control->getImapControl();
    if (!d->enabled || !d->ShowOnOverlay) continue;
    std::optional<KmmOverlayEntry> main = kmmMainItem(*control, k, gamepad, plan);
    if (!main) continue;
    main->xOffset = kmmOverlayParseOffset(d->XOverlayOffset);
    main->yOffset = kmmOverlayParseOffset(d->YOverlayOffset);
    plan.push_back(std::move(*main));
  }
  return plan;
}

void kmmOverlayInit(QQuickWindow* playerWindow, std::function<void()> firstShow) {
  KmmOverlayState& s = kmmOverlayState();
  s.opacity = confGetI32("lkv.key_controls_overlay_opacity") / 100.0;
  s.enabled = confGetBool("lkv.key_controls_overlay_enabled");
  s.onFirstShow = std::move(firstShow);
  if (s.overlayWindow) return;  // made once for the process
  if (!uiGetQmlEngine()) {
    XLOG_W("kmmOverlayInit: no QML engine, no overlay");
    return;
  }
  kmmOverlayRegisterChipFace();
  s.itemComponent = kmmOverlayComponent("qrc:/KmmOverlayItem.qml");
  s.dpadComponent = kmmOverlayComponent("qrc:/KmmOverlayDpad.qml");
  s.mobaDpadComponent = kmmOverlayComponent("qrc:/KmmOverlayMOBADpad.qml");
  s.rotateComponent = kmmOverlayComponent("qrc:/KmmOverlayRotate.qml");
  s.freeLookComponent = kmmOverlayComponent("qrc:/KmmOverlayFreeLook.qml");
  QQmlComponent windowComponent(uiGetQmlEngine(), QUrl(QStringLiteral("qrc:/KmmOverlayWindow.qml")),
                                QQmlComponent::PreferSynchronous);
  QObject* object = windowComponent.create();
  s.overlayWindow = qobject_cast<QQuickWindow*>(object);
  if (!s.overlayWindow) {
    XLOGF_E("kmmOverlayInit: no overlay window: {}", windowComponent.errorString().toStdString());
    delete object;
    return;
  }
  s.overlayWindowId = s.overlayWindow->winId();
  // The player's windows follow its main window; this one only takes the raise, its visibility is the
  // rebuild's rule.
  s.overlayWindow->setProperty(kUiShowsOnItsOwn, true);
  s.overlayWindow->installEventFilter(new KmmOverlayInputShape(s.overlayWindow));
  s.compositing = kmmOverlayHasCompositor();
  kmmOverlayWatchCompositor();
  if (playerWindow) kmmOverlaySetPlayerWindow(playerWindow);
}

void kmmOverlaySetPlayerWindow(QQuickWindow* playerWindow) {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId || !playerWindow || s.overlayWindow->transientParent() == playerWindow) return;
  s.overlayWindow->setTransientParent(playerWindow);
  if (QScreen* screen = playerWindow->screen()) s.overlayWindow->setScreen(screen);
  QObject::connect(playerWindow, &QWindow::xChanged, s.overlayWindow, [playerWindow](int) {
    KmmOverlayState& o = kmmOverlayState();
    o.overlayWindow->setX(playerWindow->x() + o.offsetX);
  }, Qt::DirectConnection);
  QObject::connect(playerWindow, &QWindow::yChanged, s.overlayWindow, [playerWindow](int) {
    KmmOverlayState& o = kmmOverlayState();
    o.overlayWindow->setY(playerWindow->y() + o.offsetY);
  }, Qt::DirectConnection);
  // A player that starts hidden is shown later: the overlay then comes on by the rebuild's rule, and
  // goes with the player. Qt tells of the player's show before it maps the window: the overlay is
  // mapped after it, or the window manager would not take it as the player's and would leave it below.
  QObject::connect(playerWindow, &QWindow::visibleChanged, s.overlayWindow, [](bool visible) {
    if (!visible) {
      kmmOverlayUpdateVisibility(false);
      return;
    }
    QTimer::singleShot(0, kmmOverlayState().overlayWindow, [] {
      const KmmOverlayState& o = kmmOverlayState();
      kmmOverlayUpdateVisibility(o.enabled && !o.itemPlacements.isEmpty());
    });
  });
  // Nor do the chips stay on the desktop while the player is minimized.
  QObject::connect(playerWindow, &QWindow::windowStateChanged, s.overlayWindow, [](Qt::WindowState) {
    const KmmOverlayState& o = kmmOverlayState();
    kmmOverlayUpdateVisibility(o.enabled && !o.itemPlacements.isEmpty());
  });
  kmmOverlaySetStaysOnTop(playerWindow->flags() & Qt::WindowStaysOnTopHint);
  // Items made before the window was known were sized for no screen: they are made again, and the
  // overlay shows them if the rules allow it.
  kmmOverlayRebuild(kmmCtx().currentCfg);
}

int kmmOverlayRebuild(const KmmCfg& cfg) {
  KmmContext& k = kmmCtx();
  std::vector<KmmOverlayEntry> plan;
  bool active = false;
  {
    // The renderer's thread writes image-driven positions into the installed definitions under the
    // input mapping lock: what is shown is copied under both locks, the items are made with none.
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    ImapLockGuard imapLock(imapCtx()->imapLock);
    bool gamepad = false;
    active = cfg.isValid && cfg.activeSchemeIndex != -1;
    if (active) {
      const KmmScheme& scheme = *std::next(cfg.ControlSchemes.begin(), cfg.activeSchemeIndex);
      gamepad = scheme.hasGamepadBindings && k.gamepadControls.try_emplace(k.package, 0).first->second == 1;
    }
    plan = kmmOverlayPlan(cfg, gamepad);
  }
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindow) return 0;
  // Nothing active: the items go with the window hidden.
  if (!active) plan.clear();
  kmmOverlayMakeItems(plan);
  return 0;
}

void kmmOverlaySetGeometry(int x, int y, int width, int height) {
  kmmOverlayPost([x, y, width, height] {
    KmmOverlayState& s = kmmOverlayState();
    s.overlayWindow->setGeometry(x, y, width, height);
    for (auto it = s.itemPlacements.cbegin(); it != s.itemPlacements.cend(); ++it) kmmOverlayPlace(it.key(), it.value(), true);
    kmmOverlayFollowAllFaces();
    kmmOverlayUpdateMask();
    kmmOverlayDrawNow();
  });
}

void kmmOverlayMove(int x, int y) {
  kmmOverlayPost([x, y] {
    KmmOverlayState& s = kmmOverlayState();
    s.offsetX = x;
    s.offsetY = y;
  });
}

void kmmOverlaySetStaysOnTop(bool onTop) {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId) return;
  s.overlayWindow->setFlag(Qt::WindowStaysOnTopHint, onTop);
}

void kmmOverlaySetTransparency(int percent) {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId) return;
  s.opacity = percent / 100.0;
  for (auto it = s.itemPlacements.cbegin(); it != s.itemPlacements.cend(); ++it)
    it.key()->setProperty("controlOpacity", s.opacity);
  kmmOverlayDrawNow();
}

UtlSaveResult kmmOverlaySaveOpacity(int percent) {
  constexpr const char* kKey = "lkv.key_controls_overlay_opacity";
  confSetI32(kKey, percent);
  const UtlSaveResult result = UtlSaveResult::of(confCommitKeys({kKey}));
  if (!result) XLOGF_E("{}: {} not committed: err {}", __func__, kKey, result.error());
  return result;
}

void kmmOverlayUpdateVisibility(bool show) {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId) return;
  const QWindow* parent = s.overlayWindow->transientParent();
  if (!show || !parent || !parent->isVisible() || (parent->windowStates() & Qt::WindowMinimized) || !s.enabled ||
      !kmmCtx().keyMappingEnabled) {
    s.overlayWindow->hide();
    return;
  }
  // The player's window code stacks it directly above the player once it is mapped: the chips belong
  // to the game's picture, below the player's other windows.
  s.overlayWindow->show();
  // The render area is laid out again the first time items are really shown.
  if (!s.firstShowDone && !s.itemPlacements.isEmpty() && s.onFirstShow) {
    s.firstShowDone = true;
    s.onFirstShow();
  }
}

void kmmOverlayFollowKeyMapping() {
  // Run where the window lives (at once when the switch came on the GUI thread).
  kmmOverlayPost([] { kmmOverlayUpdateVisibility(!kmmOverlayState().itemPlacements.isEmpty()); });
}

void kmmOverlayToggleVisibility(bool enabled, bool persist) {
  KmmOverlayState& s = kmmOverlayState();
  if (!s.overlayWindowId) return;
  s.enabled = enabled;
  if (persist) {
    confSetBool("lkv.key_controls_overlay_enabled", enabled);
    confCommitKeys({"lkv.key_controls_overlay_enabled"});
  }
  kmmOverlayUpdateVisibility(enabled);
}
