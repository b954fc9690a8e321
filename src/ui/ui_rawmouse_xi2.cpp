// XInput2 raw motion: the device's own movement, before the server accelerates or clamps it, read
// on an X connection of our own so that it never competes with the toolkit's event handling.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstring>

#include "ui/ui_rawmouse_internal.h"

struct UiXi2Source {
  Display* display = nullptr;
  int opcode = 0;
};

UiXi2Source* uiXi2Open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  int opcode = 0, event = 0, error = 0;
  // From 2.1 on the server sends raw events even while another client (the toolkit, holding the
  // window's mouse grab) has the device grabbed.
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) {
    XCloseDisplay(display);
    return nullptr;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)];
  std::memset(bits, 0, sizeof(bits));
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof(bits);
  mask.mask = bits;
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
  return new UiXi2Source{display, opcode};
}

int uiXi2Fd(const UiXi2Source* source) { return ConnectionNumber(source->display); }

bool uiXi2ReadMotion(UiXi2Source* source, double* dx, double* dy) {
  bool any = false;
  while (XPending(source->display) > 0) {
    XEvent event;
    XNextEvent(source->display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != source->opcode ||
        !XGetEventData(source->display, cookie)) {
      continue;
    }
    if (cookie->evtype == XI_RawMotion) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      // Valuators 0 and 1 are x and y; raw_values holds only the ones set in the mask, in order.
      const double* value = raw->raw_values;
      for (int axis = 0; axis < raw->valuators.mask_len * 8 && axis < 2; ++axis) {
        if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
        (axis == 0 ? *dx : *dy) += *value++;
        any = true;
      }
    }
    XFreeEventData(source->display, cookie);
  }
  return any;
}

void uiXi2Close(UiXi2Source* source) {
  if (!source) return;
  XCloseDisplay(source->display);
  delete source;
}
