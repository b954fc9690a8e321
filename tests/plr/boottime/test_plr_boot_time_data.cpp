// Boot-time data: the request's values (installed apps, days since install on a manual clock), the reply
// applied section by section into the player state (ad setting, re-enable prompt, onboardings, the
// interstitial and banner placements, the ad folder) and the package titles, with the cloud answered by
// the test.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "wait_until.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Requests are matched by looking for these paths inside the whole URL, so neither the host nor
// any query part matters to the tests.
constexpr const char* kBootPath = "/game_deck/get_boot_time_data";
constexpr const char* kTitlesPath = "/game_deck/app_package_custom_info";

// One data folder, configuration and installed-apps cache per process; every test starts from the
// same player state and answers the cloud's requests itself.
struct BootTimeData : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  // Static so that it outlives each test's fixture object. Not being empty also marks the one-time
  // setup as done, for instance when gtest repeats the suite in the same process.
  static inline std::string dataDir;
  // Guards requests, which the cloud handler may fill from another thread. It is not recursive:
  // never answer a callback or call requestsTo while holding it.
  std::mutex mutex;
  std::vector<std::pair<std::string, CldResponseCallback>> requests;

  static void SetUpTestSuite() {
    if (!dataDir.empty()) return;
    plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir);
    confSetCurrentInstance("Pie64");
    appcInit("Pie64");
    fs::create_directories(fs::path(dataDir) / "Engine" / "Pie64");
  }
  void SetUp() override {
    // Uncommitted changes left by an earlier test are dropped first, otherwise the commit below
    // would write them to the file together with the ad setting.
    confDiscard();
    confSetBool("lkv.enable_programmatic_ads", false);
    confCommit();
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->interstitialAds.reset();
    ctx->bannerAds.clear();
    ctx->packageTitleMap.clear();
    ctx->showAdsReenablePopup = false;
    // Tests begin as the holder of the display-ads lock, because a reply's banners are applied
    // only for the holder.
    holdDisplayAdsLock(true);
    // Every request is only recorded, never answered here; a test answers by calling the stored
    // callback itself. The handler captures this fixture, so TearDown has to replace it before the
    // object goes away.
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      std::lock_guard<std::mutex> lock(mutex);
      requests.emplace_back(url, std::move(callback));
    });
    // The module keeps the instance it was started for (the ad folder's): start it once, its requests
    // stay unanswered.
    static bool started = false;
    if (!started) {
      started = true;
      plrGetBootTimeDataAsync("Pie64");
      // Both requests must have arrived before the list is cleared. One that came later would be
      // counted as the first test's own. requestsTo takes the mutex itself, so the lock follows
      // the wait.
      ASSERT_TRUE(lkvtest::waitUntil([&] { return requestsTo(kBootPath) == 1 && requestsTo("image_preference") == 1; }));
      std::lock_guard<std::mutex> lock(mutex);
      requests.clear();
    }
  }
  void TearDown() override {
    cldSetGetHandlerForTest({});
    holdDisplayAdsLock(false);
  }
  // Asking for the state already held does nothing, which lets SetUp and TearDown run several
  // times within one test. The named mutex is made once and never freed, as the player state keeps
  // a lock object pointing to it.
  static void holdDisplayAdsLock(bool hold) {
    static XmutexNamed* displayAds = [] {
      auto* m = new XmutexNamed;
      m->init("plrDisplayAds-boottime-test");
      return m;
    }();
    PlrContext* ctx = plrCtx();
    if (hold && !ctx->displayAdsLock.owns_lock()) ctx->displayAdsLock = std::unique_lock<XmutexNamed>(*displayAds);
    if (!hold && ctx->displayAdsLock.owns_lock()) ctx->displayAdsLock.unlock();
  }
  // Takes the mutex itself, so the caller must not hold it.
  size_t requestsTo(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.first.find(path) != std::string::npos; });
  }
  // Applies a reply on a thread of its own, as the cloud thread does.
  void reply(int error, const std::string& body) {
    // The join makes the call synchronous: whatever the handler does on this thread is finished
    // when the checks start.
    std::thread([&] { plrOnBootTimeData(error, body); }).join();
  }
  fs::path flyers() const { return fs::path(dataDir) / "Engine" / "Pie64" / "Flyers"; }
};

// ---- Request values ----

