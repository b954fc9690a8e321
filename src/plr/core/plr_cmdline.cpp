// The command line: its options, the install link, and the command carried out here or handed over to
// the instance's running owner.
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <boost/json.hpp>
#include <sstream>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "utl/utl.h"

// Option reads go through plrOption and plrFlag, which answer "unset" until plrMarkCmdLineParsed
// has run. The order is therefore: register the options, parse an argument list, mark it parsed,
// then act on it. An install link joins the same path by being rewritten as an ordinary argument
// list. The action step talks to a server whose name is built from the context's instanceName, so
// that must be set beforehand. The caller decides whether a command becomes calls in this process
// or RPCs to the owner.
static constexpr int kLogTag = XLOG_TAG_PLR;


namespace {

// An option listed here takes a value; one registered without being listed is a bare flag, such as
// hidden or bridge. A new value option needs an entry both here and in the registration order.
constexpr const char* kValueOptions[] = {"cmd",   "filepath", "instance", "package", "query", "store",
                                         "extras", "url",     "appname",  "uid",     "token", "source",
                                         "csid",  "attemptId", "debugPort"};
// Options whose value is a secret: never written to the log in clear.
constexpr const char* kSecretOptions[] = {"token", "uid"};

// Takes the bare name, without dashes or "=value", and matches it exactly, including case.
bool plrIsSecretOption(const std::string& name) {
  for (const char* s : kSecretOptions)
    if (name == s) return true;
  return false;
}

// The parser's values can be read only after it has processed a list; before that (or when an install
// link was refused) every option reads as unset.
bool g_parsed = false;

}  // namespace

void plrAddCmdLineOptions(QCommandLineParser& parser) {
  // Registered in the order of the table the tools that start the player document.
  const char* order[] = {"cmd",     "filepath", "hidden", "instance",        "package", "query", "store",
                         "extras",  "url",      "warmup", "appname",         "launchedFromDct", "uid",
                         "token",   "source",   "csid",   "bridge",          "attemptId", "debugPort",
                         "restarted"};
  for (const char* name : order) {
    bool isValue = false;
    for (const char* v : kValueOptions) isValue = isValue || std::string(v) == name;
    if (isValue) {
      // The third argument names the value, and that is what makes Qt expect one after the option;
      // the two-argument form below declares a plain switch.
      parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(name), QString::fromLatin1(name)));
    } else {
      parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(name)));
    }
  }
}

void plrMarkCmdLineParsed() {
  // Must be set before the next line: plrFlag answers false until then, so a restarted player
  // would be taken for a fresh one and popups would be allowed.
  g_parsed = true;
  plrCtx()->launcherPopupsAllowed = !plrFlag("restarted");
}

// An empty result can mean not parsed yet, not given, or given empty; callers can't tell these
// apart. If an option is repeated, Qt returns its last value.
std::string plrOption(const char* name) {
  if (!g_parsed) return std::string();
  return plrCtx()->cmdLineParser.value(QString::fromLatin1(name)).toStdString();
}

bool plrFlag(const char* name) { return g_parsed && plrCtx()->cmdLineParser.isSet(QString::fromLatin1(name)); }

// Builds the loggable form of an argument list, covering both spellings of a secret: "--token abc"
// becomes "--token ***" and "--uid=5" becomes "--uid=***". Each argument is followed by a space,
// the last one too.
std::string plrMaskedArgsText(const std::vector<std::string>& args) {
  std::string text;
  bool maskNext = false;
  for (const std::string& arg : args) {
    std::string shown = arg;
    // Tested before the "--" check, so the value after a secret option is masked even if it looks
    // like an option itself.
    if (maskNext) {
      shown = "***";
      maskNext = false;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      // For "--uid=5" the '=' is at index 5, so the name is the 3 characters from index 2, "uid".
      // Without '=' the name runs to the end.
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (plrIsSecretOption(name)) {
        if (eq == std::string::npos) maskNext = true;
        else shown = arg.substr(0, eq + 1) + "***";
      }
    }
    text += shown;
    text += ' ';
  }
  return text;
}

// Text that does not parse as JSON gives an empty object, so the result is then an argument list
// with the preset values. An empty list is returned only when a field has the wrong type, so
// callers can take it as a refusal.
QStringList plrInstallLinkToArgs(const QByteArray& link) {
  static const int kSchemeLen = 11;  // "larkvalegp:"
  const QString decoded = QUrl::fromPercentEncoding(link);
  // The cut is made after percent-decoding, so the 18 dropped characters are counted in the
  // decoded text, not in the raw link.
  const QJsonObject obj = QJsonDocument::fromJson(decoded.mid(kSchemeLen + 7).toUtf8()).object();

  struct Field {
    const char* key;
    // The return statement picks values by index, so entries must keep their places. A missing or
    // null key leaves the preset: a link with only app_pkg "a.b" yields --instance Nougat32 and
    // --package a.b.
    QString value;
  } fields[] = {{"app_pkg", QString()}, {"app_name", QString()}, {"instance", QStringLiteral("Nougat32")}};
  for (Field& f : fields) {
    const QJsonValue v = obj.value(QString::fromLatin1(f.key));
    if (v.isUndefined() || v.isNull()) continue;
    if (!v.isString()) {
      XLOG_E("%s: %d: json value %s: Invalid type %d expected %s", __func__, __LINE__, f.key, int(v.type()), "String");
      XLOG_E("Some error in parsing json");
      return QStringList();
    }
    f.value = v.toString();
  }
  // Qt's parser skips the first element as the program name; without the placeholder it would
  // swallow "--instance".
  return QStringList{QStringLiteral(" "), QStringLiteral("--instance"), fields[2].value,
                     QStringLiteral("--cmd"), QStringLiteral("installApp"), QStringLiteral("--package"),
                     fields[0].value, QStringLiteral("--store"), QStringLiteral("com.android.vending")};
}

