#include "appc/appc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kNowUs = 1700000000LL * 1000000LL;
constexpr const char* kToday = "14.11.2023";
constexpr const char* kYesterday = "13.11.2023";

// A whole PNG of `side` pixels a side (signature, header and end chunk) followed by its package's name.
std::string icon(const std::string& package, uint32_t side = 48) {
  std::string header("\0\0\0\x0dIHDR", 8);
  for (int k = 0; k < 2; ++k)
    for (int shift = 24; shift >= 0; shift -= 8) header += char((side >> shift) & 0xFF);
  header += std::string("\x08\x06\0\0\0\0\0\0\0", 9);  // depth, colour, methods, check
  return "\x89PNG\r\n\x1a\n" + header + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12) + "icon of " + package;
}

class AppcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    xtimeReloadZone();
    xtimeSetClock(&clock_);
    // The data directory is read once per process; every test starts from an empty one.
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "UserDefinedDir",
                              lkvtest::sysRoot() + "/data"));
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", "/opt/larkvale"));
    data_ = utlDataDir();
    fs::remove_all(data_ / "Engine");
    shared_ = data_ / "Engine" / "UserData" / "SharedFolder";
    cache_ = data_ / "Engine" / "Pie64" / "AppCache";
    fs::create_directories(shared_);
  }
  void TearDown() override { xtimeSetClock(nullptr); }

  std::string cacheFile() const { return (cache_ / "AppCache.json").string(); }
  void writeCache(const std::string& text) {
    fs::create_directories(cache_);
    lkvtest::writeFile(cacheFile(), text);
  }
  // Adds an app whose icon the guest left in the shared folder.
  int add(AppcInstance& c, const std::string& package, bool isUpdate = false, int32_t version = 1) {
    lkvtest::writeFile((shared_ / (package + ".png")).string(), icon(package));
    return c.addPackage(package, package + ".Main", "Label " + package, version, "v" + std::to_string(version),
                        package + ".png", false, isUpdate);
  }
  json::value fileJson() const { return json::parse(lkvtest::readFile(cacheFile())); }

  XtimeManualClock clock_{kNowUs, 0};
  fs::path data_, shared_, cache_;
};

std::string appList(const std::string& apps) { return R"({"filename": "", "apps": [)" + apps + "]}"; }
std::string rec(const std::string& package, const std::string& extra = "") {
  return R"({"package": ")" + package + R"(", "activity": "A", "appLabel": "L", "versionCode": 7,
            "versionName": "7.0")" + extra + "}";
}

}  // namespace

TEST_F(AppcTest, NoFileAtStartGivesAnEmptyCacheAndNoFileUntilTheFirstChange) {
  AppcInstance c("Pie64");
  EXPECT_TRUE(c.getApps().empty());
  EXPECT_FALSE(fs::exists(cacheFile()));
  AppcAppInfo info;
  EXPECT_EQ(c.getApp("com.none", info), -1);
  EXPECT_EQ(info.versionCode, -1);
  // A change to an app that is not cached still writes the (empty) file.
  EXPECT_EQ(c.setFullScreen("com.none", true), 0);
  EXPECT_EQ(fileJson(), json::array());
}

TEST_F(AppcTest, CacheRoundTripsThroughTheFileWithIcons) {
  {
    AppcInstance c("Pie64");
    ASSERT_EQ(add(c, "com.b.game"), 0);
    ASSERT_EQ(c.addPackage("com.a.home", "com.a.Launcher", "Home \"q\" ü", 42, "4.2", "missing.png", true, false), 0);
    ASSERT_EQ(c.setOrientation("com.b.game", "landscape"), 0);
    ASSERT_EQ(c.setFullScreen("com.b.game", true), 0);
  }
  // The icon moved from the shared folder into the cache.
  EXPECT_FALSE(fs::exists(shared_ / "com.b.game.png"));
  EXPECT_EQ(lkvtest::readFile((cache_ / "com.b.game.png").string()), icon("com.b.game"));

  // Ascending package order, ten members each.
  const json::array arr = fileJson().as_array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].at("package"), "com.a.home");
  EXPECT_EQ(arr[1].at("package"), "com.b.game");
  EXPECT_EQ(arr[1].as_object().size(), 10u);
  EXPECT_EQ(arr[1].at("iconFileName"), "com.b.game.png");

  AppcInstance again("Pie64");
  AppcAppInfo home, game;
  ASSERT_EQ(again.getApp("com.a.home", home), 0);
  ASSERT_EQ(again.getApp("com.b.game", game), 0);
  EXPECT_EQ(home.activity, "com.a.Launcher");
  EXPECT_EQ(home.appLabel, "Home \"q\" ü");
  EXPECT_EQ(home.versionCode, 42);
  EXPECT_EQ(home.versionName, "4.2");
  EXPECT_TRUE(home.isHomeApp);
  EXPECT_EQ(home.installDate, kToday);
  EXPECT_EQ(home.iconFileName, "com.a.home.png");
  EXPECT_EQ(home.iconPath, cache_ / "com.a.home.png");
  EXPECT_EQ(home.orientation, "");
  EXPECT_FALSE(home.isFullScreen);
  EXPECT_EQ(game.orientation, "landscape");
  EXPECT_TRUE(game.isFullScreen);
  EXPECT_FALSE(game.isHomeApp);
}

