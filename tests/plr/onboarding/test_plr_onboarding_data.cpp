// Onboarding data: the reader of game_onboardings (defaults, errors, limits, the product version range),
// version texts, image file names and fetching (answered by the test), and Onboardings.json shared by
// two processes that count and switch off onboardings at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cld/cld.h"
#include "core_app.h"
#include "ipc/ipc.h"
#include "log_capture.h"
#include "onboarding_test.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"

namespace {

using namespace onbtest;

struct OnboardingData : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  DetectionRecorder detection;

  void SetUp() override {
    lkvtest::coreApp();
    dataDir();
    detection.install();
    plrOnboardingHooks().otherInstances = [] { return std::vector<std::string>{}; };
    std::filesystem::remove_all(plrOnboardingCtx()->metaDir);
    std::filesystem::remove_all(plrOnboardingCtx()->imageDir);
    std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
    plrOnboardingCtx()->records.clear();
  }
  void TearDown() override { cldSetGetHandlerForTest({}); }

  // The one onboarding of a package made from `o`, or null when it was not kept.
  std::shared_ptr<PlrOnboarding> parseOne(const json::object& o) {
    const auto package = plrOnboardingParsePackage(onbtest::package("com.example.game", json::array{o}));
    return package->onboardings.empty() ? nullptr : package->onboardings[0];
  }
  std::string metaText() {
    std::ifstream in(plrOnboardingCtx()->metaDir + "/Onboardings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(OnboardingVersions, CompareComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {{"1.2", "1.2.0", 0},  {"1.2.0.0", "1.2", 0}, {"1.10", "1.9", 1}, {"2", "10", -1},
               {"5.11.40.1003", "5.11.40.1002", 1}, {"", "0.0", 0}, {"0.0.1", "", 1}, {"999", LKV_VERSION, 1}};
  for (const Case& c : cases) EXPECT_EQ(plrOnboardingCompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST_F(OnboardingData, MissingOptionalMembersTakeTheirDefaults) {
  json::object o = onboarding("defaults");
  o.erase("launch_delay_seconds");
  json::object& t = o["trigger_data"].as_object();
  t.erase("max_session_count");
  t.erase("orientation");
  t["gamepad_connected"] = "TRUE";
  t["scheme_rules"] = json::array{"a", "b", "a"};
  const auto parsed = parseOne(o);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->launchDelaySeconds, 2);
  EXPECT_EQ(parsed->trigger.maxSessionCount, 1);
  EXPECT_EQ(parsed->trigger.orientation, "*");
  EXPECT_EQ(parsed->trigger.gamepad, 2);  // upper case places no condition
  EXPECT_EQ(parsed->trigger.schemeRules, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->versionRule.rule, 0);
  EXPECT_EQ(parsed->currentImage, 0);
  EXPECT_FALSE(parsed->imagesReady);
}

TEST_F(OnboardingData, PackageOrderAndPackageErrors) {
  for (const auto& [text, order] : std::vector<std::pair<std::string, int>>{{"circular", 0}, {"Circular", 1}, {"", 1}})
    EXPECT_EQ(plrOnboardingParsePackage(package("com.a.b", json::array{onboarding("x")}, text))->order, order) << text;
  json::object bad = package("com.a.b", json::array{onboarding("x")});
  bad["do_not_show_onboardings"] = "no";
  EXPECT_THROW(plrOnboardingParsePackage(bad), XjsonParseError);
  EXPECT_TRUE(log.contains(XLOG_E, "PlrPackageOnboardings : Failed to parse package onboardings : err bool required"));
}

// Each case changes one member; an empty expectation means the onboarding parses.
TEST_F(OnboardingData, MemberErrorsEndOnlyTheirOnboarding) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    std::string error;
  };
  auto smart = [](json::object& o) -> json::object& {
    json::object& t = o["trigger_data"].as_object();
    t["smart_images"] = json::array{smartImage("img")};
    return t["smart_images"].as_array()[0].as_object();
  };
  auto firstImage = [](json::object& o) -> json::object& { return o["images"].as_array()[0].as_object(); };
  const std::vector<Case> cases = {
      {"TextureCoord integer 0", [&](json::object& o) { smart(o)["TextureCoord"] = json::array{0, 0.5}; }, "not a double"},
      {"TextureCoord 0.0", [&](json::object& o) { smart(o)["TextureCoord"] = json::array{0.0, 0.5}; }, ""},
      {"CRC of eight f", [&](json::object& o) { smart(o)["TextureCRC"] = "ffffffff"; }, ""},
      {"CRC of nine digits", [&](json::object& o) { smart(o)["TextureCRC"] = "123456789"; }, "stoul argument out of range"},
      {"CRC not hex", [&](json::object& o) { smart(o)["TextureCRC"] = "zz"; }, "invalid stoul argument"},
      {"location of one number", [&](json::object& o) { firstImage(o)["close_button_location"] = "5"; }, "two numbers"},
      {"location with blanks and empty pieces",
       [&](json::object& o) { firstImage(o)["close_button_location"] = " 12.5 , , 40 ,"; }, ""},
      {"location not a number", [&](json::object& o) { firstImage(o)["close_button_location"] = "a,b"; }, "invalid stod argument"},
      {"id of 129 bytes", [](json::object& o) { o["onboarding_id"] = std::string(129, 'i'); }, "at most 128"},
      {"id of 128 bytes", [](json::object& o) { o["onboarding_id"] = std::string(128, 'i'); }, ""},
      {"65 smart images",
       [](json::object& o) {
         json::array many;
         for (int i = 0; i < 65; ++i) many.push_back(smartImage("s" + std::to_string(i)));
         o["trigger_data"].as_object()["smart_images"] = many;
       },
       "at most 64"},
      {"delay as text", [](json::object& o) { o["launch_delay_seconds"] = "2"; }, "not an int64"},
      {"images missing", [](json::object& o) { o.erase("images"); }, "onboard"},
      {"images not an array", [](json::object& o) { o["images"] = 1; }, "array required"},
      {"url not a string", [&](json::object& o) { firstImage(o)["img_url"] = json::object{{"en-US", 1}}; }, "not a string"},
  };
  for (const Case& c : cases) {
    log.clear();
    json::object o = onboarding("case");
    c.change(o);
    const auto parsed = parseOne(o);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << log.text(lkvtest::kLogAnyTag);
    } else {
      EXPECT_FALSE(parsed) << c.name;
      const std::vector<std::string> errors = log.at(XLOG_E);
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_NE(errors[0].find("Failed to parse onboarding for pkg com.example.game: "), std::string::npos) << errors[0];
      if (c.error != "onboard") {
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.name << ": " << errors[0];
      }
    }
  }
  json::object crc = onboarding("crc");
  smart(crc)["TextureCRC"] = "0xFFFFFFFF";
  const auto parsed = parseOne(crc);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trigger.smartImages[0].TextureCRC, 0xFFFFFFFFu);
  EXPECT_EQ(parsed->trigger.smartImages[0].TextureCoord, (std::vector<float>{0.25f, 0.5f}));
}

