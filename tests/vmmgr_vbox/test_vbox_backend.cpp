// The engine back end on the simulated engine: connection and registrar, machine-file recovery,
// session lock, configuration, the power-up error classification with the raw-mode fallback, events.
#include <filesystem>
#include <thread>

#include "vbox_fixture.h"

namespace fs = std::filesystem;

namespace vboxtest {
namespace {

// Drives the engine back end through its life: connecting, opening and locking a machine,
// configuring it, powering it up and waiting on its events. Faults are written to a file before
// the connection is made, and the hooks then show what the simulated engine recorded, such as
// processor count, redirects and power-up attempts. Log lines tell apart failures that share an
// exception. Where a test opens several machines in turn, it releases the machine before the
// hypervisor so that the next open connects anew.
bool rawMode() { return confGetBool("lkv.status.raw_mode"); }

TEST_F(VboxTest, InitNeedsTheGlobalSettingsAndPointsTheEngineAtTheInstallDir) {
  fs::remove(dataDir + "/Engine/Manager/LkvrGlobal.xml");
  EXPECT_THROW(VmmgrHypervisorVbox::init(), VmmgrHypervisorInitFailed);
  EXPECT_TRUE(logHas("E: Could not find file or it is empty " + dataDir));
  // An empty settings file must fail just as the missing one did above.
  lkvtest::writeFile(dataDir + "/Engine/Manager/LkvrGlobal.xml", "");
  EXPECT_THROW(VmmgrHypervisorVbox::init(), VmmgrHypervisorInitFailed);
  writeGlobal({"Pie64"});
  EXPECT_NO_THROW(VmmgrHypervisorVbox::init());
  EXPECT_EQ(std::string(getenv("VBOX_APP_HOME")), installDir());
  EXPECT_TRUE(logHas("I: VBOX_APP_HOME: " + installDir()));
  EXPECT_EQ(VmmgrHypervisorVbox().name(), "vbox");
}

TEST_F(VboxTest, UnregisteredServerIsRegisteredOnceAndTheClientRetried) {
  writeFaults(R"({"classNotRegistered": true})");
  EXPECT_NO_THROW(VmmgrHypervisorVbox::init());
  EXPECT_TRUE(logHas("W: Get VirtualBoxClient failed. Err = 0x80040154"));
  EXPECT_TRUE(logHas("I: Successfully registered COM server, retrying initialization"));
  // The exact content, one line with one argument, shows that the registrar ran a single time.
  EXPECT_EQ(lkvtest::readFile(lkvtest::sysRoot() + "/tools/KV-ComRegistrar.log"), "[\"-reg\"]\n");
}

TEST_F(VboxTest, RegistrarFailureFailsTheConnection) {
  writeFaults(R"({"classNotRegistered": true})");
  // Makes the simulated registrar exit with code 5, which must end the attempt instead of leading
  // to a retry.
  lkvtest::writeFile(lkvtest::sysRoot() + "/tools/KV-ComRegistrar.exit", "5");
  EXPECT_THROW(VmmgrHypervisorVbox::init(), VmmgrHypervisorInitFailed);
  EXPECT_TRUE(logHas("E: KV-ComRegistrar returned error code 5"));
  EXPECT_TRUE(logHas("E: Failed registering Lkvr com server"));
}

TEST_F(VboxTest, OpenOfAnUnknownMachineTellsWhetherItsFileExists) {
  VmmgrHypervisorVbox::init();
  VmmgrHypervisorVbox hv;
  writeMachine("Pie64_9");  // a file the engine's registry does not list
  EXPECT_THROW(hv.openMachine("Pie64_9"), VmmgrMachineOpenFailed);
  EXPECT_TRUE(logHas("E: openMachine: There might be some COM issue"));
  EXPECT_TRUE(logHas("E: openMachine: GlueOpenVm failed: err123"));
  // The first open logged the COM hint, so the capture has to be emptied before its absence can be
  // checked for the second. Both opens throw the same exception; only the log tells a file without
  // registration from no file at all.
  lkvtest::logClear();
  EXPECT_THROW(hv.openMachine("Pie64_8"), VmmgrMachineOpenFailed);
  EXPECT_FALSE(logHas("There might be some COM issue"));
  EXPECT_FALSE(logHas("Couldn't find file"));  // no "-prev" either: nothing restored
}

TEST_F(VboxTest, EmptyMachineFileIsRestoredFromPrevAndTheEngineReconnected) {
  const std::string prev = lkvtest::readFile(machineFile("Pie64"));
  lkvtest::writeFile(machineFile("Pie64") + "-prev", prev);
  // An empty file counts as lost, just like a missing one, and triggers the restore.
  lkvtest::writeFile(machineFile("Pie64"), "");
  auto machine = open("Pie64");
  ASSERT_TRUE(machine);
  EXPECT_TRUE(logHas("W: Couldn't find file " + machineFile("Pie64")));
  EXPECT_EQ(lkvtest::readFile(machineFile("Pie64")), prev);
  // The backup is copied, not moved, so it is still there for another recovery.
  EXPECT_EQ(lkvtest::readFile(machineFile("Pie64") + "-prev"), prev);
}

TEST_F(VboxTest, FailedRestoreIsLkvrNotFound) {
  fs::remove(machineFile("Pie64"));
  fs::create_directories(machineFile("Pie64") + "-prev");  // exists, but cannot be copied
  EXPECT_THROW(open("Pie64"), VmmgrLkvrNotFound);
  EXPECT_TRUE(logHas("W: Error copying prev file"));
  // The failed copy must not leave anything under the machine file's name that a later open could
  // take for the real file.
  EXPECT_FALSE(fs::exists(machineFile("Pie64")));
}

// The restored copy goes through the one writer: flushed before its rename, and a full disk at the
// flush leaves no half copy under the machine file's name and says so.
TEST_F(VboxTest, ARestoreIsFlushedBeforeItsRenameAndAFullDiskLeavesNoHalfFile) {
  // These are static so that the hook lambda can reach them without captures. They are set again
  // below because statics keep their values if the test is repeated in one process.
  static std::string target;
  static std::vector<int> steps;
  static int failAt;
  target = machineFile("Pie64");
  steps.clear();
  failAt = 0;
  xfileSetSaveHook([](const std::string& path, int step) {
    // Other files may be saved during an open; only steps on the machine file are recorded or
    // failed.
    if (fs::path(path) != fs::path(target)) return 0;
    steps.push_back(step);
    return step == failAt ? int(XERR_NOSPC) : 0;
  });
  const std::string prev = lkvtest::readFile(machineFile("Pie64"));
  lkvtest::writeFile(machineFile("Pie64") + "-prev", prev);

  lkvtest::writeFile(machineFile("Pie64"), "");
  failAt = XFILE_SAVE_FLUSH;
  // A full disk has its own exception here, unlike the failed copy in the test above, which gives
  // VmmgrLkvrNotFound.
  EXPECT_THROW(open("Pie64"), VmmgrLowDiskSpace);
  // Still the empty file written before: the failure came before the rename, so the target was
  // never replaced.
  EXPECT_EQ(lkvtest::readFile(machineFile("Pie64")), "");
  EXPECT_TRUE(logHas("W: Error copying prev file"));

  steps.clear();
  // Matches none of the step numbers, so the second restore runs through.
  failAt = 0;
  ASSERT_TRUE(open("Pie64"));
  xfileSetSaveHook(nullptr);
  EXPECT_EQ(lkvtest::readFile(machineFile("Pie64")), prev);
  const std::vector<int> whole = {XFILE_SAVE_OPEN, XFILE_SAVE_WRITE, XFILE_SAVE_FLUSH, XFILE_SAVE_RENAME};
  // Repeats in a row are folded, because the content may take several writes: open, write, write,
  // flush, rename is seen as open, write, flush, rename. The order is still checked in full.
  std::vector<int> seen;
  for (int s : steps)
    if (seen.empty() || seen.back() != s) seen.push_back(s);
  EXPECT_EQ(seen, whole);
}

TEST_F(VboxTest, ALockedMachineCannotBeOpenedASecondTime) {
  auto first = open("Pie64");
  // The hypervisor left by the first open is used again, so the refusal comes from the machine's
  // lock and not from a second connection.
  EXPECT_THROW(hypervisor->openMachine("Pie64"), VmmgrMachineOpenFailed);
  EXPECT_TRUE(logHas("E: LockMachine failed for Pie64. Err = 0x80bb0007"));
  first.reset();  // the session's end unlocks the machine
  EXPECT_NO_THROW(hypervisor->openMachine("Pie64"));
}

TEST_F(VboxTest, StartConfiguresTheMachineAndRecordsTheNetworkFacts) {
  confSetBool("lkv.enable_mem_dedup", true);
  auto machine = open("Nougat32");
  machine->start();
  boost::json::object m = hooks().machine("Nougat32");
  // With hardware virtualisation available the machine keeps its configured 2 processors; the
  // raw-mode test further down shows the reduction to 1.
  EXPECT_EQ(m["cpus"].as_int64(), 2);
  EXPECT_EQ(m["memoryMb"].as_int64(), 2048);
  EXPECT_TRUE(m["hwVirt"].as_bool());
  EXPECT_TRUE(m["pageFusion"].as_bool());
  EXPECT_EQ(m["extraData"].as_object()["VBoxInternal/HM/HMForced"].as_string(), "1");
  ASSERT_EQ(m["redirects"].as_array().size(), 1u);
  boost::json::object r = m["redirects"].as_array()[0].as_object();
  EXPECT_EQ(r["hostIp"].as_string(), "127.0.0.1");
  // The engine takes a 16-bit port, so 70001 is cut to 70001 - 65536 = 4465.
  EXPECT_EQ(r["hostPort"].as_int64(), 70001 & 0xFFFF);
  EXPECT_EQ(r["guestPort"].as_int64(), 5555);
  // Protocol 1 is TCP in the engine's interface; UDP is 0.
  EXPECT_EQ(r["protocol"].as_int64(), 1);
  EXPECT_EQ(confGetString("lkv.dns_server2"), "10.0.2.3");
  EXPECT_EQ(confGetInstanceString("status.ip_guest_addr"), "10.0.2.15");
  EXPECT_EQ(confGetInstanceString("status.ip_gateway_addr"), "10.0.2.2");
  EXPECT_EQ(confGetInstanceI64("status.ip_addr_prefix_len"), 24);
  // The start has also brought up the driver service, which the configuration failures below
  // depend on being present.
  EXPECT_EQ(lkvtest::readFile(lkvtest::sysRoot() + "/services/larkvaledrv_zyn"), "running\n");
  EXPECT_FALSE(rawMode());
  machine->stop();
  EXPECT_EQ(machine->waitForFinish(), 0);
}

TEST_F(VboxTest, RemoteAdbAccessListensOnAllHostAddresses) {
  confSetBool("lkv.enable_adb_remote_access", true);
  auto machine = open("Pie64");
  machine->start();
  boost::json::object r = hooks().machine("Pie64")["redirects"].as_array()[0].as_object();
  EXPECT_EQ(r["hostIp"].as_string(), "");
  EXPECT_EQ(r["hostPort"].as_int64(), 5565);
  EXPECT_TRUE(logHas("I: NAT forwarding applied up with remoteAccess true adb hostPort 5565"));
}

TEST_F(VboxTest, ConfigurationDriverAndDeviceLibraryFailures) {
  // The last case deletes the driver's service file and nothing puts it back, so it has to stay at
  // the end of the table.
  struct Case {
    const char* faults;
    bool removeDriver;
    const char* line;
  } cases[] = {
      {R"({"fail": {"PutCPUCount": "0x80070057"}})", false, "E: SetCPUCount 2 failed. Err = 0x80070057"},
      {R"({"fail": {"SetExtraData": "0x80004005"}})", false, "E: SetExtraData failed. Err = 0x80004005"},
      {R"({"fail": {"SetHWVirtExProperty": "0x80004005"}})", false, "E: SetHWVirtExProperty enabled 1 failed"},
      {R"({"addRedirectFailAt": 0})", false, "E: AddRedirect failed for rule #0. Err = 0x80070057"},
      {"{}", true, "E: EXCEPTION: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    writeFaults(c.faults);
    if (c.removeDriver) fs::remove(lkvtest::sysRoot() + "/services/larkvaledrv_zyn");
    auto machine = open("Nougat32");
    if (c.removeDriver) {
      EXPECT_THROW(machine->start(), VmmgrMachineDriverLoadFailed);
    } else {
      EXPECT_THROW(machine->start(), VmmgrMachineConfigurationFailed);
    }
    EXPECT_TRUE(logHas(c.line));
    // The machine goes before the hypervisor that opened it. Releasing both makes the next round
    // connect again and read its own faults.
    machine.reset();
    hypervisor.reset();
  }
  // None of the failures may get as far as a power-up.
  EXPECT_EQ(hooks().machine("Nougat32")["powerUpAttempts"].as_int64(), 0);
}

TEST_F(VboxTest, PageFusionFailureIsOnlyLogged) {
  writeFaults(R"({"fail": {"PutPageFusionEnabled": "0x80004005"}})");
  auto machine = open("Nougat32");
  // Sharing memory pages is an optimisation, so its failure leaves a warning, unlike the processor
  // count or extra data, which stop the start.
  EXPECT_NO_THROW(machine->start());
  EXPECT_TRUE(logHas("W: Enabling Mem_Dedup failed. Err = 0x80004005"));
}

// Power-up error texts and what each one becomes.
struct PowerUpCase {
  const char* instance;
  // Asks for raw mode from the start. Nougat32 then gets a single attempt, and Pie64 is refused
  // before the engine is asked at all.
  bool forceRaw;
  bool incompatibleCpu;
  const char* errors;  // the engine's texts for the first and later attempts
  const char* expected;
  // The raw-mode status key as the start leaves it, also when the start fails.
  bool rawModeAfter;
  // Power-ups added by this case alone: 0 when refused beforehand, 2 when the raw-mode fallback
  // was tried.
  int attempts;
};

// Turns the outcome into text, the exception's class name or "started", so that the table can hold
// both in one column.
std::string classify(const std::function<void()>& start) {
  try {
    start();
    return "started";
  } catch (const VmmgrException& e) {
    return e.what();
  }
}

TEST_F(VboxTest, PowerUpErrorTextsGiveTheirExceptions) {
  // Pie64 has no raw-mode fallback. Virtualisation switched off in firmware gives the plus-mode
  // exception, but VERR_VMX_NO_VMX outweighs it when both appear in one text. Nougat32 is retried
  // in raw mode after VERR_VMX_NO_VMX, unless the processor is marked incompatible, which gives
  // the AMD exception after one attempt. An unsupported processor or a missing driver is not
  // retried, and a corrupted disk has its own exception for both instances.
  const PowerUpCase cases[] = {
      {"Pie64", false, false, R"(["VERR_VMX_MSR_VMXON_DISABLED: off in firmware"])", "VmmgrMachineStartFailedNeedsPlusMode", true, 1},
      {"Pie64", false, false, R"(["VERR_SVM_DISABLED"])", "VmmgrMachineStartFailedNeedsPlusMode", true, 1},
      {"Pie64", false, false, R"(["VERR_VMX_NO_VMX and VERR_VMX_MSR_VMXON_DISABLED"])", "VmmgrMachineStartFailed", false, 1},
      {"Pie64", false, false, R"(["VERR_VMX_NO_VMX"])", "VmmgrMachineStartFailed", false, 1},
      {"Pie64", false, false, R"(["VERR_VD_IMAGE_CORRUPTED"])", "VmmgrDataDiskCorrupted", false, 1},
      {"Pie64", true, false, R"([])", "VmmgrMachineStartFailedNeedsPlusMode", false, 0},
      {"Nougat32", true, false, R"(["VERR_VD_IMAGE_CORRUPTED"])", "VmmgrDataDiskCorrupted", true, 1},
      {"Nougat32", true, false, R"(["VERR_SOMETHING"])", "VmmgrMachineStartFailed", true, 1},
      {"Nougat32", false, false, R"(["VERR_UNSUPPORTED_CPU"])", "VmmgrMachineStartFailed", false, 1},
      {"Nougat32", false, false, R"(["VERR_VM_DRIVER_NOT_INSTALLED"])", "VmmgrMachineStartFailed", false, 1},
      {"Nougat32", false, false, R"(["VERR_VMX_NO_VMX"])", "started", true, 2},
      {"Nougat32", false, false, R"(["VERR_VMX_NO_VMX", "VERR_STILL_NOT"])", "VmmgrMachineStartFailed", true, 2},
      {"Nougat32", false, true, R"(["VERR_VMX_NO_VMX"])", "VmmgrMachineStartFailedForAmdCpu", true, 1},
  };
  int attemptsBefore = 0;
  for (const PowerUpCase& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " " + c.errors);
    // Attempts are counted per process: pad the list so that this case's texts come next.
    boost::json::array errors;
    // For the fifth case four attempts have gone by, so four empty texts come first and its own
    // text is the fifth. An empty text stands for an attempt without an error.
    for (int k = 0; k < attemptsBefore; ++k) errors.emplace_back("");
    const boost::json::value texts = boost::json::parse(c.errors);
    for (const auto& e : texts.as_array()) errors.push_back(e);
    boost::json::object faults;
    faults["powerUpErrors"] = errors;
    writeFaults(boost::json::serialize(faults));
    confSetCurrentInstance(c.instance);
    confSetBool("lkv.force_raw_mode", c.forceRaw);
    confSetBool("lkv.raw_incompatible_cpu", c.incompatibleCpu);
    // The previous case may have left this key true, which would hide a start that fails to set
    // it.
    confSetBool("lkv.status.raw_mode", false);
    auto machine = open(c.instance);
    EXPECT_EQ(classify([&] { machine->start(); }), c.expected);
    EXPECT_EQ(rawMode(), c.rawModeAfter);
    const int attempts = static_cast<int>(hooks().machine(c.instance)["powerUpAttempts"].as_int64());
    EXPECT_EQ(attempts - attemptsBefore, c.attempts);
    attemptsBefore = attempts;
    // Only a machine that came up can be stopped; on one that is already off, stop throws.
    if (std::string(c.expected) == "started") {
      machine->stop();
      EXPECT_EQ(machine->waitForFinish(), 0);
    }
    machine.reset();
    hypervisor.reset();
  }
}

TEST_F(VboxTest, RawFallbackReconfiguresWithOneProcessorAndNoHardwareVirtualisation) {
  // Just one text is given, so the first power-up fails and the second, in raw mode, succeeds.
  writeFaults(R"({"powerUpErrors": ["VERR_NEM_NOT_AVAILABLE"]})");
  auto machine = open("Nougat32");
  machine->start();
  // The engine records the settings in force at each power-up, which shows that the machine was
  // configured again between the two and not merely restarted.
  boost::json::array attempts = hooks().machine("Nougat32")["attempts"].as_array();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].as_object()["cpus"].as_int64(), 2);
  EXPECT_EQ(attempts[0].as_object()["hmForced"].as_string(), "1");
  EXPECT_TRUE(attempts[0].as_object()["hwVirt"].as_bool());
  EXPECT_EQ(attempts[1].as_object()["cpus"].as_int64(), 1);
  EXPECT_EQ(attempts[1].as_object()["hmForced"].as_string(), "0");
  EXPECT_FALSE(attempts[1].as_object()["hwVirt"].as_bool());
  EXPECT_TRUE(logHas("W: GlueStartVM failed, forceRawMode false errStr: VERR_NEM_NOT_AVAILABLE"));
  EXPECT_TRUE(logHas("I: CpuHvm = true, BiosHvm = true"));
  EXPECT_TRUE(rawMode());
  machine->stop();
  EXPECT_EQ(machine->waitForFinish(), 0);
}

