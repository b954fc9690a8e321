// The guest's boot as the player sees it: the properties call (StartingAndroid), the time zone, the
// initial volume and the displayed activities. The first activity of a real app makes the player
// Ready and starts the work that waits for a booted guest; every new foreground package drives the
// per-app work.
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaMethod>
#include <QMetaObject>
#include <QQuickWindow>
#include <QTimeZone>
#include <QVariant>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "effect/effect.h"
#include "imap/imap.h"
#include "gfilter/gfilter.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "tmap/tmap.h"
#include "appc/appc.h"
#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "dcrd/dcrd.h"
#include "qst/qst.h"
#include "conf/conf.h"
#include "grm/grm.h"
#include "csm/csm.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/guest/plr_handlers.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_text_input.h"
#include "plr/windows/plr_windows.h"
#include "ui/ui_backend.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

static_assert(kPlrHcallStateStartingAndroid == PLR_STATE_STARTING_ANDROID);
static_assert(kPlrHcallStateReady == PLR_STATE_READY);
static_assert(kPlrHcallStateStopping == PLR_STATE_STOPPING);

namespace {

struct PlrBootState {
  // The engine boot step "first_app_displayed" was sent (once per process, before any lock).
  std::atomic<bool> firstReportSent{false};
  // The first activity's one-time work ran: promise fulfilled, command line run, boot work started.
  // Guarded by stateMutex. An Android restart inside the machine makes the player Ready again, but
  // none of this may run twice (a promise set twice throws, a command line must not launch twice).
  bool firstActivityDone = false;
  // The launcher product's account handed to the guest at the end of the boot work.
  std::atomic<void (*)()> accountRefresh{plrRefreshFennixAccount};
  // Packages whose pan-control hint was already considered; only the guest-call worker touches it.
  std::vector<std::string> panHintPackages;
};

PlrBootState& boot() {
  static PlrBootState* s = new PlrBootState;
  return *s;
}

// The app now in front, with its label and version code from the installed-apps cache (empty and -1
// when it is not cached).
void plrBootSendAppClickStats(const std::string& package) {
  AppcAppInfo info;
  if (AppcInstance* apps = appcGetInstance()) apps->getApp(package, info);
  cldSendAppClickStats(info.appLabel, package, info.versionCode);
}

// "vhdx", "vhd" or "vdi": the form of the instance's data disk.
std::string plrBootDataDiskFormat(const std::string& instance) {
  std::error_code ec;
  const std::filesystem::path dir = utlDataDir() / "Engine" / instance;
  if (std::filesystem::exists(dir / "Data.vhdx", ec)) return "vhdx";
  if (std::filesystem::exists(dir / "Data.vhd", ec)) return "vhd";
  return "vdi";
}

bool plrBootIsSystemPackage(const std::string& package) {
  return package == "android" || package == "com.android.systemui" || package == "com.android.settings";
}

void plrBootTrimForPackage(const std::string& package) {
  XLOG_D("Trimming memory for app launch: %s", package.c_str());
  utlTrimOwnWorkingSet();
  for (int64_t delayUs : {30000000LL, 60000000LL}) {
    xtimerAdd(delayUs, [package] {
      std::string foreground;
      {
        std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
        foreground = plrCtx()->foregroundPackage;
      }
      // A later switch makes this trim pointless: the new package has its own timers.
      if (foreground != package) return;
      XLOG_D("Trimming memory from timer thread for app launch: %s", package.c_str());
      utlTrimOwnWorkingSet();
    });
  }
}

void plrBootShowLowMemoryDialog() {
  PlrContext* ctx = plrCtx();
  ctx->homeOnboardingAllowed = false;
  PlrDialogParams p;
  p.dialogType = 3;
  p.title = QCoreApplication::translate("PlrBoot", "Low memory");
  p.description = QCoreApplication::translate(
                      "PlrBoot", " Your PC is low on RAM. Please close a few applications to continue using %1.")
                      .arg(plrGetProductName());
  p.imageSource = QStringLiteral("ErrorBanner");
  p.primaryText = QCoreApplication::translate("PlrBoot", "Okay");
  p.secondaryColor = QStringLiteral("secondary");
  p.hyperlinkText = QCoreApplication::translate("PlrBoot", "Learn more");
  p.onHyperlink = [] { plrOpenHelpArticle("low_ram"); };
  plrShowDialog(p);
}

// The work that waits for a booted guest; runs once, on the guest-call worker, without stateMutex.
void plrBootRunBootWork() {
  PlrContext* ctx = plrCtx();
  // The main thread makes the windows while the guest boots: both are read once, under stateMutex, as
  // plrInitUi writes them.
  QQuickWindow* mainWindow = nullptr;
  QWindow* renderWindow = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    mainWindow = ctx->mainWindow;
    renderWindow = ctx->renderWindow;
  }
  // The render window is shown with the guest's first frame. While it is the main window itself it
  // follows the main window, so a player started hidden stays hidden.
  if (renderWindow && static_cast<QObject*>(renderWindow) != static_cast<QObject*>(mainWindow)) {
    plrHandlersPostToMain([renderWindow] { renderWindow->show(); });
  }
  // The data folder is known once main has loaded the configuration and set its instance; a guest
  // driven without the player's start-up has none to look at.
  if (ctx->confInstanceSet) {
    const long long available = plrAvailableDataBytes();
    if (available < 0) {
      // Without a figure there is nothing to warn about; the boot goes on.
      XLOGF_W("{}: free space of {} not known", __func__, utlDataDir().string());
    } else if (static_cast<unsigned long long>(available) < kPlrLowDiskSpaceBytes) {
      ctx->homeOnboardingAllowed = false;
      plrHandlersPostToMain(plrShowLowDiskSpaceDialog);
    }
  }
  if (renderWindow) plrHandlersPostToMain([renderWindow] { renderWindow->requestActivate(); });
  plrHandlersCallMainWindow(nullptr, "fUiHideBootProgressBar", {!ctx->hidden && ctx->showAdsReenablePopup});
  plrHandlersPostToMain(plrSendClipboardToGuest);
  if (ctx->memOptMask & 1) {
    XLOG_D("Trimming memory after boot completed");
    utlTrimOwnWorkingSet();
  }
  XLOG_I("Initializing kmm ...");
  plrSetKmmPlayerHooks();
  if (const int err = kmmInit(mainWindow, plrRefreshRenderWindowGeometry))
    XLOG_E("FATAL: kmm init failed: err %d", err);
  XLOG_I("Initializing effect ...");
  effectHooks().kmmOnUpgradeEffect = kmmOnUpgradeEffect;
  if (const int err = effectInit(mainWindow)) XLOG_E("FATAL: effect init failed: err %d", err);
  const int32_t gamepad = confGetI32("lkv.enable_native_gamepad");
  ImapSetGamepadMode(static_cast<uint32_t>(gamepad == 2 ? 0 : gamepad));
  plrHandlersPostToMain(plrRefreshRenderWindowGeometry);
  if (ctx->confInstanceSet) plrHcallSendEngineBootStats("init", plrBootDataDiskFormat(ctx->instanceName).c_str());
  plrHcallSendEngineBootStats("vtx_state", plrIsVirtualizationEnabled() ? "enabled" : "disabled");
  plrPromotionsSendBootPromoImpressionStats();
  plrPromotionsOnBootCompleted();
  mnsPlayStartupMacro();
  plrSyncNativeGamepadMode();
  if (ctx->hidden) {
    // A player started hidden boots muted and gets its sound back when it is shown.
    ctx->mutedBeforeHide = ctx->muted;
    ctx->mutedForHide = true;
    plrSetMute(true);
  }
  csmSetOwnState(2);
  // On this worker, behind the boot's own guest calls and the command-line launch made before the
  // boot work: the guest takes them in that order.
  boot().accountRefresh.load()();
  if (confGetBoolDefaultWhenEmpty("lkv.status.raw_mode", false) && confGetBool("lkv.show_raw_mode_warning") &&
      !ctx->hidden) {
    ctx->homeOnboardingAllowed = false;
    plrHandlersCallMainWindow(nullptr, "fShowRawModeWarningAfterBoot");
  }
  dcrdInit();
  plrSetDropsAccepted(true);
  plrHandlersPostToMain([] { plrBootServices().checkQuestAvailability(); });
  if (confGetBool("lkv.feature.send_programmatic_ads_boot_stats")) {
    const bool ads = confGetBool("lkv.enable_programmatic_ads");
    plrHandlersPostToMain([ads] {
      plrBootServices().sendSettingStats(QStringLiteral("programmatic_ads_preference"), QStringLiteral("allow_ads"),
                                         ads ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    });
  }
  plrCheckChargerWarning();
}

void plrBootRunPackageWork(const std::string& package, const std::string& callingPackage) {
  PlrContext* ctx = plrCtx();
  kmmOnActivityDisplayed(package);
  effectOnActivityDisplayed(package, false);
  gfilterOnActivityDisplayed(package);
  tmapOnActivityDisplayed(package, false);
  std::vector<std::string>& hinted = boot().panHintPackages;
  if (std::find(hinted.begin(), hinted.end(), package) == hinted.end()) {
    // Once per app: which key frees the mouse from the game's mouse-look control.
    std::string panKey;
    if (kmmGetPanKeyText(panKey) && !panKey.empty()) {
      XLOGF_I("Mouse-look hint for {}: {}", package, panKey);
      plrHandlersCallMainWindow(nullptr, "fUiShowPanControlTooltip", {QString::fromStdString(panKey)});
    }
    hinted.push_back(package);
  }
  // The app's own full-screen choice, unless another app brought it up (it keeps the mode it had) or
  // the player already is in full screen. Full screen is the main thread's state.
  plrHandlersPostToMain([package, callingPackage] {
    if (plrBootServices().getFullScreenSettingForApp(QString::fromStdString(package)) && callingPackage != package &&
        !plrCtx()->fullScreen)
      plrBootServices().onFullscreenClicked(true);
  });
  if (ctx->memOptMask & 2) plrBootTrimForPackage(package);
  if (package == "com.larkvale.launcher" && !mnsIsPlayingOrSyncing() && utlGetAvailableRamMb() < 100)
    plrBootShowLowMemoryDialog();
  plrNotifyLauncher([instance = ctx->instanceName, package](IpcClient* bridge) {
    bridgeOnAppDisplayedRpc(bridge, instance.c_str(), package.c_str());
  });
  dcrdUpdateActivity(package);
  qstSetForegroundPackage(package);
  // The package launch semaphore follows the foreground package: the one a launch asked for is taken
  // again when it comes back; any other switch gives the unit up.
  if (package == ctx->launchSemaphoreName) {
    if (plrHeldPackageSemaphore().empty()) plrAcquirePackageSemaphore(package);
  } else {
    plrReleasePackageSemaphore();
    if (grmHasRulesForPackage(package)) plrAcquirePackageSemaphore(package);
  }
  // The instance's properties exist once main has set the configuration instance.
  if (ctx->confInstanceSet) {
    if (!confGetInstanceBool("first_boot") && (ctx->cmdLaunchedPackage.empty() || ctx->cmdLaunchedPackage != package)) {
      // Its ads and onboardings are windows: a hidden or minimized player offers them when shown.
      plrRunWhenShown("app launch popups", [package] { std::thread([package] {
        xthrSetName("plr-popups"); plrShowAppLaunchPopups(package); }).detach(); });
    }
    confSetInstanceBool("first_boot", false);
    confCommitKeys({confGetInstanceKey("first_boot")});
  }
  plrAdsOnActivityDisplayed(package);
}

PlrBootServices plrBootRealServices() {
  PlrBootServices s;
  s.checkQuestAvailability = [] {
    if (PlrBackend* backend = plrCtx()->backend) backend->checkQuestAvailability();
  };
  s.sendSettingStats = [](const QString& eventType, const QString& subEventType, const QString& arg1) {
    if (UiBackend* ui = plrCtx()->uiBackend) ui->sendSettingStats(eventType, subEventType, arg1);
  };
  s.getFullScreenSettingForApp = [](const QString& package) {
    PlrBackend* backend = plrCtx()->backend;
    return backend && backend->getFullScreenSettingForApp(package);
  };
  s.onFullscreenClicked = [](bool showPopupInFullscreen) {
    if (PlrBackend* backend = plrCtx()->backend) backend->onFullscreenClicked(showPopupInFullscreen);
  };
  return s;
}

}  // namespace

