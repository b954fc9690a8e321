// The player module's one public header: the process's single state object and its state machine,
// and the functions that other modules, main and more than one of the player's areas call. What only
// one area uses is declared in that area's header (core/plr_core.h, guest/plr_guest.h,
// windows/plr_windows.h, settings/plr_settings.h, apps/plr_apps.h, promotions/plr_promotions.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QCommandLineParser>
#include <QSize>
#include <QString>
#include <QStringList>
#include <fmt/format.h>

#include "ui/ui.h"
#include "xpl/xpl.h"
#include "utl/utl_save_result.h"

class IpcClient;
class IPlrAds;
class PlrAdsBackend;
class PlrBackend;
class PlrDevicesViewModel;
class PlrExitPromotionViewModel;
struct PlrExitPromotionInfo;
class PlrGameSettingModel;
class QJsonArray;
class QJsonValue;
class QLocalSocket;
class QObject;
class QQuickWindow;
class QTranslator;
class QWindow;
class UiBackend;
class UiImageProvider;
class VmmgrMachine;

// The player states. The enumerator spelling is the one the guest-call handlers already use.
enum PlrState : int32_t {
  PLR_STATE_INITIALIZING = 0,
  PLR_STATE_STARTING_KERNEL = 1,
  PLR_STATE_STARTING_ANDROID = 2,
  PLR_STATE_READY = 3,
  PLR_STATE_STOPPING = 4,
};

// An APK handed to the guest for installing: staged file name -> where it came from.
struct PlrPendingApkInstall {
  std::string apkPath;
  bool fromBridge = false;
  int64_t source = INT64_MIN;  // the log-limit source that asked for it (INT64_MIN: the user's own)
  int64_t stagedUs = 0;        // steady time of the staging
};

// The player process's single state object. Fields in the order other parts rely on; most have a
// single writer, the cross-thread ones are guarded by stateMutex or are one-shot promises.
struct PlrContext {
  PlrContext();

  // ---- Core state and start-up facts ----
  PlrState state = PLR_STATE_INITIALIZING;  // only through plrGetState / plrSetState
  std::recursive_mutex stateMutex;
  std::string instanceName;
  bool warmup = false;
  bool restartRequested = false;
  // Started hidden or hidden since (boss key, repair): written on the boss key's threads and the main
  // thread, read by the IPC and core threads too.
  std::atomic<bool> hidden{false};
  // The home launcher may still get its first-start popups: not after a restart, a rule dialog or a
  // notification bar.
  bool launcherPopupsAllowed = true;
  // Set by the core service thread when it fails, read by the main thread and the bridge reports.
  std::atomic<int32_t> coreSvcErr{0};
  std::string lastErrorText;  // under stateMutex
  VmmgrMachine* machine = nullptr;  // not owned; written under stateMutex
  QCommandLineParser cmdLineParser;

  // ---- User-interface objects (set by the user-interface start-up) ----
  std::shared_ptr<PlrAdsBackend> adsBackend;
  PlrBackend* backend = nullptr;
  UiBackend* uiBackend = nullptr;
  IpcClient* bridgeClient = nullptr;  // made by main, never freed; read under stateMutex (plrNotifyLauncher)
  // Notices of guest calls handled before the bridge client was made (the machine starts before it):
  // sent to the launcher, in their order, once it is (plrNotifyLauncher). Under stateMutex.
  std::vector<std::function<void(IpcClient*)>> launcherNoticesBeforeBridge;
  QObject* rootObject = nullptr;
  QQuickWindow* mainWindow = nullptr;
  uintptr_t mainWindowHandle = 0;
  QWindow* renderWindow = nullptr;
  uintptr_t renderWindowHandle = 0;
  QObject* settingsWindow = nullptr;
  QTranslator* translator = nullptr;

  // ---- Window geometry ----
  int32_t fbWidth = 0;
  int32_t fbHeight = 0;
  float aspectRatio = 0.0f;
  int32_t renderMarginLeft = 0;
  int32_t renderMarginTop = 0;
  int32_t renderMarginRight = 0;
  int32_t renderMarginBottom = 0;
  bool maximized = false;
  bool minimized = false;
  bool fullScreen = false;
  int32_t windowBorderPx = 0;
  int32_t resizeEdge = 1;
  int32_t orientation = 0;
  int32_t minimumWidth = 0;
  bool screenChangePending = false;  // the main window moved to another screen; cleared by its next resize
  // The cursor style in force over the render window ("blank" while a runtime control hides it); the
  // app's configured style stays in appCursorType.
  std::string cursorStyle;