TEST_F(AppcTest, UpdateKeepsLocalFieldsAndANewInstallDoesNot) {
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.x.app"), 0);
  c.setOrientation("com.x.app", "portrait");
  c.setFullScreen("com.x.app", true);
  clock_.advanceUs(3 * 86400LL * 1000000LL);
  ASSERT_EQ(add(c, "com.x.app", /*isUpdate=*/true, 2), 0);
  AppcAppInfo info;
  c.getApp("com.x.app", info);
  EXPECT_EQ(info.versionCode, 2);
  EXPECT_EQ(info.installDate, kToday);
  EXPECT_EQ(info.orientation, "portrait");
  EXPECT_TRUE(info.isFullScreen);

  // An update of an app that is not cached is a new install (today is now 17.11).
  ASSERT_EQ(add(c, "com.y.app", /*isUpdate=*/true), 0);
  c.getApp("com.y.app", info);
  EXPECT_EQ(info.installDate, "17.11.2023");
  EXPECT_EQ(info.orientation, "");
  EXPECT_FALSE(info.isFullScreen);
}

TEST_F(AppcTest, UnreadableFilesAreDeletedAtStart) {
  const std::string cases[] = {
      R"({"package": "com.a.b"})",
      "",
      "[{",
      "[" + rec("com.a.b") + R"(, {"package": "com.c.d", "activity": "A", "appLabel": "L", "versionCode": 1}])",
      R"([{"package": "com.a.b", "activity": "A", "appLabel": "L", "versionCode": "7", "versionName": "x"}])",
      "[" + rec("com.a.b", R"(, "isHomeApp": "yes")") + "]",
      "[" + rec("com.a.b", R"(, "isFullScreen": 1)") + "]",
  };
  for (const std::string& text : cases) {
    writeCache(text);
    AppcInstance c("Pie64");
    EXPECT_TRUE(c.getApps().empty()) << text;
    EXPECT_FALSE(fs::exists(cacheFile())) << text;
  }
  // A number in place of a record ends the read: the records before it stay in memory.
  writeCache("[" + rec("com.a.b") + ", 5, " + rec("com.c.d") + "]");
  AppcInstance c("Pie64");
  EXPECT_EQ(c.getApps().size(), 1u);
  EXPECT_EQ(c.getApps().count("com.a.b"), 1u);
  EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(AppcTest, OptionalMembersAndRoundingWhenReading) {
  writeCache("[" + rec("com.a.b", R"(, "installDate": null)") + "," +
             R"({"package": "com.c.d", "activity": "A", "appLabel": "L", "versionCode": 41.5, "versionName": "x"},)" +
             R"({"package": "com.e.f", "activity": "A", "appLabel": "L", "versionCode": -41.5, "versionName": "x"},)" +
             rec("com.a.b", R"(, "installDate": "01.01.2001")") + "]");
  AppcInstance c("Pie64");
  const auto apps = c.getApps();
  ASSERT_EQ(apps.size(), 3u);
  const AppcAppInfo& ab = apps.at("com.a.b");
  EXPECT_EQ(ab.installDate, kYesterday);  // the first entry of a package wins
  EXPECT_EQ(ab.orientation, "");
  EXPECT_FALSE(ab.isFullScreen);
  EXPECT_FALSE(ab.isHomeApp);
  EXPECT_EQ(ab.versionCode, 7);
  EXPECT_EQ(apps.at("com.c.d").versionCode, 42);
  EXPECT_EQ(apps.at("com.e.f").versionCode, -42);
  EXPECT_TRUE(fs::exists(cacheFile()));
}

TEST_F(AppcTest, AFileThatCannotBeOpenedIsKept) {
  const std::string text = "[" + rec("com.a.b") + "]";
  writeCache(text);
  // Hold the instance's mutex object so that the cache's own shares the already open lock file.
  XmutexNamed keep;
  ASSERT_EQ(keep.init(utlGetGlobalObjectName("appc_Pie64")), 0);
  // No descriptor left: the open fails for a passing reason.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  const int next = dup(0);
  close(next);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<AppcInstance> c = std::make_unique<AppcInstance>("Pie64");
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(c->getApps().empty());
  EXPECT_EQ(lkvtest::readFile(cacheFile()), text);
  EXPECT_EQ(AppcInstance("Pie64").getApps().size(), 1u);
}

TEST_F(AppcTest, SyncReplacesTheRecordsAndKeepsLocalFields) {
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.keep.me"), 0);  // recorded today
  ASSERT_EQ(add(c, "com.gone.app"), 0);
  c.setOrientation("com.keep.me", "landscape");
  c.setFullScreen("com.keep.me", true);

  const std::string list = appList(rec("com.keep.me") + "," + rec("com.new.app") + "," +
                                   rec("com.new.app", R"(, "installDate": "02.02.2002")") + "," +
                                   rec("com.set.all", R"(, "installDate": "03.03.2003", "orientation": "p",
                                                          "isFullScreen": true, "isHomeApp": true)"));
  ASSERT_EQ(c.syncInstalledApps(list), 0);
  const auto apps = c.getApps();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps.count("com.gone.app"), 0u);
  EXPECT_TRUE(fs::exists(cache_ / "com.gone.app.png"));  // dropped apps keep their icon file
  EXPECT_EQ(apps.at("com.keep.me").installDate, kToday);
  EXPECT_EQ(apps.at("com.keep.me").orientation, "landscape");
  EXPECT_TRUE(apps.at("com.keep.me").isFullScreen);
  EXPECT_EQ(apps.at("com.keep.me").versionCode, 7);  // the guest's values replace the cached ones
  EXPECT_EQ(apps.at("com.new.app").installDate, kYesterday);
  EXPECT_EQ(apps.at("com.set.all").installDate, "03.03.2003");
  EXPECT_EQ(apps.at("com.set.all").orientation, "p");
  EXPECT_TRUE(apps.at("com.set.all").isFullScreen);
  EXPECT_TRUE(apps.at("com.set.all").isHomeApp);
  EXPECT_EQ(AppcInstance("Pie64").getApps().size(), 3u);
}

TEST_F(AppcTest, SyncReadsTheSharedFolderFileAndDeletesIt) {
  AppcInstance c("Pie64");
  lkvtest::writeFile((shared_ / "installed.apps.json").string(), R"({"apps": [)" + rec("com.from.file") + "]}");
  ASSERT_EQ(c.syncInstalledApps(R"({"filename": "installed.apps.json", "apps": 5})"), 0);
  EXPECT_EQ(c.getApps().count("com.from.file"), 1u);
  EXPECT_FALSE(fs::exists(shared_ / "installed.apps.json"));
  // The file is gone now: the next sync naming it fails and changes nothing.
  EXPECT_EQ(c.syncInstalledApps(R"({"filename": "installed.apps.json"})"), -1);
  EXPECT_EQ(c.getApps().count("com.from.file"), 1u);
}

TEST_F(AppcTest, AFailedSyncKeepsTheRecordsAndTheFile) {
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.a.b"), 0);
  const std::string before = lkvtest::readFile(cacheFile());
  const std::string bad[] = {
      R"({"apps": [{"package": "com.x.y"}]})",  // no "filename"
      R"({"filename": 3, "apps": []})",
      R"({"filename": ""})",
      R"({"filename": "", "apps": {}})",
      "not json",
      appList(rec("com.c.d") + R"(, {"package": "com.e.f", "activity": "A", "appLabel": "L",
                                     "versionCode": "1", "versionName": "x"})"),
      appList(rec("com.c.d") + ", 5"),
  };
  for (const std::string& text : bad) {
    EXPECT_EQ(c.syncInstalledApps(text), -1) << text;
    const auto apps = c.getApps();
    EXPECT_EQ(apps.size(), 1u) << text;
    EXPECT_EQ(apps.count("com.a.b"), 1u) << text;
    EXPECT_EQ(lkvtest::readFile(cacheFile()), before) << text;
  }
}