PlrBootServices& plrBootServices() {
  static PlrBootServices* s = new PlrBootServices(plrBootRealServices());
  return *s;
}

void plrBootServicesReset() { plrBootServices() = plrBootRealServices(); }

void plrBootSetAccountRefresh(void (*refresh)()) { boot().accountRefresh = refresh ? refresh : plrRefreshFennixAccount; }

int plrHcallGetState() { return static_cast<int>(plrGetState()); }

void plrHcallSetState(int state) {
  if (state < PLR_STATE_INITIALIZING || state > PLR_STATE_STOPPING) {
    XLOG_E("%s: no such state %d", __func__, state);
    return;
  }
  plrSetState(static_cast<PlrState>(state));
}

void plrInvalidConfEntryStats(const char* key, const char* value) {
  XLOGF_E("Invalid conf entry. Key = {}, value = {}", key ? key : "", value ? value : "");
  cldSendMiscStats("", "conf_stats", key ? key : "", value ? value : "", "", "", "", "", "", "");
}

int plrGetPropsHcall(uint8_t* props, int len, int* writtenLength) {
  const int result = confGetGuestProps(reinterpret_cast<char*>(props), len, writtenLength,
                                       [](const char* key, const char* value) { plrInvalidConfEntryStats(key, value); });
  if (result != 0) return result;
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  if (ctx->state != PLR_STATE_STOPPING) {
    XLOG_I("Player state: starting android");
    plrSetState(PLR_STATE_STARTING_ANDROID);
  }
  return 0;
}

