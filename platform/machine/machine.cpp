// The simulated machine's hardware model (see machine.h for the API).
#include "machine/machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "xpl/xpl.h"

// Simulates a small computer inside the process: guest RAM is one anonymous mapping, guest
// programs are callables run on one thread per vCPU, and their accesses are routed by address to
// RAM, shared BAR memory or device callbacks. A machine is created, given its devices and port
// ranges, started once, powered off, stopped and destroyed. Devices and ranges are fixed at start,
// so guest accesses look them up without a lock. Interrupts go the other way: a device raises a
// line or sends an MSI, and a guest program waits for it. Power-off cannot be undone, and it wakes
// the waits for programs, interrupts and power-off itself.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

// One line per possible PCI slot follows the lines below kMachineFirstPciLine, so slot i has line
// kMachineFirstPciLine + i.
constexpr int kLineCount = kMachineFirstPciLine + kMachineMaxPciSlots;
constexpr int kVectorCount = 256;
constexpr int kFirstMsiVector = 16;  // below are the processor's own exceptions
constexpr uint64_t kMaxBarSize = 512ull << 20;
constexpr uint32_t kConfigBarFirst = 0x10;
// One past the last BAR register: six 4-byte registers from 0x10 to 0x24.
constexpr uint32_t kConfigBarEnd = 0x28;

// Works only for an align that is a power of two, since the mask relies on it: alignUp(5, 4) is (5
// + 3) & ~3 = 8.
uint64_t alignUp(uint64_t value, uint64_t align) { return (value + align - 1) & ~(align - 1); }

// Starts at one page, so even a tiny BAR gets a page to itself; with 4096-byte pages, 5000 gives
// 8192. Callers pass sizes up to kMaxBarSize, so the shift cannot run out of bits.
uint64_t powerOfTwoAtLeast(uint64_t value) {
  uint64_t p = kMachinePageSize;
  while (p < value) p <<= 1;
  return p;
}

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A device together with what the machine decided for it. The arrays are indexed by BAR number:
// size and kind are set when the device is added, address and host memory only in machineStart. A
// size of 0 marks an unused BAR.
struct MachineSlot {
  MachinePciDevice device;
  int line = 0;
  std::array<uint64_t, 6> barAddress{};  // 0: the BAR is not implemented
  std::array<uint64_t, 6> barSize{};
  std::array<MachineBarKind, 6> barKind{};
  std::array<uint8_t*, 6> barHost{};     // shared BARs only
  // The mapped length, rounded up to whole pages, kept because munmap needs it and barSize may be
  // smaller.
  std::array<uint64_t, 6> barMapBytes{};
};

// What a guest-physical range resolves to.
struct MachineTarget {
  // After a successful resolve exactly one of host and slot is set, and callers branch on host.
  // The BAR number and offset are filled in only for a trapped BAR.
  uint8_t* host = nullptr;          // RAM or a shared BAR
  MachineSlot* slot = nullptr;      // a trapped BAR
  uint32_t bar = 0;
  uint64_t offset = 0;
};

// Set for as long as a vCPU thread runs, so machineStop can tell that it was called from a guest
// program and would wait for itself.
thread_local MachineVcpu* tCurrentVcpu = nullptr;

}  // namespace

struct MachineVcpu {
  Machine* machine = nullptr;
  int index = 0;
  std::thread thread;
  std::deque<MachineGuestProgram> queue;  // guarded by Machine::stateMutex
  // Wakes this vCPU alone for a program queued to it (with Machine::stateMutex); the power-off wakes all.
  std::condition_variable programQueued;
};

// Each mutex guards the group of fields beside it. Where two are nested, stateMutex is taken
// before irqMutex in machinePowerOff, so code holding irqMutex must not take stateMutex.
struct Machine {
  MachineConfig config;
  uint8_t* ram = nullptr;
  std::vector<std::unique_ptr<MachineSlot>> slots;  // fixed once started
  std::vector<MachinePortRange> ports;              // fixed once started
  std::vector<std::unique_ptr<MachineVcpu>> vcpus;

  // Power state and the vCPUs' program queues.
  std::mutex stateMutex;
  std::condition_variable stateCond;
  bool started = false;
  // Goes from false to true once and never back. It is written under stateMutex but read without
  // it by interrupt waiters and guest programs, hence the atomic.
  std::atomic<bool> poweredOff{false};
  int nextVcpu = 0;

  // Interrupt controller.
  std::mutex irqMutex;
  std::condition_variable irqCond;
  // The current level of each line, not a count: it stays true until the device lowers it.
  std::array<bool, kLineCount> lines{};
  // One bit per vector, cleared by the wait that consumes it.
  std::array<bool, kVectorCount> msiPending{};
  // Counts interrupts raised (changed under irqMutex), so a waiter can look for one without the lock.
  std::atomic<uint64_t> irqRaised{0};

  // Configuration images of devices without configuration callbacks.
  std::mutex configMutex;

  // Guest RAM allocator: free and used ranges by start address.
  std::mutex memMutex;
  // Both maps go from start address to length in bytes. Ranges are whole pages and do not overlap,
  // and touching free ranges are merged when memory is freed.
  std::map<uint64_t, uint64_t> freeRanges;
  std::map<uint64_t, uint64_t> usedRanges;

