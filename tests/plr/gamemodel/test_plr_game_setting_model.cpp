/*
 * Tests the list model behind the full-screen settings, first by itself and then through the
 * backend slots that QML calls. In the model, addEntry only collects entries; they become rows,
 * sorted and announced, at sortAndPublish. The slot tests lend the fixture's model to the
 * process-wide player context and fill an installed-apps cache, so data runs from cache to list on
 * populate, is edited in the list, and goes back to the cache on save. Since that context outlives
 * a test, the borrowed model pointer has to be put back before the model is destroyed.
 */
#include "plr/settings/plr_game_setting_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "appc/appc.h"
#include "log_capture.h"
#include "plr/windows/plr_backend.h"
#include "ui_test_app.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "stats_recorder.h"

namespace {

using Tester = QAbstractItemModelTester;

struct GameSettingModelTest : ::testing::Test {
  std::unique_ptr<PlrGameSettingModel> model;
  std::unique_ptr<Tester> tester;

  void SetUp() override {
    lkvtest::uiTestApp();
    model = std::make_unique<PlrGameSettingModel>();
    // The tester listens to the model's signals and checks its structure as it changes. With
    // Fatal, a broken model contract ends in qFatal and aborts the test program, so every test
    // here also checks the signals it does not mention.
    tester = std::make_unique<Tester>(model.get(), Tester::FailureReportingMode::Fatal);
  }
  void TearDown() override {
    // The tester watches a model it does not own, so it goes first.
    tester.reset();
    model.reset();
  }
  // Reads one role of all rows through data(), in row order, so a single comparison checks both
  // content and sorting.
  std::vector<QString> column(int role) const {
    std::vector<QString> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->data(model->index(r), role).toString());
    return out;
  }
  // Labels are "Label " plus the package, so the rows sort in package order and tests can address
  // them by number: com.a is row 0, com.b row 1.
  void fill(const std::vector<std::pair<QString, bool>>& apps) {
    for (const auto& [pkg, full] : apps) model->addEntry("file:/i/" + pkg, "Label " + pkg, pkg, full);
    model->sortAndPublish();
  }
};

TEST_F(GameSettingModelTest, RolesAreNumberedFromZeroAndOtherRolesGiveNothing) {
  const auto names = model->roleNames();
  EXPECT_EQ(names.value(0), "iconFileName");
  EXPECT_EQ(names.value(1), "appLabel");
  EXPECT_EQ(names.value(2), "isFullScreen");
  EXPECT_EQ(names.value(3), "appPkg");
  model->addEntry("file:/c/a.png", "A", "com.a", true);
  model->sortAndPublish();
  const QModelIndex i = model->index(0);
  EXPECT_EQ(model->data(i, 0).toString(), "file:/c/a.png");
  EXPECT_EQ(model->data(i, 2), QVariant(true));
  // 4 is the first number past the last role; it gives an invalid QVariant, as does an invalid
  // index.
  EXPECT_FALSE(model->data(i, 4).isValid());
  EXPECT_FALSE(model->data(QModelIndex(), 1).isValid());
  // A row used as a parent has no children: the list is flat, and a count here would make views
  // see a tree.
  EXPECT_EQ(model->rowCount(i), 0);
}

TEST_F(GameSettingModelTest, SortsByTrimmedLabelIgnoringCaseAnnouncingOneRowAtATime) {
  QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
  // Compared with its leading space, " zeta" would sort before "Alpha". Only the comparison trims:
  // the labels read back below keep their spaces.
  model->addEntry("i1", " zeta", "com.z", false);
  model->addEntry("i2", "Alpha", "com.a", false);
  model->addEntry("i3", "beta ", "com.b", false);
  model->addEntry("i4", "Other label", "com.a", true);  // same package: ignored
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(model->rowCount(), 0);  // not announced yet
  model->sortAndPublish();
  EXPECT_EQ(column(1), (std::vector<QString>{"Alpha", "beta ", " zeta"}));
  // Three signals with first equal to last, rather than one signal for rows 0 to 2. Arguments 1
  // and 2 of rowsInserted are the first and last row.
  ASSERT_EQ(inserted.count(), 3);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(inserted[r][1].toInt(), r);
    EXPECT_EQ(inserted[r][2].toInt(), r);
  }
  EXPECT_EQ(model->getFullScreenCount(), 0);  // the duplicate's switch was not taken
}

