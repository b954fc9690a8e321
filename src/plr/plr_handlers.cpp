// Least forms of the player's guest-call handlers other than the boot calls: log, keep the facts
// later parts read back.
#include "plr/plr_handlers.h"

#include <cstring>
#include <mutex>

#include "conf/conf.h"
#include "hcall/hcall.h"
#include "plr/plr.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

// Answers the guest's calls into the player and registers those answers with the guest-call
// module. Calls that carry a fact worth keeping write it into one locked record, which
// plrGetGuestFacts hands out as a copy; clipboard text and vibration are passed on to the host
// side at once. Many of the others just accept the call and return 0. Nothing here is reached
// through the hook table until plrHcallRegisterHandlers has filled it and handed it over.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// One mutex covers the whole record, because handlers run on more than one thread. Take it for
// every access to facts, reads included.
struct PlrHandlerState {
  std::recursive_mutex mutex;
  PlrGuestFacts facts;
};

// Built on the first call, which C++ makes safe between threads, and never deleted, so a thread
// still running at exit does not find a destroyed mutex.
PlrHandlerState& st() {
  static PlrHandlerState* s = new PlrHandlerState;
  return *s;
}

// Turns null into "", since both %s and strstr need a real string.
const char* text(const char* t) { return t ? t : ""; }

}  // namespace

// Null and "" both give "", while "ab" and a long token both give "xxxxx".
std::string plrMaskSecret(const char* t) {
  // Keep only whether there was something: the length alone already says too much of short ids.
  return (t && *t) ? "xxxxx" : "";
}

// The copy is made before the lock is released, so the fields belong to one moment and the caller
// can read them without locking.
PlrGuestFacts plrGetGuestFacts() {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  return st().facts;
}

// Stores the three values under one lock, so a reader never pairs a new volume with an old
// maximum. This is the one setter here that changes maxVolume.
void plrSetGuestVolumeFacts(bool mute, int volume, int maxVolume) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.volumeMute = mute;
  st().facts.volume = volume;
  st().facts.maxVolume = maxVolume;
}

// Refuses no package, whether or not the launch comes from the recent apps; the arguments serve
// the log alone.
bool plrIsAppLaunchAllowed(const char* package, bool isFromRecentApps) {
  XLOG_D("%s(%s, %d)", __func__, text(package), isFromRecentApps);
  return true;
}

// The position goes to the debug log and is not kept in the facts.
int plrOnCursorLocationChangedHcall(int x, int y) {
  XLOG_D("%s(%d, %d)", __func__, x, y);
  return 0;
}

int plrLaunchLvxHcall() {
  XLOG_I("%s", __func__);
  return 0;
}

// Both flags change under one lock, so a reader cannot see one new and one old.
int plrInitInputDebuggingStatusHcall(bool showTouches, bool showPointerLocation) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.showTouches = showTouches;
  st().facts.showPointerLocation = showPointerLocation;
  return 0;
}

int plrOnImeChangedHcall(const char* imeName) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  // A case-sensitive search anywhere in the name: "com.example/.LatinIME" sets the flag,
  // "com.example/.latinime" clears it, and so does null, which is searched as "". Each change of
  // keyboard overwrites the earlier answer.
  st().facts.latinIme = std::strstr(text(imeName), "LatinIME") != nullptr;
  return 0;
}

int plrSyncInstalledAppsHcall(const char*) { return 0; }

int plrOnOrientationChangedHcall(int orientation) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  // Kept exactly as the guest sent it, with no range check; readers must allow for any int.
  st().facts.orientation = orientation;
  return 0;
}

int plrOnTextEditModeChangedHcall(bool isTextEditMode) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.textEditMode = isTextEditMode;
  return 0;
}

// The handlers that leave their parameters unnamed use none of them; the full list stays because
// the signature must match the hook it is assigned to.
int plrOnScreenshotSavedHcall(const char*) { return 0; }
int plrOnAppInstalledHcall(const char*, const char*, const char*, int, const char*, const char*, const char*, bool,
                           bool, const char*) {
  return 0;
}
int plrOnAppUninstalledHcall(const char*) { return 0; }
int plrExportFilesHcall(const char*) { return 0; }
int plrOnStartImportFilesClickedHcall(const char*, bool) { return 0; }
int plrOnStartExportFilesClickedHcall() { return 0; }
// The parameter hides the helper text() here, so the null test is written out. A null from the
// guest is passed on as an empty string.
int plrSetClipboardTextHcall(const char* text) {
  plrSetHostClipboardText(text ? text : "");
  return 0;
}

