// The promotions' user-interface side: the exit popup's model filled from a cloud answer with icons
// answered by a test's cloud (in an order and on a thread the test chooses), what a click on one of its
// rows does (a recorded guest side, log lines, a recording browser), and the launch popups offered per
// app. The boot promotions' rotation is tested with the bundles it rotates (test_plr_boot_promotions).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QImage>
#include <QJsonArray>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/promotions/plr_ads.h"
#include "plr/promotions/plr_models.h"
#include "plr/promotions/plr_promotions.h"
#include "plr_test_data.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "url_recorder.h"
#include "xpl/xpl.h"

namespace {

std::string png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// One promotion object of the cloud's answer.
std::string promotion(const char* package, const char* label, const char* description = "",
                      const char* action = "InstallPlay") {
  return std::string(R"({"app_package":")") + package + R"(","app_label":")" + label + R"(","app_category":"Cat )" +
         label + R"(","description":")" + description + R"(","action":")" + action +
         R"(","action_value":"v","app_icon":"https://icons.test/)" + package + R"(","order":"1"})";
}

// The promotion with its icon at `url` instead.
std::string withIcon(std::string promotion, const std::string& url) {
  const size_t at = promotion.find("https://icons.test/");
  return promotion.replace(at, promotion.find('"', at) - at, url);
}

// The configuration of every test here: the icons' host is the cloud's as this machine's file names it.
constexpr const char* kConf = "lkv.larkvale_cdn_url=\"https://icons.test\"\n";

struct ExitPromotions : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;
  std::shared_ptr<PlrExitPromotionViewModel> model;
  std::mutex mutex;
  std::vector<std::pair<std::string, CldResponseCallback>> pending;  // icon requests not answered yet

  void SetUp() override {
    lkvtest::uiTestApp();
    // The data folder is read once per process: every test shares one.
    static std::string shared;
    if (shared.empty()) {
      ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(kConf, &shared));
    }
    dataDir = shared;
    plrCtx()->instanceName = "Pie64";
    model = std::make_shared<PlrExitPromotionViewModel>();
    plrCtx()->exitPromotionViewModel = model;
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      std::lock_guard<std::mutex> lock(mutex);
      pending.emplace_back(url, std::move(callback));
    });
  }
  void TearDown() override {
    cldSetGetHandlerForTest({});
    QCoreApplication::processEvents();
    plrCtx()->exitPromotionViewModel.reset();
  }
  std::filesystem::path folder() const { return std::filesystem::path(dataDir) / "Engine" / "Pie64" / "Promotions"; }
  void answer(const std::string& body) {
    plrOnExitPromotionsAnswer(0, body);
    QCoreApplication::processEvents();
  }
  // Answers icon request `k` on a thread of its own, as the cloud thread does.
  void respond(size_t k, int error, const std::string& body) {
    CldResponseCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback = pending.at(k).second;
    }
    std::thread([&] { callback(error, body); }).join();
  }
  std::vector<std::string> rows(PlrExitPromotionViewModel::Role role) {
    std::vector<std::string> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->data(model->index(r), role).toString().toStdString());
    return out;
  }
};

