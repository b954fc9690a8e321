// Guest-to-host calls: the "hcal" service of the messaging device. The guest's agent reports events
// and asks questions through 54 calls; the decoder reads each on the VM engine's thread (device mutex
// held), answers eleven at once and hands the other 43 to one worker thread that runs them in the
// order they were decoded, whichever of the two channels carried them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum HcallOpcode : uint32_t {
  HCALL_GET_PROPS = 1,
  HCALL_INIT_INPUT_DEBUGGING_STATUS = 2,
  HCALL_INIT_IME_STATUS = 3,
  HCALL_INIT_VOLUME = 4,
  HCALL_GET_TIME_INFO = 5,
  HCALL_SYNC_INSTALLED_APPS = 6,
  HCALL_ON_ORIENTATION_CHANGED = 7,
  HCALL_ON_IME_CHANGED = 8,
  HCALL_ON_TEXT_EDIT_MODE_CHANGED = 9,
  HCALL_ON_ACTIVITY_DISPLAYED = 10,
  HCALL_ON_SCREENSHOT_SAVED = 11,
  HCALL_ON_LOCALE_CHANGED = 12,
  HCALL_ON_APP_INSTALLED = 13,
  HCALL_ON_APP_UNINSTALLED = 14,
  HCALL_EXPORT_FILES = 15,
  HCALL_START_IMPORT_FILES = 16,
  HCALL_START_EXPORT_FILES = 17,
  HCALL_SET_CLIPBOARD_TEXT = 18,
  HCALL_ON_VOLUME_CHANGED = 19,
  HCALL_ON_GOOGLE_LOGIN_COMPLETED = 20,
  HCALL_ON_LARKVALE_LOGIN_COMPLETED = 21,
  HCALL_SET_APP_CONFIG_DB_PARAMS = 22,
  HCALL_GOOGLE_ACCOUNT_LIST_UPDATED = 23,
  HCALL_IS_APP_LAUNCH_ALLOWED = 24,
  HCALL_ON_CURSOR_LOCATION_CHANGED = 25,
  HCALL_OPEN_URL = 26,
  HCALL_CREATE_DESKTOP_SHORTCUT = 27,
  HCALL_SET_GOOGLE_AD_ID = 28,
  HCALL_LAUNCH_LVX = 29,
  HCALL_ON_VIBRATE = 30,
  HCALL_AVAILABLE_FENNIX_ACCOUNTS = 31,
  HCALL_ON_FENNIX_ACCOUNT_ADDED = 32,
  HCALL_ON_FENNIX_ACCOUNT_REMOVED = 33,
  HCALL_ON_SET_DEVICE_PROFILE_COMPLETED = 34,
  HCALL_ON_SET_LOCALE_COMPLETED = 35,
  HCALL_ON_ROOT_DEVICE_COMPLETED = 36,
  HCALL_ON_ENABLE_INPUT_DEBUGGING_COMPLETED = 37,
  HCALL_ON_INSTALL_APK_COMPLETED = 38,
  HCALL_ON_UNINSTALL_APP_COMPLETED = 39,
  HCALL_ON_LAUNCH_ACTIVITY_COMPLETED = 40,
  HCALL_ON_ENABLE_ADB_COMPLETED = 41,
  HCALL_ON_CLEAR_APP_DATA_COMPLETED = 42,
  HCALL_ON_IMPORT_FILES_COMPLETED = 43,
  HCALL_ON_APP_NOTIFICATION_RECEIVED = 44,
  HCALL_SET_USAGE_STATS_UPDATE_INTERVAL = 45,
  HCALL_ON_CONSOLE_MODE_STATE_CHANGED = 46,
  HCALL_CLIP_FORGE_EFFECT_CONTROL = 47,
  HCALL_ON_AFFILIATE_TRACKING_COMPLETED = 48,
  HCALL_ON_STOP_APP_COMPLETED = 49,
  HCALL_SET_MOUSE_ACTION = 50,
  HCALL_UPDATE_QUEST_RULES = 51,
  HCALL_ON_DIFFERENT_IMAGE_PKG_CLICKED = 52,
  HCALL_ON_WALLET_MESSAGE = 53,
  HCALL_ON_CUSTOM_APP_ORIENTATION_COMPLETED = 54,
};
inline constexpr uint32_t kHcallFirstOpcode = 1;
inline constexpr uint32_t kHcallLastOpcode = 54;
inline constexpr uint32_t kHcallBufferSize = 16384;  // request and reply buffer of each channel
inline constexpr int kHcallMaxArgs = 10;

