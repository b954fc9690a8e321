// The ads as a user sees them, on a virtual X display: the player's interface made in this process
// by plrInitUi over a temporary configuration, creatives and pages served by the fake cloud. The
// full-window ad shows over the render area two seconds (of the xtime clock) after it is chosen, counts
// down and closes from its close control; a left banner page reports its size through GmApi, the
// window widens to the left by the banner (moved back onto the screen when that would push it past the
// screen's edge), gives the space back when no banner is due and takes it again when its game returns,
// and a link in the page opens on the host with its macros expanded. Screenshots: build/artifacts/ui/ads_*.png.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#if LKV_HAVE_WEBENGINE
#include <QtWebEngine/qtwebengineglobal.h>
#endif

#include <boost/json.hpp>

#include <filesystem>
#include <set>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "fake_cloud.h"
#include "plr/plr.h"
#include "plr/promotions/plr_ads.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"
#include "url_recorder.h"
#include "web_view_trust.h"

namespace {

constexpr int kWaitMs = 30000;

QApplication& app() {
  static int argc = 1;
  static char name[] = "test_plr_ads_xvfb";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    // The web views draw with the window's GL contexts; the engine hooks into the application's making.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The player's own flags (its install folder is not there in a test): as root without the sandbox.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", ::geteuid() == 0 ? "--disable-gpu --disable-pinch --no-sandbox"
                                                           : "--disable-gpu --disable-pinch");
#if LKV_HAVE_WEBENGINE
    QtWebEngine::initialize();
#endif
    return new QApplication(argc, argv);
  }();
  return *a;
}

std::string art(int width, int height, const QColor& from, const QString& text) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, width, height);
  g.setColorAt(0, from);
  g.setColorAt(1, from.darker(250));
  p.fillRect(image.rect(), g);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setPixelSize(std::min(width, height) / 6);
  font.setBold(true);
  p.setFont(font);
  p.drawText(image.rect(), Qt::AlignCenter | Qt::TextWordWrap, text);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

struct PlayerUi {
  std::string dataDir;
  QQuickWindow* main = nullptr;
  lkvtest::FakeCloud cloud;
  // The pictures' and pages' host: over https, named by the machine's file as the cloud's.
  lkvtest::FakeCloud files{true};

  PlayerUi() {
    // The banner pages' web views trust the fake cloud's CA through this process's home folder only.
    const std::string home = lkvtest::homeTrustingCa(files.caFile());
    if (home.empty()) {
      ADD_FAILURE() << "no certificate database for the web views (certutil)";
      return;
    }
    setenv("HOME", home.c_str(), 1);
    app();
    plrtest::makeDataDir(
        "lkv.larkvale_cdn_url=\"" + files.url() + "\"\n"
        "lkv.locale=\"en-US\"\nlkv.instance.Pie64.display_name=\"Pie64\"\n"
        "lkv.instance.Pie64.fb_width=\"1280\"\nlkv.instance.Pie64.fb_height=\"720\"\n"
        "lkv.instance.Pie64.android_google_ad_id=\"gaid-7\"\n"
        "lkv.feature.programmatic_ads=\"1\"\nlkv.enable_programmatic_ads=\"1\"\nlkv.install_date=\"01/01/2020\"\n"
        "lkv.enable_gamepad_detection=\"0\"\nlkv.enable_native_gamepad=\"0\"\n",
        &dataDir);
    if (confSetCurrentInstance("Pie64") != 0) return;
    confSetString("lkv.larkvale_cloud_url", cloud.url());
    plrCtx()->instanceName = "Pie64";
    std::filesystem::create_directories(std::filesystem::path(dataDir) / "Engine" / "Pie64");
    setenv("LKV_CLOUD_CA_FILE", files.caFile().c_str(), 1);
    cldInit("Pie64", false);
    uiInit();
    if (plrInitUi(1280, 720) != 0) return;
    plrAdsInit("Pie64");
    main = plrCtx()->mainWindow;
  }
};

PlayerUi* g_ui = nullptr;
PlayerUi& playerUi() {
  if (!g_ui) g_ui = new PlayerUi();
  return *g_ui;
}

struct EndThePlayer : ::testing::Environment {
  void TearDown() override {
    if (!g_ui) return;
    if (g_ui->main) g_ui->main->hide();
    QCoreApplication::processEvents();
    cldFini();  // before exit handlers destroy Qt's statics under the cloud thread
    g_ui->cloud.stop();
    g_ui->files.stop();
  }
};
const auto* const g_end = ::testing::AddGlobalTestEnvironment(new EndThePlayer);

