// Game-requirement rules: rule sets per Android package that decide whether an app may launch or its
// store page may open on this instance, and which dialog to offer instead. Two JSON files in the
// data directory's "Engine" folder ("requirements.json" and "translations.json") are parsed into one
// data set, `GrmData`; expressions on facts of the product, the instance and the machine are decided
// while parsing, the others (operands read at each evaluation) when the player asks.
//
// The installed data set is shared: a look-up holds it while it evaluates, and the window it returns
// keeps the data set (buttons, actions) alive for as long as the caller holds the window, even when
// an update installs a new data set meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QJsonDocument;
class QJsonObject;

// ---- Data model ----

// The code of a rule dialog's action; the rule file names it.
enum GrmActionType : uint32_t {
  GRM_ACTION_UPDATE_RAM = 0,
  GRM_ACTION_USER_BROWSER = 1,
  GRM_ACTION_DOWNLOAD_FILE_AND_EXECUTE = 2,
  GRM_ACTION_GL_MODE = 3,
  GRM_ACTION_MEM_ALLOCATOR = 4,
  GRM_ACTION_DEVICE_PROFILE = 5,
  GRM_ACTION_DPI = 6,
  GRM_ACTION_CPU_CORES = 7,
  GRM_ACTION_RESOLUTION = 8,
  GRM_ACTION_RESTART_LARKVALE = 9,
  GRM_ACTION_RESTART_MACHINE = 10,
  GRM_ACTION_FPS = 11,
  GRM_ACTION_EDIT_CONF = 12,
  GRM_ACTION_CLEAR_APP_DATA = 13,
  GRM_ACTION_CONTINUE_ANYWAY = 14,
  GRM_ACTION_CHANGE_ANDROID_IMAGE = 15,
  GRM_ACTION_UPGRADE_ENGINE = 16,
  GRM_ACTION_NO_ACTION = 17,
};

// The code of an action name, ASCII case ignored; GRM_ACTION_NO_ACTION for any other name.
GrmActionType grmParseActionType(const std::string& name);

// The relation an expression tests; GRM_OP_NONE (any other name) never holds.
enum GrmOperator : uint32_t {
  GRM_OP_LESS_THAN = 0,
  GRM_OP_GREATER_THAN = 1,
  GRM_OP_EQUAL = 2,
  GRM_OP_NOT_EQUAL = 3,
  GRM_OP_LESS_THAN_EQUAL = 4,
  GRM_OP_GREATER_THAN_EQUAL = 5,
  GRM_OP_STARTS_WITH = 6,
  GRM_OP_CONTAINS = 7,
  GRM_OP_DOES_NOT_CONTAIN = 8,
  GRM_OP_LIKE_REGEX = 9,
  GRM_OP_IN = 10,
  GRM_OP_NOT_IN = 11,
  GRM_OP_NONE = 12,
};

// The operator of a name, ASCII case ignored.
GrmOperator grmOperatorFromName(const std::string& name);

// Where a rule set applies: "1" store page, "2" both, any other text app launch.
enum GrmEvaluationPoint : uint32_t {
  GRM_EVAL_APP_LAUNCH = 0,
  GRM_EVAL_STORE_PAGE = 1,
  GRM_EVAL_BOTH = 2,
};

GrmEvaluationPoint grmEvaluationPointFromText(const std::string& text);

// One action of a dialog button: its code and its parameters by name.
struct GrmAction {
  GrmActionType actionType = GRM_ACTION_NO_ACTION;
  std::map<std::string, std::string> actionDictionary;
};

// One dialog button: colour name ("Blue", "White", "Red", ...), label key and actions in file order.
struct GrmButton {
  std::string buttonColor;
  std::string buttonStringKey;
  std::list<std::unique_ptr<GrmAction>> actions;
};

// The dialog a rule set offers.
struct GrmMessageWindow {
  std::list<std::unique_ptr<GrmButton>> buttons;
  std::string headerStringKey;
  std::string messageStringKey;
  std::string messageType;  // "Info", "Error" or another kind the rule dialog interprets
  std::string ruleId;
  bool dontShowOption = false;
  // Set at each evaluation that matches: whether the rule that held tests the running count. Threads
  // that evaluate the same data set at once each write it.
  std::atomic<bool> runningCountRuleMatched{false};
};

// ---- Operands ----

// The left or right side of an expression. compare() tests this operand's current value against the
// other side under the operator; the expression's context text is passed along and not read.
struct GrmOperand {
  virtual bool compare(const GrmOperand* other, const std::string& contextJson, GrmOperator op) const = 0;
  virtual ~GrmOperand() = default;
};

// The four value families. Their get() returns the stored value unless a subclass reads it live.
struct GrmOperandBool : GrmOperand {
  bool value = false;
  GrmOperandBool() = default;
  explicit GrmOperandBool(bool v) : value(v) {}
  virtual bool get() const { return value; }
  bool compare(const GrmOperand* other, const std::string& contextJson, GrmOperator op) const override;
};

