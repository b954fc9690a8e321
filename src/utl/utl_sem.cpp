// Counted semaphores over flocks on unit files (see utl_sem.h).
#include "utl/utl_sem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <regex>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace {

// Semaphore names become file names: one path component only.
bool utlIsSemaphoreName(const std::string& name) {
  // The explicit length 3 keeps the NUL in the set of refused characters; built from a plain C
  // string, the set would end before it.
  return !name.empty() && name.size() <= 300 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string utlSemaphoreDir() { return xplSysRoot() + "/shm"; }

std::string utlSemaphorePath(const std::string& name, const std::string& suffix) {
  return utlSemaphoreDir() + "/" + name + "." + suffix;
}

// The size file's value: 0 when there is none, -1 when it holds no size.
int utlReadSemaphoreSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char buf[16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  int size = 0;
  const char* end = n > 0 ? buf + n : buf;
  while (end > buf && (end[-1] == '\n' || end[-1] == ' ')) --end;
  // The whole trimmed text has to be one number: "8\n" gives 8, while "8x" stops short of the end,
  // and an empty file yields no number, so both give -1.
  const auto [ptr, ec] = std::from_chars(buf, end, size);
  if (ec != std::errc() || ptr != end || size < 1 || size > kUtlSemaphoreMaxUnits) return -1;
  return size;
}

// Turns the reader's result into a usable count: a positive size stands, 0 (no file) quietly
// becomes 1, and -1 becomes 1 with a warning.
int utlSizeInForce(const std::string& name, int size) {
  if (size > 0) return size;
  if (size < 0) XLOGF_W("Semaphore {} has an unreadable size: taken as 1", name);
  return 1;
}

}  // namespace

bool utlIsValidPackageName(const std::string& package) {
  static const std::regex grammar("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z0-9_]+)+$");
  return package.size() <= 255 && std::regex_match(package, grammar);
}

int utlGetSemaphoreSize(const std::string& name) {
  if (!utlIsSemaphoreName(name)) return 1;
  return utlSizeInForce(name, utlReadSemaphoreSize(utlSemaphorePath(name, "size")));
}

int utlInitSemaphoreSize(const std::string& name, int size) {
  if (!utlIsSemaphoreName(name) || size < 1 || size > kUtlSemaphoreMaxUnits) {
    XLOGF_E("{}({}, {}): refused", __func__, name, size);
    return 1;
  }
  const std::string path = utlSemaphorePath(name, "size");
  // Any nonzero result ends the call, -1 included, so an unreadable size file is left as it is and
  // counts as 1.
  if (const int existing = utlReadSemaphoreSize(path); existing != 0) return utlSizeInForce(name, existing);
  std::error_code ec;
  std::filesystem::create_directories(utlSemaphoreDir(), ec);
  // Written whole to a file of this process and linked into place: a reader never sees half a size,
  // and of two first writers only one link succeeds.
  const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(gettid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    XLOGF_E("{}: cannot create {}: {}", __func__, tmp, std::strerror(errno));
    return 1;
  }
  const std::string text = std::to_string(size) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    XLOGF_E("{}: cannot write {}: {}", __func__, path, std::strerror(errno));
  ::unlink(tmp.c_str());
  // Reads the file back instead of returning the argument, because another process may have linked
  // first: if one asks for 4 and another for 8 and the 4 is linked first, both return 4.
  return utlSizeInForce(name, utlReadSemaphoreSize(path));
}

int utlTryTakeSemaphoreUnit(const std::string& name, int size) {
  if (!utlIsSemaphoreName(name)) {
    XLOGF_E("{}: refused semaphore name \"{}\"", __func__, name);
    return kUtlSemaphoreError;
  }
  std::error_code ec;
  std::filesystem::create_directories(utlSemaphoreDir(), ec);
  // The clamp makes a size of 0 or less still try unit 0, and a size of 100 try units 0 to 63.
  for (int unit = 0; unit < std::clamp(size, 1, kUtlSemaphoreMaxUnits); ++unit) {
    const std::string path = utlSemaphorePath(name, std::to_string(unit));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      XLOGF_E("{}: cannot open {}: {}", __func__, path, std::strerror(errno));
      return kUtlSemaphoreError;
    }
    // The lock belongs to this open of the file, so a second take in the same process opens anew
    // and finds the unit held too. The caller owns the returned descriptor, and closing it early
    // would free the unit. Any failed lock simply moves on to the next unit.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Unlocks before closing, so the unit is free even if a forked child still has a copy of the
// descriptor. The unit file itself stays for the next taker.
void utlGiveSemaphoreUnit(int fd) {
  if (fd < 0) return;  // also kUtlSemaphoreError
  ::flock(fd, LOCK_UN);
  ::close(fd);
}