TEST_F(ExitPromotions, AFailedIconCostsOnlyItsRowAndTheModelIsReadyAfterTheLastCallback) {
  answer(R"({"title_string":"Before you go","exit_popup_apps":[)" + promotion("com.a.one", "One", "Shown text") + "," +
         promotion("com.b.two", "Two") + "," + promotion("com.c.three", "Three") + "]}");
  EXPECT_EQ(model->titleString(), "Before you go");
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1].first, "https://icons.test/com.b.two");
  EXPECT_EQ(model->rowCount(), 3);

  respond(0, 0, png(64, 64));
  respond(1, 7, "");
  respond(2, 0, png(64, 64));
  // The callbacks ran on other threads: the model changes only when the main thread gets to it.
  EXPECT_EQ(model->processedImageCount(), 0);
  EXPECT_FALSE(model->ready());
  QCoreApplication::processEvents();
  EXPECT_EQ(model->processedImageCount(), 3);
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(rows(PlrExitPromotionViewModel::NameRole), (std::vector<std::string>{"One", "Three"}));
  // A non-empty description replaces the category.
  EXPECT_EQ(rows(PlrExitPromotionViewModel::DescriptionRole), (std::vector<std::string>{"Shown text", "Cat Three"}));
  const std::filesystem::path three = folder() / "ExitPromotion_com.c.three.png";
  EXPECT_EQ(rows(PlrExitPromotionViewModel::ImageRole)[1], QUrl::fromLocalFile(QString::fromStdString(three.string())).toString().toStdString());
  EXPECT_TRUE(std::filesystem::exists(three));
  EXPECT_FALSE(std::filesystem::exists(folder() / "ExitPromotion_com.b.two.png"));
  EXPECT_EQ(model->roleNames().value(PlrExitPromotionViewModel::ImageRole), "image");
}

TEST_F(ExitPromotions, OnlyTheIconsAskedForCountTowardsReadiness) {
  struct Case {
    const char* name;
    std::string apps;
    size_t asked;
    std::vector<std::string> names;  // rows of the ready model; empty: never ready
  } cases[] = {
      {"a number as third element ends the list", promotion("com.a.one", "One") + "," + promotion("com.b.two", "Two") +
                                                      ",5," + promotion("com.d.four", "Four"),
       2, {"One", "Two"}},
      {"a number first", "5," + promotion("com.a.one", "One"), 0, {}},
      {"a package that cannot name a file is skipped", promotion("../../x", "Bad") + "," + promotion("com.a.one", "One"),
       1, {"One"}},
      {"an action the popup cannot carry out", promotion("com.a.one", "One", "", "Teleport"), 1, {}},
      {"an icon over http is skipped", withIcon(promotion("com.x.web", "X"), "http://icons.test/x") + "," +
                                           promotion("com.a.one", "One"),
       1, {"One"}},
      {"an icon on another host is skipped", withIcon(promotion("com.x.web", "X"), "https://elsewhere.test/x") + "," +
                                                 promotion("com.a.one", "One"),
       1, {"One"}},
      {"an icon with a user part is skipped", withIcon(promotion("com.x.web", "X"), "https://me:secret@icons.test/x") +
                                                  "," + promotion("com.a.one", "One"),
       1, {"One"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->clearPromotions();
    pending.clear();
    answer(R"({"title_string":"t","exit_popup_apps":[)" + c.apps + "]}");
    ASSERT_EQ(pending.size(), c.asked);
    for (size_t k = 0; k < c.asked; ++k) respond(k, 0, png(16, 16));
    QCoreApplication::processEvents();
    EXPECT_EQ(model->ready(), !c.names.empty());
    if (!c.names.empty()) {
      EXPECT_EQ(rows(PlrExitPromotionViewModel::NameRole), c.names);
    }
  }
  EXPECT_TRUE(log.contains(XLOG_W, "Exit promotion icon: address refused"));
  EXPECT_FALSE(log.contains(XLOG_W, "secret"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "ExitPromotion_com.x.web.png"));
  // The refused package reached no file, inside the folder or beside it.
  EXPECT_FALSE(std::filesystem::exists(folder().parent_path() / "x.png"));
  EXPECT_FALSE(std::filesystem::exists(folder().parent_path().parent_path() / "x.png"));
}

TEST_F(ExitPromotions, IconsAreCheckedBeforeTheyAreWrittenAndAFailedDeleteIsOnlyLogged) {
  // The last icon's file name is taken by a folder with something in it: writing and deleting fail.
  std::filesystem::create_directories(folder() / "ExitPromotion_com.e.five.png" / "x");
  answer(R"({"exit_popup_apps":[)" + promotion("com.a.one", "One") + "," + promotion("com.b.two", "Two") + "," +
         promotion("com.c.three", "Three") + "," + promotion("com.d.four", "Four") + "," +
         promotion("com.e.five", "Five") + "]}");
  ASSERT_EQ(pending.size(), 5u);
  respond(0, 0, png(64, 64));
  respond(1, 0, std::string(4 * 1024 * 1024 + 1, 'x'));
  respond(2, 0, "<html>not a picture</html>");
  respond(3, 0, png(4096, 8));
  respond(4, 0, png(64, 64));
  QCoreApplication::processEvents();
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(rows(PlrExitPromotionViewModel::NameRole), (std::vector<std::string>{"One"}));
  for (const char* package : {"com.b.two", "com.c.three", "com.d.four"})
    EXPECT_FALSE(std::filesystem::exists(folder() / (std::string("ExitPromotion_") + package + ".png"))) << package;
  const std::vector<std::string> warnings = log.at(XLOG_W);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("Exit promotion image") != std::string::npos; }),
            3);
  // The failed write: the file writer's line naming the step, then the promotion's; the failed delete.
  const std::vector<std::string> errors = log.at(XLOG_E);
  const auto count = [&](const std::string& text) {
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_EQ(count("ExitPromotion_com.e.five.png failed at "), 1) << ::testing::PrintToString(errors);
  EXPECT_EQ(count("Write to exit promotion image file"), 1) << ::testing::PrintToString(errors);
  EXPECT_EQ(count("Cannot delete exit promotion image file"), 1) << ::testing::PrintToString(errors);
}

