// Package launch semaphores: a player that runs a counted app holds one unit of the package's
// machine-wide semaphore (utl_sem.h). The semaphore's size is fixed by the game rules' first probe;
// a player only reads it (one unit when no rule has fixed it), so by default one player on the
// machine runs a given app at a time. A player that crashes or is killed gives its unit back.
#include <mutex>

#include "gcall/gcall.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "utl/utl_sem.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// The two PlrContext fields and the held unit's descriptor, written by the guest-call worker and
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

// Needs semState().mutex held.
void plrReleaseLocked() {
  PlrContext* ctx = plrCtx();
  if (!ctx->launchSemaphoreHeld) return;
  XLOGF_I("Releasing semaphore: {}", plrSemaphoreName(ctx->launchSemaphoreName));
  PlrSemaphoreState& s = semState();
  utlGiveSemaphoreUnit(s.fd);
  s.fd = -1;
  ctx->launchSemaphoreHeld = false;
}

}  // namespace

bool plrIsValidPackageName(const std::string& package) { return utlIsValidPackageName(package); }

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
    const int fd = utlTryTakeSemaphoreUnit(name, utlGetSemaphoreSize(name));
    if (fd == kUtlSemaphoreError) return true;  // logged; the launch is not held back by a broken file
    if (fd >= 0) {
      PlrContext* ctx = plrCtx();
      semState().fd = fd;
      ctx->launchSemaphoreName = package;
      ctx->launchSemaphoreHeld = true;
      return true;
    }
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
