// libVmDeviceHost.so: the device host calls. The devices live with their compute system in
// libComputeCore.so, which this library is linked against; every call is passed on to it.
#include "hcs/hcs_api.h"

extern "C" {
// Passes the exported Hdv calls straight on to LkvHcsDev functions that are declared here by hand
// and resolved at link time. Handles, pointers and result codes go through unchanged, so this
// layer keeps no state, takes no lock and checks no argument. Reading and writing guest memory
// share one copy function that a flag tells apart, while the doorbell pair is answered here
// without a call.
HcsResult LkvHcsDevInitializeDeviceHost(HcsSystem computeSystem, HdvHost* host);
// With C linkage the symbol carries no parameter types, so a declaration here that drifts from its
// definition would still link. Change both together.
HcsResult LkvHcsDevTeardownDeviceHost(HdvHost host);
HcsResult LkvHcsDevCreateDeviceInstance(HdvHost host, uint32_t deviceType, const HcsGuid* deviceClassId,
                                        const HcsGuid* deviceInstanceId, const void* deviceInterface,
                                        void* deviceContext, HdvDevice* deviceHandle);
HcsResult LkvHcsDevDeliverGuestInterrupt(HdvDevice device, uint64_t msiAddress, uint32_t msiData);
HcsResult LkvHcsDevCreateGuestMemoryAperture(HdvDevice device, uint64_t gpa, uint32_t byteCount, int32_t writeProtected,
                                             void** mappedAddress);
HcsResult LkvHcsDevDestroyGuestMemoryAperture(HdvDevice device, void* mappedAddress);
// The flag gives the direction: true copies from buffer into guest memory, false from guest memory
// into buffer.
HcsResult LkvHcsDevCopyGuestMemory(HdvDevice device, uint64_t gpa, uint32_t byteCount, uint8_t* buffer, bool toGuest);

HcsResult HdvInitializeDeviceHost(HcsSystem computeSystem, HdvHost* host) {
  return LkvHcsDevInitializeDeviceHost(computeSystem, host);
}
HcsResult HdvTeardownDeviceHost(HdvHost host) { return LkvHcsDevTeardownDeviceHost(host); }
HcsResult HdvCreateDeviceInstance(HdvHost host, uint32_t deviceType, const HcsGuid* deviceClassId,
                                  const HcsGuid* deviceInstanceId, const void* deviceInterface, void* deviceContext,
                                  HdvDevice* deviceHandle) {
  return LkvHcsDevCreateDeviceInstance(host, deviceType, deviceClassId, deviceInstanceId, deviceInterface,
                                       deviceContext, deviceHandle);
}
HcsResult HdvDeliverGuestInterrupt(HdvDevice device, uint64_t msiAddress, uint32_t msiData) {
  return LkvHcsDevDeliverGuestInterrupt(device, msiAddress, msiData);
}
HcsResult HdvCreateGuestMemoryAperture(HdvDevice device, uint64_t guestPhysicalAddress, uint32_t byteCount,
                                       int32_t writeProtected, void** mappedAddress) {
  return LkvHcsDevCreateGuestMemoryAperture(device, guestPhysicalAddress, byteCount, writeProtected, mappedAddress);
}
HcsResult HdvDestroyGuestMemoryAperture(HdvDevice device, void* mappedAddress) {
  return LkvHcsDevDestroyGuestMemoryAperture(device, mappedAddress);
}
HcsResult HdvReadGuestMemory(HdvDevice device, uint64_t guestPhysicalAddress, uint32_t byteCount, uint8_t* buffer) {
  return LkvHcsDevCopyGuestMemory(device, guestPhysicalAddress, byteCount, buffer, false);
}
HcsResult HdvWriteGuestMemory(HdvDevice device, uint64_t guestPhysicalAddress, uint32_t byteCount,
                              const uint8_t* buffer) {
  // The cast only fits the shared signature, whose buffer is writable for the read direction. With
  // true passed, the buffer is the source of the copy.
  return LkvHcsDevCopyGuestMemory(device, guestPhysicalAddress, byteCount, const_cast<uint8_t*>(buffer), true);
}
// Both doorbell calls ignore their arguments and register nothing, so a caller has to cope with
// kHcsNotImplemented.
HcsResult HdvRegisterDoorbell(HdvDevice, uint32_t, uint64_t, uint64_t, uint64_t, void*) { return kHcsNotImplemented; }
HcsResult HdvUnregisterDoorbell(HdvDevice, uint32_t, uint64_t, uint64_t, uint64_t) { return kHcsNotImplemented; }
}