TEST_F(ExitPromotions, ACloudErrorOrAMalformedAnswerLeavesTheModelAsItIs) {
  answer(R"({"title_string":"Kept","exit_popup_apps":[)" + promotion("com.a.one", "One") + "]}");
  respond(0, 0, png(8, 8));
  QCoreApplication::processEvents();
  ASSERT_TRUE(model->ready());
  pending.clear();
  plrOnExitPromotionsAnswer(5, "");
  answer("[not json");
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(model->titleString(), "Kept");
  EXPECT_EQ(model->rowCount(), 1);
}

TEST_F(ExitPromotions, IconsOfAnOlderAnswerNeitherCountNorFillTheNewerOne) {
  answer(R"({"title_string":"Old","exit_popup_apps":[)" + promotion("com.old.one", "Old") + "]}");
  answer(R"({"title_string":"New","exit_popup_apps":[)" + promotion("com.new.one", "New one") + "," +
         promotion("com.new.two", "New two") + "]}");
  ASSERT_EQ(pending.size(), 3u);
  respond(0, 0, png(8, 8));
  respond(1, 0, png(8, 8));
  QCoreApplication::processEvents();
  EXPECT_FALSE(model->ready());
  EXPECT_EQ(model->processedImageCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(folder() / "ExitPromotion_com.old.one.png"));
  respond(2, 0, png(8, 8));
  QCoreApplication::processEvents();
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(model->titleString(), "New");
  EXPECT_EQ(rows(PlrExitPromotionViewModel::NameRole), (std::vector<std::string>{"New one", "New two"}));
}