  // ---- Input, audio and guest settings ----
  bool imeComposing = false;
  bool cursorLocked = false;
  bool ecoMode = false;
  bool adbAccessRequested = false;
  bool showTouchPoints = false;
  bool showPointerLocation = false;
  // The flags before the last request to change them: the guest's refusal puts them back.
  bool showTouchPointsBefore = false;
  bool showPointerLocationBefore = false;
  bool rootAccessRequested = false;
  QString pendingDeviceProfile;
  QString pendingCaSelector;
  QString oldLocale;
  QString newLocale;
  bool muted = false;
  // While eco mode is on: the mute state the user has, the one from before eco mode or the last one the
  // user set since; eco mode off gives it back.
  bool mutedBeforeEcoMode = false;
  // Eco mode muted the guest and no volume call has reached it since (`muted` does not show that mute).
  bool mutedForEcoMode = false;
  int32_t volume = 7;
  int32_t maxVolume = 15;
  bool stockLatinIme = false;
  bool textEditMode = false;
  uint64_t memOptMask = 0;
  std::string foregroundPackage;
  std::atomic<bool> consoleMode{false};  // set by the guest-call side, read on the gamepad poll thread
  std::string appCursorType;
  std::string appConfigValue;

  // ---- Device lists and view models ----
  PlrDevicesViewModel* inputDevicesModel = nullptr;
  PlrDevicesViewModel* outputDevicesModel = nullptr;
  PlrDevicesViewModel* cameraDevicesModel = nullptr;
  std::shared_ptr<PlrExitPromotionViewModel> exitPromotionViewModel;
  double lastMouseX = 0.3;
  double lastMouseY = 0.7;
  // The QML engine owns the image providers it is given, so the context keeps a pointer.
  UiImageProvider* liveImageProvider = nullptr;
  bool nativeGamepadMode = false;

  // ---- Single-instance and cross-process objects ----
  XmutexNamed takeoverMutex;
  XmutexNamed dontHandoverMutex;
  XmutexNamed chargerWarningMutex;
  // Set by whoever locks the two mutexes above (main thread); the stop sequence releases only a held one.
  bool takeoverHeld = false;
  bool dontHandoverHeld = false;

  // ---- Hand-shakes and flags shared with other threads ----
  bool screenPointProbe = false;
  QString defaultDeviceProfile;  // from the cloud's answer (cloud thread), under stateMutex
  std::unique_ptr<std::promise<int>> coreUiDialogPromise;
  QObject* coreUiDialogWindow = nullptr;
  // Written on the main thread, the gamepad re-enumeration thread and (the flag) the timer thread.
  std::atomic<bool> gamepadMessageShown{false};
  std::atomic<int32_t> gamepadCount{0};  // pads at the previous gamepad-list report
  // A child window of the main window (settings, popup, dialog) is the active window; kept by the main
  // thread, read by the gamepad poll thread.
  std::atomic<bool> childWindowActive{false};
  std::set<std::string> announcedGamepads;
  // The machine's event loop has returned with an error and the core service thread waits for the
  // user's answer; written by that thread, read by the stop on the main thread.
  std::atomic<bool> vmEventLoopStopped{false};
  bool mutedBeforeHide = false;
  bool mutedForHide = false;
  bool grmDialogShown = false;
  bool allDataDisksVhdx = false;
  std::promise<int> firstActivityPromise;
  QSize sizeBeforeRotation;
  QSize sizeAfterRotation;
  std::string launchSemaphoreName;
  bool launchSemaphoreHeld = false;
  std::map<std::string, PlrPendingApkInstall> pendingApkInstalls;
  std::set<std::string> cameraPromptedPackages;
  bool cameraPromptShown = false;
  std::string lastLaunchRequestPackage;
  bool lastLaunchFromRecentApps = false;
  bool questIconClicked = false;

