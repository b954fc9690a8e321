// The real player and guest agent on a virtual X display, its rules from an HTTPS fake cloud: a launch
// handed over by another process for the ruled app is refused and the rule dialog shows (saved as
// build/artifacts/ui/grm_rule_dialog.png); the machine-restart button asks first
// (grm_restart_question.png); "Continue" with "Do not show again" launches the app in the guest and
// ignores the rule from then on; the next start asks the cloud once and downloads nothing. Where the
// dialogs' controls are comes from the layout probe (LKV_UI_PROBE).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QScreen>
#include <QTest>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "fake_cloud.h"
#include "player_on_display.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "xpl/xpl.h"

using namespace e2e;

namespace {

// Each step waits for the player, three times as long in a sanitizer build (a loaded machine there
// stretches a launch handed over by a second player process and a dialog's first frame to many seconds).
constexpr int kWaitMs = 60000 * lkvtest::kSanitizerSlowdown;
constexpr const char* kRuled = "com.example.ruled";

boost::json::object app(const char* package, const char* label) {
  return {{"package", package}, {"activity", std::string(package) + ".Main"}, {"appLabel", label},
          {"versionCode", 3}, {"versionName", "1.0"}};
}

QJsonObject button(const char* color, const char* label, const char* action) {
  return {{"buttonColor", color},
          {"buttonStringKey", label},
          {"actions", QJsonArray{QJsonObject{{"actionType", action}, {"actionDictionary", QJsonObject{}}}}}};
}

std::string rules() {
  const QJsonObject expression{{"contextJson", ""}, {"leftOperand", "Fps"}, {"rightOperand", "30"},
                               {"operator", "GreaterThan"}};
  const QJsonObject window{{"headerStringKey", "hdr_fps"},
                           {"messageStringKey", "msg_fps"},
                           {"messageType", "Error"},
                           {"dontShowOption", true},
                           {"buttons", QJsonArray{button("Red", "btn_restart", "RestartMachine"),
                                                  button("White", "btn_continue", "ContinueAnyway")}}};
  const QJsonArray requirements{QJsonObject{
      {"pkgName", kRuled},
      {"RuleSets", QJsonArray{QJsonObject{{"description", "high frame rate"}, {"ruleId", "fps-1"},
                                          {"rules", QJsonArray{QJsonObject{{"expressions", QJsonArray{expression}}}}},
                                          {"messageWindow", window}}}}}};
  return QJsonDocument(requirements).toJson().toStdString();
}

constexpr const char* kTranslations = R"({
  "en-US": {"hdr_fps": "Frame rate too high", "msg_fps": "This game runs best at 30 frames a second.",
            "btn_restart": "Restart PC", "btn_continue": "Continue"}})";

bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (condition()) return true;
    QTest::qWait(10);
  }
  return false;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The named control's rectangle on the screen (x, y, width, height) in the newest layout the probe
// wrote, since sinceMs, for the window with this title. The player writes a window's layout once it has drawn it: a dialog is mapped before
// its buttons are placed and its height is set from them, so the window's geometry read as soon as it
// is visible can put a click beside the button (on a loaded machine in a sanitizer build the first frame
// comes seconds after the window is mapped).
std::optional<QRect> probedControl(const std::string& probe, const std::string& title, const std::string& item,
                                        qint64 sinceMs) {
  std::optional<QRect> found;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("title").toString().toStdString() != title || o.value("ms").toDouble() < double(sinceMs)) continue;
    std::optional<QRect> inLine;
    for (const QJsonValue& v : o.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString().toStdString() == item && i.value("enabled").toBool(true))
        inLine = QRect(i.value("x").toInt(), i.value("y").toInt(), i.value("w").toInt(), i.value("h").toInt());
    }
    found = inLine;
  }
  return found;
}

// Called once the probe has the window's drawn layout.
void saveScreen(const char* name) {
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(screen, name).empty());
}

