// The player's other windows follow its main window: the settings window, the macro manager and its
// windows, the key-mapping editor and its pop-ups, the key overlay and the message dialogs go away
// while the main window is hidden or minimized and come back with it; those that take no focus (the
// key overlay) are raised above it whenever it shows or is activated. A window belongs to the player
// when its chain of transient parents reaches the main window.
//
// The window manager alone does not keep them: a window that stays mapped while its transient parent
// is unmapped is no longer that parent's child for the window manager once the parent is mapped
// again, so it neither stays above it nor goes with it when it is minimized; and one mapped while the
// parent is being mapped and activated can be left below it.
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "plr/plr.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

struct PlrWindowFollower {
  QPointer<QQuickWindow> main;
  // Hidden with the main window, in the order they are to come back.
  std::vector<QPointer<QWindow>> away;
  // Brought back: the main window is raised once more when it has the focus.
  bool raiseOnFocus = false;
  // Shown again, the main window waits for the focus before the others come back.
  bool backPending = false;
};

PlrWindowFollower& follower() {
  static PlrWindowFollower* f = new PlrWindowFollower;  // main thread only; never freed
  return *f;
}

// How many transient parents lie between the window and the main window; 0 when it is not the
// player's.
int depthUnder(const QWindow* window, const QWindow* main) {
  int depth = 1;
  for (const QWindow* p = window->transientParent(); p; p = p->transientParent(), ++depth)
    if (p == main) return depth;
  return 0;
}

// The player's top-level windows other than the main window, parents before their children, a modal
// window after the other windows of its depth (it stays above the window it blocks). Pop-ups and
// tooltips close by themselves and are left out.
std::vector<QWindow*> playerWindows(const QWindow* main) {
  struct Entry {
    QWindow* window;
    int depth;
  };
  std::vector<Entry> entries;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w == main || w->type() == Qt::Popup || w->type() == Qt::ToolTip) continue;
    if (const int depth = depthUnder(w, main)) entries.push_back({w, depth});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool modalA = a.window->modality() != Qt::NonModal, modalB = b.window->modality() != Qt::NonModal;
    return a.depth != b.depth ? a.depth < b.depth : modalA < modalB;
  });
  std::vector<QWindow*> out;
  for (const Entry& e : entries) out.push_back(e.window);
  return out;
}

// A window that decides its own visibility from the main window's (the key overlay) is only raised.
bool showsOnItsOwn(const QWindow* window) { return window->property(kUiShowsOnItsOwn).toBool(); }

void putAway(const QWindow* main) {
  PlrWindowFollower& f = follower();
  for (QWindow* w : playerWindows(main)) {
    if (!w->isVisible() || showsOnItsOwn(w)) continue;
    f.away.emplace_back(w);
    w->hide();
  }
}

// Raises the windows that take no focus (the key overlay). A window manager may answer a client's
// raise of a window by activating it (openbox does): the others are kept above the main window by
// the window manager itself, as its transients, which they are again once mapped again after it.
void raiseAll(const QWindow* main) {
  for (QWindow* w : playerWindows(main))
    if (w->isVisible() && (w->flags() & Qt::WindowDoesNotAcceptFocus)) w->raise();
}

void bringBack(QWindow* main) {
  PlrWindowFollower& f = follower();
  std::vector<QPointer<QWindow>> back;
  back.swap(f.away);
  for (const QPointer<QWindow>& w : back) {
    // One closed meanwhile is gone; one that left the player stays hidden.
    if (!w || !depthUnder(w, main)) continue;
    // A window the window manager minimized with the main window must come back in its plain form.
    w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
    plrClearIconicRequest(w);
    // The main window keeps the focus the show gives it.
    w->setProperty("_q_showWithoutActivating", true);
    w->show();
    w->setProperty("_q_showWithoutActivating", QVariant());
  }
  raiseAll(main);
  f.raiseOnFocus = !back.empty();
  // The main window is raised and activated after it is shown: the others go above it again then.
  QTimer::singleShot(0, main, [main] { raiseAll(main); });
}

// Qt names a transient parent to the window manager (WM_TRANSIENT_FOR) only for dialogs, tool windows
// and the like, and clears it for a plain window as it maps it: a plain window of the player (Settings,
// the macro manager, the schedule editor) would be stacked and minimized on its own. Such a window is
// made a dialog as it is about to be shown (Qt sends the show event before it maps the window), so that
// the window manager knows whose it is from its first look.
class PlrWindowShowWatch : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show || !object->isWindowType()) return false;
    auto* window = static_cast<QWindow*>(object);
    const QQuickWindow* main = follower().main;
    if (!main || window == main || window->type() != Qt::Window || !depthUnder(window, main)) return false;
    window->setFlags((window->flags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    return false;
  }
};

bool away(const QWindow* main) { return !main->isVisible() || (main->windowStates() & Qt::WindowMinimized); }

}  // namespace

void plrFollowMainWindow(QQuickWindow* main) {
  PlrWindowFollower& f = follower();
  if (!main || f.main == main) return;
  f.main = main;
  qApp->installEventFilter(new PlrWindowShowWatch(main));
  // The windows come back once the main window has the focus again (the window manager then stacks
  // each above it as it maps it), or a second after it shows when the focus goes elsewhere.
  const auto follow = [main] {
    if (away(main)) {
      follower().backPending = false;
      putAway(main);
      return;
    }
    if (main->isActive() || follower().away.empty()) {
      bringBack(main);
      return;
    }
    follower().backPending = true;
    QTimer::singleShot(1000, main, [main] {
      if (follower().backPending && !away(main)) {
        follower().backPending = false;
        bringBack(main);
        // The focus went to another window (a modal one of the player): the main window's raise
        // stacks the windows brought back above it, and the window manager gives the focus to the
        // modal window again.
        main->raise();
      }
    });
  };
  QObject::connect(main, &QWindow::visibleChanged, main, follow);
  QObject::connect(main, &QWindow::windowStateChanged, main, [main, follow](Qt::WindowState) {
    // Full screen and back changes nothing for the others.
    if (away(main) || !follower().away.empty()) follow();
  });
  // A click on the main window raises it, and so does its activation after a show (then the focus may
  // go to a modal window of the player instead): the windows that take no focus go above it again.
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, main, [main](QWindow* focus) {
    if (!focus || (focus != main && !depthUnder(focus, main))) return;
    // The window manager raises a window's transients with it: once the main window has the focus
    // again, its raise puts the windows brought back (mapped while it was being mapped, and stacked
    // below it then) above it. Its own raise takes no focus from another window.
    if (focus == main && follower().backPending) {
      follower().backPending = false;
      bringBack(main);
    }
    if (focus == main && follower().raiseOnFocus) {
      follower().raiseOnFocus = false;
      main->raise();
    }
    raiseAll(main);
  });
  XLOG_D("%s: the player's windows follow its main window", __func__);
}
