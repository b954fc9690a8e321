/*
 * Answers questions about the host machine, its user folders and the product's running tools.
 * Memory, hypervisor and graphics queries look for a registry override first and only then ask
 * /proc, /sys or cpuid; the power status works the other way round and lays its overrides over
 * what the host reported. A fact that cannot be found becomes an empty string, a fallback number
 * or an "unknown" code. Only the two Windows version texts are cached, on first use; the other
 * queries read their sources again on each call.
 */
#include "utl/utl.h"

#include "xpl/xpl.h"

#include <cpuid.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace {

constexpr uint64_t kRamFallbackMb = 4096;
constexpr const char* kWinVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// REG_SZ values end at their first NUL, so this default can never be a stored value: it tells a
// missing override from an empty one.
const std::string kNoOverride(1, '\0');

// True when one of the names is held by another process. A mutex that cannot be opened or tested
// counts as held, so a doubtful state keeps the player from running alongside the tool. The probe
// never takes the mutex itself: two players probing at the same moment would otherwise each see the
// other's brief hold as the tool running.
bool utlIsAnyLockHeld(std::initializer_list<const char*> bases) {
  for (const char* base : bases) {
    if (xmutexIsHeldElsewhere(std::string(base) + LKV_EDITION)) return true;
  }
  return false;
}

// True when the value exists, even if it is empty, so an override of "" can say "none" and keep
// the host from being asked. When false, `value` holds the marker and must not be used.
bool utlGetOverride(const char* name, std::string& value) {
  value = xregGetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, name, kNoOverride);
  return value != kNoOverride;
}

// MiB from a /proc/meminfo line such as "MemTotal:  16314660 kB"; 0 when missing.
uint64_t utlReadMeminfoMb(const char* field) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  const size_t fieldLen = std::strlen(field);
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a longer field that merely starts with the same
    // letters does not match. The size test comes first to keep the index in range.
    if (line.compare(0, fieldLen, field) == 0 && line.size() > fieldLen && line[fieldLen] == ':') {
      const uint64_t kb = std::strtoull(line.c_str() + fieldLen + 1, nullptr, 10);
      // Dividing by 1024 rounds down: 16314660 kB gives 15932 MiB.
      return kb >> 10;
    }
  }
  return 0;
}

uint64_t utlGetRamMb(const char* overrideName, const char* meminfoField) {
  const int forced = xregGetDword(HKEY_LOCAL_MACHINE, kUtlPlatformKey, overrideName, -1);
  // Only -1 means "no override". Other negative results are large DWORDs, and the cast to 32
  // unsigned bits keeps them from widening to huge 64-bit numbers. A 0 from either source ends in
  // the fallback below.
  const uint64_t mb = forced != -1 ? static_cast<uint32_t>(forced) : utlReadMeminfoMb(meminfoField);
  return mb == 0 ? kRamFallbackMb : mb;
}


// The XDG user directory `key` (e.g. "XDG_DOCUMENTS_DIR") from user-dirs.dirs, else HOME/fallback.
std::string utlGetUserDir(const char* key, const char* fallback) {
  const std::string home = utlHomeDir();
  if (home.empty()) return std::string();
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const std::string config = (configHome && *configHome ? std::string(configHome) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(config);
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    const size_t quote = value.rfind('"');
    if (quote == std::string::npos) break;
    value.resize(quote);
    // With a home of /home/u, "$HOME/Docs" becomes /home/u/Docs. The result must then be absolute;
    // otherwise the loop ends and the fallback folder is used, without looking at later lines for
    // the same key.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
    break;
  }
  return home + "/" + fallback;
}

// Gives an empty string when the file cannot be read, which the callers' number parsing turns into
// 0. The line comes without its newline, so it can be compared directly with texts such as "1".
std::string utlReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The device's name from the PCI id database when one is installed, else a text of its ids.
std::string utlPciIdsName(unsigned vendor, unsigned device) {
  char fallback[64];
  std::snprintf(fallback, sizeof fallback, "PCI device %04x:%04x", vendor, device);
  // The first database that opens is the only one searched, even if it does not know the device.
  for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(db);
    if (!in) continue;
    char vendorKey[8];
    char deviceKey[8];
    std::snprintf(vendorKey, sizeof vendorKey, "%04x  ", vendor);
    // One tab marks a device line of the vendor. Subsystem lines below it start with two tabs, so
    // they cannot match this key.
    std::snprintf(deviceKey, sizeof deviceKey, "\t%04x ", device);
    std::string line;
    bool inVendor = false;
    while (std::getline(in, line)) {
      if (!inVendor) {
        inVendor = line.rfind(vendorKey, 0) == 0;
      } else if (line.empty() || line[0] != '\t') {
        // An unindented line that is neither blank nor a comment starts the next vendor. Stopping
        // there keeps the same device id under another vendor from being taken.
        if (!line.empty() && line[0] != '#') break;
      } else if (line.rfind(deviceKey, 0) == 0) {
        std::string name = line.substr(std::strlen(deviceKey));
        const size_t start = name.find_first_not_of(' ');
        return start == std::string::npos ? fallback : name.substr(start);
      }
    }
    break;
  }
  return fallback;
}