TEST_F(GameSettingModelTest, SetDataStoresByRoleAndAlwaysEmits) {
  fill({{"com.a", false}});
  QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
  const QModelIndex i = model->index(0);
  EXPECT_TRUE(model->setData(i, "New", 1));
  EXPECT_TRUE(model->setData(i, true, 2));
  EXPECT_TRUE(model->setData(i, "x", 9));  // unknown role: nothing stored, still announced
  EXPECT_EQ(model->data(i, 1).toString(), "New");
  EXPECT_TRUE(model->data(i, 2).toBool());
  ASSERT_EQ(changed.count(), 3);
  // Argument 2 of dataChanged is the list of roles; it carries the role as passed in, even one the
  // model does not know.
  EXPECT_EQ(changed[2][2].value<QVector<int>>(), QVector<int>{9});
}

TEST_F(GameSettingModelTest, ModifyFullScreen) {
  fill({{"com.a", true}, {"com.b", false}, {"com.c", true}});
  QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

  // The arguments are the new value, whether it goes to all rows, and the package. With the second
  // one false, an unknown or empty package matches no row, so nothing is changed or announced.
  model->modifyFullScreen(true, false, "com.unknown");
  model->modifyFullScreen(true, false, "");
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(model->getFullScreenCount(), 2);

  model->modifyFullScreen(true, false, "com.b");
  ASSERT_EQ(changed.count(), 1);
  // com.b is row 1 of the sorted list; turning it on takes the count from 2 to 3.
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(model->getFullScreenCount(), 3);

  changed.clear();
  // With the second argument true the empty package does not matter. All three rows are on at this
  // point, and each is announced by its own signal, in row order.
  model->modifyFullScreen(false, true, "");
  EXPECT_EQ(model->getFullScreenCount(), 0);
  ASSERT_EQ(changed.count(), 3);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(changed[r][0].toModelIndex().row(), r);
  const auto map = model->getFullScreenMap();
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.at("com.a"));
}

TEST_F(GameSettingModelTest, ClearRemovesFromTheFrontAndEmptyModelCountsZero) {
  EXPECT_EQ(model->getFullScreenCount(), 0);
  EXPECT_TRUE(model->getFullScreenMap().empty());
  fill({{"com.a", true}, {"com.b", true}});
  model->addEntry("i", "Late", "com.late", true);  // never announced
  QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
  model->clear();
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_EQ(model->getFullScreenCount(), 0);
  // Two signals for the two shown rows: the unpublished entry goes without one, since views never
  // heard of it. Each removal names row 0 because the rows behind move up after it.
  ASSERT_EQ(removed.count(), 2);
  for (const auto& args : removed) EXPECT_EQ(args[1].toInt(), 0);
}

TEST_F(GameSettingModelTest, PublishingAgainReordersShownRows) {
  fill({{"com.m", false}});
  model->addEntry("i", "Aaa", "com.aaa", false);
  // A later publish sorts old and new entries together, so "Aaa" lands ahead of the row already
  // shown, "Label com.m".
  model->sortAndPublish();
  EXPECT_EQ(column(3), (std::vector<QString>{"com.aaa", "com.m"}));
}

TEST_F(GameSettingModelTest, PopulatesFromTheInstalledAppsCacheOnce) {
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
  appcInit("Pie64");
  AppcInstance* cache = appcGetInstance();
  // The apps come in reverse label order, and the first has no isFullScreen key. The count of 1 at
  // the end shows that a missing key reads as off.
  ASSERT_EQ(cache->syncInstalledApps(R"({"filename": "", "apps": [
      {"package": "com.zeta.app", "activity": "A", "appLabel": " zeta", "versionCode": 1, "versionName": "1"},
      {"package": "com.alpha.app", "activity": "A", "appLabel": "Alpha", "versionCode": 1, "versionName": "1",
       "isFullScreen": true}]})"),
            0);
  PlrGameSettingModel* saved = plrCtx()->gameSettingViewModel;
  // The populate function finds its model through the context, so the test's own model takes that
  // place for the two calls. No fatal assertion stands between here and the restore, which would
  // otherwise be skipped.
  plrCtx()->gameSettingViewModel = model.get();
  plrPopulateGameSettingModel();
  plrPopulateGameSettingModel();  // the page opened twice
  plrCtx()->gameSettingViewModel = saved;

  EXPECT_EQ(column(3), (std::vector<QString>{"com.alpha.app", "com.zeta.app"}));
  EXPECT_EQ(column(1), (std::vector<QString>{"Alpha", " zeta"}));
  // The icon is a file URL to the package's PNG in the cache folder, built from the package name
  // alone.
  const QString icon = "file:" + QString::fromStdString((cache->cacheDir() / "com.alpha.app.png").string());
  EXPECT_EQ(column(0)[0], icon);
  EXPECT_EQ(model->getFullScreenCount(), 1);
}

