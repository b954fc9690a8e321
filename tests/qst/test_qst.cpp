// Quest tracking on a manual clock: play time per package, interactions, which rules are met at each
// update and what their reports carry. The cloud module's test handler stands for the cloud: it records
// every report and accepts or refuses it.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cld/cld.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "qst/qst.h"
#include "test_support.h"
#include "wait_until.h"
#include "xpl/xpl.h"

namespace {

// One request as the test's cloud handler saw it: the path of the URL and its query items,
// decoded. A key that came twice would keep its last value, so the size of the map counts distinct
// keys.
struct Report {
  std::string path;
  std::map<std::string, std::string> items;
};

// The quest context is shared by the whole process, so each test begins by emptying it. Time moves
// only when a test advances the clock, and every request to the cloud ends in the handler set
// here, which notes it in `reports` and then refuses it, holds its answer or accepts it.
class Qst : public ::testing::Test {
 protected:
  void SetUp() override {
    xtimeSetClock(&clock);
    const std::string dir = lkvtest::makeTempDir("conf");
    lkvtest::writeFile(dir + "/larkvale.conf", "lkv.guid=\"g-1\"\nlkv.larkvale_account_id=\"a+b@x.org\"\n");
    ASSERT_EQ(confInit(dir + "/larkvale.conf", false, false), 0);
    QstContext& ctx = qstCtx();
    // Held to the end of SetUp, so the reset is a single step for other users of the context.
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    ctx.questName.clear();
    ctx.actionType.clear();
    ctx.rules.clear();
    ctx.baselines.clear();
    ctx.clickCounts.clear();
    ctx.interactionCounts.clear();
    ctx.remainingOccurrences.clear();
    // Tests share rule ids such as "r"; an id left here by an earlier test would count as finished
    // and never be reported.
    ctx.completedRules.clear();
    ctx.playTime.clear();
    ctx.foregroundStart = 0;
    ctx.foregroundPackage.clear();
    ctx.reports.clear();
    // The tests run the updates themselves; one test starts the worker.
    ctx.workerStarted = true;
    // The handler answers on the caller's own stack while it holds the fixture's mutex, which is
    // not recursive, so nothing reached from the callback may call taken().
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      const QUrl u(QString::fromStdString(url));
      Report r{u.path().toStdString(), {}};
      // The query is split at its separators first and decoded afterwards, so an encoded "&" stays
      // inside its value, while one sent raw would show up as an extra item.
      for (const auto& [k, v] : QUrlQuery(u).queryItems(QUrl::FullyDecoded)) r.items[k.toStdString()] = v.toStdString();
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(r);
      if (refuse) {
        callback(-1, "");
      } else if (holdAnswers) {
        // The request is already noted but stays unanswered until the test calls the stored
        // callback.
        held.push_back(std::move(callback));
      } else {
        callback(0, "");
      }
    });
  }
  // The clock is a member of the fixture and the handler captures `this`, so both are unhooked
  // before the fixture is destroyed.
  void TearDown() override {
    cldSetGetHandlerForTest(nullptr);
    xtimeSetClock(nullptr);
  }

  // Builds one rule as JSON text. The strings go in without escaping, so they must not contain
  // quotes or backslashes. With usage and clicks both 0 a rule is met at the next update.
  static std::string rule(const std::string& id, const std::string& pkg, int usage, int clicks, bool recurring = false,
                          int occurrences = 0, const std::string& handler = "") {
    return "{\"rule_id\":\"" + id + "\",\"app_pkg\":\"" + pkg + "\",\"usage_time\":" + std::to_string(usage) +
           ",\"user_interactions\":" + std::to_string(clicks) + ",\"recurring\":" + (recurring ? "true" : "false") +
           ",\"num_of_occurrences\":" + std::to_string(occurrences) + ",\"cloud_handler\":\"" + handler + "\"}";
  }
  // `rules` is the inside of the JSON array: one rule, or several joined by commas.
  static void quest(const std::string& rules, const std::string& name = "q1") {
    qstReadQuest(boost::json::parse("{\"quest\":{\"quest_name\":\"" + name + "\",\"details\":[" + rules + "]}}"));
  }
  void advance(int seconds) { clock.advanceUs(xtimeSecToUs(seconds)); }
  static void click(const std::string& package, int times) {
    for (int i = 0; i < times; ++i) qstUpdateClickForPackage(package);
  }
  // Runs one update and returns the rule ids reported by it.
  std::vector<std::string> update() {
    // Works by comparing the recorded requests before and after, which relies on the handler
    // noting each one before qstUpdate returns. Earlier reports may therefore stay in the list.
    const size_t before = taken().size();
    qstUpdate();
    std::vector<std::string> ids;
    const std::vector<Report> all = taken();
    for (size_t i = before; i < all.size(); ++i) ids.push_back(all[i].items.at("rule_id"));
    return ids;
  }
  // Returns a copy made under the lock, because the worker's thread may be adding a report
  // meanwhile.
  std::vector<Report> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  using Ids = std::vector<std::string>;

  XtimeManualClock clock{xtimeSecToUs(1700000000), xtimeSecToUs(5000)};
  std::mutex mutex;
  std::vector<Report> reports;
  std::vector<CldResponseCallback> held;
  bool refuse = false;
  bool holdAnswers = false;
};