struct GrmOperandInt : GrmOperand {
  int32_t value = 0;
  virtual int32_t get() const { return value; }
  bool compare(const GrmOperand* other, const std::string& contextJson, GrmOperator op) const override;
};

struct GrmOperandString : GrmOperand {
  std::string value;
  GrmOperandString() = default;
  explicit GrmOperandString(std::string v) : value(std::move(v)) {}
  virtual std::string get() const { return value; }
  bool compare(const GrmOperand* other, const std::string& contextJson, GrmOperator op) const override;
};

struct GrmOperandMultiString : GrmOperand {
  std::vector<std::string> value;
  virtual std::vector<std::string> get() const { return value; }
  bool compare(const GrmOperand* other, const std::string& contextJson, GrmOperator op) const override;
};

// The full configuration key a configuration operand reads.
struct GrmOperandConf {
  std::string key;
};

struct GrmOperandAppVersionCode : GrmOperandInt {
  std::string package;
  int32_t get() const override;  // -1 when the app is not in the installed-apps cache
};

// Whether one more launch of the package fits its launch semaphore of `count` units.
struct GrmOperandAppRunningCountAcrossInstances : GrmOperandBool {
  std::string package;
  int32_t count = 1;
  bool get() const override;
};

struct GrmOperandCustomKeyMappingExists : GrmOperandBool {
  std::string package;
  bool get() const override;
};

struct GrmOperandFps : GrmOperandInt {
  int32_t get() const override;
};

struct GrmOperandDeviceProfile : GrmOperandString {
  std::string get() const override;
};

struct GrmOperandGpu : GrmOperandString {
  std::string get() const override;
};

struct GrmOperandConfBool : GrmOperandBool, GrmOperandConf {
  bool get() const override;
};

struct GrmOperandConfI32 : GrmOperandInt, GrmOperandConf {
  int32_t get() const override;
};

struct GrmOperandConfI64 : GrmOperandInt, GrmOperandConf {
  int32_t get() const override;
};

struct GrmOperandConfString : GrmOperandString, GrmOperandConf {
  std::string get() const override;
};

struct GrmOperandConfMultiString : GrmOperandMultiString, GrmOperandConf {
  std::vector<std::string> get() const override;
};

// ---- Rules ----

// One comparison evaluated at run time.
struct GrmExpression {
  std::unique_ptr<GrmOperand> left;
  std::unique_ptr<GrmOperand> right;
  GrmOperator op = GRM_OP_NONE;
  std::string contextJson;
};

// A conjunction of expressions.
struct GrmRule {
  std::list<std::unique_ptr<GrmExpression>> expressions;
  bool hasRunningCountCheck = false;
};

// Alternatives: the rule set holds when any rule holds.
struct GrmRuleSet {
  std::list<std::unique_ptr<GrmRule>> rules;
  std::string description;
  std::string ruleId;
  GrmEvaluationPoint evaluationPoint = GRM_EVAL_APP_LAUNCH;
  std::unique_ptr<GrmMessageWindow> messageWindow;
  bool matchesAlways = false;  // a rule held entirely when the file was parsed
};

// One parsed pair of rule files.
struct GrmData {
  // Package name (exact) to its rule sets in file order.
  std::map<std::string, std::list<std::unique_ptr<GrmRuleSet>>> requirements;
  // Locale to string key to text.
  std::map<std::string, std::map<std::string, std::string>> translations;
};

// ---- Rule files ----

// Fill the data set from a parsed document. 0 when read (entries may have been dropped, each with
// its log line), -1 when an argument is null or the document has the wrong shape (requirements: not
// an array) or, for translations, one entry is bad.
int grmParseRequirements(GrmData* data, const QJsonDocument* document);
int grmParseTranslations(GrmData* data, const QJsonDocument* document);
// Null when the rule set is rejected, skipped (its id in the instance's "grm_ignored_rules") or left
// with nothing to evaluate.
std::unique_ptr<GrmRuleSet> grmParseRuleSet(const std::string& package, const QJsonObject& object);
// 0 and the rule appended to the rule set, or -1. *hasRunTimeExpression is set when an expression
// was appended.
int grmParseRule(const std::string& package, const QJsonObject& object, GrmRuleSet* ruleSet,
                 bool* hasRunTimeExpression);
// 0 when the expression was appended to the rule or was decided true at once; -1 when it is invalid
// or was decided false.
int grmParseExpression(const std::string& package, const QJsonObject& object, GrmRule* rule,
                       bool* hasRunTimeExpression);
std::unique_ptr<GrmMessageWindow> grmParseMessageWindow(const QJsonObject& object, const std::string& ruleId);
std::unique_ptr<GrmButton> grmParseButton(const QJsonObject& object);

