// Boot-time data, boot promotions and usage statistics in the real player on a virtual X display under
// openbox, with the guest agent and a fake cloud: the boot screen shows the cloud's promotion
// picture while the guest boots; at Ready the promotion's showings reach the cloud; the first game gets
// the onboarding overlay of the boot-time data after its launch delay; the second gets the interstitial
// ad over the game and a banner page in the left slot, and leaving the first sends its "app_playtime"
// record. Screen grabs: build/artifacts/ui/boot_data_{promotion,onboarding,interstitial,banner}.png.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "fake_cloud.h"
#include "player_on_display.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "ui_test_support.h"
#include "web_view_trust.h"

using namespace e2e;
namespace json = boost::json;

namespace {

constexpr int kLongWaitMs = 60000 * lkvtest::kSanitizerSlowdown;

// A picture of one colour with a caption, as the cloud serves it.
std::string art(int width, int height, const QColor& colour, const QString& text) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QPainter painter(&image);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPixelSize(height / 10);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(image.rect(), Qt::AlignCenter, text);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

void servePicture(lkvtest::FakeCloud& cloud, const std::string& path, const std::string& png) {
  cloud.setScenario({{"method", "GET"},
                     {"path", path},
                     {"status", 200},
                     {"body_base64", QByteArray::fromStdString(png).toBase64().toStdString()}});
}

// The share of the screen's pixels close to the colour.
double shareOf(const QImage& image, const QColor& colour) {
  size_t near = 0, all = 0;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) {
      const QColor c = image.pixelColor(x, y);
      ++all;
      near += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) < 24;
    }
  return all ? double(near) / double(all) : 0;
}

