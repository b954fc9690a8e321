// The running count across player processes, and look-ups while newer rules are installed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "child_guard.h"
#include "grm_test.h"
#include "utl/utl_sem.h"

using namespace grmtest;

namespace {

constexpr const char* kPackage = "com.example.counted";
constexpr const char* kSemaphore = "plr_com.example.counted_launch";

// Another player running the app: a child process that takes a unit of the package's semaphore the
// way the player does (reading its size, never writing it).
bool takeLaunchUnit() { return utlTryTakeSemaphoreUnit(kSemaphore, utlGetSemaphoreSize(kSemaphore)) >= 0; }

class GrmSharedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeData("", &dir_)); }
  std::string dir_;
};

TEST_F(GrmSharedTest, TheRunningCountHoldsWhileOtherPlayersHoldEveryUnit) {
  ASSERT_EQ(install({entry(kPackage, {ruleSet("count", {rule({expr("AppRunningCountAcrossInstances", " 2")})})})}), 0);
  lkvtest::LogCapture quiet;
  EXPECT_FALSE(grmHasRulesForPackage(kPackage));
  EXPECT_FALSE(grmGetMessageWindow(kPackage, "0")) << "no player runs the app";
  EXPECT_TRUE(grmHasRulesForPackage(kPackage));
  EXPECT_EQ(utlGetSemaphoreSize(kSemaphore), 2) << "the first probe fixed the size";

  lkvtest::HoldingChild first(takeLaunchUnit), second(takeLaunchUnit);
  ASSERT_TRUE(first.holds());
  ASSERT_TRUE(second.holds());
  std::shared_ptr<GrmMessageWindow> window = grmGetMessageWindow(kPackage, "0");
  ASSERT_TRUE(window) << "two players run the app";
  EXPECT_TRUE(window->runningCountRuleMatched);
  lkvtest::HoldingChild third(takeLaunchUnit);
  EXPECT_FALSE(third.holds());

  second.kill();  // ends without giving its unit back itself
  EXPECT_FALSE(grmGetMessageWindow(kPackage, "0")) << "a unit is free again";
  // A later rule with another count does not change the size the first probe fixed.
  EXPECT_EQ(utlInitSemaphoreSize(kSemaphore, 5), 2);
}

TEST_F(GrmSharedTest, AWindowOutlivesTheDataSetItCameFrom) {
  auto rules = [](const char* label) {
    return QJsonArray{entry("com.example.game",
                            {ruleSet("r", {rule({expr("Fps", "60")})}, nullptr,
                                     window(label, "msg",
                                            {button(label, {QJsonObject{{"actionType", "Fps"},
                                                                        {"actionDictionary", QJsonObject{{"fps", label}}}}})}))})};
  };
  ASSERT_EQ(install(rules("old")), 0);
  std::shared_ptr<GrmMessageWindow> held = grmGetMessageWindow("com.example.game", "0");
  ASSERT_TRUE(held);

  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        // A look-up, and a dialog that reads its window's buttons and actions, while rules change.
        if (std::shared_ptr<GrmMessageWindow> w = grmGetMessageWindow("com.example.game", "0")) {
          for (const auto& b : w->buttons)
            for (const auto& a : b->actions)
              if (a->actionDictionary.at("fps") == b->buttonStringKey) ++seen;
        }
        std::string text;
        grmGetTranslatedString("msg", text);
      }
    });
  for (int i = 0; i < 300; ++i) ASSERT_EQ(install(rules(i % 2 ? "odd" : "even")), 0);
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(held->headerStringKey, "old");
  EXPECT_EQ(held->buttons.front()->actions.front()->actionDictionary.at("fps"), "old");
}

}  // namespace
