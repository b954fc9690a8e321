// The player's start-up requests reach a cloud over TLS: the real player and guest agent, pointed at a
// fake cloud on 127.0.0.1 whose certificate comes from the test's CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <QByteArray>
#include <boost/json.hpp>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fake_cloud.h"
#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "wait_until.h"
#include "utl/utl.h"

using namespace e2e;
using lkvtest::FakeCloud;

namespace {

constexpr int kLongWaitMs = 60000 * lkvtest::kSanitizerSlowdown;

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
  lkvtest::writeFile(setup.confPath(), conf + "lkv.guid=\"g+1\"\nlkv.larkvale_account_id=\"first+last@example.org\"\n"
                                             "lkv.enable_discord_integration=\"1\"\n");
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string notices = setup.dataDir + "/launcher.jsonl";
  const std::string discordLog = setup.dataDir + "/discord.jsonl";
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  setenv("LKV_DISCORD_LOG", discordLog.c_str(), 1);
  // The guest gives a quest whose one rule is met at once: reported at the quest worker's first update.
  const std::string quest = boost::json::serialize(boost::json::object{
      {"quest", boost::json::object{{"quest_name", "Daily & more"},
                                    {"details", boost::json::array{boost::json::object{
                                                    {"rule_id", "play-1"},
                                                    {"app_pkg", "com.android.launcher3"},
                                                    {"usage_time", 0},
                                                    {"user_interactions", 0},
                                                    {"num_of_occurrences", 1},
                                                    {"cloud_handler", ""}}}}}}});
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, boost::json::serialize(boost::json::object{
                                   {"steps", boost::json::array{boost::json::object{
                                                 {"call", 51}, {"args", boost::json::array{quest}}}}}}));
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_CLOUD_CA_FILE");
  unsetenv("LKV_GUEST_SCENARIO");
  unsetenv("LKV_DISCORD_LOG");
  setenv("LKV_IP_ECHO_URLS", before.c_str(), 1);

  EXPECT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", kLongWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(cloud.waitForRequests("/game_deck/get_conf_updates", 1, kLongWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/api/getcacode", 1, kLongWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/ip4", 1, kLongWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/ip6", 1, kLongWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/rv3/stats/emulator_activity", 2, kLongWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/stats/appclickstats", 1, kLongWaitMs));
  EXPECT_TRUE(waitForText(discordLog, "\"call\":\"update\"", kLongWaitMs));
  EXPECT_TRUE(cloud.waitForRequests("/tolvi_points/quest_rule_accomplished", 1, kLongWaitMs));
  const auto engineOps = [&] {
    std::vector<std::string> ops;
    for (const auto& r : cloud.requestsTo("/rv3/stats/engine_activity")) ops.push_back(value(FakeCloud::form(r), "op"));
    return ops;
  };
  for (const char* op : {"first_app_displayed", "init", "vtx_state"}) {
    EXPECT_TRUE(lkvtest::waitUntil([&] {
      const auto ops = engineOps();
      return std::find(ops.begin(), ops.end(), op) != ops.end();
    }, kLongWaitMs)) << op;
  }
  requestStopWhenStarted(setup.logPath(), "Pie64", kLongWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kLongWaitMs)), 0);
  player.kill();
  launcher.kill();
  // The cloud has no data for any of the start's requests (each answer is empty): that is an answer
  // it gives by design, no fault of the player's or the cloud's.
  std::string errors;
  for (const std::string& line : readLines(setup.logPath()))
    if (line.find(" E: ") != std::string::npos) errors += line + "\n";
  EXPECT_EQ(errors, "");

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

  // Boot statistics: the client's steps and the engine's, with the instance's headers and the client items.
  std::vector<std::string> clientOps;
  for (const auto& r : cloud.requestsTo("/rv3/stats/emulator_activity")) {
    const auto items = FakeCloud::form(r);
    clientOps.push_back(value(items, "op"));
    EXPECT_EQ(FakeCloud::header(r, "vmname"), "Pie64");
    EXPECT_EQ(value(items, "guid"), "g+1");
    EXPECT_EQ(value(items, "resolution"), "1280x720");
    EXPECT_EQ(value(items, "resolution_type"), "landscape");
    EXPECT_EQ(items.back().first, "arg2");
  }
  std::sort(clientOps.begin(), clientOps.end());
  EXPECT_EQ(clientOps, (std::vector<std::string>{"init", "vm_started"}));
  for (const auto& r : cloud.requestsTo("/rv3/stats/engine_activity")) {
    EXPECT_EQ(FakeCloud::header(r, "x_android_image"), "Pie64");
    EXPECT_EQ(value(FakeCloud::form(r), "email"), "first+last@example.org");
  }
  // The launcher in front is the first app click, its items in Base64 and the e-mail last.
  const auto click = cloud.requestsTo("/stats/appclickstats");
  ASSERT_FALSE(click.empty());
  const auto clickItems = FakeCloud::form(click[0]);
  EXPECT_EQ(value(clickItems, "app_pkg"), QByteArray("com.android.launcher3").toBase64().toStdString());
  EXPECT_EQ(clickItems.back(), (std::pair<std::string, std::string>{
                                   "email", QByteArray("first+last@example.org").toBase64().toStdString()}));
  EXPECT_EQ(FakeCloud::header(click[0], "vmname"), "Pie64");

  // Rich presence: the launcher is the lobby.
  const std::string presence = lkvtest::readFile(discordLog);
  EXPECT_NE(presence.find("\"call\":\"create\""), std::string::npos) << presence;
  EXPECT_NE(presence.find("\"details\":\"About to start a game\",\"large_image\":\"lkvr-logo\""), std::string::npos)
      << presence;

  // The quest's report: its values whole, the e-mail and guid once.
  const auto report = cloud.requestsTo("/tolvi_points/quest_rule_accomplished");
  ASSERT_EQ(report.size(), 1u);
  const std::string path(report[0].at("path").as_string());
  EXPECT_NE(path.find("quest_name=Daily%20%26%20more"), std::string::npos) << path;
  EXPECT_NE(path.find("&rule_id=play-1&app_pkg=com.android.launcher3&"), std::string::npos) << path;
  EXPECT_NE(path.find("&guid=g%2B1"), std::string::npos) << path;
}

