// Facts about the host written into the log at every start, so that a problem report shows on what
// machine the player ran. Runs on a detached thread; nothing waits for it.
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <QSysInfo>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

std::string plrReadLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return xstrTrim(line);
}

std::string plrCpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) return xstrTrim(line.substr(colon + 1));
  }
  return std::string();
}

}  // namespace

std::string plrOsVersionText(const std::string& windowsVersion, const std::string& prettyProductName) {
  const std::vector<std::string> parts = xstrSplit(windowsVersion, ".");
  if (parts.size() == 3 && parts[0] == "10" && parts[1] == "0") {
    char* end = nullptr;
    const long build = std::strtol(parts[2].c_str(), &end, 10);
    if (end != parts[2].c_str() && build >= 22000) return "Windows 11";
  }
  return prettyProductName;
}

void plrLogSystemInfo() {
  xthrSetName("plr-sysinfo");
  const std::string os = plrOsVersionText(utlGetWindowsVersion(), QSysInfo::prettyProductName().toStdString());
  XLOG_I("System info: os_version: %s", os.c_str());
  XLOG_I("System info: os_arch: %s", QSysInfo::buildCpuArchitecture().toUtf8().constData());
  // A folder whose volume cannot be asked is left out; this thread must never end the process.
  struct statvfs vfs {};
  if (::statvfs(xfileSysPath(utlGetDataDir()).c_str(), &vfs) == 0) {
    const long long avail = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
    XLOG_I("System info: available datadir disk space: %lld bytes", avail);
  }
  XLOG_I("System info: cpu: %s", plrCpuName().c_str());
  plrLogGpuInfo();
}

void plrLogGpuInfo() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> devices;
  for (const auto& entry : fs::directory_iterator("/sys/bus/pci/devices", ec)) devices.push_back(entry.path());
  std::sort(devices.begin(), devices.end());
  utsname uts{};
  const std::string kernel = ::uname(&uts) == 0 ? uts.release : "";
  for (const fs::path& dev : devices) {
    const unsigned long cls = std::strtoul(plrReadLine(dev / "class").c_str(), nullptr, 16);
    if ((cls >> 16) != 0x03) continue;  // display controllers only
    const unsigned vendor = std::strtoul(plrReadLine(dev / "vendor").c_str(), nullptr, 16);
    const unsigned device = std::strtoul(plrReadLine(dev / "device").c_str(), nullptr, 16);
    // The driver bound to the adapter: an adapter without one has no driver facts and is skipped.
    const fs::path driverLink = fs::read_symlink(dev / "driver", ec);
    if (ec) continue;
    const std::string driver = driverLink.filename().string();
    std::string version = plrReadLine(fs::path("/sys/module") / driver / "version");
    if (version.empty()) version = kernel;
    const std::string date = driver;  // drivers here carry no date: name the driver instead
    XLOG_I("System info: gpu # date # version: %s # %s # %s ", utlDescribePciDevice(vendor, device).c_str(), date.c_str(),
           version.c_str());
  }
}
