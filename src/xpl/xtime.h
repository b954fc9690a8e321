// Time values and the process clock. Included through xpl/xpl.h.
//
// A time value is a signed 64-bit count of microseconds since 1970-01-01 00:00:00 read on the local
// wall clock as if it were UTC (formatting it as UTC shows the local time); its resolution is one
// millisecond.
//
// The clock seam
// --------------
// Every reading of the current time in the program goes through one clock object, so that timers,
// pacing, playback and schedules can be tested on a virtual clock without sleeping:
//
//   - wall time:   xtimeUtcUs()    real UTC microseconds since the epoch (xtimeNowUs() derives from it)
//   - steady time: xtimeSteadyUs() monotonic microseconds from an arbitrary origin
//   - waiting:     xtimeSleepUs(), xtimeWaitUntil()  (waits measured on the steady time)
//
// The system clock is in use until a test calls xtimeSetClock() with its own XtimeClock, usually an
// XtimeManualClock:
//
//   static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);   // must outlive every waiter
//   xtimeSetClock(&clock);
//   ... start code that waits ...
//   clock.advanceUs(xtimeSecToUs(600));                             // wakes waiters that are due
//
// Code that waits for a time must use xtimeSleepUs / xtimeWaitUntil (never std::this_thread::sleep_for
// or condition_variable::wait_for directly), so that advancing a manual clock wakes it. Waits on a
// manual clock may return spuriously; callers re-check their condition, as with any condition variable.
// xtimeSetClock(nullptr) restores the system clock. The clock object is not owned and must stay
// alive while any thread may still read it.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

class XtimeClock {
 public:
  virtual ~XtimeClock() = default;
  // Wall clock: UTC microseconds since 1970-01-01.
  virtual int64_t utcUs() = 0;
  // Monotonic clock: microseconds from an arbitrary origin, never going back.
  virtual int64_t steadyUs() = 0;
  // Blocks (with `lock` held on entry and on return, released while waiting) until `cv` is notified
  // or the steady time reaches `steadyDeadlineUs`. May return spuriously.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t steadyDeadlineUs) = 0;
};

// A clock that moves only when told to. Both readings advance together.
class XtimeManualClock : public XtimeClock {
 public:
  explicit XtimeManualClock(int64_t utcUs = 0, int64_t steadyUs = 0);
  int64_t utcUs() override;
  int64_t steadyUs() override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t steadyDeadlineUs) override;
  // Moves both readings forward and wakes every waiter so that it can look at the new time.
  void advanceUs(int64_t deltaUs);
  // Sets the wall reading only (the steady reading is not moved), for example to cross a date.
  void setUtcUs(int64_t utcUs);
  // Threads waiting on this clock right now; a test polls it to know that a worker has gone to sleep.
  size_t waiterCount();

 private:
  std::mutex mutex_;
  int64_t utcUs_;
  int64_t steadyUs_;
  std::multiset<std::condition_variable*> waiters_;
};

void xtimeSetClock(XtimeClock* clock);
XtimeClock* xtimeGetClock();
int64_t xtimeUtcUs();
int64_t xtimeSteadyUs();
// Sleeps for `us` microseconds of steady time (returns at once for 0 or less).
void xtimeSleepUs(int64_t us);
// See XtimeClock::waitUntil; on the clock in use.
void xtimeWaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t steadyDeadlineUs);

// The current time value (local wall clock counted as UTC), always a multiple of 1,000.
int64_t xtimeNowUs();
// Formats the whole seconds of `us` (truncated towards zero) as UTC broken-down time with strftime.
// Returns the length written (0 when it does not fit).
size_t xtimeFormat(char* buffer, size_t size, const char* format, int64_t us);
// The UTC time value of a local time value.
int64_t xtimeLocalToUtcUs(int64_t localUs);
// Reads the time zone (TZ) again. The zone is read once per process; tests that change TZ call this.
void xtimeReloadZone();

// For a hand-off where the other side usually answers within microseconds: looks for ready() until it
// holds or `us` microseconds passed, and says whether it holds; the caller then sleeps as it would have.
// A thread that sleeps at once pays a wake-up instead, tens of microseconds on a machine whose idle
// processors halt. The time is the system's steady clock, never a test's (this is processor time, and a
// test's clock may stand still). Between looks the thread yields the processor, so on a machine with
// fewer processors than busy threads the thread it waits for can run.
constexpr int64_t kXtimeSpinUs = 50;
template <class Ready>
bool xtimeSpinFor(int64_t us, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

// Unit conversions; millisecond forms keep the signedness of their argument.
template <std::integral T>
constexpr auto xtimeMsToUs(T ms) {
  if constexpr (std::is_signed_v<T>) return static_cast<int64_t>(ms) * 1000;
  else return static_cast<uint64_t>(ms) * 1000u;
}
template <std::integral T>
constexpr auto xtimeUsToMs(T us) {
  if constexpr (std::is_signed_v<T>) return static_cast<int64_t>(us) / 1000;
  else return static_cast<uint64_t>(us) / 1000u;
}
constexpr uint64_t xtimeSecToUs(uint64_t sec) { return sec * 1000000u; }
constexpr int64_t xtimeUsToSec(int64_t us) { return us / 1000000; }