TEST(PlrAdsXvfb, FullWindowAdShowsTwoSecondsAfterItIsChosenCountsDownAndCloses) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  ui.files.setScenario({{"method", "GET"},
                     {"path", "/img/flyer.png"},
                     {"status", 200},
                     {"body_base64", QByteArray::fromStdString(art(960, 540, QColor("#1f6fd6"), "SKY RACER\nRace the clouds"))
                                         .toBase64()
                                         .toStdString()}});
  // The ad server is on the pictures' host: an ad server the cloud names is one of the cloud's hosts.
  ui.files.answer("POST", "/cpi", 200,
               R"([{"app_package":"com.sky.racer","banner_img_url":")" + ui.files.url() +
                   R"(/img/flyer.png","banner_click_action":"InstallPlay","banner_click_action_value":"",)"
                   R"("promotion_id":"p1","button_text":"Install"}])");
  auto ads = std::make_shared<InterstitialAds>(
      boost::json::parse(R"(["*"])"),
      boost::json::parse(R"([{"ad_provider":"cpi","url":")" + ui.files.url() + R"(/cpi","cross_button_delay":3000}])"),
      1, 0);
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->interstitialAds = ads;
  }
  ASSERT_TRUE(lkvtest::uiWaitFor([&] {
    const auto list = ads->servers[0]->creatives();
    return !list.empty() && std::filesystem::exists(list[0]->imagePath);
  }));

  // Never freed: a thread of the player that began waiting on it may still be woken by it.
  static XtimeManualClock& clock = *new XtimeManualClock(xtimeUtcUs(), xtimeSteadyUs());
  xtimeSetClock(&clock);
  struct SystemClockAtTheEnd {
    ~SystemClockAtTheEnd() { xtimeSetClock(nullptr); }
  } systemClockAtTheEnd;
  const QRect area(ui.main->x() + 1, ui.main->y() + 33, 960, 540);
  ASSERT_TRUE(ads->showAd("com.example.racer", ui.main, area));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return clock.waiterCount() > 0; }));
  QTest::qWait(100);
  EXPECT_EQ(lkvtest::uiFindWindow(QStringLiteral("adsWindow")), nullptr);  // not before the delay
  clock.advanceUs(static_cast<int64_t>(xtimeSecToUs(2)));
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return lkvtest::uiFindWindow(QStringLiteral("adsWindow")) != nullptr; }));
  xtimeSetClock(nullptr);
  clock.advanceUs(1);  // whoever still waits on it looks at the system clock again
  QQuickWindow* ad = lkvtest::uiFindWindow(QStringLiteral("adsWindow"));
  EXPECT_EQ(ad->geometry(), area);
  QQuickItem* countdown = ad->findChild<QQuickItem*>("adsCountdown");
  ASSERT_NE(countdown, nullptr);
  EXPECT_TRUE(countdown->isVisible());
  EXPECT_TRUE(ad->findChild<QQuickItem*>("adsActionButton")->isVisible());
  ASSERT_TRUE(lkvtest::uiShowAndWait(ad));
  QTest::qWait(300);  // the picture loads asynchronously
  const QImage shot = lkvtest::uiGrab(ad, "ads_interstitial");
  EXPECT_GT(lkvtest::uiColourCount(shot), 20u);
  EXPECT_FALSE(confGetInstanceString("ads_display_time").empty());

  // A click on the control before the countdown ends does nothing; after it, the ad closes.
  QQuickItem* close = ad->findChild<QQuickItem*>("adsCloseControl");
  lkvtest::uiClickItem(ad, close);
  QTest::qWait(100);
  EXPECT_NE(lkvtest::uiFindWindow(QStringLiteral("adsWindow")), nullptr);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ad->findChild<QQuickItem*>("adsCloseIcon")->isVisible(); }));
  EXPECT_FALSE(countdown->isVisible());
  lkvtest::uiClickItem(ad, close);
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return lkvtest::uiFindWindow(QStringLiteral("adsWindow")) == nullptr; }));
  EXPECT_EQ(ads->currentAdUi(), nullptr);
}

