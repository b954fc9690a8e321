/*
 * Turns foreground switches and clicks into per-package counters and compares them with the
 * quest's rules. qstReadQuest installs rules and baselines and starts one worker thread, which
 * calls qstUpdate periodically. qstUpdate queues a report for each rule met and hands the queue to
 * the cloud; the answer comes back through qstOnReportAnswered, which finishes the rule or leaves
 * the report for the next round. Everything shares the context from qstCtx under its recursive
 * mutex, which lets these functions call one another with the lock held.
 */
#include "qst/qst.h"

#include <algorithm>
#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "cld/cld.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_QST;

namespace {

constexpr int64_t kUpdateIntervalUs = 15 * 1000000LL;
constexpr size_t kMaxWaitingReports = 16;
constexpr const char* kTotalUsage = "TotalUsage";
constexpr const char* kDefaultHandler = "/tolvi_points/quest_rule_accomplished";

using Lock = std::lock_guard<std::recursive_mutex>;

// Drops the fraction: 1,999,999 microseconds count as 1 second, so every closed slice is rounded
// down.
int32_t qstSeconds(int64_t us) { return int32_t(us / 1000000); }

// Time since the current app came to the front, not yet in playTime. The caller holds the lock.
int32_t qstRunningSlice(const QstContext& ctx) {
  if (ctx.foregroundPackage.empty()) return 0;
  return qstSeconds(xtimeSteadyUs() - ctx.foregroundStart);
}

// Every package's play time, the running slice included; "TotalUsage" is their sum already.
int32_t qstAllPackagesTime(const QstContext& ctx) {
  int64_t sum = qstRunningSlice(ctx);
  for (const auto& [package, seconds] : ctx.playTime) {
    // Adding the stored sum too would double the result: 60 and 30 seconds with their total of 90
    // would give 180.
    if (package != kTotalUsage) sum += seconds;
  }
  return int32_t(sum);
}

QstRule qstReadRule(const boost::json::value& v) {
  QstRule r;
  r.ruleId = xjsonGetString(v, "rule_id");
  r.appPkg = xjsonGetString(v, "app_pkg");
  r.usageTime = xjsonGetInt(v, "usage_time");
  r.userInteractions = xjsonGetInt(v, "user_interactions");
  r.recurring = xjsonGetBool(v, "recurring", false);
  r.numOfOccurrences = xjsonGetInt(v, "num_of_occurrences");
  r.cloudHandler = xjsonGetString(v, "cloud_handler");
  return r;
}

// completedRules outlives a change of quest, so a rule id that once got here is not reported again
// under a later quest message.
bool qstIsCompleted(const QstContext& ctx, const std::string& ruleId) {
  return std::find(ctx.completedRules.begin(), ctx.completedRules.end(), ruleId) != ctx.completedRules.end();
}

bool qstIsWaiting(const QstContext& ctx, const std::string& ruleId) {
  return std::any_of(ctx.reports.begin(), ctx.reports.end(),
                     [&ruleId](const QstAccomplishment& a) { return a.rule.ruleId == ruleId; });
}

// Covers closed slices, with "TotalUsage" among the keys; the running slice is not in it.
std::string qstUsageData(const QstContext& ctx) {
  boost::json::object usage;
  for (const auto& [package, seconds] : ctx.playTime) usage[package] = seconds;
  std::ostringstream out;
  xjsonPrint(usage, out);
  return out.str();
}

// The cloud accepted the report: the rule counts as met once more.
void qstOnReportAccepted(QstContext& ctx, const QstRule& rule) {
  if (!rule.recurring) {
    ctx.completedRules.push_back(rule.ruleId);
    return;
  }
  // A recurring rule with no entry, or with -1, never completes. With 3 occurrences the count goes
  // 2, 1, 0, and the third accepted report completes the rule.
  auto left = ctx.remainingOccurrences.find(rule.ruleId);
  if (left == ctx.remainingOccurrences.end() || left->second == -1) return;
  // 0 is taken as one report: the count never wraps to the "without limit" value.
  if (--left->second <= 0) ctx.completedRules.push_back(rule.ruleId);
}

// Finds the report by serial, because the list may have shifted since it was sent. The recursive
// lock also admits an answer delivered from inside the send call on the same thread.
void qstOnReportAnswered(uint64_t serial, int error) {
  QstContext& ctx = qstCtx();
  Lock lock(ctx.mutex);
  auto it = std::find_if(ctx.reports.begin(), ctx.reports.end(),
                         [serial](const QstAccomplishment& a) { return a.serial == serial; });
  // The report was dropped from a full list while its answer was under way; the answer then
  // changes nothing.
  if (it == ctx.reports.end()) return;
  if (error != 0) {
    it->sending = false;  // sent again at the next update
    return;
  }
  // Copied first, since the erase destroys the element that holds the rule.
  const QstRule rule = it->rule;
  ctx.reports.erase(it);
  qstOnReportAccepted(ctx, rule);
}

void qstSendReports(QstContext& ctx) {
  std::vector<uint64_t> due;
  for (QstAccomplishment& a : ctx.reports) {
    if (!a.sending) {
      // Marked before sending, so that a later update does not send the report again while its
      // answer is outstanding.
      a.sending = true;
      due.push_back(a.serial);
    }
  }
  // An answer can come at once (a refusal) and change the list: each report is looked up again.
  for (uint64_t serial : due) {
    auto it = std::find_if(ctx.reports.begin(), ctx.reports.end(),
                           [serial](const QstAccomplishment& a) { return a.serial == serial; });
    if (it == ctx.reports.end()) continue;
    // A copy, because an answer during the call may erase the element whose strings are being
    // passed.
    const QstAccomplishment a = *it;
    cldSendQuestRuleComplete(a.rule.cloudHandler.empty() ? kDefaultHandler : a.rule.cloudHandler, ctx.questName,
                             a.rule.ruleId, a.rule.appPkg, std::to_string(a.usage), std::to_string(a.interactions),
                             a.usageData, [serial](int error, const std::string&) { qstOnReportAnswered(serial, error); });
  }
}

// Sleeps first, so the first check comes a full interval after the quest arrives. The loop never
// ends.
void qstWorker() {
  xthrSetName("qst");
  for (;;) {
    xtimeSleepUs(kUpdateIntervalUs);
    qstUpdate();
  }
}

}  // namespace

