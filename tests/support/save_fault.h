// Saves that fail as a full disk (or another error) would, through the file writer's test seam: every
// save whose target path contains `match` fails at `step` with `err` while the object lives.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "xpl/xpl.h"

namespace lkvtest {

class SaveFault {
 public:
  explicit SaveFault(int step, int err = XERR_NOSPC, std::string match = {}) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.step = step;
    s.err = err;
    s.match = std::move(match);
    s.hits = 0;
    xfileSetSaveHook(&SaveFault::hook);
  }
  ~SaveFault() { xfileSetSaveHook(nullptr); }
  SaveFault(const SaveFault&) = delete;
  SaveFault& operator=(const SaveFault&) = delete;

  // Saves failed so far.
  int hits() const { return state().hits; }

 private:
  struct State {
    std::mutex mutex;
    int step = 0;
    int err = 0;
    std::string match;
    std::atomic<int> hits{0};
  };
  static State& state() {
    static State* s = new State;
    return *s;
  }
  static int hook(const std::string& path, int step) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (step != s.step || path.find(s.match) == std::string::npos) return 0;
    ++s.hits;
    return s.err;
  }
};

}  // namespace lkvtest
