// The macro module's start and its activity log.
#include "mns/mns.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "utl/utl.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {
struct MnsContext {
  std::string instanceName;
  QQuickWindow* mainWindow = nullptr;
};
MnsContext& mnsCtx() {
  static MnsContext* ctx = new MnsContext;
  return *ctx;
}
}  // namespace

int mnsInit(const std::string& instanceName, QQuickWindow* mainWindow) {
  mnsCtx().instanceName = instanceName;
  mnsCtx().mainWindow = mainWindow;
  XLOG_I("%s: instance %s", __func__, instanceName.c_str());
  return 0;
}

std::string mnsGetActivityLogPath() { return utlGetDataDir() + "UserScripts/MacroActivity.log"; }

int mnsLogMacroEvent(int64_t timeUs, const std::string& source, const std::string& name, int activity, bool success) {
  const std::string path = mnsGetActivityLogPath();
  xfileMkdirRecursive(path.substr(0, path.rfind('/')), 0755);
  boost::json::object entry{{"time", timeUs / 1000}, {"source", source}, {"name", name}, {"activity", activity},
                            {"success", success}};
  const std::string line = boost::json::serialize(entry) + "\n";
  // Every instance appends to this file: one flock-guarded append per entry keeps lines whole.
  const int fd = ::open(xfileSysPath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    XLOG_E("%s: cannot open %s: err %d", __func__, path.c_str(), errno);
    return -1;
  }
  ::flock(fd, LOCK_EX);
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok ? 0 : -1;
}
