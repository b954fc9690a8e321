// The engine back end's classes: connection, machine-file recovery, the start sequence with its
// fallback to the engine's raw mode, and the mapping of engine failures to VmmgrException classes.
// Engine interfaces are reached only through the glue.
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "vmmgr/vbox/vmmgr_vbox_create.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "conf/conf.h"
#include "utl/utl.h"
#include "xpl/xfile_regular.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace fs = std::filesystem;

namespace {

constexpr const char* kDriverService = "larkvaledrv_zyn";
constexpr const char* kVdesLibrary = "KV-Vdes-Service.dll";
constexpr uint16_t kGuestAdbPort = 5555;
constexpr uint32_t kErrorTextSize = 512;

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

bool containsAny(const std::string& text, std::initializer_list<const char*> what) {
  for (const char* w : what)
    if (contains(text, w)) return true;
  return false;
}

// Existing and not empty; a status query that fails for another reason than absence throws the
// standard library's file-system error.
bool fileHasContent(const fs::path& p) { return fs::exists(p) && fs::file_size(p) != 0; }

// Puts a copy of the engine's previous machine file in place of a missing or empty one, through the
// one writer: the copy is flushed to disk before it is renamed over the target, so neither a copy cut
// short (a full disk) nor a crash right after the restore leaves a truncated machine file behind.
void restoreMachineFile(const std::string& vm) {
  const fs::path p = vmmgrVboxMachineFilePath(vm);
  const fs::path prev = p.string() + "-prev";
  if (fileHasContent(p)) return;
  if (!fs::exists(prev)) return;
  XLOGF_W("Couldn't find file {}", p.string());
  vmmgrGlueTerm();
  // A machine file is a few kilobytes of XML; the bound only keeps a stray file from filling memory.
  constexpr uint64_t kMachineFileMax = 64ull << 20;
  std::string content;
  int err = xfileReadRegular(prev.string(), kMachineFileMax, &content);
  if (err == 0) err = xfileSaveWhole(p.string(), content.data(), content.size(), UINT64_MAX);
  if (err != 0) {
    XLOGF_W("Error copying prev file {} to {} ec {}", prev.string(), p.string(), err);
    if (err == XERR_NOSPC) XPL_THROW(VmmgrLowDiskSpace());
    XPL_THROW(VmmgrLkvrNotFound());
  }
  VmmgrHypervisorVbox::init();
}

}  // namespace

// ---- Hypervisor --------------------------------------------------------------------------------

VmmgrHypervisorVbox::~VmmgrHypervisorVbox() { vmmgrGlueTerm(); }

void vmmgrVboxSetAppHome() {
  const std::string dir = utlGetInstallDir();
  const char* home = std::getenv("VBOX_APP_HOME");
  if (!home || dir != home) xprocSetEnv("VBOX_APP_HOME", dir);
}

void VmmgrHypervisorVbox::init() {
  vmmgrVboxSetAppHome();
  const char* home = std::getenv("VBOX_APP_HOME");
  XLOGF_I("VBOX_APP_HOME: {}", home ? home : "");
  const std::string global = vmmgrVboxGlobalSettingsPath();
  std::error_code ec;
  if (!fs::exists(global, ec) || fs::file_size(global, ec) == 0 || ec) {
    XLOGF_E("Could not find file or it is empty {}", global);
    XPL_THROW(VmmgrHypervisorInitFailed());
  }
  if (vmmgrGlueInit() != 0) XPL_THROW(VmmgrHypervisorInitFailed());
}

void VmmgrHypervisorVbox::deinit() { vmmgrGlueTerm(); }

std::unique_ptr<VmmgrMachine> VmmgrHypervisorVbox::openMachine(const std::string& vm) {
  restoreMachineFile(vm);
  VmmgrVboxVm* session = nullptr;
  const int rc = vmmgrGlueOpenVm(vm, &session);
  if (rc == 0) return std::make_unique<VmmgrMachineVbox>(vm, session);
  if (rc == 123 && fileHasContent(vmmgrVboxMachineFilePath(vm))) XLOGF_E("{}: There might be some COM issue", "openMachine");
  XLOGF_E("{}: GlueOpenVm failed: err{}", "openMachine", rc);
  XPL_THROW(VmmgrMachineOpenFailed());
}

