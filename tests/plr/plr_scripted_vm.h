// A scripted back end registered in place of the Hyper-V one, so every path of the core service
// thread (question, failure, stop before the start, power-off) is reached on purpose, and the fixture
// that runs the thread on it.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "conf/conf.h"
#include "core_app.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"
#include "vmmgr/vmmgr.h"

namespace plrtest {

inline bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (done()) return true;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// What the scripted machine saw and what it is told to do.
struct Script {
  std::mutex mutex;
  std::condition_variable cond;
  std::string name = "hyperv";
  std::function<void()> onOpen;            // may throw
  std::vector<int> reports;                // waitForFinish results before the machine runs on
  std::atomic<int> starts{0}, stops{0}, resumes{0}, opens{0};
  bool poweredOff = false;
  std::vector<std::string> deviceNames;
};

inline Script* g_script = nullptr;

class ScriptedMachine : public VmmgrMachine {
 public:
  void start() override {
    ++g_script->starts;
    for (const VmmgrDevice& d : devices) g_script->deviceNames.push_back(d.name);
  }
  void stop() override {
    ++g_script->stops;
    powerOff();
  }
  void resume() override { ++g_script->resumes; }
  int waitForFinish() override {
    std::unique_lock<std::mutex> lock(g_script->mutex);
    g_script->cond.wait(lock, [] { return g_script->poweredOff || !g_script->reports.empty(); });
    if (!g_script->reports.empty()) {
      const int r = g_script->reports.front();
      g_script->reports.erase(g_script->reports.begin());
      return r;
    }
    return 0;
  }
  int raiseInterrupt(uint64_t, int) override { return 0; }
  void* createGuestMemoryAperture(uint64_t, uint64_t, uint64_t) override { return nullptr; }
  void destroyGuestMemoryAperture(uint64_t, void*) override {}

  // The hypervisor pauses the running machine and reports `code`.
  static void report(int code) {
    {
      std::lock_guard<std::mutex> lock(g_script->mutex);
      g_script->reports.push_back(code);
    }
    g_script->cond.notify_all();
  }
  static void powerOff() {
    {
      std::lock_guard<std::mutex> lock(g_script->mutex);
      g_script->poweredOff = true;
    }
    g_script->cond.notify_all();
  }
};

class ScriptedHypervisor : public VmmgrHypervisor {
 public:
  std::string name() override { return g_script->name; }
  std::unique_ptr<VmmgrMachine> openMachine(const std::string&) override {
    ++g_script->opens;
    if (g_script->onOpen) g_script->onOpen();
    return std::make_unique<ScriptedMachine>();
  }
};

// The stand-in tools' recorded runs, each as its argument list.
inline std::vector<std::vector<std::string>> toolRuns(const std::string& tool) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(lkvtest::readFile(lkvtest::sysRoot() + "/tools/" + tool + ".log"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const boost::json::value v = boost::json::parse(line);
    const boost::json::array& args = v.is_array() ? v.as_array() : v.at("args").as_array();
    std::vector<std::string> run;
    for (const boost::json::value& a : args) run.emplace_back(a.as_string());
    runs.push_back(std::move(run));
  }
  return runs;
}

inline void clearTool(const std::string& tool) {
  std::error_code ec;
  std::filesystem::remove(lkvtest::sysRoot() + "/tools/" + tool + ".log", ec);
  std::filesystem::remove(lkvtest::sysRoot() + "/tools/" + tool + ".json", ec);
}

// The instances whose disks the stand-in tool was asked to convert, in order.
inline std::vector<std::string> convertedInstances() {
  std::vector<std::string> names;
  for (const auto& run : toolRuns("LkvrVMMgr")) {
    if (run.empty() || run[0] != "clonemedium") continue;
    names.push_back(std::filesystem::path(run[1]).parent_path().filename().string());
  }
  return names;
}

// The question's number once the core service thread waits for its answer (0 after 10 s).
inline uint64_t waitForCoreQuestion() {
  uint64_t question = 0;
  EXPECT_TRUE(waitFor([&] { return plrCoreQuestionOpen(&question); }));
  return question;
}

// An instance with its data disk in the old format: "Data.vdi" and the machine file naming it.
inline void writeOldDataDisk(const std::string& dataDir, const std::string& name) {
  const std::string folder = dataDir + "/Engine/" + name;
  lkvtest::writeFile(folder + "/Data.vdi", std::string(4096, 'd'));
  lkvtest::writeFile(folder + "/" + name + ".lkvr",
                     "<?xml version=\"1.0\"?>\n<LkvrEngine version=\"1.16\"><Machine uuid=\"{0b6f5c1e-1111-4a2b-9c3d-"
                     "000000000001}\" name=\"" + name +
                         "\"><MediaRegistry><HardDisks><HardDisk uuid=\"{6a1e0d2c-5b43-4c1d-8e2f-3a4b5c6d7e80}\" "
                         "location=\"Data.vdi\" format=\"VDI\" type=\"Normal\"/></HardDisks></MediaRegistry>"
                         "</Machine></LkvrEngine>\n");
}

// Runs the core service thread for `current` of the configured `instances` on the scripted back end.
class PlrCoreFixture : public ::testing::Test {
 protected:
  void setUpCore(const std::vector<std::string>& instances, const std::string& current) {
    if (!QCoreApplication::instance()) lkvtest::coreApp();  // a UI test program has made its own
    g_script = &script;
    std::string conf;
    for (const std::string& name : instances) {
      conf += "lkv.instance." + name + ".adb_port=\"" + std::to_string(freePortRun()) + "\"\n";
      conf += "lkv.instance." + name + ".display_name=\"" + name + "\"\n";
    }
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(conf, &dataDir));
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\LkvPlatform", "HypervisorVendor", "Microsoft Hv");
    ASSERT_EQ(confSetCurrentInstance(current), 0);
    PlrContext* ctx = plrCtx();
    ctx->instanceName = current;
    ctx->hidden = true;
    // The real back ends first, then the scripted one in the Hyper-V slot.
    plrRegisterVmBackends();
    VmmgrBackendOps ops;
    ops.create = [] { return std::unique_ptr<VmmgrHypervisor>(new ScriptedHypervisor); };
    ops.init = [] {};
    ops.deinit = [] {};
    vmmgrRegisterBackend(VmmgrBackend::Hyperv, std::move(ops));
  }

  void TearDown() override {
    ScriptedMachine::powerOff();
    if (core.joinable()) core.join();
  }

  // A start port whose run of ten ports is free now.
  static int freePortRun() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }

  void startCore() { core = std::thread(plrCoreSvcThreadEntry); }
  bool coreEnded() {
    if (!core.joinable()) return true;
    return exited.load();
  }
  void runCoreToEnd() {
    core = std::thread([this] {
      plrCoreSvcThreadEntry();
      exited = true;
    });
  }

  Script script;
  std::thread core;
  std::atomic<bool> exited{false};
  std::string dataDir;
};

}  // namespace plrtest
