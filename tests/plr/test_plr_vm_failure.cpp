// The failure dialogs of the core service thread (their fields, statistics and button actions), the
// data-disk conversion question and its worker, and the run of the disk repair tool.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <QTimer>
#include <filesystem>

#include "log_capture.h"
#include "plr_scripted_vm.h"
#include "plr/core/plr_core.h"
#include "stats_recorder.h"

namespace fs = std::filesystem;
using namespace plrtest;

namespace {

// One row of the failure table as its dialog must show it.
struct Row {
  // Key of the row: passed to plrCoreFailureDialog and printed by SCOPED_TRACE. expectRow does not
  // read it, so a row written inline for a single check may leave it empty.
  const char* failure;
  int type;
  const char* title;
  const char* description;
  const char* image;
  const char* primary;
  const char* secondary;
  const char* color;
  const char* hyperlink;
  // False in kRows for VmmgrDataDiskCorrupted alone, whose primary button starts a repair instead
  // of ending the session.
  bool quitAfterClose;
};

// Shared by the rows that show nothing but a request for a report. The "Unexpected shutdown" row
// begins with a different sentence and so spells its text out.
constexpr const char kReport[] = "Cannot start Larkvale. Please send a problem report.";

// VmmgrMachineStartOpenNetworkFailed is not in the table because its dialog depends on a registry
// value; EveryRowShowsItsDialog checks its two forms separately. A text that a dialog lacks is ""
// and not null, since expectRow compares these pointers with std::string, which must not be given
// a null pointer.
const Row kRows[] = {
    {"VmmgrHypervisorInitFailed", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"VmmgrMachineDeviceInitFailed", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"VmmgrMachineOpenFailed", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"VmmgrMachineDriverLoadFailed", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"VmmgrMachineStartFailedNeedsPlusMode", 4, "Larkvale 5 cannot start",
     "Please enable hardware-assisted virtualization necessary for running Larkvale 5 64-bit. If you are unable to "
     "enable virtualization, you can install Larkvale 5 32-bit.",
     "ErrorBanner", "How to enable hardware virtualization", "Install compatible Larkvale 5", "tertiary", "", true},
    {"VmmgrMachineStartFailedForAmdCpu", 3, "Incompatible system settings",
     "Please enable virtualization to start using Larkvale Game Deck.", "ErrorLarge", "Learn more", "", "secondary", "",
     true},
    {"VmmgrMachineStartFailed", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"VmmgrHypervisorMismatch", 3, "Incompatible system settings",
     "To launch Larkvale, you may either change your system settings or install a new version of Larkvale. We have an "
     "FAQ that explains your options in detail.",
     "ErrorLarge", "Review the FAQ", "", "secondary", "", true},
    {"VmmgrLowDiskSpace", 3, "Cannot start Larkvale", "Please free up disk space to continue using Larkvale.",
     "ErrorBanner", "View article", "Exit Larkvale", "secondary", "", true},
    {"VmmgrLkvrNotFound", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"VmmgrDataDiskCorrupted", 2, "Cannot start Larkvale", "Needs minor repair before it is ready to launch.",
     "ErrorLarge", "Repair now", "Exit", "secondary", "Learn more", false},
    {"Generic Exception", 0, "", kReport, "", "Okay", "", "secondary", "", true},
    {"Unexpected shutdown", 0, "", "Unexpected shutdown. Please send a problem report.", "", "Okay", "Report problem",
     "secondary", "", true},
};

// Uses EXPECT throughout, so one run reports every field that differs instead of stopping at the
// first. The QString fields are converted to std::string to compare them with the row's plain C
// strings.
void expectRow(const PlrDialogParams& p, const Row& r) {
  EXPECT_EQ(p.dialogType, r.type);
  EXPECT_EQ(p.title.toStdString(), r.title);
  EXPECT_EQ(p.description.toStdString(), r.description);
  EXPECT_EQ(p.imageSource.toStdString(), r.image);
  EXPECT_EQ(p.primaryText.toStdString(), r.primary);
  EXPECT_EQ(p.secondaryText.toStdString(), r.secondary);
  EXPECT_EQ(p.secondaryColor.toStdString(), r.color);
  EXPECT_EQ(p.hyperlinkText.toStdString(), r.hyperlink);
  EXPECT_EQ(p.quitAfterClose, r.quitAfterClose);
  // Row has no columns for the check box, the created window or the close callback. These last
  // checks require them to be unset, so a dialog that gains one fails here until the table can
  // describe it.
  EXPECT_TRUE(p.checkBoxText.isEmpty() && p.checkBoxConfKey.isEmpty() && !p.checkBoxInverted);
  EXPECT_EQ(p.createdWindow, nullptr);
  EXPECT_FALSE(p.onClosed);
}

// Sets the value that the virtualization statistic is expected to follow: 0 gives "disabled", 1
// gives "enabled". It stays in the registry after the call, so a test that needs it absent must
// delete it.
void setPlusModeCheck(int enabled) {
  // REG_DWORD data is four bytes, so the int goes into a uint32_t whose address and size are
  // handed over.
  const uint32_t value = static_cast<uint32_t>(enabled);
  xregSetValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "VirtualizationEnabled", REG_DWORD, &value, sizeof value);
}

