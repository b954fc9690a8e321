// Asks a running player to stop, as the product's other programs do (player request 2000), and waits
// until it has:
//
//   lkv-player-stop <instance> [wait seconds, default 60]
//
// Exits 0 once the player took the request (it read the whole packet and closed the connection after
// handling it) and its process ended within the wait. Otherwise exits 1 with the reason on standard
// error: no player of that instance, the request refused or dropped unread, no answer, or a player
// still running when the wait ran out. Used by ./run.sh to end the demo player cleanly.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "vmsg/vmsg.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* g_tool = "lkv-player-stop";

int fail(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", g_tool, reason.c_str());
  return 1;
}

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for fd to become ready for `events` until the deadline; false on time-out.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// True once the process is gone (or was never there), false when it still runs at the deadline.
bool waitProcessEnd(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const bool ended = waitReady(pidfd, POLLIN, deadline);
    close(pidfd);
    return ended;
  }
  if (errno == ESRCH) return true;
  // No process descriptors on this kernel: look every 50 ms.
  while (kill(pid, 0) == 0 || errno != ESRCH) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <instance> [wait seconds]\n", argv[0]);
    return 2;
  }
  g_tool = argv[0];
  const char* instance = argv[1];
  long waitSeconds = 60;
  if (argc == 3) {
    char* end = nullptr;
    waitSeconds = std::strtol(argv[2], &end, 10);
    if (!end || *end || waitSeconds <= 0 || waitSeconds > 3600) {
      std::fprintf(stderr, "%s: the wait is a number of seconds from 1 to 3600, not \"%s\"\n", argv[0], argv[2]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  const std::string serverName = utlGetObjectName(std::string("plr_") + instance);
  const std::string socketPath = ipcGetSocketPath(serverName);
  struct stat st{};
  if (stat(socketPath.c_str(), &st) != 0)
    return fail("no player of instance " + std::string(instance) + " is running (no socket " + socketPath + ")");

  // The request as its encoder writes it, sent on a socket of our own: the tool must see whether the
  // player read it and which process it is.
  const PlrRequestInfo* info = plrGetRequestInfo(PLR_RPC_REQUEST_SHUTDOWN);
  RpcValue onlyIfHidden;
  onlyIfHidden.i = 0;
  std::vector<uint8_t> packet(vmsgIpcPacketSize(info->signature, &onlyIfHidden));
  vmsgEncodeIpcPacket(packet.data(), static_cast<uint32_t>(packet.size()), info->opcode, info->outLen,
                      info->signature, &onlyIfHidden);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("no socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  // A full listen queue makes a non-blocking connect fail at once: retried until the deadline.
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || Clock::now() >= deadline)
      return fail("cannot connect to the player of instance " + std::string(instance) + ": " + std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 || peer.pid <= 0)
    return fail(std::string("cannot tell which process serves the socket: ") + std::strerror(errno));

  size_t written = 0;
  while (written < packet.size()) {
    const ssize_t n = send(fd, packet.data() + written, packet.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitReady(fd, POLLOUT, deadline)) return fail("the player takes no bytes: the stop request was not sent");
    } else if (n < 0 && errno != EINTR) {
      return fail(std::string("the player closed the connection before the stop request was sent: ") +
                  std::strerror(errno));
    }
  }
  // Nothing more comes from us: the server reads the packet, handles it, sees our end and closes its
  // side. A close with our bytes unread shows as a reset instead.
  shutdown(fd, SHUT_WR);
  for (;;) {
    if (!waitReady(fd, POLLIN, deadline)) return fail("the player did not acknowledge the stop request in time");
    char byte;
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0) break;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(std::string("the player dropped the stop request unread: ") + std::strerror(errno));
  }
  close(fd);
  if (!waitProcessEnd(peer.pid, deadline))
    return fail("the player (pid " + std::to_string(peer.pid) + ") took the stop request but still runs after " +
                std::to_string(waitSeconds) + " s");
  return 0;
}