// What QML writes into a row: roles 0 to 3 set its field; every role is told to the views and answers
// true; an index of no row changes nothing.
TEST(ExitPromotionModel, SetDataWritesTheRolesFieldAndTellsTheViews) {
  PlrExitPromotionViewModel model;
  model.resizePromotions(2);
  auto info = std::make_shared<PlrExitPromotionInfo>();
  info->action = "UserBrowser";
  model.setPromotion(info, 0);
  std::vector<std::pair<int, QVector<int>>> changed;
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& first, const QModelIndex& last, const QVector<int>& roles) {
                     EXPECT_EQ(first, last);
                     changed.emplace_back(first.row(), roles);
                   });
  const QModelIndex row = model.index(0);
  const char* texts[] = {"Sky Racer", "Racing", "file:///icon.png", "OpenGuestUrl"};
  for (int role = 0; role < 4; ++role) {
    EXPECT_TRUE(model.setData(row, QString(texts[role]), role)) << role;
    EXPECT_EQ(model.data(row, role).toString(), texts[role]) << role;
  }
  EXPECT_EQ(info->name, "Sky Racer");
  EXPECT_EQ(info->description, "Racing");
  EXPECT_EQ(info->image, "file:///icon.png");
  EXPECT_EQ(info->action, "OpenGuestUrl");
  // Another role changes no field and is still answered true; so is a row not filled yet.
  EXPECT_TRUE(model.setData(row, QString("x"), 7));
  EXPECT_TRUE(model.setData(model.index(1), QString("y"), 0));
  EXPECT_FALSE(model.data(model.index(1), 0).isValid());
  EXPECT_EQ(info->name, "Sky Racer");
  using Change = std::pair<int, QVector<int>>;
  EXPECT_EQ(changed, (std::vector<Change>{{0, {0}}, {0, {1}}, {0, {2}}, {0, {3}}, {0, {7}}, {1, {0}}}));
  EXPECT_FALSE(model.setData(QModelIndex(), QString("z"), 0));
  EXPECT_FALSE(model.setData(model.index(2), QString("z"), 0));
  EXPECT_EQ(changed.size(), 6u);
}

// Rows of the exit window as the filled model holds them, clicked one by one, with a recorded guest
// side, the store's and the cloud statistics' log lines and a recording browser.
struct ExitPromotionClicks : ExitPromotions {
  lkvtest::UrlRecorder browser;
  lkvtest::StatsRecorder stats;
  static constexpr const char* kSchemes[] = {"http", "https", "file", "javascript", "myapp"};

  void SetUp() override {
    ExitPromotions::SetUp();
    appcInit("Pie64");
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(
                  boost::json::parse(R"([{"package":"com.inst.game","activity":"com.inst.game.Main","appLabel":"G",)"
                                     R"("versionCode":3,"versionName":"1"}])")
                      .as_array(),
                  false),
              0);
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &browser, "open");
  }
  void TearDown() override {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
    ExitPromotions::TearDown();
  }
  void fill(std::initializer_list<std::array<const char*, 3>> rows) {
    model->clearPromotions();
    model->resizePromotions(static_cast<int>(rows.size()));
    int row = 0;
    for (const auto& [action, package, value] : rows) {
      auto info = std::make_shared<PlrExitPromotionInfo>();
      info->name = QString("Label ") + package;
      info->action = action;
      info->package = package;
      info->actionValue = value;
      info->iconUrl = "https://icons.test/i";
      info->hashTags = "#new";
      info->order = "4";
      info->typeId = "7";
      model->setPromotion(info, row++);
    }
    model->setPReady(true);
  }
  std::vector<std::string> click(int row) {
    return lkvtest::guestCallsDuring(log, [&] { model->perfomClickAction(row); });
  }
  std::vector<std::string> lines(const char* part) {
    std::vector<std::string> out;
    for (const lkvtest::LogEntry& e : log.entries())
      if (e.text.find(part) != std::string::npos) out.push_back(e.text);
    return out;
  }
  // The attempt id a game-centre click gave the guest's affiliate tracking.
  static std::string attemptId(const std::string& trackingCall) {
    const std::string head = "PlayHubApkInstallationExitPopup, ";
    const size_t at = trackingCall.find(head);
    return at == std::string::npos ? "" : trackingCall.substr(at + head.size(), trackingCall.size() - at - head.size() - 1);
  }
};

