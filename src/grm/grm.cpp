#include "grm/grm.h"

#include <mutex>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {
std::mutex g_lock;
std::string g_instance;
}  // namespace

void grmInit(const std::string& instanceName) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_instance = instanceName;
  }
  XLOGF_D("{}({}): rule fetch not built into this player", __func__, instanceName);
}
