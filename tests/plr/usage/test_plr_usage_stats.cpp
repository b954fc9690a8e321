// Usage statistics on a manual clock: the app accounts closed by foreground switches (active and idle
// time), the periodic records of the usage thread, the interval from the guest and the configuration,
// the feature switch, untracked packages and the last record of the stop sequence. The records are
// read as the cloud module would send them.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <boost/json.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "appc/appc.h"
#include "conf/conf.h"
#include "core_app.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr_test_data.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "wait_until.h"
#include "xpl/xpl.h"

namespace {

struct Record {
  std::string package;
  int64_t active;
  int64_t inactive;
  std::string trigger;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << r.package << " " << r.active << "/" << r.inactive << " " << r.trigger;
}

struct UsageStats : ::testing::Test {
  // Outlives the usage thread, which waits on it for the rest of the process.
  static inline XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1773144000), xtimeSecToUs(1000));
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::unique_ptr<lkvtest::StatsRecorder> stats;

  static void SetUpTestSuite() {
    static std::string dataDir;
    if (!dataDir.empty()) return;
    lkvtest::coreApp();
    plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir);
    confSetCurrentInstance("Pie64");
    appcInit("Pie64");
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(
                  boost::json::parse(R"([{"package":"com.game.one","activity":"A","appLabel":"One","versionCode":1,
                                          "versionName":"1","installDate":"01.01.2026"},
                                         {"package":"com.game.two","activity":"A","appLabel":"Two","versionCode":1,
                                          "versionName":"1","installDate":"01.01.2026"}])")
                      .as_array(),
                  false),
              0);
    xtimeSetClock(clock);
  }
  void SetUp() override {
    plrUsageStatsResetForTest();
    confDiscard();
    stats.reset();  // one recorder at a time: the old one's end unsets the recorder
    stats = std::make_unique<lkvtest::StatsRecorder>();
  }
  void TearDown() override { stats.reset(); }

  static void advance(int64_t seconds) { clock->advanceUs(xtimeSecToUs(static_cast<uint64_t>(seconds))); }
  // The first displayed activity starts the thread; it has read its interval once it waits.
  static void start(const std::string& package) {
    plrUsageStatsOnActivityDisplayed(package);
    ASSERT_TRUE(lkvtest::waitUntil([] { return clock->waiterCount() > 0; }));
  }
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const std::string& e : stats->events()) {
      const size_t json = e.find("[");
      if (e.find("app_usage") == std::string::npos || json == std::string::npos) continue;
      const boost::json::object r = boost::json::parse(e.substr(json)).as_array().at(0).as_object();
      out.push_back({std::string(r.at("app_package").as_string()), r.at("record_active_duration_secs").as_int64(),
                     r.at("record_inactive_duration_secs").as_int64(), std::string(r.at("action_trigger").as_string())});
    }
    return out;
  }
  bool waitForRecords(size_t count) const {
    return lkvtest::waitUntil([&] { return records().size() >= count; }, 10000);
  }
};

