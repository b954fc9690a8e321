// Whether the display blends translucent windows with what lies below them.
#pragma once

class QScreen;

// True when a compositing manager runs for the screen (the primary one when null) and on platforms
// that always compose; false on an X display without one (no owner of _NET_WM_CM_S<screen>), where the
// transparent pixels of a window show black.
bool uiHasCompositor(QScreen* screen = nullptr);
