/*
 * Runs queued tasks on detached threads that share one mutex-guarded queue. Nothing joins these
 * threads, so stopping relies on a count that each worker lowers as it ends.
 */
#include "xpl/xpl.h"

#include <pthread.h>

#include <cstring>
#include <thread>

static constexpr int kLogTag = XLOG_TAG_XTHR;

namespace {

void xthrWorkerMain(XthrPool* pool) {
  xthrSetName("lkv-pool");
  std::unique_lock<std::mutex> lk(pool->mutex);
  for (;;) {
    // The stop flag is looked at only when the queue is empty, so tasks queued before it still
    // run.
    while (pool->tasks.empty()) {
      if (pool->stop) {
        if (--pool->liveWorkers == 0) pool->allStopped.notify_all();
        return;
      }
      pool->taskAvailable.wait(lk);
    }
    std::function<void()> task = std::move(pool->tasks.front());
    pool->tasks.pop();
    // Unlocked during the task, so other workers can take tasks and this one may add more.
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace

void xthrSetName(const char* name) {
  // The kernel keeps 15 characters and refuses a longer name whole.
  char kept[16] = {};
  // The last byte stays zero, so a cut name is still terminated.
  std::strncpy(kept, name, sizeof kept - 1);
  pthread_setname_np(pthread_self(), kept);
}

int xthrPoolInit(XthrPool* pool, int workers) {
  {
    std::lock_guard<std::mutex> lk(pool->mutex);
    pool->workers = workers;
    // Counted before the threads start, so a stop right after this waits for all of them.
    pool->liveWorkers = workers > 0 ? workers : 0;
    pool->stop = 0;
  }
  for (int i = 0; i < workers; ++i) std::thread(xthrWorkerMain, pool).detach();
  XLOG_D("pool %p: %d workers", static_cast<void*>(pool), workers);
  return 0;
}

int xthrPoolAddTask(XthrPool* pool, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(pool->mutex);
    if (pool->stop) XPL_FATAL();
    pool->tasks.push(std::move(task));
  }
  pool->taskAvailable.notify_one();
  return 0;
}

int xthrPoolStop(XthrPool* pool) {
  std::unique_lock<std::mutex> lk(pool->mutex);
  pool->stop = 1;
  pool->taskAvailable.notify_all();
  pool->allStopped.wait(lk, [pool] { return pool->liveWorkers <= 0; });
  return 0;
}
