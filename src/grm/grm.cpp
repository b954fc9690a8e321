// The module context, the installed data set with its look-ups, and installing rule files.
#include "grm/grm.h"

#include <QJsonDocument>

#include <algorithm>

#include "conf/conf.h"
#include "grm/grm_context.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// Keeps one parsed rule data set behind the context's mutex and answers look-ups from it.
// Installing builds the new set completely before swapping the pointer, so a failed parse leaves
// the old one in use. A look-up copies the shared pointer under the mutex and evaluates after
// releasing it, so an update can install meanwhile. Test look-ups, when set, take precedence for
// message windows and the has-rules question, but not for translations.
static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {

// The position of a name is its GrmActionType value, so the order must match the enum: "Fps" at
// index 11 gives GRM_ACTION_FPS.
constexpr const char* kActionNames[] = {
    "UpdateRam",  "UserBrowser",     "DownloadFileAndExecute", "GlMode",         "MemAllocator",
    "DeviceProfile", "DPI",          "CpuCores",               "Resolution",     "RestartLarkvale",
    "RestartMachine", "Fps",         "EditConf",               "ClearAppData",   "ContinueAnyway",
    "ChangeAndroidImage", "UpgradeEngine", "NoAction"};

GrmRuleLookups g_lookups;  // guarded by the context's mutex

// Hands out a copy, so the caller runs the functions after the mutex is released.
GrmRuleLookups grmCurrentLookups() {
  std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
  return g_lookups;
}

std::shared_ptr<GrmData> grmCurrentData() {
  GrmContext& ctx = grmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  return ctx.currentData;
}

bool grmIsIgnored(const std::string& ruleId) {
  const std::vector<std::string> ignored = confGetInstanceList("grm_ignored_rules");
  return std::find(ignored.begin(), ignored.end(), ruleId) != ignored.end();
}

}  // namespace

GrmContext& grmCtx() {
  static GrmContext* ctx = new GrmContext;  // never freed: threads may still ask at process end
  return *ctx;
}

std::string grmInstanceName() {
  GrmContext& ctx = grmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  return ctx.instanceName;
}

std::filesystem::path grmEngineDir() {
  GrmContext& ctx = grmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  // An empty engineDir means not yet computed; metadataPath is derived in the same step so that
  // the two agree.
  if (ctx.engineDir.empty()) {
    ctx.engineDir = utlDataDir() / "Engine";
    ctx.metadataPath = ctx.engineDir / "grm_metadata.json";
  }
  return ctx.engineDir;
}

GrmActionType grmParseActionType(const std::string& name) {
  for (uint32_t i = 0; i < std::size(kActionNames); ++i)
    if (xstrEqualNoCase(name, kActionNames[i])) return static_cast<GrmActionType>(i);
  return GRM_ACTION_NO_ACTION;
}

GrmEvaluationPoint grmEvaluationPointFromText(const std::string& text) {
  if (text == "1") return GRM_EVAL_STORE_PAGE;
  if (text == "2") return GRM_EVAL_BOTH;
  return GRM_EVAL_APP_LAUNCH;
}

// ---- Evaluation and look-up ----

bool grmEvaluateRuleSet(GrmRuleSet* ruleSet) {
  // The ignore list is asked again at each evaluation, not just at parsing, and it wins over
  // matchesAlways.
  if (!ruleSet || grmIsIgnored(ruleSet->ruleId)) return false;
  if (ruleSet->matchesAlways) return true;
  for (const std::unique_ptr<GrmRule>& rule : ruleSet->rules) {
    // Stops at the first expression that fails; one without a left operand counts as failed. A
    // rule with no expressions would hold.
    const bool holds = std::all_of(rule->expressions.begin(), rule->expressions.end(), [](const auto& e) {
      return e->left && e->left->compare(e->right.get(), e->contextJson, e->op);
    });
    if (holds) {
      // The first rule that holds decides the flag; a later rule that would also match is not
      // looked at.
      ruleSet->messageWindow->runningCountRuleMatched = rule->hasRunningCountCheck;
      return true;
    }
  }
  return false;
}