  // ---- Ads, promotions and window activity ----
  std::shared_ptr<IPlrAds> interstitialAds;
  std::vector<std::shared_ptr<IPlrAds>> bannerAds;
  int32_t currentBannerIndex = -1;
  std::unordered_map<std::string, QObject*> adWindows;
  // Package -> title, from the boot-time data; the banner pages name the game with it.
  std::map<std::string, std::string> packageTitleMap;
  std::unique_lock<XmutexNamed> displayAdsLock;
  std::unique_lock<XmutexNamed> chargerWarningLock;
  bool windowActive = false;
  bool showAdsReenablePopup = false;
  bool confInstanceSet = false;
  PlrGameSettingModel* gameSettingViewModel = nullptr;
  // The public addresses are kept by the cloud module: cldGetPublicIpv4, cldGetPublicIpv6.
  bool homeOnboardingAllowed = true;
  std::string cmdLaunchedPackage;
};

// The one context of the process, made before main and never freed.
PlrContext* plrCtx();

// ---- States ----
PlrState plrGetState();
// Stores the state; on a change sets the log label "<instance> [<State>]", reports it to the launcher
// when the bridge client exists and, for Stopping, writes the instance-stop entry of the macro log.
void plrSetState(PlrState newState);
// Hands a notice to the launcher's sender thread, which sends them one after the other in the order
// they came (plrSetState's reports among them); nobody waits for the launcher. Until the bridge client
// is made the notice is kept, and the kept ones go first once it is.
void plrNotifyLauncher(const std::function<void(IpcClient*)>& send);
// Queues the kept notices once the bridge client is made.
void plrSendKeptLauncherNotices();
// The start-up's bridge client: stored, then the first state report and the kept notices are queued.
void plrSetLauncherBridge(IpcClient* bridge);
// Waits at most timeoutMs until every queued launcher notice has been sent (or has failed); false on
// time-out.
bool plrFlushLauncherNotices(int timeoutMs);
// Waits at most timeoutMs for the macro activity log entry that the change to Stopping writes.
void plrWaitStopLogEntry(int timeoutMs);
// "Initializing", ..., "Stopping"; any other value is a fatal stop.
std::string plrStateToString(PlrState state);

// ---- Start-up answers of the cloud ----
// A JSON value as every Qt reader of the player checks it: false, with "<function>: <line>: json value
// <name>: Not defined" when it is missing or null, or "... Invalid type <n> expected <Type>" when it has
// another type than `type` (a QJsonValue::Type), logged at `level`.
bool plrCheckJsonValue(const char* function, int line, const std::string& name, const QJsonValue& value, int type,
                       int level = XLOG_E);
// The cloud answered with no data (an empty body): an answer it gives by design, for which the
// readers log at W what they would log at E for a malformed answer.
bool plrCloudAnswerIsEmpty(const std::string& body);
// Configuration values the cloud pushes to this installation: the members of "properties", in name
// order, each a string set through confSetStringUnsafe (which refuses what is not a listed key, of its
// type, on one line); a member that is null or no string ends the update. The keys set are committed.
void plrOnConfUpdates(int error, const std::string& body);
// The default device profile code ("p_code"): logged and kept in defaultDeviceProfile.
void plrOnDefaultDeviceProfile(int error, const std::string& body);

// ---- Command line ----
// The 20 options, registered on the context's parser (nothing is parsed).
void plrAddCmdLineOptions(QCommandLineParser& parser);
// Called once the context's parser has processed an argument list; until then options read as unset.
void plrMarkCmdLineParsed();
// The arguments as the start-up logs them: joined, each followed by one blank, with the values of the
// options that carry secrets (--token, --uid) masked.
std::string plrMaskedArgsText(const std::vector<std::string>& args);
// What an install link ("larkvalegp:...") turns into: the argument list to process, or an empty list
// when its JSON has a value of the wrong type (then nothing is processed).
QStringList plrInstallLinkToArgs(const QByteArray& link);
void plrPerformLvxLaunchIfRequired(bool alreadyRunning);
// The option's value, or "" when it is not set (also before the parser has run).
std::string plrOption(const char* name);
bool plrFlag(const char* name);

// ---- Web engine ----
// Sets the web engine's process path (when installed), its flags and, only when --debugPort names a
// port, remote debugging on 127.0.0.1 at that port. Read by the engine when its first view is made.
void plrSetWebEngineEnvironment();

// ---- System information ----
void plrLogSystemInfo();

// ---- Stop ----
// Stops the player from any thread and returns at once: sets Stopping, answers a pending question
// of the core service thread with -1 and posts the tear-down (releases, then the guest's reset or
// the machine's power-off, bounded by the power-off watchdog) to the main thread.
void plrStopPlayer(bool onlyIfHidden, const std::string& reason, bool discardConf);
// A stop after which main starts a new player for the instance with "--restarted".
void plrRestartPlayer();

