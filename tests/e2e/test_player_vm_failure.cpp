// The real player on both simulated back ends with one injected fault each: the failure's dialog (its
// title, text and first button in the log; offscreen it acts as closed at once), the state the
// launcher is told, the exit code -1. And the data-disk question of a Hyper-V instance with an old disk.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "ipc/ipc.h"
#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

using namespace e2e;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


// Selects which simulated back end a row runs on. Engine rows need extra setup in the test body:
// cpus and ram lines, a blanked hypervisor vendor and the files of writeEngineInstance.
enum class Path { Hyperv, Engine };

// One row of the table is one start of the player: what to break beforehand, then what must be
// seen afterwards. Rows are filled by position, so a new field belongs at the end or every row has
// to be changed.
struct FaultCase {
  // Also becomes the test's name, so it must be unique and made of letters, digits and underscores
  // only.
  const char* name;
  Path path;
  const char* instance;
  const char* hcsFaults;       // hcs/faults.json, or null
  const char* engineFaults;    // engine/faults.json, or null
  // Dereferenced without a null check, so use an empty string for no extra lines. Each line brings
  // its own newline, because the engine's cpus and ram lines are appended directly behind it.
  const char* confExtra;       // more configuration lines
  // Any other text leaves the registry's group value as it was. It must not be null, since it is
  // turned into a std::string.
  const char* hyperVGroup;     // "own": the user's group stands for the Hyper-V administrators; "none": no group
  bool removeMachine;          // no HypervVm.json
  bool emptyEngineSettings;    // an empty engine settings file
  // Compared only in rows with setsStopping, as the third item of the launcher's notice.
  const char* failure;         // lastErrorText
  // For the title, the text and the button, an empty string turns that check off; null is not
  // allowed.
  const char* title;
  const char* text;
  const char* firstButton;
  bool setsStopping;           // closing the dialog sets Stopping (quitAfterClose)
  // Has to appear no later than the line with which the core service thread exits.
  const char* extraLog;        // one more line the failure writes, or null
};

constexpr const char kReport[] = "Cannot start Larkvale. Please send a problem report.";

// The first two rows inject the same network fault and differ only in the user's group, so
// together they show that membership alone decides which dialog comes up.
const FaultCase kFaultCases[] = {
    {"OpenNetworkInGroup", Path::Hyperv, "Pie64", R"({"fail": {"HcnOpenNetwork": "0x80070005"}})", nullptr, "", "own",
     false, false, "VmmgrMachineStartOpenNetworkFailed", "Incompatible system settings",
     "To launch Larkvale, you will have to make some changes to your system settings.", "Review the FAQ", true,
     nullptr},
    {"OpenNetworkOutsideGroup", Path::Hyperv, "Pie64", R"({"fail": {"HcnOpenNetwork": "0x80070005"}})", nullptr, "",
     "none", false, false, "VmmgrMachineStartOpenNetworkFailed", "Hyper-V inaccessible",
     "Would you like to grant permission to the current user to use Hyper-V? A restart will be required.",
     "Grant And Restart", true, nullptr},
    {"StartFails", Path::Hyperv, "Pie64", R"({"fail": {"HcsStartComputeSystem": "0x80004005"}})", nullptr, "", "",
     false, false, "VmmgrMachineStartFailed", "", kReport, "Okay", true, nullptr},
    {"NoMachineDescription", Path::Hyperv, "Pie64", nullptr, nullptr, "", "", true, false, "VmmgrMachineOpenFailed", "",
     kReport, "Okay", true, nullptr},
    {"ImageWithoutTheBackEnd", Path::Hyperv, "Nougat32", nullptr, nullptr, "", "", false, false,
     "VmmgrHypervisorMismatch", "Incompatible system settings",
     "To launch Larkvale, you may either change your system settings or install a new version of Larkvale.",
     "Review the FAQ", true, nullptr},
    {"GuestPowersOffUnasked", Path::Hyperv, "Pie64", R"({"exitAfterMs": 300})", nullptr, "", "", false, false,
     "Unexpected shutdown", "", "Unexpected shutdown. Please send a problem report.", "Okay", true,
     "FATAL: Unexpected shutdown. PlrState:"},
    {"EmptyEngineSettings", Path::Engine, "Pie64", nullptr, nullptr, "", "", false, true, "VmmgrHypervisorInitFailed",
     "", kReport, "Okay", true, nullptr},
    {"CorruptedDisk", Path::Engine, "Pie64", nullptr, R"({"powerUpErrors": ["VERR_VD_IMAGE_CORRUPTED"]})", "", "",
     false, false, "VmmgrDataDiskCorrupted", "Cannot start Larkvale", "Needs minor repair before it is ready to launch.",
     "Repair now", false, nullptr},
    {"VirtualizationOffFor64Bit", Path::Engine, "Pie64", nullptr,
     R"({"powerUpErrors": ["VERR_VMX_MSR_VMXON_DISABLED"]})", "", "", false, false,
     "VmmgrMachineStartFailedNeedsPlusMode", "Larkvale 5 cannot start",
     "Please enable hardware-assisted virtualization necessary for running Larkvale 5 64-bit.",
     "How to enable hardware virtualization", true, "Sending Engine Boot Stats op : vtx_state"},
    {"RawModeIncompatibleCpu", Path::Engine, "Nougat32", nullptr, R"({"powerUpErrors": ["VERR_VMX_NO_VMX"]})",
     "lkv.raw_incompatible_cpu=\"1\"\n", "", false, false, "VmmgrMachineStartFailedForAmdCpu",
     "Incompatible system settings", "Please enable virtualization to start using Larkvale Game Deck.", "Learn more",
     true, nullptr},
};

