// A data folder with engine instances, the configuration, the driver service, the engine's hooks and
// a log capture, for the engine back end on the simulated engine.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "backend_fixture.h"
#include "conf/conf.h"
#include "machine/machine.h"
#include "test_support.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "xpl/xpl.h"

namespace vboxtest {

using lkvtest::logHas;
using lkvtest::logLines;

// The engine's test hooks, from the copy of the binding library the glue loaded.
struct EngineHooks {
  // A path that fails to load leaves this and the four function pointers null, because the
  // constructor returns early.
  void* lib = nullptr;
  void (*setGuestProgram)(void (*)(MachineVcpu*, void*), void*) = nullptr;
  int (*raiseRuntimeError)(const char*, const char*, int) = nullptr;
  // The returned text is handed back through freeText, as machine() does.
  char* (*describe)(const char*) = nullptr;
  void (*freeText)(char*) = nullptr;

  explicit EngineHooks(const std::string& installDir) {
    // RTLD_NOW resolves the library's symbols here rather than at a first call, and RTLD_LOCAL
    // keeps them from serving other libraries. Opening a library that is already loaded returns
    // the same copy, so the hooks share its state.
    lib = dlopen((installDir + "/libVBoxCAPI.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    setGuestProgram = reinterpret_cast<decltype(setGuestProgram)>(dlsym(lib, "LkvEngineSetGuestProgram"));
    raiseRuntimeError = reinterpret_cast<decltype(raiseRuntimeError)>(dlsym(lib, "LkvEngineRaiseRuntimeError"));
    describe = reinterpret_cast<decltype(describe)>(dlsym(lib, "LkvEngineDescribeMachine"));
    freeText = reinterpret_cast<decltype(freeText)>(dlsym(lib, "LkvEngineFreeText"));
  }
  boost::json::object machine(const std::string& name) const {
    char* text = describe(name.c_str());
    if (!text) return {};
    // Parsing copies what it needs out of the text, so the text can be freed right after. A null
    // description gives an empty object instead.
    boost::json::object o = boost::json::parse(text).as_object();
    freeText(text);
    return o;
  }
};

class VboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends just that helper; this macro makes it end SetUp() too.
    // The adb_port of Nougat32, 70001, lies above 65535, the highest TCP port, while 5565 of Pie64
    // is in range.
    ASSERT_NO_FATAL_FAILURE(lkvtest::setUpBackendData(
        installDir(), "",
        "lkv.instance.Pie64.ram=\"3072\"\nlkv.instance.Pie64.cpus=\"4\"\n"
        "lkv.instance.Pie64.status.adb_port=\"5565\"\n"
        "lkv.instance.Nougat32.ram=\"2048\"\nlkv.instance.Nougat32.cpus=\"2\"\n"
        "lkv.instance.Nougat32.status.adb_port=\"70001\"\n",
        dataDir));
    lkvtest::writeFile(lkvtest::sysRoot() + "/services/larkvaledrv_zyn", "stopped\n");
    writeMachine("Pie64");
    writeMachine("Nougat32");
    writeGlobal({"Pie64", "Nougat32"});
    // The serial console's lines (the guest's output) are told apart by "SER " in front.
    lkvtest::backendLogStart({XLOG_TAG_VMMGR, XLOG_TAG_SER}, XLOG_TAG_SER, "SER ");
  }
  void TearDown() override { xtimeSetClock(nullptr); }

  // Virtual so that a derived fixture can use another installation. SetUp(), the machine files and
  // hooks() all take the folder from here.
  virtual std::string installDir() { return lkvtest::installDir(); }

  std::string machineFile(const std::string& vm) { return dataDir + "/Engine/" + vm + "/" + vm + ".lkvr"; }

  // The uuid varies with nothing but the length of the name, 5 for Pie64 and 8 for Nougat32, so
  // machines used side by side need names of different lengths.
  void writeMachine(const std::string& vm) {
    lkvtest::writeFile(machineFile(vm),
                       "<?xml version=\"1.0\"?>\n<LkvrMachine version=\"1\">\n <Machine uuid=\"{00000000-0000-4000-8000-0000000000" +
                           std::to_string(vm.size()) + "}\" name=\"" + vm +
                           "\">\n  <ExtraData>\n   <ExtraDataItem name=\"LkvVdes/Path\" value=\"" + installDir() +
                           "/libKV-Vdes-Service.so\"/>\n  </ExtraData>\n </Machine>\n</LkvrMachine>\n");
  }

  void writeGlobal(const std::vector<std::string>& vms) {
    std::string xml = "<?xml version=\"1.0\"?>\n<LkvrGlobal>\n <MachineRegistry>\n";
    // The source is relative to the Manager folder: "../Pie64/Pie64.lkvr" leads to
    // Engine/Pie64/Pie64.lkvr, the path machineFile() builds. The two must change together.
    for (const auto& vm : vms) xml += "  <MachineEntry src=\"../" + vm + "/" + vm + ".lkvr\"/>\n";
    xml += " </MachineRegistry>\n</LkvrGlobal>\n";
    lkvtest::writeFile(dataDir + "/Engine/Manager/LkvrGlobal.xml", xml);
  }

  void writeFaults(const std::string& json) { lkvtest::writeFile(lkvtest::sysRoot() + "/engine/faults.json", json); }

  // Connects the back end and opens the instance's machine.
  std::unique_ptr<VmmgrMachine> open(const std::string& vm) {
    // An EXPECT, since ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(confSetCurrentInstance(vm), 0);
    VmmgrHypervisorVbox::init();
    // The fixture owns the hypervisor, so a machine held in a test body is destroyed before it. A
    // second open() replaces the hypervisor of the first.
    hypervisor = std::make_unique<VmmgrHypervisorVbox>();
    return hypervisor->openMachine(vm);
  }

  // Loads the library at the first call and keeps the same hooks for the rest of the test.
  EngineHooks& hooks() {
    if (!hooks_) hooks_ = std::make_unique<EngineHooks>(installDir());
    return *hooks_;
  }

  std::string dataDir;
  std::unique_ptr<VmmgrHypervisorVbox> hypervisor;

 private:
  std::unique_ptr<EngineHooks> hooks_;
};

}  // namespace vboxtest
