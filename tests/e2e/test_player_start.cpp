// The player process from its start to its exit code, run as the real program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "ipc/ipc.h"
#include "half_sent_flood.h"
#include "player_process.h"
#include "plr/client/plr_client.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "wait_until.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

using namespace e2e;

namespace {

constexpr int kExitWaitMs = 20000;

std::string lastLine(const std::string& path) {
  const std::vector<std::string> lines = readLines(path);
  return lines.empty() ? std::string() : lines.back();
}

// The line carries the instance's label; the state in it depends on how far the machine has booted.
bool hasLabelled(const std::string& path, const std::string& instance, const std::string& text) {
  return std::regex_search(lkvtest::readFile(path), std::regex(instance + " \\[[A-Za-z]+\\] I: " + text));
}

// The E lines and QML warnings of a log, one a line.
std::string errorsAndQmlWarnings(const std::string& path) {
  std::string found;
  for (const std::string& line : readLines(path)) {
    if (line.find(" E: ") != std::string::npos || line.find(".qml:") != std::string::npos) found += line + "\n";
  }
  return found;
}

// Sends SIGTERM and checks the player exits with 0 within 2 s (scaled for a sanitizer's slowdown).
void expectSigtermEndsItSoon(Child& player, const PlayerSetup& setup) {
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(player.pid, SIGTERM), 0);
  const int status = player.wait(kExitWaitMs);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 0) << lkvtest::readFile(setup.logPath());
  EXPECT_LE(took.count(), 2000 * lkvtest::kSanitizerSlowdown) << lkvtest::readFile(setup.logPath());
}

}  // namespace

TEST(PlayerStart, UnreadableConfigurationEndsWith1000) {
  // A missing file and a file whose line is not key="value".
  for (const char* content : {static_cast<const char*>(nullptr), "this is not a configuration\n"}) {
    SCOPED_TRACE(content ? content : "(missing)");
    PlayerSetup setup = makePlayerSetup();
    if (content) lkvtest::writeFile(setup.confPath(), content);
    Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
    const int status = player.wait(kExitWaitMs);
    player.kill();
    EXPECT_EQ(exitCodeOf(status), 1000 & 0xFF);
    EXPECT_TRUE(has(setup.logPath(), "FATAL: configuration init failed: err -1"));
    EXPECT_TRUE(has(setup.logPath(), "Failed to read configuration file."));
    EXPECT_TRUE(has(setup.logPath(), "Sending problem report as one of the core service failed"));
    EXPECT_FALSE(has(setup.logPath(), "Initializing cld ..."));
    EXPECT_NE(lastLine(setup.logPath()).find("Player state : Exiting err: 1000, coreSvcErr: 0"), std::string::npos)
        << lastLine(setup.logPath());
  }
}

TEST(PlayerStart, UnknownOptionEndsWith1) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  Child player = startPlayer(setup, {"--instance", "Pie64", "--no-such-option"});
  const int status = player.wait(kExitWaitMs);
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 1);
  EXPECT_FALSE(has(setup.logPath(), "Initializing cld ..."));
}

TEST(PlayerStart, RunningInstallerEndsWith114) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  // The installer is this test process: it holds the lock the player tests.
  XmutexNamed installer;
  ASSERT_EQ(installer.init("Global\\Larkvale_Installer_Lock" LKV_EDITION), 0);
  installer.lock();
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  const int status = player.wait(kExitWaitMs);
  player.kill();
  installer.unlock();
  EXPECT_EQ(exitCodeOf(status), 114);
  EXPECT_TRUE(has(setup.logPath(), "An installer or uninstaller process is running. Exiting."));
  EXPECT_FALSE(has(setup.logPath(), "Initializing cld ..."));
}

