// The store request with its sign-in popup, the install popup of an "installApp" start, and starting
// the launcher product (its recording stand-in).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "conf/conf.h"
#include "guest_calls.h"
#include "ui_test_app.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "url_recorder.h"
#include "xcs/xcs.h"

namespace {

// Stands in for the main window: records the QML functions the player calls on it.
class MainWindowFunctions : public QQuickWindow {
  Q_OBJECT
 public:
  std::vector<std::string> calls;
  Q_INVOKABLE void fShowFlePopup(QVariant store, QVariant package, QVariant extras, QVariant source, QVariant instance) {
    calls.push_back("show(" + join({store, package, extras, source, instance}) + ")");
  }
  Q_INVOKABLE void fCloseFlePopup() { calls.push_back("close"); }
  Q_INVOKABLE void fCreateFlePopup(QVariant package, QVariant instance) {
    calls.push_back("create(" + join({package, instance}) + ")");
  }
  Q_INVOKABLE void fOpenLaunchLvxWindow() { calls.push_back("lvxIntro"); }

 private:
  static std::string join(std::initializer_list<QVariant> values) {
    std::string out;
    for (const QVariant& v : values) out += (out.empty() ? "" : ", ") + v.toString().toStdString();
    return out;
  }
};

// The launcher product stand-in's records: one JSON argument array a start, sorted; waits up to 5 s
// for `count` of them.
std::vector<std::string> launcherStarts(size_t count) {
  const std::string record = lkvtest::sysRoot() + "/tools/KV-LauncherProduct.log";
  std::vector<std::string> got;
  for (int k = 0; k < 500; ++k) {
    got.clear();
    const std::string lines = lkvtest::readFile(record);
    for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
      got.push_back(lines.substr(start, end - start));
    if (got.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::sort(got.begin(), got.end());
  return got;
}

struct StoreTest : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;
  MainWindowFunctions* window = nullptr;

  void SetUp() override {
    lkvtest::uiTestApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    plrCtx()->instanceName = "Pie64";
    window = new MainWindowFunctions;
    plrCtx()->mainWindow = window;
    // The launcher stand-in's records start empty for each test.
    for (const char* file : {"KV-LauncherProduct.log", "KV-LauncherProduct.env"})
      std::filesystem::remove(lkvtest::sysRoot() + "/tools/" + file);
  }
  void TearDown() override {
    plrCtx()->mainWindow = nullptr;
    delete window;
  }
  std::vector<std::string> windowCalls() {
    QCoreApplication::processEvents();
    return window->calls;
  }
};

TEST_F(StoreTest, PlayStoreWithoutAccountsAsksForSignInFirst) {
  auto launch = [](const char* store, bool askLogin) {
    return [=] { plrLaunchAppStore(store, "com.game", "{}", "cmd", askLogin); };
  };
  // No Google account: the popup, and nothing for the guest.
  EXPECT_TRUE(lkvtest::guestCallsDuring(log, launch("com.android.vending", true)).empty());
  EXPECT_EQ(windowCalls(), (std::vector<std::string>{"show(com.android.vending, com.game, {}, cmd, Pie64)"}));
  // The popup's install button (plr.qml, its own test) calls the backend, which sends the request as
  // it stands, without asking again.
  PlrBackend backend(nullptr, nullptr);
  EXPECT_EQ(lkvtest::guestCallsDuring(
                log, [&] { backend.launchAppStore("com.android.vending", "com.game", "{}", "cmd"); }),
            (std::vector<std::string>{"1018(com.android.vending, com.game, {}, cmd)"}));
  // Without the sign-in request, for another store, or with an account, the guest gets the request
  // and the popup is closed (each time: the window's calls wait on the main thread, where a close
  // still waiting stands for the next).
  const auto closedAfter = [&](const std::function<void()>& launchIt, const std::string& store) {
    window->calls.clear();
    EXPECT_EQ(lkvtest::guestCallsDuring(log, launchIt),
              (std::vector<std::string>{"1018(" + store + ", com.game, {}, cmd)"}));
    EXPECT_EQ(windowCalls(), (std::vector<std::string>{"close"})) << store;
  };
  closedAfter(launch("com.android.vending", false), "com.android.vending");
  closedAfter(launch("com.larkvale.playhub", true), "com.larkvale.playhub");
  ASSERT_EQ(confSetInstanceList("google_account_logins", {"a@x.test"}), 0);
  closedAfter(launch("com.android.vending", true), "com.android.vending");
}

TEST_F(StoreTest, InstallAppStartCreatesThePopup) {
  QCommandLineParser& parser = plrCtx()->cmdLineParser;
  plrAddCmdLineOptions(parser);
  plrMarkCmdLineParsed();
  const auto start = [&](const QStringList& args) {
    EXPECT_TRUE(parser.parse(QStringList{"KV-Player"} + args)) << parser.errorText().toStdString();
    plrCreateFlePopupFromCmdLine();
  };
  start({"--instance", "Pie64", "--cmd", "installApp", "--package", "com.game"});  // no store: no popup
  start({"--cmd", "launchApp", "--store", "com.android.vending", "--package", "com.game"});
  EXPECT_TRUE(windowCalls().empty());
  start({"--cmd", "installApp", "--store", "com.android.vending", "--package", "com.game"});
  EXPECT_EQ(windowCalls(), (std::vector<std::string>{"create(com.game, Pie64)"}));
}

TEST_F(StoreTest, LauncherProductStartsWithoutThePlayersScale) {
  const std::string program = lkvtest::installDir() + "/KV-LauncherProduct";
  const std::string record = lkvtest::sysRoot() + "/tools/KV-LauncherProduct.log";
  xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", dataDir + "/missing");
  EXPECT_FALSE(plrLaunchLvx(""));
  EXPECT_FALSE(log.contains("plrLaunchLvx"));

  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", program));
  qputenv("QT_SCALE_FACTOR", "1.5");
  EXPECT_TRUE(plrLaunchLvx(""));
  EXPECT_TRUE(plrLaunchLvx("-clipforge"));
  EXPECT_EQ(launcherStarts(2), (std::vector<std::string>{R"(["-clipforge"])", R"(["-cloudgames"])"}));
  EXPECT_EQ(lkvtest::readFile(lkvtest::sysRoot() + "/tools/KV-LauncherProduct.env"),
            "QT_SCALE_FACTOR unset\nQT_SCALE_FACTOR unset\n");
  // The player keeps its own scale.
  EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), "1.5");
}

