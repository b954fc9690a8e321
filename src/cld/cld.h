// Cloud services: the program's only HTTP client. One cloud thread owns the network manager; requests
// are built on the caller's thread with the installation's identity, sent on the cloud thread, and
// answered through callbacks that run there. Also the typed endpoints of the cloud and its statistics.
// Qt's request and form types are only named here: callers that build requests include them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QNetworkRequest;
class QString;
class QUrlQuery;

// Every cloud request's callback, run on the cloud thread: error 0 and the whole reply body, or a
// failure with an empty body. A failed GET reports the reply's network error number (always positive), a
// failed form or multipart POST -1.
using CldResponseCallback = std::function<void(int error, const std::string& body)>;
// Progress and end of a download into a file: (115, total, received) while bytes arrive (a non-zero
// result abandons the download), then (0, size, size) or (-1, 0, 0).
using CldDownloadCallback = std::function<int(int status, int64_t total, int64_t received)>;

// One file part and one text part of a multipart form.
struct CldFilePart {
  std::string data;
  std::string fileName;
  std::string contentType;
  std::string name;
};
struct CldTextPart {
  std::string name;
  std::string value;
};

// Replies held in memory (everything but downloads into files) are cut off above this size, decoded.
constexpr int64_t kCldMaxReplyBytes = 16 * 1024 * 1024;
constexpr int64_t kCldDefaultDownloadMaxBytes = 256 * 1024 * 1024;

// Starts the cloud thread for the instance and returns once it can take requests; always 0.
int cldInit(const std::string& instanceName, bool warmUp);
// Waits up to 1000 ms for the pending requests to end, then asks the cloud thread to quit.
void cldFini();

// Senders, callable from any thread; each takes over the request, form and parts it is given (made with
// new by the caller) and returns 0. Failures reach the callback only. An empty callback drops the reply.
int cldGetAsync(QNetworkRequest* request, CldResponseCallback callback);
// POST of the form as an URL-encoded body, items in the order they were added.
int cldPostAsync(QNetworkRequest* request, QUrlQuery* form, CldResponseCallback callback);
// multipart/form-data POST: the file parts, then the text parts.
int cldPostMultipartAsync(QNetworkRequest* request, std::vector<CldFilePart> files, std::vector<CldTextPart> texts,
                          CldResponseCallback callback);
// GET of a full URL with a bare request (Content-Type only, no identity headers).
int cldGetUrlAsync(const std::string& url, CldResponseCallback callback);
// Whether an address found in a cloud answer may be fetched: https on a host of the product's cloud with
// no user part. A refused one gets a W line naming `what` and the address without its user part, query
// or fragment, escaped. The senders above fetch any address: every caller with such an address asks here.
// The endpoints below whose address comes from outside (the ad servers, ad tracking, the key-mapping
// scheme file) ask it themselves: a refused one reaches no network, and its callback gets -1.
bool cldIsCloudFileUrl(const std::string& url, std::string_view what);
// GET whose body goes into the file at `path` (UTF-8): written beside it and put in its place only when
// the whole body arrived; a body over maxBytes is abandoned. The callback must be set.
int cldDownloadToFileAsync(const std::string& url, const std::string& path, CldDownloadCallback callback,
                           int64_t maxBytes = kCldDefaultDownloadMaxBytes);
// The count of requests handed to the cloud thread and not yet ended.
void cldBeginRequest();
void cldEndRequest();
int cldGetPendingRequests();

// The cloud's base URL: "lkv.larkvale_cloud_url", or the build's default when that is empty.
std::string cldGetBaseUrl();
// A request for the base URL followed by the path, with the common headers; the instance form adds the
// instance's headers. The caller owns it until it hands it to a sender.
QNetworkRequest* cldCreateRequest(const std::string& path);
QNetworkRequest* cldCreateInstanceRequest(const std::string& path);
// Redirect policy, User-Agent, form Content-Type and the installation's identity headers.
void cldSetCommonHeaders(QNetworkRequest* request);
// New forms holding the client, player or launcher identity items; the caller adds its own after them.
QUrlQuery* cldGetClientQuery();
QUrlQuery* cldGetPlayerQuery();
QUrlQuery* cldGetLauncherQuery();

