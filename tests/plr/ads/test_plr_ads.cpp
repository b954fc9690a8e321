// Ads without windows: package patterns, the launch count and interval gate over a manual clock, the
// banner install-age windows, the round robin, reply parsing (what a bad reply leaves behind), banner
// page addresses, click macros and the size report; then against the fake cloud: the fetch requests,
// the images in the Flyers folder, impressions, the CpmStar redirect and clicks and closes refetching.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QImage>
#include <QUrl>
#include <QUrlQuery>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "fake_cloud.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "url_recorder.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;
using lkvtest::FakeCloud;

namespace {

boost::json::value json(const std::string& text) { return boost::json::parse(text); }

std::string png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

std::string cpiCreative(const std::string& package, const std::string& imageUrl = "",
                        const std::string& action = "UserBrowser", const std::string& value = "https://ad.test/x") {
  return R"({"app_package":")" + package + R"(","banner_img_url":")" + imageUrl + R"(","banner_click_action":")" +
         action + R"(","banner_click_action_value":")" + value + R"(","promotion_id":"p-)" + package +
         R"(","button_text":"Install"})";
}

// A CPI server whose list is what `reply` gives, without any request.
std::shared_ptr<CpiAdServer> cpiServer(int weight, const std::vector<std::string>& packages) {
  auto server = std::make_shared<CpiAdServer>(json(R"({"ad_provider":"cpi","weight":)" + std::to_string(weight) + "}"));
  std::string reply = "[";
  for (const std::string& p : packages) reply += (reply.size() > 1 ? "," : "") + cpiCreative(p);
  server->onFetchReply(0, reply + "]");
  return server;
}

std::vector<std::string> packagesOf(const std::vector<std::shared_ptr<IPlrCreative>>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c->appPackage);
  return out;
}

// The process's one data folder, configuration and installed-apps cache: instance Pie64 with an app
// installed long ago and one installed "today" (set by each test).
struct AdsTest : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  static inline std::string dataDir;

  static void SetUpTestSuite() {
    lkvtest::uiTestApp();
    if (!dataDir.empty()) return;
    plrtest::makeDataDir(
        "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.instance.Pie64.android_id=\"aid 1\"\n"
        "lkv.instance.Pie64.android_google_ad_id=\"gaid-1\"\nlkv.instance.Pie64.status.session_id=\"42\"\n"
        "lkv.guid=\"g+1&2\"\nlkv.country=\"US\"\nlkv.locale=\"en-US\"\nlkv.larkvale_account_id=\"me@x.org\"\n"
        // The banner pages' host, named by the machine's file as the cloud's.
        "lkv.larkvale_cdn_url=\"https://p.test\"\n",
        &dataDir);
    confSetCurrentInstance("Pie64");
    plrCtx()->instanceName = "Pie64";
    appcInit("Pie64");
    fs::create_directories(fs::path(dataDir) / "Engine" / "Pie64");
    plrAdsInit("Pie64");
  }
  void SetUp() override {
    confDiscard();
    confSetInstanceString("launch_date", "");
    confSetInstanceString("ads_display_time", "");
    confSetInstanceI32("app_launch_count", 0);
    confCommit();
  }
  static void installApps(const std::string& oldDate, const std::string& newDate) {
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(
                  json(R"([{"package":"com.old.game","activity":"com.old.game.Main","appLabel":"Old","versionCode":1,"versionName":"1","installDate":")" +
                       oldDate + R"("},{"package":"com.new.game","activity":"A","appLabel":"New","versionCode":1,"versionName":"1","installDate":")" +
                       newDate + R"("}])")
                      .as_array(),
                  false),
              0);
  }
};

// ---- Gates ----

TEST(AdsPatterns, FirstMatchingPatternDecides) {
  const struct {
    const char* patterns;
    const char* package;
    bool allowed;
  } cases[] = {
      {"[]", "com.a", false},
      {R"(["~*","*"])", "com.a", false},
      {R"(["*","~com.a"])", "com.a", true},  // the denial comes too late
      {R"(["~com.bad*","*"])", "com.bad.game", false},
      {R"(["~com.bad*","*"])", "com.good", true},
      {R"(["com.a"])", "com.a", true},
      {R"(["com.a"])", "com.ab", false},
      {R"(["com.a*"])", "com.ab", true},
      {R"(["com.*.x"])", "com.b.x", false},  // "*" inside is an ordinary character
      {R"(["com.*.x"])", "com.*.x", true},
      {R"(["COM.A"])", "com.a", false},
      {R"(["~com.a","com.a*"])", "com.a", false},
  };
  for (const auto& c : cases) {
    BannerAds ads(json(c.patterns), json("[]"));
    EXPECT_EQ(ads.isAllowed(c.package), c.allowed) << c.patterns << " " << c.package;
  }
}

