/*
 * Maps Windows-style groups, user SIDs, UUIDs and driver services onto Unix accounts and small
 * state files. A built-in group's RID is first turned into a Unix group name, from a setting or a
 * default, and that name is then looked up in the group database; both the membership test and the
 * joining of a group take these two steps. The test looks at the groups the running process holds,
 * while joining consults the account database and runs usermod. Starting a driver reads, and where
 * needed rewrites, one state file per service under the system root.
 */
#include "utl/utl.h"

#include "xpl/xpl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace {

// Windows error numbers the stand-ins report, so callers see the codes they always saw.
constexpr int kWinInvalidParameter = 87;
constexpr int kWinInvalidName = 123;
constexpr int kWinNoneMapped = 1332;
constexpr int kWinServiceAlreadyRunning = 1056;
constexpr int kWinServiceDoesNotExist = 1060;
constexpr int kWinDatabaseDoesNotExist = 1065;

// A default that differs from an empty string, so a setting that is present but empty can be told
// from one that is not there.
const std::string kAbsent(1, '\0');

// The Unix group standing for a built-in group; empty when the RID has none.
std::string utlGetBuiltinGroupName(unsigned int rid) {
  static const std::map<unsigned int, std::string> kDefaults = {
      {kUtlRidAdministrators, "sudo"},
      {kUtlRidHyperVAdmins, "kvm"},
  };
  const std::string value = xregGetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, fmt::format("BuiltinGroup{}", rid), kAbsent);
  // An empty setting is returned as it is and switches the group off: the look-up then gives
  // ENOENT. The defaults apply only when the setting is absent.
  if (value != kAbsent) return value;
  const auto it = kDefaults.find(rid);
  return it == kDefaults.end() ? std::string() : it->second;
}

struct GroupInfo {
  gid_t gid = 0;
  std::vector<std::string> members;
};

// 0, or the errno of the look-up (ENOENT when there is no such group).
int utlLookupGroup(const std::string& name, GroupInfo& info) {
  if (name.empty()) return ENOENT;
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 4 MiB; if that is
  // still too small, ERANGE goes to the caller.
  while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (rc != 0) return rc;
  // getgrnam_r reports a missing group as success with a null result.
  if (!found) return ENOENT;
  info.gid = gr.gr_gid;
  // The names are copied because gr points into buf, which ends with this call.
  info.members.clear();
  for (char** m = gr.gr_mem; m && *m; ++m) info.members.emplace_back(*m);
  return 0;
}

// Looks at the process's own credentials, not the group database, so a user just added by
// utlAddMemberToGroup is not seen until a new login session. The effective group is compared
// separately because getgroups need not list it.
bool utlProcessHasGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(n);
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// A service name becomes a file name in the service table: one plain path component only.
bool utlIsValidServiceName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the string would end after the
  // backslash.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool utlWriteServiceState(const std::filesystem::path& file, const std::string& state) {
  // The one writer: the state is flushed to disk and checked before it replaces the old one.
  const std::string text = state + "\n";
  return xfileSaveWhole(file.string(), text.data(), text.size(), UINT64_MAX) == 0;
}

int utlHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Leaves uuid untouched on failure. Upper- and lower-case digits are both accepted, braces are
// not.
bool utlParseUuid(const std::string& text, UUID& uuid) {
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10. With 32 digits and 4 hyphens the fixed size of 36
    // is used up exactly, so pos + 1 stays inside the text.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int hi = utlHexDigit(text[pos]);
    const int lo = utlHexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  // The text is read most significant byte first, whatever the host's byte order:
  // "00112233-4455-..." gives Data1 = 0x00112233 and Data2 = 0x4455.
  uuid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  uuid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  uuid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::copy(bytes + 8, bytes + 16, uuid.Data4);
  return true;
}

std::string utlGetCurrentUserSid() {
  // Unix accounts have no security identifier; the "Unix user" authority form keeps the uid readable.
  return fmt::format("S-1-22-1-{}", static_cast<unsigned long>(getuid()));
}

bool utlIsUserInHyperVAdmins() { return utlIsUserInBuiltinGroup(kUtlRidHyperVAdmins); }

bool utlIsUserInBuiltinGroup(unsigned int rid) {
  GroupInfo info;
  if (utlLookupGroup(utlGetBuiltinGroupName(rid), info) != 0) return false;
  return utlProcessHasGroup(info.gid);
}

const std::u16string& utlGetHyperVGroupName() {
  // Worked out once, on the first call; the fallback name is kept as well, so a group created
  // later is not noticed until the program restarts.
  static const std::u16string name = [] {
    const std::string group = utlGetBuiltinGroupName(kUtlRidHyperVAdmins);
    GroupInfo info;
    const int rc = utlLookupGroup(group, info);
    if (rc == 0) {
      XLOG_I("Hyper-V Administrators group found via string SID");
      return xstrUtf8ToWide(group);
    }
    XLOG_W("Error getting user group from SID. Using hardcoded value. ErrorCode: %d", rc);
    return std::u16string(u"Hyper-V Administrators");
  }();
  return name;
}

