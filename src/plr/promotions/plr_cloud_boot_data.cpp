// Boot-time data: once per run, at the end of the user-interface start-up, the player asks the cloud for
// its boot-time configuration and hands each section to its owner: the ad setting's reset, the
// onboardings, the exit popup's promotions, the prompt to re-enable ads, the interstitial placement and
// (in the process holding the display-ads lock) the banner placements with the package titles they
// show. A reply that cannot be read as a whole applies nothing.
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/json.hpp>

#include <stdexcept>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/promotions/plr_promotions.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// Sends one request built from the installed apps, the days since installation and the host's user
// agent, then spreads the reply over the player. The request starts on a detached thread, and the
// instance name is stored beforehand because both that thread and the reply handler read it. The
// handler parses the reply and its flags first and only then applies the sections in a fixed
// order. Banner placements trigger a second request, whose answer fills the title map that banners
// read. What ends up in the player context is written under stateMutex.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace json = boost::json;

namespace {

struct PlrBootTimeDataContext {
  std::string instanceName;
};

// Allocated once and never freed, so no destructor runs at process exit while the detached thread
// may still be reading it.
PlrBootTimeDataContext& bootTimeData() {
  static PlrBootTimeDataContext* c = new PlrBootTimeDataContext;
  return *c;
}

// Used both to write and to read the stored date. With a changed format, dates already stored
// might no longer parse, and the count of days would fall back to 0.
constexpr const char* kInstallDateFormat = "dd/MM/yyyy";

// Today on the process clock (its wall reading is local time counted as UTC).
QDate today() {
  // Integer division rounds toward zero, so a time before 1970 needs one day less: -1 microsecond
  // gives 0 - 1, which is 31 December 1969. A reading of 86400000000 gives day 1, 2 January 1970.
  const int64_t days = xtimeNowUs() / (86400LL * 1000000LL) - (xtimeNowUs() < 0 ? 1 : 0);
  return QDate(1970, 1, 1).addDays(days);
}

}  // namespace

// Reports every failure by throwing: a body over the size limit, checked before any parsing, then
// malformed or too deeply nested JSON, then a root that is not an object. Callers therefore need a
// try block around it.
json::object plrParseCloudReplyObject(const std::string& body) {
  if (body.size() > kPlrMaxBootReplyBytes) throw std::length_error("reply of " + std::to_string(body.size()) + " bytes");
  json::parse_options options;
  options.max_depth = 32;
  json::value root = json::parse(body, {}, options);
  if (!root.is_object()) throw std::invalid_argument("reply is not an object");
  return std::move(root.as_object());
}

namespace {

// A boolean member read before anything is applied: absent is false, another type throws.
bool optionalBool(const json::object& root, const char* key) {
  const json::value* v = root.if_contains(key);
  if (!v) return false;
  // A JSON null counts as another type too, so it throws rather than reading as false.
  if (!v->is_bool()) throw std::invalid_argument(std::string(key) + " is not a boolean");
  return v->get_bool();
}

// Exceptions stop here, so a malformed onboarding section is logged and the sections after it are
// still applied.
void applyOnboardings(const json::object& root) {
  try {
    if (const json::value* v = root.if_contains("game_onboardings")) plrOnboardingSetGameOnboardings(v->as_array());
  } catch (const std::exception& e) {
    XLOGF_E("Failed to parse onboardings data. exc {}", e.what());
  }
}

// The body is parsed a second time, with Qt's parser, because the receiver takes Qt's JSON types.
// Qt reports a mismatch by empty values instead of exceptions: an exit_popup_apps that is not an
// object passes on an empty title and an empty list.
void applyExitPromotions(const std::string& body) {
  const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  if (!root.contains("exit_popup_apps")) return;
  const QJsonObject exitApps = root.value("exit_popup_apps").toObject();
  plrParseExitPromotionsData(exitApps.value("title_string").toString(), exitApps.value("apps").toArray());
}

void applyInterstitial(const json::object& root, const std::string& instanceName) {
  const json::value* section = root.if_contains("interstitial_ads");
  if (!section) return;
  try {
    // Initialization precedes the building of the placement and happens only if the section is
    // present.
    plrAdsInit(instanceName);
    // A null placement means the section had no server data, and the current placement then stays.
    // The new one is built before the lock is taken, so the lock covers only the exchange of
    // pointers.
    if (std::shared_ptr<IPlrAds> placement = plrBuildInterstitialAds(*section)) {
      PlrContext* ctx = plrCtx();
      std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
      ctx->interstitialAds = std::move(placement);
    }
  } catch (const std::exception& e) {
    XLOGF_E("Failed to parse interstitial ads data. exc {}", e.what());
  }
}

void applyBanners(const json::object& root) {
  PlrContext* ctx = plrCtx();
  {
    // Only the process holding the machine-wide display-ads lock shows banners.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    if (!ctx->displayAdsLock.owns_lock()) return;
  }
  const json::value* section = root.if_contains("banner_ads_during_gameplay");
  if (!section) return;
  // Each placement is added under its own short lock, so the mutex is not held while the next one
  // is parsed and built.
  plrBuildBannerAds(*section, [ctx](std::shared_ptr<IPlrAds> placement) {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->bannerAds.push_back(std::move(placement));
  });
  cldGetAppPackageCustomInfoAsync(plrOnAppPackageCustomInfo);
}

}  // namespace

