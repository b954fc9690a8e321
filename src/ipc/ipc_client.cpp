// Client side of the local-socket packets: one thread per process owns every client socket; callers
// hand it their send or read and wait for the result. The thread serves a queue of its own rather
// than an event loop: a call costs one wake-up of the client thread and one of the caller, and the
// socket is a plain descriptor, so a request makes no system calls beyond its own. Each side looks for
// the other's word for a few tens of microseconds before it sleeps: most calls are answered within
// that, and waking a thread that slept costs as much again (its processor idles, halted, until an
// interrupt from another one, dearest inside a virtual machine).
#include <QSemaphore>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IPC;

namespace {

// One piece of work for the client thread: run(arg), then its caller is told on doneFd. A job nobody
// waits for (doneFd -1) was allocated by its poster and is freed once run.
struct IpcClientJob {
  int (*run)(void* arg) = nullptr;
  void* arg = nullptr;
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};  // set once result is, before the word on doneFd
  int doneFd = -1;
};

// Both hand-offs, the job to the client thread and the word that it is done back to the caller, go
// through pipes, not a condition or a semaphore: the thread that writes to a pipe goes on to wait for
// the answer, and the kernel lets the reader take over its processor at once, instead of queueing it
// behind whatever else runs on a busy machine.
bool ipcWritePipe(int fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // pipe writes of at most PIPE_BUF bytes are whole or fail
  }
}

bool ipcReadPipe(int fd, void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Sockets a job disconnected, closed by the client thread once the job's caller is on its way: the
// close (and the wake-up of the server it causes) is no part of the caller's wait. A socket is closed
// after the next job's answer, when that job comes while the thread still looks for work, else before
// the thread sleeps: the hang-up then reaches the server together with the next job's connection (or
// while it serves it), and one turn of its loop serves both instead of a wake-up for each. Touched on
// the client thread only.
std::vector<int> g_closeAfterAnswer;
// Those of them disconnected by jobs before the last one: closed after the running job's answer.
std::vector<int> g_closeNow;

void ipcCloseSockets(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

class IpcClientThread : public QThread {
 public:
  IpcClientThread() {
    setObjectName("IpcClientThread");
    if (::pipe2(jobs_, O_CLOEXEC) != 0) {
      XLOG_E("%s: cannot make the job pipe: %s", "ipcClientInit", std::strerror(errno));
      XPL_FATAL();
    }
  }
  void run() override {
    XLOG_D("%s: IpcClientThread run method called", __func__);
    running.release();
    IpcClientJob* job = nullptr;
    // A null job ends the thread (ipcClientThreadStop).
    for (;;) {
      // A caller's next call often follows its last one at once (a request's send, then its read).
      if (!xtimeSpinFor(kXtimeSpinUs, [this] { return posted_.load(std::memory_order_acquire) != 0; })) {
        // Nothing more soon: close everything before sleeping.
        ipcCloseSockets(g_closeNow);
        ipcCloseSockets(g_closeAfterAnswer);
      }
      if (!ipcReadPipe(jobs_[0], &job, sizeof job) || !job) break;
      posted_.fetch_sub(1, std::memory_order_relaxed);
      const int doneFd = job->doneFd;
      job->result.store(job->run(job->arg), std::memory_order_release);
      if (doneFd < 0) {
        delete job;
      } else {
        job->done.store(true, std::memory_order_release);
        const char done = 1;
        ipcWritePipe(doneFd, &done, 1);
      }
      ipcCloseSockets(g_closeNow);
      g_closeNow.swap(g_closeAfterAnswer);
    }
    ipcCloseSockets(g_closeNow);
    ipcCloseSockets(g_closeAfterAnswer);
  }
  // Pipe writes of a pointer are atomic, so jobs from several threads are served one after the other,
  // in arrival order.
  bool post(IpcClientJob* job) {
    posted_.fetch_add(1, std::memory_order_release);
    return ipcWritePipe(jobs_[1], &job, sizeof job);
  }
  // Released once the thread runs: its start (name, thread data) is behind it.
  QSemaphore running;

 private:
  int jobs_[2] = {-1, -1};
  std::atomic<int> posted_{0};  // jobs posted and not yet taken from the pipe
};

std::mutex g_clientThreadMutex;
// Made by the first client of the process; sockets of long-lived clients (the launcher bridge) stay on
// it until the process exits, when ipcClientThreadStop ends it. The process that made it: a child
// forked without exec has no such thread.
IpcClientThread* g_clientThread = nullptr;
pid_t g_clientThreadPid = 0;
std::atomic<bool> g_clientThreadStopped{false};

// Exit handler: the thread ends and is joined before the exit handlers after this one destroy the
// libraries' statics it could still reach. A call made after it gets -1 instead of waiting for a thread
// that no longer serves.
void ipcClientThreadStop() {
  IpcClientThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_clientThreadMutex);
    if (!g_clientThread || g_clientThreadPid != getpid()) return;
    thread = g_clientThread;
    g_clientThreadStopped.store(true);
  }
  if (!thread->post(nullptr) || !thread->wait(kIpcWaitMs)) XLOG_W("%s: the client thread did not end", __func__);
}