  std::mutex apertureMutex;
  // Holds an address once per open aperture, so the same address mapped twice has to be unmapped
  // twice.
  std::multiset<const void*> apertures;

  std::mutex stopMutex;
  bool stopped = false;
};

namespace {

void machineRunVcpu(MachineVcpu* vcpu) {
  Machine* m = vcpu->machine;
  tCurrentVcpu = vcpu;
  // The simulated machine's threads are named "vm-...": the stand-in's, told apart from the player's.
  xthrSetName(("vm-vcpu" + std::to_string(vcpu->index)).c_str());
  for (;;) {
    MachineGuestProgram program;
    {
      std::unique_lock<std::mutex> lock(m->stateMutex);
      // Power-off is looked at before the queue, so programs still queued at that moment are
      // dropped, not run.
      vcpu->programQueued.wait(lock, [&] { return m->poweredOff.load() || !vcpu->queue.empty(); });
      if (m->poweredOff.load()) break;
      program = std::move(vcpu->queue.front());
      vcpu->queue.pop_front();
    }
    try {
      // Runs with no lock held, so a program may queue further programs or power the machine off,
      // both of which take stateMutex. Power-off does not interrupt it; a long program has to look
      // at machineGuestPoweredOff itself.
      program(*vcpu);
    } catch (const std::exception& e) {
      // A guest program that fails is a guest fault: the machine goes on.
      XLOG_W("%s: vcpu %d: guest program failed: %s", m->config.name.c_str(), vcpu->index, e.what());
    } catch (...) {
      XLOG_W("%s: vcpu %d: guest program failed", m->config.name.c_str(), vcpu->index);
    }
  }
  tCurrentVcpu = nullptr;
}

// The whole range [gpa, gpa + length) inside RAM or inside one BAR; false otherwise.
bool machineResolve(Machine* m, uint64_t gpa, uint64_t length, MachineTarget* target) {
  // Refuses a range that wraps past the end of the 64-bit address space, as the bounds tests below
  // rely on it not doing so.
  if (length == 0 || gpa + length < gpa) return false;
  if (gpa < m->config.ramBytes) {
    // Written as a subtraction so it cannot overflow. Eight bytes starting 4 bytes before the end
    // of RAM fail here, as 8 > 4, and do not run on into whatever lies behind.
    if (length > m->config.ramBytes - gpa) return false;
    target->host = m->ram + gpa;
    return true;
  }
  for (auto& slot : m->slots) {
    for (uint32_t bar = 0; bar < 6; ++bar) {
      uint64_t base = slot->barAddress[bar];
      // An address of 0 means the BAR is absent or the machine has not been started.
      if (base == 0 || gpa < base) continue;
      uint64_t offset = gpa - base;
      // Tests against the BAR's real size, not its power-of-two span, so the padding behind a BAR
      // of 0x3000 bytes in a 0x4000 span resolves to nothing.
      if (offset >= slot->barSize[bar] || length > slot->barSize[bar] - offset) continue;
      if (slot->barKind[bar] == MachineBarKind::Shared) {
        target->host = slot->barHost[bar] + offset;
      } else {
        target->slot = slot.get();
        target->bar = bar;
        target->offset = offset;
      }
      return true;
    }
  }
  return false;
}

bool machineValidAccessSize(uint64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// A naturally aligned guest access of 1, 2, 4 or 8 bytes to RAM is one access, as the processor makes
// it: device threads read and write such words (status words, ring indexes) at the same time, and a
// word the guest reads orders what the device wrote before it (and the other way round).
template <class T>
void machineRamLoad(const void* host, void* buffer) {
  // The acquire load pairs with a release store by a device thread: what the device wrote before
  // the word is visible once the guest has seen the word.
  const T v = __atomic_load_n(static_cast<const T*>(host), __ATOMIC_ACQUIRE);
  // memcpy because the caller's buffer, unlike the RAM address, need not be aligned.
  std::memcpy(buffer, &v, sizeof v);
}
// The mirror of the load: the release store publishes the word only after the guest's earlier
// writes, such as ring entries before their index.
template <class T>
void machineRamStore(void* host, const void* buffer) {
  T v;
  std::memcpy(&v, buffer, sizeof v);
  __atomic_store_n(static_cast<T*>(host), v, __ATOMIC_RELEASE);
}
// Decides between a single atomic access and a plain copy. RAM is mapped on a page boundary, so an
// aligned host address means an aligned guest address too.
bool machineRamWord(const void* host, uint64_t length) {
  return machineValidAccessSize(length) && reinterpret_cast<uintptr_t>(host) % length == 0;
}
void machineRamRead(const void* host, void* buffer, uint64_t length) {
  if (!machineRamWord(host, length)) {
    // A plain copy gives no ordering and may be seen half done by another thread, so words shared
    // with a device must be read with an aligned access of 1, 2, 4 or 8 bytes.
    std::memcpy(buffer, host, length);
    return;
  }
  switch (length) {
    case 1: machineRamLoad<uint8_t>(host, buffer); break;
    case 2: machineRamLoad<uint16_t>(host, buffer); break;
    case 4: machineRamLoad<uint32_t>(host, buffer); break;
    // Only length 8 gets here, as machineRamWord has ruled out the other sizes.
    default: machineRamLoad<uint64_t>(host, buffer); break;
  }
}
// Chooses between store and copy by the same rule as machineRamRead, so both directions of a
// shared word are single accesses.
void machineRamWrite(void* host, const void* buffer, uint64_t length) {
  if (!machineRamWord(host, length)) {
    std::memcpy(host, buffer, length);
    return;
  }
  switch (length) {
    case 1: machineRamStore<uint8_t>(host, buffer); break;
    case 2: machineRamStore<uint16_t>(host, buffer); break;
    case 4: machineRamStore<uint32_t>(host, buffer); break;
    default: machineRamStore<uint64_t>(host, buffer); break;
  }
}

// Returns null for a negative number and for one past the last device, which callers treat as an
// empty slot.
MachineSlot* machineSlotAt(Machine* m, int slot) {
  if (slot < 0 || slot >= static_cast<int>(m->slots.size())) return nullptr;
  return m->slots[slot].get();
}

// Takes an offset already rounded down to 4 bytes. The order of the sources matters: BAR registers
// come from the machine even when the device has callbacks, then the callback answers, then the
// stored image under its lock.
uint32_t machineConfigDword(Machine* m, MachineSlot* s, uint32_t offset) {
  if (offset >= kConfigBarFirst && offset < kConfigBarEnd) {
    // The machine owns the BARs: 32-bit non-prefetchable memory BARs below 4 GiB.
    return static_cast<uint32_t>(s->barAddress[(offset - kConfigBarFirst) / 4]);
  }
  if (s->device.configRead) return s->device.configRead(offset);
  std::lock_guard<std::mutex> lock(m->configMutex);
  return s->device.config[offset / 4];
}

// Bits of the configuration image the guest may change: the command register and the interrupt line.
uint32_t machineConfigWritableMask(uint32_t offset) {
  // The upper half of this word is the status register, which stays read-only.
  if (offset == 0x04) return 0x0000FFFFu;
  if (offset == 0x3C) return 0x000000FFu;
  return 0;
}

}  // namespace

Machine* machineCreate(const MachineConfig& config) {
  // Whole pages are required because the range allocator hands out RAM by the page.
  if (config.ramBytes == 0 || config.ramBytes % kMachinePageSize != 0 || config.ramBytes > kMachineMaxRamBytes) {
    XLOG_E("%s: guest RAM of %llu bytes cannot be built", config.name.c_str(),
           static_cast<unsigned long long>(config.ramBytes));
    return nullptr;
  }
  // Anonymous memory reads as zero and takes up physical pages only when touched, so a large guest
  // costs little until it uses its RAM.
  void* ram = mmap(nullptr, config.ramBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (ram == MAP_FAILED) {
    XLOG_E("%s: mapping guest RAM failed, errno %d", config.name.c_str(), errno);
    return nullptr;
  }
  auto* m = new Machine;
  m->config = config;
  // Any requested count is brought into 2 to 4, so 1 becomes 2 and 8 becomes 4. Later code must
  // read m->config.vcpuCount, not the caller's value.
  m->config.vcpuCount = std::clamp(config.vcpuCount, 2, 4);
  m->ram = static_cast<uint8_t*>(ram);
  // Page 0 stays with the firmware, so a guest-physical address of 0 can mean "no memory".
  m->freeRanges[kMachinePageSize] = config.ramBytes - kMachinePageSize;
  // Only the records are made here; the threads start in machineStart. Programs may already be
  // queued in between and run once the threads exist.
  for (int i = 0; i < m->config.vcpuCount; ++i) {
    auto vcpu = std::make_unique<MachineVcpu>();
    vcpu->machine = m;
    vcpu->index = i;
    m->vcpus.push_back(std::move(vcpu));
  }
  XLOG_I("%s: created with %llu MiB RAM and %d vcpus", m->config.name.c_str(),
         static_cast<unsigned long long>(config.ramBytes >> 20), m->config.vcpuCount);
  return m;
}

// Returns the slot number that interrupts and configuration accesses use, or -1. Slots are filled
// in order of adding and never removed, so the number stays valid for the life of the machine.
int machineAddPciDevice(Machine* m, MachinePciDevice device) {
  std::lock_guard<std::mutex> lock(m->stateMutex);
  if (m->started) {
    XLOG_E("%s: device %s added after start", m->config.name.c_str(), device.name.c_str());
    return -1;
  }
  if (m->slots.size() >= kMachineMaxPciSlots) {
    XLOG_E("%s: no free PCI slot for %s", m->config.name.c_str(), device.name.c_str());
    return -1;
  }
  // A partial configuration write reads the old value through one callback and writes it through
  // the other, so a device must bring both or neither.
  if (static_cast<bool>(device.configRead) != static_cast<bool>(device.configWrite)) {
    XLOG_E("%s: device %s has only one configuration callback", m->config.name.c_str(), device.name.c_str());
    return -1;
  }
  auto slot = std::make_unique<MachineSlot>();
  for (const MachineBar& bar : device.bars) {
    // Refuses an index past the sixth BAR, an empty or too large BAR, a second BAR with the same
    // index, and a trapped BAR whose device cannot serve register accesses. The size need not be a
    // power of two; machineStart rounds the span.
    bool bad = bar.index >= 6 || bar.size == 0 || bar.size > kMaxBarSize || slot->barSize[bar.index % 6] != 0 ||
               (bar.kind == MachineBarKind::Trapped && (!device.read || !device.write));
    if (bad) {
      XLOG_E("%s: device %s: BAR %u of %llu bytes refused", m->config.name.c_str(), device.name.c_str(), bar.index,
             static_cast<unsigned long long>(bar.size));
      return -1;
    }
    slot->barSize[bar.index] = bar.size;
    slot->barKind[bar.index] = bar.kind;
  }
  int index = static_cast<int>(m->slots.size());
  slot->line = kMachineFirstPciLine + index;
  // Interrupt pin A, routed to the device's own line.
  device.config[0x3C / 4] = (device.config[0x3C / 4] & 0xFFFF0000u) | 0x0100u | static_cast<uint32_t>(slot->line);
  slot->device = std::move(device);
  m->slots.push_back(std::move(slot));
  XLOG_D("%s: PCI slot %d: %s", m->config.name.c_str(), index, m->slots.back()->device.name.c_str());
  return index;
}

int machineAddPortRange(Machine* m, MachinePortRange range) {
  std::lock_guard<std::mutex> lock(m->stateMutex);
  // Computed in 32 bits so that a range ending exactly at 0x10000, such as base 0xFFFF with count
  // 1, is accepted and does not wrap to 0.
  uint32_t end = uint32_t{range.base} + range.count;
  bool bad = m->started || range.count == 0 || end > 0x10000 || !range.read || !range.write;
  for (const MachinePortRange& other : m->ports) {
    // Both ranges exclude their end, so 0x60+4 and 0x64+2 are neighbours and allowed, while 0x60+5
    // and 0x64+2 share port 0x64 and are refused.
    if (range.base < other.base + uint32_t{other.count} && other.base < end) bad = true;
  }
  if (bad) {
    XLOG_E("%s: port range %s %#x+%u refused", m->config.name.c_str(), range.name.c_str(), range.base, range.count);
    return XERR_INVAL;
  }
  m->ports.push_back(std::move(range));
  return 0;
}

int machineStart(Machine* m) {
  {
    std::lock_guard<std::mutex> lock(m->stateMutex);
    // A machine that was powered off cannot be started either, even if it never ran.
    if (m->started || m->poweredOff.load()) {
      XLOG_E("%s: start of a machine that already ran", m->config.name.c_str());
      return XERR_INVAL;
    }
  }
  // Firmware: lay the BARs out in the MMIO window, each aligned to its power-of-two size.
  uint64_t cursor = kMachineMmioBase;
  for (auto& slot : m->slots) {
    for (uint32_t bar = 0; bar < 6; ++bar) {
      if (slot->barSize[bar] == 0) continue;
      // With 4 KiB pages a BAR of 0x3000 bytes gets a span of 0x4000; a cursor at 0xE0005000 puts
      // it at 0xE0008000 and moves on to 0xE000C000.
      uint64_t span = powerOfTwoAtLeast(slot->barSize[bar]);
      uint64_t address = alignUp(cursor, span);
      if (address + span > kMachineMmioEnd) {
        XLOG_E("%s: MMIO window full at %s BAR %u", m->config.name.c_str(), slot->device.name.c_str(), bar);
        return XERR_NOMEM;
      }
      if (slot->barKind[bar] == MachineBarKind::Shared) {
        uint64_t bytes = alignUp(slot->barSize[bar], kMachinePageSize);
        // Only shared BARs need memory; a trapped BAR has an address range alone, and its accesses
        // go to the device's callbacks.
        void* host = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (host == MAP_FAILED) {
          XLOG_E("%s: mapping %s BAR %u failed, errno %d", m->config.name.c_str(), slot->device.name.c_str(), bar,
                 errno);
          return XERR_NOMEM;
        }
        // Recorded at once, so machineDestroy unmaps it even when a later BAR makes the start
        // fail.
        slot->barHost[bar] = static_cast<uint8_t*>(host);
        slot->barMapBytes[bar] = bytes;
      }
      slot->barAddress[bar] = address;
      cursor = address + span;
      XLOG_D("%s: %s BAR %u at %#llx, %llu bytes", m->config.name.c_str(), slot->device.name.c_str(), bar,
             static_cast<unsigned long long>(address), static_cast<unsigned long long>(slot->barSize[bar]));
    }
  }
  // A second pass, so the devices are told of their memory only when the whole layout has
  // succeeded, and before any vCPU thread can touch it.
  for (auto& slot : m->slots) {
    for (const MachineBar& bar : slot->device.bars) {
      if (bar.kind == MachineBarKind::Shared && bar.onMapped) bar.onMapped(bar.index, slot->barHost[bar.index]);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m->stateMutex);
    m->started = true;
    // The new threads need stateMutex for their first look at the queue, so they wait until this
    // block ends.
    for (auto& vcpu : m->vcpus) vcpu->thread = std::thread(machineRunVcpu, vcpu.get());
  }
  m->stateCond.notify_all();
  XLOG_I("%s: started with %zu PCI devices and %zu port ranges", m->config.name.c_str(), m->slots.size(),
         m->ports.size());
  return 0;
}

void machineRunGuest(Machine* m, int vcpu, MachineGuestProgram program) {
  MachineVcpu* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(m->stateMutex);
    if (m->poweredOff.load()) {
      XLOG_I("%s: machine is off, guest program dropped", m->config.name.c_str());
      return;
    }
    if (vcpu < 0) {
      // A negative number lets the machine choose, going round in turn: with two vCPUs, 0, 1, 0
      // and so on. Naming a vCPU does not move the turn.
      vcpu = m->nextVcpu;
      m->nextVcpu = (m->nextVcpu + 1) % m->config.vcpuCount;
    }
    if (vcpu >= m->config.vcpuCount) {
      XLOG_E("%s: no vcpu %d, guest program dropped", m->config.name.c_str(), vcpu);
      return;
    }
    target = m->vcpus[vcpu].get();
    // Programs for one vCPU run one after the other in the order queued; two vCPUs have no order
    // between them.
    target->queue.push_back(std::move(program));
  }
  // Only the vCPU that runs it: waking every idle one made each of them take the state mutex, in the
  // way of the one with work.
  target->programQueued.notify_one();
}

void machinePowerOff(Machine* m) {
  // All of it under the state mutex: a thread that saw the flag may stop and destroy the machine, and
  // it takes this mutex (machineStop powers off first) only once the waiters here were woken.
  std::lock_guard<std::mutex> lock(m->stateMutex);
  // Only the first call goes on, so powering off from a guest program and again from machineStop
  // is harmless.
  if (m->poweredOff.exchange(true)) return;
  XLOG_I("%s: power off", m->config.name.c_str());
  // Every vCPU ends its wait: the flag was set under the state mutex, so none misses it.
  for (auto& vcpu : m->vcpus) vcpu->programQueued.notify_all();
  m->stateCond.notify_all();
  // Taking the interrupt mutex orders the flag before any waiter's next look at it.
  {
    std::lock_guard<std::mutex> irqLock(m->irqMutex);
    // Also counts as an interrupt, so a waiter that is still spinning on the counter stops and
    // looks at the flag.
    m->irqRaised.fetch_add(1, std::memory_order_release);
  }
  m->irqCond.notify_all();
}

bool machineIsPoweredOff(Machine* m) { return m->poweredOff.load(); }

int machineWaitPowerOff(Machine* m, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m->stateMutex);
  auto off = [&] { return m->poweredOff.load(); };
  // A negative timeout waits without limit, and 0 only asks for the current state.
  if (timeoutMs < 0) {
    m->stateCond.wait(lock, off);
    return 0;
  }
  return m->stateCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), off) ? 0 : XERR_TIMEDOUT;
}

