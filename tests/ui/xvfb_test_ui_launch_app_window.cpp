// The store-install popup's window type: the store card fetched through the cloud module, with the
// cloud's answers given by the test on a worker thread as the cloud thread would.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cld/cld.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_launch_app_window.h"
#include "ui_test_support.h"
#include "utl/utl.h"

namespace fs = std::filesystem;

namespace {

// The requests the cloud module was asked for, answered later by the test.
class FakeCloud {
 public:
  FakeCloud() {
    cldSetGetHandlerForTest([this](const std::string& url, CldResponseCallback callback) {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back({url, std::move(callback)});
    });
  }
  ~FakeCloud() { cldSetGetHandlerForTest(nullptr); }

  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : pending_) out.push_back(request.url);
    return out;
  }
  // Answers the pending request for the URL on a worker thread and forgets it; false when none waits.
  bool answer(const std::string& url, int error, const std::string& body) {
    CldResponseCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->url != url) continue;
        callback = std::move(it->callback);
        pending_.erase(it);
        break;
      }
    }
    if (!callback) return false;
    std::thread([&] { callback(error, body); }).join();
    return true;
  }

 private:
  struct Request {
    std::string url;
    CldResponseCallback callback;
  };
  std::mutex mutex_;
  std::vector<Request> pending_;
};

constexpr const char* kInfoUrl =
    "https://cloud.example/app/info?pkg={}&country=US&include_fields=banner&locale=en-US";

std::string infoUrl(const std::string& package) {
  std::string url = kInfoUrl;
  url.replace(url.find("{}"), 2, package);
  return url;
}

// The data folder under the system root, the configuration the cloud requests read, the framework up.
void setUpCard() {
  lkvtest::uiTestApp();
  uiInit();
  static const std::string dataDir = [] {
    const std::string dir = lkvtest::sysRoot() + "/data";
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "UserDefinedDir", dir);
    return dir;
  }();
  lkvtest::writeFile(dataDir + "/larkvale.conf",
                     "lkv.larkvale_cloud_url=\"https://cloud.example\"\nlkv.larkvale_cdn_url=\"https://cdn.example\"\n"
                     "lkv.country=\"US\"\nlkv.locale=\"en-US\"\n");
  ASSERT_EQ(confInit(dataDir + "/larkvale.conf", false, false), 0);
}

