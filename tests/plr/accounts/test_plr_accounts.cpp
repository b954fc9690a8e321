// The guest's account calls over the registry stand-in: the launcher's shared account list, the notices
// to the launcher and to the other instances' players, the removals asked of the guest, the Google
// login list and account id, and the refresh that gives the guest the launcher's account.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/client/bridge_client.h"
#include "conf/conf.h"
#include "effect/effect.h"
#include "core_app.h"
#include "gcall/gcall.h"
#include "guest_calls.h"
#include "ipc/ipc.h"
#include "log_capture.h"
#include "plr/client/plr_client.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"
#include "vmsg/vmsg.h"
#include "xcs/xcs.h"

namespace json = boost::json;

namespace {

constexpr const char* kLauncherKey = "SOFTWARE\\Larkvale X";

// Packets the launcher's bridge and the other instance's player received: opcode and decoded
// arguments as text.
std::mutex g_packetMutex;
std::vector<std::pair<uint32_t, std::vector<std::string>>> g_packets;

bool recordPacket(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t*, uint32_t) {
  uint32_t opcode = 0;
  std::memcpy(&opcode, data, 4);
  std::vector<std::string> args;
  const char* sig = opcode >= kBridgeFirst ? bridgeGetNoticeInfo(opcode)->signature : plrGetRequestInfo(opcode)->signature;
  IpcPacketHeader header;
  RpcValue values[8];
  if (vmsgDecodeIpcPacket(data, length, sig, &header, values))
    for (size_t k = 0; sig[k]; ++k) args.push_back(sig[k] == 's' ? std::string(values[k].s) : std::to_string(values[k].i));
  std::lock_guard<std::mutex> lock(g_packetMutex);
  g_packets.emplace_back(opcode, std::move(args));
  return true;
}

std::vector<std::pair<uint32_t, std::vector<std::string>>> packets() {
  std::lock_guard<std::mutex> lock(g_packetMutex);
  return g_packets;
}
int packetCount(uint32_t opcode) {
  int n = 0;
  for (const auto& p : packets()) n += p.first == opcode;
  return n;
}

std::string stored() { return xregGetString(HKEY_CURRENT_USER, kLauncherKey, "xcs", ""); }
void store(const std::string& list) { ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kLauncherKey, "xcs", list)); }

// The list as (e-mail, token, user id) triples, token and user id decrypted.
std::vector<std::vector<std::string>> accounts() {
  std::vector<std::vector<std::string>> out;
  const json::value list = json::parse(stored());
  for (const json::value& a : list.as_array()) {
    const json::object& o = a.as_object();
    out.push_back({o.contains("email") ? std::string(o.at("email").as_string()) : "-",
                   xcsDecryptAccountText(std::string(o.at("Token").as_string())),
                   xcsDecryptAccountText(std::string(o.at("UserId").as_string()))});
  }
  return out;
}

std::string record(const std::string& email, const std::string& token, const std::string& userId,
                   const std::string& caller = "android") {
  return json::serialize(json::object{{"addAccountCaller", caller}, {"Token", token}, {"UserId", userId}, {"email", email}});
}

using lkvtest::guestCallsDuring;

