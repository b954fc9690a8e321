// The guest's reports on apps, settings it finished applying and its input state: the installed-apps
// cache and the launcher follow them, the settings pages hear the results, and settings a handler
// changes are committed on their own.
#include <QGuiApplication>
#include <QQuickWindow>

#include <boost/json.hpp>

#include <atomic>

#include "appc/appc.h"
#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "kmm/kmm.h"
#include "mns/mns.h"
#include "gcall/gcall.h"
#include "grm/grm.h"
#include "hcall/hcall.h"
#include "imap/imap.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/windows/plr_backend.h"
#include "plr/apps/plr_desktop_shortcuts.h"
#include "plr/guest/plr_handlers.h"
#include "plr/windows/plr_text_input.h"
#include "plr/windows/plr_window_state.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

std::string plrText(const char* text) { return text ? text : ""; }

// The cached record of a package, or a default one (empty texts, version code -1) when not cached.
AppcAppInfo plrCachedApp(const std::string& package) {
  AppcAppInfo info;
  if (AppcInstance* cache = appcGetInstance()) cache->getApp(package, info);
  return info;
}

// Settings a handler changed go to the file alone, so a settings page's unsaved edits stay pending.
void plrCommitKey(const char* key) {
  if (int rc = confCommitKeys({key})) XLOGF_E("{} not committed: err {}", key, rc);
}

}  // namespace

int plrGetOrientation() {
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  return plrCtx()->orientation;
}

// ---- Apps ----

namespace {

// The launch check of every caller. A rule window that covers the launch is shown and refuses it;
// an allowed launch of a package with rules takes one of its launch units. False in *stopApp when
// the unit could not be taken, so the caller stops the app where it may wait on the guest.
bool plrCheckAppLaunch(const std::string& package, bool isFromRecentApps, bool* stopApp) {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->lastLaunchRequestPackage = package;
    ctx->lastLaunchFromRecentApps = isFromRecentApps;
  }
  plrReleasePackageSemaphore();
  if (const std::shared_ptr<GrmMessageWindow> window = grmGetMessageWindow(package, "0")) {
    // A launch from the recent-apps list is held back only by a running-count rule.
    if (!isFromRecentApps || window->runningCountRuleMatched) {
      plrShowGrmDialog(package, window);
      return false;
    }
  }
  if (grmHasRulesForPackage(package)) *stopApp = !plrTryAcquirePackageSemaphore(package);
  return true;
}

}  // namespace

bool plrIsAppLaunchAllowed(const char* package, bool isFromRecentApps) {
  const std::string name = plrText(package);
  bool stopApp = false;
  const bool allowed = plrCheckAppLaunch(name, isFromRecentApps, &stopApp);
  if (stopApp) plrStopAppOverLaunchCount(name);
  return allowed;
}

bool plrIsAppLaunchAllowedHcall(const char* package, bool isFromRecentApps) {
  // The guest's own question, answered on the VM engine's thread under the device lock: a guest call
  // from here would wait for a guest that cannot take it, so the stop goes to the guest-call worker.
  const std::string name = plrText(package);
  bool stopApp = false;
  const bool allowed = plrCheckAppLaunch(name, isFromRecentApps, &stopApp);
  if (stopApp) hcallQueueTask([name] { plrStopAppOverLaunchCount(name); });
  return allowed;
}

