/*
 * Tests two groups of host queries: whether companion tools are running, told by named mutexes,
 * and facts about memory, hypervisor vendor, Windows version, GPU, user folders, parent process
 * and CPU. The tool checks are tried with no lock held, with a lock held by a forked child, and
 * with the locks folder unusable. The fact tests put values under registry keys, or change the
 * environment, and compare what the getters return. Memory, vendor and GPU getters must see a
 * changed value at once, while the Windows version keeps its first answer.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

// The ASSERT leaves only this helper: a failed write marks the test as failed, but the caller runs
// on.
void setPlatformDword(const char* name, uint32_t value) {
  ASSERT_TRUE(xregSetValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, name, REG_DWORD, &value, sizeof value));
}

// A process other than this one holding the named mutex, as a running tool would.
class OtherHolder {
 public:
  // Forks a child that takes the lock and reports one byte through ready. The constructor returns
  // only after reading that byte, so the lock is already held when the test goes on. Nothing is
  // written to release; closing it is the signal to quit.
  explicit OtherHolder(const std::string& name) {
    int ready[2];
    int release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read below would never see end
      // of file.
      close(release[1]);
      XmutexNamed m;
      char ok = (m.init(name) == 0 && m.try_lock()) ? 1 : 0;
      // _exit skips the exit handlers and stdio buffers copied from the test process, which would
      // otherwise run or be flushed twice.
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      // Ends without running m's destructor, so the lock is given up by the process ending, as
      // with a tool that dies.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking for ever.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1) << "child could not take " << name;
    close(ready[0]);
  }
  // Closing comes first, because the child waits for it and waitpid would otherwise hang. After
  // waitpid the child is gone, so its lock no longer counts.
  ~OtherHolder() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Brace initialisers in runChecks and in the case table fill these by position, so the order of
// the fields matters.
struct Checks {
  bool installer, dataManager, diskOptimization;
};

// Asks all three every time, so a test also notices a lock that trips a check it does not belong
// to.
Checks runChecks() { return {utlIsInstallerRunning(), utlIsDataManagerRunning(), utlIsDiskOptimizationRunning()}; }

}  // namespace

TEST(UtlToolLocks, NothingHeldMeansNothingRunningAndNothingKept) {
  const Checks c = runChecks();
  EXPECT_FALSE(c.installer);
  EXPECT_FALSE(c.dataManager);
  EXPECT_FALSE(c.diskOptimization);
  // The probes kept no ownership: another thread can take every name at once.
  std::thread([] {
    for (const char* name : {"Global\\Larkvale_Installer_Lockzyn", "Global\\Larkvale_MicroInstaller_Lockzyn",
                             "Global\\Larkvale_Uninstaller_Lockzyn", "Global\\Larkvale_DataManager_Lockzyn",
                             "Global\\lkv_dot_zyn"}) {
      XmutexNamed m;
      // A failed ASSERT here leaves only the lambda; the thread is still joined.
      ASSERT_EQ(m.init(name), 0);
      EXPECT_TRUE(m.try_lock()) << name;
      m.unlock();
    }
  }).join();
}

// Each row holds one name and expects exactly one check to answer true. Three different names lead
// to the installer check.
TEST(UtlToolLocks, LockHeldByAnotherProcessCountsAsRunning) {
  const struct {
    const char* name;
    Checks expected;
  } cases[] = {
      {"Global\\Larkvale_Installer_Lockzyn", {true, false, false}},
      {"Global\\Larkvale_MicroInstaller_Lockzyn", {true, false, false}},
      {"Global\\Larkvale_Uninstaller_Lockzyn", {true, false, false}},
      {"Global\\Larkvale_DataManager_Lockzyn", {false, true, false}},
      {"Global\\lkv_dot_zyn", {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that the answers outlive the holder, whose destructor has
    // ended the child by the closing brace.
    Checks got;
    {
      OtherHolder holder(c.name);
      got = runChecks();
    }
    EXPECT_EQ(got.installer, c.expected.installer);
    EXPECT_EQ(got.dataManager, c.expected.dataManager);
    EXPECT_EQ(got.diskOptimization, c.expected.diskOptimization);
    // Once the tool has gone, the check clears again.
    EXPECT_FALSE(utlIsInstallerRunning() || utlIsDataManagerRunning() || utlIsDiskOptimizationRunning());
  }
}

// An error while probing has to read as running, not as free.
TEST(UtlToolLocks, UnusableLockCountsAsRunning) {
  // A plain file where the locks folder belongs: no mutex can be created.
  std::filesystem::remove_all(lkvtest::sysRoot() + "/locks");
  lkvtest::writeFile(lkvtest::sysRoot() + "/locks", "");
  const Checks c = runChecks();
  EXPECT_TRUE(c.installer);
  EXPECT_TRUE(c.dataManager);
  EXPECT_TRUE(c.diskOptimization);
}

// Rows sit on both sides of each step: 3071 gives 600 and 3072 gives 900. From 8192 on the answer
// stays at 2048. The getter is called again for each row, so it must not remember an earlier
// total.
TEST(UtlSysFacts, DefaultInstanceRamSteps) {
  const struct {
    uint32_t totalMb;
    int instanceMb;
  } cases[] = {{1, 600},     {3071, 600},   {3072, 900},   {4095, 900},  {4096, 1200},
               {5119, 1200}, {5120, 1500},  {6143, 1500},  {6144, 1800}, {8191, 1800},
               {8192, 2048}, {65536, 2048}, {0, 1200} /* failed query: 4096 assumed */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.totalMb);
    setPlatformDword("TotalRamMb", c.totalMb);
    EXPECT_EQ(utlGetDefaultInstanceRamMb(), c.instanceMb);
  }
}

