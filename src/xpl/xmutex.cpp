#include "xpl/xpl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

static constexpr int kLogTag = XLOG_TAG_XMUTEX;

// A named mutex is a flock on one file under the system root's locks/ folder. The kernel drops a flock
// when its process dies, which is what makes an abandoned mutex count as acquired across processes.
// A flock belongs to an open file, not to a thread, so the per-thread rules (recursion by the owner,
// owner-only release, abandonment when the owning thread ends) are kept here, in one entry per name
// shared by every object of that name in the process.
struct XmutexEntry {
  std::string path;
  int fd = -1;
  // A thread of this process owns the mutex or is waiting for its flock; no other thread of the
  // process may touch the flock meanwhile.
  bool busy = false;
  std::thread::id owner;
  int count = 0;  // ownerships taken by the owner, each needing its own unlock

  ~XmutexEntry() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// The table and its lock, never destroyed: a mutex held in a static object or by a thread that ends
// during the exit is released after the program's static objects are gone.
struct XmutexShared {
  std::mutex mutex;  // guards every entry and the table
  std::condition_variable released;
  std::map<std::string, std::weak_ptr<XmutexEntry>> table;
};

XmutexShared& xmutexShared() {
  static auto* shared = new XmutexShared;  // never freed
  return *shared;
}

constexpr int kXerrNotOwner = XERR_PERM;

// The mutexes a thread owns, given up when the thread ends as the platform does with a mutex whose
// owner thread exits: the next taker gets it.
struct XmutexThreadOwned {
  std::thread::id id = std::this_thread::get_id();
  std::vector<std::shared_ptr<XmutexEntry>> held;

  ~XmutexThreadOwned() {
    std::vector<std::shared_ptr<XmutexEntry>> abandoned;
    {
      std::lock_guard<std::mutex> lk(xmutexShared().mutex);
      for (auto& e : held) {
        if (e->busy && e->owner == id && e->count > 0) {
          e->count = 0;
          e->busy = false;
          e->owner = {};
          flock(e->fd, LOCK_UN);
        }
      }
      abandoned.swap(held);
    }
    xmutexShared().released.notify_all();
  }
};

thread_local XmutexThreadOwned t_owned;

void xmutexForget(const std::shared_ptr<XmutexEntry>& e) {
  auto it = std::find(t_owned.held.begin(), t_owned.held.end(), e);
  if (it != t_owned.held.end()) t_owned.held.erase(it);
}

int xmutexFlock(int fd, int op) {
  int rc;
  while ((rc = flock(fd, op)) < 0 && errno == EINTR) {
  }
  return rc < 0 ? errno : 0;
}

}  // namespace

std::string xmutexGetLockPath(const std::string& name) {
  // One file per name; every byte outside a small safe set is written as %XX, so distinct names
  // ("Global\x" and "x" among them) get distinct files and no name can leave the folder.
  static const char kHex[] = "0123456789ABCDEF";
  std::string file;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || (c == '.' && i > 0);
    if (keep) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
  }
  return xplSysRoot() + "/locks/" + file;
}

int xmutexHolderPid(const std::string& name) {
  struct stat st {};
  if (::stat(xmutexGetLockPath(name).c_str(), &st) != 0) return 0;
  // The kernel's table of file locks: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF", a waiter's
  // line with "->" before the kind. The holder of the mutex has the exclusive lock of its file.
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return 0;
  int holder = 0;
  char line[512];
  while (holder == 0 && std::fgets(line, sizeof line, locks)) {
    const char* rest = std::strchr(line, ':');
    if (!rest) continue;
    char kind[16] = {}, mode[16] = {}, type[16] = {};
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(rest + 1, " %15s %15s %15s %d %x:%x:%llu", kind, mode, type, &pid, &major, &minor, &inode) != 7)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(type, "WRITE") == 0 && inode == st.st_ino &&
        major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && pid > 0)
      holder = pid;
  }
  std::fclose(locks);
  return holder;
}

// Access to the lock files is governed by the file mode of the locks folder and its files, which
// every user of the system root may open; there is no access list to build, so this only reports
// success and leaves the three objects empty.
int xmutexInitSecurityAttribs(void** everyone, void** acl, void** descriptor) {
  if (everyone) *everyone = nullptr;
  if (acl) *acl = nullptr;
  if (descriptor) *descriptor = nullptr;
  return 0;
}

XmutexNamed::~XmutexNamed() { entry_.reset(); }

