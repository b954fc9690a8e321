// Inside the raw mouse path: the relative movement records the sources make, and the seams of the
// event module and the tests. Not part of the module's interface.
#pragma once

#include <cstdint>

#include "ui/ui.h"

// One relative mouse record: movement since the last record, the button transitions and the wheel.
struct UiRawMouseRecord {
  uint16_t flags = 0;        // 0: relative movement; anything else is not handled
  uint16_t buttonFlags = 0;  // kUiRawMouse* transitions
  int16_t buttonData = 0;    // wheel delta with kUiRawMouseWheel
  int32_t lastX = 0;         // movement in pixels
  int32_t lastY = 0;
};

inline constexpr uint16_t kUiRawMouseLeftDown = 0x0001;
inline constexpr uint16_t kUiRawMouseLeftUp = 0x0002;
inline constexpr uint16_t kUiRawMouseRightDown = 0x0004;
inline constexpr uint16_t kUiRawMouseRightUp = 0x0008;
inline constexpr uint16_t kUiRawMouseMiddleDown = 0x0010;
inline constexpr uint16_t kUiRawMouseMiddleUp = 0x0020;
inline constexpr uint16_t kUiRawMouseX1Down = 0x0040;
inline constexpr uint16_t kUiRawMouseX1Up = 0x0080;
inline constexpr uint16_t kUiRawMouseX2Down = 0x0100;
inline constexpr uint16_t kUiRawMouseX2Up = 0x0200;
inline constexpr uint16_t kUiRawMouseWheel = 0x0400;
inline constexpr uint16_t kUiRawMouseHWheel = 0x0800;

// Moves the virtual pointer by one record and reports it through the mouse callback. True when the
// record was consumed (every relative record), false for records of absolute devices.
bool uiRawMouseHandleRecord(QWindow* window, const UiRawMouseRecord& record);
// The callback raw mouse events are reported through (the event module's mouse callback).
void uiRawMouseSetCallback(UiMouseCallback callback);
// The virtual pointer as it stands.
UiMousePoint uiRawMousePointer();
// Whether XInput2 raw motion may be the movement source when the X server has it (default true);
// without it the offsets of the warped cursor are the movement.
void uiRawMouseAllowXInput2(bool allowed);
// Which source the current raw mode uses: 0 none, 1 warped cursor, 2 XInput2 raw motion.
int uiRawMouseSource();

// XInput2 raw motion on an X connection of its own (ui_rawmouse_xi2.cpp).
struct UiXi2Source;
// Null when there is no X server or it lacks XInput 2.
UiXi2Source* uiXi2Open();
// The connection's file descriptor, readable when events wait.
int uiXi2Fd(const UiXi2Source* source);
// Adds the raw motion of every pending event to *dx and *dy (device units); true when there was any.
bool uiXi2ReadMotion(UiXi2Source* source, double* dx, double* dy);
void uiXi2Close(UiXi2Source* source);
