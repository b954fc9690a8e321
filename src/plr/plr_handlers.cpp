// Least forms of the player's guest-call handlers: log, keep the facts later parts read back.
#include "plr/plr_handlers.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "conf/conf.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

struct PlrHandlerState {
  std::recursive_mutex mutex;
  int state = 0;
  bool firstActivityShown = false;
  PlrGuestFacts facts;
};

PlrHandlerState& st() {
  static PlrHandlerState* s = new PlrHandlerState;
  return *s;
}

const char* text(const char* t) { return t ? t : ""; }

}  // namespace

std::string plrMaskSecret(const char* t) {
  // Keep only whether there was something: the length alone already says too much of short ids.
  return (t && *t) ? "xxxxx" : "";
}

int plrHcallGetState() {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  return st().state;
}

void plrHcallSetState(int state) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().state = state;
}

PlrGuestFacts plrGetGuestFacts() {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  return st().facts;
}

int plrGetPropsHcall(uint8_t* props, int len, int* writtenLength) {
  const int result = confGetGuestProps(reinterpret_cast<char*>(props), len, writtenLength,
                                       [](const char* key, const char* value) {
                                         XLOGF_E("Invalid conf entry. Key = {}, value = {}", key, value);
                                       });
  if (result == 0) {
    std::lock_guard<std::recursive_mutex> lock(st().mutex);
    if (st().state != kPlrHcallStateStopping) {
      XLOG_I("Player state: starting android");
      st().state = kPlrHcallStateStartingAndroid;
    }
  }
  return result;
}

std::string plrGetHostTimeZoneId() {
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
  if (tzlen <= 0) return;
  std::memset(tzbuf, 0, static_cast<size_t>(tzlen));
  const std::string id = plrGetHostTimeZoneId();
  static const char kFallback[] = "Asia/Calcutta";
  if (id.size() + 1 <= static_cast<size_t>(tzlen)) {
    std::memcpy(tzbuf, id.c_str(), id.size() + 1);
  } else if (sizeof kFallback <= static_cast<size_t>(tzlen)) {
    XLOG_W("%s: time zone %s does not fit %d bytes, sending %s", __func__, id.c_str(), tzlen, kFallback);
    std::memcpy(tzbuf, kFallback, sizeof kFallback);
  } else {
    // Neither fits: the region stays cleared rather than being written past its end.
    XLOG_W("%s: no time zone fits %d bytes", __func__, tzlen);
  }
}

bool plrIsAppLaunchAllowed(const char* package, bool isFromRecentApps) {
  XLOG_D("%s(%s, %d)", __func__, text(package), isFromRecentApps);
  return true;
}

int plrOnCursorLocationChangedHcall(int x, int y) {
  XLOG_D("%s(%d, %d)", __func__, x, y);
  return 0;
}

int plrLaunchLvxHcall() {
  XLOG_I("%s", __func__);
  return 0;
}

int plrInitInputDebuggingStatusHcall(bool showTouches, bool showPointerLocation) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.showTouches = showTouches;
  st().facts.showPointerLocation = showPointerLocation;
  return 0;
}

int plrOnImeChangedHcall(const char* imeName) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.latinIme = std::strstr(text(imeName), "LatinIME") != nullptr;
  return 0;
}

int plrInitVolumeHcall(bool mute, int volume, int maxVolume) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.volumeMute = mute;
  st().facts.volume = volume;
  st().facts.maxVolume = maxVolume;
  return 0;
}

int plrSyncInstalledAppsHcall(const char*) { return 0; }

int plrOnOrientationChangedHcall(int orientation) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.orientation = orientation;
  return 0;
}

int plrOnTextEditModeChangedHcall(bool isTextEditMode) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  st().facts.textEditMode = isTextEditMode;
  return 0;
}

int plrOnActivityDisplayedHcall(const char*, const char*, const char*) {
  std::lock_guard<std::recursive_mutex> lock(st().mutex);
  if (!st().firstActivityShown) {
    st().firstActivityShown = true;
    if (st().state != kPlrHcallStateStopping) {
      XLOG_I("Player state: ready");
      st().state = kPlrHcallStateReady;
    }
  }
  return 0;
}

int plrOnScreenshotSavedHcall(const char*) { return 0; }
int plrOnAppInstalledHcall(const char*, const char*, const char*, int, const char*, const char*, const char*, bool,
                           bool, const char*) {
  return 0;
}
int plrOnAppUninstalledHcall(const char*) { return 0; }
int plrExportFilesHcall(const char*) { return 0; }
int plrOnStartImportFilesClickedHcall(const char*, bool) { return 0; }
int plrOnStartExportFilesClickedHcall() { return 0; }
int plrSetClipboardTextHcall(const char*) { return 0; }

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
void plrCreateDesktopShortcut(const char* package, const char*, const char*) {
  XLOG_I("%s(%s)", __func__, text(package));
}
void plrRemoveDesktopShortcuts(const char* package) { XLOG_I("%s(%s)", __func__, text(package)); }

void plrHcallSendEngineBootStats(const char* step, const char* status) {
  XLOG_D("%s(%s, %s)", __func__, text(step), text(status));
}
void plrHcallSendLoginCompletedStats(const char*) { XLOG_D("%s", __func__); }
void plrHcallReadQuest(const char*) { XLOG_D("%s", __func__); }
void plrHcallSetUsageStatsInterval(int secs) { XLOG_D("%s(%d)", __func__, secs); }
void plrHcallGamepadVibrate(int durationMs) { XLOG_D("%s(%d)", __func__, durationMs); }
