// Ad servers and their creatives: reading them from the boot-time data, fetching creatives, storing
// their images, and what an impression and a click of a full-window ad do.
#include "plr/promotions/plr_ads.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QUrl>

#include <boost/json.hpp>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/apps/plr_actions.h"
#include "plr/plr.h"
#include "plr/promotions/plr_promotions.h"
#include "utl/utl.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

// Turns ad server entries and their fetched replies into creatives, stores the creatives'
// pictures, and acts on impressions and clicks. A server's fetch() ends in onFetchReply(), which
// parses the whole reply, starts the image downloads and then swaps in the new list under the list
// mutex. A banner server skips that path: its one creative is built from the server entry itself.
// Async callbacks hold weak pointers, so a reply for a destroyed server or creative is dropped.
// Constructors report bad data by throwing, and a creative owns its image file until it is
// destroyed.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

const boost::json::object& asObject(const boost::json::value& v) { return v.as_object(); }

// Throws when the key is missing or its value is not a string. The constructors let this escape,
// so a partly read creative or server never comes into being.
std::string requiredString(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}
// The fallback covers a missing key alone: a key that is present with null or a number still
// throws, as in requiredString().
std::string optionalString(const boost::json::object& o, const char* key, const char* fallback = "") {
  const boost::json::value* v = o.if_contains(key);
  return v ? std::string(v->as_string()) : std::string(fallback);
}
// Integers must fit 64 bits signed and keep their low 32 bits.
int32_t toI32(const boost::json::value& v) { return static_cast<int32_t>(static_cast<uint64_t>(v.as_int64())); }
// As with optionalString(), a present value of the wrong kind throws instead of giving the
// fallback.
int32_t optionalI32(const boost::json::object& o, const char* key, int32_t fallback) {
  const boost::json::value* v = o.if_contains(key);
  return v ? toI32(*v) : fallback;
}

// Creatives of one kind share a sub-folder; each takes the next serial number for its file.
std::atomic<uint64_t> g_imageSerial{0};

// False means there is no apps cache or the package is not in it; click() then goes on to the
// store.
bool launchCachedApp(const std::string& package) {
  AppcAppInfo app;
  AppcInstance* apps = appcGetInstance();
  if (!apps || apps->getApp(package, app) != 0) return false;
  gcallLaunchActivityRpc(package.c_str(), app.activity.c_str(), "");
  return true;
}

// The warning names the purpose and leaves the address out, because the redirect address passed
// here carries the installation's identities.
void openOnHost(const std::string& url, const char* what) {
  if (!plrIsBrowserUrl(url)) {
    XLOGF_W("{}: not an http or https URL, not opened", what);
    return;
  }
  // TolerantMode lets Qt correct common slips in a URL, such as an unencoded space, instead of
  // rejecting it.
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
}

// Returns a copy, so the caller builds its address without holding the ads mutex.
std::string instanceNameOfAds() {
  AdsContext* ctx = plrAdsCtx();
  std::lock_guard<std::mutex> lock(ctx->mutex);
  return ctx->instanceName;
}

}  // namespace

// The static is initialized once even when several threads make the first call together.
AdsContext* plrAdsCtx() {
  static AdsContext* ctx = new AdsContext;  // never freed: detached threads may still read it at exit
  return ctx;
}

// The numbers are those the BannerAdCreative constructor assigns; a new location must be added in
// both places, as any other value ends in XPL_FATAL.
std::string adLocationToString(int32_t location) {
  switch (location) {
    case 0: return "left";
    case 1: return "right";
    case 2: return "top";
    case 3: return "bottom";
    default: XPL_FATAL();
  }
}

// ---- Creatives ----

IPlrCreative::~IPlrCreative() {
  // An empty path means no file was ever assigned, as with banners. Otherwise the file goes with
  // the last shared pointer to the creative, so whoever still displays it must keep that pointer.
  if (imagePath.empty()) return;
  std::error_code ec;
  if (!std::filesystem::remove(imagePath, ec)) XLOGF_W("Error in removing: {}, Err: {}", imagePath, ec.message());
}

