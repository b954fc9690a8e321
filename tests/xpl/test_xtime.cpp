#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "helpers/scoped_zone.h"
#include "xpl/xpl.h"

namespace {

std::string format(const char* fmt, int64_t us) {
  char buf[64];
  xtimeFormat(buf, sizeof buf, fmt, us);
  return buf;
}

}  // namespace

TEST(Xtime, Format) {
  EXPECT_EQ(format("%Y-%m-%d %H:%M:%S", 0), "1970-01-01 00:00:00");
  EXPECT_EQ(format("%Y-%m-%d %H:%M:%S", 1999999), "1970-01-01 00:00:01");
  EXPECT_EQ(format("%Y-%m-%d %H:%M:%S", kUtc), "2023-03-19 08:35:09");
  char small[4];
  EXPECT_EQ(xtimeFormat(small, sizeof small, "%Y-%m-%d", 0), 0u);
}

TEST(Xtime, NowIsLocalTimeCountedAsUtcInWholeMilliseconds) {
  struct Case {
    const char* tz;
    int64_t utcUs;
    const char* local;
  };
  const Case cases[] = {
      {"IST-5:30", kUtc, "2023-03-19 14:05:09"},
      {"<-03>3", kUtc, "2023-03-19 05:35:09"},
      {"UTC0", kUtc, "2023-03-19 08:35:09"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1673784000000000, "2023-01-15 13:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1689422400000000, "2023-07-15 14:00:00"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.tz);
    XtimeManualClock clock(c.utcUs, 0);
    xtimeSetClock(&clock);
    const int64_t now = xtimeNowUs();
    xtimeSetClock(nullptr);
    EXPECT_EQ(now % 1000, 0) << c.tz;
    EXPECT_EQ(now % 1000000, (c.utcUs % 1000000) / 1000 * 1000) << c.tz;
    EXPECT_EQ(format("%Y-%m-%d %H:%M:%S", now), c.local) << c.tz;
    // And back: the UTC value of that local time, microseconds kept.
    EXPECT_EQ(xtimeLocalToUtcUs(now + 456), c.utcUs / 1000 * 1000 + 456) << c.tz;
  }
  EXPECT_EQ(xtimeNowUs() % 1000, 0);  // system clock
}

TEST(Xtime, Conversions) {
  static_assert(std::is_same_v<decltype(xtimeMsToUs(5)), int64_t>);
  static_assert(std::is_same_v<decltype(xtimeMsToUs(5u)), uint64_t>);
  static_assert(std::is_same_v<decltype(xtimeUsToMs(uint64_t{5})), uint64_t>);
  EXPECT_EQ(xtimeMsToUs(10000), 10000000);
  EXPECT_EQ(xtimeMsToUs(-3), -3000);
  EXPECT_EQ(xtimeMsToUs(0xFFFFFFFFu), 4294967295000u);
  EXPECT_EQ(xtimeUsToMs(int64_t{-1999}), -1);
  EXPECT_EQ(xtimeUsToMs(uint64_t{1999}), 1u);
  EXPECT_EQ(xtimeSecToUs(30), 30000000u);
  EXPECT_EQ(xtimeUsToSec(-1500000), -1);
  EXPECT_EQ(xtimeUsToSec(int64_t{1} << 40), 1099511);
}

TEST(Xtime, SleepFollowsTheManualClock) {
  XtimeManualClock clock(kUtc, 1000);
  xtimeSetClock(&clock);
  EXPECT_EQ(xtimeSteadyUs(), 1000);
  EXPECT_EQ(xtimeUtcUs(), kUtc);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    xtimeSleepUs(xtimeSecToUs(600));
    woke = true;
  });
  while (clock.waiterCount() == 0) std::this_thread::yield();
  clock.advanceUs(xtimeSecToUs(599));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(woke.load());
  clock.advanceUs(xtimeSecToUs(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(xtimeSteadyUs(), 1000 + 600000000);
  EXPECT_EQ(xtimeUtcUs(), kUtc + 600000000);
  xtimeSetClock(nullptr);
}

TEST(Xtime, WaitUntilReturnsOnNotifyOrDeadline) {
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  // System clock: a deadline 20 ms ahead ends the wait.
  {
    std::unique_lock<std::mutex> lock(m);
    const int64_t deadline = xtimeSteadyUs() + 20000;
    while (xtimeSteadyUs() < deadline) xtimeWaitUntil(cv, lock, deadline);
    EXPECT_GE(xtimeSteadyUs(), deadline);
  }
  // Manual clock: a notification wakes the waiter long before its (virtual) deadline.
  XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(m);
    flag = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    while (!flag) xtimeWaitUntil(cv, lock, xtimeSecToUs(3600));
  }
  notifier.join();
  EXPECT_EQ(xtimeSteadyUs(), 0);
  // A spin is bounded by real time, not by the test's clock standing still.
  std::atomic<int> looks{0};
  EXPECT_FALSE(xtimeSpinFor(1000, [&] { return ++looks < 0; }));
  EXPECT_GT(looks.load(), 1);
  EXPECT_TRUE(xtimeSpinFor(1000, [&] { return ++looks > 0; }));
  xtimeSetClock(nullptr);
}

// A clock in a test's scope, with the process's timer thread and a sleeper waiting on it when it goes:
// once it is replaced no thread may be inside it. Under AddressSanitizer a thread still inside shows as
// a use after scope.
TEST(Xtime, ScopedClockReplacedWhileThreadsWaitOnIt) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> sleeperDone{false};
    std::thread sleeper;
    {
      XtimeManualClock clock(0, 0);
      xtimeSetClock(&clock);
      xtimerAdd(xtimeSecToUs(10), [] {});
      sleeper = std::thread([&] {
        xtimeSleepUs(xtimeSecToUs(3600));
        sleeperDone = true;
      });
      while (clock.waiterCount() < 2) std::this_thread::yield();
      xtimeSetClock(nullptr);
    }
    EXPECT_GT(xtimeSteadyUs(), 0) << "the system clock is back, round " << round;
    sleeper.join();
    EXPECT_TRUE(sleeperDone) << "a sleep whose clock was replaced ends";
  }
}
