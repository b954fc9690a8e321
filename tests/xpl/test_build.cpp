/*
 * Checks the system root lookup and the exact version string.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "xpl/xpl.h"

TEST(XplBuild, SysRootFollowsTheEnvironment) {
  EXPECT_EQ(xplSysRoot(), lkvtest::sysRoot());
  EXPECT_STREQ(LKV_VERSION, "5.11.40.1003");
}
