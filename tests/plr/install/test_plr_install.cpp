// APK installs and file imports through the shared folder, and files dropped on the render window: the
// staged names on the steady clock, hard link or copy, the free-space rules and their dialog, the
// launcher's notice and what reaches the guest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QGuiApplication>
#include <QQuickWindow>

#include <boost/json.hpp>

#include <atomic>
#include <set>
#include <chrono>
#include <filesystem>
#include <thread>

#include "conf/conf.h"
#include "gcall/gcall.h"
#include "guest_calls.h"
#include "ipc/ipc.h"
#include "ipc_test_util.h"
#include "launcher_notices.h"
#include "log_capture.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr_shared_folder_test.h"
#include "stats_recorder.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xlog_limit.h"

namespace fs = std::filesystem;

// The main window: records the QML functions called on it.
class InstallMainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  std::vector<std::string> calls;
  Q_INVOKABLE void fShowAllImportFailedPopup() { calls.push_back("fShowAllImportFailedPopup"); }
  Q_INVOKABLE void fShowImportFolderUnsupportedPopup() { calls.push_back("fShowImportFolderUnsupportedPopup"); }
};

namespace {

constexpr long long kGiB = 1LL << 30;
constexpr int kManyPeers = 50;

using plrtest::guestReady;
using plrtest::settle;

// A file of `size` bytes that takes no disk space.
std::string sparseFile(const std::string& path, uintmax_t size) {
  lkvtest::writeFile(path, "");
  fs::resize_file(path, size);
  return path;
}

struct InstallTest : plrtest::SharedFolderTest {
  lkvtest::StatsRecorder stats;  // each statistic also as a D line "stats <path>: <values>"
  std::string source;  // where the user's files are
  std::unique_ptr<InstallMainWindow> mainWindow;
  XtimeManualClock clock{xtimeSecToUs(1700000000), 123456789000LL};

  void SetUp() override {
    mainWindow = std::make_unique<InstallMainWindow>();
    ASSERT_NO_FATAL_FAILURE(startInstance("lkv.instance.Pie64.display_name=\"Pie64\"\n", mainWindow.get()));
    source = lkvtest::makeTempDir("user");
    xtimeSetClock(&clock);
  }
  void TearDown() override {
    SharedFolderTest::TearDown();
    xtimeSetClock(nullptr);
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->pendingApkInstalls.clear();
  }
  void setFree(long long bytes) {
    plrSetFreeSpaceQueryForTest([bytes] { return bytes; });
  }
  // Runs the drop on its own thread and moves the clock on whenever it waits.
  void drop(const std::vector<std::string>& paths) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      plrInstallDroppedFiles(paths);
      done = true;
    });
    while (!done) {
      guestReady();  // every guest call finds the guest waiting
      if (clock.waiterCount() > 0) {
        clock.advanceUs(10000);
        while (!done && clock.waiterCount() > 0) std::this_thread::yield();
      }
      std::this_thread::yield();
    }
    worker.join();
    settle();
  }
};

TEST_F(InstallTest, StagedNameFromTheSteadyClockAndTheRecordForTheGuest) {
  const std::string apk = source + "/game.apk";
  lkvtest::writeFile(apk, "apk bytes");
  setFree(2 * kGiB);
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  guestReady();
  plrInstallApk(apk, true, "att-1", "sidebar_install_apk");
  EXPECT_TRUE(log.contains(XLOG_I, "gcallInstallApkRpc(Lkv-123456789game.apk, att-1, sidebar_install_apk)"));
  EXPECT_TRUE(log.contains("sidebar_install_apk, apk_install_start, , att-1, success, 0, game.apk, "));
  EXPECT_EQ(lkvtest::readFile((shared / "Lkv-123456789game.apk").string()), "apk bytes");
  EXPECT_EQ(fs::hard_link_count(apk), 2u);  // linked, not copied
  std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
  ASSERT_EQ(plrCtx()->pendingApkInstalls.count("Lkv-123456789game.apk"), 1u);
  EXPECT_EQ(plrCtx()->pendingApkInstalls["Lkv-123456789game.apk"].apkPath, apk);
  EXPECT_TRUE(plrCtx()->pendingApkInstalls["Lkv-123456789game.apk"].fromBridge);
}