// Can be called more than once and from several threads. The vCPUs are told to stop first, then
// joined, then the devices are reset.
void machineStop(Machine* m) {
  if (tCurrentVcpu != nullptr && tCurrentVcpu->machine == m) XPL_FATAL();  // a vCPU cannot join itself
  machinePowerOff(m);
  // Held during the joins and resets, so a second caller returns only when the stop is complete. A
  // device's reset must therefore not call machineStop, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(m->stopMutex);
  if (m->stopped) return;
  for (auto& vcpu : m->vcpus) {
    // A machine that never started has no threads to join.
    if (vcpu->thread.joinable()) vcpu->thread.join();
  }
  // Reset after the vCPUs: no register access can race with a device dropping its mappings.
  for (auto& slot : m->slots) {
    if (slot->device.reset) slot->device.reset();
  }
  m->stopped = true;
  XLOG_I("%s: stopped", m->config.name.c_str());
}

void machineDestroy(Machine* m) {
  if (m == nullptr) return;
  // Threads must be gone before the memory is unmapped, as guest programs access RAM and shared
  // BARs directly.
  machineStop(m);
  {
    std::lock_guard<std::mutex> lock(m->apertureMutex);
    // Open apertures are only reported. Their pointers lead into guest RAM and become invalid with
    // the unmapping below.
    if (!m->apertures.empty()) {
      XLOG_W("%s: %zu guest-memory apertures still open at destruction", m->config.name.c_str(),
             m->apertures.size());
    }
  }
  for (auto& slot : m->slots) {
    for (uint32_t bar = 0; bar < 6; ++bar) {
      if (slot->barHost[bar] != nullptr) munmap(slot->barHost[bar], slot->barMapBytes[bar]);
    }
  }
  munmap(m->ram, m->config.ramBytes);
  delete m;
}

