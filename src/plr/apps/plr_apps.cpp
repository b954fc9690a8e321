// Apps and the launcher product from the player's windows: the launcher product or its web page, the
// app survey link, the feedback popup's list, the quest icon and click, the charger warning's pace and
// the notification bar's clicks and statistics.
#include <QDesktopServices>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include <boost/json.hpp>

#include <charconv>
#include <optional>
#include <memory>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "plr/apps/plr_actions.h"
#include "plr/guest/plr_handlers.h"
#include "plr/apps/plr_notifications.h"
#include "utl/utl.h"
#include "xcs/xcs.h"

#ifndef LKV_LAUNCHER_PRODUCT_URL
#error "LKV_LAUNCHER_PRODUCT_URL is a build setting"
#endif

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr const char* kLauncherProductName = "Larkvale X";
constexpr const char* kLauncherProductPackage = "com.larkvale.lvxlauncher";
constexpr const char* kQuestPackage = "com.larkvale.quest";
// 24 hours: 24 * 3600 * 1000 ms.
constexpr int64_t kChargerWarningIntervalMs = 86400000;

void plrOpenInBrowser(const std::string& url) {
  if (!plrIsBrowserUrl(url)) {
    XLOG_W("%s: not an http or https URL, not opened: %s", __func__, xlogEscape(url).c_str());
    return;
  }
  if (!xprocDesktopStartAllowed("URL")) return;
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
}

