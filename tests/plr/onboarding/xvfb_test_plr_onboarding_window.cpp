// The onboarding overlay as a user meets it: the player's interface made in this process by plrInitUi
// over a temporary configuration, the onboardings handed over as the cloud's boot-time data would, their
// images fetched from a fake cloud, then the overlay over the render area, a click on an area, the close
// popup and "Do not show again"; and an onboarding another process shows is taken once it was killed.
// Screenshots: build/artifacts/ui/onboarding_image0.png, onboarding_close_popup.png.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <boost/json.hpp>

#include <cstdio>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "fake_cloud.h"
#include "log_capture.h"
#include "onboarding_test.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"

namespace {

using namespace onbtest;

constexpr int kWaitMs = 30000;
constexpr const char* kGame = "com.example.game";

// An onboarding picture as the cloud would send it (SVG: the fake cloud answers text).
std::string picture(const char* title, const char* colour) {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="720">)") +
         "<rect width=\"1280\" height=\"720\" fill=\"" + colour + "\"/>" +
         R"(<rect x="128" y="216" width="512" height="144" rx="20" fill="#ffd24a"/>)" +
         R"(<text x="384" y="305" font-size="56" text-anchor="middle" font-family="DejaVu Sans" fill="#202040">)" +
         title + "</text>" +
         R"(<text x="640" y="560" font-size="40" text-anchor="middle" font-family="DejaVu Sans" fill="white">)"
         "Tap the yellow button to pick the Pro controls</text></svg>";
}

struct Player {
  std::string dataDir;
  QQuickWindow* main = nullptr;
  lkvtest::FakeCloud* cloud = nullptr;

  Player() {
    static int argc = 1;
    static char name[] = "test_plr_onboarding_window";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    // The pictures come over https from a host the machine's file names as the cloud's.
    cloud = new lkvtest::FakeCloud(true);
    setenv("LKV_CLOUD_CA_FILE", cloud->caFile().c_str(), 1);
    plrtest::makeDataDir(
        "lkv.larkvale_cdn_url=\"" + cloud->url() + "\"\n"
        "lkv.locale=\"en-US\"\n"
        "lkv.country=\"DE\"\n"
        "lkv.instance.Pie64.display_name=\"Pie64\"\n"
        "lkv.instance.Pie64.fb_width=\"1280\"\n"
        "lkv.instance.Pie64.fb_height=\"720\"\n"
        "lkv.enable_gamepad_detection=\"0\"\n",
        &dataDir);
    if (confSetCurrentInstance("Pie64") != 0) return;
    plrCtx()->instanceName = "Pie64";
    cldInit("Pie64", false);
    uiInit();
    if (plrInitUi(1280, 720) != 0) return;
    appcGetInstance()->readFromJsonObj(
        json::array{json::object{{"package", kGame}, {"activity", "A"}, {"appLabel", "Game"}, {"versionCode", 1},
                                 {"versionName", "1"}, {"installDate", QDate::currentDate().toString("dd.MM.yyyy").toStdString()}}},
        false);
    main = plrCtx()->mainWindow;
  }
};

Player* g_player = nullptr;
Player& player() {
  if (!g_player) g_player = new Player();
  return *g_player;
}

struct HideThePlayerAtTheEnd : ::testing::Environment {
  void TearDown() override {
    if (!g_player) return;
    plrOnboardingCloseWindow();
    if (g_player->main) g_player->main->hide();
    QCoreApplication::processEvents();
    cldFini();  // before exit handlers destroy Qt's statics under the cloud thread
    delete g_player->cloud;
  }
};
const auto* const g_hideAtEnd = ::testing::AddGlobalTestEnvironment(new HideThePlayerAtTheEnd);

QQuickWindow* overlay() { return qobject_cast<QQuickWindow*>(plrOnboardingCtx()->window); }

