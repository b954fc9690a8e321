// The guest agent booting against the player's services on the simulated machine.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "conf/conf.h"
#include "guest/guest_agent.h"
#include "guest_receiver.h"
#include "plr/guest/plr_handlers.h"
#include "test_support.h"
#include "xpl/xpl.h"

using simplayer::GuestKind;

namespace {

namespace json = boost::json;

// Recording handlers: every call is noted (opcode and channel of arrival are not known to the
// handler, so the opcode and the handler's view of its arguments), then the player's handler runs.
std::mutex gMutex;
std::vector<std::string> gCalls;

void recordAll() {
  plrHcallRegisterHandlers();
  for (uint32_t op = 1; op <= 54; ++op) {
    HcallHandler original = hcallGetDefaultHandler(op);
    hcallSetHandler(op, [op, original](HcallCall& c) {
      {
        std::lock_guard<std::mutex> lock(gMutex);
        gCalls.push_back(std::to_string(op) + ":" + c.s[0]);
      }
      return original(c);
    });
  }
}

// A record without its receipt time, which every record carries.
json::object parse(const std::string& line) {
  EXPECT_FALSE(line.empty());
  if (line.empty()) return {};
  json::object record = json::parse(line).as_object();
  EXPECT_TRUE(record.contains("mono_us") && record.at("mono_us").is_int64()) << line;
  // Every record names the instance it was started for: one log may serve several.
  EXPECT_TRUE(record.contains("instance") && record.at("instance") == "Pie64") << line;
  record.erase("mono_us");
  record.erase("instance");
  return record;
}

TEST(GuestAgent, BootsCallsAndReceivesUntilTheResetPowersTheMachineOff) {
  simplayer::captureLogs();
  if (simplayer::gGuestKind != GuestKind::None) GTEST_SKIP() << "another guest owns this process's device";
  simplayer::gGuestKind = GuestKind::Agent;
  const std::string dir = lkvtest::makeTempDir("agent");
  // The player's package work reads the app's key maps from the data folder, which the registry names.
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", dir);
  lkvtest::writeFile(dir + "/larkvale.conf", "lkv.locale=\"en-US\"\n");
  ASSERT_EQ(confInit(dir + "/larkvale.conf", false, false), 0);
  recordAll();

  const std::string log = dir + "/agent.jsonl";
  lkvtest::writeFile(dir + "/scenario.json", R"({
    "log": ")" + log + R"(",
    "steps": [
      {"call": 24, "args": ["com.game", false], "channel": 1},
      {"call": 14, "args": ["com.gone"]},
      {"raw": "37000000", "channel": 1}
    ]})");
  setenv("LKV_GUEST_SCENARIO", (dir + "/scenario.json").c_str(), 1);
  unsetenv("LKV_GUEST_LOG");
  simplayer::SimVm& vm = simplayer::simPlayer();
  GuestAgentOptions options = guestAgentOptionsFromEnv();
  options.instance = "Pie64";
  ASSERT_EQ(guestAgentStart(vm.machine(), options), 0);

  json::object connect = parse(simplayer::waitForLine(log, {"\"connect\""}));
  EXPECT_EQ(json::serialize(connect), R"({"kind":"connect","inp":0,"hcal":[1,2],"gcal":3})");

  // GetProps answered with the property block, GetTimeInfo with the time and zone.
  std::vector<char> props(4096);
  int32_t length = 0;
  ASSERT_EQ(confGetGuestProps(props.data(), 4096, &length, nullptr), 0);
  json::object p = parse(simplayer::waitForLine(log, {"\"opcode\":1,"}));
  EXPECT_EQ(p["status"], 0);
  EXPECT_EQ(p["result"], 0);
  EXPECT_EQ(p["length"], length);
  EXPECT_EQ(json::value_to<std::string>(p["props"]), std::string(props.data()));
  json::object t = parse(simplayer::waitForLine(log, {"\"opcode\":5,"}));
  EXPECT_EQ(t["status"], 0);
  EXPECT_EQ(json::value_to<std::string>(t["tz"]), plrGetHostTimeZoneId());
  EXPECT_NEAR(static_cast<double>(t["time_ms"].to_number<int64_t>()), static_cast<double>(xtimeUtcUs() / 1000), 60000.0);

