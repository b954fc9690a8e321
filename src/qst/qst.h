// Quest tracking: the guest's rewards quest asks for so many seconds of play and so many interactions
// with an app; the module counts both per package, checks every 15 seconds which rules were met and
// reports them to the cloud. A rule is finished only once the cloud accepted its report.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct QstRule {
  std::string ruleId;
  std::string appPkg;  // "*": play time of every package; "?": the other package that was clicked
  int32_t usageTime = 0;
  int32_t userInteractions = 0;
  bool recurring = false;
  int32_t numOfOccurrences = 0;  // -1 without limit
  std::string cloudHandler;
};

struct QstAccomplishment {
  int32_t interactions = 0;
  int32_t usage = 0;
  QstRule rule;
  // Kept with the report until the cloud accepts it.
  std::string usageData;
  uint64_t serial = 0;
  bool sending = false;
};

struct QstContext {
  std::recursive_mutex mutex;
  std::string questName;
  std::string actionType;
  std::vector<QstRule> rules;
  // Per rule id: {interaction baseline, usage baseline in seconds}.
  std::map<std::string, std::vector<int32_t>> baselines;
  // Keyed by the package in lower case.
  std::map<std::string, int32_t> clickCounts;
  std::map<std::string, int32_t> interactionCounts;
  std::map<std::string, int32_t> remainingOccurrences;
  std::vector<std::string> completedRules;
  bool workerStarted = false;
  // Seconds per package (lower case) from closed slices; "TotalUsage" holds their sum.
  std::map<std::string, int32_t> playTime;
  int64_t foregroundStart = 0;  // steady microseconds
  std::string foregroundPackage;
  // Met rules whose report the cloud has not accepted yet, oldest first.
  std::vector<QstAccomplishment> reports;
  uint64_t nextSerial = 1;
};

QstContext& qstCtx();

// The guest's quest message (a parsed JSON value; null when the text was no JSON).
void qstReadQuest(const boost::json::value& quest);
// A new foreground app: closes the running slice of play time.
void qstSetForegroundPackage(const std::string& package);
// One user interaction with the app in front.
void qstUpdateClickForPackage(const std::string& package);
// Seconds the package spent in front, the running slice included.
int32_t qstGetTotalTimeForPackage(const std::string& package);
// Finds the rules met since they were last met and sends their reports (and those still waiting).
void qstUpdate();