// Player Pie64 of a configuration with Pie64, Pie64_1 (whose player runs: a server of this test) and
// Nougat64 (not running); the launcher's bridge is another server of this test.
struct AccountsTest : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;
  IpcServerThread* launcher = nullptr;
  IpcServerThread* otherPlayer = nullptr;
  IpcClient bridge;

  void SetUp() override {
    lkvtest::coreApp();
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(
        "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.instance.Pie64_1.display_name=\"Pie64_1\"\n"
        "lkv.instance.Nougat64.display_name=\"Nougat64\"\nlkv.installed_images=\"Pie64,Nougat64\"\n",
        &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    plrCtx()->instanceName = "Pie64";
    ASSERT_EQ(ipcServerInit(&launcher, utlGetObjectName(kBridgeServerBase), &recordPacket), 0);
    ASSERT_EQ(ipcServerInit(&otherPlayer, utlGetObjectName("plr_Pie64_1"), &recordPacket, plrMaxReplyLen()), 0);
    ASSERT_EQ(ipcClientInit(&bridge, utlGetObjectName(kBridgeServerBase)), 0);
    plrCtx()->bridgeClient = &bridge;
  }
  void TearDown() override {
    plrtest::dropLauncherBridge();
    ipcServerFini(otherPlayer);
    ipcServerFini(launcher);
  }
  // Waits until the servers have taken n packets of that opcode and a little longer for strays.
  static int received(uint32_t opcode, int n) {
    for (int k = 0; k < 500 && packetCount(opcode) < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return packetCount(opcode);
  }
  // No secret of the test's accounts in any log line.
  void expectNoSecretsLogged(const std::vector<std::string>& secrets) {
    for (const lkvtest::LogEntry& e : log.entries())
      for (const std::string& secret : secrets) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.text;
  }
};

TEST_F(AccountsTest, AddedAccountsJoinTheLaunchersListAndEveryOtherPlayerIsTold) {
  // Another caller than the guest's account service writes nothing.
  plrOnFennixAccountAddedHcall(record("a@x.test", "tok-abc", "u-1001", "settings").c_str());
  EXPECT_EQ(stored(), "");

  plrOnFennixAccountAddedHcall(record("a@x.test", "tok-abc", "u-1001").c_str());
  if (std::string(LKV_XCS_ACCOUNT_KEY) == "Qm4TrpLe7aXbHn2W") {
    // The launcher's own layout and texts, as it reads them.
    EXPECT_EQ(stored(),
              "[\n    {\n        \"Token\" : \"ZXZS80lrhCiI1sHCXCTz1A==\",\n        \"UserId\" : "
              "\"vX+4FRtRt8n7mZ4Rw07oxw==\",\n        \"email\" : \"a@x.test\"\n    }\n]\n");
  }
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(accounts(), (Rows{{"a@x.test", "tok-abc", "u-1001"}}));
  // Another e-mail keeps the first; the same e-mail replaces its record and goes last, where the
  // launcher's reader takes its account from.
  plrOnFennixAccountAddedHcall(record("b@x.test", "tok-b", "u-b").c_str());
  EXPECT_EQ(accounts(), (Rows{{"a@x.test", "tok-abc", "u-1001"}, {"b@x.test", "tok-b", "u-b"}}));
  plrOnFennixAccountAddedHcall(record("a@x.test", "tok-new", "u-1001").c_str());
  EXPECT_EQ(accounts(), (Rows{{"b@x.test", "tok-b", "u-b"}, {"a@x.test", "tok-new", "u-1001"}}));
  xcsUserReload();
  EXPECT_EQ(xcsUserGetId(), "u-1001");
  EXPECT_EQ(xcsUserGetToken(), "tok-new");

  // Each write: the launcher hears once, the running other player once, this player never; the
  // instance that does not run fails its send and the rest go on.
  EXPECT_EQ(received(BRIDGE_ON_FENNIX_ACCOUNTS_UPDATED, 3), 3);
  EXPECT_EQ(received(PLR_RPC_REFRESH_XCS, 3), 3);
  // Nougat64 runs no server: told once, as information, not at each send and not as an error.
  EXPECT_EQ(log.count(XLOG_I, "plrRefreshXcsRpc: ipcSendToServer command failed"), 1) << "the send to Nougat64 fails";
  EXPECT_EQ(log.count(XLOG_W, "plrRefreshXcsRpc"), 0);
  EXPECT_EQ(log.count(XLOG_E, "plrRefreshXcsRpc"), 0);
  EXPECT_FALSE(log.contains(utlGetObjectName("plr_Pie64") + ")"));
  expectNoSecretsLogged({"tok-abc", "tok-new", "tok-b", "u-1001", "u-b", "a@x.test", "b@x.test",
                         xcsEncryptAccountText("tok-abc"), xcsEncryptAccountText("u-1001")});
}

TEST_F(AccountsTest, AccountRecordsThatDoNotReadLeaveTheListAlone) {
  ASSERT_NO_FATAL_FAILURE(store("[]"));
  const char* bad[] = {"not json",
                       R"({"addAccountCaller":"android","UserId":"u","email":"e"})",
                       R"({"addAccountCaller":"android","Token":5,"UserId":"u","email":"e"})",
                       R"({"Token":"t","UserId":"u","email":"e"})",
                       R"(["android"])"};
  for (const char* text : bad) {
    log.clear();
    plrOnFennixAccountAddedHcall(text);
    EXPECT_TRUE(log.contains(XLOG_E, "plrOnFennixAccountAddedHcall : failed to parse accounts info, exc ")) << text;
    EXPECT_EQ(stored(), "[]");
  }
  EXPECT_EQ(received(BRIDGE_ON_FENNIX_ACCOUNTS_UPDATED, 0), 0);
  EXPECT_EQ(received(PLR_RPC_REFRESH_XCS, 0), 0);
}

TEST_F(AccountsTest, RemovalDropsEveryRecordOfTheEmailAndKeepsTheRest) {
  const json::array list{
      json::object{{"Token", xcsEncryptAccountText("t1")}, {"UserId", xcsEncryptAccountText("u1")}, {"email", "a@x.test"}},
      json::object{{"Token", xcsEncryptAccountText("t2")}, {"UserId", xcsEncryptAccountText("u2")}},
      json::object{{"Token", xcsEncryptAccountText("t3")}, {"UserId", xcsEncryptAccountText("u3")}, {"email", "a@x.test"}},
      json::object{{"Token", xcsEncryptAccountText("t4")}, {"UserId", xcsEncryptAccountText("u4")}, {"email", "b@x.test"}}};
  ASSERT_NO_FATAL_FAILURE(store(json::serialize(list)));
  struct Case {
    const char* email;
    std::vector<std::vector<std::string>> left;
    int notices;  // launcher notices so far
  } cases[] = {
      {"unknown@x.test", {{"a@x.test", "t1", "u1"}, {"-", "t2", "u2"}, {"a@x.test", "t3", "u3"}, {"b@x.test", "t4", "u4"}}, 0},
      // An empty name never matches the record without an e-mail.
      {"", {{"a@x.test", "t1", "u1"}, {"-", "t2", "u2"}, {"a@x.test", "t3", "u3"}, {"b@x.test", "t4", "u4"}}, 0},
      {"a@x.test", {{"-", "t2", "u2"}, {"b@x.test", "t4", "u4"}}, 1},
      {"b@x.test", {{"-", "t2", "u2"}}, 2},
  };
  for (const Case& c : cases) {
    const std::string before = stored();
    plrOnFennixAccountRemovedHcall(c.email);
    EXPECT_EQ(accounts(), c.left) << c.email;
    if (c.notices == 0) {
      EXPECT_EQ(stored(), before) << "nothing dropped, nothing written";
    }
    EXPECT_EQ(received(BRIDGE_ON_FENNIX_ACCOUNTS_UPDATED, c.notices), c.notices) << c.email;
    EXPECT_EQ(received(PLR_RPC_REFRESH_XCS, c.notices), c.notices) << c.email;
  }
  // A list that does not read stays as it is.
  for (const char* text : {"{\"email\":\"b@x.test\"}", "[1,{\"email\":\"b@x.test\"}]", "[{"}) {
    ASSERT_NO_FATAL_FAILURE(store(text));
    log.clear();
    plrOnFennixAccountRemovedHcall("b@x.test");
    EXPECT_EQ(stored(), text);
    EXPECT_TRUE(log.contains(XLOG_E, "plrOnFennixAccountRemovedHcall: error parsing accounts json from registry. exc "))
        << text;
  }
  expectNoSecretsLogged({"a@x.test", "b@x.test"});
}

TEST_F(AccountsTest, TheGuestDropsItsAccountsOnlyWhenTheHostHasNone) {
  struct Case {
    int flag;
    const char* list;
    std::vector<std::string> calls;
    bool parseError;
  } cases[] = {
      {0, R"({"accounts":[{"accountName":"a@x.test"}]})", {}, false},
      {-1, R"({"accounts":[{"accountName":"a@x.test"},{"accountName":""},{},{"accountName":"b@x.test"}]})",
       {"1029(a@x.test)", "1029(b@x.test)"}, false},
      {-1, R"({"accounts":[]})", {}, false},
      // The removals before the bad element stand.
      {-1, R"({"accounts":[{"accountName":"a@x.test"},5,{"accountName":"b@x.test"}]})", {"1029(a@x.test)"}, true},
      {-1, R"({"other":[]})", {}, true},
      {-1, "nonsense", {}, true},
  };
  for (const Case& c : cases) {
    log.clear();
    const auto calls = guestCallsDuring(log, [&] { plrOnGetAvailableFennixAccountsHcall(c.flag, c.list); });
    EXPECT_EQ(calls, c.calls) << c.list;
    EXPECT_EQ(log.contains(XLOG_E, "plrOnGetAvailableFennixAccountsHcall : failed to parse accounts list, exc "),
              c.parseError)
        << c.list;
    // The state mutex is free again.
    std::async(std::launch::async, [] { std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex); }).get();
  }
  expectNoSecretsLogged({"a@x.test", "b@x.test"});
}