// ---- Core service thread ----
struct PlrDialogParams;
// The thread that owns the virtual machine: back end, devices, start, event loop, failures.
void plrCoreSvcThreadEntry();
// Starts the log collector for a boot failure ("KV-LogCollector.exe" with the instance).
void plrStartLogCollector();

// ---- Package launch semaphores ----
// Package names that may name a semaphore: ^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$
bool plrIsValidPackageName(const std::string& package);
// Takes a unit of the package's machine-wide semaphore without waiting, leaving the stop to the caller:
// false when other players hold every unit and the app must be stopped (plrStopAppOverLaunchCount),
// for callers that may not wait on the guest.
bool plrTryAcquirePackageSemaphore(const std::string& package);
void plrStopAppOverLaunchCount(const std::string& package);
void plrReleasePackageSemaphore();

// ---- Player IPC server ----
// The decoder of the player's own server: player requests and the instance-state notice.
bool plrDecodeAll(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply,
                  uint32_t replyLength);

// ---- Single-instance and tool locks ----
bool plrIsDiskCompactionRunning();
bool plrHasVhdxDataDisks();
// (Re)creates the 4-byte marker of that name (value 0) in the interprocess folder.
void plrCreateSharedMemory(const std::string& name);
// The folder the player shares with the guest: <data dir>/Engine/UserData/SharedFolder/ (creator files).
std::string plrGetSharedFolderPath();
// Settles who owns the instance. 0: this process owns it and holds lifetimeMutex, statusMutex, the
// takeover and don't-hand-over mutexes (in the context) and maybe the display-ads lock. Otherwise the
// exit code: 114 after a hand-over or when another starting process holds the instance, or the error
// of a hand-over that failed.
int plrRunSingleInstanceProtocol(XmutexNamed& lifetimeMutex, XmutexNamed& statusMutex);

// ---- Dialogs and the main thread ----
struct PlrDialogParams {
  int dialogType = 0;
  QString title;
  QString description;
  QString imageSource;
  QString primaryText;
  std::function<void()> onPrimary;
  QString secondaryText;
  std::function<void()> onSecondary;
  QString secondaryColor;
  std::function<void()> onCloseClicked;
  QString hyperlinkText;
  std::function<void()> onHyperlink;
  QString checkBoxText;
  QString checkBoxConfKey;
  bool checkBoxInverted = false;
  QObject** createdWindow = nullptr;
  std::function<void()> onClosed;
  bool quitAfterClose = false;
};
// From any thread; the dialog is built later on the main thread (always queued) as a message dialog
// over the main window. Closing it runs onClosed and, with quitAfterClose, sets Stopping and quits the
// event loop; a button first closes the dialog, then runs its own callback; the close control runs
// onCloseClicked after onClosed. A ticked check box stores its (maybe inverted) state under
// checkBoxConfKey, which must name a bool setting, and commits that key alone. While the player is
// hidden (as read at the call), or there is no screen to show it on, the dialog's texts are logged and
// nothing is shown: onCloseClicked, then onClosed and the stop run on the main thread.
void plrShowDialog(const PlrDialogParams& params);
struct GrmMessageWindow;
// The dialog of a game-requirement rule for the package, built on the main thread (at once when called
// there): a message dialog, or the app-image preference window when a button changes the Android image
// or upgrades the engine. One at a time: a request while one is open is dropped. -1 (nothing shown)
// while the player is hidden, else 0.
int plrShowGrmDialog(const std::string& package, std::shared_ptr<GrmMessageWindow> window);
// Runs fn on the main thread, queued (also when called there, and before the event loop starts), under
// the log limit of the posting thread, once for each post. Work posted for an outside source (the
// thread's limit source is a peer or the guest) is bounded: past kPlrMainQueuePerPeer waiting for that
// source, or kPlrMainQueueAllPeers for all peers together, it is dropped with a W line. Work that may
// stand in for earlier work of its kind is posted with plrPostToMainKeyed. False when the work was
// dropped.
bool plrPostToMain(std::function<void()> fn);
// As plrPostToMain, within the same budgets, but the work waits once per key and posting source (the
// thread's limit source: each peer is one, the guest one, the player's own threads one more): while
// work of the same key and source waits, this work replaces it (the newest wins). The source's posts
// keep their order: the replacement runs in the waiting work's place when the source posted nothing
// after it, else after the source's later posts. Another source's work of the key is never replaced. Posted on the main thread itself, it runs once for each post, as plain
// work. False when the work was dropped.
bool plrPostToMainKeyed(std::string key, std::function<void()> fn);
inline constexpr size_t kPlrMainQueuePerPeer = 64;
inline constexpr size_t kPlrMainQueueAllPeers = 256;
// Posts waiting for the main thread now: all of them, and those made for peers.
struct PlrMainQueueCounts {
  size_t all = 0;
  size_t peers = 0;
};
PlrMainQueueCounts plrMainQueueCounts();
QString plrGetProductName();

