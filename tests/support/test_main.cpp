#include <gtest/gtest.h>

#include <unistd.h>

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the program so the child starts clean.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lkvtest::initSysRoot();
  const pid_t self = getpid();
  int rc = RUN_ALL_TESTS();
  if (getpid() == self) lkvtest::removeSysRoot();
  return rc;
}
