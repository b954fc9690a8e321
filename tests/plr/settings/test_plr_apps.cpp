// Apps and the launcher product: the survey link's query, the feedback popup's list, the quest icon and
// click, the charger warning's pace on the virtual clock, the launcher product or its web page, and
// the notification bar's statistics.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQuickWindow>
#include <QUrl>
#include <QUrlQuery>

#include <memory>
#include <mutex>

#include "cld/cld.h"
#include "conf/conf.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr_test_data.h"
#include "settings_test.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "xcs/xcs.h"

namespace {

// Takes the browser's place: the URLs the player opens.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Handlers are set for the whole process, so both schemes are taken here and given back in the
  // destructor. Otherwise a later open would reach a destroyed recorder. Qt finds the handler by
  // its name, which is why `open` has to be a slot.
  UrlRecorder() {
    for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~UrlRecorder() override {
    for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

// The top bar of the main window below.
class TopbarItem : public QObject {
  Q_OBJECT
 public:
  // Counts calls that ask for the icon; a call with false leaves it unchanged.
  int questIconShown = 0;
  Q_INVOKABLE void fToggleQuestIcon(QVariant show) { questIconShown += show.toBool() ? 1 : 0; }
};

// Stands in for the main window with its top bar.
class TopbarWindow : public QQuickWindow {
 public:
  // Object name and parent are what tie the item to the window, and the parent also owns it, so it
  // goes with the window.
  TopbarWindow() : topbar(new TopbarItem) {
    topbar->setObjectName(QStringLiteral("topbar"));
    topbar->setParent(this);
  }
  TopbarItem* topbar;
};

struct AppsTest : settingstest::PageTest {
  lkvtest::StatsRecorder stats;
  void SetUp() override {
    // The values are chosen for the survey link: "&" in the account id would split a query, and
    // the "_3" of the instance name has to be cut off for the image name.
    setUpPage("lkv.larkvale_cloud_url=\"https://cloud.test\"\nlkv.country=\"US\"\nlkv.larkvale_account_id=\"acct&1\"\n"
              "lkv.machine_id=\"m1\"\nlkv.version_machine_id=\"v1\"\nlkv.campaign_hash=\"c+d\"\nlkv.install_id=\"i1\"\n"
              "lkv.show_charger_warning=\"1\"\n"
              "lkv.instance.Pie64_3.display_name=\"Pie64_3\"\nlkv.instance.Pie64_3.android_id=\"aid\"\n",
              "Pie64_3");
  }
};

TEST_F(AppsTest, SurveyLinkEncodesEveryValueOnItsOwn) {
  UrlRecorder browser;
  // Put into the query unencoded, this package would break into app_package=com.a and a separate
  // item b=c.
  backend->openAppSurvey(QStringLiteral("com.a&b=c"));
  ASSERT_EQ(browser.urls.size(), 1u);
  const QUrl url = browser.urls[0];
  EXPECT_EQ(url.toString(QUrl::RemoveQuery), QStringLiteral("https://cloud.test/game_deck/open_app_survey"));
  const QUrlQuery query(url);
  const auto item = [&](const char* name) { return query.queryItemValue(name, QUrl::FullyDecoded).toStdString(); };
  EXPECT_EQ(item("oem"), "zyn") << "the common client query comes first";
  EXPECT_EQ(item("app_package"), "com.a&b=c");
  // The account id travels as Base64 and not as plain text: "acct&1" becomes "YWNjdCYx".
  EXPECT_EQ(item("larkvale_account_id"), QByteArray("acct&1").toBase64().toStdString());
  EXPECT_EQ(item("campaign_hash"), "c+d");
  EXPECT_EQ(item("instance"), "Pie64_3");
  EXPECT_EQ(item("android_image"), "Pie64");
  EXPECT_EQ(item("android_id"), "aid");
  EXPECT_EQ(item("app_versionName"), "");
  EXPECT_EQ(item("app_versionCode"), "-1") << "the app is not in the cache";
  const QStringList names = [&] {
    QStringList n;
    for (const auto& [name, value] : query.queryItems()) n << name;
    return n;
  }();
  // Skips the seven items of the common client query, then pins names and order of the remaining
  // twelve, so an added, dropped or moved item fails here.
  EXPECT_EQ(names.mid(7), (QStringList{"app_package", "larkvale_account_id", "country", "instance", "machine_id",
                                       "version_machine_id", "android_id", "android_image", "campaign_hash",
                                       "install_id", "app_versionName", "app_versionCode"}));

  // An instance name without "_" is sent whole.
  plrCtx()->instanceName = "Pie64";
  EXPECT_EQ(QUrlQuery(QUrl(QString::fromStdString(plrAppSurveyUrl("x.y")))).queryItemValue("android_image"),
            QStringLiteral("Pie64"));
}

TEST_F(AppsTest, FeedbackListKeepsEveryAdditionAndCommitsIt) {
  EXPECT_FALSE(backend->checkInFeedbackPopupIgnoredList(QStringLiteral("com.game")));
  backend->addToFeedbackPopupIgnoredList(QStringLiteral("com.game"));
  // Adding the same package again is not merged: the stored list ends up with two entries.
  backend->addToFeedbackPopupIgnoredList(QStringLiteral("com.game"));
  EXPECT_TRUE(backend->checkInFeedbackPopupIgnoredList(QStringLiteral("com.game")));
  // A prefix of a listed package is no match; whole entries are compared.
  EXPECT_FALSE(backend->checkInFeedbackPopupIgnoredList(QStringLiteral("com.gam")));
  // Reading the file again would lose a change held only in memory, so the entries found
  // afterwards must have been committed by the additions themselves.
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetList("lkv.feedback_popup_ignored_apps"), (std::vector<std::string>{"com.game", "com.game"}));
}

TEST_F(AppsTest, QuestIconShowsForAQuestItemAnywhereInTheLayout) {
  // The quest item counts wherever it stands in the "items" array under "layout", and entries
  // without a package are passed over. Another key, an object in place of the array, a missing
  // "layout" or unparsable text all give false.
  const std::pair<const char*, bool> layouts[] = {
      {R"({"layout": {"items": [{"app_package": "com.a"}, {"x": 1}, {"app_package": "com.larkvale.quest"}]}})", true},
      {R"({"layout": {"items": [{"app_package": "com.larkvale.quest"}]}})", true},
      {R"({"layout": {"items": [{"app_package": "com.a"}]}})", false},
      {R"({"layout": {"entries": [{"app_package": "com.larkvale.quest"}]}})", false},
      {R"({"layout": {"items": {"app_package": "com.larkvale.quest"}}})", false},
      {R"({"items": [{"app_package": "com.larkvale.quest"}]})", false},
      {"not json", false},
  };
  for (const auto& [body, quest] : layouts) EXPECT_EQ(plrHomeLayoutHasQuest(body), quest) << body;

  // Through the top bar, answered on the cloud's thread; an error changes nothing.
  TopbarWindow window;
  plrCtx()->mainWindow = &window;
  CldResponseCallback answer;
  std::string url;
  // Keeps the callback without answering, so the test decides when, with what and on which thread
  // the answer arrives.
  cldSetGetHandlerForTest([&](const std::string& u, CldResponseCallback callback) {
    url = u;
    answer = std::move(callback);
  });
  backend->checkQuestAvailability();
  EXPECT_EQ(url, "https://cloud.test/game_deck/get_default_home_layout");
  std::thread([&] { answer(5, ""); }).join();
  backend->checkQuestAvailability();
  std::thread([&] { answer(0, layouts[0].first); }).join();
  // The answer came on another thread, while the icon is changed through the main thread's events;
  // waitFor processes these until the call arrives.
  EXPECT_TRUE(settingstest::waitFor([&] { return window.topbar->questIconShown == 1; }));
}

TEST_F(AppsTest, QuestClickLaunchesTheQuestAppAndNotesItsSource) {
  const auto calls = lkvtest::guestCallsDuring(log, [&] {
    backend->onQuestIconClick(QStringLiteral("rewards_center"), QStringLiteral(R"({"QUERY_STRING":"a=b"})"));
  });
  EXPECT_EQ(calls, (std::vector<std::string>{
                       R"(1010(com.larkvale.quest, com.larkvale.quest.QuestActivity, {"QUERY_STRING":"a=b"}))"}));
  EXPECT_TRUE(log.contains(XLOG_D, "quest_button_clicked, zu5_rewards_center_topbar_icon_clicked"));
  // The source decides the flag: "rewards_center" leaves it unset, "play_and_win" below sets it.
  EXPECT_FALSE(plrCtx()->questIconClicked);
  lkvtest::guestCallsDuring(log, [&] { backend->onQuestIconClick(QStringLiteral("play_and_win"), QString()); });
  EXPECT_TRUE(plrCtx()->questIconClicked);
  // The context outlives the test and TearDown does not reset this flag, so it is put back here.
  plrCtx()->questIconClicked = false;
}

TEST_F(AppsTest, ChargerWarningAtMostOncePerDayOnTheWallClock) {
  XtimeManualClock& clock = settingstest::virtualClock();
  // Asking is also what records the display: a true answer stores the current time, which makes
  // the next question false.
  EXPECT_TRUE(backend->isChargerWarningRequired());
  clock.advanceUs(xtimeSecToUs(3600));
  EXPECT_FALSE(backend->isChargerWarningRequired());
  clock.advanceUs(xtimeSecToUs(86400 - 3600));
  EXPECT_FALSE(backend->isChargerWarningRequired()) << "exactly a day is still within the day";
  // The stored time counts milliseconds, so 1000 us is the smallest step past the day: 86,400,001
  // ms since the first answer. The two refusals before it did not move the stored time, or this
  // would be refused too.
  clock.advanceUs(1000);
  EXPECT_TRUE(backend->isChargerWarningRequired());
  // Stored as wall-clock milliseconds and committed.
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetString("lkv.charger_warning_last_display_time"), std::to_string(xtimeUtcUs() / 1000));

  // Another process writes the file: the value is read from disk. Not a number counts as absent, and
  // so does a time after now (the clock was set back).
  for (const std::string& stored : std::vector<std::string>{"abc", "12x", std::to_string(xtimeUtcUs() / 1000 + 5000)}) {
    // Rewritten each round, because the true answer of the round before stored a valid time of its
    // own.
    lkvtest::writeFile(dataDir + "/larkvale.conf",
                       "lkv.show_charger_warning=\"1\"\nlkv.charger_warning_last_display_time=\"" + stored + "\"\n");
    EXPECT_TRUE(backend->isChargerWarningRequired()) << stored;
  }
  // No display time is stored now, which alone would make the warning due; the setting at "0"
  // overrides that.
  lkvtest::writeFile(dataDir + "/larkvale.conf", "lkv.show_charger_warning=\"0\"\n");
  EXPECT_FALSE(backend->isChargerWarningRequired());
}

TEST_F(AppsTest, LauncherProductOrItsWebPage) {
  UrlRecorder browser;
  // A registered path is not enough: the file it names is missing, so the button stays hidden and
  // the launch falls back to the web page.
  xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", dataDir + "/missing");
  EXPECT_FALSE(backend->isClipForgeButtonVisble());
  backend->launchLarkvaleX(QString());
  ASSERT_EQ(browser.urls.size(), 1u);
  EXPECT_EQ(browser.urls[0], QUrl(QStringLiteral(LKV_LAUNCHER_PRODUCT_URL)));
  // With the web page opened, its URL stands in the package field; once the product starts, the
  // package name does.
  EXPECT_TRUE(log.contains(XLOG_I, "Sending App Click Stats app_name : Larkvale X app_pkg : " LKV_LAUNCHER_PRODUCT_URL " version_code : 1"));

  const std::string program = lkvtest::installDir() + "/KV-LauncherProduct";
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", program));
  EXPECT_TRUE(backend->isClipForgeButtonVisble());
  backend->openClipForgeOnLarkvaleX();
  // The one URL is still that of the earlier fallback.
  EXPECT_EQ(browser.urls.size(), 1u) << "the product started: no web page";
  EXPECT_TRUE(log.contains(XLOG_I, "Sending App Click Stats app_name : Larkvale X app_pkg : com.larkvale.lvxlauncher version_code : 1"));
  // The registry value would outlast this test, so the program's path is taken out again.
  xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", "");
}

TEST_F(AppsTest, NotificationBarStatisticsNeedThePackage) {
  // Valid JSON without a package and, next, text that does not parse: neither sends anything.
  backend->sendNotificationBarStats(QStringLiteral("clicked"), QStringLiteral(R"({"promotionId": "p1"})"));
  backend->sendNotificationBarStats(QStringLiteral("clicked"), QStringLiteral("{"));
  EXPECT_TRUE(stats.events().empty());
  const QString json = QStringLiteral(R"({"packageName": "com.game", "promotionId": "p1"})");
  backend->sendNotificationBarStats(QStringLiteral("clicked"), json);
  EXPECT_TRUE(log.contains(XLOG_D, "clicked, com.game, p1, , " + json.toStdString()));
  backend->sendNotificationBarStats(QStringLiteral("shown"), QStringLiteral(R"({"packageName": "com.game"})"));
  // The promotion id is optional: its field stays empty and the record is still sent, with the
  // JSON passed on as received.
  EXPECT_TRUE(log.contains(XLOG_D, R"(shown, com.game, , , {"packageName": "com.game"})"));
}

}  // namespace

#include "test_plr_apps.moc"
