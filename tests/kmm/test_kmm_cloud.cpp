// Scheme files from the cloud: which replies are used, the base file and the user's copy they give,
// the merge of the provider's schemes with the user's, the update notice and the threads each step
// runs on. The fetcher answers on a thread of its own (the cloud thread); the test's main thread, the
// application's, is the GUI thread.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QThread>
#include <QVariant>
#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "appc/appc.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
// Its raw strings would lose moc its place.
#ifndef Q_MOC_RUN
#include "kmm_test_env.h"
#endif
#include "log_capture.h"
#include "test_support.h"

// The player's window as far as the notice goes.
class NoticeWindow : public QQuickWindow {
  Q_OBJECT
 public:
  Q_INVOKABLE void fShowGameControlsUpdatedInfo(const QVariant& articleKey) {
    keys.push_back(articleKey.toString().toStdString());
    onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
  }
  std::vector<std::string> keys;
  bool onGuiThread = true;
};

namespace {

namespace fs = std::filesystem;
using namespace kmmtest;

// One scheme of a file: name, built in, selected, the tap's X, its images, its gamepad binding.
struct Scheme {
  const char* name;
  bool builtIn;
  bool selected;
  int x;
  const char* images = "[]";
  const char* pad = "";
};

std::string cfgText(std::initializer_list<Scheme> schemes, const std::string& time, const std::string& version = "",
                    const std::string& parser = "17", const std::string& article = "") {
  boost::json::array list;
  for (const Scheme& s : schemes) {
    boost::json::object tap{{"Type", "Tap"}, {"X", s.x}, {"Y", 1}, {"Key", "A"}, {"Key_alt1", s.pad}};
    list.push_back({{"Name", s.name}, {"BuiltIn", s.builtIn}, {"Selected", s.selected},
                    {"Images", boost::json::parse(s.images)}, {"GameControls", boost::json::array{tap}}});
  }
  return boost::json::serialize(boost::json::object{
      {"MetaData",
       {{"ParserVersion", parser}, {"UpdateVersion", version}, {"UpdateArticleKey", article}, {"CloudUpdateTimeUTC", time}}},
      {"Strings", boost::json::object()},
      {"ControlSchemes", list}});
}

// The tap X of each scheme in a scheme file, in order; empty for no file.
std::vector<int> fileXs(const std::string& path) {
  std::vector<int> xs;
  if (!fs::exists(path)) return xs;
  const boost::json::value file = xjsonReadFromFile(path);
  for (const boost::json::value& s : file.at("ControlSchemes").as_array())
    xs.push_back(int(s.at("GameControls").at(0).at("X").to_number<double>()));
  return xs;
}

struct Request {
  std::string package;
  int64_t lastUpdate;
  KmmCfgReply reply;
};

class KmmCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startWithoutFiles();
    kmmSetCfgFetcherForTest([this](int parserVersion, const std::string& package, int64_t lastUpdate, KmmCfgReply reply) {
      EXPECT_EQ(parserVersion, 17);
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({package, lastUpdate, std::move(reply)});
    });
    kmmOnActivityDisplayed("com.example.start");
  }
  void TearDown() override {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    kmmSetCfgFetcherForTest(nullptr);
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    kmmCtx().playerWindow = nullptr;
  }

  // A fresh package the guest has installed, so that its display asks the cloud.
  static std::string package(const std::string& hint) {
    static int n = 0;
    const std::string p = "com.example.cloud" + hint + std::to_string(++n);
    appcGetInstance()->addPackage(p, p + ".Main", "L", 1, "1", "", false, false);
    return p;
  }
  std::vector<Request> requestsFor(const std::string& package) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Request> out;
    for (const Request& r : requests_)
      if (r.package == package) out.push_back(r);
    return out;
  }
  // Answers the package's last request on a thread of its own, as the cloud client does.
  void answer(const std::string& package, int status, const std::string& data) {
    const std::vector<Request> asked = requestsFor(package);
    ASSERT_FALSE(asked.empty()) << package;
    std::thread([&] { asked.back().reply(status, QByteArray::fromStdString(data)); }).join();
  }
  static bool recorded(const std::string& package) {
    KmmContext& k = kmmCtx();
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    return std::find(k.cloudCheckedPackages.begin(), k.cloudCheckedPackages.end(), package) !=
           k.cloudCheckedPackages.end();
  }

  std::mutex mutex_;
  std::vector<Request> requests_;
};

