// The simulated machine driven by guest programs through the guest driver kit, with a small test
// device whose register window, interrupt and shared memory the tests watch from the host side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "guest/guest.h"
#include "machine/machine.h"
#include "xpl/xpl.h"

namespace {

// The two ids share the first configuration dword, device id in the upper half: (0x7E57 << 16) |
// 0x1AF4 = 0x7E571AF4. findTestDevice searches for the same pair, so both sides follow these
// constants.
constexpr uint16_t kVendor = 0x1AF4;
constexpr uint16_t kDeviceId = 0x7E57;
constexpr uint32_t kMagic = 0xC0FFEE01;
// 16 MiB, so guest RAM covers 0 to 0xFFFFFF and kRam itself is the first address past it; the
// aperture, fault and allocator tests depend on that.
constexpr uint64_t kRam = 16ull << 20;

// Offsets into the 64-byte BAR 0, eight bytes apart so that a 64-bit access to one register does
// not touch the next. The device matches them exactly: an access at 0x09 hits no register and is
// refused.
enum Reg : uint64_t { REG_MAGIC = 0x00, REG_SCRATCH = 0x08, REG_DOORBELL = 0x10, REG_ACK = 0x18, REG_PROBE = 0x20 };

enum class IrqMode { Line, Msi };

// A device as the player writes them: one state object, every access range-checked, its own mutex.
// In MSI mode it keeps its configuration space itself, as on the device-host path (capability list
// at 0x40, the guest's message control bits ORed in).
struct TestDevice {
  // Must be set before descriptor() is called, because it decides there whether the configuration
  // callbacks are installed.
  IrqMode mode = IrqMode::Line;
  Machine* machine = nullptr;
  int slot = -1;
  // Callbacks can run on several vCPU threads at once, so scratch, the counters and the
  // configuration space change only under this mutex.
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t scratch = 0;
  std::thread::id lastWriter;
  // Callers currently inside a REG_PROBE read; maxInside keeps the highest value this has reached.
  int inside = 0;
  int maxInside = 0;
  int resets = 0;
  // Host address of the 8192 bytes of BAR 1, filled in by that BAR's callback; stays null when the
  // device is built without the shared BAR.
  uint8_t* shared = nullptr;
  // Configuration space as 64 dwords, so byte offset 0x40 is entry 16. Used only in MSI mode.
  std::array<uint32_t, 64> config{};

  // Builds what machineAddPciDevice needs. The callbacks capture this, so the object has to stay
  // at its address once the descriptor has been handed over.
  MachinePciDevice descriptor(bool withShared) {
    MachinePciDevice d;
    d.name = "test";
    d.config[0] = (uint32_t{kDeviceId} << 16) | kVendor;
    // The trapped BAR has no memory behind it: guest accesses arrive at the read and write
    // callbacks below.
    d.bars.push_back({0, MachineBarKind::Trapped, 64, {}});
    if (withShared) {
      d.bars.push_back({1, MachineBarKind::Shared, 8192, [this](uint32_t, uint8_t* host) { shared = host; }});
    }
    d.read = [this](uint32_t bar, uint64_t offset, void* value, uint32_t size) { return read(bar, offset, value, size); };
    d.write = [this](uint32_t bar, uint64_t offset, const void* value, uint32_t size) {
      return write(bar, offset, value, size);
    };
    d.reset = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++resets;
    };
    // In MSI mode the device answers configuration accesses from its own copy, which is how
    // raise() later finds the address and data the guest programmed.
    if (mode == IrqMode::Msi) {
      config = d.config;
      config[0x04 / 4] = 0x00100000;  // status: capability list
      // The capability pointer: a guest walking the list starts at 0x40, where the next-pointer
      // byte of the MSI entry is 0 and ends the list.
      config[0x34 / 4] = 0x40;
      config[0x40 / 4] = 0x00800005;  // MSI, 64-bit address, one vector
      d.configRead = [this](uint32_t offset) {
        std::lock_guard<std::mutex> lock(mutex);
        return offset < 252 ? config[offset / 4] : 0u;
      };
      d.configWrite = [this](uint32_t offset, uint32_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        // ORing keeps the read-only parts when the guest sets a control bit: 0x00800005 |
        // 0x00010000 = 0x00810005. Bits set at these two offsets therefore stay set, while the
        // other offsets below 252 take the written value as it is.
        if (offset == 0x04 || offset == 0x40) config[offset / 4] |= value;
        else if (offset < 252) config[offset / 4] = value;
      };
    }
    return d;
  }

