// The user-interface side of promotions: the exit popup's promotions (the cloud's answer, the icons
// fetched into the instance's "Promotions" folder and the list model filled from them), the boot
// screen's rotating promotion and the app banner, and the launch popups tried when an app comes to the
// front (a launch ad, else onboarding, then the full-screen hint).
#include <QBuffer>
#include <QDesktopServices>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include "appc/appc.h"
#include "cld/cld.h"
#include "gcall/gcall.h"
#include "plr/plr.h"
#include "plr/apps/plr_actions.h"
#include "plr/plr_onboarding.h"
#include "plr/promotions/plr_promotions.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/guest/plr_handlers.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_models.h"
#include "plr/settings/plr_game_setting_model.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "utl/utl_picture.h"

// Fills the exit popup's model, drives the boot screen through QML calls and decides what an app's
// launch brings up. An exit fill runs from the request through the cloud's answer and the parser
// to one callback per icon, and each callback hands its result to the main thread. The fill
// counter ties these steps together: work started under an older number is dropped. Boot
// promotions come one at a time from the bundle code, which also counts them as shown, and a timer
// asks for the next one.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Each fill of the model, and each emptying of it, starts a new generation. Icons of an older fill that
// finish late are dropped: they must neither count for the newer fill nor land in its rows.
std::atomic<uint64_t> g_exitPromotionFill{0};

// The member as text: a missing or non-string member reads as empty.
QString memberText(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

// The image callback of one promotion (cloud thread). The model itself is changed on the main thread
// only; `asked` is the number of icons this fill asked for, so the last one to finish makes it ready.
void onExitPromotionImage(const std::shared_ptr<PlrExitPromotionViewModel>& model, uint64_t fill,
                          const std::filesystem::path& path, std::shared_ptr<PlrExitPromotionInfo> info, int row,
                          int asked, int error, const std::string& body) {
  // This check comes before the file is touched, because a newer fill with the same package uses
  // the same file name. Without it a late icon could overwrite or delete the newer picture.
  if (fill != g_exitPromotionFill.load()) {
    XLOGF_D("Exit promotion image {} dropped: newer promotions replaced these", path.string());
    return;
  }
  // Stays false after a failed download, a refused picture and a failed write, so all three take
  // the removal path below.
  bool written = false;
  if (error == 0) {
    const std::string refused = plrCheckPromotionImage(body);
    if (!refused.empty())
      XLOGF_W("Exit promotion image {} refused: {}", path.string(), refused);
    else
      written = plrWritePromotionImage(path, body, "exit promotion");
  }
  // A picture left by an earlier fill must not stay under this name when the new one failed.
  // Removing a file that does not exist sets no error, so a first failed download logs nothing
  // here.
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) XLOGF_E("Cannot delete exit promotion image file {}: {}", path.string(), ec.message());
  }
  // The generation is compared again because the model may have been emptied while this work
  // waited for the main thread. A failed icon counts as processed but sets no row: with 3 icons
  // asked for and one failed, the count still reaches 3 and the other two can be shown.
  plrPostToMain([model, fill, info = std::move(info), row, asked, written] {
    if (fill != g_exitPromotionFill.load()) return;
    model->incrementProcessedImageCount();
    if (written) model->setPromotion(info, row);
    if (model->processedImageCount() == asked && model->promotionCount() > 0) model->setPReady(true);
  });
}

}  // namespace

// Builds the JSON text handed to the Play Hub store page. The attempt id must be the one used in
// the tracking call and the install statistics, or the three cannot be matched.
std::string plrPlayHubInstallExtras(const std::string& attemptId, bool exitPopup) {
  boost::json::object extras;
  extras["app_name"] = "";
  extras["is_auto_install"] = false;
  extras["is_exit_popup"] = exitPopup;
  extras["attempt_id"] = attemptId;
  std::ostringstream text;
  xjsonPrettyPrint(extras, text);
  return text.str();
}

// False means that there is no app list or the package is not in it, and the callers then open a
// store instead. True means only that the launch was requested; its outcome is not looked at.
bool plrLaunchCachedApp(const std::string& package) {
  AppcAppInfo app;
  AppcInstance* apps = appcGetInstance();
  if (!apps || apps->getApp(package, app) != 0) return false;
  gcallLaunchActivityRpc(package.c_str(), app.activity.c_str(), "");
  return true;
}