bool plrBringToFront(IpcClient* client) {
  const uint64_t handle = plrBringToFrontRpc(client);
  // There is no foreground-stealing rule to work around here: the owner's answer (its own window
  // raised, a non-zero handle) is the whole hand-shake.
  const int foreground = handle != 0;
  const int toTop = handle != 0;
  XLOG_I("%s: SetForegroundWindowStatus = %d, bringWindowToTop = %d", __func__, foreground, toTop);
  return foreground && toTop;
}

namespace {

// A given --extras is passed on unchanged, and appname and attemptId are then not consulted; they
// only feed the JSON built when it is empty.
std::string plrInstallExtras() {
  std::string extras = plrOption("extras");
  if (!extras.empty()) return extras;
  boost::json::object obj;
  obj["app_name"] = plrOption("appname");
  obj["is_auto_install"] = true;
  obj["attempt_id"] = plrOption("attemptId");
  std::ostringstream out;
  xjsonPrettyPrint(obj, out);
  return out.str();
}

// Nothing is reported or launched unless the launch is allowed and an activity is found, so
// cmdLaunchedPackage only ever takes a package whose launch was requested here.
void plrLaunchAppHere(const std::string& package, const std::string& csid) {
  PlrContext* ctx = plrCtx();
  if (!plrIsAppLaunchAllowed(package.c_str(), false)) return;
  std::string activity;
  if (!plrGetLaunchableActivity(package, activity)) {
    XLOGF_W("{}: {} is not in the installed-apps cache, nothing launched", __func__, package);
    return;
  }
  plrOnGetShareData(csid, package);
  gcallLaunchActivityRpc(package.c_str(), activity.c_str(), "");
  ctx->cmdLaunchedPackage = package;
}

}  // namespace

