// What the buttons of a rule dialog do: settings changed and committed key by key, pages opened,
// programs downloaded and started, the graphics check, the launcher hand-over, then a restart of the
// player or the launch of the app.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>

#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "grm/grm_context.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "xpl/xproc_wait.h"

static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {

constexpr int64_t kDownloadMaxBytes = 256ll << 20;
std::atomic<int> g_glCheckTimeoutMs{60000};

GrmPlayerHooks g_hooks;  // guarded by the context's mutex

GrmPlayerHooks grmHooks() {
  std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
  return g_hooks;
}

// One click: the button's actions copied at the click, where the list stands, and the two flags of the
// final step.
struct GrmActionRun {
  std::string package;
  bool dontShowAgain = false;
  std::string ruleId;
  std::string selectedOption;
  std::string messageType;
  std::vector<GrmAction> actions;
  size_t next = 0;
  bool restart = false;
  bool launch = false;
};
using GrmRunPtr = std::shared_ptr<GrmActionRun>;

enum class GrmStep { Next, Suspend, End };

void grmRunActions(const GrmRunPtr& run);

void grmPostToMain(std::function<void()> fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  } else {
    XLOG_E("%s: no application to continue the rule actions on", __func__);
  }
}

const std::string* grmFind(const GrmAction& action, const char* key) {
  const auto found = action.actionDictionary.find(key);
  return found == action.actionDictionary.end() ? nullptr : &found->second;
}

std::string grmUpTo(const std::string& text, char separator) { return text.substr(0, text.find(separator)); }

