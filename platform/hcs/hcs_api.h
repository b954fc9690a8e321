// The host compute service as the player sees it: the compute system library ("ComputeCore.dll"),
// the compute network library ("ComputeNetwork.dll") and the device host library
// ("VmDeviceHost.dll"). On this platform the three are libComputeCore.so, libComputeNetwork.so and
// libVmDeviceHost.so in the install directory; they run the guest on the simulated machine
// (platform/machine). This header declares the calls, handles, result codes and records they share
// with the player; the player resolves the functions by name at run time and never links them.
//
// Conventions:
//   - Results are 32-bit codes; negative means failure (kHcsOk is 0).
//   - Text is UTF-16 (char16_t), zero-terminated. Every document or error record a call hands back
//     is allocated with malloc and released by the caller with free; a null one means "none".
//   - Identifiers of networks, endpoints and device instances are 16-byte GUIDs; compute systems
//     are named by text (letters, digits, "_" and "-" only).
//
// State that outlives a process lives under the system root (LKV_SYSROOT), folder "hcs":
//   hcs/networks/<guid>.json    a network: its settings document with "ID"
//   hcs/endpoints/<guid>.json   an endpoint: its settings with "ID", "HostComputeNetwork", the
//                               assigned "IPAddress", "GatewayAddress", "PrefixLength",
//                               "DNSServerList" and "Policies" (NAT policies get their "ExternalPort")
//   hcs/systems/<id>.json       a compute system that exists: {"Id", "Owner", "State", "Pid",
//                               "Devices": [{"EmulatorId", "VendorId", "DeviceId", "Slot"}]}.
//                               A file left by a process that ended is a leftover system: it can be
//                               opened and terminated (which removes the file).
//   pipes/<name>                the FIFO behind the named pipe "\\.\pipe\<name>" of a COM port
//
// Injected faults: hcs/faults.json, read at every call, all members optional:
//   { "fail": { "<function name>": <code> },   the call returns that code at once (a number, or a
//                                              text such as "0x80070005"); for HcsCreateOperation
//                                              any code makes it return null
//     "failOnce": { "<function name>": <code> }, the same for the next call only (then removed)
//     "noNatPolicy": true,                      endpoint properties carry no "NAT" policy
//     "exitAfterMs": <n>,                       a started system exits by itself after n ms
//     "disconnectAfterMs": <n> }                the service-disconnect event fires n ms after start
#pragma once

#include <cstdint>

struct MachineVcpu;

using HcsResult = int32_t;

inline constexpr HcsResult kHcsOk = 0;
inline constexpr HcsResult kHcsNotImplemented = static_cast<HcsResult>(0x80004001u);
inline constexpr HcsResult kHcsFail = static_cast<HcsResult>(0x80004005u);
inline constexpr HcsResult kHcsAccessDenied = static_cast<HcsResult>(0x80070005u);
inline constexpr HcsResult kHcsInvalidArgument = static_cast<HcsResult>(0x80070057u);
inline constexpr HcsResult kHcsTimeout = static_cast<HcsResult>(0x800705B4u);
inline constexpr HcsResult kHcnNetworkNotFound = static_cast<HcsResult>(0x803B0001u);
inline constexpr HcsResult kHcnEndpointNotFound = static_cast<HcsResult>(0x803B0002u);
inline constexpr HcsResult kHcnAlreadyExists = static_cast<HcsResult>(0x803B0005u);
inline constexpr HcsResult kHcsSystemNotFound = static_cast<HcsResult>(0xC037010Eu);
inline constexpr HcsResult kHcsSystemAlreadyExists = static_cast<HcsResult>(0xC0370109u);
inline constexpr HcsResult kHcsInvalidState = static_cast<HcsResult>(0xC0370105u);

inline constexpr uint32_t kHcsInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kHcsGenericAll = 0x10000000u;

// Event types delivered to a compute-system callback.
inline constexpr uint32_t kHcsEventSystemExited = 0x00000001u;
inline constexpr uint32_t kHcsEventServiceDisconnect = 0x02000000u;

struct HcsGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Opaque handles.
using HcsOperation = void*;
using HcsSystem = void*;
using HcnNetwork = void*;
using HcnEndpoint = void*;
using HdvHost = void*;
using HdvDevice = void*;

struct HcsEvent {
  uint32_t type;
  const char16_t* eventData;  // JSON text or null
  HcsOperation operation;
};
using HcsEventCallback = void (*)(HcsEvent* event, void* context);
using HcsOperationCallback = void (*)(HcsOperation operation, void* context);

// ---- Device host: the PCI device interface a device emulator hands over -----------------------

inline constexpr uint32_t kHdvDeviceTypePci = 1;
inline constexpr uint32_t kHdvPciInterfaceVersion1 = 1;
inline constexpr uint32_t kHdvPciBarCount = 6;

struct HdvPciPnpId {
  uint16_t vendorId;
  uint16_t deviceId;
  uint8_t revisionId;
  uint8_t progIf;
  uint8_t subClass;
  uint8_t baseClass;
  uint16_t subVendorId;
  uint16_t subSystemId;
};

