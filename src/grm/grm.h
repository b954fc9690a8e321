// Game-requirement rules: rule sets fetched from the cloud that decide whether an app may launch here
// and which message window to show. First form: the instance is stored and the fetch is logged; the
// message-window model is complete, its texts are the keys themselves and button actions are logged.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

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

// One action of a dialog button: its code and its parameters by name.
struct GrmAction {
  GrmActionType actionType = GRM_ACTION_NO_ACTION;
  std::map<std::string, std::string> actionDictionary;
};

// One dialog button: colour name ("Blue", "White", "Red", ...), label key and actions in file order.
struct GrmButton {
  std::string buttonColor;
  std::string buttonStringKey;
  std::list<GrmAction*> actions;
};

// The dialog a rule set offers. The data set that holds it owns the buttons and actions.
struct GrmMessageWindow {
  std::list<GrmButton*> buttons;
  std::string headerStringKey;
  std::string messageStringKey;
  std::string messageType;  // "Info", "Error" or another kind the rule dialog interprets
  std::string ruleId;
  bool dontShowOption = false;
  bool runningCountRuleMatched = false;
};

// Stores the instance name and starts fetching the rules.
void grmInit(const std::string& instanceName);
// The text of a dialog string key for the configured locale, written into `text`; always 0. Without
// an installed data set the key stands for its text.
int grmGetTranslatedString(const std::string& key, std::string& text);
// Carries out the actions of the clicked rule-dialog button (main thread).
void grmPerformAction(const std::string& package, const std::list<GrmAction*>& actions, bool dontShowAgain,
                      const std::string& ruleId, const std::string& selectedOption, const std::string& messageType);
// The message window of the first rule set for the package whose rules hold now at the evaluation
// point ("0" launch, "1" store, "2" both), or null. Without an installed data set there is none.
GrmMessageWindow* grmGetMessageWindow(const std::string& package, const std::string& evaluationPoint);
// Whether a rule set names the package; its launches then take one of the package's launch units.
// Without an installed data set none does.
bool grmHasRulesForPackage(const std::string& package);

// Stands in for the installed data set's look-ups; empty functions give the data set back.
struct GrmRuleLookups {
  std::function<GrmMessageWindow*(const std::string& package, const std::string& evaluationPoint)> messageWindow;
  std::function<bool(const std::string& package)> hasRules;
};
void grmSetRuleLookupsForTest(GrmRuleLookups lookups);
