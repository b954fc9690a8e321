// The core service thread: the one thread that owns the virtual machine. It chooses the back end,
// opens the instance's machine, lets every device module attach its device, finds the adb port,
// starts the machine under the state mutex and waits in the machine's event loop. It reaches the main
// thread only by posting functors, by the one-shot question hand-shake (low memory, disk full) and
// by the end request; failures of the VM manager are caught at its entry and become dialogs.
#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpSocket>
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "aud/aud.h"
#include "cam/cam.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "gr/gr.h"
#include "hcall/hcall.h"
#include "hst/hst.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "ser/ser.h"
#include "utl/utl.h"
#include "vmmgr/hyperv/vmmgr_hyperv.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "vmmgr/vmmgr.h"
#include "vmsg/vmsg.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr int kAdbPortTries = 10;

// The question hand-shake. The promise in PlrContext::coreUiDialogPromise is set at most once: every
// answer goes through plrAnswerCoreQuestionOf, which records under this mutex that it was answered.
struct PlrCoreHandshake {
  std::mutex mutex;
  bool answered = false;
  bool futureTaken = false;  // a question waits on (or waited on) this promise
  uint64_t question = 0;     // counts the hand-shakes, so a dialog answers only its own
};

PlrCoreHandshake& handshake() {
  static PlrCoreHandshake* h = new PlrCoreHandshake;  // never freed: detached threads may answer at exit
  return *h;
}

// Needs handshake().mutex held.
std::promise<int>& plrCurrentPromise() {
  PlrContext* ctx = plrCtx();
  if (!ctx->coreUiDialogPromise) ctx->coreUiDialogPromise = std::make_unique<std::promise<int>>();
  return *ctx->coreUiDialogPromise;
}

// Needs handshake().mutex held.
void plrRenewHandshake() {
  plrCtx()->coreUiDialogPromise = std::make_unique<std::promise<int>>();
  handshake().answered = false;
  handshake().futureTaken = false;
  ++handshake().question;
}

QString tr(const char* text) { return QCoreApplication::translate("PlrCore", text); }


// The machine's resume, for the "Okay" of a question.
void plrResumeMachine() {
  std::lock_guard<std::mutex> lock(plrMachineMutex());
  if (plrCtx()->machine) plrCtx()->machine->resume();
}

uint64_t plrCurrentQuestion() {
  std::lock_guard<std::mutex> lock(handshake().mutex);
  return handshake().question;
}

// Once the event loop has returned nobody can click any more: an open question gets -1, so the
// tear-down's join of the core service thread cannot hang. Main thread.
void plrAnswerOpenQuestionAtQuit() {
  static bool connected = false;
  QCoreApplication* app = QCoreApplication::instance();
  if (connected || !app) return;
  connected = true;
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
    uint64_t question = 0;
    if (plrCoreQuestionOpen(&question)) {
      XLOG_I("Answering the open question with -1: the player quits");
      plrAnswerCoreQuestionOf(question, -1);
    }
  });
}

// The dialog of an event-loop report, for the current question.
int plrAskEventLoopQuestion(int code) {
  return plrAskCoreQuestion([code](uint64_t) {
    PlrContext* ctx = plrCtx();
    if (ctx->coreUiDialogWindow) {
      QObject* old = ctx->coreUiDialogWindow;
      ctx->coreUiDialogWindow = nullptr;
      QMetaObject::invokeMethod(old, "close");
      old->deleteLater();
    }
    PlrDialogParams params = plrCoreQuestionDialog(code);
    if (params.dialogType >= 0) plrShowDialog(params);
  });
}