// Chooses the path without touching the disk; onImage() writes the file later. The ending is taken
// from the URL's path without its query, in any letter case: "/a/Pic.GIF?v=2" counts as a gif.
void IPlrCreative::assignImagePath(const char* subFolder) {
  std::filesystem::path folder;
  {
    AdsContext* ctx = plrAdsCtx();
    std::lock_guard<std::mutex> lock(ctx->mutex);
    folder = ctx->flyersFolder;
  }
  // The full-window ad animates a file whose name ends in ".gif": an animated image keeps its kind.
  const bool gif = QUrl(QString::fromStdString(imageUrl)).path().endsWith(QLatin1String(".gif"), Qt::CaseInsensitive);
  // One counter serves both sub-folders. The atomic increment gives creatives parsed on different
  // threads different names: after serial 6 the next CPI picture is "CpiFlyers/7.png".
  imagePath = (folder / subFolder / (std::to_string(++g_imageSerial) + (gif ? ".gif" : ".png"))).string();
}

// weak_from_this() needs a shared_ptr owner, so this cannot be called from a constructor;
// onFetchReply() calls it on the finished list. While onImage() runs, the locked pointer keeps the
// creative alive, so its destructor cannot remove the file in the middle of the write.
void IPlrCreative::downloadCreativeImage() {
  if (imageUrl.empty() || !cldIsCloudFileUrl(imageUrl, "Ads image")) return;
  std::weak_ptr<IPlrCreative> weak = weak_from_this();
  cldGetUrlAsync(imageUrl, [weak](int error, const std::string& body) {
    if (const std::shared_ptr<IPlrCreative> creative = weak.lock()) creative->onImage(error, body);
  });
}

// Exceptions stop here, so none reaches the download code that runs the callback.
void IPlrCreative::onImage(int error, const std::string& body) {
  try {
    const std::filesystem::path path(imagePath);
    bool written = false;
    if (error == 0) {
      std::error_code ec;
      // Creates the last folder level alone, so the flyers folder must exist already. A folder
      // that is already there is no error.
      std::filesystem::create_directory(path.parent_path(), ec);
      if (ec) XLOGF_E("Cannot create ads image folder {}: {}", path.parent_path().string(), ec.message());
      const std::string refused = plrCheckPromotionImage(body);
      if (!refused.empty())
        XLOGF_W("Ads image {} refused: {}", imagePath, refused);
      else if (!ec)
        written = plrWritePromotionImage(path, body, "ads");
    }
    // After a failed download, a refused image or a failed write, nothing may stay at the path,
    // not even a partial file. Removing a file that does not exist sets no error.
    if (!written) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) XLOGF_E("Cannot remove ads image file {}: {}", imagePath, ec.message());
    }
  } catch (const std::exception& e) {
    XLOGF_E("Ads image {} not stored: {}", imagePath, e.what());
  }
}

// All six keys must be present, though their texts may be empty. With an empty image URL no path
// is assigned, and downloadCreativeImage() returns at once.
CpiCreative::CpiCreative(const boost::json::value& creative) {
  const boost::json::object& o = asObject(creative);
  appPackage = requiredString(o, "app_package");
  imageUrl = requiredString(o, "banner_img_url");
  clickAction = requiredString(o, "banner_click_action");
  clickActionValue = requiredString(o, "banner_click_action_value");
  promotionId = requiredString(o, "promotion_id");
  buttonText = requiredString(o, "button_text");
  if (!imageUrl.empty()) assignImagePath("CpiFlyers");
}

