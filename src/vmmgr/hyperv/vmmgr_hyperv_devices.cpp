// The player's PCI devices on the device host: the callbacks the platform calls for configuration
// space and register-window accesses, message-signalled interrupts and guest-memory apertures.
#include <boost/json.hpp>

#include "vmmgr/hyperv/vmmgr_hyperv_internal.h"

// Presents each PCI device of the machine to the device host and carries guest accesses back to
// it. configureHdvHost builds one context per device and creates an instance for each PCI one; the
// host then passes that context to the static callbacks, which serve configuration space from the
// device's pciConfig and forward BAR 0 accesses to its pciRead and pciWrite. Interrupts go the
// other way: raiseInterrupt marks a message as held, and it is delivered at once or by the
// configuration write that completes its setup. The context's mutex guards both the configuration
// words and the held flag.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

void vmmgrHypervStartSerialReader(const boost::json::value& description);

namespace {

// Byte offsets into configuration space; the code divides them by 4 to index the 32-bit words of
// pciConfig, so 0x44 is word 17.
constexpr uint32_t kConfigEnd = 252;  // 0xFC..0xFF read as 0 and ignore writes
constexpr uint32_t kMsiCap = 0x40;
constexpr uint32_t kMsiAddressLow = 0x44;
constexpr uint32_t kMsiAddressHigh = 0x48;
constexpr uint32_t kMsiData = 0x4C;
constexpr uint32_t kMsiEnableBit = 1u << 16;  // message control bit 0, in the capability's first word
constexpr uint64_t kRegisterWindowBytes = 4096;

// The pointer is the one createDeviceInstance gave to HdvCreateDeviceInstance, so the cast holds
// only while that call passes a VmmgrHypervDeviceContext.
VmmgrHypervDeviceContext& ctxOf(void* context) { return *static_cast<VmmgrHypervDeviceContext*>(context); }
const std::string& nameOf(void* context) { return ctxOf(context).device->name; }

}  // namespace

// ---- The device interface: one callbacks record for every device, the context names the device --------

HcsResult VmmgrHypervDevices::initialize(void*) {
  XLOGF_I("{}", "initialize");
  return kHcsOk;
}

void VmmgrHypervDevices::teardown(void* context) {
  XLOGF_I("{}: for device {}", "teardown", nameOf(context));
  if (ctxOf(context).device->reset) ctxOf(context).device->reset();
}

HcsResult VmmgrHypervDevices::setConfiguration(void* context, uint32_t, const char16_t**) {
  XLOGF_I("{}: for device {}", "setConfiguration", nameOf(context));
  return kHcsOk;
}

