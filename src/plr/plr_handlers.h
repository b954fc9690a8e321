// Player-side handlers of the guest-to-host calls. The boot calls (properties, time zone, initial
// volume, displayed activity) carry the player through StartingAndroid to Ready (plr_boot.cpp); the
// others are still least forms that log what they were told and keep the few facts other parts read
// back (input-debugging flags, volume).
#pragma once

#include <cstdint>
#include <string>

// The player state as the guest calls see it: the player's one state (plrGetState / plrSetState), in
// PlrState numbering (0 Initializing, 1 StartingKernel, 2 StartingAndroid, 3 Ready, 4 Stopping).
// Declared here so the handlers need not include the player's header.
inline constexpr int kPlrHcallStateStartingAndroid = 2;
inline constexpr int kPlrHcallStateReady = 3;
inline constexpr int kPlrHcallStateStopping = 4;
int plrHcallGetState();
void plrHcallSetState(int state);

// Hands the functions below to the guest-call module; the core service thread calls it before hcallInit.
void plrHcallRegisterHandlers();

// ---- Called on the VM engine's thread -------------------------------------------------------------
// Guest property lines into props (capacity len) and their length with the NUL into *writtenLength:
// 0, or 27 when len is too small (*writtenLength then holds the length needed). On 0 the player
// moves to StartingAndroid unless it is stopping (also from Ready: the guest's Android restarted).
int plrGetPropsHcall(uint8_t* props, int len, int* writtenLength);
// Clears tzlen bytes of tzbuf and writes the host's time-zone id there when it fits, else the
// fallback "Asia/Calcutta" when that fits; with less room than either, the cleared (empty) text.
void plrGetTimeZoneHcall(char* tzbuf, int tzlen);
// The host's time-zone id ("Europe/Paris") for the current local date and time, as Qt reports it;
// without one: TZ, else the zone /etc/localtime names, else "UTC".
std::string plrGetHostTimeZoneId();
bool plrIsAppLaunchAllowed(const char* package, bool isFromRecentApps);
int plrOnCursorLocationChangedHcall(int x, int y);
int plrLaunchLvxHcall();

// ---- Run by the guest-call worker -----------------------------------------------------------------
int plrInitInputDebuggingStatusHcall(bool showTouches, bool showPointerLocation);
int plrOnImeChangedHcall(const char* imeName);
// Keeps maxVolume and hands the guest's volume to the side bar.
int plrInitVolumeHcall(bool mute, int volume, int maxVolume);
int plrSyncInstalledAppsHcall(const char* jsonData);
int plrOnOrientationChangedHcall(int orientation);
int plrOnTextEditModeChangedHcall(bool isTextEditMode);
// A package came to the guest's foreground. The boot's first (not the system UI or settings) makes the
// player Ready, fulfils the first-activity promise once per process, runs the owner's command line
// and the boot work; every new foreground package runs the per-package work.
int plrOnActivityDisplayedHcall(const char* package, const char* activity, const char* callingPackage);
// The configuration's callback for an entry too long to reach the guest: logged and counted.
void plrInvalidConfEntryStats(const char* key, const char* value);
// Boot-time warning of a nearly full data folder (main thread); nothing while another resource dialog
// is open.
void plrShowLowDiskSpaceDialog();
// Below this many bytes free for the user in the data folder the boot warns.
inline constexpr unsigned long long kPlrLowDiskSpaceBytes = 104857600ull;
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
// Until the cloud, quest and usage-statistics modules exist, these forward points log the request; each
// will call its module's function (cldSendEngineBootStats, cldSendLarkvaleLoginCompletedStats,
// qstReadQuest, setUpdateInterval) once that is built. The vibration goes to uiGamepadVibrate.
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
void plrSetGuestVolumeFacts(bool mute, int volume, int maxVolume);
// Text masked for logs: secrets (account ids, account records, tokens) never reach the log in clear.
std::string plrMaskSecret(const char* text);
