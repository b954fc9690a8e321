// The apps the instance's image does not run: the cloud's groups of images read for an image name and
// ABI flags, the stored answer, the package list handed to the guest, and answers that do not read.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cld/cld.h"
#include "conf/conf.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "utl/utl.h"

namespace {

namespace json = boost::json;

struct ImagePreferenceTest : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;
  std::mutex mutex;
  std::vector<std::string> urls;
  CldResponseCallback pending;

  void SetUp() override {
    lkvtest::uiTestApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n"
                                                 "lkv.larkvale_cloud_url=\"https://cloud.example.test\"\n"
                                                 "lkv.launcher_version=\"3.2 beta\"\n",
                                                 &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      std::lock_guard<std::mutex> lock(mutex);
      urls.push_back(url);
      pending = std::move(callback);
    });
  }
  void TearDown() override { cldSetGetHandlerForTest(nullptr); }

  // Where the module keeps the answer: the process's data folder (the first one a test registered).
  static std::string storedPath() { return (utlDataDir() / "Engine" / "AppImagePreference.json").string(); }
  std::string stored() { return lkvtest::readFile(storedPath()); }
  std::string packageList() { return lkvtest::readFile(plrGetSharedFolderPath() + "/.package_image_pref.json"); }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const std::string text = packageList();
    if (text.empty()) return out;
    const json::value list = json::parse(text);
    for (const json::value& p : list.as_array()) out.emplace_back(p.as_string());
    return out;
  }
  // Loads for the image with the stored answer (none when empty); the guest calls sent meanwhile.
  std::vector<std::string> load(const std::string& image, uint32_t abi, const std::string& storedAnswer) {
    std::filesystem::remove(storedPath());
    if (!storedAnswer.empty()) lkvtest::writeFile(storedPath(), storedAnswer);
    return lkvtest::guestCallsDuring(log, [&] { plrLoadAppImagePreference(image, abi); });
  }
  // The cloud answers the pending request, on a thread of its own as the cloud thread would.
  std::vector<std::string> answer(int error, const std::string& body) {
    CldResponseCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback = std::move(pending);
      pending = nullptr;
    }
    EXPECT_TRUE(callback) << "no request waits";
    if (!callback) return {};
    return lkvtest::guestCallsDuring(log, [&] { callback(error, body); });
  }
};

const char* kTold = "1034(.package_image_pref.json)";

TEST_F(ImagePreferenceTest, GroupsOfOtherImagesListTheirApps) {
  struct Case {
    const char* name;
    std::string image;
    uint32_t abi;
    std::string groups;
    std::vector<std::string> packages;
    int badEntries;
  } cases[] = {
      {"abi 0 matches any flags", "Pie64", 3,
       R"([{"supported_android_images":[{"android_image":"Pie64","abi_value":"0"}],
            "allowed_apps":[{"app_package":"com.a.game","app_name":"A"}]}])",
       {}, 0},
      {"no abi_value is 0", "Pie64", 8,
       R"([{"supported_android_images":[{"android_image":"Pie64"}]}])", {}, 0},
      {"abi 2 on flags 2", "Pie64", 2,
       R"([{"supported_android_images":[{"android_image":"Pie64","abi_value":" +2"}],
            "allowed_apps":[{"app_package":"com.a.game","app_name":"A"}]}])",
       {}, 0},
      {"abi 2 on flags 3", "Pie64", 3,
       R"([{"supported_android_images":[{"android_image":"Pie64","abi_value":"2"}],
            "allowed_apps":[{"app_package":"com.a.game","app_name":"A"}]}])",
       {"com.a.game"}, 0},
      {"a bad abi_value is skipped, the next image still matches", "Pie64", 2,
       R"([{"supported_android_images":[{"android_image":"Pie64","abi_value":"x86"},{"android_image":"Pie64"}],
            "allowed_apps":[{"app_package":"com.a.game","app_name":"A"}]}])",
       {}, 1},
      {"two groups, one entry", "Pie64", 2,
       R"([{"supported_android_images":[{"android_image":"Rvc64"}],
            "allowed_apps":[{"app_package":"com.a.game","app_name":"First"}]},
           {"supported_android_images":[],
            "allowed_apps":[{"app_package":"com.a.game","app_name":"Second"},{"app_package":"com.b.game","app_name":"B"}]}])",
       {"com.a.game", "com.b.game"}, 0},
      {"no app_name, no package grammar", "Pie64", 2,
       R"([{"supported_android_images":[{"android_image":"Nougat32"}],
            "allowed_apps":[{"app_package":"com.c.game"},{"app_package":"../evil","app_name":"E"},
                            {"app_package":"com.d.game","app_name":"D"}]}])",
       {"com.d.game"}, 2},
      {"empty answer", "Pie64", 2, "[]", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_EQ(load(c.image, c.abi, c.groups), std::vector<std::string>{kTold});
    EXPECT_EQ(listed(), c.packages);
    EXPECT_EQ(log.count(XLOG_W, "Error in parsing supported image error: "), c.badEntries);
    for (const std::string& package : c.packages) EXPECT_NE(plrFindAppImagePreference(package), nullptr) << package;
    EXPECT_EQ(log.contains(XLOG_W, "../evil"), c.groups.find("../evil") != std::string::npos);
  }
  // The last entry read wins; a missing web address gets the product's.
  load("Pie64", 2, cases[5].groups);
  ASSERT_NE(plrFindAppImagePreference("com.a.game"), nullptr);
  EXPECT_EQ(plrFindAppImagePreference("com.a.game")->appName, "Second");
  EXPECT_EQ(plrFindAppImagePreference("com.a.game")->websiteUrl, kPlrAppImageDefaultWebsite);
  // A package not listed shows nothing.
  EXPECT_FALSE(plrCheckAppImagePreference("com.not.listed", nullptr));
}

