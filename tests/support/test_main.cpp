#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the program so the child starts clean.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lkvtest::initSysRoot();
  // Players and cloud threads of tests never ask the public address services on the Internet: these
  // loopback addresses refuse at once. A test that wants answers points them at its fake cloud.
  setenv("LKV_IP_ECHO_URLS", "http://127.0.0.1:9/v4;http://127.0.0.1:9/v4b;http://127.0.0.1:9/v6;http://127.0.0.1:9/v6b",
         0);
  // A desktop session has a session bus. Without one, libdbus starts one for the first connection (the
  // player's gamepad start makes one) by forking from the many-threaded player; under AddressSanitizer
  // that child can wait forever on an allocator lock another thread held at the fork, and the player's
  // main thread with it, before its window shows. The tests' players find no bus at once instead.
  const std::string noBus = std::string("unix:path=") + std::getenv("LKV_SYSROOT") + "/no-session-bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 0);
  const pid_t self = getpid();
  int rc = RUN_ALL_TESTS();
  if (getpid() == self) {
    // A sanitizer report of a process the test started fails the test, even where the process's end
    // went unnoticed.
    if (lkvtest::takeChildSanitizerReports() > 0) rc = 1;
    lkvtest::removeSysRoot();
  }
  return rc;
}
