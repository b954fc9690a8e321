/*
 * Queues tasks on a worker pool, stops the pool, then checks what the tasks left in captured
 * locals. The stop must come before those checks and before the locals go, since the lambdas hold
 * references to them. One test also reads the pool's own fields, taking its mutex while workers
 * run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "xpl/xpl.h"

TEST(XthrPool, OneWorkerRunsTasksInOrderOneAtATime) {
  XthrPool pool;
  ASSERT_EQ(xthrPoolInit(&pool, 1), 0);
  std::vector<int> order;  // touched by the single worker only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(xthrPoolAddTask(&pool, [&, i] {
      // fetch_add returns the count before the increment, so nonzero means another task has not
      // yet reached its fetch_sub.
      if (inside.fetch_add(1) != 0) overlap = true;
      order.push_back(i);
      std::this_thread::yield();
      inside.fetch_sub(1);
    }), 0);
  }
  ASSERT_EQ(xthrPoolStop(&pool), 0);
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(overlap);
}

TEST(XthrPool, StopRunsEveryQueuedTaskFirst) {
  XthrPool pool;
  ASSERT_EQ(xthrPoolInit(&pool, 2), 0);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  // These can hold both workers at the gate, leaving the next three queued when stop begins: 2 + 3
  // = 5.
  for (int i = 0; i < 2; ++i) xthrPoolAddTask(&pool, [open, &ran] { open.wait(); ++ran; });
  for (int i = 0; i < 3; ++i) xthrPoolAddTask(&pool, [&ran] { ++ran; });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    xthrPoolStop(&pool);
    stopped = true;
  });
  for (;;) {
    // Released on each pass, so the stopper can take the mutex.
    std::lock_guard<std::mutex> lk(pool.mutex);
    if (pool.stop) break;
  }
  EXPECT_FALSE(stopped);
  gate.set_value();
  stopper.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(pool.liveWorkers, 0);
}

TEST(XthrPool, StopWithoutWorkersReturnsAtOnce) {
  XthrPool pool;
  ASSERT_EQ(xthrPoolInit(&pool, 0), 0);
  EXPECT_EQ(xthrPoolStop(&pool), 0);
}

TEST(XthrPoolDeathTest, AddingToAStoppedPoolIsAFatalStop) {
  // The pool is built inside the statement, so its worker starts in the child process that dies.
  EXPECT_DEATH(
      {
        XthrPool pool;
        xthrPoolInit(&pool, 1);
        xthrPoolStop(&pool);
        xthrPoolAddTask(&pool, [] {});
      },
      "");
}
