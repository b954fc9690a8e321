/*
 * Asks the X server about the pointer over one connection, which open() makes and the destructor
 * closes; the other methods need open() to have returned true.
 */
#include "x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace plrtest {

namespace {
Display* dpy(void* display) { return static_cast<Display*>(display); }
}  // namespace

XPointer::~XPointer() {
  if (display_) XCloseDisplay(dpy(display_));
}

bool XPointer::open() {
  // A repeated call keeps the connection it has.
  if (!display_) display_ = XOpenDisplay(nullptr);
  int event = 0, error = 0;
  return display_ && XFixesQueryExtension(dpy(display_), &event, &error);
}

QPoint XPointer::place() const {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy(display_), DefaultRootWindow(dpy(display_)), &root, &child, &x, &y, &wx, &wy, &mask);
  return QPoint(x, y);
}

bool XPointer::hidden() const {
  XFixesCursorImage* image = XFixesGetCursorImage(dpy(display_));
  if (!image) return false;
  bool blank = true;
  // The top byte is alpha: 0x01000000 already counts as visible and ends the scan.
  for (int i = 0; i < image->width * image->height && blank; ++i) blank = (image->pixels[i] >> 24) == 0;
  XFree(image);
  return blank;
}

void XPointer::warp(QPoint to) const {
  XWarpPointer(dpy(display_), None, DefaultRootWindow(dpy(display_)), 0, 0, 0, 0, to.x(), to.y());
  // Xlib buffers requests; this returns once the server has handled the move.
  XSync(dpy(display_), False);
}

}  // namespace plrtest
