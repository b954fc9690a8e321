// The scheme activation runtime: which scheme file wins, what is installed in the input mapping
// runtime and image detection, saving, selection, the gamepad choice and the package-switch flag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QString>
#include <QVariant>
#include <QStringList>
#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "imap/imap.h"
#include "imgd/imgd.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "kmm_test_env.h"
#include "log_capture.h"
#include "save_fault.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;
using namespace kmmtest;

const char kTapA[] = R"([{"Type": "Tap", "X": 20, "Y": 30, "Key": "A"}])";

// The scheme objects installed in the runtime, without the built-in controls.
size_t installedCount() {
  ImapLockGuard lock(imapCtx()->imapLock);
  return imapCtx()->runtimes.size() - imapCtx()->builtInControls.size();
}

class KmmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startWithoutFiles();
    imapCtx()->imageDetectionDisabled = 0;
    // No cloud: requests are sent nowhere and never answered.
    kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
    // Every test starts from a package in front that has no files.
    kmmOnActivityDisplayed("com.example.start");
  }
  void TearDown() override { imapCtx()->imageDetectionDisabled = 0; }
  // A fresh package name per call, so that earlier tests' state never matches.
  static std::string package(const std::string& hint) {
    static int n = 0;
    return "com.example." + hint + std::to_string(++n);
  }
};

TEST_F(KmmTest, TheUserCopyWinsAndTheBaseFileStandsInForAnUnreadableOne) {
  struct Case {
    const char* name;
    bool base;
    const char* user;  // null: none
    double x;          // the installed tap's X, -1 for nothing installed
    bool userError;    // the user copy reported unreadable
    bool anyError;     // any E line (a missing file is none)
  };
  const std::string bigFile = "{" + std::string(8u << 20, ' ') + "}";
  const Case cases[] = {
      {"user copy and base file", true, "user", 70, false, false},
      {"base file only", true, nullptr, 20, false, false},
      {"broken user copy", true, "{\"MetaData\":", 20, true, true},
      {"user copy over 8 MiB", true, "big", 20, true, true},
      // Its open would wait for a writer for good, with the kmm lock held.
      {"user copy a named pipe", true, "fifo", 20, true, true},
      {"neither file", false, nullptr, -1, false, false},
      {"unreadable base file", false, "{", -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = package("load");
    if (c.base) lkvtest::writeSchemeFile(dataDir(), p, kTapA);
    if (c.user) {
      const std::string user = c.user;
      if (user == "user") {
        lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 70, "Y": 80, "Key": "A"}])", true);
      } else if (user == "fifo") {
        fs::create_directories(fs::path(userFile(p)).parent_path());
        ASSERT_EQ(::mkfifo(userFile(p).c_str(), 0600), 0);
      } else {
        lkvtest::writeFile(userFile(p), user == "big" ? bigFile : user);
      }
    }
    lkvtest::LogCapture log;
    EXPECT_EQ(kmmOnActivityDisplayed(p), 0);
    EXPECT_EQ(installedTapX(), c.x);
    EXPECT_EQ(log.contains(XLOG_E, "kmmCfgLoadForPackage: failed to parse cfg file: filename " + userFile(p)),
              c.userError);
    EXPECT_EQ(log.count(XLOG_E, "") > 0, c.anyError);
    // The lock was let go, also when neither file could be read.
    std::thread([] {
      std::unique_lock<std::recursive_mutex> lock(kmmCtx().lock, std::try_to_lock);
      EXPECT_TRUE(lock.owns_lock());
    }).join();
    // A broken user copy stays until the next save.
    if (c.user && std::string(c.user) != "user") {
      EXPECT_TRUE(fs::exists(userFile(p)));
    }
  }
}

TEST_F(KmmTest, AnotherActivityOfThePackageInFrontLoadsNothing) {
  const std::string p = package("same");
  lkvtest::writeSchemeFile(dataDir(), p, kTapA);
  kmmOnActivityDisplayed(p);
  fs::remove(baseFile(p));
  lkvtest::LogCapture log;
  EXPECT_EQ(kmmOnActivityDisplayed(p), 0);
  EXPECT_FALSE(log.contains(XLOG_E, "failed to parse"));
  EXPECT_EQ(installedTapX(), 20);
}

TEST_F(KmmTest, PackageNamesOutsideTheGrammarTouchNoFile) {
  // A file that "../x" would reach from the user folder.
  lkvtest::writeFile(folder() + "/x.cfg", lkvtest::schemeFileText(kTapA));
  for (const std::string bad : {"../x", "com.example/../../x", "x", ".."}) {
    SCOPED_TRACE(bad);
    lkvtest::LogCapture log;
    kmmOnActivityDisplayed(bad);
    EXPECT_TRUE(log.contains(XLOG_W, "kmmCfgLoadForPackage: package \"" + bad + "\" refused"));
    EXPECT_FALSE(log.contains(XLOG_E, "failed to parse"));
    EXPECT_EQ(installedCount(), 0u);
    KmmCfg cfg = kmmGetSavedCfg();
    EXPECT_EQ(cfg.activeSchemeIndex, -1);
    EXPECT_EQ(kmmCfgSaveForPackage(cfg, bad), -1);
    EXPECT_EQ(kmmGetSelectedSchemeName(bad), "");
  }
  EXPECT_FALSE(fs::exists(folder() + "/UserFiles"));
  kmmOnActivityDisplayed("com.example.start");
}