// The pipe on which the client thread tells this calling thread that its job is done; made on the
// thread's first call, closed when the thread ends.
struct IpcDonePipe {
  int fd[2] = {-1, -1};
  IpcDonePipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~IpcDonePipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// Runs `work` on the client thread and waits for its result.
template <class F>
int ipcRunOnClientThread(F work) {
  // A call from the client thread onto itself would wait for ever.
  XPL_ASSERT(QThread::currentThread() != g_clientThread);
  if (g_clientThreadStopped.load()) return -1;
  thread_local IpcDonePipe done;
  if (done.fd[0] < 0) {
    XLOG_E("%s: cannot make a pipe to wait on: %s", "ipcRunOnClientThread", std::strerror(errno));
    return -1;
  }
  IpcClientJob job;
  job.run = [](void* f) { return (*static_cast<F*>(f))(); };
  job.arg = &work;
  job.doneFd = done.fd[1];
  char byte = 0;
  // Once posted the job is waited for: it lives on this stack. Its word on the pipe is read even when
  // the spin saw it done, so the pipe is empty for the next call.
  if (!g_clientThread->post(&job)) XPL_FATAL();
  xtimeSpinFor(kXtimeSpinUs, [&job] { return job.done.load(std::memory_order_acquire); });
  if (!ipcReadPipe(done.fd[0], &byte, 1)) XPL_FATAL();
  return job.result.load(std::memory_order_acquire);
}

// Socket states as the log lines name them.
constexpr int kIpcUnconnectedState = 0;
constexpr int kIpcConnectedState = 3;

// Connects a new socket to path, waiting up to kIpcWaitMs while the server's listen queue is full. The
// socket is non-blocking: each send and read waits in poll with its own limit. A local connect either
// completes at once or finds the queue full; only then is it made again as a blocking one with the
// limit (the usual connect costs no call to set one). The descriptor, or -1 with errno set.
int ipcConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const auto connectOnce = [&] {
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    return rc;
  };
  int rc = connectOnce();
  if (rc != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The listen queue is full: wait for room up to the limit (a blocking connect with a send time-out
    // waits that long, then fails with EAGAIN), then go on non-blocking.
    const timeval limit{kIpcWaitMs / 1000, (kIpcWaitMs % 1000) * 1000};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      rc = connectOnce();
      const int error = errno;
      ::fcntl(fd, F_SETFL, flags);
      errno = error;
    }
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ipcDisconnectOnClientThread(IpcClient* client) {
  if (client->fd < 0) return 0;
  const char* path = client->socketPath.c_str();
  XLOG_D("%s called for server: %s", "ipcDisconnectFromServer", path);
  XLOG_D("Before disconnectFromServer serverName: %s toWrite: %d state: %d", path, 0, kIpcConnectedState);
  // Closed by the client thread once this job's caller (and, when it follows at once, the next one's)
  // has its answer.
  g_closeAfterAnswer.push_back(client->fd);
  client->fd = -1;
  XLOG_D("After disconnectFromServer serverName: %s toWrite: %d state: %d", path, 0, kIpcUnconnectedState);
  client->socketPath.clear();
  return 0;
}

// Writes every byte, each write waiting up to kIpcWaitMs for room. False on failure, with errno set.
bool ipcWriteAll(int fd, const uint8_t* data, uint32_t length) {
  uint32_t written = 0;
  while (written < length) {
    const ssize_t n = ::send(fd, data + written, length - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server reads slower than this writes: wait for room.
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, kIpcWaitMs);
      } while (ready < 0 && errno == EINTR);
      if (ready > 0) continue;
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    if (n <= 0) {
      if (n == 0) errno = ETIMEDOUT;
      return false;
    }
    written += static_cast<uint32_t>(n);
  }
  return true;
}

int ipcSendOnClientThread(IpcClient* client, const uint8_t* data, uint32_t dataLength, bool disconnect) {
  const int64_t startUs = xtimeSteadyUs();
  const std::string path = ipcGetSocketPath(client->serverName);
  const char* server = client->serverName.c_str();
  int result = -1;
  if (dataLength == 0 || dataLength > INT32_MAX) {
    XLOG_W("%s called with invalid data size %d for server %s", __func__, static_cast<int>(dataLength), server);
    return -1;
  }
  XLOG_D("%s: check if we are already connected to server: %s", __func__, server);
  if (client->fd >= 0 && client->socketPath != path) {
    XLOG_W("%s: disconnecting from server: %s, orig server: %s", __func__, client->socketPath.c_str(), server);
    ipcDisconnectOnClientThread(client);
  }
  if (client->fd < 0) {
    XLOG_D("%s: connecting to server: %s", __func__, server);
    client->fd = ipcConnect(path);
    client->connectError = client->fd >= 0 ? 0 : errno;
    if (client->fd >= 0) client->socketPath = path;
  }
  if (client->fd < 0) {
    // A full listen queue that stayed full for the whole wait; anything else (no server, no file) is
    // known at once.
    const int error = errno;
    if (error == EAGAIN || error == ETIMEDOUT)
      XLOG_W("%s: cannot connect to server: %s, socket error: %d(%s)", __func__, server, error, std::strerror(error));
    else
      XLOG_D("%s: Socket in unconnected state, server: %s, socket error: %d(%s)", __func__, server, error,
             std::strerror(error));
  } else {
    XLOG_D("%s: successfully connected to server: %s, send data of size %d", __func__, server,
           static_cast<int>(dataLength));
    XLOG_D("%s: writing data of size %d to server %s", __func__, static_cast<int>(dataLength), server);
    if (ipcWriteAll(client->fd, data, dataLength)) {
      result = 0;
      XLOG_D("%s: total data of size %d written successfully for server %s", __func__, static_cast<int>(dataLength),
             server);
    } else {
      XLOG_W("%s: ERROR: writing data of size %d to server %s failed: %s", __func__, static_cast<int>(dataLength),
             server, std::strerror(errno));
    }
  }
  if (disconnect) ipcDisconnectOnClientThread(client);
  const uint64_t tookNs = static_cast<uint64_t>(xtimeSteadyUs() - startUs) * 1000u;
  if (tookNs > kIpcSlowSendNs)
    XLOG_W("%s: function took %llu nsecs, err = %d, data size = %d, server = %s", __func__,
           static_cast<unsigned long long>(tookNs), result, static_cast<int>(dataLength), server);
  return result;
}

int ipcReadOnClientThread(IpcClient* client, uint8_t* out, uint32_t outLength) {
  const char* server = client->serverName.c_str();
  if (outLength == 0 || outLength > INT32_MAX) {
    XLOG_E("%s called with invalid out data size %d for server %s", __func__, static_cast<int>(outLength), server);
    return -1;
  }
  std::memset(out, 0, outLength);
  if (client->fd < 0) {
    XLOG_E("%s: Unconnected state : %s", __func__, server);
    return -1;
  }
  XLOG_D("%s: check if we are already connected to server: %s", __func__, server);
  if (client->socketPath != ipcGetSocketPath(client->serverName)) {
    XLOG_E("%s: server mismatch, server: %s, orig server: %s", __func__, client->socketPath.c_str(), server);
    return -1;
  }
  // The whole reply is waited for within one time limit: a reply split by the kernel is still read
  // whole. A reply that does not come leaves the connection open. What has come is taken first; poll
  // waits only when nothing is there.
  const int64_t deadlineUs = xtimeSteadyUs() + xtimeMsToUs(kIpcWaitMs);
  uint32_t got = 0;
  while (got < outLength) {
    const ssize_t n = ::recv(client->fd, out + got, outLength - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // the server closed or the socket failed
    const int64_t leftMs = xtimeUsToMs(deadlineUs - xtimeSteadyUs());
    pollfd p{client->fd, POLLIN, 0};
    int ready;
    do {
      ready = leftMs <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(leftMs));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) break;
  }
  if (got < outLength) {
    XLOG_E("%s: Unable to read from server: %s (%u of %u bytes)", __func__, server, got, outLength);
    std::memset(out, 0, outLength);
    return -1;
  }
  ipcDisconnectOnClientThread(client);
  return 0;
}

}  // namespace

