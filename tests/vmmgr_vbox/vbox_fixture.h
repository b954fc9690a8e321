// A data folder with engine instances, the configuration, the driver service, the engine's hooks and
// a log capture, for the engine back end on the simulated engine.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "conf/conf.h"
#include "machine/machine.h"
#include "test_support.h"
#include "utl/utl.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "xpl/xpl.h"

namespace vboxtest {

inline std::mutex g_logMutex;
inline std::vector<std::string> g_log;

inline int captureLog(int level, int tag, const char*, const char*, int, const char* format, ...) {
  char buffer[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(std::string(tag == XLOG_TAG_SER ? "SER " : "") + std::string(1, "EWIDV"[level]) + ": " + buffer);
  return 1;
}

inline bool logHas(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  for (const auto& l : g_log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

inline std::vector<std::string> logLines(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> out;
  for (const auto& l : g_log)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// The engine's test hooks, from the copy of the binding library the glue loaded.
struct EngineHooks {
  void* lib = nullptr;
  void (*setGuestProgram)(void (*)(MachineVcpu*, void*), void*) = nullptr;
  int (*raiseRuntimeError)(const char*, const char*, int) = nullptr;
  char* (*describe)(const char*) = nullptr;
  void (*freeText)(char*) = nullptr;

  explicit EngineHooks(const std::string& installDir) {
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
    boost::json::object o = boost::json::parse(text).as_object();
    freeText(text);
    return o;
  }
};

class VboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = lkvtest::sysRoot() + "/data";
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", installDir());
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "UserDefinedDir", dataDir);
    xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor", "");
    lkvtest::writeFile(dataDir + "/larkvale.conf",
                       "lkv.instance.Pie64.ram=\"3072\"\nlkv.instance.Pie64.cpus=\"4\"\n"
                       "lkv.instance.Pie64.status.adb_port=\"5565\"\n"
                       "lkv.instance.Nougat32.ram=\"2048\"\nlkv.instance.Nougat32.cpus=\"2\"\n"
                       "lkv.instance.Nougat32.status.adb_port=\"70001\"\n");
    utlInstallDir();
    ASSERT_EQ(confInit(dataDir + "/larkvale.conf", false, false), 0);
    lkvtest::writeFile(lkvtest::sysRoot() + "/services/larkvaledrv_zyn", "stopped\n");
    writeMachine("Pie64");
    writeMachine("Nougat32");
    writeGlobal({"Pie64", "Nougat32"});
    XlogLogger* logger = xlogGetLogger();
    logger->isEnabled = [](int tag, int) { return tag == XLOG_TAG_VMMGR || tag == XLOG_TAG_SER ? 1 : 0; };
    logger->log = &captureLog;
  }
  void TearDown() override { xtimeSetClock(nullptr); }

  virtual std::string installDir() { return lkvtest::installDir(); }

  std::string machineFile(const std::string& vm) { return dataDir + "/Engine/" + vm + "/" + vm + ".lkvr"; }

  void writeMachine(const std::string& vm) {
    lkvtest::writeFile(machineFile(vm),
                       "<?xml version=\"1.0\"?>\n<LkvrMachine version=\"1\">\n <Machine uuid=\"{00000000-0000-4000-8000-0000000000" +
                           std::to_string(vm.size()) + "}\" name=\"" + vm +
                           "\">\n  <ExtraData>\n   <ExtraDataItem name=\"LkvVdes/Path\" value=\"" + installDir() +
                           "/libKV-Vdes-Service.so\"/>\n  </ExtraData>\n </Machine>\n</LkvrMachine>\n");
  }

  void writeGlobal(const std::vector<std::string>& vms) {
    std::string xml = "<?xml version=\"1.0\"?>\n<LkvrGlobal>\n <MachineRegistry>\n";
    for (const auto& vm : vms) xml += "  <MachineEntry src=\"../" + vm + "/" + vm + ".lkvr\"/>\n";
    xml += " </MachineRegistry>\n</LkvrGlobal>\n";
    lkvtest::writeFile(dataDir + "/Engine/Manager/LkvrGlobal.xml", xml);
  }

  void writeFaults(const std::string& json) { lkvtest::writeFile(lkvtest::sysRoot() + "/engine/faults.json", json); }

  // Connects the back end and opens the instance's machine.
  std::unique_ptr<VmmgrMachine> open(const std::string& vm) {
    EXPECT_EQ(confSetCurrentInstance(vm), 0);
    VmmgrHypervisorVbox::init();
    hypervisor = std::make_unique<VmmgrHypervisorVbox>();
    return hypervisor->openMachine(vm);
  }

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
