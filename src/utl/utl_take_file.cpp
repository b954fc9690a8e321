// Files taken from a folder an outside writer controls: one descriptor from the open to the copy.
#include "utl/utl_take_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "xpl/xpl.h"

namespace {

// Reads a descriptor's first `size` bytes one at a time through a buffer, with pread: the walk of a
// format steps through every byte of JPEG's coded data.
class FdBytes {
 public:
  FdBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // The next byte, or -1 at the end (or a read error).
  int get() {
    if (pos_ >= size_) return -1;
    if (pos_ < start_ || pos_ >= start_ + length_) {
      start_ = pos_;
      length_ = 0;
      const size_t want = size_t(std::min<uint64_t>(sizeof buffer_, size_ - pos_));
      ssize_t n;
      do n = ::pread(fd_, buffer_, want, off_t(pos_));
      while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;
      length_ = size_t(n);
    }
    return buffer_[pos_++ - start_];
  }
  // Steps over n bytes; false when that passes the end.
  bool skip(uint64_t n) {
    if (n > size_ - std::min(pos_, size_)) return false;
    pos_ += n;
    return true;
  }
  uint64_t pos() const { return pos_; }
  void back(uint64_t n) { pos_ -= n; }

 private:
  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  uint64_t start_ = 0;
  size_t length_ = 0;
  unsigned char buffer_[65536];
};

int64_t pngEnd(FdBytes& in) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const unsigned char c : kSignature)
    if (in.get() != c) return -1;
  for (;;) {
    uint32_t length = 0;
    char type[4];
    for (int k = 0; k < 4; ++k) {
      const int b = in.get();
      if (b < 0) return -1;
      length = length << 8 | uint32_t(b);
    }
    for (char& t : type) {
      const int b = in.get();
      if (b < 0) return -1;
      t = char(b);
    }
    if (length > 0x7fffffffu) return -1;
    if (!in.skip(uint64_t(length) + 4)) return -1;  // data and CRC
    if (std::memcmp(type, "IEND", 4) == 0) return int64_t(in.pos());
  }
}

// Segment by segment from the start mark to the end mark of the main image. A segment's content
// (an EXIF block with its thumbnail, a comment) is stepped over by its length, so marks inside it
// never count; after a scan's header the coded data runs to the next mark that is not a stuffed byte
// or a restart.
int64_t jpegEnd(FdBytes& in) {
  if (in.get() != 0xff || in.get() != 0xd8) return -1;
  for (;;) {
    if (in.get() != 0xff) return -1;
    int mark;
    do mark = in.get();
    while (mark == 0xff);
    if (mark < 0) return -1;
    if (mark == 0xd9) return int64_t(in.pos());
    if (mark == 0x01 || (mark >= 0xd0 && mark <= 0xd7)) continue;
    if (mark == 0x00 || mark == 0xd8) return -1;
    const int hi = in.get(), lo = in.get();
    if (lo < 0) return -1;
    const int length = hi << 8 | lo;
    if (length < 2 || !in.skip(uint64_t(length - 2))) return -1;
    if (mark != 0xda) continue;
    for (;;) {
      int c = in.get();
      if (c < 0) return -1;
      if (c != 0xff) continue;
      do c = in.get();
      while (c == 0xff);
      if (c < 0) return -1;
      if (c == 0x00 || (c >= 0xd0 && c <= 0xd7)) continue;
      in.back(2);  // the mark is read again by the segment loop
      break;
    }
  }
}

bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool isOneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool stopped(const UtlTakeRequest& r) { return r.stop && r.stop->load(); }

// How long ago, in microseconds of real time, the kernel last saw the file change (its status-change
// time, which no writer can set); 0 when that lies ahead.
int64_t changedAgoUs(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ago = (int64_t(now.tv_sec) - int64_t(st.st_ctim.tv_sec)) * 1000000 +
                      (int64_t(now.tv_nsec) - int64_t(st.st_ctim.tv_nsec)) / 1000;
  return std::max<int64_t>(ago, 0);
}

// Waits until the file has not changed for settleUs, and, when `unlike` is given, has changed from
// it. The stat it settled on; nothing at the deadline, at the stop or on a failed stat (*err says).
std::optional<struct stat> settle(int fd, const UtlTakeRequest& r, int64_t deadline, const struct stat* unlike,
                                  int* err) {
  struct stat last {};
  if (::fstat(fd, &last) != 0) {
    *err = errno;
    return std::nullopt;
  }
  int64_t stableSince = xtimeSteadyUs() - std::min(changedAgoUs(last), r.settleUs);
  for (;;) {
    if (stopped(r)) {
      *err = ECANCELED;
      return std::nullopt;
    }
    const int64_t now = xtimeSteadyUs();
    const bool changed = !unlike || !sameContent(*unlike, last);
    if (changed && now - stableSince >= r.settleUs) return last;
    if (now >= deadline) {
      *err = EAGAIN;
      return std::nullopt;
    }
    xtimeSleepUs(std::min<int64_t>({20000, deadline - now, changed ? r.settleUs - (now - stableSince) : 20000}));
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
      *err = errno;
      return std::nullopt;
    }
    if (!sameContent(seen, last)) {
      last = seen;
      stableSince = xtimeSteadyUs();
    }
  }
}

