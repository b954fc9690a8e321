// What the display offers: whether it blends translucent windows with what lies below them, and Qt's own
// connection to an X display.
#pragma once

#include <cstdint>

class QScreen;
struct xcb_connection_t;

// True when a compositing manager runs for the screen (the primary one when null) and on platforms
// that always compose; false on an X display without one (no owner of _NET_WM_CM_S<screen>), where the
// transparent pixels of a window show black.
bool uiHasCompositor(QScreen* screen = nullptr);

// Qt's own connection to the X server; null on other platforms.
xcb_connection_t* uiXcbConnection();

// The type of an X event Qt hands to a native event filter as "xcb_generic_event_t", without the bit
// that marks an event another client sent.
uint8_t uiXcbEventType(const void* xcbEvent);

// Stops the core X events Qt's platform leaves unused (visibility, reparenting) before Qt passes them
// through Xlib, where they race the drawing threads' GLX replies on the shared display. Once per
// process, on X11 only; uiInit calls it.
void uiKeepUnusedXEventsFromXlib();
