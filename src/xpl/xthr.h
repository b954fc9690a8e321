// Thread pool: queued tasks run first in, first out on a fixed number of workers. Included through xpl/xpl.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>

struct XthrPool {
  std::mutex mutex;
  std::condition_variable taskAvailable;
  std::queue<std::function<void()>> tasks;
  int32_t workers = 0;
  int32_t stop = 0;
  int32_t liveWorkers = 0;
  std::condition_variable allStopped;
};

// Starts `workers` detached worker threads (none below 1).
int xthrPoolInit(XthrPool* pool, int workers);
// Appends the task and wakes one worker; adding to a stopped pool is a fatal stop.
int xthrPoolAddTask(XthrPool* pool, std::function<void()> task);
// Lets the workers finish every queued task, then returns when all of them have ended.
int xthrPoolStop(XthrPool* pool);

// Names the calling thread as /proc, debuggers and profilers show it (at most 15 characters kept), so
// that the thread that costs time or wakes can be told apart from the others.
void xthrSetName(const char* name);