// The folder holds the engine's interface library and nothing else: connecting and opening work,
// and the start fails at the device library.
class VboxNoDeviceLibraryTest : public VboxTest {
 protected:
  std::string installDir() override {
    // The function can be called more than once and must name the same folder each time, so the
    // folder is made on the first call and kept.
    static const std::string dir = [] {
      const std::string d = lkvtest::makeTempDir("install");
      fs::copy_file(lkvtest::installDir() + "/libVBoxCAPI.so", d + "/libVBoxCAPI.so");
      return d;
    }();
    return dir;
  }
};

TEST_F(VboxNoDeviceLibraryTest, StartFailsBeforePowerUpAfterTheStatusKeys) {
  confSetBool("lkv.status.raw_mode", true);
  // Commits the value true, so that the false read after the reload can only come from a commit
  // made by the start itself.
  ASSERT_EQ(confCommit(), 0);
  auto machine = open("Nougat32");
  EXPECT_THROW(machine->start(), VmmgrMachineStartFailed);
  EXPECT_TRUE(logHas("E: Unable to load KV-Vdes-Service.dll or find pdm init function"));
  EXPECT_EQ(hooks().machine("Nougat32")["powerUpAttempts"].as_int64(), 0);
  confReload();
  EXPECT_FALSE(rawMode());  // written and committed before the library was looked for
}