TEST_F(BootTimeData, InstalledAppsAreOneObjectPerAppByPackageAndEscapedByTheSerializer) {
  ASSERT_EQ(appcGetInstance()->readFromJsonObj(json::array(), false), 0);
  EXPECT_EQ(plrInstalledAppsJson(), "[]");
  // The apps are given with com.z.last first, and the expected text has com.a.first first: the
  // order is by package, not by input. The quotes and backslashes are unescaped by this parse and
  // must be escaped again in the result.
  ASSERT_EQ(appcGetInstance()->readFromJsonObj(
                json::parse(R"([{"package":"com.z.last","activity":"A","appLabel":"Say \"hi\"","versionCode":1,
                                 "versionName":"1","installDate":"01.01.2026"},
                                {"package":"com.a.first","activity":"A","appLabel":"C:\\games\\x","versionCode":1,
                                 "versionName":"1","installDate":"01.01.2026"}])")
                    .as_array(),
                false),
            0);
  const std::string text = plrInstalledAppsJson();
  EXPECT_EQ(text, R"([{"com.a.first":"C:\\games\\x"},{"com.z.last":"Say \"hi\""}])");
  // What the cloud reads back.
  const json::value parsed = json::parse(text);
  EXPECT_EQ(parsed.at(1).at("com.z.last").as_string(), "Say \"hi\"");
}

TEST_F(BootTimeData, DaysSinceInstallStartAtZeroAndTheFirstDateIsCommittedAlone) {
  static XtimeManualClock clock(xtimeSecToUs(1773144000), 0);  // 2026-03-10 12:00 UTC
  xtimeSetClock(&clock);
  confSetString("lkv.install_date", "");
  confCommit();
  // A change of someone else's waits for its own commit.
  confSetString("lkv.country", "ZZ");
  // With no date stored, the call itself writes today's date and counts from it, hence 0.
  EXPECT_EQ(plrDaysSinceInstall(), 0);
  const std::string stored = confGetString("lkv.install_date");
  EXPECT_EQ(stored.size(), 10u);
  const std::string file = lkvtest::readFile(dataDir + "/larkvale.conf");
  EXPECT_NE(file.find("install_date=\"" + stored + "\""), std::string::npos) << file;
  // The pending country must stay out of the file yet still be pending afterwards, so the date's
  // commit has neither written nor dropped it.
  EXPECT_EQ(file.find("ZZ"), std::string::npos) << file;
  EXPECT_TRUE(confIsModified());
  // Drops only the country. The install date was committed and survives, which the next count
  // relies on.
  confDiscard();

  // Exactly one day of 86400 seconds, from noon to noon, gives 1.
  clock.advanceUs(xtimeSecToUs(86400));
  EXPECT_EQ(plrDaysSinceInstall(), 1);
  // No valid date whichever of the first two numbers is the month; the count falls back to 0
  // instead of failing.
  confSetString("lkv.install_date", "31/13/2026");
  EXPECT_EQ(plrDaysSinceInstall(), 0);
  confDiscard();
  xtimeSetClock(nullptr);
}

TEST_F(BootTimeData, TheRequestGoesOutWithTheReplyHandlerAndThenTheImagePreferences) {
  plrGetBootTimeDataAsync("Pie64");
  ASSERT_TRUE(lkvtest::waitUntil([&] { return requestsTo(kBootPath) == 1 && requestsTo("image_preference") == 1; }));
  CldResponseCallback callback;
  {
    // The callback is copied out and called after the lock is released. A request made while the
    // reply is applied would enter the handler, which locks the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& r : requests)
      if (r.first.find(kBootPath) != std::string::npos) callback = r.second;
  }
  callback(0, R"({"force_reset_client_ad_setting":true})");
  EXPECT_TRUE(confGetBool("lkv.enable_programmatic_ads"));
}

// ---- Reply ----

