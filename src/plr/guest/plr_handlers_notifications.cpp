// App notifications the guest announces: a bar along the top of the player's window and a desktop
// notification, each as the notification's tags ask, with statistics for every step.
#include <QQuickWindow>
#include <QString>
#include <QVariant>

#include "cld/cld.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr/apps/plr_notifications.h"
#include "xpl/xpl.h"

// The handler turns the guest's JSON into one record, and both outputs work from it. Each output
// is chosen by its own tag, so a notification may lead to both, one or neither. A desktop
// notification that is turned off or fails only ends its own step: the handler returns 0 on every
// path.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

bool plrHasTag(const PlrAppNotification& n, const char* tag) {
  for (const std::string& t : n.tags)
    if (t == tag) return true;
  return false;
}

void plrShowDesktopNotification(const PlrAppNotification& n) {
  if (!confGetInstanceBool("enable_notifications")) {
    XLOG_W("Desktop app notifications disabled from larkvale settings");
    return;
  }
  if (!plrApnServiceAnswers()) {
    XLOG_W("Desktop app notifications not supported for the current OS");
    return;
  }
  // The click callback can run after the handler's record is gone, so it holds its own copy of the
  // JSON.
  const std::string json = n.json;
  const int rc = plrApnShowNotification(plrCtx()->instanceName, n.json, confGetInstanceBool("autohide_notifications"),
                                        [json] { plrOnDesktopNotificationClicked(json); });
  if (rc != 0) {
    XLOGF_W("Failed to show desktop notification error: {}", rc);
    return;
  }
  // Reached only when the show call returned 0, so refused or failed notifications add no
  // impression.
  cldSendNotificationStats("notification_desktop_impression", n.packageName, n.promotionId, "", n.json);
}

}  // namespace

int plrOnAppNotificationReceivedHcall(const char* notificationJson) {
  PlrAppNotification n;
  try {
    n = plrParseAppNotification(notificationJson ? notificationJson : "");
  } catch (const std::exception& e) {
    // Nothing of a text the player cannot read is shown or reported.
    XLOGF_W("{}: malformed notification ignored: {}", __func__, e.what());
    return 0;
  }
  // Sent before the tags are looked at: a notification with neither tag still counts as received.
  cldSendNotificationStats("notification_received_windows", n.packageName, n.promotionId, "", n.json);

  if (plrHasTag(n, "notification_bar")) {
    PlrContext* ctx = plrCtx();
    ctx->launcherPopupsAllowed = false;
    plrHandlersCallQml(ctx->mainWindow, nullptr, "fShowQuestNotificationWindow",
                       {QString::fromStdString(n.json), QString::fromStdString(n.contentTitle),
                        QString::fromStdString(n.contentText), QString::fromStdString(n.clickActionTitle),
                        n.showReddotOnRewardCenter});
    cldSendNotificationStats("notification_bar_impression", n.packageName, n.promotionId, "", n.json);
  }
  // The bar ignores hasTag, this step does not: with hasTag false and both tags listed, only the
  // bar is requested.
  if (n.hasTag && plrHasTag(n, "desktop")) plrShowDesktopNotification(n);
  return 0;
}