// Maps this provider's fields onto the common ones: the title stands in for the package, and the
// action is fixed to "UserBrowser". The promotion id comes from the server entry, since it is not
// read from the reply.
CpmStarCreative::CpmStarCreative(const boost::json::value& creative, const std::string& serverPromotionId) {
  const boost::json::object& o = asObject(creative);
  trackingPixelUrl = optionalString(o, "px_cr");
  const boost::json::object& macros = o.at("creativemacros").as_object();
  // The widest "IMAGE<w>X<h>" member is the picture; the first of equally wide ones stays.
  int bestWidth = -1;
  // With IMAGE300X250, IMAGE728X90 and IMAGE728X300 in that order, 300 beats -1, 728 beats 300,
  // and the last one loses because 728 is not greater than 728.
  for (const auto& member : macros) {
    const std::string_view name = member.key();
    if (name.size() < 5 || name.substr(0, 5) != "IMAGE" || name.find('X') == std::string_view::npos) continue;
    // "IMAGE" holds no "X": the first one comes after it.
    const std::string widthText(name.substr(5, name.find('X') - 5));
    // For "IMAGE300X250" the first X is at position 8, so the text is the three characters "300".
    // Text without leading digits gives 0, which still beats the starting -1, so such a picture is
    // used when nothing wider exists.
    const int width = std::atoi(widthText.c_str());
    if (width > bestWidth) {
      imageUrl = std::string(member.value().as_string());
      bestWidth = width;
    }
  }
  appPackage = requiredString(macros, "TITLE");
  clickActionValue = requiredString(o, "click");
  clickAction = "UserBrowser";
  promotionId = serverPromotionId;
  if (!imageUrl.empty()) assignImagePath("CpmStar");
}

// Reads the same JSON object as its server. The address built here holds what is fixed for the
// banner's lifetime; pageUrlForPackage() adds what depends on the game and the network. No image
// path is assigned, so the destructor has no file to remove.
BannerAdCreative::BannerAdCreative(const boost::json::value& server) {
  const boost::json::object& o = asObject(server);
  refreshAdsInterval = toI32(o.at("refresh_ads_interval"));
  const std::string pageUrl = requiredString(o, "ad_page_url");
  // The page runs in a web view with the script bridge and is sent the installation's identities: it
  // comes only over https from the product's cloud. A refused address is no banner, as a server entry
  // that does not decode is.
  if (!cldIsCloudFileUrl(pageUrl, "Banner ad page")) throw std::invalid_argument("ad_page_url refused");
  userAgent = requiredString(o, "user_agent");
  adUnitType = requiredString(o, "ad_unit_type");
  const std::string location = requiredString(o, "ad_location");
  // Unknown text falls back to 0, left, while the page address still carries the text as the cloud
  // sent it.
  adLocation = location == "right" ? 1 : location == "top" ? 2 : location == "bottom" ? 3 : 0;
  // The page gets the SHA-256 of the account id, not the id itself. Hex digits need no URL
  // encoding.
  const std::string email =
      QCryptographicHash::hash(QByteArray::fromStdString(confGetString("lkv.larkvale_account_id")),
                               QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  // Each value is encoded on its own, so a value can never add items of its own.
  adPageUrl = pageUrl + (pageUrl.find('?') == std::string::npos ? "?" : "&") +
              "ad_unit_type=" + utlUrlEncode(adUnitType) + "&ad_location=" + utlUrlEncode(location) +
              "&refresh_interval=" + std::to_string(refreshAdsInterval) + "&email=" + email +
              "&geo=" + utlUrlEncode(confGetString("lkv.country")) + "&locale=" + utlUrlEncode(confGetString("lkv.locale")) +
              "&player_version=" + utlUrlEncode(LKV_VERSION);
}

// Falls back to the package name when no title is known. The state mutex covers the lookup alone,
// not the address building. adPageUrl already contains a "?", so each added item can start with
// "&".
std::string BannerAdCreative::pageUrlForPackage(const std::string& package) const {
  std::string title = package;
  {
    PlrContext* ctx = plrCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    const auto it = ctx->packageTitleMap.find(package);
    if (it != ctx->packageTitleMap.end()) title = it->second;
  }
  return adPageUrl + "&game=" + utlUrlEncode(title) + "&package=" + utlUrlEncode(package) +
         "&ipv4=" + utlUrlEncode(cldGetPublicIpv4()) + "&ipv6=" + utlUrlEncode(cldGetPublicIpv6());
}

// ---- Servers ----

IPlrAdServer::IPlrAdServer(const boost::json::value& server) {
  // Only the provider is required. A missing weight counts as 1 and a missing cross button delay
  // as -1.
  const boost::json::object& o = asObject(server);
  adProvider = requiredString(o, "ad_provider");
  weight = optionalI32(o, "weight", 1);
  url = optionalString(o, "url");
  crossButtonDelay = optionalI32(o, "cross_button_delay", -1);
}

// Returns a copy of the list. Its shared pointers keep the creatives and their image files alive
// even if a new reply replaces the list meanwhile.
std::vector<std::shared_ptr<IPlrCreative>> IPlrAdServer::creatives() {
  std::lock_guard<std::mutex> lock(listMutex_);
  return creativeList_;
}

size_t IPlrAdServer::creativeCount() {
  std::lock_guard<std::mutex> lock(listMutex_);
  return creativeList_.size();
}

// The list can shrink between creativeCount() and this call, so an index past the end gives null
// and callers must check for it.
std::shared_ptr<IPlrCreative> IPlrAdServer::creativeAt(size_t index) {
  std::lock_guard<std::mutex> lock(listMutex_);
  return index < creativeList_.size() ? creativeList_[index] : nullptr;
}

void IPlrAdServer::setCreatives(std::vector<std::shared_ptr<IPlrCreative>> list) {
  std::vector<std::shared_ptr<IPlrCreative>> old;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    old.swap(creativeList_);
    creativeList_ = std::move(list);
  }
  // The replaced creatives (and their image files) go outside the lock.
}

