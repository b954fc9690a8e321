// What the player does when the core service thread cannot start or keep the virtual machine: it
// records the failure (core-service error -1 and the failure's name), sends the failure's statistics
// and shows the failure's own dialog. The player stays up with the dialog; closing it ends the player
// (the data-disk dialog's "Repair now" hands over to the repair flow instead).
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <fstream>
#include <set>

#include "cld/cld.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "ui/ui_backend.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Looks the text up at the time of the call, under the context "PlrVmFailure"; without a
// translation Qt returns the source text. Placeholders such as %1 are still in the result, so
// callers apply arg() afterwards, to the translated text.
QString trVmFailure(const char* text) { return QCoreApplication::translate("PlrVmFailure", text); }

// The name the 64-bit virtualisation dialog gives the product.
const char kProductWithVersion[] = "Larkvale 5";

// Runs fn on the main thread: at once when called there, else queued.
void plrRunOnMainThread(std::function<void()> fn) {
  // Without an application object there is no main thread to post to: fn is dropped and the caller
  // is not told.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // A caller on the main thread has fn finished on return; a caller on another thread returns
  // before it has run. So fn must own what it uses and may not refer to the caller's locals.
  if (QThread::currentThread() == app->thread()) fn();
  else QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// May return null, after logging with `what` as the caller's name; each caller has to test the
// result before using it.
UiBackend* plrUiBackendFor(const char* what) {
  UiBackend* backend = plrCtx()->uiBackend;
  if (!backend) XLOG_E("%s: no user interface backend", what);
  return backend;
}

// All events of the hardware virtualization dialog go out under one popup name, so that showing
// it, its two buttons and its close button can be counted against each other.
void plrRawModePopupStats(const char* event) { cldSendPopupStats("raw_mode_error", event, "", "", ""); }

// "Grant And Restart": the Hyper-V utility adds the user to the group. Group membership is read at
// login, so the user has to log in again; the computer itself is never restarted from here.
void plrGrantHyperVAccess() {
  const std::string sid = utlGetCurrentUserSid();
  // Without an identifier there is nobody to add: the group stays as it is and only the log tells.
  if (sid.empty()) {
    XLOG_E("%s: the current user's identifier is not known", __func__);
    return;
  }
  if (int rc = utlAddUserToHyperVAdmins(sid); rc != 0) {
    XLOG_E("%s: adding %s to the Hyper-V administrators failed: err %d", __func__, sid.c_str(), rc);
    return;
  }
  XLOG_I("%s: adding %s to the Hyper-V administrators; the membership takes effect at the next login "
         "(log out and in again); the computer is not restarted",
         __func__, sid.c_str());
}

// The dialog of every failure without a dialog of its own.
PlrDialogParams plrReportProblemDialog() {
  // Sets quitAfterClose and secondaryColor itself because plrCoreFailureDialog assigns this result
  // over its own parameters, which discards the defaults it had set.
  PlrDialogParams p;
  p.dialogType = 0;
  p.description = trVmFailure("Cannot start %1. Please send a problem report.").arg(plrGetProductName());
  p.primaryText = trVmFailure("Okay");
  p.secondaryColor = QStringLiteral("secondary");
  p.quitAfterClose = true;
  return p;
}

}  // namespace

void plrOpenHelpArticle(const std::string& article) {
  // The article is captured by value: when the call is queued, the caller's string may be gone
  // before the lambda runs. The backend is looked up inside the lambda, so it is the one present
  // at that moment.
  plrRunOnMainThread([article] {
    if (UiBackend* backend = plrUiBackendFor("plrOpenHelpArticle"))
      backend->openHelpArticle(QString::fromStdString(article));
  });
}

void plrOpenRawModeHelp() {
  plrRunOnMainThread([] {
    if (UiBackend* backend = plrUiBackendFor("plrOpenRawModeHelp")) backend->openRawModeHelp();
  });
}

void plrStartLogCollector() {
  XLOG_I("Sending problem report as one of the core service failed");
  const std::string exe = (utlInstallDir() / "KV-LogCollector.exe").string();
  // A failed launch is only logged; the caller gets no result, and the dialog that offered the
  // report cannot show the failure.
  if (int rc = xprocCreate(nullptr, {exe, "-instance=" + plrCtx()->instanceName, "-bootFailure", "-dontBoot"}); rc != 0)
    XLOG_E("%s: Failed to launch silent LogCollector for boot failure reporting: err %d", __func__, rc);
}