TEST(PlayerStart, WarmupSkipsTheInstallerCheck) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  XmutexNamed installer;
  ASSERT_EQ(installer.init("Global\\Larkvale_Installer_Lock" LKV_EDITION), 0);
  installer.lock();
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden", "--warmup"});
  const bool complete = waitForText(setup.logPath(), "Initialization complete", kExitWaitMs);
  installer.unlock();
  requestStop("Pie64");
  const int status = player.wait(kExitWaitMs);
  player.kill();
  EXPECT_TRUE(complete);
  EXPECT_EQ(exitCodeOf(status), 0);
}

TEST(PlayerStart, NormalStartInitialisesModulesInOrderAndStopsOnRequest) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  const std::string notices = setup.dataDir + "/launcher.jsonl";
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket));

  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden", "--token", "s3cret-token", "--uid", "u-42"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  requestStop("Pie64");
  const int status = player.wait(kExitWaitMs);
  player.kill();
  launcher.kill();
  EXPECT_EQ(exitCodeOf(status), 0);

  const std::vector<std::string> lines = readLines(setup.logPath());
  const char* order[] = {"Player state : launched with args", "Initializing configuration ...", "Player initializing",
                         "Initializing cld ...", "Setting configuration instance ...", "VM Session id: 1",
                         "Initializing ui ...", "Initializing input mapping ...", "Initializing graphics ...",
                         "Initializing gfilter ...", "Initializing ipc ...", "Initializing csm ...",
                         "Initializing launcher bridge ipc ...", "Initializing mns ...", "Initializing shortcuts ...",
                         "Initializing audio models...", "Initialization complete", "plrRequestShutdown",
                         "main exec loop exited", "Releasing global instance lock",
                         "Player state : Exiting err: 0, coreSvcErr: 0"};
  size_t at = 0;
  for (const char* text : order) {
    auto it = std::find_if(lines.begin() + at, lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    ASSERT_NE(it, lines.end()) << "missing or out of order: " << text;
    at = size_t(it - lines.begin());
  }
  EXPECT_NE(lines.back().find("Player state : Exiting err: 0, coreSvcErr: 0"), std::string::npos)
      << lkvtest::readFile(setup.logPath());
  // The instance name and state label every line once the instance is known.
  EXPECT_TRUE(hasLabelled(setup.logPath(), "Pie64", "Initialization complete"));
  EXPECT_TRUE(has(setup.logPath(), "Pie64 [Stopping]"));
  // Secrets of the command line never reach the log.
  EXPECT_FALSE(has(setup.logPath(), "s3cret-token"));
  EXPECT_FALSE(has(setup.logPath(), "u-42"));
  EXPECT_TRUE(has(setup.logPath(), "--token *** --uid ***"));
  EXPECT_FALSE(has(setup.logPath(), "Sending problem report"));
  // The detached system-information log ran alongside the start-up.
  for (const char* fact : {"System info: os_version: ", "System info: os_arch: ",
                           "System info: available datadir disk space: ", "System info: cpu: "}) {
    EXPECT_TRUE(has(setup.logPath(), fact)) << fact;
  }
  // The session id was counted up and committed.
  EXPECT_TRUE(has(setup.confPath(), "lkv.instance.Pie64.status.session_id=\"1\""));
  // The launcher saw the first state report and the stop.
  // The first report carries the state the machine has reached by then (the simulated machine boots fast).
  EXPECT_TRUE(has(notices, "{\"opcode\":3011,\"notice\":\"OnInstanceStateUpdated\",\"args\":[\"Pie64\","))
      << lkvtest::readFile(notices);
  EXPECT_TRUE(has(notices, "[\"Pie64\",4,\"\"]")) << lkvtest::readFile(notices);
}

