// Player-side handlers of the guest-to-host calls. The boot calls (properties, time zone, initial
// volume, displayed activity) carry the player through StartingAndroid to Ready (plr_boot.cpp); apps,
// settings and input state are in plr_handlers_guest.cpp, the shared folder's files in
// plr_handlers_files.cpp, accounts in plr_handlers_accounts.cpp, app notifications in plr_handlers_notifications.cpp; the
// effect requests go to the creator effects.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <QString>
#include <QStringList>
#include <QVariantList>

class QObject;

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
// The same check for the guest's launch question (VM engine's thread): an app over its launch count is
// stopped from the guest-call worker.
bool plrIsAppLaunchAllowedHcall(const char* package, bool isFromRecentApps);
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
// The screenshot is opened at once (a link, a pipe or a missing file is refused with an E line); the
// guest-file worker then takes it into the media folder (utlTakeFile): at most kPlrScreenshotMaxBytes,
// copied once it has not changed for kPlrScreenshotSettleUs, kept only as the whole image, under a
// name nothing holds. One that is not whole within kPlrScreenshotWholeWaitUs stays where the guest put
// it, with a W line.
int plrOnScreenshotSavedHcall(const char* filename);
inline constexpr unsigned long long kPlrScreenshotMaxBytes = 64ull << 20;
inline constexpr int64_t kPlrScreenshotSettleUs = 1000000;
inline constexpr int64_t kPlrScreenshotWholeWaitUs = 30000000;
// The guest-file worker: one thread for the file work of guest calls (screenshots), at most this many
// jobs waiting; more are given up with a W line. Exports to a folder the user chose have a worker and
// a queue of the same bound of their own.
inline constexpr size_t kPlrGuestFileQueueMax = 4;
// One export writes at most this many bytes, and leaves this many free on the chosen folder's volume;
// files past that stay behind with a W line.
inline constexpr uint64_t kPlrExportMaxBytes = 1ull << 30;
inline constexpr uint64_t kPlrExportKeepFreeBytes = 100ull << 20;
// Export staging folders made for the guest and not handed back yet: past this many the oldest goes.
inline constexpr size_t kPlrPendingExportFoldersMax = 4;
// Folders nested deeper than this in an export stay behind.
inline constexpr int kPlrExportMaxDepth = 16;
// One export makes at most this many files and folders; the entries past it stay behind.
inline constexpr int kPlrExportMaxEntries = 4096;
// Stops the guest-file and export workers at the player's stop: a copy under way is given up and leaves
// nothing.
void plrFiniScreenshotMoves();
// Tests: waits until both workers have nothing queued or running; hooks called on them after each
// block copied (with the worker's stop flag) and after each copy found not whole (null: none).
void plrWaitGuestFileWorkForTest();
void plrSetGuestFileHooksForTest(std::function<void(const std::atomic<bool>& stopping)> afterBlock,
                                 std::function<void()> afterNotWhole);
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

// ---- Services of other subsystems the guest calls reach ---------------------------------------------
// Boot steps and sign-ins go to the cloud statistics; the quest text is parsed and read by the quest
// module on the guest-call worker. The interval sets the usage statistics' period. The vibration goes
// to uiGamepadVibrate.
void plrHcallSendEngineBootStats(const char* step, const char* status);
void plrHcallSendLoginCompletedStats(const char* emailId);
void plrHcallReadQuest(const char* rule);
void plrHcallSetUsageStatsInterval(int secs);
void plrHcallGamepadVibrate(int durationMs);

// Facts the guest reported (display, volume, orientation, text input), for the parts that read them back.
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

// The boot work hands the guest the launcher product's account (plrRefreshFennixAccount) after its own
// guest calls, on the same worker. Tests without a guest put a stand-in in its place; null restores it.
void plrBootSetAccountRefresh(void (*refresh)());

// The player backends' slots that the boot work calls, on the main thread. Every entry starts as the
// real slot (nothing happens while the backend does not exist); tests put recorders in their place and
// the table back with plrBootServicesReset.
struct PlrBootServices {
  void (*checkQuestAvailability)() = nullptr;
  void (*sendSettingStats)(const QString& eventType, const QString& subEventType, const QString& arg1) = nullptr;
  bool (*getFullScreenSettingForApp)(const QString& package) = nullptr;
  void (*onFullscreenClicked)(bool showPopupInFullscreen) = nullptr;
};
PlrBootServices& plrBootServices();
void plrBootServicesReset();

