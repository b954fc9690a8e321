// Typed text and input-method compositions for the guest's focused text field, dropped files, and the
// main window's focus and the machine's power notifications. While the guest reports a focused text
// field, characters and compositions on the render window travel as text commands
// ("s_<text>_e dl=<0|1> en=<0|1> cp=<0|1>") through the macro layer instead of key presses.
#include "plr/windows/plr_text_input.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QWindow>

#include <atomic>
#include <cmath>
#include <mutex>

#include "gcall/gcall.h"
#include "imap/imap.h"
#include "mns/mns.h"
#include "plr/plr.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/windows/plr_input_window.h"
#include "plr/windows/plr_window_state.h"
#include "ui/ui_xcb.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Room for the text in one text message: the message's 125 bytes less the command's frame.
constexpr size_t kFrameBytes = sizeof("s__e dl=0 en=0 cp=0") - 1;
constexpr size_t kMaxTextBytes = 125 - kFrameBytes;

struct TextInputState {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;  // tests; mnsOnImeEvent otherwise
  double candidatePosX = 0.0;
  double candidatePosY = 0.0;
  std::atomic<bool> dropsAccepted{false};
};

TextInputState& st() {
  static TextInputState* s = new TextInputState;
  return *s;
}

void sendCommand(const std::string& command) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(st().mutex);
    sink = st().sink;
  }
  if (sink) sink(command);
  else mnsOnImeEvent(command);
}

std::string command(const std::string& text, int dl, int en, bool cp) {
  return fmt::format("s_{}_e dl={} en={} cp={:d}", text, dl, en, cp);
}

// Sends a text as one or more commands, each cut after a whole character (never inside a UTF-16
// surrogate pair or a UTF-8 sequence), so that the guest receives every character intact.
void sendText(const QString& text, bool cp) {
  if (text.isEmpty()) {
    sendCommand(command("", 0, 0, cp));
    return;
  }
  std::string piece;
  for (int i = 0; i < text.size();) {
    const int units = (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
    const std::string character = text.mid(i, units).toUtf8().toStdString();
    i += units;
    if (piece.size() + character.size() > kMaxTextBytes) {
      sendCommand(command(piece, 0, 0, cp));
      piece.clear();
    }
    piece += character;
  }
  sendCommand(command(piece, 0, 0, cp));
}

bool ctrlAlone(Qt::KeyboardModifiers modifiers) {
  return (modifiers & Qt::ControlModifier) && !(modifiers & Qt::AltModifier);
}

bool textInputActive() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->textEditMode;
}

QPoint candidatePoint(const QWindow* window) {
  std::lock_guard<std::mutex> lock(st().mutex);
  return QPoint(static_cast<int>(window->width() * st().candidatePosX),
                static_cast<int>(window->height() * st().candidatePosY));
}

void startComposition(QWindow* window) {
  plrCtx()->imeComposing = true;
  if (!textInputActive()) return;
  if (QGuiApplication::focusWindow() == window) QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
  sendCommand(command("", 0, 0, true));
}

