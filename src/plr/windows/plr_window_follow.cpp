// The player's other windows follow its main window: the settings window, the macro manager and its
// windows, the key-mapping editor and its pop-ups, the key overlay, the message dialogs and the toasts
// go away while the main window is hidden or minimized and come back with it, above it, and the focus
// goes back to the window that had it; those that take no focus are raised above it whenever it shows
// or is activated, except the key overlay, whose chips belong to the game's picture: it lies directly
// above the main window, below the player's other windows. A window belongs to the player when its
// chain of transient parents reaches the main window. A window first shown while the player is away
// goes away at once and comes back with the others. A window that destroys itself when it is hidden
// (the screen translation, the notification bar) names the main window's function that opens it again
// (kUiReopenCall: the function's name and its arguments): it is closed its usual way and opened again
// when the player comes back.
//
// Each window is transient for the window that opened it (the main window, the editor, the manager,
// Settings) and stays above it: the window manager is not told of a modal window's modality, since it
// would stack the modal window above its own non-modal transients (the editor above its control's
// settings); the program keeps the modality itself and gives the focus that lands on a window a modal
// one blocks to that modal window, on the server (Qt would ask the window manager to activate the modal
// window whenever a window it blocks gets or loses the focus, also when the player is minimized). A
// window the player shows while another program has the focus (it opens by itself: the manager at the
// end of a scheduled playback) shows without the focus and without coming over that program.
//
// The focus goes from one of the player's windows to another on the server itself, not by asking the
// window manager to activate the window: an activation reaches it whenever the program gets to send it
// (Qt sends one asked for a window not mapped yet once the map is done), possibly after the user
// minimized the player meanwhile, and the window manager answers it by bringing the whole player back.
// A minimize is known by the main window's unmap as well as by its state: Qt reads the state when it
// handles the change, by which time a quick restore has undone it.
//
// The window manager alone does not keep them: a window that stays mapped while its transient parent
// is unmapped is no longer that parent's child for the window manager once the parent is mapped
// again, so it neither stays above it nor goes with it when it is minimized; and one mapped before the
// window manager has taken the parent (Qt tells of a show before it maps the window) is not its
// child either, and is left below it when the parent is mapped and activated.
//
// Each window declares its own type where it is written (a window that belongs to another is a
// dialog, a tool window or a pop-up, which Qt names to the window manager as its transient).
#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QJSValue>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>
#include <private/qguiapplication_p.h>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kmm/kmm.h"
#include "plr/plr.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "ui/ui_xcb.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// How many transient parents lie between the window and the main window; 0 when it is not the
// player's.
int depthUnder(const QWindow* window, const QWindow* main) {
  int depth = 1;
  for (const QWindow* p = window->transientParent(); p; p = p->transientParent(), ++depth)
    if (p == main) return depth;
  return 0;
}

// How many modal windows the window's chain holds, itself included.
int modalsInChain(const QWindow* window, const QWindow* main) {
  int modals = 0;
  for (const QWindow* w = window; w && w != main; w = w->transientParent()) modals += w->modality() != Qt::NonModal;
  return modals;
}

// The window's name for the log: its object name, else its title, else its class (a dialog Qt makes
// itself has neither of the first two).
QString nameOf(const QWindow* window) {
  if (!window->objectName().isEmpty()) return window->objectName();
  if (!window->title().isEmpty()) return QStringLiteral("\"%1\"").arg(window->title());
  return QString::fromLatin1(window->metaObject()->className());
}

// A window that decides its own visibility from the main window's (the key overlay) is only restacked.
bool showsOnItsOwn(const QWindow* window) { return window->property(kUiShowsOnItsOwn).toBool(); }

// The main window's function (and its arguments) that opens a window which destroys itself when
// hidden; empty for other windows.
QVariantList reopenCallOf(const QWindow* window) {
  const QVariant call = window->property(kUiReopenCall);
  if (call.userType() == qMetaTypeId<QJSValue>()) return call.value<QJSValue>().toVariant().toList();
  return call.toList();
}

// The player's top-level windows other than the main window, parents before their children and a
// modal window after every window it blocks (it stays above them): ordered by the number of modal
// windows in their chains, then by depth. Pop-ups and tooltips close by themselves and are left out.
std::vector<QWindow*> playerWindows(const QWindow* main) {
  struct Entry {
    QWindow* window;
    int modals;
    int depth;
  };
  std::vector<Entry> entries;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w == main || w->type() == Qt::Popup || w->type() == Qt::ToolTip) continue;
    if (const int depth = depthUnder(w, main)) entries.push_back({w, modalsInChain(w, main), depth});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modals != b.modals ? a.modals < b.modals : a.depth < b.depth;
  });
  std::vector<QWindow*> out;
  for (const Entry& e : entries) out.push_back(e.window);
  return out;
}

// The top-level window that holds the focus window (its native children count as it); null when no
// window of the program has the focus.
QWindow* focusedTopLevel() {
  QWindow* focus = QGuiApplication::focusWindow();
  while (focus && focus->parent()) focus = focus->parent();
  return focus;
}

bool isAway(const QWindow* main) { return !main->isVisible() || (main->windowStates() & Qt::WindowMinimized); }

