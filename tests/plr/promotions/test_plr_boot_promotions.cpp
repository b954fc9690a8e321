// Boot promotions: cloud replies (answered by the test, images too), the bundle switch and its files in
// the instance's Promotions folder, Promotions.json read back (age, orientation, names), the rotation on
// the one-shot timer over a manual clock with its impression counts, button clicks at once or at the
// end of the boot, and the launched app's banner.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QImage>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QVariant>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/promotions/plr_cloud_data.h"
#include "plr/promotions/plr_promotions.h"
#include "plr_test_data.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "url_recorder.h"
#include "wait_until.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the main window: records the boot-screen calls.
class BootScreen : public QQuickWindow {
  Q_OBJECT
 public:
  std::vector<std::string> calls;
  Q_INVOKABLE void fChangeBootPromotion(QVariant image, QVariant button, QVariant message) {
    calls.push_back(fs::path(image.toString().toStdString()).filename().string() + "|" +
                    button.toString().toStdString() + "|" + message.toString().toStdString());
  }
  Q_INVOKABLE void fSetDefaultAppSpecificBootBanner(QVariant file, QVariant title, QVariant details) {
    calls.push_back("banner " + file.toString().toStdString() + "|" + title.toString().toStdString() + "|" +
                    details.toString().toStdString());
  }
};

std::string png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkMagenta);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// One promotion element: its image at https://img.test/<id><ending> and a click action.
std::string promotion(const std::string& id, const std::string& ending = ".png",
                      const std::string& action = R"("click_generic_action":"UserBrowser","click_action_value":"https://shop.test/x")") {
  return R"({"id":")" + id + R"(","image_url":"https://img.test/)" + id + ending + R"(","button_text":"Get )" + id +
         R"(","promo_button_click_status_text":"Opening )" + id + R"(","order":"o)" + id +
         R"(","extra_payload":{"hash_tags":"#)" + id + R"(",)" + action + "}}";
}

std::string bundle(const std::string& id, int displayTime, const std::vector<std::string>& promotions,
                   const std::string& extra = "") {
  std::string images;
  for (const std::string& p : promotions) images += (images.empty() ? "" : ",") + p;
  return R"({"success":true,)" + extra + R"("boot_promotion_obj":{"boot_promotion_id":")" + id +
         R"(","boot_promotion_display_time":)" + std::to_string(displayTime) + R"(,"boot_promotion_images":[)" + images +
         "]}}";
}

struct BootPromotions : ::testing::Test {
  // The rotation's timer thread waits on it for the rest of the process.
  static inline XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1773144000), xtimeSecToUs(1000));
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  static inline std::string dataDir;
  std::unique_ptr<BootScreen> screen;
  std::unique_ptr<lkvtest::StatsRecorder> stats;
  std::mutex mutex;
  std::vector<std::pair<std::string, CldResponseCallback>> pending;  // cloud requests not answered yet

  static void SetUpTestSuite() {
    lkvtest::uiTestApp();
    if (!dataDir.empty()) return;
    // The pictures' host is the cloud's as this machine's file names it.
    plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.larkvale_cdn_url=\"https://img.test\"\n",
                         &dataDir);
    confSetCurrentInstance("Pie64");
    appcInit("Pie64");
    xtimeSetClock(clock);
  }
  void SetUp() override {
    screen = std::make_unique<BootScreen>();
    stats.reset();  // one recorder at a time: the old one's end unsets the recorder
    stats = std::make_unique<lkvtest::StatsRecorder>();
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->mainWindow = screen.get();
    ctx->fbWidth = 1280;
    ctx->fbHeight = 720;
    ctx->state = PLR_STATE_STARTING_ANDROID;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    plrPromotionsResetForTest("Pie64");
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      std::lock_guard<std::mutex> lock(mutex);
      pending.emplace_back(url, std::move(callback));
    });
  }
  void TearDown() override {
    cldSetGetHandlerForTest({});
    plrCtx()->mainWindow = nullptr;
    plrCtx()->state = PLR_STATE_INITIALIZING;
    settle();
    stats.reset();
    screen.reset();
  }
  static fs::path folder() { return fs::path(dataDir) / "Engine" / "Pie64" / "Promotions"; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  // Runs what the timer thread has due now, then what was posted to the main thread.
  void settle() {
    std::atomic<bool> reached{false};
    xtimerAdd(0, [&] { reached = true; });
    ASSERT_TRUE(lkvtest::waitUntil([&] { return reached.load(); }, 10000));
    QCoreApplication::processEvents();
  }
  void reply(const std::string& body, const std::string& package = "") {
    std::thread([&] { plrOnPromotionsReply(package, 0, body); }).join();
    settle();
  }
  std::vector<std::pair<std::string, CldResponseCallback>> takePending() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(pending, {});
  }
  // Answers every request waiting: an error for URLs holding `failing`, else a small picture.
  void answerImages(const std::string& failing = "\x01") {
    for (auto& [url, callback] : takePending())
      std::thread([&] {
        if (url.find(failing) != std::string::npos) callback(7, "");
        else callback(0, png(32, 18));
      }).join();
    settle();
  }
  // Makes a bundle current the way a reply does.
  void makeCurrent(const std::string& id, int displayTime, const std::vector<std::string>& promotions) {
    reply(bundle(id, displayTime, promotions));
    answerImages();
  }
  std::string next() {
    std::string image, button, message;
    uint32_t ms = 0;
    if (plrPromotionsGetNextPromotion(image, button, message, ms) != 0) return "none";
    return fs::path(image).filename().string() + "|" + std::to_string(ms);
  }
  std::string savedJson() const { return lkvtest::readFile((folder() / "Promotions.json").string()); }
};

