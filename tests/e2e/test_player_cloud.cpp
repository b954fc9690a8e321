// The player's start-up requests reach a cloud over TLS: the real player and guest agent, pointed at a
// fake cloud on 127.0.0.1 whose certificate comes from the test's CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fake_cloud.h"
#include "ipc/ipc.h"
#include "player_process.h"
#include "test_support.h"
#include "utl/utl.h"

using namespace e2e;
using lkvtest::FakeCloud;

namespace {

constexpr int kWaitMs = 60000;

std::vector<std::string> keys(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.first);
  return out;
}

std::string value(const std::vector<std::pair<std::string, std::string>>& items, const std::string& key) {
  for (const auto& item : items) {
    if (item.first == key) return item.second;
  }
  return "<absent>";
}

bool hasIdentityHeaders(const boost::json::object& request) {
  for (const boost::json::value& h : request.at("headers").as_array()) {
    const std::string name(h.as_array()[0].as_string());
    const std::string text(h.as_array()[1].as_string());
    if (name.rfind("x_", 0) == 0 || name == "vmname" || text.find("Larkvale/") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(PlayerCloud, StartUpRequestsReachTheCloudWithTheInstallationsIdentity) {
  FakeCloud cloud(true);
  const std::string before = std::getenv("LKV_IP_ECHO_URLS") ? std::getenv("LKV_IP_ECHO_URLS") : "";
  setenv("LKV_CLOUD_CA_FILE", cloud.caFile().c_str(), 1);
  setenv("LKV_IP_ECHO_URLS",
         (cloud.url() + "/ip4;" + cloud.url() + "/ip4b;" + cloud.url() + "/ip6;" + cloud.url() + "/ip6b").c_str(), 1);
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  std::string conf = lkvtest::readFile(setup.confPath());
  const std::string refusing = "lkv.larkvale_cloud_url=\"http://127.0.0.1:9\"\n";
  ASSERT_NE(conf.find(refusing), std::string::npos);
  conf.replace(conf.find(refusing), refusing.size(), "lkv.larkvale_cloud_url=\"" + cloud.url() + "\"\n");
  lkvtest::writeFile(setup.confPath(),
                     conf + "lkv.guid=\"g+1\"\nlkv.larkvale_account_id=\"first+last@example.org\"\n");
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string notices = setup.dataDir + "/launcher.jsonl";
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  unsetenv("LKV_GUEST_SCENARIO");
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_CLOUD_CA_FILE");
  setenv("LKV_IP_ECHO_URLS", before.c_str(), 1);

  EXPECT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", kWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(cloud.waitForRequests("/game_deck/get_conf_updates", 1, kWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/api/getcacode", 1, kWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/ip4", 1, kWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/ip6", 1, kWaitMs));
  requestStopWhenStarted(setup.logPath(), "Pie64", kWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kWaitMs)), 0);
  player.kill();
  launcher.kill();

  const auto confUpdates = cloud.requestsTo("/game_deck/get_conf_updates");
  ASSERT_EQ(confUpdates.size(), 1u);
  const auto confItems = FakeCloud::form(confUpdates[0]);
  EXPECT_EQ(keys(confItems), (std::vector<std::string>{"android_id", "android_image", "larkvale_account_id",
                                                       "campaign_hash", "country", "guid", "hypervisor", "install_id",
                                                       "instance", "locale", "machine_id", "oem", "player_version",
                                                       "session_id", "version_machine_id"}));
  EXPECT_EQ(value(confItems, "guid"), "g+1");
  EXPECT_EQ(value(confItems, "larkvale_account_id"), "first+last@example.org");
  EXPECT_EQ(value(confItems, "instance"), "Pie64");
  EXPECT_EQ(value(confItems, "session_id"), "1");
  EXPECT_EQ(FakeCloud::header(confUpdates[0], "User-Agent"), "Larkvale/5.11.40.1003/g+1 gzip");
  EXPECT_EQ(FakeCloud::header(confUpdates[0], "x_email"), "first+last@example.org");
  EXPECT_EQ(FakeCloud::header(confUpdates[0], "x_oem"), "zyn");

  const auto caCode = cloud.requestsTo("/api/getcacode");
  ASSERT_EQ(caCode.size(), 1u);
  const auto caItems = FakeCloud::form(caCode[0]);
  ASSERT_FALSE(caItems.empty());
  EXPECT_EQ(caItems.front(), (std::pair<std::string, std::string>{"campaign_name", ""}));
  EXPECT_EQ(caItems.back(), (std::pair<std::string, std::string>{"image_name", "Pie64"}));
  EXPECT_EQ(std::count_if(caItems.begin(), caItems.end(), [](const auto& i) { return i.first == "image_name"; }), 1);
  EXPECT_EQ(value(caItems, "email"), "first+last@example.org");

  // The echo services answered (with no address): each first service was asked once, no fallback.
  for (const char* path : {"/ip4", "/ip6"}) {
    const auto asked = cloud.requestsTo(path);
    ASSERT_EQ(asked.size(), 1u) << path;
    EXPECT_EQ(asked[0].at("method"), "GET");
    EXPECT_FALSE(hasIdentityHeaders(asked[0])) << path;
  }
  EXPECT_TRUE(cloud.requestsTo("/ip4b").empty());
  EXPECT_TRUE(cloud.requestsTo("/ip6b").empty());
}
