// What a click on a boot promotion or a desktop notification does: install or open an app through a
// store inside the guest, open a URL inside the guest or in the host's browser, or nothing.
#pragma once

#include <memory>
#include <string>

class QJsonObject;

enum class PlrActionType { InstallPlay = 0, OpenPlayHub = 1, OpenGuestUrl = 2, UserBrowser = 3, None = 4 };

class PlrAction {
 public:
  virtual ~PlrAction() = default;
  // A new object of the same class carrying every field.
  virtual PlrAction* clone() const = 0;
  // Carries the action out; reports nothing.
  virtual void perform() = 0;
  // Sets "click_generic_action", then "click_action_value" and "click_action_packagename" where the
  // class has them.
  virtual void fillStatsJson(QJsonObject& object) const = 0;
  virtual PlrActionType type() const = 0;

  std::string attemptId;  // a new UUID for OpenPlayHub only
  std::string source;     // "boot_promo" or "desktop_notification"
};

// Install through the Play Store, or launch the app when it is installed.
class PlrActionInstallPlay : public PlrAction {
 public:
  PlrAction* clone() const override { return new PlrActionInstallPlay(*this); }
  void perform() override;
  void fillStatsJson(QJsonObject& object) const override;
  PlrActionType type() const override { return PlrActionType::InstallPlay; }

  std::string packageName;
  std::string queryParams;  // extras given to the guest when the app is launched
};

// Install through the game centre, or launch the app when it is installed.
class PlrActionOpenPlayHub : public PlrAction {
 public:
  PlrAction* clone() const override { return new PlrActionOpenPlayHub(*this); }
  void perform() override;
  void fillStatsJson(QJsonObject& object) const override;
  PlrActionType type() const override { return PlrActionType::OpenPlayHub; }

  std::string packageName;
  std::string queryParams;
};

class PlrActionOpenGuestUrl : public PlrAction {
 public:
  PlrAction* clone() const override { return new PlrActionOpenGuestUrl(*this); }
  void perform() override;
  void fillStatsJson(QJsonObject& object) const override;
  PlrActionType type() const override { return PlrActionType::OpenGuestUrl; }

  std::string value;        // the URL opened inside the guest
  std::string packageName;  // statistics only
};

// Opens an http or https URL with the host's default handler; any other scheme is refused (logged).
class PlrActionUserBrowser : public PlrAction {
 public:
  PlrAction* clone() const override { return new PlrActionUserBrowser(*this); }
  void perform() override;
  void fillStatsJson(QJsonObject& object) const override;
  PlrActionType type() const override { return PlrActionType::UserBrowser; }

  std::string value;
  std::string packageName;  // statistics only
};

class PlrActionNone : public PlrAction {
 public:
  PlrAction* clone() const override { return new PlrActionNone(*this); }
  void perform() override {}
  void fillStatsJson(QJsonObject& object) const override;
  PlrActionType type() const override { return PlrActionType::None; }
};

// The click action of a boot promotion ("click_generic_action", "click_action_packagename",
// "click_action_value"); null, logged, when the object describes none. Never throws.
PlrAction* plrPromotionActionParseFromJson(const QJsonObject& object);
// The click action of a desktop notification ("clickGenericAction" defaulting to "InstallPlay",
// "clickActionPackageName" or else "packageName", "queryParams", "clickActionValue"); null, logged,
// for an unknown type name. Malformed JSON, a top level that is not an object, a member that is not a
// string and a missing required "packageName" raise the JSON layer's errors.
PlrAction* plrNotificationActionParseFromJson(const std::string& json);
// Whether the host may hand `url` to its browser: http and https only.
bool plrIsBrowserUrl(const std::string& url);