// Watches the main window: when it gets the keyboard focus the render window takes it over, and every
// touch point still down is released. A main window that got the focus before this watch began, or
// before the render window showed, hands it over as soon as the render window can take it. The window
// system moves the focus a moment later, or keeps it on the main window: keys typed on the main window
// meanwhile reach the guest's text field as they would from the render window (the main window has no
// text fields of its own). A press on the main window's own items (the side bar, the top bar) is what
// brings it the focus while the render window holds it: the hand-over then waits for the release, since
// Qt Quick drops a window's mouse grab when the focus leaves it, and the click would be lost. A window
// manager that focuses a window on a click does so before it lets the press through, so the focus
// comes before the press among the events: the button is then asked of the X server.
class MainWindowFocus : public QObject {
 public:
  MainWindowFocus(QWindow* main, QWindow* render) : QObject(render), main_(main), render_(render) {
    main->installEventFilter(this);
    render->installEventFilter(this);
    // The input method talks to the main window's focus object (its focused item) while the window
    // system keeps the focus there; its compositions must not be lost meanwhile.
    connect(main, &QWindow::focusObjectChanged, this, &MainWindowFocus::watchFocusObject);
    watchFocusObject(main->focusObject());
    if (QGuiApplication::focusWindow() == main) handOver();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == render_) {
      if (event->type() == QEvent::Show && QGuiApplication::focusWindow() == main_) handOver();
      // A click on the game picture that brought the main window the focus ends there.
      if (event->type() == QEvent::MouseButtonRelease) handOverOnRelease(static_cast<QMouseEvent*>(event));
      return false;
    }
    if (watched == focusObject_ && !takesTextItself(watched)) {
      // Answered and handled as on the render window; nothing is consumed while the guest takes no text.
      if (event->type() == QEvent::InputMethodQuery)
        return plrTextOnInputMethodQuery(render_, static_cast<QInputMethodQueryEvent*>(event));
      if (event->type() == QEvent::InputMethod)
        return plrTextOnInputMethod(render_, static_cast<QInputMethodEvent*>(event));
    }
    if (watched != main_) return false;
    switch (event->type()) {
      case QEvent::FocusIn:
        imapClearTouchEvents();
        handOverAtRelease_ = QGuiApplication::mouseButtons() != Qt::NoButton || plrPointerButtonDownOnServer();
        if (!handOverAtRelease_) handOver();
        return false;
      case QEvent::FocusOut:
        handOverAtRelease_ = false;
        return false;
      case QEvent::MouseButtonRelease:
        // Asked before the release reaches the items: a window their click opens asks for the focus
        // after this and keeps it.
        handOverOnRelease(static_cast<QMouseEvent*>(event));
        return false;
      case QEvent::KeyPress:
        if (!plrTextOnKeyPress(render_, static_cast<QKeyEvent*>(event))) return false;
        event->accept();
        return true;
      default: return false;
    }
  }

 private:
  void watchFocusObject(QObject* object) {
    if (focusObject_ && focusObject_ != main_) focusObject_->removeEventFilter(this);
    focusObject_ = object;
    if (object && object != main_) object->installEventFilter(this);
  }
  void handOverOnRelease(const QMouseEvent* release) {
    if (!handOverAtRelease_ || release->buttons() != Qt::NoButton) return;
    handOverAtRelease_ = false;
    if (QGuiApplication::focusWindow() == main_) handOver();
  }
  // Only between two windows on the screen: the X server refuses the focus to a window that is not
  // (the main window hides as the player stops, and the focus it got back from a closed prompt would
  // be handed to a render window no longer shown).
  // Only while the main window still has it on the server: the window manager may have given the focus
  // to another window since (the window a closed one came from, activated after the main window had the
  // focus for a moment), and a hand-over after that would take it back.
  void handOver() {
    if (main_->isVisible() && render_->isVisible()) uiXcbPassFocus(main_, render_);
  }
  // A text field of the main window's own keeps its compositions.
  static bool takesTextItself(QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    return item && (item->flags() & QQuickItem::ItemAcceptsInputMethod);
  }

  QWindow* main_;
  QWindow* render_;
  QPointer<QObject> focusObject_;
  bool handOverAtRelease_ = false;
};

// Resume and power-source changes from the system's D-Bus services.
class PowerWatcher : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 public slots:
  void prepareForSleep(bool start) {
    if (!start) gcallSynchronizeTimeRpc();
  }
  void powerChanged() { plrOnPowerStatusChange(); }
};

}  // namespace

void plrSetImeSinkForTest(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(st().mutex);
  st().sink = std::move(sink);
}

bool plrTextOnKeyPress(QWindow* window, QKeyEvent* event) {
  (void)window;
  plrUsageStatsOnUserInput();
  if (!textInputActive() || plrCtx()->imeComposing) return false;
  if (ctrlAlone(event->modifiers())) return false;
  switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Escape:
      return false;
    case Qt::Key_Backspace:
      sendCommand(command("", 1, 0, false));
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      sendCommand(command("", 0, 1, false));
      return true;
    default:
      break;
  }
  const QString text = event->text();
  if (text.isEmpty()) return false;
  for (const QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;  // control characters are keys, not text
  sendText(text, false);
  return true;
}

bool plrTextOnInputMethod(QWindow* window, QInputMethodEvent* event) {
  PlrContext* ctx = plrCtx();
  const QString preedit = event->preeditString();
  const QString commit = event->commitString();
  if (!textInputActive()) {
    // The composition state is kept even without a text field, as the system keeps it.
    if (!preedit.isEmpty()) ctx->imeComposing = true;
    else if (!commit.isEmpty() || ctx->imeComposing) ctx->imeComposing = false;
    return false;
  }
  if (!preedit.isEmpty() && !ctx->imeComposing) startComposition(window);
  if (!commit.isEmpty()) sendText(commit, false);
  if (!preedit.isEmpty()) {
    sendText(preedit, true);
  } else if (ctx->imeComposing) {
    ctx->imeComposing = false;
    sendCommand(command("", 0, 0, false));
  }
  event->accept();
  return true;
}