bool plrIsVirtualizationEnabled() {
  // A value in the registry overrides the processor check: 0 gives false, 1 or another positive
  // number true. The default -1 stands for "not set" and falls through to /proc/cpuinfo.
  const int overridden = xregGetDword(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "VirtualizationEnabled", -1);
  if (overridden >= 0) return overridden != 0;
  // The firmware switch shows as the processor's vmx or svm flag.
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "flags") != 0) continue;
    // Returns at the first flags line, so the first processor listed answers for all. The leading
    // space ties the match to the start of a flag's name.
    return line.find(" vmx") != std::string::npos || line.find(" svm") != std::string::npos;
  }
  // Reached when the file cannot be read or has no flags line: this counts as not enabled.
  return false;
}

// Exact, case-sensitive match against a fixed set. Being in the set does not mean a branch of its
// own in plrCoreFailureDialog: "VmmgrMachineOpenFailed" is listed, yet gets the general
// problem-report dialog there.
bool plrHasFailureDialog(const std::string& failure) {
  static const std::set<std::string> names = {
      "VmmgrHypervisorInitFailed",          "VmmgrMachineDeviceInitFailed",     "VmmgrMachineOpenFailed",
      "VmmgrMachineDriverLoadFailed",       "VmmgrMachineStartFailedNeedsPlusMode",
      "VmmgrMachineStartFailedForAmdCpu",   "VmmgrMachineStartFailed",          "VmmgrMachineStartOpenNetworkFailed",
      "VmmgrHypervisorMismatch",            "VmmgrLowDiskSpace",                "VmmgrLkvrNotFound",
      "VmmgrDataDiskCorrupted"};
  return names.count(failure) != 0;
}

void plrCoreFail(const std::string& failure) {
  PlrContext* ctx = plrCtx();
  {
    // Held only for the text, and released before the statistics and the dialog, so neither runs
    // under the player's state lock.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->lastErrorText = failure;
  }
  // Set before the dialog appears, because closing that may start the stop: plrStopOnMainThread
  // calls QCoreApplication::quit() itself only when this is not 0.
  ctx->coreSvcErr = -1;
  if (failure == "VmmgrMachineStartFailedNeedsPlusMode") {
    cldSendEngineBootStats("vtx_state", plrIsVirtualizationEnabled() ? "enabled" : "disabled");
    plrRawModePopupStats("popup_shown");
  }
  plrShowDialog(plrCoreFailureDialog(failure));
}

