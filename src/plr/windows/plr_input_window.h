// The render window: the native window laid over the main window's render area, into which the
// renderer draws the guest's screen. Its own behaviour is the touch screen: every touch point becomes
// a contact in percent of the window, handed to the input mapping runtime.
#pragma once

#include <QWindow>

class PlrInputWindow : public QWindow {
 public:
  explicit PlrInputWindow(QWindow* parent);
  ~PlrInputWindow() override;

 protected:
  bool event(QEvent* event) override;
  void touchEvent(QTouchEvent* event) override;
  // The renderer's own window (the first child) fills the render window, and the input mapping hears
  // the new size in physical pixels.
  void resizeEvent(QResizeEvent* event) override;
};

// Text, compositions and dropped files on the render window go to this handler (set when the player's
// windows are made); true: the event is consumed.
using PlrInputWindowEventHandler = bool (*)(QWindow* window, QEvent* event);
void plrSetInputWindowEventHandler(PlrInputWindowEventHandler handler);