int machineVcpuCount(Machine* m) { return m->config.vcpuCount; }
uint64_t machineRamBytes(Machine* m) { return m->config.ramBytes; }

// Level-triggered: the device raises the line and has to lower it again. Lowering wakes nobody,
// since waiters look only for a raised line.
void machineSetPciIrq(Machine* m, int slot, int level) {
  if (machineSlotAt(m, slot) == nullptr) {
    XLOG_E("%s: interrupt of empty slot %d", m->config.name.c_str(), slot);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m->irqMutex);
    m->lines[kMachineFirstPciLine + slot] = level != 0;
    // Changed under the same mutex as the line, so a waiter that saw the line low and then read
    // the counter cannot miss the raise.
    if (level != 0) m->irqRaised.fetch_add(1, std::memory_order_release);
  }
  if (level != 0) m->irqCond.notify_all();
}

void machineDeliverMsi(Machine* m, uint64_t address, uint32_t data) {
  // The vector is the low byte of the data, so 0x4031 gives vector 0x31.
  uint32_t vector = data & 0xFF;
  // The low 20 bits of the address are masked off before the comparison, so they may hold anything
  // without the message being dropped.
  if ((address & ~0xFFFFFull) != kMachineMsiAddressBase || vector < kFirstMsiVector) {
    // The guest has not programmed (or misprogrammed) the message: real hardware loses it too.
    XLOG_W("%s: MSI address %#llx data %#x dropped", m->config.name.c_str(), static_cast<unsigned long long>(address),
           data);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m->irqMutex);
    // Setting a flag that is already set changes nothing, so two messages for one vector before
    // the guest waits are seen as one.
    m->msiPending[vector] = true;
    m->irqRaised.fetch_add(1, std::memory_order_release);
  }
  m->irqCond.notify_all();
}