TEST_F(AppcTest, GuestNamesThatLeaveTheirFolderAreRefused) {
  // A file that traversal would reach from the shared folder.
  const fs::path victim = data_ / "Engine" / "larkvale.conf";
  lkvtest::writeFile(victim.string(), R"({"filename": "", "apps": []})");
  const fs::path outside = data_ / "outside.json";
  lkvtest::writeFile(outside.string(), R"({"filename": "", "apps": []})");
  fs::create_symlink(outside, shared_ / "com.evil.json");

  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.a.b"), 0);
  for (const std::string& name : std::vector<std::string>{"../../larkvale.conf", victim.string(), "UserData/../../larkvale.conf",
                                 "sub/x.json", "..", ".", "a\\b.json", "com.evil.json", "x.json\nz"}) {
    json::object msg;
    msg["filename"] = name;
    EXPECT_EQ(c.syncInstalledApps(json::serialize(msg)), -1) << name;
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(c.getApps().size(), 1u);

  // Icons: a refused source is a warning only; the app is still recorded and nothing is moved.
  ASSERT_EQ(c.addPackage("com.c.d", "A", "L", 1, "1", "../../larkvale.conf", false, false), 0);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(cache_ / "com.c.d.png"));
  ASSERT_EQ(c.addPackage("com.e.f", "A", "L", 1, "1", victim.string(), false, false), 0);
  EXPECT_TRUE(fs::exists(victim));

  // Package names become icon file names: anything but a package is refused.
  for (const std::string package : {"../../larkvale", "/etc/passwd", "com.a/../../x", "com", "com..a", ".com.a",
                                    "com.a b", ""}) {
    EXPECT_EQ(c.addPackage(package, "A", "L", 1, "1", "x.png", false, false), -1) << package;
    EXPECT_EQ(c.getApps().count(package), 0u) << package;
  }
  EXPECT_TRUE(fs::exists(victim));

  // Records of a list are refused the same way; the good ones still count.
  ASSERT_EQ(c.syncInstalledApps(appList(rec("../../larkvale") + "," + rec("com.ok.app"))), 0);
  EXPECT_EQ(c.getApps().size(), 1u);
  EXPECT_EQ(c.getApps().count("com.ok.app"), 1u);
}