int plrOnAppInstalledHcall(const char* package, const char* activity, const char* appLabel, int versionCode,
                           const char* versionName, const char* iconFileName, const char* source, bool isUpdate,
                           bool isHomeApp, const char* attemptId) {
  PlrContext* ctx = plrCtx();
  if (AppcInstance* cache = appcGetInstance())
    cache->addPackage(plrText(package), plrText(activity), plrText(appLabel), versionCode, plrText(versionName),
                      plrText(iconFileName), isHomeApp, isUpdate);
  plrNotifyLauncher([instance = ctx->instanceName, package = plrText(package), activity = plrText(activity),
                     appLabel = plrText(appLabel), versionCode, versionName = plrText(versionName),
                     iconFileName = plrText(iconFileName), isUpdate](IpcClient* bridge) {
    bridgeOnAppInstalledRpc(bridge, instance.c_str(), package.c_str(), activity.c_str(), appLabel.c_str(), versionCode,
                            versionName.c_str(), iconFileName.c_str(), isUpdate);
  });
  cldSendAppInstallStats(plrText(appLabel), plrText(package), versionCode, plrText(source), isUpdate,
                         plrText(attemptId));
  kmmFetchCfgForPackage(plrText(package), true, 0);
  if (!isUpdate)
    if (const std::shared_ptr<IPlrAds> ads = plrInterstitialAds()) ads->onAppInstalled(plrText(package));
  plrOnboardingDownloadImagesForPackage(plrText(package));
  return 0;
}

int plrOnAppUninstalledHcall(const char* package) {
  PlrContext* ctx = plrCtx();
  const std::string name = plrText(package);
  const AppcAppInfo info = plrCachedApp(name);
  if (AppcInstance* cache = appcGetInstance()) cache->removePackage(name);
  plrNotifyLauncher([instance = ctx->instanceName, name](IpcClient* bridge) {
    bridgeOnAppUninstalledRpc(bridge, instance.c_str(), name.c_str());
  });
  cldSendAppUninstallStats(info.appLabel, name, info.versionCode);
  plrRemoveDesktopShortcuts(name.c_str());
  return 0;
}

int plrCreateDesktopShortcutHcall(const char* package) {
  const AppcAppInfo info = plrCachedApp(plrText(package));
  plrCreateDesktopShortcut(plrText(package).c_str(), info.appLabel.c_str(), info.iconFileName.c_str());
  return 0;
}

int plrSyncInstalledAppsHcall(const char* jsonData) {
  if (AppcInstance* cache = appcGetInstance()) cache->syncInstalledApps(plrText(jsonData));
  return 0;
}

int plrOnAffiliateTrackingCompletedHcall(const char* package) {
  PlrContext* ctx = plrCtx();
  plrNotifyLauncher([instance = ctx->instanceName, package = plrText(package)](IpcClient* bridge) {
    bridgeOnAffiliateTrackingCompletedRpc(bridge, instance.c_str(), package.c_str());
  });
  return 0;
}

int plrOnDifferentImagePkgClickedHcall(const char* package) {
  plrCheckAppImagePreference(plrText(package), plrCtx()->mainWindow);
  return 0;
}

int plrOnCustomAppOrientationCompletedHcall(const char* json) {
  std::string package, orientation;
  try {
    const boost::json::value root = boost::json::parse(plrText(json));
    for (const boost::json::value& element : root.as_array()) {
      package = xjsonTryGetString(element, "packageName", "");
      orientation = xjsonTryGetString(element, "orientation", "");
    }
  } catch (const std::exception& e) {
    XLOGF_E("{} : failed to parse package from CustomAppOrientationCompletedHcall, exc {}", __func__, e.what());
  }
  kmmSelectBuiltInScheme(orientation);
  const AppcAppInfo info = plrCachedApp(package);
  if (!info.package.empty()) gcallLaunchActivityRpc(info.package.c_str(), info.activity.c_str(), "");
  if (AppcInstance* cache = appcGetInstance()) cache->setOrientation(package, orientation);
  cldSendOrientationChangedStats(package, orientation, info.orientation);
  return 0;
}

// ---- Settings the guest finished applying ----

int plrOnEnableAdbCompletedHcall(int status) {
  PlrContext* ctx = plrCtx();
  if (status == 0) {
    bool requested;
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
      requested = ctx->adbAccessRequested;
    }
    confSetBool("lkv.enable_adb_access", requested);
    plrCommitKey("lkv.enable_adb_access");
  }
  plrHandlersCallSettingsWindow("fAdvanceSettingChangedClbk", {status});
  return 0;
}