TEST_F(BootTimeData, RepliesApplyTheirSectionsOrNothing) {
  const std::string interstitial = R"("interstitial_ads":{"server_data":[],"show_on_packages":["*"],)"
                                   R"("app_launch_count":2,"ads_interval":30})";
  // The first entry has no server_config and is skipped without an error, so these two entries
  // yield one placement.
  const std::string banners = R"("banner_ads_during_gameplay":[{"show_on_packages":["*"]},)"
                              R"({"server_config":[],"show_on_packages":["com.a*"]}])";
  // A mistyped flag at the top level stops the whole reply, so valid placements beside it are not
  // applied. A fault inside one section costs that section only: without ads_interval there is no
  // interstitial, but the banner still arrives.
  const struct Case {
    const char* name;
    int error;
    std::string body;
    // Whether this process holds the display-ads lock. Without it the interstitial is still set,
    // but there are no banners and no title request.
    bool holder;
    bool adSetting;  // "lkv.enable_programmatic_ads" afterwards
    bool prompt;
    bool interstitial;
    // Banners built before a faulty entry stay: for a valid entry, the number 3 and another valid
    // entry the count is 1, as reading stops at the 3.
    size_t banners;
    // Titles are asked for once when a banner was placed; an interstitial alone does not cause the
    // request.
    size_t titleRequests;
    const char* logLine;  // an E line that must be there ("" for none)
  } cases[] = {
      {"error", 7, "{" + interstitial + "}", true, false, false, false, 0, 0, ""},
      {"empty object", 0, "{}", true, false, false, false, 0, 0, ""},
      {"no data (an empty answer, no fault)", 0, "", true, false, false, false, 0, 0, ""},
      {"array", 0, "[]", true, false, false, false, 0, 0, "Failed to parse boot time data. exc"},
      {"not json", 0, "{\"force_reset", true, false, false, false, 0, 0, "Failed to parse boot time data. exc"},
      {"mistyped reset", 0, R"({"force_reset_client_ad_setting":"yes",)" + interstitial + "}", true, false, false, false,
       0, 0, "Failed to parse boot time data. exc"},
      {"mistyped prompt", 0, R"({"html_ads_reenable_popup":1,)" + banners + "}", true, false, false, false, 0, 0,
       "Failed to parse boot time data. exc"},
      {"reset and prompt", 0, R"({"force_reset_client_ad_setting":true,"html_ads_reenable_popup":true})", true, true,
       false, false, 0, 0, ""},
      {"prompt", 0, R"({"html_ads_reenable_popup":true})", true, false, true, false, 0, 0, ""},
      {"placements", 0, "{" + interstitial + "," + banners + "}", true, false, false, true, 1, 1, ""},
      {"no ads_interval", 0,
       R"({"interstitial_ads":{"server_data":[],"show_on_packages":["*"],"app_launch_count":2},)" + banners + "}", true,
       false, false, false, 1, 1, "Failed to parse interstitial ads data. exc"},
      {"banner not an object", 0,
       R"({"banner_ads_during_gameplay":[{"server_config":[],"show_on_packages":["*"]},3,{"server_config":[],"show_on_packages":["*"]}]})",
       true, false, false, false, 1, 1, "Failed to parse banner ads data. exc"},
      {"not the holder", 0, "{" + interstitial + "," + banners + "}", false, false, false, true, 0, 0, ""},
      {"onboardings not an array", 0, R"({"game_onboardings":{},)" + interstitial + "}", true, false, false, true, 0, 0,
       "Failed to parse onboardings data. exc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once for the test; running it again gives each row a fresh
    // player state and handler.
    SetUp();
    holdDisplayAdsLock(c.holder);
    // Cleared after SetUp, so that only lines logged while the reply is applied are judged.
    log.clear();
    reply(c.error, c.body);
    EXPECT_EQ(confGetBool("lkv.enable_programmatic_ads"), c.adSetting);
    EXPECT_EQ(plrCtx()->showAdsReenablePopup, c.prompt);
    EXPECT_EQ(plrCtx()->interstitialAds != nullptr, c.interstitial);
    EXPECT_EQ(plrCtx()->bannerAds.size(), c.banners);
    EXPECT_EQ(requestsTo(kTitlesPath), c.titleRequests);
    // A row without an expected line demands that nothing at all was logged at error level.
    if (*c.logLine) {
      EXPECT_TRUE(log.contains(XLOG_E, c.logLine));
    }
    else EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{});
    // The reset reached the file on its own.
    EXPECT_EQ(lkvtest::readFile(dataDir + "/larkvale.conf").find("enable_programmatic_ads=\"1\"") != std::string::npos,
              c.adSetting);
    // Removes the handler before the list is emptied. SetUp clears the requests only on its first
    // run, so the loop has to do it or counts would add up across rows.
    TearDown();
    std::lock_guard<std::mutex> lock(mutex);
    requests.clear();
  }
}