// Endpoints of the cloud. Each sends one request; the callback gets the reply body unparsed.
int cldGetConfUpdatesAsync(CldResponseCallback callback);
// The default device profile code for the image (the reply's "p_code").
int cldGetCaCodeAsync(const std::string& imageName, CldResponseCallback callback);
int cldGetAppsImagePreferenceAsync(CldResponseCallback callback);
int cldCheckUpgradeAsync(CldResponseCallback callback);
int cldGetDefaultHomeLayoutAsync(CldResponseCallback callback);
// The store card of one package (GET of "/app/info" with the configured country and locale).
int cldGetAppInfoAsync(const std::string& package, CldResponseCallback callback);
int cldGetBootTimeDataAsync(const std::string& installedApps, int64_t daysSinceInstall,
                            const std::string& hostUserAgent, CldResponseCallback callback);
int cldGetCloudInstanceSpecsAsync(CldResponseCallback callback);
// The ad servers a cloud answer names; refused, with a W line, when not on a host of the cloud.
int cldFetchCpiAdsAsync(const std::string& url, const std::string& installedApps, CldResponseCallback callback);
int cldFetchCpmStarAdsAsync(const std::string& url, const std::string& userAgent, CldResponseCallback callback);
int cldGetDeviceProfileListAsync(CldResponseCallback callback);
int cldGetAppPackageCustomInfoAsync(CldResponseCallback callback);
// The key-mapping scheme of a package: asks the cloud for the file's address and date and fetches the
// file only when it is newer than lastUpdate (seconds since 1970). The callback gets (0, file bytes),
// (0, empty) when nothing is newer, or an error.
int cldGetPackageCfgAsync(int parserVersion, const std::string& package, int64_t lastUpdate,
                          CldResponseCallback callback);
// Boot promotions for the display size and the installed packages among `packages`.
int cldGetPromotionsAsync(int height, int width, const std::vector<std::string>& packages, const std::string& package,
                          CldResponseCallback callback);
// The exit popup's promotions for the installed apps (a JSON array of {package: label} objects).
int cldGetExitPopupAppsAsync(const std::string& installedApps, CldResponseCallback callback);
// Sends a JPEG picture of the screen for translation; the callback gets the service's answer.
int cldTranslateImageAsync(const std::string& jpeg, CldResponseCallback callback);
// Asks the public-address echo services (a fallback service when the first fails); the answers are
// read with cldGetPublicIpv4 and cldGetPublicIpv6 (empty until they arrive or when none came).
void cldGetIpv4();
void cldGetIpv6();
std::string cldGetPublicIpv4();
std::string cldGetPublicIpv6();

// Statistics of the player, one sender per event. Each returns at once on any thread: the values it
// reads from the configuration are read there, the event waits in a bounded queue (the oldest is dropped
// when 256 wait) and the cloud thread renders and sends it, at most 4 at a time. Nothing is retried and
// no answer is read; the result is 0 (see cldSendAppInstallStatsV2). The texts are taken as views and
// copied into the queue before the sender returns: a caller passing literals makes no text of its own.
int cldSendAirplaneModeStats(std::string_view package, std::string_view subEventType);
int cldSendAppClickStats(std::string_view appName, std::string_view package, int versionCode);
int cldSendAppInstallStats(std::string_view appName, std::string_view package, int versionCode,
                           std::string_view source, bool isUpdate, std::string_view attemptId);
int cldSendAppUninstallStats(std::string_view appName, std::string_view package, int versionCode);
// -1 and nothing sent while "lkv.feature.app_install_stats" is off.
int cldSendAppInstallStatsV2(std::string_view eventType, std::string_view package, int versionCode,
                             std::string_view versionName, std::string_view appLabel, std::string_view source,
                             std::string_view sourceExtraData, std::string_view attemptId,
                             std::string_view eventStatus, std::string_view eventStatusCode,
                             std::string_view installType, std::string_view arg1);
