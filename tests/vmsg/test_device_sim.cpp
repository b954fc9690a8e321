// The messaging device on the simulated machine: a guest program on a vCPU thread drives it through
// its PCI registers as the guest's driver does, with the shared area either mapped from guest RAM
// (register 8) or given by the back end as a shared BAR.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "guest/guest.h"
#include "sim_vmmgr.h"
#include "vmsg/vmsg.h"

namespace {

int echoRequest(int, uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength) {
  std::memcpy(reply, request, length);
  *replyLength = length;
  return VMSG_STATUS_DONE;
}
int leavePending(int, uint8_t*, uint32_t, uint8_t*, uint32_t*) { return VMSG_STATUS_PENDING; }

// The back end over the simulated machine: trapped region 0 as BAR 0, the shared region as a shared
// BAR (engine-like, no guest-memory apertures) or left to guest-memory apertures (device-host-like),
// and the device's level line as its interrupt.
class SimMachine : public lkvtest::SimVmmgrMachine {
 public:
  explicit SimMachine(bool sharedBar)
      : SimVmmgrMachine({.machine = {.name = "vmsg-test"}, .sharedBars = sharedBar, .apertures = !sharedBar}) {}
};

uint32_t readWord(MachineVcpu& vcpu, uint64_t address) {
  uint32_t v = 0;
  guestReadMemory(vcpu, address, &v, 4);
  return v;
}
void writeWord(MachineVcpu& vcpu, uint64_t address, uint32_t v) { guestWriteMemory(vcpu, address, &v, 4); }

// The guest's side of one session. Each step's result goes into `log` for the test to compare.
void guestSession(MachineVcpu& vcpu, std::promise<void>& posted, std::shared_future<void> sent,
                  std::vector<std::string>& log) {
  std::optional<GuestPciDevice> dev = guestFindPciDevice(vcpu, 0xB574, 0x1000);
  if (!dev) {
    log.push_back("no device");
    return;
  }
  guestEnableInterrupt(vcpu, *dev);
  const uint64_t size = guestRegRead64(vcpu, *dev, VMSG_REG_SHMEM_SIZE);
  log.push_back("size " + std::to_string(size));
  uint64_t area = dev->bar[1];
  if (!area) {
    area = guestAllocMemory(vcpu, size);
    guestRegWrite64(vcpu, *dev, VMSG_REG_SHMEM_ADDR, area);
  }
  guestRegWrite32(vcpu, *dev, VMSG_REG_CHANNEL_COUNT, 0);
  log.push_back("channels " + std::to_string(readWord(vcpu, area)));

  // A guest-to-host call answered at once.
  guestRegWrite32(vcpu, *dev, VMSG_REG_CONNECT, vmsgTag("hcal"));
  const uint32_t hcal = readWord(vcpu, area + 4);
  const uint32_t request = readWord(vcpu, area + 8), reply = readWord(vcpu, area + 12);
  const uint32_t status = readWord(vcpu, area + 24);
  uint8_t call[16];
  RpcValue arg;
  arg.i = 42;
  const uint32_t length = vmsgEncodeGuestCall(call, sizeof call, 7, "i", &arg);
  guestWriteMemory(vcpu, area + request, call, length);
  writeWord(vcpu, area + status + 4, length);
  guestRegWrite32(vcpu, *dev, VMSG_REG_REQUEST, hcal);
  uint8_t echoed[16] = {};
  guestReadMemory(vcpu, area + reply, echoed, length);
  log.push_back("hcal cid " + std::to_string(hcal) + " status " + std::to_string(readWord(vcpu, area + status)) +
                " reply " + std::to_string(readWord(vcpu, area + status + 8)) +
                (std::memcmp(echoed, call, length) == 0 ? " echoed" : " garbled"));

  // A pending request that the host completes with a message of its own.
  guestRegWrite32(vcpu, *dev, VMSG_REG_CONNECT, vmsgTag("gcal"));
  const uint32_t gcal = readWord(vcpu, area + 4);
  const uint32_t gReply = readWord(vcpu, area + 12), gStatus = readWord(vcpu, area + 24);
  guestRegWrite32(vcpu, *dev, VMSG_REG_REQUEST, gcal);
  log.push_back("gcal status " + std::to_string(readWord(vcpu, area + gStatus)));
  posted.set_value();
  const int waited = guestWaitInterrupt(vcpu, *dev, 10000);
  const uint32_t irqCid = readWord(vcpu, area + 28);
  guestRegWrite32(vcpu, *dev, VMSG_REG_IRQ_ACK, 0);
  uint8_t message[32] = {};
  guestReadMemory(vcpu, area + gReply, message, sizeof message);
  GuestCallHeader h;
  RpcValue locale;
  const bool decoded = vmsgDecodeGuestCall(message, sizeof message, "s", &h, &locale);
  guestRegWrite32(vcpu, *dev, VMSG_REG_RELEASE, gcal);
  log.push_back("interrupt " + std::to_string(waited) + " cid " + std::to_string(irqCid) + " status " +
                std::to_string(readWord(vcpu, area + gStatus)) + " after ack " +
                std::to_string(readWord(vcpu, area + 28)) + " call " + std::to_string(h.opcode) + " " +
                (decoded ? locale.s : "?"));
  sent.wait();
}

class VmsgOnMachine : public ::testing::TestWithParam<bool> {};

TEST_P(VmsgOnMachine, GuestDriverSession) {
  // The device is process-wide; ctest runs each test in a process of its own.
  if (vmsgGetChannelCount() != 0) GTEST_SKIP() << "needs a fresh process";
  vmsgRegisterService(vmsgTag("inp"), 1, 0, 4096, nullptr, nullptr);
  vmsgRegisterService(vmsgTag("hcal"), 2, 16384, 16384, nullptr, echoRequest);
  vmsgRegisterService(vmsgTag("gcal"), 1, 4096, 4096, nullptr, leavePending);
  SimMachine sim(GetParam());
  vmsgSetMachine(&sim);
  vmsgInitRegisteredServices();
  sim.start();

  std::promise<void> posted;
  std::promise<void> sent;
  std::shared_future<void> sentFuture = sent.get_future().share();
  std::vector<std::string> log;
  std::promise<void> done;
  machineRunGuest(sim.machine(), -1, [&](MachineVcpu& vcpu) {
    guestSession(vcpu, posted, sentFuture, log);
    done.set_value();
  });
  auto postedFuture = posted.get_future();
  ASSERT_EQ(postedFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The host side: a host-to-guest call into the pending request's reply buffer.
  uint8_t* buffer = vmsgGetSendBuffer(3, 64);
  ASSERT_NE(buffer, nullptr);
  RpcValue locale;
  locale.s = "en-US";
  ASSERT_EQ(vmsgEncodeGuestCall(buffer, 4096, 1002, "s", &locale), 18u);
  vmsgCompleteRequest(3, VMSG_STATUS_DONE);
  sent.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The guest released the buffer: the next sender gets it without waiting.
  EXPECT_NE(vmsgGetSendBuffer(3, 64), nullptr);
  sim.stop();
  vmsgSetMachine(nullptr);

  EXPECT_EQ(log, (std::vector<std::string>{"size 86016", "channels 4", "hcal cid 1 status 0 reply 12 echoed",
                                           "gcal status 1",
                                           "interrupt 0 cid 3 status 0 after ack 4294967295 call 1002 en-US"}));
}

INSTANTIATE_TEST_SUITE_P(MappingModes, VmsgOnMachine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SharedBar") : std::string("GuestMemoryAperture");
                         });

}  // namespace
