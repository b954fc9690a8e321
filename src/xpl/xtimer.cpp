#include "xpl/xpl.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

static constexpr int kLogTag = XLOG_TAG_XTIMER;

namespace {

// Due times are read on the steady clock: a change of the system time or of the time zone must not
// make pending callbacks fire early or hours late.
struct XtimerContext {
  std::condition_variable cv;
  std::mutex mutex;
  bool started = false;
  // Due time -> callback; a multimap keeps entries of equal due time in insertion order.
  std::multimap<int64_t, std::function<void()>> schedule;
};

// Created before main and never freed, so the detached timer thread can never outlive it.
XtimerContext* const g_timer = new XtimerContext;

[[noreturn]] void xtimerThreadMain() {
  xthrSetName("xtimer");
  XtimerContext& t = *g_timer;
  std::unique_lock<std::mutex> lk(t.mutex);
  for (;;) {
    if (t.schedule.empty()) {
      t.cv.wait(lk);
      continue;
    }
    auto first = t.schedule.begin();
    if (first->first <= xtimeSteadyUs()) {
      // The entry leaves the schedule by its own position before it runs: the callback may add
      // entries, even earlier ones, and none of them may be taken for this one.
      std::function<void()> callback = std::move(first->second);
      t.schedule.erase(first);
      lk.unlock();
      callback();
      lk.lock();
      continue;
    }
    xtimeWaitUntil(t.cv, lk, first->first);
  }
}

}  // namespace

int xtimerLibInit() { return 0; }

int xtimerAdd(int64_t delayUs, std::function<void()> callback) {
  XtimerContext& t = *g_timer;
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    if (!t.started) {
      std::thread(xtimerThreadMain).detach();
      t.started = true;
      XLOG_D("timer thread started");
    }
    // upper_bound position: after every entry with the same due time.
    const auto added = t.schedule.emplace(xtimeSteadyUs() + delayUs, std::move(callback));
    // The thread waits for the earliest entry (or runs callbacks and looks again): only a new earliest
    // one needs it awake. Waking it for every later one cost its caller a wake-up (a package switch
    // adds one each time) and, on a busy machine, its processor to the timer thread.
    if (added != t.schedule.begin()) return 0;
  }
  t.cv.notify_one();
  return 0;
}
