// VM manager: the one layer between the player and the hypervisor back ends. It chooses the back end
// for this computer, defines the machine a back end hands out, the descriptor every emulated device
// appends to that machine, and the exceptions by which a back end reports a failure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xpl/xpl.h"

// ---- Devices -------------------------------------------------------------------------------------

enum : uint32_t {
  VMMGR_DEVICE_KIND_PCI = 0,
  VMMGR_DEVICE_KIND_PORTS = 1,
};

enum : uint32_t {
  VMMGR_REGION_KIND_SHARED = 0,   // memory the back end maps; its host address is stored for the device
  VMMGR_REGION_KIND_TRAPPED = 1,  // every access goes to the device's PCI callbacks
};

// Callbacks return 0 or an Xerr code (XERR_INVAL for a refused access).
using VmmgrPortReadFn = std::function<int(uint16_t port, uint32_t* value, uint32_t size)>;
using VmmgrPortWriteFn = std::function<int(uint16_t port, uint32_t value, uint32_t size)>;
using VmmgrPciReadFn = std::function<int(int64_t offset, void* value, uint32_t size)>;
using VmmgrPciWriteFn = std::function<int(int64_t offset, const void* value, uint32_t size)>;
using VmmgrResetFn = std::function<void()>;
using VmmgrRegionMappedFn = std::function<void(int regionIndex, uint64_t* hostAddress)>;

struct VmmgrDeviceRegion {
  uint32_t index = 0;  // region 0 is the register window by convention
  uint32_t kind = VMMGR_REGION_KIND_TRAPPED;
  uint64_t size = 0;
  uint64_t* hostAddress = nullptr;  // shared regions: where the back end stores the mapped host address
  VmmgrRegionMappedFn mapped;       // shared regions: called after mapping; may be empty
};

// One emulated device, copied by value into the machine's device list; fields that do not apply to
// the kind stay zero, empty or null.
struct VmmgrDevice {
  uint32_t kind = VMMGR_DEVICE_KIND_PCI;
  std::string name;
  std::string description;
  uint32_t portBase = 0;
  uint32_t portCount = 0;
  VmmgrPortReadFn portRead;
  VmmgrPortWriteFn portWrite;
  // Word 0 is the id dword (vendor id low 16 bits, device id high 16 bits); the device sets only
  // word 0, the rest belongs to the back end.
  std::array<uint32_t, 64> pciConfig{};
  std::vector<VmmgrDeviceRegion> regions;
  VmmgrPciReadFn pciRead;
  VmmgrPciWriteFn pciWrite;
  VmmgrResetFn reset;
  uintptr_t engineHandle = 0;  // the back end's handle of the device, filled when it creates it
};

// ---- Machine and back end ------------------------------------------------------------------------

// The virtual machine of one instance. Devices append their descriptors after openMachine and before
// start; the list must not change afterwards, since the back ends keep addresses into it. A device's
// position in the list is its device index.
class VmmgrMachine {
 public:
  virtual ~VmmgrMachine();
  // Configures and powers up the machine with the devices of the list; throws a VmmgrException.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Continues a machine its hypervisor paused after a runtime error (low memory, disk full).
  virtual void resume() = 0;
  // Blocks while the machine runs: 0 when it has ended, XERR_NOMEM or XERR_NOSPC when the
  // hypervisor paused it and the user should be asked.
  virtual int waitForFinish() = 0;
  // 1 raises the device's interrupt, 0 lowers it. Called on device threads and inside register
  // accesses, without a lock.
  virtual int raiseInterrupt(uint64_t deviceIndex, int level) = 0;
  // A host pointer to `size` bytes of guest memory, or null when the back end cannot map it.
  virtual void* createGuestMemoryAperture(uint64_t deviceIndex, uint64_t guestPhysicalAddress, uint64_t size) = 0;
  virtual void destroyGuestMemoryAperture(uint64_t deviceIndex, void* hostAddress) = 0;

  std::vector<VmmgrDevice> devices;
};

class VmmgrHypervisor {
 public:
  virtual ~VmmgrHypervisor();
  // "hyperv" or "vbox": the words the image traits use for supported hypervisors.
  virtual std::string name() = 0;
  virtual std::unique_ptr<VmmgrMachine> openMachine(const std::string& vm) = 0;

  // Once, on the core service thread, before anything else of the manager. The engine's
  // initialisation may throw VmmgrHypervisorInitFailed; the Hyper-V one never throws.
  static void init();
  // The back end for this computer, by the processor's hypervisor vendor.
  static std::unique_ptr<VmmgrHypervisor> select();
  // When the player ends; may run more than once.
  static void deinit();
};

// ---- Device descriptors --------------------------------------------------------------------------
// Every PCI device is described the same way, so the devices build their descriptors with these.
// Inline: device modules use the descriptor types without linking the manager.

