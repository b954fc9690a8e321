/*
 * Exercises XmutexNamed, a mutex that threads and processes share by name, each name mapping to a
 * file in the locks folder. Ownership belongs to the thread and not to the object, so the tests
 * probe from a separate thread or from a helper process to see whether a name is really held.
 * Promises and marker files order the steps between holder and prober. The cases cover nesting,
 * waiting, owners that end without unlocking, fatal misuse, and a probe that does not take the
 * mutex.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "test_support.h"
#include "xpl/xpl.h"

namespace {

const char* kHelper = "xpl-test-helper.exe";

// try_lock from a thread of its own, on an object of its own.
bool tryLockElsewhere(const std::string& name) {
  // The thread has to be a new one: on the owning thread try_lock would nest and succeed. A failed
  // init also gives false, so a false result alone does not prove that the name is held.
  return std::async(std::launch::async, [&] {
           XmutexNamed m;
           if (m.init(name) != 0) return false;
           bool got = m.try_lock();
           if (got) m.unlock();
           return got;
         }).get();
}

bool waitForFile(const std::string& path) {
  // Polls every 5 ms up to 1000 times, so it gives up after about 5 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace

TEST(XmutexNamed, NamesMapToDistinctFilesInsideTheLocksFolder) {
  const std::string locks = lkvtest::sysRoot() + "/locks/";
  EXPECT_EQ(xmutexGetLockPath("plr_Pie64"), locks + "plr_Pie64");
  EXPECT_EQ(xmutexGetLockPath("Global\\plr_Pie64"), locks + "Global%5Cplr_Pie64");
  // Only the leading dot is escaped, which is enough to keep the result from being a parent path
  // once the slashes are escaped too.
  EXPECT_EQ(xmutexGetLockPath("../x/.."), locks + "%2E.%2Fx%2F..");
  // The percent sign is escaped as well, otherwise "a%5Cb" and "a\b" would share one file.
  EXPECT_EQ(xmutexGetLockPath("a%5Cb"), locks + "a%255Cb");

  XmutexNamed global, local;
  ASSERT_EQ(global.init("Global\\lkv_same_zyn"), 0);
  ASSERT_EQ(local.init("lkv_same_zyn"), 0);
  global.lock();
  EXPECT_TRUE(tryLockElsewhere("lkv_same_zyn"));
  EXPECT_FALSE(tryLockElsewhere("Global\\lkv_same_zyn"));
  global.unlock();
}

TEST(XmutexNamed, OwnerTakesAgainAndNeedsOneUnlockPerTake) {
  XmutexNamed a, b;
  ASSERT_EQ(a.init("nest"), 0);
  ASSERT_EQ(b.init("nest"), 0);
  a.lock();
  EXPECT_TRUE(a.try_lock());
  b.lock();  // a second object of the same name on the same thread nests
  EXPECT_FALSE(tryLockElsewhere("nest"));
  // Three takes are open here, two through a and one through b. These two unlocks leave one, so
  // the name stays held until the last a.unlock().
  a.unlock();
  b.unlock();
  EXPECT_FALSE(tryLockElsewhere("nest"));
  a.unlock();
  EXPECT_TRUE(tryLockElsewhere("nest"));
}

TEST(XmutexNamed, LockWaitsForTheOwner) {
  XmutexNamed m;
  ASSERT_EQ(m.init("wait"), 0);
  m.lock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    XmutexNamed other;
    ASSERT_EQ(other.init("wait"), 0);
    other.lock();
    got = true;
    other.unlock();
  });
  // Gives the other thread time to reach its lock; if it starts later than that, the check below
  // passes without having tested the wait.
  usleep(50000);
  EXPECT_FALSE(got);
  m.unlock();
  t.join();
  EXPECT_TRUE(got);
}

TEST(XmutexNamed, MutexOfAnEndedThreadCountsAsAcquired) {
  std::promise<void> locked, finish;
  std::thread t([&] {
    XmutexNamed m;  // destroyed while owned: the ownership stays with the thread
    ASSERT_EQ(m.init("abandon"), 0);
    m.lock();
    locked.set_value();
    // Keeps the thread alive while still owning, so that the test sees the mutex held before the
    // thread ends and free only afterwards.
    finish.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_FALSE(tryLockElsewhere("abandon"));
  finish.set_value();
  t.join();
  XmutexNamed m;
  ASSERT_EQ(m.init("abandon"), 0);
  m.lock();  // would hang if the abandoned ownership had not been given up
  m.unlock();
}

TEST(XmutexNamedDeathTest, UnlockByANonOwnerIsAFatalStop) {
  // The statement runs in a child process, so the stop does not end the test program. The empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH(
      {
        XmutexNamed m;
        m.init("fatal");
        m.unlock();
      },
      "");
  EXPECT_DEATH(
      {
        XmutexNamed m;
        m.init("fatal");
        std::promise<void> locked;
        std::thread([&] {
          XmutexNamed other;
          other.init("fatal");
          other.lock();
          locked.set_value();
          // The holder must not return, since an ended thread gives its mutex up and the unlock
          // below would then no longer meet a foreign owner.
          for (;;) pause();
        }).detach();
        locked.get_future().wait();
        m.unlock();
      },
      "");
}

TEST(XmutexNamedDeathTest, LockBeforeInitIsAFatalStop) {
  EXPECT_DEATH(
      {
        XmutexNamed m;
        m.lock();
      },
      "");
}

TEST(XmutexNamed, HolderProcessThatEndsWithoutUnlockGivesTheMutexUp) {
  xplSetInstallDir(XPL_TEST_HELPER_DIR);
  const std::string dir = lkvtest::makeTempDir("hold");
  // One round lets the helper end by itself once the .go file appears, the other kills it with
  // exit code 1; both must free the mutex.
  for (bool kill : {false, true}) {
    const std::string name = std::string("Global\\lkv_hold_") + (kill ? "kill" : "exit");
    const std::string ready = dir + "/ready-" + (kill ? "kill" : "exit");
    XmutexNamed m;
    ASSERT_EQ(m.init(name), 0);
    void* h = nullptr;
    ASSERT_EQ(xprocCreate(&h, {kHelper, "hold", name, ready}), 0);
    ASSERT_TRUE(waitForFile(ready));
    EXPECT_FALSE(m.try_lock());
    if (kill) {
      EXPECT_EQ(xprocKill(&h, 1), 0);
    } else {
      lkvtest::writeFile(ready + ".go", "");
    }
    unsigned code = 99;
    ASSERT_EQ(xprocWait(&h, &code), 0);
    EXPECT_EQ(code, kill ? 1u : 0u);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

TEST(XmutexNamed, TwoProcessesNeverHoldItAtOnce) {
  xplSetInstallDir(XPL_TEST_HELPER_DIR);
  const std::string marker = lkvtest::makeTempDir("contend") + "/inside";
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(xprocCreate(&a, {kHelper, "contend", "Global\\lkv_contend", marker, "300"}), 0);
  // Both helpers are started before either is waited for, so that their runs can overlap.
  ASSERT_EQ(xprocCreate(&b, {kHelper, "contend", "Global\\lkv_contend", marker, "300"}), 0);
  unsigned codeA = 99, codeB = 99;
  ASSERT_EQ(xprocWait(&a, &codeA), 0);
  ASSERT_EQ(xprocWait(&b, &codeB), 0);
  EXPECT_EQ(codeA, 0u);  // 3 would mean the marker of the other holder was still there
  EXPECT_EQ(codeB, 0u);
}

TEST(XmutexNamed, SecurityAttributesAlwaysSucceed) {
  // Each pointer starts as its own address, so a null afterwards shows that the call cleared it.
  void* sid = &sid;
  void* acl = &acl;
  void* sd = &sd;
  EXPECT_EQ(xmutexInitSecurityAttribs(&sid, &acl, &sd), 0);
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(acl, nullptr);
  EXPECT_EQ(sd, nullptr);
}

TEST(XmutexNamed, ProbeSeesOnlyARealHolderAndProbersNeverSeeEachOther) {
  xplSetInstallDir(XPL_TEST_HELPER_DIR);
  const std::string name = "Global\\lkv_probe_tool";
  EXPECT_FALSE(xmutexIsHeldElsewhere(name));

  // Probers running at the same moment: a try_lock/unlock probe would catch the other's brief hold.
  std::atomic<int> seenHeld{0};
  std::vector<std::thread> probers;
  for (int t = 0; t < 4; ++t)
    probers.emplace_back([&] {
      // Adds 1 for each probe that reports a holder, so a single false sighting among the 8000
      // probes makes the sum nonzero.
      for (int i = 0; i < 2000; ++i) seenHeld += xmutexIsHeldElsewhere(name);
    });
  for (auto& t : probers) t.join();
  EXPECT_EQ(seenHeld.load(), 0);

  const std::string ready = lkvtest::makeTempDir("probe") + "/ready";
  void* h = nullptr;
  ASSERT_EQ(xprocCreate(&h, {kHelper, "hold", name, ready}), 0);
  ASSERT_TRUE(waitForFile(ready));
  EXPECT_TRUE(xmutexIsHeldElsewhere(name));
  lkvtest::writeFile(ready + ".go", "");
  unsigned code = 99;
  // The helper has to be gone before the last probe, or its hold could still be seen.
  ASSERT_EQ(xprocWait(&h, &code), 0);
  EXPECT_FALSE(xmutexIsHeldElsewhere(name));
}
