#include "utl/utl_proc.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "utl/utl_dirs.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace fs = std::filesystem;

namespace {

constexpr const char* kDesktopGroup = "[Desktop Entry]";
constexpr uint64_t kShortcutMaxBytes = 1u << 20;

bool isAllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The base name of a process's executable, or empty when it cannot be read (another user's process,
// a kernel thread, a process that has just ended).
std::string processExeBaseName(const std::string& pid) {
  char buf[4096];
  const std::string link = "/proc/" + pid + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Escapes of a launcher file's string values: a backslash and the control characters, and a leading
// blank that readers would otherwise trim.
std::string keyFileEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string keyFileUnescape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

// Splits an Exec value (already unescaped at the file level) into its arguments. Field codes other
// than "%%" are dropped; an argument made only of a field code disappears.
std::vector<std::string> parseExecLine(const std::string& exec) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = exec.size();
  while (true) {
    while (i < n && (exec[i] == ' ' || exec[i] == '\t' || exec[i] == '\n')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    bool inQuote = false;
    bool onlyFieldCodes = true;
    while (i < n) {
      const char c = exec[i];
      if (!inQuote && (c == ' ' || c == '\t' || c == '\n')) break;
      if (c == '"') {
        inQuote = !inQuote;
        quoted = true;
        ++i;
      } else if (inQuote && c == '\\' && i + 1 < n &&
                 (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        arg += exec[i + 1];
        onlyFieldCodes = false;
        i += 2;
      } else if (c == '%' && i + 1 < n) {
        if (exec[i + 1] == '%') {
          arg += '%';
          onlyFieldCodes = false;
        }
        i += 2;
      } else {
        arg += c;
        onlyFieldCodes = false;
        ++i;
      }
    }
    if (quoted || !onlyFieldCodes) args.push_back(std::move(arg));
  }
  return args;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(xfileSysPath(path)), ec);
}

}  // namespace

int utlRegisterWerHandler() {
  const std::string module = (utlInstallDir() / "KV-WerHandler.dll").string();
  XLOG_I("Crash-report module %s not registered: crashes are left to the system's core dumps",
         module.c_str());
  return 0;
}

int utlKillLkvrSvc() {
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    XLOGF_E("{} -> EnumProcesses: failed", "utlKillLkvrSvc");
    return -1;
  }
  int result = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isAllDigits(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    // Only processes this user may end count, as a process that cannot be opened with terminate
    // rights is passed over.
    if (::kill(pid, 0) != 0) continue;
    const std::string name = processExeBaseName(entry->d_name);
    if (name.empty() || name.find("LkvrSVC") == std::string::npos) continue;
    // A process that ended between the look and the kill is gone all the same.
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
      XLOGF_E("{} Unable To Kill LkvrSVC", "utlKillLkvrSvc");
      result = -1;
      break;
    }
    XLOG_I("Ended process %d:%s", static_cast<int>(pid), name.c_str());
  }
  ::closedir(dir);
  return result;
}

namespace {

// The resident kilobytes of each mapping of a process, by the mapping's start (/proc/<pid>/smaps).
std::unordered_map<unsigned long, uint64_t> utlResidentByMapping(pid_t pid) {
  std::unordered_map<unsigned long, uint64_t> resident;
  FILE* f = std::fopen(fmt::format("/proc/{}/smaps", pid).c_str(), "r");
  if (!f) return resident;
  char line[4096];
  unsigned long mapping = 0;
  bool inMapping = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long start = 0, end = 0;
    // A mapping's first line is its range; its fields follow ("Rss:      120 kB").
    if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2) {
      mapping = start;
      inMapping = true;
    } else if (inMapping && std::strncmp(line, "Rss:", 4) == 0) {
      resident[mapping] = std::strtoull(line + 4, nullptr, 10);
    }
  }
  std::fclose(f);
  return resident;
}

