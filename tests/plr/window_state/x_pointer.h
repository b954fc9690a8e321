// The X server's view of the pointer, for tests that check where the host cursor is and whether it
// shows. Kept apart from the tests so that Xlib's macros never meet the program's headers.
#pragma once

#include <QPoint>

namespace plrtest {

class XPointer {
 public:
  XPointer() = default;
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  ~XPointer();
  // Connects to the display of $DISPLAY; false when there is none or it lacks the cursor extension.
  bool open();
  // The pointer's place on the screen, in the server's pixels.
  QPoint place() const;
  // The picture the server shows for the pointer has no visible pixel.
  bool hidden() const;
  // Moves the pointer to a place on the screen, as another program would (this client's own request).
  void warp(QPoint to) const;

 private:
  void* display_ = nullptr;
};

}  // namespace plrtest