// Hands out a direct pointer into guest RAM, not a copy, so both sides see each other's writes.
// BAR memory cannot be mapped this way.
void* machineMapGuestMemory(Machine* m, uint64_t gpa, uint64_t size) {
  // Checking gpa first keeps the subtraction from going below zero.
  if (size == 0 || gpa >= m->config.ramBytes || size > m->config.ramBytes - gpa) {
    XLOG_W("%s: aperture %#llx+%#llx is not inside guest RAM", m->config.name.c_str(),
           static_cast<unsigned long long>(gpa), static_cast<unsigned long long>(size));
    return nullptr;
  }
  void* host = m->ram + gpa;
  std::lock_guard<std::mutex> lock(m->apertureMutex);
  m->apertures.insert(host);
  return host;
}

int machineUnmapGuestMemory(Machine* m, void* hostAddress) {
  std::lock_guard<std::mutex> lock(m->apertureMutex);
  // Erasing by iterator removes a single entry; erasing by value would drop every aperture open at
  // this address.
  auto it = m->apertures.find(hostAddress);
  if (it == m->apertures.end()) {
    XLOG_W("%s: unmap of unknown aperture %p", m->config.name.c_str(), hostAddress);
    return XERR_INVAL;
  }
  m->apertures.erase(it);
  return 0;
}

