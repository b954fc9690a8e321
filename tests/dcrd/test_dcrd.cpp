// Rich presence through the library stand-in, which writes every call it gets to a JSON-lines file: the
// activity of each kind of package, a missing library, switching off and on, and one core with one pump
// whatever the order of the calls. The pump sleeps on a manual clock.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "appc/appc.h"
#include "conf/conf.h"
#include "dcrd/dcrd.h"
#include "dcrd/dcrd_sdk.h"
#include "log_capture.h"
#include "test_support.h"
#include "wait_until.h"
#include "xpl/xpl.h"

namespace {

class Dcrd : public ::testing::Test {
 protected:
  void SetUp() override {
    xtimeSetClock(&clock);
    callLog = lkvtest::makeTempDir("dcrd") + "/calls.jsonl";
    setenv("LKV_DISCORD_LOG", callLog.c_str(), 1);
    unsetenv("LKV_DISCORD_FAIL");
    xplSetInstallDir(lkvtest::installDir());
    const std::string dir = lkvtest::makeTempDir("conf");
    lkvtest::writeFile(dir + "/larkvale.conf", "lkv.instance.Pie64.display_name=\"Pie64\"\n");
    ASSERT_EQ(confInit(dir + "/larkvale.conf", false, false), 0);
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "UserDefinedDir",
                              lkvtest::sysRoot() + "/data"));
    appcInit("Pie64");
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(
                  boost::json::parse(R"([{"package":"com.example.game","activity":"a","appLabel":"My Game","versionCode":1,"versionName":"1"},
                                         {"package":"com.long.label","activity":"a","versionCode":1,"versionName":"1","appLabel":")" +
                                         longLabel() + R"("}])")
                      .as_array(),
                  false),
              0);
  }
  void TearDown() override {
    // The pump ends before the clock it sleeps on goes. It sees the switch at its next wake: the clock
    // moves on until it has, since a pump still at work when the clock first moves sleeps a second more.
    switchTo(false);
    EXPECT_TRUE(lkvtest::waitUntil([this] {
      if (coreGone()) return true;
      clock.advanceUs(xtimeSecToUs(1));
      return false;
    }));
    xtimeSetClock(nullptr);
  }

  static std::string longLabel() {
    std::string label;
    for (int i = 0; i < 100; ++i) label += "\xC3\xBC";  // 200 bytes of two-byte characters
    return label;
  }
  static void switchTo(bool on) {
    confSetBool("lkv.enable_discord_integration", on);
    dcrdInit();
  }
  static bool coreGone() {
    std::lock_guard<std::recursive_mutex> lock(dcrdCtx().mutex);
    return dcrdCtx().core == nullptr;
  }
  std::vector<boost::json::object> calls(const std::string& name = "") const {
    std::vector<boost::json::object> out;
    std::istringstream in(lkvtest::readFile(callLog));
    for (std::string line; std::getline(in, line);) {
      boost::json::object call = boost::json::parse(line).as_object();
      if (name.empty() || call.at("call").as_string() == name) out.push_back(call);
    }
    return out;
  }
  // Lets the pump's current second pass and waits until it sleeps again (or has ended).
  void passOneSecond() {
    clock.advanceUs(xtimeSecToUs(1));
    lkvtest::waitUntil([this] { return clock.waiterCount() >= 1 || coreGone(); });
  }

  XtimeManualClock clock{xtimeSecToUs(1700000000), xtimeSecToUs(100)};
  std::string callLog;
};

