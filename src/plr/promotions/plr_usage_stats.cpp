// Usage statistics: how long each app is in front and how much of that time the user was active. An
// input gap of 300 seconds or more counts as inactive as a whole. A record goes to the cloud when an app
// leaves the front ("app_playtime") and, when an interval is set, every interval ("periodic_update").
// One thread, started at the first displayed activity, accounts for idle time and sends the periodic
// records; it waits on the process clock, so tests drive it with a manual clock.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/promotions/plr_cloud_data.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr int64_t kUsPerSecond = 1000000;

struct PlrUsageStatsContext {
  std::mutex mutex;
  std::condition_variable cond;
  std::string currentPackage;
  // Steady microseconds.
  int64_t lastInputTime = 0;
  int64_t lastAccountedTime = 0;
  int64_t lastRecordTime = 0;
  int64_t lastSwitchTime = 0;
  int64_t inactiveSinceSwitch = 0;  // seconds
  int64_t inactiveSinceRecord = 0;  // seconds
  int64_t updateInterval = 0;       // seconds; 0: no periodic records
  // lastInputTime as input reads it without the lock: most input events only look at the clock.
  std::atomic<int64_t> lastInputSeen{0};
  // The thread of this run; a test's reset starts a new run and the old thread ends.
  uint64_t run = 0;
  bool threadRunning = false;
};

PlrUsageStatsContext& usage() {
  static PlrUsageStatsContext* c = new PlrUsageStatsContext;
  return *c;
}

int64_t seconds(int64_t us) { return us / kUsPerSecond; }

// A negative period would leave the thread without a positive wait: it counts as none. A configured
// period under a minute (a setting the cloud may push) would send a record every few seconds: it is a
// minute. The guest's own period is taken as it comes.
constexpr int64_t kShortestIntervalSeconds = 60;
int64_t checkedInterval(int64_t seconds, const char* source, int64_t shortest = 0) {
  if (seconds < 0) {
    XLOGF_W("Usage statistics interval {} from {} is negative; no periodic records", seconds, source);
    return 0;
  }
  if (seconds > 0 && seconds < shortest) {
    XLOGF_W("Usage statistics interval {} from {} is under a minute; records every {} seconds", seconds, source,
            shortest);
    return shortest;
  }
  return seconds;
}

void setInputTime(PlrUsageStatsContext& c, int64_t now) {
  c.lastInputTime = c.lastAccountedTime = now;
  c.lastInputSeen.store(now, std::memory_order_relaxed);
}

// Adds the gap since lastAccountedTime to both inactive counts once input has been missing for the
// idle threshold. The caller holds the lock.
bool accountIdleGap(PlrUsageStatsContext& c, int64_t now) {
  if (seconds(now - c.lastInputTime) < kPlrUsageIdleSeconds) return false;
  const int64_t gap = seconds(now - c.lastAccountedTime);
  c.inactiveSinceSwitch += gap;
  c.inactiveSinceRecord += gap;
  return true;
}

// The caller holds the lock.
void sendAppPlaytimeLocked(PlrUsageStatsContext& c, const std::string& trigger) {
  const int64_t now = xtimeSteadyUs();
  int64_t elapsed = 0, inactive = 0;
  if (trigger == "periodic_update") {
    elapsed = seconds(now - c.lastRecordTime);
    inactive = c.inactiveSinceRecord;
  } else {
    elapsed = seconds(now - c.lastSwitchTime);
    inactive = c.inactiveSinceSwitch;
    c.inactiveSinceSwitch = 0;
    c.lastSwitchTime = now;
    // The periodic account runs on for apps that are not reported.
    if (!plrUsageStatsIsTrackedPackage(c.currentPackage)) return;
  }
  c.inactiveSinceRecord = 0;
  c.lastRecordTime = now;
  const int64_t active = elapsed - inactive;
  if (active <= 0 || !confGetBool("lkv.feature.usage_stats")) return;
  cldSendAppUsageStats(c.currentPackage, active, inactive, trigger);
  c.cond.notify_all();
}

}  // namespace