Machine* machineVcpuMachine(MachineVcpu& vcpu) { return vcpu.machine; }
int machineVcpuIndex(MachineVcpu& vcpu) { return vcpu.index; }
bool machineGuestPoweredOff(MachineVcpu& vcpu) { return vcpu.machine->poweredOff.load(); }

uint32_t machineGuestConfigRead(MachineVcpu& vcpu, int slot, uint32_t offset, uint32_t size) {
  Machine* m = vcpu.machine;
  // All ones in the width of the access, 0xFF for one byte. Size 4 is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  uint32_t ones = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  // The size test comes first, so the remainder is never taken with size 0. Natural alignment also
  // keeps an access inside one 4-byte word.
  if ((size != 1 && size != 2 && size != 4) || offset % size != 0 || offset >= 256) {
    XLOG_W("%s: configuration read of %u bytes at %#x refused", m->config.name.c_str(), size, offset);
    return 0xFFFFFFFFu;
  }
  MachineSlot* s = machineSlotAt(m, slot);
  if (s == nullptr) return ones;  // an empty slot: how the guest finds the end of the bus
  uint32_t dword = machineConfigDword(m, s, offset & ~3u);
  // Moves the wanted bytes down: one byte at 0x3D reads the word at 0x3C and shifts by 8, which
  // gives the interrupt pin.
  return (dword >> (8 * (offset & 3))) & ones;
}