int plrOnEnableInputDebuggingCompletedHcall(int status) {
  // The flags were kept as they were asked for: a guest that refused them still shows the ones before.
  if (status != 0) {
    PlrContext* ctx = plrCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->showTouchPoints = ctx->showTouchPointsBefore;
    ctx->showPointerLocation = ctx->showPointerLocationBefore;
  }
  plrHandlersCallSettingsWindow("fAdvanceSettingChangedClbk", {status});
  return 0;
}

int plrOnClearAppDataCompletedHcall(int status) {
  plrHandlersCallSettingsItem("advanceSetting", "fOnAppDataCleared", {status}, nullptr);
  return 0;
}

int plrOnRootDeviceCompletedHcall(int status) {
  plrHandlersCallSettingsItem("deviceProfile", "fDeviceRootSettingChangedClbk", {status}, nullptr);
  return 0;
}

int plrOnSetDeviceProfileCompletedHcall(int status) {
  // With the page closed, only the keys of the device-profile change are committed or dropped; other
  // pending edits stay.
  plrHandlersCallSettingsItem("deviceProfile", "fDeviceProfileSettingChangedClbk", {status}, [status] {
    const std::vector<std::string> keys = {
        confGetInstanceKey("device_profile_code"), confGetInstanceKey("device_carrier_code"),
        confGetInstanceKey("device_custom_brand"), confGetInstanceKey("device_custom_manufacturer"),
        confGetInstanceKey("device_custom_model")};
    if (int rc = status == 0 ? confCommitKeys(keys) : confDiscardKeys(keys))
      XLOGF_E("plrOnSetDeviceProfileCompletedHcall: device profile keys not {}: err {}",
              status == 0 ? "committed" : "dropped", rc);
  });
  plrNotifyInstanceConfigChanged();
  return 0;
}

int plrOnSetLocaleCompletedHcall(int status) {
  PlrContext* ctx = plrCtx();
  std::string locale;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    locale = (status == 0 ? ctx->newLocale : ctx->oldLocale).toStdString();
  }
  confSetString("lkv.locale", locale);
  plrCommitKey("lkv.locale");
  if (status == 0) {
    // Loading the new translations replaces the translator on the main thread.
    plrLoadTranslations(locale);
    plrGetAppExitPromotions();
    plrGetAppImagePreferenceFromCloud();
  }
  plrHandlersCallSettingsWindow("fReloadSettingComboboxes");
  plrHandlersCallSettingsWindow("fPreferenceSettingChangedClbk", {status});
  return 0;
}

// ---- Volume, console mode, orientation ----

int plrOnVolumeChangedHcall(bool mute, int volume) {
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->muted = mute;
    ctx->volume = volume;
  }
  plrSetGuestVolumeFacts(mute, volume, plrGetGuestFacts().maxVolume);
  plrHandlersCallQml(ctx->mainWindow, "sidebar", "fVolumeChangedCb", {mute, volume});
  if (!mute && confGetBool("lkv.mute_all_instances")) {
    confSetBool("lkv.mute_all_instances", false);
    plrCommitKey("lkv.mute_all_instances");
  }
  return 0;
}

int plrOnConsoleModeStateChangedHcall(bool on) {
  PlrContext* ctx = plrCtx();
  bool toggle;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->consoleMode = on;
    toggle = on != ctx->fullScreen;
  }
  // The overlay is the GUI thread's: the toggle is posted there. It is a window, and full screen
  // follows console mode both ways: a hidden or minimized player takes both when the user shows it.
  plrHandlersPostToMainWindow("overlay", [on] { kmmOverlayToggleVisibility(!on, false); });
  if (toggle)
    plrHandlersPostToMainWindow("full screen", [on] {
      if (on != plrCtx()->fullScreen) plrToggleFullScreen(false);
    });
  return 0;
}