TEST_F(ImagePreferenceTest, CloudAnswersReplaceTheListAndTheStoredFile) {
  const std::string first =
      R"([{"supported_android_images":[{"android_image":"Rvc64"}],"allowed_apps":[{"app_package":"com.a.game","app_name":"A"}]}])";
  EXPECT_EQ(load("Pie64", 2, first), std::vector<std::string>{kTold});
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(urls.size(), 1u);
    // A form POST: its items are in the body, not in the URL.
    EXPECT_EQ(urls[0], "https://cloud.example.test/game_deck/get_apps_image_preference");
  }
  const std::string list = packageList();
  const std::string storedText = stored();

  // An error, text that is no JSON, and answers of the wrong shape: nothing changes, and the answer is
  // logged where it arrived.
  for (const char* body : {"", "{not json", R"({"groups":[]})", R"([5])", R"([{"allowed_apps":[]}])",
                           R"([{"supported_android_images":[]}])"}) {
    SCOPED_TRACE(body);
    plrGetAppImagePreferenceFromCloud();
    log.clear();
    EXPECT_TRUE(answer(*body ? 0 : 7, body).empty());
    EXPECT_EQ(log.count(XLOG_W, "plrGetAppImagePreferenceFromCloud: image preference answer not used: "), *body ? 1 : 0);
    EXPECT_EQ(packageList(), list);
    EXPECT_EQ(stored(), storedText);
    EXPECT_NE(plrFindAppImagePreference("com.a.game"), nullptr);
  }

  // An answer that reads replaces both files and the list.
  plrGetAppImagePreferenceFromCloud();
  const std::string next =
      R"([{"supported_android_images":[{"android_image":"Rvc64"}],"allowed_apps":[{"app_package":"com.b.game","app_name":"B","website_url":"https://b.example.test/"}]}])";
  EXPECT_EQ(answer(0, next), std::vector<std::string>{kTold});
  EXPECT_EQ(listed(), std::vector<std::string>{"com.b.game"});
  EXPECT_EQ(plrFindAppImagePreference("com.a.game"), nullptr);
  EXPECT_EQ(json::parse(stored()), json::parse(next));
  EXPECT_NE(stored().find("\n"), std::string::npos) << "written pretty";

  // A stored file that does not read is logged; the cloud is still asked.
  urls.clear();
  EXPECT_TRUE(load("Pie64", 2, "[{").empty());
  EXPECT_TRUE(log.contains(XLOG_W, "plrLoadAppImagePreference: stored image preferences"));
  EXPECT_EQ(urls.size(), 1u);
  EXPECT_EQ(listed(), std::vector<std::string>{"com.b.game"});

  // An answer that reads but cannot be stored (a full disk) is still used, and the log says which it
  // was: used, not stored.
  const std::string storedBefore = stored();
  xfileSetSaveHook([](const std::string& path, int step) {
    return path.find("AppImagePreference.json") != std::string::npos && step == XFILE_SAVE_FLUSH ? int(XERR_NOSPC) : 0;
  });
  plrGetAppImagePreferenceFromCloud();
  log.clear();
  EXPECT_EQ(answer(0, first), std::vector<std::string>{kTold});
  xfileSetSaveHook(nullptr);
  EXPECT_EQ(listed(), std::vector<std::string>{"com.a.game"});
  EXPECT_EQ(stored(), storedBefore);
  EXPECT_EQ(log.count(XLOG_W, "image preference answer not used"), 0);
  EXPECT_EQ(log.count(XLOG_E, "image preference answer used but not stored in "), 1);
}

}  // namespace