TEST_F(AccountsTest, GoogleLoginListFollowsTheGuestAndCommitsOnlyItsKey) {
  const std::string file = dataDir + "/larkvale.conf";
  confSetString("lkv.locale", "de-DE");  // a settings page's unsaved edit
  struct Case {
    const char* email;
    int action;
    std::vector<std::string> list;
  } cases[] = {
      {"g@x.test", 0, {"g@x.test"}},
      {"g@x.test", 0, {"g@x.test", "g@x.test"}},
      {"h@x.test", 0, {"g@x.test", "g@x.test", "h@x.test"}},
      {"g@x.test", 2, {"g@x.test", "g@x.test", "h@x.test"}},
      {"g@x.test", 1, {"h@x.test"}},
      {"none@x.test", 1, {"h@x.test"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    plrOnGoogleAccountListUpdatedHcall(c.email, c.action);
    ++n;
    EXPECT_EQ(confGetInstanceList("google_account_logins"), c.list) << c.email << " " << c.action;
    EXPECT_FALSE(confIsInstancePropModified("google_account_logins"));
    ASSERT_EQ(received(BRIDGE_ON_ACCOUNT_LIST_UPDATED, n), n);
    EXPECT_EQ(packets().back().second, (std::vector<std::string>{"Pie64", c.email, std::to_string(c.action)}));
  }
  EXPECT_NE(lkvtest::readFile(file).find("google_account_logins=\"h@x.test\""), std::string::npos);
  EXPECT_EQ(lkvtest::readFile(file).find("de-DE"), std::string::npos);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  expectNoSecretsLogged({"g@x.test", "h@x.test"});
}

TEST_F(AccountsTest, AccountIdIsKeptOnlyByTheFirstImagesInstance) {
  const std::string file = dataDir + "/larkvale.conf";
  confSetString("lkv.locale", "de-DE");
  struct Case {
    const char* instance;
    std::string accountId;
  } cases[] = {{"Nougat64", ""}, {"Pie64", "g@x.test"}};
  for (const Case& c : cases) {
    plrCtx()->instanceName = c.instance;
    log.clear();
    plrOnGoogleLoginCompletedHcall("g@x.test");
    EXPECT_EQ(confGetString("lkv.larkvale_account_id"), c.accountId) << c.instance;
    EXPECT_EQ(lkvtest::readFile(file).find("larkvale_account_id") != std::string::npos, !c.accountId.empty());
    EXPECT_TRUE(log.contains(XLOG_I, "Sending Google Login Stats email : xxxxx")) << c.instance;
  }
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  expectNoSecretsLogged({"g@x.test"});
}

TEST_F(AccountsTest, RefreshGivesTheGuestTheFirstAccountWithAToken) {
  struct Case {
    std::string list;  // "" leaves the value out
    std::vector<std::string> calls;
    bool parseError;
    std::string effectsUserId;
  } cases[] = {
      {"", {"1027(-1)"}, false, kXcsDefaultUserId},
      {"[]", {"1027(-1)"}, false, kXcsDefaultUserId},
      {json::serialize(json::array{
           json::object{{"UserId", xcsEncryptAccountText("uid-first")}, {"email", "none@x.test"}},
           json::object{{"Token", xcsEncryptAccountText("tok-1")}, {"UserId", xcsEncryptAccountText("uid-second")},
                        {"email", "a\"b@x.test"}},
           json::object{{"Token", xcsEncryptAccountText("tok-2")}, {"UserId", xcsEncryptAccountText("uid-third")},
                        {"email", "c@x.test"}}}),
       {R"(1028({"refreshToken":"tok-1","email":"a\"b@x.test"}))"}, false, "uid-second"},
      // A token without a user id keeps the default id.
      {json::serialize(json::array{json::object{{"Token", xcsEncryptAccountText("tok-3")}, {"UserId", ""}}}),
       {R"(1028({"refreshToken":"tok-3","email":""}))"}, false, kXcsDefaultUserId},
      {json::serialize(json::array{json::object{{"email", "none@x.test"}}}), {"1027(-1)"}, false, kXcsDefaultUserId},
      {"[5]", {}, true, kXcsDefaultUserId},
      {"{", {}, true, kXcsDefaultUserId},
  };
  for (const Case& c : cases) {
    xregDeleteValue(HKEY_CURRENT_USER, kLauncherKey, "xcs");
    if (!c.list.empty()) {
      ASSERT_NO_FATAL_FAILURE(store(c.list));
    }
    log.clear();
    effectOnAccountRefresh("", "");
    EXPECT_EQ(guestCallsDuring(log, plrRefreshFennixAccount), c.calls) << c.list;
    EXPECT_EQ(log.contains(XLOG_E, "plrRefreshFennixAccount: failed to parse accounts list from registry. exc "),
              c.parseError)
        << c.list;
    // The effects module hands the account found on (the default id without one) to the creator account.
    EXPECT_EQ(xcsUserGetId(), c.effectsUserId) << c.list;
  }
  expectNoSecretsLogged({"tok-1", "tok-3", "uid-second", "a\"b@x.test"});
}

}  // namespace
