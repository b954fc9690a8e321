// Inside promotions: the boot promotions, the onboardings and the exit popup's promotions. Not part
// of the module's interface.
#pragma once

#include <filesystem>

#include "plr/plr.h"

// ---- Downloaded images (exit promotions, ads) ----
// A picture larger than this, in bytes or pixels per side, is refused before it is decoded or written.
constexpr qint64 kPlrMaxPromotionImageBytes = 4 * 1024 * 1024;
constexpr int kPlrMaxPromotionImageSide = 2048;
// Empty when the body is an image of acceptable size, else why not.
std::string plrCheckPromotionImage(const std::string& body);
// Writes the picture through a temporary file, so a failed write never leaves a cut picture behind;
// `kind` names it in the E line of a failure.
bool plrWritePromotionImage(const std::filesystem::path& path, const std::string& body, const char* kind);

// ---- Boot promotions ----
// The next boot promotion to show: 0 and the four values, or -1 when there is none.
int plrPromotionsGetNextPromotion(std::string& imagePath, std::string& buttonText, std::string& clickMessage,
                                  uint32_t& displayTimeMs);
// Launches the package with its cached activity when the instance's app cache holds it; false when not.
bool plrLaunchCachedApp(const std::string& package);
// The store's extra data of a game-centre install that the user asked for (not automatic).
std::string plrPlayHubInstallExtras(const std::string& attemptId, bool exitPopup);

// ---- Promotions, banners and launch popups ----
// The cloud's answer to plrGetAppExitPromotions's request (cloud thread): a JSON object with "title_string" and
// "exit_popup_apps".
void plrOnExitPromotionsAnswer(int error, const std::string& body);
// Fills the exit-promotion model from the promotions (any thread): each icon is fetched into the
// instance's "Promotions" folder, and the model turns ready once every icon asked for has finished.
void plrParseExitPromotionsData(const QString& title, const QJsonArray& apps);
// What a click on an exit promotion does (main thread): install or launch its app through the store
// or the game centre, or open its web page on the host (http and https only) or inside the guest.
void plrPerformExitPromotionClick(const PlrExitPromotionInfo& info);
void plrSetDefaultAppSpecificBootBanner(const std::string& fileName, const std::string& title,
                                        const std::string& appDetails);
// Shows the next boot promotion and, unless its display time is 0, shows the one after it when that
// time has passed; does nothing once the player is ready.
void plrRotateBootPromotion();
void plrClearBootPromotion();
