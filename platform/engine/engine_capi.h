// The engine's flat binding: what libVBoxCAPI.so hands its caller. One exported function,
// "VBoxGetCAPIFunctions", returns the binding table for a requested table version; the table gives the
// client object, text and array helpers and the pending error. Everything else is reached through
// interface objects: each starts with a pointer to its method table, and methods are called through it
// with the object as first argument. Every method returns a status code (0 success, negative failure).
//
// Only the methods the player's engine glue calls are declared; an object's table lists them in the
// engine's own order, and the glue relies on that order where it says so (the console's continue
// method is the third after PowerDown).
#pragma once

#include <cstdint>

using EngineResult = int32_t;
using EngineBool = int32_t;      // 0 false, 1 true
using EngineText = char16_t*;    // a UTF-16 string owned by whoever the call says

inline constexpr EngineResult kEngineOk = 0;
inline constexpr EngineResult kEngineFail = static_cast<EngineResult>(0x80004005);
inline constexpr EngineResult kEngineInvalidArg = static_cast<EngineResult>(0x80070057);
inline constexpr EngineResult kEngineNoInterface = static_cast<EngineResult>(0x80004002);
inline constexpr EngineResult kEngineClassNotRegistered = static_cast<EngineResult>(0x80040154);
inline constexpr EngineResult kEngineObjectNotFound = static_cast<EngineResult>(0x80BB0001);
inline constexpr EngineResult kEngineInvalidObjectState = static_cast<EngineResult>(0x80BB0007);
inline constexpr EngineResult kEngineInvalidVmState = static_cast<EngineResult>(0x80BB0002);

inline constexpr uint32_t kEngineCapiVersion = 0x40001;  // major 4 in the high 16 bits

struct EngineIid {
  uint32_t d1;
  uint16_t d2;
  uint16_t d3;
  uint8_t d4[8];
};
inline bool engineIidEqual(const EngineIid& a, const EngineIid& b) {
  if (a.d1 != b.d1 || a.d2 != b.d2 || a.d3 != b.d3) return false;
  for (int k = 0; k < 8; ++k)
    if (a.d4[k] != b.d4[k]) return false;
  return true;
}
inline constexpr EngineIid kEngineIidStateChangedEvent = {0x42F3338D, 0xDA7D, 0x400C, {0x89, 0x14, 0x83, 0x1B, 0x48, 0x51, 0x2B, 0x1A}};
inline constexpr EngineIid kEngineIidRuntimeErrorEvent = {0xA1CBC3D2, 0xAEE4, 0x411F, {0xA3, 0x29, 0x86, 0xA1, 0x53, 0x73, 0xA5, 0x8C}};

// Event types of the console's event source.
enum : int32_t {
  kEngineEventFirstConsole = 43,
  kEngineEventStateChanged = 46,
  kEngineEventRuntimeError = 57,
  kEngineEventLastConsole = 59,
};

// Machine states as the state-changed event reports them.
enum : int32_t {
  kEngineStatePoweredOff = 1,
  kEngineStateRunning = 5,
  kEngineStatePaused = 6,
  kEngineStateStarting = 10,
  kEngineStateStopping = 11,
};

enum : int32_t { kEngineLockShared = 1, kEngineLockWrite = 2, kEngineLockVm = 3 };
enum : int32_t { kEngineHwVirtEnabled = 1 };
enum : int32_t { kEngineNatTcp = 1 };
enum : uint32_t { kEngineVtI4 = 3, kEngineVtUnknown = 13 };

struct EngineSafeArray;

#define ENGINE_UNKNOWN_METHODS(Self)                                                 \
  EngineResult (*QueryInterface)(Self * self, const EngineIid* iid, void** object); \
  uint32_t (*AddRef)(Self * self);                                                   \
  uint32_t (*Release)(Self * self);

#define ENGINE_INTERFACE(Name) \
  struct Name##Vtbl;           \
  struct Name {                \
    const Name##Vtbl* vtbl;    \
  };

ENGINE_INTERFACE(EngineUnknown)
ENGINE_INTERFACE(EngineClient)
ENGINE_INTERFACE(EngineRoot)
ENGINE_INTERFACE(EngineSession)
ENGINE_INTERFACE(EngineMachine)
ENGINE_INTERFACE(EngineConsole)
ENGINE_INTERFACE(EngineProgress)
ENGINE_INTERFACE(EngineErrorInfo)
ENGINE_INTERFACE(EngineNetworkAdapter)
ENGINE_INTERFACE(EngineNatEngine)
ENGINE_INTERFACE(EngineEventSource)
ENGINE_INTERFACE(EngineEventListener)
ENGINE_INTERFACE(EngineEvent)
ENGINE_INTERFACE(EngineStateChangedEvent)
ENGINE_INTERFACE(EngineRuntimeErrorEvent)