TEST_F(OnboardingData, ProductVersionRangeKeepsOrDrops) {
  struct Case {
    std::string from, to;
    bool kept;
  } cases[] = {{"", "999", false}, {"0", "", false}, {"0", "999", true}, {LKV_VERSION, LKV_VERSION, true},
               {"999", "1000", false}, {"0", "1", false}};
  for (const Case& c : cases) {
    json::object o = onboarding("v");
    o["trigger_data"].as_object()["from_product_version"] = c.from;
    o["trigger_data"].as_object()["to_product_version"] = c.to;
    EXPECT_EQ(static_cast<bool>(parseOne(o)), c.kept) << c.from << " .. " << c.to;
  }
}

TEST_F(OnboardingData, TableKeepsThePackagesThatParsedAndHandsSmartImagesToDetection) {
  json::object smartOne = onboarding("smart");
  smartOne["trigger_data"].as_object()["smart_images"] = json::array{smartImage("boss"), smartImage("door")};
  json::object broken = package("com.broken.pkg", json::array{});
  broken.erase("order_behaviour");
  setPackages(json::array{package("com.example.game", json::array{onboarding("old")}), broken,
                          package("com.empty.pkg", json::array{}),
                          package("com.example.game", json::array{smartOne, onboarding("plain")})});
  ASSERT_TRUE(packageOf("com.example.game"));
  EXPECT_EQ(packageOf("com.example.game")->onboardings.size(), 2u);  // the later one replaced the earlier
  EXPECT_EQ(packageOf("com.example.game")->currentIndex, -1);
  EXPECT_FALSE(packageOf("com.broken.pkg"));
  EXPECT_FALSE(packageOf("com.empty.pkg"));
  EXPECT_TRUE(log.contains(XLOG_I, "No onboardings available for package : com.empty.pkg"));
  std::lock_guard<std::mutex> lock(detection.mutex);
  ASSERT_EQ(detection.requests.size(), 1u);
  EXPECT_EQ(detection.requests[0].first, "com.example.game");
  EXPECT_EQ(detection.requests[0].second, (std::vector<std::string>{"boss", "door"}));
  ASSERT_EQ(detection.packageSets.size(), 1u);
  EXPECT_EQ(detection.packageSets[0], (std::unordered_set<std::string>{"com.example.game"}));
}