// Looks up the process's real group id, which gives a group the current user surely belongs to.
// The result is empty when the id has no entry in the group database; callers must check that
// before using it as a name.
std::string ownGroupName() {
  const group* g = ::getgrgid(::getgid());
  return g ? g->gr_name : "";
}

class PlrVmFailureTest : public PlrCoreFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only returns from that helper. The macro makes SetUp stop as
    // well, before it touches a context that was not prepared.
    ASSERT_NO_FATAL_FAILURE(setUpCore({"Pie64"}, "Pie64"));
    PlrContext* ctx = plrCtx();
    // Starting from 0 and an empty text means that a later -1 and failure name can only come from
    // the call under test.
    ctx->coreSvcErr = 0;
    ctx->lastErrorText.clear();
  }
};

}  // namespace

TEST_F(PlrVmFailureTest, EveryRowShowsItsDialog) {
  // With a group that does not exist the user cannot be a member, so the network failure further
  // down must offer to grant permission.
  xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BuiltinGroup578", "lkv_no_such_group");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.failure);
    expectRow(plrCoreFailureDialog(r.failure), r);
  }
  // Row 8 follows the user's membership of the Hyper-V administrators.
  expectRow(plrCoreFailureDialog("VmmgrMachineStartOpenNetworkFailed"),
            {"", 0, "Hyper-V inaccessible",
             "Would you like to grant permission to the current user to use Hyper-V? A restart will be required.", "",
             "Grant And Restart", "Exit", "secondary", "", true});
  // An empty name would not show membership, so the test stops here rather than check the second
  // form with a meaningless setting.
  ASSERT_FALSE(ownGroupName().empty());
  // Now the configured group is one the user is in. Granting would change nothing, and the same
  // failure must lead to the FAQ: type 3 instead of 0, with no secondary button.
  xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BuiltinGroup578", ownGroupName());
  expectRow(plrCoreFailureDialog("VmmgrMachineStartOpenNetworkFailed"),
            {"", 3, "Incompatible system settings",
             "To launch Larkvale, you will have to make some changes to your system settings. We have an FAQ that "
             "explains it in detail.",
             "", "Review the FAQ", "", "secondary", "", true});
}

TEST_F(PlrVmFailureTest, PlusModeFailureReportsVirtualizationAndEachButtonsStatistics) {
  for (const auto& [enabled, state] : {std::pair{0, "disabled"}, {1, "enabled"}}) {
    SCOPED_TRACE(state);
    setPlusModeCheck(enabled);
    // Both recorders are created anew in each pass, so the counts below cover one plrCoreFail call
    // and not the sum of the two.
    lkvtest::LogCapture log;
    lkvtest::StatsRecorder stats;
    plrCoreFail("VmmgrMachineStartFailedNeedsPlusMode");
    EXPECT_EQ(plrCtx()->coreSvcErr, -1);
    EXPECT_EQ(plrCtx()->lastErrorText, "VmmgrMachineStartFailedNeedsPlusMode");
    const std::vector<std::string> vtx = stats.starting("/rv3/stats/engine_activity: vtx_state, ");
    ASSERT_EQ(vtx.size(), 1u);
    // The state is the last field of the line: rfind finds the final separator and + 2 skips its
    // comma and space, leaving just "disabled" or "enabled".
    EXPECT_EQ(vtx[0].substr(vtx[0].rfind(", ") + 2), state);
    EXPECT_EQ(stats.count("/game_deck/miscellaneousstats: popup_stats, raw_mode_error, popup_shown, , , "), 1);
  }
  xregDeleteValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "VirtualizationEnabled");

  lkvtest::LogCapture log;
  lkvtest::StatsRecorder stats;
  // This time the dialog is only built, not raised through plrCoreFail, and its callbacks are
  // called directly in place of clicks.
  PlrDialogParams p = plrCoreFailureDialog("VmmgrMachineStartFailedNeedsPlusMode");
  p.onCloseClicked();
  p.onPrimary();
  EXPECT_EQ(log.count("raw_mode_error, close_button_clicked"), 1);
  EXPECT_EQ(log.count("raw_mode_error, vtx_article_clicked"), 1);
  // onSecondary was not called, so its statistic must be missing; a callback wired to the wrong
  // button would show up here.
  EXPECT_EQ(log.count("raw_mode_error, install_N32_clicked"), 0);
}