int XmutexNamed::init(const std::string& name) {
  void* everyone = nullptr;
  void* acl = nullptr;
  void* descriptor = nullptr;
  int err = xmutexInitSecurityAttribs(&everyone, &acl, &descriptor);
  if (err != 0) {
    XLOG_E("Failed to set security attributes for mutex '%s'. Error = %d", name.c_str(), err);
    return -1;
  }
  entry_.reset();
  const std::string path = xmutexGetLockPath(name);
  std::lock_guard<std::mutex> lk(xmutexShared().mutex);
  auto it = xmutexShared().table.find(path);
  if (it != xmutexShared().table.end()) {
    if (auto e = it->second.lock()) {
      entry_ = e;
      return 0;
    }
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
    err = errno;
    XLOG_E("Failed to create mutex '%s'. Error = %d", name.c_str(), err);
    return -1;
  }
  // Close-on-exec: a started program must not keep the lock alive after the player ends.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
    XLOG_E("Failed to create mutex '%s'. Error = %d", name.c_str(), err);
    return -1;
  }
  auto e = std::make_shared<XmutexEntry>();
  e->path = path;
  e->fd = fd;
  xmutexShared().table[path] = e;
  entry_ = e;
  return 0;
}

bool xmutexIsHeldElsewhere(const std::string& name) {
  const std::string path = xmutexGetLockPath(name);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  int rc;
  while ((rc = flock(fd, LOCK_SH | LOCK_NB)) < 0 && errno == EINTR) {
  }
  const bool held = rc < 0;
  close(fd);  // also drops the shared hold
  return held;
}

void XmutexNamed::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(xmutexShared().mutex);
  if (!entry_) {
    XLOG_E("%s: Error in taking lock, GetLastError: %u", "lock", static_cast<unsigned>(XERR_BADF));
    lk.unlock();
    xplFatalStop(kLogTag, __FILE__, __LINE__, "XmutexNamed::lock");
  }
  XmutexEntry& e = *entry_;
  if (e.busy && e.owner == me && e.count > 0) {
    ++e.count;
    return;
  }
  xmutexShared().released.wait(lk, [&] { return !e.busy; });
  e.busy = true;
  e.owner = me;
  lk.unlock();
  int err = xmutexFlock(e.fd, LOCK_EX);
  lk.lock();
  if (err != 0) {
    e.busy = false;
    e.owner = {};
    lk.unlock();
    xmutexShared().released.notify_all();
    XLOG_E("%s: Error in taking lock, GetLastError: %u", "lock", static_cast<unsigned>(err));
    xplFatalStop(kLogTag, __FILE__, __LINE__, "XmutexNamed::lock");
  }
  e.count = 1;
  t_owned.held.push_back(entry_);
}

bool XmutexNamed::try_lock() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lk(xmutexShared().mutex);
  if (!entry_) {
    XLOG_E("%s: Error in try_lock, GetLastError: %u", "try_lock", static_cast<unsigned>(XERR_BADF));
    return false;
  }
  XmutexEntry& e = *entry_;
  if (e.busy) {
    if (e.owner != me || e.count == 0) return false;
    ++e.count;
    return true;
  }
  int err = xmutexFlock(e.fd, LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) return false;
  if (err != 0) {
    XLOG_E("%s: Error in try_lock, GetLastError: %u", "try_lock", static_cast<unsigned>(err));
    return false;
  }
  e.busy = true;
  e.owner = me;
  e.count = 1;
  t_owned.held.push_back(entry_);
  return true;
}

bool XmutexNamed::try_lock_for(std::chrono::milliseconds wait) {
  // The lock is a file lock, which has no timed wait: a short poll, growing to 20 ms, is enough for
  // holders that keep it for one write.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (try_lock()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void XmutexNamed::unlock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(xmutexShared().mutex);
  int err = kXerrNotOwner;
  if (entry_ && entry_->busy && entry_->owner == me && entry_->count > 0) {
    XmutexEntry& e = *entry_;
    if (--e.count > 0) return;
    err = xmutexFlock(e.fd, LOCK_UN);
    e.busy = false;
    e.owner = {};
    xmutexForget(entry_);
    lk.unlock();
    xmutexShared().released.notify_all();
    if (err == 0) return;
  } else {
    lk.unlock();
  }
  XLOG_E("%s: Error in unlocking, GetLastError: %u", "unlock", static_cast<unsigned>(err));
  xplFatalStop(kLogTag, __FILE__, __LINE__, "XmutexNamed::unlock");
}