// Leaves maxVolume as plrSetGuestVolumeFacts last stored it, because this call brings no maximum.
int plrOnVolumeChangedHcall(bool mute, int volume) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.volumeMute = mute;
  st().facts.volume = volume;
  return 0;
}

int plrOnGoogleLoginCompletedHcall(const char*) { return 0; }
int plrSetAppConfigDbParamsHcall(const char*, bool, bool, const char*, bool) { return 0; }
int plrOnGoogleAccountListUpdatedHcall(const char*, int) { return 0; }
int plrCreateDesktopShortcutHcall(const char*) { return 0; }
int plrOnGetAvailableFennixAccountsHcall(int, const char*) { return 0; }
int plrOnFennixAccountAddedHcall(const char*) { return 0; }
int plrOnFennixAccountRemovedHcall(const char*) { return 0; }
// Takes the status but does not look at it, so every value gets the same answer of 0.
int plrOnSetDeviceProfileCompletedHcall(int) { return 0; }
int plrOnSetLocaleCompletedHcall(int) { return 0; }
int plrOnRootDeviceCompletedHcall(int) { return 0; }
int plrOnEnableInputDebuggingCompletedHcall(int) { return 0; }
int plrOnInstallApkCompletedHcall(int, const char*, const char*, const char*, const char*) { return 0; }
int plrOnEnableAdbCompletedHcall(int) { return 0; }
int plrOnClearAppDataCompletedHcall(int) { return 0; }
int plrOnImportFilesCompletedHcall(int, const char*) { return 0; }
int plrOnAppNotificationReceivedHcall(const char*) { return 0; }
int plrOnConsoleModeStateChangedHcall(bool) { return 0; }
int plrOnEffectControl(int, const char*, const char*) { return 0; }
int plrOnAffiliateTrackingCompletedHcall(const char*) { return 0; }
int plrSetMouseActionHcall(const char*, const char*, const char*) { return 0; }
int plrOnDifferentImagePkgClickedHcall(const char*) { return 0; }
int plrOnCustomAppOrientationCompletedHcall(const char*) { return 0; }
// Logs the package alone; the label and icon file name are not used.
void plrCreateDesktopShortcut(const char* package, const char*, const char*) {
  XLOG_I("%s(%s)", __func__, text(package));
}
void plrRemoveDesktopShortcuts(const char* package) { XLOG_I("%s(%s)", __func__, text(package)); }

void plrHcallSendEngineBootStats(const char* step, const char* status) {
  XLOG_D("%s(%s, %s)", __func__, text(step), text(status));
}
// The e-mail id is left out of the log line, in keeping with the rule that account ids are not
// logged in clear.
void plrHcallSendLoginCompletedStats(const char*) { XLOG_D("%s", __func__); }
void plrHcallReadQuest(const char*) { XLOG_D("%s", __func__); }
void plrHcallSetUsageStatsInterval(int secs) { XLOG_D("%s(%d)", __func__, secs); }
// The sign is tested before the cast because -1 cast straight to uint32_t would become 4294967295;
// here it becomes 0, while 250 stays 250.
void plrHcallGamepadVibrate(int durationMs) {
  // A negative length from the guest vibrates for no time at all.
  uiGamepadVibrate(durationMs > 0 ? static_cast<uint32_t>(durationMs) : 0);
}

// The player's header and the guest-call module each define their own number for Ready. The build
// stops if they drift apart; the other states are not compared here.
static_assert(kPlrHcallStateReady == kHcallPlayerStateReady);

