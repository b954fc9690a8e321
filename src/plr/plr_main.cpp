// main of the player process: everything from the first call to the exit code. Each start-up step is
// one function; a step either lets the start-up go on, skips the rest of it and runs the event loop
// (a failure dialog is showing), or ends the process at once.
#include <QApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTranslator>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "appc/appc.h"
#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "csm/csm.h"
#include "gfilter/gfilter.h"
#include "gr/gr.h"
#include "imap/imap.h"
#include "imgd/imgd.h"
#include "ipc/ipc.h"
#include "mns/mns.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/guest/plr_handlers.h"
#include "plr/plr.h"
#include "plr/windows/plr_windows.h"
#include "tmap/tmap.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "vmmgr/hyperv/vmmgr_hyperv.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "vmmgr/vmmgr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr int kExitHandedOver = 114;
constexpr int kExitConfiguration = 1000;
constexpr int kExitCloud = 1001;
// How long the end waits for launcher notices still queued (the stop's state report among them).
constexpr int kLauncherNoticeFlushMs = 500;

enum class Next { Go, Loop, Exit };

struct PlrMain {
  int argc = 0;
  char** argv = nullptr;
  int exitCode = 0;
  int confErr = 0;
  std::unique_ptr<QApplication> app;
  std::thread coreThread;
  IpcServerThread* ipcServer = nullptr;
  // The instance's lifetime and status mutexes, held by the owner for its whole life.
  XmutexNamed lifetimeMutex;
  bool lifetimeHeld = false;
  XmutexNamed statusMutex;
  bool statusHeld = false;
};

QString tr(const char* text) { return QCoreApplication::translate("PlrMain", text); }

// A dialog of the start-up. The UI framework starts with the interface, after the machine's start; a
// start that ends before that starts it for its dialog.
void plrShowStartupDialog(const PlrDialogParams& p) {
  uiInit();
  plrShowDialog(p);
}

// A single-button failure dialog of the start-up. quits: closing it ends the event loop; otherwise
// closing it stops the player (the loop then ends with the core service thread).
void plrShowStartupDialog(int type, const QString& title, const QString& text, const QString& button, bool quits) {
  PlrDialogParams p;
  p.dialogType = type;
  p.title = title.arg(plrGetProductName());
  p.description = text;
  p.primaryText = button;
  p.secondaryColor = QStringLiteral("secondary");
  p.quitAfterClose = quits;
  if (!quits) p.onClosed = [] { plrStopPlayer(false, "start_error_closed", false); };
  plrShowStartupDialog(p);
}

void plrShowModuleFailure(int code, bool quits) {
  plrShowStartupDialog(0, tr("Cannot start %1"),
                       tr("An unexpected error has occurred (Error code: %1).").arg(code), tr("Okay"), quits);
}

// Steps 1 to 4: base layer, log label, crash-report module, the logged command line.
int plrStartBaseLayer(PlrMain& m) {
  // The log lies in the data folder: without the registry's folders the start ends with the error
  // (its line reaches standard error), not with the folder functions' stop.
  if (int rc = utlCheckDirs(); rc != 0) return rc;
  if (int rc = xplInit(nullptr, utlGetPlayerLogPath(), true); rc != 0) return rc;
  xlogSetProcessName("[" + plrStateToString(PLR_STATE_INITIALIZING) + "]");
  if (utlRegisterWerHandler() != 0) XLOG_I("Failed to register custom crash handler");
  const std::vector<std::string> args(m.argv + 1, m.argv + m.argc);
  XLOGF_I("{}: #################### Player state : launched with args: '{}' by Parent PID {}", "main",
          plrMaskedArgsText(args), utlGetParentProcessId());
  return 0;
}

// Steps 5 to 7: options, configuration, the application object.
void plrCreateApplication(PlrMain& m) {
  plrAddCmdLineOptions(plrCtx()->cmdLineParser);
  XLOG_I("Initializing configuration ...");
  m.confErr = confInit(utlGetDataDir() + "larkvale.conf", false, false);

  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  // The web engine draws with the window's GL contexts: sharing must be on before the application
  // object exists. This attribute is the web engine's whole initialisation (the application then makes
  // the global share context the engine would make), so the program does not link the engine: its
  // libraries, the largest of the process, load with the first web view (the banners' probe after the
  // main window's first frame) instead of before main, where every later symbol look-up paid for them.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // No value in the file may keep the player from starting: one that no settings page offers is read
  // as a safe default (logged), the file keeps it.
  if (m.confErr == 0) confCheckStartupSettings();
  if (m.confErr == 0) qputenv("QT_SCALE_FACTOR", QByteArray::fromStdString(confGetString("lkv.ui_scale_factor")));
  uiSetDrawingDefaults();
  m.app = std::make_unique<QApplication>(m.argc, m.argv);
  QCoreApplication::setApplicationName(QStringLiteral("KV-Player"));
  QCoreApplication::setApplicationVersion(QStringLiteral(LKV_VERSION));
  QGuiApplication::setQuitOnLastWindowClosed(false);
}