// One decoded call as its handler sees it. Arguments are indexed by their position in the call:
// int32 and bool in i[] (bool as 0 or 1), strings in s[] (copied out of the request buffer, so a
// guest that rewrites its buffer meanwhile cannot change or unterminate them). Calls 1 and 5 carry
// out-regions inside the reply buffer, already checked against it; they are valid only while an
// immediate call runs.
struct HcallCall {
  uint32_t opcode = 0;
  const char* name = nullptr;  // "hcallGetProps"
  int32_t i[kHcallMaxArgs] = {};
  std::string s[kHcallMaxArgs];
  uint8_t* out[2] = {};
  uint32_t outSize[2] = {};
};

// The player's side of one call: for an immediate call its result is the answer (call 24: nonzero
// allows the launch); a deferred call's result is dropped.
using HcallHandler = std::function<int(HcallCall& call)>;

// Starts the one-worker pool and registers "hcal" (2 channels, 16384-byte request and reply buffers).
void hcallInit();
// Tasks waiting for the guest-call worker at most: a guest repeating slow calls cannot make it
// hours behind.
inline constexpr size_t kHcallQueueMax = 64;
// Runs a task on the guest-call worker, after the calls handed to it before. For work a call answered
// on the VM engine's thread must not do there (a host-to-guest call would wait under the device lock).
// False, with a W line naming `what`, when kHcallQueueMax tasks wait already: the task is dropped.
bool hcallQueueTask(std::function<void()> task, const char* what = "guest call work");
void hcallSetChannelId(int cid);
int hcallGetChannelId();
// Request callback of the service: 0 (done) when the call was handled, 2 (failed) when refused.
int hcallOnRequest(int cid, uint8_t* request, uint32_t requestLength, uint8_t* reply, uint32_t* replyLength);
// Decodes one call from a request buffer of requestSize bytes and answers into a reply buffer of
// replySize bytes; false (logged at E, reply untouched) for an unknown opcode, arguments that run
// past the request, a string without its NUL, or out-regions that do not fit the reply; false too (a W
// line) for a deferred call while kHcallQueueMax tasks wait.
bool hcallDecode(const uint8_t* request, uint32_t requestSize, uint8_t* reply, uint32_t replySize);

// Call facts.
const char* hcallGetName(uint32_t opcode);     // null outside 1..54
bool hcallIsImmediate(uint32_t opcode);        // answered on the VM engine's thread
const char* hcallGetSignature(uint32_t opcode);  // 'i' int32, 'b' bool, 's' string, 'o' out-region size

// ---- The player's side -----------------------------------------------------------------------------
// What the calls ask of the player. The player hands the table over once, before the machine starts
// (hcallSetPlayerHooks), so this module includes and links nothing of the player. A hook left null
// makes its part of a call do nothing (0, false or empty).
struct HcallPlayerHooks {
  // Called on the VM engine's thread.
  int (*plrGetPropsHcall)(uint8_t* props, int len, int* writtenLength) = nullptr;
  void (*plrGetTimeZoneHcall)(char* tzbuf, int tzlen) = nullptr;
  bool (*plrIsAppLaunchAllowed)(const char* package, bool isFromRecentApps) = nullptr;
  int (*plrOnCursorLocationChangedHcall)(int x, int y) = nullptr;
  int (*plrLaunchLvxHcall)() = nullptr;
  // The player's state in its own numbering; vibration needs kHcallPlayerStateReady.
  int (*plrHcallGetState)() = nullptr;

