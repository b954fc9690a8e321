// Package launch semaphores: at most one player on the machine runs a given app at a time. The
// semaphore of a package has one unit; holding it is holding an exclusive flock on the semaphore's
// file under the system root's shm/ folder. The kernel drops the lock when its process ends, so a
// player that crashes or is killed gives its unit back instead of blocking the app for ever.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>

#include "gcall/gcall.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// The two PlrContext fields and the held lock's descriptor, written by the guest-call worker and
// by the main thread's stop sequence.
struct PlrSemaphoreState {
  std::mutex mutex;
  int fd = -1;
};

PlrSemaphoreState& semState() {
  static PlrSemaphoreState* s = new PlrSemaphoreState;
  return *s;
}

std::string plrSemaphoreName(const std::string& package) { return "plr_" + package + "_launch"; }

std::string plrSemaphorePath(const std::string& name) { return xplSysRoot() + "/shm/" + name; }

// Needs semState().mutex held.
void plrReleaseLocked() {
  PlrContext* ctx = plrCtx();
  if (!ctx->launchSemaphoreHeld) return;
  XLOGF_I("Releasing semaphore: {}", plrSemaphoreName(ctx->launchSemaphoreName));
  PlrSemaphoreState& s = semState();
  if (s.fd >= 0) {
    flock(s.fd, LOCK_UN);
    close(s.fd);
    s.fd = -1;
  }
  ctx->launchSemaphoreHeld = false;
}

}  // namespace

bool plrIsValidPackageName(const std::string& package) {
  static const std::regex grammar("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z0-9_]+)+$");
  return package.size() <= 255 && std::regex_match(package, grammar);
}

bool plrTryAcquirePackageSemaphore(const std::string& package) {
  XLOGF_I("{}", "plrAcquirePackageSemaphore");
  if (!plrIsValidPackageName(package)) {
    // The package comes from the guest and becomes a file name: nothing else may reach it.
    XLOGF_W("{}: refused package name \"{}\"", "plrAcquirePackageSemaphore", package);
    return true;
  }
  const std::string name = plrSemaphoreName(package);
  XLOGF_I("{}, acquiring package semaphore: {}", "plrAcquirePackageSemaphore", name);
  {
    std::lock_guard<std::mutex> lock(semState().mutex);
    // A unit held for another package would otherwise stay taken until this player ends.
    plrReleaseLocked();
    std::error_code ec;
    std::filesystem::create_directories(xplSysRoot() + "/shm", ec);
    const int fd = open(plrSemaphorePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      XLOGF_E("{}: cannot open {}: errno {}", "plrAcquirePackageSemaphore", name, errno);
      return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      PlrContext* ctx = plrCtx();
      semState().fd = fd;
      ctx->launchSemaphoreName = package;
      ctx->launchSemaphoreHeld = true;
      return true;
    }
    close(fd);
  }
  return false;
}

void plrStopAppOverLaunchCount(const std::string& package) {
  XLOGF_W("Killing app since count exceeded to acquire package semaphore: {}", plrSemaphoreName(package));
  gcallStopAppRpc(package.c_str());  // waits until the guest takes it: never under a lock
}

void plrAcquirePackageSemaphore(const std::string& package) {
  if (!plrTryAcquirePackageSemaphore(package)) plrStopAppOverLaunchCount(package);
}

void plrReleasePackageSemaphore() {
  XLOGF_I("{}", "plrReleasePackageSemaphore");
  std::lock_guard<std::mutex> lock(semState().mutex);
  plrReleaseLocked();
}

std::string plrHeldPackageSemaphore() {
  std::lock_guard<std::mutex> lock(semState().mutex);
  return plrCtx()->launchSemaphoreHeld ? plrCtx()->launchSemaphoreName : std::string();
}