TEST_F(KmmTest, SavingMakesTheUserCopyWhichWinsFromThenOn) {
  const std::string p = package("save");
  lkvtest::writeSchemeFile(dataDir(), p, kTapA);
  ASSERT_FALSE(fs::exists(folder() + "/UserFiles"));
  kmmInit(nullptr, nullptr);
  kmmOnActivityDisplayed(p);
  KmmCfg cfg = kmmGetSavedCfg();
  static_cast<KmmControlTap*>(kmmCfgActiveScheme(cfg).GameControls[0].get())->control.X = 33;
  EXPECT_EQ(kmmSetActiveCfg(cfg, true), 0);
  EXPECT_EQ(installedTapX(), 33);
  // The base file is left as the provider shipped it; the user copy carries the parser version.
  EXPECT_EQ(lkvtest::readFile(baseFile(p)), lkvtest::schemeFileText(kTapA));
  const boost::json::value saved = xjsonReadFromFile(userFile(p));
  EXPECT_EQ(saved.at("MetaData").at("ParserVersion"), "17");
  kmmOnActivityDisplayed("com.example.start");
  kmmOnActivityDisplayed(p);
  EXPECT_EQ(installedTapX(), 33);
  EXPECT_EQ(kmmGetSelectedSchemeName(p), "Default");
}

TEST_F(KmmTest, DataOfAPackageLeftIsWrittenButNotInstalled) {
  const std::string left = package("left");
  const std::string front = package("front");
  lkvtest::writeSchemeFile(dataDir(), left, kTapA);
  lkvtest::writeSchemeFile(dataDir(), front, R"([{"Type": "Tap", "X": 5, "Y": 5, "Key": "A"}])");
  kmmOnActivityDisplayed(left);
  KmmCfg cfg = kmmGetSavedCfg();
  kmmOnActivityDisplayed(front);
  lkvtest::LogCapture log;
  EXPECT_EQ(kmmSetActiveCfg(cfg, true), -1);
  EXPECT_TRUE(log.contains(XLOG_W, "kmmSetActiveCfg: package in front is " + front + ", data of " + left));
  EXPECT_TRUE(fs::exists(userFile(left)));
  EXPECT_EQ(installedTapX(), 5);
  EXPECT_EQ(kmmGetSavedCfg().package, front);
}

TEST_F(KmmTest, SelectingByNameLetsTheLastUserSchemeWinOverABuiltInOne) {
  struct Case {
    const char* name;
    std::initializer_list<SchemeRow> rows;
    const char* select;
    std::vector<bool> selected;
    int32_t active;
  };
  const Case cases[] = {
      {"built-in first", {{"A", true, true, 1}, {"B", false, false, 2}, {"A", false, false, 3}}, "A",
       {false, false, true}, 2},
      {"user first", {{"A", false, false, 1}, {"A", true, true, 2}, {"B", false, true, 3}}, "A",
       {true, true, false}, 0},
      {"unknown name", {{"A", false, true, 1}, {"B", false, false, 2}}, "C", {false, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KmmCfg cfg = kmmCfgFromJson("com.example.sel", boost::json::parse(schemesText(c.rows)));
    kmmSelectSchemeByName(cfg, QString::fromLatin1(c.select));
    std::vector<bool> selected;
    for (const KmmScheme& s : cfg.ControlSchemes) selected.push_back(s.Selected);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(cfg.activeSchemeIndex, c.active);
  }
}

TEST_F(KmmTest, BuiltInSchemesSwitchOnlyFromABuiltInOne) {
  const std::string p = package("orient");
  lkvtest::writeFile(baseFile(p), schemesText({{"Landscape", true, true, 10}, {"Portrait", true, false, 20},
                                               {"Mine", false, false, 30}}));
  kmmOnActivityDisplayed(p);
  kmmSelectBuiltInScheme("Nowhere");
  EXPECT_FALSE(fs::exists(userFile(p)));
  kmmSelectBuiltInScheme("Portrait");
  EXPECT_EQ(installedTapX(), 20);
  EXPECT_EQ(kmmGetSelectedSchemeName(p), "Portrait");
  kmmSetSelectedScheme("Mine");
  EXPECT_EQ(installedTapX(), 30);
  kmmSelectBuiltInScheme("Landscape");
  EXPECT_EQ(installedTapX(), 30);
  EXPECT_EQ(kmmGetSelectedSchemeName(p), "Mine");
}

TEST_F(KmmTest, UniqueSchemeNamesCountOnFromTheHighest) {
  const struct {
    QStringList names;
    const char* result;
  } cases[] = {
      {{"Default"}, "Default (1)"},
      {{"Default (2)", "default (7)"}, "Default (8)"},
      {{"Defaults"}, "Default (1)"},
      {{}, "Default"},
      {{"Default (x)"}, "Default (1)"},
      {{"Other (4)"}, "Default"},
  };
  for (const auto& c : cases) EXPECT_EQ(kmmMakeUniqueSchemeName(c.names, "Default"), c.result) << c.names.join(",").toStdString();
}

TEST_F(KmmTest, GamepadChoiceFollowsConnectionsAndTheSchemesBindings) {
  const std::string a = package("pada");
  const std::string b = package("padb");
  lkvtest::writeSchemeFile(dataDir(), a, R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "Key_alt1": "GamepadA"}])");
  lkvtest::writeSchemeFile(dataDir(), b, kTapA);
  KmmContext& k = kmmCtx();
  kmmSetGamepadConnected(false);
  kmmOnActivityDisplayed(b);
  kmmOnActivityDisplayed(a);
  EXPECT_EQ(k.gamepadControls.at(a), 0);
  kmmSetGamepadConnected(true);
  EXPECT_TRUE(kmmIsGamepadConnected());
  EXPECT_EQ(k.gamepadControls.at(a), 3);
  EXPECT_EQ(k.gamepadControls.at(b), 1);
  kmmOnActivityDisplayed(b);
  // B's scheme has no gamepad bindings.
  EXPECT_EQ(k.gamepadControls.at(b), 0);
  kmmOnActivityDisplayed(a);
  EXPECT_EQ(k.gamepadControls.at(a), 1);
  kmmSetGamepadConnected(false);
  EXPECT_EQ(k.gamepadControls.at(a), 0);
  EXPECT_FALSE(kmmIsGamepadConnected());
}

