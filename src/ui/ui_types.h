// The framework's small QML types: an image holder and the item that paints it, the tab models of the
// settings window, the input-method switch attached to text items, and the tooltip and overlay
// attached types.
#pragma once

#include <QImage>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QQmlListProperty>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QRect>
#include <QVariant>
#include <QtQml/qqml.h>

#include <vector>

// One image that program code replaces and QML binds to.
class UiImageProvider : public QObject {
  Q_OBJECT
  Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
 public:
  using QObject::QObject;
  QImage image() const { return image_; }
  // Emits imageChanged also for the same image.
  void setImage(const QImage& image);
 signals:
  void imageChanged();

 private:
  QImage image_;
};

// Paints its image stretched into (0, 0, width, height). The type's own width and height shadow the
// item's geometry of the same names in QML; setting them also sizes the item, so there is room to paint.
class UiLiveImage : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QImage image READ image WRITE setImage)
  Q_PROPERTY(double width READ liveWidth WRITE setLiveWidth)
  Q_PROPERTY(double height READ liveHeight WRITE setLiveHeight)
 public:
  explicit UiLiveImage(QQuickItem* parent = nullptr);
  QImage image() const { return image_; }
  void setImage(const QImage& image);
  double liveWidth() const { return width_; }
  void setLiveWidth(double width);
  double liveHeight() const { return height_; }
  void setLiveHeight(double height);
  void paint(QPainter* painter) override;

 private:
  QImage image_;
  double width_ = 0;
  double height_ = 0;
};

// One tab of the settings window: its button, its page file and, once loaded, the page object. Every
// write emits the notify signal, also for an unchanged value.
class UiSettingElementModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pButtonId READ buttonId WRITE setButtonId NOTIFY buttonIdChanged)
  Q_PROPERTY(QString pButtonText READ buttonText WRITE setButtonText NOTIFY buttonTextChanged)
  Q_PROPERTY(QString pQmlSource READ qmlSource WRITE setQmlSource NOTIFY qmlSourceChanged)
  Q_PROPERTY(QJsonValue pComponentArgs READ componentArgs WRITE setComponentArgs NOTIFY componentArgsChanged)
  Q_PROPERTY(QObject* pComponentObj READ componentObj WRITE setComponentObj NOTIFY componentObjChanged)
  Q_PROPERTY(bool pShowRedDot READ showRedDot WRITE setShowRedDot NOTIFY showRedDotChanged)
 public:
  using QObject::QObject;
  QString buttonId() const { return buttonId_; }
  void setButtonId(const QString& value);
  QString buttonText() const { return buttonText_; }
  void setButtonText(const QString& value);
  QString qmlSource() const { return qmlSource_; }
  void setQmlSource(const QString& value);
  QJsonValue componentArgs() const { return componentArgs_; }
  void setComponentArgs(const QJsonValue& value);
  QObject* componentObj() const { return componentObj_; }
  void setComponentObj(QObject* value);
  bool showRedDot() const { return showRedDot_; }
  void setShowRedDot(bool value);
 signals:
  void buttonIdChanged();
  void buttonTextChanged();
  void qmlSourceChanged();
  void componentArgsChanged();
  void componentObjChanged();
  void showRedDotChanged();

 private:
  QString buttonId_;
  QString buttonText_;
  QString qmlSource_;
  QJsonValue componentArgs_{QString()};  // the JSON string "", not null
  QObject* componentObj_ = nullptr;
  bool showRedDot_ = false;
};

// The ordered tabs; elements declared inside it in QML are appended in declaration order. It does not
// own its elements.
class UiSettingElementModelList : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQmlListProperty<UiSettingElementModel> pSettingElements READ settingElementsProperty NOTIFY
                 settingElementsChanged)
  Q_CLASSINFO("DefaultProperty", "pSettingElements")
 public:
  using QObject::QObject;
  QQmlListProperty<UiSettingElementModel> settingElementsProperty();
  // A copy of the list, in list order.
  std::vector<UiSettingElementModel*> settingElements() const { return elements_; }
 signals:
  void settingElementsChanged();

 private:
  static void append(QQmlListProperty<UiSettingElementModel>* list, UiSettingElementModel* element);
  static int count(QQmlListProperty<UiSettingElementModel>* list);
  static UiSettingElementModel* at(QQmlListProperty<UiSettingElementModel>* list, int index);
  static void clear(QQmlListProperty<UiSettingElementModel>* list);
  static void replace(QQmlListProperty<UiSettingElementModel>* list, int index, UiSettingElementModel* element);
  static void removeLast(QQmlListProperty<UiSettingElementModel>* list);

  std::vector<UiSettingElementModel*> elements_;
};

