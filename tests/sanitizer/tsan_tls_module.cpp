// A module loaded at run time with thread-local state of its own, for test_tsan_suppressions: large
// enough that the loader gives each thread its block from the heap when the thread first reaches it,
// rather than from the static thread-local area.
#include <cstddef>

namespace {
thread_local char t_state[64 * 1024];
}  // namespace

// The calling thread's block, written first.
extern "C" char* tsanTlsModuleTouch() {
  t_state[0] = 1;
  return t_state;
}
