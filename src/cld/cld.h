// Cloud services: the program's only HTTP client and its cloud thread, request builders, endpoints and
// statistics. For now the module starts and stops and accepts the start-up requests and boot
// statistics without sending them; the HTTP client and endpoints join it later.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Every cloud request's callback: error (0 for success) and body (empty on failure), on the cloud thread.
using CldResponseCallback = std::function<void(int error, const std::string& body)>;

// Starts the cloud module for the instance; 0 or an error.
int cldInit(const std::string& instanceName, bool warmup);
// Waits up to 1000 ms for pending requests, then stops.
void cldFini();
void cldGetConfUpdatesAsync(CldResponseCallback callback);
void cldGetCaCodeAsync(CldResponseCallback callback);
// Store the machine's public address in *out when the look-up answers.
void cldGetIpv4(std::string* out);
void cldGetIpv6(std::string* out);
// One client boot-step record ("init", "vm_started").
void cldSendClientBootStats(const std::string& step, int glMode, int rendererType);
// One engine boot-step record (such as "vtx_state" with "enabled" or "disabled").
void cldSendEngineBootStats(const std::string& step, const std::string& value);
// One settings statistics record (event, sub-event and up to five arguments).
void cldSendSettingStats(const std::string& eventType, const std::string& subEventType, const std::string& arg1,
                         const std::string& arg2, const std::string& arg3, const std::string& arg4,
                         const std::string& arg5);
// Requests and statistics of the player's settings pages and top bar. Until the HTTP client exists they
// are logged at D; a request goes to the GET handler below with its endpoint's URL (the cloud base URL
// and the path), or is answered with an error and an empty body.
void cldGetDeviceProfileListAsync(CldResponseCallback callback);
void cldCheckUpgradeAsync(CldResponseCallback callback);
void cldGetDefaultHomeLayoutAsync(CldResponseCallback callback);
// Miscellaneous client statistics: tag, arg2 to arg8 and the attempt id (arg1 is the machine's guid).
void cldSendClientMiscStats(const std::string& tag, const std::string& arg2, const std::string& arg3,
                            const std::string& arg4, const std::string& arg5, const std::string& arg6,
                            const std::string& arg7, const std::string& arg8, const std::string& attemptId);
void cldSendAppClickStats(const std::string& appName, const std::string& package, int versionCode);
void cldSendQuestButtonStats(const std::string& eventType);

// The URL followed by the query of the cloud's web pages: "?oem=", "&prod_ver=", "&eng_ver=", "&guid=",
// "&locale=", "&launcher_version=" and "&installation_type=" with their values, each value
// percent-encoded on its own (so a "&" or "+" stays inside its value). With mapChineseLocale a "zh-CN"
// locale (in any case) is sent as "zh-TW".
std::string cldGetClientQueryString(const std::string& url, bool mapChineseLocale);
// One custom-resolution statistics record (the resolution text and the instance's image name).
void cldSendCustomResolutionStats(const std::string& resolution, const std::string& imageName);
// The store card of one package: GET of the cloud's "/app/info" for the package with the configured
// country and locale, asking for the banner field.
void cldGetAppInfoAsync(const std::string& package, CldResponseCallback callback);
// Plain GET of a full URL.
void cldGetUrlAsync(const std::string& url, CldResponseCallback callback);
// The apps that need another Android image: POST of the cloud's "/game_deck/get_apps_image_preference"
// with the web pages' query and "lvx_version" (the configured launcher version).
void cldGetAppsImagePreferenceAsync(CldResponseCallback callback);

// Until the HTTP client exists, GET and POST requests are logged and answered with an error and an empty
// body. Tests replace that with a handler that gets the full URL and the callback (and may answer later, on
// any thread); an empty handler restores the default.
using CldGetHandler = std::function<void(const std::string& url, CldResponseCallback callback)>;
void cldSetGetHandlerForTest(CldGetHandler handler);
// App-click statistics: app name, app package, version number.
void cldSendAppClickStats(const std::string& appName, const std::string& appPackage, int version);
// Popup statistics: popup type, event type, package, popup URL, one argument.
void cldSendPopupStats(const std::string& popupType, const std::string& eventType, const std::string& package,
                       const std::string& popupUrl, const std::string& arg1);
// Display-ad statistics: event type, the foreground package and four arguments.
void cldSendDisplayAdStats(const std::string& eventType, const std::string& package, const std::string& arg1,
                           const std::string& arg2, const std::string& arg3, const std::string& arg4);
// Notification statistics: event type, package, promotion id, extra text and the notification's JSON.
void cldSendNotificationStats(const std::string& eventType, const std::string& package,
                              const std::string& promotionId, const std::string& extra, const std::string& json);
// One install-flow statistics event: event type, package, version code, version name, app label,
// source, source extra data, attempt id, event status, event status code, install type and arg1.
int cldSendAppInstallStatsV2(const std::string& eventType, const std::string& package, uint32_t versionCode,
                             const std::string& versionName, const std::string& appLabel, const std::string& source,
                             const std::string& sourceExtraData, const std::string& attemptId,
                             const std::string& eventStatus, const std::string& eventStatusCode,
                             const std::string& installType, const std::string& arg1);
// The exit popup's promotions for the installed apps (a JSON array of {package: label} objects). Until
// the HTTP client exists it is logged and answered with an error and an empty body.
void cldGetExitPopupAppsAsync(const std::string& installedAppsJson, CldResponseCallback callback);
// Exit-promotion statistics, one click on a promotion of the exit window: source, hash tags, event
// type, promotion action, app position, action value, promotion type id, app image URL and app label.
void cldSendExitPromotionStats(const std::string& source, const std::string& hashTags, const std::string& eventType,
                               const std::string& promotionAction, const std::string& appPosition,
                               const std::string& promotionActionValue, const std::string& promotionTypeId,
                               const std::string& appImageUrl, const std::string& appLabel);
// Airplane-mode statistics: the foreground package and "enable" or "disable".
void cldSendAirplaneModeStats(const std::string& package, const std::string& action);
// Sends a JPEG picture of the screen for translation; the callback gets the translated JPEG. Until the
// HTTP client exists the request is logged and answered with an error.
void cldTranslateImageAsync(const std::string& jpeg, CldResponseCallback callback);