const char kT[] = "2024-05-01 10:00:00";
const char kT1[] = "2024-05-01 10:00:01";
const char kT60[] = "2024-05-01 10:01:00";

TEST_F(KmmCloudTest, RepliesAreJudgedAndWrittenAsTheBaseFileOrMerged) {
  guiApp();
  struct Case {
    const char* name;
    const char* baseTime;  // null: no base file
    bool userCopy;
    bool leaveFront;  // another app is in front when the reply comes
    int status;
    std::string data;
    bool recorded;
    std::string error;         // the E line's text after the package, empty for none
    std::vector<int> base;     // the base file's schemes after the reply (tap X each)
    std::vector<int> user;     // the user copy's, after the GUI thread's events ran
    double installed;          // the tap X installed
  };
  const std::string cloud = cfgText({{"Default", true, true, 40}}, kT60, "", "15");
  const Case cases[] = {
      {"failed request", nullptr, false, false, -1, "", false, "", {}, {}, -1},
      {"nothing newer", nullptr, false, false, 0, "", true, "", {}, {}, -1},
      {"unparsable", nullptr, false, false, 0, std::string("{nope\0tail", 10), true, "data {nope (10 bytes)", {}, {}, -1},
      {"rejected", nullptr, false, false, 0, R"({"ControlSchemes": []})", true, "data {\"ControlSchemes\": []} (22 bytes)", {}, {}, -1},
      {"9 MiB", nullptr, false, false, 0, std::string(9u << 20, ' '), true, "data " + std::string(512, ' ') + " (9437184 bytes), error data of 9437184 bytes", {}, {}, -1},
      {"no local file", nullptr, false, false, 0, cloud, true, "", {40}, {}, 40},
      {"no local file, app left", nullptr, false, true, 0, cloud, true, "", {40}, {}, -1},
      {"base file, no cloud time", kT, false, false, 0, cfgText({{"Default", true, true, 40}}, ""), true, "", {20}, {}, 20},
      {"equal time", kT, false, false, 0, cfgText({{"Default", true, true, 40}}, kT), true, "", {20}, {}, 20},
      {"one second later", kT, false, false, 0, cfgText({{"Default", true, true, 40}}, kT1), true, "", {40}, {}, 40},
      // A local file without a readable time counts as updated at 2009-12-31 18:30:00.
      {"no local time, cloud as old", "", false, false, 0, cfgText({{"Default", true, true, 40}}, "2009-12-31 18:30:00"), true, "", {20}, {}, 20},
      {"unreadable local time, cloud newer", "someday", false, false, 0, cfgText({{"Default", true, true, 40}}, "2009-12-31 18:30:01"), true, "", {40}, {}, 40},
      {"user copy", kT, true, false, 0, cloud, true, "", {40}, {40, 70}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = package("reply");
    if (c.baseTime) lkvtest::writeFile(baseFile(p), cfgText({{"Default", true, !c.userCopy, 20}}, c.baseTime));
    if (c.userCopy)
      lkvtest::writeFile(userFile(p), cfgText({{"Default", true, false, 20}, {"Mine", false, true, 70}}, c.baseTime));
    kmmOnActivityDisplayed(p);
    ASSERT_EQ(requestsFor(p).size(), 1u);
    if (c.leaveFront) kmmOnActivityDisplayed("com.example.start");
    const double before = installedTapX();
    const std::string userBefore = c.userCopy ? lkvtest::readFile(userFile(p)) : "";
    lkvtest::LogCapture log;
    answer(p, c.status, c.data);
    EXPECT_EQ(recorded(p), c.recorded);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.contains(XLOG_E, "operator () : failed to parse cfg data fetched from cloud : package " + p + ", " + c.error))
          << log.text(XLOG_TAG_KMM).substr(0, 2000);
    } else {
      EXPECT_FALSE(log.contains(XLOG_E, "failed to parse cfg data fetched from cloud"));
    }
    if (c.leaveFront) {
      EXPECT_TRUE(log.contains(XLOG_W, "kmmSetActiveCfg: package in front is com.example.start, data of " + p));
    }
    // The merge waits for the GUI thread.
    if (c.userCopy) {
      EXPECT_EQ(lkvtest::readFile(userFile(p)), userBefore);
      EXPECT_EQ(installedTapX(), before);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(fileXs(baseFile(p)), c.base);
    // The received parser version stays in the provider's file.
    if (c.data == cloud) {
      EXPECT_EQ(xjsonReadFromFile(baseFile(p)).at("MetaData").at("ParserVersion"), "15");
    }
    EXPECT_EQ(fileXs(userFile(p)), c.user);
    EXPECT_EQ(installedTapX(), c.installed);

    // Asked again at the next display only when nothing was handled.
    kmmOnActivityDisplayed("com.example.start");
    kmmOnActivityDisplayed(p);
    EXPECT_EQ(requestsFor(p).size(), c.recorded ? 1u : 2u);
    kmmOnActivityDisplayed("com.example.start");
  }
}

