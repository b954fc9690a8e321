// The click actions of boot promotions and desktop notifications and their two factories.
#include "plr/apps/plr_actions.h"

#include <QDesktopServices>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrl>
#include <QUuid>

#include <boost/json.hpp>

#include <sstream>

#include "appc/appc.h"
#include "cld/cld.h"
#include "gcall/gcall.h"
#include "plr/plr.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr const char* kPlayStore = "com.android.vending";
constexpr const char* kPlayHub = "com.larkvale.playhub";
constexpr const char* kQuestPackage = "com.larkvale.quest";
constexpr const char* kQuestActivity = "com.larkvale.quest.QuestActivity";

std::string newAttemptId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Launches the package when it is installed (the quest app always is); false when it is not.
bool launchIfInstalled(const std::string& package, const std::string& queryParams) {
  // The quest app needs no look-up because its activity is fixed. For other packages, a missing
  // app cache or a non-zero getApp counts as not installed, and the caller goes on to a store.
  std::string activity;
  if (package == kQuestPackage) {
    activity = kQuestActivity;
  } else {
    AppcAppInfo info;
    AppcInstance* apps = appcGetInstance();
    if (!apps || apps->getApp(package, info) != 0) return false;
    activity = info.activity;
  }
  // True means the launch was requested. Its outcome is not checked, so a launch that fails in the
  // guest does not fall back to the store.
  gcallLaunchActivityRpc(package.c_str(), activity.c_str(), queryParams.c_str());
  return true;
}

void setType(QJsonObject& object, const char* name) { object.insert(QStringLiteral("click_generic_action"), name); }
void setString(QJsonObject& object, const char* key, const std::string& value) {
  object.insert(QLatin1String(key), QString::fromStdString(value));
}

// One string member of a promotion object: false, logged, when it is required and missing or when
// it is present with another type. A missing optional member leaves `out` empty.
bool readPromotionKey(const char* function, int line, const QJsonObject& object, const char* key, bool required,
                      std::string& out) {
  // JSON null is treated like an absent member: accepted for an optional key, passed to
  // plrCheckJsonValue for a required one. The function and line are those of the calling factory.
  const QJsonValue value = object.value(QLatin1String(key));
  if ((value.isUndefined() || value.isNull()) && !required) return true;
  if (!plrCheckJsonValue(function, line, key, value, QJsonValue::String)) return false;
  out = value.toString().toStdString();
  return true;
}

template <typename T>
T* makeAction(const std::string& source) {
  // The caller owns this raw pointer and has to put it in a unique_ptr before anything can throw.
  T* action = new T;
  action->source = source;
  // The id is made once per parsed action, so a clone carries the same one.
  if constexpr (std::is_same_v<T, PlrActionOpenPlayHub>) action->attemptId = newAttemptId();
  return action;
}

}  // namespace

// The scheme is compared in lower case, so "HTTPS" passes. The host test refuses text such as
// "mailto:someone", and an address without a scheme fails too.
bool plrIsBrowserUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
  const QString scheme = parsed.scheme().toLower();
  return parsed.isValid() && !parsed.host().isEmpty() && (scheme == "http" || scheme == "https");
}

// The store opens only when the app could not be launched. queryParams matter on the launch path
// alone; the store gets empty extras.
void PlrActionInstallPlay::perform() {
  if (launchIfInstalled(packageName, queryParams)) return;
  plrLaunchAppStore(kPlayStore, packageName, "{}", source, false);
}

void PlrActionOpenPlayHub::perform() {
  if (launchIfInstalled(packageName, queryParams)) return;
  // Sent only when an install begins, not when an installed app is launched. The same attemptId
  // goes into the store's extras below, so both must keep carrying one value.
  cldSendAppInstallStatsV2("apk_install_start", packageName, 0, "", "", source, "", attemptId, "success", "0",
                           "install", "");
  boost::json::object extras;
  extras["app_name"] = "";
  extras["is_auto_install"] = true;
  extras["attempt_id"] = attemptId;
  std::ostringstream text;
  xjsonPrettyPrint(extras, text);
  plrLaunchAppStore(kPlayHub, packageName, text.str(), source, false);
}

void PlrActionOpenGuestUrl::perform() { gcallLaunchUrlRpc(value.c_str()); }

void PlrActionUserBrowser::perform() {
  // Checked at click time, since the factories accept any string as the value.
  if (!plrIsBrowserUrl(value)) {
    XLOG_W("%s: not an http or https URL, not opened: %s", __func__, xlogEscape(value).c_str());
    return;
  }
  if (!xprocDesktopStartAllowed("URL")) return;
  // Parsed in the same tolerant mode as the check, so the address opened is the one that was
  // checked.
  QDesktopServices::openUrl(QUrl(QString::fromStdString(value), QUrl::TolerantMode));
}