// Installs in one millisecond each get a name of their own; a peer's installs waiting for the guest are
// bounded (all peers together), the user's are not; the staged copies go at stop, and at a start every
// staged APK left in the shared folder goes, nothing else.
TEST_F(InstallTest, StagedApksHaveNamesOfTheirOwnAreBoundedAndRemovedAtStopAndStart) {
  const std::string apk = source + "/game.apk";
  lkvtest::writeFile(apk, "apk bytes");
  setFree(4 * kGiB);
  for (int k = 0; k < 6; ++k) {
    guestReady();
    plrInstallApk(apk, false, "a", "cmd");
  }
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(lkvtest::readFile((shared / ("Lkv-" + std::to_string(123456789 + k) + "game.apk")).string()), "apk bytes")
        << k;
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
  for (int k = 0; k < 2 * kManyPeers; ++k) {
    XlogLimitScope peer(xlogLimitPeerSource(5000 + k % kManyPeers));
    guestReady();
    plrInstallApk(apk, true, "a", "cmd");
  }
  EXPECT_EQ(log.count(XLOG_W, "installs of this source wait for the guest"),
            2 * kManyPeers - static_cast<int>(kPlrMaxPendingApkInstalls));
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    EXPECT_EQ(plrCtx()->pendingApkInstalls.size(), 6 + kPlrMaxPendingApkInstalls);
  }
  // The stop removes this run's staged copies.
  plrRemoveStagedApks(false);
  EXPECT_TRUE(fs::is_empty(shared));
  // A start with no other player removes what an earlier run left: staged APKs only.
  const std::string keep = source + "/keep.apk";
  lkvtest::writeFile(keep, "user's");
  lkvtest::writeFile((shared / "Lkv-17old.apk").string(), "x");
  lkvtest::writeFile((shared / "Lkv-18old.XAPK").string(), "x");
  fs::create_symlink(keep, shared / "Lkv-19link.apk");
  fs::create_directories(shared / "Lkv-20dir.apk");
  lkvtest::writeFile((shared / "Lkv-21shot.png").string(), "x");
  lkvtest::writeFile((shared / "Lkv-game.apk").string(), "x");
  fs::create_directories(shared / "Lkv-1700000000");
  plrRemoveStagedApks(true);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(shared)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Lkv-19link.apk", "Lkv-20dir.apk", "Lkv-21shot.png", "Lkv-game.apk",
                                         "Lkv-1700000000"}));
  EXPECT_EQ(lkvtest::readFile(keep), "user's");
}

TEST_F(InstallTest, RequiredSpaceDependsOnTheHardLink) {
  plrCtx()->hidden = true;  // dialogs are logged
  struct Case {
    uintmax_t size;
    bool linkFails;  // every staged name it may take is a folder: no link, and no copy either
    long long required;
  } cases[] = {{uintmax_t(kGiB), false, 2 * kGiB}, {uintmax_t(kGiB), true, 3 * kGiB},
               {10u << 20, false, 2 * kGiB},        {10u << 20, true, 2 * kGiB}};
  for (const Case& c : cases) {
    const std::string apk = sparseFile(source + "/big.apk", c.size);
    const fs::path staged = shared / "Lkv-123456789big.apk";
    const auto takeNames = [&] {
      for (int k = 0; k < kPlrStagedApkNameAttempts; ++k)
        fs::create_directories(shared / ("Lkv-" + std::to_string(123456789 + k) + "big.apk") / "x");
    };
    if (c.linkFails) takeNames();
    for (long long free : {c.required - 1, c.required}) {
      setFree(free);
      lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
      guestReady();
      plrInstallApk(apk, false, "a", "apk_dragdrop");
      settle();
      const bool enough = free >= c.required;
      EXPECT_EQ(log.contains(XLOG_I, "Dialog (not shown, player hidden): Low disk space"), !enough) << c.size;
      EXPECT_EQ(log.contains(fmt::format("available space in byte:{} required: {}", free, c.required)), !enough)
          << c.size << " " << c.linkFails;
      if (!enough) {
        EXPECT_TRUE(log.contains("low_disk_space, -1, big.apk, , , " + std::to_string(free)));
      }
      if (c.linkFails) {
        EXPECT_TRUE(log.contains(XLOG_I, "Hardlink creation failed doubling req free space"));
        if (enough) {
          EXPECT_TRUE(log.contains(XLOG_E, "Failed to copy apk file"));
          EXPECT_TRUE(log.contains("hardlink_copy_fail, -1, big.apk, , , " + std::to_string(free)));
        }
      } else {
        EXPECT_EQ(log.contains(XLOG_I, "gcallInstallApkRpc(Lkv-123456789big.apk"), enough);
        EXPECT_EQ(fs::exists(staged), enough);  // the low-disk path removes its link
      }
      if (!c.linkFails) fs::remove(staged);
    }
    for (int k = 0; k < kPlrStagedApkNameAttempts; ++k)
      fs::remove_all(shared / ("Lkv-" + std::to_string(123456789 + k) + "big.apk"));
  }
}

