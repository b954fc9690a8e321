#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "conf/conf.h"
#include "csm/client/csm_client.h"
#include "csm/csm.h"
#include "ipc_test_util.h"
#include "test_support.h"
#include "utl/utl.h"

using namespace ipctest;

namespace {

struct Event {
  std::string instance;
  uint32_t state;
  std::string extra;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.instance << " " << e.state << " " << e.extra;
  }
};

struct Events {
  std::mutex mutex;
  std::vector<Event> list;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};
// Never destroyed: the monitor's thread runs to the end of the process and may still report then.
Events& g_events = *new Events;

// This process plays the running player of instance "Me": its configuration, its status mutex, its
// server with the notice decoder, and a callback that records what the monitor reports.
class CsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    Logs::get().capture();
    confPath = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    writeConf({"Me", "Other", "Idle"});
    ASSERT_EQ(confInit(confPath, false, false), 0);
    ASSERT_EQ(ownStatus.init(utlGetGlobalObjectName("plr_Me_status")), 0);
    ownStatus.lock();
    csmSetStateChangedCallback([](const std::string& instance, uint32_t state, const std::string& extra) {
      std::lock_guard<std::mutex> lock(g_events.mutex);
      g_events.list.push_back({instance, state, extra});
      g_events.times.push_back(std::chrono::steady_clock::now());
    });
  }
  void startServer() { ASSERT_EQ(ipcServerInit(&server, utlGetObjectName("plr_Me"), &csmDecode), 0); }
  void writeConf(const std::vector<std::string>& names) {
    std::string text;
    for (auto& n : names) text += "lkv.instance." + n + ".dpi=\"240\"\n";
    lkvtest::writeFile(confPath, text);
  }
  std::string confPath;
  XmutexNamed ownStatus;
  IpcServerThread* server = nullptr;
};

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(lkvtest::readFile(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST_F(CsmTest, SeesAnotherPlayerComeUpAnnounceItselfAndDie) {
  startServer();
  ASSERT_EQ(csmInit("Me"), 0);
  EXPECT_EQ(csmGetInstanceStates(),
            (std::vector<std::pair<std::string, uint32_t>>{{"Idle", 4}, {"Other", 4}}));
  const std::string peerEvents = lkvtest::makeTempDir("peer") + "/events";
  Child peer({LKV_CSM_PEER, confPath, "Other", peerEvents, "1500"});
  ASSERT_GT(peer.pid, 0);
  // 4 -> 0 by the probe, -> 1 by the peer's announcement.
  ASSERT_TRUE(waitFor([] { return g_events.snapshot().size() >= 2; }, 5000));
  auto seen = g_events.snapshot();
  EXPECT_EQ(seen[0], (Event{"Other", 0, "Stopped"}));
  EXPECT_EQ(seen[1], (Event{"Other", 1, "Stopped"}));
  // The peer hears from us: our announcement or our answer to its notice carries state 1.
  EXPECT_TRUE(waitFor([&] {
    for (auto& l : lines(peerEvents))
      if (l == "Me 1 Stopped") return true;
    return false;
  }));
  // Each side answers the first notice from a player it had only seen through the probe, so a
  // second state-1 notice may follow; let the exchange settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QCoreApplication::processEvents();
  // Killed without a word: back to 4 within about a second.
  peer.kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([] { return g_events.snapshot().back().state == 4; }, 3000));
  std::vector<Event> distinct;
  std::chrono::steady_clock::time_point downAt;
  {
    std::lock_guard<std::mutex> lock(g_events.mutex);
    for (size_t k = 0; k < g_events.list.size(); ++k)
      if (distinct.empty() || !(distinct.back() == g_events.list[k])) distinct.push_back(g_events.list[k]);
    downAt = g_events.times.back();
  }
  EXPECT_EQ(distinct, (std::vector<Event>{{"Other", 0, "Stopped"}, {"Other", 1, "Stopped"}, {"Other", 4, "Stopped"}}));
  EXPECT_LT(downAt - killed, std::chrono::milliseconds(1300));
  EXPECT_EQ(csmGetInstanceStates(),
            (std::vector<std::pair<std::string, uint32_t>>{{"Idle", 4}, {"Other", 4}}));
}

TEST_F(CsmTest, ProbeRunsOnThePollPeriodOfTheProcessClock) {
  // The probe thread never ends and may still wait on this clock when the program exits: it is never
  // destroyed.
  static XtimeManualClock& clock = *new XtimeManualClock(0, 0);
  xtimeSetClock(&clock);
  // "Other" comes up: its status mutex is taken by a thread of this process standing in for it.
  std::atomic<int> phase{0};
  std::thread other([&] {
    XmutexNamed m;
    m.init(utlGetGlobalObjectName("plr_Other_status"));
    m.lock();
    phase = 1;
    while (phase != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m.unlock();
    phase = 3;
  });
  while (phase != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(csmInit("Me"), 0);
  EXPECT_EQ(csmGetInstanceStates()[1], (std::pair<std::string, uint32_t>{"Other", 0}));
  ASSERT_TRUE(waitFor([] { return clock.waiterCount() > 0; }));
  phase = 2;
  while (phase != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  other.join();
  // Nothing happens until a full period has passed on the process clock.
  clock.advanceUs(kCsmPollPeriodUs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(g_events.snapshot().empty());
  clock.advanceUs(1);
  ASSERT_TRUE(waitFor([] { return !g_events.snapshot().empty(); }));
  EXPECT_EQ(g_events.snapshot()[0], (Event{"Other", 4, "Stopped"}));
  xtimeSetClock(nullptr);
}

TEST_F(CsmTest, NoticesFromInstancesTheConfigurationDoesNotListAreIgnored) {
  ASSERT_EQ(csmInit("Me"), 0);
  csmSetExtraData("SyncSource");
  auto notice = [](const char* instance, int state) {
    RpcValue v[3];
    v[0].s = instance;
    v[1].i = state;
    v[2].s = "x";
    return packet(CSM_ON_INSTANCE_STATE_CHANGED, 0, "sis", v);
  };
  for (const char* name : {"Ghost", "../etc", "Me"}) {
    auto p = notice(name, 1);
    EXPECT_TRUE(csmDecode(nullptr, p.data(), uint32_t(p.size()), nullptr, 0)) << name;
  }
  EXPECT_EQ(Logs::get().count(XLOG_W, "ignoring notice from unknown instance"), 3);
  EXPECT_EQ(csmGetInstanceStates().size(), 2u);
  // An instance created after start-up is found by reloading the configuration.
  writeConf({"Me", "Other", "Idle", "Late"});
  auto late = notice("Late", 2);
  EXPECT_TRUE(csmDecode(nullptr, late.data(), uint32_t(late.size()), nullptr, 0));
  auto states = csmGetInstanceStates();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], (std::pair<std::string, uint32_t>{"Late", 2}));
  EXPECT_EQ(g_events.snapshot().back(), (Event{"Late", 2, "x"}));
  // Malformed notices are refused.
  auto cut = notice("Other", 1);
  EXPECT_FALSE(csmDecode(nullptr, cut.data(), uint32_t(cut.size() - 1), nullptr, 0));
  auto badState = notice("Other", 9);
  EXPECT_FALSE(csmDecode(nullptr, badState.data(), uint32_t(badState.size()), nullptr, 0));
  auto other = header(2017, 12, 0);
  EXPECT_FALSE(csmDecode(nullptr, other.data(), 12, nullptr, 0));
  EXPECT_EQ(Logs::get().count(XLOG_E, "csmDecode: invalid opcode: 2017"), 1);
  EXPECT_FALSE(csmDecode(nullptr, other.data(), 7, nullptr, 0));
}

TEST_F(CsmTest, OnlyInstanceAnnouncesNothing) {
  writeConf({"Me"});
  ASSERT_EQ(confReload(), 0);
  ASSERT_EQ(csmInit("Me"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  QCoreApplication::processEvents();
  EXPECT_TRUE(csmGetInstanceStates().empty());
  EXPECT_EQ(Logs::get().count(XLOG_D, "csmOnInstanceStateChangedRpc("), 0);
  EXPECT_TRUE(g_events.snapshot().empty());
}

TEST(CsmClient, NoticeBytes) {
  RpcValue v[3];
  v[0].s = "Pie64";
  v[1].i = 1;
  v[2].s = "Stopped";
  const auto p = packet(CSM_ON_INSTANCE_STATE_CHANGED, 0, kCsmNoticeSignature, v);
  const std::vector<uint8_t> expected = {0xa0, 0x0f, 0, 0, 38, 0, 0, 0, 0, 0, 0, 0,  // header
                                         6, 0, 0, 0, 'P', 'i', 'e', '6', '4', 0,       // instance
                                         1, 0, 0, 0,                                   // state
                                         8, 0, 0, 0, 'S', 't', 'o', 'p', 'p', 'e', 'd', 0};
  EXPECT_EQ(p, expected);
}

}  // namespace