std::string utlScanPrimaryGpu() {
  namespace fs = std::filesystem;
  const fs::path bus("/sys/bus/pci/devices");
  std::error_code ec;
  if (!fs::is_directory(bus, ec)) return std::string();
  std::vector<fs::path> devices;
  for (const auto& entry : fs::directory_iterator(bus, ec)) devices.push_back(entry.path());
  // Directory order is not fixed, so sorting by bus address makes "first adapter" mean the same
  // device on every call.
  std::sort(devices.begin(), devices.end());
  for (const auto& dev : devices) {
    const unsigned long cls = std::strtoul(utlReadFirstLine(dev / "class").c_str(), nullptr, 16);
    // The base class is the top byte of the 24-bit class code: 0x030000 shifted by 16 gives 0x03.
    // An unreadable class reads as 0 and is skipped.
    if ((cls >> 16) != 0x03) continue;  // display controllers only
    const unsigned vendor = std::strtoul(utlReadFirstLine(dev / "vendor").c_str(), nullptr, 16);
    const unsigned device = std::strtoul(utlReadFirstLine(dev / "device").c_str(), nullptr, 16);
    if (vendor == 0x1414 && device == 0x8C) continue;  // the software renderer
    return utlPciIdsName(vendor, device);
  }
  return std::string();
}

}  // namespace

std::string utlHomeDir() {
  // A relative HOME would name a different folder from every working directory.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return std::string();
}

std::string utlDescribePciDevice(unsigned vendor, unsigned device) { return utlPciIdsName(vendor, device); }

bool utlIsInstallerRunning() {
  return utlIsAnyLockHeld({"Global\\Larkvale_Installer_Lock", "Global\\Larkvale_MicroInstaller_Lock",
                           "Global\\Larkvale_Uninstaller_Lock"});
}

bool utlIsDataManagerRunning() { return utlIsAnyLockHeld({"Global\\Larkvale_DataManager_Lock"}); }

bool utlIsDiskOptimizationRunning() { return utlIsAnyLockHeld({"Global\\lkv_dot_"}); }

bool utlIsSsse3Supported() {
  if (__get_cpuid_max(0, nullptr) == 0) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  // Bit 9 of ECX in cpuid leaf 1 reports SSSE3.
  return (c >> 9) & 1;
}

std::string utlGetHypervisorVendor() {
  std::string forced;
  if (utlGetOverride("HypervisorVendor", forced)) return forced;
  if (__get_cpuid_max(0, nullptr) == 0) return std::string();
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  // Bit 31 of ECX in leaf 1 says that a hypervisor is present. Without it, leaf 0x40000000 has no
  // defined vendor signature, so it is not read.
  if (!((c >> 31) & 1)) return std::string();
  __cpuid(0x40000000, a, b, c, d);
  // Twelve signature bytes come from EBX, ECX and EDX in that order; the zeroed thirteenth ends
  // the string when all twelve are used.
  char sig[13] = {};
  std::memcpy(sig, &b, 4);
  std::memcpy(sig + 4, &c, 4);
  std::memcpy(sig + 8, &d, 4);
  return std::string(sig);  // cut at the first zero byte
}

uint64_t utlGetMachineRamMb() { return utlGetRamMb("TotalRamMb", "MemTotal"); }

uint64_t utlGetAvailableRamMb() { return utlGetRamMb("AvailableRamMb", "MemAvailable"); }

int utlGetDefaultInstanceRamMb() {
  struct Step {
    uint64_t belowMb;
    int instanceMb;
  };
  // The first step whose bound lies above the total wins, so the bounds must stay in rising order.
  // A total equal to a bound falls to the next step: 4096, which is also the fallback for an
  // unknown total, gives 1200, and 8192 gives 2048.
  static constexpr Step kSteps[] = {{3072, 600}, {4096, 900}, {5120, 1200}, {6144, 1500}, {8192, 1800}};
  const uint64_t total = utlGetMachineRamMb();
  for (const Step& step : kSteps)
    if (total < step.belowMb) return step.instanceMb;
  return 2048;
}