TEST_F(ExitPromotionClicks, InstallingActionsLaunchAnInstalledAppElseOpenItsStore) {
  fill({{{"InstallPlay", "com.inst.game", ""}},
        {{"InstallPlay", "com.new.game", ""}},
        {{"OpenPlayHub", "com.inst.game", ""}},
        {{"OpenPlayHub", "com.new.game", ""}}});
  EXPECT_EQ(click(0), (std::vector<std::string>{"1026(com.inst.game, exit_popup, )",
                                               "1010(com.inst.game, com.inst.game.Main, )"}));
  EXPECT_EQ(click(1), (std::vector<std::string>{"1026(com.new.game, exit_popup, )",
                                               "1018(com.android.vending, com.new.game, , exit_popup)"}));

  const std::vector<std::string> launched = click(2);
  ASSERT_EQ(launched.size(), 2u);
  const std::string firstId = attemptId(launched[0]);
  EXPECT_EQ(firstId.size(), 36u) << launched[0];
  EXPECT_EQ(launched[1], "1010(com.inst.game, com.inst.game.Main, )");

  // Not installed: one install-start event, then the game centre's store page, both with a fresh
  // attempt id that the guest's tracking got first.
  const std::vector<std::string> installed = click(3);
  ASSERT_EQ(installed.size(), 2u);
  const std::string id = attemptId(installed[0]);
  EXPECT_EQ(installed[0], "1026(com.new.game, PlayHubApkInstallationExitPopup, " + id + ")");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, firstId);
  const std::string extras = "{\n    \"app_name\" : \"\",\n    \"is_auto_install\" : false,\n    \"is_exit_popup\" : true,\n"
                             "    \"attempt_id\" : \"" + id + "\"\n}\n";
  EXPECT_EQ(installed[1], "1018(com.larkvale.playhub, com.new.game, " + extras + ", PlayHubApkInstallationExitPopup)");
  EXPECT_EQ(stats.events(),
            (std::vector<std::string>{"/game_deck/appinstall_stats_v2: com.new.game, 0, , install, exit_popup, "
                                      "apk_install_start, Label com.new.game, " + id + ", success, 0, 4, , , , "}));
  // Installing actions send no exit-promotion statistics.
  EXPECT_TRUE(stats.starting("/game_deck/promotionstats").empty());
  EXPECT_EQ(lines("Exit promotion clicked : appPackage com.new.game, action OpenPlayHub, actionValue ").size(), 1u);
}

TEST_F(ExitPromotionClicks, PagesOpenInTheGuestOrInTheBrowserForHttpOnlyAndOtherRowsDoNothing) {
  fill({{{"OpenGuestUrl", "com.x", "myapp://deal"}},
        {{"UserBrowser", "com.y", "https://deals.test/a?b=1"}},
        {{"UserBrowser", "com.y", "file:///etc/passwd"}},
        {{"UserBrowser", "com.y", "javascript:alert(1)"}}});
  EXPECT_EQ(click(0), (std::vector<std::string>{"1011(myapp://deal)"}));
  for (int row = 1; row <= 3; ++row) model->perfomClickAction(row);
  EXPECT_EQ(browser.opened, (std::vector<std::string>{"https://deals.test/a?b=1"}));
  EXPECT_EQ(log.count(XLOG_W, "not an http or https URL"), 2);
  EXPECT_EQ(stats.starting("/game_deck/promotionstats"),
            (std::vector<std::string>{
                "/game_deck/promotionstats: exit_popup, #new, game_deck_exit_popup, OpenGuestUrl, 4, myapp://deal, 7, "
                "https://icons.test/i, Label com.x",
                "/game_deck/promotionstats: exit_popup, #new, game_deck_exit_popup, UserBrowser, 4, "
                "https://deals.test/a?b=1, 7, https://icons.test/i, Label com.y"}));

  // Rows outside the list do nothing.
  const size_t logged = lines("Exit promotion clicked").size();
  EXPECT_TRUE(click(-1).empty());
  EXPECT_TRUE(click(model->rowCount()).empty());
  EXPECT_EQ(lines("Exit promotion clicked").size(), logged);
  EXPECT_EQ(browser.opened.size(), 1u);
}

// Launch ads: records what it was offered and answers with `shows`.
struct FakeAds : IPlrAds {
  FakeAds() : IPlrAds(boost::json::array()) {}
  std::vector<std::string> offers;
  bool shows = false;
  bool showAd(const std::string& package, QQuickWindow*, QRect r) override {
    offers.push_back(package + " " + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
                     std::to_string(r.width()) + "x" + std::to_string(r.height()));
    return shows;
  }
};