// Gives the nameless file `out` (or the hidden `tempName` where the volume has no nameless files) a
// free name of the target folder. 0 and the name in *placed, else an errno.
int placeCopy(int out, const std::string& tempName, const UtlTakeRequest& r, std::string* placed) {
  const std::string self = "/proc/self/fd/" + std::to_string(out);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = utlFreeNameCandidate(r.toName, attempt);
    int rc;
    if (tempName.empty()) {
      rc = ::linkat(AT_FDCWD, self.c_str(), r.toDir, candidate.c_str(), AT_SYMLINK_FOLLOW);
      if (rc != 0 && errno == ENOENT) rc = ::linkat(out, "", r.toDir, candidate.c_str(), AT_EMPTY_PATH);
    } else {
      rc = ::renameat2(r.toDir, tempName.c_str(), r.toDir, candidate.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) {
        // A file system without the no-replace rename: a new link never replaces either.
        rc = ::linkat(r.toDir, tempName.c_str(), r.toDir, candidate.c_str(), 0);
        if (rc == 0) ::unlinkat(r.toDir, tempName.c_str(), 0);
      }
    }
    if (rc == 0) {
      *placed = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// One copy of the settled file: taken (0), or EAGAIN when the file changed meanwhile, ENODATA when
// the copy is not the whole file of its format, else an errno.
int copyOnce(int fd, const struct stat& settled, const UtlTakeRequest& r, std::string* placed) {
  if (uint64_t(settled.st_size) > r.maxBytes) return EFBIG;
  if (settled.st_nlink > 1) return EMLINK;  // linked elsewhere since it was opened
  static std::atomic<unsigned> counter{0};
  std::string tempName;
  int out = ::openat(r.toDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
    tempName = "." + r.toName.substr(0, 200) + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
               ".part";
    out = ::openat(r.toDir, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return errno;
  uint64_t copied = 0;
  int err = utlCopyDescriptor(fd, out, r.maxBytes, r.stop, r.afterBlock, &copied);
  if (err == 0) {
    struct stat after {};
    if (::fstat(fd, &after) != 0) err = errno;
    else if (!sameContent(after, settled) || copied != uint64_t(settled.st_size)) err = EAGAIN;
  }
  // The check reads the copy, which only this process can change: what is checked is what is kept.
  if (err == 0 && utlFormatEnd(out, copied, r.format) < 0) err = ENODATA;
  if (err == 0) err = placeCopy(out, tempName, r, placed);
  if (err != 0 && !tempName.empty()) ::unlinkat(r.toDir, tempName.c_str(), 0);
  ::close(out);
  return err;
}

}  // namespace

UtlFileFormat utlFileFormatOfName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return UtlFileFormat::Any;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "png") return UtlFileFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return UtlFileFormat::Jpeg;
  return UtlFileFormat::Any;
}

int64_t utlFormatEnd(int fd, uint64_t size, UtlFileFormat format) {
  if (format == UtlFileFormat::Any) return int64_t(size);
  FdBytes in(fd, size);
  return format == UtlFileFormat::Png ? pngEnd(in) : jpegEnd(in);
}

int utlOpenOutsideEntry(int dir, const std::string& name, bool folder, int* fd) {
  *fd = -1;
  if (!isOneComponent(name)) return EINVAL;
  // Without waiting: opening a named pipe for reading would wait for a writer that may never come.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  int opened;
  do opened = ::openat(dir, name.c_str(), flags);
  while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    const int err = errno;
    // A link where a folder is wanted fails as "not a folder": it is told apart as the link it is.
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ELOOP;
    return err;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(opened, &st) != 0) err = errno;
  else if (folder && !S_ISDIR(st.st_mode)) err = ENOTDIR;
  else if (!folder && S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!folder && !S_ISREG(st.st_mode)) err = ENODEV;
  // A second name of a file elsewhere (a hard link to a file of the user's, readable only by them)
  // would hand its content on with the rights of the copy: only a file with this one name is taken.
  else if (!folder && st.st_nlink > 1) err = EMLINK;
  if (err != 0) {
    ::close(opened);
    return err;
  }
  *fd = opened;
  return 0;
}