std::string utlGetWindowsVersion() {
  // Initialised once, even with several threads calling; later registry changes are not seen until
  // the process restarts.
  static const std::string version = [] {
    const int major = xregGetDword(HKEY_LOCAL_MACHINE, kWinVersionKey, "CurrentMajorVersionNumber", 0);
    const int minor = xregGetDword(HKEY_LOCAL_MACHINE, kWinVersionKey, "CurrentMinorVersionNumber", 0);
    const std::string build = xregGetString(HKEY_LOCAL_MACHINE, kWinVersionKey, "CurrentBuildNumber", "0");
    return fmt::format("{}.{}.{}", static_cast<uint32_t>(major), static_cast<uint32_t>(minor), build);
  }();
  return version;
}

std::string utlGetWindowsCurrentVersion() {
  static const std::string current = xregGetString(HKEY_LOCAL_MACHINE, kWinVersionKey, "CurrentVersion", "0");
  return current;
}

std::string utlGetMyDocumentsDir() { return utlGetUserDir("XDG_DOCUMENTS_DIR", "Documents"); }

std::string utlGetMyPicturesDir() { return utlGetUserDir("XDG_PICTURES_DIR", "Pictures"); }

std::u16string utlGetMyDocumentsDirW() { return xstrUtf8ToWide(utlGetMyDocumentsDir()); }

std::u16string utlGetMyPicturesDirW() { return xstrUtf8ToWide(utlGetMyPicturesDir()); }

std::string utlGetPrimaryGpu() {
  // The scan's error code covers opening the device folder, but stepping through its entries can
  // still throw. The catch turns that into "no adapter".
  try {
    std::string forced;
    if (utlGetOverride("PrimaryGpu", forced)) return forced;
    return utlScanPrimaryGpu();
  } catch (const std::exception& e) {
    XLOGF_E("Error in fetching primary gpu: {}", e.what());
    return std::string();
  }
}

int64_t utlGetParentProcessId() {
  // 0 means the parent lies outside this process's pid namespace: not findable.
  const pid_t parent = getppid();
  return parent > 0 ? parent : -1;
}

bool utlGetSystemPowerStatus(UtlPowerStatus& status) {
  status = UtlPowerStatus{};
  bool mainsOnline = false, anyBattery = false, charging = false;
  int capacity = -1;
  std::error_code ec;
  // If the folder cannot be opened, the loop does not run, and the result is line status 255 with
  // battery flag 128 before overrides.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
    const std::string type = utlReadFirstLine(entry.path() / "type");
    if (type == "Mains") {
      if (utlReadFirstLine(entry.path() / "online") == "1") mainsOnline = true;
    } else if (type == "Battery") {
      anyBattery = true;
      const std::string level = utlReadFirstLine(entry.path() / "capacity");
      // With several batteries, the first one with a readable level sets the percentage, while
      // charging on any of them counts.
      if (!level.empty() && capacity < 0) capacity = std::clamp(std::atoi(level.c_str()), 0, 100);
      if (utlReadFirstLine(entry.path() / "status") == "Charging") charging = true;
    }
  }
  status.acLineStatus = mainsOnline ? 1 : (anyBattery ? 0 : 255);
  if (!anyBattery) {
    status.batteryFlag = 128;
  } else if (capacity >= 0) {
    status.batteryLifePercent = static_cast<uint8_t>(capacity);
    // Critical is tested before low, since 3 % is under both limits. Examples: 80 gives 1, 50
    // gives 0, 20 gives 2 and 3 gives 4; charging adds 8, so 80 while charging gives 9. A battery
    // with no readable level leaves the flag at 255.
    status.batteryFlag = capacity > 66 ? 1 : (capacity < 5 ? 4 : (capacity < 33 ? 2 : 0));
    if (charging) status.batteryFlag |= 8;
  }
  const int line = xregGetDword(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "ACLineStatus", -1);
  // Capped before the cast, since 256 would otherwise wrap to 0 and read as "on battery". Negative
  // values, like a missing one, leave the host's answer in place.
  if (line >= 0) status.acLineStatus = static_cast<uint8_t>(line > 255 ? 255 : line);
  const int percent = xregGetDword(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BatteryLifePercent", -1);
  if (percent >= 0) status.batteryLifePercent = static_cast<uint8_t>(percent > 255 ? 255 : percent);
  return true;
}
