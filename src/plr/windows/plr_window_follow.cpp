// The player's other windows follow its main window: the settings window, the macro manager and its
// windows, the key-mapping editor and its pop-ups, the key overlay and the message dialogs go away
// while the main window is hidden or minimized and come back with it; those that take no focus are
// raised above it whenever it shows or is activated, except the key overlay, whose chips belong to the
// game's picture: it lies directly above the main window, below the player's other windows. A window
// belongs to the player when its chain of transient parents reaches the main window.
//
// The window manager alone does not keep them: a window that stays mapped while its transient parent
// is unmapped is no longer that parent's child for the window manager once the parent is mapped
// again, so it neither stays above it nor goes with it when it is minimized; and one mapped before the
// window manager has taken the parent (Qt tells of a show before it maps the window) is not its
// child either, and is left below it when the parent is mapped and activated.
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "plr/plr.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui.h"
#include "ui/ui_compositor.h"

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
  // Windows that show on their own, shown and not yet stacked above the main window: they are once
  // the window manager has mapped them.
  std::vector<QPointer<QWindow>> toStack;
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

// The window the window manager framed the window in (its ancestor that is a child of the root), or
// the window itself when it is not framed; 0 when the server does not know it.
xcb_window_t topLevelOf(xcb_connection_t* c, xcb_window_t window) {
  for (;;) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) return 0;
    const xcb_window_t parent = tree->parent, root = tree->root;
    std::free(tree);
    if (!parent || parent == root) return window;
    window = parent;
  }
}

// True when nothing lies between the two windows in the screen's stacking order, upper above lower.
bool liesDirectlyAbove(xcb_connection_t* c, const QWindow* upper, const QWindow* lower) {
  const xcb_window_t up = topLevelOf(c, upper->winId()), low = topLevelOf(c, lower->winId());
  if (!up || !low) return false;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, up), nullptr);
  if (!tree) return false;
  xcb_query_tree_reply_t* roots = xcb_query_tree_reply(c, xcb_query_tree(c, tree->root), nullptr);
  std::free(tree);
  if (!roots) return false;
  // The root's children, bottom first.
  const xcb_window_t* children = xcb_query_tree_children(roots);
  const int count = xcb_query_tree_children_length(roots);
  bool above = false;
  for (int i = 1; i < count && !above; ++i) above = children[i] == up && children[i - 1] == low;
  std::free(roots);
  return above;
}

// Puts the windows that show on their own (the key overlay) directly above the main window, below its
// other windows. A window manager need not honour a restack relative to a sibling (openbox raises the
// window to the top for it, and for _NET_RESTACK_WINDOW too), but it keeps a window's transients above
// it, in their order, when it is raised, and lowers a transient's parents with it: the overlay is
// lowered, which makes it the lowest of the main window's transients, and the main window is raised
// with all of them. Done only while the player is in use, so that it never comes over another
// program's windows; the next activation of one of its windows does it otherwise.
void stackOnMain(QWindow* main) {
  xcb_connection_t* c = uiXcbConnection();
  if (!c || !main->isActive()) return;
  bool lowered = false;
  for (QWindow* w : playerWindows(main)) {
    if (!showsOnItsOwn(w) || !w->isVisible() || !w->isExposed() || liesDirectlyAbove(c, w, main)) continue;
    static constexpr uint32_t kBelow = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, w->winId(), XCB_CONFIG_WINDOW_STACK_MODE, &kBelow);
    lowered = true;
  }
  if (lowered) main->raise();
  xcb_flush(c);
}

// Raises the other windows that take no focus (notes, toasts) and stacks those that show on their own
// above the main window. A window manager may answer a client's raise of a window by activating it
// (openbox does): the others are kept above the main window by the window manager itself, as its
// transients, which they are again once mapped again after it.
void raiseAll(QWindow* main) {
  for (QWindow* w : playerWindows(main))
    if (w->isVisible() && (w->flags() & Qt::WindowDoesNotAcceptFocus) && !showsOnItsOwn(w)) w->raise();
  stackOnMain(main);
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
    if ((event->type() != QEvent::Show && event->type() != QEvent::Expose) || !object->isWindowType()) return false;
    auto* window = static_cast<QWindow*>(object);
    PlrWindowFollower& f = follower();
    QQuickWindow* main = f.main;
    if (!main || window == main || !depthUnder(window, main)) return false;
    if (showsOnItsOwn(window)) {
      // The window manager puts a window it maps at the top: once it has (the window is exposed), the
      // window goes back down above the main window.
      const auto at = std::find(f.toStack.begin(), f.toStack.end(), window);
      if (event->type() == QEvent::Show && at == f.toStack.end()) f.toStack.emplace_back(window);
      if (event->type() == QEvent::Expose && at != f.toStack.end() && window->isExposed()) {
        f.toStack.erase(at);
        QTimer::singleShot(0, main, [main] { stackOnMain(main); });
      }
      return false;
    }
    if (event->type() != QEvent::Show || window->type() != Qt::Window) return false;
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
  // Qt tells of a show before it maps the window: the others come back after the main window is mapped,
  // so that the window manager has taken it by then and takes them as its transients.
  QObject::connect(main, &QWindow::visibleChanged, main, [main, follow](bool visible) {
    if (visible) {
      QTimer::singleShot(0, main, follow);
    } else {
      follow();
    }
  });
  QObject::connect(main, &QWindow::windowStateChanged, main, [main, follow](Qt::WindowState) {
    // Full screen and back changes nothing for the others.
    if (away(main) || !follower().away.empty()) follow();
  });
  // A click on the main window raises it, and so does its activation after a show (then the focus may
  // go to a modal window of the player instead): the windows that take no focus go above it again.
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, main, [main](QWindow* focus) {
    // The main window is active also while the focus is in its render area or another of its windows.
    if (!focus || !main->isActive()) return;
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