TEST_F(BootTimeData, InterstitialSectionRenewsTheAdFolderEvenWithoutServers) {
  fs::create_directories(flyers());
  lkvtest::writeFile((flyers() / "old.png").string(), "x");
  // An empty section has nothing to build an ad from, yet the folder is still emptied and left in
  // place.
  reply(0, R"({"interstitial_ads":{}})");
  EXPECT_TRUE(fs::is_directory(flyers()));
  EXPECT_FALSE(fs::exists(flyers() / "old.png"));
  EXPECT_EQ(plrCtx()->interstitialAds, nullptr);
}

TEST_F(BootTimeData, OnboardingsAreHandedOverAndTheRestStillApplies) {
  const uint64_t before = plrOnboardingCtx()->generation;
  // Even an empty list counts as a handover and raises the generation by one.
  reply(0, R"({"game_onboardings":[],"html_ads_reenable_popup":true})");
  EXPECT_EQ(plrOnboardingCtx()->generation, before + 1);
  EXPECT_TRUE(plrCtx()->showAdsReenablePopup);
}

// ---- Package titles ----

TEST_F(BootTimeData, PackageTitlesAreStoredFromAWellFormedReplyOnly) {
  const struct {
    const char* body;
    // The whole map afterwards. A good reply is merged: com.old is overwritten, com.keep stays and
    // com.b, having no title, is left out. One mistyped entry discards the entire reply, so com.a
    // is not stored either.
    std::map<std::string, std::string> titles;
    // Whether an error is logged. A reply with success false, or with no map at all, changes
    // nothing but is not a failure; a missing or mistyped success is.
    bool failure;
  } cases[] = {
      {R"({"success":true,"pkg_name_map":{"com.a":{"title":"A game","icon":"x"},"com.b":{"icon":"y"},"com.old":{"title":"New"}}})",
       {{"com.a", "A game"}, {"com.old", "New"}, {"com.keep", "Kept"}}, false},
      {R"({"success":false,"pkg_name_map":{"com.a":{"title":"A"}}})", {{"com.old", "Old"}, {"com.keep", "Kept"}}, false},
      {R"({"success":true})", {{"com.old", "Old"}, {"com.keep", "Kept"}}, false},
      {R"({"pkg_name_map":{}})", {{"com.old", "Old"}, {"com.keep", "Kept"}}, true},
      {R"({"success":"true"})", {{"com.old", "Old"}, {"com.keep", "Kept"}}, true},
      {R"({"success":true,"pkg_name_map":{"com.a":{"title":"A"},"com.b":{"title":5}}})",
       {{"com.old", "Old"}, {"com.keep", "Kept"}}, true},
      {R"({"success":true,"pkg_name_map":{"com.a":"A"}})", {{"com.old", "Old"}, {"com.keep", "Kept"}}, true},
      {"[1]", {{"com.old", "Old"}, {"com.keep", "Kept"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    plrCtx()->packageTitleMap = {{"com.old", "Old"}, {"com.keep", "Kept"}};
    log.clear();
    std::thread([&] { plrOnAppPackageCustomInfo(0, c.body); }).join();
    EXPECT_EQ(plrCtx()->packageTitleMap, c.titles);
    EXPECT_EQ(log.contains(XLOG_E, "Failed to parse boot time data. exc"), c.failure);
  }
  // The body is well formed, so only the error code can keep com.x out of the map.
  plrOnAppPackageCustomInfo(5, R"({"success":true,"pkg_name_map":{"com.x":{"title":"X"}}})");
  EXPECT_EQ(plrCtx()->packageTitleMap.count("com.x"), 0u);
}

TEST_F(BootTimeData, RepliesLargerThanTheBoundAreRefusedUnread) {
  std::string body = R"({"force_reset_client_ad_setting":true,"pad":")";
  // The padding alone fills the bound and the text around it goes past it. The JSON is valid, so
  // the setting would turn true if the reply were read.
  body += std::string(kPlrMaxBootReplyBytes, 'x') + "\"}";
  reply(0, body);
  EXPECT_FALSE(confGetBool("lkv.enable_programmatic_ads"));
  EXPECT_TRUE(log.contains(XLOG_E, "Failed to parse boot time data. exc reply of"));
}

}  // namespace
