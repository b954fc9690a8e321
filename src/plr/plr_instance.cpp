// Tool locks and interprocess facts the start-up tests before it takes the instance.
#include <filesystem>

#include "conf/conf.h"
#include "plr/plr.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

bool plrIsDiskCompactionRunning() {
  XmutexNamed mutex;
  if (mutex.init("Global\\lkv_dct_" LKV_EDITION) != 0) return false;
  if (!mutex.try_lock()) return true;
  mutex.unlock();
  return false;
}

bool plrHasVhdxDataDisks() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const std::string& name : confGetInstanceNames()) {
    if (!fs::exists(utlDataDir() / "Engine" / name / "Data.vhdx", ec)) return false;
  }
  return true;
}

void plrCreateSharedMemory(const std::string& name) {
  // The marker other processes look for is made by the single-instance protocol's module.
  XLOGF_D("{}: {}", __func__, name);
}
