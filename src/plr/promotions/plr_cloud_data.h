// Inside promotions: what the player asks the cloud for once per run and what it reports back on its
// own: the boot-time data (ads, onboardings, exit promotions, package titles), the boot screen's
// promotion bundles and the usage statistics of the apps in front. Not part of the module's interface:
// the player's boot, guest calls, input callbacks and stop sequence call in here (plrPromotionsInit,
// plrGetBootTimeDataAsync and plrPromotionsOnButtonClicked are in plr.h).
#pragma once

#include <QJsonObject>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plr/apps/plr_actions.h"

// ---- Boot-time data ----
// Cloud replies larger than this are refused unread.
inline constexpr size_t kPlrMaxBootReplyBytes = 4 * 1024 * 1024;
void plrBootTimeDataThread();
// Builds the three request values and hands the request to the cloud thread.
void plrGetBootTimeData();
// "[{package:label},...]" of the installed-apps cache, by package name, through the JSON serializer.
std::string plrInstalledAppsJson();
// Whole days from "lkv.install_date" to today (0 when it is empty, then today is stored and committed
// alone, or when it does not read as a date).
int64_t plrDaysSinceInstall();
// A cloud reply as one JSON object: at most kPlrMaxBootReplyBytes, nesting up to 32 levels, an object
// at the top. Throws what went wrong.
boost::json::object plrParseCloudReplyObject(const std::string& body);
// The boot-time reply and the two booleans read before anything is applied; throws when it is not
// one object or a boolean is mistyped (then nothing is applied).
struct PlrBootTimeReply {
  boost::json::object root;
  bool resetAdSetting = false;  // "force_reset_client_ad_setting"
  bool reenablePopup = false;   // "html_ads_reenable_popup"
};
PlrBootTimeReply plrParseBootTimeReply(const std::string& body);
class IPlrAds;
// The interstitial placement of an "interstitial_ads" section; null without "server_data". Throws on a
// missing or mistyped member.
std::shared_ptr<IPlrAds> plrBuildInterstitialAds(const boost::json::value& section);
// Hands one banner placement per element with "server_config" to `add`, in order; the first fault logs
// its E line and ends the loop (placements handed over stay). Returns how many were built.
size_t plrBuildBannerAds(const boost::json::value& section, const std::function<void(std::shared_ptr<IPlrAds>)>& add);
// Package titles of a package-title reply: empty for "success" false; throws when it is malformed.
std::map<std::string, std::string> plrParsePackageTitles(const std::string& body);
void plrOnBootTimeData(int error, const std::string& body);
void plrOnAppPackageCustomInfo(int error, const std::string& body);

// ---- Boot promotions ----
struct PlrBootPromotion {
  std::string id;
  std::string image;  // the URL as received; once downloaded, the file name in the folder
  std::string buttonText;
  std::string clickStatusText;
  std::unique_ptr<PlrAction> action;
  std::string hashTags;
  std::string order;
};

struct PlrBootPromotionBundle {
  std::string id;
  int32_t displayTimeMs = 0;  // -1: no promotions; 0: the first one stays until the boot ends
  std::vector<std::unique_ptr<PlrBootPromotion>> promotions;
};

// Longest age of a stored or received bundle, by its "last_modified_time".
inline constexpr int64_t kPlrMaxPromotionBundleAgeSeconds = 48 * 3600;

// At the first displayed activity, in this order: the showings of this boot go to the cloud, then a
// click that waited for the boot is carried out.
void plrPromotionsSendBootPromoImpressionStats();
void plrPromotionsOnBootCompleted();
void plrGetPromotionsFromCloudAsync(const std::string& package);
// The bundle held by "boot_promotion_obj" of `root` (the cloud reply or Promotions.json); null, logged,
// when it is malformed or too old.
std::unique_ptr<PlrBootPromotionBundle> plrGetPromotionBundleFromJsonObj(const QJsonObject& root);
// Downloads every image of the bundle and makes it current when all arrived, or clears the boot
// screen and the stored promotions when the bundle holds none.
void plrPromotionsDownloadImagesAndSwitchBundle(std::unique_ptr<PlrBootPromotionBundle> bundle);
std::unique_ptr<PlrBootPromotionBundle> plrLoadPromotionBundleFromFile();
void plrSavePromotionBundleToFile(const PlrBootPromotionBundle& bundle);
// The cloud's reply to the promotions request (cloud thread).
void plrOnPromotionsReply(const std::string& package, int error, const std::string& body);
// Whether an image's file-name ending (".png") may name a file: "." and 1 to 5 letters or digits.
bool plrIsPromotionImageExtension(const std::string& extension);
// Whether a promotion id may be part of a file name: [A-Za-z0-9_.-]{1,64}.
bool plrIsPromotionId(const std::string& id);
std::filesystem::path plrPromotionsFolder();
// Tests start each case from a new context (no bundle, nothing clicked, no counts).
void plrPromotionsResetForTest(const std::string& instanceName);

// ---- Usage statistics ----
// The thread's longest wait, and the input gap from which time counts as inactive.
inline constexpr int64_t kPlrUsageIdleSeconds = 300;
// Another package is in front (guest-call worker); the first one starts the usage thread.
void plrUsageStatsOnActivityDisplayed(const std::string& package);
// Every user input event; takes the lock at most once a second.
void plrUsageStatsOnUserInput();
// "app_playtime" (the app in front since the last switch) or "periodic_update" (since the last record).
void plrUsageStatsSendAppPlaytime(const std::string& trigger);
// The guest's period of "periodic_update" records, in seconds (0: none; below 0 counts as 0).
void setUpdateInterval(int32_t seconds);
bool plrUsageStatsIsTrackedPackage(const std::string& package);
void plrUsageStatsThread();
// Tests start each case from idle: the thread of the earlier case ends, the accounts are cleared.
void plrUsageStatsResetForTest();
