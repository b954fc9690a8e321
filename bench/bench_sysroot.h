// A system root of its own for a benchmark of a module that reads the configuration.
#pragma once

#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace bench {

// A temporary folder (removed at exit) as LKV_SYSROOT, only E lines logged, a data folder registered
// and the configuration file with the given text loaded. Returns the data folder; a step that fails ends
// the program with FAILED and status 1, naming the step.
inline std::string benchSysRoot(const std::string& prefix, const std::string& confText) {
  const std::string root = tempDir(prefix);
  setenv("LKV_SYSROOT", root.c_str(), 1);
  xlogGetLogger()->isEnabled = [](int, int level) { return level == XLOG_E ? 1 : 0; };
  const std::string data = root + "/data";
  makeFolders(data, "system root");
  if (!xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", data))
    failAndExit("system root", "the data folder could not be registered (xregSetString)");
  writeFileOrFail(data + "/larkvale.conf", confText, "system root");
  if (confInit(data + "/larkvale.conf", false, false) != 0)
    failAndExit("system root", "confInit() of the benchmark's configuration failed");
  return data;
}

}  // namespace bench