// A cloud that pushes values no settings page offers (listed keys of the right type, so the store takes
// them) must not stop any later start; and it may neither turn an access right on nor move where the
// player sends or writes.
TEST(PlayerCloud, HostileValuesNeitherStopTheNextStartNorGrantAnything) {
  FakeCloud cloud;
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"}, cloud.url());
  struct Steering {
    const char* key;
    const char* value;
  };
  const Steering steering[] = {
      {"lkv.instance.Pie64.graphics_engine", "x"}, {"lkv.instance.Pie64.graphics_renderer", "zz"},
      {"lkv.instance.Pie64.fb_width", "100000"},   {"lkv.instance.Pie64.fb_height", "1"},
      {"lkv.instance.Pie64.dpi", "0"},             {"lkv.instance.Pie64.cpus", "999"},
      {"lkv.instance.Pie64.ram", "1"},             {"lkv.ui_scale_factor", "40"},
      {"lkv.qt_renderer", "Evil"}};
  const char* refused[] = {"lkv.enable_adb_remote_access", "lkv.instance.Pie64.enable_root_access",
                           "lkv.larkvale_cloud_url", "lkv.log_levels", "lkv.media_folder", "lkv.shared_folders"};
  boost::json::object properties{{"lkv.campaign_name", "spring"},
                                 {"lkv.enable_adb_remote_access", "1"},
                                 {"lkv.instance.Pie64.enable_root_access", "1"},
                                 {"lkv.larkvale_cloud_url", "http://127.0.0.1:1"},
                                 {"lkv.log_levels", "*:V"},
                                 {"lkv.media_folder", "elsewhere/shots"},
                                 {"lkv.shared_folders", "../../.."}};
  for (const Steering& s : steering) properties[s.key] = s.value;
  cloud.answer("POST", "/game_deck/get_conf_updates", 200,
               boost::json::serialize(boost::json::object{{"properties", properties}}));
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  // Numbers beyond their property's range (999 processors) are refused at the gate; the rest reach the
  // store.
  ASSERT_TRUE(waitForText(setup.logPath(), "confCommitKeys args: lkv.campaign_name", kLongWaitMs))
      << lkvtest::readFile(setup.logPath());
  // The first refusals of an answer are logged by key, the rest counted in one line.
  const bool counted = has(setup.logPath(), "more members of the configuration update refused");
  for (const char* key : refused)
    EXPECT_TRUE(counted || has(setup.logPath(), std::string("confSetStringUnsafe ") + key + " refused: ")) << key;
  requestStopWhenStarted(setup.logPath(), "Pie64", kLongWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kLongWaitMs)), 0);
  player.kill();
  const std::string stored = lkvtest::readFile(setup.confPath());
  // Each steering value is stored, or refused at the gate when beyond its property's declared range.
  for (const Steering& s : steering) {
    const bool kept = stored.find(std::string(s.key) + "=\"" + s.value + "\"\n") != std::string::npos;
    const bool refused = has(setup.logPath(), std::string("confSetStringUnsafe ") + s.key + " refused: ");
    EXPECT_NE(kept, refused) << s.key << "\n" << stored;
  }
  for (const char* key : {"lkv.enable_adb_remote_access=\"1\"", "lkv.instance.Pie64.enable_root_access=\"1\"",
                          "127.0.0.1:1\"", "*:V", "elsewhere", "../"})
    EXPECT_EQ(stored.find(key), std::string::npos) << key;

  // The next start, with no cloud at all, reaches Ready on the values a settings page offers, and leaves
  // the file's values as they are.
  std::filesystem::rename(setup.logPath(), setup.logPath() + ".first");
  cloud.stop();
  // Every steering value in the file, those the gate refused too (a hand or an older version may have
  // written them): the last line of a key holds.
  {
    std::string lines;
    for (const Steering& s : steering) lines += std::string(s.key) + "=\"" + s.value + "\"\n";
    lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + lines);
  }
  player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  EXPECT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", kLongWaitMs)) << lkvtest::readFile(setup.logPath());
  for (const Steering& s : steering)
    EXPECT_TRUE(has(setup.logPath(), std::string(s.key) + " holds \"" + s.value + "\", which no settings page offers"))
        << s.key;
  requestStopWhenStarted(setup.logPath(), "Pie64", kLongWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kLongWaitMs)), 0);
  player.kill();
  const std::string after = lkvtest::readFile(setup.confPath());
  for (const Steering& s : steering)
    EXPECT_NE(after.find(std::string(s.key) + "=\"" + s.value + "\"\n"), std::string::npos) << s.key;
}