// A start without a fault, its window shown, up to the guest's Ready and a stop on request: its log has
// no E line and no QML warning.
TEST(PlayerStart, ANormalStartAndStopLogNoErrorAndNoQmlWarning) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  // The launcher the player reports to, as on a user's machine.
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {setup.dataDir + "/launcher.jsonl"}, setup.dataDir + "/launcher-output.txt");
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket));
  Child player = startPlayer(setup, {"--instance", "Pie64"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  requestStopWhenStarted(setup.logPath(), "Pie64", kExitWaitMs);
  EXPECT_EQ(exitCodeOf(player.wait(kExitWaitMs)), 0);
  player.kill();
  launcher.kill();
  // The main window was made from its QML and placed.
  EXPECT_TRUE(has(setup.logPath(), "plrSetInitialWindowGeometry: screen:")) << lkvtest::readFile(setup.logPath());
  // Nothing is missing that a first start lacks by nature (a scheme for the home screen, macro metadata,
  // the separate launcher product, a route to the public-address services): none of that is an error.
  EXPECT_EQ(errorsAndQmlWarnings(setup.logPath()), "");
}

// A second instance started beside the first: each player takes the other's state notice (it is no
// fault of the player's decoder, whose opcodes it does not hold), and the two starts and both stops log
// no E line and no QML warning.
TEST(PlayerStart, ASecondInstanceBesideTheFirstLogsNoErrorAndNoQmlWarning) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  Child launcher = startProgram(LKV_FAKE_LAUNCHER, {setup.dataDir + "/launcher.jsonl"}, setup.dataDir + "/launcher-output.txt");
  Child first = startPlayer(setup, {"--instance", "Pie64"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  Child second = startPlayer(setup, {"--instance", "Pie64_1"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Pie64_1 [Ready]", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  for (const char* peer : {"Pie64_1", "Pie64"}) {
    EXPECT_TRUE(waitForText(setup.logPath(), std::string("csmOnInstanceStateChangedClbk: instance = ") + peer + ", state = 2",
                            kExitWaitMs))
        << peer << lkvtest::readFile(setup.logPath());
  }
  requestStopWhenStarted(setup.logPath(), "Pie64_1", kExitWaitMs);
  EXPECT_EQ(exitCodeOf(second.wait(kExitWaitMs)), 0);
  requestStopWhenStarted(setup.logPath(), "Pie64", kExitWaitMs);
  EXPECT_EQ(exitCodeOf(first.wait(kExitWaitMs)), 0);
  launcher.kill();
  EXPECT_EQ(errorsAndQmlWarnings(setup.logPath()), "");
}

// SIGTERM, the polite request to end: the player stops as its close button makes it stop (Stopping,
// the guest shut down, its last line) and exits with 0 within 2 s.
TEST(PlayerStart, SigtermStopsThePlayerAsItsCloseButtonDoes) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  Child player = startPlayer(setup, {"--instance", "Pie64"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Pie64 [Ready]", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  expectSigtermEndsItSoon(player, setup);
  EXPECT_TRUE(has(setup.logPath(), "plrStopPlayer: reason SIGTERM")) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(has(setup.logPath(), "Pie64 [Stopping]"));
  EXPECT_NE(lastLine(setup.logPath()).find("Player state : Exiting err: 0, coreSvcErr: 0"), std::string::npos)
      << lastLine(setup.logPath());
}

// A second SIGTERM while the first one's stop is still held (the guest takes the shutdown request but
// never powers off, and the power-off watchdog is far away): the process ends at once, by the signal.
TEST(PlayerStart, ASecondSigtermDuringAHeldStopEndsTheProcessAtOnce) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"boot": true, "power_off_on_reset": false})");
  setenv("LKV_GUEST_LOG", guestLog.c_str(), 1);
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  setenv("LKV_PLR_POWEROFF_WATCHDOG_MS", "600000", 1);
  Child player = startPlayer(setup, {"--instance", "Pie64"});
  unsetenv("LKV_GUEST_SCENARIO");
  unsetenv("LKV_GUEST_LOG");
  unsetenv("LKV_PLR_POWEROFF_WATCHDOG_MS");
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_EQ(::kill(player.pid, SIGTERM), 0);
  // The stop has reached the guest, which keeps running: the player waits for it.
  ASSERT_TRUE(waitForText(guestLog, R"("type":"reset")", kExitWaitMs)) << lkvtest::readFile(guestLog);
  ASSERT_TRUE(waitForText(setup.logPath(), "plrStopPlayer: reason SIGTERM", kExitWaitMs));
  ASSERT_EQ(player.wait(0), -1) << "the player ended before the second signal";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(player.pid, SIGTERM), 0);
  const int status = player.wait(kExitWaitMs);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  player.kill();
  ASSERT_NE(status, -1) << "the second SIGTERM did not end the player";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_LE(took.count(), 500 * lkvtest::kSanitizerSlowdown);
  EXPECT_FALSE(has(setup.logPath(), "Player state : Exiting")) << "the stop ran to its end";
}

