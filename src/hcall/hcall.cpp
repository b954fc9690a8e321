// The "hcal" service: registration, the one-worker pool, the player's hooks and the handlers of the
// calls (time, advertising id, vibration, URLs and the services program have work of their own here).
#include <QDesktopServices>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "conf/conf.h"
#include "hcall/hcall.h"
#include "hcall/hcall_internal.h"
#include "vmsg/vmsg.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_HCALL;

namespace {

struct HcallContext {
  XthrPool pool;
  bool poolStarted = false;
  std::mutex poolMutex;
  std::atomic<size_t> waiting{0};  // tasks handed to the worker and not yet ended
  int cid = -1;
};

HcallContext& ctx() {
  static HcallContext* context = new HcallContext;  // lives until the process ends, like its worker
  return *context;
}

// Set by the player before the machine starts, read by the VM engine's thread and the worker after.
HcallPlayerHooks gHooks;

}  // namespace

// Runs a player hook, or gives the empty value of its result when the player left it out.
#define HCALL_PLAYER(hook, ...) \
  (gHooks.hook ? gHooks.hook(__VA_ARGS__) : decltype(gHooks.hook(__VA_ARGS__))())

void hcallSetPlayerHooks(const HcallPlayerHooks& hooks) { gHooks = hooks; }

std::string hcallMaskSecret(const char* text) {
  return gHooks.plrMaskSecret ? gHooks.plrMaskSecret(text) : std::string("xxxxx");
}

namespace {

// A counted task holds its place in `waiting` until it ended.
void hcallAddTask(HcallContext& c, std::function<void()> task, bool counted) {
  {
    std::lock_guard<std::mutex> lock(c.poolMutex);
    if (!c.poolStarted) {
      // A call decoded before hcallInit (tests drive the decoder alone) still gets its worker.
      xthrPoolInit(&c.pool, 1);
      c.poolStarted = true;
    }
  }
  struct Ended {
    HcallContext& c;
    bool counted;
    ~Ended() {
      if (counted) c.waiting.fetch_sub(1);
    }
  };
  // The task runs under the log limit of the call that queued it.
  xthrPoolAddTask(&c.pool, xlogLimitCarry([&c, counted, task = std::move(task)] {
                    Ended ended{c, counted};
                    task();
                  }));
}

}  // namespace

bool hcallQueueTask(std::function<void()> task, const char* what) {
  HcallContext& c = ctx();
  if (c.waiting.fetch_add(1) >= kHcallQueueMax) {
    c.waiting.fetch_sub(1);
    XLOG_W("%s given up: too much guest-call work waits", what);
    return false;
  }
  hcallAddTask(c, std::move(task), true);
  return true;
}

void hcallInit() {
  HcallContext& c = ctx();
  {
    std::lock_guard<std::mutex> lock(c.poolMutex);
    if (!c.poolStarted) {
      xthrPoolInit(&c.pool, 1);
      c.poolStarted = true;
    }
  }
  vmsgRegisterService(vmsgTag("hcal"), 2, kHcallBufferSize, kHcallBufferSize, hcallSetChannelId, hcallOnRequest);
}

void hcallSetChannelId(int cid) { ctx().cid = cid; }
int hcallGetChannelId() { return ctx().cid; }

int hcallOnRequest(int, uint8_t* request, uint32_t, uint8_t* reply, uint32_t*) {
  XlogLimitScope guest(kXlogLimitSourceGuest);
  // The guest's request length is not trusted: the decoder is bounded by the buffers themselves.
  const bool ok = hcallDecode(request, kHcallBufferSize, reply, kHcallBufferSize);
  // The guest writes each call over the one before, only as far as the new call goes: a call shorter
  // than its signature would read its arguments out of the earlier call's bytes. Decoded arguments
  // are copies, so the buffer is cleared for the next call.
  std::memset(request, 0, kHcallBufferSize);
  return ok ? VMSG_STATUS_DONE : VMSG_STATUS_FAILED;
}

void hcallWaitForTasks() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Waits behind a full queue too: never given up, and not counted.
  hcallAddTask(
      ctx(),
      [&] {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
      },
      false);
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

