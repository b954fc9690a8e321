/*
 * Reads the product's two root directories from the registry and builds folder paths from them,
 * along with names for shared objects and checks on file names from outside. The raw values sit in
 * function-local statics that the path forms, the text forms and the start-up check all draw on. A
 * program calls utlCheckDirs first, which reports a bad value as an error code, while the
 * directory getters stop the process. The last two functions do not use the registry and look at
 * the file system on each call.
 */
#include "utl/utl.h"

#include <filesystem>
#include <system_error>

#include "xpl/xpl.h"

#include <utility>

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProductWord = "Larkvale";
constexpr const char* kObjectPrefix = "lkv_";
constexpr const char* kProductKey = "SOFTWARE\\Larkvale_" LKV_EDITION;
constexpr const char* kLauncherKey = "SOFTWARE\\Larkvale X";

// Either separator counts, because the stored value may use both; "C:\x" does not pass, since it
// starts with a letter.
bool utlIsRooted(const std::string& dir) { return !dir.empty() && (dir[0] == '/' || dir[0] == '\\'); }

std::string utlSlashed(std::string dir) {
  for (char& c : dir)
    if (c == '\\') c = '/';
  return dir;
}

// The registry values are read once and shared by the path and text forms, so both always agree.
// Function-local statics give one-time initialisation that is safe when threads race to it.
const std::string& utlDataDirValue() {
  static const std::string value = xregGetString(HKEY_LOCAL_MACHINE, kProductKey, "UserDefinedDir", "");
  return value;
}

// The first call also hands a rooted folder to the base layer, so utlCheckDirs does that too just
// by reading the value.
const std::string& utlInstallDirValue() {
  static const std::string value = [] {
    std::string v = xregGetString(HKEY_LOCAL_MACHINE, kProductKey, "InstallDir", "");
    // The base layer starts the product's programs and loads its libraries from here.
    if (utlIsRooted(v)) xplSetInstallDir(utlSlashed(v));
    return v;
  }();
  return value;
}

}  // namespace

int utlCheckDirs() {
  const std::pair<const char*, const std::string*> values[] = {{"UserDefinedDir", &utlDataDirValue()},
                                                              {"InstallDir", &utlInstallDirValue()}};
  for (const auto& [name, value] : values) {
    if (utlIsRooted(*value)) continue;
    XLOGF_E("{}: the registry names no usable {} (got \"{}\")", __func__, name, *value);
    return XERR_NOENT;
  }
  return 0;
}

// The check runs on every call, outside the static's initialiser. Testing the raw value is enough,
// because utlSlashed does not change whether a path is rooted.
std::filesystem::path utlDataDir() {
  static const std::filesystem::path dir = utlSlashed(utlDataDirValue());
  if (!utlIsRooted(utlDataDirValue())) XPL_FATAL();
  return dir;
}

std::filesystem::path utlInstallDir() {
  static const std::filesystem::path dir = utlSlashed(utlInstallDirValue());
  if (!utlIsRooted(utlInstallDirValue())) {
    XLOGF_E("{}: Failed to initialize installDir properly: Got {}", "utlInstallDir", utlInstallDirValue());
    XPL_FATAL();
  }
  return dir;
}

// Tests for emptiness alone and keeps backslashes as stored, unlike utlDataDir; it is
// utlCheckDirs, called beforehand, that establishes a rooted value.
std::string utlGetDataDir() {
  static const std::string dir = [] {
    const std::string& v = utlDataDirValue();
    if (v.empty()) {
      XLOG_E("%s: Failed to get data dir properly", "utlGetDataDir");
      XPL_FATAL();
    }
    return v + "/";
  }();
  return dir;
}

std::string utlGetInstallDir() {
  static const std::string dir = [] {
    const std::string& v = utlInstallDirValue();
    if (v.empty()) {
      XLOG_E("%s: Failed to get install dir properly", "utlGetInstallDir");
      XPL_FATAL();
    }
    return v;
  }();
  return dir;
}

std::string utlGetLogsDir() {
  static const std::string dir = utlGetDataDir() + "Logs/";
  return dir;
}

std::string utlGetPlayerLogPath() { return utlGetLogsDir() + "Player.log"; }

std::string utlGetClientAssetsDir() {
  static const std::string dir = utlGetDataDir() + "Client/Assets/";
  return dir;
}

std::string utlGetSharedFolderDir() {
  static const std::string dir = utlGetDataDir() + "/Engine/UserData/SharedFolder/";
  return dir;
}

std::string utlGetObjectName(const std::string& base) { return kObjectPrefix + base + "_" LKV_EDITION; }

std::string utlGetGlobalObjectName(const std::string& base) {
  return std::string("Global\\") + kObjectPrefix + base + "_" LKV_EDITION;
}

std::string utlGetProductOemName() { return std::string(kProductWord) + "_" LKV_EDITION; }

// Asks for the value anew on each call, where the directories are kept in statics.
std::string utlGetLauncherGuid() { return xregGetString(HKEY_CURRENT_USER, kLauncherKey, "guid", ""); }

bool utlIsSafeComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool utlStaysInFolder(const fs::path& folder, fs::path file) {
  std::error_code error;
  const fs::path home = fs::weakly_canonical(folder, error);
  if (error) return false;
  // Each round resolves what exists and follows at most one dangling link; the limit makes an
  // overlong chain end in false.
  for (int hops = 0; hops < 16; ++hops) {
    file = fs::weakly_canonical(file, error);
    if (error || file.parent_path() != home) return false;
    // A folder that is missing or no folder holds no link; writing there fails later, and says so.
    if (!fs::is_symlink(fs::symlink_status(file, error)))
      return !error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    // A dangling link: weakly_canonical kept it as it stands, so where it leads is looked at here.
    const fs::path target = fs::read_symlink(file, error);
    if (error) return false;
    // The file's parent was just found equal to home, so a relative target starts there: in /d/f,
    // a dangling link to "../x" becomes /d/x, whose parent /d fails the next round.
    file = target.is_absolute() ? target : home / target;
  }
  return false;
}

std::string utlPathUnder(const std::string& base, const std::vector<std::string>& parts) {
  fs::path full(base);
  for (const std::string& part : parts) {
    if (!utlIsSafeComponent(part)) {
      XLOGF_E("{}: refused name \"{}\" under {}", __func__, part, base);
      return {};
    }
    full /= part;
  }
  std::error_code ec1, ec2;
  const fs::path canonicalBase = fs::weakly_canonical(base, ec1);
  const fs::path canonicalFull = fs::weakly_canonical(full, ec2);
  // A link inside the folder must not lead out of it either.
  auto rel = canonicalFull.lexically_relative(canonicalBase);
  // rel.empty() must be tested before begin() is dereferenced. With base /d, a link /d/a to an
  // existing /e gives "../e" and is refused; an empty parts list gives "." and returns base.
  if (ec1 || ec2 || rel.empty() || *rel.begin() == "..") {
    XLOGF_E("{}: refused path {}: it leads out of {}", __func__, full.string(), base);
    return {};
  }
  return full.string();
}
