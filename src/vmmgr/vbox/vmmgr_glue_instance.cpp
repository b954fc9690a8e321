// The glue's instance operations: registering machine files, giving disks ids, switching a clone's
// data disk, attaching, detaching and naming a machine's data disk, and deleting machines. Like the rest of the glue, each returns a plain integer and never
// throws.
#include <cstdlib>
#include <filesystem>

#include "engine/engine_instances.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "vmmgr/vbox/vmmgr_vbox_create.h"
#include "xpl/xpl.h"

// Runs instance operations through one process-wide table of engine functions, fetched on first
// use. An operation gives up at once without the table; otherwise it makes its engine calls in a
// fixed order, and the first negative result is logged and ends the work. The table addresses
// machines by name, so functions that receive an open session first ask the glue for its machine's
// name. The disk switch opens and releases a session of its own.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

// The data disk's slot in every machine of the product.
constexpr const char* kDiskController = "SATA";
constexpr int32_t kDiskPort = 1;
constexpr int32_t kDiskDevice = 0;

// Makes a negative code fit the %x format: -1 is logged as 0xffffffff.
unsigned rcHex(EngineResult rc) { return static_cast<unsigned>(rc); }

// The engine's instance functions, from the same binding library the glue loads (VBOX_APP_HOME's copy
// first, else the install directory's); null when the library offers none.
const EngineInstanceApi* instanceApi() {
  // The initializer runs once, even with several threads calling, and its result is kept, null
  // included. VBOX_APP_HOME therefore has to be set before the first call; a later change has no
  // effect here.
  static const EngineInstanceApi* api = [] {
    std::string name = "VBoxCAPI.dll";
    if (const char* home = std::getenv("VBOX_APP_HOME"); home && *home) {
      const std::string path = (std::filesystem::path(home) / "libVBoxCAPI.so").string();
      // With an error code passed in, a failed status query counts as an absent file instead of
      // throwing out of the glue.
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) name = path;
    }
    static Xlib* lib = new Xlib(name);  // never unloaded; kept reachable for the leak checker
    auto get = reinterpret_cast<EngineGetInstanceFunctionsFn>(lib->resolve("LkvEngineGetInstanceFunctions"));
    return get ? get() : nullptr;
  }();
  if (!api) XLOG_E("The engine offers no instance functions\n");
  return api;
}

}  // namespace

// Has to precede the disk switch for a new clone, because the switch opens the machine by name and
// gets 123 for one the engine does not know.
int vmmgrGlueRegisterVmByFileName(const std::string& machineFile) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return -1;
  const EngineResult rc = api->RegisterMachine(machineFile.c_str());
  // Negative codes alone are failures; a result of 1 would pass as success.
  if (rc < 0) {
    XLOG_E("RegisterMachine failed for %s. rc = 0x%x\n", machineFile.c_str(), rcHex(rc));
    return -1;
  }
  return 0;
}

int vmmgrGlueSetId(const std::string& diskPath) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return -1;
  // The 1 asks for a new medium id, while the attaching functions pass 0 to keep the disk's own. A
  // byte-for-byte copy still carries its source's id, hence this step after copying.
  const EngineResult rc = api->OpenMedium(diskPath.c_str(), 1, nullptr, 0);
  if (rc < 0) {
    XLOG_E("OpenMedium failed for %s. rc = 0x%x\n", diskPath.c_str(), rcHex(rc));
    return -1;
  }
  return 0;
}

