#include "grm/grm.h"

#include <mutex>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {
std::mutex g_lock;
std::string g_instance;
GrmRuleLookups g_lookups;

GrmRuleLookups currentLookups() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lookups;
}
}  // namespace

void grmInit(const std::string& instanceName) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_instance = instanceName;
  }
  XLOGF_D("{}({}): rule fetch not built into this player", __func__, instanceName);
}

int grmGetTranslatedString(const std::string& key, std::string& text) {
  text = key;
  XLOGF_D("{}({}): no rule translations in this player", __func__, key);
  return 0;
}

void grmPerformAction(const std::string& package, const std::list<GrmAction*>& actions, bool dontShowAgain,
                      const std::string& ruleId, const std::string& selectedOption, const std::string& messageType) {
  std::string codes;
  for (const GrmAction* action : actions) {
    if (!codes.empty()) codes += ",";
    codes += action ? std::to_string(action->actionType) : std::string("null");
  }
  XLOGF_D("{}({}, [{}], dontShowAgain {}, rule {}, option \"{}\", type {}): rule actions not built into this player",
          __func__, package, codes, dontShowAgain, ruleId, selectedOption, messageType);
}

GrmMessageWindow* grmGetMessageWindow(const std::string& package, const std::string& evaluationPoint) {
  if (const GrmRuleLookups lookups = currentLookups(); lookups.messageWindow)
    return lookups.messageWindow(package, evaluationPoint);
  XLOGF_D("{}({}, {}): no rule set installed", __func__, package, evaluationPoint);
  return nullptr;
}

bool grmHasRulesForPackage(const std::string& package) {
  if (const GrmRuleLookups lookups = currentLookups(); lookups.hasRules) return lookups.hasRules(package);
  XLOGF_D("{}({}): no rule set installed", __func__, package);
  return false;
}

void grmSetRuleLookupsForTest(GrmRuleLookups lookups) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_lookups = std::move(lookups);
}
