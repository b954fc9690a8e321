// The settings slots that only talk to the guest, received by the guest agent on the simulated machine:
// device profile 1000, locale 1002, root access 1003, input debugging 1004 and ADB 1014.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "conf/conf.h"
#include "core_app.h"
#include "guest/guest_agent.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "sim_player.h"
#include "test_support.h"

namespace {

namespace json = boost::json;

// The agent's boot calls and the player's work on them end, then the machine powers off: nothing of
// the guest's side still runs while the process's exit tears down what it uses.
void powerOff(const std::string& agentLog) {
  ASSERT_FALSE(simplayer::waitForLine(agentLog, {"\"opcode\":10,"}).empty());
  hcallWaitForTasks();
  ASSERT_EQ(inpSendReset(), 0);
  EXPECT_EQ(machineWaitPowerOff(simplayer::simPlayer().machine(), 10000), 0);
  hcallWaitForTasks();
  // The process's machine lives to the exit: its vCPU threads, ended by the power-off, are joined here.
  simplayer::simPlayer().stop();
}

TEST(SettingsGuestCalls, TheGuestAgentReceivesEachSlotsCall) {
  simplayer::captureLogs();
  // The player's audio and posting threads run Qt event loops, which need the application object.
  lkvtest::coreApp();
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.locale=\"en-US\"\n", &dir));
  plrHcallRegisterHandlers();
  GuestAgentOptions options;
  options.logPath = dir + "/agent.jsonl";
  ASSERT_EQ(guestAgentStart(simplayer::simPlayer().machine(), options), 0);
  ASSERT_FALSE(simplayer::waitForLine(options.logPath, {"\"connect\""}).empty());

  PlrBackend backend(nullptr, nullptr);
  backend.setDeviceProfile(QStringLiteral("pixel"), QStringLiteral("ca1"));
  backend.setPlayerLocale(QStringLiteral("en-US"), QStringLiteral("fr-FR"));
  backend.setEnableRootAccess(true);
  backend.setEnableInputDebugging(true, false);
  backend.enableAdbAccess(true);

  const std::pair<int, const char*> expected[] = {
      {1000, R"(["pixel","ca1"])"}, {1002, R"(["fr-FR"])"}, {1003, "[true]"}, {1004, "[true,false]"}, {1014, "[true]"},
  };
  for (const auto& [opcode, args] : expected) {
    const std::string line =
        simplayer::waitForLine(options.logPath, {"\"gcall\"", "\"opcode\":" + std::to_string(opcode) + ","});
    ASSERT_FALSE(line.empty()) << opcode << "\n" << lkvtest::readFile(options.logPath);
    const json::object record = json::parse(line).as_object();
    EXPECT_EQ(json::serialize(record.at("args")), args) << line;
  }
  EXPECT_EQ(plrCtx()->pendingDeviceProfile, QStringLiteral("pixel"));
  EXPECT_EQ(plrCtx()->newLocale, QStringLiteral("fr-FR"));
  EXPECT_TRUE(plrCtx()->rootAccessRequested);
  EXPECT_TRUE(plrCtx()->adbAccessRequested);

  powerOff(options.logPath);
}

// The guest keeps the input-debugging switches beside its data disk: what the host set last is what it
// reports at its next boot, so the settings page shows them again after a restart.
TEST(SettingsGuestCalls, InputDebuggingSwitchesOutliveARestartOfTheGuest) {
  simplayer::captureLogs();
  lkvtest::coreApp();
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.locale=\"en-US\"\n", &dir));
  plrHcallRegisterHandlers();
  // What an earlier run of this guest kept.
  const std::string kept = dir + "/GuestSettings.json";
  lkvtest::writeFile(kept, R"({"show_touches":true,"pointer_location":false})");
  GuestAgentOptions options;
  options.logPath = dir + "/agent.jsonl";
  options.dataFolder = dir;
  ASSERT_EQ(guestAgentStart(simplayer::simPlayer().machine(), options), 0);
  ASSERT_FALSE(simplayer::waitForLine(options.logPath, {"\"hcall\"", "\"opcode\":2,"}).empty());
  hcallWaitForTasks();
  PlrBackend backend(nullptr, nullptr);
  EXPECT_TRUE(backend.getShowGuestTouchPoints());
  EXPECT_FALSE(backend.getShowGuestPointerLocation());

  // Set again: kept on the guest's side and answered as done, so the player keeps the new values.
  backend.setEnableInputDebugging(false, true);
  const std::string done = simplayer::waitForLine(options.logPath, {"\"hcall\"", "\"opcode\":37,"});
  ASSERT_FALSE(done.empty()) << lkvtest::readFile(options.logPath);
  hcallWaitForTasks();
  EXPECT_EQ(json::parse(lkvtest::readFile(kept)), json::parse(R"({"show_touches":false,"pointer_location":true})"));
  EXPECT_FALSE(backend.getShowGuestTouchPoints());
  EXPECT_TRUE(backend.getShowGuestPointerLocation());

  powerOff(options.logPath);
}

}  // namespace
