// The two rule files: the requirements document down to its rules, the dialogs and the translations.
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

#include "conf/conf.h"
#include "grm/grm_context.h"
#include "utl/utl_qfile.h"
#include "utl/utl_sem.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {

// Names the expected type for the log line of grmJsonMember; a type without a case of its own is
// shown as "Double".
const char* grmJsonTypeName(int type) {
  switch (type) {
    case QJsonValue::Bool: return "Bool";
    case QJsonValue::String: return "String";
    case QJsonValue::Array: return "Array";
    case QJsonValue::Object: return "Object";
    default: return "Double";
  }
}

// The function and line are passed through from the macro below, so that a log line names the
// parser that asked for the member and not this helper. On failure *out keeps its earlier value.
bool grmReadString(const char* function, int line, const QJsonObject& object, const char* key, std::string* out) {
  QJsonValue value;
  if (!grmJsonMember(function, line, object, key, QJsonValue::String, &value)) return false;
  *out = value.toString().toStdString();
  return true;
}
#define GRM_JSON_STRING(object, key, out) grmReadString(__func__, __LINE__, object, key, out)

// Reads the instance's list anew for each rule set, so a changed setting takes effect at the next
// parse. Ids must match exactly, including case.
bool grmIsIgnoredRule(const std::string& ruleId) {
  const std::vector<std::string> ignored = confGetInstanceList("grm_ignored_rules");
  return std::find(ignored.begin(), ignored.end(), ruleId) != ignored.end();
}

}  // namespace

bool grmJsonMember(const char* function, int line, const QJsonObject& object, const char* key, int type,
                   QJsonValue* out) {
  *out = object.value(QLatin1String(key));
  // Qt returns an undefined value for an absent key, so no separate look-up for presence is
  // needed. *out has been overwritten by now, even when the result is false.
  if (out->isUndefined() || out->isNull()) {
    XLOG_E("%s: %d: json value %s: Not defined", function, line, key);
    return false;
  }
  if (out->type() != type) {
    XLOG_E("%s: %d: json value %s: Invalid type %d expected %s", function, line, key, int(out->type()),
           grmJsonTypeName(type));
    return false;
  }
  return true;
}

// Nothing a parse of outside input throws (memory, a configuration read) leaves the module.
int grmParseRequirements(GrmData* data, const QJsonDocument* document) try {
  if (!data || !document) return -1;
  if (!document->isArray()) {
    XLOG_W("Grm Requirements has incorrect format");
    return -1;
  }
  // Bad entries are dropped one by one and the result is still 0; only a document that is no
  // array, or an exception, fails the parse.
  for (const QJsonValue& element : document->array()) {
    if (!element.isObject()) {
      XLOG_W("Grm Requirements array has incorrect format");
      continue;
    }
    const QJsonObject entry = element.toObject();
    std::string package;
    QJsonValue ruleSets;
    if (!GRM_JSON_STRING(entry, "pkgName", &package) || !GRM_JSON_MEMBER(entry, "RuleSets", QJsonValue::Array, &ruleSets))
      continue;
    // The package names the launch semaphore's files: only a package name may reach them.
    if (!utlIsValidPackageName(package)) {
      XLOGF_W("Grm Requirements entry dropped: \"{}\" is not a package name", xlogEscape(package));
      continue;
    }
    // Rule sets are collected here first, so that an entry which is later refused leaves what data
    // already holds for the package untouched.
    std::list<std::unique_ptr<GrmRuleSet>> parsed;
    bool rejected = false;
    for (const QJsonValue& ruleSet : ruleSets.toArray()) {
      if (!ruleSet.isObject()) {
        XLOG_W("Grm Requirements ruleSet object has incorrect format");
        // One element that is no object refuses the whole entry. A rule set that is an object but
        // comes back null from grmParseRuleSet is merely left out, and its neighbours stay.
        rejected = true;
        break;
      }
      if (std::unique_ptr<GrmRuleSet> set = grmParseRuleSet(package, ruleSet.toObject())) parsed.push_back(std::move(set));
    }
    if (rejected || parsed.empty()) continue;
    data->requirements[package] = std::move(parsed);  // a later entry of the package replaces this one
  }
  return 0;
} catch (const std::exception& e) {
  // Packages stored before the exception remain in data, so a caller must not use the set after
  // -1.
  XLOGF_E("grmParseRequirements: {}", e.what());
  return -1;
}

