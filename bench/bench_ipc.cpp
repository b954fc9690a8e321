// A player request round trip (the bring-to-front request: 12 bytes out, 8 bytes back, one connection
// per request as the client does it) against its floor, the bare request: the same work as the design
// asks for it, handed between threads as cheaply as plain system calls allow, and nothing more. A caller
// hands a client thread two calls (the first connects and writes the request, the second reads the
// answer), each a pointer through a pipe to the client thread and a byte back through another pipe, and
// the client thread closes the socket once the caller has its answer; a server thread that watches its
// listening socket and every connection it accepted in one epoll set (as a server with other peers
// must) reads the request when it is there, answers and closes. It is run two ways in each round, each side reading its pipe at
// once or looking for the word 50 us first, and the faster is the round's floor. Nothing of the player's
// is in it. The aim: the request costs at most 1.5x the bare request.
// Beside it, timed in the same rounds and given as the request's ratio to them without an aim:
//   - a round trip over a connected socketpair (no connection, no threads of ours),
//   - a connect, write, read and close on the caller's own thread against the same bare server.
// Rounds are interleaved in one process (each round times the sides back to back, in alternating order,
// each side the median of 51 single calls so that a call the load held up does not count), so that the
// machine's load weighs on all alike; the figure is the median of the per-round ratios.
// A second line times the request while 1,000 idle connections are held open, against the same bare
// request made while its own server holds 1,000 idle connections too: that server watches every
// connection it accepted in one epoll set (the least a server that must notice each peer's request or
// hang-up can do), and its timed requests come among them. Each round opens both sets and waits until
// each server has accepted all of its own before the timed calls, and closes them and waits until the
// servers have closed their ends before the next round, so that neither the accepting nor the hang-ups
// fall into a timed call, and the same aim holds.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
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
    if (handle != 0x1234) {
      state.SkipWithError("no reply");
      break;  // an error row times nothing more
    }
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
  // To the player's bench server.
  IdleConnections()
      : IdleConnections(ipcGetSocketPath(utlGetObjectName("plr_Bench")),
                        [] { return plrBringToFrontRpc(benchClient()) == 0x1234; }) {}
  // To the server at `path`; `answered` makes a request after them and says whether it was answered.
  template <class Answered>
  IdleConnections(const std::string& path, Answered answered) {
    before = benchOpenFds();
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
    ok = ok && answered();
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
// serve(fd) answers, the thread closes the descriptor after it. A plain listener blocks in accept and
// serves each connection at once, which no server with other peers can do. A watching listener is the
// least a server that holds connections can do: it keeps every accepted connection in one epoll set with
// the listening socket, and serves a connection when its request is there; a connection that hangs up
// without a request is closed.
struct BenchListener {
  sockaddr_un addr{};
  int listener = -1;
  int epoll = -1;
  int stop[2] = {-1, -1};
  std::thread server;
  template <class Serve>
  BenchListener(const char* name, Serve serve, bool watching = false) {
    const std::string path = xplSysRoot() + "/" + name;
    unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, watching ? 1024 : 64);
    if (!watching) {
      server = std::thread([this, serve] {
        for (;;) {
          const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;
          serve(fd);
          close(fd);
        }
      });
      return;
    }
    epoll = epoll_create1(EPOLL_CLOEXEC);
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    for (int fd : {listener, stop[0]}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    server = std::thread([this, serve] {
      epoll_event events[64];
      for (;;) {
        const int n = epoll_wait(epoll, events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        for (int k = 0; k < n; ++k) {
          const int fd = events[k].data.fd;
          if (fd == stop[0]) {
            for (int open : accepted) close(open);
            return;
          }
          if (fd == listener) {
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = conn;
            epoll_ctl(epoll, EPOLL_CTL_ADD, conn, &ev);
            accepted.insert(conn);
            continue;
          }
          // A request, or a hang-up without one (an idle connection closed): either way it ends here.
          // The answer's own read tells them apart (a hang-up reads nothing and is not answered).
          serve(fd);
          epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
          accepted.erase(fd);
          close(fd);
        }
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
    if (epoll >= 0) {
      const char quit = 'q';
      if (write(stop[1], &quit, 1) != 1) std::abort();
    } else {
      shutdown(listener, SHUT_RDWR);
    }
    if (server.joinable()) server.join();
    close(listener);
    for (int fd : {epoll, stop[0], stop[1]})
      if (fd >= 0) close(fd);
    unlink(addr.sun_path);
  }

 private:
  std::set<int> accepted;  // the watching server's connections, its thread's own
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

// A bare request: the same connection per request, made on a client thread and answered by a server
// thread, and the same two hand-offs, each made with the fewest system calls: the caller hands the
// client thread two calls, as a request is two (a send that connects and writes, then a read that takes
// the answer); each goes as a pointer through a pipe to the client thread, and its end comes back as a
// byte through another pipe to the caller. Each side either reads its pipe at once (asleep until the
// word comes) or first looks for the word a while, which on an idle machine saves the wake-up and on a
// loaded one may cost a processor the other side needs: the floor is the faster of the two in each
// round. The client thread closes the socket once the caller is on its way. The connect, write, read and
// close are plain system calls; the server thread (a watching BenchListener) reads the request when it
// is there, answers and closes.
class BareRequest {
 public:
  // `lookUs`: how long each side looks for the other's word (yielding between looks) before it reads
  // its pipe; 0 reads at once. `listener`: its server, which may serve other bare requests too.
  BareRequest(int64_t lookUs, const BenchListener& listener) : lookUs_(lookUs), listener_(listener) {
    if (pipe2(jobs_, O_CLOEXEC) != 0 || pipe2(done_, O_CLOEXEC) != 0) return;
    client_ = std::thread([this] { serve(); });
  }
  BareRequest(const BareRequest&) = delete;
  BareRequest& operator=(const BareRequest&) = delete;
  ~BareRequest() {
    if (client_.joinable()) {
      call(Job::Quit);
      client_.join();
    }
    for (int f : {jobs_[0], jobs_[1], done_[0], done_[1]})
      if (f >= 0) close(f);
  }
  bool roundTrip() {
    uint64_t handle = 0;
    handle_ = 0;
    const bool ok = client_.joinable() && call(Job::Send) && call(Job::Read);
    handle = handle_;
    benchmark::DoNotOptimize(handle);
    return ok && handle == 0x1234;
  }

 private:
  enum class Job { Send, Read, Quit };
  struct Call {
    Job job;
    bool ok = false;
    std::atomic<bool> finished{false};
  };
  // Looks for ready() until it holds or lookUs_ passed, yielding the processor between looks.
  template <class Ready>
  void look(Ready ready) const {
    if (lookUs_ <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(lookUs_);
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  // Hands one call to the client thread and waits until it is done. The pipe is read even when the
  // look saw the call finished, so that it is empty for the next call.
  bool call(Job job) {
    Call c{job};
    Call* sent = &c;
    posted_.fetch_add(1, std::memory_order_release);
    if (write(jobs_[1], &sent, sizeof sent) != sizeof sent) return false;
    look([&c] { return c.finished.load(std::memory_order_acquire); });
    char byte;
    return read(done_[0], &byte, 1) == 1 && c.ok;
  }
  void serve() {
    for (;;) {
      look([this] { return posted_.load(std::memory_order_acquire) != 0; });
      Call* c = nullptr;
      if (!readAll(jobs_[0], &c, sizeof c)) return;
      posted_.fetch_sub(1, std::memory_order_relaxed);
      int closeAfter = -1;
      const Job job = c->job;
      if (job == Job::Send) {
        fd_ = listener_.connectNew();
        c->ok = fd_ >= 0 && write(fd_, kBenchRequest, 12) == 12;
      } else if (job == Job::Read) {
        c->ok = fd_ >= 0 && readAll(fd_, &handle_, 8);
        closeAfter = fd_;
        fd_ = -1;
      } else {
        c->ok = true;
      }
      c->finished.store(true, std::memory_order_release);
      const char byte = 1;
      if (write(done_[1], &byte, 1) != 1) return;
      if (closeAfter >= 0) close(closeAfter);
      if (job == Job::Quit) return;
    }
  }
  const int64_t lookUs_;
  const BenchListener& listener_;
  int jobs_[2] = {-1, -1}, done_[2] = {-1, -1};
  std::atomic<int> posted_{0};  // calls written to the pipe and not yet taken
  int fd_ = -1;
  uint64_t handle_ = 0;
  std::thread client_;
};

// The same round trip while 1,000 other connections are held open without a byte sent (opened anew
// for each run, well inside the server's time-out for connections that complete no packet).
void BM_IpcRequestRoundTripIdle1000(benchmark::State& state) {
  IpcClient* client = benchClient();
  IdleConnections idle;
  if (!idle.ok) {
    state.SkipWithError("connect");
    return;
  }
  for (auto _ : state) {
    const uint64_t handle = plrBringToFrontRpc(client);
    if (handle != 0x1234) {
      state.SkipWithError("no reply");
      break;  // an error row times nothing more
    }
    benchmark::DoNotOptimize(handle);
  }
}

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
  EchoPair pair;
  for (auto _ : state) {
    if (!pair.roundTrip()) {
      state.SkipWithError("io");
      break;
    }
  }
}

void BM_RawConnectRoundTrip(benchmark::State& state) {
  RawConnect raw;
  for (auto _ : state) {
    if (!raw.roundTrip()) {
      state.SkipWithError("io");
      break;
    }
  }
}

void BM_BareRequestRoundTrip(benchmark::State& state) {
  BenchListener listener("bench_bare_row.sock", [](int fd) { benchAnswer(fd); });
  BareRequest bare(0, listener);
  for (auto _ : state) {
    if (!bare.roundTrip()) {
      state.SkipWithError("io");
      break;
    }
  }
}

BENCH_ROW(BM_IpcRequestRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_IpcRequestRoundTripIdle1000)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_RawSocketpairRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_RawConnectRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCH_ROW(BM_BareRequestRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Each side of a round is the median of this many single calls, so that a call the load held up does
// not count.
constexpr int kCallsPerSide = 51;
// A request may cost at most this much more than its floor: the floor does the design's work (a
// connection per request, two bare hand-offs to a client thread, a server thread) and nothing else, so
// what the product adds (its framing, its bounds on peers and packets, its epoll set, its logging
// checks) may take half as much again.
constexpr double kBenchRequestAim = 1.5;

// A request (timed by `request`, which may set up its round outside the timing) against the bare
// request in interleaved rounds, with the socketpair's and the bare connect's round trips timed in the
// same rounds beside the floor: the line gives the ratio to the floor with its aim, and the request's
// ratios to the other two (medians of the per-round ratios).
struct BenchFloors {
  // Both floors' servers watch their connections in one epoll set, as the player's server must to
  // keep serving its other peers; a server blocked in accept that serves one connection at a time
  // would do less than any server with peers can.
  explicit BenchFloors(const char* socketName)
      : listener(socketName, [](int fd) { benchAnswer(fd); }, true) {}
  BenchListener listener;
  BareRequest bare{0, listener};
  BareRequest bareLooking{50, listener};
  EchoPair pair;
  RawConnect connect;
  bool failed = false;
  double medianOf(auto& side) {
    return bench::medianCallMicros([&] { failed |= !side.roundTrip(); }, kCallsPerSide);
  }
};

// `floorRound`, when given, times the floor's side of a round itself around `floorSide` (for a round
// that sets up its floor outside the timing).
void requestAgainstFloor(const char* what, const std::function<double()>& request, BenchFloors& floors, int rounds,
                         const std::function<double(const std::function<double()>&)>& floorRound = {}) {
  std::vector<double> requests, pairs, connects, asleep, looking;
  const std::function<double()> floorSide = [&] {
    pairs.push_back(floors.medianOf(floors.pair));
    connects.push_back(floors.medianOf(floors.connect));
    asleep.push_back(floors.medianOf(floors.bare));
    looking.push_back(floors.medianOf(floors.bareLooking));
    return std::min(asleep.back(), looking.back());
  };
  const bench::PairedRatio r = bench::pairedRatioOf(
      [&] {
        requests.push_back(request());
        return requests.back();
      },
      [&] { return floorRound ? floorRound(floorSide) : floorSide(); }, rounds, rounds);
  int lookingFaster = 0;
  for (size_t k = 1; k < asleep.size() && k < looking.size(); ++k)  // the first is the warm-up
    if (looking[k] < asleep[k]) ++lookingFaster;
  std::vector<double> overPair, overConnect;
  for (size_t k = 0; k < requests.size() && k < pairs.size(); ++k) {
    if (pairs[k] > 0) overPair.push_back(requests[k] / pairs[k]);
    if (connects[k] > 0) overConnect.push_back(requests[k] / connects[k]);
  }
  char detail[600];
  std::snprintf(detail, sizeof detail,
                "middle half %.2f-%.2fx over %d interleaved rounds, medians %.2f us / %.2f us; the bare request "
                "reading at once %.2f us, looking 50 us first %.2f us (faster in %d rounds); in the same rounds the "
                "request is %.2fx a socketpair round trip (%.2f us) and %.2fx a bare connect, write, read and close "
                "on the caller's thread (%.2f us)",
                r.p25, r.p75, r.rounds, r.medianA, r.medianB, bench::benchMedian(asleep), bench::benchMedian(looking),
                lookingFaster, bench::benchMedian(overPair), bench::benchMedian(pairs),
                bench::benchMedian(overConnect), bench::benchMedian(connects));
  bench::printAim(what, r.median, "x", bench::Aim::AtMost, kBenchRequestAim, detail);
}

int benchNoLog(int, int) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  // Measure the transport, not the log: the product logs these lines only at D.
  xlogGetLogger()->isEnabled = &benchNoLog;
  if (!getenv("LKV_SYSROOT")) {
    const std::string root = bench::tempDir("lkv-bench-ipc");
    setenv("LKV_SYSROOT", root.c_str(), 1);
  }
  QCoreApplication app(argc, argv);
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  IpcClient* client = benchClient();
  // Each row's exchanges have their own flag: a failure in one row is reported on that row.
  bool failed = false;
  bool* requestFailed = &failed;
  auto oneRequest = [client, &requestFailed] { *requestFailed |= plrBringToFrontRpc(client) != 0x1234; };
  BenchFloors floors("bench_bare.sock");
  requestAgainstFloor("request / bare request (connect, write, read, close on a client thread reached by two "
                      "bare pipe hand-offs, the faster of reading at once and looking first)",
                      [&] { return bench::medianCallMicros(oneRequest, kCallsPerSide); }, floors, 51);
  if (failed || floors.failed)
    bench::printFailed("request / bare request", "some exchanges failed: the figures above are not to be trusted");
  // The same while 1,000 idle connections are held open: opened and all accepted before the round's
  // timed calls, closed and all closed by the server after them; the floor's bare server holds 1,000 of
  // its own in the same way.
  bool idleFailed = false, idleRequestFailed = false;
  requestFailed = &idleRequestFailed;
  BenchFloors watchingFloors("bench_bare_watch.sock");
  requestAgainstFloor("request with 1,000 idle connections / bare request with 1,000 idle connections to its "
                      "server (one epoll set)",
                      [&] {
                        IdleConnections idle;
                        idleFailed |= !idle.ok;
                        return bench::medianCallMicros(oneRequest, kCallsPerSide);
                      },
                      watchingFloors, 21, [&](const std::function<double()>& floorSide) {
                        IdleConnections idle(watchingFloors.listener.addr.sun_path,
                                             [&] { return watchingFloors.bare.roundTrip(); });
                        idleFailed |= !idle.ok;
                        return floorSide();
                      });
  if (idleFailed)
    bench::printFailed("request with 1,000 idle connections / bare request",
                       "the idle connections could not be opened or accepted");
  if (idleRequestFailed || watchingFloors.failed)
    bench::printFailed("request with 1,000 idle connections / bare request",
                       "some exchanges failed: the figures above are not to be trusted");
  return bench::exitStatus();
}