TEST(LaunchPopups, AdsForLandscapeAppsOnlyElseOnboarding) {
  lkvtest::uiTestApp();
  // The full-screen hint that follows reads the configuration.
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(kConf, &dataDir));
  PlrContext* ctx = plrCtx();
  QQuickWindow window;
  window.setGeometry(100, 50, 800, 500);
  ctx->mainWindow = &window;
  ctx->renderMarginLeft = 0;
  ctx->renderMarginTop = 32;
  ctx->renderMarginRight = 33;
  ctx->renderMarginBottom = 1;
  auto ads = std::make_shared<FakeAds>();
  ctx->interstitialAds = ads;
  // Each package has an onboarding that is due at once (its image in a locale not in use: no fetch).
  boost::json::array onboardings;
  for (const char* package : {"com.game.x", "com.android.settings", "com.larkvale.launcher"})
    onboardings.push_back(boost::json::parse(std::string(R"({"package_name": ")") + package + R"(",
        "do_not_show_onboardings": false, "order_behaviour": "circular", "onboardings": [{"onboarding_id": "o",
        "show_multiple_instances": true, "launch_delay_seconds": 0, "app_version_rule": {"version": "1", "rule": ""},
        "trigger_data": {"enable_condition": "", "start_day_from_app_install": 0, "end_day_from_app_install": 9,
          "max_show_count": 9, "max_session_count": 9, "from_product_version": "0", "to_product_version": "999",
          "gamepad_connected": "", "smart_images": [], "scheme_rules": [], "country": []},
        "images": [{"img_idx": 0, "do_not_show_again": false, "show_close_button": false, "close_button_timer": 0,
          "horizontal_alignment": "", "vertical_alignment": "", "fill_type": "", "band_transparency": "",
          "img_url": {"xx-XX": "https://i.test/a.png"}, "close_button_location": "0,0", "buttons": []}]}]})"));
  plrOnboardingParseFromJson(onboardings, plrOnboardingResetTable());
  struct Case {
    const char* name;
    const char* package;
    int orientation;
    bool adShows;
    bool fromRecentApps;
    bool launcherPopupsAllowed;
    const char* offered;  // the ad offer, or ""
    bool onboarding;
  } cases[] = {
      {"landscape game, ad shown", "com.game.x", 0, true, false, true, "com.game.x 100,82 767x467", false},
      {"landscape game, no ad", "com.game.x", 2, false, false, true, "com.game.x 100,82 767x467", true},
      {"portrait game", "com.game.x", 1, true, false, true, "", true},
      {"from the recent apps", "com.game.x", 0, true, true, true, "", false},
      {"system app", "com.android.settings", 0, true, false, true, "", true},
      {"home launcher", "com.larkvale.launcher", 0, true, false, true, "", true},
      {"home launcher after a restart", "com.larkvale.launcher", 0, true, false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    ads->offers.clear();
    ads->shows = c.adShows;
    ctx->orientation = c.orientation;
    ctx->lastLaunchRequestPackage = c.package;
    ctx->lastLaunchFromRecentApps = c.fromRecentApps;
    ctx->homeOnboardingAllowed = c.launcherPopupsAllowed;
    plrShowAppLaunchPopups(c.package);
    EXPECT_EQ(ads->offers, *c.offered ? std::vector<std::string>{c.offered} : std::vector<std::string>{});
    const std::vector<std::string> lines = log.at(XLOG_D);
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.find(std::string("an onboarding of ") + c.package + " is due") != std::string::npos;
                          }),
              c.onboarding);
  }
  QCoreApplication::processEvents();
  plrOnboardingResetTable();
  ctx->interstitialAds.reset();
  ctx->mainWindow = nullptr;
  ctx->orientation = 0;
  ctx->lastLaunchRequestPackage.clear();
  ctx->lastLaunchFromRecentApps = false;
  ctx->homeOnboardingAllowed = true;
  ctx->renderMarginTop = ctx->renderMarginRight = ctx->renderMarginBottom = 0;
}

}  // namespace