// On a first run the cloud's file can come before anything made the scheme folder; a file that could
// not be saved is asked for again at the next display.
TEST_F(KmmCloudTest, TheCloudsFileIsSavedWithoutASchemeFolderAndAskedForAgainAfterAFailedSave) {
  const std::string cloud = cfgText({{"Default", true, true, 40}}, kT60);
  const std::string p = package("first");
  fs::remove_all(folder());
  kmmOnActivityDisplayed(p);
  answer(p, 0, cloud);
  EXPECT_EQ(fileXs(baseFile(p)), std::vector<int>{40});
  EXPECT_EQ(installedTapX(), 40);
  EXPECT_TRUE(recorded(p));

  // A file where the folder goes: the save fails, nothing is installed, and the cloud is asked again.
  const std::string q = package("blocked");
  fs::remove_all(folder());
  lkvtest::writeFile(folder(), "not a folder");
  kmmOnActivityDisplayed(q);
  lkvtest::LogCapture log;
  answer(q, 0, cloud);
  EXPECT_TRUE(log.contains(XLOG_E, "kmmCfgSaveToFile: failed to write cfg to file: filename " + baseFile(q)));
  EXPECT_EQ(installedTapX(), -1);
  EXPECT_FALSE(recorded(q));
  fs::remove(folder());
  kmmOnActivityDisplayed("com.example.start");
  kmmOnActivityDisplayed(q);
  ASSERT_EQ(requestsFor(q).size(), 2u);
  answer(q, 0, cloud);
  EXPECT_EQ(fileXs(baseFile(q)), std::vector<int>{40});
  EXPECT_EQ(installedTapX(), 40);
  EXPECT_TRUE(recorded(q));
  kmmOnActivityDisplayed("com.example.start");
  fs::create_directories(folder());
}

TEST_F(KmmCloudTest, PackagesOutsideTheGrammarAreNotAskedFor) {
  for (const std::string bad : {"../x", "x", "com.example/../../y"}) {
    lkvtest::LogCapture log;
    kmmFetchCfgForPackage(bad, true, 0);
    EXPECT_TRUE(requestsFor(bad).empty());
    EXPECT_TRUE(log.contains(XLOG_W, "kmmFetchCfgForPackage: package \"" + bad + "\" refused, not sent"));
  }
}