TEST_F(Qst, AMetRuleIsReportedWithItsValuesEachEncodedAlone) {
  qstSetForegroundPackage("com.example.game");
  // Seconds played before the quest arrives count too: 30 here and 20 after it give the reported
  // 50.
  advance(30);
  // The "&" and "#" would cut the query short if the name were put into the URL unencoded.
  quest(rule("r1", "com.example.game", 10, 2), "Spring & Summer #1");
  advance(20);
  click("com.example.game", 2);
  click("com.other.app", 5);  // no rule names it: not counted
  EXPECT_EQ(update(), Ids{"r1"});
  const Report r = taken().back();
  EXPECT_EQ(r.path, "/tolvi_points/quest_rule_accomplished");
  EXPECT_EQ(r.items.at("quest_name"), "Spring & Summer #1");
  EXPECT_EQ(r.items.at("app_pkg"), "com.example.game");
  EXPECT_EQ(r.items.at("usage_time"), "50");
  EXPECT_EQ(r.items.at("user_interactions"), "2");
  // The running slice is not in the usage data yet.
  EXPECT_EQ(r.items.at("usage_data"), "{}");
  EXPECT_EQ(r.items.at("email"), "a+b@x.org");
  EXPECT_EQ(r.items.at("guid"), "g-1");
  EXPECT_EQ(r.items.size(), 9u) << "the usage data added no items of its own";
  EXPECT_EQ(qstCtx().clickCounts.count("com.other.app"), 0u);
}

TEST_F(Qst, PlayTimeGoesToTheAppInFrontAndToTheTotal) {
  advance(100);  // before any app came to the front: counted nowhere
  for (const char* package : {"com.a", "com.B", "com.a", "com.b"}) {
    qstSetForegroundPackage(package);
    advance(7);
  }
  // A slice is added to the play time when another app comes to the front. This call closes the
  // fourth one: 4 x 7 = 28 in all, 14 for each app, "com.B" and "com.b" being one.
  qstSetForegroundPackage("com.a");
  EXPECT_EQ(qstCtx().playTime, (std::map<std::string, int32_t>{{"TotalUsage", 28}, {"com.a", 14}, {"com.b", 14}}));
  advance(3);
  EXPECT_EQ(qstGetTotalTimeForPackage("COM.A"), 17) << "the running slice counts, the case does not";
  EXPECT_EQ(qstGetTotalTimeForPackage("com.b"), 14);
  EXPECT_EQ(qstGetTotalTimeForPackage("com.none"), 0);
}

