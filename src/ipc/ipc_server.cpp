// Server side of the local-socket packets: one thread owns the listening socket and every
// connection, frames the packets of each connection by their header and hands every whole packet to
// the decode function. The thread's loop waits on one epoll set that holds the listener, the
// connections and a wake-up descriptor (for the time-out sweep and the stop), so the work of an event
// is that of the sockets that are ready, however many idle connections are open. The thread waits in
// the epoll set itself (looking at it a while after each turn before it sleeps there): a peer that
// writes and then waits for its reply hands its processor straight to this thread.
#include <QThread>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "ipc/ipc.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IPC;

// Unix socket paths are limited to 107 bytes; longer names get a fixed-length hashed form.
static constexpr size_t kIpcMaxPathLen = 90;

namespace {
struct IpcConnectionInfo;
// What an xtimer callback may still reach of a server: the thread sets wakeFd to -1 under the mutex
// before it closes the descriptor, so a sweep that comes due late finds nothing to wake.
struct IpcSweepTarget {
  std::mutex mutex;
  int wakeFd = -1;
  bool due = false;  // a sweep is due; under the mutex
};
// The epoll tags of the listening socket and of the wake-up descriptor; connections are tagged with
// their accept number.
constexpr uint64_t kIpcListenerTag = ~0ull;
constexpr uint64_t kIpcWakeTag = ~0ull - 1;
}  // namespace

class IpcServerThread : public QThread {
 public:
  IpcServerThread(const std::string& name, IpcDecodeFn decode, uint32_t maxReply)
      : serverName(name), decodeFunction(decode), maxReplyLen(maxReply) {
    setObjectName("IpcServerThread");
    XLOG_D("IpcServerThread %s called for server: %s", "IpcServerThread", serverName.c_str());
  }
  ~IpcServerThread() override {
    XLOG_D("IpcServerThread %s called for server: %s", "~IpcServerThread", serverName.c_str());
    serverName.clear();
  }
  void run() override;

  std::string serverName;
  IpcDecodeFn decodeFunction;
  uint32_t maxReplyLen;
  std::promise<void> listening;
  // Everything below is touched on this thread only.
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;                     // an eventfd in the epoll set: a sweep is due or the stop is asked
  std::atomic<bool> stopAsked{false};  // set by ipcServerFini
  // Open connections by accept number, and the number the next one gets.
  std::map<uint64_t, IpcConnectionInfo*> connections;
  uint64_t nextConnectionSeq = 0;
  size_t maxConnections = kIpcMaxConnections;
  // Set while the cap is reached and no connection can give way (none idle, none half-sent): the
  // listener is out of the epoll set, so new connections wait in the listen queue until one closes or
  // holds a half-received packet.
  bool acceptPaused = false;
  bool capLogged = false;
  bool halfSentLogged = false;
  // Allocated bytes of the half-received packets of all connections.
  size_t bufferedBytes = 0;
  // A large packet buffer was let go: its pages go back to the system at the end of the turn.
  bool trimPending = false;
  // Descriptors of connections closed during this turn, closed at its end: a hang-up served in the
  // same turn as a new request costs that request's reply nothing but the read that found it.
  std::vector<int> closeAtTurnEnd;
  // Connections by the time they last made progress (accepted or completed a packet), oldest first:
  // the time-out sweep looks at the front only.
  std::list<IpcConnectionInfo*> byProgress;
  std::shared_ptr<IpcSweepTarget> sweepTarget = std::make_shared<IpcSweepTarget>();
  bool sweepArmed = false;
  // Counts the turns of the loop: a connection seen holding unread bytes stays so until the next turn
  // reads it.
  uint64_t turn = 0;
  // Whether the last new connection read at once had its bytes there, and the connections accepted
  // since one was last read at once (see ipcAcceptAndRead).
  bool readOnAccept = true;
  uint32_t acceptedUnread = 0;
};

