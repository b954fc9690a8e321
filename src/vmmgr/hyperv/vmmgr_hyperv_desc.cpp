// The machine description "HypervVm.json": the values a start writes into it, and the instance
// folders made from it (clone, new image) or removed.
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "conf/conf.h"
#include "utl/utl.h"
#include "vmmgr/hyperv/vmmgr_hyperv_internal.h"

// Fills in and copies machine descriptions. A start passes the parsed JSON through
// vmmgrHypervConfigureDescription, which replaces members in memory and leaves saving to its
// caller. Clone and new-image creation share one helper that copies a description file into the
// target's folder and gives it an endpoint id of its own. All paths hang off the "Engine" folder
// of the data directory, and the operations that create or delete folders check the instance name
// before they touch the disk.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace fs = std::filesystem;

namespace {

constexpr const char* kPie64CmdLine =
    "earlyprintk=serial, keep idle=nomwait printk.devkmsg=on vmalloc=160M nosmap nosmep nospectre_v2 "
    "nospec_store_bypass_disable l1tf=off console=ttyS0 lkvandroid=pie64";

// Replaces an existing member at the end of a path of objects; every step must exist.
void descSet(boost::json::value& root, std::initializer_list<const char*> path, boost::json::value value) {
  // at() throws for a missing key and as_object() for a step that is not an object, so a misspelt
  // path ends in an exception instead of adding a new member.
  boost::json::value* at = &root;
  for (const char* key : path) at = &at->as_object().at(key);
  *at = std::move(value);
}

// The part before the first "_" names the image: "Pie64_3" gives "Pie64". Without a "_", find
// returns npos and the whole name is kept, so "Pie64" is its own image.
std::string imageNameOf(const std::string& instance) { return instance.substr(0, instance.find('_')); }

std::string pathText(const fs::path& p) { return xplPathToUtf8(p); }

// The name is appended to a path that gets created or removed, so this check has to run before the
// path is used.
void descRequireName(const std::string& name, const char* operation) {
  if (vmmgrHypervIsValidInstanceName(name)) return;
  XLOGF_E("{}: invalid instance name \"{}\"", operation, name);
  throw fs::filesystem_error(operation, fs::path(name), std::make_error_code(std::errc::invalid_argument));
}

void descCopyInstanceFile(const fs::path& source, const std::string& target) {
  // create_directory makes one level only, so "Engine" must already exist.
  const fs::path folder = utlDataDir() / "Engine" / target;
  fs::create_directory(folder);  // an existing folder is no error
  const fs::path file = folder / "HypervVm.json";
  fs::copy_file(source, file);   // a file already there, or no source, is an error
  boost::json::value desc = xjsonReadFromFile(pathText(file));
  // The copy still carries the source's EndpointId; a fresh one keeps the two instances from
  // naming the same network endpoint.
  UUID uuid;
  utlGenerateUuid(uuid);
  descSet(desc, {"HcsSystem", "VirtualMachine", "Devices", "NetworkAdapters", "default", "EndpointId"},
          boost::json::string(utlUuidToString(uuid)));
  xjsonWriteToFile(desc, pathText(file));
}

}  // namespace

void vmmgrHypervConfigureDescription(boost::json::value& desc, const std::string& instance) {
  const int32_t cpus = confGetInstanceI32("cpus");
  int32_t ram = confGetInstanceI32("ram");
  // Rounds an odd size up by one: 4097 % 2 is 1 and gives 4098, while 4096 stays as it is.
  ram += ram % 2;  // the platform wants an even size
  const fs::path engine = utlDataDir() / "Engine";
  const std::string image = imageNameOf(instance);
  descSet(desc, {"HcsSystem", "Owner"}, boost::json::string(instance + "_zyn"));
  descSet(desc, {"HcsSystem", "VirtualMachine", "ComputeTopology", "Memory", "SizeInMB"}, ram);
  descSet(desc, {"HcsSystem", "VirtualMachine", "ComputeTopology", "Processor", "Count"}, cpus);
  XLOGF_I("Successfully set CPU {} and RAM {} MBs", cpus, ram);
  // Kernel, initrd and Root.vhd come from the image's folder, so "Pie64" and "Pie64_1" use the
  // same files; only the data disk below is looked up in the instance's own folder.
  descSet(desc, {"HcsSystem", "VirtualMachine", "Chipset", "LinuxKernelDirect", "KernelFilePath"},
          boost::json::string(pathText(engine / image / "bzImage_hyperv")));
  descSet(desc, {"HcsSystem", "VirtualMachine", "Chipset", "LinuxKernelDirect", "InitRdPath"},
          boost::json::string(pathText(engine / image / "initrd_hyperv.img")));
  // rfind with position 0 tests only the start of the name, so "Pie64" and "Pie64_2" both match.
  // Other instances keep the command line already in their description.
  if (instance.size() >= 5 && instance.rfind("Pie64", 0) == 0) {
    XLOGF_I("set {} KernelCmdLine", instance);
    descSet(desc, {"HcsSystem", "VirtualMachine", "Chipset", "LinuxKernelDirect", "KernelCmdLine"},
            boost::json::string(kPie64CmdLine));
  }
  descSet(desc, {"HcsSystem", "VirtualMachine", "Devices", "ComPorts", "0", "NamedPipe"},
          boost::json::string("\\\\.\\pipe\\lkv_" + instance + "_serial"));
  descSet(desc, {"HcsSystem", "VirtualMachine", "Devices", "Scsi", "Boot Disk Controller", "Attachments", "0", "Path"},
          boost::json::string(pathText(engine / image / "Root.vhd")));
  const fs::path vhdx = engine / instance / "Data.vhdx";
  // Data.vhdx wins when both exist. With neither present the path still names Data.vhd, and no
  // error is raised here.
  const fs::path data = fs::exists(vhdx) ? vhdx : engine / instance / "Data.vhd";
  descSet(desc, {"HcsSystem", "VirtualMachine", "Devices", "Scsi", "Boot Disk Controller", "Attachments", "1", "Path"},
          boost::json::string(pathText(data)));
  boost::json::value& shares =
      desc.as_object().at("HcsSystem").at("VirtualMachine").at("Devices").at("Plan9").at("Shares");
  for (boost::json::value& share : shares.as_array()) {
    const boost::json::string& shareName = share.as_object().at("Name").as_string();
    std::string folder;
    if (shareName == "Documents") {
      folder = xstrWideToUtf8(utlGetMyDocumentsDirW());
    } else if (shareName == "Pictures") {
      folder = xstrWideToUtf8(utlGetMyPicturesDirW());
    } else if (shareName == "LkvSharedFolder") {
      folder = pathText(engine / "UserData" / "SharedFolder");
    } else {
      // A share with another name keeps the path its description already has.
      continue;
    }
    share.as_object().at("Path") = boost::json::string(folder);
  }
}

void vmmgrHypervCloneInstance(const std::string& source, const std::string& target) {
  descRequireName(source, "copy");
  descRequireName(target, "copy");
  descCopyInstanceFile(utlDataDir() / "Engine" / source / "HypervVm.json", target);
}

void vmmgrHypervCreateInstanceForNewImage(const std::string& name) {
  descRequireName(name, "copy");
  descCopyInstanceFile(utlDataDir() / "Engine" / "HypervVm.json", name);
}

void vmmgrHypervDeleteInstance(const std::string& name) {
  // The check confines the recursive delete below to a folder directly under "Engine". A folder
  // that does not exist is no error for remove_all.
  descRequireName(name, "remove_all");
  fs::remove_all(utlDataDir() / "Engine" / name);
}