void plrGetBootTimeDataAsync(const std::string& instanceName) {
  // Stored before the thread starts, so the thread sees the finished string without a lock.
  bootTimeData().instanceName = instanceName;
  std::thread(plrBootTimeDataThread).detach();
}

void plrBootTimeDataThread() {
  xthrSetName("plr-boot-data");
  plrGetBootTimeData();
  plrLoadInstanceAppImagePreference(bootTimeData().instanceName);
}

// Builds an array with one single-member object per app, package name to label, such as
// [{"com.example.app":"Example"}]. Without an instance the result is an empty array, still valid
// JSON.
std::string plrInstalledAppsJson() {
  json::array apps;
  if (AppcInstance* instance = appcGetInstance())
    for (const auto& [package, app] : instance->getApps()) apps.push_back(json::object{{package, app.appLabel}});
  return json::serialize(apps);
}

// The first run finds no stored date, records today and returns 0. Later runs count from that
// date: 01/03/2024 read on 11/03/2024 gives 10. An unreadable date also gives 0, and a clock set
// before the stored date gives a negative number.
int64_t plrDaysSinceInstall() {
  const std::string stored = confGetString("lkv.install_date");
  if (stored.empty()) {
    confSetString("lkv.install_date", today().toString(kInstallDateFormat).toStdString());
    // Nothing else commits this key: it goes to the file on its own, beside no one's unsaved edits.
    if (confCommitKeys({"lkv.install_date"}) != 0) XLOG_W("%s: install date not committed", __func__);
    return 0;
  }
  const QDate installed = QDate::fromString(QString::fromStdString(stored), kInstallDateFormat);
  return installed.isValid() ? installed.daysTo(today()) : 0;
}

void plrGetBootTimeData() {
  const std::string installedApps = plrInstalledAppsJson();
  const int64_t days = plrDaysSinceInstall();
  const std::string userAgent = utlUrlEncode(confGetString("lkv.host_user_agent"));
  cldGetBootTimeDataAsync(installedApps, days, userAgent, plrOnBootTimeData);
}

// Reads both flags here, before any section is applied, so a flag of the wrong type rejects the
// whole reply instead of leaving it half applied.
PlrBootTimeReply plrParseBootTimeReply(const std::string& body) {
  PlrBootTimeReply reply;
  reply.root = plrParseCloudReplyObject(body);
  reply.resetAdSetting = optionalBool(reply.root, "force_reset_client_ad_setting");
  reply.reenablePopup = optionalBool(reply.root, "html_ads_reenable_popup");
  return reply;
}