// ---- User-interface start-up, window placement and clipboard ----
// Builds the player's user interface from "qrc:/plr.qml" once, on the main thread: 0, or XERR_INVAL
// when the file does not load or its root is not a window (the start-up then stops).
int plrInitUi(int fbWidth, int fbHeight);
// Stores the window's render-area corner and height under those keys (not while maximized, minimized
// or full screen) and commits only them. Main thread.
void plrSaveGeometry();
// Sends the host clipboard's text to the guest now.
void plrSendClipboardToGuest();
// The clipboard's change handler: sends another program's text to a Ready guest and always hands the
// text to the key-mapping editor.
void plrOnClipboardChanged();

// A window's or a screen area's geometry.
struct PlrRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PlrRect&) const = default;
};

// ---- Window state, render area and cursor ----
// Widens the right margin by one pixel, updates, restores it and updates again, so everything that
// follows the render area hears of it even when nothing changed. Main thread.
void plrRefreshRenderWindowGeometry();
// A new guest display orientation (0 to 3; 1 and 3 portrait): aspect ratio, window size (rotating back
// without a resize in between restores the earlier size), cursor clip, side-bar popups. Main thread.
void plrOnOrientationChanged(int orientation, bool closeOnboarding);
// Another instance asks for this geometry (logical pixels): a maximized or full-screen window is
// restored first; a portrait window keeps the height and derives the width. Any thread; the window work
// is queued to the main thread.
void plrResizeMainWindow(int x, int y, int w, int h);
// Confines the pointer to the render window (clip) or frees it; with remember, the flag becomes the
// user's cursor lock first. A release while the lock is on keeps the pointer confined. 0.
int plrClipCursorToWindow(bool clip, bool remember);
// Raw mouse mode of the render window (the virtual pointer starts at `start`).
void plrEnableRawMouse(bool enable, bool acceleration, UiMousePoint start);
// Hides the cursor over the render window ("blank") or gives back the app's configured style.
void plrHideMouseCursor(bool hide);
// Shows or hides the host cursor (queued to the main thread; a request for the state it is in does
// nothing). 0.
int plrShowCursor(bool show);
// Moves the host cursor to (x, y), physical pixels of the render window's client area (on the main
// thread); without a render window a W line. 0.
int plrSetMouseCursorPos(int32_t x, int32_t y);
// The instance's display name as the window title (QML, window, macros); any thread.
void plrUpdateWindowTitle();

// ---- Promotions, ads and onboarding (onboarding: plr_onboarding.h) ----
void plrPromotionsInit(const std::string& instanceName);
void plrOnboardingInit(const std::string& instanceName);
void plrGetBootTimeDataAsync(const std::string& instanceName);
void plrPromotionsOnButtonClicked();
void plrOnboardingPostCloseWindow();
void plrOnboardingPostReposition();
void plrOnboardingDoNotShowAgain(bool doNotShow);

