// The player's top-level windows on a test's X display, found by their _NET_WM_PID.
#pragma once

#include <sys/types.h>

// X11's headers define names Qt's use, so an includer takes this header after its Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lkvtest {

// Calls fn(window, attributes) for each of the process's top-level windows that is on the screen
// (mapped and viewable) now.
template <typename Fn>
void forEachViewableWindowOf(Display* d, pid_t pid, Fn fn) {
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return;
  for (unsigned k = 0; k < count; ++k) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[k], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(d, children[k], &attributes) && attributes.map_state == IsViewable)
        fn(children[k], attributes);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
}

// How many of the process's top-level windows are on the screen (mapped and viewable) now.
inline int viewableWindowsOf(Display* d, pid_t pid) {
  int found = 0;
  forEachViewableWindowOf(d, pid, [&found](Window, const XWindowAttributes&) { ++found; });
  return found;
}

// A window's place in root coordinates.
struct X11Rect {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The process's largest viewable top-level window (its main window); all zero when it shows none.
inline X11Rect mainWindowOf(Display* d, pid_t pid) {
  X11Rect best;
  forEachViewableWindowOf(d, pid, [&best](Window w, const XWindowAttributes& a) {
    if (a.width * a.height > best.width * best.height) best = {w, a.x, a.y, a.width, a.height};
  });
  return best;
}

// The viewable child window of a window (the player's render window inside its main window), in root
// coordinates; all zero when it has none.
inline X11Rect viewableChildOf(Display* d, Window window) {
  X11Rect found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, window, &root, &parent, &children, &count)) return found;
  for (unsigned k = 0; k < count && !found.id; ++k) {
    XWindowAttributes a;
    Window ignored = 0;
    int x = 0, y = 0;
    if (XGetWindowAttributes(d, children[k], &a) && a.map_state == IsViewable &&
        XTranslateCoordinates(d, children[k], root, 0, 0, &x, &y, &ignored))
      found = {children[k], x, y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

}  // namespace lkvtest