// Whether the stored file exists, is JSON (at most 8 MiB) and parses; keeps the document read.
bool grmIsRequirementsFileValid();
bool grmIsTranslationsFileValid();

// ---- Comparisons and system facts ----
bool grmCompareInt(int32_t value, const std::string& right, GrmOperator op);
bool grmCompareString(const std::string& value, const std::string& right, GrmOperator op);
bool grmCompareMultiString(const std::vector<std::string>& value, const std::string& right, GrmOperator op);
bool grmCompareBool(bool value, bool right, GrmOperator op);
bool grmCompareVersion(const std::string& value, const std::string& right, GrmOperator op);
// Whether the named fact of the product, the instance or the machine stands in the operator's
// relation to the right text now; false for an unknown name.
bool grmEvaluateSystemFact(const std::string& name, const std::string& rightOperand, const std::string& operatorName);

// ---- Evaluation and look-up ----

// The message window of the first rule set for the package that applies at the evaluation point
// ("0" launch, "1" store, "2" both) and holds now, or null. The window keeps its data set alive.
std::shared_ptr<GrmMessageWindow> grmGetMessageWindow(const std::string& package, const std::string& evaluationPoint);
bool grmEvaluateRuleSet(GrmRuleSet* ruleSet);
// True once a running-count operand of the package has been evaluated in this process: its launches
// then take one of the package's launch units.
bool grmHasRulesForPackage(const std::string& package);
// The text of a dialog string key in the user's locale ("lkv.locale"), else in "en-US", else empty;
// always 0. Without an installed data set the key stands for its text.
int grmGetTranslatedString(const std::string& key, std::string& text);

// ---- Installing rules ----

// Stores the instance name and asks the cloud for the current rule files (grmGetFromCloudAsync); 0.
int grmInit(const std::string& instanceName);
// Reads the download record and sends the query for the files' addresses. The reply and the downloads
// are handled on the cloud thread: files whose address changed, or whose stored copy is missing or
// does not parse, are downloaded; a pair that parses is installed, saved and then recorded. Every
// failure falls back to the stored files when no rules are installed yet.
void grmGetFromCloudAsync();
// The addresses of the last installed download, from "grm_metadata.json" under the machine-wide record
// lock. The outputs keep their values when there is no record, it is unreadable (then deleted) or the
// lock stays held elsewhere for 2 s.
void grmReadFromMetadata(std::string& translationsUrl, std::string& requirementsUrl);
// Writes the record under the lock; false (logged) when it could not be written.
bool grmSaveMetadata(const std::string& translationsUrl, const std::string& requirementsUrl);
// Writes "translations.json", then "requirements.json" into the "Engine" folder, each whole through a
// save file; true when both were committed.
bool grmSaveDataToFile(const QJsonDocument* translations, const QJsonDocument* requirements);
// Parses both documents into a new data set and installs it; 0, or the failing parser's result.
int grmUpdate(QJsonDocument* translations, QJsonDocument* requirements);
// Reads both stored files and installs them; grmUpdate's result, or -1 when a file cannot be opened,
// is larger than 8 MiB or is not JSON.
int grmLoadFromFile();
// The name of the machine-wide lock of the download record.
std::string grmRecordLockName();

// ---- Rule dialog actions ----

// The player's services the actions use; the player hands them down at start-up (the module sits
// below the player). An empty entry makes its call a logged no-op (a question answers "no").
struct GrmPlayerHooks {
  std::function<void()> restartPlayer;
  // Tells the launcher that the instance's configuration changed.
  std::function<void()> notifyInstanceConfigChanged;
  // Starts the separate launcher product with the argument text.
  std::function<void(const std::string& argument)> launchLvx;
  // Asks the user a yes/no question (main thread); `answer` runs on the main thread once answered.
  std::function<void(const std::string& title, const std::string& text, std::function<void(bool yes)> answer)>
      askUser;
};
void grmSetPlayerHooks(const GrmPlayerHooks& hooks);
// Carries out the actions of the clicked rule-dialog button in order, then restarts the player or
// launches the app (main thread). The actions are copied at the call: a graphics-mode check waits for
// its tool off the main thread and the rest of the list continues on the main thread afterwards.
void grmPerformAction(const std::string& package, const std::list<std::unique_ptr<GrmAction>>& actions,
                      bool dontShowAgain, const std::string& ruleId, const std::string& selectedOption,
                      const std::string& messageType);
// How long the graphics-mode check tool is waited for (60 s unless a test changes it).
void grmSetGlCheckTimeoutForTest(int milliseconds);

// Stands in for the installed data set's look-ups; empty functions give the data set back.
struct GrmRuleLookups {
  std::function<std::shared_ptr<GrmMessageWindow>(const std::string& package, const std::string& evaluationPoint)>
      messageWindow;
  std::function<bool(const std::string& package)> hasRules;
};
void grmSetRuleLookupsForTest(GrmRuleLookups lookups);
