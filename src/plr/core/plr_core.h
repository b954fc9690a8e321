// Inside the player's core: the core service thread's questions and failures, the data disk's
// conversion and repair, instance ownership and the interprocess folder, the launch semaphores' own
// steps and the handlers of the player's IPC requests. Not part of the module's interface.
#pragma once

#include <functional>

#include "plr/plr.h"

// ---- Command line ----
// Carries out the command of the command line here (false) or hands it to the running owner (true).
void plrPerformCommandLineAction(bool toRunningInstance);
bool plrBringToFront(IpcClient* client);
void launchCompatibleImage();

// ---- System information ----
void plrLogGpuInfo();
// Counts this start in the instance's "status.session_id" (set, not committed) and returns the new
// number. A stored number that cannot be counted on (negative, or at its type's end) starts the count
// again at 1 with a W line, rather than wrapping it.
int64_t plrStartSession();
// The OS version text of the system-information log for a Windows version string.
std::string plrOsVersionText(const std::string& windowsVersion, const std::string& prettyProductName);

// ---- Stop ----
// How long the watchdog gives a guest to power down after the stop's request before it forces the
// power-off: 2 s, or LKV_PLR_POWEROFF_WATCHDOG_MS (milliseconds, for tests), or the value set here (>= 0; -1
// goes back to the default). Measured on the xtime clock.
void plrSetPowerOffWatchdogMs(int64_t ms);
int64_t plrPowerOffWatchdogMs();
// Told by the core service thread when its machine starts (false) and when it has ended (true): the
// watchdog leaves an ended machine alone.
void plrNoteMachineEnded(bool ended);

// ---- Core service thread ----
// Guards PlrContext::machine against its release while another thread stops or resumes it (the
// watchdog, the stop sequence, a question's answer). Taken after stateMutex, never before it.
std::mutex& plrMachineMutex();
// Hands the VM manager its back ends (once per process); the core service thread calls it first.
void plrRegisterVmBackends();
// The first port in [startPort, endPort) a TCP socket can bind to (on any address or on the loopback
// one). When none is free, startPort only if it is free after all; otherwise 0 (no free port).
int plrGetAvailablePort(const int& startPort, const int& endPort, bool anyAddress);
// Answers the core service thread's current question (0 run on, -1 power off). The hand-shake is
// one-shot: true when this call set it, false when it was already answered (the late answer is
// dropped and logged).
bool plrAnswerCoreQuestion(int answer);
// The dialog of an event-loop report (12 low memory, 28 disk full); its buttons answer the question.
// Any other code gives a dialog without text (dialogType -1): nothing is shown for it.
PlrDialogParams plrCoreQuestionDialog(int code);
// The dialog of a core-service failure by its name (the exception class, "Generic Exception",
// "Unexpected shutdown").
PlrDialogParams plrCoreFailureDialog(const std::string& failure);
// Asks the main thread a question from the core service thread and waits for its answer: `show` runs
// on the main thread with the hand-shake's number, which the question's buttons answer through
// plrAnswerCoreQuestionOf. After an answer other than -1 the hand-shake is renewed. The waiting
// thread holds no lock of the player; the application's quit answers an open question with -1.
int plrAskCoreQuestion(std::function<void(uint64_t question)> show);
// Answers only while `question` is the current hand-shake and it is unanswered (a late answer is
// dropped and logged).
bool plrAnswerCoreQuestionOf(uint64_t question, int answer);
// True while the core service thread waits for an answer; *question receives the hand-shake's number.
bool plrCoreQuestionOpen(uint64_t* question);
// Test seam: the next question starts a fresh hand-shake (a test's new core service thread). Not for
// use by the program.
void plrResetCoreQuestionForTest();
// Records a failure of the core service thread (coreSvcErr -1, lastErrorText `failure`), sends its
// statistics and queues its dialog.
void plrCoreFail(const std::string& failure);
// True for the VM-manager failures with a dialog of their own (the others are a "Generic Exception").
bool plrHasFailureDialog(const std::string& failure);
// The product's help article, or the raw-mode article for this system, through PlrContext::uiBackend
// on the main thread (posted from other threads).
void plrOpenHelpArticle(const std::string& article);
void plrOpenRawModeHelp();
// Whether the processor has hardware virtualisation enabled in its firmware. HKEY_LOCAL_MACHINE
// "SOFTWARE\LkvPlatform" REG_DWORD "VirtualizationEnabled" (0 or 1) overrides the host's answer.
bool plrIsVirtualizationEnabled();

// ---- Data disks: conversion to VHDX and repair ----
// Core service thread, Hyper-V with an old "Data.vdi": asks the user and, after "Continue", waits for
// the conversion of every instance of the image. -1 when declined (or stopped), 0 when converted.
int plrConvertDataDisk();
// The conversion question of hand-shake `question`.
PlrDialogParams plrConvertDataDiskDialog(uint64_t question);
// Converts the data disk of every configured instance of `instance`'s image, in ascending name order;
// another instance whose player runs is skipped with a log line. Any thread.
void plrConvertImageDataDisks(const std::string& instance);
// "Repair now": hides the main window, shows the repair progress window and starts the repair worker.
// Main thread.
void plrStartDataDiskRepair();
// Runs the disk tool on the instance's data disk and makes the progress window (may be null) show its
// success or failure prompt. Worker thread.
void plrFixDataDiskCorruption(const std::string& instance, QQuickWindow* progressWindow);
// Runs "LkvrVMMgr.exe internalcommands repairhd -format <VHD|VDI|VHDX> <disk>" on the data disk that
// exists (Data.vhd, else Data.vdi, else Data.vhdx) and waits for it, however long it takes (a W line
// once it has run 30 s). The tool's exit code, or -1 when there is no disk or it could not be run.
int plrRunDataDiskRepairTool(const std::string& instance);

