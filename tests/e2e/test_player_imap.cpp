// Input mapping end to end: the real player with the guest agent, a key-map scheme with one Tap (or one
// D-pad), and keys, mouse and text mirrored from another instance over the player's IPC server, as the
// guest's input channel receives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "mirror_source.h"
#include "plr/client/plr_client.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

using namespace e2e;
namespace json = boost::json;

namespace {

constexpr uint32_t kUp = 0x7FFFFFFF;

// The input messages of the guest agent's record log, in arrival order.
std::vector<json::object> inputs(const std::string& guestLog) { return guestRecords(guestLog, "inp"); }

// Waits until the log holds more than `count` input messages; the new ones.
std::vector<json::object> nextInputs(const std::string& guestLog, size_t count, size_t want) {
  for (int i = 0; i < kStepWaitMs / 10; ++i) {
    std::vector<json::object> all = inputs(guestLog);
    if (all.size() >= count + want) return std::vector<json::object>(all.begin() + long(count), all.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::vector<uint32_t> frameWith(std::initializer_list<std::array<uint32_t, 3>> points) {
  std::vector<uint32_t> f(32, kUp);
  for (const auto& p : points) f[2 * p[0]] = p[1], f[2 * p[0] + 1] = p[2];
  return f;
}

std::vector<uint32_t> pointsOf(const json::object& touch) {
  std::vector<uint32_t> out;
  for (const json::value& v : touch.at("points").as_array()) out.push_back(uint32_t(v.to_number<uint64_t>()));
  return out;
}

// Starts the player of instance Pie64 with a scheme of one control for the guest's launcher (by default
// a Tap, A at the centre)
// and the guest agent recording to guestLog; false when it did not get ready with the scheme installed.
bool startWithScheme(PlayerSetup& setup, const std::string& guestLog, Child& player,
                     const char* controls = R"([{"Type": "Tap", "X": 50, "Y": 50, "Key": "A"}])") {
  writeConf(setup, {"Pie64", "Pie64_1"});
  lkvtest::writeSchemeFile(setup.dataDir, "com.android.launcher3", controls);
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  unsetenv("LKV_GUEST_SCENARIO");
  player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  return waitForText(setup.logPath(), "Pie64 [Ready]", kStepWaitMs) &&
         waitForText(setup.logPath(), "launcher3 scheme \"Default\": 1 controls installed", kStepWaitMs) &&
         waitForText(setup.logPath(), "Initialization complete", kStepWaitMs);
}

TEST(PlayerImap, MirroredInputReachesTheGuestThroughTheScheme) {
  PlayerSetup setup = makePlayerSetup();
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  Child player;
  KillAtExit guard{player};
  ASSERT_TRUE(startWithScheme(setup, guestLog, player)) << lkvtest::readFile(setup.logPath());
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  // Mirrored input is taken from the instance that drives this one in sync.
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, client.get(), kStepWaitMs)) << lkvtest::readFile(setup.logPath());

  // A down: one finger in slot 0 at the centre, the 15 other slots free; A up: every slot free.
  size_t seen = inputs(guestLog).size();
  plrMnsSyncKeyEventRpc(client.get(), 46, true);
  std::vector<json::object> got = nextInputs(guestLog, seen, 1);
  ASSERT_EQ(got.size(), 1u) << lkvtest::readFile(setup.logPath());
  ASSERT_EQ(got[0].at("type"), "touch");
  EXPECT_EQ(pointsOf(got[0]), frameWith({{0, 16383, 16383}}));
  seen += got.size();
  plrMnsSyncKeyEventRpc(client.get(), 46, false);
  got = nextInputs(guestLog, seen, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pointsOf(got[0]), frameWith({}));
  seen += got.size();

  // B belongs to no control: its scan code, pressed and released.
  plrMnsSyncKeyEventRpc(client.get(), 47, true);
  plrMnsSyncKeyEventRpc(client.get(), 47, false);
  got = nextInputs(guestLog, seen, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("type"), "scancode");
  EXPECT_EQ(got[0].at("code"), 48);
  EXPECT_EQ(got[1].at("code"), 176);
  seen += got.size();

  // A mirrored left-button press at (25 %, 10 %) presses the automatic source's own finger.
  plrMnsSyncMouseEventRpc(client.get(), 4, 25.0, 10.0, 0);
  got = nextInputs(guestLog, seen, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pointsOf(got[0]), frameWith({{0, 8191, 3276}}));
  seen += got.size();

  plrMnsSyncImeEventRpc(client.get(), "hi");
  got = nextInputs(guestLog, seen, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("type"), "text");
  EXPECT_EQ(got[0].at("text"), "hi");
  // The typed text is not in the player's log.
  EXPECT_FALSE(has(setup.logPath(), "msg = hi"));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

// The built-in controls of every scheme: the plain wheel scrolls under the mouse and the Shake key
// plays the shake on the guest's accelerometer.
TEST(PlayerImap, BuiltInScrollAndShakeReachTheGuest) {
  PlayerSetup setup = makePlayerSetup();
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  Child player;
  KillAtExit guard{player};
  ASSERT_TRUE(startWithScheme(setup, guestLog, player)) << lkvtest::readFile(setup.logPath());
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  // Mirrored input is taken from the instance that drives this one in sync.
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, client.get(), kStepWaitMs)) << lkvtest::readFile(setup.logPath());

  // A wheel step backward at the centre: one finger from 50 % toward 30 %, 1.6 % a tick, then lifted.
  size_t seen = inputs(guestLog).size();
  plrMnsSyncMouseEventRpc(client.get(), 14, 50.0, 50.0, -120);
  std::vector<json::object> got;
  for (int i = 0; i < kStepWaitMs / 10; ++i) {
    got = inputs(guestLog);
    got.erase(got.begin(), got.begin() + long(seen));
    if (!got.empty() && got.back().at("type") == "touch" && pointsOf(got.back()) == frameWith({})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(got.size(), 3u) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(pointsOf(got.front()), frameWith({{0, 16383, 16383}}));
  EXPECT_EQ(pointsOf(got.back()), frameWith({}));
  uint32_t lastY = 16383;
  for (size_t k = 1; k + 1 < got.size(); ++k) {
    const std::vector<uint32_t> p = pointsOf(got[k]);
    EXPECT_EQ(p[0], 16383u);
    EXPECT_LT(p[1], lastY);
    EXPECT_GE(p[1], 9830u);  // 30 %
    lastY = p[1];
  }
  EXPECT_LT(lastY, 10400u);  // the last step ends short of 30 % by less than one

  // Shake: twenty accelerometer readings, the last one of a device at rest.
  plrMnsSyncKeyEventRpc(client.get(), 135, true);
  plrMnsSyncKeyEventRpc(client.get(), 135, false);
  std::vector<json::array> shake;
  for (int i = 0; i < kStepWaitMs / 10 && shake.size() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shake = guestCalls(guestLog, 1019);
  }
  ASSERT_EQ(shake.size(), 20u) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(shake.back()[0], -1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(guestCalls(guestLog, 1019).size(), 20u);

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

// A source that floods one kept connection with mirrored mouse events (a left-button press, moves
// between two points, the release) faster than the guest takes them: the player cuts the connection
// off and, after what it queued, lifts the finger the press put down.
TEST(PlayerImap, AMirroredFloodIsCutOffAndLeavesNoFingerDown) {
  PlayerSetup setup = makePlayerSetup();
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  Child player;
  KillAtExit guard{player};
  ASSERT_TRUE(startWithScheme(setup, guestLog, player)) << lkvtest::readFile(setup.logPath());
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, playerIpcClient("Pie64").get(), kStepWaitMs)) << lkvtest::readFile(setup.logPath());

  std::vector<uint8_t> burst;
  auto add = [&](int type, double x, double y) {
    std::vector<RpcValue> v(4);
    v[0].i = type;
    v[1].d = x;
    v[2].d = y;
    appendRequest(burst, 2012, "iddi", v);
  };
  add(4, 25.0, 10.0);
  for (int k = 0; k < 16000; ++k) add(3, k % 2 ? 30.0 : 35.0, 20.0);
  add(5, 35.0, 20.0);
  const int fd = connectPlayerSocket("Pie64");
  ASSERT_GE(fd, 0);
  sendAll(fd, burst);  // may be cut off while sending
  // The sender is told: its connection ends.
  pollfd p{fd, POLLIN, 0};
  char byte;
  EXPECT_TRUE(poll(&p, 1, kStepWaitMs) == 1 && ::read(fd, &byte, 1) <= 0);
  close(fd);
  bool lifted = false;
  for (int i = 0; i < kStepWaitMs / 10 && !lifted; ++i) {
    const std::vector<json::object> all = inputs(guestLog);
    lifted = !all.empty() && all.back().at("type") == "touch" && pointsOf(all.back()) == frameWith({});
    if (!lifted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(lifted) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(has(setup.logPath(), "and the next ones are dropped, their sender is cut off"));
  EXPECT_TRUE(has(setup.logPath(), "releasing 0 keys and 1 buttons held down by mirrored input"));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

// A D-pad on W, A, S and D: while W is held the finger goes from the centre straight up toward
// (X, Y - XRadius × W / H) of the 1280x720 frame buffer, and W up frees every slot.
TEST(PlayerImap, HeldKeyMovesTheDpadFinger) {
  PlayerSetup setup = makePlayerSetup();
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  Child player;
  KillAtExit guard{player};
  ASSERT_TRUE(startWithScheme(setup, guestLog, player, R"([{"Type": "Dpad", "X": 50, "Y": 50, "XRadius": 10,
      "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"}])"))
      << lkvtest::readFile(setup.logPath());
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  // Mirrored input is taken from the instance that drives this one in sync.
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, client.get(), kStepWaitMs)) << lkvtest::readFile(setup.logPath());

  const uint32_t centre = 16383;
  const uint32_t target = uint32_t(double(float(50 - 10 * 1280.0 / 720.0)) * 32767.0 / 100.0);
  const size_t seen = inputs(guestLog).size();
  plrMnsSyncKeyEventRpc(client.get(), 68, true);
  std::vector<json::object> got;
  for (int i = 0; i < kStepWaitMs / 10; ++i) {
    got = nextInputs(guestLog, seen, 1);
    if (!got.empty() && got.back().at("type") == "touch" && pointsOf(got.back())[1] == target) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(got.size(), 3u) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(pointsOf(got.front()), frameWith({{0, centre, centre}}));
  uint32_t lastY = centre;
  for (const json::object& frame : got) {
    ASSERT_EQ(frame.at("type"), "touch");
    const std::vector<uint32_t> points = pointsOf(frame);
    EXPECT_EQ(points[0], centre);
    EXPECT_LE(points[1], lastY);  // only upward
    lastY = points[1];
    EXPECT_EQ(std::vector<uint32_t>(points.begin() + 2, points.end()), std::vector<uint32_t>(30, kUp));
  }
  EXPECT_EQ(lastY, target);

  const size_t held = inputs(guestLog).size();
  plrMnsSyncKeyEventRpc(client.get(), 68, false);
  got = nextInputs(guestLog, held, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pointsOf(got[0]), frameWith({}));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

// The host-to-guest calls of one opcode in the guest agent's record log, each as its argument array.
std::vector<json::array> guestCalls(const std::string& guestLog, int opcode) {
  std::vector<json::array> calls;
  for (const std::string& line : readLines(guestLog)) {
    const json::object o = json::parse(line).as_object();
    if (o.at("kind") == "gcall" && o.at("opcode") == opcode && o.contains("args")) calls.push_back(o.at("args").as_array());
  }
  return calls;
}

// A game that takes the guest's own mouse: its activity switches the native mouse mode on, and a
// NativeCursor control hands mirrored mouse buttons to the guest as mouse data, not touches.
TEST(PlayerImap, NativeMouseGameGetsMouseDataThroughTheNativeCursor) {
  constexpr int kEnableNativeMouse = 1015, kSendMouseData = 1020;
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  lkvtest::writeSchemeFile(setup.dataDir, "com.roblox.client", R"([{"Type": "NativeCursor", "Key": "N"}])");
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"steps": [{"call": 10, "args": ["com.roblox.client",
      "com.roblox.client.game.ActivityGame", ""]}]})");
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(guestLog, "\"opcode\":1015", kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "activity: com.roblox.client.game.ActivityGame", kStepWaitMs));

  // Native mode on: the guest's mouse is enabled in relative form and both buttons are let go.
  const std::vector<json::array> enables = guestCalls(guestLog, kEnableNativeMouse);
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_EQ(enables[0], (json::array{true, true}));
  std::vector<json::array> data;
  for (int i = 0; i < kStepWaitMs / 10 && data.size() < 2; ++i) {
    data = guestCalls(guestLog, kSendMouseData);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], (json::array{1, 0, 0, 0}));
  EXPECT_EQ(data[1], (json::array{2, 0, 0, 0}));

  // A mirrored right-button press at the centre arrives as the guest's right-button code there.
  std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
  // Mirrored input is taken from the instance that drives this one in sync.
  MirrorSource source;
  ASSERT_TRUE(source.drive(setup, client.get(), kStepWaitMs)) << lkvtest::readFile(setup.logPath());
  plrMnsSyncMouseEventRpc(client.get(), 8, 50.0, 50.0, 0);
  for (int i = 0; i < kStepWaitMs / 10 && data.size() < 3; ++i) {
    data = guestCalls(guestLog, kSendMouseData);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(data.size(), 3u) << lkvtest::readFile(setup.logPath());
  EXPECT_EQ(data[2], (json::array{5, 16383, 16383, 0}));
  for (const json::object& input : inputs(guestLog))
    if (input.contains("points")) {  // no finger went down
      EXPECT_EQ(pointsOf(input), frameWith({}));
    }

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kStepWaitMs)), 0);
  player.kill();
}

