// The click actions: the promotion and notification factories over a table of objects, the statistics
// objects and copies, and what performing sends to the guest (a recorded guest side), the cloud's
// install statistics and the store (their log lines) and the host's browser (recording URL handlers).
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QUrl>

#include <boost/json.hpp>

#include <memory>
#include <regex>

#include "appc/appc.h"
#include "ui_test_app.h"
#include "guest_calls.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/apps/plr_actions.h"
#include "plr_test_data.h"
#include "stats_recorder.h"
#include "url_recorder.h"

namespace {

using ActionPtr = std::unique_ptr<PlrAction>;

// A text that does not parse becomes an empty object here, without an error, so a typo in a table
// row shows up as a missing click_generic_action rather than as bad JSON.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// Starts from an empty object, so the text holds just what the action itself writes. QJsonObject
// keeps its keys sorted, which makes the compact text stable enough to compare with a literal,
// whatever order the members were inserted in.
std::string stats(const PlrAction& action) {
  QJsonObject o;
  action.fillStatsJson(o);
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The first added fields of every class as one text, to compare whole actions.
std::string fields(const PlrAction& a) {
  // The type goes in as its enumerator's number, so reordering PlrActionType breaks the expected
  // texts. An action that matches none of the casts below ends after the source, as in
  // "4|boot_promo|". The attempt id is left out because it differs on each parse; the tests
  // compare it separately.
  std::string out = std::to_string(static_cast<int>(a.type())) + "|" + a.source + "|";
  if (auto* p = dynamic_cast<const PlrActionInstallPlay*>(&a)) out += p->packageName + "|" + p->queryParams;
  if (auto* p = dynamic_cast<const PlrActionOpenPlayHub*>(&a)) out += p->packageName + "|" + p->queryParams;
  if (auto* p = dynamic_cast<const PlrActionOpenGuestUrl*>(&a)) out += p->value + "|" + p->packageName;
  if (auto* p = dynamic_cast<const PlrActionUserBrowser*>(&a)) out += p->value + "|" + p->packageName;
  return out;
}

TEST(PlrActionFactories, PromotionObjects) {
  struct Case {
    const char* json;
    const char* fields;  // null: no action
    const char* logged;  // a part of the line the refusal logs
  } cases[] = {
      {R"({"click_generic_action":"InstallPlay","click_action_packagename":"com.a.b","x":1})", "0|boot_promo|com.a.b|", ""},
      {R"({"click_generic_action":"OpenPlayHub","click_action_packagename":"com.a.b"})", "1|boot_promo|com.a.b|", ""},
      {R"({"click_generic_action":"OpenGuestUrl","click_action_value":"https://g.test/"})", "2|boot_promo|https://g.test/|", ""},
      {R"({"click_generic_action":"UserBrowser","click_action_value":"https://u.test/","click_action_packagename":"p.q"})",
       "3|boot_promo|https://u.test/|p.q", ""},
      {R"({"click_generic_action":"None"})", "4|boot_promo|", ""},
      {R"({"click_action_packagename":"com.a.b"})", nullptr, "json value click_generic_action: Not defined"},
      {R"({"click_generic_action":null})", nullptr, "json value click_generic_action: Not defined"},
      {R"({"click_generic_action":3})", nullptr, "json value click_generic_action: Invalid type 2 expected String"},
      {R"({"click_generic_action":"installplay","click_action_packagename":"com.a.b"})", nullptr,
       "Invalid PlrAction type installplay"},
      {R"({"click_generic_action":"InstallPlay"})", nullptr, "json value click_action_packagename: Not defined"},
      {R"({"click_generic_action":"UserBrowser","click_action_packagename":"p"})", nullptr,
       "json value click_action_value: Not defined"},
      {R"({"click_generic_action":"OpenGuestUrl","click_action_value":"u","click_action_packagename":[]})", nullptr,
       "json value click_action_packagename: Invalid type 4 expected String"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new capture for each row, opened before the parse, so that the counts below see this row's
    // lines alone.
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    ActionPtr action(plrPromotionActionParseFromJson(obj(c.json)));
    if (!c.fields) {
      EXPECT_EQ(action, nullptr);
      ASSERT_EQ(log.entries().size(), 1u);
      EXPECT_NE(log.entries()[0].text.find(c.logged), std::string::npos) << log.entries()[0].text;
      // The rfind at position 0 is a "starts with" test. An unknown type name, "Invalid PlrAction
      // type installplay", must be a warning; a missing or wrongly typed member, "json value ...",
      // must be an error.
      EXPECT_EQ(log.entries()[0].level, std::string(c.logged).rfind("Invalid PlrAction", 0) == 0 ? XLOG_W : XLOG_E);
      continue;
    }
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(fields(*action), c.fields);
    // The two sides are equal only if OpenPlayHub has an attempt id and every other type in the
    // table has none.
    EXPECT_EQ(action->attemptId.empty(), action->type() != PlrActionType::OpenPlayHub);
    // The capture goes down to XLOG_D, so a successful parse may not even leave a debug line.
    EXPECT_TRUE(log.entries().empty());
  }
}

// Notifications are parsed from text and are more lenient than promotions. Without
// clickGenericAction the action is an InstallPlay, a missing clickActionPackageName falls back to
// packageName, and a missing URL value stays empty. Members the type does not need go unread: None
// accepts a packageName of 7. An InstallPlay with neither package name throws instead of returning
// null.
TEST(PlrActionFactories, NotificationTexts) {
  struct Case {
    const char* json;
    const char* fields;  // null: no action; "throw": the JSON layer's error
  } cases[] = {
      {R"({"packageName":"com.a.b","id":"n1"})", "0|desktop_notification|com.a.b|"},
      {R"({"clickGenericAction":"OpenPlayHub","clickActionPackageName":"com.c","packageName":"com.a","queryParams":"q=1"})",
       "1|desktop_notification|com.c|q=1"},
      {R"({"clickGenericAction":"OpenGuestUrl","clickActionValue":"https://g/","packageName":"com.a"})",
       "2|desktop_notification|https://g/|com.a"},
      {R"({"clickGenericAction":"UserBrowser"})", "3|desktop_notification||"},
      {R"({"clickGenericAction":"None","packageName":7})", "4|desktop_notification|"},
      {R"({"clickGenericAction":"Bogus","packageName":"com.a"})", nullptr},
      {R"({"clickGenericAction":"InstallPlay"})", "throw"},
      {R"({"clickActionPackageName":5})", "throw"},
      {R"(["InstallPlay"])", "throw"},
      {R"({"packageName":)", "throw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_W);
    // The null check has to come first, because building a std::string from a null pointer is
    // undefined.
    if (c.fields && std::string(c.fields) == "throw") {
      // Wrapping the result in ActionPtr frees the action if the parser unexpectedly returns one
      // instead of throwing.
      EXPECT_ANY_THROW(ActionPtr(plrNotificationActionParseFromJson(c.json)));
      continue;
    }
    ActionPtr action(plrNotificationActionParseFromJson(c.json));
    if (!c.fields) {
      EXPECT_EQ(action, nullptr);
      // The logged name is fixed to Bogus, so a further row with null fields needs its own
      // expected text here.
      EXPECT_EQ(log.count(XLOG_W, "Invalid PlrAction type Bogus"), 1);
      continue;
    }
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(fields(*action), c.fields);
  }
}

TEST(PlrActionFactories, StatisticsCopiesAndAttemptIds) {
  ActionPtr hub(plrNotificationActionParseFromJson(R"({"clickGenericAction":"OpenPlayHub","packageName":"com.a","queryParams":"q"})"));
  ActionPtr hub2(plrNotificationActionParseFromJson(R"({"clickGenericAction":"OpenPlayHub","packageName":"com.a"})"));
  // regex_match covers the whole id: lowercase hex in groups of 8-4-4-4-12, with no braces around
  // it.
  EXPECT_TRUE(std::regex_match(hub->attemptId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << hub->attemptId;
  // Each parse draws its own id, even for the same package.
  EXPECT_NE(hub->attemptId, hub2->attemptId);
  // A clone keeps the id of its original instead of drawing a new one, so both stand for the same
  // install attempt.
  ActionPtr copy(hub->clone());
  EXPECT_EQ(fields(*copy), fields(*hub));
  EXPECT_EQ(copy->attemptId, hub->attemptId);
  // The statistics carry neither the query parameters, "q" here, nor the attempt id.
  EXPECT_EQ(stats(*copy), R"({"click_action_packagename":"com.a","click_generic_action":"OpenPlayHub"})");

  ActionPtr url(plrPromotionActionParseFromJson(obj(R"({"click_generic_action":"OpenGuestUrl","click_action_value":"v"})")));
  // A package that was never given is still written, as an empty string. The temporary ActionPtr
  // owns the clone until the end of the full expression, which is long enough for stats to read
  // it.
  EXPECT_EQ(stats(*ActionPtr(url->clone())),
            R"({"click_action_packagename":"","click_action_value":"v","click_generic_action":"OpenGuestUrl"})");
  ActionPtr none(plrPromotionActionParseFromJson(obj(R"({"click_generic_action":"None"})")));
  EXPECT_EQ(stats(*ActionPtr(none->clone())), R"({"click_generic_action":"None"})");
  // Members of the same name are replaced.
  QJsonObject o{{"click_generic_action", "x"}, {"other", 1}};
  none->fillStatsJson(o);
  EXPECT_EQ(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), R"({"click_generic_action":"None","other":1})");
}

// Inside the tests of this fixture the member stats hides the free function stats above. The log
// is the first member, so it already captures while the others are constructed and while SetUp
// runs.
struct PlrActionPerform : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;
  lkvtest::UrlRecorder recorder;
  lkvtest::StatsRecorder stats;

  void SetUp() override {
    lkvtest::uiTestApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    appcInit("Pie64");
    // Registers com.inst.game as the single installed app; the tests rely on every other package
    // being absent from this list.
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(boost::json::parse(
                  R"([{"package":"com.inst.game","activity":"com.inst.game.Main","appLabel":"G","versionCode":3,"versionName":"1"}])")
                                                     .as_array(),
                                                 false),
              0);
    // Qt calls the recorder's "open" by name instead of passing the URL to the host. The schemes
    // file and myapp are registered too, so that a URL opened by mistake is recorded and fails the
    // test rather than reaching the desktop.
    for (const char* scheme : {"http", "https", "file", "myapp"}) QDesktopServices::setUrlHandler(scheme, &recorder, "open");
  }
  void TearDown() override {
    // The handlers are global to the process while the recorder dies with the fixture, so they
    // must go before it does. GoogleTest runs TearDown even when SetUp has failed.
    for (const char* scheme : {"http", "https", "file", "myapp"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  // The texts of the lines containing any of the parts, in order.
  std::vector<std::string> lines(std::initializer_list<const char*> parts) {
    std::vector<std::string> out;
    for (const lkvtest::LogEntry& e : log.entries())
      for (const char* part : parts)
        if (e.text.find(part) != std::string::npos) {
          out.push_back(e.text);
          // Stops at the first matching part, so an entry that contains several of them is listed
          // once.
          break;
        }
    return out;
  }
};

TEST_F(PlrActionPerform, InstalledAndQuestAppsLaunchAndNeverOpenAStore) {
  const char* texts[] = {
      R"({"packageName":"com.inst.game","queryParams":"a=1"})",
      R"({"clickGenericAction":"OpenPlayHub","packageName":"com.larkvale.quest","queryParams":"quest=7"})",
      R"({"packageName":"com.larkvale.quest"})",
  };
  std::vector<std::string> calls;
  for (const char* text : texts) {
    ActionPtr action(plrNotificationActionParseFromJson(text));
    for (const std::string& c : lkvtest::guestCallsDuring(log, [&] { action->perform(); })) calls.push_back(c);
  }
  // The query parameters travel as the third argument, empty if there are none. The quest package
  // launches although SetUp did not list it as installed, and it does so for OpenPlayHub as well
  // as for the default InstallPlay.
  EXPECT_EQ(calls, (std::vector<std::string>{"1010(com.inst.game, com.inst.game.Main, a=1)",
                                            "1010(com.larkvale.quest, com.larkvale.quest.QuestActivity, quest=7)",
                                            "1010(com.larkvale.quest, com.larkvale.quest.QuestActivity, )"}));
  EXPECT_TRUE(lines({"plrLaunchAppStore"}).empty());
  EXPECT_TRUE(stats.events().empty());
}

TEST_F(PlrActionPerform, UninstalledAppsGoToTheirStore) {
  ActionPtr play(plrNotificationActionParseFromJson(R"({"packageName":"com.new.game","queryParams":"a=1"})"));
  ActionPtr hub(plrPromotionActionParseFromJson(
      obj(R"({"click_generic_action":"OpenPlayHub","click_action_packagename":"com.new.game"})")));
  ActionPtr copy(hub->clone());
  const std::string id = hub->attemptId;
  // The guest call is compared as exact text, so the spaces, line breaks and member order of the
  // extras matter. The app name is empty because the promotion gives none.
  const std::string extras = "{\n    \"app_name\" : \"\",\n    \"is_auto_install\" : true,\n    \"attempt_id\" : \"" + id + "\"\n}\n";
  // The Play store request has empty extras, and the action's "a=1" does not appear in it.
  EXPECT_EQ(lkvtest::guestCallsDuring(log, [&] { play->perform(); }),
            (std::vector<std::string>{"1018(com.android.vending, com.new.game, {}, desktop_notification)"}));
  // The clone is performed, not the original, yet the extras must hold the original's id.
  EXPECT_EQ(lkvtest::guestCallsDuring(log, [&] { copy->perform(); }),
            (std::vector<std::string>{"1018(com.larkvale.playhub, com.new.game, " + extras + ", boot_promo)"}));
  // One install-start event, before the store request, with the attempt id the store gets.
  std::vector<std::string> order = lines({"plrLaunchAppStore(", "stats /game_deck/appinstall_stats_v2"});
  // The three lines are the Play store launch, then the statistics event and the launch for the
  // hub; the Play install adds no event of its own.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1], "stats /game_deck/appinstall_stats_v2: com.new.game, 0, , install, boot_promo, apk_install_start, , " +
                          id + ", success, 0, , , , , ");
  // Compares just the start of the line, which is enough to show that the launch follows the
  // event.
  EXPECT_EQ(order[2].rfind("plrLaunchAppStore(com.larkvale.playhub", 0), 0u) << order[2];
}

TEST_F(PlrActionPerform, UrlsOpenInTheGuestOrInTheBrowserForHttpOnly) {
  ActionPtr guest(plrPromotionActionParseFromJson(
      obj(R"({"click_generic_action":"OpenGuestUrl","click_action_value":"myapp://x"})")));
  EXPECT_EQ(lkvtest::guestCallsDuring(log, [&] { guest->perform(); }), (std::vector<std::string>{"1011(myapp://x)"}));
  for (const char* url : {"https://www.example.test/a?b=1", "HTTP://example.test/", "file:///etc/passwd", "myapp://open",
                          "javascript:alert(1)", "http:///nohost", ""}) {
    // The URL is pasted into the JSON unescaped, so the values in the list must not contain quotes
    // or backslashes.
    ActionPtr browser(plrNotificationActionParseFromJson(
        std::string(R"({"clickGenericAction":"UserBrowser","clickActionValue":")") + url + "\"}"));
    browser->perform();
  }
  EXPECT_EQ(recorder.opened, (std::vector<std::string>{"https://www.example.test/a?b=1", "http://example.test/"}));
  EXPECT_EQ(log.count(XLOG_W, "not an http or https URL"), 5);
  ActionPtr none(plrNotificationActionParseFromJson(R"({"clickGenericAction":"None"})"));
  EXPECT_TRUE(lkvtest::guestCallsDuring(log, [&] { none->perform(); }).empty());
}

}  // namespace

#include "test_plr_actions.moc"