TEST_F(Qst, RulesAreMetAsOftenAsTheirKindAllows) {
  struct Case {
    const char* name;
    bool recurring;
    int occurrences;
    Ids perUpdate[4];  // reports of four rounds of 5 clicks and 10 seconds each
  } cases[] = {
      {"once", false, 0, {{"r"}, {}, {}, {}}},
      {"twice", true, 2, {{"r"}, {"r"}, {}, {}}},
      {"without limit", true, -1, {{"r"}, {"r"}, {"r"}, {"r"}}},
      // Zero is one report, never a count that wraps to "without limit".
      {"zero occurrences", true, 0, {{"r"}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again for each case, since the rule id is the same and a case that finished it would
    // silence the next.
    SetUp();
    qstSetForegroundPackage("com.g");
    quest(rule("r", "com.g", 10, 5, c.recurring, c.occurrences));
    for (const Ids& want : c.perUpdate) {
      // Each round brings exactly the 5 clicks and 10 seconds asked for, so reaching a threshold
      // is enough to meet it.
      click("com.g", 5);
      advance(10);
      EXPECT_EQ(update(), want);
    }
    // The same rule in a later message: a finished rule stays finished.
    quest(rule("r", "com.g", 0, 0, c.recurring, c.occurrences));
    if (c.occurrences != -1) {
      EXPECT_EQ(update(), Ids{});
    }
  }
}

TEST_F(Qst, ANewMessageRestartsClicksButKnownRulesKeepTheirBaselines) {
  qstSetForegroundPackage("com.g");
  quest(rule("old", "com.g", 0, 10));
  click("com.g", 6);
  EXPECT_EQ(update(), Ids{});
  // "old" keeps its baseline of 0 but its clicks start again; "new" starts from the 6 counted so far.
  quest(rule("old", "com.g", 0, 10) + "," + rule("new", "com.g", 0, 4));
  // Index 0 of a baseline is the click count at the time the rule first appeared.
  EXPECT_EQ(qstCtx().baselines.at("new")[0], 6);
  click("com.g", 9);
  EXPECT_EQ(update(), Ids{}) << "9 since the message: neither 10 for old nor 6 + 4 for new";
  click("com.g", 1);
  EXPECT_EQ(update(), (Ids{"old", "new"}));
}

TEST_F(Qst, PackagesAreMatchedWithoutCaseAndReportedAsWritten) {
  qstSetForegroundPackage("com.Example.Game");
  quest(rule("r", "COM.EXAMPLE.GAME", 20, 3));
  advance(25);
  click("com.example.game", 3);
  EXPECT_EQ(update(), Ids{"r"});
  EXPECT_EQ(taken().back().items.at("app_pkg"), "COM.EXAMPLE.GAME");
  EXPECT_EQ(taken().back().items.at("usage_time"), "25");
}

TEST_F(Qst, AnyPackageCountsEachSecondOnceAndOtherPackageUsesTheLastClickedOne) {
  qstSetForegroundPackage("com.a");
  advance(30);
  qstSetForegroundPackage("com.b");
  advance(30);
  qstSetForegroundPackage("com.c");
  // 60 closed seconds and 0 running: "TotalUsage" is not counted a second time.
  quest(rule("all", "*", 60, 0) + "," + rule("other", "?", 30, 0) + "," + rule("b", "com.b", 0, 0));
  EXPECT_EQ(update(), (Ids{"all", "other", "b"}));
  EXPECT_EQ(taken()[0].items.at("usage_time"), "60");
  EXPECT_EQ(taken()[1].items.at("usage_time"), "30") << "com.b: the last key besides \"?\"";
  // "com.c" is missing because its slice is still open.
  EXPECT_EQ(taken()[0].items.at("usage_data"), R"({"TotalUsage" : 60,"com.a" : 30,"com.b" : 30})");
}

TEST_F(Qst, AReportStaysUntilTheCloudAcceptsIt) {
  qstSetForegroundPackage("com.g");
  quest(rule("r", "com.g", 0, 0) + "," + rule("s", "com.g", 0, 0, false, 0, "/quests/s"));
  refuse = true;
  EXPECT_EQ(update(), (Ids{"r", "s"}));
  EXPECT_EQ(update(), (Ids{"r", "s"})) << "refused: sent again, not met again";
  // The handler looks at `refuse` first, so it has to be off for `holdAnswers` to take effect.
  refuse = false;
  holdAnswers = true;
  EXPECT_EQ(update(), (Ids{"r", "s"}));
  EXPECT_EQ(update(), Ids{}) << "on their way: neither sent nor met again";
  EXPECT_EQ(taken().back().path, "/quests/s");
  for (CldResponseCallback& answer : held) answer(0, "");
  held.clear();
  EXPECT_EQ(qstCtx().completedRules, (std::vector<std::string>{"r", "s"}));
  EXPECT_EQ(update(), Ids{});
}

TEST_F(Qst, AtMostSixteenReportsWaitAndTheOldestGoesWithAWarning) {
  lkvtest::LogCapture log(XLOG_TAG_QST, XLOG_W);
  qstSetForegroundPackage("com.g");
  std::string rules;
  // All 18 rules are met in the same update. With room for 16, r0 and r1 are dropped and r2
  // becomes the oldest.
  for (int i = 0; i < 18; ++i) rules += (i ? "," : "") + rule("r" + std::to_string(i), "com.g", 0, 0);
  quest(rules);
  // Refused reports stay in the queue; accepted ones would leave it and the limit would not be
  // reached.
  refuse = true;
  update();
  EXPECT_EQ(qstCtx().reports.size(), 16u);
  EXPECT_EQ(qstCtx().reports.front().rule.ruleId, "r2");
  EXPECT_EQ(log.count(XLOG_W, "dropped"), 2);
  refuse = false;
  EXPECT_EQ(update().size(), 16u);
  EXPECT_TRUE(qstCtx().reports.empty());
}

TEST_F(Qst, AMessageThatIsNotAQuestLeavesNone) {
  struct Case {
    const char* text;
    bool error;
  } cases[] = {
      {"null", true},
      {"[1]", true},
      {"{}", false},
      {R"({"quest":{"details":{}}})", true},
      {R"({"quest":{"details":[{"rule_id":"r","app_pkg":"p","usage_time":1.5,"user_interactions":1,"num_of_occurrences":1,"cloud_handler":""}]}})", true},
      {R"({"quest":{"details":[{"rule_id":"r","app_pkg":"p","usage_time":1,"user_interactions":1,"num_of_occurrences":1}]}})", true},
      {R"({"quest":{"quest_name":7}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A valid quest comes first in each case, so the empty rules below show that the message
    // cleared them, even "{}", which logs no error.
    quest(rule("r", "com.g", 0, 0));
    lkvtest::LogCapture log(XLOG_TAG_QST, XLOG_E);
    qstReadQuest(boost::json::parse(c.text));
    EXPECT_EQ(log.contains(XLOG_E, "error in parsing quest rules: "), c.error);
    EXPECT_TRUE(qstCtx().rules.empty());
    EXPECT_TRUE(qstCtx().clickCounts.empty());
    EXPECT_EQ(qstCtx().questName, "");
  }
}

TEST_F(Qst, TheWorkerStartsWithTheFirstRulesAndUpdatesEveryFifteenSeconds) {
  // SetUp marks the worker as started to keep it out of the other tests; here it must be able to
  // start.
  qstCtx().workerStarted = false;
  qstReadQuest(boost::json::parse("{}"));
  EXPECT_FALSE(qstCtx().workerStarted) << "no rules, no worker";
  qstSetForegroundPackage("com.g");
  quest(rule("r", "com.g", 0, 0));
  EXPECT_TRUE(qstCtx().workerStarted);
  // The worker has to be asleep on the clock before time moves, or its 15 seconds would begin
  // after the advance and never run out.
  ASSERT_TRUE(lkvtest::waitUntil([&] { return clock.waiterCount() == 1; }));
  EXPECT_TRUE(taken().empty());
  advance(15);
  // The update runs on the worker's thread, so its report is waited for.
  ASSERT_TRUE(lkvtest::waitUntil([&] { return taken().size() == 1; }));
  EXPECT_EQ(taken()[0].items.at("rule_id"), "r");
}

}  // namespace
