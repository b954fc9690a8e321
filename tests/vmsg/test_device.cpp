// The messaging device's register logic over a fake machine: layout, connects, requests,
// completions, host sends, the one outstanding interrupt, refusals of guest mistakes, reset, and
// both ways of mapping the shared area.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vmmgr/vmmgr.h"
#include "vmsg/vmsg.h"

namespace {

// The VMSG lines logged while it lives.
struct LogCapture : lkvtest::LogCapture {
  LogCapture() : lkvtest::LogCapture(XLOG_TAG_VMSG) {}
};

// The guest names a service by this number when it writes the connect register.
constexpr uint32_t kInp = vmsgTag("inp");
constexpr uint32_t kHcal = vmsgTag("hcal");
constexpr uint32_t kGcal = vmsgTag("gcal");
constexpr uint64_t kGuestAddress = 0x100000;
constexpr uint64_t kOtherAddress = 0x200000;
// End of the last channel's reply buffer: 81920 + 4096.
constexpr uint64_t kAreaSize = 86016;

// What the fake machine saw.
struct FakeMachine {
  std::mutex mutex;
  std::vector<int> levels;  // raiseInterrupt levels in order
  std::vector<void*> destroyed;
  int creates = 0;
  // Both areas start zeroed, so a new FakeMachine gives each test a blank shared area.
  alignas(4096) uint8_t guest[kAreaSize] = {};
  alignas(4096) uint8_t elsewhere[kAreaSize] = {};  // what the guest maps at kOtherAddress
  bool apertures = true;  // false: the engine path, which maps region 1 itself
};
// The machine callbacks and the helpers below capture nothing and reach the current test's machine
// through this pointer. It is null between tests.
FakeMachine* fake = nullptr;

std::vector<int> connects;
std::atomic<int> requests{0};
// What hcalRequest() returns; a test changes it to see another status reach the guest.
int hcalStatus = VMSG_STATUS_DONE;

int hcalRequest(int, uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength) {
  ++requests;
  // Echo the request so the test can see the callback got the right buffers and length.
  std::memcpy(reply, request, length);
  *replyLength = length;
  return hcalStatus;
}
// Leaves the request open without touching the reply, so a test has to finish it through
// vmsgCompleteRequest().
int gcalRequest(int, uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  ++requests;
  return VMSG_STATUS_PENDING;
}
void onConnect(int cid) { connects.push_back(cid); }

// Reads the area at kGuestAddress, even when the guest has mapped the other one. memcpy makes the
// access independent of alignment and aliasing rules.
uint32_t word(uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, fake->guest + offset, 4);
  return v;
}
void setWord(uint32_t offset, uint32_t v) { std::memcpy(fake->guest + offset, &v, 4); }

// The width is part of what is tested: the connect register takes 4 bytes and refuses 8, while the
// interrupt acknowledgement takes either.
int write32(int64_t offset, uint32_t v) { return vmsgPciWrite(offset, &v, 4); }
int write64(int64_t offset, uint64_t v) { return vmsgPciWrite(offset, &v, 8); }

std::atomic<int> resets{0};  // calls of the "gcal" reset callback

// The player's three services, registered once per process in its order.
void registerPlayerServices() {
  // The initialiser of a local static runs once, however many tests call this. The order of
  // registration fixes the cids: "inp" gets 0, "hcal" 1 and 2, "gcal" 3. It also fixes the offsets
  // the tests spell out, so a new service belongs at the end, and even then the area size and
  // channel count change.
  static bool once = [] {
    vmsgRegisterService(kInp, 1, 0, 4096, onConnect, nullptr);
    vmsgRegisterService(kHcal, 2, 16384, 16384, onConnect, hcalRequest);
    vmsgRegisterService(kGcal, 1, 4096, 4096, onConnect, gcalRequest, [] { ++resets; });
    vmsgInitRegisteredServices();
    return true;
  }();
  (void)once;
}

class VmsgDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    registerPlayerServices();
    machine_ = std::make_unique<FakeMachine>();
    fake = machine_.get();
    // Set before the reset below, so that anything the reset does to a machine lands in this
    // test's fake.
    vmsgSetMachineOps(VmsgMachineOps{
        [](uint64_t, int level) {
          std::lock_guard<std::mutex> lock(fake->mutex);
          fake->levels.push_back(level);
        },
        [](uint64_t, uint64_t address, uint64_t size) -> void* {
          // Refused mappings count too. A mapping succeeds just for the full area size at one of
          // the two known addresses, and each address has its own memory so that a remap can be
          // told from the first map.
          ++fake->creates;
          if (!fake->apertures || size != kAreaSize) return nullptr;
          return address == kGuestAddress ? fake->guest : address == kOtherAddress ? fake->elsewhere : nullptr;
        },
        [](uint64_t, void* host) { fake->destroyed.push_back(host); },
    });
    vmsgPciReset();  // a fresh device when the tests share one process
    // Cleared after the reset, so that whatever it released is not counted against the test.
    fake->destroyed.clear();
    fake->creates = 0;
    *vmsgGetSharedAreaHostSlot() = 0;
    connects.clear();
    requests = 0;
    hcalStatus = VMSG_STATUS_DONE;
  }
  void TearDown() override {
    // The reset comes first because releasing the mapping calls back into the fake machine. The
    // operations are then emptied before the pointer they use becomes null.
    vmsgPciReset();
    vmsgSetMachineOps(VmsgMachineOps{});
    fake = nullptr;
  }
  // A failed ASSERT here ends map() and not the calling test, which goes on with the failure
  // recorded.
  void map() { ASSERT_EQ(write64(VMSG_REG_SHMEM_ADDR, kGuestAddress), 0); }
  // Returns a copy made under the lock, as a sender on another thread may be raising an interrupt
  // at the same time.
  std::vector<int> levels() {
    std::lock_guard<std::mutex> lock(fake->mutex);
    return fake->levels;
  }
  std::unique_ptr<FakeMachine> machine_;
};

TEST_F(VmsgDevice, LayoutOfThePlayersServices) {
  EXPECT_EQ(vmsgGetSharedAreaSize(), kAreaSize);
  ASSERT_EQ(vmsgGetChannelCount(), 4);
  struct Row { uint32_t request, reply, status, requestBytes; };
  // The status blocks start at 4096 and take 12 bytes each, so cid 3 has 4096 + 3 * 12 = 4132.
  // Buffers follow from 8192 in cid order, request before reply: cid 1 has its request at 12288
  // and its reply at 12288 + 16384 = 28672, and cid 2 begins at 28672 + 16384 = 45056.
  const Row rows[] = {{8192, 8192, 4096, 0}, {12288, 28672, 4108, 16384}, {45056, 61440, 4120, 16384},
                      {77824, 81920, 4132, 4096}};
  for (int cid = 0; cid < 4; ++cid) {
    VmsgChannelLayout l;
    ASSERT_TRUE(vmsgGetChannelLayout(cid, &l));
    EXPECT_EQ(l.requestOffset, rows[cid].request) << cid;
    EXPECT_EQ(l.replyOffset, rows[cid].reply) << cid;
    EXPECT_EQ(l.statusOffset, rows[cid].status) << cid;
    EXPECT_EQ(l.requestBytes, rows[cid].requestBytes) << cid;
  }
  uint64_t size = 0;
  ASSERT_EQ(vmsgPciRead(VMSG_REG_SHMEM_SIZE, &size, 8), 0);
  EXPECT_EQ(size, kAreaSize);
  // The size register can also be read as 4 bytes, which hold the whole value here.
  uint32_t low = 0;
  ASSERT_EQ(vmsgPciRead(VMSG_REG_SHMEM_SIZE, &low, 4), 0);
  EXPECT_EQ(low, kAreaSize);
  EXPECT_EQ(vmsgTagToString(kInp), "inp");
  EXPECT_EQ(vmsgTagToString(kHcal), "hcal");
}