void plrAttachDevices(VmmgrMachine* machine) {
  vmsgSetMachine(machine);
  XLOG_I("Initializing ser...");
  serLibInit(machine);
  XLOG_I("Initializing inp...");
  inpInit();
  XLOG_I("Initializing cam...");
  // A portrait guest gets its camera frames cut and turned to its orientation.
  camSetOrientationFn(plrGetOrientation);
  camLibInit(machine, plrShowMultipleCameraAttachedInfo);
  XLOG_I("Initializing audio...");
  audLibInit(machine);
  XLOG_I("Initializing hst...");
  if (int rc = hstLibInit(machine); rc != 0) XLOG_E("hstLibInit failed: err %d", rc);
  XLOG_I("Initializing hcall...");
  plrHcallRegisterHandlers();  // the guest calls reach the player through the table it hands over
  hcallInit();
  XLOG_I("Initializing gcall...");
  if (int rc = gcallInit(); rc != 0) XLOG_E("gcallInit failed: err %d", rc);
  XLOG_I("Initializing registered vmsg services...");
  vmsgInitRegisteredServices();
}

// What the thread holds on its way; destroyed on every way out.
struct PlrCoreLocals {
  std::unique_ptr<VmmgrHypervisor> hypervisor;
  std::unique_ptr<VmmgrMachine> machine;  // until it has started
};

// The machine has stopped: no sender of this process waits any longer for a guest that is gone, on
// the message device or for a guest call.
void sendersStopWaiting() {
  vmsgOnMachineStopped();
  gcallOnMachineStopped();
}

// Steps up to the end of the event loop. Returns on every normal end; failures throw.
void plrCoreRun(PlrCoreLocals& l) {
  PlrContext* ctx = plrCtx();
  XLOG_I("Initializing hypervisor...");
  plrRegisterVmBackends();
  VmmgrHypervisor::init();
  l.hypervisor = VmmgrHypervisor::select();
  const std::string name = l.hypervisor->name();
  confSetString("lkv.status.hypervisor", name);
  XLOGF_I("Selected hypervisor {}", name);
  const std::vector<std::string>& supported = UtlAndroidImageTraits::get(ctx->instanceName).supportedHypervisors;
  if (std::find(supported.begin(), supported.end(), name) == supported.end()) XPL_THROW(VmmgrHypervisorMismatch());

  std::error_code ec;
  if (name == "hyperv" && std::filesystem::exists(utlDataDir() / "Engine" / ctx->instanceName / "Data.vdi", ec)) {
    if (plrConvertDataDisk() != 0) {
      XLOG_I("The data disk was not converted: not starting");
      return;
    }
  }

  XLOG_I("Trying to find instance...");
  l.machine = l.hypervisor->openMachine(ctx->instanceName);
  plrAttachDevices(l.machine.get());

  XLOG_I("Scanning for available host adb port...");
  const int start = confGetInstanceI32("adb_port");
  const int port = plrGetAvailablePort(start, start + kAdbPortTries, confGetBool("lkv.enable_adb_remote_access"));
  confSetInstanceI32("status.adb_port", port);
  // Written beside the machine's start: the guest reads the values from memory, and the write to disk
  // need not hold the start back (the future waits for the write when this function returns). Only what
  // this thread set: a settings page may hold edits the user has not saved.
  std::future<int> stored = std::async(std::launch::async, confCommitKeys,
                                       std::vector<std::string>{"lkv.status.hypervisor", confGetInstanceKey("status.adb_port")});

  VmmgrMachine* machine = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    if (ctx->state == PLR_STATE_STOPPING) {
      XLOG_I("Not starting VM because we are shutting down");
      return;
    }
    XLOG_I("Player state: starting kernel");
    plrNoteMachineEnded(false);
    l.machine->start();
    machine = l.machine.get();
    {
      std::lock_guard<std::mutex> machineLock(plrMachineMutex());
      delete ctx->machine;
      ctx->machine = l.machine.release();
    }
    plrSetState(PLR_STATE_STARTING_KERNEL);
  }
  plrPostToMain([] {
    GrApi* api = grGetApi();
    cldSendClientBootStats("vm_started", api && api->getGlMode ? api->getGlMode() : 0,
                           grGetRendererType(confGetInstanceString("graphics_renderer")));
  });

  // Only this thread deletes the context's machine (in the exit step), so `machine` stays valid here.
  for (;;) {
    ctx->vmEventLoopStopped = false;
    const int ret = machine->waitForFinish();
    if (ret == 0) {
      plrNoteMachineEnded(true);
      break;
    }
    XLOGF_W("vmmgrEventLoop exited with error: {}", ret);
    ctx->vmEventLoopStopped = true;
    if (plrAskEventLoopQuestion(ret) == -1) {
      {
        std::lock_guard<std::mutex> lock(plrMachineMutex());
        machine->stop();
        plrNoteMachineEnded(true);
      }
      sendersStopWaiting();
      VmmgrHypervisor::deinit();
      return;
    }
  }

  sendersStopWaiting();
  const PlrState state = plrGetState();
  if (state == PLR_STATE_STOPPING) {
    XLOG_I("VM is powered off");
    return;
  }
  XLOG_E("FATAL: Unexpected shutdown. PlrState: %d", static_cast<int>(state));
  plrCoreFail("Unexpected shutdown");
}

