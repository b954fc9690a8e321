// A data folder with one Hyper-V instance, the vendor override, the configuration and a log
// capture, for the back end on the simulated compute service.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "backend_fixture.h"
#include "conf/conf.h"
#include "test_support.h"
#include "vmmgr/hyperv/vmmgr_hyperv.h"
#include "xpl/xpl.h"

namespace hvtest {

using lkvtest::logHas;

// Supplies the starting state for the Hyper-V back end tests: a JSON machine description with
// fixed ids, and a fixture that puts it on disk. SetUp prepares the data folder and configuration
// first, then selects Pie64, writes its description and starts the log capture last. Tests change
// the description or write a fault file before they open the machine that is to see it.
inline const char* kNetworkId = "5e1a7c1e-0000-4000-8000-00000000a001";
inline const char* kEndpointId = "5e1a7c1e-0000-4000-8000-00000000b001";
inline const char* kDevice1 = "5e1a7c1e-0000-4000-8000-00000000c001";
inline const char* kDevice2 = "5e1a7c1e-0000-4000-8000-00000000c002";

// Values such as "x", an empty path or a memory size of 1 are there to be replaced by a start. The
// ones marked "keep" show what has to come through when the start has no value of its own for
// them.
inline boost::json::value makeDescription() {
  return boost::json::parse(std::string(R"({
  "HcsSystem": {
    "SchemaVersion": {"Major": 2, "Minor": 1},
    "Owner": "x",
    "VirtualMachine": {
      "ComputeTopology": {"Memory": {"SizeInMB": 1}, "Processor": {"Count": 1}},
      "Chipset": {"LinuxKernelDirect": {"KernelFilePath": "", "InitRdPath": "", "KernelCmdLine": "console=ttyS0 keep"}},
      "Devices": {
        "ComPorts": {"0": {"NamedPipe": ""}},
        "Scsi": {"Boot Disk Controller": {"Attachments": {"0": {"Type": "VirtualDisk", "Path": ""},
                                                          "1": {"Type": "VirtualDisk", "Path": ""}}}},
        "Plan9": {"Shares": [{"Name": "Documents", "Path": "x"}, {"Name": "documents", "Path": "keep"},
                             {"Name": "Pictures", "Path": "x"}, {"Name": "LkvSharedFolder", "Path": "x"}]},
        "NetworkAdapters": {"default": {"EndpointId": ")") + kEndpointId + R"("}},
        "FlexibleIov": {"lkvvmsg": {"EmulatorId": ")" + kDevice1 + R"("}, "lkvaudio": {"EmulatorId": ")" + kDevice2 + R"("}}
      }
    }
  },
  "HcnNetwork": {"ID": ")" + kNetworkId + R"(", "Name": "LkvNat", "Type": "NAT",
                 "Ipams": [{"Subnets": [{"IpAddressPrefix": "172.31.8.0/24", "Routes": [{"NextHop": "172.31.8.1"}]}]}]},
  "HcnEndpoint": {"Dns": {"ServerList": ["10.1.1.1", "10.1.1.2"]},
                  "Policies": [{"Type": "NAT", "InternalPort": 5555, "ExternalPort": 0}, {"Type": "ACL"}]}
})");
}

class HypervTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pie64's 3073 MB is odd, so the 3074 a start writes shows the rounding to an even size. The
    // macro is needed because a fatal assertion inside the helper returns only from the helper.
    ASSERT_NO_FATAL_FAILURE(lkvtest::setUpBackendData(
        installDir(), "Microsoft Hv",
        "lkv.instance.Pie64.ram=\"3073\"\nlkv.instance.Pie64.cpus=\"2\"\n"
        "lkv.instance.Nougat64_1.ram=\"4096\"\nlkv.instance.Nougat64_1.cpus=\"3\"\n"
        "lkv.instance.Pie64_3.ram=\"2048\"\nlkv.instance.Pie64_3.cpus=\"2\"\n",
        dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    writeDescription("Pie64", makeDescription());
    lkvtest::backendLogStart({XLOG_TAG_VMMGR});
  }
  // SetUp asks for the folder through this virtual, so a derived fixture can run the same setup
  // against another install folder.
  virtual std::string installDir() { return lkvtest::installDir(); }
  void writeDescription(const std::string& instance, const boost::json::value& v) {
    lkvtest::writeFile(dataDir + "/Engine/" + instance + "/HypervVm.json", boost::json::serialize(v));
  }
  void writeFaults(const std::string& json) { lkvtest::writeFile(lkvtest::sysRoot() + "/hcs/faults.json", json); }
  std::string dataDir;
};

}  // namespace hvtest