std::shared_ptr<PlrOnboarding> onboardingOf(const std::string& package, size_t index) {
  const auto p = packageOf(package);
  return p && p->onboardings.size() > index ? p->onboardings[index] : nullptr;
}

bool firstOnboardingReady() {
  const auto o = onboardingOf(kGame, 0);
  std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
  return o && o->imagesReady;
}

QPoint percentPoint(QQuickWindow* window, double x, double y) {
  return QPoint(static_cast<int>(window->width() * x / 100), static_cast<int>(window->height() * y / 100));
}

TEST(PlrOnboardingWindow, OverlayOverTheRenderAreaClickAndClosePopup) {
  Player& p = player();
  ASSERT_NE(p.main, nullptr) << "the player's interface was not made";
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return p.main->isExposed(); }));
  for (const auto& [path, title, colour] :
       std::vector<std::tuple<const char*, const char*, const char*>>{{"/onb/welcome.svg", "Pro controls", "#1d3557"},
                                                                      {"/onb/next.svg", "All set!", "#2a6f4e"}})
    p.cloud->setScenario({{"method", "GET"}, {"path", path}, {"status", 200}, {"body", picture(title, colour)}});
  std::mutex statsMutex;
  std::vector<std::string> clicked;
  plrOnboardingHooks().sendStats = [&](const std::string& e, const std::string&, const std::string& a) {
    std::lock_guard<std::mutex> lock(statsMutex);
    clicked.push_back(e + ":" + a);
  };

  json::object first = image(p.cloud->url() + "/onb/welcome.svg",
                             json::array{button("10,30", "50,50", json::array{action("GoToOnboardingImage", "1"),
                                                                              action("SetScheme", "Pro")})});
  first["do_not_show_again"] = false;
  json::object second = image(p.cloud->url() + "/onb/next.svg");
  second["close_button_location"] = "93,4";
  json::object o = onboarding("welcome", json::array{first, second});
  plrCtx()->foregroundPackage = kGame;
  plrOnboardingSetGameOnboardings(json::array{package(kGame, json::array{o})});
  ASSERT_TRUE(lkvtest::uiWaitFor(firstOnboardingReady));

  std::thread([] { plrOnboardingSelect(kGame, PlrOnboardingDetection{}, true); }).join();
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return overlay() && overlay()->isExposed(); }));
  QQuickWindow* window = overlay();
  QWindow* render = plrCtx()->renderWindow;
  ASSERT_NE(render, nullptr);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return window->geometry() == QRect(render->mapToGlobal(QPoint(0, 0)), render->size()); }))
      << "overlay " << window->geometry().x() << "," << window->geometry().y() << " " << window->width() << "x"
      << window->height();
  auto* img = window->findChild<QQuickItem*>("onboardingImage");
  ASSERT_NE(img, nullptr);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return img->property("status").toInt() == 1; }));  // Image.Ready
  QDir().mkpath(LKV_UI_ARTIFACTS_DIR);
  ASSERT_TRUE(lkvtest::uiWaitForFrame(window));
  const QImage shot = window->grabWindow();
  ASSERT_TRUE(shot.save(QString::fromUtf8(LKV_UI_ARTIFACTS_DIR) + QStringLiteral("/onboarding_image0.png")));
  EXPECT_GT(lkvtest::uiColourCount(shot), 4u);

  // A click on the yellow area pages on and selects the scheme.
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, percentPoint(window, 30, 40));
  EXPECT_EQ(onboardingOf(kGame, 0)->currentImage, 1);
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    EXPECT_EQ(clicked, (std::vector<std::string>{"onboarding_shown:", "onboarding_clicked:GoToOnboardingImage",
                                                 "onboarding_clicked:SetScheme"}));
  }
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return img->property("source").toString().endsWith(".svg") &&
                                   img->property("source").toString().contains(
                                       QString::fromStdString(onboardingOf(kGame, 0)->images[1].localPath)); }));

  // The close button (image 1 offers "Do not show again") opens the close popup.
  auto* close = window->findChild<QQuickItem*>("onboardingCloseButton");
  ASSERT_NE(close, nullptr);
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return close->isVisible(); }));
  lkvtest::uiClickItem(window, close);
  QQuickWindow* popup = nullptr;
  ASSERT_TRUE(lkvtest::uiWaitFor([&] {
    popup = qobject_cast<QQuickWindow*>(window->property("pOnboardingClosePopup").value<QObject*>());
    return popup && popup->isExposed();
  }));
  ASSERT_TRUE(lkvtest::uiWaitForFrame(popup));
  ASSERT_TRUE(lkvtest::uiWaitForFrame(window));
  // The popup beside the close button, over the overlay, as the screen shows them.
  EXPECT_FALSE(lkvtest::uiGrabScreen(window->geometry().united(popup->geometry()), "onboarding_close_popup").isNull());
  EXPECT_GT(lkvtest::uiColourCount(popup->grabWindow()), 3u);

  auto* dontShow = popup->findChild<QQuickItem*>("onboardingCloseButtonDoNotShow");
  ASSERT_NE(dontShow, nullptr);
  lkvtest::uiClickItem(popup, dontShow);
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return overlay() == nullptr; }));
  EXPECT_TRUE(plrOnboardingIsActive());  // until a later selection clears it
  ASSERT_TRUE(lkvtest::uiWaitFor([] {
    std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
    for (const auto& r : plrOnboardingCtx()->records)
      if (r->onboardingId == "welcome" && r->doNotShowAgain && r->showCount == 1) return true;
    return false;
  }));
}