TEST_F(VboxTest, RuntimeErrorsPauseUntilResumeAndPowerOffEndsTheWait) {
  auto machine = open("Nougat32");
  machine->start();
  EXPECT_EQ(machine->raiseInterrupt(99, 1), XERR_INVAL);  // no such device: refused, not a crash
  EXPECT_EQ(machine->createGuestMemoryAperture(0, 0x1000, 4096), nullptr);
  machine->destroyGuestMemoryAperture(0, nullptr);

  ASSERT_EQ(hooks().raiseRuntimeError("Nougat32", "HostMemoryLow", 0), 0);
  // The error pauses the machine and ends the wait with a code: 12 for HostMemoryLow, 28 for
  // DevAHCI_DISKFULL further down. The state reads 6 while paused and 5 after resume.
  EXPECT_EQ(machine->waitForFinish(), 12);
  EXPECT_EQ(hooks().machine("Nougat32")["state"].as_int64(), 6);
  machine->resume();
  EXPECT_EQ(hooks().machine("Nougat32")["state"].as_int64(), 5);

  // Nobody waits on this unknown error before the resume. The next wait must report the disk
  // error's 28 and not something left over from this one.
  ASSERT_EQ(hooks().raiseRuntimeError("Nougat32", "SomethingElse", 0), 0);
  machine->resume();
  ASSERT_EQ(hooks().raiseRuntimeError("Nougat32", "DevAHCI_DISKFULL", 0), 0);
  EXPECT_EQ(machine->waitForFinish(), 28);
  machine->resume();
  EXPECT_TRUE(logHas("I: OnStateChanged: Paused"));
  EXPECT_TRUE(logHas("I: OnStateChanged: Running"));

  // The stop has to come from another thread because the wait holds this one until the machine is
  // off.
  std::thread stopper([&] { machine->stop(); });
  EXPECT_EQ(machine->waitForFinish(), 0);
  stopper.join();
  EXPECT_TRUE(logHas("I: OnStateChanged: PoweredOff"));
  EXPECT_THROW(machine->stop(), VmmgrMachineStopFailed);  // already off
}

