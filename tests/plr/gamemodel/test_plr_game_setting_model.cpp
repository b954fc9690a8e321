#include "plr/plr_game_setting_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "appc/appc.h"
#include "core_app.h"
#include "plr/plr.h"
#include "plr_test_data.h"

namespace {

using Tester = QAbstractItemModelTester;

struct GameSettingModelTest : ::testing::Test {
  std::unique_ptr<PlrGameSettingModel> model;
  std::unique_ptr<Tester> tester;

  void SetUp() override {
    lkvtest::coreApp();
    model = std::make_unique<PlrGameSettingModel>();
    tester = std::make_unique<Tester>(model.get(), Tester::FailureReportingMode::Fatal);
  }
  void TearDown() override {
    tester.reset();
    model.reset();
  }
  std::vector<QString> column(int role) const {
    std::vector<QString> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->data(model->index(r), role).toString());
    return out;
  }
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
  EXPECT_FALSE(model->data(i, 4).isValid());
  EXPECT_FALSE(model->data(QModelIndex(), 1).isValid());
  EXPECT_EQ(model->rowCount(i), 0);
}

TEST_F(GameSettingModelTest, SortsByTrimmedLabelIgnoringCaseAnnouncingOneRowAtATime) {
  QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
  model->addEntry("i1", " zeta", "com.z", false);
  model->addEntry("i2", "Alpha", "com.a", false);
  model->addEntry("i3", "beta ", "com.b", false);
  model->addEntry("i4", "Other label", "com.a", true);  // same package: ignored
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(model->rowCount(), 0);  // not announced yet
  model->sortAndPublish();
  EXPECT_EQ(column(1), (std::vector<QString>{"Alpha", "beta ", " zeta"}));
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
  EXPECT_EQ(changed[2][2].value<QVector<int>>(), QVector<int>{9});
}

TEST_F(GameSettingModelTest, ModifyFullScreen) {
  fill({{"com.a", true}, {"com.b", false}, {"com.c", true}});
  QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

  model->modifyFullScreen(true, false, "com.unknown");
  model->modifyFullScreen(true, false, "");
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(model->getFullScreenCount(), 2);

  model->modifyFullScreen(true, false, "com.b");
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(model->getFullScreenCount(), 3);

  changed.clear();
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
  ASSERT_EQ(removed.count(), 2);
  for (const auto& args : removed) EXPECT_EQ(args[1].toInt(), 0);
}

TEST_F(GameSettingModelTest, PublishingAgainReordersShownRows) {
  fill({{"com.m", false}});
  model->addEntry("i", "Aaa", "com.aaa", false);
  model->sortAndPublish();
  EXPECT_EQ(column(3), (std::vector<QString>{"com.aaa", "com.m"}));
}

TEST_F(GameSettingModelTest, PopulatesFromTheInstalledAppsCacheOnce) {
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
  appcInit("Pie64");
  AppcInstance* cache = appcGetInstance();
  ASSERT_EQ(cache->syncInstalledApps(R"({"filename": "", "apps": [
      {"package": "com.zeta.app", "activity": "A", "appLabel": " zeta", "versionCode": 1, "versionName": "1"},
      {"package": "com.alpha.app", "activity": "A", "appLabel": "Alpha", "versionCode": 1, "versionName": "1",
       "isFullScreen": true}]})"),
            0);
  PlrGameSettingModel* saved = plrCtx()->gameSettingViewModel;
  plrCtx()->gameSettingViewModel = model.get();
  plrPopulateGameSettingModel();
  plrPopulateGameSettingModel();  // the page opened twice
  plrCtx()->gameSettingViewModel = saved;

  EXPECT_EQ(column(3), (std::vector<QString>{"com.alpha.app", "com.zeta.app"}));
  EXPECT_EQ(column(1), (std::vector<QString>{"Alpha", " zeta"}));
  const QString icon = "file:" + QString::fromStdString((cache->cacheDir() / "com.alpha.app.png").string());
  EXPECT_EQ(column(0)[0], icon);
  EXPECT_EQ(model->getFullScreenCount(), 1);
}

}  // namespace