  // Refuses other BARs, sizes over 8 and accesses past byte 64 before touching anything; the size
  // limit also keeps the final copy within the 8-byte v. On refusal the caller's buffer is left
  // unwritten. Offset 0x30 with size 4 passes the range check (52 <= 64) but matches no register,
  // so the switch refuses it.
  int read(uint32_t bar, uint64_t offset, void* value, uint32_t size) {
    if (bar != 0 || size > 8 || offset + size > 64) return XERR_INVAL;
    uint64_t v = 0;
    switch (offset) {
      case REG_MAGIC: v = kMagic; break;
      case REG_SCRATCH: {
        std::lock_guard<std::mutex> lock(mutex);
        v = scratch;
        break;
      }
      case REG_PROBE: {
        // Holds the caller until a second vCPU is inside too: proves callbacks are not serialised.
        std::unique_lock<std::mutex> lock(mutex);
        // The first caller makes inside 1 and waits; the second makes it 2, wakes the first, and
        // both then report 2.
        maxInside = std::max(maxInside, ++inside);
        cond.notify_all();
        // Waiting releases the mutex, which lets the second caller in. The five-second limit means
        // a machine that serialises callbacks yields 1 and a failed expectation instead of a hang.
        cond.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
        v = static_cast<uint64_t>(maxInside);
        // Stays counted in inside for another 20 ms with the mutex free. The woken caller tests
        // inside >= 2 again once it has the mutex; if this one had already left, it would see 1
        // and wait out its timeout.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
        --inside;
        break;
      }
      default: return XERR_INVAL;
    }
    std::memcpy(value, &v, size);
    return 0;
  }

  // Applies the same limits as read(). The value is widened with zeros, so a 4-byte write to
  // REG_SCRATCH replaces all eight bytes. REG_MAGIC and REG_PROBE cannot be written.
  int write(uint32_t bar, uint64_t offset, const void* value, uint32_t size) {
    if (bar != 0 || size > 8 || offset + size > 64) return XERR_INVAL;
    uint64_t v = 0;
    std::memcpy(&v, value, size);
    switch (offset) {
      case REG_SCRATCH: {
        std::lock_guard<std::mutex> lock(mutex);
        scratch = v;
        lastWriter = std::this_thread::get_id();
        return 0;
      }
      // The written value is ignored. The mutex is not held here because raise() takes it itself
      // in MSI mode and std::mutex cannot be locked twice by one thread.
      case REG_DOORBELL: raise(1); return 0;
      case REG_ACK: raise(0); return 0;
      default: return XERR_INVAL;
    }
  }

  // Signals the guest in the device's mode, from a vCPU thread through the doorbell or from a host
  // thread calling it directly. Line mode passes the level on; MSI mode sends one message for each
  // non-zero level.
  void raise(int level) {
    if (mode == IrqMode::Line) {
      machineSetPciIrq(machine, slot, level);
      return;
    }
    if (level == 0) return;  // a message has no line to lower
    uint64_t address;
    uint32_t data;
    {
      // Address and data are copied together under the lock, then delivered without it, so a
      // configuration write cannot change one between the two reads and delivery never runs with
      // the device locked.
      std::lock_guard<std::mutex> lock(mutex);
      // Layout of a 64-bit MSI capability: low address half at 0x44, high half at 0x48, and the
      // 16-bit data after them at 0x4C.
      address = config[0x44 / 4] | (uint64_t{config[0x48 / 4]} << 32);
      data = config[0x4C / 4] & 0xFFFF;
    }
    machineDeliverMsi(machine, address, data);
  }
};

// A machine with the test device attached but not yet started. Each test calls machineStart
// itself, which leaves room to add port ranges first, as the bus is fixed from then on.
struct Bench {
  MachineHandle machine;
  TestDevice device;