TEST_F(VmsgDevice, ConnectsGiveOutCidsAndHeaderWords) {
  LogCapture log;
  map();
  // The value written does not matter; the write makes the device store its channel count in
  // header word 0.
  ASSERT_EQ(write32(VMSG_REG_CHANNEL_COUNT, 0x12345678), 0);
  EXPECT_EQ(word(0), 4u);

  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  // The answer to a connect: cid, request offset, reply offset, the two buffer sizes and the
  // status offset. A guest reads these words before its next connect overwrites them.
  const uint32_t want[] = {1, 12288, 28672, 16384, 16384, 4108};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(word(4 + 4 * k), want[k]) << "header word " << k + 1;
  EXPECT_TRUE(log.contains(XLOG_I, "service hcal, cid 1 connected"));

  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  EXPECT_EQ(word(4), 2u);
  // "hcal" was registered with two channels, and both are taken now.
  EXPECT_EQ(write32(VMSG_REG_CONNECT, kHcal), XERR_INVAL);
  EXPECT_TRUE(log.contains(XLOG_E, "Unable to allocate cid for service hcal"));
  EXPECT_EQ(word(4), 2u) << "a refused connect leaves the header alone";

  // A disconnected channel is the lowest free cid again.
  ASSERT_EQ(write32(VMSG_REG_DISCONNECT, 1), 0);
  EXPECT_TRUE(log.contains(XLOG_I, "service hcal, cid 1 disconnected"));
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  EXPECT_EQ(word(4), 1u);

  // No request buffer: request and reply offsets coincide.
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kInp), 0);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(word(8), 8192u);
  EXPECT_EQ(word(12), 8192u);
  // The refused third connect of "hcal" ran no callback; the second 1 comes from the connect after
  // the disconnect.
  EXPECT_EQ(connects, (std::vector<int>{1, 2, 1, 0}));
}

TEST_F(VmsgDevice, RequestRunsCallbackInPlace) {
  map();
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  const char call[] = "\x01\x00\x00\x00\x0c\x00\x00\x00\x2a\x00\x00\x00";
  // The length is given as a number because the bytes contain NULs, at which a string function
  // would stop.
  std::memcpy(fake->guest + 12288, call, 12);
  // A status block is three words: the status, the request length set by the guest, and the reply
  // length set by the service.
  setWord(4108 + 4, 12);
  // A value no status uses, so that the 0 found later must have been written by the device.
  setWord(4108, 0xdead);
  ASSERT_EQ(write32(VMSG_REG_REQUEST, 1), 0);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(word(4108), 0u) << "status done";
  EXPECT_EQ(word(4108 + 8), 12u) << "reply length stored by the service";
  EXPECT_EQ(std::memcmp(fake->guest + 28672, call, 12), 0);
  EXPECT_TRUE(levels().empty()) << "a request raises no interrupt";

  // The largest request that fits the buffer still runs.
  setWord(4108 + 4, 16384);
  hcalStatus = VMSG_STATUS_FAILED;
  ASSERT_EQ(write32(VMSG_REG_REQUEST, 1), 0);
  // The callback's own failure reaches the guest through the status word, while the register write
  // still succeeds.
  EXPECT_EQ(word(4108), 2u);
}

TEST_F(VmsgDevice, PendingRequestCompletesWithInterrupt) {
  map();
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kGcal), 0);
  ASSERT_EQ(word(4), 3u);
  ASSERT_EQ(write32(VMSG_REG_REQUEST, 3), 0);
  // Status 1 is pending: the register write has returned, but the request is still open.
  EXPECT_EQ(word(4132), 1u);
  vmsgCompleteRequest(3, VMSG_STATUS_DONE);
  EXPECT_EQ(word(4132), 0u);
  // Header word 7, at offset 28, tells the guest which cid the interrupt is for.
  EXPECT_EQ(word(28), 3u);
  EXPECT_EQ(levels(), std::vector<int>{1});
  ASSERT_EQ(write64(VMSG_REG_IRQ_ACK, 0), 0);
  // The acknowledgement empties the word and lowers the line, which lets the next interrupt go
  // out.
  EXPECT_EQ(word(28), kVmsgIrqNone);
  EXPECT_EQ(levels(), (std::vector<int>{1, 0}));
}

