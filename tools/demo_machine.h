// The machine description of a simulated Hyper-V instance, shared by the demo set-up and the
// end-to-end tests: NAT network and endpoint with adb forwarded, and one entry per player device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Each instance's network endpoint has an id of its own, as a newly made instance gets: players
// started together each replace their own endpoint, never another's. The same name gives the same id.
inline std::string lkvDemoEndpointId(const std::string& instance) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : instance) h = (h ^ c) * 1099511628211ull;
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
  return std::string("6f1e9d0c-3b1a-4f4e-9a52-") + tail;
}

inline std::string lkvDemoHypervVm(const std::string& instance, int ramMb) {
  return R"({
  "HcsSystem": {
    "Owner": "",
    "SchemaVersion": {"Major": 2, "Minor": 1},
    "VirtualMachine": {
      "ComputeTopology": {"Memory": {"SizeInMB": )" + std::to_string(ramMb) + R"(}, "Processor": {"Count": 2}},
      "Chipset": {"LinuxKernelDirect": {"KernelFilePath": "", "InitRdPath": "", "KernelCmdLine": ""}},
      "Devices": {
        "ComPorts": {"0": {"NamedPipe": ""}},
        "Scsi": {"Boot Disk Controller": {"Attachments": {"0": {"Type": "VirtualDisk", "Path": ""},
                                                          "1": {"Type": "VirtualDisk", "Path": ""}}}},
        "Plan9": {"Shares": [{"Name": "Documents", "Path": ""}, {"Name": "Pictures", "Path": ""},
                             {"Name": "LkvSharedFolder", "Path": ""}]},
        "NetworkAdapters": {"default": {"EndpointId": ")" + lkvDemoEndpointId(instance) + R"("}},
        "FlexibleIov": {"lkvcamera": {"EmulatorId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e01"},
                        "lkvaudio": {"EmulatorId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e02"},
                        "lkvpgaipc": {"EmulatorId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e03"},
                        "lkvvmsg": {"EmulatorId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e04"}}
      }
    }
  },
  "HcnNetwork": {"ID": "0b6a4e1c-7d2f-4c3b-8e9a-5f4d3c2b1a09", "Name": "LkvNat", "Type": "NAT",
                 "Ipams": [{"Subnets": [{"IpAddressPrefix": "172.31.8.0/24", "Routes": [{"NextHop": "172.31.8.1"}]}]}]},
  "HcnEndpoint": {"Name": ")" + instance + R"(_endpoint", "Dns": {"ServerList": ["10.1.1.1"]},
                  "Policies": [{"Type": "NAT", "InternalPort": 5555, "ExternalPort": 0}]}
}
)";
}