TEST_F(KmmCloudTest, MergesPutTheProvidersSchemesFirstAndKeepTheUsersOwn) {
  const char* kOld = R"([{"ImageId": "i", "ImageType": "t", "TextureCRC": "0x11", "TextureIndex": 1,
                         "TextureCoord": [0.5, 0.5]}])";
  // The same image in other colours: equal for the merge.
  const char* kOldRecoloured = R"([{"ImageId": "i", "ImageType": "t", "TextureCRC": "0x11", "TextureIndex": 1,
                                   "TextureCoord": [0.5, 0.5], "DetectColor": true, "MatchColor": "0xFF"}])";
  const char* kNew = R"([{"ImageId": "i", "ImageType": "t", "TextureCRC": "0x22", "TextureIndex": 1,
                         "TextureCoord": [0.5, 0.5]}])";
  struct Case {
    const char* name;
    std::initializer_list<Scheme> user;
    bool replaceSameNamed;
    bool userCopy;
    std::vector<int> xs;  // the result's schemes, by tap X
    std::vector<bool> selected;
    int32_t active;
  };
  const Case cases[] = {
      {"selected built-in scheme", {{"A", true, true, 1}, {"X", false, false, 2}}, false, true, {4, 3, 2}, {false, true, false}, 1},
      {"selected user scheme", {{"A", true, false, 1}, {"X", false, true, 2}}, false, true, {4, 3, 2}, {false, false, true}, 2},
      {"no namesake", {{"C", true, true, 1}, {"X", false, false, 2}}, false, true, {4, 3, 2}, {true, false, false}, 0},
      {"images carried", {{"A", true, true, 1, kOld}, {"X", false, false, 2, kOldRecoloured}}, false, true, {4, 3, 2}, {false, true, false}, 1},
      {"same name replaced", {{"A", true, false, 1}, {"a", false, true, 2}}, true, true, {4, 3}, {false, true}, 1},
      {"same name kept", {{"A", true, false, 1}, {"a", false, true, 2}}, false, true, {4, 3, 2}, {false, false, true}, 2},
      {"no user copy", {{"A", true, true, 1}, {"X", false, false, 2}}, false, false, {3, 4}, {false, false}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = package("merge");
    const std::string userText = cfgText(c.user, kT);
    lkvtest::writeFile(c.userCopy ? userFile(p) : baseFile(p), userText);
    kmmOnActivityDisplayed(p);
    KmmCfg newCfg = kmmCfgFromJson(
        "ignored", boost::json::parse(cfgText({{"A", true, false, 3, kNew}, {"B", true, false, 4, "[]", "GamepadA"}}, kT60)));
    EXPECT_EQ(kmmMergeAndSetActiveCfg(newCfg, p, c.replaceSameNamed), 0);
    // The provider's file is the base file as received.
    EXPECT_EQ(fileXs(baseFile(p)), (std::vector<int>{3, 4}));
    const KmmCfg merged = kmmGetSavedCfg();
    std::vector<int> xs;
    std::vector<bool> selected;
    for (const KmmScheme& s : merged.ControlSchemes) {
      xs.push_back(int(static_cast<const KmmControlTap&>(*s.GameControls[0]).control.X));
      selected.push_back(s.Selected);
    }
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(merged.activeSchemeIndex, c.active);
    EXPECT_EQ(merged.MetaData.CloudUpdateTimeUTC.toStdString(), kT60);
    if (c.userCopy) {
      EXPECT_EQ(fileXs(userFile(p)), c.xs);
    }
    // The copies of the provider's schemes know their gamepad bindings.
    const auto b = std::find_if(merged.ControlSchemes.begin(), merged.ControlSchemes.end(),
                                [](const KmmScheme& s) { return s.Name == "B"; });
    ASSERT_NE(b, merged.ControlSchemes.end());
    EXPECT_TRUE(b->hasGamepadBindings);
    if (std::string(c.name) == "images carried") {
      const KmmScheme& x = merged.ControlSchemes.back();
      ASSERT_EQ(x.Images.size(), 1u);
      EXPECT_EQ(x.Images[0].TextureCRCText, "0x22");
      EXPECT_EQ(static_cast<const KmmControlTap&>(*x.GameControls[0]).control.X, 2);
    }
  }
  // Another package's merge is written, not installed.
  const std::string left = package("merge");
  lkvtest::writeFile(userFile(left), cfgText({{"A", true, true, 1}}, kT));
  KmmCfg newCfg = kmmCfgFromJson("x", boost::json::parse(cfgText({{"A", true, false, 3}}, kT60)));
  EXPECT_EQ(kmmMergeAndSetActiveCfg(newCfg, left, false), -1);
  EXPECT_EQ(fileXs(userFile(left)), (std::vector<int>{3}));
}

