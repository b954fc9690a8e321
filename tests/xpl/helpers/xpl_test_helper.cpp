// A small program the base-layer tests start as a child process.
//   args <file> [arg...]          writes every argument after <file> to <file>, each followed by NUL
//   exit <code>                   exits with the code
//   sleep                         waits until killed
//   hold <mutex> <ready>          locks the named mutex, creates <ready>, then waits until <ready>.go exists
//                                 and exits without unlocking
//   contend <mutex> <marker> <n>  n times: lock, create <marker> exclusively, let go of it, unlock;
//                                 exits with 3 when <marker> already existed (two holders at once)
//   save <file> <n> [limit]       saves n bytes as <file> with SIGXFSZ ignored (as the player does) under a
//                                 file-size limit of <limit> bytes when given; exits with the Xerr
//   savekill <file> <n>           saves n bytes as <file>, killing itself with SIGKILL before the rename
//   report                        makes the build's sanitizer report (a data race under the thread
//                                 sanitizer, a use after free under the address sanitizer); exits 0
//                                 in a build without one
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "xpl/xpl.h"

namespace {

// Written by two threads with nothing ordering them (the "report" command), and read at the end so
// that the writes stay.
int g_unordered = 0;

int makeSanitizerReport() {
#if defined(__SANITIZE_THREAD__)
  std::thread other([] { g_unordered = 1; });
  usleep(100 * 1000);
  g_unordered = 2;
  other.join();
#elif defined(__SANITIZE_ADDRESS__)
  volatile int* freed = new int(1);
  delete freed;
  g_unordered = *freed;
#endif
  return g_unordered;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string cmd = argv[1];
  if ((cmd == "save" || cmd == "savekill") && argc >= 4) {
    const std::string data(std::strtoul(argv[3], nullptr, 10), 'n');
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc >= 5) {
      const rlim_t limit = std::strtoul(argv[4], nullptr, 10);
      const rlimit rl{limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 102;
    }
    if (cmd == "savekill")
      xfileSetSaveHook([](const std::string&, int step) {
        if (step == XFILE_SAVE_RENAME) raise(SIGKILL);
        return 0;
      });
    return xfileSaveWhole(argv[2], data.data(), data.size(), UINT64_MAX);
  }
  if (cmd == "args" && argc >= 3) {
    FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 101;
    for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
    std::fclose(f);
    return 0;
  }
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "report") {
    std::printf("%d\n", makeSanitizerReport());
    return 0;
  }
  if (cmd == "sleep") {
    for (;;) pause();
  }
  if (cmd == "hold" && argc == 4) {
    XmutexNamed m;
    if (m.init(argv[2]) != 0) return 102;
    m.lock();
    const std::string ready = argv[3];
    touch(ready);
    while (!exists(ready + ".go")) usleep(2000);
    _exit(0);
  }
  if (cmd == "contend" && argc == 5) {
    XmutexNamed m;
    if (m.init(argv[2]) != 0) return 102;
    const int rounds = std::atoi(argv[4]);
    for (int i = 0; i < rounds; ++i) {
      m.lock();
      int fd = open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return 3;
      usleep(100);
      close(fd);
      unlink(argv[3]);
      m.unlock();
    }
    return 0;
  }
  return 100;
}