std::string pngBytes(const QColor& color, int width, int height) {
  QImage picture(width, height, QImage::Format_ARGB32);
  picture.fill(color);
  QPainter painter(&picture);
  painter.fillRect(0, height / 2, width, height - height / 2, color.darker(160));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Lets the posted answers reach the window.
void settle() {
  for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
}

std::string fileOf(const QString& location) { return QUrl(location).toLocalFile().toStdString(); }

TEST(UiLaunchAppWindow, CardTextsPicturesAndTheirCacheFolder) {
  ASSERT_NO_FATAL_FAILURE(setUpCard());
  FakeCloud cloud;
  UiLaunchAppWindow window;
  QSignalSpy category(&window, &UiLaunchAppWindow::appCategoryChanged);
  window.loadWindow("\"com.example.game\"", "Pie64");
  EXPECT_EQ(window.appPackage(), "com.example.game");
  ASSERT_EQ(cloud.urls(), std::vector<std::string>{infoUrl("com.example.game")});

  ASSERT_TRUE(cloud.answer(infoUrl("com.example.game"), 0,
                           R"({"app_info": {"title": "Example Game", "localised_category": "", "category": "Action",)"
                           R"( "icon_url": "https://cdn.example/icon.png"}})"));
  EXPECT_EQ(window.appName(), "");  // handled on the main thread only
  settle();
  EXPECT_EQ(window.appName(), "Example Game");
  EXPECT_EQ(window.appCategory(), "Action");
  EXPECT_EQ(category.count(), 2);  // the empty localised text, then the fallback
  // No banner in the card: the default banner stays and only the icon is fetched.
  EXPECT_EQ(cloud.urls(), std::vector<std::string>{"https://cdn.example/icon.png"});
  const std::string icon = pngBytes(Qt::darkCyan, 64, 64);
  ASSERT_TRUE(cloud.answer("https://cdn.example/icon.png", 0, icon));
  settle();
  const fs::path cache = utlDataDir() / "Engine/Pie64/Promotions/FleAppCache";
  EXPECT_EQ(UiLaunchAppWindow::cacheFolder("Pie64"), cache);
  EXPECT_EQ(fileOf(window.appIconImage()), (cache / "com.example.game_iconurl.png").string());
  EXPECT_EQ(lkvtest::readFile(fileOf(window.appIconImage())), icon);
  EXPECT_EQ(window.coverImage(), "qrcAssets/AppInstallCoverImage.png");

  // A second card of the same instance renews the cache folder: the first card's pictures go.
  UiLaunchAppWindow second;
  second.loadWindow("com.other.app", "Pie64");
  ASSERT_TRUE(cloud.answer(infoUrl("com.other.app"), 0,
                           R"({"app_info": {"title": "Other", "localised_category": "Puzzle", "category": "Games",)"
                           R"( "banner_url": "https://cdn.example/banner.png", "icon_url": "https://cdn.example/o.png"}})"));
  settle();
  EXPECT_EQ(second.appCategory(), "Puzzle");
  EXPECT_FALSE(fs::exists(cache / "com.example.game_iconurl.png"));
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(cloud.urls(), (std::vector<std::string>{"https://cdn.example/banner.png", "https://cdn.example/o.png"}));
  const std::string banner = pngBytes(Qt::darkMagenta, 320, 150);
  ASSERT_TRUE(cloud.answer("https://cdn.example/banner.png", 0, banner));
  // A failed download leaves the property as it is.
  ASSERT_TRUE(cloud.answer("https://cdn.example/o.png", 7, ""));
  settle();
  EXPECT_EQ(fileOf(second.coverImage()), (cache / "com.other.app_bannerurl.png").string());
  EXPECT_EQ(lkvtest::readFile(fileOf(second.coverImage())), banner);
  EXPECT_EQ(second.coverSize(), QSize(320, 150)) << "the size the interface decodes it at";
  EXPECT_EQ(second.appIconImage(), "");
  // Nothing but the finished pictures is left in the folder.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(cache)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"com.other.app_bannerurl.png"});

  // A picture whose canvas is too large for its reader (a GIF's 4100x63235 logical screen around a
  // 4x4 frame) is not kept: the interface would decode the whole canvas.
  UiLaunchAppWindow third;
  third.loadWindow("com.third.app", "Pie64");
  ASSERT_TRUE(cloud.answer(infoUrl("com.third.app"), 0,
                           R"({"app_info": {"title": "Third", "banner_url": "https://cdn.example/t.svg", "icon_url": "https://cdn.example/t.gif"}})"));
  settle();
  const char tall[] = "GIF87a\x04\x10\x03\xF7\x80\0\0\0\0\0\0\0\0\x2C\0\0\0\0\x04\0\x04\0\0\x02\x02\x44\x01\0\x3B";
  ASSERT_TRUE(cloud.answer("https://cdn.example/t.gif", 0, std::string(tall, sizeof tall - 1)));
  // So is an SVG that shows a small size in a comment before its real root.
  ASSERT_TRUE(cloud.answer("https://cdn.example/t.svg", 0,
                           "<!-- <svg width=\"10\" height=\"10\"> -->\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "width=\"20000\" height=\"20000\"><rect width=\"20000\" height=\"20000\"/></svg>"));
  settle();
  EXPECT_EQ(third.appIconImage(), "");
  EXPECT_EQ(third.coverImage(), "qrcAssets/AppInstallCoverImage.png");
}

TEST(UiLaunchAppWindow, AnswersForClosedOrDestroyedWindowsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(setUpCard());
  FakeCloud cloud;
  const std::string reply = R"({"app_info": {"title": "Late", "banner_url": "https://cdn.example/late.png"}})";
  auto window = std::make_unique<UiLaunchAppWindow>();
  QSignalSpy closed(window.get(), &UiLaunchAppWindow::closed);
  window->loadWindow("com.example.late", "Pie64");
  window->show();
  window->close();
  EXPECT_EQ(closed.count(), 1);
  ASSERT_TRUE(cloud.answer(infoUrl("com.example.late"), 0, reply));
  settle();
  EXPECT_EQ(window->appName(), "");
  EXPECT_TRUE(cloud.urls().empty());

  // Destroyed between the reply and its handling, or before the download ends.
  window = std::make_unique<UiLaunchAppWindow>();
  window->loadWindow("com.example.late", "Pie64");
  ASSERT_TRUE(cloud.answer(infoUrl("com.example.late"), 0, reply));
  window.reset();
  settle();
  EXPECT_TRUE(cloud.urls().empty());
  window = std::make_unique<UiLaunchAppWindow>();
  window->loadWindow("com.example.late", "Pie64");
  ASSERT_TRUE(cloud.answer(infoUrl("com.example.late"), 0, reply));
  settle();
  EXPECT_EQ(window->appName(), "Late");
  window.reset();
  ASSERT_TRUE(cloud.answer("https://cdn.example/late.png", 0, pngBytes(Qt::red, 8, 8)));
  settle();
  EXPECT_FALSE(fs::exists(UiLaunchAppWindow::cacheFolder("Pie64") / "com.example.late_bannerurl.png"));
}

TEST(UiLaunchAppWindow, NamesOutsideTheirGrammarFetchNothing) {
  ASSERT_NO_FATAL_FAILURE(setUpCard());
  FakeCloud cloud;
  struct Case {
    const char* package;
    const char* instance;
  } cases[] = {
      {"../x", "Pie64"},          {"\"../x\"", "Pie64"},      {"com.example/../../x", "Pie64"},
      {"com", "Pie64"},           {"", "Pie64"},              {"com.example.game", "../Pie64"},
      {"com.example.game", ""},   {"com.example.game", "Pie64/x"},
  };
  for (const Case& c : cases) {
    lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_W);
    UiLaunchAppWindow window;
    window.loadWindow(c.package, c.instance);
    EXPECT_TRUE(cloud.urls().empty()) << c.package << " " << c.instance;
    EXPECT_TRUE(log.contains(XLOG_W, "not a valid name")) << c.package << " " << c.instance;
  }
  EXPECT_FALSE(fs::exists(utlDataDir() / "Engine"));
}

TEST(UiLaunchAppWindow, BadRepliesAndPicturesKeepTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(setUpCard());
  FakeCloud cloud;
  const std::string url = infoUrl("com.example.game");
  for (const char* body : {"", "not json", "[1, 2]", R"({"title": "x"})", R"({"app_info": "x"})"}) {
    lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_W);
    UiLaunchAppWindow window;
    window.loadWindow("com.example.game", "Pie64");
    ASSERT_TRUE(cloud.answer(url, 0, body));
    settle();
    EXPECT_EQ(window.appName(), "") << body;
    EXPECT_EQ(window.coverImage(), "qrcAssets/AppInstallCoverImage.png") << body;
    EXPECT_TRUE(log.contains(XLOG_W, "has no app_info object")) << body;
    EXPECT_TRUE(cloud.urls().empty()) << body;
  }
  // A cloud error keeps everything, silently.
  {
    lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_V);
    UiLaunchAppWindow window;
    window.loadWindow("com.example.game", "Pie64");
    ASSERT_TRUE(cloud.answer(url, 28, ""));
    settle();
    EXPECT_EQ(window.appName(), "");
    EXPECT_EQ(log.entries().size(), 0u);
  }
  // A picture address that is not https on the cloud's host is not read.
  for (const char* icon : {"file:///etc/passwd", "http://cdn.example/i.png", "https://elsewhere.example/i.png",
                           "https://me:secret@cdn.example/i.png"}) {
    SCOPED_TRACE(icon);
    lkvtest::LogCapture refusals(XLOG_TAG_CLD, XLOG_W);
    UiLaunchAppWindow card;
    card.loadWindow("com.example.game", "Pie64");
    ASSERT_TRUE(cloud.answer(url, 0, std::string(R"({"app_info": {"title": "Far", "icon_url": ")") + icon + R"("}})"));
    settle();
    EXPECT_TRUE(refusals.contains(XLOG_W, "Store card picture: address refused"));
    EXPECT_FALSE(refusals.contains(XLOG_W, "secret"));
    EXPECT_TRUE(cloud.urls().empty());
  }
  // A picture over the size limit is not written.
  UiLaunchAppWindow window;
  window.loadWindow("com.example.game", "Pie64");
  ASSERT_TRUE(cloud.answer(url, 0,
                           R"({"app_info": {"title": "Big", "banner_url": "https://cdn.example/big.png",)"
                           R"( "icon_url": "file:///etc/passwd"}})"));
  lkvtest::LogCapture log(XLOG_TAG_UI, XLOG_W);
  settle();
  EXPECT_EQ(cloud.urls(), std::vector<std::string>{"https://cdn.example/big.png"});
  ASSERT_TRUE(cloud.answer("https://cdn.example/big.png", 0, std::string(UiLaunchAppWindow::kMaxPictureBytes + 1, 'x')));
  settle();
  EXPECT_TRUE(log.contains(XLOG_W, "banner picture of com.example.game not kept"));
  EXPECT_EQ(window.coverImage(), "qrcAssets/AppInstallCoverImage.png");
  EXPECT_TRUE(fs::is_empty(UiLaunchAppWindow::cacheFolder("Pie64")));
}

TEST(UiLaunchAppWindow, EveryWriteNotifiesAndTheQmlTypeShowsTheCard) {
  ASSERT_NO_FATAL_FAILURE(setUpCard());
  {
    UiLaunchAppWindow window;
    QSignalSpy name(&window, &UiLaunchAppWindow::appNameChanged);
    window.setProperty("pAppName", "Same");
    window.setProperty("pAppName", "Same");
    EXPECT_EQ(name.count(), 2);
  }
  // A card drawn from the five properties, as the player's popup draws it.
  QQmlComponent component(uiGetQmlEngine());
  component.setData(R"(
import QtQuick 2.15
import UiLaunchAppWindow 1.0
UiLaunchAppWindow {
  width: 360; height: 260; color: "#20232b"; flags: Qt.FramelessWindowHint
  Image { objectName: "banner"; source: pCoverImage; width: parent.width; height: 150; fillMode: Image.Stretch }
  Image { objectName: "icon"; source: pAppIconImage; x: 16; y: 170; width: 64; height: 64 }
  Text { text: pAppName; x: 96; y: 174; color: "white"; font.pixelSize: 20 }
  Text { text: pAppCategory; x: 96; y: 206; color: "#a0a8b8"; font.pixelSize: 14 }
}
)",
                    QUrl("qrc:/test/Card.qml"));
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  auto* window = qobject_cast<UiLaunchAppWindow*>(object.get());
  ASSERT_NE(window, nullptr);
  FakeCloud cloud;
  QMetaObject::invokeMethod(window, "loadWindow", Q_ARG(QString, "com.example.card"), Q_ARG(QString, "Pie64"));
  ASSERT_TRUE(cloud.answer(infoUrl("com.example.card"), 0,
                           R"({"app_info": {"title": "Card Game", "localised_category": "Strategy",)"
                           R"( "banner_url": "https://cdn.example/b.png", "icon_url": "https://cdn.example/i.png"}})"));
  settle();
  ASSERT_TRUE(cloud.answer("https://cdn.example/b.png", 0, pngBytes(QColor(40, 120, 200), 320, 150)));
  ASSERT_TRUE(cloud.answer("https://cdn.example/i.png", 0, pngBytes(QColor(230, 160, 30), 64, 64)));
  settle();
  ASSERT_TRUE(lkvtest::uiShowAndWait(window));
  QTest::qWait(100);
  const QImage shot = lkvtest::uiGrab(window, "launch_app_window_card");
  ASSERT_FALSE(shot.isNull());
  const double scale = shot.width() / 360.0;
  // Banner and icon come from the downloaded files (their upper halves are the given colours).
  EXPECT_EQ(QColor(shot.pixel(int(100 * scale), int(20 * scale))), QColor(40, 120, 200));
  EXPECT_EQ(QColor(shot.pixel(int(40 * scale), int(180 * scale))), QColor(230, 160, 30));
  window->close();
}

}  // namespace
