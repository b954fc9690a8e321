// The program's dealings with the X server, in one place: whether the display blends translucent
// windows, Qt's own connection and the events Qt hands on, the stacking of the player's windows, the
// pointer grab and the keyboard flags. Every function is harmless on other platforms (it does nothing
// and answers "no").
#pragma once

#include <cstdint>
#include <vector>

#include <QRect>

class QScreen;
class QWindow;
struct xcb_connection_t;

// True when a compositing manager runs for the screen (the primary one when null) and on platforms
// that always compose; false on an X display without one (no owner of _NET_WM_CM_S<screen>), where the
// transparent pixels of a window show black.
bool uiHasCompositor(QScreen* screen = nullptr);

// Qt's own connection to the X server; null on other platforms.
xcb_connection_t* uiXcbConnection();
// Whether the windows are on an X server (Qt's xcb platform).
bool uiOnXcb();

// The type of an X event Qt hands to a native event filter as "xcb_generic_event_t", without the bit
// that marks an event another client sent.
uint8_t uiXcbEventType(const void* xcbEvent);

// Stops the core X events Qt's platform leaves unused (visibility, reparenting) before Qt passes them
// through Xlib, where they race the drawing threads' GLX replies on the shared display. Once per
// process, on X11 only; uiInit calls it.
void uiKeepUnusedXEventsFromXlib();

// The number of the XFixes extension's first event (its selection notice), or -1 when the server has
// no XFixes.
int uiXcbXFixesFirstEvent();

// Holds the server for this client (no other client's request runs until the release), and lets it go.
void uiXcbHoldServer(bool hold);

// Asks the server to report a held key's repeats as presses alone, on Qt's connection; false when it
// does not.
bool uiXcbSetDetectableAutoRepeat();

// A connection of its own to the display of $DISPLAY for a reader that must not share Qt's (null when
// there is none), and its end.
xcb_connection_t* uiXcbConnectOwn();
void uiXcbDisconnectOwn(xcb_connection_t* connection);

// The window the window manager names as active (_NET_ACTIVE_WINDOW of the root); 0 when none is, or
// without an X server.
uintptr_t uiXcbActiveWindow();

// Hands the keyboard focus from `from` to `to` (its child) only while `from` holds it on the server: the
// server is held from the look to the move, so that a focus another client gave meanwhile (the window
// manager's activation of another window) is never taken back. True when the focus moved. Elsewhere
// than on X, `to` is activated.
bool uiXcbPassFocus(const QWindow* from, QWindow* to);

// Whether the X window is one of the program's own (made on Qt's connection, also one destroyed since);
// false without an X server.
bool uiXcbIsOwnWindow(uintptr_t window);

// A core focus event, in or out, of an X window (not one sent only because the pointer lies in the
// window): true, with the window and whether the focus came in.
bool uiXcbFocusEvent(const void* xcbEvent, uintptr_t* window, bool* in);
// The window manager's request that an X window take the focus (WM_TAKE_FOCUS): true, with the window
// and the request's time.
bool uiXcbTakeFocusMessage(const void* xcbEvent, uintptr_t* window, uint32_t* time);
// Gives the program's window `to` the keyboard focus as asked by the window manager at `time`, if it is
// viewable (the server is held from the look to the move); true when it was.
bool uiXcbTakeFocus(QWindow* to, uint32_t time);
// Whether one of the program's windows holds the keyboard focus on the server.
bool uiXcbFocusIsOwn();

// Gives the keyboard focus to the program's top-level window `to` while one of the program's own
// windows holds it on the server and `to` is viewable (the server is held from the look to the move);
// the window manager takes the change as it finds it. No activation is asked of the window manager: one
// that reaches it after the user minimized the program meanwhile would bring the program's windows back.
// True when the focus moved; false also without an X server.
bool uiXcbMoveFocusWithin(QWindow* to);

// Shows a window, modal or not, without asking the window manager to activate it: Qt's X platform asks
// for a modal window's activation whenever it shows it, sent once the window is mapped, however much
// later that is. The window is shown as a plain one and is modal again from then on.
void uiShowModalWithoutActivating(QWindow* window);

// ---- Stacking of top-level windows ----
// True when `upper` lies directly above `lower` in the screen's stacking order (nothing between their
// frames).
bool uiXcbLiesDirectlyAbove(const QWindow* upper, const QWindow* lower);
// Puts the window at the bottom of its siblings' stacking order.
void uiXcbLowerToBottom(const QWindow* window);
// A hidden top-level window asks to be mapped normally at its next show: an initial state "iconic" in
// its WM_HINTS and a _NET_WM_STATE_HIDDEN left on it are cleared, on Qt's own connection so that they
// are gone before any map Qt sends after. Nothing for a shown window.
void uiXcbClearIconicRequest(QWindow* window);

// The window manager stops treating the mapped window as modal (_NET_WM_STATE_MODAL removed): the
// program keeps its own modality, and the window manager keeps the window's own transients above it
// (it stacks a modal window above every non-modal transient of its tree otherwise).
void uiXcbDropModalState(const QWindow* window);

// The largest window the window manager lists (_NET_CLIENT_LIST) of each other process of this
// application (its WM_CLASS class is the application's name; its _NET_WM_PID is not this process's):
// the main windows of the other instances, in logical pixels of the primary screen. Empty without an
// X server.
std::vector<QRect> uiXcbOtherInstancesWindows();

// The viewable windows the window manager lists (_NET_CLIENT_LIST_STACKING) of every process of this
// application (its WM_CLASS class is the application's name), bottom to top, and the window it names
// active (0: none). Empty without an X server.
struct UiXcbAppStacking {
  uintptr_t active = 0;
  std::vector<uintptr_t> windows;
};
UiXcbAppStacking uiXcbAppStacking();
// The application's windows as they lay when the global key now being reported was pressed, before
// any instance answered the press: read by the instance that holds the key and carried to the others
// with the press. Empty outside a report of the global key, and for a press reported otherwise.
UiXcbAppStacking uiGlobalKeyPressStacking();
// The map state of any client's X window: 1 viewable, 0 not (unmapped, or under an unmapped parent), -1
// gone (or without an X server).
int uiXcbWindowViewable(uintptr_t window);
// Asks for any client's top-level X window to go to the top of its siblings (a window manager stacks
// the window's own transients above it with it).
void uiXcbRaise(uintptr_t window);

// ---- The pointer ----
// One client holds one kind of pointer grab at a time: the server refuses a core grab (AlreadyGrabbed)
// while the same client holds the input extension's grab that Qt takes for a window's mouse grab. So
// the window's mouse grab (the raw mouse's hold) and the confinement go through here, and while both
// are wanted the confining grab alone serves them: the pointer cannot leave the window it is confined
// to, and the window gets its events.
//
// Confines the pointer to the window: the server's grab status (0 success, 1 AlreadyGrabbed, ...), or
// -1 without an X server. On failure the hold (if any) is taken back as it was.
int uiConfinePointer(QWindow* window);
// Ends the confinement; a hold asked for meanwhile takes the window's mouse grab again.
void uiReleasePointerConfinement();
// The window's mouse grab on or off (the raw mouse's hold); true when the pointer is held.
bool uiHoldPointer(QWindow* window, bool hold);
// Whether a mouse button is down on the server (whatever window has the pointer).
bool uiXcbPointerButtonDown();