// ---- Handlers ------------------------------------------------------------------------------------------

int hcallGetPropsClbk(uint8_t* props, int len, int* writtenLength) {
  HCALL_PLAYER(plrHcallSendEngineBootStats, "kernel_boot_completed", "");
  return HCALL_PLAYER(plrGetPropsHcall, props, len, writtenLength);
}

int hcallGetTimeInfoClbk(uint64_t* msecsUTCFromEpoch, char* tzbuf, int tzlen) {
  HCALL_PLAYER(plrGetTimeZoneHcall, tzbuf, tzlen);
  *msecsUTCFromEpoch = static_cast<uint64_t>(xtimeUtcUs() / 1000);
  // The zone text was bounded by tzlen; print at most that much even if it holds no NUL.
  XLOG_I("tzbuf = %.*s, msecsUTCFromEpoch = %ld", tzlen, tzbuf, static_cast<long>(*msecsUTCFromEpoch));
  return 0;
}

int hcallInitInputDebuggingStatusClbk(bool showTouches, bool showPointerLocation) {
  return HCALL_PLAYER(plrInitInputDebuggingStatusHcall, showTouches, showPointerLocation);
}
int hcallInitImeStatusClbk(const char* imeName) { return HCALL_PLAYER(plrOnImeChangedHcall, imeName); }
int hcallInitVolumeClbk(bool mute, int volume, int maxVolume) {
  return HCALL_PLAYER(plrInitVolumeHcall, mute, volume, maxVolume);
}
int hcallSyncInstalledAppsClbk(const char* jsonData) { return HCALL_PLAYER(plrSyncInstalledAppsHcall, jsonData); }
int hcallOnOrientationChangedClbk(int orientation) {
  return HCALL_PLAYER(plrOnOrientationChangedHcall, orientation);
}
int hcallOnImeChangedClbk(const char* imeName) { return HCALL_PLAYER(plrOnImeChangedHcall, imeName); }
int hcallOnTextEditModeChangedClbk(bool isTextEditMode) {
  return HCALL_PLAYER(plrOnTextEditModeChangedHcall, isTextEditMode);
}
int hcallOnActivityDisplayedClbk(const char* package, const char* activity, const char* callingPackage) {
  return HCALL_PLAYER(plrOnActivityDisplayedHcall, package, activity, callingPackage);
}
int hcallOnScreenshotSavedClbk(const char* filename) { return HCALL_PLAYER(plrOnScreenshotSavedHcall, filename); }
int hcallOnLocaleChangedClbk(const char*) { return 0; }

int hcallOnAppInstalledClbk(const char* package, const char* activity, const char* appLabel, int versionCode,
                            const char* versionName, const char* iconFileName, const char* source, bool isUpdate,
                            bool isHomeApp, const char* attemptId) {
  HCALL_PLAYER(plrOnAppInstalledHcall, package, activity, appLabel, versionCode, versionName, iconFileName, source,
               isUpdate, isHomeApp, attemptId);
  if (confGetBool("lkv.create_desktop_shortcuts")) {
    if (isUpdate) HCALL_PLAYER(plrRemoveDesktopShortcuts, package);
    HCALL_PLAYER(plrCreateDesktopShortcut, package, appLabel, iconFileName);
  }
  return 0;
}