TEST_F(VboxTest, FailingGetEventPausesBeforeWaitingAgain) {
  // Static, so the pointer given to xtimeSetClock stays valid after the test body has ended.
  static XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  writeFaults(R"({"getEventFailures": 3})");
  auto machine = open("Nougat32");
  machine->start();
  int result = -1;
  std::thread waiter([&] { result = machine->waitForFinish(); });
  auto calls = [&] { return hooks().machine("Nougat32")["getEventCalls"].as_int64(); };
  auto waitForCalls = [&](int64_t n) {
    // Gives up after about 5 seconds without failing by itself; the count checked afterwards shows
    // the miss.
    for (int k = 0; k < 5000 && calls() < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Each round lets one failed call happen, gives the loop 50 ms of real time in which it must not
  // call again, and then moves the manual clock on by 200 ms to release it. A loop without the
  // pause would have counted far beyond the failure number by then.
  for (int failure = 1; failure <= 3; ++failure) {
    waitForCalls(failure);
    // The loop now sleeps on the (stopped) clock instead of calling again at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls(), failure);
    clock.advanceUs(200000);
  }
  // The three injected failures are used up, so the fourth call works and the stop event can reach
  // the waiter.
  waitForCalls(4);
  machine->stop();
  // The join has to come before result is read, as it is a plain int written by the waiter.
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(logHas("W: GetEvent failed. Err = 0x80004005"));
}

TEST_F(VboxTest, GlueListsRegisteredMachinesAndMarksInaccessibleOnes) {
  // Nougat32 stays in the engine's registry without its file, which is what makes it inaccessible.
  fs::remove(machineFile("Nougat32"));
  VmmgrHypervisorVbox::init();
  VmmgrVboxVmList list;
  ASSERT_EQ(vmmgrGlueInitVmListIterator(&list), 0);
  std::string name;
  // The iterator returns 0 for a usable machine, 13 for one that is listed but inaccessible, and 2
  // at the end of the list. A caller must therefore go on after 13 and stop only at 2.
  EXPECT_EQ(vmmgrGlueVmListNext(&list, &name), 0);
  EXPECT_EQ(name, "Pie64");
  EXPECT_EQ(vmmgrGlueVmListNext(&list, &name), 13);
  EXPECT_EQ(vmmgrGlueVmListNext(&list, &name), 2);
  vmmgrGlueFreeVmList(&list);
  vmmgrGlueTerm();
}

}  // namespace
}  // namespace vboxtest