void plrPerformCommandLineAction(bool toRunningInstance) {
  PlrContext* ctx = plrCtx();
  const std::string serverName = utlGetObjectName("plr_" + ctx->instanceName);
  auto client = std::make_unique<IpcClient>();
  // The client is set up before the mode is looked at, so a failed init ends the call in both
  // modes.
  if (int rc = ipcClientInit(client.get(), serverName); rc != 0) {
    XLOG_E("Plr IPC client init failed for %s: err %d", serverName.c_str(), rc);
    return;
  }
  const bool handOver = toRunningInstance;
  // Without a command a local start has nothing to do, while a second start only asks the owner to
  // show its window, unless this start is hidden.
  if (!g_parsed || !ctx->cmdLineParser.isSet(QStringLiteral("cmd"))) {
    XLOG_I("No optional args provided");
    if (handOver) {
      if (ctx->hidden) {
        XLOG_I("Will not bring already running instance to front as current instance is hidden");
      } else {
        XLOG_I("No optional args provided, calling bringToFrontRPC");
        plrBringToFront(client.get());
      }
    }
    return;
  }

  // A command that matches none of the branches below falls through without a call or a log line.
  const std::string cmd = plrOption("cmd");
  const std::string package = plrOption("package");
  const std::string store = plrOption("store");
  const std::string csid = plrOption("csid");
  // Runs before the store check, so onboarding stays off even when the command is then refused for
  // a missing store. It changes this process's context only.
  if (cmd == "installApp" || cmd == "searchApp") ctx->homeOnboardingAllowed = false;

  if (cmd == "installApp") {
    if (store.empty()) {
      XLOG_E("store not set for installApp option");
      return;
    }
    const std::string extras = plrInstallExtras();
    if (handOver) {
      plrEffectGetShareDataRpc(client.get(), csid.c_str(), package.c_str());
      plrLaunchAppStoreRpc(client.get(), store.c_str(), package.c_str(), extras.c_str());
      plrBringToFront(client.get());
    } else {
      plrLaunchAppStore(store, package, extras, plrOption("source"), true);
      plrOnGetShareData(csid, package);
    }
  } else if (cmd == "searchApp") {
    if (store.empty()) {
      XLOG_E("store not set for searchApp option");
      return;
    }
    const std::string query = plrOption("query");
    if (handOver) {
      plrLaunchAppStoreSearchRpc(client.get(), store.c_str(), query.c_str());
      plrBringToFront(client.get());
    } else {
      gcallLaunchAppStoreSearchRpc(store.c_str(), query.c_str());
    }
  } else if (cmd == "launchApp" || cmd == "launchAppWithLvx") {
    // Both commands launch the app the same way here; what sets launchAppWithLvx apart is done in
    // plrPerformLvxLaunchIfRequired.
    if (handOver) {
      plrBringToFront(client.get());
      plrEffectGetShareDataRpc(client.get(), csid.c_str(), package.c_str());
      plrLaunchAppRpc(client.get(), package.c_str());
    } else {
      plrLaunchAppHere(package, csid);
    }
  } else if (cmd == "launchUrl") {
    const std::string url = plrOption("url");
    if (handOver) {
      plrLaunchUrlRpc(client.get(), url.c_str());
      plrBringToFront(client.get());
    } else {
      gcallLaunchUrlRpc(url.c_str());
    }
  } else if (cmd == "installApk") {
    const std::string path = plrOption("filepath");
    const std::string attemptId = plrOption("attemptId");
    const std::string source = plrOption("source");
    const bool bridge = plrFlag("bridge");
    if (handOver) {
      // A hidden start installs without raising the owner's window; the install, search, launch
      // and URL hand-overs raise it regardless.
      if (!ctx->hidden) plrBringToFront(client.get());
      plrInstallApkRpc(client.get(), path.c_str(), bridge, attemptId.c_str(), source.c_str());
    } else {
      plrInstallApk(path, bridge, attemptId, source);
    }
  } else if (cmd == "uninstallApp") {
    // This command and the two after it raise no window in the owner.
    if (handOver) plrUninstallAppRpc(client.get(), package.c_str());
    else gcallUninstallAppRpc(package.c_str());
  } else if (cmd == "updateEffect") {
    const std::string uid = plrOption("uid");
    const std::string token = plrOption("token");
    if (handOver) plrUpdateEffectRpc(client.get(), uid.c_str(), token.c_str());
    else plrShowCheckEffectUpgrade(uid, token);
  } else if (cmd == "callAffiliateTrackingForPackage") {
    const std::string source = plrOption("source");
    const std::string attemptId = plrOption("attemptId");
    if (handOver) plrAffiliateTrackingForPackageRpc(client.get(), package.c_str(), source.c_str(), attemptId.c_str());
    else gcallAffiliateTrackingForPackageRpc(package.c_str(), source.c_str(), attemptId.c_str());
  }
}

// Does nothing for other commands. A window is shown only as a fallback, when the Lvx launch fails
// and this start is hidden: the owner's window if one is already running, otherwise this process's
// own.
void plrPerformLvxLaunchIfRequired(bool alreadyRunning) {
  PlrContext* ctx = plrCtx();
  if (plrOption("cmd") != "launchAppWithLvx") return;
  ctx->homeOnboardingAllowed = false;
  XLOGF_I("Launching Lvx: alreadyRunning : {} , plrHidden: {}", alreadyRunning, ctx->hidden.load());
  boost::json::object data{{"package", plrOption("package")}, {"instance", ctx->instanceName}};
  boost::json::object event{{"event", "shortcut"}, {"data", data}};
  // The message is the prefix followed by JSON of the form
  // {"event":"shortcut","data":{"package":...,"instance":...}}. A true result ends the work here.
  if (plrLaunchLvx("LarkvaleX:" + boost::json::serialize(event))) return;
  if (!ctx->hidden) return;
  if (alreadyRunning) {
    const std::string serverName = utlGetObjectName("plr_" + ctx->instanceName);
    IpcClient client;
    if (int rc = ipcClientInit(&client, serverName); rc != 0) {
      XLOG_E("Plr IPC client init failed for %s: err %d", serverName.c_str(), rc);
      return;
    }
    plrBringToFront(&client);
  } else {
    plrShowMainWindow(false);
  }
}

// Starts the player if some configured instance uses the Nougat32 image, otherwise the instance
// manager with a command to install that image. A failed start is only logged; the caller gets no
// result.
void launchCompatibleImage() {
  bool haveNougat32 = false;
  // Once one match is found, the || skips the image lookup for the remaining names.
  for (const std::string& name : confGetInstanceNames())
    haveNougat32 = haveNougat32 || UtlAndroidImageTraits::get(name).imageName == "Nougat32";
  if (haveNougat32) {
    const std::string exe = (utlInstallDir() / "KV-Player.exe").string();
    if (int rc = xprocCreate(nullptr, {exe, "--instance", "Nougat32"}); rc != 0)
      XLOGF_E("{}: Failed to launch game deck: {} ", __func__, rc);
  } else {
    const std::string exe = (utlInstallDir() / "KV-MultiInstanceManager.exe").string();
    if (int rc = xprocCreate(nullptr, {exe, "--cmd", "installImage", "--imageName", "Nougat32"}); rc != 0)
      XLOGF_E("{}: Failed to launch multi instance manager: {} ", __func__, rc);
  }
}