// The backend's full-screen slots over a cache of two apps (com.alpha.app in full screen) and the
// player's model, with com.alpha.app in the front.
struct FullScreenSlotsTest : GameSettingModelTest {
  lkvtest::StatsRecorder stats;
  std::string dataDir;
  std::unique_ptr<PlrBackend> backend;
  PlrGameSettingModel* savedModel = nullptr;

  void SetUp() override {
    // The base fixture makes the model that is lent to the context further down.
    GameSettingModelTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    appcInit("Pie64");
    ASSERT_EQ(appcGetInstance()->syncInstalledApps(R"({"filename": "", "apps": [
        {"package": "com.beta.app", "activity": "A", "appLabel": "Beta", "versionCode": 1, "versionName": "1",
         "isFullScreen": false},
        {"package": "com.alpha.app", "activity": "A", "appLabel": "Alpha", "versionCode": 1, "versionName": "1",
         "isFullScreen": true}]})"),
              0);
    savedModel = plrCtx()->gameSettingViewModel;
    plrCtx()->gameSettingViewModel = model.get();
    plrCtx()->foregroundPackage = "com.alpha.app";
    plrCtx()->fullScreen = false;
    backend = std::make_unique<PlrBackend>(nullptr, nullptr);
  }
  void TearDown() override {
    backend.reset();
    // The context must stop pointing to this fixture's model before the base TearDown destroys it.
    plrCtx()->gameSettingViewModel = savedModel;
    plrCtx()->foregroundPackage.clear();
    plrCtx()->mainWindow = nullptr;
    // Drops settings edits a test left pending, such as the locale in the hint test, so they do
    // not reach the next test.
    confDiscard();
    GameSettingModelTest::TearDown();
  }
  // Reads the flag from the cache and not from the model, which lets a test tell an edit of the
  // list from a saved one.
  bool cachedFlag(const std::string& package) {
    AppcAppInfo info;
    EXPECT_EQ(appcGetInstance()->getApp(package, info), 0) << package;
    return info.isFullScreen;
  }
};

TEST_F(FullScreenSlotsTest, PageEditsTheListAndSavesItIntoTheCacheInOneWrite) {
  backend->populateFullScreenSettingModel();
  // Opening the page a second time must not double the rows.
  backend->populateFullScreenSettingModel();
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(backend->getFullScreenAppsCount(), 1);
  // The front app by an empty name, then one by name: only the list changes.
  backend->modifyFullScreenSetting(false, false, QString());
  backend->modifyFullScreenSetting(true, false, "com.beta.app");
  EXPECT_EQ(column(3), (std::vector<QString>{"com.alpha.app", "com.beta.app"}));
  EXPECT_FALSE(model->data(model->index(0), 2).toBool());
  // List and cache differ here until the save: alpha is off in the list and on in the cache, beta
  // the other way round.
  EXPECT_TRUE(cachedFlag("com.alpha.app"));
  EXPECT_FALSE(cachedFlag("com.beta.app"));
  // Each app takes its own value from the list, not the argument: alpha ends up off although true
  // is passed.
  backend->setAppLaunchInFullScreen(true);
  EXPECT_FALSE(cachedFlag("com.alpha.app"));
  EXPECT_TRUE(cachedFlag("com.beta.app"));
  // And what a second cache reads from the file.
  AppcInstance reread("Pie64");
  AppcAppInfo info;
  ASSERT_EQ(reread.getApp("com.beta.app", info), 0);
  EXPECT_TRUE(info.isFullScreen);
  // No app in the front: a change without a name changes nothing.
  plrCtx()->foregroundPackage.clear();
  backend->modifyFullScreenSetting(true, false, QString());
  EXPECT_EQ(backend->getFullScreenAppsCount(), 1);
  // The switch for all apps needs no front app, so the count goes from 1 to 2 even with the name
  // and the front package both empty.
  backend->modifyFullScreenSetting(true, true, QString());
  EXPECT_EQ(backend->getFullScreenAppsCount(), 2);
  backend->clearGameSettingsModel();
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_EQ(backend->getFullScreenAppsCount(), 0);
}

TEST_F(FullScreenSlotsTest, FlagsOfInstalledAndUnknownApps) {
  EXPECT_TRUE(backend->getFullScreenSettingForApp("com.alpha.app"));
  EXPECT_TRUE(backend->getFullScreenSettingForApp(QString()));  // the front app
  EXPECT_FALSE(backend->getFullScreenSettingForApp("com.beta.app"));
  EXPECT_FALSE(backend->getFullScreenSettingForApp("com.not.installed"));
  EXPECT_TRUE(backend->showFullScreenSetting());
  // A bool the QML engine sees as true, not a count of apps.
  bool any = false;
  // invokeMethod fails when the return type given differs from the declared one, so this call
  // already rules out an int.
  ASSERT_TRUE(QMetaObject::invokeMethod(backend.get(), "getInstalledAppsCount", Q_RETURN_ARG(bool, any)));
  EXPECT_TRUE(any);
  const int index = backend->metaObject()->indexOfMethod("getInstalledAppsCount()");
  EXPECT_EQ(backend->metaObject()->method(index).returnType(), QMetaType::Bool);

  // With a front app that the cache does not hold, the empty name resolves to it and both
  // questions answer false.
  plrCtx()->foregroundPackage = "com.not.installed";
  EXPECT_FALSE(backend->getFullScreenSettingForApp(QString()));
  EXPECT_FALSE(backend->showFullScreenSetting());
}