// Step 8: which argument list to read. Loop for a desktop-notification activation.
Next plrReadCommandLine(PlrMain& m) {
  QCommandLineParser& parser = plrCtx()->cmdLineParser;
  const std::string first = m.argc >= 2 ? m.argv[1] : "";
  if (m.argc >= 2 && xstrStartsWithNoCase(first, "-notificationActivated")) {
    const std::vector<std::string> version = xstrSplit(utlGetWindowsVersion(), ".");
    if (version.empty() || version[0] != "0") {
      static Xlib* apn = new Xlib("KV-Apn.dll");
      if (auto reg = reinterpret_cast<int (*)(bool)>(apn->resolve("apnRegisterComObjects"))) reg(true);
    }
    return Next::Loop;
  }
  if (m.argc >= 2 && xstrStartsWithNoCase(first, "larkvalegp:")) {
    const QStringList args = plrInstallLinkToArgs(QByteArray(m.argv[1]));
    if (args.isEmpty()) return Next::Go;
    parser.process(args);
    XLOGF_I("Install link: instance {}, package '{}'", args[2].toStdString(), args[6].toStdString());
  } else {
    parser.process(*m.app);  // an unknown option or a missing value ends the process with 1 here
  }
  plrMarkCmdLineParsed();
  return Next::Go;
}

// Steps 9 and 10: the flags, a failed configuration. The UI framework (its QML engine) starts with the
// interface (plrStartUi): nothing before the interface needs it but a start-up dialog, which starts it
// itself, and the machine's start no longer waits for it.
Next plrApplyFlags(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  ctx->instanceName = plrOption("instance");
  ctx->warmup = plrFlag("warmup");
  ctx->hidden = plrFlag("hidden");
  ctx->homeOnboardingAllowed = !plrFlag("restarted");
  if (m.confErr != 0) {
    XLOG_E("FATAL: configuration init failed: err %d", m.confErr);
    m.exitCode = kExitConfiguration;
    plrShowStartupDialog(0, tr("Cannot start %1"), tr("Failed to read configuration file."), tr("Okay"), true);
    return Next::Loop;
  }
  return Next::Go;
}

// Steps 11 to 13: data-disk probe, translations, the tools that must finish first.
Next plrCheckTools() {
  PlrContext* ctx = plrCtx();
  ctx->allDataDisksVhdx = plrHasVhdxDataDisks();
  if (ctx->allDataDisksVhdx) {
    std::error_code ec;
    std::filesystem::remove(utlDataDir() / "Engine" / "diskOptimization_onboarding", ec);
  }
  ctx->translator = new QTranslator(QCoreApplication::instance());
  plrLoadTranslations(confGetString("lkv.locale"));
  if (!plrFlag("launchedFromDct") && plrIsDiskCompactionRunning()) {
    XLOG_E("Disk compaction already running....");
    plrShowStartupDialog(0, tr("%1 could not be started"),
                         tr("Please wait for the disk clean up process to complete before launching %1.")
                             .arg(plrGetProductName()),
                         tr("Okay"), true);
    return Next::Loop;
  }
  if (utlIsDiskOptimizationRunning()) {
    XLOG_E("Disk Optimization already running....");
    plrShowStartupDialog(1, tr("%1 cannot start"),
                         tr("Please wait for the Disk format check to complete before launching %1.")
                             .arg(plrGetProductName()),
                         tr("Okay"), true);
    return Next::Loop;
  }
  if (utlIsDataManagerRunning()) {
    XLOG_E("Backup restore already running....");
    PlrDialogParams p;
    p.dialogType = 1;
    p.title = tr("Cannot launch %1").arg(plrGetProductName());
    p.description = tr("Please wait for the backup and restore process to complete before launching %1.")
                        .arg(plrGetProductName());
    p.primaryText = tr("Ok");
    p.secondaryColor = QStringLiteral("secondary");
    p.onClosed = [] { QCoreApplication::quit(); };
    plrShowStartupDialog(p);
    return Next::Loop;
  }
  return Next::Go;
}