// ---- Promotions, banners and launch popups ----
// Asks the cloud for the exit popup's promotions again (the model is emptied first).
void plrGetAppExitPromotions();
// The popups offered when the package comes to the front (own thread): a launch ad for a landscape
// app, else its onboarding, then the full-screen hint while no onboarding shows.
void plrShowAppLaunchPopups(const std::string& package);
void plrHideMainWindow(bool closeChildren);
uintptr_t plrShowMainWindow(bool normal);
// What an outside source (the guest, a peer) asks of the window (console mode's full screen, a popup, a
// chooser): run on the main thread while the player is shown; while it is hidden or minimized, kept,
// one of each `kind` (the newest wins, in the order of each kind's newest request), and run on the main
// thread when the user shows it again, after the show (or when a minimized window is restored). Called
// on the main thread, it runs or keeps fn at once; elsewhere a player seen hidden or minimized keeps fn
// at once, and a shown one posts it (keyed by `kind`) to the main thread, which decides again there. False
// when that post was dropped (fn never runs).
bool plrRunWhenShown(const std::string& kind, std::function<void()> fn);
// Main thread: the main window was minimized or restored (its state as the window reports it). A
// restore of a shown player runs what plrRunWhenShown kept.
void plrSetMinimized(bool minimized);
// A click on one of the player's desktop notifications (its text): shows the window, performs the
// notification's click action and reports the click. Any thread.
void plrOnDesktopNotificationClicked(const std::string& notificationJson);
// Shows a new state in the main window (posted to the main thread; nothing before the window exists).
void plrUiShowState(PlrState state);
void plrLoadTranslations(const std::string& locale);
void plrInitDevicesViewModels();
void plrCreateFlePopupFromCmdLine();
void plrLaunchAppStore(const std::string& store, const std::string& package, const std::string& extras,
                       const std::string& source, bool askGoogleLogin);
// Stages a plain .apk or .xapk file (any case) in the shared folder as "Lkv-<steady ms><name>" (hard
// link, else copy, after the free-space check and its dialog) and asks the guest to install it; the
// guest's completion handler finds it in pendingApkInstalls. Other paths are refused with a log line.
// A name another staged file holds moves on to the next millisecond. At most kPlrMaxPendingApkInstalls
// installs of one outside source (the thread's log-limit source: the guest, all peers together) wait
// for the guest; one it has not completed in kPlrApkInstallExpiryUs is forgotten with its staged copy. Any thread.
void plrInstallApk(const std::string& apkPath, bool notifyLauncher, const std::string& attemptId,
                   const std::string& source);
inline constexpr size_t kPlrMaxPendingApkInstalls = 4;
// Milliseconds tried for a free staged name; past them the install fails as a copy that fails.
inline constexpr int kPlrStagedApkNameAttempts = 16;
inline constexpr int64_t kPlrApkInstallExpiryUs = 600LL * 1000000;
// Removes the staged APKs waiting for the guest, and with everyone every staged APK in the shared folder
// (at a start no other player shares it with). At stop and start.
void plrRemoveStagedApks(bool everyone);
// Runs plrInstallDroppedFiles on a detached thread.
void plrGetDropFiles(std::vector<std::string> paths);
// A new attempt id: a random UUID without braces.
std::string plrNewAttemptId();

// ---- Side-bar actions (the work behind PlrBackend's slots) ----
// Installs the APK on a detached thread (source "sidebar_install_apk").
void plrSidebarInstallApk(const std::string& apkPath);
// Eco mode on (mutes the guest unless muted already, the frame cap) or off (puts the mute state back).
void plrSidebarEnableEcoMode(bool enable, int fps);
// Trims memory on a detached thread; the toast shows the freed megabytes when there is at least one.
void plrSidebarTrimMemory();
// "lkv.media_folder", or the Pictures folder's "Larkvale" when it is empty.
QString plrSidebarGetMediaFolder();
// Stores the default folder when none is given, makes the folder and asks the guest for a screenshot.
void plrSidebarTakeScreenshot(const QString& mediaFolder);
// Shows the file selected in the desktop's file manager (session bus), else opens its folder.
void plrSidebarOpenMediaFolder(const QString& filename);
// False while the cursor is hidden ("blank").
bool plrSidebarCursorStyleChangeAllowed();
// Stores the state (and the time it went on), offers a restart after more than seven days on, tells the
// guest, the window's toast and the statistics.
void plrSidebarSetAirplaneMode(bool on);
// Stores eco mode's frame rate, that key alone.
UtlSaveResult plrSidebarStoreEcoModeFps(int fps);
// Grabs the render area, sends it for translation; the answer goes to the image provider
// ("LiveImageProvider") and "fTranslatedImageResponse".
void plrSidebarTranslateScreen();
class UiImageProvider;
void plrSidebarShowRawModeWarning();
void plrShowCheckEffectUpgrade(const std::string& uid, const std::string& token);
void plrOnGetShareData(const std::string& csid, const std::string& package);
// Starts the launcher product ("run" of its registry key) with the argument, "-cloudgames" when empty,
// in an environment without QT_SCALE_FACTOR; false when it is not installed.
bool plrLaunchLvx(const std::string& argument);
// The launcher product's web page, offered when the product is not installed.
inline constexpr const char* kPlrLvxWebPage = "https://www.larkvale.com/larkvale-x";
// Starts the launcher product with the argument and sends its click statistics; when it is not
// installed opens its web page instead. Main thread.
void plrLaunchLarkvaleX(const std::string& argument);

