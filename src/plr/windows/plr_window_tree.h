// The player's windows as a tree: each window a user meets, the window that opens it, and the ways it
// leaves the screen, for good or for a while. Every window stays above the window that opened it (the
// key overlay directly above the main window, below the others) and gives the focus back to it when it
// ends, whichever way; after a way that brings it back (a boss-key pair, full screen and back, a
// restore) it is above its opener again and the focus is where it was. The window follower keeps these
// rules for every window; the list names the windows and their ends so that each pair is checked.
// Header only: the window tests read it without linking the player.
#pragma once

#include <cstdint>

// What ends or interrupts a window.
enum class PlrWindowEnd : uint8_t {
  Button,       // its own close, cancel or done button
  Escape,       // the Escape key in it
  Close,        // the window manager's close (its title bar's x, Alt+F4)
  BossKeyPair,  // the boss key twice: hidden with the player and shown again
  FullScreen,   // the main window to full screen and back while it is open (its key works only then)
  Restore,      // the player minimized and restored
  Last = Restore,
};

constexpr uint8_t plrWindowEndBit(PlrWindowEnd end) { return uint8_t(1u << uint8_t(end)); }

struct PlrTreeWindow {
  const char* name;    // the window's object name
  const char* opener;  // the object name of the window that opens it
  uint8_t ends;        // plrWindowEndBit of each way it ends
};

namespace plr_window_tree_detail {
constexpr uint8_t kButton = plrWindowEndBit(PlrWindowEnd::Button);
constexpr uint8_t kEscape = plrWindowEndBit(PlrWindowEnd::Escape);
constexpr uint8_t kClose = plrWindowEndBit(PlrWindowEnd::Close);
// Every window goes with the player and comes back with it.
constexpr uint8_t kAway = plrWindowEndBit(PlrWindowEnd::BossKeyPair) | plrWindowEndBit(PlrWindowEnd::Restore);
constexpr uint8_t kFullScreen = plrWindowEndBit(PlrWindowEnd::FullScreen);
}  // namespace plr_window_tree_detail

// Every window a user opens (or the player opens for the user) and its ends. A window that blocks the
// main window (a modal one) or the editor (which holds the player's keys) leaves the main window's full
// screen key without effect: FullScreen is not one of its ends. The key overlay is no one's to close.
inline constexpr PlrTreeWindow kPlrWindowTree[] = {
    {"settingsWindow", "mainWindow", plr_window_tree_detail::kButton | plr_window_tree_detail::kClose |
                                         plr_window_tree_detail::kAway},
    {"iMacroManagerWindow", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway | plr_window_tree_detail::kFullScreen},
    {"keymapOverlay", "mainWindow", plr_window_tree_detail::kAway | plr_window_tree_detail::kFullScreen},
    {"controlsEditorWin", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
    {"syncOperationWindow", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway | plr_window_tree_detail::kFullScreen},
    {"macroSchedulerWindow", "iMacroManagerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"createMacroScheduleWindow", "macroSchedulerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"mergeMacroWin", "iMacroManagerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"iMacroSettingsWindow", "iMacroManagerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"macroImportWin", "iMacroManagerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"importFileDialog", "iMacroManagerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"macroExportWin", "iMacroManagerWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"exportFolderDialog", "macroExportWin",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape | plr_window_tree_detail::kClose |
         plr_window_tree_detail::kAway},
    {"controlSettingsWin", "controlsEditorWin",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
    // Escape in them answers as their title bar's close button does.
    {"schemesImportWin", "controlsEditorWin", plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape |
                                                  plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
    {"schemesExportWin", "controlsEditorWin", plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape |
                                                  plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
    // Opened from a Script's settings window or its face on the editor's canvas; the editor's other
    // windows close as it opens and the editor steps aside while it is open: it gives the focus back to
    // the editor.
    {"scriptEditor", "controlsEditorWin", plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape |
                                              plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
    {"screenTranslateWindow", "mainWindow", plr_window_tree_detail::kButton | plr_window_tree_detail::kEscape |
                                                plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
};
