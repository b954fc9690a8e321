// App notifications from the guest: the notification text, and the desktop's notification service
// (org.freedesktop.Notifications on the session bus) that shows them outside the player's window.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The members of a guest notification the player reads; the text itself travels on unchanged.
struct PlrAppNotification {
  std::string json;
  std::string packageName;
  std::string promotionId;
  bool hasTag = false;
  std::vector<std::string> tags;
  std::string contentTitle;
  std::string contentText;
  std::string clickActionTitle;
  bool showReddotOnRewardCenter = false;
};
// Throws (a JSON error, std::invalid_argument or std::out_of_range) when the text is not a JSON object,
// lacks a "packageName" text, or holds a member above of another kind.
PlrAppNotification plrParseAppNotification(const std::string& json);

// The desktop's notification service. The session bus is connected on first use, once per process;
// without a bus every operation does nothing (logged once). Any thread.
//
// True when a notification service answers on the session bus.
bool plrApnServiceAnswers();
// Shows the notification (title, text and button of the text) and keeps onClick for a click on it,
// which runs on the main thread. Expires after the service's own time with autoHide, else stays. 0, or
// 1 when the service did not take it, 2 when the text is malformed.
int plrApnShowNotification(const std::string& instanceName, const std::string& json, bool autoHide,
                           std::function<void()> onClick);
// Withdraws the notifications this process showed that are still open.
void plrApnClearNotifications();

// Removes the desktop notifications of this player; the stop sequence calls it.
void plrClearApnNotifications();

// Tests: forgets the bus connection and every shown notification, so the next use connects again
// (to the bus DBUS_SESSION_BUS_ADDRESS names then). Main thread.
void plrApnResetForTest();