bool plrTextOnInputMethodQuery(QWindow* window, QInputMethodQueryEvent* event) {
  const Qt::InputMethodQueries queries = event->queries();
  if (queries & Qt::ImEnabled) event->setValue(Qt::ImEnabled, textInputActive());
  if (queries & Qt::ImHints) event->setValue(Qt::ImHints, int(Qt::ImhNoPredictiveText));
  if (queries & (Qt::ImCursorRectangle | Qt::ImAnchorRectangle)) {
    const QRect rect(candidatePoint(window), QSize(1, 1));
    event->setValue(Qt::ImCursorRectangle, rect);
    event->setValue(Qt::ImAnchorRectangle, rect);
  }
  event->accept();
  return true;
}

void plrImeMoveCandidateWindow(QWindow* window, int x, int y) {
  PlrContext* ctx = plrCtx();
  if (!ctx->imeComposing || !window) return;
  const int w = window->width();
  const int h = window->height();
  if (x >= 0 && y >= 0 && w > 0 && h > 0) {
    int gw = ctx->fbWidth;
    int gh = ctx->fbHeight;
    if (gw <= 0 || gh <= 0) return;
    if (std::fabs(static_cast<double>(ctx->aspectRatio) - static_cast<double>(gw) / gh) > 0.1) std::swap(gw, gh);
    const int px = static_cast<int>(static_cast<int32_t>((x + 40) * w) / gw);
    const int py = static_cast<int>(static_cast<int32_t>(y * h) / gh);
    std::lock_guard<std::mutex> lock(st().mutex);
    st().candidatePosX = static_cast<double>(px) / w;
    st().candidatePosY = static_cast<double>(py) / h;
  }
  if (QGuiApplication::focusWindow() == window) QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
}

void plrImeSetCandidateFractions(double x, double y) {
  std::lock_guard<std::mutex> lock(st().mutex);
  st().candidatePosX = x;
  st().candidatePosY = y;
}

QPoint plrImeCandidatePoint(const QWindow* window) { return candidatePoint(window); }

void plrImeAssociateContext(bool active) {
  // Asks the platform's input method again whether the focused window takes text now.
  if (QGuiApplication::instance()) QGuiApplication::inputMethod()->update(Qt::ImEnabled | Qt::ImHints);
  if (!active) {
    QGuiApplication::inputMethod()->reset();
    plrCtx()->imeComposing = false;
  }
}

void plrSetDropsAccepted(bool accepted) { st().dropsAccepted = accepted; }

bool plrTextOnDragEvent(QWindow* window, QEvent* event) {
  (void)window;
  auto* drag = static_cast<QDropEvent*>(event);
  const bool files = st().dropsAccepted && drag->mimeData() && drag->mimeData()->hasUrls();
  if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
    if (files) drag->acceptProposedAction();
    else drag->ignore();
    return true;
  }
  if (event->type() != QEvent::Drop) return false;
  if (!files) {
    drag->ignore();
    return true;
  }
  plrUsageStatsOnUserInput();
  std::vector<std::string> paths;
  for (const QUrl& url : drag->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  drag->acceptProposedAction();
  if (!paths.empty()) plrGetDropFiles(std::move(paths));
  return true;
}

bool plrTextInputOnEvent(QWindow* window, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: return plrTextOnKeyPress(window, static_cast<QKeyEvent*>(event));
    case QEvent::InputMethod: return plrTextOnInputMethod(window, static_cast<QInputMethodEvent*>(event));
    case QEvent::InputMethodQuery: return plrTextOnInputMethodQuery(window, static_cast<QInputMethodQueryEvent*>(event));
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: return plrTextOnDragEvent(window, event);
    default: return false;
  }
}

void plrTextInputAttach(QWindow* mainWindow, QWindow* renderWindow) {
  plrSetInputWindowEventHandler(plrTextInputOnEvent);
  if (!renderWindow) return;
  // Drops end with the render window.
  QObject::connect(renderWindow, &QObject::destroyed, [] { plrSetDropsAccepted(false); });
  if (mainWindow && mainWindow != renderWindow) new MainWindowFocus(mainWindow, renderWindow);
}

void plrOnPowerStatusChange() {
  plrInputServices().plrCheckChargerWarning();
}

void plrWatchPowerEvents() {
  static PowerWatcher* watcher = nullptr;
  if (watcher) return;
  watcher = new PowerWatcher(QCoreApplication::instance());
  QDBusConnection system = QDBusConnection::systemBus();
  if (!system.isConnected()) {
    XLOG_I("Power notifications: no system bus, resume and power changes are not followed");
    return;
  }
  system.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                 "PrepareForSleep", watcher, SLOT(prepareForSleep(bool)));
  system.connect("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties",
                 "PropertiesChanged", watcher, SLOT(powerChanged()));
}

#include "plr_text_input.moc"