// A PCI device: its id dword, its register window as region 0 (trapped: every access goes to the
// callbacks) and its callbacks. Shared regions follow with vmmgrAddSharedRegion.
inline VmmgrDevice vmmgrMakePciDevice(std::string name, std::string description, uint32_t pciId,
                                      uint64_t registerWindowSize, VmmgrPciReadFn pciRead, VmmgrPciWriteFn pciWrite,
                                      VmmgrResetFn reset) {
  VmmgrDevice device;
  device.kind = VMMGR_DEVICE_KIND_PCI;
  device.name = std::move(name);
  device.description = std::move(description);
  device.pciConfig[0] = pciId;
  VmmgrDeviceRegion registers;
  registers.index = 0;
  registers.kind = VMMGR_REGION_KIND_TRAPPED;
  registers.size = registerWindowSize;
  device.regions.push_back(std::move(registers));
  device.pciRead = std::move(pciRead);
  device.pciWrite = std::move(pciWrite);
  device.reset = std::move(reset);
  return device;
}

// Appends a shared region as the device's next region index; the back end stores the mapped host
// address at hostAddress and then calls `mapped` when it is set.
inline void vmmgrAddSharedRegion(VmmgrDevice& device, uint64_t size, uint64_t* hostAddress,
                                 VmmgrRegionMappedFn mapped = {}) {
  VmmgrDeviceRegion region;
  region.index = static_cast<uint32_t>(device.regions.size());
  region.kind = VMMGR_REGION_KIND_SHARED;
  region.size = size;
  region.hostAddress = hostAddress;
  region.mapped = std::move(mapped);
  device.regions.push_back(std::move(region));
}

// Appends the descriptor to the machine's list and returns its device index.
inline int64_t vmmgrAppendDevice(VmmgrMachine& machine, VmmgrDevice device) {
  machine.devices.push_back(std::move(device));
  return static_cast<int64_t>(machine.devices.size()) - 1;
}

// ---- Back-end registration -----------------------------------------------------------------------

enum class VmmgrBackend { Vbox = 0, Hyperv = 1 };

// What a back-end module gives the manager. The back-end modules (vmmgr/vbox, vmmgr/hyperv) fill
// these in with vmmgrRegisterBackend before VmmgrHypervisor::init runs; the manager itself never
// links them, so it builds and is tested without either.
struct VmmgrBackendOps {
  std::function<std::unique_ptr<VmmgrHypervisor>()> create;
  std::function<void()> init;
  std::function<void()> deinit;
  std::function<void(const std::string& source, const std::string& target)> cloneInstance;
  std::function<void(const std::string& source, const std::string& target)> createInstanceFromOriginal;
  std::function<void(const std::string& name)> createInstanceForNewImage;
  std::function<int(const std::string& name)> deleteInstance;  // 0, or -1 when it failed
};

void vmmgrRegisterBackend(VmmgrBackend backend, VmmgrBackendOps ops);
// The back end for this computer: Hyper-V exactly when the processor reports the hypervisor
// vendor "Microsoft Hv", else the engine. Logs "Hypervisor {} running" when a vendor is reported.
VmmgrBackend vmmgrChooseBackend();

// ---- Instance operations -------------------------------------------------------------------------
// Dispatched by the image of the instance named first: the engine's operation when its image lists
// "vbox", then the Hyper-V operation when it lists "hyperv". A failure propagates unchanged; when
// the engine's operation throws, the Hyper-V one does not run.

void vmmgrCloneInstance(const std::string& source, const std::string& target);
void vmmgrCreateInstanceFromOriginal(const std::string& source, const std::string& target);
void vmmgrCreateInstanceForNewImage(const std::string& name);
// The engine's result (0 or -1) when the image lists "vbox", else 0.
int vmmgrDeleteInstance(const std::string& name);

// ---- Exceptions ----------------------------------------------------------------------------------
// One class per failure; what() is the class name, so the class alone tells the player which dialog
// to show.

class VmmgrException : public Xexception {
 protected:
  explicit VmmgrException(const std::string& text) : Xexception(text) {}
};

#define VMMGR_DECLARE_EXCEPTION(Name)                \
  class Name : public VmmgrException {               \
   public:                                           \
    Name() : VmmgrException(#Name) {}                \
  };

VMMGR_DECLARE_EXCEPTION(VmmgrHypervisorMismatch)
VMMGR_DECLARE_EXCEPTION(VmmgrHypervisorSelectionFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrHypervisorSelectionFailedHypervEnabled)
VMMGR_DECLARE_EXCEPTION(VmmgrHypervisorInitFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineDeviceInitFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineOpenFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineDriverLoadFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineStartFailedNeedsPlusMode)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineStartFailedForAmdCpu)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineStartFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineStartOpenNetworkFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrLowDiskSpace)
VMMGR_DECLARE_EXCEPTION(VmmgrLkvrNotFound)
VMMGR_DECLARE_EXCEPTION(VmmgrDataDiskCorrupted)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineConfigurationFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineStopFailed)
VMMGR_DECLARE_EXCEPTION(VmmgrMachineWaitFailed)

#undef VMMGR_DECLARE_EXCEPTION

// Made with the decimal text of an error code by the engine's instance creation.
class VmmgrInstanceCreationFailed : public VmmgrException {
 public:
  VmmgrInstanceCreationFailed() : VmmgrException("VmmgrInstanceCreationFailed") {}
  explicit VmmgrInstanceCreationFailed(const std::string& text) : VmmgrException(text) {}
};