// Gives the name of the process's real group, or an empty string when the group database has no
// entry for its id. The "own" rows assert that it is not empty.
std::string ownGroupName() {
  const group* g = ::getgrgid(::getgid());
  return g ? g->gr_name : "";
}

// The engine's files for the instance: its settings file naming the machine, the machine file with
// the device library, and the driver service.
void writeEngineInstance(const PlayerSetup& setup, const std::string& vm, bool emptySettings) {
  const std::string install = lkvtest::installDir();
  // The machine's name serves as both folder and file name: Pie64 gives Engine/Pie64/Pie64.lkvr.
  lkvtest::writeFile(setup.dataDir + "/Engine/" + vm + "/" + vm + ".lkvr",
                     "<?xml version=\"1.0\"?>\n<LkvrMachine version=\"1\">\n <Machine uuid=\"{00000000-0000-4000-8000-"
                     "000000000005}\" name=\"" + vm + "\">\n  <ExtraData>\n   <ExtraDataItem name=\"LkvVdes/Path\" "
                     "value=\"" + install + "/libKV-Vdes-Service.so\"/>\n  </ExtraData>\n </Machine>\n</LkvrMachine>\n");
  // The src path is relative to Engine/Manager, so "../Pie64/Pie64.lkvr" leads back to the machine
  // file above. With emptySettings the file still exists but has no content, and the machine file
  // stays intact, so the settings are the only thing at fault.
  lkvtest::writeFile(setup.dataDir + "/Engine/Manager/LkvrGlobal.xml",
                     emptySettings ? std::string()
                                   : "<?xml version=\"1.0\"?>\n<LkvrGlobal>\n <MachineRegistry>\n  <MachineEntry src=\"../" +
                                         vm + "/" + vm + ".lkvr\"/>\n </MachineRegistry>\n</LkvrGlobal>\n");
  // Lies below the system root rather than the setup's data folder, so it is rewritten for each
  // engine row to begin from "stopped" whatever it held before.
  lkvtest::writeFile(lkvtest::sysRoot() + "/services/larkvaledrv_zyn", "stopped\n");
}