// "app_package" only when package is not empty.
int cldSendMiscStats(std::string_view package, std::string_view tag, std::string_view arg1,
                     std::string_view arg2, std::string_view arg3, std::string_view arg4, std::string_view arg5,
                     std::string_view arg6, std::string_view arg7, std::string_view arg8);
int cldSendAppUsageStats(std::string_view package, int64_t activeSeconds, int64_t inactiveSeconds,
                         std::string_view actionTrigger);
int cldSendLarkvaleLoginCompletedStats(std::string_view email);
int cldSendGoogleLoginCompletedStats(std::string_view email);
int cldSendSilentBootTimerStats(unsigned duration);
// arg1 is the machine's guid; an empty arg2 carries the product version.
int cldSendClientMiscStats(std::string_view tag, std::string_view arg2, std::string_view arg3,
                           std::string_view arg4, std::string_view arg5, std::string_view arg6,
                           std::string_view arg7, std::string_view arg8, std::string_view attemptId);
int cldSendBootPromotionStats(const QString& promotionJson, std::string_view attemptId);
int cldSendBootPromotionImpressionStats(const QString& bootBanners);
int cldSendCameraStats(std::string_view eventType, std::string_view subEventType, std::string_view package,
                       std::string_view versionCode, std::string_view arg1, std::string_view arg2,
                       std::string_view arg3, std::string_view arg4, std::string_view arg5,
                       std::string_view arg6, std::string_view arg7);
// Boot steps: "init" adds the GL modes, "vm_started" the engine mode.
int cldSendClientBootStats(std::string_view op, int glMode, unsigned glRenderMode);
// "first_app_displayed", "init" and "vtx_state" carry extra; other steps ignore it.
int cldSendEngineBootStats(std::string_view op, std::string_view extra);
// An empty POST to a full URL (an ad's impression address) with the given User-Agent and no identity;
// dropped, with a W line, when the address is not on a host of the cloud.
int cldSendTrackingRequest(std::string_view url, std::string_view userAgent);
int cldSendCustomResolutionStats(std::string_view resolution, std::string_view imageName);
int cldSendDiskOptimiseStats(std::string_view suffix, std::string_view oldDiskFormat);
int cldSendDisplayAdStats(std::string_view eventType, std::string_view package, std::string_view arg1,
                          std::string_view arg2, std::string_view arg3, std::string_view arg4);
int cldSendExitPromotionStats(std::string_view source, std::string_view hashTags, std::string_view eventType,
                              std::string_view promotionAction, std::string_view appPosition,
                              std::string_view promotionActionValue, std::string_view promotionTypeId,
                              std::string_view appImageUrl, std::string_view appLabel);
int cldSendPromotionStats(std::string_view eventType, std::string_view promotionTypeId,
                          std::string_view promotionAction, std::string_view promotionActionValue,
                          std::string_view appLabel, std::string_view package);
int cldSendOrientationChangedStats(std::string_view package, std::string_view subEventType,
                                   std::string_view arg1);
int cldSendGamepadStats(std::string_view package, std::string_view arg1, std::string_view arg3);
int cldSendMimFolderStats(std::string_view arg1);
int cldSendMimStats(std::string_view eventType, std::string_view androidImage, std::string_view instanceAbi,
                    std::string_view instance, std::string_view arg1, std::string_view arg2,
                    std::string_view arg3, std::string_view arg4);
int cldSendMacroPlaybackStats(std::string_view macroName, std::string_view eventType, std::string_view instance,
                              std::string_view package, bool byShortcut);
int cldSendScheduleMacroStats(std::string_view eventType, std::string_view macroName, std::string_view instance,
                              std::string_view arg1, std::string_view arg2);
int cldSendMacroStats(std::string_view macroName, std::string_view instance, std::string_view package,
                      std::string_view arg1);
