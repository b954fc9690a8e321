// The real player and guest agent on a virtual X display, its rules from an HTTPS fake cloud: a launch
// handed over by another process for the ruled app is refused and the rule dialog shows (saved as
// build/artifacts/ui/grm_rule_dialog.png); the machine-restart button asks first
// (grm_restart_question.png); "Continue" with "Do not show again" launches the app in the guest and
// ignores the rule from then on; the next start asks the cloud once and downloads nothing.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTest>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <sstream>

#include "fake_cloud.h"
#include "player_on_display.h"
#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "xpl/xpl.h"

using namespace e2e;

namespace {

constexpr int kWaitMs = 60000;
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

// xdotool on the test's display; its output.
std::string xdotool(const PlayerSetup& setup, const std::vector<std::string>& args) {
  const std::string out = setup.dataDir + "/xdotool.txt";
  std::filesystem::remove(out);  // the output is appended to
  std::vector<std::string> command{"/usr/bin/xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  EXPECT_EQ(runProgram(command, out, kWaitMs), 0) << lkvtest::readFile(out);
  return lkvtest::readFile(out);
}

// The geometry of the window with this exact title, once it is shown: x, y, width, height.
std::array<int, 4> windowGeometry(const PlayerSetup& setup, const std::string& title) {
  std::string pattern;
  for (char c : title) pattern += std::string(std::strchr("?.()[]*+", c) ? "\\" : "") + c;
  const std::string found = setup.dataDir + "/xdotool-search.txt";
  EXPECT_EQ(xdotoolSearch({"--sync", "--onlyvisible", "--name", "^" + pattern + "$"}, found, kWaitMs), 0)
      << lkvtest::readFile(found);
  std::istringstream ids(lkvtest::readFile(found));
  std::string first;
  ids >> first;
  const std::string text = xdotool(setup, {"getwindowgeometry", "--shell", first});
  std::array<int, 4> g{};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto value = [&](const char* key) { return line.rfind(key, 0) == 0 ? std::stoi(line.substr(std::strlen(key))) : -1; };
    if (int v = value("X="); v >= 0) g[0] = v;
    if (int v = value("Y="); v >= 0) g[1] = v;
    if (int v = value("WIDTH="); v >= 0) g[2] = v;
    if (int v = value("HEIGHT="); v >= 0) g[3] = v;
  }
  return g;
}

bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (condition()) return true;
    QTest::qWait(10);
  }
  return false;
}

// Where the dialogs' controls are, in pixels from the window's right and bottom edges (buttons, 35 px
// above the bottom) or its top left corner (the check box), at the test's font resolution. The test's
// display has no compositing manager: the windows have no shadow margin.
constexpr int kRestartFromRight = 74;
constexpr int kContinueFromRight = 195;
constexpr int kYesFromRight = 45;
constexpr int kNoFromRight = 116;
constexpr int kCheckBoxX = 112;
constexpr int kCheckBoxY = 112;
constexpr int kButtonsFromBottom = 35;

void saveScreen(const char* name) {
  QTest::qWait(1500);  // the window's first frames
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
  const std::vector<std::string> env{"QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_GUEST_LOG=" + guestLog,
                                     "LKV_CLOUD_CA_FILE=" + cloud.caFile()};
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
  // Each launch of the ruled app shows the rule dialog; clicks are placed from the window's corners.
  auto showDialog = [&](int nth) {
    launchRuled();
    EXPECT_TRUE(waitUntil([&] { return count("Rule dialog (Error) for com.example.ruled: Racing Game") >= nth; }))
        << lkvtest::readFile(setup.logPath());
    return windowGeometry(setup, "Racing Game");
  };
  const auto click = [&](int x, int y) {
    xdotool(setup, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  };
  const auto clickButton = [&](const std::array<int, 4>& w, int fromRight) { click(w[0] + w[2] - fromRight, w[1] + w[3] - kButtonsFromBottom); };
  const std::string shutdownLog = lkvtest::sysRoot() + "/tools/shutdown.log";
  std::filesystem::remove(shutdownLog);

  auto dialog = showDialog(1);
  EXPECT_EQ(count("AppLaunch not allowed for package com.example.ruled"), 1);
  saveScreen("grm_rule_dialog");
  EXPECT_TRUE(guestCalls(guestLog, 1010).empty()) << "no launch reached the guest";

  // "Restart PC" asks first: No starts nothing.
  clickButton(dialog, kRestartFromRight);
  auto question = windowGeometry(setup, "Restart the computer?");
  saveScreen("grm_restart_question");
  clickButton(question, kNoFromRight);
  ASSERT_TRUE(waitForText(setup.logPath(), "The user chose not to restart the computer", kWaitMs));
  EXPECT_FALSE(std::filesystem::exists(shutdownLog));

  // Yes starts the install folder's shutdown program.
  dialog = showDialog(2);
  clickButton(dialog, kRestartFromRight);
  question = windowGeometry(setup, "Restart the computer?");
  clickButton(question, kYesFromRight);
  ASSERT_TRUE(waitUntil([&] { return lkvtest::readFile(shutdownLog) == "[\"-r\",\"-t\",\"0\"]\n"; }))
      << lkvtest::readFile(shutdownLog);

  // "Continue" with "Do not show again": the app launches and the rule is ignored from then on.
  dialog = showDialog(3);
  click(dialog[0] + kCheckBoxX, dialog[1] + kCheckBoxY);  // the player takes the clicks in order
  clickButton(dialog, kContinueFromRight);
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