// Every text in this order in the file's lines.
::testing::AssertionResult inOrder(const std::string& path, const std::vector<std::string>& texts) {
  // The file is read once, without waiting, so call this when its writer has ended.
  const std::vector<std::string> lines = readLines(path);
  size_t at = 0;
  for (const std::string& text : texts) {
    auto it = std::find_if(lines.begin() + at, lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    if (it == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: " << text;
    // The next search starts on the matched line itself, not behind it. Two texts in one line
    // therefore both count, and the same text listed twice is satisfied by a single line.
    at = size_t(it - lines.begin());
  }
  return ::testing::AssertionSuccess();
}

// The fake launcher, listening before the player starts.
struct Launcher {
  std::string notices;
  Child child;
  explicit Launcher(const PlayerSetup& setup) : notices(setup.dataDir + "/launcher.jsonl") {
    child = startProgram(LKV_FAKE_LAUNCHER, {notices}, setup.dataDir + "/launcher-output.txt");
    const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
    // The socket's appearance is the sign that the launcher listens. The wait is bounded at 500 x
    // 10 ms, 5 s in all, and then construction goes on either way.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends the launcher also when a failed ASSERT leaves the test early.
  ~Launcher() { child.kill(); }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FaultCase's namespace.
// Without it a parameter is printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PlayerVmFailure : public ::testing::TestWithParam<FaultCase> {};

}  // namespace

// Everything the player reads, meaning configuration, fault files, registry and environment, is in
// place before it starts; the log is judged only after it has ended.
TEST_P(PlayerVmFailure, ShowsTheFailuresDialogAndEndsWithMinusOne) {
  const FaultCase& c = GetParam();
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {c.instance});
  // writeFile gets the old content plus the new lines, which keeps what writeConf wrote.
  if (*c.confExtra) lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + c.confExtra);
  if (c.removeMachine) fs::remove(setup.dataDir + "/Engine/" + std::string(c.instance) + "/HypervVm.json");
  if (c.path == Path::Engine) {
    lkvtest::writeFile(setup.confPath(), lkvtest::readFile(setup.confPath()) + "lkv.instance." + c.instance +
                                             ".cpus=\"2\"\nlkv.instance." + c.instance + ".ram=\"1024\"\n");
    xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor", "");
    writeEngineInstance(setup, c.instance, c.emptyEngineSettings);
  }
  if (c.hcsFaults) lkvtest::writeFile(lkvtest::sysRoot() + "/hcs/faults.json", c.hcsFaults);
  if (c.engineFaults) lkvtest::writeFile(lkvtest::sysRoot() + "/engine/faults.json", c.engineFaults);
  // The conversion to std::string makes this compare the characters; two const char pointers would
  // be compared as addresses.
  if (std::string(c.hyperVGroup) == "own") {
    ASSERT_FALSE(ownGroupName().empty());
    xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BuiltinGroup578", ownGroupName());
  } else if (std::string(c.hyperVGroup) == "none") {
    xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BuiltinGroup578", "lkv_no_such_group");
  }
  // The registry call takes an address and a size, hence a named variable, whose 32 bits match
  // REG_DWORD. It is set for each row, on both back ends.
  const uint32_t virtualizationOff = 0;
  xregSetValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "VirtualizationEnabled", REG_DWORD, &virtualizationOff,
               sizeof virtualizationOff);
  // The player inherits the environment at its start, so a scenario left over from elsewhere has
  // to be removed before that.
  unsetenv("LKV_GUEST_SCENARIO");
  setenv("LKV_GUEST_LOG", (setup.dataDir + "/guest.jsonl").c_str(), 1);

  Launcher launcher(setup);
  Child player = startPlayer(setup, {"--instance", c.instance});
  const int status = player.wait(kStepWaitMs);
  player.kill();
  const std::string log = setup.logPath();
  const std::string dump = lkvtest::readFile(log);
  // An exit status keeps only the low eight bits, so -1 arrives as 255.
  EXPECT_EQ(exitCodeOf(status), 255) << dump << "\n--- player output ---\n"
                                     << lkvtest::readFile(setup.dataDir + "/player-output.txt");

  std::vector<std::string> order = {"Exiting: plrCoreSvcThreadEntry"};
  // The extra line goes in front: GuestPowersOffUnasked must log its FATAL line first and the
  // thread's exit after it.
  if (c.extraLog) order.insert(order.begin(), c.extraLog);
  EXPECT_TRUE(inOrder(log, order)) << dump;
  for (const char* text : {c.title, c.text, c.firstButton}) {
    if (*text) {
      EXPECT_TRUE(has(log, text)) << text << "\n" << dump;
    }
  }
  const std::vector<std::string> lines = readLines(log);
  // Calling back() on an empty vector is undefined, so an empty log has to stop the test here.
  ASSERT_FALSE(lines.empty());
  // The failure is carried by coreSvcErr while err stays 0, yet the process still ends with -1.
  EXPECT_NE(lines.back().find("Player state : Exiting err: 0, coreSvcErr: -1"), std::string::npos) << dump;

  // Closing sets Stopping, which the launcher hears with the failure's name.
  const std::string stopping = std::string("[\"") + c.instance + "\",4,\"" + c.failure + "\"]";
  if (c.setsStopping) {
    // The launcher is a process of its own and may write the notice after the player has gone,
    // hence the wait. For StartFails the text is ["Pie64",4,"VmmgrMachineStartFailed"].
    EXPECT_TRUE(waitForText(launcher.notices, stopping, 5000)) << lkvtest::readFile(launcher.notices);
  } else {
    // Wider than the text above: no state 4 may be reported, whatever the instance or failure
    // name.
    EXPECT_FALSE(has(launcher.notices, "\",4,\"")) << lkvtest::readFile(launcher.notices);
  }
}