int cldSendMacroManagerStats(std::string_view eventType, std::string_view arg1);
int cldSendNotificationStats(std::string_view eventType, std::string_view packageName,
                             std::string_view promotionId, std::string_view arg1, std::string_view arg2);
int cldSendOnboardingStats(std::string_view eventType, std::string_view onboardingId,
                           std::string_view onboardingAction);
int cldSendPopupStats(std::string_view popupType, std::string_view eventType, std::string_view package,
                      std::string_view popupUrl, std::string_view arg1);
int cldSendQuestButtonStats(std::string_view eventType);
int cldSendSettingStats(std::string_view eventType, std::string_view subEventType, std::string_view arg1,
                        std::string_view arg2, std::string_view arg3, std::string_view arg4,
                        std::string_view arg5);
int cldSendSyncStats(std::string_view package, std::string_view sourceInstance,
                     std::string_view targetInstances);
// A GET of the cloud path with the quest's values, each percent-encoded on its own. The path must be a
// plain absolute path on the cloud ("/x/y"); another is refused with a W line. The callback, when set,
// gets the outcome on the cloud thread (or at once when the report was refused or dropped from the queue).
int cldSendQuestRuleComplete(std::string_view path, std::string_view questName, std::string_view ruleId,
                             std::string_view package, std::string_view usageTime,
                             std::string_view userInteractions, std::string_view usageData,
                             CldResponseCallback callback = {});
// Statistics events waiting in the queue (not yet handed to the network).
int cldGetQueuedStats();
// Tests of other modules see the statistics their code sends: with a recorder set, each event goes to it
// on the sender's thread in place of the queue, as its path (the full URL of a tracking request or quest
// report) and its own items in order. An empty recorder restores the queue.
using CldStatsRecorder =
    std::function<void(const std::string& path, const std::vector<std::pair<std::string, std::string>>& items)>;
void cldSetStatsRecorderForTest(CldStatsRecorder recorder);

// The URL followed by the query of the cloud's web pages: "?oem=", "&prod_ver=", "&eng_ver=", "&guid=",
// "&locale=", "&launcher_version=" and "&installation_type=" with their values, each value
// percent-encoded on its own (so a "&" or "+" stays inside its value). With mapChineseLocale a "zh-CN"
// locale (in any case) is sent as "zh-TW".
std::string cldGetClientQueryString(const std::string& url, bool mapChineseLocale);

// Tests of other modules answer cloud requests themselves: with a handler set, every request (GET, POST,
// multipart, download) goes to it in place of the network, with the request's URL and a callback that the
// handler may call later, on any thread. An empty handler restores the network.
using CldGetHandler = std::function<void(const std::string& url, CldResponseCallback callback)>;
void cldSetGetHandlerForTest(CldGetHandler handler);

// A request or download that moves no data for this long ends with an error (the network layer's
// OperationCanceledError): a cloud that takes the connection and never answers does not keep its
// caller waiting for ever. Tests set a shorter time; 0 or less restores this one.
inline constexpr int kCldTransferTimeoutMs = 30000;
int cldTransferTimeoutMs();
void cldSetTransferTimeoutForTest(int ms);

// On top of that, every request has a deadline for the whole transfer, so that a cloud sending a byte now
// and then cannot hold it (and the requests queued behind it) for ever; past it the request ends with the
// same error as the time-out. Typed replies (the default): 60 s. Files held in memory (scheme files,
// images, the translation upload): 180 s. Downloads into files: 60 s plus their size bound at 256 KiB/s
// (the default 256 MiB bound: 1,084 s). The time is read on the process clock (xtime).
inline constexpr int kCldReplyDeadlineMs = 60000;
inline constexpr int kCldFileDeadlineMs = 180000;
inline constexpr int kCldDownloadBaseDeadlineMs = 60000;
inline constexpr int64_t kCldDownloadFloorBytesPerSec = 256 * 1024;
// Gives a request the deadline of a file held in memory (before it is handed to a sender).
void cldSetFileDeadline(QNetworkRequest* request);
int64_t cldDownloadDeadlineMs(int64_t maxBytes);