HcsResult VmmgrHypervDevices::getDetails(void* context, HdvPciPnpId* pnp, uint32_t probedBarsCount, uint32_t* probedBars) {
  XLOGF_I("{}: probedBarsCount {}", "getDetails", probedBarsCount);
  VmmgrHypervDeviceContext& c = ctxOf(context);
  std::array<uint32_t, 64> config;
  {
    // Copied under the lock so that the ids and the class come from one consistent state, without
    // holding the mutex through the checks below.
    std::lock_guard<std::mutex> lock(c.mutex);
    config = c.device->pciConfig;
  }
  // Word 0 holds the vendor in its low half and the device in its high half: 0x56781234 gives
  // vendor 0x1234 and device 0x5678. Word 2 has the class in its top bytes, 0x08 and 0x80 after
  // createDeviceInstance.
  pnp->vendorId = static_cast<uint16_t>(config[0]);
  pnp->deviceId = static_cast<uint16_t>(config[0] >> 16);
  pnp->revisionId = 0;
  pnp->progIf = 0;
  pnp->subClass = static_cast<uint8_t>(config[2] >> 16);
  pnp->baseClass = static_cast<uint8_t>(config[2] >> 24);
  pnp->subVendorId = pnp->vendorId;
  pnp->subSystemId = 0xFFFF;
  // Checked before the loop below, which writes kHdvPciBarCount entries into an array sized by the
  // caller.
  if (probedBarsCount != kHdvPciBarCount) {
    XLOGF_E("{}: the device host asks for {} BARs", "getDetails", probedBarsCount);
    XPL_FATAL();
  }
  for (uint32_t i = 0; i < kHdvPciBarCount; ++i) probedBars[i] = 0;
  int trapped = 0;
  for (const VmmgrDeviceRegion& r : c.device->regions) {
    if (r.kind != VMMGR_REGION_KIND_TRAPPED) continue;
    // BAR 0 is reported with a fixed size of 4 KiB, so a larger window could not be reached in
    // full.
    if (r.size > kRegisterWindowBytes) {
      XLOGF_E("{}: device {} has a register window of {} bytes", "getDetails", c.device->name, r.size);
      XPL_FATAL();
    }
    ++trapped;
  }
  // Register accesses arrive through BAR 0 alone and carry no region number, so the device must
  // have exactly one trapped region.
  if (trapped != 1) {
    XLOGF_E("{}: device {} has {} register windows", "getDetails", c.device->name, trapped);
    XPL_FATAL();
  }
  // A probed BAR states its size through its clear low bits: inverting 0xFFFFFFFFFFFFF000 and
  // adding 1 gives 0x1000, or 4096 bytes.
  const uint64_t bar01 = 0xFFFFFFFFFFFFF000ull;  // BAR 0: 4 KiB of memory; BAR 1 its upper half
  probedBars[0] = static_cast<uint32_t>(bar01);
  probedBars[1] = static_cast<uint32_t>(bar01 >> 32);
  return kHcsOk;
}

HcsResult VmmgrHypervDevices::start(void* context) {
  XLOGF_I("{}: for device {}", "start", nameOf(context));
  return kHcsOk;
}

void VmmgrHypervDevices::stop(void*) {}

HcsResult VmmgrHypervDevices::readConfigSpace(void* context, uint32_t offset, uint32_t* value) {
  XLOGF_D("{}: for device {}, offset {}", "readConfigSpace", nameOf(context), offset);
  VmmgrHypervDeviceContext& c = ctxOf(context);
  std::lock_guard<std::mutex> lock(c.mutex);
  *value = offset < kConfigEnd ? c.device->pciConfig[offset / 4] : 0;
  return kHcsOk;
}

HcsResult VmmgrHypervDevices::writeConfigSpace(void* context, uint32_t offset, uint32_t value) {
  XLOGF_D("{}: for device {}, offset {}, value {}", "writeConfigSpace", nameOf(context), offset, value);
  VmmgrHypervDeviceContext& c = ctxOf(context);
  std::lock_guard<std::mutex> lock(c.mutex);
  // The write is dropped but reported as a success, so a guest that touches the last word sees no
  // fault.
  if (offset >= kConfigEnd) return kHcsOk;
  uint32_t& word = c.device->pciConfig[offset / 4];
  // Command/status and the capability header keep their set bits, so the fixed capability bytes
  // survive whatever the guest writes.
  if (offset / 4 == 1 || offset / 4 == kMsiCap / 4) {
    // For example, with word 1 at 0x00100000, a guest write of 0x00000006 leaves 0x00100006 and
    // the capabilities-list status bit stays set.
    word |= value;
  } else {
    word = value;
  }
  const uint32_t w = offset / 4;
  // The guest may program address, data and enable bit in any order, so a write to any of the four
  // words can be the one that completes the message. The mutex taken above is still held, as the
  // delivery requires.
  if (w == kMsiCap / 4 || w == kMsiAddressLow / 4 || w == kMsiAddressHigh / 4 || w == kMsiData / 4) {
    vmmgrHypervDeliverHeldMsi(c);
  }
  return kHcsOk;
}