// The guest's icon and apps list are taken through one descriptor: a link, a pipe (that nobody
// writes), a second name of a file of the user's, a file past its bound or an icon whose canvas is
// past its bound is never read or moved, and nothing waits. A whole icon replaces the app's previous one.
TEST_F(AppcTest, GuestFilesAreTakenOnlyAsTheGuestsOwnRegularFiles) {
  const fs::path outside = data_ / "private.png";
  lkvtest::writeFile(outside.string(), icon("private"));
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.a.b"), 0);
  fs::create_symlink(outside, shared_ / "link.png");
  fs::create_hard_link(outside, shared_ / "hard.png");
  ASSERT_EQ(::mkfifo((shared_ / "pipe.png").c_str(), 0600), 0);
  lkvtest::writeFile((shared_ / "cut.png").string(), icon("cut").substr(0, 40));
  lkvtest::writeFile((shared_ / "vast.png").string(), icon("vast", kAppcMaxIconSide + 1));
  for (const char* name : {"link.png", "hard.png", "pipe.png", "cut.png", "vast.png"}) {
    ASSERT_EQ(c.addPackage("com.a.b", "A", "L", 2, "2", name, false, true), 0) << name;
    EXPECT_EQ(lkvtest::readFile((cache_ / "com.a.b.png").string()), icon("com.a.b")) << name;
  }
  EXPECT_EQ(lkvtest::readFile(outside.string()), icon("private"));
  ASSERT_EQ(add(c, "com.a.b", true, 3), 0);  // a whole icon again: replaces the previous one
  EXPECT_FALSE(fs::exists(shared_ / "com.a.b.png"));

  fs::create_hard_link(outside, shared_ / "hard.json");
  ASSERT_EQ(::mkfifo((shared_ / "pipe.json").c_str(), 0600), 0);
  lkvtest::writeFile((shared_ / "big.json").string(), "");
  fs::resize_file(shared_ / "big.json", kAppcMaxListBytes + 1);
  for (const char* name : {"hard.json", "pipe.json", "big.json"}) {
    json::object msg;
    msg["filename"] = name;
    EXPECT_EQ(c.syncInstalledApps(json::serialize(msg)), -1) << name;
    EXPECT_FALSE(fs::exists(shared_ / name)) << name;  // the name the guest gave is gone
  }
  EXPECT_EQ(lkvtest::readFile(outside.string()), icon("private"));
  EXPECT_EQ(c.getApps().size(), 1u);
}

