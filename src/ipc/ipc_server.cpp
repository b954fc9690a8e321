// Server side of the local-socket packets: one thread owns the server and its connections, frames
// the packets of each connection by their header and hands every whole packet to the decode function.
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IPC;

// Unix socket paths are limited to 107 bytes, and the listener binds first at the path plus a
// 6-character temporary folder name and "/s"; longer names get a fixed-length hashed form.
static constexpr size_t kIpcMaxPathLen = 90;

namespace {
struct IpcConnectionInfo;
// What an xtimer callback may still reach of a server: the thread nulls it under the mutex before its
// event loop's objects go away, so a sweep that comes due late finds nothing to post to.
struct IpcSweepTarget {
  std::mutex mutex;
  QObject* receiver = nullptr;
};
}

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
  // Open connections by accept number, and the number the next one gets.
  std::map<uint64_t, IpcConnectionInfo*> connections;
  uint64_t nextConnectionSeq = 0;
  size_t maxConnections = kIpcMaxConnections;
  bool refusingLogged = false;
  // Connections by the time they last made progress (accepted or completed a packet), oldest first:
  // the time-out sweep looks at the front only.
  std::list<IpcConnectionInfo*> byProgress;
  std::shared_ptr<IpcSweepTarget> sweepTarget = std::make_shared<IpcSweepTarget>();
  bool sweepArmed = false;
  // Readiness of every connection's socket, so that finding the older connections with bytes waiting
  // costs what is ready, not what is open.
  int epollFd = -1;
  // Set while older connections are being read before a newer one.
  bool readingInOrder = false;
};

namespace {

struct IpcConnectionInfo {
  QLocalSocket* socket = nullptr;
  IpcFrameState frame;
  const std::string* serverName = nullptr;
  uint64_t seq = 0;  // accept order
  int64_t progressUs = 0;
  std::list<IpcConnectionInfo*>::iterator progressPos;
  IpcConnectionInfo(QLocalSocket* s, const std::string* name, uint64_t n) : socket(s), serverName(name), seq(n) {
    XLOG_D("%s called for serverName %s, packetLen = %u", "IpcConnectionInfo", name->c_str(), frame.packetLen);
  }
};

uint32_t ipcReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

// Only processes of this user may talk to the player: the socket file is private to the user and
// the peer's credentials are checked on top, since a socket can be handed to another process.
bool ipcPeerIsSameUser(QLocalSocket* socket, const std::string& serverName) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  const int fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    XLOG_E("%s: cannot read peer credentials on server %s: %s", __func__, serverName.c_str(), std::strerror(errno));
    return false;
  }
  if (cred.uid != geteuid()) {
    XLOG_E("%s: refusing peer pid %d uid %u on server %s", __func__, static_cast<int>(cred.pid),
           static_cast<unsigned>(cred.uid), serverName.c_str());
    return false;
  }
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
  std::vector<QLocalSocket*> expired;
  for (IpcConnectionInfo* info : thread->byProgress) {
    if (now - info->progressUs < kIpcPacketTimeoutUs) break;
    expired.push_back(info->socket);
  }
  for (QLocalSocket* socket : expired) {
    // The info leaves byProgress when its socket is destroyed, later; keep it out of the next sweep.
    XLOG_W("%s: closing a connection of server %s that completed no packet within %lld s", __func__,
           thread->serverName.c_str(), static_cast<long long>(kIpcPacketTimeoutUs / 1000000));
    socket->abort();
    socket->deleteLater();
  }
  ipcArmSweep(thread);
}

void ipcArmSweep(IpcServerThread* thread) {
  if (thread->sweepArmed) return;
  IpcConnectionInfo* oldest = nullptr;
  for (IpcConnectionInfo* info : thread->byProgress) {
    if (info->socket->state() == QLocalSocket::ConnectedState) {
      oldest = info;
      break;
    }
  }
  if (!oldest) return;
  thread->sweepArmed = true;
  const int64_t delay = std::max<int64_t>(0, oldest->progressUs + kIpcPacketTimeoutUs - xtimeSteadyUs());
  xtimerAdd(delay, [target = thread->sweepTarget, thread] {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->receiver)
      QMetaObject::invokeMethod(target->receiver, [thread] { ipcSweep(thread); }, Qt::QueuedConnection);
  });
}