TEST_F(PlrVmFailureTest, GrantAddsTheUserThroughTheUtilityAndNeverRestarts) {
  // Earlier recorded runs are dropped first, so that the wait below cannot be satisfied by a run
  // of another test and front() is the run started here.
  clearTool("KV-Hvutl");
  xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BuiltinGroup578", "lkv_no_such_group");
  lkvtest::LogCapture log;
  plrCoreFailureDialog("VmmgrMachineStartOpenNetworkFailed").onPrimary();
  // The run is polled for because it need not be recorded yet when onPrimary returns. ASSERT is
  // needed: front() on an empty list would be undefined.
  ASSERT_TRUE(waitFor([] { return !toolRuns("KV-Hvutl").empty(); }));
  EXPECT_EQ(toolRuns("KV-Hvutl").front(),
            (std::vector<std::string>{"--cmd", "addToHyperVAdmin", "--sid", utlGetCurrentUserSid()}));
  EXPECT_TRUE(log.contains("takes effect at the next login"));
  // Although the button says "Grant And Restart", the action must leave the machine running and
  // only log when the membership takes effect.
  EXPECT_FALSE(log.contains("shutdown"));
}

TEST_F(PlrVmFailureTest, UnexpectedShutdownReportsAProblemThroughTheLogCollector) {
  clearTool("KV-LogCollector");
  plrCoreFailureDialog("Unexpected shutdown").onSecondary();
  ASSERT_TRUE(waitFor([] { return !toolRuns("KV-LogCollector").empty(); }));
  // The instance argument is the one that the fixture's SetUp made current, Pie64.
  EXPECT_EQ(toolRuns("KV-LogCollector").front(),
            (std::vector<std::string>{"-instance=Pie64", "-bootFailure", "-dontBoot"}));
}

TEST_F(PlrVmFailureTest, WaitFailedIsAGenericExceptionNamedInTheLog) {
  lkvtest::LogCapture log;
  // The hook throws while the machine is being opened, and the thread entry is called directly on
  // the test's thread. The exception must therefore be caught inside it and turned into coreSvcErr
  // and lastErrorText.
  script.onOpen = [] { throw VmmgrMachineWaitFailed(); };
  plrCoreSvcThreadEntry();
  EXPECT_EQ(plrCtx()->coreSvcErr, -1);
  EXPECT_EQ(plrCtx()->lastErrorText, "Generic Exception");
  EXPECT_TRUE(log.contains(XLOG_E, "Got exception: VmmgrMachineWaitFailed"));
  // Rows 2, 4, 10 and 11 by their exception.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw VmmgrMachineDeviceInitFailed(); }, "VmmgrMachineDeviceInitFailed"},
      {[] { throw VmmgrMachineDriverLoadFailed(); }, "VmmgrMachineDriverLoadFailed"},
      {[] { throw VmmgrLowDiskSpace(); }, "VmmgrLowDiskSpace"},
      {[] { throw VmmgrLkvrNotFound(); }, "VmmgrLkvrNotFound"},
  };
  for (const auto& [thrower, name] : cases) {
    SCOPED_TRACE(name);
    script.onOpen = thrower;
    // Reset in each pass; otherwise the -1 left by the previous exception would satisfy the check.
    plrCtx()->coreSvcErr = 0;
    plrCoreSvcThreadEntry();
    EXPECT_EQ(plrCtx()->coreSvcErr, -1);
    EXPECT_EQ(plrCtx()->lastErrorText, name);
  }
  // The one line comes from VmmgrMachineWaitFailed above. The four exceptions of the loop have
  // failure names of their own and must not add to it.
  EXPECT_EQ(log.count("Got exception"), 1);
}

// ---- Conversion ----------------------------------------------------------------------------------

namespace {

// Three instances of two images, each with an old data disk and a machine file naming it.
class PlrConversionTest : public PlrCoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpCore({"Nougat64", "Nougat64_1", "Pie64"}, "Nougat64_1"));
    for (const char* name : {"Nougat64", "Nougat64_1", "Pie64"}) writeOldDataDisk(dataDir, name);
    clearTool("LkvrVMMgr");
    PlrContext* ctx = plrCtx();
    ctx->hidden = false;
    ctx->coreSvcErr = 0;
    {
      // ctx->state is written under stateMutex. The inner block releases the lock before the
      // question is reset.
      std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
      ctx->state = PLR_STATE_INITIALIZING;
    }
    plrResetCoreQuestionForTest();
  }
};

}  // namespace

