// A device described by VmmgrDevice, appended to a VmmgrMachine that runs on the simulated machine
// core: the descriptor's regions, callbacks and machine operations work as the back ends deliver them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "guest/guest.h"
#include "sim_vmmgr.h"

namespace {

constexpr uint64_t kRam = 16ull << 20;

// The least machine a simulated back end builds over the core: descriptors become PCI devices or port
// ranges, shared regions shared BARs, the interrupt is the device's level line, apertures map guest RAM.
class SimMachine : public lkvtest::SimVmmgrMachine {
 public:
  SimMachine() : SimVmmgrMachine({.machine = {.ramBytes = kRam}, .sharedBars = true}) {}
};

// A device module in the player's shape: a state object, its descriptor appended to the machine.
struct EchoDevice {
  std::mutex mutex;
  uint32_t value = 0;
  uint64_t sharedHost = 0;
  int mappedRegion = -1;
  int resets = 0;
  uint64_t index = 0;

  void append(VmmgrMachine& machine) {
    VmmgrDevice d;
    d.kind = VMMGR_DEVICE_KIND_PCI;
    d.name = "lkvecho";
    d.description = "Echo Test Device";
    d.pciConfig[0] = 0xE000B574;
    d.regions.push_back({0, VMMGR_REGION_KIND_TRAPPED, 64, nullptr, {}});
    d.regions.push_back({1, VMMGR_REGION_KIND_SHARED, 4096, &sharedHost, [this](int region, uint64_t*) {
                           mappedRegion = region;
                         }});
    d.pciRead = [this](int64_t offset, void* out, uint32_t size) -> int {
      if (offset != 0 || size != 4) return XERR_INVAL;
      std::lock_guard<std::mutex> lock(mutex);
      std::memcpy(out, &value, 4);
      return 0;
    };
    d.pciWrite = [this](int64_t offset, const void* in, uint32_t size) -> int {
      if (offset != 0 || size != 4) return XERR_INVAL;
      std::lock_guard<std::mutex> lock(mutex);
      std::memcpy(&value, in, 4);
      value = ~value;
      return 0;
    };
    d.reset = [this] { ++resets; };
    machine.devices.push_back(d);
    index = machine.devices.size() - 1;
  }
};

TEST(VmmgrDevice, DescriptorAppendedToSimulatedMachineDrivesTheDevice) {
  SimMachine machine;
  EchoDevice echo;
  VmmgrDevice serial;
  serial.kind = VMMGR_DEVICE_KIND_PORTS;
  serial.name = "lkvserial";
  serial.portBase = 0x3F8;
  serial.portCount = 8;
  serial.portRead = [](uint16_t, uint32_t* v, uint32_t) { *v = 0x20; return 0; };
  serial.portWrite = [](uint16_t, uint32_t, uint32_t) { return 0; };
  machine.devices.push_back(serial);
  echo.append(machine);
  machine.start();
  ASSERT_NE(echo.sharedHost, 0u);
  EXPECT_EQ(echo.mappedRegion, 1);
  std::memcpy(reinterpret_cast<void*>(echo.sharedHost), "shared", 7);

  struct Seen {
    uint32_t echoed;
    int wait;
    char shared[7];
  };
  auto promise = std::make_shared<std::promise<Seen>>();
  auto future = promise->get_future();
  machineRunGuest(machine.machine(), 1, [promise](MachineVcpu& vcpu) {
    Seen seen{};
    auto dev = guestFindPciDevice(vcpu, 0xB574, 0xE000);
    if (!dev) throw std::runtime_error("echo device missing");
    guestRegWrite32(vcpu, *dev, 0, 0x0F0F0F0F);
    seen.echoed = guestRegRead32(vcpu, *dev, 0);
    guestEnableInterrupt(vcpu, *dev);
    seen.wait = guestWaitInterrupt(vcpu, *dev, 10000);
    guestReadMemory(vcpu, dev->bar[1], seen.shared, 7);
    promise->set_value(seen);
  });
  std::thread([&] { machine.raiseInterrupt(echo.index, 1); }).join();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Seen seen = future.get();
  EXPECT_EQ(seen.echoed, 0xF0F0F0F0u);
  EXPECT_EQ(seen.wait, 0);
  EXPECT_STREQ(seen.shared, "shared");

  EXPECT_EQ(machine.createGuestMemoryAperture(echo.index, kRam - 4096, 8192), nullptr);
  void* inside = machine.createGuestMemoryAperture(echo.index, 0x10000, 4096);
  EXPECT_NE(inside, nullptr);
  machine.destroyGuestMemoryAperture(echo.index, inside);

  machinePowerOff(machine.machine());
  EXPECT_EQ(machine.waitForFinish(), 0);
  machine.stop();
  EXPECT_EQ(echo.resets, 1);
}

}  // namespace