namespace {

struct IpcConnectionInfo {
  int fd = -1;
  IpcFrameState frame;
  const std::string* serverName = nullptr;
  uint64_t seq = 0;  // accept order
  int64_t progressUs = 0;
  std::list<IpcConnectionInfo*>::iterator progressPos;
  std::string unsent;  // reply bytes the peer has not taken yet
  uint32_t watched = EPOLLIN | EPOLLRDHUP;  // the events the connection waits for
  // A connection is added to the epoll set only once its first read has left it open. It is watched
  // edge-triggered: every turn that serves it reads until the socket is empty and writes until the
  // socket is full or the reply is out, so a change is all there is to report.
  bool registered = false;
  uint64_t unreadTurn = ~0ull;  // the turn in which it was seen holding unread bytes
  int peerPid = 0;              // the process at the other end, from its credentials
  IpcConnectionInfo(int f, const std::string* name, uint64_t n) : fd(f), serverName(name), seq(n) {
    XLOG_D("%s called for serverName %s, packetLen = %u", "IpcConnectionInfo", name->c_str(), frame.packetLen);
  }
};

// Set by ipcServerCloseSender during a decode on this server thread.
thread_local bool g_ipcCloseSender = false;
// The peer whose packet is being decoded on this server thread, 0 outside a decode.
thread_local int g_ipcDecodingPeer = 0;

uint32_t ipcReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

// Only processes of this user may talk to the player: the socket file is private to the user and
// the peer's credentials are checked on top, since a socket can be handed to another process.
bool ipcPeerIsSameUser(int fd, const std::string& serverName, int* pid) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    XLOG_E("%s: cannot read peer credentials on server %s: %s", __func__, serverName.c_str(), std::strerror(errno));
    return false;
  }
  static const uid_t self = geteuid();
  if (cred.uid != self) {
    XLOG_E("%s: refusing peer pid %d uid %u on server %s", __func__, static_cast<int>(cred.pid),
           static_cast<unsigned>(cred.uid), serverName.c_str());
    return false;
  }
  *pid = static_cast<int>(cred.pid);
  return true;
}

// Buffers at least this large are given back to the system once freed (the allocator would keep
// their pages otherwise).
constexpr size_t kIpcTrimBytes = 1024 * 1024;

