// Message dialogs: the window class, the button model and list, and uiCreateMessageDialog.
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>

#include "ui/ui.h"
#include "ui/ui_types.h"
#include "xpl/xpl.h"

// Creates message dialogs from a QML component and keeps the backend's shortcuts off while a
// holder needs them off. uiCreateMessageDialog passes the texts and the transient parent in as
// initial properties and hands the finished window to its caller. Dialog windows and
// UiShortcutHold objects share one process-wide count of holds: each remembers in its own flag
// whether it holds, adds at most one, and gives it back in its destructor at the latest. Shortcuts
// are switched on again when the count returns to zero.
static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

int g_shortcutHolds = 0;  // main thread only

// The "uiBackend" context property's shortcut switch, when there is a backend.
void uiSetShortcutsEnabled(bool enabled) {
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  // Without an engine or a backend the switch is skipped, but the callers' count still changes, so
  // holds stay balanced.
  if (!engine) return;
  QObject* backend = engine->rootContext()->contextProperty(QStringLiteral("uiBackend")).value<QObject*>();
  if (backend) backend->setProperty("pIsShortcutsEnabled", enabled);
}

// Switches off at every hold, not just the first, so a backend that was set after an earlier hold
// is reached too.
void uiTakeShortcutHold() {
  ++g_shortcutHolds;
  uiSetShortcutsEnabled(false);
}

void uiGiveShortcutHold() {
  --g_shortcutHolds;
  // With two holders the first release takes the count from 2 to 1 and shortcuts stay off; the
  // second reaches 0 and turns them on.
  if (g_shortcutHolds == 0) uiSetShortcutsEnabled(true);
}

}  // namespace

// Like the other setters here, this one emits even when the value is unchanged.
void UiDialogButtonModel::setSize(QObject* value) {
  size_ = value;
  emit sizeChanged();
}
void UiDialogButtonModel::setColor(QObject* value) {
  color_ = value;
  emit colorChanged();
}
void UiDialogButtonModel::setText(const QString& value) {
  text_ = value;
  emit textChanged();
}
void UiDialogButtonModel::setWidth(int value) {
  width_ = value;
  emit widthChanged();
}

// QML edits buttons_ through these functions, which get the list object back from l->object. Every
// one that changes the list must emit buttonsChanged itself. Removing or replacing an entry does
// not delete the button.
QQmlListProperty<UiDialogButtonModel> UiDialogButtonModelList::buttons() {
  using List = QQmlListProperty<UiDialogButtonModel>;
  return List(
      this, nullptr,
      [](List* l, UiDialogButtonModel* b) {
        auto* s = static_cast<UiDialogButtonModelList*>(l->object);
        s->buttons_.push_back(b);
        emit s->buttonsChanged();
      },
      [](List* l) { return static_cast<int>(static_cast<UiDialogButtonModelList*>(l->object)->buttons_.size()); },
      [](List* l, int i) { return static_cast<UiDialogButtonModelList*>(l->object)->buttons_.at(static_cast<size_t>(i)); },
      [](List* l) {
        auto* s = static_cast<UiDialogButtonModelList*>(l->object);
        s->buttons_.clear();
        emit s->buttonsChanged();
      },
      [](List* l, int i, UiDialogButtonModel* b) {
        auto* s = static_cast<UiDialogButtonModelList*>(l->object);
        s->buttons_.at(static_cast<size_t>(i)) = b;
        emit s->buttonsChanged();
      },
      [](List* l) {
        auto* s = static_cast<UiDialogButtonModelList*>(l->object);
        if (!s->buttons_.empty()) s->buttons_.pop_back();
        emit s->buttonsChanged();
      });
}

UiDialogWindow::UiDialogWindow(QWindow* parent) : QQuickWindow(parent) {
  // A window QML makes has no parent window: its first list then belongs to the window itself, so a
  // list replaced through pButtonsList is not left behind.
  buttonsList_ = new UiDialogButtonModelList(parent ? static_cast<QObject*>(parent) : this);
  // Runs on hiding as well as on showing, since the flag is ignored; the transient parent may have
  // been set or moved to another screen after construction.
  connect(this, &QWindow::visibleChanged, this, [this](bool) { followTransientParent(); });
}

UiDialogWindow::~UiDialogWindow() { releaseShortcuts(); }

void UiDialogWindow::followTransientParent() {
  QWindow* parent = transientParent();
  if (parent && parent->screen() && parent->screen() != screen()) setScreen(parent->screen());
}

#define UI_DIALOG_SETTER(Name, Type, member, signal) \
  void UiDialogWindow::Name(Type value) {            \
    member = value;                                  \
    emit signal();                                   \
  }
