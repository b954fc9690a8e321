// VM manager: back-end choice from the processor's hypervisor vendor, the exception family and the
// dispatch of instance operations by image.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "utl/utl.h"
#include "vmmgr/vmmgr.h"
#include "xpl/xpl.h"

namespace {

// Collects the log lines written while it lives.
struct LogCapture : lkvtest::LogCapture {
  bool saw(const std::string& text) { return contains(text); }
};

// Carries the tag of the back end that created it, so a test can tell which one was selected.
class FakeHypervisor : public VmmgrHypervisor {
 public:
  explicit FakeHypervisor(std::string name) : name_(std::move(name)) {}
  std::string name() override { return name_; }
  std::unique_ptr<VmmgrMachine> openMachine(const std::string&) override { return nullptr; }

 private:
  std::string name_;
};

// Both back ends registered with operations that record what ran, in order.
struct Backends {
  // One entry per operation: the tag, the operation and its arguments.
  std::vector<std::string> calls;
  // Read when an operation runs, not when it is registered, so a test may set it after
  // construction. Only init and cloneInstance look at it.
  bool vboxThrows = false;

  // The operations capture this, so the object must stay where it is while they are registered.
  // The tag is captured by value because the loop variable is gone by the time they run.
  Backends() {
    for (VmmgrBackend backend : {VmmgrBackend::Vbox, VmmgrBackend::Hyperv}) {
      std::string tag = backend == VmmgrBackend::Vbox ? "vbox" : "hyperv";
      bool vbox = backend == VmmgrBackend::Vbox;
      VmmgrBackendOps ops;
      ops.create = [tag] { return std::make_unique<FakeHypervisor>(tag); };
      ops.init = [this, tag, vbox] {
        // Recorded before the throw, so a failing operation still shows in the list.
        calls.push_back(tag + ".init");
        if (vbox && vboxThrows) throw VmmgrHypervisorInitFailed();
      };
      ops.deinit = [this, tag] { calls.push_back(tag + ".deinit"); };
      ops.cloneInstance = [this, tag, vbox](const std::string& s, const std::string& t) {
        calls.push_back(tag + ".clone " + s + " " + t);
        if (vbox && vboxThrows) throw VmmgrInstanceCreationFailed("5");
      };
      ops.createInstanceFromOriginal = [this, tag](const std::string& s, const std::string& t) {
        calls.push_back(tag + ".fromOriginal " + s + " " + t);
      };
      ops.createInstanceForNewImage = [this, tag](const std::string& n) { calls.push_back(tag + ".newImage " + n); };
      ops.deleteInstance = [this, tag, vbox](const std::string& n) {
        calls.push_back(tag + ".delete " + n);
        // The two back ends answer differently, so the caller can see whose result came back.
        return vbox ? -1 : 0;
      };
      vmmgrRegisterBackend(backend, ops);
    }
  }
  // Puts empty operations in place of the registered ones, which would otherwise keep a pointer to
  // this destroyed object.
  ~Backends() {
    vmmgrRegisterBackend(VmmgrBackend::Vbox, {});
    vmmgrRegisterBackend(VmmgrBackend::Hyperv, {});
  }
};

// A null vendor removes the override, so the host's own vendor is read; an empty string stores an
// override that means no hypervisor.
void setVendor(const char* vendor) {
  if (vendor == nullptr) {
    xregDeleteValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor");
  } else {
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor", vendor));
  }
}

// The logged field says whether the choice must write a line naming the vendor.
struct VendorCase {
  const char* vendor;
  VmmgrBackend backend;
  bool logged;
};

// Only the exact text "Microsoft Hv" leads to Hyper-V; an empty vendor and other hypervisors lead
// to vbox. The choice and the object that select creates must agree.
TEST(VmmgrSelect, BackEndFollowsTheHypervisorVendor) {
  Backends backends;
  const VendorCase cases[] = {
      {"", VmmgrBackend::Vbox, false},
      {"Microsoft Hv", VmmgrBackend::Hyperv, true},
      {"KVMKVMKVM", VmmgrBackend::Vbox, true},
      {"VMwareVMware", VmmgrBackend::Vbox, true},
      {"Microsoft H", VmmgrBackend::Vbox, true},  // exactly the 12 characters, nothing near them
  };
  for (const VendorCase& c : cases) {
    setVendor(c.vendor);
    // A fresh capture for each row, so a line from an earlier vendor cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(vmmgrChooseBackend(), c.backend) << "'" << c.vendor << "'";
    std::unique_ptr<VmmgrHypervisor> hypervisor = VmmgrHypervisor::select();
    ASSERT_NE(hypervisor, nullptr);
    EXPECT_EQ(hypervisor->name(), c.backend == VmmgrBackend::Hyperv ? "hyperv" : "vbox");
    EXPECT_EQ(log.saw("Hypervisor " + std::string(c.vendor) + " running"), c.logged) << "'" << c.vendor << "'";
    // The two spaces are what the line would hold for an empty vendor; it must not appear for any
    // row.
    EXPECT_EQ(log.saw("Hypervisor  running"), false);
  }
}

// Both init and deinit go to vbox first; deinit does not reverse the order. When vbox.init throws,
// the exception reaches the caller and hyperv.init is not run.
TEST(VmmgrSelect, InitRunsEngineFirstAndStopsWhenItFails) {
  Backends backends;
  VmmgrHypervisor::init();
  VmmgrHypervisor::deinit();
  EXPECT_EQ(backends.calls, (std::vector<std::string>{"vbox.init", "hyperv.init", "vbox.deinit", "hyperv.deinit"}));
  // Leaves only the calls of the failing init for the second comparison.
  backends.calls.clear();
  backends.vboxThrows = true;
  EXPECT_THROW(VmmgrHypervisor::init(), VmmgrHypervisorInitFailed);
  EXPECT_EQ(backends.calls, std::vector<std::string>{"vbox.init"});
}

// Without an argument, what() gives the class name; with one, it gives that text instead, as in
// the last row with "112".
TEST(VmmgrException, EveryClassCarriesItsOwnName) {
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { throw VmmgrHypervisorMismatch(); }, "VmmgrHypervisorMismatch"},
      {[] { throw VmmgrHypervisorSelectionFailed(); }, "VmmgrHypervisorSelectionFailed"},
      {[] { throw VmmgrHypervisorSelectionFailedHypervEnabled(); }, "VmmgrHypervisorSelectionFailedHypervEnabled"},
      {[] { throw VmmgrHypervisorInitFailed(); }, "VmmgrHypervisorInitFailed"},
      {[] { throw VmmgrMachineDeviceInitFailed(); }, "VmmgrMachineDeviceInitFailed"},
      {[] { throw VmmgrMachineOpenFailed(); }, "VmmgrMachineOpenFailed"},
      {[] { throw VmmgrMachineDriverLoadFailed(); }, "VmmgrMachineDriverLoadFailed"},
      {[] { throw VmmgrMachineStartFailedNeedsPlusMode(); }, "VmmgrMachineStartFailedNeedsPlusMode"},
      {[] { throw VmmgrMachineStartFailedForAmdCpu(); }, "VmmgrMachineStartFailedForAmdCpu"},
      {[] { throw VmmgrMachineStartFailed(); }, "VmmgrMachineStartFailed"},
      {[] { throw VmmgrMachineStartOpenNetworkFailed(); }, "VmmgrMachineStartOpenNetworkFailed"},
      {[] { throw VmmgrLowDiskSpace(); }, "VmmgrLowDiskSpace"},
      {[] { throw VmmgrLkvrNotFound(); }, "VmmgrLkvrNotFound"},
      {[] { throw VmmgrDataDiskCorrupted(); }, "VmmgrDataDiskCorrupted"},
      {[] { throw VmmgrInstanceCreationFailed(); }, "VmmgrInstanceCreationFailed"},
      {[] { throw VmmgrMachineConfigurationFailed(); }, "VmmgrMachineConfigurationFailed"},
      {[] { throw VmmgrMachineStopFailed(); }, "VmmgrMachineStopFailed"},
      {[] { throw VmmgrMachineWaitFailed(); }, "VmmgrMachineWaitFailed"},
      {[] { throw VmmgrInstanceCreationFailed("112"); }, "112"},
  };
  for (const auto& [thrower, name] : cases) {
    // Every level of the family catches it: the player's handlers catch by class and by base.
    try {
      // Each row is thrown three times, since one throw can be caught by only one of the types
      // under test.
      thrower();
      ADD_FAILURE() << name << " not thrown";
    } catch (const VmmgrException& e) {
      EXPECT_STREQ(e.what(), name);
    }
    EXPECT_THROW(thrower(), Xexception) << name;
    EXPECT_THROW(thrower(), std::runtime_error) << name;
  }
}