// Empties a process's working set: every mapping of it is advised out of memory (MADV_PAGEOUT), as
// the system's reclaim would; pages come back when the process touches them again. The own process
// first hands its allocator's free memory back. Another process needs the rights to advise it (the
// kernel checks them); one that refuses is left as it is.
// The bytes it freed: mapping by mapping, what was resident before and is not after. The process runs
// on meanwhile (the player draws, allocates, loads), so its working set as a whole may even grow; what
// it takes meanwhile is not taken from what the trim freed, and a mapping that grew freed nothing.
uint64_t utlEmptyWorkingSet(pid_t pid) {
  const std::unordered_map<unsigned long, uint64_t> before = utlResidentByMapping(pid);
  const auto freedBytes = [&before, pid] {
    uint64_t freedKb = 0;
    for (const auto& [start, kb] : utlResidentByMapping(pid)) {
      const auto was = before.find(start);
      if (was != before.end() && was->second > kb) freedKb += was->second - kb;
    }
    return freedKb * 1024;
  };
#ifdef MADV_PAGEOUT
  const bool own = pid == ::getpid();
  if (own) ::malloc_trim(0);
  FILE* maps = std::fopen(fmt::format("/proc/{}/maps", pid).c_str(), "r");
  if (!maps) return freedBytes();
  int pidfd = -1;
#if defined(SYS_pidfd_open) && defined(SYS_process_madvise)
  if (!own) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx", &start, &end) != 2 || end <= start) continue;
    // The kernel's own mappings (vsyscall) take no advice.
    if (std::strstr(line, "[vsyscall]")) continue;
    if (own) {
      ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    } else if (pidfd >= 0) {
#if defined(SYS_process_madvise)
      iovec range{reinterpret_cast<void*>(start), end - start};
      if (::syscall(SYS_process_madvise, pidfd, &range, 1, MADV_PAGEOUT, 0) < 0 && errno == EPERM) break;
#endif
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  std::fclose(maps);
#else
  if (pid == ::getpid()) ::malloc_trim(0);
#endif
  return freedBytes();
}

// Whether `path` lies inside `folder`, component by component: "<folder>-beta/x" does not.
bool utlPathInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/" of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

int utlTrimMemoryAllProcs() {
  // The kernel names each process's program by its resolved path, so the folder is resolved too.
  std::error_code installError;
  const fs::path install = fs::canonical(utlInstallDir(), installError);
  DIR* dir = installError ? nullptr : ::opendir("/proc");
  if (!dir) {
    XLOG_E("utlTrimMemoryAllProcs-> EnumProcesses: failed");
    return 0;
  }
  const uid_t self = ::geteuid();
  // The sum of the low 32 bits of what each process freed, in unsigned 32-bit arithmetic, as the caller
  // expects.
  uint32_t freed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isAllDigits(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    // Only this user's processes: as root, another user's program in the folder is not the product's.
    struct stat owner {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) != 0 || owner.st_uid != self) continue;
    std::error_code error;
    const fs::path imagePath = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (error || !utlPathInside(imagePath, install)) continue;
    const std::string image = imagePath.string();
    XLOG_I("Trimming memory for process %d:%s", static_cast<int>(pid), image.c_str());
    freed += static_cast<uint32_t>(utlEmptyWorkingSet(pid));
  }
  ::closedir(dir);
  return static_cast<int32_t>(freed);
}

int utlTrimOwnWorkingSet() {
  ::malloc_trim(0);
  return 0;
}

