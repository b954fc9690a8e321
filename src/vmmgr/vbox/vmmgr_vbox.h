// The engine back end: runs the instance's machine on the product's engine, reached through the
// engine's flat binding library. Three layers:
//   - the glue (vmmgrGlue...): one engine operation per function, plain integer results, never throws;
//     nothing else touches an engine interface;
//   - the machine files: the "-prev" recovery, template instantiation and the clone edit;
//   - VmmgrHypervisorVbox / VmmgrMachineVbox: start sequence with the raw-mode fallback, and the
//     mapping of engine failures to the VmmgrException classes.
// The player's devices reach the engine through the device-service library "KV-Vdes-Service.dll",
// which the machine loads at start and hands the device list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vmmgr/vmmgr.h"

// Registers the back end with the VM manager (create, init, deinit). The player calls it before
// VmmgrHypervisor::init; registration is explicit so the static library is never dropped by the linker.
void vmmgrVboxRegister();
// Points VBOX_APP_HOME at the install directory, where the engine's binding library is found. The
// environment belongs to the whole process, and a change of it races with every thread that reads it:
// the player calls this before it starts threads, and the back end's init changes the variable only
// when it does not hold the install directory yet.
void vmmgrVboxSetAppHome();

// ---- Glue --------------------------------------------------------------------------------------------

// The open session of one machine; made by vmmgrGlueOpenVm, freed by vmmgrGlueReleaseVm.
struct VmmgrVboxVm;

struct VmmgrVboxPortRule {
  uint16_t hostPort;
  uint16_t guestPort;
};

// Iterator over the engine's registered machines.
struct VmmgrVboxVmList {
  void** machines = nullptr;
  uint32_t count = 0;
  int32_t cursor = -1;
};

// Reason codes of the event loop.
enum : int {
  VMMGR_VBOX_EVENT_HANDLED = 0,
  VMMGR_VBOX_EVENT_UNREADABLE = 11,
  VMMGR_VBOX_EVENT_HOST_MEMORY_LOW = 12,
  VMMGR_VBOX_EVENT_DISK_FULL = 28,
  VMMGR_VBOX_EVENT_POWERED_OFF = 108,
};

int vmmgrGlueInit();
void vmmgrGlueTerm();
int vmmgrGlueThreadInit();
void vmmgrGlueThreadUninit();
// 0, 123 when the engine does not know the machine, -1 on any other failure.
int vmmgrGlueOpenVm(const std::string& name, VmmgrVboxVm** handle);
void vmmgrGlueReleaseVm(VmmgrVboxVm* handle);
// 0, or -1 with the engine's error text copied into buffer (at most size bytes, no terminator added).
int vmmgrGlueStartVm(VmmgrVboxVm* handle, char* buffer, uint32_t size);
int vmmgrGluePowerDownMachine(VmmgrVboxVm* handle);
int vmmgrGluePowerDownAsync(VmmgrVboxVm* handle);
// 0 (powered off), 12 (host memory low), 28 (data disk full) or -1 (the loop could not be set up).
int vmmgrGlueEventLoop(VmmgrVboxVm* handle);
// One event's reason code (the event is an engine event interface).
int vmmgrGlueProcessEvent(void* event);
int vmmgrGlueSetCPUCount(VmmgrVboxVm* handle, uint32_t count);
int vmmgrGlueSetMemorySize(VmmgrVboxVm* handle, uint32_t mib);
int vmmgrGlueSetHMForced(VmmgrVboxVm* handle, bool forced);
int vmmgrGlueSetHwVirt(VmmgrVboxVm* handle, bool enabled);
int vmmgrGlueEnablePageFusion(VmmgrVboxVm* handle, bool enabled);
int vmmgrGlueAddForwardPort(VmmgrVboxVm* handle, const VmmgrVboxPortRule* rules, int count, bool remoteAccess);
int vmmgrGlueSaveSettings(VmmgrVboxVm* handle);
// The console's continue method (the third after PowerDown), with the arguments unchanged.
int vmmgrGlueConsoleCall(VmmgrVboxVm* handle, intptr_t a, intptr_t b, intptr_t c);
// Waits for an engine progress without time-out: 0 when it ended with result 0, else -1.
int vmmgrWaitForCompletion(void* progress);
void vmmgrPrintDetailedErrorInfo(int32_t status);
// Starts "KV-ComRegistrar.exe -reg" and waits for it: 0 when it exited with 0, else -1.
int vmmgrGlueRunComRegistrar();
int vmmgrGlueInitVmListIterator(VmmgrVboxVmList* list);
// 0 with *name set (empty for an empty slot), 13 for an inaccessible machine, 2 at the end.
int vmmgrGlueVmListNext(VmmgrVboxVmList* list, std::string* name);
void vmmgrGlueFreeVmList(VmmgrVboxVmList* list);

// Extra-data key the engine reads the device-service library's path from.
inline constexpr const char* kVmmgrVboxVdesPathKey = "LkvVdes/Path";

// ---- Machine files --------------------------------------------------------------------------------

// <data dir>/Engine/<vm>/<vm>.lkvr, and the engine's global settings file.
std::string vmmgrVboxMachineFilePath(const std::string& vm);
std::string vmmgrVboxGlobalSettingsPath();
// The full path of the device-service library in the install directory.
std::string vmmgrVboxVdesLibraryPath();
// A new machine id: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
std::string vmmgrVboxNewMachineId();
// Turns <data dir>/Engine/<vm>/Android.lkvr.in into the machine file with the instance name, the
// library path, the shared folders and the default memory size. False when it fails (logged).
bool vmmgrVboxInstantiateTemplate(const std::string& vm);
// The clone edit: the source's machine file with a new id and name and without its media registry.
void editVmFile(const char* newName, const char* sourceFile, const char* destinationFile, const char* newUuid);

// ---- Classes ------------------------------------------------------------------------------------

class VmmgrMachineVbox;

// What the device-service library stores into the machine: sets the device's interrupt line.
// `machine` is the VmmgrMachineVbox.
using VmmgrVboxRaiseIrqFn = int (*)(uintptr_t engineHandle, int level, int level2, void* machine);
// The library's export "vmmgrVboxPdmInit".
using VmmgrVboxPdmInitFn = int (*)(XlogLogger* logger, std::vector<VmmgrDevice>* devices, VmmgrVboxRaiseIrqFn* irq);

class VmmgrHypervisorVbox : public VmmgrHypervisor {
 public:
  ~VmmgrHypervisorVbox() override;
  std::string name() override { return "vbox"; }
  std::unique_ptr<VmmgrMachine> openMachine(const std::string& vm) override;
  // Makes the engine reachable or throws VmmgrHypervisorInitFailed.
  static void init();
  static void deinit();
};

class VmmgrMachineVbox : public VmmgrMachine {
 public:
  VmmgrMachineVbox(std::string name, VmmgrVboxVm* session);
  ~VmmgrMachineVbox() override;
  void start() override;
  void stop() override;
  void resume() override;
  int waitForFinish() override;
  int raiseInterrupt(uint64_t deviceIndex, int level) override;
  void* createGuestMemoryAperture(uint64_t deviceIndex, uint64_t guestPhysicalAddress, uint64_t size) override;
  void destroyGuestMemoryAperture(uint64_t deviceIndex, void* hostAddress) override;

  const std::string& instanceName() const { return name_; }

 private:
  void configureMachine(bool raw);
  void attachDevices();

  std::string name_;
  VmmgrVboxVm* session_ = nullptr;
  VmmgrVboxRaiseIrqFn raiseIrq_ = nullptr;
};