// A decimal integer as the rule files write it: blanks, a sign and digits; trailing text ignored.
bool grmToInt(const std::string& text, int32_t* out) {
  try {
    *out = std::stoi(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool grmHasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The type the property directory gives a full key: "lkv.instance.<name>.<property>" in the instance
// directory, "lkv.<property>" in the global one; 0 for a key outside "lkv".
int32_t grmListedType(const std::string& key) {
  if (key.rfind("lkv.", 0) != 0) return CONF_PROP_NONE;
  const std::string rest = key.substr(4);
  if (rest.rfind("instance.", 0) == 0) {
    const size_t dot = rest.find('.', 9);
    return dot == std::string::npos ? CONF_PROP_NONE : confGetPropType(rest.substr(dot + 1), true);
  }
  return confGetPropType(rest, false);
}

// One setting an action writes, as the text of its type.
struct GrmConfValue {
  std::string key;
  int32_t type;
  std::string value;
};

GrmConfValue grmInstanceValue(const char* property, int32_t type, std::string value) {
  return {confGetInstanceKey(property), type, std::move(value)};
}

// The stored text of a rule's value: the rule files write switches as true and false.
std::string grmStoredText(const GrmConfValue& v) {
  if (v.type != CONF_PROP_BOOL) return v.value;
  return v.value == "true" ? "1" : v.value == "false" ? "0" : v.value;
}

// Writes the values and commits exactly their keys. The rules come from the cloud: every value passes
// the configuration's gate of values from outside (a listed key of that type, no line break, a value
// its declared kind takes), and nothing is written unless all of them pass.
bool grmWriteConf(const std::vector<GrmConfValue>& values, const std::string& ruleId) {
  for (const GrmConfValue& v : values) {
    if (grmListedType(v.key) != v.type || v.type == CONF_PROP_NONE ||
        confCheckFromOutside(v.key, grmStoredText(v)) != 0) {
      XLOGF_W("Rule {}: setting \"{}\" refused: not a value a rule may give it", xlogEscape(ruleId), xlogEscape(v.key));
      return false;
    }
  }
  std::vector<std::string> keys;
  for (const GrmConfValue& v : values) {
    if (const int rc = confSetStringUnsafe(v.key, grmStoredText(v)); rc != 0)
      XLOGF_W("Rule {}: setting {} not changed: {}", xlogEscape(ruleId), v.key, rc);
    keys.push_back(v.key);
  }
  if (const int rc = confCommitKeys(keys); rc != 0) XLOGF_E("Rule {}: commit failed: {}", xlogEscape(ruleId), rc);
  return true;
}

void grmNotifyConfigChanged() {
  if (const GrmPlayerHooks hooks = grmHooks(); hooks.notifyInstanceConfigChanged) {
    hooks.notifyInstanceConfigChanged();
  } else {
    XLOG_W("%s: no player to tell", __func__);
  }
}

// The instance setting of an action that takes one decimal integer.
GrmStep grmSetNumber(GrmActionRun& run, const GrmAction& action, const char* property, const char* errorLabel,
                     bool notify) {
  const std::string* value = grmFind(action, "actionValue");
  if (!value) return GrmStep::Next;
  int32_t number = 0;
  if (!grmToInt(*value, &number)) {
    XLOG_E("Could not set %s : %s for ruleId : %s", errorLabel, value->c_str(), run.ruleId.c_str());
    return GrmStep::Next;
  }
  if (!grmWriteConf({grmInstanceValue(property, CONF_PROP_I32, std::to_string(number))}, run.ruleId))
    return GrmStep::Next;
  if (notify) grmNotifyConfigChanged();
  run.restart = true;
  return GrmStep::Next;
}

bool grmIsUrlOf(const std::string& url, std::initializer_list<const char*> schemes) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  for (const char* scheme : schemes)
    if (parsed.scheme() == QLatin1String(scheme)) return true;
  return false;
}

// Pages open on the host for http and https only.
void grmOpenUrl(const std::string& url, const std::string& ruleId) {
  if (!grmIsUrlOf(url, {"http", "https"})) {
    XLOGF_W("Rule {}: \"{}\" not opened, only http and https pages open", xlogEscape(ruleId), xlogEscape(url));
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// One path component that names a file inside its folder.
bool grmIsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool grmIsSha256Text(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string grmFileSha256(const std::string& path) {
  QFile file(QString::fromStdString(path));
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return {};
  return hash.result().toHex().toStdString();
}

// The downloaded program: hash checked, put in place, made executable and started with its arguments.
void grmOnProgramDownloaded(const std::string& package, const std::string& url, const std::string& name,
                            const std::string& arguments, const std::string& sha256, const std::string& temporary) {
  std::error_code ec;
  // Started as "X.exe" is, from the file the platform keeps that program in.
  const std::string program = (grmEngineDir() / name).string();
  const std::filesystem::path target = xprocResolveProgram(program);
  const std::string actual = grmFileSha256(temporary);
  if (actual.empty() || !xstrEqualNoCase(actual, sha256)) {
    XLOGF_W("Downloaded file {} for package {} not run: its sha256 {} is not the rule's {}", name, package,
            actual.empty() ? "(unreadable)" : actual, sha256);
    std::filesystem::remove(temporary, ec);
    return;
  }
  std::filesystem::rename(temporary, target, ec);
  if (!ec) std::filesystem::permissions(target, std::filesystem::perms::owner_all, ec);
  if (ec) {
    XLOG_I("Cannot open file %s for writing", name.c_str());
    std::filesystem::remove(temporary, ec);
    return;
  }
  std::vector<std::string> args{program};
  // Split at single blanks, empty pieces kept, as the rule files write them.
  for (size_t start = 0;;) {
    const size_t blank = arguments.find(' ', start);
    args.push_back(arguments.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (const int rc = xprocCreate(nullptr, args); rc != 0)
    XLOGF_E("Downloaded file {} for package {} (url {}) could not start: {}", name, package, url, rc);
}

// Downloads the program the rule names and runs it once its bytes match the rule's sha256. Everything
// the download needs is copied now: a rule update may replace the action meanwhile.
void grmDownloadAndRun(const GrmActionRun& run, const GrmAction& action) {
  const std::string* urlValue = grmFind(action, "url");
  if (!urlValue) return;
  const std::string url = *urlValue;
  const std::string fileName = grmFind(action, "fileName") ? *grmFind(action, "fileName") : std::string();
  const std::string sha256 = grmFind(action, "sha256") ? *grmFind(action, "sha256") : std::string();
  const size_t blank = fileName.find(' ');
  const std::string name = fileName.substr(0, blank);
  const std::string arguments = blank == std::string::npos ? std::string() : fileName.substr(blank + 1);
  // The program comes from the product's cloud as the rule file does: whoever else serves it would
  // also serve the rule that names its hash.
  const std::string what = "DownloadFileAndExecute for package " + run.package + " (rule " + xlogEscape(run.ruleId) + ")";
  if (!cldIsCloudFileUrl(url, what)) return;
  const char* refusal = !grmIsSha256Text(sha256)    ? "the rule gives no sha256 of the file"
                        : !grmIsPlainFileName(name) ? "the file name is not a single name"
                                                     : nullptr;
  if (refusal) {
    XLOGF_W("{} refused: {}: file \"{}\"", what, refusal, xlogEscape(name));
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(grmEngineDir(), ec);
  const std::string temporary = (grmEngineDir() / ("." + name + ".download")).string();
  const std::string package = run.package;
  cldDownloadToFileAsync(
      url, temporary,
      [package, url, name, arguments, sha256, temporary](int status, int64_t, int64_t) {
        if (status == XERR_INPROGRESS) return 0;
        if (status != 0) {
          XLOG_I("File Download failed for action downloadfileandexecute for package %s : url : %s", package.c_str(),
                 url.c_str());
        } else {
          grmOnProgramDownloaded(package, url, name, arguments, sha256, temporary);
        }
        return 0;
      },
      kDownloadMaxBytes);
}

// Kills a started program and reaps it, so that nothing of it stays behind.
void grmEndProcess(void*& handle) {
  xprocKill(&handle, 1);
  xprocWait(&handle, nullptr);
}

// The graphics check tool runs off the main thread; the list goes on on the main thread afterwards.
GrmStep grmCheckGlMode(const GrmRunPtr& run, const GrmAction& action) {
  const std::string* value = grmFind(action, "actionValue");
  if (!value) return GrmStep::Next;
  const std::string mode = grmUpTo(*value, ',');
  const size_t underscore = mode.find('_');
  const std::string engine = xstrToLower(mode.substr(0, underscore));
  const std::string renderer = xstrToLower(underscore == std::string::npos ? mode : mode.substr(underscore + 1));
  const std::vector<std::string> args{(utlInstallDir() / "KV-GLCheck.exe").string(), renderer == "gl" ? "1" : "4",
                                      engine == "pga" ? "1" : "2"};
  void* handle = nullptr;
  if (const int rc = xprocCreate(&handle, args); rc != 0) {
    XLOG_E("%s: xprocCreate failed for KV-GlCheck.exe: err %d", "grmPerformAction", rc);
    return GrmStep::Next;
  }
  const int timeoutMs = g_glCheckTimeoutMs.load();
  try {
    std::thread([run, handle, engine, renderer, mode, timeoutMs]() mutable {
      xthrSetName("grm-action");
      bool ok = false;
      if (const int rc = xprocWaitFor(&handle, nullptr, timeoutMs); rc == XERR_TIMEDOUT) {
        // A check that hangs tells nothing: the mode counts as unsupported and the program goes.
        XLOGF_W("grmPerformAction: KV-GLCheck.exe for mode {} (rule {}) did not end within {} ms: killed; mode unchanged",
                mode, run->ruleId, timeoutMs);
        grmEndProcess(handle);
      } else if (rc != 0) {
        XLOGF_E("grmPerformAction: waiting for KV-GLCheck.exe for mode {} (rule {}) failed: err {}", mode,
                run->ruleId, rc);
      } else {
        ok = true;
      }
      grmPostToMain([run, ok, engine, renderer] {
        if (ok && grmWriteConf({grmInstanceValue("graphics_engine", CONF_PROP_STRING, engine),
                                grmInstanceValue("graphics_renderer", CONF_PROP_STRING, renderer)},
                               run->ruleId)) {
          grmNotifyConfigChanged();
          run->restart = true;
        }
        grmRunActions(run);
      });
    }).detach();
  } catch (const std::system_error& e) {
    XLOGF_E("grmPerformAction: no thread to wait for KV-GLCheck.exe: {}", e.what());
    grmEndProcess(handle);
    return GrmStep::Next;
  }
  return GrmStep::Suspend;
}

// Settings edited by name, "{instance}" standing for this instance.
void grmEditConf(GrmActionRun& run, const GrmAction& action) {
  const std::string* valueText = grmFind(action, "actionValue");
  const std::string* paramText = grmFind(action, "param");
  if (!valueText && !paramText) return;
  const std::string value = valueText ? *valueText : std::string();
  const std::string param = paramText ? *paramText : std::string();
  const size_t dot = param.find('.');
  const std::string rest = dot == std::string::npos ? param : param.substr(dot + 1);
  std::string key = param;
  if (grmUpTo(rest, '.') == "instance") {
    const size_t marker = param.find("{instance}");
    if (rest.find("{instance}") == std::string::npos || marker == std::string::npos) return;
    key.replace(marker, 10, grmInstanceName());
  }
  const int32_t type = grmListedType(key);
  if (type == CONF_PROP_NONE) return;
  std::string text = value;
  if (type == CONF_PROP_I32 || type == CONF_PROP_I64) {
    int32_t number = 0;
    if (!grmToInt(value, &number)) {
      XLOG_E("Could not set conf value : %s to %s for ruleId : %s", param.c_str(), value.c_str(), run.ruleId.c_str());
      return;
    }
    text = std::to_string(number);
  }
  if (grmWriteConf({{key, type, text}}, run.ruleId)) run.restart = true;
}

void grmContinueAnyway(GrmActionRun& run) {
  if (run.dontShowAgain) {
    const std::string key = confGetInstanceKey("grm_ignored_rules");
    if (grmListedType(key) == CONF_PROP_LIST && !grmHasLineBreak(run.ruleId)) {
      std::vector<std::string> ignored = confGetInstanceList("grm_ignored_rules");
      ignored.push_back(run.ruleId);
      confSetInstanceList("grm_ignored_rules", ignored);
      if (const int rc = confCommitKeys({key}); rc != 0) XLOGF_E("Rule {}: commit failed: {}", run.ruleId, rc);
    }
  }
  if (run.messageType == "changeAndroidImage" || run.messageType == "upgradeEngine" ||
      run.messageType == "upgradeEngineWithChangeAndroidImage")
    cldSendPopupStats(run.messageType, "skipped", run.package, "", run.dontShowAgain ? "true" : "false");
  run.launch = true;
}

// The launcher product or the web page offered for another Android image or engine.
void grmHandOver(const GrmActionRun& run, const GrmAction& action) {
  if (run.selectedOption == "primary") {
    boost::json::object data;
    data["package"] = run.package;
    data["instance"] = run.messageType == "upgradeEngine" ? grmInstanceName() : std::string();
    boost::json::object record;
    record["event"] = "changeAndroidImage";
    record["data"] = std::move(data);
    if (const GrmPlayerHooks hooks = grmHooks(); hooks.launchLvx) {
      hooks.launchLvx("LarkvaleX:" + boost::json::serialize(record));
    } else {
      XLOG_W("%s: no player to start the launcher", __func__);
    }
    cldSendPopupStats(run.messageType, "continue_clicked", run.package, "", "lvx");
  } else if (const std::string* url = grmFind(action, "url"); run.selectedOption == "secondary" && url) {
    grmOpenUrl(*url, run.ruleId);
    cldSendPopupStats(run.messageType, "continue_clicked", run.package, *url, "website");
  }
}

void grmRestartMachine() {
  const GrmPlayerHooks hooks = grmHooks();
  if (!hooks.askUser) {
    XLOG_W("%s: nobody to ask, the computer is not restarted", __func__);
    return;
  }
  hooks.askUser("Restart the computer?",
                "This app needs the computer to restart. Programs that are open will be closed. Restart now?",
                [](bool yes) {
                  if (!yes) {
                    XLOG_I("The user chose not to restart the computer");
                    return;
                  }
                  const std::vector<std::string> args{(utlInstallDir() / "shutdown.exe").string(), "-r", "-t", "0"};
                  if (const int rc = xprocCreate(nullptr, args); rc != 0)
                    XLOGF_E("Could not start {}: {}", args[0], rc);
                });
}

GrmStep grmPerformOne(const GrmRunPtr& runPtr, const GrmAction& action) {
  GrmActionRun& run = *runPtr;
  switch (action.actionType) {
    case GRM_ACTION_UPDATE_RAM: return grmSetNumber(run, action, "ram", "RAM", true);
    case GRM_ACTION_USER_BROWSER: {
      const std::string* url = grmFind(action, "click_action_value");
      grmOpenUrl(url ? *url : std::string(), run.ruleId);
      return GrmStep::Next;
    }
    case GRM_ACTION_DOWNLOAD_FILE_AND_EXECUTE: grmDownloadAndRun(run, action); return GrmStep::Next;
    case GRM_ACTION_GL_MODE: return grmCheckGlMode(runPtr, action);
    case GRM_ACTION_MEM_ALLOCATOR:
      if (const std::string* value = grmFind(action, "actionValue");
          value && grmWriteConf({grmInstanceValue("libc_mem_allocator", CONF_PROP_STRING, *value)}, run.ruleId))
        run.restart = true;
      return GrmStep::Next;
    case GRM_ACTION_DEVICE_PROFILE:
      if (const std::string* value = grmFind(action, "pCode")) {
        // Stored only: the next commit of any setting writes it.
        const std::string code = grmUpTo(*value, ',');
        if (confSetStringUnsafe(confGetInstanceKey("device_profile_code"), code) != 0) {
          XLOGF_W("Rule {}: device profile code refused", xlogEscape(run.ruleId));
          return GrmStep::Next;
        }
        gcallSetDeviceProfileRpc(code.c_str(), confGetInstanceString("device_carrier_code").c_str());
      }
      return GrmStep::Next;
    case GRM_ACTION_DPI: return grmSetNumber(run, action, "dpi", "dpi", false);
    case GRM_ACTION_CPU_CORES: return grmSetNumber(run, action, "cpus", "cores", true);
    case GRM_ACTION_RESOLUTION:
      if (const std::string* value = grmFind(action, "actionValue")) {
        const std::string size = grmUpTo(*value, ',');
        const size_t x = size.find('x');
        const std::string widthText = size.substr(0, x);
        const std::string heightText = x == std::string::npos ? std::string() : size.substr(x + 1);
        int32_t width = 0, height = 0;
        if (!grmToInt(heightText, &height) || !grmToInt(widthText, &width)) {
          XLOG_E("Could not set height : %s and width : %s for ruleId : %s", heightText.c_str(), widthText.c_str(),
                 run.ruleId.c_str());
        } else if (grmWriteConf({grmInstanceValue("fb_height", CONF_PROP_I32, std::to_string(height)),
                                 grmInstanceValue("fb_width", CONF_PROP_I32, std::to_string(width))},
                                run.ruleId)) {
          run.restart = true;
        }
      }
      return GrmStep::Next;
    case GRM_ACTION_RESTART_LARKVALE: run.restart = true; return GrmStep::Next;
    case GRM_ACTION_RESTART_MACHINE: grmRestartMachine(); return GrmStep::Next;
    case GRM_ACTION_FPS:
      if (const std::string* value = grmFind(action, "actionValue")) {
        int32_t fps = 0;
        if (!grmToInt(*value, &fps)) {
          XLOG_E("Could not set fps : %s for ruleId : %s", value->c_str(), run.ruleId.c_str());
          return GrmStep::Next;
        }
        std::vector<GrmConfValue> values;
        if (fps > 60) {
          values.push_back(grmInstanceValue("enable_high_fps", CONF_PROP_BOOL, "true"));
          if (confGetInstanceBool("enable_vsync"))
            values.push_back(grmInstanceValue("enable_vsync", CONF_PROP_BOOL, "false"));
        }
        values.push_back(grmInstanceValue("max_fps", CONF_PROP_I32, std::to_string(fps)));
        if (grmWriteConf(values, run.ruleId)) run.restart = true;
      }
      return GrmStep::Next;
    case GRM_ACTION_EDIT_CONF: grmEditConf(run, action); return GrmStep::Next;
    case GRM_ACTION_CLEAR_APP_DATA: gcallClearAppDataRpc(run.package.c_str()); return GrmStep::Next;
    case GRM_ACTION_CONTINUE_ANYWAY: grmContinueAnyway(run); return GrmStep::Next;
    case GRM_ACTION_CHANGE_ANDROID_IMAGE:
    case GRM_ACTION_UPGRADE_ENGINE: grmHandOver(run, action); return GrmStep::End;
    case GRM_ACTION_NO_ACTION: return GrmStep::Next;
  }
  return GrmStep::Next;
}

// The player restarts, or else the app launches.
void grmFinish(const GrmActionRun& run) {
  if (run.restart) {
    if (const GrmPlayerHooks hooks = grmHooks(); hooks.restartPlayer) {
      hooks.restartPlayer();
    } else {
      XLOG_W("%s: no player to restart", __func__);
    }
    return;
  }
  if (!run.launch) return;
  AppcAppInfo app;
  if (AppcInstance* cache = appcGetInstance()) cache->getApp(run.package, app);
  gcallLaunchActivityRpc(run.package.c_str(), app.activity.c_str(), "");
}

// Runs the list from where it stands; a suspended action calls this again when it is done.
void grmRunActions(const GrmRunPtr& run) {
  while (run->next < run->actions.size()) {
    const GrmAction& action = run->actions[run->next++];
    GrmStep step = GrmStep::Next;
    try {
      step = grmPerformOne(run, action);
    } catch (const std::exception& e) {
      XLOGF_E("grmPerformAction: action {} of rule {}: {}", int(action.actionType), run->ruleId, e.what());
    }
    if (step == GrmStep::Suspend) return;
    if (step == GrmStep::End) break;
  }
  grmFinish(*run);
}

}  // namespace

void grmSetPlayerHooks(const GrmPlayerHooks& hooks) {
  std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
  g_hooks = hooks;
}

void grmSetGlCheckTimeoutForTest(int milliseconds) { g_glCheckTimeoutMs = milliseconds; }

void grmPerformAction(const std::string& package, const std::list<std::unique_ptr<GrmAction>>& actions,
                      bool dontShowAgain, const std::string& ruleId, const std::string& selectedOption,
                      const std::string& messageType) {
  auto run = std::make_shared<GrmActionRun>();
  run->package = package;
  run->dontShowAgain = dontShowAgain;
  run->ruleId = ruleId;
  run->selectedOption = selectedOption;
  run->messageType = messageType;
  for (const std::unique_ptr<GrmAction>& action : actions)
    if (action) run->actions.push_back(*action);
  std::string codes;
  for (const GrmAction& action : run->actions) codes += (codes.empty() ? "" : ",") + std::to_string(int(action.actionType));
  XLOGF_I("{}({}, [{}], dontShowAgain {}, rule {}, option \"{}\", type {})", __func__, package, codes, dontShowAgain,
          xlogEscape(ruleId), xlogEscape(selectedOption), xlogEscape(messageType));
  grmRunActions(run);
}
