// Inside the player: the key gate, what the game gets of the keys and gamepad buttons of the process's
// windows. The game is the macro hooks and, through them, the input-mapping runtime, the sync targets,
// the recorder and the guest. The key callbacks (plr_callbacks.cpp) decide which window and which
// shortcut an event is for; the gate keeps what the game holds. Main thread only.
//
// One rule holds for every key: a key the game got pressed is released to it, whatever takes the key
// or the focus meanwhile. So the gate keeps the keys the game holds, in the order they went down, and
// every path that takes a key from the game (a shortcut made with it, the focus leaving the player
// windows, a release seen by no player window) releases it there first.
//
// A key that makes a shortcut is the player's: neither it nor the modifiers pressed for it stay held in
// the game. The rule for a modifier's press:
//  - a control uses it (a speed modifier, a zoom's Ctrl): it goes to the game at once, whatever keys the
//    game holds, so the control changes as it is pressed;
//  - else it waits (held back) for what it is for, at most kPlrModifierWaitUs: a key that is no shortcut
//    takes along every modifier held for it, in the order they went down; a click or wheel step takes
//    them too; a shortcut keeps them; its own release within the wait gives press and release together;
//    when the wait is over it goes to the game as it is. The game and a recording so get each modifier
//    at its press, or a few tens of milliseconds after it.
// A shortcut made with modifiers the game got (at once, or after the wait) takes them back: the game
// lets go of them before the shortcut runs and the recorder forgets their presses, so nothing stays
// held. A modifier whose window lost the focus while it waited (the window manager's Alt+Tab) reaches
// the game not at all.
//
// A held key runs its shortcut once per press: the window system's repeats of a key a shortcut took are
// the shortcut's until it is let go, and a repeat of a key the game has stays the game's. A repeat is
// never a press, whatever window it reaches: it runs no shortcut, and the game, a recording and a sync
// target get none, nor does a text field opened meanwhile. The state of each key is the process's, not
// a window's: a key that went down in any window of the process and has not come up in any is held,
// and a key-down of it is a repeat however the window system marks it (a window the player opened
// meanwhile, which took the focus, gets the repeats unmarked). The focus leaving the process (the key's
// release then goes to another program) forgets what is held, and so does a key-down that comes longer
// than kPlrKeyHeldRepeatGapUs after the key's last one (a window that kept the release to itself).
#pragma once

#include <array>
#include <cstdint>

#include "imap/imap.h"
#include "ui/ui.h"

class QWindow;

// The sources of the input that reaches the game, each by a way of its own. Whatever ends a source's
// input (kPlrInputEnds below), everything that source holds is released in every guest it reached.
//  - Keyboard: the keys of the player's windows, through this gate (shortcuts, waiting modifiers, the
//    focus), on to the macro hooks: the guest, the sync targets, the recorder; the key fields get the
//    window's keys a shortcut left them.
//  - Mouse: the buttons of the render window, through this gate as they come: a button the game has is
//    released to it wherever the button goes up, and at every end of the keyboard's input.
//  - Gamepad: a gamepad's buttons, through this gate as they come (no shortcut, no waiting).
//  - GlobalGrab: the keys the desktop's grab takes for a global shortcut (the boss key): they reach
//    neither the game, nor the recorder, nor a key field, and nor do the modifiers held for them.
//  - Replay: a macro's playback, past this gate on the input mapping's replay path, which no focus
//    gates, mirrored to the sync targets; it holds its keys until its own release or its end.
//  - Mirror: another instance's input on a sync target, on a replay path of its own in the order it
//    came, taken only from the running instance this one is the sync target of.
// The input mapping routes them by the same list.
using PlrInputSource = ImapInputSource;
// Every source, in the enumeration's order.
inline constexpr auto kPlrInputSources = [] {
  std::array<PlrInputSource, size_t(PlrInputSource::Last) + 1> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = PlrInputSource(i);
  return all;
}();

// What ends a source's input before its own releases come.
enum class PlrInputEnd : uint8_t {
  FocusLeft,       // another program took the focus
  OtherWindow,     // another window of the process took it (the controls editor opening, a dialog)
  Hidden,          // the main window hidden (the boss key, the tray)
  Minimized,       // the main window minimized
  RouteChanged,    // the app in front, its scheme, text mode or the controls switched off: the input
                   // mapping lets go of what the old route holds there (the sync targets keep theirs)
  MacroStopped,    // a playing macro stopped by the user
  MacroEnded,      // a macro's file ended with input still held
  SyncStopped,     // the sync's source stopped its sync
  SourceGone,      // the sync's source instance closed, killed or gone
  SourceReplaced,  // another source took this sync target over
  PeerGone,        // the process that sent the mirrored input ended
  PeerSilent,      // the process that sent the mirrored input sent nothing for long with input held
};
struct PlrInputSourceEnd {
  PlrInputSource source;
  PlrInputEnd end;
};
// Every end of every source. The gate meets the first four (plrKeyGateOnEnd, plrKeyGateOnFocusLeft) and
// lets go of what the sources paired with them hold; the input mapping meets a change of route, the
// macro module a macro's and a sync's ends, and the request worker a peer's.
inline constexpr PlrInputSourceEnd kPlrInputEnds[] = {
    {PlrInputSource::Keyboard, PlrInputEnd::FocusLeft},    {PlrInputSource::Keyboard, PlrInputEnd::OtherWindow},
    {PlrInputSource::Keyboard, PlrInputEnd::Hidden},       {PlrInputSource::Keyboard, PlrInputEnd::Minimized},
    {PlrInputSource::Mouse, PlrInputEnd::FocusLeft},       {PlrInputSource::Mouse, PlrInputEnd::OtherWindow},
    {PlrInputSource::Mouse, PlrInputEnd::Hidden},          {PlrInputSource::Mouse, PlrInputEnd::Minimized},
    {PlrInputSource::Gamepad, PlrInputEnd::FocusLeft},     {PlrInputSource::Gamepad, PlrInputEnd::OtherWindow},
    {PlrInputSource::Gamepad, PlrInputEnd::Hidden},        {PlrInputSource::Gamepad, PlrInputEnd::Minimized},
    {PlrInputSource::Keyboard, PlrInputEnd::RouteChanged}, {PlrInputSource::Gamepad, PlrInputEnd::RouteChanged},
    {PlrInputSource::Replay, PlrInputEnd::MacroStopped},   {PlrInputSource::Replay, PlrInputEnd::MacroEnded},
    {PlrInputSource::Mirror, PlrInputEnd::SyncStopped},    {PlrInputSource::Mirror, PlrInputEnd::SourceGone},
    {PlrInputSource::Mirror, PlrInputEnd::SourceReplaced}, {PlrInputSource::Mirror, PlrInputEnd::PeerGone},
    {PlrInputSource::Mirror, PlrInputEnd::PeerSilent},
};

