// Handing things to the guest's app stores and to the launcher product: the store request with its
// checks and the sign-in popup of a first Play Store use, the install popup of an "installApp" start,
// and starting the launcher product.
#include <QDesktopServices>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "grm/grm.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "xcs/xcs.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

QObject* mainWindow() { return plrCtx()->mainWindow; }

// Queued to the main window from any thread.
void closeInstallPopup() { plrHandlersCallQml(mainWindow(), nullptr, "fCloseFlePopup"); }


}  // namespace

void plrLaunchAppStore(const std::string& store, const std::string& package, const std::string& extras,
                       const std::string& source, bool askGoogleLogin) {
  XLOGF_I("{}({}, {}, {}, {}, {})", __func__, store, package, extras, source, askGoogleLogin);
  if (plrCheckAppImagePreference(package, plrCtx()->mainWindow)) {
    closeInstallPopup();
    return;
  }
  if (const std::shared_ptr<GrmMessageWindow> rule = grmGetMessageWindow(package, "1")) {
    plrShowGrmDialog(package, rule);
    closeInstallPopup();
    return;
  }
  if (askGoogleLogin && store == "com.android.vending" && confGetInstanceList("google_account_logins").empty()) {
    QVariantList args{QString::fromStdString(store), QString::fromStdString(package),
                      QString::fromStdString(extras), QString::fromStdString(source),
                      QString::fromStdString(plrCtx()->instanceName)};
    plrHandlersCallQml(mainWindow(), nullptr, "fShowFlePopup", std::move(args));
    return;
  }
  gcallLaunchAppStoreRpc(store.c_str(), package.c_str(), extras.c_str(), source.c_str());
  closeInstallPopup();
}

void plrCreateFlePopupFromCmdLine() {
  if (plrOption("cmd") != "installApp" || plrOption("store").empty()) return;
  plrHandlersCallQml(mainWindow(), nullptr, "fCreateFlePopup",
                     {QString::fromStdString(plrOption("package")), QString::fromStdString(plrCtx()->instanceName)});
}

bool plrLaunchLvx(const std::string& argument) {
  const std::string program = xregGetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", "");
  if (program.empty() || xfileExists(program) != 0) return false;
  // Started for the guest or a peer: at most one start every few seconds; a repeat counts as done.
  if (!xprocDesktopStartAllowed("the launcher product")) return true;
  // The launcher product must not take on the player's interface scale. Only the child's environment
  // loses the variable: other threads of the player read the environment meanwhile.
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QT_SCALE_FACTOR"));
  process.setProcessEnvironment(env);
  process.setProgram(QString::fromStdString(program));
  process.setArguments({QString::fromStdString(argument.empty() ? "-cloudgames" : argument)});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (!process.startDetached())
    XLOGF_E("{} Failed to launch silent LarkvaleX for boot failure reporting: err {}", __func__,
            static_cast<int>(process.error()));
  return true;
}

int plrLaunchLvxHcall() {
  XLOG_I("%s", __func__);
  if (confGetBool("lkv.show_lvx_launch_intro_popup")) {
    plrHandlersCallQml(mainWindow(), nullptr, "fOpenLaunchLvxWindow");
    // The introduction is shown once; this key alone goes to the file.
    confSetBool("lkv.show_lvx_launch_intro_popup", false);
    if (int rc = confCommitKeys({"lkv.show_lvx_launch_intro_popup"}); rc != 0)
      XLOGF_E("{}: lkv.show_lvx_launch_intro_popup not committed: err {}", __func__, rc);
    return 0;
  }
  // The web page fallback opens the desktop's browser: main thread.
  plrHandlersPostToMain([] { plrLaunchLarkvaleX(""); });
  return 0;
}