TEST_F(OnboardingData, ANewerHandingOverStopsAnOlderParse) {
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  uint64_t older = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    older = ++ctx->generation;
    ++ctx->generation;  // a newer handing-over
  }
  plrOnboardingParseFromJson(json::array{package("com.stale.pkg", json::array{onboarding("a")})}, older);
  EXPECT_FALSE(packageOf("com.stale.pkg"));
}

TEST(OnboardingImageNames, HashOfTheUrlWithAPlainExtension) {
  const std::string hash = "0b8d1b1c2a1c6ff3d1c3fd3a32b3d3f1";  // only the length and hex form are checked
  struct Case {
    const char* url;
    const char* extension;  // null: refused
  } cases[] = {{"https://img.test/a/b.png", ".png"},    {"http://img.test/a/b", ".jpg"},
               {"https://img.test/a/b.", ".jpg"},       {"https://img.test/a/b.toolong", ".jpg"},
               {"https://img.test/a/b.p-g", ".jpg"},    {"https://img.test/a/../../x.webp", ".webp"},
               {"https://img.test/a/b.png?x=1", ".png"}, {"file:///etc/passwd", nullptr},
               {"ftp://img.test/a.png", nullptr},       {"/etc/passwd", nullptr}};
  for (const Case& c : cases) {
    const std::string name = plrOnboardingImageFileName(c.url);
    if (!c.extension) {
      EXPECT_EQ(name, "") << c.url;
      continue;
    }
    ASSERT_GT(name.size(), 64u) << c.url;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u) << name;
    EXPECT_EQ(name.substr(64), c.extension) << c.url;
  }
  (void)hash;
  EXPECT_NE(plrOnboardingImageFileName("https://a.test/x.png"), plrOnboardingImageFileName("https://b.test/x.png"));
}