// Only builds the parameters; showing them and recording the failure is left to plrCoreFail. The
// defaults come first and a branch changes what differs. The callbacks run later, on a click, so
// they capture nothing from this call.
PlrDialogParams plrCoreFailureDialog(const std::string& failure) {
  const QString product = plrGetProductName();
  PlrDialogParams p;
  p.secondaryColor = QStringLiteral("secondary");
  p.quitAfterClose = true;
  if (failure == "VmmgrMachineStartFailedNeedsPlusMode") {
    const QString versioned = QString::fromLatin1(kProductWithVersion);
    p.dialogType = 4;
    p.title = trVmFailure("%1 cannot start").arg(versioned);
    // One arg() fills both places, since it replaces every occurrence of the lowest-numbered
    // marker.
    p.description = trVmFailure("Please enable hardware-assisted virtualization necessary for running %1 64-bit. If you are "
                       "unable to enable virtualization, you can install %1 32-bit.")
                        .arg(versioned);
    p.imageSource = QStringLiteral("ErrorBanner");
    p.primaryText = trVmFailure("How to enable hardware virtualization");
    p.onPrimary = [] {
      plrRawModePopupStats("vtx_article_clicked");
      plrOpenRawModeHelp();
    };
    p.secondaryText = trVmFailure("Install compatible %1").arg(versioned);
    p.onSecondary = [] {
      plrRawModePopupStats("install_N32_clicked");
      launchCompatibleImage();
    };
    p.secondaryColor = QStringLiteral("tertiary");
    p.onCloseClicked = [] { plrRawModePopupStats("close_button_clicked"); };
  } else if (failure == "VmmgrMachineStartFailedForAmdCpu") {
    p.dialogType = 3;
    p.title = trVmFailure("Incompatible system settings");
    p.description = trVmFailure("Please enable virtualization to start using %1 Game Deck.").arg(product);
    p.imageSource = QStringLiteral("ErrorLarge");
    p.primaryText = trVmFailure("Learn more");
    p.onPrimary = [] { plrOpenRawModeHelp(); };
  } else if (failure == "VmmgrMachineStartOpenNetworkFailed") {
    // Group membership picks the dialog: a member would gain nothing from the grant and is sent to
    // the FAQ, while anyone else is offered plrGrantHyperVAccess.
    if (utlIsUserInHyperVAdmins()) {
      p.dialogType = 3;
      p.title = trVmFailure("Incompatible system settings");
      p.description = trVmFailure("To launch %1, you will have to make some changes to your system settings. We have an FAQ "
                         "that explains it in detail.")
                          .arg(product);
      p.primaryText = trVmFailure("Review the FAQ");
      p.onPrimary = [] { plrOpenHelpArticle("enable_hyperv"); };
    } else {
      p.dialogType = 0;
      p.title = trVmFailure("Hyper-V inaccessible");
      p.description = trVmFailure("Would you like to grant permission to the current user to use Hyper-V? A restart will be "
                         "required.");
      p.primaryText = trVmFailure("Grant And Restart");
      p.onPrimary = plrGrantHyperVAccess;
      p.secondaryText = trVmFailure("Exit");
    }
  } else if (failure == "VmmgrHypervisorMismatch") {
    p.dialogType = 3;
    p.title = trVmFailure("Incompatible system settings");
    p.description = trVmFailure("To launch %1, you may either change your system settings or install a new version of %1. "
                       "We have an FAQ that explains your options in detail.")
                        .arg(product);
    p.imageSource = QStringLiteral("ErrorLarge");
    p.primaryText = trVmFailure("Review the FAQ");
    p.onPrimary = [] { plrOpenHelpArticle("hyperv_unsupported"); };
  } else if (failure == "VmmgrLowDiskSpace") {
    p.dialogType = 3;
    p.title = trVmFailure("Cannot start %1").arg(product);
    p.description = trVmFailure("Please free up disk space to continue using %1.").arg(product);
    p.imageSource = QStringLiteral("ErrorBanner");
    p.primaryText = trVmFailure("View article");
    p.onPrimary = [] { plrOpenHelpArticle("low_disk_space"); };
    p.secondaryText = trVmFailure("Exit %1").arg(product);
  } else if (failure == "VmmgrDataDiskCorrupted") {
    // Leaving this dialog quits without Stopping: the player was never started, and "Repair now" keeps
    // the process for the repair.
    p.dialogType = 2;
    p.title = trVmFailure("Cannot start %1").arg(product);
    p.description = trVmFailure("Needs minor repair before it is ready to launch.");
    p.imageSource = QStringLiteral("ErrorLarge");
    p.primaryText = trVmFailure("Repair now");
    p.onPrimary = plrStartDataDiskRepair;
    p.secondaryText = trVmFailure("Exit");
    // With quitAfterClose false below, closing no longer ends the player by itself, so both "Exit"
    // and the close button have to call quit(). The other dialogs leave the flag true and need no
    // such handler.
    p.onSecondary = [] { QCoreApplication::quit(); };
    p.onCloseClicked = [] { QCoreApplication::quit(); };
    p.hyperlinkText = trVmFailure("Learn more");
    p.onHyperlink = [] { plrOpenHelpArticle("data_disk_corruption"); };
    p.quitAfterClose = false;
  } else if (failure == "Unexpected shutdown") {
    // Matched by this exact text, spaces included, unlike the Vmmgr names above.
    p.dialogType = 0;
    p.description = trVmFailure("Unexpected shutdown. Please send a problem report.");
    p.primaryText = trVmFailure("Okay");
    p.secondaryText = trVmFailure("Report problem");
    p.onSecondary = plrStartLogCollector;
  } else {
    // Any name without a branch ends here, an empty one too, so a new failure name still gets a
    // dialog.
    p = plrReportProblemDialog();
  }
  return p;
}