// The follower's one state, and one handler for each event it follows.
class PlrWindowFollower : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit PlrWindowFollower(QQuickWindow* main) : QObject(main), main_(main) {
    // A window shown before the main window's first show (a start while hidden) waits for it.
    phase_ = isAway(main) ? Phase::Away : Phase::Shown;
    mainMapped_ = main->isExposed();
    focusWait_.setSingleShot(true);
    focusWait_.setInterval(1000);
    connect(&focusWait_, &QTimer::timeout, this, &PlrWindowFollower::onFocusWaitOver);
    // Qt tells of a show before it maps the window: the others come back after the main window is
    // mapped, so that the window manager has taken it by then and takes them as its transients.
    connect(main, &QWindow::visibleChanged, this, [this](bool visible) {
      if (visible) QTimer::singleShot(0, this, [this] { onMainShown(); });
      else onMainGone();
    });
    connect(main, &QWindow::windowStateChanged, this, [this](Qt::WindowState) { onMainStateChanged(); });
    // Moved or resized (the window manager's move or a drag of its edge, full screen and back): the
    // key-mapping editor laid over it follows, once the moves have paused, and the key overlay goes back
    // directly above it (the window manager restacks the main window's windows when it changes its
    // layer for full screen, and may put the overlay above the others).
    relayout_.setSingleShot(true);
    relayout_.setInterval(150);
    connect(&relayout_, &QTimer::timeout, this, [this] {
      kmmRelayoutEditor();
      stackOverlayOnMain();
    });
    for (auto changed : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
      connect(main, changed, &relayout_, [this] {
        if (main_ && main_->isVisible()) relayout_.start();
      });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &PlrWindowFollower::onFocusChanged);
    qApp->installEventFilter(this);
    focusLeft_.setSingleShot(true);
    focusLeft_.setInterval(100);
    connect(&focusLeft_, &QTimer::timeout, this, [] {
      if (QGuiApplication::focusWindow() && !uiXcbFocusIsOwn()) QWindowSystemInterface::handleWindowActivated(nullptr);
    });
    if (plrIsXcb()) qApp->installNativeEventFilter(this);
    guardCheck_.setSingleShot(true);
    guardCheck_.setInterval(150);
    connect(&guardCheck_, &QTimer::timeout, this, &PlrWindowFollower::onGuardCheck);
    restackOverlay_.setSingleShot(true);
    restackOverlay_.setInterval(200);
    connect(&restackOverlay_, &QTimer::timeout, this, [this] { stackOverlayOnMain(); });
    restackInstances_.setInterval(50);
    connect(&restackInstances_, &QTimer::timeout, this, &PlrWindowFollower::onRestackInstancesWait);
  }
  ~PlrWindowFollower() override { qApp->removeNativeEventFilter(this); }

  // The focus coming to or leaving a window a modal one blocks, or the window manager asking it to take
  // the focus: the focus goes on to the modal window on the server, and Qt does not see the event (it
  // would ask the window manager to activate the modal window, which it may do after the user minimized
  // the player). A focus that left the player (to another program, or the player was minimized) is told
  // to Qt once no window of the player has it.
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    uintptr_t id = 0;
    bool in = false;
    uint32_t time = 0;
    if (type != "xcb_generic_event_t" || !main_) return false;
    const bool take = uiXcbTakeFocusMessage(message, &id, &time);
    if (!take && !uiXcbFocusEvent(message, &id, &in)) return false;
    QWindow* window = nullptr;
    for (QWindow* w : QGuiApplication::allWindows())
      if (w->handle() && w->winId() == id) window = w;
    while (window && window->parent()) window = window->parent();
    QWindow* modal = QGuiApplication::modalWindow();
    if (!window || !modal || modal == window || !modal->isVisible() || !uiWindowIsBlocked(window)) return false;
    // Not mapped yet, the modal window gets the focus once it is.
    if (take && !uiXcbTakeFocus(modal, time) && uiXcbTakeFocus(window, time)) in = true;
    if (in)
      giveFocus(focusPast(modal));
    else
      focusLeft_.start();
    return true;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress) {
      userInput_.start();
      return false;
    }
    if ((type != QEvent::Show && type != QEvent::Expose && type != QEvent::Close && type != QEvent::Hide) ||
        !object->isWindowType())
      return false;
    auto* window = static_cast<QWindow*>(object);
    if (!main_) return false;
    if (window == main_) {
      if (type == QEvent::Expose) onMainExposed();
      return false;
    }
    if (!depthUnder(window, main_)) return false;
    if (type == QEvent::Show) return onWindowShown(window);
    if (type == QEvent::Expose) onWindowExposed(window);
    else if (type == QEvent::Close) onWindowClosed(window);
    if (type == QEvent::Close || type == QEvent::Hide) onWindowLeaving(window);
    return false;
  }

 private:
  enum class Phase {
    Shown,            // the main window is on the screen with the others
    Away,             // hidden or minimized: the others are away
    WaitingForFocus,  // shown again: the others come back once it has the focus (or after a second)
  };

  // ---- Events of the main window

  void onMainGone() { putAway("hidden"); }

  // Mapped or unmapped by the window manager. Unmapped while shown and not minimized in Qt's view: it
  // was minimized (or its desktop left) and the state Qt read came after a restore.
  void onMainExposed() {
    if (main_->isExposed()) {
      mainMapped_ = true;
      if (std::exchange(activateOnMap_, false)) activateUnlessTheUserMovedOn();
      if (phase_ == Phase::Away) onMainShown();
      return;
    }
    if (!std::exchange(mainMapped_, false) || !main_->isVisible() || phase_ == Phase::Away) return;
    markMinimized();
    putAway("unmapped by the window manager");
  }

  void onMainShown() {
    // The others come back once the window manager has mapped it again.
    if (!main_ || isAway(main_) || phase_ != Phase::Away || (plrIsXcb() && !main_->isExposed())) return;
    // What was kept for the show is done now: a window it opens comes back with the others, above them.
    if (std::exchange(markedMinimized_, false)) plrSetMinimized(false);
    if (restackOnBack_) {
      restackedBack_ = 0;
      restackSince_.start();
      restackInstances_.start();
    }
    if (std::exchange(backWithoutFocus_, false)) {
      // Another instance had the focus at the boss key: its windows come back, none takes the focus,
      // and that instance stacks them.
      main_->setProperty("_q_showWithoutActivating", QVariant());
      quietlyBack_ = true;
      bringBack();
      return;
    }
    if (main_->isActive() || (away_.empty() && reopen_.empty())) {
      bringBack();
      afterBack();
      return;
    }
    phase_ = Phase::WaitingForFocus;
    focusWait_.start();
  }

  void onMainStateChanged() {
    if (!main_) return;
    // Full screen and back changes nothing for the others.
    if (isAway(main_)) {
      if (main_->windowStates() & Qt::WindowMinimized) markMinimized();
      putAway("minimized");
    }
    else if (phase_ == Phase::Away) onMainShown();
  }

  // What the guest or a peer asks of the window from now on waits for the show: the window's own page
  // hears of the minimize only in its turn (and not at all of a minimize undone before Qt read the
  // state), and a request may come in before. The follower ends the mark when the main window is back.
  void markMinimized() {
    if (std::exchange(markedMinimized_, true)) return;
    plrSetMinimized(true);
  }

 public:
  // The main window was just shown and is to be activated: see plrActivateShownMainWindow.
  void activateShown() {
    if (!main_) return;
    if (backWithoutFocus_) {
      activateOnMap_ = false;
      XLOG_I("%s: another instance had the focus at the boss key: this one comes back without it",
             "plrFollowMainWindow");
      return;
    }
    if (!plrIsXcb() || main_->isExposed()) {
      activateOnMap_ = false;
      main_->requestActivate();
      return;
    }
    activeAtShow_ = uiXcbActiveWindow();
    activateOnMap_ = true;
  }

 private:
  // Mapped after a show: activated unless another window became active since the show (the user
  // chose another program meanwhile; the window manager's own activation of the player is no such
  // choice).
  void activateUnlessTheUserMovedOn() {
    const uintptr_t active = uiXcbActiveWindow();
    if (active && active != activeAtShow_ && !uiXcbIsOwnWindow(active)) {
      XLOG_I("%s: another program was activated since the player was shown: the player stays behind it",
             "plrFollowMainWindow");
      return;
    }
    main_->requestActivate();
  }

 public:
  // The main window goes to or from full screen at the user's key: a window manager gives the focus to
  // a window it makes full screen (openbox does), and the player's window that has the focus now (the
  // key was pressed in the macro manager) gets it back, once, within a while.
  void keepFocusThroughFullScreen() {
    QWindow* top = focusedTopLevel();
    if (!main_ || !top || top == main_ || !depthUnder(top, main_)) return;
    keepFocus_ = top;
    keepFocusSince_.start();
  }

  // The boss key is about to hide the player: the windows as they lay at its press.
  void hideForBossKey(const UiXcbAppStacking& atPress) {
    atBossKey_ = atPress;
    bossKeyHide_ = true;
  }

 private:
  static constexpr qint64 kKeepFocusMs = 2000;

  // The main window did not get the focus within a second. When another window of the player took it
  // (a modal one), or no window has it, the others come back and the player is raised. When another
  // program took it, nothing comes over that program: the others come back once the user activates
  // the player.
  void onFocusWaitOver() {
    if (!main_ || phase_ != Phase::WaitingForFocus || isAway(main_)) return;
    if (!focusedTopLevel() && anotherProgramIsActive()) {
      XLOG_I("%s: another program has the focus: the player's windows come back when the player is activated",
             "plrFollowMainWindow");
      return;
    }
    bringBack();
    raiseOnFocus_ = false;
    main_->raise();
    if (!focusedTopLevel() && !restoreTo_ && main_->isExposed()) main_->requestActivate();
    restoreFocus();
  }

  // The focus left the opener it was handed back to, shortly after: a window manager's own choice of
  // a window for the focus of the one that closed (openbox gives it to another of the player's windows,
  // the macro manager, a moment after the editor closed) is undone.
  static constexpr qint64 kGuardFocusMs = 2000;
  void onGuardCheck() {
    QPointer<QWindow> back = std::exchange(guardFocus_, nullptr);
    if (!back || !back->isVisible() || focusedTopLevel() == back || !playerHasFocus()) return;
    // The user clicked or typed since the focus was handed back, or the focus went to a window shown
    // since: the move stands.
    if (userInput_.isValid() && userInput_.elapsed() < guardSince_.elapsed()) return;
    if (shown_.isValid() && shown_.elapsed() < guardSince_.elapsed()) return;
    XLOG_I("%s: the window manager moved the focus from %s: it goes back", "plrFollowMainWindow",
           qPrintable(nameOf(back)));
    giveFocus(back);
  }

  // Qt may still count the program active after the focus left it from a window that closed (the server
  // moved the focus, and no window of the program was told that it left): the windows' own check of
  // the program's state would then activate a window they show, and Qt would set the focus on it as
  // soon as it is mapped, over the program the user is in.
  static void forgetStaleActivation() {
    if (QGuiApplication::applicationState() != Qt::ApplicationActive || !plrIsXcb() || uiXcbFocusIsOwn()) return;
    XLOG_I("%s: the focus is in another program: the player is not active", "plrFollowMainWindow");
    if (QGuiApplication::focusWindow())
      QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(nullptr);
    else
      QGuiApplicationPrivate::setApplicationState(Qt::ApplicationInactive);
  }

  // One of the player's windows has the focus: the player is in use.
  bool playerHasFocus() const {
    QWindow* top = focusedTopLevel();
    return main_ && top && (top == main_ || depthUnder(top, main_));
  }

  // The window manager names another program's window as the active one (not one of the player's,
  // also one just closed).
  static bool anotherProgramIsActive() {
    const uintptr_t active = uiXcbActiveWindow();
    return active && !uiXcbIsOwnWindow(active);
  }

  // A click on the main window raises it, and so does its activation after a show (then the focus may
  // go to a modal window of the player instead): the windows that take no focus go above it again.
  void onFocusChanged(QWindow* focus) {
    if (main_ && !focus) undoRaiseTheUserOvertook();
    if (!main_ || !focus) return;
    QWindow* top = focusedTopLevel();
    if (playerHasFocus()) quietlyBack_ = false;
    if (playerHasFocus() && phase_ == Phase::Shown) {
      // The window manager gave the focus to a window a modal one blocks (a click on it): it goes on to
      // the modal window, as it would if the window manager knew of the modality.
      QWindow* modal = QGuiApplication::modalWindow();
      if (modal && modal != top && modal->isVisible() && uiWindowIsBlocked(top)) {
        giveFocus(focusPast(modal));
        return;
      }
      if (lastFocus_ != top)
        XLOG_I("%s: the focus is on %s", "plrFollowMainWindow", qPrintable(nameOf(top)));
      lastFocus_ = top;
      handedBackTo_ = nullptr;
      if (guardFocus_ && top != guardFocus_ && guardSince_.elapsed() < kGuardFocusMs) {
        guardCheck_.start();
      }
      if (focusTo_ == top) focusTo_ = nullptr;
      else if (focusTo_ && focusTo_->isExposed()) giveFocus(focusTo_);
      if (top == main_ && keepFocus_ && keepFocusSince_.elapsed() < kKeepFocusMs && keepFocus_->isVisible()) {
        XLOG_I("%s: full screen took the focus from %s: it goes back", "plrFollowMainWindow",
               qPrintable(nameOf(keepFocus_)));
        giveFocus(std::exchange(keepFocus_, nullptr));
      }
    }
    // The main window is active also while the focus is in its render area or another of its windows.
    if (!main_->isActive()) {
      // Another window of the player has it (the focus went back to it after a minimize): a key overlay
      // mapped meanwhile goes back down all the same.
      if (playerHasFocus()) stackOverlayOnMain();
      return;
    }
    if (top == main_ && phase_ == Phase::WaitingForFocus) bringBack();
    // Not while away: the main window may get the focus as it goes (the window manager gives it to it
    // when the window that had it hides first), and the focus it is to give back after is kept.
    if (top == main_ && phase_ != Phase::Away) afterBack();
    raiseAll();
  }

  // ---- Events of the other windows

  // A window shown while the player is away goes away at once: its native window is let go from
  // within the show event, before Qt maps it, so that it never reaches the screen or the window
  // manager (a window withdrawn just after its map can be taken by the manager all the same, which
  // counts the unmap as its own reparenting's) and takes no focus. Qt makes it anew when it comes back.
  // True when the show is taken back.
  bool onWindowShown(QWindow* window) {
    if (!showsOnItsOwn(window) && !(window->flags() & Qt::WindowDoesNotAcceptFocus)) shown_.start();
    if (showsOnItsOwn(window)) {
      // The window manager puts a window it maps at the top: once it has (the window is exposed), the
      // window goes back down above the main window.
      remember(toStack_, window);
      return false;
    }
    // Shown as the player comes back, before the others are (the work kept for the show runs as the
    // main window shows): it comes back with them, above them, as one shown while away does.
    if (phase_ == Phase::Shown) {
      if (window->isModal()) remember(toDropModality_, window);
      // Read from the server: Qt may still name a window of the player as the focus window after the
      // focus left it.
      if (anotherProgramIsActive() && !(plrIsXcb() && uiXcbFocusIsOwn())) {
        XLOG_I("%s: %s shown while another program has the focus: it takes no focus", "plrFollowMainWindow",
               qPrintable(nameOf(window)));
        window->setProperty("_q_showWithoutActivating", true);
        // A window manager gives a modal window the focus as it maps it, whatever the map asks: it is
        // mapped as a plain one (Qt names the modality in the map, after this event) and is modal again
        // for the program once mapped (Qt takes a window's modality in at its show, after this event).
        if (window->isModal()) {
          const Qt::WindowModality modality = window->modality();
          window->setModality(Qt::NonModal);
          QTimer::singleShot(0, window, [window, modality] {
            window->setModality(modality);
            if (window->isVisible()) QGuiApplicationPrivate::showModalWindow(window);
          });
        }
        remember(shownQuietly_, window);
        forgetStaleActivation();
      }
      return false;
    }
    XLOG_I("%s: %s shown while the player is %s: it comes back with the player", "plrFollowMainWindow",
           qPrintable(nameOf(window)), phase_ == Phase::Away && isAway(main_) ? "away" : "coming back");
    const QVariantList reopen = reopenCallOf(window);
    if (!reopen.isEmpty()) reopen_.push_back(reopen);
    else remember(away_, window);
    // Hidden this way, a window that closes itself when hidden closes its own way.
    window->destroy();
    // Qt counts a modal window as shown once the show event is over, whatever happened within it: a
    // window put away blocks no other until it is shown again.
    if (window->isModal())
      QMetaObject::invokeMethod(
          this, [w = QPointer<QWindow>(window)] { uiForgetHiddenModalWindow(w); }, Qt::QueuedConnection);
    return true;
  }

  void onWindowExposed(QWindow* window) {
    if (!window->isExposed()) return;
    if (window == focusTo_) giveFocus(window);
    if (forget(toDropModality_, window)) uiXcbDropModalState(window);
    if (forget(shownQuietly_, window)) {
      window->setProperty("_q_showWithoutActivating", QVariant());
      // A window manager puts a window mapped without the focus at the top, over the program the user
      // works in: it goes down, its opener with it (the window manager keeps it above the windows it
      // belongs to), and comes up with the player when the user activates it. Decided when it was
      // shown (the window manager may name no active window for a moment while it maps it).
      if (!playerHasFocus() && !quietlyBack_) {
        XLOG_I("%s: %s goes below the program that has the focus", "plrFollowMainWindow",
               qPrintable(nameOf(window)));
        uiXcbLowerToBottom(window);
        lowerOverlayBehind();
      }
    }
    if (forget(toStack_, window)) {
      // Mapped while another program has the focus (a second instance started behind it): the window
      // manager put it at the top, over that program.
      if (!focusedTopLevel() && anotherProgramIsActive() && !quietlyBack_) {
        XLOG_I("%s: %s goes below the program that has the focus", "plrFollowMainWindow",
               qPrintable(nameOf(window)));
        lowerOverlayBehind();
      }
      QTimer::singleShot(0, this, [this] { stackOverlayOnMain(); });
    }
  }

  // While another program has the focus: the windows that show on their own (the key overlay) go down
  // directly above the main window, below its other windows, without coming over that program. The
  // window manager lowers a window's opener with it and keeps the window above its opener: lowered
  // last, the overlay is the lowest of the main window's windows (a window just lowered, the manager
  // shown without the focus, would otherwise lie under it), and the player stays below that program.
  void lowerOverlayBehind() {
    for (QWindow* w : playerWindows(main_))
      if (showsOnItsOwn(w) && w->isVisible() && w->isExposed()) uiXcbLowerToBottom(w);
  }

  // A window closed while away (a toast's time ran out, a dialog answered by the program) stays closed.
  void onWindowClosed(QWindow* window) {
    forget(away_, window);
  }

  // A window that has the focus closes or hides (not put away with the player): the focus goes back to
  // the window that opened it, once it is gone (a close may be refused). The window manager alone gives
  // it to whichever window it finds, or to none. A window whose opener closes with it (a question
  // answered by "Discard changes" closes the settings it asked for, a progress window its export
  // window) gives the focus to the nearest opener still shown; so does the window the focus was just
  // handed back to, when it closes before the focus reached it.
  void onWindowLeaving(QWindow* window) {
    if (phase_ != Phase::Shown || (!hasFocusIn(window) && handedBackTo_ != window)) return;
    QMetaObject::invokeMethod(
        this,
        [this, w = QPointer<QWindow>(window), opener = QPointer<QWindow>(window->transientParent())] {
          if ((w && w->isVisible()) || !opener || phase_ != Phase::Shown) return;
          QWindow* target = opener;
          while (target && target != main_ && !target->isVisible()) target = target->transientParent();
          if (!target || !target->isVisible()) return;
          QWindow* modal = QGuiApplication::modalWindow();
          if (modal && modal != target && modal->isVisible() && uiWindowIsBlocked(target)) target = modal;
          handedBackTo_ = target;
          // The window had the focus as it closed, so the user was in the player: when the focus is no
          // longer the player's, the window manager gives it on to a window of its own choice (the
          // program the user was in before clicking the player), and is asked for the opener instead.
          if (plrIsXcb() && target->isExposed() && !uiXcbFocusIsOwn()) {
            XLOG_I("%s: the focus left the player with %s: the window manager is asked to give it to %s",
                   "plrFollowMainWindow", w ? qPrintable(nameOf(w)) : "a closed window",
                   qPrintable(nameOf(target)));
            target->raise();
            target->requestActivate();
          } else {
            giveFocus(target);
          }
          guardFocus_ = target;
          guardSince_.start();
        },
        Qt::QueuedConnection);
  }

  // The focus is in the window, or in a pop-up of its own (a file dialog's name completer list), which
  // goes with it.
  bool hasFocusIn(const QWindow* window) const {
    QWindow* top = focusedTopLevel();
    if (top == window) return true;
    if (!top || top->type() != Qt::Popup) return false;
    for (const QWindow* w = top->transientParent(); w; w = w->transientParent())
      if (w == window) return true;
    return !top->transientParent() && !depthUnder(top, main_);
  }

  static void remember(std::vector<QPointer<QWindow>>& list, QWindow* window) {
    if (std::find(list.begin(), list.end(), window) == list.end()) list.emplace_back(window);
  }
  // True when the window was in the list.
  static bool forget(std::vector<QPointer<QWindow>>& list, QWindow* window) {
    const auto end = std::remove(list.begin(), list.end(), window);
    const bool found = end != list.end();
    list.erase(end, list.end());
    return found;
  }

  // ---- The work

  // why: how the main window went away, for the log.
  void putAway(const char* why) {
    if (!main_) return;
    focusWait_.stop();
    focusTo_ = nullptr;
    quietlyBack_ = false;
    // A raise from before the away is no raise the user could overtake as the player comes back.
    raisedAt_.invalidate();
    const bool bossKey = std::exchange(bossKeyHide_, false);
    if (phase_ != Phase::Away) {
      restoreTo_ = lastFocus_;
      comeBackAsAtPress(bossKey);
    }
    phase_ = Phase::Away;
    int count = 0;
    for (QWindow* w : playerWindows(main_))
      if (w->isVisible() && !showsOnItsOwn(w)) {
        putAwayOne(w);
        ++count;
      }
    XLOG_I("%s: the main window is %s: %d other windows go away, the focus is to go back to %s", "plrFollowMainWindow", why,
           count, restoreTo_ ? qPrintable(nameOf(restoreTo_)) : "none");
  }

  void putAwayOne(QWindow* window) {
    const QVariantList reopen = reopenCallOf(window);
    if (!reopen.isEmpty()) {
      // It would destroy itself when hidden: it closes its own way and is opened again.
      reopen_.push_back(reopen);
      QMetaObject::invokeMethod(window, kUiCloseFunction);
      return;
    }
    remember(away_, window);
    window->hide();
  }

  // How the player comes back from a boss key among other instances, decided from the windows as they
  // lay at the press (each instance hides as it reads the press, and the focus moves on meanwhile):
  // the instance whose window had the focus takes it back and stacks the windows of every instance
  // again as they lay, as they come back; another instance comes back without the focus.
  // Anything else (one instance, the focus in another program) comes back as it always does.
  void comeBackAsAtPress(bool bossKey) {
    restackInstances_.stop();
    backWithoutFocus_ = restackOnBack_ = false;
    if (!bossKey || !plrIsXcb()) return;
    const std::vector<uintptr_t>& windows = atBossKey_.windows;
    const uintptr_t active = atBossKey_.active;
    const bool focusHere = active && uiXcbIsOwnWindow(active);
    if (!focusHere && std::find(windows.begin(), windows.end(), active) != windows.end()) {
      backWithoutFocus_ = true;
      restoreTo_ = nullptr;
      main_->setProperty("_q_showWithoutActivating", true);
    } else if (focusHere && std::any_of(windows.begin(), windows.end(), [](uintptr_t w) { return !uiXcbIsOwnWindow(w); })) {
      restackOnBack_ = true;
      for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->handle() && w->winId() == active && (w == main_ || depthUnder(w, main_))) restoreTo_ = w;
    } else {
      return;
    }
    XLOG_I("%s: %s had the focus at the boss key, among %d windows of the instances", "plrFollowMainWindow",
           focusHere ? "this instance" : "another instance", int(windows.size()));
  }

  // Back with the focus from a boss key: while the focus is in the player again, the windows of the
  // instances that lay on the screen at the press are raised in the order they lay, bottom first, each
  // time more of them are back (each instance's own windows come with its main window, in their order),
  // until all are back or gone. Within a bound: a window that never comes back (closed meanwhile) holds
  // up nothing, the others are stacked as they come.
  static constexpr qint64 kRestackInstancesMs = 10000;
  void onRestackInstancesWait() {
    if (!main_ || isAway(main_) || !restackOnBack_) {
      restackInstances_.stop();
      return;
    }
    size_t back = 0;
    bool allBack = true;
    for (uintptr_t w : atBossKey_.windows) {
      const int state = uiXcbWindowViewable(w);
      back += state == 1;
      allBack = allBack && state != 0;
    }
    if (phase_ == Phase::Shown && playerHasFocus() && back > restackedBack_) {
      for (uintptr_t w : atBossKey_.windows)
        if (uiXcbWindowViewable(w) == 1) uiXcbRaise(w);
      restackedBack_ = back;
    }
    const bool done = allBack && restackedBack_ == back;
    if (!done && restackSince_.elapsed() <= kRestackInstancesMs) return;
    restackInstances_.stop();
    restackOnBack_ = false;
    if (restackedBack_)
      XLOG_I("%s: the windows of the instances are stacked as they lay at the boss key (%d of %d back)",
             "plrFollowMainWindow", int(restackedBack_), int(atBossKey_.windows.size()));
    else
      XLOG_I("%s: the player did not get the focus back: the instances' windows stay as they are",
             "plrFollowMainWindow");
  }

  void bringBack() {
    focusWait_.stop();
    phase_ = Phase::Shown;
    std::vector<QPointer<QWindow>> back;
    back.swap(away_);
    // In the order they are to be stacked: the order they were put away in (that of playerWindows,
    // parents before their windows), then those shown while away, the newest above, the user not having
    // seen them yet; a modal window stays above every window it blocks.
    const auto modals = [this](const QPointer<QWindow>& w) { return w ? modalsInChain(w, main_) : 0; };
    std::stable_sort(back.begin(), back.end(),
                     [&modals](const QPointer<QWindow>& a, const QPointer<QWindow>& b) { return modals(a) < modals(b); });
    for (const QPointer<QWindow>& w : back) {
      // One closed meanwhile is gone; one that left the player stays hidden.
      if (!w || !depthUnder(w, main_)) continue;
      // A window the window manager minimized with the main window must come back in its plain form.
      w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
      plrClearIconicRequest(w);
      // The main window keeps the focus the show gives it; the focus goes back to its window after.
      w->setProperty("_q_showWithoutActivating", true);
      uiShowModalWithoutActivating(w);
      w->setProperty("_q_showWithoutActivating", QVariant());
    }
    XLOG_I("%s: %d other windows come back, %d opened again", "plrFollowMainWindow", int(back.size()),
           int(reopen_.size()));
    std::vector<QVariantList> reopen;
    reopen.swap(reopen_);
    for (const QVariantList& call : reopen) reopenWindow(call);
    raiseAll();
    raiseOnFocus_ = !back.empty() || !reopen.empty();
    // The main window is raised and activated after it is shown: the others go above it again then.
    QTimer::singleShot(0, this, [this] { raiseAll(); });
  }

  void reopenWindow(const QVariantList& call) {
    const QByteArray function = call.value(0).toString().toUtf8();
    std::vector<QVariant> args(call.begin() + 1, call.end());
    args.resize(9);
    std::vector<QGenericArgument> generic;
    for (size_t i = 0; i < args.size(); ++i)
      generic.push_back(i + 1 < size_t(call.size()) ? Q_ARG(QVariant, args[i]) : QGenericArgument());
    if (!QMetaObject::invokeMethod(main_, function.constData(), generic[0], generic[1], generic[2], generic[3], generic[4],
                                   generic[5], generic[6], generic[7], generic[8]))
      XLOG_W("%s: %s not reached: the window is not opened again", "plrFollowMainWindow", function.constData());
  }

  // Once the main window has the focus again after a bring-back: its raise stacks the windows brought
  // back above it (the window manager raises a window's transients with it; its own raise takes no
  // focus from another window), and the focus goes back to the window that had it.
  void afterBack() {
    // Qt may tell of the focus late: once another program has taken it since, nothing of the player
    // comes over that program and the focus stays there (the raise and the focus's return wait for the
    // player's next activation).
    if (anotherProgramIsActive()) return;
    if (raiseOnFocus_) {
      raiseOnFocus_ = false;
      main_->raise();
      raisedAt_.start();
    }
    restoreFocus();
  }

  // The focus left the player for another program just after the player's raise: the user chose that
  // program as the player came back, and the window manager may have done the raise after the
  // activation, over that program. The player goes below it again (its windows with it).
  static constexpr qint64 kOvertakenRaiseMs = 1500;
  void undoRaiseTheUserOvertook() {
    if (!raisedAt_.isValid() || raisedAt_.elapsed() > kOvertakenRaiseMs || !plrIsXcb()) return;
    raisedAt_.invalidate();
    if (!anotherProgramIsActive() || isAway(main_)) return;
    XLOG_I("%s: another program was activated as the player came back: the player goes below it",
           "plrFollowMainWindow");
    uiXcbLowerToBottom(main_);
  }

  // A window that a modal one blocks now gives the focus to that modal window.
  void restoreFocus() {
    QPointer<QWindow> target = restoreTo_;
    restoreTo_ = nullptr;
    if (!target || target == main_ || !target->isVisible() || !depthUnder(target, main_)) return;
    QWindow* modal = QGuiApplication::modalWindow();
    if (modal && modal != target && uiWindowIsBlocked(target)) target = modal;
    giveFocus(target);
  }

  // Where the focus goes from a window the modal window blocks: to the window it is to go back to, else
  // to the one that had it last, when the modal window does not block that one (a window the modal one
  // opened: a control's settings over the editor), else to the modal window.
  QWindow* focusPast(QWindow* modal) const {
    for (QWindow* w : {focusTo_.data(), lastFocus_.data()})
      if (w && w->isVisible() && !uiWindowIsBlocked(w)) return w;
    return modal;
  }

  // Gives the focus to a window of the player while the player is on the screen, on the server, while
  // one of the player's windows holds it. Else it waits: for the window manager to map the window (just
  // shown again), or for the focus to come to the player (its activation is under way, or the window
  // manager is yet to hand on the focus of a window that closed); a window manager's activation of it
  // would reach the window manager whenever it comes, maybe after the user minimized the player. Nothing
  // when another program has the focus: it stays there.
  void giveFocus(QWindow* target) {
    focusTo_ = nullptr;
    if (!plrIsXcb()) {
      target->requestActivate();
      return;
    }
    if (!main_ || phase_ != Phase::Shown || isAway(main_) || !target->isVisible()) return;
    if (target->isExposed() && uiXcbMoveFocusWithin(target)) {
      XLOG_I("%s: the focus goes to %s", "plrFollowMainWindow", qPrintable(nameOf(target)));
      return;
    }
    // The window manager names the window it activates after it has given it the focus: a focus the
    // server already gives the player (the activation of its main window, which a modal window blocks)
    // is the player's, whatever the name still says.
    if (anotherProgramIsActive() && !uiXcbFocusIsOwn()) {
      XLOG_I("%s: another program has the focus: it stays there", "plrFollowMainWindow");
      forgetStaleActivation();
      return;
    }
    XLOG_I("%s: the focus goes to %s once it is %s", "plrFollowMainWindow", qPrintable(nameOf(target)),
           target->isExposed() ? "the player's" : "mapped");
    focusTo_ = target;
  }

  // Raises the other windows that take no focus (notes, toasts) and stacks those that show on their own
  // above the main window. A window manager may answer a client's raise of a window by activating it
  // (openbox does): the others are kept above the main window by the window manager itself, as its
  // transients, which they are again once mapped again after it.
  void raiseAll() {
    if (!main_) return;
    for (QWindow* w : playerWindows(main_))
      if (w->isVisible() && (w->flags() & Qt::WindowDoesNotAcceptFocus) && !showsOnItsOwn(w)) w->raise();
    stackOverlayOnMain();
    // The window manager raises the main window's windows with it in an order of its own (a window it
    // took again after the overlay may go below it), maybe after the focus moved: once more when it is
    // done.
    restackOverlay_.start();
  }

  // Puts the windows that show on their own (the key overlay) directly above the main window, below its
  // other windows. A window manager need not honour a restack relative to a sibling (openbox raises the
  // window to the top for it, and for _NET_RESTACK_WINDOW too), but it keeps a window's transients above
  // it, in their order, when it is raised, and lowers a transient's parents with it: the overlay is
  // lowered, which makes it the lowest of the main window's transients, and the main window is raised
  // with all of them; the player's window that has the focus (Settings, the editor) is raised after it,
  // so that nothing comes over it and it keeps the focus. Done only while the player is in use, so that
  // it never comes over another program's windows; the next activation of one of its windows does it
  // otherwise.
  void stackOverlayOnMain() {
    if (!main_ || !plrIsXcb() || !playerHasFocus()) return;
    bool lowered = false;
    for (QWindow* w : playerWindows(main_)) {
      if (!showsOnItsOwn(w) || !w->isVisible() || !w->isExposed() || uiXcbLiesDirectlyAbove(w, main_)) continue;
      uiXcbLowerToBottom(w);
      lowered = true;
    }
    if (!lowered) return;
    main_->raise();
    if (QWindow* focused = focusedTopLevel(); focused && focused != main_) focused->raise();
  }

  QPointer<QQuickWindow> main_;
  Phase phase_ = Phase::Shown;
  // Put away, to come back in this order.
  std::vector<QPointer<QWindow>> away_;
  // The calls that open again the windows closed while away.
  std::vector<QVariantList> reopen_;
  // The player's window that last had the focus, and the one the focus goes back to after an away.
  QPointer<QWindow> lastFocus_;
  QPointer<QWindow> restoreTo_;
  // The window the focus is to go to once it is mapped and one of the player's windows has the focus.
  QPointer<QWindow> focusTo_;
  // The opener the focus was last handed back to as a window closed.
  QPointer<QWindow> handedBackTo_;
  // The opener the focus was handed back to, since when, and the check that it keeps it.
  QPointer<QWindow> guardFocus_;
  QElapsedTimer guardSince_;
  QElapsedTimer userInput_;
  // When the main window was last raised after coming back.
  QElapsedTimer raisedAt_;
  QElapsedTimer shown_;
  QTimer guardCheck_;
  // The window that keeps the focus through a change to or from full screen, and since when.
  QPointer<QWindow> keepFocus_;
  QElapsedTimer keepFocusSince_;
  // The main window was mapped when last exposed or unexposed.
  bool mainMapped_ = false;
  // The follower told the player it is minimized, and tells it when it is back.
  bool markedMinimized_ = false;
  // Shown and to be activated once mapped, and the window that was active at the show.
  bool activateOnMap_ = false;
  uintptr_t activeAtShow_ = 0;
  // Brought back: the main window is raised once more when it has the focus.
  bool raiseOnFocus_ = false;
  // Windows that show on their own, shown and not yet stacked above the main window: they are once
  // the window manager has mapped them.
  std::vector<QPointer<QWindow>> toStack_;
  // Modal windows shown and not yet mapped: the window manager is told they are not modal once they are.
  std::vector<QPointer<QWindow>> toDropModality_;
  // Windows shown without the focus: they take it again at their next show.
  std::vector<QPointer<QWindow>> shownQuietly_;
  // The windows of every instance as they lay at the press of the boss key that hides the player, and
  // whether the hide under way is that key's.
  UiXcbAppStacking atBossKey_;
  bool bossKeyHide_ = false;
  // Back from that boss key: without the focus (another instance had it), or with it, stacking the
  // instances' windows again as they come back (restackInstances_ looks for them, since restackSince_).
  bool backWithoutFocus_ = false;
  bool restackOnBack_ = false;
  QTimer restackInstances_;
  QElapsedTimer restackSince_;
  size_t restackedBack_ = 0;  // how many of them were back at the last restack
  // Came back without the focus, which is in another instance: the windows it maps stay where the
  // window manager puts them (that instance stacks them) until the player has the focus again.
  bool quietlyBack_ = false;
  QTimer focusWait_;
  QTimer relayout_;
  QTimer focusLeft_;
  QTimer restackOverlay_;
};

}  // namespace

static QPointer<PlrWindowFollower> g_follower;

void plrFollowMainWindow(QQuickWindow* main) {
  static QPointer<QQuickWindow> followed;
  if (!main || followed == main) return;
  followed = main;
  g_follower = new PlrWindowFollower(main);
  XLOG_D("%s: the player's windows follow its main window", __func__);
}

void plrKeepFocusThroughFullScreen() {
  if (g_follower) g_follower->keepFocusThroughFullScreen();
}

void plrHideForBossKey(const UiXcbAppStacking& atPress) {
  if (g_follower) g_follower->hideForBossKey(atPress);
}

void plrActivateShownMainWindow() {
  if (g_follower) g_follower->activateShown();
  else if (QQuickWindow* main = plrCtx()->mainWindow) main->requestActivate();
}