// Builds one rule set, or returns null when it is malformed, ignored by the instance or unable to
// match. The rules are alternatives: one that holds is enough, while inside a rule every
// expression must hold.
std::unique_ptr<GrmRuleSet> grmParseRuleSet(const std::string& package, const QJsonObject& object) {
  auto ruleSet = std::make_unique<GrmRuleSet>();
  if (!GRM_JSON_STRING(object, "description", &ruleSet->description) || !GRM_JSON_STRING(object, "ruleId", &ruleSet->ruleId))
    return nullptr;
  // Tested before the rules are parsed, so an ignored rule set costs no evaluation of system
  // facts.
  if (grmIsIgnoredRule(ruleSet->ruleId)) return nullptr;
  const QJsonValue point = object.value(QLatin1String("grmEvaluation"));
  // The member is optional: when absent or null, the evaluation point keeps its default and
  // nothing is logged. Present with another type, it refuses the rule set.
  if (!point.isUndefined() && !point.isNull()) {
    QJsonValue text;
    if (!GRM_JSON_MEMBER(object, "grmEvaluation", QJsonValue::String, &text)) return nullptr;
    ruleSet->evaluationPoint = grmEvaluationPointFromText(text.toString().toStdString());
  }
  QJsonValue rules;
  if (!GRM_JSON_MEMBER(object, "rules", QJsonValue::Array, &rules)) return nullptr;
  bool hasRunTimeRule = false;
  for (const QJsonValue& rule : rules.toArray()) {
    if (!rule.isObject()) {
      XLOG_W("Rule in GRM Requirement RuleSet %s has incorrect format", ruleSet->ruleId.c_str());
      return nullptr;
    }
    // Must start as false for each rule, since grmParseExpression only ever sets it. A flag
    // carried over from an earlier rule would hide one that already holds.
    bool runTime = false;
    // A rule is skipped both when it is malformed and when one of its system facts is false; the
    // other rules may still match.
    if (grmParseRule(package, rule.toObject(), ruleSet.get(), &runTime) != 0) continue;
    if (!runTime) {
      // Every expression of this rule held already: the rule set holds whatever the other rules say.
      ruleSet->rules.clear();
      ruleSet->matchesAlways = true;
      break;
    }
    hasRunTimeRule = true;
  }
  QJsonValue window;
  if (!GRM_JSON_MEMBER(object, "messageWindow", QJsonValue::Object, &window)) return nullptr;
  ruleSet->messageWindow = grmParseMessageWindow(window.toObject(), ruleSet->ruleId);
  if (!ruleSet->messageWindow) return nullptr;
  // Without a rule left to evaluate later, the set could never match. The window is parsed first
  // even so, and problems in it are logged.
  if (!ruleSet->matchesAlways && !hasRunTimeRule) return nullptr;
  return ruleSet;
}

// Joins the expressions with "and": the first that returns -1 ends the rule, which is then not
// added. Facts that hold return 0 without being stored, so a rule with a true "Ram" fact and an
// "Fps" expression keeps only the latter. An empty array returns 0 with the flag still false,
// which the caller takes as a rule that holds already.
int grmParseRule(const std::string& package, const QJsonObject& object, GrmRuleSet* ruleSet,
                 bool* hasRunTimeExpression) {
  auto rule = std::make_unique<GrmRule>();
  QJsonValue expressions;
  if (!GRM_JSON_MEMBER(object, "expressions", QJsonValue::Array, &expressions)) return -1;
  for (const QJsonValue& expression : expressions.toArray()) {
    if (!expression.isObject()) {
      XLOG_W("Expression in GRM Requirement RuleSet %s has incorrect format", ruleSet->ruleId.c_str());
      return -1;
    }
    if (grmParseExpression(package, expression.toObject(), rule.get(), hasRunTimeExpression) != 0) return -1;
  }
  ruleSet->rules.push_back(std::move(rule));
  return 0;
}

// All five members are required, and the first bad one ends the check, so one log line appears per
// window. A single bad button refuses the window, and with it the rule set.
std::unique_ptr<GrmMessageWindow> grmParseMessageWindow(const QJsonObject& object, const std::string& ruleId) {
  auto window = std::make_unique<GrmMessageWindow>();
  window->ruleId = ruleId;
  QJsonValue dontShow, buttons;
  if (!GRM_JSON_STRING(object, "headerStringKey", &window->headerStringKey) ||
      !GRM_JSON_STRING(object, "messageStringKey", &window->messageStringKey) ||
      !GRM_JSON_STRING(object, "messageType", &window->messageType) ||
      !GRM_JSON_MEMBER(object, "dontShowOption", QJsonValue::Bool, &dontShow) ||
      !GRM_JSON_MEMBER(object, "buttons", QJsonValue::Array, &buttons))
    return nullptr;
  window->dontShowOption = dontShow.toBool();
  for (const QJsonValue& button : buttons.toArray()) {
    if (!button.isObject()) {
      XLOG_W("Cannot parse Message Window for GRM for ruleID : %s", ruleId.c_str());
      return nullptr;
    }
    std::unique_ptr<GrmButton> parsed = grmParseButton(button.toObject());
    if (!parsed) return nullptr;
    window->buttons.push_back(std::move(parsed));
  }
  return window;
}

