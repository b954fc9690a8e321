// The typed requests of the cloud: each builds its request with the identity builders, adds its own
// items and sends it. The scheme-file request, the public-address look-ups and the translation upload
// do more than pass the answer on.
#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>
#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <utility>

#include "appc/appc.h"
#include "cld/cld.h"
#include "cld/cld_context.h"
#include "cld_settings.h"
#include "conf/conf.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CLD;

namespace {

int cldPostItems(QNetworkRequest* request, QUrlQuery* query, const CldItems& items, CldResponseCallback callback) {
  return cldPostAsync(request, cldAddItems(query, items), std::move(callback));
}

// The version code of an installed package; -1 when the installed-apps cache does not hold it.
int32_t cldInstalledVersionCode(const std::string& package) {
  AppcAppInfo info;
  if (AppcInstance* apps = appcGetInstance()) apps->getApp(package, info);
  return info.versionCode;
}

// A request for a full URL given by the caller, with the common headers.
QNetworkRequest* cldCreateUrlRequest(const std::string& url) {
  auto* request = new QNetworkRequest(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
  cldSetCommonHeaders(request);
  return request;
}

// An address a cloud answer (or an ad server the cloud named) hands over for this request, refused when
// it is not the cloud's: the W line, and the callback gets the failure on the cloud thread as a failed
// request's callback does.
bool cldRefuseOutsideUrl(const std::string& url, std::string_view what, const CldResponseCallback& callback) {
  if (cldIsCloudFileUrl(url, what)) return false;
  if (callback) {
    const auto fail = [callback] { callback(-1, std::string()); };
    cldDispatch(fail, fail);
  }
  return true;
}

}  // namespace

int cldGetConfUpdatesAsync(CldResponseCallback callback) {
  return cldPostAsync(cldCreateRequest("/game_deck/get_conf_updates"), cldGetPlayerQuery(), std::move(callback));
}

int cldGetCaCodeAsync(const std::string& imageName, CldResponseCallback callback) {
  QUrlQuery* query = cldGetClientQuery();
  query->removeAllQueryItems(QStringLiteral("image_name"));
  return cldPostItems(cldCreateRequest("/api/getcacode"), query, {{"image_name", imageName}}, std::move(callback));
}

int cldGetAppsImagePreferenceAsync(CldResponseCallback callback) {
  return cldPostItems(cldCreateRequest("/game_deck/get_apps_image_preference"), cldGetPlayerQuery(),
                      {{"lvx_version", confGetString("lkv.launcher_version")}}, std::move(callback));
}

int cldCheckUpgradeAsync(CldResponseCallback callback) {
  return cldPostItems(cldCreateInstanceRequest("/rv3/check_upgrade"), cldGetClientQuery(),
                      {{"installer_arch", "amd64"}, {"manual_check", "true"}}, std::move(callback));
}

int cldGetDefaultHomeLayoutAsync(CldResponseCallback callback) {
  return cldPostItems(cldCreateRequest("/game_deck/get_default_home_layout"), cldGetPlayerQuery(),
                      {{"location", "game_deck_topbar"}}, std::move(callback));
}

int cldGetAppInfoAsync(const std::string& package, CldResponseCallback callback) {
  const std::string url = cldCloudUrl("/app/info") + cldJoinQuery({{"pkg", package},
                                                                   {"country", confGetString("lkv.country")},
                                                                   {"include_fields", "banner"},
                                                                   {"locale", confGetString("lkv.locale")}});
  return cldGetAsync(cldCreateUrlRequest(url), std::move(callback));
}

int cldGetBootTimeDataAsync(const std::string& installedApps, int64_t daysSinceInstall,
                            const std::string& hostUserAgent, CldResponseCallback callback) {
  return cldPostItems(cldCreateRequest("/game_deck/get_boot_time_data"), cldGetPlayerQuery(),
                      {{"installed_apps", installedApps},
                       {"host_user_agent", hostUserAgent},
                       {"days_since_install", std::to_string(daysSinceInstall)}},
                      std::move(callback));
}

int cldGetCloudInstanceSpecsAsync(CldResponseCallback callback) {
  return cldPostAsync(cldCreateRequest("/game_deck/mim_cloud_instance_specs"), cldGetClientQuery(),
                      std::move(callback));
}

int cldFetchCpiAdsAsync(const std::string& url, const std::string& installedApps, CldResponseCallback callback) {
  // The form carries the installation's identity and its apps.
  if (cldRefuseOutsideUrl(url, "Ad server", callback)) return 0;
  return cldPostItems(cldCreateUrlRequest(url), cldGetPlayerQuery(),
                      {{"installed_apps", installedApps}, {"campaign_type", "interstitial_ads"}}, std::move(callback));
}

int cldFetchCpmStarAdsAsync(const std::string& url, const std::string& userAgent, CldResponseCallback callback) {
  if (cldRefuseOutsideUrl(url, "Ad server", callback)) return 0;
  auto* request = new QNetworkRequest(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
  request->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request->setRawHeader("User-Agent", QByteArray::fromStdString(userAgent));
  request->setRawHeader("Accept-Language", QByteArray::fromStdString(confGetString("lkv.locale")));
  request->setRawHeader("Connection", "keep-alive");
  return cldGetAsync(request, std::move(callback));
}

int cldGetDeviceProfileListAsync(CldResponseCallback callback) {
  return cldPostItems(cldCreateInstanceRequest("/rv4/get_device_profile_list"), cldGetClientQuery(),
                      {{"ca_code", confGetInstanceString("device_country_code")}, {"country", confGetString("lkv.country")}},
                      std::move(callback));
}

int cldGetAppPackageCustomInfoAsync(CldResponseCallback callback) {
  return cldPostAsync(cldCreateRequest("/game_deck/app_package_custom_info"), cldGetPlayerQuery(),
                      std::move(callback));
}

int cldGetExitPopupAppsAsync(const std::string& installedApps, CldResponseCallback callback) {
  return cldPostItems(cldCreateRequest("/game_deck/get_exit_popup_apps"), cldGetPlayerQuery(),
                      {{"installed_apps", installedApps}, {"campaign_type", "exit_popup"}}, std::move(callback));
}

int cldGetPromotionsAsync(int height, int width, const std::vector<std::string>& packages, const std::string& package,
                          CldResponseCallback callback) {
  // Both texts are JSON: written by the serializer, so a quotation mark in a value stays inside it.
  const std::string campaign = confGetString("lkv.campaign_name");
  const std::string campaignJson =
      boost::json::serialize(boost::json::object{{"campaign_name", campaign}, {"exit_utm_campaign", campaign}});
  boost::json::array installed;
  AppcInstance* apps = appcGetInstance();
  AppcAppInfo info;
  for (const std::string& name : packages) {
    if (apps && apps->getApp(name, info) == 0) installed.push_back(boost::json::object{{name, ""}});
  }
  return cldPostItems(cldCreateInstanceRequest("/rv3/promotions"), cldGetClientQuery(),
                      {{"campaign_json", campaignJson},
                       {"installed_apps", boost::json::serialize(installed)},
                       {"all_installed_apps", ""},
                       {"resolution", std::to_string(width) + "x" + std::to_string(height)},
                       {"resolution_type", width > height ? "landscape" : "portrait"},
                       {"discord_version", ""},
                       {"samsung_store_present", "false"},
                       {"package", package}},
                      std::move(callback));
}

int cldTranslateImageAsync(const std::string& jpeg, CldResponseCallback callback) {
  const std::string locale = confGetString("lkv.locale").substr(0, 2);
  const std::string guid = confGetString("lkv.guid");
  // The service checks the token against the image, the guid and the key it shares with the program.
  QCryptographicHash md5(QCryptographicHash::Md5);
  md5.addData(QByteArray::fromStdString(jpeg).toBase64());
  md5.addData(guid.data(), int(guid.size()));
  md5.addData(LKV_TRANSLATE_KEY);
  const std::string token = md5.result().toHex().toStdString();
  return cldPostMultipartAsync(cldCreateInstanceRequest("/translate/postimage"),
                               {{jpeg, "image.jpg", "image/jpg", "inputImage"}},
                               {{"locale", locale},
                                {"oem", LKV_EDITION},
                                {"guid", guid},
                                {"prod_ver", LKV_VERSION},
                                {"token", token}},
                               std::move(callback));
}

bool cldIsCloudFileUrl(const std::string& url, std::string_view what) {
  if (confIsCloudUrl(url)) return true;
  XLOGF_W("{}: address refused, not https on a host of the product's cloud: \"{}\"", what,
          xlogEscape(cldUrlForLog(QUrl(QString::fromStdString(url)))));
  return false;
}

// The scheme file of a package: the cloud names the file and its date, and the file is fetched when it is
// newer than the caller's copy.
int cldGetPackageCfgAsync(int parserVersion, const std::string& package, int64_t lastUpdate,
                          CldResponseCallback callback) {
  // An empty callback is allowed as for every request: the answers are then dropped.
  if (!callback) callback = [](int, const std::string&) {};
  auto onAnswer = [callback = std::move(callback), lastUpdate](int error, const std::string& body) {
    if (error != 0) return callback(-1, std::string());
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    if (xlogIsEnabled(kLogTag, XLOG_I)) {
      // The file's address may carry a signature or a session in its query, or a password in its user
      // part: neither is for the log.
      static const QRegularExpression query(QStringLiteral("(https?://[^\\s\"?]*)\\?[^\\s\"]*"));
      static const QRegularExpression userPart(QStringLiteral("(\\w+://)[^\\s\"/?#@]*@"));
      const QString text =
          QString::fromUtf8(doc.toJson(QJsonDocument::Indented)).replace(userPart, "\\1").replace(query, "\\1?...");
      XLOG_I("%s", text.toUtf8().constData());
    }
    const QJsonObject answer = doc.object();
    if (!answer.value(QStringLiteral("success")).toBool(false)) return callback(-1, std::string());
    const QJsonObject file = answer.value(QStringLiteral("cfg_file_url")).toObject();
    const std::string url = file.value(QStringLiteral("normal")).toString().toStdString();
    if (url.empty()) return callback(0, std::string());
    bool ok = false;
    int64_t updatedAt = file.value(QStringLiteral("last_updated_at")).toString().toLongLong(&ok);
    if (!ok) updatedAt = 0;
    if (lastUpdate >= updatedAt) {
      XLOGF_I("Not fetching cfg as existing cfg already updated at {}", lastUpdate);
      return callback(0, std::string());
    }
    // Refused as a failed fetch is: the package asks again at its next display.
    if (!cldIsCloudFileUrl(url, "Key mapping scheme file")) return callback(-1, std::string());
    QNetworkRequest* request = cldCreateBareRequest(url);
    cldSetFileDeadline(request);
    cldGetAsync(request, callback);
  };
  return cldPostItems(cldCreateRequest("/get_cfg_info"), cldGetClientQuery(),
                      {{"country", confGetString("lkv.country")},
                       {"parser_version", std::to_string(parserVersion)},
                       {"package_name", package},
                       {"package_version_code", std::to_string(cldInstalledVersionCode(package))}},
                      std::move(onAnswer));
}

// Public-address look-ups. Two echo services per family, a first and a fallback asked only when the
// first fails: the build's LKV_IPV4_ECHO_URLS and LKV_IPV6_ECHO_URLS ("first;fallback"), or all four from
// the environment's LKV_IP_ECHO_URLS ("v4 first;v4 fallback;v6 first;v6 fallback").
namespace {

constexpr size_t kMaxAddressAnswer = 64;

struct CldEchoServices {
  std::string first;
  std::string fallback;
};

CldEchoServices cldEchoServices(bool v6) {
  std::vector<std::string> urls;
  const char* env = std::getenv("LKV_IP_ECHO_URLS");
  if (env && *env) {
    urls = xstrSplit(env, ";");
    if (urls.size() == 4) return v6 ? CldEchoServices{urls[2], urls[3]} : CldEchoServices{urls[0], urls[1]};
    XLOG_W("LKV_IP_ECHO_URLS does not name four services; the built-in ones are asked");
  }
  urls = xstrSplit(v6 ? LKV_IPV6_ECHO_URLS : LKV_IPV4_ECHO_URLS, ";");
  urls.resize(2);
  return {urls[0], urls[1]};
}

// Keeps an answer only when it is one address of the family; readers copy it under the module's mutex.
void cldStoreAddress(bool v6, std::string text, const std::string& from) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  if (!text.empty()) {
    QHostAddress address;
    const bool valid = text.size() <= kMaxAddressAnswer && address.setAddress(QString::fromStdString(text)) &&
                       address.protocol() == (v6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol);
    if (!valid) {
      XLOG_W("The answer of %s is no %s address, ignored", from.c_str(), v6 ? "IPv6" : "IPv4");
      text.clear();
    }
  }
  CldContext& ctx = cldCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  (v6 ? ctx.publicIpv6 : ctx.publicIpv4) = text;
}

void cldLookUpAddress(bool v6) {
  const CldEchoServices services = cldEchoServices(v6);
  const char* family = v6 ? "ipv6" : "ipv4";
  auto bare = [](const std::string& url) { return new QNetworkRequest(QUrl(QString::fromStdString(url))); };
  cldGetAsync(bare(services.first), [v6, services, family, bare](int error, const std::string& body) {
    // A failure empties the address; the fallback's answer, when it comes, replaces that.
    cldStoreAddress(v6, body, services.first);
    // The address only fills a field of the ad requests, which go without it, and a machine without a
    // route to the outside (or without IPv6) never gets one: a failure is a note, the fallback's a
    // warning.
    if (error != 0) {
      XLOGF_I("Error in receiving {} from {} : {}", family, services.first, error);
      cldGetAsync(bare(services.fallback), [v6, services, family](int error, const std::string& body) {
        if (error != 0) {
          XLOGF_W("Error in receiving {} from {} : {}", family, services.fallback, error);
          return;
        }
        cldStoreAddress(v6, body, services.fallback);
      });
    }
  });
}

std::string cldReadAddress(bool v6) {
  CldContext& ctx = cldCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  return v6 ? ctx.publicIpv6 : ctx.publicIpv4;
}

}  // namespace

void cldGetIpv4() { cldLookUpAddress(false); }
void cldGetIpv6() { cldLookUpAddress(true); }
std::string cldGetPublicIpv4() { return cldReadAddress(false); }
std::string cldGetPublicIpv6() { return cldReadAddress(true); }