TEST_F(VmsgDevice, CompletingWithPendingIsFatal) {
  // The statement runs in a child process, so this process keeps its device state. The empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH(vmsgCompleteRequest(3, VMSG_STATUS_PENDING), "");
}

TEST_F(VmsgDevice, OneInterruptOutstandingAtATime) {
  map();
  vmsgRaiseInterrupt(3);
  // Needs its own thread, because the call blocks until the guest acknowledges the interrupt for
  // cid 3.
  auto second = std::async(std::launch::async, [] { vmsgRaiseInterrupt(0); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(word(28), 3u);
  ASSERT_EQ(write32(VMSG_REG_IRQ_ACK, 0), 0);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(word(28), 0u);
  // The line drops between the two raises, so the guest sees two separate interrupts.
  EXPECT_EQ(levels(), (std::vector<int>{1, 0, 1}));
}

TEST_F(VmsgDevice, SendersShareAChannelByRelease) {
  LogCapture log;
  map();
  EXPECT_EQ(vmsgGetSendBuffer(0, 16), nullptr) << "not connected";
  EXPECT_EQ(vmsgGetSendBuffer(-1, 16), nullptr);
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kInp), 0);
  EXPECT_EQ(vmsgGetSendBuffer(0, 4097), nullptr) << "larger than the reply buffer";
  // The whole 4096-byte reply buffer of cid 0 may be asked for; one byte more was refused above.
  uint8_t* first = vmsgGetSendBuffer(0, 4096);
  ASSERT_EQ(first, fake->guest + 8192);
  auto second = std::async(std::launch::async, [] { return vmsgGetSendBuffer(0, 16); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The guest's release, not the first sender, hands the buffer on. The second sender then gets
  // the same address.
  ASSERT_EQ(write32(VMSG_REG_RELEASE, 0), 0);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), first);
}