void PlrActionInstallPlay::fillStatsJson(QJsonObject& object) const {
  setType(object, "InstallPlay");
  setString(object, "click_action_packagename", packageName);
}
void PlrActionOpenPlayHub::fillStatsJson(QJsonObject& object) const {
  setType(object, "OpenPlayHub");
  setString(object, "click_action_packagename", packageName);
}
void PlrActionOpenGuestUrl::fillStatsJson(QJsonObject& object) const {
  setType(object, "OpenGuestUrl");
  setString(object, "click_action_value", value);
  setString(object, "click_action_packagename", packageName);
}
void PlrActionUserBrowser::fillStatsJson(QJsonObject& object) const {
  setType(object, "UserBrowser");
  setString(object, "click_action_value", value);
  setString(object, "click_action_packagename", packageName);
}
void PlrActionNone::fillStatsJson(QJsonObject& object) const { setType(object, "None"); }

// Reads the type name first, then only the members that type needs. queryParams is not read, so an
// installed app launched from a promotion gets an empty one.
PlrAction* plrPromotionActionParseFromJson(const QJsonObject& object) {
  static const char* source = "boot_promo";
  std::string name;
  if (!readPromotionKey(__func__, __LINE__, object, "click_generic_action", true, name)) return nullptr;
  std::unique_ptr<PlrAction> action;
  bool ok = true;
  // The unique_ptr takes the new object before the read, so when a failed read leaves ok false,
  // the object is freed on return.
  const auto readPackage = [&](auto* a) {
    action.reset(a);
    ok = readPromotionKey(__func__, __LINE__, object, "click_action_packagename", true, a->packageName);
  };
  // The && stops at a bad value. The package may be missing, but one of the wrong type still
  // rejects the whole action.
  const auto readValueAndPackage = [&](auto* a) {
    action.reset(a);
    ok = readPromotionKey(__func__, __LINE__, object, "click_action_value", true, a->value) &&
         readPromotionKey(__func__, __LINE__, object, "click_action_packagename", false, a->packageName);
  };
  if (name == "InstallPlay") readPackage(makeAction<PlrActionInstallPlay>(source));
  else if (name == "OpenPlayHub") readPackage(makeAction<PlrActionOpenPlayHub>(source));
  else if (name == "OpenGuestUrl") readValueAndPackage(makeAction<PlrActionOpenGuestUrl>(source));
  else if (name == "UserBrowser") readValueAndPackage(makeAction<PlrActionUserBrowser>(source));
  else if (name == "None") action.reset(makeAction<PlrActionNone>(source));
  else {
    XLOG_W("%s Invalid PlrAction type %s", __func__, xlogEscape(name).c_str());
    return nullptr;
  }
  return ok ? action.release() : nullptr;
}

PlrAction* plrNotificationActionParseFromJson(const std::string& json) {
  static const char* source = "desktop_notification";
  const boost::json::value root = boost::json::parse(json);
  // A notification without a type counts as an install: {"packageName": "a.b"} gives InstallPlay
  // for a.b.
  const std::string name = xjsonGetString(root, "clickGenericAction", "InstallPlay");
  // is_object is tested first because as_object throws on any other kind. Presence decides, not
  // content: an empty "clickActionPackageName" still wins over "packageName".
  const bool hasClickPackage = root.is_object() && root.as_object().contains("clickActionPackageName");
  // owner frees the object when a read throws; release() hands it over only after the reads
  // succeeded. One of the two package keys must be there.
  const auto readPackageAndQuery = [&](auto* a) {
    std::unique_ptr<PlrAction> owner(a);
    a->packageName = hasClickPackage ? xjsonGetString(root, "clickActionPackageName") : xjsonGetString(root, "packageName");
    a->queryParams = xjsonGetString(root, "queryParams", "");
    return owner.release();
  };
  // Unlike the install types, both package keys may be missing. A missing URL becomes an empty
  // one, which PlrActionUserBrowser::perform refuses because it has no host.
  const auto readValueAndPackage = [&](auto* a) {
    std::unique_ptr<PlrAction> owner(a);
    a->value = xjsonGetString(root, "clickActionValue", "");
    a->packageName =
        hasClickPackage ? xjsonGetString(root, "clickActionPackageName") : xjsonGetString(root, "packageName", "");
    return owner.release();
  };
  if (name == "InstallPlay") return readPackageAndQuery(makeAction<PlrActionInstallPlay>(source));
  if (name == "OpenPlayHub") return readPackageAndQuery(makeAction<PlrActionOpenPlayHub>(source));
  if (name == "OpenGuestUrl") return readValueAndPackage(makeAction<PlrActionOpenGuestUrl>(source));
  if (name == "UserBrowser") return readValueAndPackage(makeAction<PlrActionUserBrowser>(source));
  if (name == "None") return makeAction<PlrActionNone>(source);
  XLOG_W("%s Invalid PlrAction type %s", __func__, xlogEscape(name).c_str());
  return nullptr;
}