TEST(PlrOnboardingWindow, AnOnboardingAnotherProcessShowsIsTakenOnceThatProcessDied) {
  Player& p = player();
  ASSERT_NE(p.main, nullptr);
  // The window shows on the player the user sees: a slow start may not have shown it yet.
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return p.main->isExposed(); }));
  // What the player decided, told when the window does not come.
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  const auto decided = [&log] {
    std::string out;
    for (const lkvtest::LogEntry& e : log.entries()) out += e.function + ": " + e.text + "\n";
    return out;
  };
  p.cloud->setScenario({{"method", "GET"}, {"path", "/onb/once.svg"}, {"status", 200}, {"body", picture("Once", "#553377")}});
  json::object o = onboarding("once", json::array{image(p.cloud->url() + "/onb/once.svg")});
  o["show_multiple_instances"] = false;
  plrCtx()->foregroundPackage = kGame;
  plrOnboardingSetGameOnboardings(json::array{package(kGame, json::array{o})});
  ASSERT_TRUE(lkvtest::uiWaitFor(firstOnboardingReady));

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    dup2(out[1], 1);
    execl(LKV_ONBOARDING_HELPER, LKV_ONBOARDING_HELPER, "hold", kGame, "once", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char line[8] = {};
  const ssize_t n = read(out[0], line, sizeof(line) - 1);
  close(out[0]);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(line, "held\n");

  std::thread([] { plrOnboardingSelect(kGame, PlrOnboardingDetection{}, true); }).join();
  // Work posted to the main thread runs in order: once this has run, the posted show has too.
  bool drained = false;
  plrPostToMain([&drained] { drained = true; });
  ASSERT_TRUE(lkvtest::uiWaitFor([&] { return drained; }));
  EXPECT_EQ(overlay(), nullptr);
  EXPECT_EQ(onboardingOf(kGame, 0)->sessionShowCount, 0);

  kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  std::thread([] { plrOnboardingSelect(kGame, PlrOnboardingDetection{}, true); }).join();
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return overlay() != nullptr; })) << decided();
  EXPECT_TRUE(plrOnboardingCtx()->showOnceHeld);
  plrOnboardingPostCloseWindow();
  ASSERT_TRUE(lkvtest::uiWaitFor([] { return overlay() == nullptr; }));
}

}  // namespace