int utlOpenBelow(const std::string& root, const std::string& path, int* fd) {
  *fd = -1;
  std::string base = xfileSysPath(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string full = xfileSysPath(path);
  if (base.empty() || full.size() <= base.size() + 1 || full.compare(0, base.size(), base) != 0 ||
      (full[base.size()] != '/' && base != "/"))
    return EINVAL;
  std::vector<std::string> parts;
  for (size_t at = base.size(); at < full.size();) {
    const size_t next = std::min(full.find('/', at), full.size());
    if (next > at) parts.push_back(full.substr(at, next - at));
    at = next + 1;
  }
  if (parts.empty()) return EINVAL;
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  int err = 0;
  for (size_t k = 0; k + 1 < parts.size() && err == 0; ++k) {
    int sub = -1;
    err = utlOpenOutsideEntry(dir, parts[k], true, &sub);
    ::close(dir);
    dir = sub;
  }
  if (err == 0) err = utlOpenOutsideEntry(dir, parts.back(), false, fd);
  if (dir >= 0) ::close(dir);
  return err;
}

int utlReadBelow(const std::string& root, const std::string& path, uint64_t maxBytes, std::string* text) {
  int fd = -1;
  if (const int err = utlOpenBelow(root, path, &fd)) return err;
  std::string data;
  int err = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (data.size() + size_t(n) > maxBytes) {
      err = EFBIG;
      break;
    }
    data.append(buffer, size_t(n));
  }
  ::close(fd);
  if (err == 0) *text = std::move(data);
  return err;
}

int utlTakeFile(const UtlTakeRequest& r, std::string* placed) {
  int fd = r.fd;
  if (!isOneComponent(r.toName)) {
    if (fd >= 0) ::close(fd);
    return EINVAL;
  }
  if (fd < 0)
    if (const int err = utlOpenOutsideEntry(r.fromDir, r.name, false, &fd)) return err;
  const int64_t deadline = xtimeSteadyUs() + r.waitUs;
  int err = 0;
  std::optional<struct stat> tried;
  for (;;) {
    // After a copy that was not whole, only a change of the file can make the next one whole.
    const std::optional<struct stat> settled = settle(fd, r, deadline, tried ? &*tried : nullptr, &err);
    if (!settled) break;
    tried = settled;
    err = copyOnce(fd, *settled, r, placed);
    if (err == ENODATA && r.afterNotWhole) r.afterNotWhole();
    if (err == ENODATA) {
      // Settled and still not whole: a writer that went on would have changed the file by now. One
      // that stays as it was is not of its format, and waiting for it would only hold the caller.
      struct stat now {};
      if (::fstat(fd, &now) != 0 || sameContent(now, *settled)) break;
    }
    if (err != EAGAIN && err != ENODATA) break;
  }
  if (err == 0 && r.removeSource) {
    // The name may have been given to another file since: only the file copied loses its name.
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::fstatat(r.fromDir, r.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
      ::unlinkat(r.fromDir, r.name.c_str(), 0);
  }
  ::close(fd);
  return err == ENODATA ? EAGAIN : err;
}

int utlRemoveTree(int dir, const std::string& name, int maxDepth) {
  if (!isOneComponent(name)) return EINVAL;
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  if (maxDepth < 0) return ENOTEMPTY;
  int sub = -1;
  if (const int err = utlOpenOutsideEntry(dir, name, true, &sub)) return err;
  std::vector<std::string> names;
  const int listFd = ::dup(sub);
  if (DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd)) {
    while (const dirent* entry = ::readdir(list))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(list);
  } else if (listFd >= 0) {
    ::close(listFd);
  }
  int first = 0;
  for (const std::string& entry : names)
    if (const int err = utlRemoveTree(sub, entry, maxDepth - 1); err != 0 && first == 0) first = err;
  ::close(sub);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
  return first;
}

std::string utlTakeErrorText(int err) {
  switch (err) {
    case ELOOP: return "a link";
    case ENODEV: return "not a regular file";
    case EISDIR: return "a folder";
    case ENOTDIR: return "not a folder";
    case EINVAL: return "not a plain name";
    case EFBIG: return "too large";
    case EAGAIN: return "still being written or not a whole file of its format";
    case ECANCELED: return "stopped";
    case EEXIST: return "no free name";
    case EMLINK: return "a file with more than one name (a hard link)";
    default: return std::strerror(err);
  }
}

int utlCopyDescriptor(int from, int to, uint64_t maxBytes, const std::atomic<bool>* stop,
                      const std::function<void()>& afterBlock, uint64_t* copied) {
  std::vector<char> buffer(1 << 20);
  *copied = 0;
  for (;;) {
    if (stop && *stop) return ECANCELED;
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), off_t(*copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    *copied += uint64_t(n);
    // The writer may go on writing: the bound holds for what is read, not only for the size seen.
    if (*copied > maxBytes) return EFBIG;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, size_t(n - done));
      if (w > 0) done += w;
      else if (w < 0 && errno == EINTR) continue;
      else return w < 0 ? errno : EIO;
    }
    if (afterBlock) afterBlock();
  }
}

std::string utlReadBelowErrorText(int err, uint64_t maxBytes) {
  return err == EFBIG ? "more than " + std::to_string(maxBytes) + " bytes" : utlTakeErrorText(err);
}

std::string utlFreeNameCandidate(const std::string& name, int attempt) {
  if (attempt == 0) return name;
  const size_t dot = name.rfind('.');
  const size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, stem) + "_" + std::to_string(attempt) + name.substr(stem);
}