// Sends the reply bytes of a packet, unless the peer leaves so many unread that it must be cut off.
bool ipcSendReply(IpcConnectionInfo* info, const uint8_t* reply, uint32_t outLen) {
  info->socket->write(reinterpret_cast<const char*>(reply), outLen);
  info->socket->flush();
  const qint64 queued = info->socket->bytesToWrite();
  if (queued > static_cast<qint64>(kIpcMaxQueuedReplyBytes)) {
    XLOG_E("%s: peer of server %s leaves %lld reply bytes unread, closing", __func__, info->serverName->c_str(),
           static_cast<long long>(queued));
    return false;
  }
  return true;
}

void ipcReadCommand(IpcServerThread* thread, IpcConnectionInfo* info) {
  QLocalSocket* socket = info->socket;
  const std::string& name = *info->serverName;
  const IpcDecodeFn decodeFunction = thread->decodeFunction;
  XLOG_D("%s called for info %p", __func__, static_cast<void*>(info));
  XLOG_D("%s called for serverName %s", __func__, name.c_str());
  while (socket->bytesAvailable() > 0) {
    const QByteArray chunk = socket->readAll();
    const bool keep = ipcFrameFeed(
        info->frame, reinterpret_cast<const uint8_t*>(chunk.constData()), static_cast<size_t>(chunk.size()), name,
        [&](const uint8_t* packet, uint32_t length, uint32_t outLen) {
          XLOG_D("%s for serverName %s, calling decodeFunction", "ipcReadCommand", name.c_str());
          ipcNoteProgress(thread, info);
          // What the decoder does not understand is its own to log; the framing is intact, so the
          // connection goes on with the next packet.
          if (outLen == 0) {
            decodeFunction(socket, packet, length, nullptr, 0);
            return true;
          }
          std::vector<uint8_t> reply(outLen, 0);
          decodeFunction(socket, packet, length, reply.data(), outLen);
          return ipcSendReply(info, reply.data(), outLen);
        });
    if (!keep) {
      XLOG_E("%s: closing connection %p of server %s", __func__, static_cast<void*>(info), name.c_str());
      socket->abort();
      return;
    }
  }
}

IpcConnectionInfo* ipcFindConnection(IpcServerThread* thread, uint64_t seq) {
  const auto it = thread->connections.find(seq);
  return it == thread->connections.end() ? nullptr : it->second;
}

// A client sends each packet on a connection of its own, so one sender's packets come in on
// successive connections, and the event loop may report a newer connection's bytes first (a
// connection accepted before its bytes came waits for the next turn of the loop, while a newer one
// is read at once). The sender wrote every earlier packet before it connected again, so those bytes
// are already waiting on the older connections: taking them first, oldest first, hands one sender's
// packets to the decode function in the order it sent them. Only connections the kernel reports
// readable are looked at, so idle ones cost nothing here.
void ipcReadConnection(IpcServerThread* thread, IpcConnectionInfo* info) {
  if (!thread->readingInOrder) {
    const uint64_t seq = info->seq;
    thread->readingInOrder = true;
    for (;;) {
      epoll_event events[64];
      const int n = epoll_wait(thread->epollFd, events, 64, 0);
      std::vector<uint64_t> older;
      for (int k = 0; k < n; ++k)
        if (events[k].data.u64 < seq) older.push_back(events[k].data.u64);
      if (older.empty()) break;
      std::sort(older.begin(), older.end());
      bool progressed = false;
      // Looked up again on each step: a decode function may close connections, and the info of a
      // closed one is freed with its socket.
      for (uint64_t olderSeq : older) {
        IpcConnectionInfo* o = ipcFindConnection(thread, olderSeq);
        if (!o || o->socket->state() != QLocalSocket::ConnectedState) continue;
        // Reads what the kernel holds without waiting; readyRead brings it back here, where it is
        // decoded at once since readingInOrder is set.
        if (o->socket->waitForReadyRead(0)) progressed = true;
      }
      if (!progressed || n < 64) break;
    }
    thread->readingInOrder = false;
    info = ipcFindConnection(thread, seq);
    if (!info) return;
  }
  ipcReadCommand(thread, info);
}