  explicit Bench(IrqMode mode = IrqMode::Line, bool withShared = false, int vcpus = 2) {
    MachineConfig config;
    config.name = "test";
    config.ramBytes = kRam;
    config.vcpuCount = vcpus;
    machine.reset(machineCreate(config));
    // Mode and machine are set before the device is added, since descriptor() reads the mode; the
    // slot is known only from the result of adding it.
    device.mode = mode;
    device.machine = machine.get();
    device.slot = machineAddPciDevice(machine.get(), device.descriptor(withShared));
  }

  // Runs a guest program on a vCPU and waits for its result.
  template <typename Fn>
  auto run(int vcpu, Fn fn) -> decltype(fn(std::declval<MachineVcpu&>())) {
    using Result = decltype(fn(std::declval<MachineVcpu&>()));
    // Shared ownership keeps the promise alive for the vCPU thread as well as for this function,
    // and lets the program that holds it be copied.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    machineRunGuest(machine.get(), vcpu, [promise, fn](MachineVcpu& v) { promise->set_value(fn(v)); });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has a
    // result to return.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

// Throws when the device is missing, so guest programs can use the result without a check of their
// own.
GuestPciDevice findTestDevice(MachineVcpu& vcpu) {
  auto device = guestFindPciDevice(vcpu, kVendor, kDeviceId);
  if (!device) throw std::runtime_error("test device not on the bus");
  return *device;
}

TEST(Machine, GuestProgramReadsAndWritesRegisterWindowOnVcpuThread) {
  Bench bench;
  ASSERT_EQ(bench.device.slot, 0);
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  struct Seen {
    uint32_t magic;
    uint64_t scratch;
    std::thread::id thread;
    uint64_t bar0;
  };
  // The scratch write comes first and the braced initialiser evaluates left to right, so the
  // scratch value read is the one just written.
  Seen seen = bench.run(1, [](MachineVcpu& vcpu) {
    GuestPciDevice dev = findTestDevice(vcpu);
    guestRegWrite64(vcpu, dev, REG_SCRATCH, 0x1122334455667788ull);
    return Seen{guestRegRead32(vcpu, dev, REG_MAGIC), guestRegRead64(vcpu, dev, REG_SCRATCH),
                std::this_thread::get_id(), dev.bar[0]};
  });
  EXPECT_EQ(seen.magic, kMagic);
  EXPECT_EQ(seen.scratch, 0x1122334455667788ull);
  EXPECT_EQ(bench.device.scratch, 0x1122334455667788ull);
  // The device saw the write on the same thread that ran the guest program: a register access
  // calls the device directly instead of handing over to another thread.
  EXPECT_EQ(bench.device.lastWriter, seen.thread);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // The machine places the BAR in its MMIO range and on a page boundary, although the window is
  // only 64 bytes long.
  EXPECT_GE(seen.bar0, kMachineMmioBase);
  EXPECT_EQ(seen.bar0 % 4096, 0u);
}

TEST(Machine, AbsentDeviceIsNotFound) {
  Bench bench;
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  // The vendor matches and only the device id differs, so a search that compared the vendor alone
  // would fail here.
  bool found = bench.run(0, [](MachineVcpu& vcpu) { return guestFindPciDevice(vcpu, kVendor, 0x1234).has_value(); });
  EXPECT_FALSE(found);
}

class MachineInterrupt : public ::testing::TestWithParam<IrqMode> {};

// Runs the same guest program in both modes: a wait with nothing raised, a wait ended by the
// device, and a wait after the acknowledgement.
TEST_P(MachineInterrupt, DeviceInterruptWakesWaitingGuestAndTimesOutOtherwise) {
  Bench bench(GetParam());
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  std::promise<void> waiting;
  auto waitingFuture = waiting.get_future();
  auto done = std::make_shared<std::promise<std::array<int, 4>>>();
  auto doneFuture = done->get_future();
  machineRunGuest(bench.machine.get(), 0, [&waiting, done](MachineVcpu& vcpu) {
    GuestPciDevice dev = findTestDevice(vcpu);
    std::array<int, 4> rc{};
    rc[0] = guestEnableInterrupt(vcpu, dev);
    rc[1] = guestWaitInterrupt(vcpu, dev, 30);  // nothing raised yet
    // Tells the host thread that the first wait is over. The device may then raise before the next
    // wait has begun, so that wait has to succeed for an interrupt already pending too.
    waiting.set_value();
    rc[2] = guestWaitInterrupt(vcpu, dev, 10000);
    // In line mode this lowers the line, without which the last wait would return at once. In MSI
    // mode it does nothing, as the previous wait has already used up the message.
    guestRegWrite32(vcpu, dev, REG_ACK, 1);
    rc[3] = guestWaitInterrupt(vcpu, dev, 30);  // acknowledged: quiet again
    done->set_value(rc);
  });
  ASSERT_EQ(waitingFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The device raises from a thread of its own, as the player's devices do.
  std::thread([&] { bench.device.raise(1); }).join();
  ASSERT_EQ(doneFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::array<int, 4> rc = doneFuture.get();
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(rc[1], XERR_TIMEDOUT);
  EXPECT_EQ(rc[2], 0);
  EXPECT_EQ(rc[3], XERR_TIMEDOUT);
}

INSTANTIATE_TEST_SUITE_P(Modes, MachineInterrupt, ::testing::Values(IrqMode::Line, IrqMode::Msi));

TEST(Machine, MsiProgrammedByGuestIsTheOneDelivered) {
  Bench bench(IrqMode::Msi);
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  // The device description is returned to the host side so that its MSI fields can be compared
  // with what reached the configuration space.
  GuestPciDevice dev = bench.run(0, [](MachineVcpu& vcpu) {
    GuestPciDevice d = findTestDevice(vcpu);
    guestEnableInterrupt(vcpu, d);
    return d;
  });
  EXPECT_EQ(dev.msiCapability, 0x40);
  EXPECT_EQ(bench.device.config[0x40 / 4], 0x00810005u);  // enable bit ORed in, capability bytes kept
  // The base of the x86 message address range, which the guest kit wrote as the low address half.
  EXPECT_EQ(bench.device.config[0x44 / 4], 0xFEE00000u);
  EXPECT_EQ(bench.device.config[0x4C / 4], static_cast<uint32_t>(dev.msiVector));
  // A message the guest never programmed is lost, not delivered to some vector.
  machineDeliverMsi(bench.machine.get(), 0, static_cast<uint32_t>(dev.msiVector));
  // The message above had the right vector but address 0, so the timeout shows that the address
  // counts as well as the data.
  int rc = bench.run(0, [dev](MachineVcpu& vcpu) { return guestWaitInterrupt(vcpu, dev, 30); });
  EXPECT_EQ(rc, XERR_TIMEDOUT);
}

struct ApertureCase {
  uint64_t gpa;
  uint64_t size;
  bool mapped;
};

TEST(Machine, ApertureIsRefusedUnlessWhollyInsideGuestRam) {
  Bench bench;
  Machine* m = bench.machine.get();
  // A range ending exactly at kRam is accepted. In the wrapping case 0xFFFFFFFFFFFFF000 + 0x2000
  // comes out as 0x1000, so a check of the end address alone would take it for RAM.
  const ApertureCase cases[] = {
      {0x1000, 0x1000, true},
      {kRam - 0x1000, 0x1000, true},
      {kRam - 0x1000, 0x2000, false},  // runs past the end of RAM
      {kRam, 0x1000, false},           // starts at the end of RAM
      {kMachineMmioBase, 0x1000, false},
      {~0ull - 0xFFF, 0x2000, false},  // wraps around
      {0x1000, 0, false},
  };
  for (const ApertureCase& c : cases) {
    void* host = machineMapGuestMemory(m, c.gpa, c.size);
    EXPECT_EQ(host != nullptr, c.mapped) << std::hex << c.gpa << "+" << c.size;
    if (host) {
      EXPECT_EQ(machineUnmapGuestMemory(m, host), 0);
    }
  }
  int dummy = 0;
  // A host pointer that never came from a mapping is refused.
  EXPECT_EQ(machineUnmapGuestMemory(m, &dummy), XERR_INVAL);
}

TEST(Machine, ApertureSharesBytesWithGuestMemory) {
  Bench bench;
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  // Allocated and written on vCPU 0 but read back on vCPU 1 below: guest memory belongs to the
  // machine, not to one vCPU.
  uint64_t gpa = bench.run(0, [](MachineVcpu& vcpu) {
    uint64_t a = guestAllocMemory(vcpu, 8192);
    guestWriteMemory(vcpu, a + 100, "guest", 6);
    return a;
  });
  ASSERT_NE(gpa, 0u);
  auto* host = static_cast<char*>(machineMapGuestMemory(bench.machine.get(), gpa, 8192));
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host + 100, "guest");
  // Five bytes, including the terminating zero that the guest's string needs.
  std::memcpy(host + 200, "host", 5);
  std::string back = bench.run(1, [gpa](MachineVcpu& vcpu) {
    char buf[5] = {};
    guestReadMemory(vcpu, gpa + 200, buf, 5);
    return std::string(buf);
  });
  EXPECT_EQ(back, "host");
  EXPECT_EQ(machineUnmapGuestMemory(bench.machine.get(), host), 0);
}

TEST(Machine, TwoVcpusReachDeviceCallbacksConcurrently) {
  Bench bench;
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  auto probe = [](MachineVcpu& vcpu) {
    GuestPciDevice dev = findTestDevice(vcpu);
    return guestRegRead32(vcpu, dev, REG_PROBE);
  };
  auto first = std::make_shared<std::promise<uint32_t>>();
  auto second = std::make_shared<std::promise<uint32_t>>();
  auto f1 = first->get_future();
  auto f2 = second->get_future();
  // Started directly, not through Bench::run, which would wait for the first probe to finish
  // before starting the second.
  machineRunGuest(bench.machine.get(), 0, [first, probe](MachineVcpu& v) { first->set_value(probe(v)); });
  machineRunGuest(bench.machine.get(), 1, [second, probe](MachineVcpu& v) { second->set_value(probe(v)); });
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(bench.device.maxInside, 2);
  EXPECT_EQ(f1.get(), 2u);
  EXPECT_EQ(f2.get(), 2u);
}

TEST(Machine, GuestMistakesAreRefusedAndTheMachineGoesOn) {
  Bench bench;
  uint32_t portValue = 0;
  MachinePortRange ports;
  ports.name = "p";
  ports.base = 0x3F8;
  ports.count = 8;
  // Returns the port number it was given, so the read below shows that callbacks get the absolute
  // port (0x3FB) and not an offset into the range.
  ports.read = [](uint16_t port, uint32_t* value, uint32_t) { *value = port; return 0; };
  ports.write = [&portValue](uint16_t, uint32_t value, uint32_t) { portValue = value; return 0; };
  ASSERT_EQ(machineAddPortRange(bench.machine.get(), ports), 0);
  MachinePortRange overlapping = ports;
  // 0x3FC to 0x403 shares 0x3FC to 0x3FF with the first range, and a partial overlap is enough for
  // a refusal.
  overlapping.base = 0x3FC;
  EXPECT_EQ(machineAddPortRange(bench.machine.get(), overlapping), XERR_INVAL);
  ASSERT_EQ(machineStart(bench.machine.get()), 0);

  struct Results {
    int unmapped, unmappedWrite, oddSize, refusedByDevice, pastWindow, portOutside, portStraddling, portOk;
    uint32_t unmappedValue, refusedValue, portRead, barAfterWrite;
  };
  Results r = bench.run(0, [](MachineVcpu& vcpu) {
    GuestPciDevice dev = findTestDevice(vcpu);
    Results x{};
    uint32_t v = 0;
    // Past the end of RAM: besides the error, the buffer is filled with ones, as on a bus where
    // nothing answers.
    x.unmapped = guestReadMemory(vcpu, kRam + 0x1000, &v, 4);
    x.unmappedValue = v;
    x.unmappedWrite = guestWriteMemory(vcpu, kMachineMmioEnd, &v, 4);
    uint8_t three[3] = {};
    // The device itself would accept three bytes at this offset, so the XERR_INVAL expected here
    // comes from the layers in front of it.
    x.oddSize = guestRegRead(vcpu, dev, REG_SCRATCH, three, 3);
    x.refusedByDevice = guestRegRead(vcpu, dev, 0x30, &v, 4);  // not a register of the device
    x.refusedValue = v;
    // 62 + 4 = 66 runs past the 64-byte window. XERR_FAULT instead of the device's XERR_INVAL
    // shows that the device was not asked.
    x.pastWindow = guestRegRead(vcpu, dev, 62, &v, 4);            // straddles the end of BAR 0
    x.portOutside = machineGuestPortWrite(vcpu, 0x2F8, 1, 1);
    // Ports 0x3FE to 0x401 leave the range, which ends at 0x3FF, so the whole access is refused,
    // not split.
    x.portStraddling = machineGuestPortRead(vcpu, 0x3FE, 4, &v);
    x.portOk = machineGuestPortRead(vcpu, 0x3FB, 1, &x.portRead);
    machineGuestPortWrite(vcpu, 0x3F8, 'A', 1);
    guestConfigWrite32(vcpu, dev, 0x10, 0x12345000);              // BARs belong to the firmware
    // The low four bits of a memory BAR are type flags, not address.
    x.barAfterWrite = guestConfigRead32(vcpu, dev, 0x10) & ~0xFu;
    return x;
  });
  EXPECT_EQ(r.unmapped, XERR_FAULT);
  EXPECT_EQ(r.unmappedValue, 0xFFFFFFFFu);
  EXPECT_EQ(r.unmappedWrite, XERR_FAULT);
  EXPECT_EQ(r.oddSize, XERR_INVAL);
  EXPECT_EQ(r.refusedByDevice, XERR_INVAL);
  EXPECT_EQ(r.refusedValue, 0xFFFFFFFFu);
  EXPECT_EQ(r.pastWindow, XERR_FAULT);
  EXPECT_EQ(r.portOutside, XERR_FAULT);
  EXPECT_EQ(r.portStraddling, XERR_FAULT);
  EXPECT_EQ(r.portOk, 0);
  EXPECT_EQ(r.portRead, 0x3FBu);
  EXPECT_EQ(portValue, uint32_t{'A'});
  EXPECT_GE(r.barAfterWrite, kMachineMmioBase);
  EXPECT_FALSE(machineIsPoweredOff(bench.machine.get()));
}

TEST(Machine, SharedBarIsHandedToDeviceAndSeenByGuest) {
  Bench bench(IrqMode::Line, true);
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  // The BAR callback has run by the time machineStart returns, so the device can use its memory
  // before any guest program does.
  ASSERT_NE(bench.device.shared, nullptr);
  std::memcpy(bench.device.shared + 8000, "from host", 10);
  std::string seen = bench.run(0, [](MachineVcpu& vcpu) {
    GuestPciDevice dev = findTestDevice(vcpu);
    char buf[10] = {};
    guestReadMemory(vcpu, dev.bar[1] + 8000, buf, 10);
    guestWriteMemory(vcpu, dev.bar[1], "from guest", 11);
    // One byte past the shared BAR is not the BAR any more.
    uint32_t b = 0;
    // 8190 + 4 = 8194 is two bytes beyond the BAR, and that refuses the whole read.
    if (guestReadMemory(vcpu, dev.bar[1] + 8190, &b, 4) != XERR_FAULT) return std::string("overrun");
    return std::string(buf);
  });
  EXPECT_EQ(seen, "from host");
  EXPECT_STREQ(reinterpret_cast<char*>(bench.device.shared), "from guest");
}

TEST(Machine, GuestMemoryAllocatorAlignsReusesAndRunsOut) {
  Bench bench;
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  struct Results {
    uint64_t small, aligned, huge, afterFree, whole;
  };
  Results r = bench.run(0, [](MachineVcpu& vcpu) {
    Results x{};
    x.small = guestAllocMemory(vcpu, 1);
    // The 1 MiB alignment leaves free space between the first page and this block, so the later
    // frees have several ranges to join.
    x.aligned = guestAllocMemory(vcpu, 4096, 1 << 20);
    x.huge = guestAllocMemory(vcpu, kRam);  // page 0 is never free, so all of RAM cannot fit
    guestFreeMemory(vcpu, x.small);
    guestFreeMemory(vcpu, x.aligned);
    guestFreeMemory(vcpu, x.aligned);       // twice: refused, the ranges stay sound
    // Everything except page 0. It fits only if the two frees above merged their blocks with the
    // space around them.
    x.whole = guestAllocMemory(vcpu, kRam - 4096);
    // Nothing is left at this point, and the allocator reports that with address 0, which is never
    // a valid block because page 0 is never handed out.
    x.afterFree = guestAllocMemory(vcpu, 4096);
    return x;
  });
  EXPECT_EQ(r.small, 4096u);
  EXPECT_EQ(r.aligned % (1 << 20), 0u);
  EXPECT_NE(r.aligned, 0u);
  EXPECT_EQ(r.huge, 0u);
  EXPECT_EQ(r.whole, 4096u);  // freeing joined the ranges back into one
  EXPECT_EQ(r.afterFree, 0u);
}

TEST(Machine, PowerOffEndsWaitsAndStopResetsDevicesOnce) {
  Bench bench;
  ASSERT_EQ(machineStart(bench.machine.get()), 0);
  auto result = std::make_shared<std::promise<int>>();
  auto future = result->get_future();
  machineRunGuest(bench.machine.get(), 0, [result](MachineVcpu& vcpu) {
    GuestPciDevice dev = findTestDevice(vcpu);
    // A negative timeout waits without limit, so only the power-off can end this wait; the guest
    // then gets XERR_SHUTDOWN.
    result->set_value(guestWaitInterrupt(vcpu, dev, -1));
  });
  // The machine still runs while a guest program is blocked, so this short wait has to time out.
  EXPECT_EQ(machineWaitPowerOff(bench.machine.get(), 20), XERR_TIMEDOUT);
  // The guest powers its machine off, as the guest agent does on the reset message.
  machineRunGuest(bench.machine.get(), 1, [](MachineVcpu& vcpu) { machineGuestPowerOff(vcpu); });
  EXPECT_EQ(machineWaitPowerOff(bench.machine.get(), 10000), 0);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), XERR_SHUTDOWN);
  machineStop(bench.machine.get());
  // Stopping again is allowed and must not reset the device a second time, which the count below
  // checks.
  machineStop(bench.machine.get());
  EXPECT_EQ(bench.device.resets, 1);
  bool ran = false;
  // After the stop, a program handed to the machine is dropped without being run.
  machineRunGuest(bench.machine.get(), 0, [&ran](MachineVcpu&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Machine, MalformedDevicesAndConfigurationsAreRefused) {
  MachineConfig config;
  config.ramBytes = 4097;
  EXPECT_EQ(machineCreate(config), nullptr);
  // One page above the limit, so the size is still a whole number of pages and only the maximum
  // can refuse it.
  config.ramBytes = kMachineMaxRamBytes + kMachinePageSize;
  EXPECT_EQ(machineCreate(config), nullptr);
  config.ramBytes = kRam;
  config.vcpuCount = 16;
  MachineHandle m(machineCreate(config));
  ASSERT_NE(m, nullptr);
  // Too many vCPUs are not an error: 16 is cut down to 4.
  EXPECT_EQ(machineVcpuCount(m.get()), 4);

  // A trapped BAR needs read and write callbacks, since no memory stands behind it.
  MachinePciDevice noCallbacks;
  noCallbacks.bars.push_back({0, MachineBarKind::Trapped, 64, {}});
  EXPECT_EQ(machineAddPciDevice(m.get(), noCallbacks), -1);
  MachinePciDevice twice;
  twice.bars.push_back({1, MachineBarKind::Shared, 4096, {}});
  twice.bars.push_back({1, MachineBarKind::Shared, 4096, {}});
  EXPECT_EQ(machineAddPciDevice(m.get(), twice), -1);
  MachinePciDevice badIndex;
  // PCI devices have BARs 0 to 5, so 6 is the first index out of range.
  badIndex.bars.push_back({6, MachineBarKind::Shared, 4096, {}});
  EXPECT_EQ(machineAddPciDevice(m.get(), badIndex), -1);
  ASSERT_EQ(machineStart(m.get()), 0);
  EXPECT_EQ(machineAddPciDevice(m.get(), MachinePciDevice{}), -1);  // the bus is fixed once started
}

}  // namespace
