// Desktop notifications through the desktop's notification service on the session bus. The player
// connects to the bus once, on a connection of its own; clicks come back as the service's
// ActionInvoked signal, which is taken from the service's owner only and only for notifications this
// process showed.
#include "plr/apps/plr_notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <boost/json.hpp>

#include <map>
#include <mutex>

#include "plr/plr.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_APN;

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kConnectionName = QStringLiteral("lkv-desktop-notifications");
// A service that is slow to answer must not hold the guest-call worker for long.
constexpr int kCallTimeoutMs = 3000;

// Receives the service's signals on the main thread.
class PlrApnReceiver : public QObject {
  Q_OBJECT
 public slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onNotificationClosed(uint id, uint reason);
};

struct PlrApn {
  std::mutex mutex;
  bool connectTried = false;
  bool connected = false;
  PlrApnReceiver* receiver = nullptr;
  // Open notifications of this process and what a click on each runs.
  std::map<uint, std::function<void()>> shown;
};

PlrApn& apn() {
  static PlrApn* state = new PlrApn;
  return *state;
}

QDBusConnection plrApnBus() { return QDBusConnection(kConnectionName); }

// Connects once; false (logged the first time) when there is no session bus.
bool plrApnConnect() {
  PlrApn& a = apn();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.connectTried) return a.connected;
  a.connectTried = true;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    XLOG_W("Desktop notifications: no application object, notifications stay off");
    return false;
  }
  // One receiver for the process: Qt D-Bus's own thread still reaches it (to drop its signal hooks) after
  // a connection was closed, so it is never deleted. It is made before the first connection, which starts
  // that thread.
  if (!a.receiver) {
    a.receiver = new PlrApnReceiver;
    a.receiver->moveToThread(app->thread());
  }
  // The address is read here rather than left to the bus library, which keeps the first one it saw.
  const QString address = QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
  QDBusConnection bus = address.isEmpty()
                            ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName)
                            : QDBusConnection::connectToBus(address, kConnectionName);
  if (!bus.isConnected()) {
    XLOGF_W("Desktop notifications: no session bus ({}), notifications stay off",
            bus.lastError().message().toStdString());
    QDBusConnection::disconnectFromBus(kConnectionName);
    return false;
  }
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), a.receiver,
              SLOT(onActionInvoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), a.receiver,
              SLOT(onNotificationClosed(uint, uint)));
  a.connected = true;
  return true;
}

QDBusMessage plrApnCall(const QString& method, const QVariantList& args = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  call.setArguments(args);
  return plrApnBus().call(call, QDBus::Block, kCallTimeoutMs);
}

QString plrEscapeMarkup(const QString& text) { return text.toHtmlEscaped(); }

void PlrApnReceiver::onActionInvoked(uint id, const QString& actionKey) {
  std::function<void()> onClick;
  {
    PlrApn& a = apn();
    std::lock_guard<std::mutex> lock(a.mutex);
    const auto it = a.shown.find(id);
    if (it == a.shown.end()) return;  // another program's notification
    onClick = std::move(it->second);
    a.shown.erase(it);
  }
  XLOGF_I("Desktop notification {} clicked ({})", id, actionKey.toStdString());
  if (onClick) onClick();
}

void PlrApnReceiver::onNotificationClosed(uint id, uint) {
  PlrApn& a = apn();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.shown.erase(id);
}

std::string plrOptionalText(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  return std::string(v->as_string());  // throws "not a string" for another kind
}

}  // namespace

PlrAppNotification plrParseAppNotification(const std::string& json) {
  boost::json::value parsed = boost::json::parse(json);
  const boost::json::object& o = parsed.as_object();
  PlrAppNotification n;
  n.json = json;
  const boost::json::value* package = o.if_contains("packageName");
  if (!package) throw std::out_of_range("packageName missing");
  n.packageName = std::string(package->as_string());
  n.promotionId = plrOptionalText(o, "promotionId");
  if (const boost::json::value* tags = o.if_contains("tag")) {
    n.hasTag = true;
    for (const boost::json::value& tag : tags->as_array()) n.tags.emplace_back(tag.as_string());
  }
  n.contentTitle = plrOptionalText(o, "contentTitle");
  n.contentText = plrOptionalText(o, "contentText");
  n.clickActionTitle = plrOptionalText(o, "clickActionTitle");
  if (const boost::json::value* dot = o.if_contains("showReddotOnRewardCenter")) n.showReddotOnRewardCenter = dot->as_bool();
  return n;
}

bool plrApnServiceAnswers() {
  if (!plrApnConnect()) return false;
  const QDBusMessage reply = plrApnCall(QStringLiteral("GetServerInformation"));
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  XLOGF_I("No notification service answers: {}", reply.errorMessage().toStdString());
  return false;
}

int plrApnShowNotification(const std::string& instanceName, const std::string& json, bool autoHide,
                           std::function<void()> onClick) {
  PlrAppNotification n;
  try {
    n = plrParseAppNotification(json);
  } catch (const std::exception& e) {
    XLOGF_W("Desktop notification refused, malformed text: {}", e.what());
    return 2;
  }
  if (!plrApnConnect()) return 1;

  // Guest texts are plain text: a service that reads markup in the body gets them escaped.
  const QDBusMessage caps = plrApnCall(QStringLiteral("GetCapabilities"));
  const bool markup = caps.type() == QDBusMessage::ReplyMessage && !caps.arguments().isEmpty() &&
                      caps.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
  QString body = QString::fromStdString(n.contentText);
  if (markup) body = plrEscapeMarkup(body);
  QString summary = QString::fromStdString(n.contentTitle);
  if (summary.isEmpty()) summary = plrGetProductName();
  const QString button =
      n.clickActionTitle.empty() ? QStringLiteral("Open") : QString::fromStdString(n.clickActionTitle);

  const QVariantList args = {plrGetProductName(),
                             uint(0),
                             QString(),
                             summary,
                             body,
                             QStringList{QStringLiteral("default"), button},
                             QVariantMap{},
                             autoHide ? -1 : 0};
  const QDBusMessage reply = plrApnCall(QStringLiteral("Notify"), args);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    XLOGF_W("Notify for instance {} failed: {}", instanceName, reply.errorMessage().toStdString());
    return 1;
  }
  const uint id = reply.arguments().first().toUInt();
  PlrApn& a = apn();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.shown[id] = std::move(onClick);
  return 0;
}

void plrApnClearNotifications() {
  std::map<uint, std::function<void()>> shown;
  {
    PlrApn& a = apn();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.connected) return;
    shown.swap(a.shown);
  }
  // Sent without waiting: the stop sequence runs on the main thread.
  for (const auto& entry : shown) {
    QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    close << entry.first;
    plrApnBus().send(close);
  }
}

void plrClearApnNotifications() {
  // Only notifications shown before are withdrawn, and showing one needed a service that answered;
  // so nothing here waits for the bus.
  plrApnClearNotifications();
}

void plrApnResetForTest() {
  PlrApn& a = apn();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.connected) QDBusConnection::disconnectFromBus(kConnectionName);
  a.shown.clear();
  a.connectTried = a.connected = false;
}

#include "plr_notifications.moc"
