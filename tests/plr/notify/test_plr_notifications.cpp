// App notifications from the guest against a private session bus (a dbus-daemon of the test's own)
// with a fake notification service, a main window that records the bar calls, and a recording URL
// handler for the click action.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "child_guard.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr/apps/plr_notifications.h"
#include "plr_test_data.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "url_recorder.h"

// The desktop's notification service as the player meets it: records what it is asked and emits
// the signals a user's click or a closing would.
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    QString app, summary, body;
    QStringList actions;
    int timeout;
  };
  static inline const QStringList kCapabilities{"body", "actions", "body-markup"};
  QStringList capabilities = kCapabilities;
  std::vector<Shown> shown;
  std::vector<uint> closed;

 public slots:
  QStringList GetCapabilities() { return capabilities; }
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "test";
    version = "1";
    specVersion = "1.2";
    return "fake";
  }
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap&, int timeout) {
    shown.push_back({app, summary, body, actions, timeout});
    return uint(shown.size() + 40);
  }
  void CloseNotification(uint id) { closed.push_back(id); }

 signals:
  void ActionInvoked(uint id, const QString& actionKey);
  void NotificationClosed(uint id, uint reason);
};

class BarRecorder : public QQuickWindow {
  Q_OBJECT
 public:
  std::vector<QVariantList> bars;
  Q_INVOKABLE void fShowQuestNotificationWindow(const QVariant& json, const QVariant& title, const QVariant& text,
                                                const QVariant& button, const QVariant& redDot) {
    bars.push_back({json, title, text, button, redDot});
  }
};