// A server kind that does not override this gets an empty list from any reply that parses.
std::vector<std::shared_ptr<IPlrCreative>> IPlrAdServer::parseCreatives(const boost::json::value&) { return {}; }

// All or nothing: an error, an abandoned server, an oversized body or one bad element leaves the
// previous creatives in place. The list is replaced only after the whole reply has parsed.
void IPlrAdServer::onFetchReply(int error, const std::string& body) {
  if (error != 0 || abandoned_.load()) return;
  std::vector<std::shared_ptr<IPlrCreative>> list;
  try {
    // The size is checked before parsing and the nesting depth during it, so a huge or deeply
    // nested reply cannot use up memory or stack. Both failures end in the catch below.
    if (body.size() > kPlrAdsMaxReplyBytes) throw std::length_error(std::to_string(body.size()) + " bytes");
    boost::json::parse_options options;
    options.max_depth = kPlrAdsMaxReplyDepth;
    list = parseCreatives(boost::json::parse(body, {}, options));
  } catch (const std::exception& e) {
    XLOGF_E("Ad server {}: reply not used: {}", adProvider, e.what());
    return;
  }
  // The downloads run on their own, so a creative can be in the list before its image file exists.
  for (const std::shared_ptr<IPlrCreative>& creative : list) creative->downloadCreativeImage();
  setCreatives(std::move(list));
}

void IPlrAdServer::impression(std::shared_ptr<IPlrCreative>) {}