// A guest that stops acknowledging interrupts or releasing buffers holds no sender beyond the bound of
// steady time: the send fails, the first time-out of a stall logs an E line and the first send after
// it a W line; a completion that cannot be signalled leaves its request pending.
TEST_F(VmsgDevice, WaitsForAStalledGuestAreBounded) {
  // Static storage lets the lambdas below use the clock without capturing it.
  static XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  // Puts the clock back even when a failed ASSERT leaves the test early.
  struct Restore {
    ~Restore() { xtimeSetClock(nullptr); }
  } restore;
  LogCapture log;
  map();
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kInp), 0);
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kGcal), 0);
  // Sets up both stalls: a pending request on cid 3, then a send buffer that is never released and
  // an interrupt that is never acknowledged.
  ASSERT_EQ(write32(VMSG_REG_REQUEST, 3), 0);
  ASSERT_NE(vmsgGetSendBuffer(0, 16), nullptr);
  ASSERT_EQ(vmsgRaiseInterrupt(0), 0);
  // Runs the call on a thread of its own, moves the clock to the bound and returns the call's result
  // with the steady time at which it returned.
  const auto bounded = [](auto call, int ms) {
    auto result = std::async(std::launch::async, [call] {
      auto value = call();
      return std::make_pair(value, clock.steadyUs());
    });
    const int64_t start = clock.steadyUs();
    const auto waits = [] {
      // Moving the clock before the call waits on it would move the start of its wait as well. The
      // loop gives up after about ten seconds, so a call that never waits fails the test instead
      // of hanging it.
      for (int k = 0; k < 10000 && clock.waiterCount() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waits();
    // Stops one microsecond short of the bound. For 50 ms that is 49999 us, and a call that gave
    // up early would return with that time instead of 50000.
    clock.advanceUs(xtimeMsToUs(ms) - 1);
    // The first step may have woken the call, so it has to be waiting again before the last
    // microsecond is added.
    waits();
    clock.advanceUs(1);
    auto [value, at] = result.get();
    EXPECT_EQ(at - start, xtimeMsToUs(ms)) << "returned only once the bound had passed";
    return value;
  };
  const char* unacknowledged = "the guest did not acknowledge the previous interrupt within 5000 ms";
  const char* unreleased = "the guest did not release the previous message within 50 ms";

  EXPECT_EQ(bounded([] { return vmsgRaiseInterrupt(3); }, kVmsgWaitMs), XERR_TIMEDOUT);
  // Completing a request needs an interrupt too, so it runs into the same stall and the same
  // bound.
  EXPECT_EQ(bounded([] { return vmsgCompleteRequest(3, VMSG_STATUS_DONE); }, kVmsgWaitMs), XERR_TIMEDOUT);
  EXPECT_EQ(word(4132), 1u) << "not signalled, so still pending";
  EXPECT_EQ(log.count(XLOG_E, unacknowledged), 1) << "once per stall";
  EXPECT_EQ(bounded([] { return vmsgGetSendBuffer(0, 16, kVmsgInputWaitMs); }, kVmsgInputWaitMs), nullptr);
  EXPECT_EQ(bounded([] { return vmsgGetSendBuffer(0, 16, kVmsgInputWaitMs); }, kVmsgInputWaitMs), nullptr);
  EXPECT_EQ(log.count(XLOG_E, unreleased), 1);
  EXPECT_EQ(levels(), std::vector<int>{1}) << "nothing raised while the guest stalls";

  // The guest catches up: sends go through again, each kind with one W line.
  ASSERT_EQ(write32(VMSG_REG_RELEASE, 0), 0);
  ASSERT_EQ(write64(VMSG_REG_IRQ_ACK, 0), 0);
  ASSERT_NE(vmsgGetSendBuffer(0, 16, kVmsgInputWaitMs), nullptr);
  // This send raises an interrupt that stays unacknowledged, which the last part of the test
  // relies on.
  EXPECT_EQ(vmsgSendBuffer(0, kVmsgInputWaitMs), 0);
  EXPECT_EQ(log.count(XLOG_W, "the guest releases messages again"), 1);
  EXPECT_EQ(log.count(XLOG_W, "the guest acknowledges interrupts again"), 1);
  // A message whose interrupt cannot go is dropped and frees the buffer for the next sender.
  ASSERT_EQ(write32(VMSG_REG_RELEASE, 0), 0);
  ASSERT_NE(vmsgGetSendBuffer(0, 16, kVmsgInputWaitMs), nullptr);
  EXPECT_EQ(bounded([] { return vmsgSendBuffer(0, kVmsgInputWaitMs); }, kVmsgInputWaitMs), XERR_TIMEDOUT);
  // With a wait of 0 the call can succeed only if the failed send has already given the buffer
  // back.
  EXPECT_NE(vmsgGetSendBuffer(0, 16, 0), nullptr);
}

// Guest mistakes: each is refused with a W line and leaves the device and the shared area as they were.
TEST_F(VmsgDevice, RegisterContractBreachesChangeNothing) {
  map();
  // Leaves cid 1 connected and cid 2 free. With cids 0 to 3 in the layout, 4 is the first unknown
  // one.
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    int (*access)();
  };
  const Case cases[] = {
      {"read of a write register", [] { uint64_t v = 7; return vmsgPciRead(VMSG_REG_CONNECT, &v, 8); }},
      {"write of the size register", [] { return write64(VMSG_REG_SHMEM_SIZE, 1); }},
      {"unaligned offset", [] { return write32(VMSG_REG_CONNECT + 4, kHcal); }},
      {"offset past the window", [] { return write32(64, 1); }},
      {"negative offset", [] { return write32(-8, 1); }},
      {"8-byte write of a 4-byte register", [] { return write64(VMSG_REG_CONNECT, kHcal); }},
      {"2-byte connect", [] { uint16_t v = 0x6368; return vmsgPciWrite(VMSG_REG_CONNECT, &v, 2); }},
      {"oversized access", [] { uint8_t v[16] = {}; return vmsgPciWrite(VMSG_REG_REQUEST, v, 16); }},
      {"unknown service", [] { return write32(VMSG_REG_CONNECT, vmsgTag("xxxx")); }},
      {"request on an unknown cid", [] { return write32(VMSG_REG_REQUEST, 4); }},
      {"request with a huge cid", [] { return write32(VMSG_REG_REQUEST, 0xffffffff); }},
      {"request on a free channel", [] { return write32(VMSG_REG_REQUEST, 2); }},
      {"request on a service without requests", [] { return write32(VMSG_REG_REQUEST, 0); }},
      {"disconnect of an unknown cid", [] { return write32(VMSG_REG_DISCONNECT, 4); }},
      {"release of an unknown cid", [] { return write32(VMSG_REG_RELEASE, 99); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the count of one W line does not include earlier cases.
    LogCapture log;
    // The whole area is compared, so a refused access that changed a header word or a status would
    // show up.
    std::vector<uint8_t> before(fake->guest, fake->guest + kAreaSize);
    EXPECT_EQ(c.access(), XERR_INVAL);
    EXPECT_EQ(log.at(XLOG_W).size(), 1u);
    EXPECT_TRUE(std::memcmp(before.data(), fake->guest, kAreaSize) == 0);
    EXPECT_EQ(requests, 0);
  }
  // Only the connect at the start of the test ran the callback.
  EXPECT_EQ(connects, std::vector<int>{1});
}

TEST_F(VmsgDevice, RequestLengthPastItsBufferFails) {
  LogCapture log;
  map();
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  // One byte past the 16384-byte buffer, and the largest value the word can hold.
  for (uint32_t length : {16385u, 0xffffffffu}) {
    // Cleared on each pass, so that a 2 left by the first length cannot pass for the second one's
    // result.
    setWord(4108, 0);
    setWord(4108 + 4, length);
    // The register write succeeds because the cid is valid; the bad length is reported as status
    // 2, without running the callback.
    ASSERT_EQ(write32(VMSG_REG_REQUEST, 1), 0);
    EXPECT_EQ(word(4108), 2u) << length;
  }
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(log.at(XLOG_W).size(), 2u);
}

TEST_F(VmsgDevice, ConnectBeforeSharedAreaRefused) {
  LogCapture log;
  // No map() came before, so there is no header to write the answer to.
  EXPECT_EQ(write32(VMSG_REG_CONNECT, kHcal), XERR_INVAL);
  EXPECT_EQ(write32(VMSG_REG_CHANNEL_COUNT, 0), XERR_INVAL);
  EXPECT_TRUE(log.contains(XLOG_W, "before the shared area is set"));
  EXPECT_TRUE(connects.empty());
}

TEST_F(VmsgDevice, ResetReleasesMappingAndFreesChannels) {
  map();
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kGcal), 0);
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kInp), 0);
  // Takes the buffer, so that the next sender has to wait. The interrupt raised below does the
  // same for the second raiser.
  ASSERT_NE(vmsgGetSendBuffer(0, 16), nullptr);
  // Waits far longer than the test: the reset, not a time-out, ends them.
  auto waitingSender = std::async(std::launch::async, [] { return vmsgGetSendBuffer(0, 16, 600000); });
  ASSERT_EQ(vmsgRaiseInterrupt(0), 0);
  auto waitingRaiser = std::async(std::launch::async, [] { return vmsgRaiseInterrupt(3, 600000); });
  // Gives the raiser time to block, so that the reset meets a waiting thread.
  EXPECT_EQ(waitingRaiser.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // The counter runs for the whole process and earlier resets count as well, so the test compares
  // the difference.
  const int resetsBefore = resets;
  vmsgPciReset();
  EXPECT_EQ(resets, resetsBefore + 1) << "the services forget their session";
  EXPECT_EQ(fake->destroyed, std::vector<void*>{fake->guest});
  ASSERT_EQ(waitingSender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waitingSender.get(), nullptr) << "the channel went away under the sender";
  ASSERT_EQ(waitingRaiser.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waitingRaiser.get(), XERR_CONNRESET) << "failed, not raised into the next session";
  // The waiting raiser's interrupt never reached the machine.
  EXPECT_EQ(levels(), std::vector<int>{1});

  // No stale pointer: nothing reaches the released area until the guest maps it again.
  LogCapture log;
  EXPECT_EQ(write32(VMSG_REG_CONNECT, kGcal), XERR_INVAL);
  EXPECT_EQ(vmsgGetSendBuffer(3, 16), nullptr);
  // The guest comes back and finds every channel free, its one-channel services included.
  map();
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kGcal), 0);
  // "gcal" has a single channel, so getting cid 3 again shows that the reset freed it.
  EXPECT_EQ(word(4), 3u);
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kInp), 0);
  EXPECT_EQ(word(4), 0u);
}

