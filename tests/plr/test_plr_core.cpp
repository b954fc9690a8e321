// The core service thread and the stop sequence, on a scripted back end registered in place of the
// Hyper-V one, so every path (question, failure, stop before start, watchdog) is reached on purpose.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "conf/conf.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "core_app.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"
#include "vmmgr/vmmgr.h"
#include "plr_scripted_vm.h"

namespace {

using namespace plrtest;

class PlrCoreTest : public PlrCoreFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpCore({"Pie64"}, "Pie64")); }
};

}  // namespace

TEST_F(PlrCoreTest, StartsWithDevicesInOrderRecordsPortAndEndsOnPowerOff) {
  runCoreToEnd();
  ASSERT_TRUE(waitFor([] { return plrGetState() == PLR_STATE_STARTING_KERNEL; }));
  EXPECT_EQ(script.starts, 1);
  EXPECT_EQ(script.deviceNames,
            (std::vector<std::string>{"lkvserial", "lkvcamera", "lkvaudio", "lkvpgaipc", "lkvvmsg"}));
  EXPECT_EQ(confGetString("lkv.status.hypervisor"), "hyperv");
  EXPECT_EQ(confGetInstanceI32("status.adb_port"), confGetInstanceI32("adb_port"));
  EXPECT_NE(plrCtx()->machine, nullptr);

  // The machine goes down after a stop: a normal end asks the main thread to quit.
  plrSetState(PLR_STATE_STOPPING);
  ScriptedMachine::powerOff();
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(plrCtx()->coreSvcErr, 0);
  EXPECT_EQ(plrCtx()->machine, nullptr);
}

