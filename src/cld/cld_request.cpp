// The identity every cloud request carries: the request builders with their headers, the client,
// player and launcher form items, the query of the cloud's web pages and the encoding of form bodies.
#include <QNetworkRequest>
#include <QUrlQuery>
#include <utility>
#include <vector>

#include "cld/cld.h"
#include "cld/cld_context.h"
#include "cld_settings.h"
#include "conf/conf.h"
#include "utl/utl.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

namespace {

// Builds what identifies the installation to the cloud: request headers, form items and query
// strings, from the configuration, the module's context and the build's constants. The create
// functions put the base URL before a path and set the common headers; the query functions list
// key and value pairs that cldAddItems turns into a form, to which an endpoint adds its own items
// before sending. Values are read anew at each call, so a changed setting shows in the next
// request. Requests and forms are made with new and handed out as raw pointers; nothing here
// deletes them.
QUrlQuery* cldMakeQuery(const CldItems& items) { return cldAddItems(new QUrlQuery, items); }

// A header's value: an empty text stays an empty header (a null value would remove the header).
QByteArray cldHeaderValue(const std::string& text) { return QByteArray(text.c_str(), int(text.size())); }

// Shared by the x_session_id header and the player form's session_id, so both write the number as
// the same decimal text.
std::string cldSessionId() { return std::to_string(confGetInstanceI64("status.session_id")); }

}  // namespace

// A non-empty configured address wins over the built-in one. It is used as written, with no check
// or trimming.
std::string cldGetBaseUrl() {
  std::string url = confGetString("lkv.larkvale_cloud_url");
  return url.empty() ? std::string(LKV_CLOUD_URL) : url;
}

// Plain joining: the path brings its own leading "/", as in "/app/info", and no slash is added or
// removed between the two parts.
std::string cldCloudUrl(const std::string& path) { return cldGetBaseUrl() + path; }

// Spaces leave as %20, never as "+", which is why replacing every "+" is right: "a b+c" becomes
// "a%20b%2Bc".
QByteArray cldFormBody(const QUrlQuery& form) {
  // FullyEncoded leaves "+" as it is, which a server reads as a space: Base64 values and e-mail
  // addresses would arrive changed. Every other "+" of the text is a key's or value's own.
  return form.toString(QUrl::FullyEncoded).toUtf8().replace('+', "%2B");
}

void cldSetCommonHeaders(QNetworkRequest* request) {
  const CldContext& ctx = cldCtx();
  // Redirects are followed, but not from https down to http.
  request->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // The first three pieces are joined by the compiler, so LKV_VERSION has to stay a string
  // literal. Version "1.2" and guid "g" give "Larkvale/1.2/g gzip".
  request->setRawHeader("User-Agent", cldHeaderValue("Larkvale/" LKV_VERSION "/" + confGetString("lkv.guid") + " gzip"));
  request->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
  request->setRawHeader("x_email", cldHeaderValue(confGetString("lkv.larkvale_account_id")));
  // Without an instance name the instance's settings are not read, and the header is sent empty.
  request->setRawHeader("x_google_aid",
                        cldHeaderValue(ctx.instanceName.empty() ? "" : confGetInstanceString("android_google_ad_id")));
  request->setRawHeader("x_machine_id", cldHeaderValue(confGetString("lkv.machine_id")));
  request->setRawHeader("x_oem", LKV_EDITION);
  request->setRawHeader("x_version_machine_id", cldHeaderValue(confGetString("lkv.version_machine_id")));
}

// The caller receives a new request and has to pass it on or delete it. Tolerant parsing mends
// small slips in the address, such as a stray space.
QNetworkRequest* cldCreateRequest(const std::string& path) {
  auto* request = new QNetworkRequest(QUrl(QString::fromStdString(cldCloudUrl(path)), QUrl::TolerantMode));
  cldSetCommonHeaders(request);
  return request;
}

// Adds the instance's identity on top of the common headers, for endpoints that need to know which
// instance asks.
QNetworkRequest* cldCreateInstanceRequest(const std::string& path) {
  const CldContext& ctx = cldCtx();
  QNetworkRequest* request = cldCreateRequest(path);
  request->setRawHeader("vmname", cldHeaderValue(ctx.instanceName));
  request->setRawHeader("x_android_image", cldHeaderValue(ctx.imageName));
  request->setRawHeader("x_android_id", cldHeaderValue(confGetInstanceString("android_id")));
  request->setRawHeader("x_session_id", cldHeaderValue(cldSessionId()));
  return request;
}

