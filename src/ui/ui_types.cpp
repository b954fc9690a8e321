// The framework's small QML types.
#include "ui/ui_types.h"

#include <QGuiApplication>
#include <QWindow>
#include <QPainter>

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
  QQuickItem::setWidth(width);
  update();
}

void UiLiveImage::setLiveHeight(double height) {
  height_ = height;
  QQuickItem::setHeight(height);
  update();
}

void UiLiveImage::paint(QPainter* painter) {
  painter->drawImage(QRectF(0, 0, width_, height_), image_);
}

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
  return index >= 0 && size_t(index) < elements.size() ? elements[size_t(index)] : nullptr;
}

void UiSettingElementModelList::clear(QQmlListProperty<UiSettingElementModel>* list) {
  uiListOwner(list)->elements_.clear();
  emit uiListOwner(list)->settingElementsChanged();
}

void UiSettingElementModelList::replace(QQmlListProperty<UiSettingElementModel>* list, int index,
                                        UiSettingElementModel* element) {
  auto& elements = uiListOwner(list)->elements_;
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

UiHelperAttached::UiHelperAttached(QObject* parent) : QObject(parent) {
  auto* item = qobject_cast<QQuickItem*>(parent);
  inputMethodEditing_ = item && item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod);
  if (qobject_cast<QWindow*>(parent))
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &UiHelperAttached::holdsFocusChanged);
}

bool UiHelperAttached::holdsFocus() const {
  auto* window = qobject_cast<QWindow*>(parent());
  if (!window) return false;
  for (QWindow* w = QGuiApplication::focusWindow(); w; w = w->transientParent())
    if (w == window) return true;
  return false;
}

void UiHelperAttached::setInputMethodEditing(bool editing) {
  auto* item = qobject_cast<QQuickItem*>(parent());
  if (!item) return;
  inputMethodEditing_ = editing;
  item->setFlag(QQuickItem::ItemAcceptsInputMethod, editing);
  emit inputMethodEditingChanged();
}
