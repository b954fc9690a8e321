// The Hyper-V back end of the VM manager: an instance's machine runs as a compute system of the host
// compute service, attached to a compute network through an endpoint, with the player's PCI devices
// emulated through the device host. The machine is described by the instance's "HypervVm.json".
#pragma once

#include <memory>
#include <string>

#include <boost/json/fwd.hpp>

#include "vmmgr/vmmgr.h"

// Hands the back end to the VM manager; the player calls it before VmmgrHypervisor::init. (A static
// initialiser inside this static library could be dropped by the linker, so registration is explicit.)
void vmmgrHypervRegister();
// Loads the platform libraries ahead of the back end's initialisation, quietly (a helper thread's
// warm-up); the initialisation then finds them loaded.
void vmmgrHypervPreloadApi();

// Loads the three compute-service libraries and resolves their functions, once per process; a
// library that does not load leaves the back end unavailable. Never throws.
void vmmgrHypervLoadApi();
bool vmmgrHypervIsAvailable();

class VmmgrHypervisorHyperv : public VmmgrHypervisor {
 public:
  std::string name() override { return "hyperv"; }
  // Throws VmmgrHypervisorInitFailed (libraries missing) or VmmgrMachineOpenFailed.
  std::unique_ptr<VmmgrMachine> openMachine(const std::string& vm) override;
};

// Instance names become folder and object names: letters, digits and "_" only.
bool vmmgrHypervIsValidInstanceName(const std::string& name);

// Rewrites the description's per-start values (owner, memory, processors, kernel and disks, console
// pipe, shares) for the instance from the configuration and the instance's folders, in memory.
void vmmgrHypervConfigureDescription(boost::json::value& description, const std::string& instance);

// Instance folders. Failures throw std::filesystem::filesystem_error (or the JSON file errors); a
// name outside the instance-name grammar is refused the same way.
void vmmgrHypervCloneInstance(const std::string& source, const std::string& target);
void vmmgrHypervCreateInstanceForNewImage(const std::string& name);
void vmmgrHypervDeleteInstance(const std::string& name);

// The file behind the platform pipe name "\\.\pipe\NAME": NAME under the system root's "pipes"
// folder; "" for a name of another form or one that is not a single path component.
std::string vmmgrHypervPipePath(const std::string& pipeName);