TEST(PlrAdsXvfb, LeftBannerWidensTheWindowAndALinkOpensExpanded) {
  PlayerUi& ui = playerUi();
  ASSERT_NE(ui.main, nullptr) << "the player's interface was not made";
  // The web view's module is probed once the main window's first frame is on the screen.
  if (!lkvtest::uiWaitFor([] { return plrAdsBannersAvailable(); })) GTEST_SKIP() << "no web view module";
  lkvtest::UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  // The page comes over https from a host the machine's file names as the cloud's.
  lkvtest::FakeCloud& cloud = ui.files;
  cloud.setScenario({{"method", "GET"},
                     {"path", "/img/banner.png"},
                     {"status", 200},
                     {"body_base64", QByteArray::fromStdString(art(160, 600, QColor("#c2185b"), "MEGA SALE\n\n-50%"))
                                         .toBase64()
                                         .toStdString()}});
  cloud.setScenario(
      {{"method", "GET"},
       {"path", "/banner"},
       {"status", 200},
       {"headers", boost::json::array{boost::json::array{"Content-Type", "text/html"}}},
       {"body", R"(<!doctype html><html><body style="margin:0;background:#222">
<a id="go" href="https://adclick.test/c?gaid={LKV_GAID}"><img src="/img/banner.png" width="160" height="600"></a>
<script>
function enableDisableRefreshCounter(on) { document.title = on ? "counting" : "paused"; }
new QWebChannel(qt.webChannelTransport, function (channel) {
  channel.objects.GmApi.gmAdSlotRendered(true, "house", "side", "left", location.href);
  channel.objects.GmApi.gmAdAndWindowSize("left", "banner", 160, 600, 160, 600);
});
</script></body></html>)"}});
  auto banners = std::make_shared<BannerAds>(
      boost::json::parse(R"(["com.example*"])"),
      boost::json::parse(R"([{"ad_provider":"house","refresh_ads_interval":30,"ad_page_url":")" + cloud.url() +
                         R"(/banner","user_agent":"UA","ad_unit_type":"side","ad_location":"left"}])"));
  PlrContext* ctx = plrCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->bannerAds = {banners};
  }
  ui.main->showNormal();
  // Sizes with the game picture's aspect: the player corrects any other size it is given.
  const int heightFor1000 = plrHeightForWidth(1000);
  ui.main->setGeometry(500, 100, 1000, heightFor1000);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ui.main->width() == 1000 && ui.main->x() == 500; }));
  const int height = ui.main->height();

  plrAdsOnActivityDisplayed("com.example.racer");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ctx->adsBackend->leftAdVisible(); }, 60000)) << "the page never reported its size";
  EXPECT_DOUBLE_EQ(ctx->adsBackend->leftAdRatio(), 160.0 / 600.0);
  EXPECT_EQ(ctx->currentBannerIndex, 0);
  const auto shown = std::dynamic_pointer_cast<BannerAdUi>(banners->currentAdUi());
  ASSERT_NE(shown, nullptr);
  const int w = shown->adWidth;
  EXPECT_EQ(w, 8 + static_cast<int>(std::round((height - 8 - ctx->renderMarginTop - ctx->renderMarginBottom) *
                                                160.0 / 600.0)));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ui.main->width() == 1000 + w && ui.main->x() == 500 - w; }))
      << ui.main->width() << " at " << ui.main->x();
  QTest::qWait(1500);  // the page's picture
  ASSERT_TRUE(lkvtest::uiShowAndWait(ui.main));
  lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(ui.main->geometry()),
                            "ads_banner_left");

  // A link of the page is the ad's click: opened on the host, macros filled in, never navigated.
  QMetaObject::invokeMethod(ui.main, "fRunJsFunctionInWebView",
                            Q_ARG(QVariant, QStringLiteral("document.getElementById('go').click()")),
                            Q_ARG(QVariant, QStringLiteral("left")));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !recorder.opened.empty(); }));
  EXPECT_EQ(recorder.opened[0], "https://adclick.test/c?gaid=gaid-7");

  // Hidden while the editor is open; the window is put near the screen's left edge meanwhile. Back,
  // the banner would push the window past that edge: the window moves back instead, its whole title bar
  // on the usable area.
  ctx->adsBackend->setEditorWindowVisible(true);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !ctx->adsBackend->leftAdVisible() && ui.main->width() == 1000; }));
  const QRect area = ui.main->screen()->availableGeometry();
  ui.main->setGeometry(area.x() + 20, area.y() + 100, 1000, heightFor1000);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ui.main->x() == area.x() + 20; }));
  ctx->adsBackend->setEditorWindowVisible(false);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ctx->adsBackend->leftAdVisible() && ui.main->width() == 1000 + w; }))
      << ui.main->width() << " at " << ui.main->x();
  QTest::qWait(300);  // any later move of the window
  EXPECT_EQ(ui.main->x(), area.x()) << "title bar from " << ui.main->x() << " on an area from " << area.x();
  EXPECT_TRUE(area.contains(ui.main->geometry()))
      << ui.main->width() << "x" << ui.main->height() << " at " << ui.main->x() << "," << ui.main->y();
  lkvtest::uiSaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "ads_banner_left_edge");

  // No banner for the next app: hidden, the game where it was.
  plrAdsOnActivityDisplayed("org.other.app");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return !ctx->adsBackend->leftAdVisible(); }));
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ui.main->width() == 1000 && ui.main->x() == area.x() + w; }))
      << ui.main->width() << " at " << ui.main->x();
  EXPECT_EQ(ctx->currentBannerIndex, 0);  // hidden, not closed

  // The game again: the same banner shows again, the window widened to the left back onto the area.
  plrAdsOnActivityDisplayed("com.example.racer");
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ctx->adsBackend->leftAdVisible(); }))
      << "the hidden banner did not come back with its game";
  EXPECT_TRUE(ctx->adsBackend->currentBannerAdVisibile());
  EXPECT_EQ(banners->currentAdUi(), shown);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return ui.main->width() == 1000 + w && ui.main->x() == area.x(); }))
      << ui.main->width() << " at " << ui.main->x();

  QDesktopServices::unsetUrlHandler("https");
}

}  // namespace
