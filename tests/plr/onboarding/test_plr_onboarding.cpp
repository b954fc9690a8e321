// Onboarding presentation without a visible window: which onboarding a selection picks (circular and
// not), the eligibility tests, the launch delay on a manual clock, image detection's callback, clicks on
// the areas and the close zone, and the actions.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QQuickWindow>

#include <chrono>
#include <thread>

#include "appc/appc.h"
#include "log_capture.h"
#include "onboarding_test.h"
#include "ui_test_app.h"
#include "url_recorder.h"

namespace {

using namespace onbtest;

constexpr const char* kGame = "com.example.game";

// One call of the sendStats hook. The defaulted comparison lets a test check all three texts in a
// single EXPECT_EQ.
struct Stat {
  std::string event, id, action;
  bool operator==(const Stat&) const = default;
};

// The onboarding context, the hooks and the app list belong to the whole process and outlive a
// test, so the fixture puts them into a known state before each test. The hooks capture this
// fixture's members, which is why SetUp installs them anew each time.
struct Onboarding : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  DetectionRecorder detection;
  std::mutex statsMutex;
  std::vector<Stat> stats;
  QQuickWindow* main = nullptr;

  // The application must exist before the QQuickWindow is made, and dataDir() sets up the data
  // folder and onboarding state that the hooks and reset() then work on. The main window is never
  // shown, but its 1000 x 500 size enters the close zone arithmetic of the click test.
  void SetUp() override {
    lkvtest::uiTestApp();
    dataDir();
    detection.install();
    PlrOnboardingHooks& hooks = plrOnboardingHooks();
    hooks.otherInstances = [] { return std::vector<std::string>{}; };
    hooks.sendStats = [this](const std::string& e, const std::string& id, const std::string& a) {
      // Some tests select on a thread of their own, so the list is guarded here and where it is
      // read.
      std::lock_guard<std::mutex> lock(statsMutex);
      stats.push_back({e, id, a});
    };
    appcInit("Pie64");
    reset();
    main = new QQuickWindow();
    main->resize(1000, 500);
    plrCtx()->mainWindow = main;
  }
  void TearDown() override {
    plrCtx()->mainWindow = nullptr;
    // Tests write these two members directly: one points the handle at a window on its own stack,
    // another sets the shown flag. Left set, they would carry into the next test, where detection
    // reports would be ignored.
    PlrOnboardingContext* ctx = plrOnboardingCtx();
    ctx->windowHandle = nullptr;
    ctx->windowShown = false;
    delete main;
    // Runs what is still queued for this thread now, so that it does not run in the middle of the
    // next test.
    QCoreApplication::processEvents();
  }

  // No records, no installed app, no gamepad, landscape.
  static void reset() {
    // Both the meta folder and the list in memory are emptied, so that a count or switch-off made
    // under the same id by an earlier case is found in neither.
    std::filesystem::remove_all(plrOnboardingCtx()->metaDir);
    {
      std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
      plrOnboardingCtx()->records.clear();
    }
    appcGetInstance()->readFromJsonObj(json::array{}, false);
    plrCtx()->gamepadCount = 0;
    plrCtx()->orientation = 0;
  }
  // The index a foreground report selects (-1: none).
  int32_t selectForeground(const std::string& package = kGame) {
    // The empty detection result and the final true make this a foreground report. The call
    // returns only after the onboarding's launch delay, which is 0 in the template, so the index
    // can be read straight away.
    plrOnboardingSelect(package, PlrOnboardingDetection{}, true);
    std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
    // A selection that finds nothing eligible leaves no current package, which is what becomes -1
    // here.
    const auto& current = plrOnboardingCtx()->currentPackage;
    return current ? current->currentIndex : -1;
  }
  // Hands out the table's own object, so a test that writes to it changes what the next selection
  // sees. The package must be in the table, because packageOf() gives null for an unknown name; an
  // index past the end throws.
  std::shared_ptr<PlrOnboarding> onboardingAt(size_t i, const std::string& package = kGame) {
    return packageOf(package)->onboardings.at(i);
  }
  static json::array ids(std::initializer_list<const char*> names) {
    json::array out;
    for (const char* n : names) out.push_back(onboarding(n));
    return out;
  }
  // Replaces the app list with kGame alone. The date is passed on as written, so a case can also
  // give one in the wrong format. The version code is what app_version_rule is compared with; the
  // template's rule is Less than 100.
  static void installApp(const std::string& installDate, int versionCode) {
    appcGetInstance()->readFromJsonObj(
        json::array{json::object{{"package", kGame}, {"activity", "A"}, {"appLabel", "Game"},
                                 {"versionCode", versionCode}, {"versionName", "1"}, {"installDate", installDate}}},
        false);
  }
  // Counts from the program's own clock in UTC, with microseconds divided down to milliseconds for
  // Qt. A negative number gives a date in the past: -5 is an app installed five days ago.
  static std::string daysFromToday(int days) {
    return QDateTime::fromMSecsSinceEpoch(xtimeNowUs() / 1000, Qt::UTC).date().addDays(days).toString("dd.MM.yyyy").toStdString();
  }
};

