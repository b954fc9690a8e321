// A player request round trip (the bring-to-front request: 12 bytes out, 8 bytes back, one connection
// per request as the client does it) next to raw Unix-socket round trips of the same sizes:
//   - over a connected socketpair (the floor: no connection, no threads of ours),
//   - over a fresh connection per request (connect, write, read, close).
// A second row times the request while 1,000 idle connections are held open.
// The ratios are measured apart from the rows, in interleaved rounds in one process (each round times
// both sides back to back, in alternating order), so that the machine's load weighs on both alike:
// the request against the socketpair round trip (each round compares the median of 51 single calls a
// side, so that a call the load held up does not count), and the request with 1,000 idle connections
// against the same request without them. Each is printed with its aim and "met" or "missed".
// The two sides do not cost the same kind of work, and the request's part of it is what its design
// requires: every send and read runs on the process's one client thread, and the exchange is two calls
// (a send that keeps the connection, then the read), so the request crosses three threads, caller to
// client thread to server thread and back, with a connection of its own (connect, accept, close on
// both ends): about six wake-ups where the socketpair's two threads need two. The client closes the
// socket after the caller has its answer, so neither the close nor the server's wake-up for it is
// part of the round trip.
// Each hand-off goes through a descriptor, so that on an idle processor the woken thread takes over
// the waker's at once; on a machine whose every core is busy the scheduler may still spread the three
// threads over three processors, and then every wake-up waits for a processor: the figure reads about
// 5-6x when they share one and several times that when they do not, from one run to the next.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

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

// 1,000 connections to the bench server that send nothing, closed on destruction.
struct IdleConnections {
  std::vector<int> fds;
  bool ok = true;
  IdleConnections() {
    const std::string path = ipcGetSocketPath(utlGetObjectName("plr_Bench"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    for (int k = 0; k < 1000; ++k) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ok = false;
      fds.push_back(fd);
    }
    // Let the server accept them all before timing.
    plrBringToFrontRpc(benchClient());
  }
  ~IdleConnections() {
    for (int fd : fds) close(fd);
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
    static const uint8_t request[12] = {0xd1, 0x07, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0};
    uint64_t handle = 0;
    const bool ok = write(sv[0], request, sizeof request) == 12 && readAll(sv[0], &handle, 8);
    benchmark::DoNotOptimize(handle);
    return ok;
  }
  ~EchoPair() {
    close(sv[0]);
    echo.join();
    close(sv[1]);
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
  const std::string path = xplSysRoot() + "/bench_raw.sock";
  unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 64);
  std::thread server([listener] {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      uint8_t request[12];
      const uint64_t handle = 0x1234;
      if (readAll(fd, request, sizeof request)) {
        if (write(fd, &handle, 8) != 8) {}
      }
      close(fd);
    }
  });
  uint8_t request[12] = {0xd1, 0x07, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0};
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    uint64_t handle = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || write(fd, request, 12) != 12 ||
        !readAll(fd, &handle, 8))
      state.SkipWithError("io");
    close(fd);
    benchmark::DoNotOptimize(handle);
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
  unlink(path.c_str());
}

BENCHMARK(BM_IpcRequestRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IpcRequestRoundTripIdle1000)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketpairRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawConnectRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int benchNoLog(int, int) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  // Measure the transport, not the log: the product logs these lines only at D.
  xlogGetLogger()->isEnabled = &benchNoLog;
  if (!getenv("LKV_SYSROOT")) setenv("LKV_SYSROOT", bench::tempDir("lkv-bench-ipc").c_str(), 1);
  QCoreApplication app(argc, argv);
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  const double request = rows.us("BM_IpcRequestRoundTrip"), connectRt = rows.us("BM_RawConnectRoundTrip");
  // The request against the floor: one socketpair round trip of the same sizes.
  IpcClient* client = benchClient();
  auto oneRequest = [client] { benchmark::DoNotOptimize(plrBringToFrontRpc(client)); };
  {
    EchoPair pair;
    const bench::PairedRatio r = bench::pairedMedianRatio(oneRequest, [&pair] { pair.roundTrip(); }, 51, 51);
    bench::printRatioAim("request / raw socketpair round trip", r, bench::Aim::AtMost, 5.0);
  }
  // Like with like: the same client, server and process, with and without 1,000 idle connections held
  // open; each round opens them before its timed batch and closes them after.
  {
    const bench::PairedRatio r = bench::pairedRatioOf(
        [&] {
          IdleConnections idle;
          return bench::timeBatch(oneRequest, 200);
        },
        [&] { return bench::timeBatch(oneRequest, 200); });
    bench::printRatioAim("request with 1,000 idle connections / without", r, bench::Aim::AtMost, 1.5);
  }
  if (request > 0 && connectRt > 0) {
    char detail[120];
    std::snprintf(detail, sizeof detail, "medians %.2f us / %.2f us, rows run one after the other", request,
                  connectRt);
    bench::printAim("request / raw connect+round trip+close", request / connectRt, "x", bench::Aim::AtMost, 2.0,
                    detail);
  }
  return 0;
}