// The attached object of UiHelper: switches input-method composition of the item it is attached to;
// on a window (a pop-up), tells when the user turned to another window.
class UiHelperAttached : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool inputMethodEditing READ inputMethodEditing WRITE setInputMethodEditing NOTIFY
                 inputMethodEditingChanged)
  Q_PROPERTY(bool focusElsewhere READ focusElsewhere NOTIFY focusElsewhereChanged)
 public:
  explicit UiHelperAttached(QObject* parent);
  bool inputMethodEditing() const { return inputMethodEditing_; }
  // On an item: stores the value, sets or clears its ItemAcceptsInputMethod flag and emits, also for
  // an unchanged value. On anything else: nothing.
  Q_INVOKABLE void setInputMethodEditing(bool editing);
  // On a shown window: the keyboard focus is in another window of the program that is neither one it
  // opened nor one it belongs to (its transient parents, which the window manager may activate on its
  // own). Unlike QWindow::isActive, a window is not counted as active while its transient parent is.
  bool focusElsewhere() const;
 signals:
  void inputMethodEditingChanged();
  void focusElsewhereChanged();
  // On a window: a mouse button went down in another window of the application that is not one this
  // window opened.
  void pressedOutside();

 private:
  bool inputMethodEditing_ = false;
};

// Only names the attached type: UiHelper.inputMethodEditing in QML.
class UiHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  static UiHelperAttached* qmlAttachedProperties(QObject* object) { return new UiHelperAttached(object); }
};
QML_DECLARE_TYPEINFO(UiHelper, QML_HAS_ATTACHED_PROPERTIES)

// ---- Tooltips and dialog overlays: attached types that draw in top-level windows of their own, built
// from QML files in the shared engine (uiGetQmlEngine).

class QQuickItem;
class QTimer;

// The attached object of UiToolTip: asks for the tooltip of the item it is attached to. One tooltip
// exists at a time in the whole process; a request of any item first ends the one before.
class UiToolTipAttached : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText)
  Q_PROPERTY(QString uiFilePath READ uiFilePath WRITE setUiFilePath)
  Q_PROPERTY(QVariantList shortcutMap READ shortcutMap WRITE setShortcutMap)
  Q_PROPERTY(bool visible READ visible WRITE setVisible NOTIFY visibileChanged)
 public:
  explicit UiToolTipAttached(QObject* parent);
  ~UiToolTipAttached() override;
  QString text() const { return text_; }
  void setText(const QString& text) { text_ = text; }
  QString uiFilePath() const { return uiFilePath_; }
  void setUiFilePath(const QString& path) { uiFilePath_ = path; }
  QVariantList shortcutMap() const { return shortcutMap_; }
  void setShortcutMap(const QVariantList& map) { shortcutMap_ = map; }
  bool visible() const { return visible_; }
  // true: ends any tooltip and, when there is something to show, shows this item's one 800 ms later
  // (visible turns true then). false: ends any tooltip. Emits visibileChanged unless it only arms the
  // timer. Nothing at all when the attached object's parent is not an item.
  void setVisible(bool visible);

  // The process-wide tooltip state: the pending single-shot show timer and the tooltip window.
  static QTimer* pendingTimer();
  static QQuickWindow* toolTipWindow();
  // Stops a pending show and closes and deletes the tooltip window.
  static void hideToolTip();

 signals:
  void visibileChanged();  // spelled so: QML files bind to this name

 private:
  void show(QQuickItem* item);

  QString text_;
  QString uiFilePath_ = QStringLiteral("qrc:/UiToolTip.qml");
  QVariantList shortcutMap_;
  bool visible_ = false;
};

// Only names the attached type: UiToolTip.text, UiToolTip.visible in QML.
class UiToolTip : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  static UiToolTipAttached* qmlAttachedProperties(QObject* object) { return new UiToolTipAttached(object); }
};
QML_DECLARE_TYPEINFO(UiToolTip, QML_HAS_ATTACHED_PROPERTIES)

// The root type of the tooltip files: a window that also carries PCamColor, a colour set (background,
// border, text) that program code may set in place of the theme's; QML cannot declare a property of a
// name with a capital first letter.
class UiToolTipWindow : public QQuickWindow {
  Q_OBJECT
  Q_PROPERTY(QVariant PCamColor READ camColor WRITE setCamColor NOTIFY camColorChanged)
 public:
  explicit UiToolTipWindow(QWindow* parent = nullptr) : QQuickWindow(parent) {}
  QVariant camColor() const { return camColor_; }
  void setCamColor(const QVariant& colors) {
    camColor_ = colors;
    emit camColorChanged();
  }
 signals:
  void camColorChanged();

