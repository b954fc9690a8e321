// Player-side handlers of the guest-to-host calls, in their least form: each logs what it was told
// and keeps the few facts other parts read back (state, input-debugging flags, volume). The full
// behaviour (windows, installed-apps cache, statistics, dialogs) replaces these bodies later.
#pragma once

#include <cstdint>
#include <string>

// The player state as these handlers see it, in PlrState numbering (0 Initializing, 1 StartingKernel,
// 2 StartingAndroid, 3 Ready, 4 Stopping). Kept here until the handlers move onto the player's own
// state machine.
inline constexpr int kPlrHcallStateStartingAndroid = 2;
inline constexpr int kPlrHcallStateReady = 3;
inline constexpr int kPlrHcallStateStopping = 4;
int plrHcallGetState();
void plrHcallSetState(int state);

// ---- Called on the VM engine's thread -------------------------------------------------------------
// Guest property lines into props (capacity len) and their length with the NUL into *writtenLength:
// 0, or 27 when len is too small (*writtenLength then holds the length needed). On 0 the player
// moves to StartingAndroid unless it is stopping.
int plrGetPropsHcall(uint8_t* props, int len, int* writtenLength);
// Clears tzlen bytes of tzbuf and writes the host's time-zone id there when it fits, else the
// fallback "Asia/Calcutta" when that fits; with less room than either, the cleared (empty) text.
void plrGetTimeZoneHcall(char* tzbuf, int tzlen);
// The host's time-zone id ("Europe/Paris"): TZ, else the zone /etc/localtime names, else "UTC".
std::string plrGetHostTimeZoneId();
bool plrIsAppLaunchAllowed(const char* package, bool isFromRecentApps);
int plrOnCursorLocationChangedHcall(int x, int y);
int plrLaunchLvxHcall();

// ---- Run by the guest-call worker -----------------------------------------------------------------
int plrInitInputDebuggingStatusHcall(bool showTouches, bool showPointerLocation);
int plrOnImeChangedHcall(const char* imeName);
int plrInitVolumeHcall(bool mute, int volume, int maxVolume);
int plrSyncInstalledAppsHcall(const char* jsonData);
int plrOnOrientationChangedHcall(int orientation);
int plrOnTextEditModeChangedHcall(bool isTextEditMode);
int plrOnActivityDisplayedHcall(const char* package, const char* activity, const char* callingPackage);
int plrOnScreenshotSavedHcall(const char* filename);
int plrOnAppInstalledHcall(const char* package, const char* activity, const char* appLabel, int versionCode,
                           const char* versionName, const char* iconFileName, const char* source, bool isUpdate,
                           bool isHomeApp, const char* attemptId);
int plrOnAppUninstalledHcall(const char* package);
int plrExportFilesHcall(const char* folder);
int plrOnStartImportFilesClickedHcall(const char* fileFilter, bool multiple);
int plrOnStartExportFilesClickedHcall();
int plrSetClipboardTextHcall(const char* text);
int plrOnVolumeChangedHcall(bool mute, int volume);
int plrOnGoogleLoginCompletedHcall(const char* emailId);
int plrSetAppConfigDbParamsHcall(const char* package, bool macrosDisabled, bool showFeedbackPopup,
                                 const char* mouseCursorStyle, bool nativeGamepad);
int plrOnGoogleAccountListUpdatedHcall(const char* emailId, int action);
int plrCreateDesktopShortcutHcall(const char* package);
int plrOnGetAvailableFennixAccountsHcall(int flag, const char* accountsListJson);
int plrOnFennixAccountAddedHcall(const char* account);
int plrOnFennixAccountRemovedHcall(const char* accountName);
int plrOnSetDeviceProfileCompletedHcall(int status);
int plrOnSetLocaleCompletedHcall(int status);
int plrOnRootDeviceCompletedHcall(int status);
int plrOnEnableInputDebuggingCompletedHcall(int status);
int plrOnInstallApkCompletedHcall(int status, const char* apkFileName, const char* errorString,
                                  const char* attemptId, const char* packageName);
int plrOnEnableAdbCompletedHcall(int status);
int plrOnClearAppDataCompletedHcall(int status);
int plrOnImportFilesCompletedHcall(int status, const char* folder);
int plrOnAppNotificationReceivedHcall(const char* notificationJson);
int plrOnConsoleModeStateChangedHcall(bool consoleModeState);
int plrOnEffectControl(int code, const char* name, const char* data);
int plrOnAffiliateTrackingCompletedHcall(const char* package);
int plrSetMouseActionHcall(const char* package, const char* activity, const char* action);
int plrOnDifferentImagePkgClickedHcall(const char* package);
int plrOnCustomAppOrientationCompletedHcall(const char* json);
void plrCreateDesktopShortcut(const char* package, const char* appLabel, const char* iconFileName);
void plrRemoveDesktopShortcuts(const char* package);

// ---- Services of other subsystems the guest calls reach ---------------------------------------------
// Until the cloud, quest, usage-statistics and gamepad modules exist, these forward points log the
// request; each will call its module's function (cldSendEngineBootStats, cldSendLarkvaleLoginCompletedStats,
// qstReadQuest, setUpdateInterval, uiGamepadVibrate) once that is built.
void plrHcallSendEngineBootStats(const char* step, const char* status);
void plrHcallSendLoginCompletedStats(const char* emailId);
void plrHcallReadQuest(const char* rule);
void plrHcallSetUsageStatsInterval(int secs);
void plrHcallGamepadVibrate(int durationMs);

// Facts the least forms keep, for the parts that read them back.
struct PlrGuestFacts {
  bool showTouches = false;
  bool showPointerLocation = false;
  bool volumeMute = false;
  int volume = 0;
  int maxVolume = 0;
  int orientation = 0;
  bool textEditMode = false;
  bool latinIme = false;
};
PlrGuestFacts plrGetGuestFacts();
// Text masked for logs: secrets (account ids, account records, tokens) never reach the log in clear.
std::string plrMaskSecret(const char* text);