// Handles the actions shared by the server kinds; an unknown action does nothing. An app already
// in the cache is launched instead of opening its store page.
void IPlrAdServer::click(std::shared_ptr<IPlrCreative> creative) {
  if (!creative) return;
  const std::string& action = creative->clickAction;
  const std::string& package = creative->appPackage;
  if (action == "InstallPlay") {
    gcallAffiliateTrackingForPackageRpc(package.c_str(), "PlayStoreInterstitialCpi", "");
    if (!launchCachedApp(package))
      plrLaunchAppStore("com.android.vending", package, "", "PlayStoreInterstitialCpi", false);
  } else if (action == "OpenPlayHub") {
    // One attempt id goes into the tracking call, the install statistics and the store's extras,
    // so the three can be matched. If the app is launched from the cache, no install start is
    // reported.
    const std::string attemptId = plrNewAttemptId();
    gcallAffiliateTrackingForPackageRpc(package.c_str(), "PlayHubInterstitialCpi", attemptId.c_str());
    if (launchCachedApp(package)) return;
    cldSendAppInstallStatsV2("apk_install_start", package, 0, "", "", "interstial_ad_popup", "", attemptId, "success",
                             "0", "install", "");
    boost::json::object extras;
    extras["app_name"] = "";
    extras["is_auto_install"] = false;
    extras["attempt_id"] = attemptId;
    std::ostringstream extraData;
    xjsonPrettyPrint(extras, extraData);
    plrLaunchAppStore("com.larkvale.playhub", package, extraData.str(), "PlayHubInterstitialCpi", false);
  } else if (action == "UserBrowser") {
    openOnHost(creative->clickActionValue, "Ad click");
  } else if (action == "OpenGuestUrl") {
    gcallLaunchUrlRpc(creative->clickActionValue.c_str());
  }
}

CpiAdServer::CpiAdServer(const boost::json::value& server) : IPlrAdServer(server) {}

void CpiAdServer::fetch() {
  // The installed apps as [{"app_package":"..."},...], written by the serializer.
  boost::json::array apps;
  // Without an apps cache the array stays empty and the request still goes out with "[]".
  if (AppcInstance* instance = appcGetInstance())
    for (const auto& entry : instance->getApps()) apps.push_back(boost::json::object{{"app_package", entry.first}});
  std::weak_ptr<IPlrAdServer> weak = weak_from_this();
  cldFetchCpiAdsAsync(url, boost::json::serialize(apps), [weak](int error, const std::string& body) {
    if (const std::shared_ptr<IPlrAdServer> server = weak.lock()) server->onFetchReply(error, body);
  });
}

// A reply that is not an array, or a single bad element, throws and so discards the whole reply.
std::vector<std::shared_ptr<IPlrCreative>> CpiAdServer::parseCreatives(const boost::json::value& reply) {
  std::vector<std::shared_ptr<IPlrCreative>> list;
  for (const boost::json::value& element : reply.as_array()) list.push_back(std::make_shared<CpiCreative>(element));
  return list;
}

void CpiAdServer::impression(std::shared_ptr<IPlrCreative> creative) {
  if (!creative) return;
  cldSendPromotionStats("zu5_interstitial_client_impression", creative->promotionId, creative->clickAction,
                        creative->clickActionValue, creative->appPackage, creative->appPackage);
}

void CpiAdServer::click(std::shared_ptr<IPlrCreative> creative) {
  if (!creative) return;
  IPlrAdServer::click(creative);
  // The base class has already reported these two through the affiliate tracking call, so the
  // click statistic covers the remaining actions.
  if (creative->clickAction == "InstallPlay" || creative->clickAction == "OpenPlayHub") return;
  cldSendPromotionStats("zu5_interstitial_clicked", creative->promotionId, creative->clickAction,
                        creative->clickActionValue, creative->appPackage, "");
}

CpmStarAdServer::CpmStarAdServer(const boost::json::value& server) : IPlrAdServer(server) {
  const boost::json::object& o = asObject(server);
  userAgent = optionalString(o, "user_agent");
  promotionId = optionalString(o, "promotion_id");
}

void CpmStarAdServer::fetch() {
  std::weak_ptr<IPlrAdServer> weak = weak_from_this();
  cldFetchCpmStarAdsAsync(url, userAgent, [weak](int error, const std::string& body) {
    if (const std::shared_ptr<IPlrAdServer> server = weak.lock()) server->onFetchReply(error, body);
  });
}