int utlAddUserToHyperVAdmins(const std::string& sid) {
  const std::string tool = (std::filesystem::path(utlInstallDir()) / "KV-Hvutl.exe").string();
  return xprocCreateElevated(nullptr, {tool, "--cmd", "addToHyperVAdmin", "--sid", sid});
}

// True only when usermod has just added the user. An existing member also gives false, so false
// does not mean that the user is outside the group.
bool utlAddMemberToGroup(unsigned int rid) {
  const std::string groupName = utlGetBuiltinGroupName(rid);
  if (groupName.empty()) {
    XLOG_E("Could not AllocateAndInitializeSid. Err: %d", kWinInvalidParameter);
    return false;
  }
  GroupInfo info;
  if (int rc = utlLookupGroup(groupName, info); rc != 0) {
    XLOG_E("Could not LookupAccountSid. Err: %d", rc == ENOENT ? kWinNoneMapped : rc);
    return false;
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    XLOG_E("Could not LookupAccountSid. Err: %d", kWinNoneMapped);
    return false;
  }
  const std::string user = pw.pw_name;
  // A user's primary group is usually missing from the group's member list, so both are checked.
  const bool already = pw.pw_gid == info.gid ||
                       std::find(info.members.begin(), info.members.end(), user) != info.members.end();
  if (already) {
    XLOG_W("Member already part of local group");
    return false;
  }
  void* process = nullptr;
  // -a appends; -G alone would replace the user's other supplementary groups.
  int err = xprocCreate(&process, {"/usr/sbin/usermod", "-a", "-G", groupName, user});
  unsigned exitCode = 0;
  if (err == 0) err = xprocWait(&process, &exitCode);
  if (err == 0 && exitCode != 0) err = static_cast<int>(exitCode);
  if (err != 0) {
    XLOG_E("Error while adding as group member: %d", err);
    return false;
  }
  XLOG_I("Successfully added member to local group");
  return true;
}

void utlGenerateUuid(UUID& uuid) {
  uint8_t bytes[16];
  const ssize_t got = getrandom(bytes, sizeof bytes, 0);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    XLOGF_E("{}: UuidCreate failed: status {}", __func__, got < 0 ? errno : 0);
    XPL_FATAL();
  }
  // Only the marked bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  uuid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  uuid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  uuid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::copy(bytes + 8, bytes + 16, uuid.Data4);
}

void utlStringToUuid(UUID& uuid, const std::string& text) {
  if (!utlParseUuid(text, uuid)) {
    XLOGF_E("{}: Failed to parse uuidStr: {}", __func__, text);
    XPL_FATAL();
  }
}

// Zero-padded fields always give the 36 characters utlParseUuid requires, so the text parses back
// to the same value.
std::string utlUuidToString(const UUID& uuid) {
  const uint8_t* d = uuid.Data4;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", uuid.Data1, uuid.Data2,
                     uuid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

// The first word of the state file decides: "running" is left alone, "fail" is followed by the
// error number to report, and any other word is replaced by "running".
int utlLoadDriver(const std::string& serviceName) {
  namespace fs = std::filesystem;
  const fs::path table = fs::path(xplSysRoot()) / "services";
  std::error_code ec;
  if (fs::exists(table, ec) && !fs::is_directory(table, ec)) {
    XLOG_E("Failed to open SCM handle. Err = %d\n", kWinDatabaseDoesNotExist);
    return xerrFromWin32(kWinDatabaseDoesNotExist);
  }
  if (!utlIsValidServiceName(serviceName)) {
    XLOG_E("Failed to open service %s. Err = %d\n", serviceName.c_str(), kWinInvalidName);
    return xerrFromWin32(kWinInvalidName);
  }
  const fs::path file = table / serviceName;
  std::ifstream in(file);
  std::string state;
  if (!in || !(in >> state)) {
    XLOG_E("Failed to open service %s. Err = %d\n", serviceName.c_str(), kWinServiceDoesNotExist);
    return xerrFromWin32(kWinServiceDoesNotExist);
  }
  int startError = 0;
  // "fail 5" reports 5 and a "fail" without a number reports 87. "fail 1056" returns 0 with the
  // file unchanged, and "fail 0" starts like a normal service.
  if (state == "fail" && !(in >> startError)) startError = kWinInvalidParameter;
  in.close();
  if (state == "running") return 0;  // already running (1056) counts as started
  if (startError == 0 && !utlWriteServiceState(file, "running")) startError = kWinInvalidParameter;
  if (startError != 0 && startError != kWinServiceAlreadyRunning) {
    XLOG_E("Failed to start service %s. Err = %d\n", serviceName.c_str(), startError);
    return xerrFromWin32(startError);
  }
  return 0;
}