  // The scenario's steps, the unknown opcode refused with status 2.
  EXPECT_EQ(parse(simplayer::waitForLine(log, {"\"opcode\":24,"}))["result"], 1);
  EXPECT_EQ(parse(simplayer::waitForLine(log, {"\"opcode\":55,"}))["status"], 2);
  ASSERT_FALSE(simplayer::waitForLine(log, {"\"done\""}).empty());
  hcallWaitForTasks();
  {
    // Immediate calls are noted on the VM thread, deferred ones later on the worker: compare as sets.
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> calls = gCalls;
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"10:com.android.launcher3", "14:com.gone", "1:", "24:com.game", "2:", "4:", "5:"}));
  }
  EXPECT_EQ(plrHcallGetState(), kPlrHcallStateReady) << "properties, then the first displayed activity";
  EXPECT_EQ(plrGetGuestFacts().maxVolume, 15);

  // Host to guest: a call, a touch frame and a released extended key reach the agent's log.
  gcallLaunchActivityRpc("com.game", "com.game.Main", "");
  // The boot work's own calls came first, in order: the gamepad mode, then the launcher product's
  // account (none here: -1). This one follows them.
  json::object g = parse(simplayer::waitForLine(log, {"\"gcall\"", "\"opcode\":1010,"}));
  EXPECT_EQ(json::serialize(g), R"({"kind":"gcall","opcode":1010,"length":44,"args":["com.game","com.game.Main",""]})");
  std::vector<std::string> sent;
  const std::string text = lkvtest::readFile(log);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const json::value line = json::parse(text.substr(start, end - start));
    if (line.at("kind") == "gcall")
      sent.push_back(std::to_string(line.at("opcode").to_number<int>()) + json::serialize(line.at("args")));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"1024[false]", "1027[-1]", R"(1010["com.game","com.game.Main",""])"}));
  uint32_t points[32];
  for (uint32_t& v : points) v = kInpPointUp;
  points[0] = 100;
  points[1] = 200;
  ASSERT_EQ(inpSendTouchFrame(points), 0);
  json::object touch = parse(simplayer::waitForLine(log, {"\"touch\""}));
  EXPECT_EQ(touch["points"].as_array()[0], 100);
  EXPECT_EQ(touch["points"].as_array()[1], 200);
  EXPECT_EQ(touch["points"].as_array()[31], 0x7FFFFFFF);
  ASSERT_EQ(inpSendScancode(0xE04B, false), 0);
  ASSERT_FALSE(simplayer::waitForLine(log, {"\"code\":203"}).empty());
  ASSERT_FALSE(simplayer::waitForLine(log, {"\"code\":224"}).empty());

  // The reset message powers the machine off.
  ASSERT_EQ(inpSendReset(), 0);
  EXPECT_EQ(machineWaitPowerOff(vm.machine(), 10000), 0);
  EXPECT_FALSE(simplayer::waitForLine(log, {"\"poweroff\""}).empty());
  // The process's machine lives to the exit: its vCPU threads, ended by the power-off, are joined here.
  vm.stop();
}

TEST(GuestAgent, UnreadableScenarioIsRefused) {
  simplayer::captureLogs();
  GuestAgentOptions options;
  options.scenarioPath = lkvtest::makeTempDir("bad") + "/missing.json";
  EXPECT_EQ(guestAgentStart(nullptr, options), XERR_INVAL);
  lkvtest::writeFile(options.scenarioPath, R"({"steps": [{"unknown": 1}]})");
  EXPECT_EQ(guestAgentStart(nullptr, options), XERR_INVAL);
}

}  // namespace