namespace {

// Reports the fields as the cloud sent them. The icon goes out as its cloud address, not as the
// local file kept in the image member.
void sendExitPromotionClickStats(const PlrExitPromotionInfo& info) {
  cldSendExitPromotionStats("exit_popup", info.hashTags.toStdString(), "game_deck_exit_popup", info.action.toStdString(),
                            info.order.toStdString(), info.actionValue.toStdString(), info.typeId.toStdString(),
                            info.iconUrl.toStdString(), info.name.toStdString());
}

QObject* mainWindow() { return plrCtx()->mainWindow; }

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "com.android.vending" counts, "org.com.android" does not. The name "system" must match as a
// whole.
bool isSystemPackage(const std::string& package) {
  for (const char* prefix : {"com.android", "com.larkvale", "com.google"})
    if (package.rfind(prefix, 0) == 0) return true;
  return package == "system";
}

}  // namespace

// ---- Downloaded images ----

std::string plrCheckPromotionImage(const std::string& body) {
  // An empty result means accepted; any other text is the reason, which the callers log. The cheap
  // size tests come first, so an oversized body never reaches the image reader.
  if (body.empty()) return "empty";
  if (static_cast<qint64>(body.size()) > kPlrMaxPromotionImageBytes) return std::to_string(body.size()) + " bytes";
  // The whole canvas, from the header bytes, before any reader sees them.
  if (std::string why; !utlPictureCanvasFits(body.data(), body.size(), kPlrMaxPromotionImageSide, &why)) return why;
  // This wraps the bytes of the body without copying them, so the body must outlive the buffer and
  // the reader. Both end with this function.
  QByteArray bytes = QByteArray::fromRawData(body.data(), static_cast<int>(body.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();  // read from the header only
  // Only the format and the header are judged here, and no pixels are decoded. A picture with a
  // good header and damaged data after it still passes.
  if (!reader.canRead() || !size.isValid()) return "not an image";
  if (size.width() > kPlrMaxPromotionImageSide || size.height() > kPlrMaxPromotionImageSide)
    return std::to_string(size.width()) + "x" + std::to_string(size.height()) + " pixels";
  return {};
}

// Does not look at the content: callers run plrCheckPromotionImage first and create the folder
// beforehand. The kind only words the log line.
bool plrWritePromotionImage(const std::filesystem::path& path, const std::string& body, const char* kind) {
  if (xfileSaveWhole(path.string(), body.data(), body.size(), UINT64_MAX) != 0) {
    XLOGF_E("Write to {} image file {} failed", kind, path.string());
    return false;
  }
  return true;
}

// ---- Exit promotions ----

void plrGetAppExitPromotions() {
  PlrContext* ctx = plrCtx();
  // Raised before the model is emptied, so icons still on their way from the previous fill cannot
  // land in the emptied rows.
  ++g_exitPromotionFill;
  if (std::shared_ptr<PlrExitPromotionViewModel> model = ctx->exitPromotionViewModel)
    plrPostToMain([model] { model->clearPromotions(); });
  // One object per app, with the package as its key, as in [{"com.a.b":"Label"}]. Without an app
  // list an empty array is sent, and the request is still made.
  QJsonArray apps;
  if (AppcInstance* instance = appcGetInstance())
    for (const auto& [package, app] : instance->getApps())
      apps.append(QJsonObject{{QString::fromStdString(package), QString::fromStdString(app.appLabel)}});
  cldGetExitPopupAppsAsync(QJsonDocument(apps).toJson(QJsonDocument::Compact).toStdString(),
                           plrOnExitPromotionsAnswer);
}

// An error or an answer that is not an object changes nothing. An object without "exit_popup_apps"
// is different: it reads as an empty list and resizes the model to 0 rows.
void plrOnExitPromotionsAnswer(int error, const std::string& body) {
  if (error != 0) return;
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
  if (!doc.isObject()) {
    XLOGF_W("Exit app promotions: the answer is not a JSON object ({}); the promotions stay as they are",
            parseError.errorString().toStdString());
    return;
  }
  const QJsonObject root = doc.object();
  XLOGF_D("Exit app promotions : {}", doc.toJson(QJsonDocument::Compact).toStdString());
  plrParseExitPromotionsData(root.value("title_string").toString(), root.value("exit_popup_apps").toArray());
}

void plrParseExitPromotionsData(const QString& title, const QJsonArray& apps) {
  PlrContext* ctx = plrCtx();
  // The shared pointer is copied into every callback and posted task below, which keeps the model
  // alive until the last icon has answered.
  const std::shared_ptr<PlrExitPromotionViewModel> model = ctx->exitPromotionViewModel;
  if (!model) {
    XLOG_W("%s: no exit-promotion model", __func__);
    return;
  }
  const std::filesystem::path folder = utlDataDir() / "Engine" / ctx->instanceName / "Promotions";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) XLOGF_E("{}: cannot create {}: {}", __func__, folder.string(), ec.message());
  // The answer gets a number of its own, besides the one its request took. If a request takes 1
  // and its answer 2, the next request takes 3, and icons still arriving for 2 are dropped.
  const uint64_t fill = ++g_exitPromotionFill;
  const int count = static_cast<int>(apps.size());
  // Posted before any icon is asked for, so the resize is queued ahead of the calls that set rows.
  plrPostToMain([model, title, count] {
    model->setPTitleString(title);
    model->resizePromotions(count);
  });

  // The first element that is not an object ends the list; a promotion whose package cannot name a
  // file is skipped. Only the icons asked for are counted for readiness.
  struct Request {
    std::string url;
    std::filesystem::path path;
    std::shared_ptr<PlrExitPromotionInfo> info;
    // The index in the cloud's list, not in the requests. If the second of 4 elements is skipped,
    // the rows are 0, 2 and 3 while 3 icons are asked for.
    int row;
  };
  // Collected first and sent afterwards, because every callback needs the final number of icons,
  // which is known only when the loop has ended.
  std::vector<Request> requests;
  for (int i = 0; i < count && apps.at(i).isObject(); ++i) {
    const QJsonObject o = apps.at(i).toObject();
    auto info = std::make_shared<PlrExitPromotionInfo>();
    info->package = memberText(o, "app_package");
    info->name = memberText(o, "app_label");
    const QString description = memberText(o, "description");
    info->description = description.isEmpty() ? memberText(o, "app_category") : description;
    info->action = memberText(o, "action");
    info->actionValue = memberText(o, "action_value");
    info->iconUrl = memberText(o, "app_icon");
    info->hashTags = memberText(o, "hash_tags");
    info->order = memberText(o, "order");
    info->typeId = memberText(o, "type_id");
    const std::string package = info->package.toStdString();
    if (!plrIsValidPackageName(package)) {
      XLOGF_W("{}: promotion {} skipped, package \"{}\" is not a package name", __func__, i, package);
      continue;
    }
    if (!cldIsCloudFileUrl(info->iconUrl.toStdString(), "Exit promotion icon")) continue;
    // The ending is .png whatever format the picture has, so a reader must go by the content. A
    // package maps to the same file in every fill.
    const std::filesystem::path path = folder / ("ExitPromotion_" + package + ".png");
    // Set before the picture exists, which is harmless because the info reaches the model only
    // after a successful write.
    info->image = QUrl::fromLocalFile(QString::fromStdString(path.string())).toString();
    // Braced initialisers are evaluated from left to right, so the icon address is read before
    // info is moved away. Moving that member ahead of the address would read through an empty
    // pointer.
    requests.push_back({info->iconUrl.toStdString(), path, std::move(info), i});
  }
  const int asked = static_cast<int>(requests.size());
  for (Request& r : requests)
    cldGetUrlAsync(r.url, [model, fill, path = r.path, info = r.info, row = r.row, asked](int error,
                                                                                         const std::string& body) {
      onExitPromotionImage(model, fill, path, info, row, asked, error, body);
    });
}

// Chooses by the action's exact text; an unknown action is logged and does nothing more. Both
// install actions prefer launching an app that is already in the list over opening a store.
void plrPerformExitPromotionClick(const PlrExitPromotionInfo& info) {
  const std::string package = info.package.toStdString();
  const std::string value = info.actionValue.toStdString();
  XLOGF_I("Exit promotion clicked : appPackage {}, action {}, actionValue {}", xlogEscape(package),
          xlogEscape(info.action.toStdString()), xlogEscape(value));
  if (info.action == "InstallPlay") {
    gcallAffiliateTrackingForPackageRpc(package.c_str(), "exit_popup", "");
    if (!plrLaunchCachedApp(package)) plrLaunchAppStore("com.android.vending", package, "", "exit_popup", false);
  } else if (info.action == "OpenPlayHub") {
    // Created before it is known whether the app is installed, since the tracking call needs it in
    // both cases.
    const std::string attemptId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    gcallAffiliateTrackingForPackageRpc(package.c_str(), "PlayHubApkInstallationExitPopup", attemptId.c_str());
    // An installed app is only launched. Leaving here keeps an install start from being reported
    // for it.
    if (plrLaunchCachedApp(package)) return;
    const std::string extraData = plrPlayHubInstallExtras(attemptId, true);
    cldSendAppInstallStatsV2("apk_install_start", package, 0, "", info.name.toStdString(), "exit_popup",
                             info.order.toStdString(), attemptId, "success", "0", "install", "");
    plrLaunchAppStore("com.larkvale.playhub", package, extraData, "PlayHubApkInstallationExitPopup", false);
  } else if (info.action == "UserBrowser") {
    // The address comes from the cloud: only a web page is handed to the host.
    if (!plrIsBrowserUrl(value)) {
      XLOGF_W("{}: not an http or https URL, not opened: {}", __func__, xlogEscape(value));
      return;
    }
    // Tolerant mode repairs common slips such as unescaped spaces. The click is reported whether
    // or not the host opened the page.
    QDesktopServices::openUrl(QUrl(info.actionValue, QUrl::TolerantMode));
    sendExitPromotionClickStats(info);
  } else if (info.action == "OpenGuestUrl") {
    gcallLaunchUrlRpc(value.c_str());
    sendExitPromotionClickStats(info);
  }
}

// ---- Boot screen ----

void plrSetDefaultAppSpecificBootBanner(const std::string& fileName, const std::string& title,
                                        const std::string& appDetails) {
  // The QML function is found by its name and takes its arguments by position, so a change on
  // either side must be made on both; the compiler does not notice a mismatch.
  plrHandlersCallQml(mainWindow(), nullptr, "fSetDefaultAppSpecificBootBanner",
                     {QString::fromStdString(fileName), QString::fromStdString(title), QString::fromStdString(appDetails)});
}

// Shows one promotion and sets the timer for its own next turn. The chain ends when the guest is
// ready or when no promotion is handed out, as after a click. Each outside call starts a chain of
// its own, so a bundle that replaces another must not call this again.
void plrRotateBootPromotion() {
  // Tested before a promotion is fetched, because fetching counts a showing and replaces the
  // action that a click would run.
  if (plrGetState() >= PLR_STATE_READY) return;
  std::string imagePath, buttonText, clickMessage;
  // In milliseconds, while the timer gets the value times 1000: 5000 becomes 5000000. It is
  // widened to 64 bits first, since 5000000 ms would already give 5000000000, too large for 32
  // bits.
  uint32_t displayTimeMs = 0;
  if (plrPromotionsGetNextPromotion(imagePath, buttonText, clickMessage, displayTimeMs) != 0) return;
  plrHandlersCallQml(mainWindow(), nullptr, "fChangeBootPromotion",
                     {QString::fromStdString(imagePath), QString::fromStdString(buttonText),
                      QString::fromStdString(clickMessage)});
  // Display time 0: this promotion stays until the guest is ready.
  if (displayTimeMs != 0) xtimerAdd(static_cast<int64_t>(displayTimeMs) * 1000, plrRotateBootPromotion);
}

// Three empty texts take the promotion off the screen. A pending timer is not cancelled; its turn
// ends by itself once the caller has dropped the bundle.
void plrClearBootPromotion() {
  plrHandlersCallQml(mainWindow(), nullptr, "fChangeBootPromotion", {QString(), QString(), QString()});
}

// ---- Launch popups ----

void plrShowAppLaunchPopups(const std::string& package) {
  PlrContext* ctx = plrCtx();
  bool launcherPopupsAllowed = false, fromRecentApps = false;
  std::shared_ptr<IPlrAds> ads;
  bool offerAd = false;
  QRect renderArea;
  {
    // The state is copied under the lock and used after its release, so the ad and the onboarding
    // do not run with the lock held. The copied pointer keeps the ads object alive meanwhile.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ads = ctx->interstitialAds;
    launcherPopupsAllowed = ctx->homeOnboardingAllowed;
    // The flag describes the last launch request, so it counts only when that request was for this
    // package.
    fromRecentApps = ctx->lastLaunchFromRecentApps && ctx->lastLaunchRequestPackage == package;
    // Launch ads are made for landscape screens only.
    offerAd = ads && (ctx->orientation == 0 || ctx->orientation == 2);
    if (offerAd && ctx->mainWindow) {
      // The render area in logical screen coordinates.
      const QRect w = ctx->mainWindow->geometry();
      // A window at (100, 50) of 1280x720 with margins of 32 at the top and 48 at the right gives
      // an area at (100, 82) of 1232x688.
      renderArea = QRect(w.x() + ctx->renderMarginLeft, w.y() + ctx->renderMarginTop,
                         w.width() - ctx->renderMarginRight - ctx->renderMarginLeft,
                         w.height() - ctx->renderMarginBottom - ctx->renderMarginTop);
    }
  }
  // System packages are never offered an ad, and a launch from the recent apps makes no difference
  // to them.
  if (isSystemPackage(package)) {
    // After a restart the home launcher gets nothing.
    if (package != "com.larkvale.launcher" || launcherPopupsAllowed) plrOnboardingSelect(package, PlrOnboardingDetection{}, true);
  } else if (!fromRecentApps) {
    // The ad is tried only when offered, which also guarantees that the ads object exists. If it
    // is not shown, onboarding gets its turn.
    const bool adShown = offerAd && ads->showAd(package, ctx->mainWindow, renderArea);
    if (!adShown) plrOnboardingSelect(package, PlrOnboardingDetection{}, true);
  }
  // Reached on every path, even when the recent apps case skipped both the ad and onboarding. It
  // must follow the selection above, which may have just started an onboarding that the hint has
  // to give way to.
  if (!plrInputServices().plrOnboardingIsActive()) plrShowFullScreenBlurb();
}
