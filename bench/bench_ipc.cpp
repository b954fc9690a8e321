// A player request round trip (the bring-to-front request: 12 bytes out, 8 bytes back, one connection
// per request as the client does it) next to raw Unix-socket exchanges of the same sizes:
//   - a round trip over a connected socketpair (no connection, no threads of ours),
//   - a round trip over a fresh connection (connect, write, read, close; the server thread accepts,
//     answers and closes),
//   - the same over a fresh connection to a bare event-driven server (one epoll set for the listener
//     and every connection, the peer's credentials read at accept, the connection closed on the
//     peer's hang-up),
//   - a caller's hand-off to a bare thread and back (a byte each way through pipes).
// The bare exchange, the least a request of this design can cost, is the event-driven server's round
// trip plus two hand-offs: the server must serve 1,000 idle connections and check each peer, which a
// server blocked in accept and read on one connection at a time cannot do, so its wake on the request
// and on the hang-up are part of every request; and every send and read of a process runs on its one
// client thread, and the request is two calls (a send that keeps the connection, then the read), each
// handed to that thread and waited for.
// The ratios are measured in interleaved rounds in one process (each round times the sides back to
// back, in alternating order, each side the median of 51 single calls so that a call the load held up
// does not count), so that the machine's load weighs on all alike. The bare exchange's parts are timed
// in the same rounds as the floor side: where it alone costs more than a ratio's aim allows, the aim is
// printed relative to it, with its figure in the line.
// A second ratio times the request while 1,000 idle connections are held open against the same request
// without them: each round opens them and waits until the server has accepted all of them before its
// timed calls, and closes them and waits until the server has closed its ends before the next round,
// so that neither the accepting nor the hang-ups fall into a timed batch.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "bench_handoff.h"
#include "bench_rows.h"
#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace {

bool benchDecode(QLocalSocket*, const uint8_t*, uint32_t, uint8_t* reply, uint32_t replyLength) {
  const uint64_t handle = 0x1234;
  if (reply && replyLength >= 8) std::memcpy(reply, &handle, 8);
  return true;
}

// The bring-to-front packet: opcode 2001, 12 bytes, an 8-byte reply asked for.
constexpr uint8_t kBenchRequest[12] = {0xd1, 0x07, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0};

bool readAll(int fd, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

IpcClient* benchClient() {
  static IpcServerThread* server = nullptr;
  static std::unique_ptr<IpcClient> client;
  if (!server) {
    ipcServerInit(&server, utlGetObjectName("plr_Bench"), &benchDecode, plrMaxReplyLen());
    client = ipcClientCreate(utlGetObjectName("plr_Bench"));
  }
  return client.get();
}

void BM_IpcRequestRoundTrip(benchmark::State& state) {
  IpcClient* client = benchClient();
  for (auto _ : state) {
    const uint64_t handle = plrBringToFrontRpc(client);
    if (handle != 0x1234) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(handle);
  }
}

// Descriptors this process has open now.
size_t benchOpenFds() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), last; !ec && it != last; it.increment(ec)) ++n;
  return n;
}

// Waits (up to 10 s, outside any timing) until the process has at most `atMost` descriptors open: the
// server thread's ends of connections are descriptors of this process too.
bool benchWaitForFds(size_t atMost) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const size_t n = benchOpenFds();
    if (n <= atMost) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// 1,000 connections to the bench server that send nothing. Made, they are all accepted by the server;
// destroyed, they are closed and the server has closed its ends.
struct IdleConnections {
  std::vector<int> fds;
  size_t before = 0;
  bool ok = true;
  IdleConnections() {
    before = benchOpenFds();
    const std::string path = ipcGetSocketPath(utlGetObjectName("plr_Bench"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    for (int k = 0; k < 1000; ++k) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ok = false;
      if (fd >= 0) fds.push_back(fd);
    }
    // The server accepts in arrival order: once a request made after them is answered, all of them were
    // accepted.
    ok = ok && plrBringToFrontRpc(benchClient()) == 0x1234;
  }
  ~IdleConnections() {
    for (int fd : fds) close(fd);
    benchWaitForFds(before);
  }
};

// A connected socketpair whose far end echoes an 8-byte reply for each 12-byte request.
struct EchoPair {
  int sv[2] = {-1, -1};
  std::thread echo;
  EchoPair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    echo = std::thread([fd = sv[1]] {
      uint8_t request[12];
      const uint64_t handle = 0x1234;
      while (readAll(fd, request, sizeof request))
        if (write(fd, &handle, 8) != 8) break;
    });
  }
  bool roundTrip() {
    uint64_t handle = 0;
    const bool ok = write(sv[0], kBenchRequest, sizeof kBenchRequest) == 12 && readAll(sv[0], &handle, 8);
    benchmark::DoNotOptimize(handle);
    return ok;
  }
  ~EchoPair() {
    close(sv[0]);
    echo.join();
    close(sv[1]);
  }
};