// Step 14: the instance to run, the state, the system-information log.
void plrSelectInstance() {
  PlrContext* ctx = plrCtx();
  const std::set<std::string> names = confGetInstanceNames();
  if ((ctx->instanceName.empty() || !names.count(ctx->instanceName)) && !names.empty()) {
    XLOGF_I("Instance '{}' is not configured, running {}", ctx->instanceName, *names.begin());
    ctx->instanceName = *names.begin();
  }
  plrSetState(PLR_STATE_INITIALIZING);
  // The state has not changed, so plrSetState left the label alone: it gets the instance name here.
  xlogSetProcessName(fmt::format("{} [{}]", ctx->instanceName, PLR_STATE_INITIALIZING));
  std::thread(plrLogSystemInfo).detach();
}

// Step 16: take the instance, or hand the command to its running owner.
Next plrTakeInstance(PlrMain& m) {
  if (int rc = plrRunSingleInstanceProtocol(m.lifetimeMutex, m.statusMutex); rc != 0) {
    m.exitCode = rc;
    return Next::Exit;
  }
  m.lifetimeHeld = true;
  m.statusHeld = true;
  return Next::Go;
}

// Steps 19 to 22: cloud, logger levels, configuration instance, start-up requests.
Next plrStartCloudAndConfiguration(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  XLOG_I("Initializing cld ...");
  if (int rc = cldInit(ctx->instanceName, ctx->warmup); rc != 0) {
    XLOG_E("FATAL: cld init failed: err %d", rc);
    m.exitCode = kExitCloud;
    plrShowModuleFailure(kExitCloud, true);
    return Next::Loop;
  }
  confSetString("lkv.launcher_guid", utlGetLauncherGuid());
  xlogSetLevels(confGetString("lkv.log_levels"));
  try {
    ctx->memOptMask = utlParseBitmask(confGetString("lkv.mem_opt_mode"));
  } catch (const std::exception& e) {
    // A malformed setting only turns the memory options off; it must not end the start.
    XLOGF_E("lkv.mem_opt_mode '{}' not valid: {}", confGetString("lkv.mem_opt_mode"), e.what());
    ctx->memOptMask = 0;
  }
  XLOG_I("Setting configuration instance ...");
  if (int rc = confSetCurrentInstance(ctx->instanceName); rc != 0) {
    XLOG_E("FATAL: setting configuration instance failed: err %d", rc);
    m.exitCode = rc;
    plrShowModuleFailure(rc, true);
    return Next::Loop;
  }
  ctx->confInstanceSet = true;
  confCheckStartupSettings();
  const int64_t session = plrStartSession();
  XLOGF_I("VM Session id: {}", session);
  confCommit();
  cldGetConfUpdatesAsync(plrOnConfUpdates);
  cldGetCaCodeAsync(ctx->instanceName.substr(0, ctx->instanceName.find('_')), plrOnDefaultDeviceProfile);
  cldGetIpv4();
  cldGetIpv6();
  return Next::Go;
}

// Step 24: the user interface.
Next plrStartUi(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  const int fbWidth = confGetInstanceI32("fb_width");
  const int fbHeight = confGetInstanceI32("fb_height");
  uiInit();
  XLOG_I("Initializing ui ...");
  if (int rc = plrInitUi(fbWidth, fbHeight); rc != 0) {
    XLOG_E("FATAL: ui init failed: err %d", rc);
    m.exitCode = rc;
    plrShowModuleFailure(rc, false);
    return Next::Loop;
  }
  QMetaObject::invokeMethod(ctx->mainWindow, "fSetImageName",
                            Q_ARG(QVariant, QString::fromStdString(UtlAndroidImageTraits::get(ctx->instanceName).displayName)));
  return Next::Go;
}

// Steps 25 to 27: input mapping, graphics, colour filters.
Next plrStartInputAndGraphics(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  XLOG_I("Initializing input mapping ...");
  if (int rc = imapInit(); rc != 0) {
    XLOG_E("FATAL: imap init failed: err %d", rc);
    m.exitCode = rc;
    plrShowModuleFailure(rc, false);
    return Next::Loop;
  }
  XLOG_I("Initializing graphics ...");
  // The renderer keeps both tables' addresses for the life of the process.
  static ImgdCallbacks imgd{};
  static TmapGlHooks tmap{};
  imgdFillCallbacks(&imgd);
  tmapInit(&tmap);
  // The renderer paints into the render window only: while the main window stands in for it, Qt
  // draws that window itself and the renderer gets none.
  void* renderWindow = ctx->renderWindow && ctx->renderWindow != ctx->mainWindow
                           ? reinterpret_cast<void*>(ctx->renderWindowHandle)
                           : nullptr;
  if (int rc = grLibInit(renderWindow, 0, 0, ctx->fbWidth, ctx->fbHeight, ctx->instanceName, "plus", &imgd, &tmap);
      rc != 0) {
    XLOG_E("FATAL: graphics init failed: err %d", rc);
    m.exitCode = rc;
    plrShowStartupDialog(0, tr("Cannot start %1"), tr("Unable to initialize graphics."), tr("Okay"), false);
    return Next::Loop;
  }
  XLOG_I("Initializing gfilter ...");
  gfilterInit();
  return Next::Go;
}