// Releases a machine the devices were attached to. The device modules keep its address and their
// threads (audio commands, guest-call replies, camera frames) may still raise an interrupt after the
// power-off, so the object is kept for the rest of the process instead of being destroyed under them.
void plrReleaseMachine(std::unique_ptr<VmmgrMachine> machine) {
  if (!machine) return;
  static auto* released = new std::vector<std::unique_ptr<VmmgrMachine>>;  // never freed
  static std::mutex releasedMutex;
  std::lock_guard<std::mutex> lock(releasedMutex);
  released->push_back(std::move(machine));
}

// Runs exactly once on every way out of the thread.
void plrCoreExitStep() {
  PlrContext* ctx = plrCtx();
  XLOG_I("Exiting: plrCoreSvcThreadEntry");
  std::unique_ptr<VmmgrMachine> machine;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    std::lock_guard<std::mutex> machineLock(plrMachineMutex());
    machine.reset(ctx->machine);
    ctx->machine = nullptr;
  }
  plrReleaseMachine(std::move(machine));
  if (ctx->coreSvcErr == 0) {
    plrPostToMain([] {
      plrSetState(PLR_STATE_STOPPING);
      QCoreApplication::quit();
    });
  }
}

}  // namespace

std::mutex& plrMachineMutex() {
  static std::mutex* m = new std::mutex;  // never freed: the watchdog may still run at exit
  return *m;
}

void plrRegisterVmBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    vmmgrHypervRegister();
    // The manager initialises every registered back end; the engine's initialisation needs an
    // installed engine, so it is registered only on a computer that runs on the engine.
    if (vmmgrChooseBackend() == VmmgrBackend::Vbox) vmmgrVboxRegister();
  });
}

int plrGetAvailablePort(const int& startPort, const int& endPort, bool anyAddress) {
  QTcpSocket socket;
  const QHostAddress address(anyAddress ? QHostAddress::Any : QHostAddress::LocalHost);
  for (int p = startPort; p < endPort; ++p) {
    if (p <= 0 || p > 65535) continue;
    if (socket.bind(address, static_cast<quint16>(p))) {
      XLOG_I("Available host port %d", p);
      socket.close();
      return p;
    }
  }
  XLOG_W("Host port not available in range %d-%d", startPort, endPort);
  // A busy start port would hand adb a port another program listens on: report none instead.
  return 0;
}

bool plrAnswerCoreQuestionOf(uint64_t question, int answer) {
  std::lock_guard<std::mutex> lock(handshake().mutex);
  if (handshake().answered || handshake().question != question) {
    XLOG_W("%s: the question was already answered; answer %d dropped", "plrAnswerCoreQuestion", answer);
    return false;
  }
  plrCurrentPromise().set_value(answer);
  handshake().answered = true;
  return true;
}

bool plrAnswerCoreQuestion(int answer) { return plrAnswerCoreQuestionOf(plrCurrentQuestion(), answer); }

bool plrCoreQuestionOpen(uint64_t* question) {
  std::lock_guard<std::mutex> lock(handshake().mutex);
  if (question) *question = handshake().question;
  return handshake().futureTaken && !handshake().answered;
}