namespace {

QGuiApplication& guiApp() {
  static int argc = 1;
  static char name[] = "test_plr_notifications";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    // The main window is shown by a click: drawn without OpenGL on the test's platform.
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

const char kBothTags[] =
    R"({"packageName":"com.a.game","promotionId":"p7","tag":["notification_bar","desktop"],)"
    R"("contentTitle":"Daily <b>reward</b>","contentText":"Collect 5 & more <i>gems</i>","clickActionTitle":"Claim",)"
    R"("showReddotOnRewardCenter":true,"clickGenericAction":"UserBrowser","clickActionValue":"https://r.test/claim"})";

// The test's dbus-daemon, which dies with the test program also when a crash or a sanitizer report
// ends it before its tear-down.
class BusProcess : public QProcess {
 protected:
  void setupChildProcess() override { lkvtest::dieWithParent(parent_); }

 private:
  const pid_t parent_ = ::getpid();
};

class Notifications : public ::testing::Test {
 protected:
  BusProcess bus;
  std::string address;
  // Lives to the exit: Qt D-Bus's own thread closes the server's connection after the test and still
  // reaches the object then.
  static FakeNotificationServer& fakeServer() {
    static auto* s = new FakeNotificationServer;
    return *s;
  }
  FakeNotificationServer& server = fakeServer();
  BarRecorder* window = nullptr;
  lkvtest::UrlRecorder browser;
  std::string dataDir;

  void SetUp() override {
    guiApp();
    server.capabilities = FakeNotificationServer::kCapabilities;
    server.shown.clear();
    server.closed.clear();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    confDiscard();
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->launcherPopupsAllowed = true;
    window = new BarRecorder;
    ctx->mainWindow = window;
    QDesktopServices::setUrlHandler("https", &browser, "open");
    ASSERT_NO_FATAL_FAILURE(startBus());
  }
  void TearDown() override {
    plrApnResetForTest();
    QDBusConnection::disconnectFromBus("fake-server");
    QDesktopServices::unsetUrlHandler("https");
    plrCtx()->mainWindow = nullptr;
    delete window;
    if (bus.state() != QProcess::NotRunning) {
      bus.kill();
      bus.waitForFinished(5000);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // A session bus that only this test uses; nothing on it is started on demand.
  void startBus() {
    const std::string dir = lkvtest::makeTempDir("bus");
    lkvtest::writeFile(dir + "/session.conf",
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=" + dir + "</listen>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus.start("dbus-daemon", {QString::fromStdString("--config-file=" + dir + "/session.conf"), "--nofork",
                              "--print-address"});
    ASSERT_TRUE(bus.waitForStarted(10000)) << "dbus-daemon: " << bus.errorString().toStdString();
    while (!bus.canReadLine()) ASSERT_TRUE(bus.waitForReadyRead(10000)) << "no bus address";
    address = bus.readLine().trimmed().toStdString();
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
  }
  void startServer() {
    QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(address), "fake-server");
    ASSERT_TRUE(c.isConnected());
    ASSERT_TRUE(c.registerObject("/org/freedesktop/Notifications", &server,
                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(c.registerService("org.freedesktop.Notifications"));
  }

  // As the guest-call worker does: on a thread of its own, while the main thread serves the bus and
  // the posted window calls.
  void receive(const std::string& json) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      plrOnAppNotificationReceivedHcall(json.c_str());
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    settle();
  }
  // Serves the main thread until `done` holds (at most five seconds). processEvents returns at once
  // when nothing is queued yet, so the time is counted on the clock, with short pauses between.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Serves the main thread for a moment, for what may arrive but need not.
  static void settle() {
    waitFor([] { return false; }, std::chrono::milliseconds(200));
  }
  static inline const std::string kStatsPrefix = "stats /game_deck/miscellaneousstats: gamedeck_zu5notificationstats, ";
  lkvtest::StatsRecorder statsRecorder;
  static std::vector<std::string> stats(lkvtest::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
      if (e.text.rfind(kStatsPrefix, 0) == 0) {
        const std::string rest = e.text.substr(kStatsPrefix.size());
        out.push_back(rest.substr(0, rest.find(',')));
      }
    return out;
  }
};

TEST_F(Notifications, NeitherTagOnlyReportsTheArrival) {
  startServer();
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  const std::string json = R"({"packageName":"com.a.game","promotionId":"p1","tag":["other"]})";
  receive(json);
  EXPECT_EQ(stats(log), std::vector<std::string>{"notification_received_windows"});
  EXPECT_TRUE(log.contains(kStatsPrefix + "notification_received_windows, com.a.game, p1, , " + json));
  EXPECT_TRUE(window->bars.empty());
  EXPECT_TRUE(server.shown.empty());
  EXPECT_TRUE(plrCtx()->launcherPopupsAllowed);
}

TEST_F(Notifications, BothTagsShowTheBarAndADesktopNotificationWhoseClickActs) {
  startServer();
  confSetInstanceBool("autohide_notifications", false);
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  receive(kBothTags);
  EXPECT_EQ(stats(log), (std::vector<std::string>{"notification_received_windows", "notification_bar_impression",
                                                  "notification_desktop_impression"}));
  ASSERT_EQ(window->bars.size(), 1u);
  EXPECT_EQ(window->bars[0], (QVariantList{QString(kBothTags), "Daily <b>reward</b>", "Collect 5 & more <i>gems</i>",
                                           "Claim", true}));
  EXPECT_FALSE(plrCtx()->launcherPopupsAllowed);

  // The guest's text stays text on a service that reads markup; the notification stays until seen.
  ASSERT_EQ(server.shown.size(), 1u);
  EXPECT_EQ(server.shown[0].summary, "Daily <b>reward</b>");
  EXPECT_EQ(server.shown[0].body, "Collect 5 &amp; more &lt;i&gt;gems&lt;/i&gt;");
  EXPECT_EQ(server.shown[0].actions, (QStringList{"default", "Claim"}));
  EXPECT_EQ(server.shown[0].timeout, 0);

  // Another program's notification clicked: nothing here.
  emit server.ActionInvoked(7, "default");
  settle();
  EXPECT_TRUE(browser.opened.empty());
  // Ours: the window comes up, the action runs and the click is reported.
  log.clear();
  emit server.ActionInvoked(41, "default");
  ASSERT_TRUE(waitFor([&] { return !stats(log).empty(); }));
  EXPECT_EQ(browser.opened, std::vector<std::string>{"https://r.test/claim"});
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(stats(log), std::vector<std::string>{"notification_desktop_clicked"});

  // A second one, still open when the player stops, is withdrawn; the clicked one is not.
  confSetInstanceBool("autohide_notifications", true);
  receive(R"({"packageName":"com.a.game","tag":["desktop"]})");
  ASSERT_EQ(server.shown.size(), 2u);
  EXPECT_EQ(server.shown[1].timeout, -1);
  EXPECT_EQ(server.shown[1].actions, (QStringList{"default", "Open"}));
  plrClearApnNotifications();
  EXPECT_TRUE(waitFor([&] { return !server.closed.empty(); }));
  EXPECT_EQ(server.closed, std::vector<uint>{42});
}

TEST_F(Notifications, DisabledDesktopNotificationsStillShowTheBar) {
  startServer();
  confSetInstanceBool("enable_notifications", false);
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  receive(kBothTags);
  EXPECT_EQ(log.count(XLOG_W, "Desktop app notifications disabled from larkvale settings"), 1);
  EXPECT_EQ(stats(log), (std::vector<std::string>{"notification_received_windows", "notification_bar_impression"}));
  EXPECT_EQ(window->bars.size(), 1u);
  EXPECT_TRUE(server.shown.empty());
}

TEST_F(Notifications, WithoutAServiceOrABusNothingIsShownOnTheDesktop) {
  // A bus without a notification service.
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  receive(kBothTags);
  EXPECT_EQ(log.count(XLOG_W, "Desktop app notifications not supported for the current OS"), 1);
  EXPECT_EQ(stats(log), (std::vector<std::string>{"notification_received_windows", "notification_bar_impression"}));
  EXPECT_EQ(window->bars.size(), 1u);

  // No bus at all: said once, then every notification is refused the same way, and clearing is quiet.
  plrApnResetForTest();
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + lkvtest::makeTempDir("nobus") + "/none").c_str(), 1), 0);
  log.clear();
  receive(kBothTags);
  receive(kBothTags);
  plrClearApnNotifications();
  EXPECT_EQ(log.count(XLOG_W, "no session bus"), 1);
  EXPECT_EQ(log.count(XLOG_W, "Desktop app notifications not supported for the current OS"), 2);
  EXPECT_EQ(window->bars.size(), 3u);
}

TEST_F(Notifications, MalformedTextsAreLoggedAndDropped) {
  startServer();
  const char* texts[] = {
      "not json",
      R"(["packageName"])",
      R"({"tag":["notification_bar","desktop"]})",
      R"({"packageName":5,"tag":["desktop"]})",
      R"({"packageName":"com.a","tag":"desktop"})",
      R"({"packageName":"com.a","tag":["notification_bar",3]})",
      R"({"packageName":"com.a","tag":["notification_bar"],"contentTitle":{}})",
      R"({"packageName":"com.a","tag":["notification_bar"],"showReddotOnRewardCenter":"yes"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    receive(text);
    EXPECT_EQ(log.count(XLOG_W, "malformed notification ignored"), 1);
    EXPECT_TRUE(stats(log).empty());
  }
  EXPECT_TRUE(window->bars.empty());
  EXPECT_TRUE(server.shown.empty());
}

}  // namespace

#include "test_plr_notifications.moc"