TEST_F(OnboardingData, ImagesAreFetchedCheckedAndCountedOnce) {
  std::mutex mutex;
  std::vector<std::pair<std::string, CldResponseCallback>> asked;
  cldSetGetHandlerForTest([&](const std::string& url, CldResponseCallback callback) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.emplace_back(url, std::move(callback));
  });
  auto answer = [&](size_t i, int error, const std::string& body) {
    CldResponseCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback = asked.at(i).second;
    }
    callback(error, body);
  };
  json::object missingLocale = image("https://img.test/1.png");
  missingLocale["img_url"] = json::object{{"de-DE", "https://img.test/1.png"}};
  const auto partial = parseOne(onboarding("partial", json::array{image("https://img.test/0.png"), missingLocale,
                                                                   image("https://img.test/2.png")}));
  plrOnboardingDownloadImages("com.example.game", partial);
  ASSERT_EQ(asked.size(), 1u);  // stops at the image without the locale
  answer(0, 0, png(16, 16));
  EXPECT_EQ(partial->downloadedCount, 1u);
  EXPECT_FALSE(partial->imagesReady);

  asked.clear();
  const auto full = parseOne(onboarding("full", json::array{image("https://img.test/a.png"), image("https://img.test/big"),
                                                            image("https://img.test/huge.png")}));
  plrOnboardingDownloadImages("com.example.game", full);
  plrOnboardingDownloadImages("com.example.game", full);  // an install while the first fetch runs
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(full->images[1].localPath.substr(full->images[1].localPath.size() - 4), ".jpg");
  answer(0, 0, png(8, 8));
  answer(3, 0, png(8, 8));  // the same image again counts once
  answer(1, 0, png(4097, 2));
  answer(2, 0, std::string(kOnboardingMaxImageBytes + 1, 'x'));
  EXPECT_EQ(full->downloadedCount, 1u);
  EXPECT_FALSE(full->imagesReady);
  EXPECT_TRUE(log.contains(XLOG_E, "4097x2 pixels"));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(full->images[1].localPath)));
  answer(4, 7, "");  // a transport error
  EXPECT_FALSE(full->imagesReady);
  answer(4, 0, png(4096, 1));
  answer(5, 0, png(2, 2));
  EXPECT_TRUE(full->imagesReady);

  // Files on disk count without a fetch.
  asked.clear();
  const auto again = parseOne(onboarding("again", json::array{image("https://img.test/a.png")}));
  plrOnboardingDownloadImages("com.example.game", again);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(again->imagesReady);
  // No images: never ready.
  const auto none = parseOne(onboarding("none", json::array{}));
  ASSERT_TRUE(none);
  none->images.clear();
  plrOnboardingDownloadImages("com.example.game", none);
  EXPECT_FALSE(none->imagesReady);

  // An image named anywhere but over https on the cloud's host is not asked for, nor are the ones
  // after it.
  for (const char* url : {"http://img.test/r.png", "https://elsewhere.test/r.png", "https://me:secret@img.test/r.png"}) {
    SCOPED_TRACE(url);
    asked.clear();
    log.clear();
    const auto refused = parseOne(onboarding("refused", json::array{image(url), image("https://img.test/r2.png")}));
    ASSERT_TRUE(refused);
    plrOnboardingDownloadImages("com.example.game", refused);
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(refused->imagesReady);
    EXPECT_TRUE(log.contains(XLOG_W, "Onboarding image: address refused"));
    EXPECT_FALSE(log.contains(XLOG_W, "secret"));
  }
}

TEST_F(OnboardingData, RecordsAreReadLeniently) {
  std::filesystem::create_directories(plrOnboardingCtx()->metaDir);
  lkvtest::writeFile(plrOnboardingCtx()->metaDir + "/Onboardings.json",
                     R"([{"onboarding_id": "a", "package": "p", "do_not_show_again": true, "show_count": 3},
                         {"package": "q", "show_count": "many"}, 7, {"onboarding_id": "late"}])");
  plrOnboardingLoadMetaData();
  PlrOnboardingContext* ctx = plrOnboardingCtx();
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->lock);
    ASSERT_EQ(ctx->records.size(), 2u);
    EXPECT_TRUE(ctx->records[0]->doNotShowAgain);
    EXPECT_EQ(ctx->records[0]->showCount, 3);
    EXPECT_EQ(ctx->records[1]->onboardingId, "");
    EXPECT_EQ(ctx->records[1]->package, "q");
    EXPECT_FALSE(ctx->records[1]->doNotShowAgain);
    EXPECT_EQ(ctx->records[1]->showCount, 0);
  }
  // Counting rewrites the whole file, members sorted, and keeps the records it did not change.
  plrOnboardingCountShow("a", "p");
  plrOnboardingSetDoNotShowAgain("b", "p");
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(metaText()));
  ASSERT_TRUE(doc.isArray());
  EXPECT_EQ(doc.array().size(), 3);
  EXPECT_EQ(doc.array()[0].toObject()["show_count"].toInt(), 4);
  EXPECT_EQ(doc.array()[2].toObject()["do_not_show_again"].toBool(), true);
  EXPECT_EQ(doc.array()[2].toObject()["show_count"].toInt(), 0);
  const std::string text = metaText();
  EXPECT_LT(text.find("\"do_not_show_again\""), text.find("\"onboarding_id\""));
  EXPECT_LT(text.find("\"package\""), text.find("\"show_count\""));
}