struct EngineUnknownVtbl {
  ENGINE_UNKNOWN_METHODS(EngineUnknown)
};

struct EngineClientVtbl {
  ENGINE_UNKNOWN_METHODS(EngineClient)
  EngineResult (*GetVirtualBox)(EngineClient* self, EngineRoot** root);
  EngineResult (*GetSession)(EngineClient* self, EngineSession** session);  // a new session each call
};

struct EngineRootVtbl {
  ENGINE_UNKNOWN_METHODS(EngineRoot)
  // Out array of EngineMachine pointers (fetch with pfnSafeArrayCopyOutIfaceParamHelper).
  EngineResult (*GetMachines)(EngineRoot* self, EngineSafeArray* machines);
  EngineResult (*FindMachine)(EngineRoot* self, const char16_t* nameOrId, EngineMachine** machine);
};

struct EngineSessionVtbl {
  ENGINE_UNKNOWN_METHODS(EngineSession)
  EngineResult (*GetMachine)(EngineSession* self, EngineMachine** machine);  // the mutable machine
  EngineResult (*GetConsole)(EngineSession* self, EngineConsole** console);
  EngineResult (*UnlockMachine)(EngineSession* self);
};

struct EngineMachineVtbl {
  ENGINE_UNKNOWN_METHODS(EngineMachine)
  EngineResult (*GetAccessible)(EngineMachine* self, EngineBool* accessible);
  EngineResult (*GetName)(EngineMachine* self, EngineText* name);  // release with pfnComUnallocString
  EngineResult (*PutCPUCount)(EngineMachine* self, uint32_t count);
  EngineResult (*PutMemorySize)(EngineMachine* self, uint32_t mib);
  EngineResult (*PutPageFusionEnabled)(EngineMachine* self, EngineBool enabled);
  EngineResult (*LockMachine)(EngineMachine* self, EngineSession* session, int32_t lockType);
  EngineResult (*GetNetworkAdapter)(EngineMachine* self, uint32_t slot, EngineNetworkAdapter** adapter);
  EngineResult (*SetHWVirtExProperty)(EngineMachine* self, int32_t property, EngineBool value);
  EngineResult (*SaveSettings)(EngineMachine* self);
  EngineResult (*SetExtraData)(EngineMachine* self, const char16_t* key, const char16_t* value);
};

struct EngineNetworkAdapterVtbl {
  ENGINE_UNKNOWN_METHODS(EngineNetworkAdapter)
  EngineResult (*GetNATEngine)(EngineNetworkAdapter* self, EngineNatEngine** nat);
};

struct EngineNatEngineVtbl {
  ENGINE_UNKNOWN_METHODS(EngineNatEngine)
  // name and hostIp / guestIp may be null or empty (no name, all host interfaces, the guest's address).
  EngineResult (*AddRedirect)(EngineNatEngine* self, const char16_t* name, int32_t protocol, const char16_t* hostIp,
                              uint16_t hostPort, const char16_t* guestIp, uint16_t guestPort);
};

struct EngineConsoleVtbl {
  ENGINE_UNKNOWN_METHODS(EngineConsole)
  EngineResult (*GetEventSource)(EngineConsole* self, EngineEventSource** source);
  EngineResult (*PowerUp)(EngineConsole* self, EngineProgress** progress);
  EngineResult (*PowerUpPaused)(EngineConsole* self, EngineProgress** progress);
  EngineResult (*PowerDown)(EngineConsole* self, EngineProgress** progress);
  EngineResult (*Reset)(EngineConsole* self, intptr_t reserved1, intptr_t reserved2, intptr_t reserved3);
  EngineResult (*Pause)(EngineConsole* self, intptr_t reserved1, intptr_t reserved2, intptr_t reserved3);
  // Continues a machine paused by the engine or by Pause; the arguments are reserved.
  EngineResult (*Resume)(EngineConsole* self, intptr_t reserved1, intptr_t reserved2, intptr_t reserved3);
};

struct EngineProgressVtbl {
  ENGINE_UNKNOWN_METHODS(EngineProgress)
  EngineResult (*GetCompleted)(EngineProgress* self, EngineBool* completed);
  EngineResult (*GetResultCode)(EngineProgress* self, int32_t* result);
  EngineResult (*GetErrorInfo)(EngineProgress* self, EngineErrorInfo** info);
  EngineResult (*WaitForCompletion)(EngineProgress* self, int32_t timeoutMs);  // negative: no limit
};