TEST_F(VmsgDevice, BackEndMappedArea) {
  // Here the area's address comes from the host slot, which the test fills as the back end would,
  // and not from a register write.
  fake->apertures = false;
  LogCapture log;
  *vmsgGetSharedAreaHostSlot() = reinterpret_cast<uint64_t>(fake->guest);
  // A guest that still writes register 8 must not lose the back end's mapping.
  EXPECT_EQ(write64(VMSG_REG_SHMEM_ADDR, kGuestAddress), XERR_INVAL);
  EXPECT_EQ(log.at(XLOG_W).size(), 1u);
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  EXPECT_EQ(word(4), 1u);
  vmsgPciReset();
  // The device gives back just the mappings it asked the machine for.
  EXPECT_TRUE(fake->destroyed.empty()) << "not ours to release";
  EXPECT_EQ(write32(VMSG_REG_CONNECT, kHcal), XERR_INVAL) << "no stale pointer after reset";
  *vmsgGetSharedAreaHostSlot() = reinterpret_cast<uint64_t>(fake->guest);
  // The slot has been filled again, which is enough for connects to work without any address
  // register write.
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kHcal), 0);
  EXPECT_EQ(word(4), 1u) << "reset freed the channel";
}

TEST_F(VmsgDevice, RemappingReleasesThePreviousAperture) {
  map();
  ASSERT_EQ(write64(VMSG_REG_SHMEM_ADDR, kOtherAddress), 0);
  EXPECT_EQ(fake->creates, 2);
  // The old mapping is released once and the new one stays in use.
  EXPECT_EQ(fake->destroyed, std::vector<void*>{fake->guest});
  ASSERT_EQ(write32(VMSG_REG_CONNECT, kInp), 0);
  // word() reads the first area, so the new one is checked byte by byte. The offset 8192 is 0x2000
  // and lies in bytes 8 to 11, lowest byte first: 0x00, then 0x20.
  EXPECT_EQ(fake->elsewhere[4], 0u);
  EXPECT_EQ(fake->elsewhere[8], 0u);
  EXPECT_EQ(fake->elsewhere[9], 0x20u) << "header word 2 (8192) written into the new area";
}

