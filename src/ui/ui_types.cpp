// The framework's small QML types.
#include "ui/ui_types.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <utility>
#include <vector>

// Setters here store a value and then announce it: by a notify signal, or by a repaint request for
// the painted image. The tab list gives QML access to its vector through static callbacks, which
// find their list again through the property's object pointer. For windows, one application-wide
// event filter hands mouse presses to registered listeners, and each attached helper compares the
// pressed or focused window with its own by walking child and transient-parent links.
void UiImageProvider::setImage(const QImage& image) {
  image_ = image;
  emit imageChanged();
}

UiLiveImage::UiLiveImage(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void UiLiveImage::setImage(const QImage& image) {
  image_ = image;
  update();
}

void UiLiveImage::setLiveWidth(double width) {
  width_ = width;
  // The qualified call sizes the underlying item, while paint() reads width_; a resize that
  // bypasses this setter leaves the painted rectangle at its old width.
  QQuickItem::setWidth(width);
  update();
}

void UiLiveImage::setLiveHeight(double height) {
  height_ = height;
  QQuickItem::setHeight(height);
  update();
}

void UiLiveImage::paint(QPainter* painter) {
  // Aspect ratio is not kept: a 100x100 image with width_ 200 and height_ 50 is drawn twice as
  // wide and half as high.
  painter->drawImage(QRectF(0, 0, width_, height_), image_);
}

// The member is assigned before the signal goes out, so a handler that reads the property back
// gets the new value.
#define UI_NOTIFYING_SETTER(Class, setter, Type, member, signal) \
  void Class::setter(Type value) {                               \
    member = value;                                              \
    emit signal();                                               \
  }
UI_NOTIFYING_SETTER(UiSettingElementModel, setButtonId, const QString&, buttonId_, buttonIdChanged)
UI_NOTIFYING_SETTER(UiSettingElementModel, setButtonText, const QString&, buttonText_, buttonTextChanged)
UI_NOTIFYING_SETTER(UiSettingElementModel, setQmlSource, const QString&, qmlSource_, qmlSourceChanged)
UI_NOTIFYING_SETTER(UiSettingElementModel, setComponentArgs, const QJsonValue&, componentArgs_, componentArgsChanged)
UI_NOTIFYING_SETTER(UiSettingElementModel, setComponentObj, QObject*, componentObj_, componentObjChanged)
UI_NOTIFYING_SETTER(UiSettingElementModel, setShowRedDot, bool, showRedDot_, showRedDotChanged)
#undef UI_NOTIFYING_SETTER

QQmlListProperty<UiSettingElementModel> UiSettingElementModelList::settingElementsProperty() {
  return QQmlListProperty<UiSettingElementModel>(this, nullptr, &append, &count, &at, &clear, &replace, &removeLast);
}

namespace {
UiSettingElementModelList* uiListOwner(QQmlListProperty<UiSettingElementModel>* list) {
  // The cast holds because settingElementsProperty() passes the list itself as the property's
  // object.
  return static_cast<UiSettingElementModelList*>(list->object);
}
}  // namespace

void UiSettingElementModelList::append(QQmlListProperty<UiSettingElementModel>* list, UiSettingElementModel* element) {
  uiListOwner(list)->elements_.push_back(element);
  emit uiListOwner(list)->settingElementsChanged();
}

int UiSettingElementModelList::count(QQmlListProperty<UiSettingElementModel>* list) {
  return int(uiListOwner(list)->elements_.size());
}

UiSettingElementModel* UiSettingElementModelList::at(QQmlListProperty<UiSettingElementModel>* list, int index) {
  const auto& elements = uiListOwner(list)->elements_;
  // The sign is tested before the cast, as -1 would turn into a huge size_t. With three elements,
  // index 3 gives null.
  return index >= 0 && size_t(index) < elements.size() ? elements[size_t(index)] : nullptr;
}

void UiSettingElementModelList::clear(QQmlListProperty<UiSettingElementModel>* list) {
  // Only the pointers are dropped; the elements live on with their owners.
  uiListOwner(list)->elements_.clear();
  emit uiListOwner(list)->settingElementsChanged();
}

void UiSettingElementModelList::replace(QQmlListProperty<UiSettingElementModel>* list, int index,
                                        UiSettingElementModel* element) {
  auto& elements = uiListOwner(list)->elements_;
  // An index outside the list changes nothing and emits nothing; replacing never grows the list.
  if (index < 0 || size_t(index) >= elements.size()) return;
  elements[size_t(index)] = element;
  emit uiListOwner(list)->settingElementsChanged();
}

void UiSettingElementModelList::removeLast(QQmlListProperty<UiSettingElementModel>* list) {
  auto& elements = uiListOwner(list)->elements_;
  if (elements.empty()) return;
  elements.pop_back();
  emit uiListOwner(list)->settingElementsChanged();
}

namespace {

// Whether `window` is `ancestor` or lies in it, as a child window or through transient parents.
bool uiWindowWithin(const QWindow* window, const QWindow* ancestor) {
  // isAncestorOf does not count a window as its own ancestor, hence the separate equality test.
  return window && ancestor && (window == ancestor || ancestor->isAncestorOf(window, QWindow::IncludeTransients));
}

// The top-level window a window is a child of (the window itself for a top-level one).
QWindow* uiTopLevelOf(QWindow* window) {
  while (window && window->parent()) window = window->parent();
  // Follows child-window parents only, so a dialog with just a transient parent is its own top
  // level.
  return window;
}

// Tells the window helpers about the application's mouse presses: one event filter for all of them.
class UiPressWatch : public QObject {
 public:
  using Listener = std::function<void(QWindow*)>;
  static void listen(QObject* owner, Listener listener) {
    // Made on the first call, which therefore needs an existing application object; later calls
    // share the same filter.
    static UiPressWatch* watch = [] {
      auto* w = new UiPressWatch(QCoreApplication::instance());
      QCoreApplication::instance()->installEventFilter(w);
      return w;
    }();
    watch->listeners_.emplace_back(QPointer<QObject>(owner), std::move(listener));
  }

 protected:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress) return false;
    // The filter also sees presses delivered to objects that are not windows, such as items; those
    // are passed over here.
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window) return false;
    // Listeners have no explicit removal: entries of destroyed owners go at the next press.
    std::erase_if(listeners_, [](const auto& l) { return l.first.isNull(); });
    // A listener may close its window, which may add or drop listeners: call a copy.
    const auto listeners = listeners_;
    for (const auto& [owner, listener] : listeners)
      if (owner) listener(window);
    // Never consumes the press, so the window pressed still receives it.
    return false;
  }

 private:
  std::vector<std::pair<QPointer<QObject>, Listener>> listeners_;
};

}  // namespace