TEST_F(AppcTest, RemovePackageDeletesIconsAndNeverThrows) {
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.a.b"), 0);
  ASSERT_EQ(add(c, "com.c.d"), 0);
  lkvtest::writeFile((cache_ / "com.a.b.ico").string(), "ico");

  ASSERT_EQ(c.removePackage("com.a.b"), 0);
  EXPECT_FALSE(fs::exists(cache_ / "com.a.b.png"));
  EXPECT_FALSE(fs::exists(cache_ / "com.a.b.ico"));
  EXPECT_EQ(c.getApps().count("com.a.b"), 0u);
  EXPECT_EQ(fileJson().as_array().size(), 1u);

  // Not cached: 0 and the file is not written.
  const auto stamp = fs::last_write_time(cacheFile());
  fs::last_write_time(cacheFile(), stamp - std::chrono::hours(1));
  EXPECT_EQ(c.removePackage("com.not.cached"), 0);
  EXPECT_EQ(fs::last_write_time(cacheFile()), stamp - std::chrono::hours(1));

  // An ".ico" that cannot be deleted: -1, the record and the file stay.
  fs::create_directories(cache_ / "com.c.d.ico" / "inside");
  const std::string before = lkvtest::readFile(cacheFile());
  int rc = 0;
  EXPECT_NO_THROW(rc = c.removePackage("com.c.d"));
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(c.getApps().count("com.c.d"), 1u);
  EXPECT_EQ(lkvtest::readFile(cacheFile()), before);
}

TEST_F(AppcTest, PerAppFlags) {
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.a.b"), 0);
  ASSERT_EQ(add(c, "com.c.d"), 0);
  ASSERT_EQ(c.setFullScreenForApps({{"com.a.b", true}, {"com.c.d", false}, {"com.not.cached", true}}), 0);
  ASSERT_EQ(c.setOrientation("com.c.d", "reverseLandscape"), 0);
  ASSERT_EQ(c.setOrientation("com.not.cached", "x"), 0);
  AppcInstance again("Pie64");
  const auto apps = again.getApps();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_TRUE(apps.at("com.a.b").isFullScreen);
  EXPECT_FALSE(apps.at("com.c.d").isFullScreen);
  EXPECT_EQ(apps.at("com.c.d").orientation, "reverseLandscape");
  EXPECT_EQ(apps.at("com.a.b").orientation, "");
}

TEST_F(AppcTest, SavesFromManyThreadsNeitherDeadlockNorTear) {
  AppcInstance c("Pie64");
  ASSERT_EQ(add(c, "com.a.b"), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 100; ++i) {
        // Plain saves take the locks themselves; the setters hold the machine-wide one around them.
        if (t % 2) {
          EXPECT_EQ(c.saveToFile(), 0);
        }
        else EXPECT_EQ(c.setOrientation("com.a.b", std::to_string(i)), 0);
        c.getApps();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fileJson().as_array().size(), 1u);
  // No temporary files left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(cache_)) files += e.path().extension() == ".tmp";
  EXPECT_EQ(files, 0u);
}

TEST_F(AppcTest, CopyInstanceCopiesTheCacheAndChecksTheCopy) {
  EXPECT_EQ(appcCopyInstance("Pie64", "Pie64_1"), -1);  // no base cache yet
  {
    AppcInstance c("Pie64");
    ASSERT_EQ(add(c, "com.a.b"), 0);
  }
  fs::create_directories(data_ / "Engine" / "Pie64_1");
  ASSERT_EQ(appcCopyInstance("Pie64", "Pie64_1"), 0);
  AppcInstance copy("Pie64_1");
  EXPECT_EQ(copy.getApps().count("com.a.b"), 1u);
  EXPECT_EQ(copy.getApps().at("com.a.b").iconPath, data_ / "Engine" / "Pie64_1" / "AppCache" / "com.a.b.png");
  EXPECT_TRUE(fs::exists(data_ / "Engine" / "Pie64_1" / "AppCache" / "com.a.b.png"));

  // A second copy collides with the files now there, and says so.
  EXPECT_EQ(appcCopyInstance("Pie64", "Pie64_1"), -1);
  // The new instance's folder must exist; names are instance names.
  EXPECT_EQ(appcCopyInstance("Pie64", "NoParent"), -1);
  EXPECT_EQ(appcCopyInstance("Pie64", "../x"), -1);
  EXPECT_EQ(appcCopyInstance("../Pie64", "Pie64_2"), -1);
}

TEST_F(AppcTest, ProcessWideInstance) {
  EXPECT_EQ(appcGetInstance(), nullptr);
  appcInit("Pie64");
  AppcInstance* first = appcGetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->instanceName(), "Pie64");
  ASSERT_EQ(add(*first, "com.a.b"), 0);
  appcInit("Other");
  EXPECT_EQ(appcGetInstance()->instanceName(), "Other");
  EXPECT_TRUE(appcGetInstance()->getApps().empty());
}
