// Helper processes die with the test that started them. A test that fails ends its helpers in its
// destructors, but a test program killed by its time-out, a sanitizer report or a crash runs no
// destructor: its peers, fake launcher or fake cloud would stay behind, holding sockets and locks the
// next run needs. Called in the child between fork and exec (only async-signal-safe calls): the kernel
// sends SIGKILL when the parent goes, and the kept setting survives exec. The child must be forked by
// a thread that outlives it (the kernel watches the forking thread).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace lkvtest {

inline void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the setting took.
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace lkvtest
