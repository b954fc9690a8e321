// Who owns an instance: the single-instance protocol over the machine-wide named mutexes, the
// hand-over of a command to a running owner, the players' files in the interprocess folder (stale
// ones cleared, the shared-memory marker made), and the tool locks the start-up tests first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "conf/conf.h"
#include "ipc/ipc.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr int kExitHandedOver = 114;

std::string plrInstanceBase() { return "plr_" + plrCtx()->instanceName; }

// Whether there is anything to hand to the owner: a command, or a window to bring to the front.
bool plrHasCommandForOwner() { return !plrOption("cmd").empty() || !plrCtx()->hidden; }

}  // namespace

bool plrIsDiskCompactionRunning() {
  XmutexNamed mutex;
  if (mutex.init("Global\\lkv_dct_" LKV_EDITION) != 0) return false;
  // The tool holds its mutex for its whole run; another player probing at the same moment holds it
  // for an instant. Only a mutex that stays taken across a few tries means the tool runs.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (mutex.try_lock()) {
      mutex.unlock();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool plrHasVhdxDataDisks() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const std::string& name : confGetInstanceNames()) {
    if (!fs::exists(utlDataDir() / "Engine" / name / "Data.vhdx", ec)) return false;
  }
  return true;
}

std::string plrGetSharedFolderPath() { return utlGetSharedFolderDir(); }

std::string plrGetInterprocessDir() {
  const std::string dir = xplSysRoot() + "/shm";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) XLOGF_E("{}: cannot create {}: {}", __func__, dir, ec.message());
  return dir;
}

bool plrIsOtherInstanceRunning() {
  const std::string own = plrCtx()->instanceName;
  for (const std::string& name : confGetInstanceNames()) {
    if (name == own) continue;
    XmutexNamed lifetime;
    if (lifetime.init(utlGetGlobalObjectName("plr_" + name)) != 0) continue;
    if (!lifetime.try_lock()) return true;
    lifetime.unlock();
  }
  return false;
}

void plrRemoveBoostInterprocessFiles() {
  namespace fs = std::filesystem;
  XLOGF_I("{}", __func__);
  const std::string dir = xplSysRoot() + "/shm";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  XLOGF_I("Clearing boost interprocess folder: {}", dir);
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    XLOGF_E("{}: cannot walk {}: {}", __func__, dir, ec.message());
    return;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      XLOGF_E("{}: walking {} failed: {}", __func__, dir, ec.message());
      return;
    }
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    const std::string name = it->path().filename().string();
    if (name.compare(0, 4, "plr_") != 0) continue;
    std::error_code rmEc;
    // A file some other program still uses is left for the next start; the walk goes on.
    if (!fs::remove(it->path(), rmEc) && rmEc) XLOGF_E("{}: cannot delete {}: {}", __func__, it->path().string(), rmEc.message());
  }
}

void plrCreateSharedMemory(const std::string& name) {
  namespace bip = boost::interprocess;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    XLOGF_E("{}: refused the marker name '{}'", __func__, name);
    return;
  }
  const std::string path = plrGetInterprocessDir() + "/" + name;
  bip::file_mapping::remove(path.c_str());
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    XLOGF_E("{}: cannot create {}: {}", __func__, path, std::strerror(errno));
    return;
  }
  const bool sized = ::ftruncate(fd, 4) == 0;
  ::close(fd);
  if (!sized) {
    XLOGF_E("{}: cannot size {}", __func__, path);
    return;
  }
  try {
    bip::file_mapping mapping(path.c_str(), bip::read_write);
    bip::mapped_region region(mapping, bip::read_write, 0, 4);
    const uint32_t zero = 0;
    std::memcpy(region.get_address(), &zero, sizeof zero);
  } catch (const std::exception& e) {
    XLOGF_E("{}: cannot map {}: {}", __func__, path, e.what());
  }
}

int plrHandOverCommand(int waitMs) {
  if (plrHasCommandForOwner()) {
    // The owner holds the instance from early in its start but serves requests only once its IPC
    // server listens: wait for that, and never report a command as handed over that nobody took.
    const std::string path = ipcGetSocketPath(utlGetObjectName(plrInstanceBase()));
    QElapsedTimer waited;
    waited.start();
    bool reachable = false;
    for (;;) {
      QLocalSocket probe;
      probe.connectToServer(QString::fromStdString(path));
      if (probe.waitForConnected(500)) {
        probe.disconnectFromServer();
        reachable = true;
        break;
      }
      if (waited.elapsed() >= waitMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!reachable) {
      XLOG_E("%s: the owner of %s did not take the command within %d ms", __func__, plrCtx()->instanceName.c_str(),
             waitMs);
      return XERR_CONNREFUSED;
    }
  }
  plrPerformLvxLaunchIfRequired(true);
  plrPerformCommandLineAction(true);
  return 0;
}

int plrRunSingleInstanceProtocol(XmutexNamed& lifetimeMutex, XmutexNamed& statusMutex) {
  PlrContext* ctx = plrCtx();
  const std::string base = plrInstanceBase();
  lifetimeMutex.init(utlGetGlobalObjectName(base));
  ctx->takeoverMutex.init(utlGetGlobalObjectName(base + "_takeover"));
  ctx->dontHandoverMutex.init(utlGetGlobalObjectName(base + "_dontHandover"));

  XLOG_I("Trying to take takeover mutex");
  if (!ctx->takeoverMutex.try_lock()) {
    XLOG_I("Takeover mutex failed, checking waiting lock");
    if (ctx->dontHandoverMutex.try_lock()) {
      // The takeover holder is a new process still waiting for a stopping owner: nobody serves the
      // instance yet, so this command has no one to go to.
      XLOG_I("DontHandover lock acquired, releasing");
      ctx->dontHandoverMutex.unlock();
      XLOG_I("DontHandover released and exiting");
      return kExitHandedOver;
    }
    XLOG_I("Handover lock failed passing cmd to another process");
    if (int rc = plrHandOverCommand(kPlrHandOverWaitMs); rc != 0) {
      XLOG_E("Handing the command to the running owner failed: err %d. Exiting.", rc);
      return rc;
    }
    XLOG_E("Another process already running. Exiting.");
    return kExitHandedOver;
  }
  ctx->takeoverHeld = true;

  static XmutexNamed* startInstance = new XmutexNamed;
  static XmutexNamed* displayAds = new XmutexNamed;
  startInstance->init(utlGetGlobalObjectName("plrStartInstance"));
  startInstance->lock();
  displayAds->init(utlGetGlobalObjectName("plrDisplayAds"));
  std::unique_lock<XmutexNamed> adsLock(*displayAds, std::try_to_lock);
  if (adsLock.owns_lock()) ctx->displayAdsLock = std::move(adsLock);
  ctx->chargerWarningMutex.init(utlGetGlobalObjectName("plrDisplayChargerWarning"));
  if (!plrIsOtherInstanceRunning()) {
    plrRemoveBoostInterprocessFiles();
    // APKs an earlier run staged for a guest that never took them.
    plrRemoveStagedApks(true);
  }

  XLOG_I("Waiting for lifetime mutex");
  lifetimeMutex.lock();
  // Only the lifetime holder may clear a socket file a killed owner left: no live server owns it now.
  ipcRemoveStaleServer(utlGetObjectName(base));
  XLOG_I("Acquired lifetime mutex waiting donthandover");
  ctx->dontHandoverMutex.lock();
  ctx->dontHandoverHeld = true;
  XLOG_I("Acquired donthandover");
  statusMutex.init(utlGetGlobalObjectName(base + "_status"));
  statusMutex.lock();
  startInstance->unlock();
  return 0;
}
