// Helper processes die with the test that started them. A test that fails ends its helpers in its
// destructors, but a test program killed by its time-out, a sanitizer report or a crash runs no
// destructor: its peers, fake launcher or fake cloud would stay behind, holding sockets and locks the
// next run needs. Called in the child between fork and exec (only async-signal-safe calls): the kernel
// sends SIGKILL when the parent goes, and the kept setting survives exec. The child must be forked by
// a thread that outlives it (the kernel watches the forking thread).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace lkvtest {

inline void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the setting took.
  if (::getppid() != parent) ::_exit(127);
}

// Starts program (a full path) with argv and envp, its standard output into outFd and its standard
// error into errFd (each kept when -1), dying with this process; newGroup puts it in a process group
// of its own, which a kill of the group ends with what it started. The child shares this process's
// memory until its exec (vfork): a test process holds a large address space (under AddressSanitizer
// also its shadow), which a fork would copy for every helper program and tear down again at the exec.
// Between vfork and exec only system calls run, on values made before. A program that cannot be run
// exits with 127.
inline pid_t spawnGuarded(const char* program, char* const argv[], char* const envp[], int outFd, int errFd,
                          bool newGroup) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    if (newGroup) ::setpgid(0, 0);
    dieWithParent(parent);
    if (outFd >= 0) ::dup2(outFd, 1);
    if (errFd >= 0) ::dup2(errFd, 2);
    // Nothing of the test process beyond the three standard streams: a program that outlives its test
    // must not keep the test's files open (and with them a lock the test's caller holds).
    ::close_range(3, ~0U, 0);
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  // Also here, so that the group exists before a kill can look for it.
  if (pid > 0 && newGroup) ::setpgid(pid, pid);
  return pid;
}

// Another process that holds something (a lock, a semaphore unit): a child forked with the test's
// state runs take(), says on a pipe whether it holds, and waits to be killed. kill() ends and reaps
// it (a killed holder is how a crashed player looks); so does the destructor, also on a failure.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<bool()>& take) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      dieWithParent(parent);
      ::close(fds[0]);
      const char got = take() ? '1' : '0';
      if (::write(fds[1], &got, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char got = '0';
    if (pid_ > 0 && ::read(fds[0], &got, 1) == 1) holds_ = got == '1';
    ::close(fds[0]);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  ~HoldingChild() { kill(); }

  bool holds() const { return holds_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace lkvtest