TEST_F(KmmTest, RecentlyDisplayedLastsTenSecondsFromTheLatestSwitch) {
  kmmOnActivityDisplayed(package("recent"));
  EXPECT_TRUE(kmmIsRecentlyDisplayed());
  manualClock().advanceUs(xtimeSecToUs(5));
  kmmOnActivityDisplayed(package("recent"));
  manualClock().advanceUs(xtimeSecToUs(5));
  flushTimers();
  // The first switch's timer has run; the second switch keeps its own 10 s.
  EXPECT_TRUE(kmmIsRecentlyDisplayed());
  manualClock().advanceUs(xtimeSecToUs(5) - 1000);
  flushTimers();
  EXPECT_TRUE(kmmIsRecentlyDisplayed());
  manualClock().advanceUs(1000);
  flushTimers();
  EXPECT_FALSE(kmmIsRecentlyDisplayed());
}

TEST_F(KmmTest, TheCloudIsAskedForCachedAppsWithTheFilesUpdateTime) {
  const struct {
    const char* name;
    const char* time;
    int64_t seconds;
  } cases[] = {
      {"empty", "", 1262284200},
      {"valid", "2024-01-02 03:04:05", 1704164645},
      {"unparsable", "2024-13-45 xx", 1262284200},
  };
  boost::json::array apps;
  std::vector<std::string> packages;
  for (size_t i = 0; i < std::size(cases); ++i) {
    packages.push_back(package("cloud"));
    apps.push_back({{"package", packages.back()}, {"activity", "A"}, {"appLabel", "L"}, {"versionCode", 1},
                    {"versionName", "1"}});
  }
  ASSERT_EQ(appcGetInstance()->readFromJsonObj(apps, false), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    lkvtest::writeFile(baseFile(packages[i]), schemesText({{"D", false, true, 1}}, cases[i].time));
    lkvtest::LogCapture log;
    kmmOnActivityDisplayed(packages[i]);
    EXPECT_TRUE(log.contains(XLOG_I, "kmmFetchCfgForPackage: package=" + packages[i] +
                                         " silent=false lastUpdate=" + std::to_string(cases[i].seconds)))
        << log.text(XLOG_TAG_KMM);
  }
  // Not in the apps cache: no request.
  const std::string outside = package("cloud");
  lkvtest::writeSchemeFile(dataDir(), outside, kTapA);
  lkvtest::LogCapture log;
  kmmOnActivityDisplayed(outside);
  EXPECT_FALSE(log.contains(XLOG_I, "kmmFetchCfgForPackage"));
}