TEST_F(FullScreenSlotsTest, PopupSwitchSavesTheFrontAppAtOnceWithItsStatistics) {
  lkvtest::LogCapture log;
  // The list is never populated in this test, so the change reaches the cache without the page's
  // model and without a separate save.
  backend->setLaunchInFullScreenForAppPkg(false);
  EXPECT_FALSE(cachedFlag("com.alpha.app"));
  EXPECT_TRUE(log.contains(XLOG_D, "stats /game_deck/setting_stats: game_settings, full_screen_launch, com.alpha.app, disabled, "
                                   "toast, , "));
}

TEST_F(FullScreenSlotsTest, StatisticsPerChangedPackageOrOneAllAppsEvent) {
  const std::string kStats = "stats /game_deck/setting_stats: game_settings, full_screen_launch, ";
  {
    lkvtest::LogCapture log;
    // Two package names with stray spaces and a trailing plus sign give exactly two events, and
    // the names are logged without either. The states match the cached flags: alpha enabled, beta
    // disabled.
    backend->sendGameSettingsStats("com.alpha.app+ com.beta.app +");
    EXPECT_EQ(log.count(kStats), 2);
    EXPECT_TRUE(log.contains(XLOG_D, kStats + "com.alpha.app, enabled, settings, , "));
    EXPECT_TRUE(log.contains(XLOG_D, kStats + "com.beta.app, disabled, settings, , "));
  }
  {
    lkvtest::LogCapture log;
    // With no package named there is a single event, with an empty package field, and this
    // instance setting is on to match its "enabled".
    confSetInstanceBool("enable_fullscreen_all_apps", true);
    backend->sendGameSettingsStats(QString());
    EXPECT_EQ(log.count(kStats), 1);
    EXPECT_TRUE(log.contains(XLOG_D, kStats + ", enabled, settings, all_apps_clicked, "));
  }
}

TEST_F(FullScreenSlotsTest, HintIsOfferedOnceOutsideFullScreenForACachedFrontApp) {
  QQuickWindow window;
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQml 2.15\nQtObject { objectName: \"sidebar\"; property int offers: 0\n"
                    "function fShowFullScreenBlurbPrompt() { offers++ } }",
                    QUrl());
  std::unique_ptr<QObject> sidebar(component.create());
  ASSERT_TRUE(sidebar) << component.errorString().toStdString();
  // As a child of the window it can be found by its object name. The unique_ptr still owns it and
  // is declared after the window, so it is deleted first and the window does not delete it again.
  sidebar->setParent(&window);
  plrCtx()->mainWindow = &window;
  // Reads the file anew on each call and gives the position of the stored flag, or npos while it
  // is not in the file.
  auto stored = [&] { return lkvtest::readFile(dataDir + "/larkvale.conf").find("fullscreen_blurb_shown=\"1\""); };

  // In full screen, or with an unknown app in the front: not offered, still to come.
  plrCtx()->fullScreen = true;
  backend->showFullScreenBlurb();
  plrCtx()->fullScreen = false;
  plrCtx()->foregroundPackage = "com.not.installed";
  backend->showFullScreenBlurb();
  // Neither refused call may use up the single offer: the flag stays false, so the hint can still
  // come later.
  EXPECT_EQ(sidebar->property("offers").toInt(), 0);
  EXPECT_FALSE(confGetBool("lkv.fullscreen_blurb_shown"));

  // Offered and stored by itself: an edit pending in the settings stays pending.
  confSetString("lkv.locale", "de-DE");
  plrCtx()->foregroundPackage = "com.beta.app";
  backend->showFullScreenBlurb();
  // The first call stored the flag, so this one offers nothing and the counter stays at 1.
  backend->showFullScreenBlurb();
  EXPECT_EQ(sidebar->property("offers").toInt(), 1);
  EXPECT_NE(stored(), std::string::npos);
  // Still modified, so storing the hint's flag wrote that key alone and did not commit the locale
  // with it.
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  sidebar.reset();
}

}  // namespace
