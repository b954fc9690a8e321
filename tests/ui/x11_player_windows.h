// The player's top-level windows on a test's X display, found by their _NET_WM_PID.
#pragma once

#include <sys/types.h>

// X11's headers define names Qt's use, so an includer takes this header after its Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lkvtest {

// How many of the process's top-level windows are on the screen (mapped and viewable) now.
inline int viewableWindowsOf(Display* d, pid_t pid) {
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  int found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned k = 0; k < count; ++k) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[k], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(d, children[k], &attributes) && attributes.map_state == IsViewable) ++found;
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace lkvtest