// A control bound to a key name outside the vocabulary (in its main key or its alternative) is named in
// a W line and left out; the scheme's other controls are installed.
TEST_F(KmmTest, AControlWithAnUnknownKeyNameIsNamedAndNotInstalled) {
  const std::string p = package("unknownkey");
  lkvtest::writeSchemeFile(dataDir(), p, R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"},
                                              {"Type": "Tap", "X": 2, "Y": 2, "Key": "Foo"},
                                              {"Type": "Tap", "X": 3, "Y": 3, "Key": "B", "Key_alt1": "Ctrl + Foo"}])");
  lkvtest::LogCapture log;
  kmmOnActivityDisplayed(p);
  const std::string scheme = "kmmApplyActiveScheme: package " + p + " scheme \"Default\": ";
  EXPECT_TRUE(log.contains(XLOG_W, scheme + "control 1 (Tap) has an unknown key name in Key, not installed"))
      << log.text(XLOG_TAG_KMM);
  EXPECT_TRUE(log.contains(XLOG_W, scheme + "control 2 (Tap) has an unknown key name in Key_alt1, not installed"));
  EXPECT_TRUE(log.contains(XLOG_I, scheme + "1 controls installed"));
}

TEST_F(KmmTest, ImagesAreTrackedWithPositionsOnlyWhereAnExpressionNamesThem) {
  const std::string p = package("img");
  const std::string images = R"([{"ImageId": "fire", "ImageType": "t", "TextureCRC": "0x1234", "TextureIndex": 1,
                                  "TextureCoord": [0.5, 0.5]},
                                 {"ImageId": "flag", "ImageType": "t", "TextureCRC": "0x5678", "TextureIndex": 1,
                                  "TextureCoord": [0.5, 0.5]}])";
  lkvtest::writeSchemeFile(dataDir(), p,
                           R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "XExpr": "fire+2", "EnableCondition": "flag"}])",
                           false, images);
  lkvtest::LogCapture log;
  kmmOnActivityDisplayed(p);
  KmmContext& k = kmmCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    ASSERT_EQ(k.installedImages.size(), 2u);
    EXPECT_TRUE(k.installedImages[0].wantPosition);
    EXPECT_FALSE(k.installedImages[1].wantPosition);
    ImapLockGuard imapLock(imapCtx()->imapLock);
    // The runtime tracks the installation's own records, not the scheme data's.
    EXPECT_EQ(imapCtx()->trackedImages.at("fire"), &k.installedImages[0]);
    EXPECT_EQ(imapCtx()->trackedImages.at("flag"), &k.installedImages[1]);
  }
  EXPECT_TRUE(log.contains(XLOG_I, "kmmApplyActiveScheme: package " + p + " scheme \"Default\": 1 controls installed, 2 images"));

  // Detection off: the controls, no images.
  imapCtx()->imageDetectionDisabled = 1;
  const std::string off = package("img");
  lkvtest::writeSchemeFile(dataDir(), off, kTapA, false, images);
  kmmOnActivityDisplayed(off);
  EXPECT_EQ(installedCount(), 1u);
  ImapLockGuard imapLock(imapCtx()->imapLock);
  EXPECT_TRUE(imapCtx()->trackedImages.empty());
}

TEST_F(KmmTest, AnUpgradedEffectReinstallsThePackageInFrontWithoutReadingItsFile) {
  const std::string p = package("upg");
  lkvtest::writeSchemeFile(dataDir(), p, kTapA);
  kmmOnActivityDisplayed(p);
  fs::remove(baseFile(p));
  lkvtest::LogCapture log;
  EXPECT_EQ(kmmOnUpgradeEffect(p), 0);
  EXPECT_TRUE(log.contains(XLOG_I, "kmmApplyActiveScheme: package " + p));
  EXPECT_FALSE(log.contains(XLOG_E, "failed to parse"));
  EXPECT_EQ(installedTapX(), 20);
  const std::string other = package("upg");
  lkvtest::writeSchemeFile(dataDir(), other, R"([{"Type": "Tap", "X": 9, "Y": 1, "Key": "A"}])");
  EXPECT_EQ(kmmOnUpgradeEffect(other), 0);
  EXPECT_EQ(installedTapX(), 9);
}

TEST_F(KmmTest, KeyMappingToggles) {
  const bool before = kmmIsKeyMappingEnabled();
  EXPECT_EQ(kmmToggleKeyMapping(), !before);
  EXPECT_EQ(imapCtx()->keyMappingEnabled.load(), !before);
  EXPECT_EQ(kmmToggleKeyMapping(), before);
}