// Expects an object with a "creatives" array, and gives each creative this server's promotion id.
std::vector<std::shared_ptr<IPlrCreative>> CpmStarAdServer::parseCreatives(const boost::json::value& reply) {
  std::vector<std::shared_ptr<IPlrCreative>> list;
  for (const boost::json::value& element : reply.as_object().at("creatives").as_array())
    list.push_back(std::make_shared<CpmStarCreative>(element, promotionId));
  return list;
}

// The tracking pixel exists only in CpmStarCreative. The cast gives null for an empty pointer as
// well as for another kind, so one check covers both.
void CpmStarAdServer::impression(std::shared_ptr<IPlrCreative> creative) {
  auto* cpm = dynamic_cast<CpmStarCreative*>(creative.get());
  if (!cpm) return;
  cldSendTrackingRequest(cpm->trackingPixelUrl, userAgent);
  cldSendPromotionStats("zu5_interstitial_client_impression", cpm->promotionId, cpm->clickAction,
                        cpm->clickActionValue, cpm->appPackage, "");
}

// Builds the cloud address that records the click and leads on to the ad's own URL. The click
// event travels in the address, so click() sends no separate statistic. The android_image item is
// the instance name up to its first "_": "Abc_1" gives "Abc", and a name without "_" is used
// whole.
std::string CpmStarAdServer::redirectUrl(const IPlrCreative& creative) const {
  const std::string instance = instanceNameOfAds();
  const auto enc = [](const std::string& value) { return utlUrlEncode(value); };
  const auto conf = [&](const char* key) { return enc(confGetString(key)); };
  // Every value is encoded on its own: the cloud's texts can add no item of their own.
  return cldGetBaseUrl() + "/game_deck/redirect_to_url?app_url=" + enc(creative.clickActionValue) +
         "&type=interstitial_cpm_star&event_type=zu5_interstitial_client_click&promotion_action=UserBrowser" +
         "&promotion_type_id=" + enc(creative.promotionId) + "&app_label=" + enc(creative.appPackage) +
         "&app_icon_url=" + enc(creative.imageUrl) + "&android_id=" + enc(confGetInstanceString("android_id")) +
         "&android_image=" + enc(instance.substr(0, instance.find('_'))) +
         "&larkvale_account_id=" + conf("lkv.larkvale_account_id") + "&campaign_hash=" + conf("lkv.campaign_hash") +
         "&country=" + conf("lkv.country") + "&guid=" + conf("lkv.guid") + "&hypervisor=" +
         conf("lkv.status.hypervisor") + "&install_id=" + conf("lkv.install_id") + "&instance=" + enc(instance) +
         "&locale=" + conf("lkv.locale") + "&machine_id=" + conf("lkv.machine_id") + "&oem=" LKV_EDITION +
         "&player_version=" LKV_VERSION "&session_id=" + std::to_string(confGetInstanceI64("status.session_id")) +
         "&version_machine_id=" + conf("lkv.version_machine_id");
}

void CpmStarAdServer::click(std::shared_ptr<IPlrCreative> creative) {
  if (!creative) return;
  if (creative->clickAction != "UserBrowser") return IPlrAdServer::click(creative);
  // The address carries the installation's identities: it is opened, never logged.
  openOnHost(redirectUrl(*creative), "Ad click redirect");
}

// The same entry feeds the base class, the age limits and the banner creative. If the creative's
// constructor throws, for example on a refused page address, the server is not created either.
// Missing age limits give the range 0 to 9999.
BannerAdServer::BannerAdServer(const boost::json::value& server) : IPlrAdServer(server) {
  const boost::json::object& o = asObject(server);
  startFromAppInstallAge = optionalI32(o, "start_from_app_install_age", 0);
  endOnAppInstallAge = optionalI32(o, "end_on_app_install_age", 9999);
  startFromPlayerInstallAge = optionalI32(o, "start_from_player_install_age", 0);
  endOnPlayerInstallAge = optionalI32(o, "end_on_player_install_age", 9999);
  // No list lock is needed here, as no other thread can know the object during its construction.
  creativeList_.push_back(std::make_shared<BannerAdCreative>(server));
}