 private:
  QVariant camColor_;
};

// The attached object of UiOverlay: gives a dialog window a dimming window over a screen rectangle,
// shown while the dialog is visible.
class UiOverlayAttached : public QObject {
  Q_OBJECT
  Q_PROPERTY(QRect overlayRect READ overlayRect WRITE setOverlayRect NOTIFY overlayRectChanged)
  Q_PROPERTY(QString uiFilePath READ uiFilePath WRITE setUiFilePath)
 public:
  explicit UiOverlayAttached(QObject* parent) : QObject(parent) {}
  ~UiOverlayAttached() override;
  QRect overlayRect() const { return overlayRect_; }
  // Stores the rectangle and, when there is no overlay window yet and the parent is a window, makes
  // one over it (not shown yet). An existing overlay is neither moved nor resized.
  void setOverlayRect(const QRect& rect);
  QString uiFilePath() const { return uiFilePath_; }
  void setUiFilePath(const QString& path) { uiFilePath_ = path; }
  // The overlay window; null before the first rectangle and after the dialog hid.
  QQuickWindow* overlayWindow() const { return overlay_; }

 signals:
  void overlayRectChanged();

 private:
  void dialogVisibleChanged(bool visible);
  void dropOverlay();

  QString uiFilePath_ = QStringLiteral("qrc:/UiOverlay.qml");
  QRect overlayRect_;
  QPointer<QQuickWindow> overlay_;
};

// Only names the attached type: UiOverlay.overlayRect in QML.
class UiOverlay : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  static UiOverlayAttached* qmlAttachedProperties(QObject* object) { return new UiOverlayAttached(object); }
};
QML_DECLARE_TYPEINFO(UiOverlay, QML_HAS_ATTACHED_PROPERTIES)

// ---- Message dialogs.

// One button of a message dialog: its theme size and colour objects (null: "medium" and "accent"), its
// text and its width in pixels (0: the width its text needs). Every write emits the notify signal, also
// for an unchanged value.
class UiDialogButtonModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* pSize READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(QObject* pColor READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(QString pText READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int pWidth READ width WRITE setWidth NOTIFY widthChanged)
 public:
  using QObject::QObject;
  QObject* size() const { return size_; }
  void setSize(QObject* value);
  QObject* color() const { return color_; }
  void setColor(QObject* value);
  QString text() const { return text_; }
  void setText(const QString& value);
  int width() const { return width_; }
  void setWidth(int value);
 signals:
  void sizeChanged();
  void colorChanged();
  void textChanged();
  void widthChanged();
  void clicked();

 private:
  QPointer<QObject> size_;
  QPointer<QObject> color_;
  QString text_;
  int width_ = 0;
};

// The buttons of a message dialog, in order (the first stands rightmost). Does not own them.
class UiDialogButtonModelList : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQmlListProperty<UiDialogButtonModel> pButtons READ buttons NOTIFY buttonsChanged)
 public:
  using QObject::QObject;
  QQmlListProperty<UiDialogButtonModel> buttons();
  // Appends without a signal (for program code that fills the list before handing it to a window).
  void appendButton(UiDialogButtonModel* button) { buttons_.push_back(button); }
  const std::vector<UiDialogButtonModel*>& buttonList() const { return buttons_; }
 signals:
  void buttonsChanged();

 private:
  std::vector<UiDialogButtonModel*> buttons_;
};

// The window of every message dialog ("qrc:/UiMessageDialog.qml"). Every write emits the notify
// signal, also for an unchanged value; `closed` is emitted for every close event. While it exists and
// until it first closes, a dialog holds the player's keyboard shortcuts off; they come back on when no
// message dialog holds them any more.
class UiDialogWindow : public QQuickWindow {
  Q_OBJECT
  Q_PROPERTY(int pDialogType READ dialogType WRITE setDialogType NOTIFY dialogTypeChanged)
  Q_PROPERTY(UiDialogButtonModelList* pButtonsList READ buttonsList WRITE setButtonsList NOTIFY buttonsListChanged)
  Q_PROPERTY(QString pSubtitle READ subtitle WRITE setSubtitle NOTIFY subtitleChanged)
  Q_PROPERTY(QString pDescription READ description WRITE setDescription NOTIFY descriptionChanged)
  Q_PROPERTY(QString pNotice READ notice WRITE setNotice NOTIFY noticeChanged)
  Q_PROPERTY(QString pDialogImageSource READ dialogImageSource WRITE setDialogImageSource NOTIFY dialogImageSourceChanged)
  Q_PROPERTY(QString pDialogImageExtn READ dialogImageExtn WRITE setDialogImageExtn NOTIFY dialogImageExtnChanged)
  Q_PROPERTY(QString pDialogHeaderImageSource READ dialogHeaderImageSource WRITE setDialogHeaderImageSource
                 NOTIFY dialogHeaderImageSourceChanged)
  Q_PROPERTY(QString pCheckBoxText READ checkBoxText WRITE setCheckBoxText NOTIFY checkBoxTextChanged)
  Q_PROPERTY(bool pCheckBoxState READ checkBoxState WRITE setCheckBoxState NOTIFY checkBoxStateChanged)
  Q_PROPERTY(QString pHyperlink READ hyperlink WRITE setHyperlink NOTIFY hyperlinkChanged)
  Q_PROPERTY(bool pCloseBtnVisible READ closeBtnVisible WRITE setCloseBtnVisible NOTIFY closeBtnVisibleChanged)
  Q_PROPERTY(int pOwnership READ ownership)
 public:
  enum DialogTypes { SimpleNarrow = 0, Simple = 1, DescriptiveNarrow = 2, Descriptive = 3, Tall = 4, Graphic = 5 };
  Q_ENUM(DialogTypes)

