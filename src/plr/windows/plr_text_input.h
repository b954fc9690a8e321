// The render window's text path (typed characters and input-method compositions as text commands for
// the guest), its dropped files, the main window's focus hand-over and the power notifications.
// Main thread.
#pragma once

#include <QPoint>

#include <functional>
#include <string>

class QEvent;
class QInputMethodEvent;
class QInputMethodQueryEvent;
class QKeyEvent;
class QWindow;

// A key press on the render window: true when it was sent to the guest as text (consumed). Only while
// the guest's text input is on and no composition runs; Tab, Escape and Ctrl without Alt stay keys.
bool plrTextOnKeyPress(QWindow* window, QKeyEvent* event);
// A composition update: start, preedit (cp=1), commit (cp=0) and end; true when consumed.
bool plrTextOnInputMethod(QWindow* window, QInputMethodEvent* event);
// The input method's questions: enabled only while the guest's text input is on; the candidate
// rectangle at the last candidate position.
bool plrTextOnInputMethodQuery(QWindow* window, QInputMethodQueryEvent* event);
// Drag enter, move and drop: files are accepted once drops are on; a drop goes to plrGetDropFiles.
bool plrTextOnDragEvent(QWindow* window, QEvent* event);
// Places the candidate window by the guest's text cursor (guest pixels; negative: keep the last place).
void plrImeMoveCandidateWindow(QWindow* window, int x, int y);
// The candidate position as fractions of the render window (a left click there sets it).
void plrImeSetCandidateFractions(double x, double y);
QPoint plrImeCandidatePoint(const QWindow* window);
// The guest's text input went on or off: the input method is asked again whether the window takes text.
void plrImeAssociateContext(bool active);
// Dropped files are accepted from the first displayed activity until the render window goes.
void plrSetDropsAccepted(bool accepted);
// The render window's events of the text path, by type; true when consumed.
bool plrTextInputOnEvent(QWindow* window, QEvent* event);
// Hands the render window's events to this text path; the main window's focus moves on to the render
// window; drops end when the render window goes.
void plrTextInputAttach(QWindow* mainWindow, QWindow* renderWindow);
// Follows resume (time synchronisation) and power-source changes on the system bus; one log line when
// there is no bus.
void plrWatchPowerEvents();
void plrOnPowerStatusChange();
// Tests record the text commands instead of sending them.
void plrSetImeSinkForTest(std::function<void(const std::string&)> sink);
