// Launch in full screen: the game-settings page's list edits and save, the per-app flag the player asks
// when an app comes to the front, the full-screen pop-up's switch, their statistics and the one-time
// hint beside the side bar's full-screen button.
#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QStringList>
#include <QThread>

#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr/settings/plr_game_setting_model.h"

// Moves the launch-in-full-screen flag between the game-settings list and the installed-apps
// cache. Page edits stay in the list until the save copies its switches to the cache in one call,
// while the pop-up's switch bypasses the list and writes the cache directly. The flag query and
// the per-app statistics read the cache, so they see a page edit only after that save. The hint at
// the end also asks the cache about the front app, whose package is copied under the state lock.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

std::string plrForegroundPackage() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  return ctx->foregroundPackage;
}

bool plrIsCachedApp(const std::string& package, AppcAppInfo* info) {
  AppcInstance* cache = appcGetInstance();
  AppcAppInfo record;
  // The caller's info is written only on a hit, so after false it still holds what it held before.
  if (package.empty() || !cache || cache->getApp(package, record) != 0) return false;
  if (info) *info = record;
  return true;
}

const char* plrStateText(bool on) { return on ? "enabled" : "disabled"; }

}  // namespace

void plrModifyFullScreenSetting(bool isFullScreen, bool allApps, const QString& appName) {
  PlrGameSettingModel* model = plrCtx()->gameSettingViewModel;
  if (!model) return;
  // With allApps the model ignores the package. Otherwise, when no app is in the front either, the
  // name stays empty and the model changes nothing.
  const QString package = appName.isEmpty() ? QString::fromStdString(plrForegroundPackage()) : appName;
  model->modifyFullScreen(isFullScreen, allApps, package);
}

void plrSaveFullScreenSettings() {
  PlrGameSettingModel* model = plrCtx()->gameSettingViewModel;
  AppcInstance* cache = appcGetInstance();
  if (!model || !cache) {
    XLOG_W("%s: no game-settings list or installed-apps cache", __func__);
    return;
  }
  const auto flags = model->getFullScreenMap();
  if (cache->setFullScreenForApps(std::map<std::string, bool>(flags.begin(), flags.end())) != 0)
    XLOG_E("%s: the installed-apps cache was not saved", __func__);
}

bool plrGetFullScreenSettingForApp(const std::string& package) {
  AppcAppInfo info;
  // The lookup must come first: info carries the app's flag only after a hit.
  return plrIsCachedApp(package.empty() ? plrForegroundPackage() : package, &info) && info.isFullScreen;
}

void plrSetLaunchInFullScreenForForegroundApp(bool isFullScreen) {
  const std::string package = plrForegroundPackage();
  AppcInstance* cache = appcGetInstance();
  if (!cache || cache->setFullScreen(package, isFullScreen) != 0) {
    // Nothing was stored: no statistics claim a change.
    XLOGF_E("{}: full-screen launch of '{}' not saved", __func__, package);
    return;
  }
  cldSendSettingStats("game_settings", "full_screen_launch", package, plrStateText(isFullScreen), "toast", "", "");
}

void plrSendGameSettingsStats(const QString& packages) {
  static const char* kFunction = "sendGameSettingsStats";
  try {
    if (packages.isEmpty()) {
      // This event takes its state from the instance's configuration, not from the list or the
      // cache.
      cldSendSettingStats("game_settings", "full_screen_launch", "",
                          plrStateText(confGetInstanceBool("enable_fullscreen_all_apps")), "settings",
                          "all_apps_clicked", "");
      return;
    }
    // "a+ b+" splits into "a", " b" and "": two events go out, for "a" and "b", and the empty tail
    // is skipped. Each state is read back from the cache, so the save has to come before this
    // call; a package that is not cached reports "disabled".
    for (const QString& part : packages.split(QLatin1Char('+'))) {
      const std::string package = part.trimmed().toStdString();
      if (package.empty()) continue;
      cldSendSettingStats("game_settings", "full_screen_launch", package,
                          plrStateText(plrGetFullScreenSettingForApp(package)), "settings", "", "");
    }
  } catch (const std::exception& e) {
    XLOGF_E("{} : failed to send game settings stats, exc {}", kFunction, e.what());
  } catch (...) {
    XLOGF_E("{} : failed to send game settings stats, exc {}", kFunction, "unknown exception");
  }
}

void plrShowFullScreenBlurb() {
  // Called from the launch-popup threads too: the side bar lives on the main thread.
  QCoreApplication* app = QCoreApplication::instance();
  // On another thread the function only queues itself. The second run finds itself on the main
  // thread and makes all the checks there, against the state of that moment.
  if (app && QThread::currentThread() != app->thread()) {
    plrRunOnMain(plrShowFullScreenBlurb);
    return;
  }
  PlrContext* ctx = plrCtx();
  bool fullScreen;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    fullScreen = ctx->fullScreen;
  }
  if (fullScreen || confGetBool("lkv.fullscreen_blurb_shown") || !plrIsCachedApp(plrForegroundPackage(), nullptr))
    return;
  QQuickWindow* main = ctx->mainWindow;
  QObject* sidebar = main ? main->findChild<QObject*>(QStringLiteral("sidebar")) : nullptr;
  if (!sidebar) {
    // Not offered: a later chance may still show it.
    XLOG_W("%s: no side bar", __func__);
    return;
  }
  // A direct call finishes before the next line, so the shown flag is set only once the side bar
  // has been asked.
  QMetaObject::invokeMethod(sidebar, "fShowFullScreenBlurbPrompt", Qt::DirectConnection);
  confSetBool("lkv.fullscreen_blurb_shown", true);
  if (int rc = confCommitKeys({"lkv.fullscreen_blurb_shown"}))
    XLOG_E("%s: lkv.fullscreen_blurb_shown not committed: err %d", __func__, rc);
  XLOG_I("%s: full-screen hint offered", __func__);
}
