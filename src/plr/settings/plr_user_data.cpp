// The user-data page: the space the disk format check needs and has, the start of the format check and
// of backup and restore, the one-time hint, and the drive text. File-system errors are thrown to the
// calling slot, which logs them and gives its neutral answer.
#include <QStorageInfo>

#include <algorithm>
#include <filesystem>

#include "conf/conf.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace fs = std::filesystem;

namespace {

// Bytes of an instance's data disks; a missing disk counts as 0.
uint64_t plrInstanceDataDiskBytes(const std::string& instance) {
  uint64_t sum = 0;
  for (const char* disk : {"Data.vdi", "Data_orig.vdi", "Data.vhd", "Data_orig.vhd"}) {
    const fs::path path = utlDataDir() / "Engine" / instance / disk;
    if (fs::exists(path)) sum += fs::file_size(path);
  }
  return sum;
}

fs::path plrDiskOptimizationMarker() { return utlDataDir() / "Engine" / "diskOptimization_onboarding"; }

}  // namespace

int plrComputeOptimizationSpaceRequired() {
  const std::vector<std::string> images = confGetList("lkv.installed_images");
  const std::set<std::string> instances = confGetInstanceNames();
  uint64_t largest = 0;
  for (const std::string& image : images) {
    if (image.empty()) continue;
    uint64_t sum = 0;
    for (const std::string& instance : instances)
      if (instance.compare(0, image.size(), image) == 0) sum += plrInstanceDataDiskBytes(instance);
    largest = std::max(largest, sum);
  }
  const double bytes = double(largest) + double(largest) * 0.2 * double(images.size());
  return static_cast<int>(static_cast<uint64_t>(bytes) >> 20);
}

bool plrIsOptimizationSpaceAvailable(int sizeRequiredMiB) {
  const long long bytes = plrAvailableDataBytes();
  if (bytes < 0) {
    XLOG_E("%s: the free space of %s cannot be read", "isOptimizationSpaceAvailable", utlDataDir().c_str());
    return false;
  }
  return (bytes >> 20) > sizeRequiredMiB;
}

void plrLaunchDiskOptimization(const std::string& instance) {
  const std::string program = (utlInstallDir() / "KV-DiskFormatCheck.exe").string();
  if (int rc = xprocCreate(nullptr, {program, "--instance", instance}); rc != 0)
    XLOG_E("%s: Failed to launch DiskOptimizationTool: err %d", "launchDiskOptimization", rc);
}

void plrRemoveDiskOptimizationMarker() {
  const fs::path marker = plrDiskOptimizationMarker();
  if (fs::exists(marker)) fs::remove(marker);
}

QString plrGetDataDrive() {
  const QStorageInfo volume(QString::fromStdString(utlDataDir().string()));
  if (!volume.isValid()) {
    XLOG_E("%s: no volume for %s", "getDataDrive", utlDataDir().c_str());
    return QString();
  }
  return QChar(0x202D) + volume.rootPath() + QChar(0x202C);
}

void plrLaunchDataManager(const std::string& param) {
  const std::string program = (utlInstallDir() / "KV-DataManager.exe").string();
  xprocCreateElevated(nullptr, {program, "-" + param});
}
