// A scheme with one control of every type installs in the real player: the types without a runtime
// of their own are logged and stay inert.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "mirror_source.h"
#include "plr/client/plr_client.h"
#include "test_support.h"

using namespace e2e;
namespace json = boost::json;

namespace {


const char* const kTypes[] = {"Tap",       "TapRepeat",    "Swipe",    "Script",       "State",
                              "Callback",  "SendOriginalKeys", "DontForwardKeys", "Alias", "LockCursor",
                              "NativeCursor", "Dpad",      "Tilt",     "Rotate",       "FreeLook",
                              "EdgeScroll", "GenericSwipe", "Pan",     "Scroll",       "Zoom",
                              "MouseZoom", "MOBADpad",     "MOBASkill"};

// The types that have a runtime of their own.
const std::set<std::string> kWithRuntime = {
    "Tap",
    "TapRepeat", "Swipe", "State", "Callback", "SendOriginalKeys", "DontForwardKeys", "Alias", "Dpad", "Rotate",
    "Tilt", "Scroll", "Zoom", "MouseZoom",
    "Script", "Pan", "LockCursor", "NativeCursor", "FreeLook", "EdgeScroll", "GenericSwipe", "MOBADpad", "MOBASkill",
};

// The scan codes the guest received so far, in order.
std::vector<int64_t> guestScancodes(const std::string& guestLog) {
  std::vector<int64_t> out;
  for (const std::string& line : readLines(guestLog)) {
    // The agent may be writing the last line: it is read next time.
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) break;
    const json::object& o = v.as_object();
    if (o.at("kind") == "inp" && o.at("type") == "scancode") out.push_back(o.at("code").to_number<int64_t>());
  }
  return out;
}

int count(const std::string& path, const std::string& text) {
  int n = 0;
  for (const std::string& line : readLines(path)) n += line.find(text) != std::string::npos;
  return n;
}

TEST(PlayerImapTypes, EveryTypeInstallsAndInertTypesAreLogged) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  json::array controls;
  for (const char* type : kTypes)
    controls.push_back(json::parse(lkvtest::readFile(std::string(LKV_IMAP_GOLDEN_DIR) + "/" + type + ".json")));
  lkvtest::writeSchemeFile(setup.dataDir, "com.android.launcher3", json::serialize(controls));
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  unsetenv("LKV_GUEST_SCENARIO");
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), ": 23 controls installed", kStepWaitMs))
      << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kStepWaitMs));

  // Once per type and installation.
  const int installations = count(setup.logPath(), "controls installed");
  for (const std::string type : kTypes) {
    EXPECT_EQ(count(setup.logPath(), "Control type " + type + " has no runtime yet"),
              kWithRuntime.count(type) ? 0 : installations)
        << type;
  }

  // W (key code 68) drives the golden Tilt and FreeLook only, both disabled by their condition; the
  // golden DontForwardKeys holds such keys back from the guest. Esc (15) always reaches it: the guest
  // gets Esc's scan codes and nothing of W.
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  // Mirrored input is taken from the instance that drives this one in sync.
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, client.get(), kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  const size_t seen = guestScancodes(guestLog).size();
  plrMnsSyncKeyEventRpc(client.get(), 68, true);
  plrMnsSyncKeyEventRpc(client.get(), 68, false);
  plrMnsSyncKeyEventRpc(client.get(), 15, true);
  plrMnsSyncKeyEventRpc(client.get(), 15, false);
  std::vector<int64_t> codes;
  for (int i = 0; i < kStepWaitMs / 10 && codes.size() < seen + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    codes = guestScancodes(guestLog);
  }
  ASSERT_EQ(codes.size(), seen + 2) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(codes[seen], 0x01);
  EXPECT_EQ(codes[seen + 1], 0x81);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

}  // namespace