// The callbacks, in the order the device host expects them. Every one receives the device context
// given at creation. Probed BARs: the all-ones probe answer of each of the six BAR registers (0 for
// none; a 0xFFFFFFFF right after a memory BAR is that BAR's upper half).
struct HdvPciDeviceInterface {
  uint32_t version;
  HcsResult (*initialize)(void* context);
  void (*teardown)(void* context);
  HcsResult (*setConfiguration)(void* context, uint32_t count, const char16_t** values);
  HcsResult (*getDetails)(void* context, HdvPciPnpId* pnpId, uint32_t probedBarsCount, uint32_t* probedBars);
  HcsResult (*start)(void* context);
  void (*stop)(void* context);
  HcsResult (*readConfigSpace)(void* context, uint32_t offset, uint32_t* value);
  HcsResult (*writeConfigSpace)(void* context, uint32_t offset, uint32_t value);
  HcsResult (*readInterceptedMemory)(void* context, uint32_t barIndex, uint64_t offset, uint64_t length,
                                     uint8_t* value);
  HcsResult (*writeInterceptedMemory)(void* context, uint32_t barIndex, uint64_t offset, uint64_t length,
                                      const uint8_t* value);
};

// ---- The exported functions -------------------------------------------------------------------
// One list, expanded into declarations here and into the export definitions of the libraries, so the
// player's table and the libraries never disagree on a signature.
#define LKV_HCS_CORE_FUNCTIONS(X)                                                                               \
  X(HcsOperation, HcsCreateOperation, (void* context, HcsOperationCallback callback))                            \
  X(void, HcsCloseOperation, (HcsOperation operation))                                                          \
  X(void*, HcsGetOperationContext, (HcsOperation operation))                                                    \
  X(HcsResult, HcsSetOperationContext, (HcsOperation operation, void* context))                                 \
  X(HcsSystem, HcsGetComputeSystemFromOperation, (HcsOperation operation))                                      \
  X(void*, HcsGetProcessFromOperation, (HcsOperation operation))                                                \
  X(uint32_t, HcsGetOperationType, (HcsOperation operation))                                                    \
  X(uint64_t, HcsGetOperationId, (HcsOperation operation))                                                      \
  X(HcsResult, HcsGetOperationResult, (HcsOperation operation, char16_t** resultDocument))                      \
  X(HcsResult, HcsGetOperationResultAndProcessInfo, (HcsOperation operation, void* processInfo,                 \
                                                     char16_t** resultDocument))                                \
  X(HcsResult, HcsWaitForOperationResult, (HcsOperation operation, uint32_t timeoutMs, char16_t** resultDocument)) \
  X(HcsResult, HcsWaitForOperationResultAndProcessInfo, (HcsOperation operation, uint32_t timeoutMs,            \
                                                         void* processInfo, char16_t** resultDocument))         \
  X(HcsResult, HcsSetOperationCallback, (HcsOperation operation, void* context, HcsOperationCallback callback)) \
  X(HcsResult, HcsCancelOperation, (HcsOperation operation))                                                    \
  X(HcsResult, HcsCreateComputeSystem, (const char16_t* id, const char16_t* configuration,                     \
                                        HcsOperation operation, const void* securityDescriptor,                \
                                        HcsSystem* computeSystem))                                              \
  X(HcsResult, HcsOpenComputeSystem, (const char16_t* id, uint32_t requestedAccess, HcsSystem* computeSystem))  \
  X(void, HcsCloseComputeSystem, (HcsSystem computeSystem))                                                     \
  X(HcsResult, HcsStartComputeSystem, (HcsSystem computeSystem, HcsOperation operation, const char16_t* options)) \
  X(HcsResult, HcsShutDownComputeSystem, (HcsSystem computeSystem, HcsOperation operation,                      \
                                          const char16_t* options))                                             \
  X(HcsResult, HcsTerminateComputeSystem, (HcsSystem computeSystem, HcsOperation operation,                     \
                                           const char16_t* options))                                            \
  X(HcsResult, HcsCrashComputeSystem, (HcsSystem computeSystem, HcsOperation operation, const char16_t* options)) \
  X(HcsResult, HcsPauseComputeSystem, (HcsSystem computeSystem, HcsOperation operation, const char16_t* options)) \
  X(HcsResult, HcsResumeComputeSystem, (HcsSystem computeSystem, HcsOperation operation, const char16_t* options)) \
  X(HcsResult, HcsSaveComputeSystem, (HcsSystem computeSystem, HcsOperation operation, const char16_t* options)) \
  X(HcsResult, HcsGetComputeSystemProperties, (HcsSystem computeSystem, HcsOperation operation,                 \
                                               const char16_t* propertyQuery))                                  \
  X(HcsResult, HcsModifyComputeSystem, (HcsSystem computeSystem, HcsOperation operation,                        \
                                        const char16_t* configuration, void* identity))                        \
  X(HcsResult, HcsSetComputeSystemCallback, (HcsSystem computeSystem, uint32_t callbackOptions, void* context,  \
                                             HcsEventCallback callback))                                        \
  X(HcsResult, HcsEnumerateComputeSystems, (const char16_t* query, HcsOperation operation))