int hcallOnAppUninstalledClbk(const char* package) { return HCALL_PLAYER(plrOnAppUninstalledHcall, package); }
int hcallExportFilesClbk(const char* folder) { return HCALL_PLAYER(plrExportFilesHcall, folder); }
int hcallStartImportFilesClbk(const char* fileFilter, bool multiple) {
  return HCALL_PLAYER(plrOnStartImportFilesClickedHcall, fileFilter, multiple);
}
int hcallStartExportFilesClbk() { return HCALL_PLAYER(plrOnStartExportFilesClickedHcall); }
int hcallSetClipboardTextClbk(const char* text) { return HCALL_PLAYER(plrSetClipboardTextHcall, text); }
int hcallOnVolumeChangedClbk(bool mute, int volume) { return HCALL_PLAYER(plrOnVolumeChangedHcall, mute, volume); }
int hcallOnGoogleLoginCompletedClbk(const char* emailId) {
  return HCALL_PLAYER(plrOnGoogleLoginCompletedHcall, emailId);
}
int hcallOnLarkvaleLoginCompletedClbk(const char* emailId) {
  HCALL_PLAYER(plrHcallSendLoginCompletedStats, emailId);
  return 0;
}
int hcallSetAppConfigDbParamsClbk(const char* package, bool macrosDisabled, bool showFeedbackPopup,
                                  const char* mouseCursorStyle, bool nativeGamepad) {
  return HCALL_PLAYER(plrSetAppConfigDbParamsHcall, package, macrosDisabled, showFeedbackPopup, mouseCursorStyle,
                      nativeGamepad);
}
int hcallGoogleAccountListUpdatedClbk(const char* emailId, int action) {
  return HCALL_PLAYER(plrOnGoogleAccountListUpdatedHcall, emailId, action);
}
int hcallIsAppLaunchAllowedClbk(const char* package, bool isFromRecentApps) {
  return HCALL_PLAYER(plrIsAppLaunchAllowed, package, isFromRecentApps) ? 1 : 0;
}
int hcallOnCursorLocationChangedClbk(int x, int y) {
  HCALL_PLAYER(plrOnCursorLocationChangedHcall, x, y);
  return 0;
}

bool hcallIsOpenableUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  const QString scheme = parsed.scheme().toLower();
  return scheme == "http" || scheme == "https";
}

int hcallOpenUrlClbk(const char* url) {
  // Only web pages: a guest must not make the host open files, run handlers of other schemes or
  // reach local programs through the desktop's URL handler.
  if (!hcallIsOpenableUrl(url)) {
    XLOG_W("%s: refused a URL that is not http or https", __func__);
    return 0;
  }
  if (!xprocDesktopStartAllowed("URL")) return 0;
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(url), QUrl::StrictMode));
  return 0;
}

int hcallCreateDesktopShortcutClbk(const char* package) {
  return HCALL_PLAYER(plrCreateDesktopShortcutHcall, package);
}

int hcallSetGoogleAdIdClbk(const char* googleAdId) {
  // An advertising id is a UUID; anything much longer is not one, and is not let into the shared
  // configuration.
  const size_t length = std::strlen(googleAdId);
  if (length > kHcallMaxAdIdLen) {
    XLOG_E("%s: refused an advertising id of %d bytes", __func__, static_cast<int>(length));
    return 0;
  }
  if (confSetInstanceString("android_google_ad_id", googleAdId) != 0) return 0;
  confCommitKeys({confGetInstanceKey("android_google_ad_id")});
  return 0;
}

int hcallLaunchLvxClbk() {
  HCALL_PLAYER(plrLaunchLvxHcall);
  return 0;
}

int hcallOnVibrateClbk(int duration, const char*) {
  if (HCALL_PLAYER(plrHcallGetState) == kHcallPlayerStateReady && confGetBool("lkv.enable_gamepad_detection") &&
      confGetBool("lkv.enable_gamepad_vibration")) {
    HCALL_PLAYER(plrHcallGamepadVibrate, duration);
  }
  return 0;
}

