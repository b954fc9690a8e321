// What the tests of the hypervisor back ends set up alike: the product's folders and configuration,
// and a log capture read through free functions (so waits and tables of cases can call them).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "log_lines.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace lkvtest {

// Registers the install folder and the data folder <system root>/data, sets the hypervisor vendor
// override, writes larkvale.conf with `conf` and loads it. dataDir receives the data folder. Call
// it under ASSERT_NO_FATAL_FAILURE.
inline void setUpBackendData(const std::string& installDir, const char* vendor, const std::string& conf,
                             std::string& dataDir) {
  dataDir = sysRoot() + "/data";
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", installDir);
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "UserDefinedDir", dataDir);
  xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor", vendor);
  writeFile(dataDir + "/larkvale.conf", conf);
  utlInstallDir();  // also where the base layer loads libraries from
  ASSERT_EQ(confInit(dataDir + "/larkvale.conf", false, false), 0);
}

// The running test's log capture; a fixture starts it at the end of its SetUp.
inline std::unique_ptr<LogLines>& backendLog() {
  static std::unique_ptr<LogLines> log;
  return log;
}
inline void backendLogStart(std::vector<int> tags, int prefixedTag = kLogAnyTag, std::string prefix = {}) {
  backendLog().reset();  // the earlier capture ends first, so captures never overlap
  backendLog() = std::make_unique<LogLines>(std::move(tags), prefixedTag, std::move(prefix));
}
inline bool logHas(const std::string& part) { return backendLog() && backendLog()->has(part); }
// Lines that start with `prefix`, in order.
inline std::vector<std::string> logLines(const std::string& prefix) {
  return backendLog() ? backendLog()->startingWith(prefix) : std::vector<std::string>{};
}
inline void logClear() {
  if (backendLog()) backendLog()->clear();
}

}  // namespace lkvtest
