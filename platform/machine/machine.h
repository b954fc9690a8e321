// The simulated machine: the hardware model both simulated hypervisor back ends run the player's
// devices on. It stands in for what a real hypervisor gives its device models, so the player's
// device code is driven exactly as it would be on real hardware: register accesses arrive on vCPU
// threads, concurrently, and interrupts, shared memory and guest-memory windows behave alike.
//
// What a machine has:
//   - Guest RAM: one anonymous mapping of MachineConfig::ramBytes at guest-physical address 0, with a
//     page allocator for guest programs (page 0 is never handed out, so 0 means "no memory").
//   - A PCI bus (bus 0, one function per slot, up to 32 slots). Each device brings a 256-byte
//     configuration image or its own configuration callbacks, and up to six memory BARs:
//       * trapped BARs: every guest access calls the device's read/write callback on the vCPU thread
//         that made it (offset inside the BAR, 1/2/4/8 bytes);
//       * shared BARs: host memory the guest sees at the BAR's address; at machineStart the host
//         address is handed to the device's mapped callback (the engine path).
//     The machine assigns BAR addresses at machineStart in the MMIO window (kMachineMmioBase up);
//     the BAR registers are the machine's and read-only to the guest; with configuration
//     callbacks every other configuration access goes to the device (the device-host path).
//   - Guest-memory apertures: machineMapGuestMemory gives the host a pointer into guest RAM for a
//     range the guest chose (the device-host path); ranges outside RAM are refused.
//   - I/O port ranges with read/write callbacks.
//   - Interrupts: one level line per PCI device (line 16 + slot, also in configuration byte 0x3C)
//     set with machineSetPciIrq, and message-signalled interrupts delivered with machineDeliverMsi
//     (address 0xFEExxxxx, vector = low byte of the data). Guest programs wait for either.
//   - Two to four vCPU threads. A guest program is a callable run on a vCPU thread with that vCPU's
//     handle; the machineGuest* functions are the guest's view of the hardware and may be called
//     only from guest programs. Programs queued on one vCPU run one after the other.
//   - Power-off: machinePowerOff (any thread, also a guest program) ends waits and stops the vCPUs
//     from taking new programs; machineStop joins them and calls every device's reset callback.
//
// Devices and port ranges are added before machineStart and never change afterwards, so the
// access paths read them without a lock; each device serialises its own state, as on real hardware.
// Guest mistakes (accesses to nothing, bad sizes, ranges outside memory) are logged at W and
// refused with an error code; they never stop the process.
//
// A typical back end: machineCreate, machineAddPciDevice / machineAddPortRange for each device,
// machineStart, machineRunGuest for the guest's programs, machineWaitPowerOff, machineStop,
// machineDestroy (or let MachineHandle do the last two).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Machine;
struct MachineVcpu;

inline constexpr uint64_t kMachinePageSize = 4096;
inline constexpr uint64_t kMachineMaxRamBytes = 0xC0000000ull;  // RAM ends where the MMIO window begins
inline constexpr uint64_t kMachineMmioBase = 0xC0000000ull;
inline constexpr uint64_t kMachineMmioEnd = 0xFEC00000ull;       // below the interrupt controllers
inline constexpr uint64_t kMachineMsiAddressBase = 0xFEE00000ull;
inline constexpr int kMachineMaxPciSlots = 32;
inline constexpr int kMachineFirstPciLine = 16;

struct MachineConfig {
  std::string name = "machine";
  uint64_t ramBytes = 64ull << 20;  // a multiple of the page size, at most kMachineMaxRamBytes
  int vcpuCount = 2;                // clamped to 2..4
};

enum class MachineBarKind : uint32_t { Trapped = 1, Shared = 0 };

struct MachineBar {
  uint32_t index = 0;  // 0..5
  MachineBarKind kind = MachineBarKind::Trapped;
  uint64_t size = 0;   // bytes; the BAR's address is aligned to this size rounded up to a power of two
  // Shared BARs: called once at machineStart with the host address of the BAR's memory.
  std::function<void(uint32_t index, uint8_t* hostAddress)> onMapped;
};

struct MachinePciDevice {
  std::string name;
  // Configuration image used when the configuration callbacks are not set; word 0 is the id dword
  // (vendor id low 16 bits, device id high 16 bits). The machine writes the BAR words, the
  // interrupt line and pin; the guest can write the command register and the interrupt line.
  std::array<uint32_t, 64> config{};
  // Device-owned configuration space (dword offsets 0..252, BAR words excluded).
  std::function<uint32_t(uint32_t offset)> configRead;
  std::function<void(uint32_t offset, uint32_t value)> configWrite;
  std::vector<MachineBar> bars;
  // Accesses to trapped BARs: 0 or an Xerr code (the guest then sees the access refused).
  std::function<int(uint32_t bar, uint64_t offset, void* value, uint32_t size)> read;
  std::function<int(uint32_t bar, uint64_t offset, const void* value, uint32_t size)> write;
  // Called by machineStop after the vCPUs have ended: the device drops its guest-memory mappings.
  std::function<void()> reset;
};

