// The machine description: what a start writes into it, and the instance folders made from it.
#include <filesystem>

#include "hyperv_fixture.h"

using namespace hvtest;

namespace {

// Checks the description functions without starting a machine: configuring a description for an
// instance, cloning, creating and deleting instance folders, and refusing bad names. The tests
// change a description in memory or on disk and read single members back through a path walker.
// The walker returns strings unquoted and everything else as JSON text, so the number 3074
// compares equal to "3074".
std::string at(const boost::json::value& d, std::initializer_list<const char*> path) {
  const boost::json::value* v = &d;
  for (const char* k : path) v = &v->at(k);
  return v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v);
}

using HypervDescTest = HypervTest;

TEST_F(HypervDescTest, StartValuesFollowTheInstance) {
  struct Case {
    const char* instance;
    const char* ram;
    const char* cpus;
    const char* image;
    const char* cmdLine;
  };
  const char* pie = "earlyprintk=serial, keep idle=nomwait printk.devkmsg=on vmalloc=160M nosmap nosmep nospectre_v2 "
                    "nospec_store_bypass_disable l1tf=off console=ttyS0 lkvandroid=pie64";
  // Pie64 is configured with 3073 MB and expects 3074, while the even sizes stay as they are.
  // Nougat64_1 takes its kernel and root disk from the Nougat64 folder, so the suffix is dropped
  // for the image but kept for the data disk. Its command line stays the one in the description;
  // the Pie64 instances get theirs replaced.
  const Case cases[] = {{"Pie64", "3074", "2", "Pie64", pie},
                        {"Nougat64_1", "4096", "3", "Nougat64", "console=ttyS0 keep"},
                        {"Pie64_3", "2048", "2", "Pie64", pie}};
  const std::string engine = dataDir + "/Engine/";
  // Pie64_3 has both data disk formats, and the vhdx must win. The other two instances have
  // neither file here and fall back to the name Data.vhd.
  lkvtest::writeFile(engine + "Pie64_3/Data.vhdx", "");
  lkvtest::writeFile(engine + "Pie64_3/Data.vhd", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    ASSERT_EQ(confSetCurrentInstance(c.instance), 0);
    boost::json::value d = makeDescription();
    vmmgrHypervConfigureDescription(d, c.instance);
    const std::string image = engine + c.image + "/";
    EXPECT_EQ(at(d, {"HcsSystem", "Owner"}), std::string(c.instance) + "_zyn");
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "ComputeTopology", "Memory", "SizeInMB"}), c.ram);
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "ComputeTopology", "Processor", "Count"}), c.cpus);
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "Chipset", "LinuxKernelDirect", "KernelFilePath"}), image + "bzImage_hyperv");
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "Chipset", "LinuxKernelDirect", "InitRdPath"}), image + "initrd_hyperv.img");
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "Chipset", "LinuxKernelDirect", "KernelCmdLine"}), c.cmdLine);
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "Devices", "ComPorts", "0", "NamedPipe"}),
              std::string("\\\\.\\pipe\\lkv_") + c.instance + "_serial");
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "Devices", "Scsi", "Boot Disk Controller", "Attachments", "0", "Path"}),
              image + "Root.vhd");
    const std::string dataDisk = std::string(c.instance) == "Pie64_3" ? "Data.vhdx" : "Data.vhd";
    EXPECT_EQ(at(d, {"HcsSystem", "VirtualMachine", "Devices", "Scsi", "Boot Disk Controller", "Attachments", "1", "Path"}),
              engine + c.instance + "/" + dataDisk);
    const auto& shares = d.at("HcsSystem").at("VirtualMachine").at("Devices").at("Plan9").at("Shares").as_array();
    EXPECT_EQ(at(shares[1], {"Path"}), "keep");  // "documents" is not "Documents"
    EXPECT_EQ(at(shares[3], {"Path"}), engine + "UserData/SharedFolder");
  }
}

TEST_F(HypervDescTest, MissingMemberFailsWithTheJsonError) {
  boost::json::value d = makeDescription();
  // A start would overwrite Owner anyway, yet its absence is an error: members are looked up, not
  // added.
  d.at("HcsSystem").as_object().erase("Owner");
  EXPECT_THROW(vmmgrHypervConfigureDescription(d, "Pie64"), std::out_of_range);
}

TEST_F(HypervDescTest, CloneAndNewImageRenewOnlyTheEndpoint) {
  const std::string engine = dataDir + "/Engine/";
  vmmgrHypervCloneInstance("Pie64", "Pie64_1");
  boost::json::value src = boost::json::parse(lkvtest::readFile(engine + "Pie64/HypervVm.json"));
  boost::json::value copy = boost::json::parse(lkvtest::readFile(engine + "Pie64_1/HypervVm.json"));
  const std::string id = at(copy, {"HcsSystem", "VirtualMachine", "Devices", "NetworkAdapters", "default", "EndpointId"});
  EXPECT_NE(id, kEndpointId);
  // A GUID in text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(id.size(), 36u);
  // With the source's endpoint id put back, comparing the whole documents proves that nothing else
  // was changed by the clone.
  copy.at("HcsSystem").at("VirtualMachine").at("Devices").at("NetworkAdapters").at("default").as_object()["EndpointId"] =
      kEndpointId;
  EXPECT_EQ(copy, src);

  // A target that already has a description keeps it.
  const std::string before = lkvtest::readFile(engine + "Pie64_1/HypervVm.json");
  EXPECT_THROW(vmmgrHypervCloneInstance("Pie64", "Pie64_1"), std::filesystem::filesystem_error);
  EXPECT_EQ(lkvtest::readFile(engine + "Pie64_1/HypervVm.json"), before);

  // The description for a new image comes from the Engine folder itself, not from another
  // instance's folder.
  lkvtest::writeFile(engine + "HypervVm.json", boost::json::serialize(makeDescription()));
  vmmgrHypervCreateInstanceForNewImage("Nougat64");
  EXPECT_TRUE(std::filesystem::exists(engine + "Nougat64/HypervVm.json"));
  vmmgrHypervDeleteInstance("Pie64_1");
  EXPECT_FALSE(std::filesystem::exists(engine + "Pie64_1"));
}

TEST_F(HypervDescTest, NamesOutsideTheGrammarAreRefused) {
  lkvtest::writeFile(lkvtest::sysRoot() + "/outside/keep", "x");
  // Separators, dots, blanks and the empty name are refused before a path is built into the file
  // system; both calls must throw for each of them. Underscores and digits are accepted, as
  // Pie64_2 shows below.
  for (const char* bad : {"../outside", "a/b", "", "x.y", "..", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vmmgrHypervIsValidInstanceName(bad));
    EXPECT_THROW(vmmgrHypervDeleteInstance(bad), std::filesystem::filesystem_error);
    EXPECT_THROW(vmmgrHypervCloneInstance("Pie64", bad), std::filesystem::filesystem_error);
  }
  EXPECT_TRUE(std::filesystem::exists(lkvtest::sysRoot() + "/outside/keep"));
  EXPECT_TRUE(vmmgrHypervIsValidInstanceName("Pie64_2"));
  EXPECT_EQ(vmmgrHypervPipePath("\\\\.\\pipe\\lkv_Pie64_serial"), lkvtest::sysRoot() + "/pipes/lkv_Pie64_serial");
  EXPECT_EQ(vmmgrHypervPipePath("\\\\.\\pipe\\..\\x"), "");
  EXPECT_EQ(vmmgrHypervPipePath("/tmp/x"), "");
}

}  // namespace
