// The real player on a virtual X display with game rules stored in the data folder: a launch handed
// over by another process for the ruled app is refused and its rule dialog shows the translated texts
// (saved as build/artifacts/ui/grm_rule_dialog.png); an app without rules launches in the guest.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTest>

#include <boost/json/serialize.hpp>

#include <filesystem>

#include "player_process.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "xpl/xpl.h"

using namespace e2e;

namespace {

constexpr int kWaitMs = 60000;

boost::json::object app(const char* package, const char* label) {
  return {{"package", package}, {"activity", std::string(package) + ".Main"}, {"appLabel", label},
          {"versionCode", 3}, {"versionName", "1.0"}};
}

std::string rules() {
  const QJsonObject expression{{"contextJson", ""}, {"leftOperand", "Fps"}, {"rightOperand", "30"},
                               {"operator", "GreaterThan"}};
  const QJsonArray buttons{
      QJsonObject{{"buttonColor", "Blue"}, {"buttonStringKey", "btn_fps"},
                  {"actions", QJsonArray{QJsonObject{{"actionType", "Fps"}, {"actionDictionary", QJsonObject{{"fps", "30"}}}}}}},
      QJsonObject{{"buttonColor", "White"}, {"buttonStringKey", "btn_cancel"}, {"actions", QJsonArray{}}}};
  const QJsonObject window{{"headerStringKey", "hdr_fps"}, {"messageStringKey", "msg_fps"}, {"messageType", "Error"},
                           {"dontShowOption", true}, {"buttons", buttons}};
  const QJsonArray requirements{QJsonObject{
      {"pkgName", "com.example.ruled"},
      {"RuleSets", QJsonArray{QJsonObject{{"description", "high frame rate"}, {"ruleId", "fps-1"},
                                          {"rules", QJsonArray{QJsonObject{{"expressions", QJsonArray{expression}}}}},
                                          {"messageWindow", window}}}}}};
  return QJsonDocument(requirements).toJson().toStdString();
}

TEST(PlayerGrm, ARuledLaunchShowsItsDialogAndAnUnruledOneReachesTheGuest) {
  QGuiApplication& gui = lkvtest::uiTestApp();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + "lkv.locale=\"de-DE\"\n");
  lkvtest::writeFile(setup.dataDir + "/Engine/Pie64/AppCache/AppCache.json",
                     boost::json::serialize(boost::json::array{app("com.example.ruled", "Racing Game"),
                                                               app("com.example.free", "Puzzle Game")}));
  lkvtest::writeFile(setup.dataDir + "/Engine/requirements.json", rules());
  // German where the file has it, English for the rest.
  lkvtest::writeFile(setup.dataDir + "/Engine/translations.json", R"({
    "en-US": {"hdr_fps": "Frame rate too high", "msg_fps": "This game runs best at 30 frames a second.",
              "btn_fps": "Use 30 FPS", "btn_cancel": "Cancel"},
    "de-DE": {"hdr_fps": "Bildrate zu hoch", "btn_cancel": "Abbrechen"}})");
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  Child owner = startProgram("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", "LKV_GUEST_LOG=" + guestLog, LKV_PLAYER, "--instance", "Pie64"},
                             setup.dataDir + "/player-output.txt");
  ASSERT_TRUE(waitForText(setup.logPath(), "Player state: ready", kWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kWaitMs));

  Child ruled = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.example.ruled"});
  EXPECT_EQ(exitCodeOf(ruled.wait(kWaitMs)), 114);
  ruled.kill();
  ASSERT_TRUE(waitForText(setup.logPath(), "AppLaunch not allowed for package com.example.ruled", kWaitMs))
      << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "Rule dialog (Error) for com.example.ruled: Racing Game: Bildrate zu hoch",
                          kWaitMs));
  QTest::qWait(1500);  // the dialog's first frames
  const QImage screen = gui.primaryScreen()->grabWindow(0).toImage();
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(screen, "grm_rule_dialog").empty());

  Child free = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.example.free"});
  EXPECT_EQ(exitCodeOf(free.wait(kWaitMs)), 114);
  free.kill();
  ASSERT_TRUE(waitForText(guestLog, "\"opcode\":1010", kWaitMs)) << lkvtest::readFile(setup.logPath());
  const std::vector<boost::json::array> launches = guestCalls(guestLog, 1010);
  ASSERT_EQ(launches.size(), 1u) << "no launch of the ruled app reached the guest";
  EXPECT_EQ(launches[0], (boost::json::array{"com.example.free", "com.example.free.Main", ""}));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(owner.wait(kWaitMs)), 0) << lkvtest::readFile(setup.logPath());
  owner.kill();
}

}  // namespace