TEST(AdsPatterns, ConstructionRefusesMistypedData) {
  const struct {
    const char* patterns;
    const char* servers;
    const char* error;
  } cases[] = {
      {R"("*")", "[]", "array required"},
      {"[1]", "[]", "not a string"},
      {R"(["*"])", "{}", "array required"},
      {R"(["*"])", R"([{"url":"x"}])", ""},  // no "ad_provider": out of range
      {R"(["*"])", R"([{"ad_provider":"cpi","weight":"2"}])", "not an int64"},
  };
  for (const auto& c : cases) {
    try {
      InterstitialAds ads(json(c.patterns), json(c.servers), 1, 0);
      ADD_FAILURE() << "built: " << c.patterns << " " << c.servers;
    } catch (const std::exception& e) {
      if (*c.error) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

struct AdsGate : AdsTest {
  XtimeManualClock clock{QDateTime(QDate(2026, 3, 10), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch() * 1000};
  void SetUp() override {
    AdsTest::SetUp();
    xtimeSetClock(&clock);
    const QDate today = QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC).date();
    installApps(today.addDays(-3).toString("dd.MM.yyyy").toStdString(), today.toString("dd.MM.yyyy").toStdString());
  }
  void TearDown() override { xtimeSetClock(nullptr); }
  void nextDay() { clock.setUtcUs(clock.utcUs() + int64_t(24) * 3600 * 1000000); }
  std::string today(const char* format) {
    return QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC).date().toString(format).toStdString();
  }
};

TEST_F(AdsGate, LaunchCountMakesEveryNthLaunchOfADayDueAndStartsAgainNextDay) {
  auto ads = std::make_shared<InterstitialAds>(json(R"(["*"])"), json("[]"), 3, 0);
  std::vector<bool> due;
  for (int i = 0; i < 7; ++i) due.push_back(ads->countAppLaunch());
  EXPECT_EQ(due, (std::vector<bool>{true, false, false, true, false, false, true}));
  EXPECT_EQ(confGetInstanceI32("app_launch_count"), 7);
  EXPECT_EQ(confGetInstanceString("launch_date"), today("dd/MM/yyyy"));
  nextDay();
  EXPECT_TRUE(ads->countAppLaunch());
  EXPECT_EQ(confGetInstanceI32("app_launch_count"), 1);
  // Committed, not merely pending.
  confDiscard();
  EXPECT_EQ(confGetInstanceString("launch_date"), today("dd/MM/yyyy"));

  for (const auto& [n, expected] : {std::pair{0, false}, std::pair{1, true}, std::pair{-2, false}}) {
    InterstitialAds other(json(R"(["*"])"), json("[]"), n, 0);
    EXPECT_EQ(other.countAppLaunch(), expected) << n;
    EXPECT_EQ(other.countAppLaunch(), expected) << n;
  }
  // A date that does not parse counts as an earlier day.
  confSetInstanceString("launch_date", "31/31/2026");
  confSetInstanceI32("app_launch_count", 5);
  InterstitialAds third(json(R"(["*"])"), json("[]"), 3, 0);
  EXPECT_TRUE(third.countAppLaunch());
  EXPECT_EQ(confGetInstanceI32("app_launch_count"), 1);
}

TEST_F(AdsGate, IntervalStartsAtTheFirstCheckAndInstallDayAndPatternsFollow) {
  auto ads = std::make_shared<InterstitialAds>(json(R"(["com.old*","com.new*"])"), json("[]"), 0, 60);
  EXPECT_FALSE(ads->isAllowed("com.old.game"));  // the first check only starts the interval
  EXPECT_FALSE(confGetInstanceString("ads_display_time").empty());
  clock.advanceUs(xtimeSecToUs(59));
  EXPECT_FALSE(ads->isAllowed("com.old.game"));
  clock.advanceUs(xtimeSecToUs(1));
  EXPECT_TRUE(ads->isAllowed("com.old.game"));
  EXPECT_FALSE(ads->isAllowed("com.new.game"));     // installed today
  EXPECT_TRUE(ads->isAllowed("com.old.uncached"));  // not in the cache: no install check
  EXPECT_FALSE(ads->isAllowed("org.other"));        // no pattern

  confSetInstanceString("ads_display_time", "");
  auto always = std::make_shared<InterstitialAds>(json(R"(["*"])"), json("[]"), 0, 0);
  EXPECT_TRUE(always->isAllowed("com.old.game"));
  // A stored time that does not parse lets an ad through, whose show writes a good one.
  confSetInstanceString("ads_display_time", "garbage");
  EXPECT_TRUE(ads->isAllowed("com.old.game"));
}

TEST_F(AdsGate, BannerServersOnlyWithinTheirInstallAgeWindows) {
  const std::string installed = QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC)
                                    .date()
                                    .addDays(-10)
                                    .toString("dd/MM/yyyy")
                                    .toStdString();
  const struct {
    const char* limits;
    const char* package;
    const char* playerInstall;
    bool allowed;
  } cases[] = {
      {"", "com.old.game", "", false},  // no player install date: refused
      {"", "com.old.game", "x", true},
      {R"(,"end_on_app_install_age":0)", "com.new.game", "x", true},
      {R"(,"end_on_app_install_age":0)", "com.old.game", "x", false},
      {R"(,"start_from_app_install_age":4)", "com.old.game", "x", false},
      {R"(,"start_from_app_install_age":3)", "com.old.game", "x", true},
      {R"(,"start_from_app_install_age":3)", "com.uncached", "x", true},
      {R"(,"end_on_player_install_age":9)", "com.old.game", "x", false},
      {R"(,"end_on_player_install_age":10)", "com.old.game", "x", true},
      {R"(,"start_from_player_install_age":11)", "com.old.game", "x", false},
  };
  for (const auto& c : cases) {
    confSetString("lkv.install_date", *c.playerInstall ? installed : "not a date");
    auto ads = std::make_shared<BannerAds>(
        json(R"(["*"])"), json(std::string(R"([{"ad_provider":"gam","refresh_ads_interval":30,"ad_page_url":"https://p.test/",)"
                                          R"("user_agent":"UA","ad_unit_type":"side","ad_location":"left")") +
                               c.limits + "}]"));
    EXPECT_EQ(ads->isServerAllowed(c.package, ads->servers[0]), c.allowed) << c.limits << " " << c.package;
    EXPECT_FALSE(ads->isServerAllowed(c.package, cpiServer(1, {"x"})));  // not a banner server
  }
}

// ---- Choosing ----

TEST(AdsChoice, WeightedRoundRobinWrapsAndFollowsLongerLists) {
  lkvtest::LogCapture log;
  auto a = cpiServer(2, {"a1", "a2"});
  auto b = cpiServer(1, {"b1"});
  auto none = cpiServer(0, {"n1"});
  auto empty = cpiServer(3, {});
  std::vector<std::shared_ptr<IPlrAdServer>> servers{a, none, empty, b};
  IncrementalBehavior behavior;
  EXPECT_EQ(behavior.current(servers).second, nullptr);
  std::vector<std::string> chosen;
  for (int i = 0; i < 6; ++i) {
    PlrAdPair p = behavior.findNext(servers, {});
    ASSERT_TRUE(p.second);
    chosen.push_back(p.second->appPackage);
    EXPECT_EQ(behavior.current(servers).second, p.second);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"a1", "a2", "a1", "a2", "b1", "a1"}));
  EXPECT_TRUE(log.contains(XLOG_I, "Next ad fetched: serverIndex: 3, creativeIndex: 0"));

  IncrementalBehavior nothing;
  EXPECT_EQ(nothing.findNext({none, empty}, {}).second, nullptr);
  EXPECT_EQ(nothing.index, -1);

  ConditionalBehavior first;
  EXPECT_EQ(first.findNext(servers, {}).second, nullptr);  // no predicate accepts nothing
  PlrAdPair p = first.findNext(servers, [&](std::shared_ptr<IPlrAdServer> s) { return s == b; });
  EXPECT_EQ(p.second->appPackage, "b1");
  EXPECT_EQ(first.index, 3);
  EXPECT_EQ(first.current(servers).first, b);
}