struct EngineErrorInfoVtbl {
  ENGINE_UNKNOWN_METHODS(EngineErrorInfo)
  EngineResult (*GetResultCode)(EngineErrorInfo* self, int32_t* result);
  EngineResult (*GetComponent)(EngineErrorInfo* self, EngineText* component);
  EngineResult (*GetText)(EngineErrorInfo* self, EngineText* text);
  EngineResult (*GetNext)(EngineErrorInfo* self, EngineErrorInfo** next);
};

struct EngineEventSourceVtbl {
  ENGINE_UNKNOWN_METHODS(EngineEventSource)
  EngineResult (*CreateListener)(EngineEventSource* self, EngineEventListener** listener);
  EngineResult (*RegisterListener)(EngineEventSource* self, EngineEventListener* listener, EngineSafeArray* types,
                                   EngineBool active);
  EngineResult (*UnregisterListener)(EngineEventSource* self, EngineEventListener* listener);
  // A passive listener's next event; *event stays null when the time-out passes first.
  EngineResult (*GetEvent)(EngineEventSource* self, EngineEventListener* listener, int32_t timeoutMs,
                           EngineEvent** event);
  EngineResult (*EventProcessed)(EngineEventSource* self, EngineEventListener* listener, EngineEvent* event);
};

struct EngineEventListenerVtbl {
  ENGINE_UNKNOWN_METHODS(EngineEventListener)
};

struct EngineEventVtbl {
  ENGINE_UNKNOWN_METHODS(EngineEvent)
  EngineResult (*GetType)(EngineEvent* self, int32_t* type);
};

struct EngineStateChangedEventVtbl {
  ENGINE_UNKNOWN_METHODS(EngineStateChangedEvent)
  EngineResult (*GetType)(EngineStateChangedEvent* self, int32_t* type);
  EngineResult (*GetState)(EngineStateChangedEvent* self, int32_t* state);
};

struct EngineRuntimeErrorEventVtbl {
  ENGINE_UNKNOWN_METHODS(EngineRuntimeErrorEvent)
  EngineResult (*GetType)(EngineRuntimeErrorEvent* self, int32_t* type);
  EngineResult (*GetFatal)(EngineRuntimeErrorEvent* self, EngineBool* fatal);
  EngineResult (*GetId)(EngineRuntimeErrorEvent* self, EngineText* id);
  EngineResult (*GetMessage)(EngineRuntimeErrorEvent* self, EngineText* message);
};

#undef ENGINE_INTERFACE
#undef ENGINE_UNKNOWN_METHODS

// The binding table. Text handed to the engine is made with pfnUtf8ToUtf16 and freed with
// pfnUtf16Free; text the engine returns is released with pfnComUnallocString, and UTF-8 made from it
// with pfnUtf16ToUtf8 is freed with pfnUtf8Free.
struct EngineCapi {
  uint32_t uVersion;
  uint32_t (*pfnGetVersion)();
  // Creates the process's client object; iid may be null.
  EngineResult (*pfnClientInitialize)(const char* iid, EngineClient** client);
  void (*pfnClientUninitialize)();
  EngineResult (*pfnClientThreadInitialize)();
  EngineResult (*pfnClientThreadUninitialize)();

  int (*pfnUtf16ToUtf8)(const char16_t* text, char** out);
  int (*pfnUtf8ToUtf16)(const char* text, char16_t** out);
  void (*pfnUtf16Free)(char16_t* text);
  void (*pfnUtf8Free)(char* text);
  void (*pfnComUnallocString)(char16_t* text);

  EngineSafeArray* (*pfnSafeArrayCreateVector)(uint32_t vt, int32_t lowerBound, uint32_t count);
  EngineSafeArray* (*pfnSafeArrayOutParamAlloc)();
  EngineResult (*pfnSafeArrayCopyInParamHelper)(EngineSafeArray* array, const void* values, uint32_t bytes);
  // Hands out a malloc'd array of interface pointers (the caller releases each and frees the array).
  EngineResult (*pfnSafeArrayCopyOutIfaceParamHelper)(EngineUnknown*** objects, uint32_t* count,
                                                      EngineSafeArray* array);
  EngineResult (*pfnSafeArrayDestroy)(EngineSafeArray* array);

  // The calling thread's pending error, and clearing it.
  EngineResult (*pfnGetException)(EngineErrorInfo** info);
  EngineResult (*pfnClearException)();

  uint32_t uEndVersion;  // equals uVersion
};

// "VBoxGetCAPIFunctions": the table for `version`, or null when this library cannot serve it.
using EngineGetCapiFunctionsFn = const EngineCapi* (*)(uint32_t version);