void ipcHandleNewConnection(QLocalServer* server, IpcServerThread* thread) {
  while (QLocalSocket* socket = server->nextPendingConnection()) {
    if (!ipcPeerIsSameUser(socket, thread->serverName)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (thread->connections.size() >= thread->maxConnections) {
      // Logged once per episode: a flood of connections must not become a flood of log lines.
      if (!thread->refusingLogged)
        XLOG_E("%s: server %s has %d connections open, closing new ones", __func__, thread->serverName.c_str(),
               static_cast<int>(thread->connections.size()));
      thread->refusingLogged = true;
      socket->abort();
      socket->deleteLater();
      continue;
    }
    thread->refusingLogged = false;
    auto* info = new IpcConnectionInfo(socket, &thread->serverName, thread->nextConnectionSeq++);
    info->frame.maxReplyLen = thread->maxReplyLen;
    thread->connections.emplace(info->seq, info);
    info->progressPos = thread->byProgress.insert(thread->byProgress.end(), info);
    info->progressUs = xtimeSteadyUs();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = info->seq;
    // The registration goes when the socket's descriptor is closed; a stale event names a sequence
    // number that is no longer in the table and is skipped.
    if (epoll_ctl(thread->epollFd, EPOLL_CTL_ADD, static_cast<int>(socket->socketDescriptor()), &ev) != 0)
      XLOG_W("%s: cannot watch connection of server %s: %s", __func__, thread->serverName.c_str(),
             std::strerror(errno));
    XLOG_D("%s: New connection received for server %s", __func__, thread->serverName.c_str());
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [info, thread] { ipcReadConnection(thread, info); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [info] {
      XLOG_D("%s called for serverName %s info %p bytes %d state %d", "ipcDestroyConnection", info->serverName->c_str(),
             static_cast<void*>(info), static_cast<int>(info->socket->bytesAvailable()),
             static_cast<int>(info->socket->state()));
      info->socket->deleteLater();
    });
    // The info lives as long as the socket object; freeing it on destruction (rather than on
    // about-to-close) keeps it valid for a read handler that is still running when the peer closes.
    QObject::connect(socket, &QObject::destroyed, [info, thread] {
      XLOG_D("%s:%d AboutToClose cleaning info %p", __func__, __LINE__, static_cast<void*>(info));
      thread->connections.erase(info->seq);
      thread->byProgress.erase(info->progressPos);
      delete info;
    });
    ipcArmSweep(thread);
    // A client connects and writes at once, so its packet is usually waiting already: read it now
    // rather than on the next turn of the event loop (older connections first, as always).
    if (socket->bytesAvailable() > 0 || socket->waitForReadyRead(0)) ipcReadConnection(thread, info);
  }
}

}  // namespace

void IpcServerThread::run() {
  XLOG_D("IpcServerThread %s called for server: %s", "run", serverName.c_str());
  QLocalServer server;
  server.setSocketOptions(QLocalServer::UserAccessOption);
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    XLOG_E("IpcServer Failed to listen on %s, error: %d(%s)", serverName.c_str(), errno, std::strerror(errno));
    XPL_FATAL();
  }
  // Each connection holds a descriptor; stay well inside the process's limit so that accepting never
  // fails for want of one.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    maxConnections = std::min<size_t>(kIpcMaxConnections, std::max<size_t>(16, files.rlim_cur / 2));
  {
    std::lock_guard<std::mutex> lock(sweepTarget->mutex);
    sweepTarget->receiver = &server;
  }
  QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, this] { ipcHandleNewConnection(&server, this); });
  // The listener binds in a temporary folder and renames the socket into place, which would silently
  // take the name from a live server. A file already there belongs to a live owner or to a crashed
  // one, and only the holder of the instance's lifetime mutex may clear it (ipcRemoveStaleServer).
  const std::string path = ipcGetSocketPath(serverName);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    XLOG_E("IpcServer Failed to listen on %s, error: %d(%s)", serverName.c_str(),
           static_cast<int>(QAbstractSocket::AddressInUseError), "socket file already exists");
    XPL_FATAL();
  }
  if (!server.listen(QString::fromStdString(path))) {
    XLOG_E("IpcServer Failed to listen on %s, error: %d(%s)", serverName.c_str(), static_cast<int>(server.serverError()),
           server.errorString().toUtf8().constData());
    XPL_FATAL();
  }
  listening.set_value();
  exec();
  {
    std::lock_guard<std::mutex> lock(sweepTarget->mutex);
    sweepTarget->receiver = nullptr;
  }
  server.close();
  close(epollFd);
  epollFd = -1;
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

// Forgets the packet being assembled; the server's reply bound stays.
static void ipcFrameReset(IpcFrameState& state) {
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

int ipcServerFini(IpcServerThread* serverThread) {
  XLOG_D("%s called", __func__);
  if (!serverThread) return 0;
  serverThread->quit();
  serverThread->wait();
  delete serverThread;
  return 0;
}