int vmmgrGlueCreateNewVmSwitchMedium(const std::string& /*machineFile*/, const std::string& vm,
                                     const std::string& /*oldDisk*/, const std::string& newDisk) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return -1;
  VmmgrVboxVm* handle = nullptr;
  // Passes the code on unchanged, so the caller can tell 123 from -1. No session is open yet, so
  // there is nothing to release.
  if (const int opened = vmmgrGlueOpenVm(vm, &handle); opened != 0) return opened;
  int result = -1;
  char id[64] = {};
  // The slot is emptied first because the copied machine file still names a disk there. Each later
  // step runs only if the one before it succeeded, and result stays -1 until the settings are
  // saved.
  if (EngineResult rc = api->DetachDevice(vm.c_str(), kDiskController, kDiskPort, kDiskDevice); rc < 0) {
    XLOG_E("DetachDevice failed. rc = 0x%x\n", rcHex(rc));
  } else if (rc = api->OpenMedium(newDisk.c_str(), 0, id, sizeof id); rc < 0) {
    XLOG_E("OpenMedium failed for %s. rc = 0x%x. oldMedium = %p\n", newDisk.c_str(), rcHex(rc), nullptr);
  } else if (rc = api->AttachDevice(vm.c_str(), kDiskController, kDiskPort, kDiskDevice, newDisk.c_str()); rc < 0) {
    XLOG_E("AttachDevice failed. rc = 0x%x\n", rcHex(rc));
  } else if (vmmgrGlueSaveSettings(handle) != 0) {
    XLOG_E("SaveSettings failed for %s.\n", vm.c_str());
  } else {
    result = 0;
  }
  // Success and failure both arrive here, so a return added inside the chain above would leak the
  // session.
  vmmgrGlueReleaseVm(handle);
  return result;
}

int vmmgrGlueAttachDataDisk(VmmgrVboxVm* handle, const std::string& diskPath) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return -1;
  const std::string vm = vmmgrGlueVmName(handle);
  char id[64] = {};
  // Opening comes first, so a disk that cannot be opened leaves the slot untouched. Unlike the
  // switch, this function makes no detach or save call itself.
  if (EngineResult rc = api->OpenMedium(diskPath.c_str(), 0, id, sizeof id); rc < 0) {
    XLOG_E("OpenMedium failed for %s. rc = 0x%x\n", diskPath.c_str(), rcHex(rc));
    return -1;
  }
  if (EngineResult rc = api->AttachDevice(vm.c_str(), kDiskController, kDiskPort, kDiskDevice, diskPath.c_str());
      rc < 0) {
    XLOG_E("AttachDevice failed. rc = 0x%x\n", rcHex(rc));
    return -1;
  }
  return 0;
}

int vmmgrGlueDetachDataDisk(VmmgrVboxVm* handle) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return -1;
  const std::string vm = vmmgrGlueVmName(handle);
  if (EngineResult rc = api->DetachDevice(vm.c_str(), kDiskController, kDiskPort, kDiskDevice); rc < 0) {
    XLOG_E("DetachDevice failed. rc = 0x%x\n", rcHex(rc));
    return -1;
  }
  return 0;
}

std::optional<std::string> vmmgrGlueGetVmDataDiskName(VmmgrVboxVm* handle) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return std::nullopt;
  const std::string vm = vmmgrGlueVmName(handle);
  // Zero-filled, so the string built below is empty rather than garbage if a successful call
  // writes nothing.
  char location[4096] = {};
  if (EngineResult rc = api->GetMedium(vm.c_str(), kDiskController, kDiskPort, kDiskDevice, location, sizeof location);
      rc < 0) {
    XLOG_E("GetMediumAttachment failed. rc = 0x%x\n", rcHex(rc));
    return std::nullopt;
  }
  return std::string(location);
}

int vmmgrGlueDeleteInstance(const std::string& vm) {
  const EngineInstanceApi* api = instanceApi();
  if (!api) return -1;
  char file[4096] = {};
  // The lookup supplies the configuration path, which DeleteConfig needs after the name has been
  // unregistered.
  if (EngineResult rc = api->FindMachine(vm.c_str(), file, sizeof file); rc < 0) {
    XLOG_E("FindMachine failed for %s. Err = 0x%x. machine = %p\n", vm.c_str(), rcHex(rc), nullptr);
    return -1;
  }
  if (EngineResult rc = api->Unregister(vm.c_str()); rc < 0) {
    XLOG_E("Unregister failed for %s. rc = 0x%x\n", vm.c_str(), rcHex(rc));
    return -1;
  }
  // On failure here the machine is already unregistered, and it is not registered again.
  if (EngineResult rc = api->DeleteConfig(file); rc < 0) {
    XLOG_E("DelteConfig failed for %s. rc = 0x%x\n", vm.c_str(), rcHex(rc));
    return -1;
  }
  return 0;
}