IpcClient::~IpcClient() {
  XLOG_D("%s called for server: %s", "~IpcClient", serverName.c_str());
  // The socket is closed on its thread, after any work queued before; nobody waits for that.
  if (fd >= 0 && g_clientThread) {
    auto* job = new IpcClientJob;
    job->run = [](void* f) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(f))); };
    job->arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    if (!g_clientThread->post(job)) delete job;
  }
  fd = -1;
  serverName.clear();
}

std::unique_ptr<IpcClient> ipcClientCreate(const std::string& serverName) {
  auto client = std::make_unique<IpcClient>();
  ipcClientInit(client.get(), serverName);
  return client;
}

int ipcClientInit(IpcClient* client, const std::string& serverName) {
  XLOG_D("%s called for server: %s", __func__, serverName.c_str());
  client->serverName = serverName;
  std::lock_guard<std::mutex> lock(g_clientThreadMutex);
  if (!g_clientThread) {
    g_clientThread = new IpcClientThread();
    g_clientThreadPid = getpid();
    XLOG_D("%s: creating ipcClientThread, thread = %p", __func__, static_cast<void*>(g_clientThread));
    g_clientThread->start(QThread::InheritPriority);
    // A thread still starting while the process exits reads statics (text codecs) the exit handlers free.
    g_clientThread->running.acquire();
    std::atexit(ipcClientThreadStop);
  }
  return 0;
}