// ---- Replies ----

TEST_F(AdsTest, ARefetchReplacesTheListAndABadReplyLeavesItAsItWas) {
  auto cpi = cpiServer(1, {"one", "two"});
  cpi->onFetchReply(0, "[" + cpiCreative("one") + "," + cpiCreative("two") + "]");
  EXPECT_EQ(packagesOf(cpi->creatives()), (std::vector<std::string>{"one", "two"}));  // not doubled

  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const struct {
    int error;
    std::string body;
    const char* logged;
  } bad[] = {
      {7, "[]", nullptr},
      {0, R"({"creatives":[]})", "array required"},
      {0, "[1]", "not an object"},
      {0, R"([{"app_package":"x"}])", ""},
      {0, "[" + cpiCreative("three") + ",", ""},
      {0, deep, ""},
      {0, "[" + std::string(kPlrAdsMaxReplyBytes, ' ') + "]", "bytes"},
  };
  for (const auto& c : bad) {
    log.clear();
    cpi->onFetchReply(c.error, c.body);
    EXPECT_EQ(packagesOf(cpi->creatives()), (std::vector<std::string>{"one", "two"})) << c.body.substr(0, 40);
    EXPECT_EQ(log.count(XLOG_E, "Ad server cpi: reply not used"), c.logged ? 1 : 0) << c.body.substr(0, 40);
    if (c.logged && *c.logged) {
      EXPECT_TRUE(log.contains(XLOG_E, c.logged));
    }
  }
  cpi->onFetchReply(0, "[]");
  EXPECT_TRUE(cpi->creatives().empty());
}