// ---- App image preferences ----
// The app image preferences' load (plrLoadAppImagePreference) for an instance: its image (the name up to the first "_") and the flags of its "abi_list".
void plrLoadInstanceAppImagePreference(const std::string& instanceName);
// Asks the cloud again; an answer that reads replaces the list and the stored file.
void plrGetAppImagePreferenceFromCloud();
// Whether the package wants another Android image than the instance's; it then queues its window over
// parent to the main thread.
bool plrCheckAppImagePreference(const std::string& package, QQuickWindow* parent);
// One app the instance's image does not run.
struct PlrAppImagePreferenceData {
  std::string appPackage;
  std::string appName;
  std::string websiteUrl;
};
// The entry of a listed package, null when it is not listed (now).
std::shared_ptr<const PlrAppImagePreferenceData> plrFindAppImagePreference(const std::string& package);
// The "Additional files required" window of a listed package: the launcher product or the app's web
// page. Main thread.
void plrShowAppImagePreferenceWindow(const std::string& package, QQuickWindow* parent);
void plrShortcutInit();

// ---- Camera capture notice ----
// The camera module's capture-start callback (main thread): logs the capture, sends camera statistics
// once per foreground app (not for the home app, the system UI or the store) and, with two or more
// host cameras and "lkv.show_camera_detection_message" on, asks the main window once per process for
// the several-cameras hint.
void plrShowMultipleCameraAttachedInfo(const std::string& description, int cameraCount, const std::string& cameraInfo,
                                       const std::string& supportedResolutions, const std::string& selectedResolution);
// Camera statistics of the foreground app: its package and cached version code ("-1" when not cached)
// follow the two event texts.
void plrSendCameraStats(const std::string& eventType, const std::string& subEventType, const std::string& arg1,
                        const std::string& arg2, const std::string& arg3, const std::string& arg4,
                        const std::string& arg5, const std::string& arg6, const std::string& arg7);
// Gives the guest the launcher's account: the first account of the launcher's list that has a token
// (gcall 1028), or asks the guest for its accounts with -1 when the list holds none (gcall 1027).
void plrRefreshFennixAccount();

// ---- Player IPC requests ----
// Tells the launcher (bridge notice 3006) that this instance's configuration changed.
void plrNotifyInstanceConfigChanged();

template <>
struct fmt::formatter<PlrState> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(PlrState s, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(plrStateToString(s), ctx);
  }
};

// Fills the input mapping runtime's host services: the cursor's position through Qt and, on X11, host
// mouse buttons through the XTest extension. Before imapInit.
void plrInstallImapServices();

// ---- Input callbacks and main-window services ----
// The on-battery check while the window is visible and active, no macro is busy, the player is Ready
// and no onboarding shows. Only the player holding the machine-wide "plrDisplayChargerWarning" shows
// the warning; back on mains it lets the mutex go. Main thread.
void plrCheckChargerWarning();
// Tells a Ready guest whether native gamepad input is on (a gamepad connected and
// "lkv.enable_native_gamepad" not 0). Any thread.
void plrSyncNativeGamepadMode();
// Mutes or unmutes the guest through the backend's toggle when the state differs. Main thread.
void plrSetMute(bool mute);
// Eco mode on (the backend's eco frame rate) or off (the instance's "max_fps"), only when Ready.
void plrToggleEcoMode(bool enable);
// The render window's cursor for a style ("blank", "default", "moba", "moba_right", any other: the
// custom mouse cursor), from the client assets folder; set on the main thread. Any thread; 0.
int plrSetMouseCursor(const std::string& style);
// UI event 0 Back, 1 Home, 2 Recent apps, 3 volume up, 4 volume down, 5 shake; others do nothing.
// Any thread (the volume events read the side bar on the main thread).
void plrInjectUiEvent(uint32_t code);
// The guest's media volume, rescaled from a 0..maxVolume scale to the guest's own maximum. Any thread.
void plrSetGuestVolume(bool muted, uint32_t volume, uint32_t maxVolume);
// Opens (or closes) the side bar's volume popup unless in full screen. Any thread.
void plrOpenVolumePopup();
// Selects the host's playback (true) or capture device by id, and the host camera by name. Any thread.
void plrSetAudioDeviceId(int id, bool playback);
void plrSetCameraName(const QString& name);