// ---- Replies ----

TEST_F(BootPromotions, RepliesThatAreFaultyOrFailedChangeNothing) {
  makeCurrent("b1", 3000, {promotion("p1")});
  const std::string saved = savedJson();
  const struct {
    const char* body;
    const char* line;
  } cases[] = {
      {R"({"success":false,"boot_promotion_obj":{}})", "Promotions call returned failure"},
      {R"({"boot_promotion_obj":{}})", "json value success: Not defined"},
      {R"({"success":"yes"})", "json value success: Invalid type"},
      {R"({"success":true,"auto_gen_boot_banner":{"app_name":"A","app_category":"C","developer_name":"D"},"boot_promotion_obj":{}})",
       "json value app_icon_url: Not defined"},
      {R"({"success":true,"auto_gen_boot_banner":[],"boot_promotion_obj":{}})", "json value auto_gen_boot_banner: Invalid type"},
      {R"({"success":true,"boot_promotion_obj":[]})", "json value boot_promotion_obj: Invalid type"},
      {R"({"success":true,"boot_promotion_obj":{"boot_promotion_id":5}})", "json value boot_promotion_id: Invalid type"},
      {"not json", "json value success: Not defined"},
      {" \n", "the cloud has no promotions for this installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    log.clear();
    reply(c.body);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(takePending().empty());
    EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
    EXPECT_EQ(savedJson(), saved);
  }
}

TEST_F(BootPromotions, TheSameBundleIdOnlyRenewsTheSavedTime) {
  makeCurrent("b1", 3000, {promotion("p1")});
  const std::string before = savedJson();
  clock->advanceUs(xtimeSecToUs(3600));
  reply(bundle("b1", 9000, {promotion("p1"), promotion("p2")}));
  EXPECT_TRUE(takePending().empty());
  EXPECT_TRUE(log.contains(XLOG_I, "Boot Promotions already downloaded: id b1"));
  const std::string after = savedJson();
  EXPECT_NE(after, before);
  const QJsonObject a = QJsonDocument::fromJson(QByteArray::fromStdString(after)).object()["boot_promotion_obj"].toObject();
  const QJsonObject b = QJsonDocument::fromJson(QByteArray::fromStdString(before)).object()["boot_promotion_obj"].toObject();
  EXPECT_NE(a["last_modified_time"], b["last_modified_time"]);
  EXPECT_EQ(a["boot_promotion_display_time"].toInt(), 3000);
  EXPECT_EQ(a["boot_promotion_images"].toArray().size(), 1);
}

TEST_F(BootPromotions, ABundleSwitchesOnlyWhenEveryImageArrived) {
  makeCurrent("b1", 3000, {promotion("p1")});
  EXPECT_EQ(screen->calls, (std::vector<std::string>{"BootPromotion_p1.png|Get p1|Opening p1"}));
  reply(bundle("b2", 4000, {promotion("q1"), promotion("q2"), promotion("q3"), promotion("q4"), promotion("q5")}));
  answerImages("q3");
  EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  EXPECT_NE(savedJson().find("\"b1\""), std::string::npos);
  // The four written pictures stay.
  EXPECT_EQ(files(), (std::set<std::string>{"BootPromotion_p1.png", "BootPromotion_q1.png", "BootPromotion_q2.png",
                                            "BootPromotion_q4.png", "BootPromotion_q5.png", "Promotions.json"}));

  // A file-name ending that is none (the last "." in the host) fails like a failed download.
  reply(bundle("b3", 4000, {promotion("r1"), promotion("r2", "")}), "");
  answerImages();
  EXPECT_TRUE(log.contains(XLOG_E, "Cannot open boot promotion image file BootPromotion_r2.test/r2 for writing"));
  EXPECT_EQ(next(), "BootPromotion_p1.png|3000");

  // A picture too large is refused before it is written.
  reply(bundle("b4", 4000, {promotion("s1")}));
  for (auto& [url, callback] : takePending()) callback(0, png(2049, 10));
  EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  EXPECT_FALSE(fs::exists(folder() / "BootPromotion_s1.png"));

  // An image named anywhere but over https on the cloud's host is not asked for, nor are the others
  // of its bundle, which does not switch.
  for (const char* url : {"http://img.test/t2.png", "https://elsewhere.test/t2.png", "https://me:secret@img.test/t2.png"}) {
    SCOPED_TRACE(url);
    log.clear();
    std::string refused = promotion("t2");
    refused.replace(refused.find("https://img.test/t2.png"), std::strlen("https://img.test/t2.png"), url);
    reply(bundle("b5", 4000, {promotion("t1"), refused}));
    EXPECT_TRUE(takePending().empty());
    EXPECT_TRUE(log.contains(XLOG_W, "Boot promotion image: address refused"));
    EXPECT_FALSE(log.contains(XLOG_W, "secret"));
    EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  }
}

TEST_F(BootPromotions, AtTheSwitchPicturesTheNewBundleSharesAreKept) {
  makeCurrent("b1", 3000, {promotion("p1"), promotion("p2")});
  makeCurrent("b2", 3000, {promotion("p1"), promotion("p3", ".JPG")});
  EXPECT_EQ(files(), (std::set<std::string>{"BootPromotion_p1.png", "BootPromotion_p3.JPG", "Promotions.json"}));
  EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  EXPECT_EQ(next(), "BootPromotion_p3.JPG|3000");
  // A running rotation goes on with the new bundle: only the first switch started it.
  EXPECT_EQ(screen->calls.size(), 1u);
}

TEST_F(BootPromotions, AnEmptyBundleClearsTheScreenAndTheStoredPromotions) {
  const struct {
    const char* name;
    bool current;
    std::string body;
  } cases[] = {
      {"no bundle object", true, R"({"success":true})"},
      {"display time -1", true, bundle("b9", -1, {promotion("x1")})},
      {"empty id, nothing current", false, bundle("", 3000, {promotion("x1")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.current) makeCurrent("b1", 3000, {promotion("p1")});
    fs::create_directories(folder() / "keep");
    lkvtest::writeFile((folder() / "BootPromoApp_com.a.b").string(), "x");
    screen->calls.clear();
    reply(c.body);
    EXPECT_EQ(screen->calls, (std::vector<std::string>{"||"}));
    EXPECT_EQ(next(), "none");
    // With a bundle current its own files go; with none, every file does.
    const std::set<std::string> left =
        c.current ? std::set<std::string>{"BootPromoApp_com.a.b", "keep"} : std::set<std::string>{"keep"};
    EXPECT_EQ(files(), left);
    TearDown();
  }
}

// ---- Bundles and Promotions.json ----

TEST_F(BootPromotions, BundleReaderRefusesMalformedAndOldBundles) {
  const struct {
    const char* name;
    std::string obj;
    int promotions;  // -1: refused
  } cases[] = {
      {"display time rounds", R"({"boot_promotion_id":"a","boot_promotion_display_time":2500.5})", 0},
      {"display time below -1", R"({"boot_promotion_id":"a","boot_promotion_display_time":-2})", -1},
      {"display time as text", R"({"boot_promotion_display_time":"5"})", -1},
      {"element not an object", R"({"boot_promotion_images":[1]})", -1},
      {"required member missing", R"({"boot_promotion_images":[{"id":"a","image_url":"u","button_text":"b","extra_payload":{}}]})", -1},
      {"id that cannot name a file", "{\"boot_promotion_images\":[" + promotion("../x") + "]}", -1},
      {"id too long", "{\"boot_promotion_images\":[" + promotion(std::string(65, 'a')) + "]}", -1},
      {"no action: left out", "{\"boot_promotion_images\":[" + promotion("a", ".png", R"("x":1)") + "," + promotion("b") + "]}", 1},
      {"49 hours old", R"({"last_modified_time":"Sun Mar 8 11:00:00 2026"})", -1},
      {"47 hours old", R"({"last_modified_time":"Sun Mar 8 13:00:00 2026"})", 0},
      {"time that does not read", R"({"last_modified_time":"yesterday"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(R"({"boot_promotion_obj":)" + c.obj + "}")).object();
    const std::unique_ptr<PlrBootPromotionBundle> b = plrGetPromotionBundleFromJsonObj(root);
    EXPECT_EQ(b ? static_cast<int>(b->promotions.size()) : -1, c.promotions);
    if (b && std::string(c.name) == "display time rounds") {
      EXPECT_EQ(b->displayTimeMs, 2501);
    }
  }
}

TEST_F(BootPromotions, TheStoredBundleIsReadBackOnlyWhenYoungSameOrientationAndPlainNames) {
  makeCurrent("b1", 3000, {promotion("p1")});
  const QJsonObject saved = QJsonDocument::fromJson(QByteArray::fromStdString(savedJson())).object();
  const struct {
    const char* name;
    int64_t ageHours;
    int width;
    const char* image;
    bool loads;
  } cases[] = {
      {"as saved", 0, 1280, "BootPromotion_p1.png", true},
      {"47 hours old", 47, 1280, "BootPromotion_p1.png", true},
      {"49 hours old", 49, 1280, "BootPromotion_p1.png", false},
      {"portrait now", 0, 600, "BootPromotion_p1.png", false},
      {"image outside the folder", 0, 1280, "../../x.png", false},
      {"image in a subfolder", 0, 1280, "a/b.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The local time of writing, as the file holds it.
    const QDateTime written = QDateTime::fromSecsSinceEpoch(xtimeNowUs() / 1000000 - c.ageHours * 3600, Qt::UTC);
    QJsonObject obj = saved["boot_promotion_obj"].toObject();
    obj["last_modified_time"] = QDateTime(written.date(), written.time(), Qt::LocalTime).toString(Qt::TextDate);
    QJsonArray images = obj["boot_promotion_images"].toArray();
    QJsonObject first = images[0].toObject();
    first["image_url"] = c.image;
    images[0] = first;
    obj["boot_promotion_images"] = images;
    QJsonObject root = saved;
    root["boot_promotion_obj"] = obj;
    lkvtest::writeFile((folder() / "Promotions.json").string(), QJsonDocument(root).toJson().toStdString());
    plrCtx()->fbWidth = c.width;
    const std::unique_ptr<PlrBootPromotionBundle> b = plrLoadPromotionBundleFromFile();
    EXPECT_EQ(b != nullptr, c.loads);
    if (b) {
      EXPECT_EQ(b->promotions.at(0)->image, "BootPromotion_p1.png");
    }
    plrCtx()->fbWidth = 1280;
  }
  fs::remove(folder() / "Promotions.json");
  EXPECT_EQ(plrLoadPromotionBundleFromFile(), nullptr);
  EXPECT_TRUE(log.contains(XLOG_W, "Could not open Promotions.json"));
}

// ---- Rotation, impressions, clicks ----

TEST_F(BootPromotions, StoredPromotionsRotateUntilReadyAndTheirShowingsAreCounted) {
  // Stored by an earlier run (which was ready: nothing rotates here).
  plrCtx()->state = PLR_STATE_READY;
  makeCurrent("b1", 5000, {promotion("p1"), promotion("p2"), promotion("p3")});
  plrCtx()->state = PLR_STATE_STARTING_ANDROID;
  screen->calls.clear();
  // A new run: the stored bundle shows at start and the cloud is asked.
  plrPromotionsResetForTest("Pie64");
  plrPromotionsInit("Pie64");
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !pending.empty();
  }));
  EXPECT_NE(takePending().at(0).first.find("promotion"), std::string::npos);
  settle();
  for (int step = 0; step < 3; ++step) {
    clock->advanceUs(5000000);
    settle();
  }
  EXPECT_EQ(screen->calls, (std::vector<std::string>{"BootPromotion_p1.png|Get p1|Opening p1",
                                                     "BootPromotion_p2.png|Get p2|Opening p2",
                                                     "BootPromotion_p3.png|Get p3|Opening p3",
                                                     "BootPromotion_p1.png|Get p1|Opening p1"}));
  plrCtx()->state = PLR_STATE_READY;
  clock->advanceUs(5000000);
  settle();
  EXPECT_EQ(screen->calls.size(), 4u);
  plrPromotionsSendBootPromoImpressionStats();
  const std::vector<std::string> sent = stats->events();
  ASSERT_EQ(sent.size(), 1u);
  const std::string report = sent[0].substr(sent[0].rfind(", [") + 2);
  std::map<std::string, std::string> frequency;
  for (const QJsonValue v : QJsonDocument::fromJson(QByteArray::fromStdString(report)).array()) {
    const QJsonObject o = v.toObject();
    frequency[o["id"].toString().toStdString()] = o["frequency"].toString().toStdString();
    EXPECT_EQ(o["click_generic_action"].toString(), "UserBrowser");
    EXPECT_EQ(o["hash_tags"].toString(), "#" + o["id"].toString());
    EXPECT_EQ(o["image_url"].toString(), "BootPromotion_" + o["id"].toString() + ".png");
  }
  EXPECT_EQ(frequency, (std::map<std::string, std::string>{{"p1", "2"}, {"p2", "1"}, {"p3", "1"}}));
}

TEST_F(BootPromotions, DisplayTimeZeroKeepsTheFirstPromotion) {
  makeCurrent("b1", 0, {promotion("p1"), promotion("p2")});
  clock->advanceUs(xtimeSecToUs(3600));
  settle();
  EXPECT_EQ(screen->calls, (std::vector<std::string>{"BootPromotion_p1.png|Get p1|Opening p1"}));
}

TEST_F(BootPromotions, ClicksRunTheirActionAtOnceOrWhenTheBootEnds) {
  lkvtest::UrlRecorder browser;
  QDesktopServices::setUrlHandler("https", &browser, "open");
  const std::string guestUrl = R"("click_generic_action":"OpenGuestUrl","click_action_value":"https://in.guest/x")";
  const std::string none = R"("click_generic_action":"None")";
  // Nothing handed out yet: a click does nothing.
  plrPromotionsOnButtonClicked();
  EXPECT_TRUE(stats->events().empty());

  makeCurrent("b1", 0, {promotion("g", ".png", guestUrl)});
  std::vector<std::string> calls = lkvtest::guestCallsDuring(log, [] { plrPromotionsOnButtonClicked(); });
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(stats->countHolding("OpenGuestUrl"), 1);
  EXPECT_FALSE(plrCtx()->homeOnboardingAllowed);
  EXPECT_EQ(next(), "none");  // a click ends the rotation
  calls = lkvtest::guestCallsDuring(log, [] { plrPromotionsOnBootCompleted(); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("https://in.guest/x"), std::string::npos);
  // Once only.
  EXPECT_TRUE(lkvtest::guestCallsDuring(log, [] { plrPromotionsOnBootCompleted(); }).empty());

  SetUp();
  makeCurrent("b2", 0, {promotion("u")});
  plrPromotionsOnButtonClicked();
  plrPromotionsOnButtonClicked();
  EXPECT_EQ(browser.opened, (std::vector<std::string>{"https://shop.test/x", "https://shop.test/x"}));
  EXPECT_EQ(stats->countHolding("UserBrowser"), 2);
  plrPromotionsOnBootCompleted();
  EXPECT_EQ(browser.opened.size(), 2u);

  SetUp();
  makeCurrent("b3", 0, {promotion("n", ".png", none)});
  plrPromotionsOnButtonClicked();
  EXPECT_TRUE(stats->events().empty());
  QDesktopServices::unsetUrlHandler("https");
}

// ---- App banner ----

TEST_F(BootPromotions, TheAppBannerShowsWhileNoPromotionDoesAndItsFailureStopsTheSwitch) {
  const std::string banner =
      R"("auto_gen_boot_banner":{"app_name":"Farm","app_category":"Casual","developer_name":"Dev Co","app_icon_url":"https://img.test/icon/farm"},)";
  reply(R"({"success":true,)" + banner + R"("boot_promotion_obj":{}})", "com.farm.game");
  answerImages();
  const std::string file = (folder() / "BootPromoApp_com.farm.game").string();
  EXPECT_EQ(screen->calls, (std::vector<std::string>{"||", "banner " + file + "|Farm|Casual | Dev Co"}));
  EXPECT_TRUE(fs::exists(file));

  // A package that cannot name a file gets no banner; the bundle still comes.
  screen->calls.clear();
  reply(bundle("b1", 3000, {promotion("p1")}, banner), "../etc");
  answerImages();
  EXPECT_TRUE(log.contains(XLOG_W, "not a package name"));
  EXPECT_EQ(screen->calls, (std::vector<std::string>{"BootPromotion_p1.png|Get p1|Opening p1"}));

  // A banner that fails (not downloaded, or no picture to write) is a failed download of its reply: the
  // bundle that came with it does not switch.
  SetUp();
  makeCurrent("b1", 3000, {promotion("p1")});
  reply(bundle("b2", 3000, {promotion("p2")}, banner), "com.farm.game");
  answerImages("/icon/");
  EXPECT_TRUE(log.contains(XLOG_W, "Boot promotion app image of com.farm.game not downloaded"));
  EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  reply(bundle("b4", 3000, {promotion("p4")}, banner), "com.farm.game");
  std::vector<std::pair<std::string, CldResponseCallback>> requests = takePending();
  ASSERT_EQ(requests.size(), 2u);
  std::thread([&] { requests[0].second(0, std::string(16, 'x')); }).join();  // the banner: no picture
  std::thread([&] { requests[1].second(0, png(32, 18)); }).join();
  settle();
  EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  EXPECT_FALSE(fs::exists(folder() / "BootPromoApp_com.farm.game"));

  // A banner named anywhere but over https on the cloud's host is not asked for and fails as well.
  const std::string icon = "https://img.test/icon/farm";
  for (const char* url : {"http://img.test/icon/farm", "https://icon.test/farm", "https://me:secret@img.test/icon/farm"}) {
    SCOPED_TRACE(url);
    log.clear();
    std::string elsewhere = banner;
    elsewhere.replace(elsewhere.find(icon), icon.size(), url);
    reply(bundle("b6", 3000, {promotion("p6")}, elsewhere), "com.farm.game");
    const auto requests = takePending();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, "https://img.test/p6.png");
    std::thread([&] { requests[0].second(0, png(32, 18)); }).join();
    settle();
    EXPECT_TRUE(log.contains(XLOG_W, "Boot promotion app image: address refused"));
    EXPECT_FALSE(log.contains(XLOG_W, "secret"));
    EXPECT_EQ(next(), "BootPromotion_p1.png|3000");
  }

  // With promotions current the banner is not shown.
  SetUp();
  makeCurrent("b3", 3000, {promotion("p3")});
  screen->calls.clear();
  reply(bundle("b3", 3000, {promotion("p3")}, banner), "com.farm.game");
  answerImages();
  for (const std::string& call : screen->calls) EXPECT_EQ(call.rfind("banner", 0), std::string::npos) << call;
}

}  // namespace

#include "test_plr_boot_promotions.moc"