int ipcSendToServer(IpcClient* client, const uint8_t* data, uint32_t dataLength, bool disconnect) {
  return ipcRunOnClientThread([&] { return ipcSendOnClientThread(client, data, dataLength, disconnect); });
}

int ipcReadFromServer(IpcClient* client, uint8_t* out, uint32_t outLength) {
  return ipcRunOnClientThread([&] { return ipcReadOnClientThread(client, out, outLength); });
}

int ipcDisconnectFromServer(IpcClient* client) {
  return ipcRunOnClientThread([client] { return ipcDisconnectOnClientThread(client); });
}

std::string ipcFormatCall(const char* function, const char* signature, const RpcValue* values, uint32_t hiddenMask) {
  std::string text = function;
  text += '(';
  for (size_t k = 0; signature[k]; ++k) {
    if (k) text += ", ";
    if (k < 32 && (hiddenMask >> k) & 1u) {
      text += "***";
      continue;
    }
    char number[64];
    switch (signature[k]) {
      case 'i':
      case 'b':
        std::snprintf(number, sizeof number, "%d", values[k].i);
        text += number;
        break;
      case 'd':
        std::snprintf(number, sizeof number, "%lf", values[k].d);
        text += number;
        break;
      case 's':
        text += values[k].s ? values[k].s : "";
        break;
      default:
        XPL_FATAL();
    }
  }
  text += ')';
  return text;
}