TEST_F(Dcrd, EachKindOfPackageGetsItsActivity) {
  switchTo(true);
  ASSERT_EQ(calls("create").size(), 1u);
  EXPECT_EQ(calls("create")[0], boost::json::parse(R"({"call":"create","version":2,"client_id":100000000000000001,"flags":1,"ok":true})"));
  struct Case {
    const char* package;
    const char* details;
    const char* state;
    std::string largeImage;
    const char* largeText;
    const char* smallImage;
    const char* smallText;
  } cases[] = {
      {"com.android.vending", "Google Play Store", "Searching", "lkvr-logo", "Larkvale 5", "com_android_vending",
       "Google Play"},
      {"com.android.chrome", "About to start a game", "In lobby", "lkvr-logo", "Larkvale 5", "", ""},
      {"org.com.larkvale.tool", "About to start a game", "In lobby", "lkvr-logo", "Larkvale 5", "", ""},
      // The image key is the MD5 digest of the package name.
      {"com.example.game", "My Game", "Playing", "909b4a778ec65d09891e812195b23071", "My Game", "lkvr-logo",
       "Larkvale 5"},
      {"com.not.cached", "", "Playing", dcrdImageKey("com.not.cached"), "", "lkvr-logo", "Larkvale 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    dcrdUpdateActivity(c.package);
    const boost::json::object a = calls("update").back();
    EXPECT_EQ(a.at("details").as_string(), c.details);
    EXPECT_EQ(a.at("state").as_string(), c.state);
    EXPECT_EQ(a.at("large_image").as_string(), c.largeImage);
    EXPECT_EQ(a.at("large_text").as_string(), c.largeText);
    EXPECT_EQ(a.at("small_image").as_string(), c.smallImage);
    EXPECT_EQ(a.at("small_text").as_string(), c.smallText);
    EXPECT_EQ(a.at("type").as_int64(), 0);
    EXPECT_EQ(a.at("start").as_int64(), 1700000000000);
  }
  EXPECT_EQ(dcrdImageKey("com.example.game"), "909b4a778ec65d09891e812195b23071");
  // A label longer than the field is cut before a whole character.
  dcrdUpdateActivity("com.long.label");
  const std::string details(calls("update").back().at("details").as_string());
  EXPECT_EQ(details, longLabel().substr(0, kDcrdSdkTextSize - 2));
}

TEST_F(Dcrd, WithoutTheLibraryTheIntegrationStaysOffQuietly) {
  xplSetInstallDir(lkvtest::makeTempDir("empty-install"));
  lkvtest::LogCapture log(XLOG_TAG_DCRD, XLOG_V);
  switchTo(true);
  dcrdUpdateActivity("com.example.game");
  EXPECT_EQ(log.count(XLOG_I, "Failed to instantiate Discord!"), 1);
  EXPECT_EQ(log.count(lkvtest::kLogAnyLevel, ""), 2) << "the start and its failure, nothing for the update";
  EXPECT_TRUE(coreGone());
  EXPECT_EQ(clock.waiterCount(), 0u) << "no pump";
}

TEST_F(Dcrd, RefusedCreationsAndUpdatesAreLogged) {
  lkvtest::LogCapture log(XLOG_TAG_DCRD, XLOG_V);
  setenv("LKV_DISCORD_FAIL", "create", 1);
  switchTo(true);
  EXPECT_EQ(log.count(XLOG_I, "Failed to instantiate Discord!"), 1);
  EXPECT_TRUE(coreGone());
  // The next enabling tries again.
  setenv("LKV_DISCORD_FAIL", "update", 1);
  switchTo(true);
  ASSERT_FALSE(coreGone());
  // The pump runs the callbacks once as it starts: the update goes in once it sleeps.
  ASSERT_TRUE(lkvtest::waitUntil([&] { return clock.waiterCount() == 1; }));
  dcrdUpdateActivity("com.example.game");
  EXPECT_EQ(log.count(XLOG_W, "activity update failed"), 0) << "results arrive with the pump's callbacks";
  passOneSecond();
  EXPECT_TRUE(lkvtest::waitUntil([&] { return log.count(XLOG_W, "activity update failed") == 1; }));
}

TEST_F(Dcrd, SwitchedOffTheActivityIsClearedAndTheCoreDestroyedWithinASecond) {
  switchTo(true);
  ASSERT_TRUE(lkvtest::waitUntil([&] { return clock.waiterCount() == 1; }));
  switchTo(false);
  dcrdUpdateActivity("com.example.game");  // still within the pump's second: handed over
  EXPECT_EQ(calls("update").size(), 1u);
  EXPECT_TRUE(calls("clear").empty());
  clock.advanceUs(xtimeSecToUs(1));
  ASSERT_TRUE(lkvtest::waitUntil([] { return coreGone(); }));
  EXPECT_EQ(calls("clear").size(), 1u);
  EXPECT_EQ(calls("destroy").size(), 1u);
  dcrdUpdateActivity("com.example.game");
  EXPECT_EQ(calls("update").size(), 1u) << "no core: nothing handed over";
  std::vector<std::string> order;
  for (const auto& c : calls()) order.emplace_back(c.at("call").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"create", "update", "clear", "destroy"}));
}

TEST_F(Dcrd, OneCoreAndOnePumpWhateverTheOrderOfTheSwitches) {
  switchTo(true);
  switchTo(true);  // the start-up's second enabling
  ASSERT_TRUE(lkvtest::waitUntil([&] { return clock.waiterCount() == 1; }));
  // Off and on again inside the pump's second: the running core and pump go on.
  switchTo(false);
  switchTo(true);
  for (int i = 0; i < 3; ++i) passOneSecond();
  EXPECT_EQ(calls("create").size(), 1u);
  EXPECT_TRUE(calls("destroy").empty());
  // The pump wakes every few milliseconds between its waits: it is seen asleep, not at any one instant.
  EXPECT_TRUE(lkvtest::waitUntil([&] { return clock.waiterCount() == 1; })) << "one pump";
  // Switches from two threads at once, ending off: one clear and one destroy.
  std::thread a([] {
    for (int i = 0; i < 50; ++i) switchTo(i % 2 == 0);
  });
  std::thread b([] {
    for (int i = 0; i < 50; ++i) dcrdUpdateActivity("com.example.game");
  });
  a.join();
  b.join();
  switchTo(false);
  clock.advanceUs(xtimeSecToUs(1));
  ASSERT_TRUE(lkvtest::waitUntil([] { return coreGone(); }));
  EXPECT_EQ(calls("create").size(), 1u);
  EXPECT_EQ(calls("destroy").size(), 1u);
  EXPECT_EQ(calls("clear").size(), 1u);
}

}  // namespace