  // Run by the worker.
  int (*plrInitInputDebuggingStatusHcall)(bool showTouches, bool showPointerLocation) = nullptr;
  int (*plrOnImeChangedHcall)(const char* imeName) = nullptr;
  int (*plrInitVolumeHcall)(bool mute, int volume, int maxVolume) = nullptr;
  int (*plrSyncInstalledAppsHcall)(const char* jsonData) = nullptr;
  int (*plrOnOrientationChangedHcall)(int orientation) = nullptr;
  int (*plrOnTextEditModeChangedHcall)(bool isTextEditMode) = nullptr;
  int (*plrOnActivityDisplayedHcall)(const char* package, const char* activity, const char* callingPackage) = nullptr;
  int (*plrOnScreenshotSavedHcall)(const char* filename) = nullptr;
  int (*plrOnAppInstalledHcall)(const char* package, const char* activity, const char* appLabel, int versionCode,
                                const char* versionName, const char* iconFileName, const char* source, bool isUpdate,
                                bool isHomeApp, const char* attemptId) = nullptr;
  int (*plrOnAppUninstalledHcall)(const char* package) = nullptr;
  int (*plrExportFilesHcall)(const char* folder) = nullptr;
  int (*plrOnStartImportFilesClickedHcall)(const char* fileFilter, bool multiple) = nullptr;
  int (*plrOnStartExportFilesClickedHcall)() = nullptr;
  int (*plrSetClipboardTextHcall)(const char* text) = nullptr;
  int (*plrOnVolumeChangedHcall)(bool mute, int volume) = nullptr;
  int (*plrOnGoogleLoginCompletedHcall)(const char* emailId) = nullptr;
  int (*plrSetAppConfigDbParamsHcall)(const char* package, bool macrosDisabled, bool showFeedbackPopup,
                                      const char* mouseCursorStyle, bool nativeGamepad) = nullptr;
  int (*plrOnGoogleAccountListUpdatedHcall)(const char* emailId, int action) = nullptr;
  int (*plrCreateDesktopShortcutHcall)(const char* package) = nullptr;
  int (*plrOnGetAvailableFennixAccountsHcall)(int flag, const char* accountsListJson) = nullptr;
  int (*plrOnFennixAccountAddedHcall)(const char* account) = nullptr;
  int (*plrOnFennixAccountRemovedHcall)(const char* accountName) = nullptr;
  int (*plrOnSetDeviceProfileCompletedHcall)(int status) = nullptr;
  int (*plrOnSetLocaleCompletedHcall)(int status) = nullptr;
  int (*plrOnRootDeviceCompletedHcall)(int status) = nullptr;
  int (*plrOnEnableInputDebuggingCompletedHcall)(int status) = nullptr;
  int (*plrOnInstallApkCompletedHcall)(int status, const char* apkFileName, const char* errorString,
                                       const char* attemptId, const char* packageName) = nullptr;
  int (*plrOnEnableAdbCompletedHcall)(int status) = nullptr;
  int (*plrOnClearAppDataCompletedHcall)(int status) = nullptr;
  int (*plrOnImportFilesCompletedHcall)(int status, const char* folder) = nullptr;
  int (*plrOnAppNotificationReceivedHcall)(const char* notificationJson) = nullptr;
  int (*plrOnConsoleModeStateChangedHcall)(bool consoleModeState) = nullptr;
  int (*plrOnEffectControl)(int code, const char* name, const char* data) = nullptr;
  int (*plrOnAffiliateTrackingCompletedHcall)(const char* package) = nullptr;
  int (*plrSetMouseActionHcall)(const char* package, const char* activity, const char* action) = nullptr;
  int (*plrOnDifferentImagePkgClickedHcall)(const char* package) = nullptr;
  int (*plrOnCustomAppOrientationCompletedHcall)(const char* json) = nullptr;
  void (*plrCreateDesktopShortcut)(const char* package, const char* appLabel, const char* iconFileName) = nullptr;
  void (*plrRemoveDesktopShortcuts)(const char* package) = nullptr;

  // Services of other subsystems that the calls reach through the player.
  void (*plrHcallSendEngineBootStats)(const char* step, const char* status) = nullptr;
  void (*plrHcallSendLoginCompletedStats)(const char* emailId) = nullptr;
  void (*plrHcallReadQuest)(const char* rule) = nullptr;
  void (*plrHcallSetUsageStatsInterval)(int secs) = nullptr;
  void (*plrHcallGamepadVibrate)(int durationMs) = nullptr;
  // Text masked for the handlers' log lines; without it a secret is logged as "xxxxx".
  std::string (*plrMaskSecret)(const char* text) = nullptr;
};
inline constexpr int kHcallPlayerStateReady = 3;  // Ready, as plrHcallGetState reports it
void hcallSetPlayerHooks(const HcallPlayerHooks& hooks);

