// The least it costs one thread to hand work to another that sleeps and to wait for its word back:
// two wake-ups, the floor of any exchange between two threads of the program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace bench {

// A caller's hand-off to a bare thread and back: a byte through a pipe to a thread that waits in a
// read, and a byte back through another.
struct HandOff {
  int jobs[2] = {-1, -1}, done[2] = {-1, -1};
  std::thread worker;
  HandOff() {
    if (pipe2(jobs, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return;
    worker = std::thread([this] {
      char job;
      while (read(jobs[0], &job, 1) == 1 && job != 'q')
        if (write(done[1], &job, 1) != 1) return;
    });
  }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  bool roundTrip() {
    char job = 'j';
    return write(jobs[1], &job, 1) == 1 && read(done[0], &job, 1) == 1;
  }
  ~HandOff() {
    const char quit = 'q';
    if (worker.joinable() && write(jobs[1], &quit, 1) == 1) worker.join();
    for (int f : {jobs[0], jobs[1], done[0], done[1]})
      if (f >= 0) close(f);
  }
};

}  // namespace bench