struct MachinePortRange {
  std::string name;
  uint16_t base = 0;
  uint16_t count = 0;
  std::function<int(uint16_t port, uint32_t* value, uint32_t size)> read;
  std::function<int(uint16_t port, uint32_t value, uint32_t size)> write;
};

using MachineGuestProgram = std::function<void(MachineVcpu& vcpu)>;

// Life cycle. machineCreate returns null for a configuration it cannot build (logged at E).
Machine* machineCreate(const MachineConfig& config);
// Adds a device before machineStart: its slot number, or -1 (logged at E) for a malformed device,
// a full bus or a started machine.
int machineAddPciDevice(Machine* machine, MachinePciDevice device);
// Adds a port range before machineStart: 0, or XERR_INVAL for an empty or overlapping range.
int machineAddPortRange(Machine* machine, MachinePortRange range);
// Assigns the BARs, maps the shared BARs (calling their mapped callbacks) and starts the vCPUs.
int machineStart(Machine* machine);
// Queues a program on vCPU `vcpu` (-1: the vCPUs in turn). Programs queued before machineStart run
// once it has started; after power-off they are dropped.
void machineRunGuest(Machine* machine, int vcpu, MachineGuestProgram program);
// Requests power-off; any thread, idempotent. Guest waits return XERR_SHUTDOWN from then on.
void machinePowerOff(Machine* machine);
bool machineIsPoweredOff(Machine* machine);
// Blocks until power-off was requested: 0, or XERR_TIMEDOUT after timeoutMs (negative: no limit).
int machineWaitPowerOff(Machine* machine, int timeoutMs);
// Powers off, joins the vCPUs and resets the devices (once). Never from a vCPU thread.
void machineStop(Machine* machine);
// machineStop, then releases guest RAM and shared memory.
void machineDestroy(Machine* machine);

struct MachineDeleter {
  void operator()(Machine* machine) const { machineDestroy(machine); }
};
using MachineHandle = std::unique_ptr<Machine, MachineDeleter>;

int machineVcpuCount(Machine* machine);
uint64_t machineRamBytes(Machine* machine);

// Host side of the devices.
// Sets the level line of the device in `slot`: non-zero raises, 0 lowers.
void machineSetPciIrq(Machine* machine, int slot, int level);
// Delivers one message-signalled interrupt; a message outside the interrupt address range is dropped.
void machineDeliverMsi(Machine* machine, uint64_t address, uint32_t data);
// A host pointer to `size` bytes of guest RAM at `guestPhysicalAddress`, or null (logged at W) when
// the range is empty or does not lie wholly inside RAM.
void* machineMapGuestMemory(Machine* machine, uint64_t guestPhysicalAddress, uint64_t size);
// Releases a pointer of machineMapGuestMemory: 0, or XERR_INVAL for one it did not give out.
int machineUnmapGuestMemory(Machine* machine, void* hostAddress);

// Guest side: only from guest programs, with their own vCPU.
Machine* machineVcpuMachine(MachineVcpu& vcpu);
int machineVcpuIndex(MachineVcpu& vcpu);
bool machineGuestPoweredOff(MachineVcpu& vcpu);
// Configuration space of bus 0; offset aligned to size (1, 2 or 4). An empty slot reads all ones.
uint32_t machineGuestConfigRead(MachineVcpu& vcpu, int slot, uint32_t offset, uint32_t size);
void machineGuestConfigWrite(MachineVcpu& vcpu, int slot, uint32_t offset, uint32_t value, uint32_t size);
// Memory by guest-physical address: RAM and shared BARs take any length; a trapped BAR takes one
// access of 1, 2, 4 or 8 bytes, handed to the device. 0 or an Xerr code; a refused read leaves
// all ones in the buffer.
int machineGuestRead(MachineVcpu& vcpu, uint64_t guestPhysicalAddress, void* buffer, uint64_t length);
int machineGuestWrite(MachineVcpu& vcpu, uint64_t guestPhysicalAddress, const void* buffer, uint64_t length);
// I/O ports, 1, 2 or 4 bytes inside one range. 0 or an Xerr code (a refused read gives all ones).
int machineGuestPortRead(MachineVcpu& vcpu, uint16_t port, uint32_t size, uint32_t* value);
int machineGuestPortWrite(MachineVcpu& vcpu, uint16_t port, uint32_t value, uint32_t size);
// Interrupt waits: 0 when it came, XERR_TIMEDOUT after timeoutMs (negative: no limit), XERR_SHUTDOWN
// at power-off. A line counts while it is high; an MSI vector is consumed by the wait that sees it.
int machineGuestWaitLine(MachineVcpu& vcpu, int line, int timeoutMs);
int machineGuestWaitMsi(MachineVcpu& vcpu, int vector, int timeoutMs);
// Guest RAM pages: the guest-physical address, or 0 when no free range fits. `align` is a power of
// two; smaller than a page counts as a page.
uint64_t machineGuestAllocMemory(MachineVcpu& vcpu, uint64_t size, uint64_t align);
void machineGuestFreeMemory(MachineVcpu& vcpu, uint64_t guestPhysicalAddress);
// The guest powers its machine off (the vCPUs end after their current programs).
void machineGuestPowerOff(MachineVcpu& vcpu);