#define LKV_HCS_NETWORK_FUNCTIONS(X)                                                                            \
  X(HcsResult, HcnEnumerateNetworks, (const char16_t* query, char16_t** networks, char16_t** errorRecord))     \
  X(HcsResult, HcnCreateNetwork, (const HcsGuid* id, const char16_t* settings, HcnNetwork* network,             \
                                  char16_t** errorRecord))                                                      \
  X(HcsResult, HcnOpenNetwork, (const HcsGuid* id, HcnNetwork* network, char16_t** errorRecord))                \
  X(HcsResult, HcnModifyNetwork, (HcnNetwork network, const char16_t* settings, char16_t** errorRecord))        \
  X(HcsResult, HcnQueryNetworkProperties, (HcnNetwork network, const char16_t* query, char16_t** properties,    \
                                           char16_t** errorRecord))                                             \
  X(HcsResult, HcnDeleteNetwork, (const HcsGuid* id, char16_t** errorRecord))                                   \
  X(HcsResult, HcnCloseNetwork, (HcnNetwork network))                                                           \
  X(HcsResult, HcnEnumerateEndpoints, (const char16_t* query, char16_t** endpoints, char16_t** errorRecord))   \
  X(HcsResult, HcnCreateEndpoint, (HcnNetwork network, const HcsGuid* id, const char16_t* settings,             \
                                   HcnEndpoint* endpoint, char16_t** errorRecord))                              \
  X(HcsResult, HcnOpenEndpoint, (const HcsGuid* id, HcnEndpoint* endpoint, char16_t** errorRecord))             \
  X(HcsResult, HcnModifyEndpoint, (HcnEndpoint endpoint, const char16_t* settings, char16_t** errorRecord))     \
  X(HcsResult, HcnQueryEndpointProperties, (HcnEndpoint endpoint, const char16_t* query, char16_t** properties, \
                                            char16_t** errorRecord))                                            \
  X(HcsResult, HcnDeleteEndpoint, (const HcsGuid* id, char16_t** errorRecord))                                  \
  X(HcsResult, HcnCloseEndpoint, (HcnEndpoint endpoint))

#define LKV_HCS_DEVICE_HOST_FUNCTIONS(X)                                                                        \
  X(HcsResult, HdvCreateDeviceInstance, (HdvHost host, uint32_t deviceType, const HcsGuid* deviceClassId,       \
                                         const HcsGuid* deviceInstanceId, const void* deviceInterface,          \
                                         void* deviceContext, HdvDevice* deviceHandle))                         \
  X(HcsResult, HdvCreateGuestMemoryAperture, (HdvDevice device, uint64_t guestPhysicalAddress,                 \
                                              uint32_t byteCount, int32_t writeProtected, void** mappedAddress)) \
  X(HcsResult, HdvDeliverGuestInterrupt, (HdvDevice device, uint64_t msiAddress, uint32_t msiData))             \
  X(HcsResult, HdvDestroyGuestMemoryAperture, (HdvDevice device, void* mappedAddress))                          \
  X(HcsResult, HdvInitializeDeviceHost, (HcsSystem computeSystem, HdvHost* host))                               \
  X(HcsResult, HdvReadGuestMemory, (HdvDevice device, uint64_t guestPhysicalAddress, uint32_t byteCount,        \
                                    uint8_t* buffer))                                                           \
  X(HcsResult, HdvRegisterDoorbell, (HdvDevice device, uint32_t barIndex, uint64_t barOffset,                   \
                                     uint64_t triggerValue, uint64_t flags, void* doorbellEvent))               \
  X(HcsResult, HdvTeardownDeviceHost, (HdvHost host))                                                           \
  X(HcsResult, HdvUnregisterDoorbell, (HdvDevice device, uint32_t barIndex, uint64_t barOffset,                 \
                                       uint64_t triggerValue, uint64_t flags))                                  \
  X(HcsResult, HdvWriteGuestMemory, (HdvDevice device, uint64_t guestPhysicalAddress, uint32_t byteCount,       \
                                     const uint8_t* buffer))

#define LKV_HCS_DECLARE(ret, name, args) extern "C" ret name args;
LKV_HCS_CORE_FUNCTIONS(LKV_HCS_DECLARE)
LKV_HCS_NETWORK_FUNCTIONS(LKV_HCS_DECLARE)
LKV_HCS_DEVICE_HOST_FUNCTIONS(LKV_HCS_DECLARE)
#undef LKV_HCS_DECLARE

// ---- Test hooks of the simulation (exported by libComputeCore.so) ------------------------------
// The program the guest runs on vCPU 0 of every compute system started from now on (null: the
// guest agent of platform/guest, steered by LKV_GUEST_SCENARIO and LKV_GUEST_LOG). Resolve it by name
// ("LkvHcsSetGuestProgram") from the loaded library.
using LkvHcsGuestProgram = void (*)(MachineVcpu* vcpu, void* context);
extern "C" void LkvHcsSetGuestProgram(LkvHcsGuestProgram program, void* context);