  explicit UiDialogWindow(QWindow* parent = nullptr);
  ~UiDialogWindow() override;

  int dialogType() const { return dialogType_; }
  void setDialogType(int value);
  UiDialogButtonModelList* buttonsList() const { return buttonsList_; }
  void setButtonsList(UiDialogButtonModelList* value);
  QString subtitle() const { return subtitle_; }
  void setSubtitle(const QString& value);
  QString description() const { return description_; }
  void setDescription(const QString& value);
  QString notice() const { return notice_; }
  void setNotice(const QString& value);
  QString dialogImageSource() const { return dialogImageSource_; }
  void setDialogImageSource(const QString& value);
  QString dialogImageExtn() const { return dialogImageExtn_; }
  void setDialogImageExtn(const QString& value);
  QString dialogHeaderImageSource() const { return dialogHeaderImageSource_; }
  void setDialogHeaderImageSource(const QString& value);
  QString checkBoxText() const { return checkBoxText_; }
  void setCheckBoxText(const QString& value);
  bool checkBoxState() const { return checkBoxState_; }
  void setCheckBoxState(bool value);
  QString hyperlink() const { return hyperlink_; }
  void setHyperlink(const QString& value);
  bool closeBtnVisible() const { return closeBtnVisible_; }
  void setCloseBtnVisible(bool value);
  // 1 when the QML engine owns the window (it then destroys itself on close), else 0.
  int ownership() const;

  // The shortcut hold, from the window's QML: taken once when the window is complete, given back at
  // its first close (or when it is destroyed). Gives back true when no dialog holds the shortcuts any more.
  Q_INVOKABLE void holdShortcuts();
  Q_INVOKABLE bool releaseShortcuts();
  // How many message dialogs hold the shortcuts off now.
  static int shortcutHolds();

 signals:
  void dialogTypeChanged();
  void buttonsListChanged();
  void subtitleChanged();
  void descriptionChanged();
  void noticeChanged();
  void dialogImageSourceChanged();
  void dialogImageExtnChanged();
  void dialogHeaderImageSourceChanged();
  void checkBoxTextChanged();
  void checkBoxStateChanged();
  void hyperlinkChanged();
  void closeBtnVisibleChanged();
  void closeClicked();
  void hyperlinkClicked();
  void closed();

 protected:
  bool event(QEvent* event) override;

 private:
  void followTransientParent();

  int dialogType_ = Simple;
  UiDialogButtonModelList* buttonsList_ = nullptr;
  QString subtitle_;
  QString description_;
  QString notice_;
  QString dialogImageSource_;
  QString dialogImageExtn_ = QStringLiteral(".svg");
  QString dialogHeaderImageSource_;
  QString checkBoxText_;
  bool checkBoxState_ = false;
  QString hyperlink_;
  bool closeBtnVisible_ = true;
  bool holdsShortcuts_ = false;
};

// A hold on the player's keyboard shortcuts for a window that is not a message dialog (the settings
// window). Holds are counted together with the message dialogs' ones: the shortcuts come back on only
// when no dialog and no such window holds them. Destroying a holding object gives its hold back.
class UiShortcutHold : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool held READ held WRITE setHeld NOTIFY heldChanged)
 public:
  using QObject::QObject;
  ~UiShortcutHold() override;
  bool held() const { return held_; }
  // Takes or gives back this object's one hold; emits only when the value changes.
  void setHeld(bool held);
 signals:
  void heldChanged();

 private:
  bool held_ = false;
};
