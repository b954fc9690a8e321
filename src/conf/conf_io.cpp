// File access of the configuration store.
#include "conf/conf_io.h"

#include <cerrno>

#include <unistd.h>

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

int ConfTempFile::open(const std::string& path) {
  path_ = path;
  return xfileOpen(&handle_, path, XFILE_TRUNCATE);
}

int ConfTempFile::write(const std::string& data) {
  int rc = xfileWriteAll(&handle_, data.data(), data.size());
  if (rc) XLOG_E("xfileWrite failed for %s, err = %d [%s]", path_.c_str(), rc, xerrToString(rc).c_str());
  return rc;
}

int ConfTempFile::close() {
  // On a full disk the space of written data may only be claimed at the flush: the file is moved over
  // the configuration only once its flush succeeded.
  if (::fsync(xfileHandleFd(handle_)) != 0) {
    const int rc = xerrFromErrno(errno);
    XLOG_E("xfileFlush failed for %s, err = %d [%s]", path_.c_str(), rc, xerrToString(rc).c_str());
    return rc;
  }
  int rc = xfileClose(&handle_);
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