// The user's timelines of mirrored input, each on a player of its own driven by a stand-in source: what
// the user does over time, and what the target's guest must get. The next timeline a user reports is
// one more row: here when it needs the real player's process and socket, else in the input sources'
// table (InputSources.KeySequencesFromEverySourceAndWhatEachEndLeaves), which runs the player's key path,
// macros, sync and mirrored input on the test's clock (two-minute holds take no two minutes there). A
// timeline that needs two real players in sync on a display is in the instances' display test
// (PlayerInstances.AKeyHeldInASyncSourceStaysHeldInTheTargetUntilItsRelease).
TEST(PlayerImap, MirroredInputAlongTheUsersTimeline) {
  struct Run {
    PlayerSetup setup;
    std::string guestLog;
    Child player;
    std::unique_ptr<IpcClient> client;
    MirrorSource source;
    size_t seen = 0;
    // The guest's input messages since the last look.
    std::vector<json::object> fresh() {
      std::vector<json::object> all = inputs(guestLog);
      std::vector<json::object> out(all.begin() + long(std::min(seen, all.size())), all.end());
      seen = all.size();
      return out;
    }
  };
  // How long after its source stops answering a target may still hold a key: the product's own bound
  // (silence and one watch interval, 2 s) with room for a loaded machine, well short of the 30 s
  // silence that let a key held by the user go.
  const int kLetGoMs = 10000 * lkvtest::kSanitizerSlowdown;
  // Sends the source's keep-alives (as a running source does while it holds something) for `ms`.
  const auto holdFor = [](Run& r, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      plrMnsSyncUiEventRpc(r.client.get(), kPlrSyncKeepAliveEvent);
      std::this_thread::sleep_for(std::chrono::microseconds(kPlrSyncKeepAliveUs));
    }
  };
  // Waits (bounded) for the target to let go on its own: the guest's next input, all of it.
  const auto letGo = [&](Run& r) {
    const auto from = std::chrono::steady_clock::now();
    while (inputs(r.guestLog).size() <= r.seen &&
           std::chrono::steady_clock::now() - from < std::chrono::milliseconds(kLetGoMs))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return r.fresh();
  };
  // The source drives the target and its user presses W: the guest's finger goes down.
  const auto holdW = [](Run& r) {
    ASSERT_TRUE(r.source.drive(r.setup, r.client.get(), kStepWaitMs));
    r.fresh();
    plrMnsSyncKeyEventRpc(r.client.get(), 46, true);
    std::vector<json::object> got = nextInputs(r.guestLog, r.seen, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(pointsOf(got[0]), frameWith({{0, 16383, 16383}}));
    r.fresh();
  };
  struct Timeline {
    const char* what;
    std::function<void(Run&)> run;
  };
  const Timeline timelines[] = {
      {"A held in sync for several silences while the source runs, then the source stops answering",
       [&](Run& r) {
         ASSERT_NO_FATAL_FAILURE(holdW(r));
         holdFor(r, int(4 * kPlrMirrorSilenceUs / 1000));
         EXPECT_EQ(r.fresh().size(), 0u) << "the target let go of a key its source still holds";
         EXPECT_FALSE(has(r.setup.logPath(), "gone or silent"));
         // The source hangs: no keep-alive, no release.
         std::vector<json::object> got = letGo(r);
         ASSERT_EQ(got.size(), 1u) << "the key of a source that stopped answering was not let go of";
         EXPECT_EQ(pointsOf(got[0]), frameWith({}));
       }},
      {"A key held in sync, the source's window thread stalls past the silence (a heavy window opening), "
       "resumes while the user still holds the key, then the user lets go",
       [&](Run& r) {
         ASSERT_NO_FATAL_FAILURE(holdW(r));
         std::vector<json::object> got = letGo(r);
         ASSERT_EQ(got.size(), 1u) << "the key of a stalled source was not let go of";
         EXPECT_EQ(pointsOf(got[0]), frameWith({}));
         holdFor(r, int(2 * kPlrMirrorSilenceUs / 1000));
         got = r.fresh();
         ASSERT_EQ(got.size(), 1u) << "the key the user still holds was not held again when the source resumed";
         EXPECT_EQ(pointsOf(got[0]), frameWith({{0, 16383, 16383}}));
         plrMnsSyncKeyEventRpc(r.client.get(), 46, false);
         got = nextInputs(r.guestLog, r.seen, 1);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(pointsOf(got[0]), frameWith({}));
       }},
      {"another local process poses as the running instance Pie64_1: its sync start and its keys are refused",
       [&](Run& r) {
         // The real Pie64_1: a process of its own that holds its status mutex.
         const std::string lock = xmutexGetLockPath(utlGetGlobalObjectName("plr_Pie64_1_status"));
         int ready[2];
         ASSERT_EQ(pipe(ready), 0);
         const pid_t holder = fork();
         ASSERT_GE(holder, 0);
         if (holder == 0) {
           const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
           if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
           (void)!write(ready[1], "x", 1);
           for (;;) pause();
         }
         close(ready[1]);
         char byte = 0;
         const bool held = read(ready[0], &byte, 1) == 1;
         close(ready[0]);
         struct Reap {
           pid_t pid;
           ~Reap() {
             kill(pid, SIGKILL);
             waitpid(pid, nullptr, 0);
           }
         } reap{holder};
         ASSERT_TRUE(held);
         ASSERT_TRUE(waitForText(r.setup.logPath(), "instance = Pie64_1, state = 0", kStepWaitMs));
         // The test's process names Pie64_1 as the source and sends a key.
         r.fresh();
         plrMnsSyncStartRpc(r.client.get(), "Pie64_1", "Pie64");
         ASSERT_TRUE(waitForText(r.setup.logPath(), "plrMnsSyncStartClbk: refused", kStepWaitMs));
         plrMnsSyncKeyEventRpc(r.client.get(), 46, true);
         plrMnsSyncKeyEventRpc(r.client.get(), 46, false);
         ASSERT_TRUE(waitForText(r.setup.logPath(), "plrMnsSyncKeyEventClbk: refused", kStepWaitMs));
         EXPECT_FALSE(has(r.setup.logPath(), "this instance is a target"));
         EXPECT_EQ(r.fresh().size(), 0u) << "a poser's key reached the guest";
       }},
  };
  for (const Timeline& t : timelines) {
    SCOPED_TRACE(t.what);
    Run r;
    r.guestLog = (r.setup = makePlayerSetup()).dataDir + "/guest.jsonl";
    KillAtExit guard{r.player};
    ASSERT_TRUE(startWithScheme(r.setup, r.guestLog, r.player)) << lkvtest::readFile(r.setup.logPath());
    r.client = playerIpcClient("Pie64");
    t.run(r);
    if (HasFailure()) std::cerr << lkvtest::readFile(r.setup.logPath());
    requestStop("Pie64");
    EXPECT_EQ(exitCodeOf(r.player.wait(kStepWaitMs)), 0);
    r.player.kill();
  }
}

}  // namespace