TEST_F(PlrCoreTest, LowMemoryQuestionAnsweredOkayResumesAndALateAnswerIsDropped) {
  // Shown (not hidden), and no window can be made in this test: a dialog that reached the main thread
  // would be answered as closed. So the waits below leave the main thread's queue alone and the
  // dialogs stay unanswered until a button; the queue runs after the stop.
  plrCtx()->hidden = false;
  script.reports = {XERR_NOMEM};
  auto waitLeavingTheQueue = [](const std::function<bool()>& done) {
    for (int waited = 0; waited < 10000 && !done(); waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  runCoreToEnd();
  ASSERT_TRUE(waitLeavingTheQueue([] { return plrCtx()->vmEventLoopStopped.load(); }));
  // The user's "Okay": resume, then answer 0; the thread waits in the event loop again.
  PlrDialogParams dialog = plrCoreQuestionDialog(XERR_NOMEM);
  EXPECT_EQ(dialog.primaryText.toStdString(), "Okay");
  EXPECT_EQ(dialog.title.toStdString(), "Cannot start Larkvale");
  dialog.onPrimary();
  ASSERT_TRUE(waitLeavingTheQueue([] { return !plrCtx()->vmEventLoopStopped; }));
  EXPECT_EQ(script.resumes, 1);
  EXPECT_FALSE(exited.load());
  // The same dialog's close button after its answer must not answer the next question.
  dialog.onCloseClicked();

  // A second report gets a fresh hand-shake and waits for its own answer; the stop gives -1.
  ScriptedMachine::report(XERR_NOSPC);
  ASSERT_TRUE(waitLeavingTheQueue([] { return plrCtx()->vmEventLoopStopped.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(exited.load());
  EXPECT_EQ(script.stops, 0);
  plrStopPlayer(false, "test", false);
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(script.stops, 1);
  EXPECT_EQ(plrCtx()->coreSvcErr, 0);
  // A click on the leftover dialog after the stop is dropped, not a crash.
  EXPECT_FALSE(plrAnswerCoreQuestion(0));
  plrCoreQuestionDialog(XERR_NOSPC).onSecondary();
}

TEST_F(PlrCoreTest, StopBeforeTheStartNeverStartsTheMachine) {
  plrSetState(PLR_STATE_STOPPING);
  runCoreToEnd();
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(script.opens, 1);
  EXPECT_EQ(script.starts, 0);
  EXPECT_EQ(plrCtx()->coreSvcErr, 0);
  EXPECT_EQ(plrCtx()->machine, nullptr);
}

struct FailureCase {
  const char* name;
  std::function<void()> thrower;
  const char* lastErrorText;
};

TEST_F(PlrCoreTest, FailuresAreCaughtAtTheEntryWithTheirName) {
  const FailureCase cases[] = {
      {"open", [] { throw VmmgrMachineOpenFailed(); }, "VmmgrMachineOpenFailed"},
      {"device", [] { throw VmmgrMachineDeviceInitFailed(); }, "VmmgrMachineDeviceInitFailed"},
      {"no row of its own", [] { throw VmmgrMachineWaitFailed(); }, "Generic Exception"},
      {"standard", [] { throw std::runtime_error("boom"); }, "Generic Exception"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    plrCtx()->coreSvcErr = 0;
    plrCtx()->lastErrorText.clear();
    script.onOpen = c.thrower;
    plrCoreSvcThreadEntry();
    EXPECT_EQ(plrCtx()->coreSvcErr, -1);
    EXPECT_EQ(plrCtx()->lastErrorText, c.lastErrorText);
    EXPECT_EQ(script.starts, 0);
  }
  // The dialogs end the player when closed.
  EXPECT_TRUE(plrCoreFailureDialog("VmmgrMachineOpenFailed").quitAfterClose);
  EXPECT_EQ(plrCoreFailureDialog("Generic Exception").description.toStdString(),
            "Cannot start Larkvale. Please send a problem report.");
}

TEST_F(PlrCoreTest, BackEndTheImageDoesNotSupportOpensNoMachine) {
  script.name = "elsewhere";
  plrCoreSvcThreadEntry();
  EXPECT_EQ(plrCtx()->lastErrorText, "VmmgrHypervisorMismatch");
  EXPECT_EQ(script.opens, 0);
}

TEST_F(PlrCoreTest, PowerOffWithoutAStopIsAnUnexpectedShutdown) {
  runCoreToEnd();
  ASSERT_TRUE(waitFor([] { return plrGetState() == PLR_STATE_STARTING_KERNEL; }));
  ScriptedMachine::powerOff();
  ASSERT_TRUE(waitFor([this] { return exited.load(); }));
  EXPECT_EQ(plrCtx()->coreSvcErr, -1);
  EXPECT_EQ(plrCtx()->lastErrorText, "Unexpected shutdown");
}

TEST(PlrCoreHandshake, AnswerIsOneShot) {
  EXPECT_TRUE(plrAnswerCoreQuestion(-1));
  EXPECT_FALSE(plrAnswerCoreQuestion(0));
  EXPECT_FALSE(plrAnswerCoreQuestion(-1));
}

TEST(PlrPortSearch, SkipsBusyPortsAndNeverReturnsABusyStart) {
  lkvtest::coreApp();
  // A range below the system's ephemeral ports: a port the system picks for another test's connection
  // or server can then not land in it between the checks.
  const auto allFree = [](int from) {
    for (int p = from; p < from + 10; ++p) {
      QTcpServer s;
      if (!s.listen(QHostAddress::LocalHost, static_cast<quint16>(p))) return false;
    }
    return true;
  };
  int start = 20000 + static_cast<int>(getpid() % 1000) * 10;
  while (start < 32000 && !allFree(start)) start += 10;
  ASSERT_LT(start, 32000) << "no free range of ten ports";
  std::vector<std::unique_ptr<QTcpServer>> taken;
  auto take = [&](int port) {
    auto s = std::make_unique<QTcpServer>();
    if (s->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) taken.push_back(std::move(s));
  };
  for (int p = start; p < start + 3; ++p) take(p);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(plrGetAvailablePort(start, start + 10, false), start + 3);
  for (int p = start + 3; p < start + 10; ++p) take(p);
  if (taken.size() != 10u) GTEST_SKIP() << "a port of the range is used by another program";
  EXPECT_EQ(plrGetAvailablePort(start, start + 10, false), 0);
}

// A started player's machine on a virtual clock, for the stop's watchdog: installed as the player's
// machine that has not ended, and taken out again at the end.
struct WatchdogMachine {
  // Outlives the test: the watchdog's thread may still read it as it ends.
  static XtimeManualClock& sharedClock() {
    static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
    return clock;
  }
  XtimeManualClock& clock = sharedClock();
  Script script;
  ScriptedMachine* machine = new ScriptedMachine;
  WatchdogMachine() {
    lkvtest::coreApp();
    xtimeSetClock(&clock);
    g_script = &script;
    {
      std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
      plrCtx()->machine = machine;
    }
    plrNoteMachineEnded(false);
    plrSetState(PLR_STATE_READY);
  }
  ~WatchdogMachine() {
    {
      std::lock_guard<std::mutex> lock(plrMachineMutex());
      plrCtx()->machine = nullptr;
    }
    delete machine;
    xtimeSetClock(nullptr);
  }
};

// The stop from another thread: one Stopping, the continuation on the main thread, the machine of
// a started player powered off by the watchdog 2 s after the request when the guest ignores the reset,
// even while the main thread has not yet had its turn.
TEST(PlrStop, WatchdogForcesThePowerOffTwoSecondsAfterTheRequest) {
  WatchdogMachine m;
  std::thread([] { plrStopPlayer(false, "from a worker", false); }).join();
  plrStopPlayer(false, "second", false);  // ignored
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  // No events processed here: the main thread's part of the stop has not run.
  ASSERT_TRUE(waitFor([&] { return m.clock.waiterCount() == 1; }));
  m.clock.advanceUs(xtimeMsToUs(1900));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m.script.stops, 0);
  m.clock.advanceUs(xtimeMsToUs(100));
  EXPECT_TRUE(waitFor([&] { return m.script.stops == 1; }));
}

// A machine that has ended in time is left alone by the watchdog.
TEST(PlrStop, WatchdogLeavesAMachineThatPoweredOffInTime) {
  WatchdogMachine m;
  plrStopPlayer(false, "ended in time", false);
  ASSERT_TRUE(waitFor([&] { return m.clock.waiterCount() == 1; }));
  plrNoteMachineEnded(true);
  m.clock.advanceUs(xtimeSecToUs(3));
  ASSERT_TRUE(waitFor([&] { return m.clock.waiterCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m.script.stops, 0);
}

TEST(PlrStop, StartingKernelPowersOffAtOnceAndRestartIsMarked) {
  lkvtest::coreApp();
  Script script;
  g_script = &script;
  auto* machine = new ScriptedMachine;
  plrCtx()->machine = machine;
  plrSetPowerOffWatchdogMs(3600 * 1000);
  plrSetState(PLR_STATE_STARTING_KERNEL);
  plrRestartPlayer();
  EXPECT_TRUE(plrCtx()->restartRequested);
  EXPECT_TRUE(waitFor([&] { return script.stops == 1; }));
  {
    std::lock_guard<std::mutex> lock(plrMachineMutex());
    plrCtx()->machine = nullptr;
  }
  delete machine;
}

TEST(PlrStop, OnlyIfHiddenLeavesAShownPlayerRunning) {
  plrCtx()->hidden = false;
  plrStopPlayer(true, "", false);
  EXPECT_EQ(plrGetState(), PLR_STATE_INITIALIZING);
  plrCtx()->hidden = true;
  plrStopPlayer(true, "", false);
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
}

TEST(PlrStop, WatchdogTimeComesFromTheSettingOrTheEnvironment) {
  EXPECT_EQ(plrPowerOffWatchdogMs(), 2000);
  setenv("LKV_PLR_POWEROFF_WATCHDOG_MS", "1500", 1);
  EXPECT_EQ(plrPowerOffWatchdogMs(), 1500);
  setenv("LKV_PLR_POWEROFF_WATCHDOG_MS", "soon", 1);
  EXPECT_EQ(plrPowerOffWatchdogMs(), 2000);
  plrSetPowerOffWatchdogMs(10);
  EXPECT_EQ(plrPowerOffWatchdogMs(), 10);
  unsetenv("LKV_PLR_POWEROFF_WATCHDOG_MS");
}