HcsResult VmmgrHypervDevices::readInterceptedMemory(void* context, uint32_t barIndex, uint64_t offset, uint64_t length, uint8_t* value) {
  VmmgrHypervDeviceContext& c = ctxOf(context);
  // getDetails reports a size for BARs 0 and 1 only, and BAR 1 is the upper half of BAR 0's
  // address, so no access is expected under another index.
  if (barIndex != 0) {
    XLOGF_E("{}: device {} accessed through BAR {}", "readInterceptedMemory", c.device->name, barIndex);
    XPL_FATAL();
  }
  XLOGF_D("{}: for device {}, barIndex {}, offset {}, length {}", "readInterceptedMemory", c.device->name, barIndex,
          offset, length);
  // The context's mutex is not held during the device's callback. It is not recursive, so holding
  // it would deadlock a callback that calls raiseInterrupt for its own device. A device without
  // pciRead takes the same path as a failing one.
  int rc = c.device->pciRead ? c.device->pciRead(static_cast<int64_t>(offset), value, static_cast<uint32_t>(length))
                             : XERR_INVAL;
  if (rc != 0) {
    // The guest can cause this; the access is refused and the process goes on.
    XLOGF_E("pciReadFn failed for device {}", c.device->name);
    return kHcsFail;
  }
  return kHcsOk;
}

HcsResult VmmgrHypervDevices::writeInterceptedMemory(void* context, uint32_t barIndex, uint64_t offset, uint64_t length,
                                    const uint8_t* value) {
  VmmgrHypervDeviceContext& c = ctxOf(context);
  if (barIndex != 0) {
    XLOGF_E("{}: device {} accessed through BAR {}", "writeInterceptedMemory", c.device->name, barIndex);
    XPL_FATAL();
  }
  XLOGF_D("{}: for device {}, barIndex {}, offset {}, length {}", "writeInterceptedMemory", c.device->name, barIndex,
          offset, length);
  // Runs without the context's mutex for the same reason as the read, since a register write may
  // well make the device raise its interrupt.
  int rc = c.device->pciWrite ? c.device->pciWrite(static_cast<int64_t>(offset), value, static_cast<uint32_t>(length))
                              : XERR_INVAL;
  if (rc != 0) {
    XLOGF_E("pciWriteFn failed for device {}", c.device->name);
    return kHcsFail;
  }
  return kHcsOk;
}

// Initialised by position, so the order must match HdvPciDeviceInterface. It has static storage,
// which keeps the address given to the device host valid for every instance.
const HdvPciDeviceInterface VmmgrHypervDevices::record = {
    kHdvPciInterfaceVersion1,
    VmmgrHypervDevices::initialize,
    VmmgrHypervDevices::teardown,
    VmmgrHypervDevices::setConfiguration,
    VmmgrHypervDevices::getDetails,
    VmmgrHypervDevices::start,
    VmmgrHypervDevices::stop,
    VmmgrHypervDevices::readConfigSpace,
    VmmgrHypervDevices::writeConfigSpace,
    VmmgrHypervDevices::readInterceptedMemory,
    VmmgrHypervDevices::writeInterceptedMemory,
};

namespace {

// Null for an index out of range, which includes every index before configureHdvHost has filled
// the contexts. Callers must test the result.
VmmgrHypervDeviceContext* vmmgrHypervContextAt(VmmgrMachineHyperv& m, uint64_t deviceIndex, const char* what) {
  if (deviceIndex >= m.contexts.size() || !m.contexts[deviceIndex]) {
    XLOGF_W("{}: no device {}", what, deviceIndex);
    return nullptr;
  }
  return m.contexts[deviceIndex].get();
}

}  // namespace

void vmmgrHypervDeliverHeldMsi(VmmgrHypervDeviceContext& c) {
  const auto& cfg = c.device->pciConfig;
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // Low 0xFEE00000 and high 0 give address 0xFEE00000; high 1 would give 0x1FEE00000.
  const uint64_t address = cfg[kMsiAddressLow / 4] | (uint64_t{cfg[kMsiAddressHigh / 4]} << 32);
  const uint32_t data = cfg[kMsiData / 4] & 0xFFFF;
  // A zero address or zero data counts as not yet programmed, and the message stays held for a
  // later configuration write.
  if (!c.msiHeld || !(cfg[kMsiCap / 4] & kMsiEnableBit) || address == 0 || data == 0) return;
  // One flag stands for the pending interrupt, so several raises before the guest enables the
  // message end in a single delivery.
  c.msiHeld = false;
  vmmgrHypervApi().HdvDeliverGuestInterrupt(reinterpret_cast<HdvDevice>(c.device->engineHandle), address, data);
}

