// Tooltips and dialog overlays: windows of their own, made from QML files in the shared engine, so
// that they can leave the bounds of the window they belong to.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "ui/ui.h"
#include "ui/ui_types.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

constexpr int kUiToolTipDelayMs = 800;

// The one tooltip of the process: its pending show timer, its window, and the item's attached object
// that asked for it (only that one takes it back: another item's tooltip turning off, as the pointer
// leaves that item for this one, would cancel it before it shows).
QTimer* g_toolTipTimer = nullptr;
QQuickWindow* g_toolTipWindow = nullptr;
const UiToolTipAttached* g_toolTipOwner = nullptr;

// Makes the root object of a QML file in the shared engine. A file that does not load, or whose root
// is not a window, gives null; such a root object is deleted at once, so nothing of it can show.
QQuickWindow* uiCreateWindowFromFile(const QString& file, const QVariantMap& properties) {
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) return nullptr;
  QQmlComponent component(engine, QUrl(file));
  // Asked of a component with errors, Qt's creation with initial properties crashes: check first.
  QObject* object = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
  if (!object) {
    XLOG_W("%s: %s not created: %s", __func__, file.toUtf8().constData(), component.errorString().toUtf8().constData());
    return nullptr;
  }
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    XLOG_W("%s: the root of %s is not a window", __func__, file.toUtf8().constData());
    delete object;
  }
  return window;
}

// Whether `item` is a control a user clicks or types into.
bool uiToolTipIsControl(const QQuickItem* item) {
  static const char* const kControls[] = {"QQuickAbstractButton", "QQuickComboBox", "QQuickSlider", "QQuickSpinBox",
                                          "QQuickTextInput",      "QQuickTextEdit",  "QQuickMouseArea"};
  for (const char* type : kControls)
    if (item->inherits(type)) return item->acceptedMouseButtons() != Qt::NoButton || item->inherits("QQuickTextInput");
  return false;
}

// Whether the global rectangle `r` covers a control of the item's window other than the item, the
// items it lies in and the items inside it. Mouse areas as large as half the window (backgrounds that
// take drags) do not count, nor, when `ownRow` is set, the controls beside the item in its own row (those
// whose height overlaps the item's).
bool uiToolTipCoversControl(QQuickItem* item, const QRect& r, bool ownRow = false) {
  QQuickWindow* window = item->window();
  if (!window) return false;
  const qreal halfWindow = window->width() * window->height() / 2.0;
  const qreal itemTop = item->mapToGlobal(QPointF(0, 0)).y();
  std::vector<QQuickItem*> pending{window->contentItem()};
  while (!pending.empty()) {
    QQuickItem* i = pending.back();
    pending.pop_back();
    if (!i->isVisible() || i->opacity() <= 0.0 || !i->isEnabled()) continue;
    const QList<QQuickItem*> children = i->childItems();
    pending.insert(pending.end(), children.begin(), children.end());
    if (i == item || i->isAncestorOf(item) || item->isAncestorOf(i) || !uiToolTipIsControl(i)) continue;
    if (i->width() * i->height() >= halfWindow) continue;
    const QPointF topLeft = i->mapToGlobal(QPointF(0, 0));
    if (ownRow && topLeft.y() < itemTop + item->height() && topLeft.y() + i->height() > itemTop) continue;
    if (QRectF(topLeft, QSizeF(i->width(), i->height())).intersects(QRectF(r))) return true;
  }
  return false;
}

// Where the tooltip `wanted` (below the item) goes: there when it covers no other control of the item's
// window, else the first of above, left of and right of the item that covers none (a tooltip below a
// button of a column lay over the next button). When every place covers one, the first of those three
// that covers only the item's neighbours in its own row or group (a list row's folder button: below and
// above lay over the rows around it, beside it only over its own row's name); else below.
QPoint uiToolTipPlace(QQuickItem* item, const QRect& wanted, const QRect& screen) {
  const QPointF g = item->mapToGlobal(QPointF(0, 0));
  const int w = wanted.width(), h = wanted.height();
  const int middleY = std::clamp(int(g.y() + (item->height() - h) / 2), screen.top(), std::max(screen.top(), screen.bottom() - h));
  const QPoint places[] = {wanted.topLeft(), QPoint(wanted.x(), int(g.y()) - h - 1), QPoint(int(g.x()) - w - 1, middleY),
                           QPoint(int(g.x() + item->width()) + 1, middleY)};
  // A place beside the item (the last two) stays within the item's window across: one sticking out of
  // its side (a list row's folder button at the window's left edge) reads as cut off there.
  const QQuickWindow* window = item->window();
  const auto usable = [&](size_t i) {
    const QRect r(places[i], wanted.size());
    if (!screen.contains(r)) return false;
    return i < 2 || !window || (r.left() >= window->x() && r.right() <= window->x() + window->width());
  };
  for (size_t i = 0; i < std::size(places); ++i) {
    if (i > 0 && !usable(i)) continue;
    if (!uiToolTipCoversControl(item, QRect(places[i], wanted.size()))) return places[i];
  }
  for (size_t i = 1; i < std::size(places); ++i) {
    if (!usable(i)) continue;
    if (!uiToolTipCoversControl(item, QRect(places[i], wanted.size()), true)) return places[i];
  }
  return wanted.topLeft();
}

}  // namespace

UiToolTipAttached::UiToolTipAttached(QObject* parent) : QObject(parent) {}

UiToolTipAttached::~UiToolTipAttached() {
  if (g_toolTipOwner == this) hideToolTip();
}