void plrResetCoreQuestionForTest() {
  std::lock_guard<std::mutex> lock(handshake().mutex);
  plrRenewHandshake();
}

int plrAskCoreQuestion(std::function<void(uint64_t question)> show) {
  std::future<int> answer;
  uint64_t question = 0;
  {
    std::lock_guard<std::mutex> lock(handshake().mutex);
    // A promise whose future an earlier question took was left behind by a thread that ended after -1.
    if (handshake().futureTaken) plrRenewHandshake();
    answer = plrCurrentPromise().get_future();
    handshake().futureTaken = true;
    question = handshake().question;
  }
  plrPostToMain([show = std::move(show), question] {
    plrAnswerOpenQuestionAtQuit();
    show(question);
  });
  // Nothing of the player is locked while the user thinks: the stop sequence and the dialogs' actions
  // take stateMutex and the machine mutex.
  const int value = answer.get();
  if (value != -1) {
    std::lock_guard<std::mutex> lock(handshake().mutex);
    plrRenewHandshake();  // the next question gets a fresh hand-shake
  }
  return value;
}

PlrDialogParams plrCoreQuestionDialog(int code) {
  PlrContext* ctx = plrCtx();
  PlrDialogParams p;
  if (code != XERR_NOSPC && code != XERR_NOMEM) {
    p.dialogType = -1;
    return p;
  }
  const QString product = plrGetProductName();
  const bool ready = plrGetState() == PLR_STATE_READY;
  // The buttons answer the question the dialog was made for, never a later one.
  const uint64_t question = plrCurrentQuestion();
  auto powerOff = [question] { plrAnswerCoreQuestionOf(question, -1); };
  auto runOn = [question] {
    plrResumeMachine();
    plrAnswerCoreQuestionOf(question, 0);
  };
  p.dialogType = 3;
  p.imageSource = QStringLiteral("ErrorBanner");
  p.secondaryColor = QStringLiteral("secondary");
  p.onCloseClicked = powerOff;
  p.hyperlinkText = tr("Learn more");
  p.createdWindow = &ctx->coreUiDialogWindow;
  p.onClosed = [] { plrCtx()->coreUiDialogWindow = nullptr; };
  if (code == XERR_NOSPC) {
    p.title = ready ? tr("Low disk space") : tr("Cannot start %1").arg(product);
    p.description = tr("Your PC is out of disk space. Please free up some space to continue using %1.").arg(product);
    p.primaryText = tr("Exit %1").arg(product);
    p.onPrimary = powerOff;
    p.secondaryText = tr("Okay");
    p.onSecondary = runOn;
    p.onHyperlink = [] { plrOpenHelpArticle("low_disk_space"); };
  } else {
    p.title = ready ? tr("Low memory") : tr("Cannot start %1").arg(product);
    p.description = tr(" Your PC is low on RAM. Please close a few applications to continue using %1.").arg(product);
    p.primaryText = tr("Okay");
    p.onPrimary = runOn;
    p.onHyperlink = [] { plrOpenHelpArticle("low_ram"); };
  }
  return p;
}

void plrCoreSvcThreadEntry() {
  xthrSetName("plr-core");
  PlrCoreLocals locals;
  try {
    try {
      plrCoreRun(locals);
    } catch (const VmmgrException& e) {
      const std::string name = e.what();
      if (!plrHasFailureDialog(name)) throw;
      plrCoreFail(name);
    }
  } catch (const std::exception& e) {
    XLOGF_E("Got exception: {}", e.what());
    plrCoreFail("Generic Exception");
  }
  plrCoreExitStep();
  plrReleaseMachine(std::move(locals.machine));
  locals.hypervisor.reset();
}

int64_t plrStartSession() {
  const int64_t stored = confGetInstanceI64("status.session_id");
  const int64_t session = stored >= 0 && stored < INT64_MAX ? stored + 1 : 1;
  if (session == 1 && stored != 0) XLOGF_W("{}: status.session_id held {}: counted again from 1", __func__, stored);
  confSetInstanceI64("status.session_id", session);
  return session;
}