// A machine that records the device operations, as a back end would receive them.
class RecordingMachine : public VmmgrMachine {
 public:
  void start() override {}
  void stop() override {}
  void resume() override {}
  int waitForFinish() override { return 0; }
  int raiseInterrupt(uint64_t deviceIndex, int level) override {
    calls.push_back("irq " + std::to_string(deviceIndex) + " " + std::to_string(level));
    return 0;
  }
  void* createGuestMemoryAperture(uint64_t deviceIndex, uint64_t address, uint64_t size) override {
    calls.push_back("map " + std::to_string(deviceIndex) + " " + std::to_string(address) + " " + std::to_string(size));
    return memory.data();
  }
  void destroyGuestMemoryAperture(uint64_t deviceIndex, void* host) override {
    // Tells whether the device returns the very pointer that createGuestMemoryAperture() gave it.
    calls.push_back("unmap " + std::to_string(deviceIndex) + (host == memory.data() ? " area" : " other"));
  }
  std::vector<std::string> calls;
  // The parentheses make this a size, giving 86016 zero bytes; braces would be read as a list of
  // elements.
  std::vector<uint8_t> memory = std::vector<uint8_t>(kAreaSize);
};

TEST(VmsgDeviceMachine, AppendsDescriptorAndDrivesMachine) {
  RecordingMachine machine;
  // Makes the device's index 2 rather than 0, so that the recorded calls show whether the right
  // index is passed.
  machine.devices.resize(2);  // devices appended before this one
  registerPlayerServices();
  vmsgSetMachine(&machine);
  // registerPlayerServices() ran its own initialisation before this machine was set. This second
  // one adds the descriptor to it, once, as the count of three shows.
  vmsgInitRegisteredServices();
  ASSERT_EQ(machine.devices.size(), 3u);
  VmmgrDevice& d = machine.devices[2];
  EXPECT_EQ(d.kind, VMMGR_DEVICE_KIND_PCI);
  EXPECT_EQ(d.name, "lkvvmsg");
  EXPECT_EQ(d.description, "Larkvale Virtual Messaging Device");
  EXPECT_EQ(d.pciConfig[0], 0x1000B574u);
  ASSERT_EQ(d.regions.size(), 2u);
  EXPECT_EQ(d.regions[0].index, 0u);
  EXPECT_EQ(d.regions[0].kind, VMMGR_REGION_KIND_TRAPPED);
  EXPECT_EQ(d.regions[0].size, 64u);
  EXPECT_EQ(d.regions[0].hostAddress, nullptr);
  EXPECT_EQ(d.regions[1].index, 1u);
  EXPECT_EQ(d.regions[1].kind, VMMGR_REGION_KIND_SHARED);
  EXPECT_EQ(d.regions[1].size, kAreaSize);
  // The region holds the address of the slot, not its value, so a back end can fill in the mapping
  // later.
  EXPECT_EQ(d.regions[1].hostAddress, vmsgGetSharedAreaHostSlot());

  // Through the descriptor's callbacks, as the back end calls them.
  uint64_t address = kGuestAddress;
  ASSERT_EQ(d.pciWrite(VMSG_REG_SHMEM_ADDR, &address, 8), 0);
  uint32_t tag = kGcal, cid = 3;
  ASSERT_EQ(d.pciWrite(VMSG_REG_CONNECT, &tag, 4), 0);
  ASSERT_EQ(d.pciWrite(VMSG_REG_REQUEST, &cid, 4), 0);
  // The request is still pending, as gcalRequest() left it, and completing it raises "irq 2 1".
  // The acknowledgement gives "irq 2 0" and the reset the unmap. The mapped address appears in
  // decimal: 0x100000 is 1048576.
  vmsgCompleteRequest(3, VMSG_STATUS_FAILED);
  ASSERT_EQ(d.pciWrite(VMSG_REG_IRQ_ACK, &cid, 4), 0);
  d.reset();
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"map 2 1048576 86016", "irq 2 1", "irq 2 0", "unmap 2 area"}));
  uint32_t status;
  // The vector outlives the unmapping, so the status of cid 3 at 4132 can still be read after the
  // reset.
  std::memcpy(&status, machine.memory.data() + 4132, 4);
  EXPECT_EQ(status, 2u);
  // The machine is a local variable, so the device must let go of it before the test returns.
  vmsgSetMachine(nullptr);
}

TEST(VmsgDeviceLayout, OversizedLayoutIsFatal) {
  // The registration happens in the child process too, so "big" never joins the services that
  // other tests count on. Its two channels ask for 16 MiB of request buffer each.
  EXPECT_DEATH(
      {
        vmsgRegisterService(vmsgTag("big"), 2, 0x1000000, 1, nullptr, nullptr);
        vmsgInitRegisteredServices();
      },
      "");
}

}  // namespace
