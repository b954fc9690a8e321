// The store request with its sign-in popup, the install popup of an "installApp" start, and starting
// the launcher product (its recording stand-in).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QVariant>

#include <chrono>
#include <thread>

#include "conf/conf.h"
#include "guest_calls.h"
#include "ui_test_app.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "test_support.h"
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

 private:
  static std::string join(std::initializer_list<QVariant> values) {
    std::string out;
    for (const QVariant& v : values) out += (out.empty() ? "" : ", ") + v.toString().toStdString();
    return out;
  }
};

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
  // Without the sign-in request, for another store, or with an account, the guest gets the request
  // and the popup is closed.
  window->calls.clear();
  EXPECT_EQ(lkvtest::guestCallsDuring(log, launch("com.android.vending", false)),
            (std::vector<std::string>{"1018(com.android.vending, com.game, {}, cmd)"}));
  EXPECT_EQ(lkvtest::guestCallsDuring(log, launch("com.larkvale.playhub", true)),
            (std::vector<std::string>{"1018(com.larkvale.playhub, com.game, {}, cmd)"}));
  ASSERT_EQ(confSetInstanceList("google_account_logins", {"a@x.test"}), 0);
  EXPECT_EQ(lkvtest::guestCallsDuring(log, launch("com.android.vending", true)),
            (std::vector<std::string>{"1018(com.android.vending, com.game, {}, cmd)"}));
  EXPECT_EQ(windowCalls(), (std::vector<std::string>{"close", "close", "close"}));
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
  std::string lines = lkvtest::readFile(record);
  for (int k = 0; k < 500 && std::count(lines.begin(), lines.end(), '\n') < 2; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = lkvtest::readFile(record);
  }
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
    got.push_back(lines.substr(start, end - start));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"(["-clipforge"])", R"(["-cloudgames"])"}));
  EXPECT_EQ(lkvtest::readFile(lkvtest::sysRoot() + "/tools/KV-LauncherProduct.env"),
            "QT_SCALE_FACTOR unset\nQT_SCALE_FACTOR unset\n");
  // The player keeps its own scale.
  EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), "1.5");
}

}  // namespace

#include "test_plr_store.moc"
