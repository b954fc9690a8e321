// The back end end to end on the simulated compute service: a guest on the compute system drives the
// player's devices through the device host, prints on its console and powers off.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "guest/guest.h"
#include "hcs/hcs_api.h"
#include "hyperv_fixture.h"

using namespace hvtest;

namespace {

// Runs whole machines: a guest program executes on a virtual processor, stores what it saw in a
// shared record, and the test compares the record once the wait for the machine has ended. Test
// devices answer the guest through callbacks, while the test thread raises interrupts, stops the
// machine or injects faults by file. Devices, guest program and faults have to be in place before
// start. The remaining tests cover early ends, leftovers of earlier runs, network creation and the
// exception each failing step gives.
struct GuestRun {
  std::atomic<bool> interruptRaised{false};
  uint32_t capability = 0;
  // Starts at 1 because the expected result is 0; an untouched field would otherwise pass the
  // check.
  uint32_t beyondEnd = 1;
  uint32_t statusWord = 0;
  uint32_t classWord = 0;
  int interrupt = -1;
  uint32_t registerRead = 0;
  bool found = false;
  bool foundSecond = false;
};

// The device callbacks hold a reference to this state, so it has to live as long as they can be
// called. The members are atomic because the callbacks run on other threads than the test's
// checks.
struct TestDevice {
  std::atomic<uint32_t> lastWrite{0};
  std::atomic<int> resets{0};
};

VmmgrDevice makePciDevice(const std::string& name, uint32_t id, TestDevice& state) {
  VmmgrDevice d;
  d.kind = VMMGR_DEVICE_KIND_PCI;
  d.name = name;
  // The first configuration word has the vendor in its low half and the device in its high half:
  // 0x10F01AF4 is vendor 0x1AF4, device 0x10F0.
  d.pciConfig[0] = id;
  VmmgrDeviceRegion r;
  r.index = 0;
  r.kind = VMMGR_REGION_KIND_TRAPPED;
  r.size = 4096;
  d.regions.push_back(r);
  d.pciRead = [&state](int64_t offset, void* value, uint32_t size) {
    if (offset == 0x10) return static_cast<int>(XERR_INVAL);  // a write-only register
    // Reads give the last written value plus one, so a result of 42 after writing 41 proves that
    // both accesses reached the callbacks and were not merely echoed from memory.
    uint32_t v = state.lastWrite.load() + 1;
    // Only the 4 bytes of v may be copied, however wide the access is.
    std::memcpy(value, &v, std::min<uint32_t>(size, 4));
    return 0;
  };
  d.pciWrite = [&state](int64_t, const void* value, uint32_t size) {
    uint32_t v = 0;
    std::memcpy(&v, value, std::min<uint32_t>(size, 4));
    state.lastWrite = v;
    return 0;
  };
  d.reset = [&state] { ++state.resets; };
  return d;
}

void guestConsole(MachineVcpu& vcpu, const std::string& text) {
  // 0x3F8 is the data port of the first PC serial port; it takes one character per write.
  for (char c : text) machineGuestPortWrite(vcpu, 0x3F8, static_cast<uint8_t>(c), 1);
}

void guestProgram(MachineVcpu* vcpu, void* context) {
  GuestRun& run = *static_cast<GuestRun*>(context);
  // The doubled newline makes an empty console line, which the test later expects not to find in
  // the log.
  guestConsole(*vcpu, "booting\n\nguest says hello\n");
  std::optional<GuestPciDevice> dev = guestFindPciDevice(*vcpu, 0x1AF4, 0x10F0);
  std::optional<GuestPciDevice> second = guestFindPciDevice(*vcpu, 0x1AF4, 0x1050);
  run.foundSecond = second.has_value();
  if (second) {
    // Bit 16 of this word is the enable bit in the control half of the MSI capability. Reading the
    // word back shows that the write changed only that bit and left the id and the other control
    // bits alone.
    guestConfigWrite32(*vcpu, *second, 0x40, 0x00010000);
    run.capability = guestConfigRead32(*vcpu, *second, 0x40);
  }
  if (dev) {
    run.found = true;
    // The low half is the command register, which may vary with what the guest enabled; only the
    // status half is kept for the comparison.
    run.statusWord = guestConfigRead32(*vcpu, *dev, 0x04) & 0xFFFF0000u;
    run.classWord = guestConfigRead32(*vcpu, *dev, 0x08);
    // Nothing is implemented at 0xFC, so the write must be dropped and the read give 0 instead of
    // the value just written.
    guestConfigWrite32(*vcpu, *dev, 0xFC, 0x12345678);
    run.beyondEnd = guestConfigRead32(*vcpu, *dev, 0xFC);
    guestRegWrite32(*vcpu, *dev, 0x20, 41);
    run.registerRead = guestRegRead32(*vcpu, *dev, 0x20);
    // The host raises the interrupt before the message is programmed: it must arrive once it is.
    while (!run.interruptRaised.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guestEnableInterrupt(*vcpu, *dev);
    run.interrupt = guestWaitInterrupt(*vcpu, *dev, 10000);
    guestRegRead32(*vcpu, *dev, 0x10);  // refused by the device: logged, the guest goes on
  }
  guestConsole(*vcpu, "powering off\n");
  machineGuestPowerOff(*vcpu);
}

void setGuest(LkvHcsGuestProgram program, void* context) {
  Xlib core("ComputeCore.dll");
  auto fn = reinterpret_cast<void (*)(LkvHcsGuestProgram, void*)>(core.resolve("LkvHcsSetGuestProgram"));
  // A fatal assertion leaves only this helper, so the caller goes on without a guest program after
  // such a failure.
  ASSERT_NE(fn, nullptr);
  fn(program, context);
}

bool waitFor(const std::function<bool()>& cond) {
  // Polls up to 500 times with 10 ms between, about 5 seconds. The condition is evaluated once
  // more at the end, so a change during the last sleep still counts.
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

class HypervMachineTest : public HypervTest {
 protected:
  // The back end has to be registered before init, and init run before select can return it.
  std::unique_ptr<VmmgrMachine> open() {
    vmmgrHypervRegister();
    VmmgrHypervisor::init();
    std::unique_ptr<VmmgrHypervisor> hv = VmmgrHypervisor::select();
    EXPECT_EQ(hv->name(), "hyperv");
    return hv->openMachine("Pie64");
  }
};

TEST_F(HypervMachineTest, GuestRunsDrivesDevicesAndPowersOff) {
  const std::string descPath = dataDir + "/Engine/Pie64/HypervVm.json";
  // The file's inode is remembered here, so that a replaced description can be told from one
  // overwritten in place.
  struct stat before {};
  ::stat(descPath.c_str(), &before);
  GuestRun run;
  TestDevice dev1, dev2, serial;
  std::unique_ptr<VmmgrMachine> m = open();
  // The position in this list is the index raiseInterrupt takes, so lkvvmsg is device 0.
  m->devices.push_back(makePciDevice("lkvvmsg", 0x10F01AF4, dev1));
  VmmgrDevice port;  // a port device between the PCI ones takes no FlexibleIov entry
  port.kind = VMMGR_DEVICE_KIND_PORTS;
  port.name = "lkvserial";
  m->devices.push_back(port);
  m->devices.push_back(makePciDevice("lkvaudio", 0x10501AF4, dev2));
  setGuest(guestProgram, &run);
  m->start();

  // The device host paired the devices with the FlexibleIov entries in order.
  boost::json::value sys = boost::json::parse(lkvtest::readFile(lkvtest::sysRoot() + "/hcs/systems/Pie64_zyn.json"));
  const auto& paired = sys.at("Devices").as_array();
  ASSERT_EQ(paired.size(), 2u);
  EXPECT_EQ(paired[0].at("EmulatorId").as_string(), kDevice1);
  EXPECT_EQ(paired[0].at("DeviceId").as_int64(), 0x10F0);
  EXPECT_EQ(paired[1].at("EmulatorId").as_string(), kDevice2);
  EXPECT_EQ(paired[1].at("DeviceId").as_int64(), 0x1050);

  EXPECT_EQ(m->raiseInterrupt(0, 0), 0);  // nothing to lower
  EXPECT_EQ(m->raiseInterrupt(0, 1), 0);
  run.interruptRaised = true;
  // Waiting on another thread lets the test put a limit of 30 seconds on a wait that has none
  // itself.
  auto finished = std::async(std::launch::async, [&] { return m->waitForFinish(); });
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(finished.get(), 0);

  EXPECT_TRUE(run.found);
  EXPECT_TRUE(run.foundSecond);
  // From the low end: capability id 5 is MSI, the next pointer is 0, and the control half 0x0081
  // has the enable bit and the 64-bit address bit.
  EXPECT_EQ(run.capability, 0x00810005u);
  EXPECT_EQ(run.beyondEnd, 0u);
  // Status 0x0010 is the bit that announces a capability list; without it a guest would not look
  // for MSI.
  EXPECT_EQ(run.statusWord, 0x00100000u);
  // Class 0x08 with subclass 0x80 is "other system peripheral"; the revision in the low byte is 0.
  EXPECT_EQ(run.classWord, 0x08800000u);
  EXPECT_EQ(run.registerRead, 42u);
  EXPECT_EQ(run.interrupt, 0);
  EXPECT_TRUE(logHas("E: pciReadFn failed for device lkvvmsg"));

  // The endpoint published the adb port and the first DNS server; the description was rewritten
  // through a new file, with the memory made even.
  EXPECT_GT(confGetInstanceI32("status.adb_port"), 0);
  EXPECT_EQ(confGetString("lkv.dns_server2"), "10.1.1.1");
  EXPECT_EQ(confGetInstanceString("status.ip_gateway_addr"), "172.31.8.1");
  EXPECT_EQ(confGetInstanceString("status.ip_guest_addr"), "172.31.8.2");
  boost::json::value desc = boost::json::parse(lkvtest::readFile(descPath));
  EXPECT_EQ(desc.at("HcsSystem").at("VirtualMachine").at("ComputeTopology").at("Memory").at("SizeInMB").as_int64(), 3074);
  struct stat after {};
  ::stat(descPath.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);

  // Console text reaches the log on its own time, possibly after the wait has ended. Polling for
  // the last line first means that the earlier lines can then be checked at once.
  EXPECT_TRUE(waitFor([] { return logHas("I: [GUEST]: powering off"); }));
  EXPECT_TRUE(logHas("I: [GUEST]: booting"));
  EXPECT_TRUE(logHas("I: [GUEST]: guest says hello"));
  EXPECT_FALSE(logHas("[GUEST]: \n"));
  // Destroying the machine without a call to stop must also reset the devices and remove the
  // compute system.
  m.reset();
  EXPECT_GE(dev1.resets.load(), 1);  // teardown reset the devices
  EXPECT_FALSE(std::filesystem::exists(lkvtest::sysRoot() + "/hcs/systems/Pie64_zyn.json"));
}

TEST_F(HypervMachineTest, StopTerminatesARunningGuestAndEndsTheWait) {
  std::unique_ptr<VmmgrMachine> m = open();
  m->start();  // no guest program: the machine idles until stopped
  auto finished = std::async(std::launch::async, [&] { return m->waitForFinish(); });
  // The timeout shows that the wait really blocks while the guest idles, so its later end is due
  // to stop.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  m->stop();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(finished.get(), 0);
}

TEST_F(HypervMachineTest, EarlyExitAndDisconnectEndTheWait) {
  for (const char* fault : {R"({"exitAfterMs": 0})", R"({"disconnectAfterMs": 50})"}) {
    SCOPED_TRACE(fault);
    writeFaults(fault);
    std::unique_ptr<VmmgrMachine> m = open();
    m->start();
    // 100 ms is longer than both faults need, so the end is already past when the wait begins. The
    // wait must still report it instead of blocking for an event that will not come again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the system ends before anyone waits
    auto finished = std::async(std::launch::async, [&] { return m->waitForFinish(); });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(finished.get(), 0);
    m->stop();
  }
}

TEST_F(HypervMachineTest, LeftoversOfAnEarlierRunAreReplaced) {
  // A compute system and an endpoint left by a crashed player; the network already exists.
  lkvtest::writeFile(lkvtest::sysRoot() + "/hcs/systems/Pie64_zyn.json", R"({"Id":"Pie64_zyn","State":"Running"})");
  lkvtest::writeFile(lkvtest::sysRoot() + "/hcs/endpoints/" + std::string(kEndpointId) + ".json",
                     R"({"ID":"old","IPAddress":"1.2.3.4"})");
  const std::string net = R"({"ID":")" + std::string(kNetworkId) + R"(","Name":"Existing"})";
  lkvtest::writeFile(lkvtest::sysRoot() + "/hcs/networks/" + std::string(kNetworkId) + ".json", net);
  std::unique_ptr<VmmgrMachine> m = open();
  m->start();
  EXPECT_TRUE(logHas("A virtual machine or container with the specified identifier already exists. Terminating!!!"));
  boost::json::value ep = boost::json::parse(
      lkvtest::readFile(lkvtest::sysRoot() + "/hcs/endpoints/" + std::string(kEndpointId) + ".json"));
  // The leftover had the ID "old"; finding the real id shows that the endpoint was deleted and
  // made again.
  EXPECT_EQ(ep.at("ID").as_string(), kEndpointId);
  boost::json::value kept = boost::json::parse(lkvtest::readFile(lkvtest::sysRoot() + "/hcs/networks/" + std::string(kNetworkId) + ".json"));
  EXPECT_EQ(kept.at("Name").as_string(), "Existing");  // opened, not changed
  m->stop();
}

struct FaultCase {
  const char* faults;
  // Compared with what(), which gives the class name of the exception.
  const char* expected;  // the exception's class name
  const char* logLine;
};

class HypervFaultTest : public HypervMachineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HypervFaultTest, InjectedFailureSurfacesAsItsOwnException) {
  writeFaults(GetParam().faults);
  std::unique_ptr<VmmgrMachine> m = open();
  m->devices.push_back(VmmgrDevice{});
  TestDevice state;
  m->devices[0] = makePciDevice("lkvvmsg", 0x10F01AF4, state);
  // Remains if start does not throw, so the failed comparison says so plainly.
  std::string caught = "nothing";
  try {
    m->start();
  } catch (const VmmgrException& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, GetParam().expected);
  EXPECT_TRUE(logHas(GetParam().logLine)) << GetParam().logLine;
  // A stop after a failed start must not throw, whichever step the start had reached.
  m->stop();
}

// The cases follow the order of a start: network, endpoint, compute system, device host, devices,
// run. Some messages print the result as signed decimal and others as hex: 0x80070005 appears as
// -2147024891, but a device host failure as 80004005. Only a failure to open the network has an
// exception of its own; the rest share VmmgrMachineStartFailed and differ in their log line.
INSTANTIATE_TEST_SUITE_P(
    Faults, HypervFaultTest,
    ::testing::Values(
        FaultCase{R"({"fail":{"HcnOpenNetwork":"0x80070005"}})", "VmmgrMachineStartOpenNetworkFailed",
                  "E: configureHcnNetwork: Failed to open network: result -2147024891 errStr {"},
        FaultCase{R"({"fail":{"HcnCreateNetwork":"0x80004005"}})", "VmmgrMachineStartFailed",
                  "Failed to create network: result -2147467259"},
        FaultCase{R"({"fail":{"HcnDeleteEndpoint":"0x80004005"}})", "VmmgrMachineStartFailed",
                  "Failed to delete an existing endpoint"},
        FaultCase{R"({"fail":{"HcnCreateEndpoint":"0x80004005"}})", "VmmgrMachineStartFailed",
                  "Failed to create an endpoint"},
        FaultCase{R"({"noNatPolicy":true})", "VmmgrMachineStartFailed",
                  "E: configureHcnEndpoint: Failed to find external adb port"},
        FaultCase{R"({"fail":{"HcsCreateOperation":1}})", "VmmgrMachineStartFailed", "HcsCreateOperation failed"},
        FaultCase{R"({"fail":{"HcsCreateComputeSystem":"0xC0370109"}})", "VmmgrMachineStartFailed",
                  "Failed to create compute system: result -1070137079"},
        FaultCase{R"({"fail":{"HdvInitializeDeviceHost":"0x80004005"}})", "VmmgrMachineStartFailed",
                  "HdvInitializeDeviceHost failed, result 80004005"},
        FaultCase{R"({"fail":{"HdvCreateDeviceInstance":"0x80070057"}})", "VmmgrMachineStartFailed",
                  "Failed to create device instance for device lkvvmsg, result 80070057"},
        FaultCase{R"({"fail":{"HcsStartComputeSystem":"0x80004005"}})", "VmmgrMachineStartFailed",
                  "HcsStartComputeSystem failed: result -2147467259"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(HypervMachineTest, MissingNetworkIsCreatedFromTheDescription) {
  std::unique_ptr<VmmgrMachine> m = open();
  m->start();
  boost::json::value net = boost::json::parse(lkvtest::readFile(lkvtest::sysRoot() + "/hcs/networks/" + std::string(kNetworkId) + ".json"));
  EXPECT_EQ(net.at("Name").as_string(), "LkvNat");
  EXPECT_TRUE(logHas("I: HcnNetwork Properties returned {"));
  EXPECT_TRUE(logHas("I: HcsProperties -> {"));
  m->stop();
}

// Two instances starting at once both find no network; the one that creates it second finds it made
// meanwhile and uses it.
TEST_F(HypervMachineTest, ANetworkMadeMeanwhileByAnotherInstanceIsOpened) {
  std::unique_ptr<VmmgrMachine> m = open();
  m->start();
  m->stop();
  m.reset();
  // The first run left the network in place. One open now fails as if there were none, so the
  // start goes on to create it, collides with the existing one and has to open it again.
  writeFaults(R"({"failOnce":{"HcnOpenNetwork":"0x803B0001"}})");
  m = open();
  EXPECT_NO_THROW(m->start());
  EXPECT_TRUE(logHas("I: configureHcnNetwork: the network was made meanwhile by another instance, opened"));
  m->stop();
}

TEST_F(HypervMachineTest, OpenFailuresAreTheirOwnExceptions) {
  vmmgrHypervRegister();
  VmmgrHypervisor::init();
  VmmgrHypervisorHyperv hv;
  // An absent description, a name outside the grammar and unreadable JSON all end in the same
  // exception.
  EXPECT_THROW(hv.openMachine("Missing"), VmmgrMachineOpenFailed);
  EXPECT_THROW(hv.openMachine("../Pie64"), VmmgrMachineOpenFailed);
  lkvtest::writeFile(dataDir + "/Engine/Broken/HypervVm.json", "{ not json");
  EXPECT_THROW(hv.openMachine("Broken"), VmmgrMachineOpenFailed);
  EXPECT_TRUE(logHas("I: openMachine: Exception occured: "));
}

// The install folder is empty, so the simulated service libraries cannot be found there.
class HypervNoLibrariesTest : public HypervTest {
  std::string installDir() override { return lkvtest::makeTempDir("empty-install"); }
};

TEST_F(HypervNoLibrariesTest, MissingLibrariesMakeOpenFailWithInitFailed) {
  vmmgrHypervRegister();
  VmmgrHypervisor::init();  // still succeeds
  // Missing libraries do not fail init; they show in the availability query and as an exception
  // when a machine is opened.
  EXPECT_FALSE(vmmgrHypervIsAvailable());
  EXPECT_THROW(VmmgrHypervisor::select()->openMachine("Pie64"), VmmgrHypervisorInitFailed);
}

}  // namespace