TEST_F(OnboardingData, AnUnparsableFileIsKeptAsideAndAMissingOneKeepsTheRecords) {
  plrOnboardingCountShow("a", "p");
  std::filesystem::remove(plrOnboardingCtx()->metaDir + "/Onboardings.json");
  plrOnboardingLoadMetaData();
  {
    std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
    EXPECT_EQ(plrOnboardingCtx()->records.size(), 1u);
  }
  lkvtest::writeFile(plrOnboardingCtx()->metaDir + "/Onboardings.json", "[{\"onboarding_id\": ");
  plrOnboardingCountShow("b", "p");
  EXPECT_TRUE(log.contains(XLOG_E, "kept as"));
  EXPECT_TRUE(std::filesystem::exists(plrOnboardingCtx()->metaDir + "/Onboardings.json.bad"));
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(metaText()));
  ASSERT_EQ(doc.array().size(), 1);
  EXPECT_EQ(doc.array()[0].toObject()["onboarding_id"].toString(), "b");
}

// ---- Two processes ----

pid_t startHelper(std::vector<std::string> args) {
  args.insert(args.begin(), LKV_ONBOARDING_HELPER);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(OnboardingData, TwoProcessesCountAndSwitchOffAtOnceAndTheOtherReloads) {
  constexpr int kCounts = 40;
  // This process is instance Pie64 with its player server: the helper's saves tell it to reload.
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, utlGetObjectName("plr_Pie64"), &plrDecodeAll, plrMaxReplyLen()), 0);
  const pid_t helper = startHelper({"count", "helper-onb", "com.example.game", std::to_string(kCounts), "Pie64"});
  ASSERT_GT(helper, 0);
  for (int i = 0; i < kCounts; ++i) plrOnboardingCountShow("main-onb", "com.example.game");
  plrOnboardingSetDoNotShowAgain("main-off", "com.example.game");
  EXPECT_EQ(reap(helper), 0);
  // The helper's last notice reaches the server thread: the records follow the file.
  auto recordOf = [](const std::string& id) -> PlrOnboardingData {
    std::lock_guard<std::recursive_mutex> lock(plrOnboardingCtx()->lock);
    for (const auto& r : plrOnboardingCtx()->records)
      if (r->onboardingId == id) return *r;
    return {};
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((recordOf("helper-onb").showCount != kCounts || !recordOf("helper-off").doNotShowAgain) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recordOf("helper-onb").showCount, kCounts);
  EXPECT_TRUE(recordOf("helper-off").doNotShowAgain);
  EXPECT_TRUE(log.contains(XLOG_I, "plrOnboardingOnDataChangedClbk"));
  ipcServerFini(server);

  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(metaText()));
  std::map<std::string, std::pair<int, bool>> file;
  for (const QJsonValue& v : doc.array())
    file[v.toObject()["onboarding_id"].toString().toStdString()] = {v.toObject()["show_count"].toInt(),
                                                                   v.toObject()["do_not_show_again"].toBool()};
  EXPECT_EQ(file["main-onb"], std::make_pair(kCounts, false));
  EXPECT_EQ(file["helper-onb"], std::make_pair(kCounts, false));
  EXPECT_EQ(file["main-off"], std::make_pair(0, true));
  EXPECT_EQ(file["helper-off"], std::make_pair(0, true));
}

}  // namespace