TEST_F(AdsTest, CpmStarCreativesTakeTheWidestImage) {
  auto server = std::make_shared<CpmStarAdServer>(
      json(R"({"ad_provider":"cpmstar","user_agent":"UA/1","promotion_id":"cp-9","cross_button_delay":5000})"));
  EXPECT_EQ(server->crossButtonDelay, 5000);
  EXPECT_EQ(server->weight, 1);
  server->onFetchReply(0, R"({"creatives":[
    {"px_cr":"https://px.test/1","click":"https://c.test/1","creativemacros":{"TITLE":"T1",
      "IMAGE300X250":"https://i.test/300","IMAGE728X90":"https://i.test/728","IMAGE728X91":"https://i.test/728b"}},
    {"click":"https://c.test/2","creativemacros":{"TITLE":"T2","IMAGEX90":"https://i.test/0","IMAGE12":"https://i.test/no-x"}},
    {"click":"https://c.test/3","creativemacros":{"TITLE":"T3","IMAG":"x"}}]})");
  const auto list = server->creatives();
  ASSERT_EQ(list.size(), 3u);
  const auto* first = dynamic_cast<CpmStarCreative*>(list[0].get());
  EXPECT_EQ(first->imageUrl, "https://i.test/728");
  EXPECT_EQ(first->trackingPixelUrl, "https://px.test/1");
  EXPECT_EQ(first->clickAction, "UserBrowser");
  EXPECT_EQ(first->promotionId, "cp-9");
  EXPECT_EQ(list[1]->imageUrl, "https://i.test/0");
  EXPECT_EQ(dynamic_cast<CpmStarCreative*>(list[1].get())->trackingPixelUrl, "");
  EXPECT_EQ(list[2]->imageUrl, "");
  EXPECT_EQ(list[2]->imagePath, "");
  // Each image has a name of its own in its kind's folder; no two creatives share a file.
  EXPECT_EQ(fs::path(list[0]->imagePath).parent_path().filename(), "CpmStar");
  EXPECT_NE(list[0]->imagePath, list[1]->imagePath);

  for (const char* missing : {R"({"creatives":[{"creativemacros":{"TITLE":"T"}}]})",
                              R"({"creatives":[{"click":"c","creativemacros":{}}]})"}) {
    server->onFetchReply(0, missing);
    EXPECT_EQ(server->creatives().size(), 3u);
  }
}

// An animated image is stored under a name the full-window ad animates; any other image as a still one.
TEST_F(AdsTest, AnAnimatedImageKeepsItsKindInItsFileName) {
  const std::pair<const char*, const char*> cases[] = {{"https://i.test/flyer.GIF?v=2", ".gif"},
                                                       {"https://i.test/flyer.png", ".png"},
                                                       {"https://i.test/gif?name=a.gif", ".png"}};
  for (const auto& [url, extension] : cases) {
    SCOPED_TRACE(url);
    CpiCreative creative(json(std::string(R"({"app_package":"com.a","banner_img_url":")") + url +
                              R"(","banner_click_action":"a","banner_click_action_value":"v","promotion_id":"p",)"
                              R"("button_text":"b"})"));
    EXPECT_EQ(fs::path(creative.imagePath).extension().string(), extension);
  }
}

