// The user-data page's actions: the space the disk format check needs and has, the hint marker, the
// two sibling programs' command lines (recording stand-ins) and the drive text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QSignalSpy>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "conf/conf.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "utl/utl.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

struct UserDataTest : ::testing::Test {
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};
  std::string dataDir;

  void SetUp() override {
    lkvtest::uiTestApp();
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(
        "lkv.installed_images=\"Pie64,Nougat32\"\n"
        "lkv.instance.Pie64.display_name=\"a\"\nlkv.instance.Pie64_1.display_name=\"b\"\n"
        "lkv.instance.Pie64x.display_name=\"c\"\nlkv.instance.Nougat32.display_name=\"d\"\n",
        &dataDir));
    // The data folder is read once per process: the engine folder of that one is emptied for each test.
    fs::remove_all(utlDataDir() / "Engine");
    fs::create_directories(utlDataDir() / "Engine");
    log.install();
  }
  void TearDown() override { plrSetFreeSpaceQueryForTest(nullptr); }

  // A sparse file of that size as an instance's data disk.
  static void disk(const std::string& instance, const char* name, uint64_t bytes) {
    const fs::path dir = utlDataDir() / "Engine" / instance;
    fs::create_directories(dir);
    lkvtest::writeFile((dir / name).string(), "");
    fs::resize_file(dir / name, bytes);
  }
  static fs::path marker() { return utlDataDir() / "Engine" / "diskOptimization_onboarding"; }
};

TEST_F(UserDataTest, SpaceEstimateIsTheLargestImageGroupPlusAFifthPerImage) {
  PlrBackend backend(nullptr, nullptr);
  EXPECT_EQ(backend.computeOptimizationSpaceRequired(), 0);
  // Pie64's group: Pie64, Pie64_1 and Pie64x (its name begins with the image's name) hold 10 GiB.
  disk("Pie64", "Data.vdi", 3 * kGiB);
  disk("Pie64", "Data_orig.vhd", 1 * kGiB);
  disk("Pie64_1", "Data.vhd", 4 * kGiB);
  disk("Pie64x", "Data_orig.vdi", 2 * kGiB);
  disk("Nougat32", "Data.vdi", 9 * kGiB);
  disk("Pie64", "Data.vhdx", 50 * kGiB);  // not a disk the check converts
  EXPECT_EQ(backend.computeOptimizationSpaceRequired(), 14336);

  // Strictly more free MiB than asked for.
  for (const auto& [freeMiB, available] : {std::pair{14337ll, true}, std::pair{14336ll, false}}) {
    plrSetFreeSpaceQueryForTest([mib = freeMiB] { return (mib << 20) + 1000; });
    EXPECT_EQ(backend.isOptimizationSpaceAvailable(14336), available) << freeMiB;
  }
  plrSetFreeSpaceQueryForTest([] { return -1ll; });
  EXPECT_FALSE(backend.isOptimizationSpaceAvailable(0));
  EXPECT_TRUE(log.contains(XLOG_E, "isOptimizationSpaceAvailable"));
}

TEST_F(UserDataTest, NoImageNeedsNothingAndAnUnreadableDiskGivesTheNeutralAnswer) {
  ASSERT_EQ(confSetListString("lkv.installed_images", ""), 0);
  disk("Pie64", "Data.vdi", kGiB);
  PlrBackend backend(nullptr, nullptr);
  EXPECT_EQ(backend.computeOptimizationSpaceRequired(), 0);
  plrSetFreeSpaceQueryForTest([] { return 1ll << 20; });
  EXPECT_TRUE(backend.isOptimizationSpaceAvailable(0));

  // A data disk whose size cannot be read: logged, and the slot answers 0.
  ASSERT_EQ(confSetListString("lkv.installed_images", "Pie64"), 0);
  fs::create_directories(utlDataDir() / "Engine" / "Pie64_1" / "Data.vhd");
  EXPECT_EQ(backend.computeOptimizationSpaceRequired(), 0);
  EXPECT_TRUE(log.contains(XLOG_E, "computeOptimizationSpaceRequired: failed"));
}

TEST_F(UserDataTest, RemovingTheHintDeletesTheMarkerAndAlwaysEmits) {
  lkvtest::writeFile(marker().string(), "");
  PlrBackend backend(nullptr, nullptr);
  EXPECT_TRUE(backend.diskOptimizationOnboarding());
  QSignalSpy changed(&backend, &PlrBackend::diskOptimizationOnboardingChanged);
  backend.removeDiskOptimizationOnboarding();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(backend.diskOptimizationOnboarding());
  backend.removeDiskOptimizationOnboarding();  // no marker, already false: emits all the same
  EXPECT_EQ(changed.count(), 2);
}

// The arguments the recording stand-in of `program` was started with, one list per start.
std::vector<std::string> toolStarts(const std::string& program, size_t expected) {
  const std::string path = lkvtest::sysRoot() + "/tools/" + program + ".log";
  std::vector<std::string> lines;
  for (int k = 0; k < 1000; ++k) {
    lines.clear();
    std::istringstream in(lkvtest::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

TEST_F(UserDataTest, SiblingProgramsStartWithTheirArguments) {
  lkvtest::writeFile(marker().string(), "");
  PlrBackend backend(nullptr, nullptr);
  backend.launchDiskOptimization(QStringLiteral("Pie64_1"));
  EXPECT_FALSE(fs::exists(marker())) << "the hint goes as soon as the user starts";
  EXPECT_FALSE(backend.diskOptimizationOnboarding());
  EXPECT_EQ(toolStarts("KV-DiskFormatCheck", 1), (std::vector<std::string>{R"(["--instance","Pie64_1"])"}));

  backend.launchDataManagerBinary(QStringLiteral("backup"));
  EXPECT_EQ(toolStarts("KV-DataManager", 1), (std::vector<std::string>{R"(["-backup"])"}));
  backend.launchDataManagerBinary(QStringLiteral("restore"));
  EXPECT_EQ(toolStarts("KV-DataManager", 2), (std::vector<std::string>{R"(["-backup"])", R"(["-restore"])"}));
  EXPECT_TRUE(log.contains(XLOG_W, "starting plainly")) << "no elevation here, and the log says so";
}

TEST_F(UserDataTest, DataDriveIsTheMountPointOfTheDataFolderMarkedLeftToRight) {
  // The mount point: the last folder upward that is on the data folder's device.
  const auto device = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
  };
  fs::path mount = fs::canonical(utlDataDir());
  while (mount.has_parent_path() && mount != mount.parent_path() && device(mount.parent_path()) == device(mount))
    mount = mount.parent_path();
  PlrBackend backend(nullptr, nullptr);
  const QString drive = backend.getDataDrive();
  EXPECT_EQ(drive, QChar(0x202D) + QString::fromStdString(mount.string()) + QChar(0x202C));
}

}  // namespace