// A guest that takes one call and then none: the player's own calls (mute and unmute asked by a peer,
// run on the main thread) never hold its main thread, and SIGTERM still ends it within 2 s.
TEST(PlayerStart, AGuestThatStopsTakingCallsHoldsNeitherTheInterfaceNorTheStop) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  const std::string scenario = setup.dataDir + "/scenario.json";
  lkvtest::writeFile(scenario, R"({"gcal_requests": 1})");
  setenv("LKV_GUEST_SCENARIO", scenario.c_str(), 1);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  unsetenv("LKV_GUEST_SCENARIO");
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  {
    std::unique_ptr<IpcClient> client = playerIpcClient("Pie64");
    for (bool mute : {true, false, true}) plrMuteMediaRpc(client.get(), mute);
  }
  ASSERT_TRUE(waitForText(setup.logPath(), "gcallSetVolumeRpc(", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  expectSigtermEndsItSoon(player, setup);
}

// A peer's floods on one connection: a sync start naming two hundred thousand unknown instances, then
// three thousand effect checks and two thousand macro-change notices. Each costs a bounded amount of
// work, and a stop asked in the middle of them ends the player.
TEST(PlayerStart, FloodsOfNoticesCostFewRunsAndKeepNoStopOut) {
  PlayerSetup setup = makePlayerSetup();
  // The start comes from a configured instance's process (this one holds Pie64_1's status mutex), so
  // its target list is read.
  writeConf(setup, {"Pie64", "Pie64_1"});
  XmutexNamed status;
  ASSERT_EQ(status.init(utlGetGlobalObjectName("plr_Pie64_1_status")), 0);
  status.lock();
  struct Unlock {
    XmutexNamed& m;
    ~Unlock() { m.unlock(); }
  } unlock{status};
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  auto text = [](const std::string& s) {
    RpcValue v;
    v.s = s.c_str();
    return v;
  };
  std::string names;
  for (int k = 0; k < 200000; ++k) names += "Nobody" + std::to_string(k) + " ";
  std::vector<uint8_t> burst;
  appendRequest(burst, 2015, "ss", {text("Pie64_1"), text(names)});
  for (int k = 0; k < 3000; ++k) appendRequest(burst, 2023, "ss", {text("uid-" + std::to_string(k)), text("tok")});
  for (int k = 0; k < 2000; ++k) appendRequest(burst, 2018, "", {});
  const int fd = connectPlayerSocket("Pie64");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(sendAll(fd, burst));
  close(fd);
  ASSERT_TRUE(waitForText(setup.logPath(), "more than 256 names in the target list", kExitWaitMs));
  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kExitWaitMs)), 0);
  player.kill();
  size_t refusals = 0, checks = 0, reloads = 0;
  for (const std::string& line : readLines(setup.logPath())) {
    refusals += line.find("mnsOnSyncStart: ignoring instance name") != std::string::npos;
    checks += line.find("plrShowCheckEffectUpgrade(uid ***") != std::string::npos;
    reloads += line.find(" I: mnsOnMetaDataModified") != std::string::npos;
  }
  EXPECT_LE(refusals, 20u);
  EXPECT_LT(checks, 300u);
  EXPECT_LT(reloads, 200u);
}

