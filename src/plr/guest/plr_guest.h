// Inside the guest-call side of the player: installs and imports through the shared folder, the
// clipboard's text for the guest and the side bar's volume. Not part of the module's interface.
#pragma once

#include "plr/plr.h"

// ---- User-interface start-up, window placement and clipboard ----
// Puts the guest's text on the host clipboard (and the selection where there is one), posted to the
// main thread; any thread.
void plrSetHostClipboardText(const std::string& text);
// The clipboard text as the guest gets it: its first 4000 UTF-16 units as UTF-8, cut to 4000 bytes
// at a character boundary.
std::string plrClipboardTextForGuest(const QString& text);

// ---- Promotions, banners and launch popups ----
// Stages the files in a new folder "Lkv-<steady ms>" of the shared folder and asks the guest to import
// them. False (the import-failed popup shown, the folder removed, nothing sent) when staging failed.
bool plrImportFilesToGuest(const std::vector<std::string>& paths);
// Files dropped on the render window, in order: APKs are installed, other files imported together
// when twice their size is free; a folder stops the drop with its popup. Paced 10 ms per file.
void plrInstallDroppedFiles(const std::vector<std::string>& paths);
// The low-disk dialog of an install (forApkInstall) or of files to import.
void plrShowLowDiskSpaceForFiles(bool forApkInstall);

// ---- Input callbacks and main-window services ----
// The side bar's volume level and the top of its slider (0, 0 without a side bar). Main thread.
void plrGetSidebarVolume(int& current, int& maximum);
