// End to end on the engine path: the vendor override selects the engine, the player's messaging
// device and serial console reach the simulated engine's machine through the device-service library,
// a guest program talks over the messaging device, writes console lines from two processors and
// powers the machine off.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "guest/guest_msg.h"
#include "ser/ser.h"
#include "vbox_fixture.h"
#include "vmsg/vmsg.h"

namespace vboxtest {
namespace {

constexpr int kLinesPerVcpu = 40;

struct GuestResult {
  std::atomic<int> open{-1};
  std::atomic<int> connect{-1};
  std::atomic<uint32_t> status{99};
  char reply[16] = {};
  std::atomic<bool> otherDone{false};
};
GuestResult g_guest;

int echoRequest(int, uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength) {
  const uint32_t n = std::min<uint32_t>(length, 15);
  for (uint32_t k = 0; k < n; ++k) reply[k] = static_cast<uint8_t>(std::toupper(request[k]));
  *replyLength = n;
  return VMSG_STATUS_DONE;
}

void writeConsole(MachineVcpu& vcpu, const std::string& text) {
  for (char c : text) machineGuestPortWrite(vcpu, kSerPortBase, static_cast<uint8_t>(c), 1);
}

void guestMain(MachineVcpu* vcpu, void*) {
  machineRunGuest(machineVcpuMachine(*vcpu), 1, [](MachineVcpu& other) {
    for (int k = 0; k < kLinesPerVcpu; ++k) writeConsole(other, "vcpu1 says line " + std::to_string(k) + "\r\n");
    g_guest.otherDone = true;
  });
  GuestMsgDevice device;
  g_guest.open = guestMsgOpen(*vcpu, &device);
  GuestMsgChannel channel;
  g_guest.connect = guestMsgConnect(*vcpu, device, vmsgTag("echo"), &channel);
  uint32_t status = 99;
  guestMsgRequest(*vcpu, device, channel, "hello", 5, &status);
  g_guest.status = status;
  guestMsgReadReply(*vcpu, device, channel, 0, g_guest.reply, 5);
  for (int k = 0; k < kLinesPerVcpu; ++k) writeConsole(*vcpu, "vcpu0 says line " + std::to_string(k) + "\r\n");
  while (!g_guest.otherDone) std::this_thread::yield();
  machineGuestPowerOff(*vcpu);
}

TEST_F(VboxTest, GuestBootsOverTheMessagingDeviceThroughTheDeviceLibraryAndPowersOff) {
  ASSERT_EQ(confSetCurrentInstance("Nougat32"), 0);
  vmmgrVboxRegister();
  ASSERT_EQ(vmmgrChooseBackend(), VmmgrBackend::Vbox);
  VmmgrHypervisor::init();
  std::unique_ptr<VmmgrHypervisor> hv = VmmgrHypervisor::select();
  ASSERT_EQ(hv->name(), "vbox");
  std::unique_ptr<VmmgrMachine> machine = hv->openMachine("Nougat32");

  vmsgRegisterService(vmsgTag("echo"), 1, 64, 64, nullptr, echoRequest);
  vmsgSetMachine(machine.get());
  vmsgInitRegisteredServices();
  serLibInit(machine.get());
  ASSERT_EQ(machine->devices.size(), 2u);
  hooks().setGuestProgram(guestMain, nullptr);

  machine->start();
  EXPECT_EQ(machine->waitForFinish(), 0);

  EXPECT_EQ(g_guest.open, 0);
  EXPECT_EQ(g_guest.connect, 0);
  EXPECT_EQ(g_guest.status, 0u);
  EXPECT_STREQ(g_guest.reply, "HELLO");
  EXPECT_NE(machine->devices[0].engineHandle, 0u);
  EXPECT_EQ(*vmsgGetSharedAreaHostSlot(), 0u);  // the device reset dropped the mapping at power-off

  // Every console line arrives whole, in order per processor, though both wrote at once.
  std::vector<std::string> lines = logLines("SER I: GUEST: ");
  std::set<std::string> seen;
  int next[2] = {0, 0};
  for (const std::string& l : lines) {
    const std::string text = l.substr(std::strlen("SER I: GUEST: "));
    const int cpu = text.rfind("vcpu1", 0) == 0 ? 1 : 0;
    EXPECT_EQ(text, "vcpu" + std::to_string(cpu) + " says line " + std::to_string(next[cpu]) + "\n");
    ++next[cpu];
  }
  EXPECT_EQ(next[0], kLinesPerVcpu);
  EXPECT_EQ(next[1], kLinesPerVcpu);
  EXPECT_TRUE(logHas("I: OnStateChanged: PoweredOff"));
}

}  // namespace
}  // namespace vboxtest