TEST_F(PlrConversionTest, HiddenPlayerDeclinesAtOnce) {
  plrCtx()->hidden = true;
  runCoreToEnd();
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  // No open and no error together show that declining ends the player before the machine is
  // touched and is not treated as a failure.
  EXPECT_EQ(script.opens, 0);
  EXPECT_EQ(plrCtx()->coreSvcErr, 0);
}

TEST_F(PlrConversionTest, EnginePathNeverAsks) {
  script.name = "vbox";
  runCoreToEnd();
  ASSERT_TRUE(waitFor([this] { return script.opens == 1; }));
  EXPECT_FALSE(plrCoreQuestionOpen(nullptr));
  // The state is set before the power-off, so the machine's end reaches a player that is already
  // stopping.
  plrSetState(PLR_STATE_STOPPING);
  ScriptedMachine::powerOff();
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
}

TEST_F(PlrConversionTest, AnotherInstanceWhosePlayerRunsIsSkipped) {
  // Nougat64's player holds its lifetime mutex (here another thread of this process).
  std::promise<void> held, release;
  std::thread holder([&] {
    XmutexNamed lifetime;
    lifetime.init(utlGetGlobalObjectName("plr_Nougat64"));
    lifetime.lock();
    held.set_value();
    release.get_future().wait();
    // Unlocked by the thread that locked it, since a mutex belongs to its locking thread.
    lifetime.unlock();
  });
  held.get_future().wait();
  lkvtest::LogCapture log;
  plrConvertImageDataDisks("Nougat64_1");
  // Must come before join: the holder waits for this signal, and joining first would block
  // forever.
  release.set_value();
  holder.join();
  // Nougat64 shares the image but is skipped for its mutex; Pie64 also has an old disk but belongs
  // to another image, so it must not appear either.
  EXPECT_EQ(convertedInstances(), (std::vector<std::string>{"Nougat64_1"}));
  EXPECT_TRUE(log.contains(XLOG_W, "Not converting the data disk of Nougat64: its player is running"));
}

// ---- Repair tool ---------------------------------------------------------------------------------

namespace {

class PlrRepairToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    clearTool("LkvrVMMgr");
    // Built only after makeDataDir has filled in dataDir; the disks that the tests write go in
    // here.
    folder = dataDir + "/Engine/Pie64";
  }
  std::string dataDir;
  std::string folder;
};

}  // namespace

TEST_F(PlrRepairToolTest, RepairsTheDiskThatExistsWithItsFormatAndReturnsTheToolsCode) {
  EXPECT_EQ(plrRunDataDiskRepairTool("Pie64"), -1);  // no disk: nothing run
  EXPECT_TRUE(toolRuns("LkvrVMMgr").empty());

  lkvtest::writeFile(folder + "/Data.vdi", "disk");
  EXPECT_EQ(plrRunDataDiskRepairTool("Pie64"), 0);
  // Data.vdi is still in the folder, so the second run also shows that the VHD is chosen when both
  // exist.
  lkvtest::writeFile(folder + "/Data.vhd", "disk");
  lkvtest::writeFile(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json", R"({"repairhd": {"exitCode": 1}})");
  EXPECT_EQ(plrRunDataDiskRepairTool("Pie64"), 1);
  EXPECT_EQ(toolRuns("LkvrVMMgr"),
            (std::vector<std::vector<std::string>>{
                {"internalcommands", "repairhd", "-format", "VDI", folder + "/Data.vdi"},
                {"internalcommands", "repairhd", "-format", "VHD", folder + "/Data.vhd"}}));
}

TEST_F(PlrRepairToolTest, ALongRepairIsWaitedForWithAWarningAndNeverKilled) {
  lkvtest::writeFile(folder + "/Data.vhd", "disk");
  lkvtest::writeFile(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json", R"({"repairhd": {"sleepMs": 1500, "exitCode": 3}})");
  // Static so that the captureless lambda of waitFor can use it.
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  lkvtest::LogCapture log;
  // -2 is neither the "no disk" result -1 nor the tool's 3, so a call that stored nothing would be
  // noticed.
  std::atomic<int> code{-2};
  std::thread worker([&code] { code = plrRunDataDiskRepairTool("Pie64"); });
  // Time may only be advanced once the worker waits on the clock. If it jumped earlier, the wait
  // would begin after the jump and the 30 second limit would not be reached.
  ASSERT_TRUE(waitFor([] { return clock.waiterCount() == 1; }));
  clock.advanceUs(xtimeSecToUs(31));
  worker.join();
  // Done after join, when the worker no longer uses the manual clock, so that later tests get the
  // normal one back.
  xtimeSetClock(nullptr);
  EXPECT_EQ(code, 3);  // the tool's own result: it ran to its end
  EXPECT_TRUE(log.contains(XLOG_W, "still repairing after 30 seconds"));
  EXPECT_TRUE(log.contains("return code of LkvrVmmgr is 3"));
}