// ---- The handlers, one per call, named after it ------------------------------------------------------
// Each runs what its call asks (mostly a player hook) and returns the call's result. Calls 1 and 5 take
// their out-regions; call 24 answers 1 (allowed) or 0.
int hcallGetPropsClbk(uint8_t* props, int len, int* writtenLength);
int hcallInitInputDebuggingStatusClbk(bool showTouches, bool showPointerLocation);
int hcallInitImeStatusClbk(const char* imeName);
int hcallInitVolumeClbk(bool mute, int volume, int maxVolume);
int hcallGetTimeInfoClbk(uint64_t* msecsUTCFromEpoch, char* tzbuf, int tzlen);
int hcallSyncInstalledAppsClbk(const char* jsonData);
int hcallOnOrientationChangedClbk(int orientation);
int hcallOnImeChangedClbk(const char* imeName);
int hcallOnTextEditModeChangedClbk(bool isTextEditMode);
int hcallOnActivityDisplayedClbk(const char* package, const char* activity, const char* callingPackage);
int hcallOnScreenshotSavedClbk(const char* filename);
int hcallOnLocaleChangedClbk(const char* locale);
int hcallOnAppInstalledClbk(const char* package, const char* activity, const char* appLabel, int versionCode,
                            const char* versionName, const char* iconFileName, const char* source, bool isUpdate,
                            bool isHomeApp, const char* attemptId);
int hcallOnAppUninstalledClbk(const char* package);
int hcallExportFilesClbk(const char* folder);
int hcallStartImportFilesClbk(const char* fileFilter, bool multiple);
int hcallStartExportFilesClbk();
int hcallSetClipboardTextClbk(const char* text);
int hcallOnVolumeChangedClbk(bool mute, int volume);
int hcallOnGoogleLoginCompletedClbk(const char* emailId);
int hcallOnLarkvaleLoginCompletedClbk(const char* emailId);
int hcallSetAppConfigDbParamsClbk(const char* package, bool macrosDisabled, bool showFeedbackPopup,
                                  const char* mouseCursorStyle, bool nativeGamepad);
int hcallGoogleAccountListUpdatedClbk(const char* emailId, int action);
int hcallIsAppLaunchAllowedClbk(const char* package, bool isFromRecentApps);
int hcallOnCursorLocationChangedClbk(int x, int y);
int hcallOpenUrlClbk(const char* url);
int hcallCreateDesktopShortcutClbk(const char* package);
int hcallSetGoogleAdIdClbk(const char* googleAdId);
int hcallLaunchLvxClbk();
int hcallOnVibrateClbk(int duration, const char* package);
int hcallAvailableFennixAccountsClbk(int flag, const char* accountsListJson);
int hcallOnFennixAccountAddedClbk(const char* account);
int hcallOnFennixAccountRemovedClbk(const char* accountName);
int hcallOnSetDeviceProfileCompletedClbk(int status);
int hcallOnSetLocaleCompletedClbk(int status);
int hcallOnRootDeviceCompletedClbk(int status);
int hcallOnEnableInputDebuggingCompletedClbk(int status);
int hcallOnInstallApkCompletedClbk(int status, const char* apkFileName, const char* errorString, const char* attemptId,
                                   const char* packageName);
int hcallOnUninstallAppCompletedClbk(int status);
int hcallOnLaunchActivityCompletedClbk(int status);
int hcallOnEnableAdbCompletedClbk(int status);
int hcallOnClearAppDataCompletedClbk(int status);
int hcallOnImportFilesCompletedClbk(int status, const char* folder);
int hcallOnAppNotificationReceivedClbk(const char* notificationJson);
int hcallSetUsageStatsUpdateIntervalClbk(int secs);
int hcallOnConsoleModeStateChangedClbk(bool consoleModeState);
int hcallClipForgeEffectControlClbk(int code, const char* name, const char* data);
int hcallOnAffiliateTrackingCompletedClbk(const char* package);
int hcallOnStopAppCompletedClbk(int status);
int hcallSetMouseActionClbk(const char* package, const char* activity, const char* action);
int hcallUpdateQuestRulesClbk(const char* rule);
int hcallOnDifferentImagePkgClickedClbk(const char* package);
int hcallOnWalletMessageClbk(const char* url);
int hcallOnCustomAppOrientationCompletedClbk(const char* json);

// The handler each opcode runs: the call's Clbk above, unless another was put in its place (tests
// record calls this way). Returns the handler it replaced.
HcallHandler hcallSetHandler(uint32_t opcode, HcallHandler handler);
HcallHandler hcallGetDefaultHandler(uint32_t opcode);
// Blocks until every task queued so far has run.
void hcallWaitForTasks();

// Safe forms of the two calls that hand guest text to the host.
// Call 26 opens only absolute http and https URLs.
bool hcallIsOpenableUrl(const std::string& url);
// Call 53 starts only a regular file inside the install directory (after resolving links); the
// canonical path, or empty when refused.
std::string hcallResolveServicesProgram(const std::string& path);