std::shared_ptr<GrmMessageWindow> grmGetMessageWindow(const std::string& package, const std::string& evaluationPoint) {
  try {
    if (const GrmRuleLookups lookups = grmCurrentLookups(); lookups.messageWindow)
      return lookups.messageWindow(package, evaluationPoint);
    // The data set stays alive while it is evaluated and while the caller holds the window.
    const std::shared_ptr<GrmData> data = grmCurrentData();
    if (!data) return nullptr;
    const auto entry = data->requirements.find(package);
    if (entry == data->requirements.end()) return nullptr;
    const GrmEvaluationPoint point = grmEvaluationPointFromText(evaluationPoint);
    for (const std::unique_ptr<GrmRuleSet>& ruleSet : entry->second) {
      // A query of "1" passes sets marked store page or both, while a query of "2" passes only
      // those marked both.
      if (ruleSet->evaluationPoint != point && ruleSet->evaluationPoint != GRM_EVAL_BOTH) continue;
      // The aliasing constructor shares ownership of the whole GrmData while pointing at the
      // window, which the rule set's unique_ptr still owns.
      if (grmEvaluateRuleSet(ruleSet.get())) return std::shared_ptr<GrmMessageWindow>(data, ruleSet->messageWindow.get());
    }
  } catch (const std::exception& e) {
    XLOGF_E("{}({}, {}): {}", __func__, package, evaluationPoint, e.what());
  }
  return nullptr;
}

bool grmHasRulesForPackage(const std::string& package) {
  if (const GrmRuleLookups lookups = grmCurrentLookups(); lookups.hasRules) return lookups.hasRules(package);
  // The requirements are not consulted: a package with rule sets but no entry in
  // launchCountedPackages gives false.
  GrmContext& ctx = grmCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  return ctx.launchCountedPackages.count(package) != 0;
}

int grmGetTranslatedString(const std::string& key, std::string& text) try {
  const std::shared_ptr<GrmData> data = grmCurrentData();
  if (!data) {
    text = key;
    return 0;
  }
  // Gives empty text for an unknown locale, an unknown key and a stored empty text alike, so each
  // of them falls through to "en-US". It uses find because operator[] would insert into the shared
  // data set.
  auto lookup = [&](const std::string& locale) -> std::string {
    const auto texts = data->translations.find(locale);
    if (texts == data->translations.end()) return {};
    const auto found = texts->second.find(key);
    return found == texts->second.end() ? std::string() : found->second;
  };
  text = lookup(confGetString("lkv.locale"));
  if (text.empty()) text = lookup("en-US");
  return 0;
} catch (const std::exception& e) {
  XLOGF_E("grmGetTranslatedString({}): {}", key, e.what());
  text.clear();
  return 0;
}

void grmSetRuleLookupsForTest(GrmRuleLookups lookups) {
  std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
  g_lookups = std::move(lookups);
}

// ---- Installing rules ----

int grmUpdate(QJsonDocument* translations, QJsonDocument* requirements) {
  std::shared_ptr<GrmData> data;
  try {
    data = std::make_shared<GrmData>();
    if (const int rc = grmParseTranslations(data.get(), translations); rc != 0) {
      XLOG_E("Could not parse grm translations");
      return rc;
    }
    if (const int rc = grmParseRequirements(data.get(), requirements); rc != 0) {
      XLOG_E("Could not parse grm requirements");
      return rc;
    }
  } catch (const std::exception& e) {
    XLOGF_E("{}: {}", __func__, e.what());
    return -1;
  }
  GrmContext& ctx = grmCtx();
  std::unique_lock<std::recursive_mutex> lock(ctx.mutex);
  // After the swap, data holds the previous set. Unlocking before the return means that, if this
  // was the last reference, its destruction runs outside the mutex.
  ctx.currentData.swap(data);
  lock.unlock();
  return 0;  // the previous data set goes with its last holder, here or in a look-up still running
}

int grmLoadFromFile() {
  try {
    const std::filesystem::path engine = grmEngineDir();
    std::unique_ptr<QJsonDocument> documents[2];
    const char* names[] = {"translations.json", "requirements.json"};
    // Translations come first; a failure on either file returns before grmUpdate, so the installed
    // data set stays as it was.
    for (int i = 0; i < 2; ++i) {
      std::string error;
      documents[i] = grmReadDocument(engine / names[i], &error);
      if (error == "open") XLOG_W("Could not open %s", names[i]);
      else if (error == "size") XLOGF_E("{} is larger than {} bytes", names[i], kGrmMaxFileBytes);
      else if (error == "json") XLOG_E("Could not read data from %s", names[i]);
      if (!documents[i]) return -1;
    }
    return grmUpdate(documents[0].get(), documents[1].get());
  } catch (const std::exception& e) {
    XLOGF_E("{}: {}", __func__, e.what());
    return -1;
  }
}