// The renderer's thread writes found positions into the installed image records and the runtime's
// definitions while one thread switches packages and another selects and saves schemes: the installed
// data must stay alive and unshared for as long as detection and the runtime use it.
TEST_F(KmmTest, DetectionRunsWhilePackagesSwitchAndSchemesAreSaved) {
  ASSERT_NE(rendererReplay(), nullptr);
  const std::string images = fireImagesText();
  const std::string controls = R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "XExpr": "fire+1", "EnableCondition": "fire"}])";
  const std::string p1 = package("race"), p2 = package("race");
  for (const std::string& p : {p1, p2}) {
    lkvtest::writeSchemeFile(dataDir(), p, controls, false, images);
    lkvtest::writeSchemeFile(dataDir(), p, controls, true, images);
  }
  DetectingRenderer renderer({p1, p2}, 901);
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    while (!stop) {
      kmmSetSelectedScheme("Default");
      KmmCfg saved = kmmGetSavedCfg();
      kmmSetActiveCfg(saved, true);
    }
  });
  for (int n = 0; n < 200; ++n) kmmOnActivityDisplayed(n % 2 ? p1 : p2);
  while (renderer.frames() < 20) std::this_thread::yield();
  stop = true;
  editor.join();
  renderer.stop();
  // The package in front is p1 (the last switch), installed with its image.
  EXPECT_EQ(installedCount(), 1u);
  KmmContext& k = kmmCtx();
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  EXPECT_EQ(k.package, p1);
  ASSERT_EQ(k.installedImages.size(), 1u);
  EXPECT_TRUE(k.installedImages[0].wantPosition);
}

}  // namespace

namespace {

// The schemes of a user copy as "name:x" of their first tap, a "*" after the selected one.
std::string schemesInFile(const std::string& path) {
  const boost::json::value file = xjsonReadFromFile(path);
  std::string out;
  for (const boost::json::value& s : file.at("ControlSchemes").as_array()) {
    if (!out.empty()) out += ",";
    out += std::string(s.at("Name").as_string()) + ":" +
           std::to_string(static_cast<int>(s.at("GameControls").as_array()[0].at("X").to_number<double>()));
    if (s.at("Selected").as_bool()) out += "*";
  }
  return out;
}

KmmScheme* schemeNamed(KmmCfg& cfg, const char* name) {
  for (KmmScheme& s : cfg.ControlSchemes)
    if (s.Name == name) return &s;
  return nullptr;
}

void setTapX(KmmCfg& cfg, const char* scheme, int x) {
  static_cast<KmmControlTap*>(schemeNamed(cfg, scheme)->GameControls[0].get())->control.X = x;
}

}  // namespace

// Two instances edit one package's schemes: each save reads the file again under the machine-wide lock
// and merges by scheme, so what the other instance saved meanwhile is kept, and this instance installs
// what the file now holds.
TEST_F(KmmTest, ASaveMergesWhatAnotherInstanceSavedMeanwhileByScheme) {
  struct Case {
    const char* what;
    std::string theirs;                        // the user copy as the other instance saved it
    std::function<void(KmmCfg&)> ours;         // this instance's change to the copy it read
    const char* expected;
  };
  const std::string start = schemesText({{"A", false, true, 1}, {"B", false, false, 2}});
  const Case cases[] = {
      {"their change and addition kept beside ours",
       schemesText({{"A", false, true, 1}, {"B", false, false, 22}, {"C", false, false, 3}}),
       [](KmmCfg& cfg) { setTapX(cfg, "A", 11); }, "A:11*,B:22,C:3"},
      // Neither change is lost: theirs is kept as a copy under a free name.
      {"both changed one scheme: ours, and theirs as a copy",
       schemesText({{"A", false, true, 99}, {"B", false, false, 2}, {"a (1)", false, false, 5}}),
       [](KmmCfg& cfg) { setTapX(cfg, "A", 11); }, "A:11*,B:2,a (1):5,A (2):99"},
      {"both made a scheme of one name", schemesText({{"A", false, true, 1}, {"B", false, false, 2}, {"D", false, false, 5}}),
       [](KmmCfg& cfg) {
         KmmScheme made = *schemeNamed(cfg, "A");
         made.Name = "D";
         made.Selected = false;
         cfg.ControlSchemes.push_back(std::move(made));
         setTapX(cfg, "D", 4);
       },
       "A:1*,B:2,D:4,D (1):5"},
      {"they made a scheme under our scheme's name in other letter case",
       schemesText({{"A", false, true, 1}, {"B", false, false, 2}, {"b", false, false, 5}}),
       [](KmmCfg& cfg) { setTapX(cfg, "A", 11); }, "A:11*,B:2,b (1):5"},
      {"both made the same change: one scheme", schemesText({{"A", false, true, 11}, {"B", false, false, 2}}),
       [](KmmCfg& cfg) { setTapX(cfg, "A", 11); }, "A:11*,B:2"},
      {"their removal holds for a scheme we left alone", schemesText({{"A", false, true, 1}}),
       [](KmmCfg& cfg) { setTapX(cfg, "A", 11); }, "A:11*"},
      {"our removal holds unless they changed the scheme meanwhile",
       schemesText({{"A", false, true, 1}, {"B", false, false, 22}}),
       [](KmmCfg& cfg) { cfg.ControlSchemes.remove_if([](const KmmScheme& s) { return s.Name == "B"; }); },
       "A:1*,B:22"},
      {"our selection, their schemes", schemesText({{"A", false, false, 1}, {"B", false, true, 2}, {"C", false, false, 3}}),
       [](KmmCfg& cfg) { kmmSelectSchemeByName(cfg, "B"); }, "A:1,B:2*,C:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = package("merge");
    lkvtest::writeFile(userFile(p), start);
    kmmOnActivityDisplayed(p);
    KmmCfg cfg = kmmGetSavedCfg();
    lkvtest::writeFile(userFile(p), c.theirs);
    c.ours(cfg);
    ASSERT_EQ(kmmSetActiveCfg(cfg, true), 0);
    EXPECT_EQ(schemesInFile(userFile(p)), c.expected);
    // Installed is what the file holds, their schemes among them.
    KmmCfg now = kmmGetSavedCfg();
    std::string shown;
    for (const KmmScheme& s : now.ControlSchemes) shown += (shown.empty() ? "" : ",") + s.Name.toStdString();
    std::string inFile;
    const boost::json::value file = xjsonReadFromFile(userFile(p));
    for (const boost::json::value& s : file.at("ControlSchemes").as_array())
      inFile += (inFile.empty() ? "" : ",") + std::string(s.at("Name").as_string());
    EXPECT_EQ(shown, inFile);
  }
}

// Many saves of two writers at once, each from the data it last saved: nothing either added is lost.
TEST_F(KmmTest, TwoWritersSavingAtOnceLoseNoScheme) {
  const std::string p = package("race");
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 1}}));
  kmmOnActivityDisplayed(p);
  const KmmCfg start = kmmGetSavedCfg();
  constexpr int kSaves = 15;
  const auto writer = [&](const std::string& tag) {
    KmmCfg cfg = kmmCfgCopy(start);
    for (int k = 0; k < kSaves; ++k) {
      KmmScheme added = *schemeNamed(cfg, "A");
      added.Name = QString::fromStdString(tag + std::to_string(k));
      added.Selected = false;
      cfg.ControlSchemes.push_back(std::move(added));
      KmmCfg inFile;
      ASSERT_EQ(kmmCfgSaveMerged(cfg, p, &inFile), 0);
      cfg = std::move(inFile);
    }
  };
  std::thread one(writer, "one-"), two(writer, "two-");
  one.join();
  two.join();
  const boost::json::value file = xjsonReadFromFile(userFile(p));
  EXPECT_EQ(file.at("ControlSchemes").as_array().size(), size_t(1 + 2 * kSaves)) << boost::json::serialize(file);
}