void VmmgrMachineHyperv::configureHdvHost() {
  // A host left from an earlier start goes first: its instances hold raw pointers to the contexts
  // that are cleared further down. errno is restored so that the teardown does not change what the
  // caller sees in it.
  if (deviceHost) {
    int saved = errno;
    if (vmmgrHypervApi().HdvTeardownDeviceHost) vmmgrHypervApi().HdvTeardownDeviceHost(deviceHost);
    errno = saved;
    deviceHost = nullptr;
  }
  // These three are later called without a null test, so their absence has to fail the start here.
  // The aperture functions are tested at each use instead.
  if (!vmmgrHypervApi().HdvInitializeDeviceHost || !vmmgrHypervApi().HdvCreateDeviceInstance ||
      !vmmgrHypervApi().HdvDeliverGuestInterrupt) {
    XLOGF_E("{}: device host functions are not available", __func__);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // Needs the compute system handle in "system", so the system must be created before this method
  // runs.
  HcsResult r = vmmgrHypervApi().HdvInitializeDeviceHost(system, &deviceHost);
  if (r < 0) {
    XLOGF_E("{}: HdvInitializeDeviceHost failed, result {:X}", __func__, static_cast<uint32_t>(r));
    XPL_THROW(VmmgrMachineStartFailed());
  }
  const boost::json::object& fiov =
      description.at("HcsSystem").at("VirtualMachine").at("Devices").at("FlexibleIov").as_object();
  auto member = fiov.begin();
  contexts.clear();
  // Every device gets a context, port devices too, so that a position in contexts equals the
  // device index used by raiseInterrupt and the aperture calls. Each context is allocated
  // separately, so its address survives the vector's growth.
  for (VmmgrDevice& d : devices) {
    auto c = std::make_unique<VmmgrHypervDeviceContext>();
    c->machine = this;
    c->device = &d;
    contexts.push_back(std::move(c));
  }
  for (auto& c : contexts) {
    // Entries are matched to PCI devices by order, not by name. For PCI, port, PCI the first
    // device takes entry 0, the port device takes none and the third takes entry 1; reordering
    // either list changes the pairing.
    if (c->device->kind != VMMGR_DEVICE_KIND_PCI) continue;  // port devices are not presented here
    if (member == fiov.end()) {
      XLOGF_E("{}: no FlexibleIov entry left for device {}", "VmmgrMachineHyperv::configureHdvHost", c->device->name);
      XPL_FATAL();
    }
    const std::string emulatorId(member->value().at("EmulatorId").as_string());
    ++member;
    createDeviceInstance(*c, deviceHost, emulatorId);
  }
  vmmgrHypervStartSerialReader(description);
}

void VmmgrMachineHyperv::createDeviceInstance(VmmgrHypervDeviceContext& c, HdvHost host, const std::string& emulatorId) {
  VmmgrDevice& d = *c.device;
  {
    // The lock covers only the edit of the configuration words. It must be released before
    // HdvCreateDeviceInstance, since callbacks such as getDetails and readConfigSpace take the
    // same mutex.
    std::lock_guard<std::mutex> lock(c.mutex);
    auto& cfg = d.pciConfig;
    cfg[0x04 / 4] = (cfg[0x04 / 4] & 0x0000FFFFu) | (0x0010u << 16);           // status: capabilities list
    cfg[0x08 / 4] = (cfg[0x08 / 4] & 0x0000FFFFu) | (0x80u << 16) | (0x08u << 24);  // system peripheral, other
    cfg[0x34 / 4] = (cfg[0x34 / 4] & 0xFFFFFF00u) | kMsiCap;                     // capabilities pointer
    // The whole word is replaced, giving 0x00800005 with the enable bit clear, so messages are
    // held again after a new start. A guest that enables the message writes 0x00810005, which sets
    // kMsiEnableBit.
    cfg[kMsiCap / 4] = 0x05u | (0x0080u << 16);  // MSI, last capability, 64-bit address, one vector
  }
  HcsGuid guid{};
  if (!vmmgrHypervParseGuid(emulatorId, &guid)) {
    XLOGF_E("{}: Failed to parse Device guid for {}: {}", __func__, d.name, emulatorId);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  HdvDevice handle = nullptr;
  // The parsed EmulatorId serves as both class id and instance id. The host keeps &c for its
  // callbacks, so the context must outlive the instance.
  HcsResult r = vmmgrHypervApi().HdvCreateDeviceInstance(host, kHdvDeviceTypePci, &guid, &guid, &VmmgrHypervDevices::record,
                                                         &c, &handle);
  if (r < 0) {
    XLOGF_E("{}: Failed to create device instance for device {}, result {:X}", __func__, d.name,
            static_cast<uint32_t>(r));
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // Interrupt delivery and the aperture calls turn this number back into the HdvDevice handle.
  d.engineHandle = reinterpret_cast<uintptr_t>(handle);
  XLOGF_I("{}: Successfully exiting", __func__);
}

int VmmgrMachineHyperv::raiseInterrupt(uint64_t deviceIndex, int level) {
  // Returns before the index is looked up, so lowering succeeds even for an unknown device.
  if (level == 0) return 0;  // a message has no line to lower
  VmmgrHypervDeviceContext* c = vmmgrHypervContextAt(*this, deviceIndex, __func__);
  if (!c) return XERR_INVAL;
  std::lock_guard<std::mutex> lock(c->mutex);
  // Held until the guest has programmed and enabled the message: sent earlier, it would go nowhere
  // and the guest would wait for it forever.
  c->msiHeld = true;
  // Clears msiHeld if the message could be sent, so the flag tested next tells whether it is still
  // waiting. Either way the caller gets 0.
  vmmgrHypervDeliverHeldMsi(*c);
  if (c->msiHeld) XLOGF_D("{}: interrupt of device {} held until its message is enabled", __func__, c->device->name);
  return 0;
}

void* VmmgrMachineHyperv::createGuestMemoryAperture(uint64_t deviceIndex, uint64_t guestPhysicalAddress, uint64_t size) {
  VmmgrHypervDeviceContext* c = vmmgrHypervContextAt(*this, deviceIndex, __func__);
  if (!c || !vmmgrHypervApi().HdvCreateGuestMemoryAperture) return nullptr;
  // The platform call takes a 32-bit size; without this limit 0x100000000 would be cut to 0 by the
  // cast below.
  if (size == 0 || size > UINT32_MAX) {
    XLOGF_E("{}: failed to create guest memory aperture, size {}", __func__, size);
    return nullptr;
  }
  void* host = nullptr;
  HcsResult r = vmmgrHypervApi().HdvCreateGuestMemoryAperture(reinterpret_cast<HdvDevice>(c->device->engineHandle),
                                                              guestPhysicalAddress, static_cast<uint32_t>(size), 0,
                                                              &host);
  if (r < 0) {
    XLOGF_E("{}: failed to create guest memory aperture, result {}", __func__, r);
    return nullptr;
  }
  return host;
}

void VmmgrMachineHyperv::destroyGuestMemoryAperture(uint64_t deviceIndex, void* hostAddress) {
  // The aperture is released through the handle of the device at this index, so callers pass the
  // index they created it with. A failure is only logged, as the method has no result to report it
  // in.
  VmmgrHypervDeviceContext* c = vmmgrHypervContextAt(*this, deviceIndex, __func__);
  if (!c || !vmmgrHypervApi().HdvDestroyGuestMemoryAperture) return;
  HcsResult r =
      vmmgrHypervApi().HdvDestroyGuestMemoryAperture(reinterpret_cast<HdvDevice>(c->device->engineHandle), hostAddress);
  if (r < 0) {
    XLOGF_E("Failed in HdvDestroyGuestMemoryAperture device {} addr {}: (hr={:X})", c->device->name, hostAddress,
            static_cast<uint32_t>(r));
  }
}