// Every key event of a window of the process, first: notes the key going down or up in the process and
// returns the modifier word, with kUiModAutoRepeat set for a key-down of a key the process holds.
UiKeyModifiers plrKeyGateNoteKey(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers);
// The longest gap between a held key's key-downs (its press and the window system's repeats, the
// first after the repeat delay) for an unmarked one to count as a repeat.
inline constexpr int64_t kPlrKeyHeldRepeatGapUs = 1'000'000;
// The longest a modifier no control uses waits for the key it is held for (see above).
inline constexpr int64_t kPlrModifierWaitUs = 50'000;
// A key event of a key a shortcut took: its repeats (the window system's, kUiModAutoRepeat) and its
// release are the shortcut's, in whichever window has the focus now. True when the event is taken so.
bool plrKeyGateShortcutOwns(UiInputEventType type, UiKeyCode key, UiKeyModifiers modifiers);
// A modifier's key-up: true when the modifier was held for the last key a shortcut or the desktop's
// grab took, so its release is the shortcut's as well (no key field takes it for a binding of its own).
// Each modifier answers so once.
bool plrKeyGateShortcutModifierUp(UiKeyCode key);
// A shortcut took the key-down: the game lets go of the key and of the modifiers it has, which wait
// again without a press of their own.
void plrKeyGateTake(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers);
// A key-down that makes one of the player's shortcuts, before its action runs: the game lets go of the
// modifiers it got, so the action (a Home key sent to the guest) comes with none of them held.
void plrKeyGateBeforeShortcut(QWindow* window, UiKeyModifiers modifiers);
// A key-down of a player window before the shortcuts see it: true when it is already the game's (a
// repeat of a key the game has, which goes no further, or of a waiting modifier, which still waits).
// A modifier whose release went to no window of the process is let go first.
bool plrKeyGateRepeat(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers);
// A key-down of a player window that no shortcut took: a key goes to the game with every modifier held
// for it; a modifier goes at once or waits.
void plrKeyGatePress(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers);
// A key-down that goes to the game as it is, with no shortcut and no waiting (the guest's text-edit
// mode, a gamepad button); a repeat of one the game has goes nowhere.
void plrKeyGatePressNow(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers);
// Whether the game has the key pressed (a key-down of it now is a repeat).
bool plrKeyGateHolds(UiKeyCode key);
// A key-up of a player window: the game gets it unless it never had the key (a modifier released alone
// gives its held-back press first).
void plrKeyGateRelease(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers);
// A key-up that reaches the game only when it has the key (in another window of the process, or of a
// key the guest's text path types): a waiting modifier is dropped.
void plrKeyGateReleaseHeld(QWindow* window, UiKeyCode key, UiKeyModifiers modifiers);
// The player windows lost the focus (to another window of the process, or with processLostFocus to
// another program): the game lets go of every key and button it has, through the macro hooks (so a
// sync's targets and a recording let go too); modifiers still held wait again, and none gives a press
// of its own any more.
void plrKeyGateOnFocusLeft(QWindow* window, bool processLostFocus);
// One of the gate's ends (the focus leaving, the main window hidden or minimized): the game lets go of
// everything the gate's sources the end ends hold (kPlrInputEnds), as plrKeyGateOnFocusLeft does.
void plrKeyGateOnEnd(PlrInputEnd end);
// A mouse button of the render window: a press goes to the game, which holds it until its release;
// true for a release of a button the game has (the caller sends it on), false for one it never had. A
// move only notes where the pointer is, for the release an end gives. A press or a wheel step first
// gives the game the modifiers waiting for a key (a click makes no keyboard shortcut).
bool plrKeyGateMouse(UiInputEventType type, const UiMousePoint& point);
// A button released outside the render window: the game lets go of it there when it has it.
void plrKeyGateMouseReleaseHeld(UiInputEventType type);
// The desktop's grab took a key for a global shortcut (the boss key).
void plrKeyGateOnGlobalShortcutKey(UiKeyCode key, UiKeyModifiers modifiers);
// Forgets everything (tests).
void plrKeyGateReset();
