// File access of the configuration store.
#include "conf/conf_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CONF;

int confReadFile(const std::string& path, std::string* content, bool* opened) {
  void* handle = nullptr;
  *opened = false;
  if (int rc = xfileOpen(&handle, path, XFILE_READ)) return rc;
  *opened = true;
  // A commit replaces the file by a rename, so the open handle keeps one whole version of it.
  uint64_t size = 0;
  int rc = xfileGetSize(&handle, &size);
  if (rc == 0) {
    content->resize(size);
    rc = xfileReadAll(&handle, content->data(), size);
  }
  xfileClose(&handle);
  return rc;
}

ConfTempFile::~ConfTempFile() {
  if (handle_) xfileClose(&handle_);
}

std::string confWrittenPath(const std::string& path) {
  // A configuration that is a link is written through to the file it leads to, and stays a link.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string resolved = real;
  ::free(real);
  return resolved;
}

int ConfTempFile::open(const std::string& path, const std::string& target) {
  path_ = path;
  // Commits follow one another under the machine-wide lock, so a "-temp" file found here is what a
  // killed commit left: removed, then the name created afresh (a folder or other thing holding it fails
  // the open, and a link there is never written through).
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return xerrFromErrno(errno);
  handle_ = xfileFdHandle(fd);
  // The configuration keeps its mode across a commit.
  struct stat old;
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    const int rc = xerrFromErrno(errno);
    XLOG_E("fchmod failed for %s, err = %d [%s]", path_.c_str(), rc, xerrToString(rc).c_str());
    return rc;
  }
  return 0;
}

int ConfTempFile::write(const std::string& data) {
  int rc = xfileWriteAll(&handle_, data.data(), data.size());
  if (rc) XLOG_E("xfileWrite failed for %s, err = %d [%s]", path_.c_str(), rc, xerrToString(rc).c_str());
  if (rc == 0) written_ = data.size();
  return rc;
}

int ConfTempFile::close() {
  // On a full disk the space of written data may only be claimed at the flush: the file is moved over
  // the configuration only once its flush succeeded and it holds every byte written.
  struct stat st;
  int rc = 0;
  if (::fsync(xfileHandleFd(handle_)) != 0 || ::fstat(xfileHandleFd(handle_), &st) != 0)
    rc = xerrFromErrno(errno);
  else if (static_cast<uint64_t>(st.st_size) != written_)
    rc = XERR_IO;
  if (rc) {
    XLOG_E("xfileFlush failed for %s, err = %d [%s]", path_.c_str(), rc, xerrToString(rc).c_str());
    return rc;
  }
  rc = xfileClose(&handle_);
  handle_ = nullptr;
  if (rc) XLOG_E("xfileClose failed, err = %d [%s]", rc, xerrToString(rc).c_str());
  return rc;
}

int ConfTempFile::moveOver(const std::string& target) {
  // Flushed already by close().
  int rc = xfileWinntMove(path_, target);
  if (rc) XLOG_E("xfileMove failed, err = %d [%s]", rc, xerrToString(rc).c_str());
  return rc;
}

void ConfTempFile::discard() {
  if (handle_) {
    xfileClose(&handle_);
    handle_ = nullptr;
  }
  if (!path_.empty()) xfileDelete(path_);
}