void machineGuestConfigWrite(MachineVcpu& vcpu, int slot, uint32_t offset, uint32_t value, uint32_t size) {
  Machine* m = vcpu.machine;
  MachineSlot* s = machineSlotAt(m, slot);
  if ((size != 1 && size != 2 && size != 4) || offset % size != 0 || offset >= 256 || s == nullptr) {
    XLOG_W("%s: configuration write of %u bytes at slot %d offset %#x refused", m->config.name.c_str(), size, slot,
           offset);
    return;
  }
  uint32_t base = offset & ~3u;
  if (base >= kConfigBarFirst && base < kConfigBarEnd) return;  // the BARs are fixed by the firmware
  uint32_t shift = 8 * (offset & 3);
  // The mask covers the bytes being written. One byte at 0x41 has base 0x40, shift 8 and mask
  // 0xFF00.
  uint32_t laneMask = (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << shift;
  uint32_t shifted = (value << shift) & laneMask;
  if (s->device.configWrite) {
    // Callbacks deal in whole words, so a smaller write is merged with the current value: writing
    // 0xAB at 0x41 over 0x11223344 passes on 0x1122AB44. A full word needs no read first.
    uint32_t merged = size == 4 ? value : (s->device.configRead(base) & ~laneMask) | shifted;
    s->device.configWrite(base, merged);
    return;
  }
  // Bits outside the writable mask are dropped silently. A 2-byte write at 0x06 has only upper
  // bits in its lane, so the status register keeps its value.
  uint32_t writable = machineConfigWritableMask(base) & laneMask;
  std::lock_guard<std::mutex> lock(m->configMutex);
  uint32_t& word = s->device.config[base / 4];
  word = (word & ~writable) | (shifted & writable);
}

int machineGuestRead(MachineVcpu& vcpu, uint64_t gpa, void* buffer, uint64_t length) {
  Machine* m = vcpu.machine;
  if (length == 0) return 0;
  MachineTarget target;
  if (!machineResolve(m, gpa, length, &target)) {
    XLOG_W("%s: vcpu %d: read of %llu bytes at %#llx hits nothing", m->config.name.c_str(), vcpu.index,
           static_cast<unsigned long long>(length), static_cast<unsigned long long>(gpa));
    // A failed read fills the buffer with ones, as a bus without a responder does, so the program
    // never works on uninitialised bytes.
    std::memset(buffer, 0xFF, length);
    return XERR_FAULT;
  }
  if (target.host != nullptr) {
    // RAM and shared BARs take any length and do not involve the device; only trapped BARs are
    // limited to register sizes.
    machineRamRead(target.host, buffer, length);
    return 0;
  }
  if (!machineValidAccessSize(length)) {
    XLOG_W("%s: vcpu %d: register read of %llu bytes at %#llx refused", m->config.name.c_str(), vcpu.index,
           static_cast<unsigned long long>(length), static_cast<unsigned long long>(gpa));
    std::memset(buffer, 0xFF, length);
    return XERR_INVAL;
  }
  int rc = target.slot->device.read(target.bar, target.offset, buffer, static_cast<uint32_t>(length));
  if (rc != 0) {
    XLOG_D("%s: %s refused a read at %#llx: %d", m->config.name.c_str(), target.slot->device.name.c_str(),
           static_cast<unsigned long long>(target.offset), rc);
    // Overwrites whatever the device may have written before it refused.
    std::memset(buffer, 0xFF, length);
  }
  return rc;
}

int machineGuestWrite(MachineVcpu& vcpu, uint64_t gpa, const void* buffer, uint64_t length) {
  Machine* m = vcpu.machine;
  if (length == 0) return 0;
  MachineTarget target;
  if (!machineResolve(m, gpa, length, &target)) {
    XLOG_W("%s: vcpu %d: write of %llu bytes at %#llx hits nothing", m->config.name.c_str(), vcpu.index,
           static_cast<unsigned long long>(length), static_cast<unsigned long long>(gpa));
    return XERR_FAULT;
  }
  if (target.host != nullptr) {
    machineRamWrite(target.host, buffer, length);
    return 0;
  }
  if (!machineValidAccessSize(length)) {
    XLOG_W("%s: vcpu %d: register write of %llu bytes at %#llx refused", m->config.name.c_str(), vcpu.index,
           static_cast<unsigned long long>(length), static_cast<unsigned long long>(gpa));
    return XERR_INVAL;
  }
  // Called on the vCPU's own thread with no machine lock held, so the device may raise an
  // interrupt or power the machine off from within the write.
  int rc = target.slot->device.write(target.bar, target.offset, buffer, static_cast<uint32_t>(length));
  if (rc != 0) {
    XLOG_D("%s: %s refused a write at %#llx: %d", m->config.name.c_str(), target.slot->device.name.c_str(),
           static_cast<unsigned long long>(target.offset), rc);
  }
  return rc;
}

int machineGuestPortRead(MachineVcpu& vcpu, uint16_t port, uint32_t size, uint32_t* value) {
  Machine* m = vcpu.machine;
  *value = 0xFFFFFFFFu;
  if (size != 1 && size != 2 && size != 4) {
    XLOG_W("%s: port read of %u bytes at %#x refused", m->config.name.c_str(), size, port);
    return XERR_INVAL;
  }
  for (const MachinePortRange& r : m->ports) {
    // The whole access has to lie in one range. In 32 bits, 2 bytes at port 0xFFFF end at 0x10001,
    // beyond any range, and do not wrap to port 0.
    if (port >= r.base && uint32_t{port} + size <= uint32_t{r.base} + r.count) {
      uint32_t v = 0;
      int rc = r.read(port, &v, size);
      // The caller's value is changed only on success; otherwise it keeps the all ones set at the
      // top.
      if (rc == 0) *value = v;
      return rc;
    }
  }
  XLOG_W("%s: port read at %#x hits nothing", m->config.name.c_str(), port);
  return XERR_FAULT;
}

int machineGuestPortWrite(MachineVcpu& vcpu, uint16_t port, uint32_t value, uint32_t size) {
  Machine* m = vcpu.machine;
  if (size != 1 && size != 2 && size != 4) {
    XLOG_W("%s: port write of %u bytes at %#x refused", m->config.name.c_str(), size, port);
    return XERR_INVAL;
  }
  for (const MachinePortRange& r : m->ports) {
    if (port >= r.base && uint32_t{port} + size <= uint32_t{r.base} + r.count) return r.write(port, value, size);
  }
  XLOG_W("%s: port write at %#x hits nothing", m->config.name.c_str(), port);
  return XERR_FAULT;
}

namespace {

// The condition is passed in and evaluated only under irqMutex. Returns 0 when it holds,
// XERR_TIMEDOUT when time runs out, and XERR_SHUTDOWN when the machine is off, even if the
// interrupt came as well.
template <typename Ready>
int machineWaitInterrupt(Machine* m, int timeoutMs, Ready ready) {
  std::unique_lock<std::mutex> lock(m->irqMutex);
  auto done = [&] { return m->poweredOff.load() || ready(); };
  // A device often answers within microseconds (a channel's next load): look for an interrupt a while
  // before sleeping, as a halted processor's wake-up costs more than that.
  if (timeoutMs != 0 && !done()) {
    // Read while the lock is still held after the condition failed, so any later interrupt makes
    // the counter differ and ends the spin.
    const uint64_t seen = m->irqRaised.load(std::memory_order_relaxed);
    lock.unlock();
    xtimeSpinFor(kXtimeSpinUs, [&] { return m->irqRaised.load(std::memory_order_acquire) != seen; });
    // A changed counter may belong to another line or vector, so the condition is checked again
    // under the lock, and the thread sleeps if it does not hold.
    lock.lock();
  }
  if (timeoutMs < 0) {
    m->irqCond.wait(lock, done);
  } else if (!m->irqCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
    return XERR_TIMEDOUT;
  }
  return m->poweredOff.load() ? XERR_SHUTDOWN : 0;
}

}  // namespace

// Does not clear the line. While the device keeps it raised, each further wait returns at once, so
// the program has to make the device lower it first.
int machineGuestWaitLine(MachineVcpu& vcpu, int line, int timeoutMs) {
  Machine* m = vcpu.machine;
  if (line < 0 || line >= kLineCount) {
    XLOG_W("%s: wait for unknown line %d", m->config.name.c_str(), line);
    return XERR_INVAL;
  }
  return machineWaitInterrupt(m, timeoutMs, [&] { return m->lines[line]; });
}

int machineGuestWaitMsi(MachineVcpu& vcpu, int vector, int timeoutMs) {
  Machine* m = vcpu.machine;
  if (vector < kFirstMsiVector || vector >= kVectorCount) {
    XLOG_W("%s: wait for unknown vector %d", m->config.name.c_str(), vector);
    return XERR_INVAL;
  }
  int rc = machineWaitInterrupt(m, timeoutMs, [&] { return m->msiPending[vector]; });
  // Consumes the message on success, so the next wait needs a new one. After a timeout or shutdown
  // the flag is left alone.
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(m->irqMutex);
    m->msiPending[vector] = false;
  }
  return rc;
}