// A listening socket under the system root and a thread that serves each connection it accepts:
// serve(fd) answers, the thread closes the descriptor after it.
struct BenchListener {
  sockaddr_un addr{};
  int listener = -1;
  std::thread server;
  template <class Serve>
  BenchListener(const char* name, Serve serve) {
    const std::string path = xplSysRoot() + "/" + name;
    unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 64);
    server = std::thread([this, serve] {
      for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        close(fd);
      }
    });
  }
  int connectNew() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  ~BenchListener() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    server.join();
    unlink(addr.sun_path);
  }
};

// Reads the 12-byte request and writes the 8-byte answer.
bool benchAnswer(int fd) {
  uint8_t request[12];
  const uint64_t handle = 0x1234;
  return readAll(fd, request, sizeof request) && write(fd, &handle, 8) == 8;
}

// Connect, write, read and close on the caller's thread, against a server thread that accepts, answers
// and closes.
struct RawConnect {
  BenchListener listener{"bench_raw.sock", [](int fd) { benchAnswer(fd); }};
  bool roundTrip() {
    const int fd = listener.connectNew();
    uint64_t handle = 0;
    const bool ok = fd >= 0 && write(fd, kBenchRequest, 12) == 12 && readAll(fd, &handle, 8);
    if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(handle);
    return ok;
  }
};

// Connect, write, read and close on the caller's thread, against a server thread that serves its
// connections as a server of many connections must: one epoll set holding the listener and every
// connection, the peer's credentials read at accept, the request read when the set reports it, and the
// connection closed when the set reports the peer's hang-up (the peer may send more after an answer).
struct EpollConnect {
  sockaddr_un addr{};
  int listener = -1, epollFd = -1, stopFd = -1;
  std::thread server;
  EpollConnect() {
    const std::string path = xplSysRoot() + "/bench_epoll.sock";
    unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 64);
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    stopFd = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &ev);
    ev.data.fd = stopFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &ev);
    server = std::thread([this] {
      epoll_event events[64];
      for (;;) {
        const int n = epoll_wait(epollFd, events, 64, -1);
        for (int k = 0; k < n; ++k) {
          const int fd = events[k].data.fd;
          if (fd == stopFd) return;
          if (fd == listener) {
            for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
              ucred cred{};
              socklen_t len = sizeof cred;
              if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
                close(c);
                continue;
              }
              epoll_event add{};
              add.events = EPOLLIN | EPOLLRDHUP;
              add.data.fd = c;
              epoll_ctl(epollFd, EPOLL_CTL_ADD, c, &add);
            }
            continue;
          }
          uint8_t request[64];
          const ssize_t got = recv(fd, request, sizeof request, 0);
          if (got == 12) {
            const uint64_t handle = 0x1234;
            if (send(fd, &handle, 8, MSG_NOSIGNAL) == 8) continue;
          }
          if (got < 0 && errno == EAGAIN) continue;
          epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
        }
      }
    });
  }
  bool roundTrip() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint64_t handle = 0;
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    write(fd, kBenchRequest, 12) == 12 && readAll(fd, &handle, 8);
    if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(handle);
    return ok;
  }
  ~EpollConnect() {
    const uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) == sizeof one) server.join();
    close(stopFd);
    close(epollFd);
    close(listener);
    unlink(addr.sun_path);
  }
};

// The same round trip while 1,000 other connections are held open without a byte sent (opened anew
// for each run, well inside the server's time-out for connections that complete no packet).
void BM_IpcRequestRoundTripIdle1000(benchmark::State& state) {
  IpcClient* client = benchClient();
  IdleConnections idle;
  if (!idle.ok) state.SkipWithError("connect");
  for (auto _ : state) {
    const uint64_t handle = plrBringToFrontRpc(client);
    if (handle != 0x1234) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(handle);
  }
}

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
  EchoPair pair;
  for (auto _ : state)
    if (!pair.roundTrip()) state.SkipWithError("io");
}

void BM_RawConnectRoundTrip(benchmark::State& state) {
  RawConnect raw;
  for (auto _ : state)
    if (!raw.roundTrip()) state.SkipWithError("io");
}