QstContext& qstCtx() {
  // Never deleted, so the detached worker can still use it while the process exits.
  static QstContext* ctx = new QstContext;
  return *ctx;
}

void qstSetForegroundPackage(const std::string& package) {
  QstContext& ctx = qstCtx();
  Lock lock(ctx.mutex);
  const int64_t now = xtimeSteadyUs();
  // Nothing is counted before the first app comes to the front.
  if (!ctx.foregroundPackage.empty()) {
    const int32_t elapsed = qstSeconds(now - ctx.foregroundStart);
    ctx.playTime[xstrToLower(ctx.foregroundPackage)] += elapsed;
    ctx.playTime[kTotalUsage] += elapsed;
  }
  ctx.foregroundPackage = package;
  ctx.foregroundStart = now;
}

int32_t qstGetTotalTimeForPackage(const std::string& package) {
  QstContext& ctx = qstCtx();
  Lock lock(ctx.mutex);
  int32_t total = 0;
  // Looked up without inserting, so that asking about a package adds no zero entry to the usage
  // data.
  if (auto it = ctx.playTime.find(xstrToLower(package)); it != ctx.playTime.end()) total = it->second;
  if (!ctx.foregroundPackage.empty() && xstrEqualNoCase(ctx.foregroundPackage, package)) total += qstRunningSlice(ctx);
  XLOGF_D("total time for package {} is: {}", package, total);
  return total;
}

void qstUpdateClickForPackage(const std::string& package) {
  QstContext& ctx = qstCtx();
  Lock lock(ctx.mutex);
  // Only packages named by the current rules have a counter, created in qstReadQuest; clicks in
  // others are ignored.
  auto it = ctx.clickCounts.find(xstrToLower(package));
  if (it == ctx.clickCounts.end()) return;
  ++it->second;
  XLOGF_D("adding clicks for package: {} and count: {}", package, it->second);
}

// Replaces the quest. A message of the wrong shape, null included, throws in the parse and clears
// the quest, as does one without "quest"; play time, completed rules and waiting reports stay.
void qstReadQuest(const boost::json::value& message) {
  QstContext& ctx = qstCtx();
  Lock lock(ctx.mutex);
  try {
    const boost::json::object& top = message.as_object();
    if (const boost::json::value* quest = top.if_contains("quest")) {
      const boost::json::object& q = quest->as_object();
      std::vector<QstRule> rules;
      if (const boost::json::value* details = q.if_contains("details")) {
        for (const boost::json::value& v : details->as_array()) rules.push_back(qstReadRule(v));
      }
      // A quest without a name or action type keeps the current one.
      std::string name = ctx.questName;
      std::string action = ctx.actionType;
      if (const boost::json::value* v = q.if_contains("quest_name")) name = std::string(v->as_string());
      if (const boost::json::value* v = q.if_contains("action_type")) action = std::string(v->as_string());
      std::map<std::string, int32_t> clicks;
      std::map<std::string, std::vector<int32_t>> baselines;
      for (const QstRule& rule : rules) {
        const std::string key = xstrToLower(rule.appPkg);
        // Rules for the same package share one counter, which starts again at zero with every
        // quest message.
        clicks[key] = 0;
        const bool known = std::any_of(ctx.rules.begin(), ctx.rules.end(),
                                       [&rule](const QstRule& r) { return r.ruleId == rule.ruleId; });
        if (!known) {
          auto counted = ctx.interactionCounts.find(key);
          // A new rule does not count earlier play: with 300 seconds already played and 60 asked
          // for, its time is reached at 360. A rule id already listed keeps its old baseline, so
          // sending the quest again does not restart its time.
          baselines[rule.ruleId] = {counted == ctx.interactionCounts.end() ? 0 : counted->second,
                                    qstGetTotalTimeForPackage(rule.appPkg)};
        } else if (auto old = ctx.baselines.find(rule.ruleId); old != ctx.baselines.end()) {
          baselines[rule.ruleId] = old->second;
        }
      }
      // Stored only now, because the loop above still compares with the old rules and baselines.
      ctx.questName = std::move(name);
      ctx.actionType = std::move(action);
      ctx.rules = std::move(rules);
      ctx.baselines = std::move(baselines);
      ctx.clickCounts = std::move(clicks);
    } else {
      ctx.questName.clear();
      ctx.actionType.clear();
      ctx.rules.clear();
      ctx.clickCounts.clear();
    }
  } catch (const std::exception& e) {
    XLOGF_E("error in parsing quest rules: {}", e.what());
    ctx.questName.clear();
    ctx.actionType.clear();
    ctx.rules.clear();
    ctx.clickCounts.clear();
  }
  for (const QstRule& rule : ctx.rules) {
    // Each quest message refills the count, also for rules already known.
    if (rule.recurring) ctx.remainingOccurrences[rule.ruleId] = rule.numOfOccurrences;
  }
  if (!ctx.workerStarted && !ctx.clickCounts.empty()) {
    ctx.workerStarted = true;
    std::thread(qstWorker).detach();
  }
}