// Grabs the screen until at least `share` of it shows the colour; the last grab is saved under `name`.
bool screenShows(const QColor& colour, double share, const char* name, int ms = kLongWaitMs) {
  QImage shot;
  for (int waited = 0; waited < ms; waited += 250) {
    QCoreApplication::processEvents();
    shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    if (shareOf(shot, colour) >= share) {
      // The picture may still be fading in: one more moment for the saved grab.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), name);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  lkvtest::uiSaveScreenshot(shot, name);
  return false;
}

const QColor kPromotionColour("#ff8800");
const QColor kOnboardingColour("#2e7d32");
const QColor kFlyerColour("#1f6fd6");
const QColor kBannerColour("#c2185b");

// `pictures`: the base URL the pictures, the ad server and the banner page are fetched from.
std::string bootTimeData(const std::string& pictures) {
  // One onboarding for the farm: one picture, shown 2 s after the game comes to the front.
  const json::value onboarding = json::parse(R"({"onboarding_id":"farm-welcome","show_multiple_instances":true,
    "launch_delay_seconds":2,"app_version_rule":{"version":"100","rule":"Less"},
    "trigger_data":{"enable_condition":"","start_day_from_app_install":0,"end_day_from_app_install":100000,
      "max_show_count":100,"from_product_version":"0","to_product_version":"999","gamepad_connected":"any",
      "smart_images":[],"scheme_rules":[],"country":[]},
    "images":[{"img_idx":0,"do_not_show_again":true,"show_close_button":true,"close_button_timer":0,
      "horizontal_alignment":"center","vertical_alignment":"center","fill_type":"Stretch",
      "band_transparency":"#80000000","img_url":{"en-US":"IMAGE"},"close_button_location":"90,5","buttons":[]}]})");
  std::string text = json::serialize(onboarding);
  text.replace(text.find("IMAGE"), 5, pictures + "/img/onboarding.png");
  return json::serialize(json::object{
      {"force_reset_client_ad_setting", false},
      {"game_onboardings", json::array{json::object{{"package_name", "com.example.farm"},
                                                    {"do_not_show_onboardings", false},
                                                    {"order_behaviour", "circular"},
                                                    {"onboardings", json::array{json::parse(text)}}}}},
      {"interstitial_ads",
       {{"server_data", json::array{json::object{{"ad_provider", "cpi"}, {"url", pictures + "/cpi"}, {"cross_button_delay", 3000}}}},
        {"show_on_packages", json::array{"com.example.racer"}},
        {"app_launch_count", 1},
        {"ads_interval", 0}}},
      {"banner_ads_during_gameplay",
       json::array{json::object{{"show_on_packages", json::array{"com.example.racer"}},
                                {"server_config", json::array{json::object{{"ad_provider", "house"},
                                                                           {"refresh_ads_interval", 30},
                                                                           {"ad_page_url", pictures + "/banner"},
                                                                           {"user_agent", "UA"},
                                                                           {"ad_unit_type", "side"},
                                                                           {"ad_location", "left"}}}}}}}});
}

std::string promotions(const std::string& pictures) {
  return json::serialize(json::object{
      {"success", true},
      {"boot_promotion_obj",
       {{"boot_promotion_id", "spring"},
        {"boot_promotion_display_time", 0},
        {"boot_promotion_images",
         json::array{json::object{{"id", "spring-1"},
                                  {"image_url", pictures + "/img/promotion.png"},
                                  {"button_text", "Play now"},
                                  {"promo_button_click_status_text", "Opening the game"},
                                  {"order", "1"},
                                  {"extra_payload",
                                   {{"hash_tags", "#spring"},
                                    {"click_generic_action", "InstallPlay"},
                                    {"click_action_packagename", "com.example.racer"}}}}}}}}});
}

// The body of the last request to the path that holds the text, or "".
std::string bodyHolding(const lkvtest::FakeCloud& cloud, const std::string& path, const std::string& text) {
  for (json::object& r : cloud.requestsTo(path)) {
    const std::string body = json::serialize(r);
    if (body.find(text) != std::string::npos) return body;
  }
  return "";
}

bool waitForBody(const lkvtest::FakeCloud& cloud, const std::string& path, const std::string& text) {
  for (int waited = 0; waited < kLongWaitMs; waited += 50) {
    if (!bodyHolding(cloud, path, text).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(PlayerBootData, PromotionOnboardingAdsAndUsageFromTheCloud) {
  lkvtest::uiTestApp();
  lkvtest::FakeCloud cloud;
  const std::string url = cloud.url();
  // The pictures, ads and the banner page the player fetches come over https from a host the
  // configuration names as the cloud's.
  lkvtest::FakeCloud files(true);
  // The banner page's web view trusts the test's CA through the player's home folder alone.
  const std::string home = lkvtest::homeTrustingCa(files.caFile());
  ASSERT_FALSE(home.empty()) << "no certificate database for the web view (certutil)";
  servePicture(files, "/img/promotion.png", art(1280, 720, kPromotionColour, "SPRING FESTIVAL"));
  servePicture(files, "/img/onboarding.png", art(800, 450, kOnboardingColour, "Welcome to the farm"));
  servePicture(files, "/img/flyer.png", art(960, 540, kFlyerColour, "SKY RACER"));
  servePicture(files, "/img/banner.png", art(160, 600, kBannerColour, "SALE"));
  cloud.answer("POST", "/rv3/promotions", 200, promotions(files.url()));
  cloud.answer("POST", "/game_deck/get_boot_time_data", 200, bootTimeData(files.url()));
  cloud.answer("POST", "/game_deck/app_package_custom_info", 200,
               R"({"success":true,"pkg_name_map":{"com.example.racer":{"title":"Sky Racer"}}})");
  // The ad server too is on a host the configuration names as the cloud's.
  files.answer("POST", "/cpi", 200,
               R"([{"app_package":"com.sky.racer","banner_img_url":")" + files.url() +
                   R"(/img/flyer.png","banner_click_action":"InstallPlay","banner_click_action_value":"",)"
                   R"("promotion_id":"p1","button_text":"Install"}])");
  files.setScenario({{"method", "GET"},
                     {"path", "/banner"},
                     {"status", 200},
                     {"headers", json::array{json::array{"Content-Type", "text/html"}}},
                     {"body", R"(<!doctype html><html><body style="margin:0;background:#c2185b">
<img src="/img/banner.png" width="160" height="600">
<script>
new QWebChannel(qt.webChannelTransport, function (channel) {
  channel.objects.GmApi.gmAdSlotRendered(true, "house", "side", "left", location.href);
  channel.objects.GmApi.gmAdAndWindowSize("left", "banner", 160, 600, 160, 600);
});
</script></body></html>)"}});

  PlayerSetup setup = makePlayerSetup();
  const std::string& data = setup.dataDir;
  writeConf(setup, {"Pie64"}, url);
  lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) +
                                           "lkv.larkvale_cdn_url=\"" + files.url() + "\"\n"
                                           "lkv.feature.programmatic_ads=\"1\"\nlkv.enable_programmatic_ads=\"1\"\n"
                                           // The onboarding's picture is given for this locale.
                                           "lkv.locale=\"en-US\"\n"
                                           // Not the instance's first boot: the first app gets its launch popups.
                                           "lkv.instance.Pie64.first_boot=\"0\"\n");
  const std::string rc = data + "/openbox-rc.xml";
  lkvtest::writeFile(rc, kOpenboxRc);
  Child wm = startProgram("/usr/bin/openbox", {"--config-file", rc, "--sm-disable"}, data + "/openbox.txt");
  const std::string guestLog = data + "/guest.jsonl";
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  const auto app = [](const char* package, const char* label) {
    return json::object{{"package", package}, {"activity", std::string(package) + ".Main"}, {"appLabel", label},
                        {"versionCode", 1},   {"versionName", "1"},                        {"installDate", "01.01.2024"}};
  };
  const json::array installed{app("com.example.farm", "Farm"), app("com.example.racer", "Racer")};
  const std::string apps = json::serialize(json::object{{"filename", ""}, {"apps", installed}});
  // A returning user's instance: the installed-apps cache already holds the games when the boot-time
  // data arrives, so the farm's onboarding pictures are fetched at once.
  lkvtest::writeFile(data + "/Engine/Pie64/AppCache/AppCache.json", json::serialize(installed));
  // The guest's boot calls without its home screen: the first app it shows is the test's, when the test
  // lets it.
  const std::string scenario = json::serialize(json::object{
      {"boot", false},
      {"steps", json::array{json::object{{"call", 1}, {"args", {4096, 4096, 4}}},
                            json::object{{"call", 5}, {"args", {8, 64, 64}}},
                            json::object{{"call", 4}, {"args", {false, 7, 15}}},
                            json::object{{"call", 6}, {"args", json::array{apps}}},
                            // The guest waits for the test however slow the run (sanitizers).
                            json::object{{"wait_file", data + "/farm"}, {"timeout_ms", 600000}},
                            json::object{{"call", 10}, {"args", {"com.example.farm", "com.example.farm.Main", ""}}},
                            json::object{{"wait_file", data + "/racer"}, {"timeout_ms", 600000}},
                            json::object{{"call", 10}, {"args", {"com.example.racer", "com.example.racer.Main", ""}}}}}});
  lkvtest::writeFile(data + "/scenario.json", scenario);
  Child player = startProgram("/usr/bin/env",
                              {"HOME=" + home, "QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_GUEST_SCENARIO=" + data + "/scenario.json",
                               "LKV_CLOUD_CA_FILE=" + files.caFile(), LKV_PLAYER, "--instance", "Pie64"},
                              data + "/player-output.txt");
  struct Reap {
    Child& player;
    Child& wm;
    ~Reap() {
      player.kill();
      wm.kill();
    }
  } reap{player, wm};
  const std::string log = setup.logPath();

  // While the guest boots: the cloud's promotion picture on the boot screen.
  ASSERT_TRUE(files.waitForRequests("/img/promotion.png", 1, kLongWaitMs)) << lkvtest::readFile(log);
  EXPECT_TRUE(screenShows(kPromotionColour, 0.3, "boot_data_promotion")) << lkvtest::readFile(log);
  // The start-up timing waits for this line: the window's first frame is on the screen.
  EXPECT_TRUE(waitForText(log, "Main window: first frame shown", kLongWaitMs)) << lkvtest::readFile(log);
  EXPECT_TRUE(cloud.waitForRequests("/game_deck/get_boot_time_data", 1, kLongWaitMs));
  // The interstitial's creative and the installed farm's onboarding picture are fetched as soon as the
  // boot-time data is applied.
  ASSERT_TRUE(files.waitForRequests("/img/flyer.png", 1, kLongWaitMs)) << lkvtest::readFile(log);
  ASSERT_TRUE(files.waitForRequests("/img/onboarding.png", 1, kLongWaitMs)) << lkvtest::readFile(log);

  // Ready with the farm: the promotion's showings go to the cloud, the farm's onboarding shows after
  // its launch delay.
  lkvtest::writeFile(data + "/farm", "go");
  ASSERT_TRUE(waitForText(log, "Player state: ready", kLongWaitMs)) << lkvtest::readFile(log);
  EXPECT_TRUE(waitForBody(cloud, "/rv4/stats/client_boot_promotion_stats", "spring-1")) << lkvtest::readFile(log);
  const std::string impressions = bodyHolding(cloud, "/rv4/stats/client_boot_promotion_stats", "spring-1");
  EXPECT_NE(impressions.find("frequency"), std::string::npos) << impressions;
  EXPECT_TRUE(screenShows(kOnboardingColour, 0.1, "boot_data_onboarding")) << lkvtest::readFile(log);

  // The racer: its interstitial over the game and a banner page in the left slot; the farm's account
  // is closed.
  lkvtest::writeFile(data + "/racer", "go");
  EXPECT_TRUE(waitForBody(cloud, "/game_deck/send_usage_stats", "app_playtime")) << lkvtest::readFile(log);
  const std::string usage = bodyHolding(cloud, "/game_deck/send_usage_stats", "app_playtime");
  EXPECT_NE(usage.find("com.example.farm"), std::string::npos) << usage;
  // The banner widens the window; the interstitial is grabbed once it has settled over the game.
  EXPECT_TRUE(screenShows(kBannerColour, 0.02, "boot_data_banner")) << lkvtest::readFile(log);
  EXPECT_TRUE(screenShows(kFlyerColour, 0.1, "boot_data_interstitial")) << lkvtest::readFile(log);
  {
    // Only the first of the many frames drawn by now is logged.
    const std::string text = lkvtest::readFile(log);
    size_t firstFrameLines = 0;
    for (size_t at = text.find("Main window: first frame shown"); at != std::string::npos;
         at = text.find("Main window: first frame shown", at + 1))
      ++firstFrameLines;
    EXPECT_EQ(firstFrameLines, 1u);
  }
  EXPECT_TRUE(cloud.waitForRequests("/game_deck/app_package_custom_info", 1, kLongWaitMs));
}

}  // namespace
