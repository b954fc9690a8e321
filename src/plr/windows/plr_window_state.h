// Inside the player's window layer: the render area's followers, the pointer grab behind the cursor
// clip, the pointer-driven resize of the frameless main window and the shake's steps. Not part of the
// module's interface.
#pragma once

#include <QVariant>

#include <functional>

#include "plr/plr.h"
#include "plr/windows/plr_window_geometry.h"

class QQuickWindow;
class QWindow;

// The frame around the render area and its aspect ratio, as the context holds them now.
PlrFrame plrCurrentFrame();

// Moves the render window to a render rectangle (physical pixels relative to the main window).
void plrMoveRenderWindow(const PlrRect& r);
// The key overlay, the ads' window and the onboarding window follow a render rectangle.
void plrFollowRenderArea(const PlrRect& r);

// The pointer confinement to a window: an X pointer grab on the xcb platform. Tests replace it (an
// empty function pair restores the real one). confine(window) answers whether the pointer is held.
struct PlrPointerGrab {
  std::function<bool(QWindow* window)> confine;
  std::function<void()> release;
};
void plrSetPointerGrabForTest(PlrPointerGrab grab);
// True while the pointer is confined by the player.
bool plrPointerConfined();
// Frees the pointer whatever the lock says: the window hides or the player stops.
void plrReleasePointerGrab();
// Whether a pointer button is down on the X server now (false off the xcb platform). A window manager
// that gives a window the focus on a click does so before it lets the press go on to the window: the
// press is then down on the server but not yet among the application's events.
bool plrPointerButtonDownOnServer();

// The resize the player drives for the frameless main window: a press in the band along its edges
// (also through the render window's edge) starts it, pointer moves resize through the aspect lock,
// the release ends it. Installed once the two windows exist; main thread.
void plrInstallWindowResize(QQuickWindow* mainWindow, QWindow* renderWindow);
// The main window's size limits for its screen (minimum from the frame, maximum the available area).
void plrApplyWindowSizeLimits();

// One step of the shake: the render window at the render rectangle moved by dx physical pixels.
void plrShakeStep(int dx);

// Calls a QML function of the main window with up to one argument (queued from other threads).
void plrCallMainWindowQml(const char* function, const QVariant* arg = nullptr);

// The boot screen's picture: 0 landscape, 1 portrait. The frame buffer's shape turned by the guest's
// orientation (1 and 3 turn it), so a rotation the guest reports while it boots turns the picture too.
int plrBootPictureOrientation();

// The backend's window-state actions.
// Full screen on or off: the QML's window state, edge scrolling and the cursor clip follow.
void plrToggleFullScreen(bool showPopupInFullscreen);
// The rotate button: landscape 0 and portrait 1 only; the guest is asked for the new orientation.
void plrRotate();
// The shake button: the "Shake" key through the macros, then the render window shakes on a thread.
void plrShake();
// The foreground app's fixed orientation ("Portrait", "Landscape"): the app is stopped and the guest
// told, in a JSON array of one object.
void plrSetGameOrientation(const std::string& orientation);
// That JSON text: [{"packageName":...,"orientation":...}] without spaces.
std::string plrGameOrientationJson(const std::string& package, const std::string& orientation);