TEST_F(AdsTest, BannerPageAddressEncodesEachValue) {
  const auto server = [](const std::string& url, const std::string& location) {
    return R"({"ad_provider":"house","refresh_ads_interval":30,"ad_page_url":")" + url +
           R"(","user_agent":"UA","ad_unit_type":"side+1","ad_location":")" + location + R"("})";
  };
  const auto page = [&](const std::string& url, const std::string& location) {
    return BannerAdCreative(json(server(url, location)));
  };
  const std::string email =
      QCryptographicHash::hash("me@x.org", QCryptographicHash::Sha256).toHex().toStdString();
  BannerAdCreative plain = page("https://p.test/ad", "right");
  EXPECT_EQ(plain.adLocation, 1);
  EXPECT_EQ(plain.adPageUrl, "https://p.test/ad?ad_unit_type=side%2B1&ad_location=right&refresh_interval=30&email=" +
                                 email + "&geo=US&locale=en-US&player_version=" LKV_VERSION);
  EXPECT_EQ(page("https://p.test/ad?x=1", "left").adPageUrl.rfind("https://p.test/ad?x=1&ad_unit_type=", 0), 0u);
  for (const char* odd : {"Left", "TOP", "middle"}) EXPECT_EQ(page("https://p.test/", odd).adLocation, 0) << odd;
  EXPECT_EQ(page("https://p.test/", "bottom").adLocation, 3);

  plrCtx()->packageTitleMap["com.t.game"] = "Tanks & Co";
  const std::string url = plain.pageUrlForPackage("com.t.game");
  EXPECT_NE(url.find("&game=Tanks%20%26%20Co&package=com.t.game&ipv4=&ipv6="), std::string::npos) << url;
  EXPECT_NE(plain.pageUrlForPackage("com.u").find("&game=com.u&package=com.u"), std::string::npos);

  // A page from anywhere but over https on the cloud's host is no banner: the placement is not made,
  // as for an entry that does not decode, and the address is logged without its user part or query.
  for (const char* refused : {"http://p.test/ad", "https://elsewhere.test/ad", "https://me:secret@p.test/ad?k=hidden"}) {
    SCOPED_TRACE(refused);
    log.clear();
    EXPECT_THROW(page(refused, "left"), std::invalid_argument);
    EXPECT_TRUE(log.contains(XLOG_W, "Banner ad page: address refused"));
    size_t built = 0;
    EXPECT_EQ(plrBuildBannerAds(json(R"([{"show_on_packages":["*"],"server_config":[)" + server(refused, "left") + "]}]"),
                                [&](std::shared_ptr<IPlrAds>) { ++built; }),
              0u);
    EXPECT_EQ(built, 0u);
    for (const lkvtest::LogEntry& e : log.entries()) {
      EXPECT_EQ(e.text.find("secret"), std::string::npos) << e.text;
      EXPECT_EQ(e.text.find("hidden"), std::string::npos) << e.text;
    }
  }
  size_t built = 0;
  EXPECT_EQ(plrBuildBannerAds(json(R"([{"show_on_packages":["*"],"server_config":[)" +
                                   server("https://p.test/ad", "left") + "]}]"),
                              [&](std::shared_ptr<IPlrAds>) { ++built; }),
            1u);
  EXPECT_EQ(built, 1u);
}

// ---- The web bridge ----

