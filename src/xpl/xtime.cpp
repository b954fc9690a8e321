#include "xpl/xpl.h"

#include <atomic>
#include <chrono>
#include <ctime>

static constexpr int kLogTag = XLOG_TAG_XTIME;

namespace {

class XtimeSystemClock : public XtimeClock {
 public:
  int64_t utcUs() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  // The origin is std::chrono::steady_clock's, so deadlines map straight onto condition waits.
  int64_t steadyUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t steadyDeadlineUs) override {
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(steadyDeadlineUs)));
  }
};

// Never destroyed: threads still running while the exit handlers run (a process timer) may read the time.
union SystemClockStorage {
  XtimeSystemClock clock;
  constexpr SystemClockStorage() : clock() {}
  constexpr ~SystemClockStorage() {}
};
constinit SystemClockStorage g_systemClockStorage;
XtimeSystemClock& g_systemClock = g_systemClockStorage.clock;
std::atomic<XtimeClock*> g_clock{&g_systemClock};

// A clock that a test installs lives in the test's scope. Every use of such a clock is counted, and
// installing another clock waits until the count is zero, so once xtimeSetClock() returns no thread is
// still inside the clock it replaced (a timer thread inside a manual clock's wait would otherwise lock
// the mutex of a destroyed object). The system clock is used without counting. Like it, the mutex and
// condition are never destroyed.
std::mutex& g_swapMutex = *new std::mutex;
std::condition_variable& g_swapCv = *new std::condition_variable;
int g_clockUsers = 0;
bool g_clockSwapping = false;

template <typename F>
auto withClock(F&& use) {
  XtimeClock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == &g_systemClock) return use(clock);
  {
    std::unique_lock<std::mutex> lk(g_swapMutex);
    g_swapCv.wait(lk, [] { return !g_clockSwapping; });
    ++g_clockUsers;
    clock = g_clock.load(std::memory_order_acquire);
  }
  struct Release {
    ~Release() {
      std::lock_guard<std::mutex> lk(g_swapMutex);
      if (--g_clockUsers == 0) g_swapCv.notify_all();
    }
  } release;
  return use(clock);
}

// Bumped when the zone is read again, so that per-thread offsets cached for an older zone are dropped.
std::atomic<unsigned> g_zoneGeneration{1};

// Converting a UTC second to local time takes a process-wide lock in the C library; the result only
// changes from one second to the next, so each thread keeps its last conversion.
int64_t localSecondOf(int64_t utcSec) {
  struct Cache {
    int64_t utcSec = 0;
    int64_t localSec = 0;
    unsigned generation = 0;
  };
  thread_local Cache cache;
  const unsigned generation = g_zoneGeneration.load(std::memory_order_relaxed);
  if (cache.generation == generation && cache.utcSec == utcSec) return cache.localSec;
  time_t t = static_cast<time_t>(utcSec);
  tm local{};
  localtime_r(&t, &local);
  cache = {utcSec, static_cast<int64_t>(timegm(&local)), generation};
  return cache.localSec;
}

}  // namespace

XtimeManualClock::XtimeManualClock(int64_t utcUs, int64_t steadyUs) : utcUs_(utcUs), steadyUs_(steadyUs) {}

int64_t XtimeManualClock::utcUs() {
  std::lock_guard<std::mutex> g(mutex_);
  return utcUs_;
}

int64_t XtimeManualClock::steadyUs() {
  std::lock_guard<std::mutex> g(mutex_);
  return steadyUs_;
}

void XtimeManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 int64_t steadyDeadlineUs) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (steadyUs_ >= steadyDeadlineUs) return;
    waiters_.insert(&cv);
  }
  // advanceUs() notifies without holding the caller's mutex, so a notification can fall between the
  // check above and the wait; the short real-time bound turns such a miss into a brief delay.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> g(mutex_);
  waiters_.erase(waiters_.find(&cv));
}

