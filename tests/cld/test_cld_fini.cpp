// The start and end of the cloud thread: a request sent right after cldInit arrives, and cldFini waits
// for pending requests at most one second. Each case starts a cloud thread of its own.
#include <QNetworkRequest>
#include <QUrlQuery>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "cld_test.h"
#include "log_capture.h"

using cldtest::Answer;
using lkvtest::FakeCloud;

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct CldFini : ::testing::Test {
  void SetUp() override {
    lkvtest::coreApp();
    ASSERT_NO_FATAL_FAILURE(cldtest::loadConf(""));
  }
  FakeCloud cloud;
};

// Runs before any cldInit of this program: no instance yet, so its properties are not read.
TEST(CldBeforeInit, RequestsCarryAnEmptyInstanceAndAreRefusedAtOnce) {
  lkvtest::coreApp();
  ASSERT_NO_FATAL_FAILURE(cldtest::loadConf("lkv.larkvale_cloud_url=\"http://127.0.0.1:9/\"\n"));
  std::unique_ptr<QNetworkRequest> request(cldCreateRequest("/p"));
  EXPECT_EQ(request->url().toString().toStdString(), "http://127.0.0.1:9//p");  // nothing normalises the slash
  EXPECT_TRUE(request->hasRawHeader("x_google_aid"));
  EXPECT_EQ(request->rawHeader("x_google_aid"), "");
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  Answer get, post;
  cldGetAsync(request.release(), get.callback());
  cldPostAsync(cldCreateRequest("/p"), new QUrlQuery, post.callback());
  ASSERT_TRUE(get.wait(0));
  ASSERT_TRUE(post.wait(0));
  EXPECT_NE(get.error, 0);
  EXPECT_EQ(post.error, -1);
  EXPECT_EQ(log.count(XLOG_W, "Cloud request failed: error cloud thread not running, url http://127.0.0.1:9//p"), 2);
  EXPECT_EQ(cldGetPendingRequests(), 0);
  // Statistics are refused the same way, before anything reads the instance's configuration (there is none).
  Answer quest;
  cldSendQuestButtonStats("zu5_quest_topbar_icon_clicked");
  cldSendQuestRuleComplete("/q", "n", "r", "p", "1", "1", "{}", quest.callback());
  ASSERT_TRUE(quest.wait(0));
  EXPECT_NE(quest.error, 0);
  EXPECT_EQ(log.count(XLOG_W, "url http://127.0.0.1:9//game_deck/miscellaneousstats"), 1);
  EXPECT_EQ(cldGetPendingRequests(), 0);
  EXPECT_EQ(cldGetQueuedStats(), 0);
}

TEST_F(CldFini, ARequestRightAfterInitArrivesAndAnIdleFiniReturnsAtOnce) {
  cloud.answer("GET", "/first", 200, "first answer");
  cldInit("Pie64", false);
  Answer answer;
  cldGetUrlAsync(cloud.url() + "/first", answer.callback());
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(answer.body, "first answer");
  ASSERT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
  const Clock::time_point start = Clock::now();
  cldFini();
  EXPECT_LT(msSince(start), 100);
}

TEST_F(CldFini, AHangingRequestIsAbandonedAfterOneSecond) {
  cloud.setScenario({{"method", "GET"}, {"path", "/hang"}, {"hang", true}});
  cldInit("Pie64", false);
  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  Answer answer;
  cldGetUrlAsync(cloud.url() + "/hang", answer.callback());
  ASSERT_TRUE(cloud.waitForRequests("/hang", 1));
  const Clock::time_point start = Clock::now();
  cldFini();
  const int64_t waited = msSince(start);
  EXPECT_GE(waited, 1000);
  EXPECT_LE(waited, 1050 + 100);  // scheduling slack on a loaded machine
  EXPECT_TRUE(log.contains(XLOG_W, "1 requests still pending, abandoned"));
  // A request sent after the end is refused at once.
  Answer late;
  cldGetUrlAsync(cloud.url() + "/late", late.callback());
  ASSERT_TRUE(late.wait(0));
  EXPECT_NE(late.error, 0);
}

TEST_F(CldFini, ARequestAnsweredWithinTheWaitEndsItWithItsCallback) {
  cloud.setScenario({{"method", "GET"}, {"path", "/slow"}, {"delay_ms", 200}, {"body", "late but whole"}});
  cldInit("Pie64", false);
  Answer answer;
  const Clock::time_point start = Clock::now();
  cldGetUrlAsync(cloud.url() + "/slow", answer.callback());
  cldFini();
  const int64_t waited = msSince(start);
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, 900);
  std::lock_guard<std::mutex> lock(answer.mutex);
  EXPECT_TRUE(answer.done);
  EXPECT_EQ(answer.body, "late but whole");
}

// Statistics sent right after a start (before the cloud thread has its manager) and after a second start
// (whose thread watches the wake the first one made) all arrive once, however the starts and ends fall;
// after the end one is refused at once, and nothing stays counted.
TEST_F(CldFini, StatisticsSentAroundARestartAllArriveOnce) {
  ASSERT_NO_FATAL_FAILURE(cldtest::loadConf("lkv.larkvale_cloud_url=\"" + cloud.url() +
                                             "\"\nlkv.instance.Pie64.display_name=\"Pie64\"\n"
                                             "lkv.instance.Pie64.android_google_ad_id=\"gaid-1\"\n"));
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  std::multiset<std::string> sent;
  auto burst = [&sent](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      cldSendSettingStats("restart", std::to_string(i), "", "", "", "", "");
      sent.insert(std::to_string(i));
    }
  };
  for (int start = 0; start < 2; ++start) {
    cldInit("Pie64", false);
    burst(start * 12, 6);
    ASSERT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));  // the thread is up
    burst(start * 12 + 6, 6);
    ASSERT_TRUE(lkvtest::waitUntil([] { return cldGetPendingRequests() == 0; }));
    cldFini();
  }
  std::multiset<std::string> arrived;
  for (const auto& request : cloud.requestsTo("/game_deck/setting_stats")) {
    for (const auto& [key, value] : FakeCloud::form(request))
      if (key == "sub_event_type") arrived.insert(value);
  }
  EXPECT_EQ(arrived, sent);

  lkvtest::LogCapture log(XLOG_TAG_CLD, XLOG_W);
  cldSendSettingStats("restart", "late", "", "", "", "", "");
  EXPECT_TRUE(log.contains(XLOG_W, "Cloud request failed: error cloud thread not running"));
  EXPECT_EQ(cldGetQueuedStats(), 0);
  EXPECT_EQ(cldGetPendingRequests(), 0);
}

}  // namespace