// The image part of the instance name decides who runs: Nougat32 and Rvc64 list only vbox, while
// Pie64 and Nougat64 list both and run vbox first. So two calls for single-engine images and two
// for dual ones make six entries.
TEST(VmmgrInstances, OperationsRunOnTheBackEndsTheImageLists) {
  Backends backends;
  vmmgrCloneInstance("Nougat32_1", "Nougat32_2");  // vbox only
  vmmgrCreateInstanceFromOriginal("Pie64", "Pie64_4");
  vmmgrCreateInstanceForNewImage("Nougat64");
  // Rvc64 lists only vbox, so the -1 comes from the vbox operation and no Hyper-V delete is
  // recorded.
  EXPECT_EQ(vmmgrDeleteInstance("Rvc64_2"), -1);  // the engine's result comes back
  EXPECT_EQ(backends.calls, (std::vector<std::string>{
                                "vbox.clone Nougat32_1 Nougat32_2",
                                "vbox.fromOriginal Pie64 Pie64_4",
                                "hyperv.fromOriginal Pie64 Pie64_4",
                                "vbox.newImage Nougat64",
                                "hyperv.newImage Nougat64",
                                "vbox.delete Rvc64_2",
                            }));
}

// Pie64 lists both back ends, so a hyperv.clone entry would follow if the vbox failure did not end
// the operation.
TEST(VmmgrInstances, EngineFailureKeepsHypervOperationFromRunning) {
  Backends backends;
  backends.vboxThrows = true;
  try {
    vmmgrCloneInstance("Pie64_1", "Pie64_2");
    ADD_FAILURE() << "no exception";
  } catch (const VmmgrInstanceCreationFailed& e) {
    // The text given at the throw arrives as it was, neither wrapped nor replaced by the class
    // name.
    EXPECT_STREQ(e.what(), "5");  // unchanged
  }
  // The single entry is the vbox attempt itself, noted before it threw.
  EXPECT_EQ(backends.calls, std::vector<std::string>{"vbox.clone Pie64_1 Pie64_2"});
}

}  // namespace