std::vector<std::string> utlSplitCommandLine(const std::string& text) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQuote = false;
    while (i < n) {
      const char c = text[i];
      if (c == '\\') {
        size_t k = 0;
        while (i < n && text[i] == '\\') {
          ++k;
          ++i;
        }
        if (i < n && text[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
      } else if (c == '"') {
        if (inQuote && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          inQuote = !inQuote;
          ++i;
        }
      } else if (!inQuote && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string utlJoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::string utlQuoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

int utlCreateShortcut(const std::string& target, const std::string& linkPath,
                      const std::vector<std::string>& arguments, const std::string& iconPath) {
  std::string exec = utlQuoteExecArg(target);
  for (const std::string& arg : arguments) exec += " " + utlQuoteExecArg(arg);
  const std::string name = fs::path(xfileSysPath(linkPath)).stem().string();

  std::string text = std::string(kDesktopGroup) + "\nType=Application\nVersion=1.0\n";
  text += "Name=" + keyFileEscape(name) + "\n";
  text += "Exec=" + keyFileEscape(exec) + "\n";
  if (!iconPath.empty()) text += "Icon=" + keyFileEscape(iconPath) + "\n";
  text += "Terminal=false\n";

  // The one writer; desktops start only launcher files marked executable. Its reader takes a megabyte.
  const size_t slash = xfileSysPath(linkPath).find_last_of('/');
  if (slash != std::string::npos && slash > 0) xfileMkdirRecursive(xfileSysPath(linkPath).substr(0, slash), 0);
  const int err = xfileSaveWholeMode(linkPath, text.data(), text.size(), kShortcutMaxBytes, 0755);
  if (err != 0) {
    XLOG_E("utlCreateShortcut: cannot write %s, err = %d [%s]", linkPath.c_str(), err, xerrToString(err).c_str());
    return -1;
  }
  return 0;
}

std::vector<std::string> utlGetShortcutArguments(const std::string& linkPath) {
  void* file = nullptr;
  if (xfileOpen(&file, linkPath, XFILE_READ) != 0) return {};
  uint64_t size = 0;
  std::string text;
  int err = xfileGetSize(&file, &size);
  // A launcher file is a few lines; anything huge is not one.
  if (err == 0 && size > kShortcutMaxBytes) err = XERR_FBIG;
  if (err == 0) {
    text.resize(static_cast<size_t>(size));
    err = xfileReadAll(&file, text.data(), text.size());
  }
  xfileClose(&file);
  if (err != 0) return {};

  bool inGroup = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inGroup = line == kDesktopGroup;
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "Exec") continue;
    size_t valueStart = eq + 1;
    while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
    std::vector<std::string> args = parseExecLine(keyFileUnescape(line.substr(valueStart)));
    if (args.empty()) return {};
    args.erase(args.begin());
    return args;
  }
  return {};
}

int utlCopyRecursive(const std::string& source, const std::string& destination) {
  if (!isDirectory(source)) {
    XLOG_W("%s: source dir %s doesn't exist", "utlCopyRecursive", source.c_str());
    return -1;
  }
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(xfileSysPath(source)), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    const std::string name = it->path().filename().string();
    if (it->is_directory(typeEc)) {
      dirs.push_back(name);
    } else if (it->is_regular_file(typeEc)) {
      files.push_back(name);
    }
  }
  if (ec) {
    XLOG_W("%s: cannot list %s: %s", "utlCopyRecursive", source.c_str(), ec.message().c_str());
    return -1;
  }

  int result = 0;
  for (const std::string& name : dirs) {
    const std::string target = destination + "/" + name;
    std::error_code rmEc;
    if (isDirectory(target)) fs::remove_all(fs::path(xfileSysPath(target)), rmEc);
    xfileMkdirRecursive(target, 0755);
    // A failure deeper in the tree is a failed copy all the same.
    if (utlCopyRecursive(source + "/" + name, target) != 0) result = -1;
  }
  for (const std::string& name : files) {
    if (xfileWinntCopy(source + "/" + name, destination + "/" + name) != 0) {
      XLOG_W("%s: Failed to copy file = %s", "utlCopyRecursive", name.c_str());
      result = -1;
    }
  }
  return result;
}

std::string utlUrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

uint64_t utlParseBitmask(const std::string& text) {
  uint64_t mask = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint64_t number = 0;
    // The standard conversion does the parsing; its errors carry the texts callers have always seen.
    try {
      number = std::stoull(piece, nullptr, 36);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("invalid stoull argument");
    } catch (const std::out_of_range&) {
      throw std::out_of_range("stoull argument out of range");
    }
    mask |= uint64_t{1} << (number % 64);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask;
}

bool utlIsInRange(int value, int low, int high, bool lowInclusive) {
  return value < high && (value > low || (lowInclusive && value == low));
}

std::string utlGenerateRandomHex() {
  std::random_device device;
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<uint64_t> dist;
  return fmt::format("{:x}", dist(engine));
}
