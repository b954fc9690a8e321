#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher_notices.h"
#include "bridge/client/bridge_client.h"
#include "ipc_test_util.h"
#include "test_support.h"
#include "utl/utl.h"

using namespace ipctest;

namespace {

TEST(Bridge, FakeLauncherRecordsEveryNotice) {
  app();
  Logs::get().capture();
  const std::string out = lkvtest::makeTempDir("launcher") + "/notices.jsonl";
  Child launcher({LKV_FAKE_LAUNCHER, out});
  ASSERT_GT(launcher.pid, 0);
  const std::string name = utlGetObjectName(kBridgeServerBase);
  EXPECT_EQ(name, "lkv_launcher_bridge_zyn");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ipcGetSocketPath(name)); }));
  auto bridge = ipcClientCreate(name);
  bridgeOnAppInstalledRpc(bridge.get(), "Pie64", "com.a", "com.a.Main", "App A", 42, "1.2", "com.a.png", true);
  bridgeOnAppUninstalledRpc(bridge.get(), "Pie64", "com.a");
  bridgeOnApkInstallCompletedRpc(bridge.get(), "Pie64", -1, "/x/a.apk", "low_disk_space", "");
  bridgeOnInstanceListUpdatedRpc(bridge.get());
  bridgeInstallImageProgressRpc(bridge.get(), "Pie64", 2, 0.5);
  bridgeOnCreateInstanceCompletedRpc(bridge.get(), 0, "Pie64_1");
  bridgeOnInstanceConfigurationChangedRpc(bridge.get(), "Pie64");
  bridgeOnAppDisplayedRpc(bridge.get(), "Pie64", "com.a");
  bridgeOnAccountListUpdatedRpc(bridge.get(), "Pie64", "a@b", 1);
  bridgeOnAffiliateTrackingCompletedRpc(bridge.get(), "Pie64", "done");
  bridgeOnFennixAccountsUpdatedRpc(bridge.get());
  bridgeOnInstanceStateUpdatedRpc(bridge.get(), "Pie64", 3, "");
  ASSERT_TRUE(waitFor([&] { return lkvtest::readLauncherNotices(out).size() == 12; }));
  const auto notices = lkvtest::readLauncherNotices(out);
  const char* expected[] = {
      R"({"opcode":3000,"notice":"OnAppInstalled","args":["Pie64","com.a","com.a.Main","App A",42,"1.2","com.a.png",true]})",
      R"({"opcode":3001,"notice":"OnAppUninstalled","args":["Pie64","com.a"]})",
      R"({"opcode":3002,"notice":"OnApkInstallCompleted","args":["Pie64",-1,"/x/a.apk","low_disk_space",""]})",
      R"({"opcode":3003,"notice":"OnInstanceListUpdated","args":[]})",
      R"({"opcode":3004,"notice":"InstallImageProgress","args":["Pie64",2,5E-1]})",
      R"({"opcode":3005,"notice":"OnCreateInstanceCompleted","args":[0,"Pie64_1"]})",
      R"({"opcode":3006,"notice":"OnInstanceConfigurationChanged","args":["Pie64"]})",
      R"({"opcode":3007,"notice":"OnAppDisplayed","args":["Pie64","com.a"]})",
      R"({"opcode":3008,"notice":"OnAccountListUpdated","args":["Pie64","a@b",1]})",
      R"({"opcode":3009,"notice":"OnAffiliateTrackingCompleted","args":["Pie64","done"]})",
      R"({"opcode":3010,"notice":"OnFennixAccountsUpdated","args":[]})",
      R"({"opcode":3011,"notice":"OnInstanceStateUpdated","args":["Pie64",3,""]})",
  };
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(notices[k], boost::json::parse(expected[k])) << k;
  EXPECT_EQ(Logs::get().count(XLOG_E, "ipcSendToServer command failed"), 0);
  EXPECT_TRUE(Logs::get().any("bridgeOnInstanceStateUpdatedRpc(Pie64, 3, )"));
  EXPECT_TRUE(Logs::get().any("returning from bridgeOnInstanceStateUpdatedRpc(Pie64, 3, )"));
}

TEST(Bridge, WireBytesOfStateAndUpdateNotices) {
  // The bytes the launcher relies on: an empty last error is a 5-byte string after the state, and an
  // update carries 01 00 00 00 in its last four bytes.
  RpcValue state[3];
  state[0].s = "Pie64";
  state[1].i = 2;
  state[2].s = "";
  const auto p = packet(3011, 0, "sis", state);
  EXPECT_EQ(p.size(), 12u + 10u + 4u + 5u);
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 9, p.end()), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_STREQ(bridgeGetNoticeInfo(3000)->signature, "ssssissb");
  EXPECT_EQ(bridgeGetNoticeInfo(2999), nullptr);
  EXPECT_EQ(bridgeGetNoticeInfo(3012), nullptr);
}

// A player started without its launcher: the first notice says that it was not sent, as information
// (no launcher is listening, no fault of the player), the later ones only at D until a send goes
// through, and none waits, also when the launcher died and left its socket behind.
TEST(Bridge, NoLauncherIsToldOnceAndNothingWaits) {
  app();
  Logs::get().capture();
  const std::string socket = ipcGetSocketPath(utlGetObjectName(kBridgeServerBase));
  std::filesystem::remove(socket);  // what an earlier test's launcher left
  auto bridge = ipcClientCreate(utlGetObjectName(kBridgeServerBase));
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 5; ++k) bridgeOnInstanceStateUpdatedRpc(bridge.get(), "Pie64", k, "");
  bridgeOnFennixAccountsUpdatedRpc(bridge.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Logs::get().count(XLOG_I, "bridgeOnInstanceStateUpdatedRpc: ipcSendToServer command failed, opcode = 3011, no server is listening"), 1);
  EXPECT_EQ(Logs::get().count(XLOG_I, "ipcSendToServer command failed"), 1);
  EXPECT_EQ(Logs::get().count(XLOG_W, "ipcSendToServer command failed"), 0);
  EXPECT_EQ(Logs::get().count(XLOG_E, "ipcSendToServer command failed"), 0);

  // A socket file a killed launcher left behind, which no process listens on: still a launcher that is not
  // running, already told.
  std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
  std::ofstream(socket) << "";
  bridgeOnInstanceStateUpdatedRpc(bridge.get(), "Pie64", 1, "");
  std::filesystem::remove(socket);
  EXPECT_EQ(Logs::get().count(XLOG_I, "ipcSendToServer command failed"), 1);
  EXPECT_EQ(Logs::get().count(XLOG_E, "ipcSendToServer command failed"), 0);
}

}  // namespace