QTimer* UiToolTipAttached::pendingTimer() { return g_toolTipTimer; }
QQuickWindow* UiToolTipAttached::toolTipWindow() { return g_toolTipWindow; }

void UiToolTipAttached::hideToolTip() {
  g_toolTipOwner = nullptr;
  if (g_toolTipTimer) {
    g_toolTipTimer->stop();
    delete g_toolTipTimer;
    g_toolTipTimer = nullptr;
  }
  if (g_toolTipWindow) {
    QQuickWindow* window = g_toolTipWindow;
    g_toolTipWindow = nullptr;
    window->close();
    window->destroy();
    delete window;
  }
}

void UiToolTipAttached::setVisible(bool visible) {
  auto* item = qobject_cast<QQuickItem*>(parent());
  if (!item) return;
  if (!visible || (text_.isEmpty() && shortcutMap_.isEmpty())) {
    if (g_toolTipOwner == this) hideToolTip();
    visible_ = false;
    emit visibileChanged();
    return;
  }
  hideToolTip();
  g_toolTipOwner = this;
  g_toolTipTimer = new QTimer();
  g_toolTipTimer->setSingleShot(true);
  QObject::connect(g_toolTipTimer, &QTimer::timeout, this, [this, item] { show(item); });
  g_toolTipTimer->start(kUiToolTipDelayMs);
}

void UiToolTipAttached::show(QQuickItem* item) {
  // The timer has done its work; it goes later, as it is the sender of this call, and is stopped now
  // so that a timeout sent by hand (tests) leaves no second show behind.
  if (g_toolTipTimer) {
    g_toolTipTimer->stop();
    g_toolTipTimer->deleteLater();
    g_toolTipTimer = nullptr;
  }
  // The item's window went while the tooltip waited (a click closed it): the tooltip would stand alone
  // where it was, over whatever comes there next.
  QQuickWindow* owner = item->window();
  if (!owner || !owner->isVisible() || !item->isVisible()) return;
  QQuickWindow* window = uiCreateWindowFromFile(
      uiFilePath_, {{QStringLiteral("toolTipText"), text_}, {QStringLiteral("shortcutMap"), shortcutMap_}});
  if (!window) return;
  // ... and goes with the item's window.
  QObject::connect(owner, &QWindow::visibleChanged, window, [](bool visible) {
    if (!visible) UiToolTipAttached::hideToolTip();
  });
  if (g_toolTipWindow) hideToolTip();
  g_toolTipWindow = window;
  g_toolTipOwner = this;
  // A window not yet shown gets no resize events, so its content item keeps its first size: the
  // text would not wrap to the width it gets, the height measured from it would be one line and the
  // window would grow only once shown, past its drawn content. The content item follows the window's
  // size from now on, so that the layout settles before the window is placed and shown.
  QQuickItem* content = window->contentItem();
  const auto followWindow = [window, content] { content->setSize(window->size()); };
  QObject::connect(window, &QWindow::widthChanged, content, followWindow);
  QObject::connect(window, &QWindow::heightChanged, content, followWindow);
  followWindow();

  const QPointF global = item->mapToGlobal(QPointF(0, 0));
  QScreen* screen = QGuiApplication::screenAt(global.toPoint());
  if (!screen) return;  // off every screen: the window stays made and hidden
  window->setScreen(screen);
  // Centred on the item's left edge, kept on the screen; when it is wider than the screen's room on
  // both sides, the screen's left edge wins.
  const QRect area = screen->geometry();
  int x = int(global.x()) - window->width() / 2;
  x = std::min(x, area.right() - window->width());
  x = std::max(x, area.left());
  const int y = int(item->height() + int(global.y()) + 1);  // one pixel below the item
  window->setPosition(uiToolTipPlace(item, QRect(x, y, window->width(), window->height()), area));
  // A tooltip never takes a click: one that went to it was lost to the control under it.
  window->setFlag(Qt::WindowTransparentForInput, true);
  window->show();
  visible_ = true;
  emit visibileChanged();
}

UiOverlayAttached::~UiOverlayAttached() { dropOverlay(); }

void UiOverlayAttached::setOverlayRect(const QRect& rect) {
  overlayRect_ = rect;
  emit overlayRectChanged();
  if (overlay_) return;
  auto* dialog = qobject_cast<QQuickWindow*>(parent());
  if (!dialog) return;
  overlay_ = uiCreateWindowFromFile(uiFilePath_, {
                                                     {QStringLiteral("transientParent"),
                                                      QVariant::fromValue<QObject*>(dialog->transientParent())},
                                                     {QStringLiteral("x"), rect.x()},
                                                     {QStringLiteral("y"), rect.y()},
                                                     {QStringLiteral("width"), rect.width()},
                                                     {QStringLiteral("height"), rect.height()},
                                                 });
  QObject::connect(dialog, &QWindow::visibleChanged, this, &UiOverlayAttached::dialogVisibleChanged,
                   Qt::UniqueConnection);
  QObject::connect(dialog, &QObject::destroyed, this, &UiOverlayAttached::dropOverlay, Qt::UniqueConnection);
}

void UiOverlayAttached::dialogVisibleChanged(bool visible) {
  if (visible) {
    if (overlay_) overlay_->show();
  } else {
    dropOverlay();
  }
}

void UiOverlayAttached::dropOverlay() {
  if (!overlay_) return;
  QQuickWindow* window = overlay_;
  overlay_ = nullptr;
  window->close();
  window->deleteLater();
}
