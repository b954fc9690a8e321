// The player's windows as a tree: each window a user meets, the window that opens it, and the ways it
// leaves the screen, for good or for a while. Every window stays above the window that opened it (the
// key overlay directly above the main window, below the others) and gives the focus back to it when it
// ends, whichever way; after a way that brings it back (a boss-key pair, full screen and back, a
// restore) it is above its opener again and the focus is where it was. The window follower keeps these
// rules for every window; the list names the windows and their ends so that each pair is checked.
// Every window type the interface defines (a QML file whose root is a window, and the file and folder
// choosers it declares) has a row here: the window tests read the interface's own files and fail for a
// window without one. Header only: the window tests read it without linking the player.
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
  ByItself,     // its time is up, its work is done or the pointer left it: no one closes it
  Last = ByItself,
};

constexpr uint8_t plrWindowEndBit(PlrWindowEnd end) { return uint8_t(1u << uint8_t(end)); }

// The moments a window may meet while another program has the focus. At each the other program keeps
// the focus and stays above the player's windows: the window takes no focus and its opener is not
// raised over that program.
enum PlrOtherProgram : uint8_t {
  kPlrOpensByItself = 1,   // the player opens it without the user's hand (the guest, a peer, a schedule)
  kPlrClosesByAClick = 2,  // a click in it closes it: the click activates the player first, as any program
};

struct PlrTreeWindow {
  const char* type;    // the interface type that makes the window (its QML file, or its chooser type)
  const char* name;    // the window's object name (for a type with many uses, the one the tests drive)
  const char* opener;  // the object name of the window that opens it
  uint8_t ends;        // plrWindowEndBit of each way it ends
  uint8_t otherProgram = 0;     // PlrOtherProgram: the moments met while another program has the focus
  // Its boss-key pair is also driven beside a second instance of the player (the instances' display
  // test, PlayerInstances.ABossKeyPairBringsEachInstanceBackWithItsStackingAndTheFocus: the manager and its
  // import's file chooser of one instance beside the other's main window).
  bool secondInstance = false;
};

namespace plr_window_tree_detail {
constexpr uint8_t kButton = plrWindowEndBit(PlrWindowEnd::Button);
constexpr uint8_t kEscape = plrWindowEndBit(PlrWindowEnd::Escape);
constexpr uint8_t kClose = plrWindowEndBit(PlrWindowEnd::Close);
// Every window goes with the player and comes back with it.
constexpr uint8_t kAway = plrWindowEndBit(PlrWindowEnd::BossKeyPair) | plrWindowEndBit(PlrWindowEnd::Restore);
constexpr uint8_t kFullScreen = plrWindowEndBit(PlrWindowEnd::FullScreen);
constexpr uint8_t kByItself = plrWindowEndBit(PlrWindowEnd::ByItself);
constexpr uint8_t kDialog = kButton | kEscape | kClose | kAway;
}  // namespace plr_window_tree_detail

