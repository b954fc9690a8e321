/*
 * Reads the window manager's client list from the root window and sends close requests there. Each
 * list read or close request opens its own display connection and closes it on return, so no state
 * lasts between calls. The name search and the stacking comparison each walk one fresh list, which
 * is empty when the display cannot be opened.
 */
#include "mns_x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mnstest {

namespace {

struct Display_ {
  Display* dpy = XOpenDisplay(nullptr);
  ~Display_() {
    if (dpy) XCloseDisplay(dpy);
  }
};

std::string windowName(Display* dpy, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // The length counts 32-bit units, so at most 4096 bytes of the title are read.
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  // A window without a UTF-8 _NET_WM_NAME falls back to its WM_NAME.
  if (name.empty()) {
    char* plain = nullptr;
    if (XFetchName(dpy, w, &plain) && plain) {
      name = plain;
      XFree(plain);
    }
  }
  return name;
}

}  // namespace

std::vector<X11Client> x11ClientsBottomToTop() {
  Display_ d;
  std::vector<X11Client> out;
  if (!d.dpy) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d.dpy, DefaultRootWindow(d.dpy), XInternAtom(d.dpy, "_NET_CLIENT_LIST_STACKING", False), 0,
                         4096, False, XA_WINDOW, &type, &format, &count, &after, &data) != Success ||
      !data)
    return out;
  // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, so a uint32_t pointer
  // would misread the ids.
  const auto* windows = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; i < count; ++i) out.push_back({windows[i], windowName(d.dpy, windows[i])});
  XFree(data);
  return out;
}

unsigned long x11FindClient(const std::string& part) {
  // Of several matches the lowest in the stack wins.
  for (const X11Client& c : x11ClientsBottomToTop())
    if (c.name.find(part) != std::string::npos) return c.id;
  return 0;
}

bool x11RequestClose(unsigned long window) {
  Display_ d;
  if (!d.dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = d.dpy;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.dpy, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // from a pager or the user's own tool
  XSendEvent(d.dpy, DefaultRootWindow(d.dpy), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
  XFlush(d.dpy);
  // True means sent, not closed: callers must wait for the window to go.
  return true;
}

bool x11IsAbove(unsigned long upper, unsigned long lower) {
  int up = -1, low = -1, i = 0;
  for (const X11Client& c : x11ClientsBottomToTop()) {
    if (c.id == upper) up = i;
    if (c.id == lower) low = i;
    ++i;
  }
  // An unlisted id stays at -1, and equal ids give false.
  return up >= 0 && low >= 0 && up > low;
}

}  // namespace mnstest