// ---- Keyboard shortcuts ----
// plrShortcutInit (above) builds the list at start-up.
// Rebuilds the list and the boss key from the configuration (the macro shortcuts only with
// "lkv.feature.macros") and grabs the boss key as the global key. Main thread.
void plrShortcutListReinit();

// ---- Settings page actions ----
// Stores the settings window found under the main window (a QWindow named "settingsWindow") unless one
// is stored already; logs E when there is none. Main thread.
void plrSetSettingsWindowObject();
// Asks the cloud for the device profiles; 200 ms (on the xtime clock) after the answer the "deviceProfile"
// page gets "fSetDeviceProfile" with the body, or "fDeviceProfileReceiveFailed" when the request failed
// or the body's "success" is not true. Nothing happens when the page is not open by then.
void plrRequestDeviceProfiles();
// Asks the cloud for a newer build; the "aboutSettings" page gets "fCheckForUpdateCallback".
void plrCheckForUpdate();
// True when "lkv.shared_folders" lists "Documents" or "Pictures" (exact case).
bool plrCanAccessWindowsFolder();
// Writes "lkv.shared_folders" with or without the two user folders (pending, not committed).
void plrSetAccessWindowsFolder(bool enable);
// The sign-in popup preference: its client statistics, then the guest call.
void plrToggleSignInOnGameLaunchPopup(bool enable);
// The display page's statistics after the interface scale changed from oldUiScaleFactor.
void plrSendInterfaceScalingStat(const QString& oldUiScaleFactor);
// The audio page: the configured devices selected in the three lists, and the user's picks applied.
void plrSetDeviceModelIndices();
void plrSelectSpeakerDevice(int row);
void plrSelectMicrophoneDevice(int row);
void plrSelectCameraDevice(int row);
QString plrGetCameraDeviceName(int row);
// The gamepad page: detection on or off, and the native mode (2: as the app wants).
void plrToggleGamepadDetection(bool enable);
void plrApplyNativeGamepadMode(int mode);
// Drops every pending change, restores the named keys to their defaults, commits them and rebuilds
// the shortcut list.
void plrRevertDefaultShortcuts(const std::vector<std::string>& keys);
// A stored combination ("ctrl + shift + a") as the user reads it ("Ctrl + Shift + A"); empty pieces
// are dropped, an unknown name shows as the undefined key.
QString plrDisplayComboFromNameCombo(const QString& nameCombo);

// ---- User data and disk optimisation ----
// MiB the disk format check needs: the largest image's data disks, plus a fifth of it per image.
int plrComputeOptimizationSpaceRequired();
// True when the data folder's volume has more than sizeRequiredMiB free for this user.
bool plrIsOptimizationSpaceAvailable(int sizeRequiredMiB);
// Starts the disk format check for the instance (a failed start is logged).
void plrLaunchDiskOptimization(const std::string& instance);
// Deletes the hint marker "diskOptimization_onboarding" when there is one (an error is logged).
void plrRemoveDiskOptimizationMarker();
// The mount point of the data folder's volume between U+202D and U+202C.
QString plrGetDataDrive();
// Starts the backup and restore program with "-" + param.
void plrLaunchDataManager(const std::string& param);

// ---- Apps, launcher product and statistics ----
// Starts the launcher product, or opens its web page when it is not installed; click statistics.
void plrLaunchLarkvaleX(const std::string& param);
bool plrIsClipForgeButtonVisible();
// Opens the package's app survey.
void plrOpenAppSurvey(const std::string& package);
// Appends the package to "lkv.feedback_popup_ignored_apps" and commits that key.
void plrAddToFeedbackPopupIgnoredList(const std::string& package);
// Asks the cloud for the home layout; a quest item shows the top bar's quest icon.
void plrCheckQuestAvailability();
void plrOnQuestIconClick(const std::string& source, const std::string& extras);
// At most one charger warning in 24 hours (wall-clock milliseconds in the configuration).
bool plrIsChargerWarningRequired();
void plrOnNotificationBarButtonClicked(const std::string& notificationJson);
void plrSendNotificationBarStats(const std::string& event, const std::string& notificationJson);