// ---- Package launch semaphores ----
// Takes a unit of the machine-wide semaphore "plr_" + package + "_launch" (utl_sem.h) without waiting;
// when other players hold every unit, stops the app in this player's guest. The semaphore's size is
// read (one unit when the game rules have not fixed it) and never written here.
void plrAcquirePackageSemaphore(const std::string& package);
// The package whose unit this player holds, or "" (the context's two fields, read under their guard).
std::string plrHeldPackageSemaphore();

// ---- Single-instance and tool locks ----
// The players' interprocess folder (shared-memory markers, package launch semaphores): the system
// root's shm/ folder, made when missing.
std::string plrGetInterprocessDir();
// True when a configured instance other than this one has a live owner (holds its lifetime mutex).
bool plrIsOtherInstanceRunning();
// Deletes every file whose name begins with "plr_" in the interprocess folder and its sub-folders.
void plrRemoveBoostInterprocessFiles();
// How long a process that found a live owner waits for the owner's IPC server to take its command.
inline constexpr int kPlrHandOverWaitMs = 10000;
// Hands this process's command line to the instance's running owner: 0, or XERR_CONNREFUSED when the
// owner's server did not answer within waitMs (nothing was handed over).
int plrHandOverCommand(int waitMs);

// ---- Player IPC requests ----
// Decodes one player request (2000..2028) and runs its handler on the server thread; false, logged,
// for a short packet, an opcode outside the set or arguments past the packet.
bool plrDecode(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength);
// Requests that call the guest run in order on a worker of their own. At the stop, the queued ones are
// dropped by their handlers and a call waiting for the guest gives up; nothing waits.
void plrStopGuestRequests();
// Lifts every key and button that mirrored input holds down, after the requests queued before (a sync
// source that ended, in any way, holds nothing here any more).
void plrReleaseMirroredInput();
// The same for what one peer (a process id) sent.
void plrReleaseMirroredInputOf(int peer);
// Mirrored input held by a peer that is gone (peerAlive false) or that sent nothing for the silence
// below is released (queued as above). A peer that only fell silent may be stalled, not hung: what it
// held is pressed again when it is heard from (its own release coming first lets it go for good). True
// while other mirrored input stays held. Run every watch
// interval while anything is held. A source sends a keep-alive (kPlrSyncKeepAliveEvent) every
// kPlrSyncKeepAliveUs while it holds anything, so the silence is a few of those missed: a source that
// stops answering is let go of within the silence and one watch interval (2 s).
inline constexpr int64_t kPlrMirrorSilenceUs = 1'500'000;
inline constexpr int64_t kPlrMirrorWatchUs = 500'000;
bool plrMirroredInputWatch(int64_t nowUs, const std::function<bool(int)>& peerAlive);
// Stops as above and waits for the worker to end (after the IPC server has ended): no request runs
// after it returns. A later request starts a new worker.
void plrFiniGuestRequests();
// The activity that launches the package: fixed for the store and the quest app, else the one the
// installed-apps cache records. False when the cache has none.
bool plrGetLaunchableActivity(const std::string& package, std::string& activity);
// The request handlers. Package names from a peer must match the package grammar; requests that go
// to the guest are dropped once the player is stopping. LaunchApp first waits for the guest's first
// displayed activity (or for the player to stop); at most kPlrPendingLaunchesMax wait, the oldest
// dropped for a newer one.
inline constexpr size_t kPlrPendingLaunchesMax = 16;
void plrRequestShutdownClbk(bool shutdownOnlyIfHidden);
uint64_t plrBringToFrontClbk();  // the main window's handle: the request's reply
void plrEnableEcoModeClbk(bool enable);
void plrMuteMediaClbk(bool mute);
void plrResizeWindowClbk(int x, int y, int width, int height);
void plrLaunchAppStoreClbk(const char* store, const char* package, const char* extraData);
void plrLaunchAppStoreSearchClbk(const char* store, const char* query);
void plrLaunchAppClbk(const char* package);
void plrLaunchUrlClbk(const char* url);
void plrUninstallAppClbk(const char* package);
void plrInstallApkClbk(const char* apkFilePath, bool initedFromBridge, const char* attemptId, const char* source);
void plrMnsSyncKeyEventClbk(int key, bool down);
void plrMnsSyncMouseEventClbk(int event, double x, double y, int delta);
void plrMnsSyncImeEventClbk(const char* msg);
void plrMnsSyncUiEventClbk(int event);
void plrMnsSyncStartClbk(const char* instance, const char* targets);
void plrMnsSyncStopClbk(const char* instance);
void plrOnConfChangedClbk();
void plrMnsOnAnyMacroChangedClbk();
void plrMnsSyncPauseResumeClbk();
void plrMnsSyncUiVolumeEventClbk(bool mute, int level, int maxLevel);
void plrMnsOnMacroLogsChangedClbk();
void plrLocaleChangedClbk(const char* locale);
void plrUpdateEffectClbk(const char* uid, const char* token);
void plrAffiliateTrackingForPackageClbk(const char* package, const char* source, const char* attemptId);
void plrRefreshXcsClbk();
void plrEffectGetShareDataClbk(const char* csid, const char* pkg);
void plrEnableClipForgeClbk(bool enable);
void plrOnboardingOnDataChangedClbk();
