// The query of the cloud's web pages, the store-card and download requests and the custom-resolution
// record. The requests have no HTTP client yet: they are logged and answered with an error, or handed
// to a test's handler.
#include <mutex>
#include <utility>
#include <vector>

#include "cld/cld.h"
#include "conf/conf.h"
#include "utl/utl.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

// Builds the query strings and URLs of the cloud requests from configuration values and funnels
// them into cldGet. There an installed handler receives the URL and the callback; without one the
// URL is logged and the callback gets XERR_NETUNREACH with an empty body before the call returns.
// The custom-resolution record and the exit-popup request bypass cldGet, so a handler does not see
// them. The handler is shared by all threads and guarded by a mutex, so it can be replaced while
// requests run.
static constexpr int kLogTag = XLOG_TAG_CLD;

namespace {

std::mutex g_getHandlerMutex;
CldGetHandler g_getHandler;

// "?k1=v1&k2=v2...", every value percent-encoded on its own.
std::string cldJoinQuery(const std::vector<std::pair<const char*, std::string>>& items) {
  // Keys are written as they are, so they must need no encoding. The first pair gets "?" because
  // the query is still empty; no pairs give an empty string.
  std::string query;
  for (const auto& [key, value] : items) {
    query += query.empty() ? "?" : "&";
    query += key;
    query += '=';
    query += utlUrlEncode(value);
  }
  return query;
}

void cldGet(const char* operation, const std::string& url, CldResponseCallback callback, int level = XLOG_W) {
  CldGetHandler handler;
  {
    // The handler is copied under the lock and called after it is released: std::mutex is not
    // recursive, so a handler that sends another request or replaces the handler would otherwise
    // lock up.
    std::lock_guard<std::mutex> lock(g_getHandlerMutex);
    handler = g_getHandler;
  }
  if (handler) {
    handler(url, std::move(callback));
    return;
  }
  XLOGF_AT(kLogTag, level, "{}: not sent, no HTTP client: {}", operation, url);
  if (callback) callback(XERR_NETUNREACH, std::string());
}

// A request of the cloud's own endpoints, which have no HTTP client yet (logged at D).
void cldRequestEndpoint(const char* operation, const char* path, CldResponseCallback callback) {
  cldGet(operation, confGetString("lkv.larkvale_cloud_url") + path, std::move(callback), XLOG_D);
}

}  // namespace

std::string cldGetClientQueryString(const std::string& url, bool mapChineseLocale) {
  std::string locale = confGetString("lkv.locale");
  // Only this local copy changes; the stored setting stays.
  if (mapChineseLocale && xstrEqualNoCase(locale, "zh-CN")) locale = "zh-TW";
  // The URL must not hold a query yet, because the joined part starts with "?"; a caller adds
  // further parameters with "&".
  return url + cldJoinQuery({{"oem", LKV_EDITION},
                             {"prod_ver", LKV_VERSION},
                             {"eng_ver", LKV_VERSION},
                             {"guid", confGetString("lkv.guid")},
                             {"locale", locale},
                             {"launcher_version", ""},
                             {"installation_type", "FullEdition"}});
}

void cldSendCustomResolutionStats(const std::string& resolution, const std::string& imageName) {
  XLOGF_I("{}: not sent, no HTTP client: tag CustomResolution, {}, Display, {}, {}, {}, {}, {}", __func__,
          confGetString("lkv.guid"), resolution, LKV_VERSION, LKV_EDITION, confGetString("lkv.country"), imageName);
}

void cldGetAppInfoAsync(const std::string& package, CldResponseCallback callback) {
  const std::string url = confGetString("lkv.larkvale_cloud_url") + "/app/info" +
                          cldJoinQuery({{"pkg", package},
                                        {"country", confGetString("lkv.country")},
                                        {"include_fields", "banner"},
                                        {"locale", confGetString("lkv.locale")}});
  cldGet(__func__, url, std::move(callback));
}

void cldGetUrlAsync(const std::string& url, CldResponseCallback callback) { cldGet(__func__, url, std::move(callback)); }

void cldGetExitPopupAppsAsync(const std::string& installedAppsJson, CldResponseCallback callback) {
  XLOGF_D("{}: not sent, no HTTP client: {} bytes of installed apps", __func__, installedAppsJson.size());
  if (callback) callback(XERR_NETUNREACH, std::string());
}

void cldGetAppsImagePreferenceAsync(CldResponseCallback callback) {
  // Passing false sends the locale as it is stored.
  const std::string url =
      cldGetClientQueryString(confGetString("lkv.larkvale_cloud_url") + "/game_deck/get_apps_image_preference", false) +
      "&lvx_version=" + utlUrlEncode(confGetString("lkv.launcher_version"));
  cldGet(__func__, url, std::move(callback));
}

void cldGetDeviceProfileListAsync(CldResponseCallback callback) {
  cldRequestEndpoint(__func__, "/rv4/get_device_profile_list", std::move(callback));
}

void cldCheckUpgradeAsync(CldResponseCallback callback) {
  cldRequestEndpoint(__func__, "/rv3/check_upgrade", std::move(callback));
}

void cldGetDefaultHomeLayoutAsync(CldResponseCallback callback) {
  cldRequestEndpoint(__func__, "/game_deck/get_default_home_layout", std::move(callback));
}

// An empty handler brings back the logged error. A request that has already copied the old handler
// still calls that one.
void cldSetGetHandlerForTest(CldGetHandler handler) {
  std::lock_guard<std::mutex> lock(g_getHandlerMutex);
  g_getHandler = std::move(handler);
}