// A user copy the player cannot read is set aside, never replaced by a save; a full disk keeps the file.
TEST_F(KmmTest, ASaveNeverReplacesAnUnreadableUserCopyAndAFullDiskKeepsTheFile) {
  const std::string p = package("aside");
  lkvtest::writeSchemeFile(dataDir(), p, kTapA);
  lkvtest::writeFile(userFile(p), "{\"MetaData\":");
  kmmOnActivityDisplayed(p);
  KmmCfg cfg = kmmGetSavedCfg();
  lkvtest::LogCapture log;
  ASSERT_EQ(kmmSetActiveCfg(cfg, true), 0);
  EXPECT_TRUE(log.contains(XLOG_W, "cannot be read"));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(folder() + "/UserFiles"))
    if (e.path().filename().string().rfind(p + ".cfg.bad-", 0) == 0) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(lkvtest::readFile(aside[0]), "{\"MetaData\":");
  EXPECT_EQ(schemesInFile(userFile(p)), "Default:20*");

  const std::string before = lkvtest::readFile(userFile(p));
  setTapX(cfg, "Default", 44);
  for (const int step : {XFILE_SAVE_WRITE, XFILE_SAVE_FLUSH, XFILE_SAVE_RENAME}) {
    lkvtest::SaveFault full(step);
    EXPECT_EQ(kmmSetActiveCfg(cfg, true), kKmmNotSaved);
    EXPECT_EQ(lkvtest::readFile(userFile(p)), before);
  }
}

// The largest scheme data the reader takes back is written so that it reads back: compact when the
// indented text would pass the reader's 8 MiB.
TEST_F(KmmTest, SchemesNearTheReadersLimitAreWrittenReadable) {
  const auto schemes = [](int count) {
    std::vector<SchemeOf> rows;
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < count; ++i) names.push_back("S" + std::to_string(i));
    std::string taps = "[";
    for (int t = 0; t < 20; ++t) taps += std::string(t ? "," : "") + R"({"Type": "Tap", "X": 1, "Y": 2, "Key": "A"})";
    taps += "]";
    for (int i = 0; i < count; ++i) rows.push_back({names[size_t(i)].c_str(), false, i == 0, taps});
    return schemesOfText(rows);
  };
  const auto compactSize = [](const std::string& text) {
    return boost::json::serialize(kmmCfgToJson(kmmCfgFromJson("p", boost::json::parse(text)))).size();
  };
  const int count = int(10 * (7.5 * (1 << 20)) / double(compactSize(schemes(10))));
  const std::string text = schemes(count);
  std::ostringstream pretty;
  xjsonPrettyPrint(kmmCfgToJson(kmmCfgFromJson("p", boost::json::parse(text))), pretty);
  ASSERT_GT(pretty.str().size(), size_t(8u << 20));  // written indented, the reader would refuse it
  const std::string p = package("large");
  lkvtest::writeFile(baseFile(p), text);
  kmmOnActivityDisplayed(p);
  KmmCfg cfg = kmmGetSavedCfg();
  ASSERT_EQ(cfg.ControlSchemes.size(), size_t(count));
  ASSERT_EQ(kmmSetActiveCfg(cfg, true), 0);
  EXPECT_LE(fs::file_size(userFile(p)), uintmax_t(8u << 20));
  EXPECT_EQ(kmmCfgLoadForPackage(p).ControlSchemes.size(), size_t(count));
}