std::unique_ptr<GrmButton> grmParseButton(const QJsonObject& object) {
  auto button = std::make_unique<GrmButton>();
  QJsonValue actions;
  if (!GRM_JSON_STRING(object, "buttonColor", &button->buttonColor) ||
      !GRM_JSON_STRING(object, "buttonStringKey", &button->buttonStringKey) ||
      !GRM_JSON_MEMBER(object, "actions", QJsonValue::Array, &actions))
    return nullptr;
  for (const QJsonValue& element : actions.toArray()) {
    if (!element.isObject()) return nullptr;
    const QJsonObject action = element.toObject();
    // The action is added before it is filled. The reference stays valid because the vector holds
    // pointers, and a later failure discards the whole button with it.
    GrmAction& parsed = *button->actions.emplace_back(std::make_unique<GrmAction>());
    const QJsonValue type = action.value(QLatin1String("actionType"));
    if (!type.isUndefined() && !type.isNull()) {
      QJsonValue name;
      if (!GRM_JSON_MEMBER(action, "actionType", QJsonValue::String, &name)) return nullptr;
      parsed.actionType = grmParseActionType(name.toString().toStdString());
    }
    QJsonValue dictionary;
    if (!GRM_JSON_MEMBER(action, "actionDictionary", QJsonValue::Object, &dictionary)) return nullptr;
    const QJsonObject members = dictionary.toObject();
    // A value that is not a string is kept as an empty text, so the key is still present for
    // whoever reads the dictionary.
    for (auto it = members.begin(); it != members.end(); ++it)
      parsed.actionDictionary[it.key().toStdString()] = it.value().isString() ? it.value().toString().toStdString() : "";
  }
  return button;
}

// Stricter than the requirements parse: one locale or text of the wrong type fails the whole
// document. Texts read before that point stay in data, so the set is usable only after 0.
int grmParseTranslations(GrmData* data, const QJsonDocument* document) try {
  if (!data || !document) return -1;
  const QJsonObject locales = document->object();  // empty for a document that is no object
  for (auto locale = locales.begin(); locale != locales.end(); ++locale) {
    const std::string localeName = locale.key().toStdString();
    QJsonValue texts;
    if (!GRM_JSON_MEMBER(locales, localeName.c_str(), QJsonValue::Object, &texts)) return -1;
    const QJsonObject keys = texts.toObject();
    // Creates the locale even when it has no texts. For a locale already in data, texts are added
    // or overwritten key by key, not replaced as a whole.
    std::map<std::string, std::string>& stored = data->translations[localeName];
    for (auto key = keys.begin(); key != keys.end(); ++key) {
      const std::string keyName = key.key().toStdString();
      QJsonValue text;
      if (!GRM_JSON_MEMBER(keys, keyName.c_str(), QJsonValue::String, &text)) return -1;
      stored[keyName] = text.toString().toStdString();
    }
  }
  return 0;
} catch (const std::exception& e) {
  XLOGF_E("grmParseTranslations: {}", e.what());
  return -1;
}

std::unique_ptr<QJsonDocument> grmReadDocument(const std::filesystem::path& path, std::string* error) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    *error = "open";
    return nullptr;
  }
  const QByteArray bytes = utlReadAtMost(file, kGrmMaxFileBytes);
  // A file of exactly 8388608 bytes passes; one byte more is refused before any JSON is parsed.
  if (bytes.size() > kGrmMaxFileBytes) {
    *error = "size";
    return nullptr;
  }
  auto document = std::make_unique<QJsonDocument>(QJsonDocument::fromJson(bytes));
  if (document->isNull()) {
    *error = "json";
    return nullptr;
  }
  return document;
}

namespace {

// Reads a stored file into its document slot and parses it into a scratch data set.
bool grmIsFileValid(const char* fileName, std::unique_ptr<QJsonDocument> GrmContext::*slot,
                    int (*parse)(GrmData*, const QJsonDocument*)) {
  try {
    std::string error;
    std::unique_ptr<QJsonDocument> document = grmReadDocument(grmEngineDir() / fileName, &error);
    if (!document) return false;
    // Only the verdict of this parse is kept: the scratch set is discarded, and the installed data
    // set is not touched.
    GrmData scratch;
    const bool valid = parse(&scratch, document.get()) == 0;
    GrmContext& ctx = grmCtx();
    // Taken only after reading and parsing, so that look-ups do not wait for the file.
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    // The slot takes every document that is JSON, even one the parser refused, so the return value
    // has to be checked before using it. When the read fails, the slot keeps its previous
    // document.
    ctx.*slot = std::move(document);
    return valid;
  } catch (const std::exception& e) {
    XLOGF_E("{}: {}", fileName, e.what());
    return false;
  }
}

}  // namespace

// More than a test: it also replaces the requirements document held in the context.
bool grmIsRequirementsFileValid() {
  return grmIsFileValid("requirements.json", &GrmContext::requirementsDocument, &grmParseRequirements);
}

bool grmIsTranslationsFileValid() {
  return grmIsFileValid("translations.json", &GrmContext::translationsDocument, &grmParseTranslations);
}
