// A system root of its own for a benchmark of a module that reads the configuration.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace bench {

// A temporary folder (removed at exit) as LKV_SYSROOT, only E lines logged, a data folder registered
// and the configuration file with the given text loaded. Returns the data folder; aborts on failure.
inline std::string benchSysRoot(const std::string& prefix, const std::string& confText) {
  const std::string root = tempDir(prefix);
  if (root.empty()) std::abort();
  setenv("LKV_SYSROOT", root.c_str(), 1);
  xlogGetLogger()->isEnabled = [](int, int level) { return level == XLOG_E ? 1 : 0; };
  const std::string data = root + "/data";
  std::filesystem::create_directories(data);
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", data);
  std::ofstream(data + "/larkvale.conf") << confText;
  if (confInit(data + "/larkvale.conf", false, false) != 0) std::abort();
  return data;
}

}  // namespace bench
