// A probe for tests that drive the real program: with LKV_UI_PROBE naming a file, every shown Qt Quick
// window appends the screen rectangles of its visible named items (with "enabled": false on disabled
// ones) to it as JSON lines whenever they changed, and a line with "hidden": true when such a window
// hides. Without the variable nothing is watched.
#pragma once

class QQuickWindow;

// Watches every window shown from now on (called once the QML engine exists).
void uiStartProbe();
// Writes the window's line now when its rectangles changed since its last line (tests of one window).
void uiProbeWindow(QQuickWindow* window);