TEST_F(AdsTest, ClickMacrosAreExpandedWhateverTheirCase) {
  const struct {
    const char* url;
    const char* expanded;
  } cases[] = {
      {"https://a.test/c?g={LKV_GUID}&o={LKV_OEM}", "https://a.test/c?g=g+1&2&o=zyn"},
      {"https://a.test/c?i={lkv_image}&gaid={Lkv_Gaid}&aid=%7blkv_aid%7d", "https://a.test/c?i=Pie64&gaid=gaid-1&aid=aid 1"},
      {"https://a.test/c?v=%7BLKV_VERSION%7D%7BLKV_VERSION%7D", "https://a.test/c?v=" LKV_VERSION LKV_VERSION},
      {"https://a.test/plain?x=1", "https://a.test/plain?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlrAdsBackend::expandClickMacros(c.url), c.expanded) << c.url;
}

TEST_F(AdsTest, BannerClicksOpenInTheGuestOrOnTheHostForWebPagesOnly) {
  lkvtest::UrlRecorder recorder;
  for (const char* scheme : {"http", "https", "file"}) QDesktopServices::setUrlHandler(scheme, &recorder, "open");
  PlrAdsBackend backend;
  backend.onAdClicked("https://a.test/c?gaid={LKV_GAID}&lkv_click_target%3dlkv_gamedeck");  // small d: host
  backend.onAdClicked("https://a.test/c?LKV_CLICK_TARGET=lkv_gamedeck");                    // guest
  backend.onAdClicked("file:///etc/passwd?{LKV_GUID}");
  // (the host's URL type writes the escape in capitals)
  EXPECT_EQ(recorder.opened, (std::vector<std::string>{"https://a.test/c?gaid=gaid-1&lkv_click_target%3Dlkv_gamedeck"}));
  EXPECT_TRUE(log.contains(XLOG_W, "Banner click: not an http or https URL"));
  // The expanded address carries identities: never logged.
  for (const lkvtest::LogEntry& e : log.entries()) EXPECT_EQ(e.text.find("gaid-1"), std::string::npos) << e.text;
  for (const char* scheme : {"http", "https", "file"}) QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(AdsTest, SizeReportSetsTheSideRatioAndRefusesAbsurdSizes) {
  PlrContext* ctx = plrCtx();
  ctx->adsBackend = std::make_shared<PlrAdsBackend>();
  PlrGmApi api;
  api.gmAdAndWindowSize("left", "banner", 160, 625, 160, 625);
  EXPECT_DOUBLE_EQ(ctx->adsBackend->leftAdRatio(), 0.256);
  api.gmAdAndWindowSize("top", "banner", 728, 90, 728, 91);
  EXPECT_DOUBLE_EQ(ctx->adsBackend->topAdRatio(), 728.0 / 91.0);
  api.gmAdAndWindowSize("middle", "banner", 1, 1, 1, 1);  // no side: no ratio changes
  EXPECT_DOUBLE_EQ(ctx->adsBackend->rightAdRatio(), 0.256);
  for (const auto& [w, h] : {std::pair{160, 0}, std::pair{0, 625}, std::pair{-5, 10}, std::pair{20000, 10}}) {
    log.clear();
    api.gmAdAndWindowSize("left", "banner", 160, 625, w, h);
    EXPECT_DOUBLE_EQ(ctx->adsBackend->leftAdRatio(), 0.256) << w << "x" << h;
    EXPECT_TRUE(log.contains(XLOG_W, "size out of range")) << w << "x" << h;
  }
  EXPECT_TRUE(log.contains(XLOG_I, "GmApi - gmAdAndWindowSize: location left, type banner, width 160, height 625, "
                                   "windowWidth 20000, windowHeight 10"));
  // With no banner shown the unhide asked for does nothing.
  ctx->adsBackend->onAdUnhide();
  ctx->adsBackend.reset();
}

// ---- Against the cloud ----

struct AdsCloud : AdsTest {
  // One per program (the cloud thread starts once); ended and reaped at exit.
  static inline std::unique_ptr<FakeCloud> cloud;
  lkvtest::UrlRecorder recorder;

  static void SetUpTestSuite() {
    AdsTest::SetUpTestSuite();
    if (!cloud) {
      // Over https: the images' addresses are the cloud's own.
      cloud = std::make_unique<FakeCloud>(true);
      setenv("LKV_CLOUD_CA_FILE", cloud->caFile().c_str(), 1);
      confSetString("lkv.larkvale_cloud_url", cloud->url());
      confCommit();
      cldInit("Pie64", false);
    }
  }
  // The cloud thread ends before the program's objects go.
  static void TearDownTestSuite() {
    cldFini();
    if (cloud) cloud->stop();
  }
  void SetUp() override {
    AdsTest::SetUp();
    installApps("01.01.2020", "01.01.2020");
    for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, &recorder, "open");
  }
  void TearDown() override {
    for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  static void answerImage(const std::string& path, const std::string& bytes) {
    cloud->setScenario({{"method", "GET"},
                        {"path", path},
                        {"status", 200},
                        {"body_base64", QByteArray::fromStdString(bytes).toBase64().toStdString()}});
  }
  template <class F>
  static bool waitFor(F done, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(AdsCloud, FetchesPostTheInstalledAppsAndStoreCheckedImages) {
  const std::string base = cloud->url();
  answerImage("/img/good.png", png(64, 48));
  answerImage("/img/huge.png", png(2049, 10));
  // Images named anywhere but over https on the cloud's host are not asked for.
  const std::string hostAndPort = base.substr(std::strlen("https://"));
  const std::string elsewhere[] = {"http://" + hostAndPort + "/img/good.png", "https://elsewhere.test/img/good.png",
                                   "https://me:secret@" + hostAndPort + "/img/good.png"};
  cloud->answer("POST", "/cpi", 200,
                "[" + cpiCreative("com.a", base + "/img/good.png") + "," + cpiCreative("com.b", base + "/img/huge.png") +
                    "," + cpiCreative("com.c", base + "/img/missing") + "," + cpiCreative("com.d", elsewhere[0]) + "," +
                    cpiCreative("com.e", elsewhere[1]) + "," + cpiCreative("com.f", elsewhere[2]) + "]");
  cloud->answer("GET", "/img/missing", 404);
  cloud->answer("GET", "/cpm", 200, R"({"creatives":[]})");
  const size_t before = cloud->requestsTo("/cpi").size();
  auto ads = std::make_shared<InterstitialAds>(
      json(R"(["*"])"),
      json(R"([{"ad_provider":"cpi","url":")" + base + R"(/cpi"},{"ad_provider":"cpmstar","url":")" + base +
           R"(/cpm","user_agent":"AdAgent/2"}])"),
      1, 0);
  ASSERT_TRUE(cloud->waitForRequests("/cpi", before + 1));
  ASSERT_TRUE(cloud->waitForRequests("/cpm", 1));
  const auto post = cloud->requestsTo("/cpi").back();
  EXPECT_EQ(post.at("method").as_string(), "POST");
  bool sawApps = false, sawType = false;
  for (const auto& [k, v] : FakeCloud::form(post)) {
    if (k == "installed_apps") sawApps = v == R"([{"app_package":"com.new.game"},{"app_package":"com.old.game"}])";
    if (k == "campaign_type") sawType = v == "interstitial_ads";
  }
  EXPECT_TRUE(sawApps && sawType);
  EXPECT_EQ(FakeCloud::header(cloud->requestsTo("/cpm").back(), "User-Agent"), "AdAgent/2");

  ASSERT_TRUE(waitFor([&] { return ads->servers[0]->creatives().size() == 6; }));
  auto list = ads->servers[0]->creatives();
  // The too large image's own line: the refused addresses' lines come before any image is answered.
  ASSERT_TRUE(waitFor([&] { return cloud->requestsTo("/img/missing").size() >= 1 && log.contains(XLOG_W, "2049x10 pixels"); }));
  ASSERT_TRUE(waitFor([&] { return fs::exists(list[0]->imagePath); }));
  EXPECT_EQ(lkvtest::readFile(list[0]->imagePath), png(64, 48));
  EXPECT_EQ(fs::path(list[0]->imagePath).parent_path(), fs::path(dataDir) / "Engine" / "Pie64" / "Flyers" / "CpiFlyers");
  EXPECT_FALSE(fs::exists(list[1]->imagePath));
  EXPECT_FALSE(fs::exists(list[2]->imagePath));
  for (size_t k = 3; k < 6; ++k) {
    SCOPED_TRACE(list[k]->imageUrl);
    EXPECT_TRUE(log.contains(XLOG_W, "Ads image: address refused"));
    EXPECT_FALSE(fs::exists(list[k]->imagePath));
  }
  EXPECT_FALSE(log.contains(XLOG_W, "secret"));

  // A refetch that answers an empty list drops the creatives and their files.
  const std::string firstImage = list[0]->imagePath;
  cloud->answer("POST", "/cpi", 200, "[]");
  ads->servers[0]->fetch();
  ASSERT_TRUE(waitFor([&] { return ads->servers[0]->creatives().empty(); }));
  list.clear();
  EXPECT_FALSE(fs::exists(firstImage));
}

TEST_F(AdsCloud, AServerThrowingAfterAnotherFetchBeganAndMalformedRepliesCrashNothing) {
  const std::string base = cloud->url();
  cloud->answer("POST", "/slow", 200, "[" + cpiCreative("com.slow", base + "/img/slow.png") + "]");
  answerImage("/img/slow.png", png(8, 8));
  const size_t before = cloud->requestsTo("/slow").size();
  EXPECT_THROW(InterstitialAds(json(R"(["*"])"),
                               json(R"([{"ad_provider":"cpi","url":")" + base + R"(/slow"},{"ad_provider":7}])"), 1, 0),
               std::exception);
  // The first server's fetch was sent; its reply finds the server gone and is dropped.
  ASSERT_TRUE(cloud->waitForRequests("/slow", before + 1));
  cloud->answer("POST", "/bad", 200, R"([{"app_package":1}])");
  auto ads = std::make_shared<InterstitialAds>(json(R"(["*"])"),
                                               json(R"([{"ad_provider":"cpi","url":")" + base + R"(/bad"}])"), 1, 0);
  ASSERT_TRUE(waitFor([&] { return log.contains(XLOG_E, "reply not used: not a string"); }));
  EXPECT_TRUE(ads->servers[0]->creatives().empty());
  // A reply that finds the server still held (by a fetch thread) after its ads object went is dropped too.
  const std::shared_ptr<IPlrAdServer> held = ads->servers[0];
  ads.reset();
  held->onFetchReply(0, "[" + cpiCreative("com.slow", base + "/img/slow.png") + "]");
  EXPECT_TRUE(held->creatives().empty());
  EXPECT_TRUE(cloud->requestsTo("/img/slow.png").empty());
}

TEST_F(AdsCloud, ImpressionsClicksAndTheRedirectCarryTheirFields) {
  auto cpm = std::make_shared<CpmStarAdServer>(json(R"({"ad_provider":"cpmstar","user_agent":"UA","promotion_id":"p 1"})"));
  cpm->onFetchReply(0, R"({"creatives":[{"click":"https://ad.test/go?a=1&b=2","px_cr":")" + cloud->url() +
                          R"(/px","creativemacros":{"TITLE":"Big+Game","IMAGE10X10":"https://i.test/a b"}}]})");
  const auto creative = cpm->creatives().at(0);
  confSetString("lkv.campaign_hash", "h+1");
  const size_t pixels = cloud->requestsTo("/px").size();
  cpm->impression(creative);
  ASSERT_TRUE(cloud->waitForRequests("/px", pixels + 1));  // the pixel, with the server's User-Agent
  EXPECT_EQ(FakeCloud::header(cloud->requestsTo("/px").back(), "User-Agent"), "UA");
  log.clear();
  cpm->click(creative);
  ASSERT_EQ(recorder.opened.size(), 1u);
  const QUrl opened(QString::fromStdString(recorder.opened[0]));
  EXPECT_EQ(opened.path().toStdString(), "/game_deck/redirect_to_url");
  const QUrlQuery query(opened);
  const auto item = [&](const char* key) { return query.queryItemValue(key, QUrl::FullyDecoded).toStdString(); };
  EXPECT_EQ(item("app_url"), "https://ad.test/go?a=1&b=2");
  EXPECT_EQ(item("app_label"), "Big+Game");
  EXPECT_EQ(item("app_icon_url"), "https://i.test/a b");
  EXPECT_EQ(item("campaign_hash"), "h+1");
  EXPECT_EQ(item("android_image"), "Pie64");
  EXPECT_EQ(item("guid"), "g+1&2");
  EXPECT_EQ(item("session_id"), "42");
  EXPECT_EQ(item("oem"), "zyn");
  for (const lkvtest::LogEntry& e : log.entries()) EXPECT_EQ(e.text.find("aid 1"), std::string::npos) << e.text;

  auto cpi = cpiServer(1, {});
  cpi->onFetchReply(0, "[" + cpiCreative("com.x", "", "UserBrowser", "https://store.test/x") + "," +
                           cpiCreative("com.y", "", "UserBrowser", "javascript:alert(1)") + "]");
  cpi->click(cpi->creatives()[0]);
  cpi->click(cpi->creatives()[1]);
  EXPECT_EQ(recorder.opened.back(), "https://store.test/x");
  EXPECT_EQ(recorder.opened.size(), 2u);
}