void vmmgrVboxRegister() {
  VmmgrBackendOps ops;
  ops.create = [] { return std::make_unique<VmmgrHypervisorVbox>(); };
  ops.init = [] { VmmgrHypervisorVbox::init(); };
  ops.deinit = [] { vmmgrGlueTerm(); };
  ops.cloneInstance = [](const std::string& src, const std::string& vm) { cloneInstance(src, vm); };
  ops.createInstanceFromOriginal = [](const std::string& src, const std::string& vm) { createInstanceFromOriginal(src, vm); };
  ops.createInstanceForNewImage = [](const std::string& vm) { createInstanceForNewImage(vm); };
  ops.deleteInstance = [](const std::string& vm) { return deleteInstance(vm); };
  vmmgrRegisterBackend(VmmgrBackend::Vbox, std::move(ops));
}

// ---- Machine ---------------------------------------------------------------------------------

VmmgrMachineVbox::VmmgrMachineVbox(std::string name, VmmgrVboxVm* session)
    : name_(std::move(name)), session_(session) {}

VmmgrMachineVbox::~VmmgrMachineVbox() { vmmgrGlueReleaseVm(session_); }

void VmmgrMachineVbox::configureMachine(bool raw) {
  const int32_t cpus = confGetInstanceI32("cpus");
  const int32_t ram = confGetInstanceI32("ram");
  XLOGF_I("Trying to start, raw mode = {}", raw);
  if (vmmgrGlueSetHMForced(session_, !raw) != 0) XPL_THROW(VmmgrMachineConfigurationFailed());
  const uint32_t count = raw ? 1u : static_cast<uint32_t>(cpus);
  if (vmmgrGlueSetCPUCount(session_, count) != 0) XPL_THROW(VmmgrMachineConfigurationFailed());
  if (vmmgrGlueSetMemorySize(session_, static_cast<uint32_t>(ram)) != 0) XPL_THROW(VmmgrMachineConfigurationFailed());
  XLOGF_I("Successfully set CPU {} and RAM {} MBs", count, ram);
  if (vmmgrGlueSetHwVirt(session_, !raw) != 0) XPL_THROW(VmmgrMachineConfigurationFailed());
  const VmmgrVboxPortRule rule{static_cast<uint16_t>(confGetInstanceI32("status.adb_port") & 0xFFFF), kGuestAdbPort};
  const bool remote = confGetBool("lkv.enable_adb_remote_access");
  if (vmmgrGlueAddForwardPort(session_, &rule, 1, remote) != 0) XPL_THROW(VmmgrMachineConfigurationFailed());
  XLOGF_I("NAT forwarding applied up with remoteAccess {} adb hostPort {}", remote, rule.hostPort);
  vmmgrGlueEnablePageFusion(session_, confGetBool("lkv.enable_mem_dedup"));  // a failure is only logged
  // The engine's NAT network is fixed; the guest and the tools read these facts from the configuration.
  confSetString("lkv.dns_server2", "10.0.2.3");
  confSetInstanceString("status.ip_guest_addr", "10.0.2.15");
  confSetInstanceString("status.ip_gateway_addr", "10.0.2.2");
  confSetInstanceI64("status.ip_addr_prefix_len", 24);
}

