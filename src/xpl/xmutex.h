// Machine-wide named mutexes. Included through xpl/xpl.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>

struct XmutexEntry;

// A mutex shared by every process of the machine under its name. It belongs to the thread that took it:
// that thread may take it again (each take needs its own unlock), only it may unlock, and a mutex whose
// owner ended without unlocking counts as acquired by the next taker. Objects of one name in one process
// share one mutex, so two objects of a name locked on one thread nest.
class XmutexNamed {
 public:
  XmutexNamed() = default;
  // Closes the object without releasing an ownership: the mutex stays owned until its thread ends.
  ~XmutexNamed();
  XmutexNamed(const XmutexNamed&) = delete;
  XmutexNamed& operator=(const XmutexNamed&) = delete;

  // 0, or -1 with a log line.
  int init(const std::string& name);
  // Waits without time limit; a failure is a fatal stop.
  void lock();
  // True when acquired (also when abandoned, or again by the owning thread).
  bool try_lock();
  // try_lock, tried again until `wait` has passed: for a caller that must not wait for good on a
  // holder that is stuck (stopped, or waiting on something of the caller's).
  bool try_lock_for(std::chrono::milliseconds wait);
  // Releases one ownership; an unlock by a thread that does not own the mutex is a fatal stop.
  void unlock();

 private:
  std::shared_ptr<XmutexEntry> entry_;
};

// The file under the system root's locks/ folder that carries the mutex of this name.
std::string xmutexGetLockPath(const std::string& name);

// True when another process holds the mutex of this name; false when nobody does. Unlike a
// try_lock and unlock, the test takes only a shared hold for an instant, so two processes probing
// the same name at once never see each other as the holder. A name whose lock file cannot be made
// or tested counts as held (-1 is never returned: a doubtful state errs towards "held").
bool xmutexIsHeldElsewhere(const std::string& name);

// The process that holds the mutex of this name, as the kernel reports the holder of its lock (so no
// other process can claim it); 0 when nobody holds it or the holder cannot be told.
int xmutexHolderPid(const std::string& name);

// Kept for callers that build a mutex's security objects first; always succeeds (see xmutex.cpp).
int xmutexInitSecurityAttribs(void** everyone, void** acl, void** descriptor);