// A failure before the launcher bridge exists is kept, like the configuration-change notice, and both
// reach the launcher in their order once the bridge is made; then each notice goes out at once.
TEST_F(InstallTest, LowDiskSpaceTellsTheLauncherWhenAskedAlsoBeforeTheBridge) {
  const std::string out = lkvtest::makeTempDir("launcher") + "/notices.jsonl";
  ipctest::Child launcher({LKV_FAKE_LAUNCHER, out});
  ASSERT_TRUE(ipctest::waitFor([] { return fs::exists(ipcGetSocketPath(utlGetObjectName("launcher_bridge"))); }));
  ASSERT_EQ(plrCtx()->bridgeClient, nullptr);
  const std::string apk = source + "/game.apk";
  lkvtest::writeFile(apk, "x");
  setFree(kGiB);
  plrInstallApk(apk, true, "a", "cmd");
  plrNotifyInstanceConfigChanged();
  IpcClient client;
  ASSERT_EQ(ipcClientInit(&client, utlGetObjectName("launcher_bridge")), 0);
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->bridgeClient = &client;
  }
  plrSendKeptLauncherNotices();
  plrInstallApk(apk, false, "a", "cmd");  // not asked: no notice
  plrInstallApk(apk, true, "a", "cmd");
  ASSERT_TRUE(ipctest::waitFor([&] { return lkvtest::readLauncherNotices(out).size() >= 3; }));
  const auto notices = lkvtest::readLauncherNotices(out);
  ASSERT_EQ(notices.size(), 3u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(notices[i].at("opcode"), 3002) << i;
    const auto& args = notices[i].at("args").as_array();
    EXPECT_EQ(args.at(0), "Pie64");
    EXPECT_EQ(args.at(1), -1);
    EXPECT_EQ(args.at(2), boost::json::value(apk));
    EXPECT_EQ(args.at(3), "low_disk_space");
  }
  EXPECT_NE(notices[1].at("opcode"), 3002);
  EXPECT_EQ(notices[1].at("args").at(0), "Pie64");
  EXPECT_FALSE(fs::exists(shared / "Lkv-123456789game.apk"));
  plrtest::dropLauncherBridge();
}

TEST_F(InstallTest, OnlyRegularApkFilesAreStaged) {
  setFree(4 * kGiB);
  lkvtest::writeFile(source + "/notes.txt", "x");
  lkvtest::writeFile(source + "/Game.XAPK", "x");
  fs::create_directories(source + "/dir.apk");
  for (const std::string& path : {source + "/notes.txt", source + "/dir.apk", source + "/missing.apk", std::string()}) {
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
    plrInstallApk(path, false, "a", "cmd");
    EXPECT_TRUE(log.contains(XLOG_E, "not a regular .apk or .xapk file")) << path;
  }
  EXPECT_TRUE(fs::is_empty(shared));
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
  guestReady();
  plrInstallApk(source + "/Game.XAPK", false, "a", "cmd");
  EXPECT_TRUE(log.contains(XLOG_I, "gcallInstallApkRpc(Lkv-123456789Game.XAPK, a, cmd)"));
}