TEST_F(AdsCloud, AClickRunsTheActionAndRefetchesACloseOnlyRefetches) {
  const std::string base = cloud->url();
  cloud->answer("POST", "/click", 200, "[" + cpiCreative("com.ad", "", "UserBrowser", "https://ad.test/") + "]");
  auto ads = std::make_shared<InterstitialAds>(json(R"(["*"])"),
                                               json(R"([{"ad_provider":"cpi","url":")" + base + R"(/click"}])"), 1, 0);
  ASSERT_TRUE(waitFor([&] { return ads->servers[0]->creativeCount() == 1; }));
  ads->handleAdsClick(false);  // nothing chosen yet: nothing to click, no refetch
  EXPECT_TRUE(recorder.opened.empty());
  ASSERT_TRUE(ads->nextBehavior->findNext(ads->servers, {}).second);
  const size_t fetched = cloud->requestsTo("/click").size();
  ads->handleAdsClick(true);
  ASSERT_TRUE(cloud->waitForRequests("/click", fetched + 1));
  EXPECT_TRUE(recorder.opened.empty());
  ads->handleAdsClick(false);
  ASSERT_TRUE(cloud->waitForRequests("/click", fetched + 2));
  EXPECT_EQ(recorder.opened, (std::vector<std::string>{"https://ad.test/"}));
  // The promoted app installed: the server fetches again on this thread.
  ads->onAppInstalled("com.other");
  ads->onAppInstalled("com.ad");
  ASSERT_TRUE(cloud->waitForRequests("/click", fetched + 3));
  ASSERT_TRUE(waitFor([&] { return ads->servers[0]->creativeCount() == 1; }));
  EXPECT_EQ(ads->servers[0]->creativeCount(), 1u);  // replaced, not doubled
}

}  // namespace