// Steps 28 to 32: the player's IPC server, the launcher hand-off, the monitor, the launcher bridge.
Next plrStartChannels(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  XLOG_I("Initializing ipc ...");
  if (int rc = ipcServerInit(&m.ipcServer, utlGetObjectName("plr_" + ctx->instanceName), plrDecodeAll,
                               plrMaxReplyLen()); rc != 0) {
    XLOG_E("FATAL: Plr IPC init failed: err %d", rc);
    m.exitCode = rc;
    plrShowModuleFailure(rc, false);
    return Next::Loop;
  }
  plrPerformLvxLaunchIfRequired(false);
  XLOG_I("Initializing csm ...");
  if (int rc = csmInit(ctx->instanceName); rc != 0) {
    XLOG_E("FATAL: csmLib init failed: err %d", rc);
    m.exitCode = rc;
    plrShowModuleFailure(rc, false);
    return Next::Loop;
  }
  XLOG_I("Initializing launcher bridge ipc ...");
  auto* bridge = new IpcClient();
  if (int rc = ipcClientInit(bridge, utlGetObjectName(kBridgeServerBase)); rc != 0) {
    XLOG_E("FATAL: Plr bridge IPC client init failed: err %d", rc);
    m.exitCode = rc;
    plrShowModuleFailure(rc, false);
    return Next::Loop;
  }
  // The first state report; what the guest reported before the bridge (an app installed) follows it.
  plrSetLauncherBridge(bridge);
  plrCreateSharedMemory("LkvShm_" LKV_VERSION "_" LKV_EDITION);
  return Next::Go;
}

// Steps 33 to 36: macros, shortcuts, device lists, the end of the start-up.
void plrFinishStartup() {
  PlrContext* ctx = plrCtx();
  XLOG_I("Initializing mns ...");
  mnsInit(ctx->instanceName, ctx->mainWindow);
  if (!ctx->warmup) {
    const std::string displayName = confGetInstanceString("display_name");
    mnsLogMacroEvent(xtimeUtcUs(), displayName, displayName, 0, true);
  }
  XLOG_I("Initializing shortcuts ...");
  plrShortcutInit();
  XLOG_I("Initializing audio models...");
  plrInitDevicesViewModels();
  plrCreateFlePopupFromCmdLine();
  XLOG_I("Initialization complete");
  if (utlRegisterWerHandler() != 0) XLOG_I("Failed to register custom crash handler");
  GrApi* api = grGetApi();
  cldSendClientBootStats("init", api->getGlMode ? api->getGlMode() : 0,
                         grGetRendererType(confGetInstanceString("graphics_renderer")));
}

// Steps 14 to 36 after the application exists: Next::Loop when a dialog took over.
Next plrStartModules(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  if (Next n = plrCheckTools(); n != Next::Go) return n;
  // The web engine's and the machine engine's variables are set before the system-information thread
  // starts: that thread reads the environment (the system root, the registry) and a setenv beside a
  // getenv can free the very array being read. Nothing reads them before the first web view or the
  // machine's start.
  plrSetWebEngineEnvironment();
  vmmgrVboxSetAppHome();
  // The core thread's first step loads the compute-service libraries; loading them here, beside the
  // steps before that thread, takes that time off the machine's start (after the variables above: the
  // libraries' own start-up may read the environment).
  std::thread(vmmgrHypervPreloadApi).detach();
  uiReadFontConfigurationAhead();
  plrSelectInstance();
  if (!ctx->warmup && utlIsInstallerRunning()) {
    XLOG_E("An installer or uninstaller process is running. Exiting.");
    m.exitCode = kExitHandedOver;
    return Next::Exit;
  }
  if (Next n = plrTakeInstance(m); n != Next::Go) return n;
  QGuiApplication::setDesktopFileName(QString::fromStdString(utlGetProductOemName()));
  XLOG_I("Player initializing");
  if (Next n = plrStartCloudAndConfiguration(m); n != Next::Go) return n;
  // The machine the core thread starts hands its guest's first calls to worker threads at once, and
  // those reach the input-mapping runtime's outside services: they are in place before that thread
  // exists (each one only posts to the main thread or reads the cursor when called).
  plrInstallImapServices();
  // The installed-apps cache before the machine: the guest can reach its first displayed activity, and
  // the command line's app launch there look the app up, before the interface is made.
  appcInit(ctx->instanceName);
  m.coreThread = std::thread(plrCoreSvcThreadEntry);
  if (Next n = plrStartUi(m); n != Next::Go) return n;
  // The window is shown, but its render thread draws the first frame only once the event loop runs:
  // the steps after the window (none of which that frame needs, and none of which the window's steps
  // need) follow the first frame, in their order. A hidden player runs them at once from the loop.
  plrRunAfterFirstFrame([&m] {
    if (plrStartInputAndGraphics(m) != Next::Go || plrStartChannels(m) != Next::Go) return;
    plrFinishStartup();
  });
  return Next::Go;
}