int plrOnOrientationChangedHcall(int orientation) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) plrHcallSendEngineBootStats("orientation_changed_hcall_received", "");
  PlrContext* ctx = plrCtx();
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    changed = orientation != ctx->orientation;
  }
  if (changed) plrPostToMainKeyed("orientation", [orientation] { plrOnOrientationChanged(orientation, true); });
  return 0;
}

// ---- Input state ----

int plrInitInputDebuggingStatusHcall(bool showTouches, bool showPointerLocation) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  ctx->showTouchPoints = ctx->showTouchPointsBefore = showTouches;
  ctx->showPointerLocation = ctx->showPointerLocationBefore = showPointerLocation;
  return 0;
}

int plrOnImeChangedHcall(const char* imeName) {
  static const std::string kStockLatin = "com.android.inputmethod.latin";
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  plrCtx()->stockLatinIme = plrText(imeName).compare(0, kStockLatin.size(), kStockLatin) == 0;
  return 0;
}

int plrOnTextEditModeChangedHcall(bool isTextEditMode) {
  PlrContext* ctx = plrCtx();
  bool stockLatin, textEdit;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    stockLatin = ctx->stockLatinIme;
    textEdit = ctx->textEditMode = isTextEditMode && stockLatin;
  }
  XLOGF_I("{}: text input {}{}", __func__, textEdit ? "on" : "off",
          isTextEditMode && !stockLatin ? " (a text field under another input method: key mapping off)" : "");
  imapSetTextEditMode(textEdit);
  if (isTextEditMode && !stockLatin) imapSetKeyMappingEnabled(false);
  plrPostToMainKeyed("text edit mode", [textEdit, isTextEditMode] {
    plrImeAssociateContext(textEdit);
    kmmOverlayUpdateVisibility(!isTextEditMode);
  });
  return 0;
}

int plrOnCursorLocationChangedHcall(int x, int y) {
  plrPostToMainKeyed("candidate window", [x, y] { plrImeMoveCandidateWindow(plrCtx()->renderWindow, x, y); });
  return 0;
}

int plrSetClipboardTextHcall(const char* text) {
  // The text is the user's: it is never logged.
  plrSetHostClipboardText(plrText(text));
  return 0;
}

int plrSetMouseActionHcall(const char*, const char*, const char* action) {
  const std::string what = plrText(action);
  if (what == "enableNative")
    imapSetNativeMouseMode(true);
  else if (what.empty())
    imapSetNativeMouseMode(false);
  else if (what == "enablePan")
    imapSetRelativeMouseMode(true, true);
  else if (what == "disablePan")
    imapSetRelativeMouseMode(false, true);
  return 0;
}

int plrSetAppConfigDbParamsHcall(const char* package, bool macrosDisabled, bool showFeedbackPopup,
                                 const char* mouseCursorStyle, bool nativeGamepad) {
  PlrContext* ctx = plrCtx();
  std::string cursor;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->nativeGamepadMode = nativeGamepad;
    if (ctx->appCursorType != "blank") ctx->appCursorType = ctx->appConfigValue = plrText(mouseCursorStyle);
    cursor = ctx->appCursorType;
  }
  // The gamepad mode waits for the guest to take its messages: outside the state mutex.
  if (confGetI32("lkv.enable_native_gamepad") == 2) ImapSetGamepadMode(nativeGamepad ? 1 : 0);
  plrHandlersCallQml(ctx->mainWindow, "sidebar", "fUpdateMacroBtnEnabled", {!macrosDisabled});
  if (macrosDisabled) mnsCloseMacroManager();
  const AppcAppInfo info = plrCachedApp(plrText(package));
  plrHandlersCallQml(ctx->mainWindow, "topbar", "fShowFeedbackPopup",
                     {QString::fromStdString(plrText(package)), QString::fromStdString(info.appLabel), showFeedbackPopup});
  plrSetMouseCursor(cursor);
  return 0;
}