UI_DIALOG_SETTER(setDialogType, int, dialogType_, dialogTypeChanged)
UI_DIALOG_SETTER(setButtonsList, UiDialogButtonModelList*, buttonsList_, buttonsListChanged)
UI_DIALOG_SETTER(setSubtitle, const QString&, subtitle_, subtitleChanged)
UI_DIALOG_SETTER(setDescription, const QString&, description_, descriptionChanged)
UI_DIALOG_SETTER(setNotice, const QString&, notice_, noticeChanged)
UI_DIALOG_SETTER(setDialogImageSource, const QString&, dialogImageSource_, dialogImageSourceChanged)
UI_DIALOG_SETTER(setDialogImageExtn, const QString&, dialogImageExtn_, dialogImageExtnChanged)
UI_DIALOG_SETTER(setDialogHeaderImageSource, const QString&, dialogHeaderImageSource_, dialogHeaderImageSourceChanged)
UI_DIALOG_SETTER(setCheckBoxText, const QString&, checkBoxText_, checkBoxTextChanged)
UI_DIALOG_SETTER(setCheckBoxState, bool, checkBoxState_, checkBoxStateChanged)
UI_DIALOG_SETTER(setHyperlink, const QString&, hyperlink_, hyperlinkChanged)
UI_DIALOG_SETTER(setCloseBtnVisible, bool, closeBtnVisible_, closeBtnVisibleChanged)
#undef UI_DIALOG_SETTER

int UiDialogWindow::ownership() const {
  // 1 when the JavaScript engine may collect the window, 0 when C++ code must delete it, as for
  // windows from uiCreateMessageDialog.
  return QQmlEngine::objectOwnership(const_cast<UiDialogWindow*>(this)) == QQmlEngine::JavaScriptOwnership ? 1 : 0;
}

void UiDialogWindow::holdShortcuts() {
  if (holdsShortcuts_) return;
  // The flag is set before the switch is written, so a handler of that write that calls back in
  // does not count this window twice.
  holdsShortcuts_ = true;
  uiTakeShortcutHold();
}

// The result tells whether no hold is left in the whole process, not whether this window had one:
// while another dialog still holds, it is false.
bool UiDialogWindow::releaseShortcuts() {
  if (holdsShortcuts_) {
    holdsShortcuts_ = false;
    uiGiveShortcutHold();
  }
  return g_shortcutHolds == 0;
}

int UiDialogWindow::shortcutHolds() { return g_shortcutHolds; }

bool UiDialogWindow::event(QEvent* event) {
  // Emitted before the base class handles the event, so a directly connected slot must not delete
  // the window: the next line still uses it.
  if (event->type() == QEvent::Close) emit closed();
  return QQuickWindow::event(event);
}

UiDialogWindow* uiCreateMessageDialog(uint32_t type, const std::string& title, const std::string& subtitle,
                                      const std::string& imageSource, const std::string& description,
                                      const std::string& hyperlink, QQuickWindow* parent,
                                      const std::string& checkBoxText) {
  // The dialog's component (the framework's controls) is compiled at the first message dialog, not by
  // uiInit: a start-up that shows none does not wait for it.
  UiContext* ctx = uiCtx();
  if (!ctx->engine) return nullptr;
  // Compiled once and kept in the context; later dialogs reuse it.
  if (!ctx->messageDialogComponent)
    ctx->messageDialogComponent = new QQmlComponent(ctx->engine, QUrl(QStringLiteral("qrc:/UiMessageDialog.qml")));
  QQmlComponent* component = ctx->messageDialogComponent;
  QVariantMap props;
  props.insert(QStringLiteral("pDialogType"), static_cast<int>(type));
  props.insert(QStringLiteral("title"), QString::fromStdString(title));
  props.insert(QStringLiteral("pSubtitle"), QString::fromStdString(subtitle));
  props.insert(QStringLiteral("pDescription"), QString::fromStdString(description));
  props.insert(QStringLiteral("pDialogImageSource"), QString::fromStdString(imageSource));
  props.insert(QStringLiteral("pHyperlink"), QString::fromStdString(hyperlink));
  props.insert(QStringLiteral("transientParent"), QVariant::fromValue(static_cast<QWindow*>(parent)));
  props.insert(QStringLiteral("pCheckBoxText"), QString::fromStdString(checkBoxText));
  // Initial properties are in place before the QML object completes, so its bindings and
  // completion handlers see the real texts.
  QObject* object = component->createWithInitialProperties(props);
  auto* window = qobject_cast<UiDialogWindow*>(object);
  // Covers both a failed creation, where object is null and the delete does nothing, and a root
  // object of another type, which is deleted here.
  if (!window) {
    XLOG_E("%s: no dialog window: %s", __func__, component->errorString().toUtf8().constData());
    delete object;
    return nullptr;
  }
  // Keeps the garbage collector from deleting the dialog while C++ holds the pointer. The
  // transient parent does not own it either, so deleting it is up to the caller.
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  return window;
}

UiShortcutHold::~UiShortcutHold() {
  // Gives the hold back directly rather than through setHeld, so heldChanged is not emitted from
  // an object being destroyed.
  if (held_) uiGiveShortcutHold();
}

void UiShortcutHold::setHeld(bool held) {
  // Setting the same value twice must not touch the shared count, or one release would no longer
  // undo it.
  if (held_ == held) return;
  held_ = held;
  if (held)
    uiTakeShortcutHold();
  else
    uiGiveShortcutHold();
  emit heldChanged();
}