uint64_t machineGuestAllocMemory(MachineVcpu& vcpu, uint64_t size, uint64_t align) {
  Machine* m = vcpu.machine;
  // An alignment of 0, or any below a page, becomes one page; a larger one must be a power of two
  // for alignUp.
  align = std::max(align, kMachinePageSize);
  // Limiting the size to RAM before it is rounded up keeps the rounding from overflowing. Failure
  // is reported as 0, which no allocation can return because page 0 is never in the free map.
  if (size == 0 || size > m->config.ramBytes || !isPowerOfTwo(align)) {
    XLOG_W("%s: allocation of %llu bytes aligned %llu refused", m->config.name.c_str(),
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
    return 0;
  }
  size = alignUp(size, kMachinePageSize);
  std::lock_guard<std::mutex> lock(m->memMutex);
  // Takes the lowest range that fits. The memory is not cleared, so it may still hold what an
  // earlier owner wrote.
  for (auto it = m->freeRanges.begin(); it != m->freeRanges.end(); ++it) {
    uint64_t start = it->first;
    uint64_t end = start + it->second;
    uint64_t address = alignUp(start, align);
    if (address >= end || size > end - address) continue;
    m->freeRanges.erase(it);
    // The unused parts go back as free ranges. With 0x1000 to 0x10000 free, 0x2000 bytes aligned
    // to 0x4000 land at 0x4000 and leave 0x1000 to 0x4000 and 0x6000 to 0x10000.
    if (address > start) m->freeRanges[start] = address - start;
    if (address + size < end) m->freeRanges[address + size] = end - (address + size);
    m->usedRanges[address] = size;
    return address;
  }
  XLOG_W("%s: guest RAM exhausted for %llu bytes", m->config.name.c_str(), static_cast<unsigned long long>(size));
  return 0;
}

void machineGuestFreeMemory(MachineVcpu& vcpu, uint64_t gpa) {
  Machine* m = vcpu.machine;
  std::lock_guard<std::mutex> lock(m->memMutex);
  // The address must be exactly one that was handed out; an address inside an allocation, or one
  // freed already, is logged and ignored.
  auto used = m->usedRanges.find(gpa);
  if (used == m->usedRanges.end()) {
    XLOG_W("%s: free of %#llx that was not allocated", m->config.name.c_str(), static_cast<unsigned long long>(gpa));
    return;
  }
  uint64_t start = gpa;
  uint64_t size = used->second;
  m->usedRanges.erase(used);
  // Join the neighbours so large allocations stay possible after many small ones.
  auto next = m->freeRanges.lower_bound(start);
  if (next != m->freeRanges.end() && next->first == start + size) {
    size += next->second;
    // erase returns the range after the removed one, so stepping back from it below still finds
    // the range in front of the freed one.
    next = m->freeRanges.erase(next);
  }
  if (next != m->freeRanges.begin()) {
    auto prev = std::prev(next);
    // Freeing 0x4000 to 0x6000 between the free ranges 0x1000 to 0x4000 and 0x6000 to 0x10000
    // takes in both and stores one range at 0x1000 of 0xF000 bytes.
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      m->freeRanges.erase(prev);
    }
  }
  m->freeRanges[start] = size;
}

// Returns to the calling program, which still has to finish by itself before its vCPU thread can
// end.
void machineGuestPowerOff(MachineVcpu& vcpu) { machinePowerOff(vcpu.machine); }