void plrUsageStatsOnActivityDisplayed(const std::string& package) {
  PlrUsageStatsContext& c = usage();
  std::lock_guard<std::mutex> lock(c.mutex);
  const int64_t now = xtimeSteadyUs();
  setInputTime(c, now);
  if (!c.currentPackage.empty()) {
    sendAppPlaytimeLocked(c, "app_playtime");
  } else {
    c.inactiveSinceSwitch = c.inactiveSinceRecord = 0;
    c.lastRecordTime = c.lastSwitchTime = now;
    if (!c.threadRunning) {
      c.threadRunning = true;
      std::thread(plrUsageStatsThread).detach();
    }
  }
  c.currentPackage = package;
}

void plrUsageStatsOnUserInput() {
  PlrUsageStatsContext& c = usage();
  const int64_t now = xtimeSteadyUs();
  if (now - c.lastInputSeen.load(std::memory_order_relaxed) < kUsPerSecond) return;
  std::lock_guard<std::mutex> lock(c.mutex);
  // Another input may have got here first.
  if (now - c.lastInputTime < kUsPerSecond) return;
  accountIdleGap(c, now);
  setInputTime(c, now);
  c.cond.notify_all();
}

void plrUsageStatsSendAppPlaytime(const std::string& trigger) {
  PlrUsageStatsContext& c = usage();
  std::lock_guard<std::mutex> lock(c.mutex);
  sendAppPlaytimeLocked(c, trigger);
}

void setUpdateInterval(int32_t seconds) {
  PlrUsageStatsContext& c = usage();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.updateInterval = checkedInterval(seconds, "the guest");
  // The next record covers the time from now: idle time from before is not its own.
  c.lastRecordTime = xtimeSteadyUs();
  c.inactiveSinceRecord = 0;
  XLOGF_I("{} : sUpdateInterval : {}", "setUpdateInterval", seconds);
  c.cond.notify_all();
}

bool plrUsageStatsIsTrackedPackage(const std::string& package) {
  if (package.rfind("com.larkvale", 0) == 0 || package.rfind("com.android", 0) == 0 ||
      package == "com.location.provider")
    return true;
  AppcAppInfo info;
  AppcInstance* apps = appcGetInstance();
  return apps && apps->getApp(package, info) == 0;
}

void plrUsageStatsThread() {
  xthrSetName("plr-usage");
  PlrUsageStatsContext& c = usage();
  const int64_t interval = checkedInterval(confGetI32("lkv.usage_stats_interval"), "the configuration", kShortestIntervalSeconds);
  std::unique_lock<std::mutex> lock(c.mutex);
  const uint64_t run = c.run;
  // Replaces an interval the guest set before the first displayed activity.
  c.updateInterval = interval;
  while (c.run == run) {
    const int64_t now = xtimeSteadyUs();
    const int64_t idleWait = kPlrUsageIdleSeconds - seconds(now - c.lastAccountedTime);
    if (accountIdleGap(c, now)) c.lastAccountedTime = now;
    int64_t waitUs = (idleWait > 0 ? idleWait : kPlrUsageIdleSeconds) * kUsPerSecond;
    if (c.updateInterval != 0) {
      const int64_t sinceRecord = now - c.lastRecordTime;
      if (seconds(sinceRecord) >= c.updateInterval) sendAppPlaytimeLocked(c, "periodic_update");
      const int64_t periodicWait = c.updateInterval * kUsPerSecond - sinceRecord;
      waitUs = std::min(waitUs, periodicWait > 0 ? periodicWait : c.updateInterval * kUsPerSecond);
    }
    xtimeWaitUntil(c.cond, lock, now + waitUs);
  }
  c.threadRunning = false;
  c.cond.notify_all();
}

void plrUsageStatsResetForTest() {
  PlrUsageStatsContext& c = usage();
  std::unique_lock<std::mutex> lock(c.mutex);
  ++c.run;
  c.cond.notify_all();
  // A waiter on a manual clock wakes on the notification; one that has not reached its wait yet sees the
  // new run when it takes the lock.
  while (c.threadRunning) c.cond.wait(lock);
  c.currentPackage.clear();
  c.inactiveSinceSwitch = c.inactiveSinceRecord = c.updateInterval = 0;
  setInputTime(c, xtimeSteadyUs());
  c.lastRecordTime = c.lastSwitchTime = c.lastInputTime;
}