int hcallAvailableFennixAccountsClbk(int flag, const char* accountsListJson) {
  return HCALL_PLAYER(plrOnGetAvailableFennixAccountsHcall, flag, accountsListJson);
}
int hcallOnFennixAccountAddedClbk(const char* account) { return HCALL_PLAYER(plrOnFennixAccountAddedHcall, account); }
int hcallOnFennixAccountRemovedClbk(const char* accountName) {
  return HCALL_PLAYER(plrOnFennixAccountRemovedHcall, accountName);
}
int hcallOnSetDeviceProfileCompletedClbk(int status) {
  return HCALL_PLAYER(plrOnSetDeviceProfileCompletedHcall, status);
}
int hcallOnSetLocaleCompletedClbk(int status) { return HCALL_PLAYER(plrOnSetLocaleCompletedHcall, status); }
int hcallOnRootDeviceCompletedClbk(int status) { return HCALL_PLAYER(plrOnRootDeviceCompletedHcall, status); }
int hcallOnEnableInputDebuggingCompletedClbk(int status) {
  return HCALL_PLAYER(plrOnEnableInputDebuggingCompletedHcall, status);
}
int hcallOnInstallApkCompletedClbk(int status, const char* apkFileName, const char* errorString, const char* attemptId,
                                   const char* packageName) {
  return HCALL_PLAYER(plrOnInstallApkCompletedHcall, status, apkFileName, errorString, attemptId, packageName);
}
// Outcomes the guest reports only for the log.
int hcallOnUninstallAppCompletedClbk(int) { return 0; }
int hcallOnLaunchActivityCompletedClbk(int) { return 0; }
int hcallOnStopAppCompletedClbk(int) { return 0; }
int hcallOnEnableAdbCompletedClbk(int status) { return HCALL_PLAYER(plrOnEnableAdbCompletedHcall, status); }
int hcallOnClearAppDataCompletedClbk(int status) { return HCALL_PLAYER(plrOnClearAppDataCompletedHcall, status); }
int hcallOnImportFilesCompletedClbk(int status, const char* folder) {
  return HCALL_PLAYER(plrOnImportFilesCompletedHcall, status, folder);
}
int hcallOnAppNotificationReceivedClbk(const char* notificationJson) {
  return HCALL_PLAYER(plrOnAppNotificationReceivedHcall, notificationJson);
}
int hcallSetUsageStatsUpdateIntervalClbk(int secs) {
  HCALL_PLAYER(plrHcallSetUsageStatsInterval, secs);
  return 0;
}
int hcallOnConsoleModeStateChangedClbk(bool consoleModeState) {
  return HCALL_PLAYER(plrOnConsoleModeStateChangedHcall, consoleModeState);
}
int hcallClipForgeEffectControlClbk(int code, const char* name, const char* data) {
  return HCALL_PLAYER(plrOnEffectControl, code, name, data);
}
int hcallOnAffiliateTrackingCompletedClbk(const char* package) {
  return HCALL_PLAYER(plrOnAffiliateTrackingCompletedHcall, package);
}
int hcallSetMouseActionClbk(const char* package, const char* activity, const char* action) {
  return HCALL_PLAYER(plrSetMouseActionHcall, package, activity, action);
}
int hcallUpdateQuestRulesClbk(const char* rule) {
  HCALL_PLAYER(plrHcallReadQuest, rule);
  return 0;
}
int hcallOnDifferentImagePkgClickedClbk(const char* package) {
  return HCALL_PLAYER(plrOnDifferentImagePkgClickedHcall, package);
}
int hcallOnCustomAppOrientationCompletedClbk(const char* json) {
  return HCALL_PLAYER(plrOnCustomAppOrientationCompletedHcall, json);
}

std::string hcallResolveServicesProgram(const std::string& path) {  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::string unified = path;
  for (char& ch : unified)
    if (ch == '\\') ch = '/';
  std::error_code ec;
  const fs::path program = fs::canonical(fs::path(unified), ec);
  if (ec || !fs::is_regular_file(program, ec) || ec) return {};
  const fs::path install = fs::canonical(fs::path(xplInstallDir()), ec);
  if (ec) return {};
  // Inside the folder: the install directory is a prefix of the program's path, component-wise.
  auto p = program.begin();
  for (auto i = install.begin(); i != install.end(); ++i, ++p) {
    if (p == program.end() || *p != *i) return {};
  }
  return program.string();
}

int hcallOnWalletMessageClbk(const char* url) {
  const std::string run = xregGetString(HKEY_CURRENT_USER, "Software\\LarkvaleServices", "Run", "");
  if (run.empty()) return 0;
  const std::string program = hcallResolveServicesProgram(run);
  if (program.empty()) {
    XLOG_W("%s: the services program is missing or lies outside the install directory; nothing started", __func__);
    return 0;
  }
  // The URL is one argument of the vector, never part of a command line; the program starts with
  // the user's rights.
  const int err = xprocCreate(nullptr, {program, url});
  if (err) XLOG_E("%s: starting the services program failed: err %d", __func__, err);
  return 0;
}