// Another instance's save of the package in front is installed here; this instance's own is not read
// again.
TEST_F(KmmTest, AnotherInstancesSaveIsInstalledHere) {
  const std::string p = package("told");
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 1}}));
  kmmOnActivityDisplayed(p);
  EXPECT_FALSE(kmmReloadIfChangedElsewhere());
  lkvtest::writeFile(userFile(p), schemesText({{"A", false, true, 7}}));
  EXPECT_TRUE(kmmReloadIfChangedElsewhere());
  EXPECT_EQ(installedTapX(), 7);
  KmmCfg cfg = kmmGetSavedCfg();
  setTapX(cfg, "A", 9);
  ASSERT_EQ(kmmSetActiveCfg(cfg, true), 0);
  EXPECT_FALSE(kmmReloadIfChangedElsewhere());
  EXPECT_EQ(installedTapX(), 9);
}

namespace {

void setTapXExact(KmmCfg& cfg, const char* scheme, bool builtIn, double x) {
  for (KmmScheme& s : cfg.ControlSchemes)
    if (s.Name == scheme && s.BuiltIn == builtIn) static_cast<KmmControlTap*>(s.GameControls[0].get())->control.X = x;
}

// The editor's first change of a provider's scheme: a user version of it beside the provider's,
// selected.
void makeUserVersion(KmmCfg& cfg, const char* name, double x) {
  KmmScheme copy = *schemeNamed(cfg, name);
  copy.BuiltIn = false;
  for (KmmScheme& s : cfg.ControlSchemes) s.Selected = false;
  copy.Selected = true;
  cfg.ControlSchemes.push_back(std::move(copy));
  cfg.activeSchemeIndex = static_cast<int32_t>(cfg.ControlSchemes.size() - 1);
  setTapXExact(cfg, name, false, x);
}

// The editor's Reset: the user's version of the active scheme goes, the provider's is selected.
void resetToProvider(KmmCfg& cfg, const char* name) {
  cfg.ControlSchemes.remove_if([name](const KmmScheme& s) { return s.Name == name && !s.BuiltIn; });
  int32_t position = 0;
  for (KmmScheme& s : cfg.ControlSchemes) {
    s.Selected = s.Name == name;
    if (s.Selected) cfg.activeSchemeIndex = position;
    ++position;
  }
}

}  // namespace

// What the scheme runtime tells the user on the player's window, from its own line on each message.
class ToastWindow {
 public:
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const lkvtest::LogEntry& e : log_.take())
      if (const size_t at = e.text.find(kTold); at != std::string::npos) out.push_back(e.text.substr(at + kTold.size()));
    return out;
  }

 private:
  static inline const std::string kTold = "player's window tells: ";
  lkvtest::LogCapture log_;
};

// The toasts the window shows once the calls queued to it have run.
std::vector<std::string> shownToasts(ToastWindow& window) {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  return window.take();
}

