// Inside the apps' actions: the app image preferences, the app survey, the home layout's quest item
// and the side bar's translated screen. Not part of the module's interface.
#pragma once

#include "plr/plr.h"

// ---- Side-bar actions (the work behind PlrBackend's slots) ----
void plrSidebarShowTrimmedMemory(int freedBytes);
void plrSidebarOnTranslatedImage(int error, const std::string& body);
UiImageProvider* plrSidebarImageProvider();

// ---- App image preferences ----
// The apps the instance's Android image (name and ABI flags) does not run, from the cloud: the stored
// answer first, then a fresh one. Each list that reads is handed to the guest as
// ".package_image_pref.json" in the shared folder.
void plrLoadAppImagePreference(const std::string& imageName, uint32_t abiMask);
// The web address offered for an app whose entry names none.
inline constexpr const char* kPlrAppImageDefaultWebsite = "https://www.larkvale.com";

// ---- Apps, launcher product and statistics ----
// The app survey's address for the package (each query value encoded on its own).
std::string plrAppSurveyUrl(const std::string& package);
// True when the quest item is in the layout's "items" (the body of the home-layout answer).
bool plrHomeLayoutHasQuest(const std::string& body);