// Null stands for a section without server_data. Other faults throw, such as a section that is not
// an object or lacks show_on_packages, and the caller has to catch them.
std::shared_ptr<IPlrAds> plrBuildInterstitialAds(const json::value& section) {
  const json::object& ads = section.as_object();
  if (!ads.contains("server_data")) return nullptr;
  const int32_t adsInterval = xjsonGetInt(ads, "ads_interval");
  const int32_t appLaunchCount = xjsonGetInt(ads, "app_launch_count");
  return std::make_shared<InterstitialAds>(ads.at("show_on_packages"), ads.at("server_data"), appLaunchCount,
                                           adsInterval);
}

// The try block surrounds the whole loop, so the first malformed element ends it while placements
// already passed to add remain. Elements without server_config are skipped: a good one, one
// without server_config, another good one, then a malformed one return 2.
size_t plrBuildBannerAds(const json::value& section, const std::function<void(std::shared_ptr<IPlrAds>)>& add) {
  size_t built = 0;
  try {
    for (const json::value& element : section.as_array()) {
      const json::object& banner = element.as_object();
      if (!banner.contains("server_config")) continue;
      add(std::make_shared<BannerAds>(banner.at("show_on_packages"), banner.at("server_config")));
      ++built;
    }
  } catch (const std::exception& e) {
    XLOGF_E("Failed to parse banner ads data. exc {}", e.what());
  }
  return built;
}

// A success of false gives an empty map, while a missing success or a value of the wrong type
// throws and loses all titles. An entry "com.example.a" holding "title": "A" becomes the pair
// com.example.a and A; its other members are ignored.
std::map<std::string, std::string> plrParsePackageTitles(const std::string& body) {
  std::map<std::string, std::string> titles;
  const json::object root = plrParseCloudReplyObject(body);
  if (!root.at("success").as_bool()) return titles;
  if (const json::value* map = root.if_contains("pkg_name_map")) {
    for (const auto& [package, info] : map->as_object())
      for (const auto& [key, value] : info.as_object())
        if (key == "title") titles[std::string(package)] = std::string(value.as_string());
  }
  return titles;
}

void plrOnBootTimeData(int error, const std::string& body) {
  if (error != 0) return;
  PlrBootTimeReply reply;
  try {
    reply = plrParseBootTimeReply(body);
  } catch (const std::exception& e) {
    // An empty answer is the cloud's "no data", not a fault.
    XLOGF_AT(kLogTag, plrCloudAnswerIsEmpty(body) ? XLOG_W : XLOG_E, "Failed to parse boot time data. exc {}", e.what());
    return;
  }
  // Comes before the popup check below, which reads the same setting: a reply that asks for both
  // turns ads back on, so the popup is not flagged.
  if (reply.resetAdSetting) {
    confSetBool("lkv.enable_programmatic_ads", true);
    if (confCommitKeys({"lkv.enable_programmatic_ads"}) != 0) XLOG_W("%s: ad setting not committed", __func__);
  }
  applyOnboardings(reply.root);
  applyExitPromotions(body);
  PlrContext* ctx = plrCtx();
  if (reply.reenablePopup && !confGetBool("lkv.enable_programmatic_ads")) {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->showAdsReenablePopup = true;
  }
  applyInterstitial(reply.root, bootTimeData().instanceName);
  applyBanners(reply.root);
}

void plrOnAppPackageCustomInfo(int error, const std::string& body) {
  if (error != 0) return;
  std::map<std::string, std::string> titles;
  try {
    titles = plrParsePackageTitles(body);
  } catch (const std::exception& e) {
    // An empty answer is the cloud's "no data", not a fault.
    XLOGF_AT(kLogTag, plrCloudAnswerIsEmpty(body) ? XLOG_W : XLOG_E, "Failed to parse boot time data. exc {}", e.what());
    return;
  }
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  // Titles are merged into the map: a package already there gets the new title, and packages the
  // answer does not mention keep theirs. Parsing is over by now, so the lock is held only for the
  // copying.
  for (auto& [package, title] : titles) ctx->packageTitleMap[package] = std::move(title);
}