void BM_EpollConnectRoundTrip(benchmark::State& state) {
  EpollConnect served;
  for (auto _ : state)
    if (!served.roundTrip()) state.SkipWithError("io");
}

void BM_HandOff(benchmark::State& state) {
  bench::HandOff handOff;
  for (auto _ : state)
    if (!handOff.roundTrip()) state.SkipWithError("io");
}

// The request against a floor side measured in interleaved rounds. The bare exchange, the least any
// request of this design costs, is timed in the same rounds: an event-driven server's round trip (the
// socket work) plus two hand-offs (the send and the read). The aim stays `aim` unless the bare exchange alone costs
// more than aim / kBenchOverBare times the floor side: then the request may cost kBenchOverBare times
// the bare exchange, and the line says so with the bare exchange's figure.
constexpr double kBenchOverBare = 1.25;

struct BenchFloors {
  EchoPair pair;
  RawConnect connect;
  EpollConnect served;
  bench::HandOff handOff;
};

void benchRequestAgainst(const char* what, const std::function<void()>& request, bool againstConnect,
                         BenchFloors& floors, double aim, bool& failed) {
  std::vector<double> bareOverFloor;
  auto median = [&](auto& side) { return bench::medianCallMicros([&] { failed |= !side.roundTrip(); }, 51); };
  const bench::PairedRatio r = bench::pairedRatioOf([&] { return bench::medianCallMicros(request, 51); },
                                                    [&] {
                                                      const double floorUs = againstConnect ? median(floors.connect) : median(floors.pair);
                                                      const double bareUs = median(floors.served) + 2 * median(floors.handOff);
                                                      if (floorUs > 0) bareOverFloor.push_back(bareUs / floorUs);
                                                      return floorUs;
                                                    },
                                                    51, 51);
  const double bareRatio = bench::benchMedian(bareOverFloor);
  const bool relative = bareRatio * kBenchOverBare > aim;
  char detail[400];
  std::snprintf(detail, sizeof detail,
                "middle half %.2f-%.2fx over %d interleaved rounds, medians %.2f us / %.2f us; the bare exchange "
                "(an event-driven server's connect round trip and two thread hand-offs) %.2fx in the same rounds, %.2fx it %s",
                r.p25, r.p75, r.rounds, r.medianA, r.medianB, bareRatio, kBenchOverBare,
                relative ? "above the aim: the aim is that" : "within the aim");
  char name[160];
  std::snprintf(name, sizeof name, "%s (aim %.2fx%s)", what, aim, relative ? ", relative to the bare exchange" : "");
  bench::printAim(name, r.median, "x", bench::Aim::AtMost, relative ? bareRatio * kBenchOverBare : aim, detail);
}

BENCHMARK(BM_IpcRequestRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IpcRequestRoundTripIdle1000)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketpairRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawConnectRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EpollConnectRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HandOff)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int benchNoLog(int, int) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  // Measure the transport, not the log: the product logs these lines only at D.
  xlogGetLogger()->isEnabled = &benchNoLog;
  if (!getenv("LKV_SYSROOT")) setenv("LKV_SYSROOT", bench::tempDir("lkv-bench-ipc").c_str(), 1);
  QCoreApplication app(argc, argv);
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  IpcClient* client = benchClient();
  bool failed = false;
  auto oneRequest = [client, &failed] { failed |= plrBringToFrontRpc(client) != 0x1234; };
  {
    BenchFloors floors;
    benchRequestAgainst("request / raw socketpair round trip", oneRequest, false, floors, 3.0, failed);
    benchRequestAgainst("request / raw connect+round trip+close", oneRequest, true, floors, 2.0, failed);
  }
  // Like with like: the same client, server and process, with and without 1,000 idle connections held
  // open and idle through the timed batch.
  {
    bool idleFailed = false;
    const bench::PairedRatio r = bench::pairedRatioOf(
        [&] {
          IdleConnections idle;
          idleFailed |= !idle.ok;
          return bench::timeBatch(oneRequest, 200);
        },
        [&] { return bench::timeBatch(oneRequest, 200); });
    if (idleFailed)
      std::printf("request with 1,000 idle connections: the connections could not be opened or accepted\n");
    else
      bench::printRatioAim("request with 1,000 idle connections / without", r, bench::Aim::AtMost, 1.5);
  }
  if (failed) std::printf("some exchanges failed: the figures above are not to be trusted\n");
  return 0;
}