void VmmgrMachineVbox::attachDevices() {
  Xlib library(kVdesLibrary);  // never unloaded: the engine calls into it while the machine lives
  auto init = reinterpret_cast<VmmgrVboxPdmInitFn>(library.resolve("vmmgrVboxPdmInit"));
  if (!init) {
    XLOGF_E("Unable to load {} or find pdm init function", kVdesLibrary);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  if (init(xlogGetLogger(), &devices, &raiseIrq_) != 0) XPL_THROW(VmmgrMachineStartFailed());
}

void VmmgrMachineVbox::start() {
  const bool forceRaw = confGetBool("lkv.force_raw_mode");
  const bool is64Bit = UtlAndroidImageTraits::get(name_).is64Bit;
  if (forceRaw && is64Bit) {
    XLOG_E("Raw mode not supported for 64 bit guest instance");
    XPL_THROW(VmmgrMachineStartFailedNeedsPlusMode());
  }
  configureMachine(forceRaw);
  if (utlLoadDriver(kDriverService) != 0) XPL_THROW(VmmgrMachineDriverLoadFailed());
  const bool ssse3 = utlIsSsse3Supported();
  confSetBool("lkv.status.ssse3_available", ssse3);
  XLOGF_I("SSSE3 supported = {}", ssse3);
  confSetBool("lkv.status.raw_mode", forceRaw);
  // Only the facts the back end set: a settings page may hold edits the user has not saved.
  confCommitKeys({"lkv.dns_server2", confGetInstanceKey("status.ip_guest_addr"),
                  confGetInstanceKey("status.ip_gateway_addr"), confGetInstanceKey("status.ip_addr_prefix_len"),
                  "lkv.status.ssse3_available", "lkv.status.raw_mode"});
  attachDevices();

  char error[kErrorTextSize] = {};
  if (vmmgrGlueStartVm(session_, error, kErrorTextSize - 1) == 0) return;
  const std::string text = error;
  XLOGF_W("GlueStartVM failed, forceRawMode {} errStr: {}", forceRaw, text);
  if (contains(text, "VERR_VD_IMAGE_CORRUPTED")) XPL_THROW(VmmgrDataDiskCorrupted());
  const bool cpuHvm = !containsAny(text, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
  const bool biosHvm = !containsAny(text, {"VERR_VMX_MSR_VMXON_DISABLED", "VERR_SVM_DISABLED",
                                           "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED",
                                           "VERR_VMX_INVALID_VXMON_PTR", "VERR_VMX_IN_VMX_ROOT_MODE"});
  XLOGF_I("CpuHvm = {}, BiosHvm = {}", cpuHvm, biosHvm);
  if (forceRaw) XPL_THROW(VmmgrMachineStartFailed());
  if (is64Bit) {
    XLOG_E("Raw mode not supported for 64 bit guest instance");
    if (cpuHvm && !biosHvm) {
      // The processor could run it once the firmware enables virtualisation; tell the user so.
      confSetBool("lkv.status.raw_mode", true);
      confCommitKeys({"lkv.status.raw_mode"});
      XPL_THROW(VmmgrMachineStartFailedNeedsPlusMode());
    }
    XPL_THROW(VmmgrMachineStartFailed());
  }
  if (containsAny(text, {"VERR_UNSUPPORTED_CPU", "VERR_VM_DRIVER_NOT_INSTALLED", "VERR_VD_IMAGE_CORRUPTED"})) {
    XLOG_E("CPU not supported or driver not loaded or vhd corrupted");
    XPL_THROW(VmmgrMachineStartFailed());
  }

  // A 32-bit image may still run without hardware virtualisation: reopen and try the raw mode.
  vmmgrGlueReleaseVm(session_);
  session_ = nullptr;
  if (vmmgrGlueOpenVm(name_, &session_) != 0) {
    XLOGF_E("{}: GlueOpenVm failed when retrying with fall back to raw mode", "start");
    XPL_THROW(VmmgrMachineStartFailed());
  }
  configureMachine(true);
  confSetBool("lkv.status.raw_mode", true);
  confCommitKeys({"lkv.status.raw_mode"});
  if (confGetBool("lkv.raw_incompatible_cpu")) {
    XLOGF_I("{}: Incompatible cpu in raw mode", "start");
    XPL_THROW(VmmgrMachineStartFailedForAmdCpu());
  }
  char retryError[kErrorTextSize] = {};
  if (vmmgrGlueStartVm(session_, retryError, kErrorTextSize - 1) != 0) {
    XLOGF_E("{}: vmmgrGlueStartVm failed when retrying with fall back to raw mode, errStr {}", "start",
            std::string(retryError));
    XPL_THROW(VmmgrMachineStartFailed());
  }
}

void VmmgrMachineVbox::stop() {
  if (vmmgrGluePowerDownMachine(session_) != 0) XPL_THROW(VmmgrMachineStopFailed());
}

void VmmgrMachineVbox::resume() { vmmgrGlueConsoleCall(session_, 0, 0, 0); }

int VmmgrMachineVbox::waitForFinish() {
  const int rc = vmmgrGlueEventLoop(session_);
  if (rc == 0 || rc == XERR_NOMEM || rc == XERR_NOSPC) return rc;
  XPL_THROW(VmmgrMachineWaitFailed());
}

int VmmgrMachineVbox::raiseInterrupt(uint64_t deviceIndex, int level) {
  // A device that raises before the library has attached, or names a device that is not in the
  // list, gets a refusal instead of a call through a null function or past the list.
  if (!raiseIrq_ || deviceIndex >= devices.size()) {
    XLOGF_W("interrupt {} of device {} refused: the machine has not started or has no such device", level, deviceIndex);
    return XERR_INVAL;
  }
  return raiseIrq_(devices[deviceIndex].engineHandle, level, level, this);
}

void* VmmgrMachineVbox::createGuestMemoryAperture(uint64_t, uint64_t, uint64_t) { return nullptr; }

void VmmgrMachineVbox::destroyGuestMemoryAperture(uint64_t, void*) {}