std::string plrGetHostTimeZoneId() {
  const QByteArray qtId = QDateTime::currentDateTime().timeZone().id();
  if (!qtId.isEmpty()) return qtId.toStdString();
  const char* tz = std::getenv("TZ");
  if (tz && *tz) return tz[0] == ':' ? tz + 1 : tz;
  char target[PATH_MAX] = {};
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string path(target, static_cast<size_t>(n));
    const size_t at = path.find("zoneinfo/");
    if (at != std::string::npos) return path.substr(at + 9);
  }
  return "UTC";
}

void plrGetTimeZoneHcall(char* tzbuf, int tzlen) {
  if (!tzbuf || tzlen <= 0) return;
  std::memset(tzbuf, 0, static_cast<size_t>(tzlen));
  const std::string id = plrGetHostTimeZoneId();
  static const char kFallback[] = "Asia/Calcutta";
  const int len = static_cast<int>(id.size()) + 1;
  if (len <= tzlen) {
    std::memcpy(tzbuf, id.c_str(), static_cast<size_t>(len));
    XLOG_I("tzbuf = %s, len = %d, timeZoneID = %s", tzbuf, len, id.c_str());
  } else {
    XLOG_W("len = %d is greater than tzlen = %d, returning  default timeZoneID", len, tzlen);
    // Even the default may not fit a tiny region: then it stays cleared rather than overrun.
    if (sizeof kFallback <= static_cast<size_t>(tzlen)) std::memcpy(tzbuf, kFallback, sizeof kFallback);
  }
}

