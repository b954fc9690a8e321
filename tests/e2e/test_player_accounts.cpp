// The guest's account reaches the launcher's shared list and every other running player: two players
// (Pie64 and Pie64_1) on the simulated machine, Pie64's guest adds an account, the launcher hears of
// it and Pie64_1's player re-reads the list and gives the account to its own guest.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "plr/core/plr_core.h"

using namespace e2e;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


// Whether a line of the shared player log, labelled with the instance, holds the text.
bool instanceLogged(const PlayerSetup& setup, const std::string& instance, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    for (const std::string& line : readLines(setup.logPath()))
      if (line.find(instance + " [") != std::string::npos && line.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(PlayerAccounts, AnAccountAddedInOneGuestReachesTheLauncherAndTheOtherPlayer) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  const std::string notices = setup.dataDir + "/launcher.jsonl";
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
  KillAtExit launcherGuard{launcher};
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Pie64_1 runs first, with a guest that only boots.
  const std::string otherGuestLog = setup.dataDir + "/guest-Pie64_1.jsonl";
  setenv("LKV_GUEST_LOG", otherGuestLog.c_str(), 1);
  Child other = startPlayer(setup, {"--instance", "Pie64_1", "--hidden"});
  KillAtExit otherGuard{other};
  ASSERT_TRUE(instanceLogged(setup, "Pie64_1", "Initialization complete", kStepWaitMs)) << lkvtest::readFile(setup.logPath());

  // Pie64's guest signs an account in.
  const std::string guestLog = setup.dataDir + "/guest-Pie64.jsonl";
  const std::string account = json::serialize(json::object{
      {"addAccountCaller", "android"}, {"Token", "tok-abc"}, {"UserId", "u-1001"}, {"email", "a@x.test"}});
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, json::serialize(json::object{
                                   {"boot_delay_ms", 300},
                                   {"steps", json::array{json::object{{"call", 32}, {"args", json::array{account}}}}}}));
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  KillAtExit playerGuard{player};
  unsetenv("LKV_GUEST_SCENARIO");
  unsetenv("LKV_GUEST_LOG");

  // The launcher hears of the new list; the other player re-reads it and gives the account to its guest.
  ASSERT_TRUE(waitForText(notices, "\"opcode\":3010", kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(instanceLogged(setup, "Pie64_1", "plrRefreshXcsClbk", kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  const std::string list = xregGetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "xcs", "");
  EXPECT_NE(list.find("\"email\" : \"a@x.test\""), std::string::npos) << list;
  EXPECT_EQ(list.find("tok-abc"), std::string::npos) << list;
  EXPECT_EQ(list.find("u-1001"), std::string::npos) << list;
  bool given = false;
  for (int waited = 0; waited <= kStepWaitMs && !given; waited += 50) {
    for (const json::array& args : guestCalls(otherGuestLog, 1028))
      given = given || args.at(0) == json::value(R"({"refreshToken":"tok-abc","email":"a@x.test"})");
    if (!given) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(given) << lkvtest::readFile(otherGuestLog);

  // Neither player wrote the account's secrets to its log.
  const std::string log = lkvtest::readFile(setup.logPath());
  for (const char* secret : {"tok-abc", "u-1001", "a@x.test"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  for (const char* instance : {"Pie64", "Pie64_1"}) requestStop(instance);
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  EXPECT_EQ(exitCodeOf(other.wait(kStepWaitMs)), 0);
}

}  // namespace