// The user's timeline on scheme saves: a save done twice with the editor open, then Reset, then the
// package switched away and back (as a restart reads it); on a full volume; beside a second instance.
// Positions the editor sets are fractions, which the file keeps with fewer digits than memory holds.
TEST_F(KmmTest, SchemeSavesAlongTheUsersTimeline) {
  const std::string provider = schemesText({{"D", true, true, 20}});
  struct Row {
    const char* what;
    std::function<void(const std::string& p)> run;
  };
  const Row rows[] = {
      {"saved twice with the editor open: one version, and the own write is no other instance's",
       [](const std::string& p) {
         KmmCfg editor = kmmGetSavedCfg();
         makeUserVersion(editor, "D", 10.123456789123);
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         EXPECT_FALSE(kmmReloadIfChangedElsewhere());
         setTapXExact(editor, "D", false, 11.987654321987);
         lkvtest::LogCapture log;
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         EXPECT_TRUE(kmmTakeMergedCopies().empty());
         EXPECT_EQ(schemesInFile(userFile(p)), "D:20,D:11*");
         EXPECT_FALSE(kmmReloadIfChangedElsewhere());
         EXPECT_FALSE(log.contains(XLOG_I, "changed by another instance"));
       }},
      {"saved, then Reset: the user's version leaves the file and stays gone after a switch",
       [](const std::string& p) {
         KmmCfg editor = kmmGetSavedCfg();
         makeUserVersion(editor, "D", 7.333333333333);
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         resetToProvider(editor, "D");
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         EXPECT_EQ(schemesInFile(userFile(p)), "D:20*");
         kmmOnActivityDisplayed("com.example.start");
         kmmOnActivityDisplayed(p);
         EXPECT_EQ(installedTapX(), 20);
       }},
      {"a save and a Reset on a full volume leave the game on what the file holds",
       [](const std::string& p) {
         KmmCfg editor = kmmGetSavedCfg();
         makeUserVersion(editor, "D", 8.5);
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         const std::string before = lkvtest::readFile(userFile(p));
         setTapXExact(editor, "D", false, 9.5);
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE);
           EXPECT_EQ(kmmSetActiveCfg(editor, true), kKmmNotSaved);
           EXPECT_EQ(installedTapX(), 8.5);
           resetToProvider(editor, "D");
           EXPECT_EQ(kmmSetActiveCfg(editor, true), kKmmNotSaved);
           EXPECT_EQ(installedTapX(), 8.5);
         }
         EXPECT_EQ(lkvtest::readFile(userFile(p)), before);
         // The change is still the editor's to save once the volume takes it.
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         EXPECT_EQ(installedTapX(), 20);
       }},
      {"a scheme chosen by its key on a full volume is not used, and the player's window says so",
       [](const std::string& p) {
         lkvtest::writeFile(baseFile(p), schemesText({{"D", true, true, 20}, {"E", true, false, 30}}));
         kmmOnActivityDisplayed("com.example.start");
         kmmOnActivityDisplayed(p);
         ToastWindow window;
         {
           lkvtest::SaveFault full(XFILE_SAVE_WRITE);
           kmmSelectBuiltInScheme("E");
           EXPECT_EQ(installedTapX(), 20);
           EXPECT_EQ(shownToasts(window), std::vector<std::string>{"Game controls could not be saved. Choose them again."});
         }
         kmmSelectBuiltInScheme("E");
         EXPECT_EQ(installedTapX(), 30);
         EXPECT_TRUE(shownToasts(window).empty());
       }},
      {"two instances make the scheme's first user copy: both kept, the provider's file the base",
       [](const std::string& p) {
         // Data as the cloud's reply installs it: read from no file here.
         for (const bool fromCloud : {false, true}) {
           SCOPED_TRACE(fromCloud ? "from the cloud" : "read from the file");
           std::error_code ec;
           fs::remove(userFile(p), ec);
           kmmOnActivityDisplayed("com.example.start");
           kmmOnActivityDisplayed(p);
           KmmCfg one = kmmGetSavedCfg(), two = kmmGetSavedCfg();
           if (fromCloud) one.fileBase.reset(), two.fileBase.reset();
           makeUserVersion(one, "D", 5);
           ASSERT_EQ(kmmSetActiveCfg(one, true), 0);
           makeUserVersion(two, "D", 6);
           ASSERT_EQ(kmmSetActiveCfg(two, true), 0);
           EXPECT_EQ(schemesInFile(userFile(p)), "D:20,D:6*,D (1):5");
         }
       }},
      {"the instance whose scheme in use another instance changed is told",
       [](const std::string& p) {
         KmmCfg editor = kmmGetSavedCfg();
         makeUserVersion(editor, "D", 5);
         ASSERT_EQ(kmmSetActiveCfg(editor, true), 0);
         ToastWindow window;
         // Another instance changes a scheme not in use: nothing to tell.
         lkvtest::writeFile(userFile(p), schemesOfText({{"D", true, false, R"([{"Type": "Tap", "X": 21, "Y": 1, "Key": "A"}])"},
                                                        {"D", false, true, R"([{"Type": "Tap", "X": 5, "Y": 1, "Key": "A"}])"}}));
         EXPECT_TRUE(kmmReloadIfChangedElsewhere());
         EXPECT_TRUE(shownToasts(window).empty());
         lkvtest::writeFile(userFile(p), schemesOfText({{"D", true, false, R"([{"Type": "Tap", "X": 21, "Y": 1, "Key": "A"}])"},
                                                        {"D", false, true, R"([{"Type": "Tap", "X": 6, "Y": 1, "Key": "A"}])"}}));
         EXPECT_TRUE(kmmReloadIfChangedElsewhere());
         EXPECT_EQ(shownToasts(window),
                   std::vector<std::string>{"Another instance changed the controls in use (D); its version is now in use."});
         EXPECT_EQ(installedTapX(), 6);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string p = package("timeline");
    lkvtest::writeFile(baseFile(p), provider);
    kmmOnActivityDisplayed(p);
    row.run(p);
    kmmOnActivityDisplayed("com.example.start");
  }
}