TEST_F(StoreTest, GuestRequestShowsTheIntroductionOnceThenStartsTheLauncher) {
  lkvtest::UrlRecorder browser;
  for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, &browser, "open");
  const std::string conf = dataDir + "/larkvale.conf";
  ASSERT_EQ(confSetBool("lkv.show_lvx_launch_intro_popup", true), 0);
  ASSERT_EQ(confSetString("lkv.locale", "de-DE"), 0);  // an edit of a settings page, not saved

  // Not installed: the introduction first, the setting off in the file and nothing else committed.
  xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", dataDir + "/missing");
  EXPECT_EQ(plrLaunchLvxHcall(), 0);
  EXPECT_EQ(windowCalls(), (std::vector<std::string>{"lvxIntro"}));
  EXPECT_FALSE(confGetBool("lkv.show_lvx_launch_intro_popup"));
  EXPECT_NE(lkvtest::readFile(conf).find("show_lvx_launch_intro_popup"), std::string::npos);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  EXPECT_TRUE(browser.opened.empty());
  // Then the product's web page, as it is not installed.
  EXPECT_EQ(plrLaunchLvxHcall(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(browser.opened, (std::vector<std::string>{kPlrLvxWebPage}));
  EXPECT_TRUE(log.contains(XLOG_I, std::string("Sending App Click Stats app_name : Larkvale X app_pkg : ") + kPlrLvxWebPage + " version_code : 1"));

  // Installed: the product starts with "-cloudgames".
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "run", lkvtest::installDir() + "/KV-LauncherProduct"));
  EXPECT_EQ(plrLaunchLvxHcall(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(launcherStarts(1), (std::vector<std::string>{R"(["-cloudgames"])"}));
  EXPECT_TRUE(log.contains(XLOG_I, "Sending App Click Stats app_name : Larkvale X app_pkg : com.larkvale.lvxlauncher version_code : 1"));
  EXPECT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(windowCalls(), (std::vector<std::string>{"lvxIntro"}));
  for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
}

}  // namespace

#include "test_plr_store.moc"