TEST_F(UsageStats, ASwitchClosesTheAccountOfTheAppLeavingWithItsIdleGaps) {
  // Each step: seconds to pass, then an input (true) or not.
  const struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> steps;
    Record expected;
  } cases[] = {
      {"input every 5 s for 600 s", {}, {"com.game.one", 600, 0, "app_playtime"}},
      {"420 s without input", {{420, true}, {30, false}}, {"com.game.one", 30, 420, "app_playtime"}},
      {"299 s without input", {{299, true}, {1, false}}, {"com.game.one", 300, 0, "app_playtime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start("com.game.one");
    EXPECT_EQ(records(), std::vector<Record>{});  // the first activity sends nothing
    std::vector<std::pair<int, bool>> steps = c.steps;
    if (steps.empty())
      for (int t = 0; t < 600; t += 5) steps.emplace_back(5, true);
    for (const auto& [seconds, input] : steps) {
      advance(seconds);
      if (input) plrUsageStatsOnUserInput();
    }
    plrUsageStatsOnActivityDisplayed("com.game.two");
    EXPECT_EQ(records(), std::vector<Record>{c.expected});
    TearDown();
  }
}

TEST_F(UsageStats, PeriodicRecordsFollowTheIntervalAndRestartAfterASwitch) {
  // Under a minute counts as a minute: a record every second would flood the cloud.
  confSetI32("lkv.usage_stats_interval", 1);
  start("com.game.one");
  for (size_t k = 1; k <= 2; ++k) {
    advance(60);
    ASSERT_TRUE(waitForRecords(k));
  }
  advance(30);
  plrUsageStatsOnActivityDisplayed("com.game.two");
  advance(60);
  ASSERT_TRUE(waitForRecords(4));
  EXPECT_EQ(records(), (std::vector<Record>{{"com.game.one", 60, 0, "periodic_update"},
                                            {"com.game.one", 60, 0, "periodic_update"},
                                            {"com.game.one", 150, 0, "app_playtime"},
                                            {"com.game.two", 60, 0, "periodic_update"}}));
}

TEST_F(UsageStats, TheConfiguredIntervalReplacesTheGuestsAtStartAndTheGuestsAppliesLater) {
  setUpdateInterval(10);
  start("com.game.one");  // configuration: 0
  advance(30);
  plrUsageStatsOnUserInput();
  EXPECT_EQ(records(), std::vector<Record>{});
  // Idle time from before the interval is set is not held against its first record.
  advance(310);
  plrUsageStatsOnUserInput();
  setUpdateInterval(20);
  EXPECT_TRUE(log.contains(XLOG_I, "setUpdateInterval : sUpdateInterval : 20"));
  advance(20);
  ASSERT_TRUE(waitForRecords(1));
  EXPECT_EQ(records().front(), (Record{"com.game.one", 20, 0, "periodic_update"}));

  // A negative period counts as none.
  setUpdateInterval(-5);
  EXPECT_TRUE(log.contains(XLOG_W, "-5 from the guest is negative"));
  advance(100);
  plrUsageStatsOnUserInput();
  plrUsageStatsOnActivityDisplayed("com.game.two");
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(records().back(), (Record{"com.game.one", 150, 310, "app_playtime"}));
}

TEST_F(UsageStats, SwitchedOffOrUntrackedAccountsSendNothingButStillRestart) {
  start("com.game.one");
  confSetBool("lkv.feature.usage_stats", false);
  advance(100);
  plrUsageStatsOnActivityDisplayed("com.unknown.app");
  confSetBool("lkv.feature.usage_stats", true);
  advance(40);
  plrUsageStatsOnActivityDisplayed("com.location.provider");  // the unknown app leaves: not reported
  advance(25);
  plrUsageStatsOnActivityDisplayed("com.android.settings");
  EXPECT_EQ(records(), (std::vector<Record>{{"com.location.provider", 25, 0, "app_playtime"}}));
}

TEST_F(UsageStats, TheStopSequenceSendsTheLastRecordOnlyWhenTheGameWasReady) {
  PlrContext* ctx = plrCtx();
  // Nothing of the machine to stop in this test: the stop ends after the usage record.
  ctx->hidden = true;
  ctx->vmEventLoopStopped = true;
  for (const PlrState state : {PLR_STATE_STARTING_ANDROID, PLR_STATE_READY}) {
    SCOPED_TRACE(plrStateToString(state));
    SetUp();
    start("com.game.one");
    advance(45);
    ctx->state = state;
    plrStopPlayer(false, "test", false);
    QCoreApplication::processEvents();
    if (state == PLR_STATE_READY)
      EXPECT_EQ(records(), (std::vector<Record>{{"com.game.one", 45, 0, "app_playtime"}}));
    else
      EXPECT_EQ(records(), std::vector<Record>{});
    TearDown();
  }
}

}  // namespace
