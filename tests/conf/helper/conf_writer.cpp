// A separate process that commits to a configuration file, for the multi-process tests.
//   conf_writer <path> changes <writer> <count>   commit the writer's changes one by one; exit 0
//   conf_writer <path> partial <writer> <count>   the same, each change committed by its key alone while
//                                                an edit of lkv.locale stays pending; exit 0
//   conf_writer <path> counter <base>             commit base+1, base+2, ... to one key until killed
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conf_changes.h"

namespace {

int errorsOnly(int, int level) { return level == XLOG_E; }
int toStderr(int, int, const char*, const char*, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fprintf(stderr, "conf_writer %d: ", int(getpid()));
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  XlogLogger* logger = xlogGetLogger();
  logger->isEnabled = &errorsOnly;
  logger->log = &toStderr;
  const std::string path = argv[1], mode = argv[2];
  if (confInit(path, false, false) != 0) return 2;
  if (mode == "changes" && argc == 5) {
    for (const conftest::Change& change : conftest::changesOf(std::atoi(argv[3]), std::atoi(argv[4]))) {
      confSetStringInternal(change.key, change.type, change.value);
      if (confCommit() != 0) return 3;
    }
    return 0;
  }
  if (mode == "partial" && argc == 5) {
    confSetString("lkv.locale", std::string("uncommitted") + argv[3]);
    for (const conftest::Change& change : conftest::changesOf(std::atoi(argv[3]), std::atoi(argv[4]))) {
      confSetStringInternal(change.key, change.type, change.value);
      if (confCommitKeys({change.key}) != 0) return 3;
    }
    return confIsPropModified("lkv.locale") ? 0 : 5;
  }
  if (mode == "counter") {
    const int base = std::atoi(argv[3]);
    if (confSetCurrentInstance("I1000") != 0) return 4;
    for (int n = 1;; ++n) {
      confSetInstanceI32("app_launch_count", base + n);
      if (confCommit() != 0) return 3;
    }
  }
  return 64;
}