// Ends the process with `code` without running static destructors or destroying the application.
// Threads the process does not join are still running here: detached helpers (system information,
// the macro activity entry of the stop, the power-off watchdog), the IPC client thread, the state
// monitor and the device threads of the machine libraries. Destructors of objects with static
// storage duration (the clock seam, cached paths, Qt's globals) and the application's event
// dispatcher would be torn down under them, which ends in reads of freed memory or a call of a pure
// virtual function after the last log line. Everything the process must leave behind has been
// written or released by now; the kernel drops the remaining locks with the process.
[[noreturn]] void plrExitProcess(int code) {
  // Only the standard streams: a thread blocked in a read (the guest's serial console of a machine
  // that never started) holds its stream's lock, and flushing every stream would wait for it forever.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Step 38: after the event loop.
int plrTearDown(PlrMain& m) {
  PlrContext* ctx = plrCtx();
  XLOGF_I("{} exec loop exited", "main");
  VmmgrHypervisor::deinit();
  if (ctx->mainWindow) plrHideMainWindow(true);
  if (m.ipcServer) ipcServerFini(m.ipcServer);
  m.ipcServer = nullptr;
  plrFiniGuestRequests();
  plrRemoveStagedApks(false);
  plrFiniScreenshotMoves();
  cldFini();
  if (m.coreThread.joinable()) m.coreThread.join();
  XLOG_I("Releasing global instance lock");
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    if (m.lifetimeHeld) m.lifetimeMutex.unlock();
    m.lifetimeHeld = false;
  }
  if (m.exitCode != 0 || ctx->coreSvcErr != 0) plrStartLogCollector();
  if (ctx->restartRequested) {
    XLOG_I("Player state : Restarting");
    xprocCreate(nullptr, {(utlInstallDir() / "KV-Player.exe").string(), "--instance", ctx->instanceName, "--restarted"});
  }
  plrWaitStopLogEntry(2000);
  // The stop's state report reaches a launcher that takes it; one that does not is not waited for.
  if (!plrFlushLauncherNotices(kLauncherNoticeFlushMs))
    XLOG_W("Launcher notices not delivered in %d ms: the launcher does not take them", kLauncherNoticeFlushMs);
  // The log's last line: threads still running (an outside library's among them) log nothing after it.
  xlogWriteLastLine(XLOG_I, kLogTag, __FILE__, __func__, __LINE__, "Player state : Exiting err: %d, coreSvcErr: %d",
                    m.exitCode, ctx->coreSvcErr.load());
  const int code = m.exitCode != 0 ? m.exitCode : ctx->coreSvcErr.load();
  // The application object stays: other threads may still post to the main thread, and destroying
  // it deletes the event dispatcher they wake (plrExitProcess).
  if (m.statusHeld) m.statusMutex.unlock();
  m.statusHeld = false;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Over a file-size limit a write fails with EFBIG and the save keeps the old file, as on a full
  // disk; the signal's default would end the player at its first larger write (the log's among them).
  std::signal(SIGXFSZ, SIG_IGN);
  PlrMain m;
  m.argc = argc;
  m.argv = argv;
  if (int rc = plrStartBaseLayer(m); rc != 0) plrExitProcess(rc);
  plrCreateApplication(m);
  if (plrReadCommandLine(m) == Next::Go && plrApplyFlags(m) == Next::Go) {
    if (plrStartModules(m) == Next::Exit) plrExitProcess(m.exitCode);
  }
  QApplication::exec();
  plrExitProcess(plrTearDown(m));
}