// The side bar's install button: the install runs on a thread of its own and the guest is asked to
// install the staged file.
TEST_F(InstallTest, ASideBarInstallReachesTheGuestWithTheStagedName) {
  const std::string apk = source + "/game.apk";
  lkvtest::writeFile(apk, "apk bytes");
  setFree(2 * kGiB);
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  const auto completions = [&] { return log.count(XLOG_W, "completion for unknown cid"); };
  const int before = completions();
  const std::vector<std::string> calls = lkvtest::guestCallsDuring(log, [&] {
    plrSidebarInstallApk(apk);
    for (int i = 0; i < 500 && completions() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_EQ(calls.size(), 1u);
  const std::string tail = ", sidebar_install_apk)";
  EXPECT_EQ(calls[0].rfind("1007(Lkv-123456789game.apk, ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].size() - tail.size()), tail) << calls[0];
  EXPECT_EQ(lkvtest::readFile((shared / "Lkv-123456789game.apk").string()), "apk bytes");
}

TEST_F(InstallTest, ImportStagesFilesAndReplacesALeftOverFolder) {
  setFree(4 * kGiB);
  lkvtest::writeFile(source + "/a.txt", "a");
  lkvtest::writeFile(source + "/b.png", "bb");
  lkvtest::writeFile((shared / "Lkv-123456789" / "old.txt").string(), "old");
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
  guestReady();
  EXPECT_TRUE(plrImportFilesToGuest({source + "/a.txt", source + "/b.png"}));
  EXPECT_TRUE(log.contains(XLOG_I, "gcallImportFilesRpc(Lkv-123456789)"));
  EXPECT_FALSE(fs::exists(shared / "Lkv-123456789" / "old.txt"));
  EXPECT_EQ(lkvtest::readFile((shared / "Lkv-123456789" / "b.png").string()), "bb");
  // A file that can be neither linked nor copied: the popup, no folder, nothing for the guest.
  fs::remove_all(shared / "Lkv-123456789");
  lkvtest::LogCapture failed(lkvtest::kLogAnyTag, XLOG_I);
  EXPECT_FALSE(plrImportFilesToGuest({source + "/a.txt", source + "/gone.txt"}));
  settle();
  EXPECT_TRUE(failed.contains(XLOG_E, "Failed to copy file"));
  EXPECT_FALSE(failed.contains("gcallImportFilesRpc"));
  EXPECT_FALSE(fs::exists(shared / "Lkv-123456789"));
  EXPECT_EQ(mainWindow->calls, std::vector<std::string>{"fShowAllImportFailedPopup"});
}

// Two picked files of one name both reach the guest; a named pipe picked or dropped is refused at once
// (its open would wait for a writer on the main thread), with the failure popup.
TEST_F(InstallTest, ImportKeepsFilesOfOneNameApartAndRefusesAPipeWithoutWaiting) {
  setFree(4 * kGiB);
  lkvtest::writeFile(source + "/one/a.txt", "first");
  lkvtest::writeFile(source + "/two/a.txt", "second");
  guestReady();
  EXPECT_TRUE(plrImportFilesToGuest({source + "/one/a.txt", source + "/two/a.txt"}));
  EXPECT_EQ(lkvtest::readFile((shared / "Lkv-123456789" / "a.txt").string()), "first");
  EXPECT_EQ(lkvtest::readFile((shared / "Lkv-123456789" / "a_1.txt").string()), "second");
  fs::remove_all(shared / "Lkv-123456789");
  ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(plrImportFilesToGuest({source + "/pipe"}));
  settle();
  EXPECT_FALSE(fs::exists(shared / "Lkv-123456789"));
  EXPECT_EQ(mainWindow->calls, std::vector<std::string>{"fShowAllImportFailedPopup"});
}

TEST_F(InstallTest, DropsInstallApksImportTheRestAndStopAtAFolder) {
  plrCtx()->hidden = true;  // dialogs are logged
  setFree(4 * kGiB);
  lkvtest::writeFile(source + "/game.apk", "apk");
  lkvtest::writeFile(source + "/Game.XAPK", "xapk");
  lkvtest::writeFile(source + "/one.txt", "1");
  lkvtest::writeFile(source + "/two.txt", "2");
  fs::create_directories(source + "/folder");
  {
    // APK, text, folder, text: the APK is installed, the folder popup shown, nothing imported.
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    drop({source + "/game.apk", source + "/one.txt", source + "/folder", source + "/two.txt"});
    EXPECT_TRUE(log.contains(XLOG_I, "Installing apk from drop file " + source + "/game.apk"));
    EXPECT_TRUE(log.contains("apk_dragdrop, apk_dragdrop, , "));
    EXPECT_TRUE(log.contains(XLOG_I, "gcallInstallApkRpc(Lkv-123456789game.apk"));
    EXPECT_FALSE(log.contains("gcallImportFilesRpc"));
    EXPECT_EQ(mainWindow->calls, std::vector<std::string>{"fShowImportFolderUnsupportedPopup"});
  }
  {
    // An XAPK in capitals is installed; the text files are imported together, a vanished one skipped.
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    const int64_t start = xtimeSteadyUs();
    const std::string t0 = std::to_string(start / 1000);
    const std::string t4 = std::to_string(start / 1000 + 40);
    drop({source + "/Game.XAPK", source + "/one.txt", source + "/gone.txt", source + "/two.txt"});
    EXPECT_EQ(xtimeSteadyUs() - start, 40000);  // 10 ms after each file
    EXPECT_TRUE(log.contains(XLOG_I, "gcallInstallApkRpc(Lkv-" + t0 + "Game.XAPK"));
    EXPECT_TRUE(log.contains(XLOG_E, "gone.txt skipped"));
    EXPECT_TRUE(log.contains(XLOG_I, "gcallImportFilesRpc(Lkv-" + t4 + ")"));
    EXPECT_TRUE(fs::exists(shared / ("Lkv-" + t4) / "two.txt"));
  }
  {
    // Two text files of 1 GiB need 4 GiB free.
    sparseFile(source + "/big1.bin", kGiB);
    sparseFile(source + "/big2.bin", kGiB);
    setFree(4 * kGiB - 1);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    drop({source + "/big1.bin", source + "/big2.bin"});
    EXPECT_TRUE(log.contains(XLOG_I, "Dialog (not shown, player hidden): Low disk space"));
    EXPECT_TRUE(log.contains("free up disk space to continue using Larkvale"));
    EXPECT_FALSE(log.contains("gcallImportFilesRpc"));
  }
}

}  // namespace

#include "test_plr_install.moc"
