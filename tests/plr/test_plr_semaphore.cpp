// Package launch semaphores between real processes: one holder per package, a switch gives the old
// package back, and a killed holder's unit returns with its process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "child_guard.h"
#include "gcall/gcall.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "test_support.h"

namespace {

// A second player: a child process that takes the package's unit.
lkvtest::HoldingChild otherPlayer(const std::string& package) {
  return lkvtest::HoldingChild([&] {
    // A forked child shares the parent's open lock file: it must not give the parent's unit back.
    plrCtx()->launchSemaphoreHeld = false;
    static uint8_t reply[kGcallBufferSize];  // its guest has a request posted for the stop-app call
    uint32_t replyLength = 0;
    gcallOnRequest(7, nullptr, 0, reply, &replyLength);
    plrAcquirePackageSemaphore(package);
    return plrHeldPackageSemaphore() == package;
  });
}

}  // namespace

TEST(PlrSemaphore, OneHolderPerPackageAndAKilledHolderGivesItBack) {
  lkvtest::HoldingChild first = otherPlayer("com.example.game");
  ASSERT_TRUE(first.holds());
  // The guest has a request posted, so the stop-app call lands in this reply buffer.
  static uint8_t reply[kGcallBufferSize];
  uint32_t replyLength = 0;
  gcallOnRequest(7, nullptr, 0, reply, &replyLength);
  plrAcquirePackageSemaphore("com.example.game");
  EXPECT_EQ(plrHeldPackageSemaphore(), "");  // the app is stopped here instead
  EXPECT_FALSE(plrCtx()->launchSemaphoreHeld);
  uint32_t opcode = 0;
  std::memcpy(&opcode, reply, 4);
  EXPECT_EQ(opcode, static_cast<uint32_t>(GCALL_STOP_APP));
  EXPECT_NE(std::string(reinterpret_cast<const char*>(reply), sizeof reply).find("com.example.game"),
            std::string::npos);

  first.kill();  // ends without the stop sequence
  plrAcquirePackageSemaphore("com.example.game");
  EXPECT_EQ(plrHeldPackageSemaphore(), "com.example.game");
  EXPECT_EQ(plrCtx()->launchSemaphoreName, "com.example.game");
  EXPECT_TRUE(std::filesystem::exists(lkvtest::sysRoot() + "/shm/plr_com.example.game_launch.0"));

  lkvtest::HoldingChild second = otherPlayer("com.example.game");
  EXPECT_FALSE(second.holds());
}

TEST(PlrSemaphore, SwitchingAndReleasingGiveTheUnitBack) {
  plrAcquirePackageSemaphore("com.a.one");
  plrAcquirePackageSemaphore("com.b.two");  // the switch gives com.a.one back
  EXPECT_EQ(plrHeldPackageSemaphore(), "com.b.two");
  EXPECT_TRUE(otherPlayer("com.a.one").holds());
  EXPECT_FALSE(otherPlayer("com.b.two").holds());

  plrReleasePackageSemaphore();
  plrReleasePackageSemaphore();  // nothing held: only the entry line
  EXPECT_EQ(plrHeldPackageSemaphore(), "");
  EXPECT_EQ(plrCtx()->launchSemaphoreName, "com.b.two");  // keeps its last value
  EXPECT_TRUE(otherPlayer("com.b.two").holds());
}

TEST(PlrSemaphore, OnlyPackageNamesNameASemaphore) {
  for (const char* bad : {"", "com", "1com.a", "com..a", "com.a.", "../../etc/passwd", "com.a/b", "com.a\\b",
                          "com.a b", ".com.a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plrIsValidPackageName(bad));
    plrAcquirePackageSemaphore(bad);
    EXPECT_EQ(plrHeldPackageSemaphore(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(lkvtest::sysRoot() + "/shm"));
  for (const char* good : {"com.android.launcher3", "a.b", "Com_x.Y_2.z"}) EXPECT_TRUE(plrIsValidPackageName(good)) << good;
}