UiHelperAttached::UiHelperAttached(QObject* parent) : QObject(parent) {
  auto* item = qobject_cast<QQuickItem*>(parent);
  inputMethodEditing_ = item && item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod);
  auto* window = qobject_cast<QWindow*>(parent);
  if (!window || !QCoreApplication::instance()) return;
  // focusElsewhere() is computed from both the focus window and this window's visibility, so a
  // change of either must announce it.
  QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &UiHelperAttached::focusElsewhereChanged);
  QObject::connect(window, &QWindow::visibleChanged, this, &UiHelperAttached::focusElsewhereChanged);
  UiPressWatch::listen(this, [this, window](QWindow* pressed) {
    if (window->isVisible() && !uiWindowWithin(pressed, window)) emit pressedOutside();
  });
}

bool UiHelperAttached::focusElsewhere() const {
  auto* window = qobject_cast<QWindow*>(parent());
  // No focus window at all is passing (the focus moving between two windows) or another program's.
  QWindow* focus = QGuiApplication::focusWindow();
  if (!window || !window->isVisible() || !focus) return false;
  // Example: for a pop-up whose transient parent is M, focus in M or in a child window of M gives
  // false, the child being raised to M first; focus in an unrelated window gives true.
  return !uiWindowWithin(focus, window) && !uiWindowWithin(window, uiTopLevelOf(focus));
}

void UiHelperAttached::setInputMethodEditing(bool editing) {
  auto* item = qobject_cast<QQuickItem*>(parent());
  if (!item) return;
  inputMethodEditing_ = editing;
  item->setFlag(QQuickItem::ItemAcceptsInputMethod, editing);
  emit inputMethodEditingChanged();
}