// Every window a user opens (or the player opens for the user) and its ends. A window that blocks the
// main window (a modal one) or the editor (which holds the player's keys) leaves the main window's full
// screen key without effect: FullScreen is not one of its ends. The key overlay is no one's to close.
inline constexpr PlrTreeWindow kPlrWindowTree[] = {
    {"UiSettingsWindow", "settingsWindow", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kClose | plr_window_tree_detail::kAway,
     kPlrClosesByAClick},
    // Opened again by itself at a playback's end.
    {"MnsMacroManagerWindow", "iMacroManagerWindow", "mainWindow",
     plr_window_tree_detail::kDialog | plr_window_tree_detail::kFullScreen, kPlrOpensByItself | kPlrClosesByAClick,
     true},
    {"KmmOverlayWindow", "keymapOverlay", "mainWindow", plr_window_tree_detail::kAway | plr_window_tree_detail::kFullScreen},
    {"KmmEditorWindow", "controlsEditorWin", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kClose | plr_window_tree_detail::kAway,
     kPlrClosesByAClick},
    {"MnsSyncOperationWindow", "syncOperationWindow", "mainWindow",
     plr_window_tree_detail::kDialog | plr_window_tree_detail::kFullScreen},
    {"MnsMacroSchedulerWindow", "macroSchedulerWindow", "iMacroManagerWindow", plr_window_tree_detail::kDialog},
    {"MnsCreateMacroScheduleWindow", "createMacroScheduleWindow", "macroSchedulerWindow",
     plr_window_tree_detail::kDialog},
    {"MnsMergeMacroWindow", "mergeMacroWin", "iMacroManagerWindow", plr_window_tree_detail::kDialog},
    {"MnsMacroSettingsWindow", "iMacroSettingsWindow", "iMacroManagerWindow", plr_window_tree_detail::kDialog},
    {"MnsMacroImportWindow", "macroImportWin", "iMacroManagerWindow", plr_window_tree_detail::kDialog},
    // The file chooser of the manager's import (also the editor's scheme import's).
    {"FileDialog", "importFileDialog", "iMacroManagerWindow", plr_window_tree_detail::kDialog, 0, true},
    {"MnsMacroExportWindow", "macroExportWin", "iMacroManagerWindow", plr_window_tree_detail::kDialog},
    {"UiFolderDialog", "exportFolderDialog", "macroExportWin", plr_window_tree_detail::kDialog},
    {"KmmControlSettingsWindow", "controlSettingsWin", "controlsEditorWin",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kClose | plr_window_tree_detail::kAway},
    // Escape in them answers as their title bar's close button does.
    {"KmmSchemesImportWindow", "schemesImportWin", "controlsEditorWin", plr_window_tree_detail::kDialog},
    {"KmmSchemesExportWindow", "schemesExportWin", "controlsEditorWin", plr_window_tree_detail::kDialog},
    // Opened from a Script's settings window or its face on the editor's canvas; the editor's other
    // windows close as it opens and the editor steps aside while it is open: it gives the focus back to
    // the editor.
    {"KmmScriptEditorWindow", "scriptEditor", "controlsEditorWin", plr_window_tree_detail::kDialog},
    // The surface a point of the game is picked on; it takes no focus and ends with the pick.
    {"KmmScriptPickSurface", "scriptPickSurface", "scriptEditor", plr_window_tree_detail::kByItself},
    {"PlrScreenTranslateWindow", "screenTranslateWindow", "mainWindow", plr_window_tree_detail::kDialog},
    // A message dialog: the guest's first request to open the launcher product asks the user about it.
    {"PlrLaunchLvxWindow", "launchLvxWindow", "mainWindow", plr_window_tree_detail::kDialog, kPlrOpensByItself},
    // The message dialog every other question and notice is made of: a macro's unsaved settings here.
    {"UiMessageDialog", "discardPrompt", "iMacroSettingsWindow", plr_window_tree_detail::kDialog},
    {"PlrExitPromotionsWindow", "exitPromotionsWindow", "mainWindow", plr_window_tree_detail::kDialog},
    {"PlrAppImagePreferenceWindow", "lvxOption", "mainWindow", plr_window_tree_detail::kDialog},
    // An app notification's bar along the top of the game: the guest shows it; it takes no focus.
    {"PlrNotificationBar", "notificationBar", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kAway | plr_window_tree_detail::kByItself,
     kPlrOpensByItself},
    // The store-install popup a peer's request shows.
    {"PlrLaunchAppWindow", "flePopup", "mainWindow", plr_window_tree_detail::kButton | plr_window_tree_detail::kAway,
     kPlrOpensByItself},
    // The ads and the onboarding lie over the game picture; the cloud's data and the game's screen open them.
    {"PlrAdsWindow", "adsWindow", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kAway | plr_window_tree_detail::kByItself,
     kPlrOpensByItself},
    {"PlrOnboardingWindow", "onboardingWindow", "mainWindow",
     plr_window_tree_detail::kButton | plr_window_tree_detail::kAway, kPlrOpensByItself},
    // Pop-ups over their window that close as the pointer leaves or a click lands elsewhere.
    {"UiWindowedPopup", "windowedPopup", "iMacroManagerWindow", plr_window_tree_detail::kByItself},
    {"PlrPopup", "sidebarPopup", "mainWindow", plr_window_tree_detail::kByItself},
    {"PlrFullScreenPopup", "fullScreenPopup", "mainWindow", plr_window_tree_detail::kByItself, kPlrOpensByItself},
    {"PlrFullScreenBlurbWindow", "fullScreenBlurb", "mainWindow", plr_window_tree_detail::kByItself},
    {"UiErrorBubble", "errorBubble", "iMacroManagerWindow", plr_window_tree_detail::kByItself},
    {"UiHelpPopup", "helpPopup", "macroSchedulerWindow", plr_window_tree_detail::kByItself},
    // Toasts and tooltips take no focus and go by themselves.
    {"UiToastPopup", "toast", "mainWindow", plr_window_tree_detail::kByItself, kPlrOpensByItself},
    {"UiToolTip", "toolTip", "mainWindow", plr_window_tree_detail::kByItself},
    {"UiOneLineToolTip", "toolTip", "mainWindow", plr_window_tree_detail::kByItself},
    {"UiShortcutTooltip", "toolTip", "mainWindow", plr_window_tree_detail::kByItself},
    // Modal waits that end with their work.
    {"UiLoadingScreen", "loadingScreen", "iMacroManagerWindow", plr_window_tree_detail::kByItself},
    {"UiLoadingPopup", "loadingPopup", "mainWindow", plr_window_tree_detail::kByItself, kPlrOpensByItself},
    {"PlrDataDiskCorruptionProgress", "dataDiskProgress", "mainWindow", plr_window_tree_detail::kByItself,
     kPlrOpensByItself},
    {"UiOverlay", "overlay", "mainWindow", plr_window_tree_detail::kByItself},
};