// Works in two passes: the first selects rules with enough interactions, the second checks their
// play time. Both measure from the rule's baseline, not from zero.
void qstUpdate() {
  QstContext& ctx = qstCtx();
  Lock lock(ctx.mutex);
  ctx.interactionCounts = ctx.clickCounts;
  std::string otherPackage;
  struct Candidate {
    // Points into ctx.rules, which stays unchanged while the lock is held.
    const QstRule* rule;
    int32_t count;
  };
  std::vector<Candidate> candidates;
  for (const QstRule& rule : ctx.rules) {
    XLOGF_D("checking min interaction check for package: {}", rule.appPkg);
    // A rule whose report waits for the cloud is not met again until that report is through.
    if (qstIsCompleted(ctx, rule.ruleId) || qstIsWaiting(ctx, rule.ruleId)) continue;
    const std::string key = xstrToLower(rule.appPkg);
    auto counted = ctx.interactionCounts.find(key);
    if (counted == ctx.interactionCounts.end()) continue;
    if (ctx.interactionCounts.count("?")) {
      for (const auto& [package, clicks] : ctx.interactionCounts) {
        // The last key in map order wins: "com.a" and "com.b" give "com.b". With no other key the
        // name stays empty.
        if (package != "?") otherPackage = package;
      }
    }
    std::vector<int32_t>& baseline = ctx.baselines[rule.ruleId];
    // A rule without a baseline gets {0, 0}, so both indexes below exist.
    baseline.resize(2, 0);
    XLOGF_D("interactions:{} and reset.. {}", counted->second, baseline[0]);
    XLOGF_D("interactions for package:{} and clicks.. {}", rule.appPkg, counted->second);
    // With a baseline of 4 and 5 interactions asked for, a count of 9 is enough. The 64-bit
    // subtraction cannot overflow.
    if (int64_t(counted->second) - baseline[0] >= rule.userInteractions) candidates.push_back({&rule, counted->second});
  }
  std::vector<QstAccomplishment> met;
  for (const Candidate& c : candidates) {
    const QstRule& rule = *c.rule;
    const std::string key = xstrToLower(rule.appPkg);
    int32_t time = 0;
    if (rule.appPkg == "*") {
      time = qstAllPackagesTime(ctx);
    } else if (rule.appPkg == "?") {
      time = qstGetTotalTimeForPackage(otherPackage);
    } else {
      time = qstGetTotalTimeForPackage(key);
    }
    std::vector<int32_t>& baseline = ctx.baselines[rule.ruleId];
    // Leaves the baseline alone, so progress so far still counts at the next update.
    if (int64_t(time) - baseline[1] < rule.usageTime) continue;
    QstAccomplishment a;
    a.interactions = c.count;
    a.usage = time;
    // A full copy, since the report may outlive the quest that listed the rule.
    a.rule = rule;
    met.push_back(std::move(a));
    // The next round starts from here, before the cloud has answered: a recurring rule of 60
    // seconds met at 165 is due again at 225.
    baseline = {ctx.interactionCounts[key], time};
  }
  if (!met.empty()) {
    const std::string usageData = qstUsageData(ctx);
    for (QstAccomplishment& a : met) {
      a.usageData = usageData;
      a.serial = ctx.nextSerial++;
      // Makes room by dropping the oldest report, even one being sent. Its rule is then no longer
      // waiting and can be met again.
      if (ctx.reports.size() >= kMaxWaitingReports) {
        XLOGF_W("quest report of rule {} dropped: {} reports wait for the cloud", ctx.reports.front().rule.ruleId,
                ctx.reports.size());
        ctx.reports.erase(ctx.reports.begin());
      }
      ctx.reports.push_back(std::move(a));
    }
  }
  // Called even when no rule was met, so that refused reports get another try.
  qstSendReports(ctx);
}
