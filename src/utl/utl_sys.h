// Product tool locks and host facts. Included through utl/utl.h.
//
// Facts come from /proc, /sys and cpuid. Those that tests and the demo set-up must be able to vary
// have overrides in the registry stand-in, HKEY_LOCAL_MACHINE key "SOFTWARE\LkvPlatform"
// (kUtlPlatformKey); a missing value means "ask the host":
//
//   "HypervisorVendor"  REG_SZ     the hypervisor vendor signature, e.g. "Microsoft Hv" (the Hyper-V back
//                                  end) or "" (no hypervisor reported)
//   "TotalRamMb"        REG_DWORD  total physical memory in MiB; 0 makes the query fail
//   "AvailableRamMb"    REG_DWORD  available physical memory in MiB; 0 makes the query fail
//   "PrimaryGpu"        REG_SZ     the primary graphics adapter's description ("" for none)
//   "ACLineStatus"      REG_DWORD  the power status's line: 1 on mains, 0 on battery, 255 unknown
//   "BatteryLifePercent" REG_DWORD the battery's charge in percent (255 unknown)
//
// The Windows version is read, as it always was, from HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion": "CurrentMajorVersionNumber" and
// "CurrentMinorVersionNumber" (REG_DWORD, default 0), "CurrentBuildNumber" and "CurrentVersion"
// (REG_SZ, default "0").
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kUtlPlatformKey = "SOFTWARE\\LkvPlatform";

// Tool locks: true while the tool holds its machine-wide mutex (someone else holds it, or the mutex
// cannot be opened or tested). The probes never wait and never keep a lock.
bool utlIsInstallerRunning();
bool utlIsDataManagerRunning();
bool utlIsDiskOptimizationRunning();

bool utlIsSsse3Supported();
// The 12-character signature of the hypervisor underneath (cut at its first zero byte), empty when none.
std::string utlGetHypervisorVendor();
// Physical memory in MiB; 4096 when the query fails.
uint64_t utlGetMachineRamMb();
uint64_t utlGetAvailableRamMb();
// Memory in MiB to give a new instance, stepped by the host's total memory (600 to 2048).
int utlGetDefaultInstanceRamMb();
// "major.minor.build", read once.
std::string utlGetWindowsVersion();
// The "CurrentVersion" text, read once.
std::string utlGetWindowsCurrentVersion();
// The home folder of the user the process acts as: HOME when it is absolute, else that user's entry
// in the password database; empty when neither names an absolute folder. The one answer every part of
// the program uses.
std::string utlHomeDir();
// The user's Documents and Pictures folders (XDG user directories); empty on failure.
std::string utlGetMyDocumentsDir();
std::string utlGetMyPicturesDir();
std::u16string utlGetMyDocumentsDirW();
std::u16string utlGetMyPicturesDirW();
// The description of the first display adapter that is not the software renderer; empty when none.
std::string utlGetPrimaryGpu();
// A PCI device's name from the installed PCI id database, else "PCI device vvvv:dddd".
std::string utlDescribePciDevice(unsigned vendor, unsigned device);
// The machine's power status as the power-status query gives it. From sysfs power_supply: a mains
// supply online gives line status 1, batteries without one online 0, anything else 255 (unknown).
// Battery flag: 1 high (over 66 %), 2 low (under 33 %), 4 critical (under 5 %), 8 charging, 128 no
// battery, 255 unknown.
struct UtlPowerStatus {
  uint8_t acLineStatus = 255;
  uint8_t batteryFlag = 255;
  uint8_t batteryLifePercent = 255;
  uint8_t systemStatusFlag = 0;
};
// False when the status cannot be read at all.
bool utlGetSystemPowerStatus(UtlPowerStatus& status);

// The parent's process id, -1 when it cannot be found.
int64_t utlGetParentProcessId();