// ---- Shared by the handlers ---------------------------------------------------------------------------
// Runs fn on the main thread later (nothing without an application object).
void plrHandlersPostToMain(std::function<void()> fn);
// Work on the main window the guest or a peer asks for (a popup, a chooser, full screen), on the main
// thread: posted under `kind` from elsewhere, the newest of each kind waiting; while the player is
// hidden or minimized, kept until the user shows it (plrRunWhenShown).
void plrHandlersPostToMainWindow(const std::string& kind, std::function<void()> fn);
// Calls the QML function `name` of obj (or of its child named `child`, searched recursively) with up to
// five arguments on the main thread, without waiting for it. A missing object or function makes the
// call a no-op. The arguments are handed over whole: once posted, only the main thread holds them, so
// their shared data is freed there and never by the calling thread behind the main thread's reads.
void plrHandlersCallQml(QObject* obj, const char* child, const char* name, QVariantList args = {});
// The same on the main window as it is when the call runs on the main thread: a guest that reports
// before the window is made still reaches it, since the window is made before the main thread runs
// posted work.
void plrHandlersCallMainWindow(const char* child, const char* name, QVariantList args = {});
// The same on the settings window as it is when the call runs on the main thread (nothing when it is not
// open): the window is made and closed there, so a window that closed meanwhile is never reached.
void plrHandlersCallSettingsWindow(const char* name, QVariantList args = {});
// The page of that object name in the open settings window, or null when the window is not open. Main
// thread only: handlers on other threads call plrHandlersCallSettingsItem.
QObject* plrFindSettingsItem(const char* objectName);
// On the main thread: calls the function of the open settings page, or runs notOpen when the page is not
// open.
void plrHandlersCallSettingsItem(const char* page, const char* name, QVariantList args,
                                 std::function<void()> notOpen);

// Bytes free for this user on the data folder's volume, or -1 when it cannot be read. Tests replace
// the query with their own (an empty function restores it).
long long plrAvailableDataBytes();
void plrSetFreeSpaceQueryForTest(std::function<long long()> query);

// The native choosers of files and folders, shown on the main thread. The answer is the chosen paths,
// empty when the user cancelled. Tests replace the chooser with their own.
struct PlrChooserRequest {
  enum Kind { Folder, File, Files } kind = Folder;
  QString title;
  QString startDir;
  QString nameFilter;
};
using PlrChooser = std::function<QStringList(const PlrChooserRequest&)>;
void plrSetChooserForTest(PlrChooser chooser);

// ---- The shared folder's exchange with the guest ----------------------------------------------------
// Names the guest gives for entries of the shared folder: a staging folder "Lkv-<seconds>" or
// "Lkv-<seconds>_<n>", and plain file names (no folder part, not "." or "..").
bool plrIsExchangeFolderName(const std::string& name);
bool plrIsPlainFileName(const std::string& name);
// A name the guest gives a screenshot: a plain file name, not hidden (no leading "."), of at most 200
// bytes, ending in ".png", ".jpg" or ".jpeg" (any case).
bool plrIsScreenshotName(const std::string& name);
// The shared folder's entry of that name when the name passes `valid`, the path stays inside the
// shared folder and the entry is a real folder (folder true) or a regular file (folder false), never a
// symbolic link; otherwise an empty path and an E line naming the caller.
std::filesystem::path plrSharedFolderEntry(const char* caller, const std::string& name,
                                           bool (*valid)(const std::string&), bool folder);
// Guest call 15: the user chooses a folder (on the main thread; answered busy, the staging folder
// removed, while a chooser is open), the guest-file worker copies the staging folder's content there
// and removes the staging folder.
void plrExportFilesToUserFolder(const std::string& folder);
// Main thread: the user chooses files matching the guest's MIME type, they are staged in a new folder of
// the shared folder and the guest is told its name (or "" when nothing comes).
void plrChooseAndCopyImportFiles(const QString& mimeType, bool multiple);
// The name filter of a guest's MIME type; an empty text for a type the MIME database does not know.
QString plrImportNameFilter(const QString& mimeType);
// The guest display's orientation (0 to 3; 1 and 3 are portrait).
int plrGetOrientation();
