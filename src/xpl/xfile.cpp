#include "xpl/xfile_regular.h"
#include "xpl/xpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

static constexpr int kLogTag = XLOG_TAG_XFILE;

// Handles carry the descriptor plus one, so that a null handle never names descriptor 0.
int xfileHandleFd(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1; }
void* xfileFdHandle(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1); }

std::string xfileSysPath(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

namespace {

int lastErr() { return xerrFromErrno(errno); }

int handleFd(void** handle) { return handle ? xfileHandleFd(*handle) : -1; }

}  // namespace

// ---- System layer.

int xfileWinntFullPath(const std::string& path, std::string* full) {
  if (path.empty()) return XERR_NOENT;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(xfileSysPath(path), ec);
  if (ec) return ec.value();
  *full = abs.lexically_normal().string();
  return 0;
}

int xfileWinntOpen(void** handle, const std::string& path, int mode) {
  int flags;
  switch (mode) {
    case XFILE_READ_WRITE: flags = O_RDWR | O_CREAT; break;
    case XFILE_APPEND: flags = O_WRONLY | O_APPEND | O_CREAT; break;
    case XFILE_TRUNCATE: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case XFILE_OPEN_EXISTING: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
  }
  // No O_CLOEXEC: handles are inherited by the processes the player starts. Nothing here locks the
  // file, so others may move or delete it while it is open.
  int fd;
  do {
    fd = ::open(xfileSysPath(path).c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lastErr();
  *handle = xfileFdHandle(fd);
  return 0;
}

int xfileWinntClose(void** handle) {
  const int fd = handleFd(handle);
  if (fd < 0) return XERR_BADF;
  // The descriptor is released even when close reports an error, so the handle is cleared either way.
  *handle = nullptr;
  return ::close(fd) == 0 ? 0 : lastErr();
}

int xfileWinntRead(void** handle, void* data, size_t size, size_t* read) {
  ssize_t n;
  do {
    n = ::read(handleFd(handle), data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return lastErr();
  if (read) *read = static_cast<size_t>(n);
  return 0;
}

int xfileWinntWrite(void** handle, const void* data, size_t size, size_t* written) {
  ssize_t n;
  do {
    n = ::write(handleFd(handle), data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return lastErr();
  if (written) *written = static_cast<size_t>(n);
  return 0;
}

int xfileWinntSeek(void** handle, int64_t offset, int origin, uint64_t* position) {
  const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  const off_t pos = ::lseek(handleFd(handle), static_cast<off_t>(offset), whence);
  if (pos < 0) return lastErr();
  if (position) *position = static_cast<uint64_t>(pos);
  return 0;
}

int xfileWinntGetSize(void** handle, uint64_t* size) {
  struct stat st;
  if (::fstat(handleFd(handle), &st) != 0) return lastErr();
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int xfileWinntStatSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(xfileSysPath(path).c_str(), &st) != 0) return lastErr();
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int xfileWinntExists(const std::string& path) {
  struct stat st;
  return ::stat(xfileSysPath(path).c_str(), &st) == 0 ? 0 : lastErr();
}

int xfileWinntDelete(const std::string& path) {
  if (::unlink(xfileSysPath(path).c_str()) == 0 || errno == ENOENT) return 0;
  return lastErr();
}

int xfileWinntMkdir(const std::string& path) {
  if (::mkdir(xfileSysPath(path).c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return lastErr();
}

int xfileWinntRmdir(const std::string& path) { return ::rmdir(xfileSysPath(path).c_str()) == 0 ? 0 : lastErr(); }

int xfileWinntMove(const std::string& from, const std::string& to) {
  return ::rename(xfileSysPath(from).c_str(), xfileSysPath(to).c_str()) == 0 ? 0 : lastErr();
}

int xfileWinntCopy(const std::string& from, const std::string& to) {
  const int src = ::open(xfileSysPath(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return lastErr();
  struct stat st;
  if (::fstat(src, &st) != 0) {
    const int err = lastErr();
    ::close(src);
    return err;
  }
  // O_EXCL: an existing target is a failure and stays untouched.
  const std::string target = xfileSysPath(to);
  const int dst = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (dst < 0) {
    const int err = lastErr();
    ::close(src);
    return err;
  }
  int err = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = lastErr();
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(dst, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = lastErr();
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // A full disk may only show at the flush: the copy is whole only once its bytes are on disk.
  if (!err && ::fsync(dst) != 0) err = lastErr();
  if (::close(dst) != 0 && !err) err = lastErr();
  ::close(src);
  // A partial copy is not left behind under the target's name.
  if (err) ::unlink(target.c_str());
  return err;
}

int xfileWinntLink(const std::string& existing, const std::string& newPath) {
  return ::link(xfileSysPath(existing).c_str(), xfileSysPath(newPath).c_str()) == 0 ? 0 : lastErr();
}

int xfileWinntFlush(const std::string& path) {
  void* h = nullptr;
  int err = xfileWinntOpen(&h, path, XFILE_OPEN_EXISTING);
  if (err) return err;
  if (::fsync(xfileHandleFd(h)) != 0) err = lastErr();
  const int closeErr = xfileWinntClose(&h);
  return err ? err : closeErr;
}

// ---- Portable layer.

int xfileOpen(void** handle, const std::string& path, int mode) {
  if (mode != XFILE_READ) {
    const std::string sys = xfileSysPath(path);
    const size_t slash = sys.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string dir = sys.substr(0, slash);
      if (xfileWinntExists(dir) != 0) xfileMkdirRecursive(dir, 0);
    }
  }
  return xfileWinntOpen(handle, path, mode);
}

int xfileClose(void** handle) { return xfileWinntClose(handle); }

int xfileWrite(void** handle, const void* data, size_t size, size_t* written) {
  return xfileWinntWrite(handle, data, size, written);
}

int xfileWriteAll(void** handle, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t n = 0;
    const int err = xfileWinntWrite(handle, static_cast<const char*>(data) + done, size - done, &n);
    if (err) return err;
    done += n;
  }
  return 0;
}

int xfileReadAll(void** handle, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t n = 0;
    const int err = xfileWinntRead(handle, static_cast<char*>(data) + done, size - done, &n);
    if (err) return err;
    // The file ended early: report it rather than wait for bytes that will not come.
    if (n == 0) return XERR_NODATA;
    done += n;
  }
  return 0;
}

int xfileOpenRegular(void** handle, const std::string& path) {
  int fd;
  do {
    fd = ::open(xfileSysPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lastErr();
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = lastErr();
  else if (!S_ISREG(st.st_mode))
    err = XERR_INVAL;
  if (err) {
    ::close(fd);
    return err;
  }
  // Reads of a regular file never wait; the flag is dropped so the handle behaves as any other.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *handle = xfileFdHandle(fd);
  return 0;
}

int xfileReadRegular(const std::string& path, uint64_t maxBytes, std::string* text) {
  void* handle = nullptr;
  if (const int err = xfileOpenRegular(&handle, path)) return err;
  uint64_t size = 0;
  int err = xfileWinntGetSize(&handle, &size);
  if (!err && size > maxBytes) err = XERR_FBIG;
  std::string data;
  if (!err) {
    // Read to the end, whatever the size said: the file may have changed since. The buffer holds one
    // byte more than the size, so the read that finds the end needs no larger buffer (growing it
    // copied the whole file once more); a byte read beyond maxBytes tells a file that grew past it.
    const uint64_t cap = maxBytes < UINT64_MAX ? maxBytes + 1 : maxBytes;
    data.resize(static_cast<size_t>(size) + 1);
    size_t done = 0;
    for (;;) {
      if (done == data.size()) {
        if (done > maxBytes) {
          err = XERR_FBIG;
          break;
        }
        data.resize(static_cast<size_t>(std::min<uint64_t>(cap, data.size() + 65536)));
      }
      size_t n = 0;
      err = xfileWinntRead(&handle, data.data() + done, data.size() - done, &n);
      if (err) break;
      if (n == 0) break;
      done += n;
    }
    data.resize(done);
  }
  xfileWinntClose(&handle);
  if (err) return err;
  *text = std::move(data);
  return 0;
}

std::string xfileRegularErrorText(int err, uint64_t maxBytes) {
  if (err == XERR_INVAL) return "not a regular file";
  if (err == XERR_FBIG) return "more than " + std::to_string(maxBytes) + " bytes";
  return xerrToString(err);
}

int xfileGetSize(void** handle, uint64_t* size) { return xfileWinntGetSize(handle, size); }
int xfileStatSize(const std::string& path, uint64_t* size) { return xfileWinntStatSize(path, size); }
int xfileExists(const std::string& path) { return xfileWinntExists(path); }
int xfileDelete(const std::string& path) { return xfileWinntDelete(path); }
int xfileRmdir(const std::string& path) { return xfileWinntRmdir(path); }

int xfileMkdirRecursive(const std::string& path, int /*mode*/) {
  std::string full;
  if (xfileWinntFullPath(path, &full) != 0) return 0;
  // Walk the folders from the root down. Names are kept exactly (no trimming): on this system a blank
  // at either end of a folder name is part of the name.
  size_t pos = 1;
  while (pos < full.size()) {
    size_t next = full.find('/', pos);
    if (next == std::string::npos) next = full.size();
    const std::string prefix = full.substr(0, next);
    // Failures are left to the open that follows, which reports the real reason.
    if (next > pos && xfileWinntExists(prefix) != 0) xfileWinntMkdir(prefix);
    pos = next + 1;
  }
  return 0;
}

int xfileMove(const std::string& from, const std::string& to) {
  // Renamed only once its bytes are on disk: a file whose flush failed would replace the target half written.
  if (const int err = xfileWinntFlush(from)) {
    XLOG_W("Error in flushing file %s to disk. Error = %d", from.c_str(), err);
    return err;
  }
  return xfileWinntMove(from, to);
}

// ---- Saving a file whole.

namespace {

std::atomic<XfileSaveHook> g_saveHook{nullptr};

int saveHook(const std::string& path, int step) {
  const XfileSaveHook hook = g_saveHook.load();
  return hook ? hook(path, step) : 0;
}

std::string saveTempPath(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  // Never a name the folder's readers take for one of theirs (macro and scheme folders list "*.json"),
  // and not one another writer of the folder (the guest) can know beforehand: it is created exclusively,
  // so a name planted there (a link, a second name of another file) fails the open instead.
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random));
  return target + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + text + ".tmp";
}

// Removes the temporary files that saves of `target` left when their process was killed before the
// rename: names of the form saveTempPath gives, of a process that no longer runs. A name of a running
// process (a save under way, or a pid taken again) is left alone.
void removeLeftoversOf(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
  // The folder's descriptor comes from open() rather than opendir(): the log writer's thread runs this
  // beside other threads that open files, and a descriptor made where the thread checker cannot see it
  // (glibc's opendir opens internally) looks, at its closedir, like a close of another thread's file.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(folder)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    // "<pid>-<serial>-<16 hex digits>"
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const size_t a = middle.find('-'), b = a == std::string::npos ? a : middle.find('-', a + 1);
    if (b == std::string::npos || a == 0 || b == a + 1 || middle.size() - b - 1 != 16) continue;
    const auto digits = [&](size_t from, size_t to, const char* set) {
      return middle.find_first_not_of(set, from) >= to;
    };
    if (!digits(0, a, "0123456789") || !digits(a + 1, b, "0123456789") || !digits(b + 1, middle.size(), "0123456789abcdef") ||
        a > 9)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(middle.substr(0, a)));
    if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(::dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(::dirfd(folder), name.c_str(), 0);
  }
  ::closedir(folder);
}

// Flushes the folder's entry of the rename; a failure here loses nothing already renamed.
void syncFolderOf(const std::string& sysPath) {
  const size_t slash = sysPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : sysPath.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void xfileSetSaveHook(XfileSaveHook hook) { g_saveHook = hook; }

namespace {

int saveWhole(const std::string& path, const void* data, size_t size, uint64_t maxBytes, const std::string& tempPath,
              bool replace, bool followLink = true, int mode = -1) {
  std::string target = xfileSysPath(path);
  if (replace && followLink) {
    // A link is kept, and the file it leads to replaced, as a save through the link would: the callers
    // that allow a link have checked where it leads.
    struct stat link;
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      if (char* real = ::realpath(target.c_str(), nullptr)) {
        target = real;
        ::free(real);
      }
  }
  const auto fail = [&](const char* step, int err) {
    XLOG_E("Saving %s failed at %s, err = %d [%s]; the file keeps what it held", target.c_str(), step, err,
           xerrToString(err).c_str());
    return err;
  };
  if (size > maxBytes) {
    XLOG_E("Saving %s refused: %zu bytes, more than the %llu its reader accepts; the file keeps what it held",
           target.c_str(), size, static_cast<unsigned long long>(maxBytes));
    return XERR_FBIG;
  }
  std::string temp = tempPath.empty() ? saveTempPath(target) : xfileSysPath(tempPath);
  if (int err = saveHook(target, XFILE_SAVE_OPEN)) return fail("open", err);
  // Before the write: what a killed save left may be the space this one needs.
  removeLeftoversOf(target);
  struct stat old;
  const bool hadTarget = replace && (followLink ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old)) == 0 &&
                         S_ISREG(old.st_mode);
  int fd;
  // Created, never opened: whatever holds the name already is left as it is.
  for (int tries = 0;; ++tries) {
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, hadTarget ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST || !tempPath.empty() || tries == 8) break;
    temp = saveTempPath(target);
  }
  if (fd < 0) return fail("open", lastErr());
  const auto abandon = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(step, err);
  };
  // A mode given holds whatever the file was before and whatever the umask says; else an existing
  // target's mode is kept.
  if (mode >= 0 ? ::fchmod(fd, static_cast<mode_t>(mode)) != 0 : hadTarget && ::fchmod(fd, old.st_mode & 07777) != 0)
    return abandon("mode", lastErr());
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    if (int err = saveHook(target, XFILE_SAVE_WRITE)) return abandon("write", err);
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write", lastErr());
    if (n == 0) return abandon("write", XERR_NOSPC);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (int err = saveHook(target, XFILE_SAVE_FLUSH)) return abandon("flush", err);
  // The space of written data may only be claimed here: a full disk that let every write pass fails now.
  if (::fsync(fd) != 0) return abandon("flush", lastErr());
  struct stat st;
  if (::fstat(fd, &st) != 0) return abandon("flush", lastErr());
  if (static_cast<uint64_t>(st.st_size) != size) return abandon("flush", XERR_IO);
  const int closed = ::close(fd);
  if (closed != 0 && errno != EINTR) {
    const int err = lastErr();
    ::unlink(temp.c_str());
    return fail("close", err);
  }
  if (int err = saveHook(target, XFILE_SAVE_RENAME)) {
    ::unlink(temp.c_str());
    return fail("rename", err);
  }
  // A new file is given its name by a link, which never replaces what holds the name (a link among it).
  if ((replace ? ::rename(temp.c_str(), target.c_str()) : ::link(temp.c_str(), target.c_str())) != 0) {
    const int err = lastErr();
    ::unlink(temp.c_str());
    if (err == XERR_EXIST && !replace) return err;  // the caller's to choose another name
    return fail("rename", err);
  }
  if (!replace) ::unlink(temp.c_str());
  syncFolderOf(target);
  return 0;
}

}  // namespace

int xfileSaveWhole(const std::string& path, const void* data, size_t size, uint64_t maxBytes,
                   const std::string& tempPath) {
  return saveWhole(path, data, size, maxBytes, tempPath, true);
}

int xfileSaveWholeHere(const std::string& path, const void* data, size_t size, uint64_t maxBytes, int mode) {
  return saveWhole(path, data, size, maxBytes, {}, true, false, mode);
}

int xfileSaveWholeMode(const std::string& path, const void* data, size_t size, uint64_t maxBytes, int mode) {
  return saveWhole(path, data, size, maxBytes, {}, true, true, mode);
}

int xfileSaveNew(const std::string& path, const void* data, size_t size, uint64_t maxBytes) {
  return saveWhole(path, data, size, maxBytes, {}, false);
}