// A peer holds 5,000 connections to the player, each with the first bytes of a packet, and opens a new
// one for every connection the player closes: a stop asked meanwhile ends the player within 2 s.
TEST(PlayerStart, AStopGetsThroughAReconnectingFloodWithin2s) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs)) << lkvtest::readFile(setup.logPath());
  constexpr size_t kHeld = 5000;
  // The first bytes of a stop request's header.
  lkvtest::HalfSentFlood flood(ipcGetSocketPath(utlGetObjectName("plr_Pie64")), kHeld, {0xD0, 0x07, 0, 0, 0x00});
  ASSERT_TRUE(lkvtest::waitUntil([&] { return flood.opened() >= kHeld; }, kExitWaitMs));
  const auto asked = std::chrono::steady_clock::now();
  requestStop("Pie64");
  const int status = player.wait(kExitWaitMs);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(exitCodeOf(status), 0);
  EXPECT_LE(tookMs, 2000 * lkvtest::kSanitizerSlowdown) << lkvtest::readFile(setup.logPath());
  EXPECT_GT(flood.reopened(), 0);
}

TEST(PlayerStart, UnknownInstanceFallsBackToTheFirstConfigured) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Rvc64", "Pie64"});
  Child player = startPlayer(setup, {"--instance", "Nougat64_9", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs));
  requestStop("Pie64");  // the instance it runs is the first in name order
  const int status = player.wait(kExitWaitMs);
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 0);
  EXPECT_TRUE(has(setup.logPath(), "Instance 'Nougat64_9' is not configured, running Pie64"));
  EXPECT_TRUE(hasLabelled(setup.logPath(), "Pie64", "Initialization complete"));
}

TEST(PlayerStart, InstallLinkWithBadJsonGivesAnEmptyPackage) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  Child player = startPlayer(setup, {"larkvalegp://json=%7Bnot-json"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs));
  requestStop("Pie64");
  const int status = player.wait(kExitWaitMs);
  player.kill();
  EXPECT_EQ(exitCodeOf(status), 0);
  EXPECT_TRUE(has(setup.logPath(), "Install link: instance Nougat32, package ''"));
  // Nougat32 is not configured here: the first instance runs.
  EXPECT_TRUE(has(setup.logPath(), "Instance 'Nougat32' is not configured, running Pie64"));
}

TEST(PlayerStart, SecondPlayerHandsItsCommandToTheOwnerAndEndsWith114) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  Child owner = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_TRUE(waitForText(setup.logPath(), "Initialization complete", kExitWaitMs));
  Child second = startPlayer(setup, {"--instance", "Pie64", "--cmd", "launchUrl", "--url", "https://example.test/"});
  const int secondStatus = second.wait(kExitWaitMs);
  second.kill();
  EXPECT_EQ(exitCodeOf(secondStatus), 114);
  EXPECT_TRUE(waitForText(setup.logPath(), "plrLaunchUrl", 5000));
  requestStop("Pie64");
  const int status = owner.wait(kExitWaitMs);
  owner.kill();
  EXPECT_EQ(exitCodeOf(status), 0);
}

