// Server side of the local-socket packets: one thread owns the server and its connections, frames
// the packets of each connection by their header and hands every whole packet to the decode function.
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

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
#include <mutex>

#include "ipc/ipc.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IPC;

// Unix socket paths are limited to 107 bytes, and the listener binds first at the path plus a
// 6-character temporary folder name and "/s"; longer names get a fixed-length hashed form.
static constexpr size_t kIpcMaxPathLen = 90;

namespace {
struct IpcConnectionInfo;
}

class IpcServerThread : public QThread {
 public:
  IpcServerThread(const std::string& name, IpcDecodeFn decode) : serverName(name), decodeFunction(decode) {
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
  std::promise<void> listening;
  // Open connections in the order they were accepted, and the number the next one gets. Touched on
  // this thread only.
  std::list<IpcConnectionInfo*> connections;
  uint64_t nextConnectionSeq = 0;
  // Set while older connections are being read before a newer one.
  bool readingInOrder = false;
};

namespace {

struct IpcConnectionInfo {
  QLocalSocket* socket = nullptr;
  IpcFrameState frame;
  const std::string* serverName = nullptr;
  uint64_t seq = 0;  // accept order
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

void ipcReadCommand(IpcConnectionInfo* info, IpcDecodeFn decodeFunction) {
  QLocalSocket* socket = info->socket;
  const std::string& name = *info->serverName;
  XLOG_D("%s called for info %p", __func__, static_cast<void*>(info));
  XLOG_D("%s called for serverName %s", __func__, name.c_str());
  while (socket->bytesAvailable() > 0) {
    const QByteArray chunk = socket->readAll();
    const bool keep = ipcFrameFeed(
        info->frame, reinterpret_cast<const uint8_t*>(chunk.constData()), static_cast<size_t>(chunk.size()), name,
        [&](const uint8_t* packet, uint32_t length, uint32_t outLen) {
          XLOG_D("%s for serverName %s, calling decodeFunction", "ipcReadCommand", name.c_str());
          if (outLen == 0) return decodeFunction(socket, packet, length, nullptr, 0);
          std::vector<uint8_t> reply(outLen, 0);
          if (!decodeFunction(socket, packet, length, reply.data(), outLen)) return false;
          socket->write(reinterpret_cast<const char*>(reply.data()), outLen);
          socket->flush();
          return true;
        });
    if (!keep) {
      XLOG_E("%s: closing connection %p of server %s", __func__, static_cast<void*>(info), name.c_str());
      socket->abort();
      return;
    }
  }
}

// The open connection with the lowest accept number in [from, to), or null.
IpcConnectionInfo* ipcFindConnection(IpcServerThread* thread, uint64_t from, uint64_t to) {
  for (IpcConnectionInfo* info : thread->connections)
    if (info->seq >= from && info->seq < to) return info;  // the list is in accept order
  return nullptr;
}

// A client sends each packet on a connection of its own, so one sender's packets come in on
// successive connections, and the event loop may report a newer connection's bytes first (a
// connection accepted before its bytes came waits for the next turn of the loop, while a newer one
// is read at once). The sender wrote every earlier packet before it connected again, so those bytes
// are already waiting on the older connections: taking them first, oldest first, hands one sender's
// packets to the decode function in the order it sent them.
void ipcReadConnection(IpcServerThread* thread, IpcConnectionInfo* info) {
  if (!thread->readingInOrder) {
    const uint64_t seq = info->seq;
    thread->readingInOrder = true;
    // Looked up again on each step: a decode function may close connections, and the info of a
    // closed one is freed with its socket.
    for (uint64_t next = 0; IpcConnectionInfo* older = ipcFindConnection(thread, next, seq);) {
      next = older->seq + 1;
      // Reads what the kernel holds without waiting; readyRead brings it back here, where it is
      // decoded at once since readingInOrder is set.
      if (older->socket->state() == QLocalSocket::ConnectedState) older->socket->waitForReadyRead(0);
    }
    thread->readingInOrder = false;
    info = ipcFindConnection(thread, seq, seq + 1);
    if (!info) return;
  }
  ipcReadCommand(info, thread->decodeFunction);
}

void ipcHandleNewConnection(QLocalServer* server, IpcServerThread* thread) {
  while (QLocalSocket* socket = server->nextPendingConnection()) {
    if (!ipcPeerIsSameUser(socket, thread->serverName)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto* info = new IpcConnectionInfo(socket, &thread->serverName, thread->nextConnectionSeq++);
    thread->connections.push_back(info);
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
      thread->connections.remove(info);
      delete info;
    });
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
  server.close();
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
        state = IpcFrameState{};
        return false;
      }
      if (packetLen > kIpcMaxPacketLen || outLen > kIpcMaxReplyLen) {
        XLOG_E("%s for serverName %s, refusing packetLen = %u, outLen = %u", __func__, name, packetLen, outLen);
        state = IpcFrameState{};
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
    state.buffer.clear();
    state.packetLen = 0;
    state.outLen = 0;
    if (!ok) return false;
  }
  return true;
}

int ipcServerInit(IpcServerThread** serverThreadOut, const std::string& serverName, IpcDecodeFn decodeFunction) {
  XLOG_D("%s: called with name = %s", __func__, serverName.c_str());
  auto* thread = new IpcServerThread(serverName, decodeFunction);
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