int plrInitVolumeHcall(bool mute, int volume, int maxVolume) {
  XLOG_I("%s: mute: %d, volume: %d, maxVolume: %d", __func__, mute, volume, maxVolume);
  PlrContext* ctx = plrCtx();
  ctx->maxVolume = maxVolume;
  {
    // The guest's volume as it boots is the player's until the user changes it.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->muted = mute;
    ctx->volume = volume;
  }
  plrSetGuestVolumeFacts(mute, volume, maxVolume);
  plrHandlersCallMainWindow("sidebar", "fInitVolume", {mute, volume, maxVolume});
  return 0;
}

int plrOnActivityDisplayedHcall(const char* packageText, const char* activityText, const char* callingText) {
  const std::string package = packageText ? packageText : "";
  const std::string activity = activityText ? activityText : "";
  const std::string callingPackage = callingText ? callingText : "";
  PlrContext* ctx = plrCtx();
  if (!boot().firstReportSent.exchange(true)) plrHcallSendEngineBootStats("first_app_displayed", package.c_str());

  // Nothing that calls the guest runs under the state lock: such a call waits for the guest and then
  // for its message device, which holds its own lock while it answers the guest's calls, and those
  // take the state lock (the boot properties call does).
  imapSetNativeMouseMode(package == "com.roblox.client" && activity == "com.roblox.client.game.ActivityGame");
  bool firstActivity = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    XLOGF_I("{}: package: {} activity: {} callingPackage: {}", __func__, package, activity, callingPackage);
    if (package == ctx->foregroundPackage) return 0;
    ctx->foregroundPackage = package;
    plrUsageStatsOnActivityDisplayed(package);
    ctx->imeComposing = false;
    if (ctx->state == PLR_STATE_STARTING_ANDROID && !plrBootIsSystemPackage(package)) {
      XLOG_I("Player state: ready");
      plrSetState(PLR_STATE_READY);
      if (!boot().firstActivityDone) {
        boot().firstActivityDone = true;
        ctx->firstActivityPromise.set_value(1);
        if (confGetBoolDefaultWhenEmpty("lkv.status.raw_mode", false))
          plrHandlersCallMainWindow(nullptr, "fUpdateForRawMode");
        firstActivity = true;
      } else {
        XLOG_I("%s: Android restarted inside the machine; the boot work already ran", __func__);
      }
    }
  }
  bool runBootWork = false;
  if (firstActivity) {
    plrPerformCommandLineAction(false);
    if (ctx->warmup) {
      XLOG_I("In warmup mode: Stopping player.");
      plrStopPlayer(false, "warmup_done", false);
    } else {
      runBootWork = true;
    }
  }
  if (runBootWork) plrBootRunBootWork();
  else ctx->homeOnboardingAllowed = false;

  if (plrGetState() == PLR_STATE_READY) plrBootRunPackageWork(package, callingPackage);

  plrBootSendAppClickStats(package);
  if (package == "com.larkvale.quest") {
    const bool fromTopBar = ctx->questIconClicked;
    ctx->questIconClicked = false;
    cldSendQuestButtonStats(fromTopBar ? "zu5_quest_topbar_icon_clicked" : "zu5_quest_home_app_icon_clicked");
  }
  return 0;
}

void plrShowLowDiskSpaceDialog() {
  PlrContext* ctx = plrCtx();
  // One resource warning at a time: the core thread's low-memory or low-disk dialog, or this one.
  if (ctx->coreUiDialogWindow) return;
  PlrDialogParams p;
  p.dialogType = 3;
  p.title = QCoreApplication::translate("PlrBoot", "Low disk space");
  p.description =
      QCoreApplication::translate("PlrBoot",
                                  "Your PC is running out of disk space. Please free up some space to continue using %1.")
          .arg(plrGetProductName());
  p.imageSource = QStringLiteral("ErrorBanner");
  p.primaryText = QCoreApplication::translate("PlrBoot", "Okay");
  p.secondaryText = QCoreApplication::translate("PlrBoot", "View article");
  p.secondaryColor = QStringLiteral("secondary");
  p.onSecondary = [] { plrOpenHelpArticle("low_disk_space"); };
  p.createdWindow = &ctx->coreUiDialogWindow;
  p.onClosed = [] { plrCtx()->coreUiDialogWindow = nullptr; };
  plrShowDialog(p);
}