// The result can hold "+", "/" and "=", so it has to be URL-encoded before it goes into a query.
std::string plrBase64(const std::string& text) {
  return utlBase64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// A whole signed decimal number, or nothing.
std::optional<int64_t> plrParseMs(const std::string& text) {
  // from_chars takes a leading "-" but no "+" or space, and reports overflow through ec. "12a"
  // parses as 12 with `at` short of the end, so it is refused as well.
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

// The second statistics argument tells the two outcomes apart: the package when the launcher
// started, the web address when it did not. param is used only for the launcher.
void plrLaunchLarkvaleX(const std::string& param) {
  if (plrLaunchLvx(param)) {
    cldSendAppClickStats(kLauncherProductName, kLauncherProductPackage, 1);
    return;
  }
  plrOpenInBrowser(LKV_LAUNCHER_PRODUCT_URL);
  cldSendAppClickStats(kLauncherProductName, LKV_LAUNCHER_PRODUCT_URL, 1);
}

// Needs both a non-empty "run" value in the registry and a result of 0 from xfileExists for that
// path.
bool plrIsClipForgeButtonVisible() {
  const std::string program = xregGetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", "");
  return !program.empty() && xfileExists(program) == 0;
}

std::string plrAppSurveyUrl(const std::string& package) {
  AppcAppInfo app;
  // The look-up's result is not checked, so a survey link is built even for a package the cache
  // does not know.
  if (AppcInstance* cache = appcGetInstance()) cache->getApp(package, app);
  // The image name is the part before the first "_": "Img_2" gives "Img". Without a "_", find
  // returns npos and substr keeps the whole name.
  const std::string instance = plrCtx()->instanceName;
  const std::vector<std::pair<const char*, std::string>> items = {
      {"app_package", package},
      {"larkvale_account_id", plrBase64(confGetString("lkv.larkvale_account_id"))},
      {"country", confGetString("lkv.country")},
      {"instance", instance},
      {"machine_id", confGetString("lkv.machine_id")},
      {"version_machine_id", confGetString("lkv.version_machine_id")},
      {"android_id", confGetInstanceString("android_id")},
      {"android_image", instance.substr(0, instance.find('_'))},
      {"campaign_hash", confGetString("lkv.campaign_hash")},
      {"install_id", confGetString("lkv.install_id")},
      {"app_versionName", app.versionName},
      {"app_versionCode", std::to_string(app.versionCode)},
  };
  // The items below are each appended with a leading "&", so this string must already have its
  // query started.
  std::string url = cldGetClientQueryString(confGetString("lkv.larkvale_cloud_url") + "/game_deck/open_app_survey", false);
  // Each value on its own, so a "&", "=" or "+" inside one stays inside it.
  for (const auto& [name, value] : items) url += std::string("&") + name + "=" + utlUrlEncode(value);
  return url;
}

void plrOpenAppSurvey(const std::string& package) { plrOpenInBrowser(plrAppSurveyUrl(package)); }

// Reads the whole list, appends and writes it back. Duplicates are not looked for, and a failed
// commit is only logged.
void plrAddToFeedbackPopupIgnoredList(const std::string& package) {
  std::vector<std::string> list = confGetList("lkv.feedback_popup_ignored_apps");
  list.push_back(package);
  confSetList("lkv.feedback_popup_ignored_apps", list);
  if (int rc = confCommitKeys({"lkv.feedback_popup_ignored_apps"}); rc != 0)
    XLOG_E("%s: commit failed: %d", "addToFeedbackPopupIgnoredList", rc);
}

bool plrHomeLayoutHasQuest(const std::string& body) {
  boost::system::error_code ec;
  // The error_code overload reports malformed JSON without throwing, so a bad body simply means no
  // quest item.
  const boost::json::value root = boost::json::parse(body, ec);
  if (ec || !root.is_object()) return false;
  const boost::json::value* layout = root.as_object().if_contains("layout");
  if (!layout || !layout->is_object()) return false;
  const boost::json::value* items = layout->as_object().if_contains("items");
  if (!items || !items->is_array()) return false;
  for (const boost::json::value& item : items->as_array()) {
    // An entry that is not an object, or has no string package, is skipped and the search goes on.
    const boost::json::value* package = item.is_object() ? item.as_object().if_contains("app_package") : nullptr;
    if (package && package->is_string() && package->as_string() == kQuestPackage) return true;
  }
  return false;
}

void plrCheckQuestAvailability() {
  cldGetDefaultHomeLayoutAsync([](int error, const std::string& body) {
    // The icon is only ever switched on here: an error or a layout without the quest item leaves
    // it as it is. The main window is read when the answer arrives, not when the request is made.
    if (error != 0 || !plrHomeLayoutHasQuest(body)) return;
    plrHandlersCallQml(plrCtx()->mainWindow, "topbar", "fToggleQuestIcon", {true});
  });
}

void plrOnQuestIconClick(const std::string& source, const std::string& extras) {
  // The activity is launched for any source, before stateMutex is taken, so the lock is not held
  // during the guest call. The source only decides what is recorded afterwards.
  gcallLaunchActivityRpc(kQuestPackage, "com.larkvale.quest.QuestActivity", extras.c_str());
  if (source == "play_and_win") {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->questIconClicked = true;
  } else if (source == "rewards_center") {
    cldSendQuestButtonStats("zu5_rewards_center_topbar_icon_clicked");
  }
}

// Not a plain query: a true result also stores the current time, so a second call within the
// interval returns false. Call it only when the warning will really be shown.
bool plrIsChargerWarningRequired() {
  confReload();
  if (!confGetBool("lkv.show_charger_warning")) return false;
  // Wall-clock time, so the pace survives a restart of the machine. A stored value that is not a
  // number, or lies in the future (the clock was set back), counts as absent.
  const int64_t now = xtimeUsToMs(xtimeUtcUs());
  const std::string stored = confGetString("lkv.charger_warning_last_display_time");
  if (const std::optional<int64_t> last = plrParseMs(stored)) {
    // The limit itself still counts as too soon: with a stored time of 1000, the warning is held
    // back up to 86401000 and returns at 86401001. Testing now >= *last first lets a future time
    // fall through to the warning.
    if (now >= *last && now - *last <= kChargerWarningIntervalMs) return false;
  } else if (!stored.empty()) {
    XLOG_W("%s: stored time \"%s\" is not a number", "isChargerWarningRequired", xlogEscape(stored).c_str());
  }
  // Overwrites a bad or future stored time too, which restarts the pace from now. A failed commit
  // is logged and the warning is still shown.
  confSetString("lkv.charger_warning_last_display_time", std::to_string(now));
  if (int rc = confCommitKeys({"lkv.charger_warning_last_display_time"}); rc != 0)
    XLOG_E("%s: commit failed: %d", "isChargerWarningRequired", rc);
  return true;
}

void plrOnNotificationBarButtonClicked(const std::string& notificationJson) {
  // Null stands for an unknown action type, and the click then does nothing. Otherwise the action
  // is freed once perform() returns.
  const std::unique_ptr<PlrAction> action(plrNotificationActionParseFromJson(notificationJson));
  if (action) action->perform();
}

void plrSendNotificationBarStats(const std::string& event, const std::string& notificationJson) {
  // Statistics are optional, so a parse error is logged and goes no further. The JSON is sent on
  // as received, next to the fields taken from it.
  try {
    const PlrAppNotification n = plrParseAppNotification(notificationJson);
    cldSendNotificationStats(event, n.packageName, n.promotionId, "", notificationJson);
  } catch (const std::exception& e) {
    XLOGF_W("{}: malformed notification, no statistics: {}", "sendNotificationBarStats", e.what());
  }
}