// Fills a local table and hands it over in a single call at the end. A new handler needs its own
// assignment here, or its hook keeps whatever HcallPlayerHooks starts with.
void plrHcallRegisterHandlers() {
  HcallPlayerHooks h;
  // The boot calls share this table with the least forms, so the guest-call module reaches both in
  // the same way.
  h.plrGetPropsHcall = plrGetPropsHcall;
  h.plrGetTimeZoneHcall = plrGetTimeZoneHcall;
  h.plrIsAppLaunchAllowed = plrIsAppLaunchAllowed;
  h.plrOnCursorLocationChangedHcall = plrOnCursorLocationChangedHcall;
  h.plrLaunchLvxHcall = plrLaunchLvxHcall;
  h.plrHcallGetState = plrHcallGetState;
  h.plrInitInputDebuggingStatusHcall = plrInitInputDebuggingStatusHcall;
  h.plrOnImeChangedHcall = plrOnImeChangedHcall;
  h.plrInitVolumeHcall = plrInitVolumeHcall;
  h.plrSyncInstalledAppsHcall = plrSyncInstalledAppsHcall;
  h.plrOnOrientationChangedHcall = plrOnOrientationChangedHcall;
  h.plrOnTextEditModeChangedHcall = plrOnTextEditModeChangedHcall;
  h.plrOnActivityDisplayedHcall = plrOnActivityDisplayedHcall;
  h.plrOnScreenshotSavedHcall = plrOnScreenshotSavedHcall;
  h.plrOnAppInstalledHcall = plrOnAppInstalledHcall;
  h.plrOnAppUninstalledHcall = plrOnAppUninstalledHcall;
  h.plrExportFilesHcall = plrExportFilesHcall;
  h.plrOnStartImportFilesClickedHcall = plrOnStartImportFilesClickedHcall;
  h.plrOnStartExportFilesClickedHcall = plrOnStartExportFilesClickedHcall;
  h.plrSetClipboardTextHcall = plrSetClipboardTextHcall;
  h.plrOnVolumeChangedHcall = plrOnVolumeChangedHcall;
  h.plrOnGoogleLoginCompletedHcall = plrOnGoogleLoginCompletedHcall;
  h.plrSetAppConfigDbParamsHcall = plrSetAppConfigDbParamsHcall;
  h.plrOnGoogleAccountListUpdatedHcall = plrOnGoogleAccountListUpdatedHcall;
  h.plrCreateDesktopShortcutHcall = plrCreateDesktopShortcutHcall;
  h.plrOnGetAvailableFennixAccountsHcall = plrOnGetAvailableFennixAccountsHcall;
  h.plrOnFennixAccountAddedHcall = plrOnFennixAccountAddedHcall;
  h.plrOnFennixAccountRemovedHcall = plrOnFennixAccountRemovedHcall;
  h.plrOnSetDeviceProfileCompletedHcall = plrOnSetDeviceProfileCompletedHcall;
  h.plrOnSetLocaleCompletedHcall = plrOnSetLocaleCompletedHcall;
  h.plrOnRootDeviceCompletedHcall = plrOnRootDeviceCompletedHcall;
  h.plrOnEnableInputDebuggingCompletedHcall = plrOnEnableInputDebuggingCompletedHcall;
  h.plrOnInstallApkCompletedHcall = plrOnInstallApkCompletedHcall;
  h.plrOnEnableAdbCompletedHcall = plrOnEnableAdbCompletedHcall;
  h.plrOnClearAppDataCompletedHcall = plrOnClearAppDataCompletedHcall;
  h.plrOnImportFilesCompletedHcall = plrOnImportFilesCompletedHcall;
  h.plrOnAppNotificationReceivedHcall = plrOnAppNotificationReceivedHcall;
  h.plrOnConsoleModeStateChangedHcall = plrOnConsoleModeStateChangedHcall;
  h.plrOnEffectControl = plrOnEffectControl;
  h.plrOnAffiliateTrackingCompletedHcall = plrOnAffiliateTrackingCompletedHcall;
  h.plrSetMouseActionHcall = plrSetMouseActionHcall;
  h.plrOnDifferentImagePkgClickedHcall = plrOnDifferentImagePkgClickedHcall;
  h.plrOnCustomAppOrientationCompletedHcall = plrOnCustomAppOrientationCompletedHcall;
  h.plrCreateDesktopShortcut = plrCreateDesktopShortcut;
  h.plrRemoveDesktopShortcuts = plrRemoveDesktopShortcuts;
  h.plrHcallSendEngineBootStats = plrHcallSendEngineBootStats;
  h.plrHcallSendLoginCompletedStats = plrHcallSendLoginCompletedStats;
  h.plrHcallReadQuest = plrHcallReadQuest;
  h.plrHcallSetUsageStatsInterval = plrHcallSetUsageStatsInterval;
  h.plrHcallGamepadVibrate = plrHcallGamepadVibrate;
  // Not a guest call: handing over the masking function lets the guest-call module hide secrets by
  // the same rule as the player.
  h.plrMaskSecret = plrMaskSecret;
  hcallSetPlayerHooks(h);
}