TEST_F(Onboarding, CircularPackagesTakeTurnsAndOthersStayUntilIneligible) {
  setPackages(json::array{package(kGame, ids({"one", "two", "three"}), "circular"),
                          package("com.other.game", ids({"first", "second"}), "sequential")});
  // Selecting alone moves a circular package on, so the fourth selection of three onboardings
  // wraps round to index 0. It does not raise the session count, which the sequential package
  // shows by giving 0 twice until the test sets the count itself.
  std::vector<int32_t> circular;
  for (int i = 0; i < 4; ++i) circular.push_back(selectForeground());
  EXPECT_EQ(circular, (std::vector<int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(selectForeground("com.other.game"), 0);
  EXPECT_EQ(selectForeground("com.other.game"), 0);
  onboardingAt(0, "com.other.game")->sessionShowCount = 1;  // shown once: its session limit
  EXPECT_EQ(selectForeground("com.other.game"), 1);
  onboardingAt(1, "com.other.game")->sessionShowCount = 1;
  EXPECT_EQ(selectForeground("com.other.game"), -1);
  EXPECT_FALSE(plrOnboardingIsActive());
  EXPECT_EQ(selectForeground("com.unknown.pkg"), -1);
  EXPECT_EQ(selectForeground(""), -1);
}

TEST_F(Onboarding, EligibilityTests) {
  struct Case {
    const char* name;
    // Edits the JSON before it is parsed. The first argument is a reference into the second, so a
    // case should only replace members the template already has: adding one to the onboarding can
    // move its storage and leave the trigger reference dangling.
    std::function<void(json::object& trigger, json::object& onboarding)> change;
    // Sets the surroundings the selection looks at, such as gamepads, the installed app and
    // counted showings. It runs after reset(), which would otherwise wipe them.
    std::function<void()> facts;
    bool eligible;
  };
  const auto none = [](json::object&, json::object&) {};
  const auto noFacts = [] {};
  // Each case departs from a template that is eligible even with no app installed. The day limits
  // are inclusive: with an install five days ago, a start day of 5 passes, a start day of 6 is too
  // early and an end day of 4 is over. The version cases turn on 100: code 99 satisfies Less and
  // code 100 does not.
  const std::vector<Case> cases = {
      {"plain", none, noFacts, true},
      {"gamepad wanted, none", [](json::object& t, json::object&) { t["gamepad_connected"] = "true"; }, noFacts, false},
      {"gamepad wanted, one", [](json::object& t, json::object&) { t["gamepad_connected"] = "true"; },
       [] { plrCtx()->gamepadCount = 1; }, true},
      {"no gamepad wanted, one", [](json::object& t, json::object&) { t["gamepad_connected"] = "false"; },
       [] { plrCtx()->gamepadCount = 1; }, false},
      {"counted below max_show_count", none,
       [] { for (int i = 0; i < 3; ++i) plrOnboardingCountShow("o", kGame); }, true},  // 3 < 100
      {"show count reached", [](json::object& t, json::object&) { t["max_show_count"] = 3; },
       [] { for (int i = 0; i < 3; ++i) plrOnboardingCountShow("o", kGame); }, false},
      {"switched off", none, [] { plrOnboardingSetDoNotShowAgain("o", kGame); }, false},
      {"inside the install days", [](json::object& t, json::object&) { t["start_day_from_app_install"] = 5; },
       [] { installApp(daysFromToday(-5), 1); }, true},
      {"before the first day", [](json::object& t, json::object&) { t["start_day_from_app_install"] = 6; },
       [] { installApp(daysFromToday(-5), 1); }, false},
      {"after the last day", [](json::object& t, json::object&) { t["end_day_from_app_install"] = 4; },
       [] { installApp(daysFromToday(-5), 1); }, false},
      {"install date not dd.MM.yyyy", none, [] { installApp("2026-01-01", 1); }, false},
      {"other rule: code below", none, [] { installApp(daysFromToday(0), 99); }, true},
      {"other rule: code equal", none, [] { installApp(daysFromToday(0), 100); }, false},
      {"EqualTo", [](json::object&, json::object& o) { o["app_version_rule"].as_object()["rule"] = "EqualTo"; },
       [] { installApp(daysFromToday(0), 100); }, true},
      {"GreaterOrEqualTo below",
       [](json::object&, json::object& o) {
         // Code 99 is below the leading 100 of this text, so the case is not eligible. Had the
         // trailing letters made the version count as 0, 99 would have passed.
         o["app_version_rule"] = json::object{{"version", "100abc"}, {"rule", "GreaterOrEqualTo"}};
       },
       [] { installApp(daysFromToday(0), 99); }, false},
      {"scheme any", [](json::object& t, json::object&) { t["scheme_rules"] = json::array{"Pro", "*"}; }, noFacts, true},
      {"scheme not selected", [](json::object& t, json::object&) { t["scheme_rules"] = json::array{"Pro*"}; }, noFacts,
       false},
      {"country listed", [](json::object& t, json::object&) { t["country"] = json::array{"US", "DE"}; }, noFacts, true},
      {"country ALL", [](json::object& t, json::object&) { t["country"] = json::array{"ALL"}; }, noFacts, true},
      {"country not listed", [](json::object& t, json::object&) { t["country"] = json::array{"US"}; }, noFacts, false},
      {"smart images from a foreground report",
       [](json::object& t, json::object&) { t["smart_images"] = json::array{smartImage("boss")}; }, noFacts, false},
  };
  for (const Case& c : cases) {
    // All cases share one package and the id "o", so without this the "switched off" case would
    // make the later ones ineligible too.
    reset();
    json::object o = onboarding("o");
    c.change(o["trigger_data"].as_object(), o);
    setPackages(json::array{package(kGame, json::array{o})});
    c.facts();
    // The package holds a single onboarding, so the result is either 0 or -1.
    EXPECT_EQ(selectForeground() == 0, c.eligible) << c.name;
  }
}

TEST_F(Onboarding, SmartImagesWaitForDetectionAndItsCondition) {
  json::object o = onboarding("smart");
  o["trigger_data"].as_object()["smart_images"] = json::array{smartImage("boss"), smartImage("door")};
  o["trigger_data"].as_object()["enable_condition"] = "boss&&!menu";
  setPackages(json::array{package(kGame, json::array{o})});
  // Installing the table may already have sent requests to detection, so only the increase is
  // checked.
  const size_t before = detection.requestCount();
  EXPECT_EQ(selectForeground(), -1);
  EXPECT_EQ(detection.requestCount(), before + 1);  // handed to detection again

  // Counts the log line that marks an onboarding as ready to show. The count runs over the whole
  // test, so each check below expects the running total.
  auto due = [&] { return log.count(XLOG_D, "an onboarding of com.example.game is due"); };
  plrOnboardingOnImagesDetected({"boss"}, kGame);  // door missing
  EXPECT_FALSE(plrOnboardingIsActive());
  // All the wanted images are there, so the package is selected and becomes active, but
  // "boss&&!menu" is false while menu is seen and nothing falls due. Being active is therefore not
  // the same as being due.
  plrOnboardingOnImagesDetected({"boss", "door", "menu"}, kGame);  // condition false
  EXPECT_TRUE(plrOnboardingIsActive());
  EXPECT_EQ(due(), 0);
  plrOnboardingOnImagesDetected({"boss", "door"}, kGame);
  EXPECT_EQ(due(), 1);
  plrCtx()->orientation = 1;  // the trigger's "*" matches portrait too
  plrOnboardingOnImagesDetected({"boss", "door"}, kGame);
  EXPECT_EQ(due(), 2);
  // While a window shows, detection reports are ignored.
  plrOnboardingCtx()->windowShown = true;
  plrOnboardingOnImagesDetected({"boss", "door"}, kGame);
  EXPECT_EQ(due(), 2);
}

TEST_F(Onboarding, OrientationDecidesAfterSelection) {
  // Display values 0 and 2 are landscape and 1 is portrait. The name is matched by exact case:
  // "landscape" fails on display 0. Unlike a false enable condition, a wrong orientation also
  // leaves the package inactive.
  struct Case {
    const char* orientation;
    int32_t display;
    bool shown;
  } cases[] = {{"*", 0, true}, {"*", 3, true}, {"Portrait", 1, true}, {"Portrait", 2, false},
               {"Landscape", 2, true}, {"landscape", 0, false}};
  for (const Case& c : cases) {
    json::object o = onboarding("o");
    o["trigger_data"].as_object()["orientation"] = c.orientation;
    setPackages(json::array{package(kGame, json::array{o})});
    plrCtx()->orientation = c.display;
    EXPECT_EQ(selectForeground() == 0, c.shown) << c.orientation << " " << c.display;
    EXPECT_EQ(plrOnboardingIsActive(), c.shown);
  }
}

TEST_F(Onboarding, LaunchDelaySleepsWithoutTheLockAndIsCapped) {
  // The delay is measured on a clock that moves only when the test moves it, so no real time is
  // spent on it.
  XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  json::object o = onboarding("slow");
  o["launch_delay_seconds"] = 100000;
  setPackages(json::array{package(kGame, json::array{o})});
  plrCtx()->orientation = 0;
  std::thread selection([] { plrOnboardingSelect(kGame, PlrOnboardingDetection{}, true); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The clock may be advanced only once the selection is waiting on it. Advanced earlier, it would
  // leave the full delay still to run and the join below would not return.
  while (clock.waiterCount() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(clock.waiterCount(), 1u);
  // If the selection slept while holding the context's lock, this call would block and the clock
  // would never be advanced.
  plrOnboardingCountShow("other", kGame);  // a save goes on meanwhile
  EXPECT_TRUE(plrOnboardingIsActive());
  // Advances by the cap, not by the 100000 seconds asked for, so the selection wakes only if the
  // delay was cut down to it.
  clock.advanceUs(xtimeSecToUs(kOnboardingMaxLaunchDelaySeconds));
  selection.join();
  // The clock lives on this stack, so it is taken out of use only after the thread that waits on
  // it has ended.
  xtimeSetClock(nullptr);
  EXPECT_EQ(log.count(XLOG_D, "an onboarding of com.example.game is due"), 1);

  // A selection that finds its package no longer current after the delay shows nothing.
  xtimeSetClock(&clock);
  std::thread late([] { plrOnboardingSelect(kGame, PlrOnboardingDetection{}, true); });
  while (clock.waiterCount() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  setPackages(json::array{});  // new data clears the current package
  clock.advanceUs(xtimeSecToUs(kOnboardingMaxLaunchDelaySeconds));
  late.join();
  xtimeSetClock(nullptr);
  // Still the one from the first half: the late selection added none.
  EXPECT_EQ(log.count(XLOG_D, "an onboarding of com.example.game is due"), 1);
}

TEST_F(Onboarding, ClicksRunTheFirstAreaAndLeaveTheCloseZone) {
  // Areas are given in per cent as "x,y" corners. The first two overlap between 40 and 50, and the
  // third covers the close zone, so a click there would change the image if the zone did not come
  // first. The zone is 32 pixels square: 3.2 % of 1000 across and 6.4 % of 500 down.
  json::array first{button("10,10", "50,50", json::array{action("GoToOnboardingImage", "1")}),
                    button("40,40", "80,80", json::array{action("CloseOnboarding")}),
                    button("85,0", "100,20", json::array{action("GoToOnboardingImage", "1")})};
  // One area over the whole image with five actions, to show that an action that cannot be carried
  // out does not stop those after it.
  json::array second{button("0,0", "100,100",
                            json::array{action("GoToOnboardingImage", "7"), action("GoToOnboardingImage", "x"),
                                        action("UserBrowser", "file:///etc/passwd"),
                                        action("UserBrowser", "https://example.test/page"), action("Unknown", "")})};
  setPackages(json::array{package(kGame, json::array{onboarding("o", json::array{image("https://img.test/0.png", first),
                                                                                  image("https://img.test/1.png", second)})})});
  ASSERT_EQ(selectForeground(), 0);
  const auto o = onboardingAt(0);
  // Close zone: 90..93.2 % across and 5..11.4 % down for a 1000 x 500 main window.
  EXPECT_FALSE(plrOnboardingHandleClick(91.0f, 6.0f));
  EXPECT_FALSE(plrOnboardingHandleClick(5.0f, 5.0f));  // no area
  EXPECT_EQ(o->currentImage, 0);
  // The edge of an area is inside it, and a point in two areas runs only the first.
  QQuickWindow overlay;
  // At 200 x 100 the pixel (100, 50) is exactly 50 % both ways: on the edge of the first area and
  // inside the second, which would close the onboarding instead of moving to image 1.
  overlay.resize(200, 100);
  plrOnboardingCtx()->windowHandle = &overlay;
  // The position is packed as y in the upper 16 bits and x in the lower.
  const intptr_t at50 = (50 << 16) | 100;  // x 100 px, y 50 px: 50 %, 50 %
  EXPECT_FALSE(plrOnboardingOnNativeMouseEvent(&overlay, 513, 0, at50));  // a press is not a click
  // The right message, but for a window other than the context's handle, so it is left alone.
  EXPECT_FALSE(plrOnboardingOnNativeMouseEvent(main, 514, 0, at50));
  EXPECT_TRUE(plrOnboardingOnNativeMouseEvent(&overlay, 514, 0, at50));
  EXPECT_EQ(o->currentImage, 1);
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    EXPECT_EQ(stats.back(), (Stat{"onboarding_clicked", "o", "GoToOnboardingImage"}));
  }

  lkvtest::UrlRecorder browser;
  QDesktopServices::setUrlHandler("https", &browser, "open");
  // The file scheme is recorded as well, so that a file URL, if it were opened, would appear in
  // the list below instead of reaching the desktop.
  QDesktopServices::setUrlHandler("file", &browser, "open");
  log.clear();
  EXPECT_TRUE(plrOnboardingHandleClick(50.0f, 50.0f));
  // The handlers point at a local object, so they are removed before it goes out of scope.
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(o->currentImage, 1);  // no image 7, no image "x"
  EXPECT_EQ(log.count(XLOG_W, "GoToOnboardingImage names no image: x"), 1);
  EXPECT_EQ(log.count(XLOG_W, "has no image 7"), 1);
  EXPECT_EQ(browser.opened, (std::vector<std::string>{"https://example.test/page"}));
  std::lock_guard<std::mutex> lock(statsMutex);
  EXPECT_EQ(stats.back(), (Stat{"onboarding_clicked", "o", "Unknown"}));
  // One report for the first click's action and five for the second's, the refused and unknown
  // ones included. The clicks in the close zone and outside the areas reported nothing.
  EXPECT_EQ(stats.size(), 6u);
}

TEST_F(Onboarding, DoNotShowAgainSwitchesOffButStaysActiveUntilCleared) {
  setPackages(json::array{package(kGame, json::array{onboarding("o", json::array{image(
                                                                          "https://img.test/0.png",
                                                                          json::array{button("0,0", "50,50",
                                                                                             json::array{action("DoNotShowAgain")})})})})});
  ASSERT_EQ(selectForeground(), 0);
  EXPECT_TRUE(plrOnboardingHandleClick(20.0f, 20.0f));
  EXPECT_TRUE(onboardingAt(0)->images[0].doNotShowAgain);
  plrOnboardingCloseWindow();
  EXPECT_TRUE(plrOnboardingIsActive());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Takes the lock afresh on each call and holds it only for the search, so the record can be
  // written between two polls.
  auto switchedOff = [] {
    std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
    for (const auto& r : plrOnboardingCtx()->records)
      if (r->onboardingId == "o" && r->doNotShowAgain) return true;
    return false;
  };
  // The record may arrive after the click and the close have returned, so it is waited for, up to
  // 30 seconds.
  while (!switchedOff() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(switchedOff());
  // The package's only onboarding is now switched off, so this selection finds none, and it is
  // this that clears the active package.
  EXPECT_EQ(selectForeground(), -1);
  EXPECT_FALSE(plrOnboardingIsActive());
}

}  // namespace