TEST(PlayerGrm, CloudRulesGuardALaunchUntilTheUserContinues) {
  lkvtest::uiTestApp();
  lkvtest::FakeCloud cloud(true);
  const boost::json::object files{{"translations_file", cloud.url() + "/files/t.json"},
                                  {"config_file", cloud.url() + "/files/r.json"}};
  cloud.answer("GET", "/grm/files", 200, boost::json::serialize(boost::json::object{{"code", 200}, {"data", {{"files", files}}}}));
  cloud.answer("GET", "/files/t.json", 200, kTranslations);
  cloud.answer("GET", "/files/r.json", 200, rules());

  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  std::string conf = lkvtest::readFile(setup.confPath());
  const std::string refusing = "lkv.larkvale_cloud_url=\"http://127.0.0.1:9\"\n";
  ASSERT_NE(conf.find(refusing), std::string::npos);
  conf.replace(conf.find(refusing), refusing.size(), "lkv.larkvale_cloud_url=\"" + cloud.url() + "\"\n");
  lkvtest::writeFile(setup.confPath(), conf);
  lkvtest::writeFile(setup.dataDir + "/Engine/Pie64/AppCache/AppCache.json",
                     boost::json::serialize(boost::json::array{app(kRuled, "Racing Game")}));
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string probe = setup.dataDir + "/probe.jsonl";
  const std::vector<std::string> env{"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_GUEST_LOG=" + guestLog,
                                     "LKV_CLOUD_CA_FILE=" + cloud.caFile(), "LKV_UI_PROBE=" + probe};
  auto startOwner = [&] {
    std::vector<std::string> args = env;
    args.insert(args.end(), {LKV_PLAYER, "--instance", "Pie64"});
    return startProgram("/usr/bin/env", args, setup.dataDir + "/player-output.txt");
  };
  auto launchRuled = [&] {
    Child launch = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchApp", "--package", kRuled});
    EXPECT_EQ(exitCodeOf(launch.wait(kWaitMs)), 114);
    launch.kill();
  };

  Child owner = startOwner();
  ASSERT_TRUE(waitForText(setup.logPath(), "Player state: ready", kWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(cloud.waitForRequests("/files/r.json", 1, kWaitMs));
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kWaitMs));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(setup.dataDir + "/Engine/grm_metadata.json"); }));

  const auto count = [&](const std::string& text) {
    const std::vector<std::string> lines = readLines(setup.logPath());
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // A user's click on a control of the window with this title, once the player has drawn that window
  // since sinceMs: on a button's centre, on a check box's box (at its left end); the pointer comes from
  // above left of it. The rule dialog's buttons are Restart PC (dialogButton0) and Continue
  // (dialogButton1), the question's Yes and No. False, with the reason, when it could not click.
  const auto clickControl = [&](const std::string& title, const std::string& item, qint64 sinceMs) {
    std::optional<QRect> r;
    if (!waitUntil([&] { return (r = probedControl(probe, title, item, sinceMs)).has_value(); })) {
      ADD_FAILURE() << title << ": " << item << " not drawn\n" << lkvtest::readFile(probe) << lkvtest::readFile(setup.logPath());
      return false;
    }
    const int x = item == "checkBox" ? r->x() + 10 : r->center().x(), y = r->center().y();
    return userClick(x - 60, y - 40, x, y);
  };
  // Each launch of the ruled app shows the rule dialog: the time before the launch, for clickControl.
  const auto showDialog = [&](int nth) {
    const qint64 since = nowMs();
    launchRuled();
    EXPECT_TRUE(waitUntil([&] { return count("Rule dialog (Error) for com.example.ruled: Racing Game") >= nth; }))
        << lkvtest::readFile(setup.logPath());
    return since;
  };
  const auto drawn = [&](const std::string& title, const std::string& item, qint64 sinceMs) {
    return waitUntil([&] { return probedControl(probe, title, item, sinceMs).has_value(); });
  };
  const std::string shutdownLog = lkvtest::sysRoot() + "/tools/shutdown.log";
  std::filesystem::remove(shutdownLog);

  constexpr const char* kDialog = "Racing Game";
  constexpr const char* kQuestion = "Restart the computer?";
  qint64 dialog = showDialog(1);
  EXPECT_EQ(count("AppLaunch not allowed for package com.example.ruled"), 1);
  ASSERT_TRUE(drawn(kDialog, "dialogButton1", dialog)) << lkvtest::readFile(probe);
  saveScreen("grm_rule_dialog");
  EXPECT_TRUE(guestCalls(guestLog, 1010).empty()) << "no launch reached the guest";

  // "Restart PC" asks first: No starts nothing.
  qint64 question = nowMs();
  ASSERT_TRUE(clickControl(kDialog, "dialogButton0", dialog));
  ASSERT_TRUE(drawn(kQuestion, "dialogButton1", question)) << lkvtest::readFile(probe);
  saveScreen("grm_restart_question");
  ASSERT_TRUE(clickControl(kQuestion, "dialogButton1", question));
  ASSERT_TRUE(waitForText(setup.logPath(), "The user chose not to restart the computer", kWaitMs));
  EXPECT_FALSE(std::filesystem::exists(shutdownLog));

  // Yes starts the install folder's shutdown program.
  dialog = showDialog(2);
  question = nowMs();
  ASSERT_TRUE(clickControl(kDialog, "dialogButton0", dialog));
  ASSERT_TRUE(clickControl(kQuestion, "dialogButton0", question));
  ASSERT_TRUE(waitUntil([&] { return lkvtest::readFile(shutdownLog) == "[\"-r\",\"-t\",\"0\"]\n"; }))
      << lkvtest::readFile(shutdownLog);

  // "Continue" with "Do not show again": the app launches and the rule is ignored from then on.
  dialog = showDialog(3);
  ASSERT_TRUE(clickControl(kDialog, "checkBox", dialog));  // the player takes the clicks in order
  ASSERT_TRUE(clickControl(kDialog, "dialogButton1", dialog));
  ASSERT_TRUE(waitForText(guestLog, "\"opcode\":1010", kWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(guestCalls(guestLog, 1010), (std::vector<boost::json::array>{{kRuled, std::string(kRuled) + ".Main", ""}}));
  EXPECT_TRUE(waitUntil([&] { return has(setup.confPath(), "lkv.instance.Pie64.grm_ignored_rules=\"fps-1\""); }))
      << lkvtest::readFile(setup.confPath());

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(owner.wait(kWaitMs)), 0) << lkvtest::readFile(setup.logPath());
  owner.kill();

  // The next start: one question to the cloud, nothing downloaded, the launch goes through.
  owner = startOwner();
  ASSERT_TRUE(waitForText(setup.logPath(), "Grm files are up to date", kWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitUntil([&] { return count("Player state: ready") >= 2; }));
  EXPECT_EQ(cloud.requestsTo("/grm/files").size(), 2u);
  EXPECT_EQ(cloud.requestsTo("/files/t.json").size(), 1u);
  EXPECT_EQ(cloud.requestsTo("/files/r.json").size(), 1u);
  launchRuled();
  EXPECT_TRUE(waitUntil([&] { return guestCalls(guestLog, 1010).size() == 2; })) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(count("Rule dialog (Error)"), 3) << "no dialog on the second start";
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(owner.wait(kWaitMs)), 0) << lkvtest::readFile(setup.logPath());
  owner.kill();
}

}  // namespace