// The generator names each test after its row instead of its index, so one row can be picked with
// a filter such as *CorruptedDisk.
INSTANTIATE_TEST_SUITE_P(InjectedFaults, PlayerVmFailure, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A Hyper-V instance whose data disk is still "Data.vdi": the user is asked before the machine is
// looked for; closing the question (offscreen, or hidden) ends the player normally.
TEST(PlayerDataDiskConversion, ClosingTheQuestionEndsWithoutAFailure) {
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "shown");
    PlayerSetup setup = makePlayerSetup();
    writeConf(setup, {"Nougat64", "Nougat64_1", "Pie64"});
    // Only Nougat64_1 gets the old disk. The 512 filler bytes are no real disk image; this test
    // relies on the file's name.
    lkvtest::writeFile(setup.dataDir + "/Engine/Nougat64_1/Data.vdi", std::string(512, 'd'));
    std::vector<std::string> args = {"--instance", "Nougat64_1"};
    if (hidden) args.push_back("--hidden");
    Child player = startPlayer(setup, args);
    const int status = player.wait(kStepWaitMs);
    player.kill();
    const std::string log = setup.logPath();
    EXPECT_EQ(exitCodeOf(status), 0) << lkvtest::readFile(log);
    // The question has to come after the back end is chosen and before the core service thread
    // exits, and both codes of the last line are 0, unlike the failures above.
    EXPECT_TRUE(inOrder(log, {"Selected hypervisor hyperv", "Changes required to launch", "Exiting: plrCoreSvcThreadEntry",
                              "Player state : Exiting err: 0, coreSvcErr: 0"}))
        << lkvtest::readFile(log);
    // The absence of this line shows that the question came before the search for the machine.
    EXPECT_FALSE(has(log, "Trying to find instance...")) << lkvtest::readFile(log);
    EXPECT_FALSE(has(log, "Please send a problem report")) << lkvtest::readFile(log);
    // Closing the question must leave the user's old disk in place.
    EXPECT_TRUE(fs::exists(setup.dataDir + "/Engine/Nougat64_1/Data.vdi"));
  }
}
