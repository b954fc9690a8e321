// VM manager: back-end choice, back-end registration and the instance-operation dispatch.
#include "vmmgr/vmmgr.h"

#include <algorithm>
#include <mutex>

#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

struct VmmgrContext {
  std::mutex mutex;  // registration may race with a test's or tool's own thread; calls copy the ops out
  VmmgrBackendOps ops[2];
};

VmmgrContext& vmmgrContext() {
  static VmmgrContext* context = new VmmgrContext;  // never freed: back ends may call in at exit
  return *context;
}

VmmgrBackendOps vmmgrGetOps(VmmgrBackend backend) {
  VmmgrContext& c = vmmgrContext();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.ops[static_cast<int>(backend)];
}

bool vmmgrImageSupports(const std::string& instance, const char* hypervisor) {
  const auto& list = UtlAndroidImageTraits::get(instance).supportedHypervisors;
  return std::find(list.begin(), list.end(), hypervisor) != list.end();
}

// An operation the image needs but no back end provides is a build that left its back end out.
template <typename Fn>
const Fn& vmmgrRequire(const Fn& fn) {
  if (!fn) {
    XLOG_E("VM manager: back end operation not registered");
    XPL_FATAL();
  }
  return fn;
}

}  // namespace

VmmgrMachine::~VmmgrMachine() = default;
VmmgrHypervisor::~VmmgrHypervisor() = default;

void vmmgrRegisterBackend(VmmgrBackend backend, VmmgrBackendOps ops) {
  VmmgrContext& c = vmmgrContext();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.ops[static_cast<int>(backend)] = std::move(ops);
}

VmmgrBackend vmmgrChooseBackend() {
  std::string vendor = utlGetHypervisorVendor();
  if (!vendor.empty()) XLOGF_I("Hypervisor {} running", vendor);
  return vendor == "Microsoft Hv" ? VmmgrBackend::Hyperv : VmmgrBackend::Vbox;
}

void VmmgrHypervisor::init() {
  // There is no apartment model to enter on this platform; the back ends' own steps follow in order.
  VmmgrBackendOps vbox = vmmgrGetOps(VmmgrBackend::Vbox);
  if (vbox.init) vbox.init();  // throws VmmgrHypervisorInitFailed when the engine is not reachable
  VmmgrBackendOps hyperv = vmmgrGetOps(VmmgrBackend::Hyperv);
  if (hyperv.init) hyperv.init();
}

std::unique_ptr<VmmgrHypervisor> VmmgrHypervisor::select() {
  VmmgrBackendOps ops = vmmgrGetOps(vmmgrChooseBackend());
  return vmmgrRequire(ops.create)();
}

void VmmgrHypervisor::deinit() {
  VmmgrBackendOps vbox = vmmgrGetOps(VmmgrBackend::Vbox);
  if (vbox.deinit) vbox.deinit();
  VmmgrBackendOps hyperv = vmmgrGetOps(VmmgrBackend::Hyperv);
  if (hyperv.deinit) hyperv.deinit();
}

void vmmgrCloneInstance(const std::string& source, const std::string& target) {
  if (vmmgrImageSupports(source, "vbox")) vmmgrRequire(vmmgrGetOps(VmmgrBackend::Vbox).cloneInstance)(source, target);
  if (vmmgrImageSupports(source, "hyperv")) {
    vmmgrRequire(vmmgrGetOps(VmmgrBackend::Hyperv).cloneInstance)(source, target);
  }
}

void vmmgrCreateInstanceFromOriginal(const std::string& source, const std::string& target) {
  if (vmmgrImageSupports(source, "vbox")) {
    vmmgrRequire(vmmgrGetOps(VmmgrBackend::Vbox).createInstanceFromOriginal)(source, target);
  }
  if (vmmgrImageSupports(source, "hyperv")) {
    vmmgrRequire(vmmgrGetOps(VmmgrBackend::Hyperv).createInstanceFromOriginal)(source, target);
  }
}

void vmmgrCreateInstanceForNewImage(const std::string& name) {
  if (vmmgrImageSupports(name, "vbox")) vmmgrRequire(vmmgrGetOps(VmmgrBackend::Vbox).createInstanceForNewImage)(name);
  if (vmmgrImageSupports(name, "hyperv")) {
    vmmgrRequire(vmmgrGetOps(VmmgrBackend::Hyperv).createInstanceForNewImage)(name);
  }
}

int vmmgrDeleteInstance(const std::string& name) {
  int result = 0;
  if (vmmgrImageSupports(name, "vbox")) result = vmmgrRequire(vmmgrGetOps(VmmgrBackend::Vbox).deleteInstance)(name);
  if (vmmgrImageSupports(name, "hyperv")) vmmgrRequire(vmmgrGetOps(VmmgrBackend::Hyperv).deleteInstance)(name);
  return result;
}