TEST(UtlSysFacts, MemoryFromHostAndOverrides) {
  // With both overrides gone, the getters have to ask the host.
  xregDeleteValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "TotalRamMb");
  xregDeleteValue(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "AvailableRamMb");
  struct sysinfo si {};
  ASSERT_EQ(sysinfo(&si), 0);
  // Widened to 64 bits before multiplying so that the product cannot overflow a 32-bit long; the
  // shift turns bytes into whole megabytes, so 8589934592 bytes give 8192.
  EXPECT_EQ(utlGetMachineRamMb(), (uint64_t(si.totalram) * si.mem_unit) >> 20);
  EXPECT_GT(utlGetAvailableRamMb(), 0u);
  EXPECT_LE(utlGetAvailableRamMb(), utlGetMachineRamMb());
  setPlatformDword("TotalRamMb", 12000);
  // Zero available memory is not passed on: the getter answers 4096 instead, while the total of
  // 12000 comes back as stored.
  setPlatformDword("AvailableRamMb", 0);
  EXPECT_EQ(utlGetMachineRamMb(), 12000u);
  EXPECT_EQ(utlGetAvailableRamMb(), 4096u);
}

TEST(UtlSysFacts, HypervisorVendorOverride) {
  const std::string host = utlGetHypervisorVendor();
  // CPUID delivers the vendor in three 4-byte registers, so no host can give more than 12
  // characters.
  EXPECT_LE(host.size(), 12u);
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor", "Microsoft Hv"));
  EXPECT_EQ(utlGetHypervisorVendor(), "Microsoft Hv");
  // An empty override still counts as one: the answer is empty whatever the host runs under.
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "HypervisorVendor", ""));
  EXPECT_EQ(utlGetHypervisorVendor(), "");
}

TEST(UtlSysFacts, WindowsVersionFromRegistryReadOnce) {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const uint32_t major = 10, minor = 0;
  ASSERT_TRUE(xregSetValue(HKEY_LOCAL_MACHINE, key, "CurrentMajorVersionNumber", REG_DWORD, &major, 4));
  ASSERT_TRUE(xregSetValue(HKEY_LOCAL_MACHINE, key, "CurrentMinorVersionNumber", REG_DWORD, &minor, 4));
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, key, "CurrentBuildNumber", "19045"));
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, key, "CurrentVersion", "6.3"));
  // Joined from two numbers and a string: 10, 0 and "19045". CurrentVersion is a separate value
  // and plays no part in it.
  EXPECT_EQ(utlGetWindowsVersion(), "10.0.19045");
  EXPECT_EQ(utlGetWindowsCurrentVersion(), "6.3");
  // The build changes after the first call, yet the earlier answer must come back.
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, key, "CurrentBuildNumber", "22631"));
  EXPECT_EQ(utlGetWindowsVersion(), "10.0.19045");
}

// Needs a start with these values absent and no version remembered; after the test above in the
// same process, the kept answer would be returned instead.
TEST(UtlSysFacts, WindowsVersionDefaultsWhenAbsent) {
  EXPECT_EQ(utlGetWindowsVersion(), "0.0.0");
  EXPECT_EQ(utlGetWindowsCurrentVersion(), "0");
}

TEST(UtlSysFacts, PrimaryGpuOverride) {
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "PrimaryGpu", "Test Adapter 3000"));
  EXPECT_EQ(utlGetPrimaryGpu(), "Test Adapter 3000");
  // Present but empty is an answer too, and no adapter of the host takes its place.
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "PrimaryGpu", ""));
  EXPECT_EQ(utlGetPrimaryGpu(), "");
}

TEST(UtlSysFacts, UserFoldersFollowXdgUserDirs) {
  const std::string home = lkvtest::makeTempDir("home");
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  // Otherwise the caller's own setting could point away from the .config folder written below.
  unsetenv("XDG_CONFIG_HOME");
  lkvtest::writeFile(home + "/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(utlGetMyDocumentsDir(), home + "/Dokumente");
  // The file has no entry for pictures, so the default name below HOME is used.
  EXPECT_EQ(utlGetMyPicturesDir(), home + "/Pictures");
  EXPECT_EQ(utlGetMyDocumentsDirW(), xstrUtf8ToWide(home + "/Dokumente"));
  // A relative HOME names no one folder: the user's entry in the password database holds instead, for
  // every part of the program alike.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  ASSERT_EQ(setenv("HOME", "relative/home", 1), 0);
  EXPECT_EQ(utlHomeDir(), pw->pw_dir);
  unsetenv("HOME");
  EXPECT_EQ(utlHomeDir(), pw->pw_dir);
}

TEST(UtlSysFacts, ParentProcessAndCpuFacts) {
  EXPECT_EQ(utlGetParentProcessId(), static_cast<int64_t>(getppid()));
  // The kernel reads the same CPUID bit for its "ssse3" flag.
  const std::string cpuinfo = lkvtest::readFile("/proc/cpuinfo");
  if (cpuinfo.find("flags") == std::string::npos) GTEST_SKIP() << "no x86 flags in /proc/cpuinfo";
  // The leading space ties the match to the start of a flag name.
  EXPECT_EQ(utlIsSsse3Supported(), cpuinfo.find(" ssse3") != std::string::npos);
}