// The same value goes out under several keys: the version alone under eight. An endpoint that adds
// a key already listed here must remove it first, since adding appends a second item and does not
// replace; cldGetCaCodeAsync does this with image_name.
QUrlQuery* cldGetClientQuery() {
  const std::string campaign = confGetString("lkv.campaign_name");
  const std::string hash = confGetString("lkv.campaign_hash");
  const std::string guid = confGetString("lkv.guid");
  const std::string locale = confGetString("lkv.locale");
  return cldMakeQuery({{"campaign_name", campaign},
                       {"utm_campaign", campaign},
                       {"campaign_md5", hash},
                       {"campaign_hash", hash},
                       {"email", confGetString("lkv.larkvale_account_id")},
                       {"engine_guid", guid},
                       {"guid", guid},
                       {"image_name", cldCtx().imageName},
                       {"install_id", confGetString("lkv.install_id")},
                       {"lang", locale},
                       {"locale", locale},
                       {"oem", LKV_EDITION},
                       {"client_ver", LKV_VERSION},
                       {"client_version", LKV_VERSION},
                       {"eng_ver", LKV_VERSION},
                       {"engine_ver", LKV_VERSION},
                       {"engine_version", LKV_VERSION},
                       {"prod_ver", LKV_VERSION},
                       {"product_version", LKV_VERSION},
                       {"version", LKV_VERSION},
                       {"installation_type", "FullEdition"},
                       {"launcher_version", ""},
                       {"token", ""}});
}

// Carries four items about the running instance that the launcher's form lacks: android_id,
// android_image, instance and session_id.
QUrlQuery* cldGetPlayerQuery() {
  const CldContext& ctx = cldCtx();
  return cldMakeQuery({{"android_id", confGetInstanceString("android_id")},
                       {"android_image", ctx.imageName},
                       {"larkvale_account_id", confGetString("lkv.larkvale_account_id")},
                       {"campaign_hash", confGetString("lkv.campaign_hash")},
                       {"country", confGetString("lkv.country")},
                       {"guid", confGetString("lkv.guid")},
                       {"hypervisor", confGetString("lkv.status.hypervisor")},
                       {"install_id", confGetString("lkv.install_id")},
                       {"instance", ctx.instanceName},
                       {"locale", confGetString("lkv.locale")},
                       {"machine_id", confGetString("lkv.machine_id")},
                       {"oem", LKV_EDITION},
                       {"player_version", LKV_VERSION},
                       {"session_id", cldSessionId()},
                       {"version_machine_id", confGetString("lkv.version_machine_id")}});
}

// The player's form without its instance items, plus launcher_guid and launcher_version. An item
// meant for both forms has to be added in both lists.
QUrlQuery* cldGetLauncherQuery() {
  return cldMakeQuery({{"larkvale_account_id", confGetString("lkv.larkvale_account_id")},
                       {"campaign_hash", confGetString("lkv.campaign_hash")},
                       {"country", confGetString("lkv.country")},
                       {"guid", confGetString("lkv.guid")},
                       {"hypervisor", confGetString("lkv.status.hypervisor")},
                       {"install_id", confGetString("lkv.install_id")},
                       {"locale", confGetString("lkv.locale")},
                       {"launcher_guid", confGetString("lkv.launcher_guid")},
                       {"launcher_version", confGetString("lkv.launcher_version")},
                       {"machine_id", confGetString("lkv.machine_id")},
                       {"oem", LKV_EDITION},
                       {"player_version", LKV_VERSION},
                       {"version_machine_id", confGetString("lkv.version_machine_id")}});
}

// The URL must not have a query yet, because the joined text starts with its own "?".
std::string cldGetClientQueryString(const std::string& url, bool mapChineseLocale) {
  std::string locale = confGetString("lkv.locale");
  // The comparison ignores case, so "zh-cn" is mapped too; other locales pass unchanged. Only this
  // copy changes, not the configuration.
  if (mapChineseLocale && xstrEqualNoCase(locale, "zh-CN")) locale = "zh-TW";
  return url + cldJoinQuery({{"oem", LKV_EDITION},
                             {"prod_ver", LKV_VERSION},
                             {"eng_ver", LKV_VERSION},
                             {"guid", confGetString("lkv.guid")},
                             {"locale", locale},
                             {"launcher_version", ""},
                             {"installation_type", "FullEdition"}});
}

// No items give an empty text, without a "?". Keys are written as they are and must need no
// encoding. The pairs a = "1&2" and b = "" give "?a=1%262&b=": an empty value keeps its key.
std::string cldJoinQuery(const CldItems& items) {
  // Each value is encoded on its own, so a "&" or "+" of a value stays inside it.
  std::string query;
  for (const auto& [key, value] : items) {
    // The text is empty only before the first item, which is what picks "?" once and "&" from then
    // on.
    query += query.empty() ? "?" : "&";
    query += key;
    query += '=';
    query += utlUrlEncode(value);
  }
  return query;
}

// Changes the caller's form in place and returns the same pointer, so a call can stand as an
// argument; the form must not be null. Repeated keys are all kept, in order.
QUrlQuery* cldAddItems(QUrlQuery* query, const CldItems& items) {
  for (const auto& [key, value] : items) query->addQueryItem(QString::fromUtf8(key), QString::fromStdString(value));
  return query;
}