void ipcWatchListener(IpcServerThread* thread, bool watch) {
  if (watch == !thread->acceptPaused) return;
  thread->acceptPaused = !watch;
  if (!watch) {
    epoll_ctl(thread->epollFd, EPOLL_CTL_DEL, thread->listenFd, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kIpcListenerTag;
  epoll_ctl(thread->epollFd, EPOLL_CTL_ADD, thread->listenFd, &ev);
}

void ipcCloseAtTurnEnd(IpcServerThread* thread) {
  for (int fd : thread->closeAtTurnEnd) ::close(fd);
  thread->closeAtTurnEnd.clear();
}

// Moves the buffer size of a connection's frame into the server's total.
void ipcAccountBuffer(IpcServerThread* thread, size_t before, size_t after) {
  thread->bufferedBytes = thread->bufferedBytes + after - before;
  if (before >= kIpcTrimBytes && after < before) thread->trimPending = true;
}

void ipcCloseConnection(IpcServerThread* thread, IpcConnectionInfo* info) {
  XLOG_D("%s called for serverName %s info %p", "ipcDestroyConnection", info->serverName->c_str(),
         static_cast<void*>(info));
  // Closing the descriptor (at the end of the turn) takes it out of the epoll set. Until then, or while
  // a child process holds a copy for a moment (between its fork and its exec), the entry lives on, but
  // edge-triggered it reports at most once per change of the socket, under an accept number no
  // connection has any more.
  thread->closeAtTurnEnd.push_back(info->fd);
  XLOG_D("%s:%d AboutToClose cleaning info %p", __func__, __LINE__, static_cast<void*>(info));
  ipcAccountBuffer(thread, info->frame.buffer.capacity(), 0);
  thread->connections.erase(info->seq);
  thread->byProgress.erase(info->progressPos);
  delete info;
  // A place is free again: connections waiting in the listen queue are taken.
  ipcWatchListener(thread, true);
}

// Idle: nothing half-received, nothing unsent and nothing waiting to be read. Such a connection loses
// nothing when closed. Bytes seen waiting stay until a later turn reads them, so each connection is asked
// at most once a turn: at the cap every accepted connection looks for room, and asking again each time
// would cost one system call per connection per accept.
bool ipcIsIdle(IpcServerThread* thread, IpcConnectionInfo* info) {
  if (!info->frame.buffer.empty() || !info->unsent.empty() || info->unreadTurn == thread->turn) return false;
  int pending = 0;
  if (ioctl(info->fd, FIONREAD, &pending) == 0 && pending == 0) return true;
  info->unreadTurn = thread->turn;
  return false;
}

// At the cap, closes the connection that made progress longest ago among the idle ones; when none is
// idle, among those holding a half-received packet: a peer that starts packets and never ends them
// must not keep every other sender (a stop above all) in the listen queue until its connections time
// out. A connection whose whole packet is still unread, or whose reply waits, is never taken. False
// when none qualifies.
bool ipcMakeRoom(IpcServerThread* thread) {
  IpcConnectionInfo* halfSent = nullptr;
  for (IpcConnectionInfo* info : thread->byProgress) {
    if (!halfSent && !info->frame.buffer.empty() && info->unsent.empty()) halfSent = info;
    if (!ipcIsIdle(thread, info)) continue;
    // Logged once per episode: a flood of connections must not become a flood of log lines.
    if (!thread->capLogged)
      XLOG_W("%s: server %s has %d connections open, the oldest idle ones give way", "ipcHandleNewConnection",
             thread->serverName.c_str(), static_cast<int>(thread->connections.size()));
    thread->capLogged = true;
    ipcCloseConnection(thread, info);
    return true;
  }
  if (!halfSent) return false;
  if (!thread->halfSentLogged)
    XLOG_W("%s: server %s has %d connections open and none idle, the oldest half-sent ones give way",
           "ipcHandleNewConnection", thread->serverName.c_str(), static_cast<int>(thread->connections.size()));
  thread->halfSentLogged = true;
  ipcCloseConnection(thread, halfSent);
  return true;
}

void ipcNoteProgress(IpcServerThread* thread, IpcConnectionInfo* info) {
  info->progressUs = xtimeSteadyUs();
  thread->byProgress.splice(thread->byProgress.end(), thread->byProgress, info->progressPos);
}

void ipcArmSweep(IpcServerThread* thread);

// Closes every connection that has made no progress within the time-out, then waits for the next.
void ipcSweep(IpcServerThread* thread) {
  thread->sweepArmed = false;
  const int64_t now = xtimeSteadyUs();
  while (!thread->byProgress.empty() && now - thread->byProgress.front()->progressUs >= kIpcPacketTimeoutUs) {
    XlogLimitScope peer(xlogLimitPeerSource(thread->byProgress.front()->peerPid));
    XLOG_W("%s: closing a connection of server %s that completed no packet within %lld s", __func__,
           thread->serverName.c_str(), static_cast<long long>(kIpcPacketTimeoutUs / 1000000));
    ipcCloseConnection(thread, thread->byProgress.front());
  }
  ipcArmSweep(thread);
}

// Wakes the server thread while it still has its wake-up descriptor (it sets it to -1 under the mutex
// before closing it, so a late caller never writes to a closed or reused descriptor); `sweep` marks a
// sweep due.
void ipcWake(IpcSweepTarget& target, bool sweep) {
  std::lock_guard<std::mutex> lock(target.mutex);
  if (target.wakeFd < 0) return;
  if (sweep) target.due = true;
  const uint64_t one = 1;
  if (::write(target.wakeFd, &one, sizeof one) != sizeof one) {}  // a full counter is awake already
}

void ipcArmSweep(IpcServerThread* thread) {
  if (thread->sweepArmed || thread->byProgress.empty()) return;
  thread->sweepArmed = true;
  const int64_t delay =
      std::max<int64_t>(0, thread->byProgress.front()->progressUs + kIpcPacketTimeoutUs - xtimeSteadyUs());
  xtimerAdd(delay, [target = thread->sweepTarget] { ipcWake(*target, true); });
}

// Writes what the socket takes now and keeps the rest for when it can take more. False when the peer
// is gone or leaves more reply bytes unread than a connection may hold.
bool ipcFlush(IpcServerThread* thread, IpcConnectionInfo* info) {
  while (!info->unsent.empty()) {
    const ssize_t n = ::send(info->fd, info->unsent.data(), info->unsent.size(), MSG_NOSIGNAL);
    if (n > 0) {
      info->unsent.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    XLOG_D("%s: peer of server %s is gone: %s", __func__, info->serverName->c_str(), std::strerror(errno));
    return false;
  }
  if (info->unsent.size() > kIpcMaxQueuedReplyBytes) {
    XLOG_E("%s: peer of server %s leaves %lld reply bytes unread, closing", "ipcSendReply", info->serverName->c_str(),
           static_cast<long long>(info->unsent.size()));
    return false;
  }
  // Writability is watched only while reply bytes wait; the set is changed only when that changes (a
  // reply taken at once, the usual case, costs no call). A connection not in the set yet gets its
  // events when it is added.
  const uint32_t watch = EPOLLIN | EPOLLRDHUP | (info->unsent.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  if (watch != info->watched) {
    info->watched = watch;
    if (info->registered) {
      epoll_event ev{};
      ev.events = watch | EPOLLET;
      ev.data.u64 = info->seq;
      epoll_ctl(thread->epollFd, EPOLL_CTL_MOD, info->fd, &ev);
    }
  }
  return true;
}

// Adds a connection to the epoll set. False when the set refuses it (a connection nobody would hear
// from again is closed).
bool ipcRegister(IpcServerThread* thread, IpcConnectionInfo* info) {
  epoll_event ev{};
  ev.events = info->watched | EPOLLET;
  ev.data.u64 = info->seq;
  if (epoll_ctl(thread->epollFd, EPOLL_CTL_ADD, info->fd, &ev) != 0) {
    XLOG_E("%s: cannot watch a connection of server %s: %s", __func__, info->serverName->c_str(),
           std::strerror(errno));
    return false;
  }
  info->registered = true;
  return true;
}

// Reads what the connection holds and decodes every packet it completes. False when the connection
// is to be closed (the peer closed it, or a packet broke the framing). hungUp: the event said the peer
// will send nothing more; its end is then read up to the end of the stream, which no later event would
// report.
// *found (when given) tells whether the socket held anything at all.
bool ipcReadCommand(IpcServerThread* thread, IpcConnectionInfo* info, bool hungUp = false, bool* found = nullptr) {
  const std::string& name = *info->serverName;
  const IpcDecodeFn decodeFunction = thread->decodeFunction;
  XLOG_D("%s called for info %p", __func__, static_cast<void*>(info));
  XLOG_D("%s called for serverName %s", __func__, name.c_str());
  uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(info->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (found) *found = true;
    if (n <= 0) return false;  // the peer closed its side (or the socket failed)
    bool replied = false;
    const size_t heldBefore = info->frame.buffer.capacity();
    const bool keep = ipcFrameFeed(info->frame, chunk, static_cast<size_t>(n), name,
                                   [&](const uint8_t* packet, uint32_t length, uint32_t outLen) {
                                     XLOG_D("%s for serverName %s, calling decodeFunction", "ipcReadCommand",
                                            name.c_str());
                                     ipcNoteProgress(thread, info);
                                     // What the decoder does not understand is its own to log; the
                                     // framing is intact, so the connection goes on with the next packet.
                                     g_ipcCloseSender = false;
                                     g_ipcDecodingPeer = info->peerPid;
                                     if (outLen == 0) {
                                       decodeFunction(nullptr, packet, length, nullptr, 0);
                                       g_ipcDecodingPeer = 0;
                                       return !g_ipcCloseSender;
                                     }
                                     std::vector<uint8_t> reply(outLen, 0);
                                     decodeFunction(nullptr, packet, length, reply.data(), outLen);
                                     g_ipcDecodingPeer = 0;
                                     info->unsent.append(reinterpret_cast<const char*>(reply.data()), outLen);
                                     replied = true;
                                     if (g_ipcCloseSender) {
                                       ipcFlush(thread, info);
                                       return false;
                                     }
                                     // Checked per packet, so a burst of requests never queues more.
                                     return info->unsent.size() <= kIpcMaxQueuedReplyBytes || ipcFlush(thread, info);
                                   });
    ipcAccountBuffer(thread, heldBefore, info->frame.buffer.capacity());
    if (!keep) {
      XLOG_E("%s: closing connection %p of server %s", __func__, static_cast<void*>(info), name.c_str());
      return false;
    }
    if (thread->bufferedBytes > kIpcMaxBufferedBytes) {
      XLOG_E("%s: half-received packets of server %s hold %zu bytes, more than %zu; closing connection %p", __func__,
             name.c_str(), thread->bufferedBytes, kIpcMaxBufferedBytes, static_cast<void*>(info));
      return false;
    }
    if (replied && !ipcFlush(thread, info)) return false;
    // A connection that now holds part of a packet can give way to a new one.
    if (thread->acceptPaused && !info->frame.buffer.empty()) ipcWatchListener(thread, true);
    // A short read took all there was; the epoll set reports the connection again when more comes.
    if (static_cast<size_t>(n) < sizeof chunk && !hungUp) return true;
  }
}

// Accepts one connection (one a turn: a listener that stays ready is reported again by the next wait,
// after the stop and the ready connections have had their look, so peers that connect without end hold
// nothing up, and no accept is made only to learn that none is left). The new connection, or null.
IpcConnectionInfo* ipcAcceptConnection(IpcServerThread* thread) {
  for (;;) {
    // At the cap a place is made only for a connection that waits: none is closed for nothing.
    if (thread->connections.size() >= thread->maxConnections) {
      pollfd waiting{thread->listenFd, POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 1) return nullptr;
    }
    if (thread->connections.size() >= thread->maxConnections && !ipcMakeRoom(thread)) {
      if (!thread->capLogged)
        XLOG_E("%s: server %s has %d connections open, none idle or half-sent, new ones wait", "ipcHandleNewConnection",
               thread->serverName.c_str(), static_cast<int>(thread->connections.size()));
      thread->capLogged = true;
      ipcWatchListener(thread, false);
      return nullptr;
    }
    const int fd = ::accept4(thread->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        XLOG_E("%s: accept on server %s failed: %s", "ipcAcceptConnections", thread->serverName.c_str(),
               std::strerror(errno));
      return nullptr;
    }
    int peerPid = 0;
    XlogLimitScope unknownPeer(kXlogLimitSourcePeerUnknown);
    if (!ipcPeerIsSameUser(fd, thread->serverName, &peerPid)) {
      ::close(fd);
      return nullptr;
    }
    if (thread->connections.size() + 1 < thread->maxConnections) thread->capLogged = thread->halfSentLogged = false;
    auto* info = new IpcConnectionInfo(fd, &thread->serverName, thread->nextConnectionSeq++);
    info->frame.maxReplyLen = thread->maxReplyLen;
    info->peerPid = peerPid;
    thread->connections.emplace(info->seq, info);
    info->progressPos = thread->byProgress.insert(thread->byProgress.end(), info);
    info->progressUs = xtimeSteadyUs();
    // Armed before the connection is announced: the time-out runs from this reading, not from a later one.
    ipcArmSweep(thread);
    XLOG_D("%s: New connection received for server %s", "ipcHandleNewConnection", thread->serverName.c_str());
    return info;
  }
}

// Serves the connections among `events` in accept order (see ipcServe) and notes whether the listener
// or the wake-up descriptor is among them.
void ipcServeConnections(IpcServerThread* thread, const epoll_event* events, int n, bool* listenerReady,
                         bool* woken) {
  std::vector<std::pair<uint64_t, uint32_t>> ready;
  for (int k = 0; k < n; ++k) {
    if (events[k].data.u64 == kIpcListenerTag)
      *listenerReady = true;
    else if (events[k].data.u64 == kIpcWakeTag)
      *woken = true;
    else
      ready.emplace_back(static_cast<uint64_t>(events[k].data.u64), static_cast<uint32_t>(events[k].events));
  }
  std::sort(ready.begin(), ready.end());
  // Looked up again on each step: a decode function may run for long, but connections are closed
  // only here, on this thread, so a missing one was closed by an earlier step of this turn.
  for (const auto& [seq, what] : ready) {
    if (thread->stopAsked.load()) break;
    const auto it = thread->connections.find(seq);
    if (it == thread->connections.end()) continue;
    IpcConnectionInfo* info = it->second;
    // A peer is a source from its first byte: every line its connection makes the server write counts.
    XlogLimitScope peer(xlogLimitPeerSource(info->peerPid));
    bool keep = true;
    if (what & EPOLLOUT) keep = ipcFlush(thread, info);
    if (keep && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
      keep = ipcReadCommand(thread, info, (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    if (!keep) ipcCloseConnection(thread, info);
  }
}

// Events a look at the epoll set without waiting takes at most: with a full batch, more may be ready.
constexpr int kIpcLookEvents = 64;
// While new connections are found empty, one in this many is still read at once, to notice when their
// bytes come first again.
constexpr uint32_t kIpcReadOnAcceptProbe = 8;

// Accepts a connection and, when that pays, reads it at once: every sender of the product writes its
// packet right after it connects, so the bytes are often there already, and the connection enters the
// epoll set only if it stays open after that read (for its peer's close, or for more). A sender that
// shares this thread's processor is another matter: its connect wakes this thread, which runs before
// the sender writes, so the read finds nothing. After such a miss new connections only join the epoll
// set, whose next wait reports their bytes, and one in kIpcReadOnAcceptProbe is read at once to see
// whether that has changed.
// Reading a new connection before the older ones would break one sender's order when one of them
// holds an earlier packet of the same sender: that packet was written before this connection was
// made, so its event is in the epoll set already, and a look without waiting serves such connections
// first. When that look comes back full, the new connection waits for its turn in the set like the
// others.
void ipcAcceptAndRead(IpcServerThread* thread, bool* woken) {
  IpcConnectionInfo* info = ipcAcceptConnection(thread);
  if (!info) return;
  const int64_t source = xlogLimitPeerSource(info->peerPid);
  bool readNow = thread->readOnAccept || ++thread->acceptedUnread >= kIpcReadOnAcceptProbe;
  if (readNow && thread->connections.size() > 1) {
    epoll_event events[kIpcLookEvents];
    int n;
    do {
      n = epoll_wait(thread->epollFd, events, kIpcLookEvents, 0);
    } while (n < 0 && errno == EINTR);
    bool listenerAgain = false;  // taken on the next turn: newer than this one
    if (n > 0) ipcServeConnections(thread, events, n, &listenerAgain, woken);
    readNow = n >= 0 && n < kIpcLookEvents;
  }
  XlogLimitScope peer(source);
  bool keep = true;
  if (readNow && !thread->stopAsked.load()) {
    bool found = false;
    keep = ipcReadCommand(thread, info, false, &found);
    thread->readOnAccept = found;
    thread->acceptedUnread = 0;
  }
  if (keep) keep = ipcRegister(thread, info);
  if (!keep) ipcCloseConnection(thread, info);
}

// One turn over the events of one wait: the ready connections oldest first, then a new one is
// accepted. A client sends each packet on a connection of its own, so one sender's packets come in on
// successive connections; it wrote every earlier packet before it connected again, so those bytes are
// already waiting on the older connections when a newer one is seen. Taking the ready connections in
// accept order hands one sender's packets to the decode function in the order it sent them.
void ipcServe(IpcServerThread* thread, const epoll_event* events, int n) {
  ++thread->turn;
  bool listenerReady = false;
  bool woken = false;
  ipcServeConnections(thread, events, n, &listenerReady, &woken);
  if (listenerReady && !thread->stopAsked.load()) ipcAcceptAndRead(thread, &woken);
  if (woken) {
    uint64_t count = 0;
    if (::read(thread->wakeFd, &count, sizeof count) != sizeof count) {}  // nothing to clear
    bool due = false;
    {
      std::lock_guard<std::mutex> lock(thread->sweepTarget->mutex);
      std::swap(due, thread->sweepTarget->due);
    }
    if (due) ipcSweep(thread);
  }
  ipcCloseAtTurnEnd(thread);
  if (thread->trimPending) {
    thread->trimPending = false;
    malloc_trim(0);
  }
}

[[noreturn]] void ipcListenFailed(const std::string& serverName, int error, const char* text) {
  XLOG_E("IpcServer Failed to listen on %s, error: %d(%s)", serverName.c_str(), error, text);
  XPL_FATAL();
}

}  // namespace

void IpcServerThread::run() {
  XLOG_D("IpcServerThread %s called for server: %s", "run", serverName.c_str());
  // A file already at the path belongs to a live owner or to a crashed one, and only the holder of the
  // instance's lifetime mutex may clear it (ipcRemoveStaleServer): it is never taken over here.
  const std::string path = ipcGetSocketPath(serverName);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) ipcListenFailed(serverName, EADDRINUSE, "socket file already exists");
  listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) ipcListenFailed(serverName, errno, std::strerror(errno));
  // The socket is bound and listening under a name of this process's own, then linked to its path:
  // a client that finds the path can connect at once, and of two servers of one name only the first
  // link succeeds.
  static std::atomic<unsigned> bindCount{0};
  const std::string bound = path.substr(0, path.rfind('/') + 1) + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(bindCount++);
  ::unlink(bound.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (bound.size() >= sizeof addr.sun_path) ipcListenFailed(serverName, ENAMETOOLONG, "socket path too long");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bound.c_str());
  // The folder is private to the user; the file is made so as well.
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(bound.c_str(), 0700) != 0 ||
      ::listen(listenFd, SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(bound.c_str());
    ipcListenFailed(serverName, error, std::strerror(error));
  }
  const int linked = ::link(bound.c_str(), path.c_str());
  const int linkError = errno;
  ::unlink(bound.c_str());
  if (linked != 0) ipcListenFailed(serverName, linkError, std::strerror(linkError));
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) ipcListenFailed(serverName, errno, std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kIpcListenerTag;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) ipcListenFailed(serverName, errno, std::strerror(errno));
  ev.data.u64 = kIpcWakeTag;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
  // Each connection holds a descriptor; stay well inside the process's limit so that accepting never
  // fails for want of one.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    maxConnections = std::min<size_t>(kIpcMaxConnections, std::max<size_t>(16, files.rlim_cur / 2));
  {
    std::lock_guard<std::mutex> lock(sweepTarget->mutex);
    sweepTarget->wakeFd = wakeFd;
  }
  listening.set_value();
  epoll_event events[256];
  while (!stopAsked.load()) {
    // After a turn the next one's events (a sender's next request, a peer's hang-up) often follow
    // within tens of microseconds: the set is looked at a while before the thread sleeps in it. A
    // connect or a send that has to wake a sleeping thread waits for its halted processor to be woken
    // (inside a virtual machine about 20 us on a busy machine, as long again as the whole request);
    // one that finds it looking does not.
    int n = 0;
    xtimeSpinFor(kXtimeSpinUs, [&] {
      n = epoll_wait(epollFd, events, 256, 0);
      return n != 0 || stopAsked.load();
    });
    if (n == 0) {
      if (stopAsked.load()) break;
      n = epoll_wait(epollFd, events, 256, -1);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      XLOG_E("%s: waiting on server %s failed: %s", "IpcServerThread::run", serverName.c_str(), std::strerror(errno));
      break;
    }
    ipcServe(this, events, n);
  }
  {
    std::lock_guard<std::mutex> lock(sweepTarget->mutex);
    sweepTarget->wakeFd = -1;
  }
  while (!connections.empty()) ipcCloseConnection(this, connections.begin()->second);
  ipcCloseAtTurnEnd(this);
  ::close(epollFd);
  epollFd = -1;
  ::close(wakeFd);
  wakeFd = -1;
  ::close(listenFd);
  listenFd = -1;
  ::unlink(path.c_str());
}

std::string ipcGetSocketPath(const std::string& serverName) {
  const std::string dir = xplSysRoot() + "/ipc";
  {
    // Private to the user: other users can neither reach the sockets nor plant files here. Made once
    // per folder, since every send asks for the path.
    static std::mutex madeMutex;
    static std::string made;
    std::lock_guard<std::mutex> lock(madeMutex);
    if (made != dir) {
      if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        XLOG_E("%s: cannot create %s: %s", __func__, dir.c_str(), std::strerror(errno));
      else
        made = dir;
    }
  }
  std::string name;
  for (unsigned char c : serverName) {
    if (std::isalnum(c) || c == '_' || c == '-' || (c == '.' && !name.empty())) {
      name += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      name += esc;
    }
  }
  if (dir.size() + 1 + name.size() > kIpcMaxPathLen) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a: the same name gives the same file in every process
    for (unsigned char c : serverName) h = (h ^ c) * 1099511628211ull;
    char hashed[24];
    std::snprintf(hashed, sizeof hashed, "h%016llx", static_cast<unsigned long long>(h));
    name = hashed;
  }
  return dir + "/" + name;
}

int ipcRemoveStaleServer(const std::string& serverName) {
  const std::string path = ipcGetSocketPath(serverName);
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISSOCK(st.st_mode)) {
    XLOG_E("%s: %s is not a socket, left in place", __func__, path.c_str());
    return -1;
  }
  if (unlink(path.c_str()) != 0) {
    XLOG_E("%s: cannot remove %s: %s", __func__, path.c_str(), std::strerror(errno));
    return -1;
  }
  XLOG_I("%s: removed stale socket of server %s", __func__, serverName.c_str());
  return 0;
}

// Forgets the packet being assembled; the server's reply bound stays. A large buffer is let go rather
// than kept for a connection that may never send that much again.
static void ipcFrameReset(IpcFrameState& state) {
  if (state.buffer.capacity() > 64 * 1024)
    std::vector<uint8_t>().swap(state.buffer);
  else
    state.buffer.clear();
  state.packetLen = 0;
  state.outLen = 0;
}

bool ipcFrameFeed(IpcFrameState& state, const uint8_t* data, size_t size, const std::string& serverName,
                  const IpcPacketFn& onPacket) {
  const char* name = serverName.c_str();
  size_t pos = 0;
  while (pos < size) {
    if (state.packetLen == 0) {
      const size_t take = std::min<size_t>(kIpcPacketHeaderSize - state.buffer.size(), size - pos);
      state.buffer.insert(state.buffer.end(), data + pos, data + pos + take);
      pos += take;
      if (state.buffer.size() < kIpcPacketHeaderSize) return true;
      const uint32_t packetLen = ipcReadU32(state.buffer.data() + 4);
      const uint32_t outLen = ipcReadU32(state.buffer.data() + 8);
      XLOG_D("%s for serverName %s, packetLen = %u, buffer.size = %d, opcode = 0x%x, outLen = %d", __func__, name,
             packetLen, static_cast<int>(state.buffer.size()), ipcReadU32(state.buffer.data()), static_cast<int>(outLen));
      if (packetLen < kIpcPacketHeaderSize) {
        XLOG_E("%s for serverName %s, bytesToRead %d is negative, packetLen = %u, buffer size = %d", __func__, name,
               static_cast<int>(packetLen) - static_cast<int>(kIpcPacketHeaderSize), packetLen,
               static_cast<int>(kIpcPacketHeaderSize));
        ipcFrameReset(state);
        return false;
      }
      if (packetLen > kIpcMaxPacketLen || outLen > state.maxReplyLen) {
        XLOG_E("%s for serverName %s, refusing packetLen = %u, outLen = %u", __func__, name, packetLen, outLen);
        ipcFrameReset(state);
        return false;
      }
      state.packetLen = packetLen;
      state.outLen = outLen;
    }
    const size_t take = std::min<size_t>(state.packetLen - state.buffer.size(), size - pos);
    // Grown as bytes arrive (a header alone reserves nothing) and never past the packet's length.
    if (state.buffer.size() + take > state.buffer.capacity())
      state.buffer.reserve(std::min<size_t>(state.packetLen, std::max(state.buffer.size() + take, 2 * state.buffer.capacity())));
    state.buffer.insert(state.buffer.end(), data + pos, data + pos + take);
    pos += take;
    if (state.buffer.size() < state.packetLen) {
      XLOG_D("%s for serverName %s, bufferReadSize = %d, packetLen = %u", __func__, name,
             static_cast<int>(state.buffer.size()), state.packetLen);
      return true;
    }
    const bool ok = onPacket(state.buffer.data(), state.packetLen, state.outLen);
    ipcFrameReset(state);
    if (!ok) return false;
  }
  return true;
}

int ipcServerInit(IpcServerThread** serverThreadOut, const std::string& serverName, IpcDecodeFn decodeFunction,
                  uint32_t maxReplyLen) {
  XLOG_D("%s: called with name = %s", __func__, serverName.c_str());
  auto* thread = new IpcServerThread(serverName, decodeFunction, std::min(maxReplyLen, kIpcMaxReplyLen));
  std::future<void> listening = thread->listening.get_future();
  *serverThreadOut = thread;
  thread->start(QThread::InheritPriority);
  // Return only once peers can connect, so a process that hands its command over right after our
  // start finds the server.
  listening.wait();
  return 0;
}

void ipcServerCloseSender() { g_ipcCloseSender = true; }

int ipcServerDecodingPeer() { return g_ipcDecodingPeer; }

// The log's own limit, shared with every other outside source.
static_assert(kIpcLogLinesPerWindow == kXlogLimitLines && kIpcLogWindowUs == kXlogLimitWindowUs);

bool ipcServerLogAllowed(uint32_t what, uint64_t* suppressed) {
  return xlogLimitAllowed(xlogLimitPeerSource(g_ipcDecodingPeer), what, suppressed);
}

int ipcServerFini(IpcServerThread* serverThread) {
  XLOG_D("%s called", __func__);
  if (!serverThread) return 0;
  serverThread->stopAsked.store(true);
  ipcWake(*serverThread->sweepTarget, false);
  // The thread ends within a turn unless a decode function is still inside a request handler; the stop
  // never waits on that for long. Such a thread is left to the process's end (a running thread cannot
  // be deleted); it closes its sockets once the request returns.
  if (!serverThread->wait(kIpcServerStopWaitMs)) {
    XLOG_W("%s: server %s still busy in a request after %d ms, left running", __func__,
           serverThread->serverName.c_str(), kIpcServerStopWaitMs);
    return 0;
  }
  delete serverThread;
  return 0;
}
