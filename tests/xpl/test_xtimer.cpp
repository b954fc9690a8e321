#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xpl/xpl.h"

namespace {

// The timer thread lives for the whole process, so its clock does too.
XtimeManualClock* manualClock() {
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  return clock;
}

// What the callbacks did, in order.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  // Notifies with the lock held: the test may return and destroy the journal as soon as it sees the
  // entry, so nothing of it may be touched after the lock is released.
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lk(mutex);
    entries.push_back(e);
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lk(mutex);
    return entries;
  }
  // Everything due up to now has run once a callback added now with no delay has run: it is due at
  // the current time and queued after every entry due at that time or earlier. Entries that callbacks
  // add meanwhile for the current time need one more settle.
  std::vector<std::string> settle() {
    static int n = 0;
    const std::string mark = "settled-" + std::to_string(n++);
    xtimerAdd(0, [this, mark] { add(mark); });
    std::unique_lock<std::mutex> lk(mutex);
    bool seen = changed.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::find(entries.begin(), entries.end(), mark) != entries.end();
    });
    EXPECT_TRUE(seen) << "timer thread did not reach " << mark;
    std::vector<std::string> out;
    for (auto& e : entries)
      if (e.rfind("settled-", 0) != 0) out.push_back(e);
    return out;
  }
};

class XtimerTest : public ::testing::Test {
 protected:
  void SetUp() override { xtimeSetClock(manualClock()); }
  void TearDown() override { xtimeSetClock(nullptr); }
  XtimeManualClock& clock() { return *manualClock(); }
  Journal journal;
};

using List = std::vector<std::string>;

}  // namespace

TEST_F(XtimerTest, RunsInDueTimeOrderAndEqualTimesInInsertionOrder) {
  EXPECT_EQ(xtimerLibInit(), 0);
  for (auto [delay, name] : {std::pair{100, "a"}, {100, "b"}, {50, "c"}, {100, "d"}, {101, "e"}})
    EXPECT_EQ(xtimerAdd(delay, [this, n = std::string(name)] { journal.add(n); }), 0);
  clock().advanceUs(49);
  EXPECT_EQ(journal.settle(), List{});
  clock().advanceUs(1);
  EXPECT_EQ(journal.settle(), List{"c"});
  clock().advanceUs(50);
  EXPECT_EQ(journal.settle(), (List{"c", "a", "b", "d"}));
  clock().advanceUs(1);
  EXPECT_EQ(journal.settle(), (List{"c", "a", "b", "d", "e"}));
}

TEST_F(XtimerTest, CallbackAddingAnEarlierEntryRemovesOnlyItself) {
  // The running entry must leave the schedule by its own position: looking it up again as "the first
  // entry" would drop the earlier entry its callback added and run the callback a second time.
  xtimerAdd(10, [this] {
    journal.add("first");
    xtimerAdd(-1000, [this] { journal.add("earlier"); });
  });
  xtimerAdd(20, [this] { journal.add("second"); });
  clock().advanceUs(20);
  EXPECT_EQ(journal.settle(), (List{"first", "earlier", "second"}));
}

TEST_F(XtimerTest, NegativeAndZeroDelaysRunAtOnceOnTheTimerThread) {
  std::thread::id outer, inner;
  xtimerAdd(-5000000, [&] {
    outer = std::this_thread::get_id();
    journal.add("negative");
    xtimerAdd(0, [&] {
      inner = std::this_thread::get_id();
      journal.add("from inside");
    });
    journal.add("negative done");
  });
  journal.settle();
  EXPECT_EQ(journal.settle(), (List{"negative", "negative done", "from inside"}));
  EXPECT_EQ(outer, inner);
  EXPECT_NE(outer, std::this_thread::get_id());
}

TEST_F(XtimerTest, WallClockChangesDoNotMoveDueTimes) {
  xtimerAdd(1000, [this] { journal.add("due"); });
  clock().setUtcUs(clock().utcUs() + xtimeSecToUs(3600));
  EXPECT_EQ(journal.settle(), List{});
  clock().advanceUs(1000);
  EXPECT_EQ(journal.settle(), List{"due"});
}

TEST(XtimerOnTheSystemClock, EntriesRunAtTheirTimesWhicheverEntryTheThreadWaitsFor) {
  // The thread sleeps until the earliest entry: one added earlier than that must wake it, and one added
  // later than an entry it waits for is found once that entry has run. An entry an hour away stays
  // first in line before both.
  static Journal journal;  // outlives the test: a callback left waiting after a failure may still run
  xtimerAdd(xtimeSecToUs(3600), [] {});
  xtimerAdd(0, [] { journal.add("running"); });
  {
    std::unique_lock<std::mutex> lk(journal.mutex);
    ASSERT_TRUE(journal.changed.wait_for(lk, std::chrono::seconds(30), [] { return !journal.entries.empty(); }));
    journal.entries.clear();
  }
  // Time for the thread to go back to its wait for the far entry (the test passes without it; with it a
  // thread that is not woken shows).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  xtimerAdd(xtimeMsToUs(20), [] { journal.add("earlier"); });
  xtimerAdd(xtimeMsToUs(40), [] { journal.add("later"); });
  std::unique_lock<std::mutex> lk(journal.mutex);
  EXPECT_TRUE(journal.changed.wait_for(lk, std::chrono::seconds(30), [] { return journal.entries.size() >= 2; }));
  EXPECT_EQ(journal.entries, (List{"earlier", "later"}));
}