TEST_F(KmmCloudTest, TheUpdateNoticeComesOnlyForANewerVersionOfTheAppInFront) {
  guiApp();
  NoticeWindow window;
  {
    std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
    kmmCtx().playerWindow = &window;
  }
  struct Case {
    const char* name;
    int seconds;  // after the switch
    bool silent;
    const char* version;
    bool otherInFront;
    bool notice;
  };
  const Case cases[] = {
      {"newer, 5 s after the switch", 5, false, "3", false, true},
      {"11 s after the switch", 11, false, "3", false, false},
      {"silent", 5, true, "3", false, false},
      {"version 1", 5, false, "1", false, false},
      {"another app in front", 5, false, "3", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.keys.clear();
    const std::string p = package("notice");
    lkvtest::writeFile(baseFile(p), cfgText({{"Default", true, true, 20}}, kT, "2"));
    // The other app's data has a lower version than the cloud's file of p.
    const std::string other = package("notice");
    lkvtest::writeFile(baseFile(other), cfgText({{"Default", true, true, 30}}, kT, "0"));
    kmmOnActivityDisplayed(p);
    if (c.otherInFront) kmmOnActivityDisplayed(other);
    if (c.silent) kmmFetchCfgForPackage(p, true, 0);
    manualClock().advanceUs(xtimeSecToUs(c.seconds));
    flushTimers();
    answer(p, 0, cfgText({{"Default", true, true, 40}}, kT60, c.version, "17", "article-7"));
    QCoreApplication::processEvents();
    EXPECT_EQ(window.keys, c.notice ? std::vector<std::string>{"article-7"} : std::vector<std::string>{});
    EXPECT_TRUE(window.onGuiThread);
  }
}

TEST_F(KmmCloudTest, ImagesKeyIsTheirPrettyJsonWithoutColours) {
  KmmImage a = kmmImageFromJson(boost::json::parse(
      R"({"ImageId": "fire", "ImageType": "Button", "TextureCRC": "0x00ABCDEF", "TextureIndex": 2, "VertexIndex": 3,
          "TextureCoord": [0.1, 2], "VertexRect": [], "DetectColor": true, "MatchColor": "0xFF00FF"})"));
  KmmImage b;
  b.ImageId = "b";
  EXPECT_EQ(kmmImagesToJson({a, b}),
            "[\n"
            "    {\n"
            "        \"ImageId\" : \"fire\",\n"
            "        \"ImageType\" : \"Button\",\n"
            "        \"TextureCRC\" : \"0x00ABCDEF\",\n"
            "        \"TextureIndex\" : 2,\n"
            "        \"VertexIndex\" : 3,\n"
            "        \"TextureCoord\" : [\n"
            "            0.1000000015,\n"
            "            2.0\n"
            "        ],\n"
            "        \"VertexRect\" : [\n"
            "\n"
            "        ]\n"
            "    },\n"
            "    {\n"
            "        \"ImageId\" : \"b\",\n"
            "        \"ImageType\" : \"\",\n"
            "        \"TextureCRC\" : \"-1\",\n"
            "        \"TextureIndex\" : -1,\n"
            "        \"VertexIndex\" : -1,\n"
            "        \"TextureCoord\" : [\n"
            "\n"
            "        ],\n"
            "        \"VertexRect\" : [\n"
            "\n"
            "        ]\n"
            "    }\n"
            "]\n");
  EXPECT_EQ(kmmImagesToJson({}), "[\n\n]\n");
}

// The renderer's thread writes found positions into the installed data while cloud replies replace it
// on the cloud thread and merges replace it on the GUI thread: nothing installed may be freed or shared
// while detection uses it.
TEST_F(KmmCloudTest, RepliesAndMergesRunWhileTheRendererDetects) {
  ASSERT_NE(rendererReplay(), nullptr);
  const std::string images = fireImagesText();
  const std::string merged = package("race"), base = package("race");
  lkvtest::writeFile(userFile(merged), cfgText({{"Default", true, true, 1, images.c_str()}}, kT));
  lkvtest::writeFile(baseFile(base), cfgText({{"Default", true, true, 1, images.c_str()}}, kT));
  DetectingRenderer renderer({merged, base}, 911);
  for (int n = 0; n < 40; ++n) {
    kmmOnActivityDisplayed(n % 2 ? merged : base);
    // Each round's files are a second newer than the last.
    const std::string time = fmt::format("2024-05-01 10:{:02}:{:02}", 1 + n / 60, n % 60);
    const std::string text = cfgText({{"Default", true, true, 2 + n, images.c_str()}}, time);
    std::thread cloud([&] { kmmOnCloudCfgFetched(base, false, 0, QByteArray::fromStdString(text)); });
    EXPECT_EQ(kmmMergeAndSetActiveCfg(kmmCfgFromJson(merged, boost::json::parse(text)), merged, false), n % 2 ? 0 : -1);
    while (renderer.frames() < n / 2) std::this_thread::yield();
    cloud.join();
  }
  while (renderer.frames() < 20) std::this_thread::yield();
  renderer.stop();
  // The last round was the merged package's: its user copy holds the provider's scheme of that round,
  // and the other package's base file the cloud's.
  EXPECT_EQ(installedTapX(), 41);
  EXPECT_EQ(fileXs(userFile(merged)), (std::vector<int>{41}));
  EXPECT_EQ(fileXs(baseFile(base)), (std::vector<int>{41}));
  std::lock_guard<std::recursive_mutex> lock(kmmCtx().lock);
  ASSERT_EQ(kmmCtx().installedImages.size(), 1u);
}

}  // namespace

#include "test_kmm_cloud.moc"