void XtimeManualClock::advanceUs(int64_t deltaUs) {
  std::lock_guard<std::mutex> g(mutex_);
  utcUs_ += deltaUs;
  steadyUs_ += deltaUs;
  for (std::condition_variable* cv : waiters_) cv->notify_all();
}

void XtimeManualClock::setUtcUs(int64_t utcUs) {
  std::lock_guard<std::mutex> g(mutex_);
  utcUs_ = utcUs;
  for (std::condition_variable* cv : waiters_) cv->notify_all();
}

size_t XtimeManualClock::waiterCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return waiters_.size();
}

void xtimeSetClock(XtimeClock* clock) {
  std::unique_lock<std::mutex> lk(g_swapMutex);
  g_swapCv.wait(lk, [] { return !g_clockSwapping; });
  g_clockSwapping = true;
  // Waits on a manual clock return within a few milliseconds, so this wait is short.
  g_swapCv.wait(lk, [] { return g_clockUsers == 0; });
  g_clock.store(clock ? clock : &g_systemClock, std::memory_order_release);
  g_clockSwapping = false;
  g_swapCv.notify_all();
}
XtimeClock* xtimeGetClock() { return g_clock.load(std::memory_order_acquire); }
int64_t xtimeUtcUs() {
  return withClock([](XtimeClock* c) { return c->utcUs(); });
}
int64_t xtimeSteadyUs() {
  return withClock([](XtimeClock* c) { return c->steadyUs(); });
}

// A sleep stays on the clock it began on. On the system clock it simply waits; on a test's clock each
// step takes the clock anew, so the sleep never keeps a clock in use while it is being replaced, and a
// sleep whose clock was replaced ends (its deadline was read on that clock).
void xtimeSleepUs(int64_t us) {
  if (us <= 0) return;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  XtimeClock* const start = g_clock.load(std::memory_order_acquire);
  if (start == &g_systemClock) {
    const int64_t deadline = g_systemClock.steadyUs() + us;
    while (g_systemClock.steadyUs() < deadline) g_systemClock.waitUntil(cv, lock, deadline);
    return;
  }
  int64_t deadline = -1;
  for (;;) {
    const bool more = withClock([&](XtimeClock* c) {
      if (c != start) return false;
      const int64_t now = c->steadyUs();
      if (deadline < 0) deadline = now + us;
      if (now >= deadline) return false;
      c->waitUntil(cv, lock, deadline);
      return true;
    });
    if (!more) return;
  }
}

void xtimeWaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t steadyDeadlineUs) {
  withClock([&](XtimeClock* c) { c->waitUntil(cv, lock, steadyDeadlineUs); });
}

int64_t xtimeNowUs() {
  const int64_t utc = xtimeUtcUs();
  int64_t sec = utc / 1000000;
  int64_t us = utc % 1000000;
  if (us < 0) {
    us += 1000000;
    sec -= 1;
  }
  return localSecondOf(sec) * 1000000 + (us / 1000) * 1000;
}

size_t xtimeFormat(char* buffer, size_t size, const char* format, int64_t us) {
  time_t t = static_cast<time_t>(us / 1000000);
  tm broken{};
  gmtime_r(&t, &broken);
  const size_t n = strftime(buffer, size, format, &broken);
  if (n == 0 && size > 0) buffer[0] = '\0';
  return n;
}

int64_t xtimeLocalToUtcUs(int64_t localUs) {
  const int64_t sec = localUs / 1000000;
  time_t t = static_cast<time_t>(sec);
  tm broken{};
  gmtime_r(&t, &broken);
  // Let the C library decide whether daylight saving applies at that time: forcing the zone's
  // "observes daylight saving" flag would put winter times of such zones an hour off.
  broken.tm_isdst = -1;
  const time_t utc = mktime(&broken);
  return static_cast<int64_t>(utc) * 1000000 + (localUs - sec * 1000000);
}

void xtimeReloadZone() {
  tzset();
  g_zoneGeneration.fetch_add(1, std::memory_order_relaxed);
}