TEST(PlayerStart, StartUpFailuresNameTheirCauseOnStandardError) {
  // A damaged machine-wide registry file: the line that reports it names the file.
  {
    PlayerSetup setup = makePlayerSetup();
    writeConf(setup, {"Pie64"});
    const std::string hklm = lkvtest::sysRoot() + "/registry/HKLM.json";
    const std::string saved = lkvtest::readFile(hklm);
    lkvtest::writeFile(hklm, saved.substr(0, saved.size() / 2));
    Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
    const int status = player.wait(kExitWaitMs);
    player.kill();
    lkvtest::writeFile(hklm, saved);
    // The start ends with its error code, not with a debug trap (SIGTRAP reads as 133).
    EXPECT_EQ(exitCodeOf(status), XERR_NOENT);
    const std::string output = setup.dataDir + "/player-output.txt";
    EXPECT_TRUE(has(output, "registry file " + hklm + " is not valid")) << lkvtest::readFile(output);
    EXPECT_TRUE(has(output, "utlCheckDirs: the registry names no usable UserDefinedDir")) << lkvtest::readFile(output);
    EXPECT_FALSE(has(output, "DEBUG BREAK")) << lkvtest::readFile(output);
  }
  // A data folder that is a file, a "Logs" that is a file, a "Player.log" that is a folder: the log
  // cannot be opened, and the start ends with the open's error and a line that names the file.
  {
    struct Case {
      const char* name;
      std::string dataDir;  // what "UserDefinedDir" names; empty: the setup's folder
      const char* blocker;  // made below the data folder
      bool folder;
      int code;
    };
    for (const Case& c : {Case{"data folder a file", "notafolder", nullptr, false, XERR_NOTDIR},
                          Case{"Logs a file", "", "Logs", false, XERR_NOTDIR},
                          Case{"Player.log a folder", "", "Logs/Player.log", true, XERR_ISDIR}}) {
      SCOPED_TRACE(c.name);
      PlayerSetup setup = makePlayerSetup();
      writeConf(setup, {"Pie64"});
      std::string dataDir = setup.dataDir;
      if (!c.dataDir.empty()) {
        dataDir = setup.dataDir + "/" + c.dataDir;
        lkvtest::writeFile(dataDir, "x");
        xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", dataDir);
      }
      if (c.blocker && c.folder) std::filesystem::create_directories(setup.dataDir + "/" + c.blocker);
      if (c.blocker && !c.folder) lkvtest::writeFile(setup.dataDir + "/" + c.blocker, "x");
      Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
      const int status = player.wait(kExitWaitMs);
      player.kill();
      EXPECT_EQ(exitCodeOf(status), c.code);
      const std::string output = setup.dataDir + "/player-output.txt";
      EXPECT_TRUE(has(output, "Cannot open the log file " + dataDir + "/Logs/Player.log: err = " +
                                  std::to_string(c.code) + " [" + xerrToString(c.code) + "]"))
          << lkvtest::readFile(output);
      EXPECT_FALSE(has(output, "DEBUG BREAK")) << lkvtest::readFile(output);
    }
  }
  // A log file that cannot be written (a full disk) and a start that fails for want of its
  // configuration: the error lines reach standard error.
  {
    PlayerSetup setup = makePlayerSetup();
    std::filesystem::create_directories(setup.dataDir + "/Logs");
    std::filesystem::create_symlink("/dev/full", setup.logPath());
    Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
    const int status = player.wait(kExitWaitMs);
    player.kill();
    EXPECT_EQ(exitCodeOf(status), 1000 & 0xFF);
    const std::string output = setup.dataDir + "/player-output.txt";
    EXPECT_TRUE(has(output, "open failed for " + setup.confPath())) << lkvtest::readFile(output);
    EXPECT_TRUE(has(output, "FATAL: configuration init failed: err -1")) << lkvtest::readFile(output);
  }
}

// Under a file-size limit the player's larger writes fail (the log's among them) and it goes on: the
// limit's signal is ignored, so a save fails as on a full disk instead of ending the process.
TEST(PlayerStart, AFileSizeLimitDoesNotEndThePlayer) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the child started now takes the limit.
  const rlimit limited{24 * 1024, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Child player = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_GT(player.pid, 0);
  // Its start logs far more than the limit in this time.
  const int early = player.wait(5000 * lkvtest::kSanitizerSlowdown);
  ASSERT_EQ(early, -1) << "ended early, status " << early;
  EXPECT_GE(std::filesystem::file_size(setup.logPath()), 20u * 1024);
  ASSERT_EQ(::kill(player.pid, SIGTERM), 0);
  const int status = player.wait(kExitWaitMs);
  EXPECT_TRUE(WIFEXITED(status)) << status;
}