namespace {

// Servers found not running, by name: a peer that is not running is normal (an instance that is off),
// so it is told once when it is found so, and again only after a send to it went through. Bounded: the
// names come from the instance list, and past the bound the record starts over.
struct IpcAbsentPeers {
  std::mutex mutex;
  std::set<std::string> names;
};
IpcAbsentPeers& ipcAbsentPeers() {
  static IpcAbsentPeers* peers = new IpcAbsentPeers;
  return *peers;
}
constexpr size_t kIpcMaxAbsentPeers = 256;

// Whether `server` is newly found not running (true once per change of state).
bool ipcMarkPeerAbsent(const std::string& server) {
  IpcAbsentPeers& peers = ipcAbsentPeers();
  std::lock_guard<std::mutex> lock(peers.mutex);
  if (peers.names.size() >= kIpcMaxAbsentPeers) peers.names.clear();
  return peers.names.insert(server).second;
}
void ipcMarkPeerPresent(const std::string& server) {
  IpcAbsentPeers& peers = ipcAbsentPeers();
  std::lock_guard<std::mutex> lock(peers.mutex);
  peers.names.erase(server);
}

}  // namespace

int ipcSendRpc(IpcClient* client, int logTag, const char* function, uint32_t opcode, const char* signature,
                const RpcValue* values, uint32_t hiddenMask) {
  const bool logD = xlogHooks().isEnabled(logTag, XLOG_D);
  std::string call;
  if (logD) {
    call = ipcFormatCall(function, signature, values, hiddenMask);
    XLOG_AT(logTag, XLOG_D, "%s", call.c_str());
  }
  int rc = -1;
  const uint64_t size = vmsgIpcPacketSize(signature, values);
  if (size > kIpcMaxPacketLen) {
    XLOG_AT(logTag, XLOG_E, "%s: packet of %llu bytes is too large, opcode = %d", function,
            static_cast<unsigned long long>(size), static_cast<int>(opcode));
  } else {
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size]);
    const uint32_t length =
        vmsgEncodeIpcPacket(packet.get(), static_cast<uint32_t>(size), opcode, 0, signature, values);
    if (length != 0 && ipcSendToServer(client, packet.get(), length, true) == 0) {
      rc = 0;
      ipcMarkPeerPresent(client->serverName);
    } else {
      // No socket, or a socket no process listens on (its owner ended without removing it): the peer is
      // not running (a player started without its launcher, an instance that is off or was killed),
      // which is no fault of this process. A peer that broke off, or whose queue stayed full, is.
      std::error_code ec;
      const bool noPeer = length != 0 && (!std::filesystem::exists(ipcGetSocketPath(client->serverName), ec) ||
                                          client->connectError == ECONNREFUSED);
      // One failure per notice a guest or peer caused, however many: a few lines a second per request.
      XlogLimitScope limit(kXlogLimitSourceIpcSends);
      if (!noPeer) {
        XLOG_AT(logTag, XLOG_E, "%s: ipcSendToServer command failed, opcode = %d", function, static_cast<int>(opcode));
      } else {
        const int level = ipcMarkPeerAbsent(client->serverName) ? XLOG_I : XLOG_D;
        XLOG_AT(logTag, level, "%s: ipcSendToServer command failed, opcode = %d, no server is listening", function,
                static_cast<int>(opcode));
      }
    }
  }
  if (logD) XLOG_AT(logTag, XLOG_D, "returning from %s", call.c_str());
  return rc;
}
