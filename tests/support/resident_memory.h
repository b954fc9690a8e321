// Resident memory of the test process, for tests that bound what a flood or a large request holds.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace lkvtest {

// This process's resident memory in bytes (servers and clients of an in-process test alike).
inline size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace lkvtest
