// Graphics-pipe throughput, guest to renderer, for large messages: a guest program on the simulated
// machine sends one message of N bytes to the renderer stand-in (which takes it and answers with 8
// bytes), next to a plain memcpy of the same N bytes. The rows are Google Benchmark's; the figures with
// aims at the end are measured apart, in interleaved rounds after a warm-up (each round times a few
// messages sent back to back by one run of the guest's code and timed there, as many copies and as many trips through a bare ring back to back, the pipe going first
// every other round), with every thread on the same two processors, and printed as the median of the
// per-round ratios with its middle half: single runs of the rows, one after the other, differed up to
// 30x between runs on a loaded machine.
//
// What a message can cost at the least depends on its size. A message of a megabyte or more streams
// through memory, and the pipe is held to memcpy. A message of 256-320 KB fits the processors' caches,
// where memcpy runs at 40-100 GB/s, faster than any two copies handed between two threads can be: the
// pipe is held to a bare ring of its channel's ring size, a writer thread copying the message in and a
// reader thread copying it out, or taking it where it lies where the channel's renderer side does (a
// basic channel whose aperture holds the whole message), handed over as the channel hands it over: a
// basic channel's aperture is filled whole, given over by one command and emptied whole before the next
// fill, so its ring turns whole; the shared-page channel's pages are taken as they are published, so
// its ring turns in batches: the guest publishes up to 8 pages at a time, the renderer's side hands the
// room back after at most 16 pages taken. Each side waits for the other as the renderer's thread of that
// channel waits for the guest: it looks for the other's move a while, then sleeps on a condition
// variable until woken. That is the least those copies through that ring with the channel's hand-overs
// cost. memcpy's figure is printed beside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.h"
#include "gr/gr.h"
#include "gr/gr_published.h"
#include "guest/guest_pipe.h"
#include "hst/hst.h"
#include "renderer/renderer.h"
#include "sim_vmmgr.h"
#include "xpl/xpl.h"

namespace {

// A back end over the simulated machine with the device's shared regions left to guest-memory apertures.
class BenchMachine : public lkvtest::SimVmmgrMachine {
 public:
  BenchMachine() : SimVmmgrMachine({.machine = {.name = "hst-bench", .ramBytes = 256ull << 20, .vcpuCount = 4}}) {}
};

constexpr int kBasicSmall = 5, kBasicBig = 130, kSharedPage = 7;

struct Bench {
  BenchMachine sim;
  GuestPipe pipe;
  bench::PageBytes message;  // request header and the largest payload, where the floors' sources lie
  bool ok = false;
};

// Runs the guest's code on its processor and returns its result. A run that has not ended within a
// minute (a channel that never answers) ends the program with FAILED: the code it runs holds the
// caller's state, so nothing can go on past it.
int runGuest(Bench& b, std::function<int(MachineVcpu&)> fn) {
  std::future<int> done = b.sim.startGuest(0, std::move(fn));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    bench::printFailed("guest run", "the guest's code did not end within 60 s");
    bench::removeTempDir();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return done.get();
}

Bench& hstBench() {
  static Bench* b = [] {
    auto* bench = new Bench;
    // The benchmark programs sit next to the install directory of the build.
    const char* installDir = std::getenv("LKV_INSTALL_DIR");
    xplSetInstallDir(installDir != nullptr ? std::string(installDir) : xplInstallDir() + "/../install");
    static Xlib lib("KV-Opengl-Native.dll");
    auto init = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
    if (init == nullptr) return bench;
    init(grGetApi(), nullptr, nullptr, xlogGetLogger());
    grPublishApi();
    hstLibInit(&bench->sim);
    bench->sim.start();
    bench->message.resize(sizeof(RndRequest) + (4u << 20));
    const int rc = runGuest(*bench, [bench](MachineVcpu& v) {
      if (int r = guestPipeInit(v, bench->pipe, GuestPipeMapping::Registers); r != 0) return r;
      for (int cid : {kBasicSmall, kBasicBig, kSharedPage}) {
        if (int r = guestPipeOpen(v, bench->pipe, cid); r != 0) return r;
        const bool shared = cid == kSharedPage;
        if (int r = guestPipeHandshake(v, bench->pipe, cid, guestPipeInfoText("bench", 1, cid, 1, shared), shared); r != 0)
          return r;
      }
      return 0;
    });
    bench->ok = rc == 0;
    return bench;
  }();
  return *b;
}

// One message from the guest and its answer, on the guest's processor; non-zero when it failed.
int exchange(MachineVcpu& v, Bench& b, int cid, uint32_t size) {
  const uint32_t length = static_cast<uint32_t>(sizeof(RndRequest)) + size;
  uint32_t answer[2] = {};
  if (cid == kSharedPage) {
    if (int r = guestHppWrite(v, b.pipe, cid, b.message.data(), length); r != 0) return r;
    if (int r = guestHppRead(v, b.pipe, cid, answer, sizeof answer); r != 0) return r;
  } else {
    if (int r = guestPipeWrite(v, b.pipe, cid, b.message.data(), length); r != 0) return r;
    if (int r = guestPipeRead(v, b.pipe, cid, answer, sizeof answer); r != 0) return r;
  }
  return answer[0] == size ? 0 : -1;
}

void putRequest(Bench& b, uint32_t size) {
  const RndRequest request{RND_OP_SINK, size};
  std::memcpy(b.message.data(), &request, sizeof request);
}

// One message from the guest and its answer; false when the exchange failed.
bool sendMessage(int cid, uint32_t size, benchmark::State* state) {
  Bench& b = hstBench();
  putRequest(b, size);
  const int rc = runGuest(b, [&](MachineVcpu& v) { return exchange(v, b, cid, size); });
  if (rc != 0 && state) state->SkipWithError("pipe exchange failed");
  return rc == 0;
}

// `batch` messages sent back to back by one run of the guest's code, timed there: the microseconds per
// message, or -1 when an exchange failed. Starting the guest's code and waiting for its end are the
// harness's, not the pipe's (a guest sends its messages from a processor that is already running), and
// the bare ring's writer is not timed with them either.
double timeMessages(int cid, uint32_t size, int batch) {
  Bench& b = hstBench();
  putRequest(b, size);
  double perMessage = -1;
  const int rc = runGuest(b, [&](MachineVcpu& v) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < batch; ++k)
      if (int r = exchange(v, b, cid, size); r != 0) return r;
    perMessage = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / batch;
    return 0;
  });
  return rc == 0 ? perMessage : -1;
}

void BM_Pipe(benchmark::State& state, int cid) {
  if (!hstBench().ok) {
    state.SkipWithError("renderer stand-in or device not available");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state)
    if (!sendMessage(cid, size, &state)) break;  // an error row times nothing more
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  bench::PageBytes from(size, 0x5A), to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {0x40000, 0x50000, 0x100000, 0x400000}) b->Arg(size);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCH_ROW_CAPTURE(BM_Pipe, basic_small_channel, kBasicSmall)->Apply(sizes);
BENCH_ROW_CAPTURE(BM_Pipe, basic_big_channel, kBasicBig)->Apply(sizes);
BENCH_ROW_CAPTURE(BM_Pipe, shared_page, kSharedPage)->Apply(sizes);
BENCH_ROW(BM_Memcpy)->Apply(sizes);

}  // namespace

// Messages of at least this size are held to memcpy, smaller ones to the bare ring.
constexpr uint32_t kStreamingSize = 0x100000;
// Against memcpy: each byte is copied twice (by the guest into the aperture or the shared pages, by the
// renderer's side out of them into its receive buffer), and each aperture's or ring's worth is handed
// between the guest's vCPU and the renderer's thread (an interrupt, a wake-up and the guest's command).
// The two copies leave the pipe half a copy's throughput and the hand-overs and the message's own
// exchange may take as much again: at least a quarter of memcpy's throughput.
constexpr double kPipeThroughputAim = 0.25;
// Against the bare ring, which makes the same copies through a ring of the same size: the pipe's
// hand-overs (the guest's command, the interrupt, a wake-up on each side) may add half its time.
constexpr double kPipeToRingAim = 1.5;

// The bare ring: the caller's thread copies a message into a ring of `ringBytes` a turn at a time (up to
// 8 pages as there is room, as the shared-page guest publishes its pages, or the whole ring), waiting
// while the ring has no room for the turn; a reader thread copies what was handed over out into its
// receive buffer (or takes it where it lies), handing the room back after each take (of at most 16
// pages on the shared-page channel, as its renderer side publishes its read index), and raises a count
// once it has the whole message, which the caller waits for. Each wait is the renderer's channel thread's
// for that kind of channel: looking for the other side's move a while (see waitFor), then asleep on a
// condition variable, which the other side notifies after its move only when someone sleeps. Between
// batches the reader sleeps, so that it takes no processor from the pipe's threads in their turn, and
// each batch starts with its wake, as each of the pipe's batches starts with the renderer's thread's.
class BareRing {
 public:
  static constexpr uint32_t kPage = 4096;
  // The shared-page channel's turns: the guest publishes at most 8 pages at a time (as many as there is
  // room for), the renderer's side its read index after at most 16 pages taken.
  static constexpr uint32_t kPageWriteBatch = 8 * kPage, kPageTakeBatch = 16 * kPage;
  // `turnBytes`: how much the writer copies in before it hands it over (the whole ring, whose turn waits
  // until it is empty, or a shared-page batch, which takes the room there is). `copyOut`: whether the
  // reader copies what it is handed into its receive buffer, or takes it where it lies (reading its first
  // byte, as the renderer's side reads a message that fits its aperture).
  // `takeMost`: the most the reader takes before it hands the room back (0: 16 pages when the turns are
  // batches of pages, else the ring).
  BareRing(uint32_t ringBytes, uint32_t maxMessage, uint32_t turnBytes, bool copyOut = true, uint64_t takeMost = 0)
      : ring_(ringBytes),
        received_(maxMessage),
        turn_(turnBytes),
        pagewise_(turnBytes < ringBytes),
        takeMost_(takeMost != 0 ? takeMost : pagewise_ ? kPageTakeBatch : ringBytes),
        copyOut_(copyOut) {
    reader_ = std::thread([this] { read(); });
  }
  BareRing(const BareRing&) = delete;
  BareRing& operator=(const BareRing&) = delete;
  ~BareRing() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    reader_.join();
  }
  // Microseconds per message over `count` messages of `size` bytes from `data`. The reader is asleep
  // when the batch starts, as the renderer's channel thread is when the guest's batch starts: its wake
  // is timed with the batch (the writer does not wait for it), and it is put back to its idle sleep
  // after it.
  double timeBatch(const uint8_t* data, uint32_t size, int count) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = true;
    }
    wake_.notify_one();
    for (int k = 0; k < count; ++k) send(data, size);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = false;
    }
    expected_.store(kPark, std::memory_order_seq_cst);
    moved();
    while (spinning_.load(std::memory_order_acquire)) std::this_thread::yield();
    return us;
  }

 private:
  static constexpr uint32_t kNone = 0, kPark = ~0u;
  // How long a side looks for the other's move before it sleeps, as the renderer's thread of each kind
  // of channel looks for the guest's: a basic channel's for 50 us (kXtimeSpinUs, yielding between
  // looks); the shared-page channel's for 15,000 looks at the ring's header, yielding every 64.
  static constexpr int64_t kLookUs = 50;
  static constexpr int kPageLooks = 15000, kLooksPerYield = 64;
  // Waits until ready() holds: looks for it as above, then sleeps until a move wakes it.
  template <class Ready>
  void waitFor(Ready ready) {
    if (pagewise_) {
      for (int looks = 1; looks <= kPageLooks; ++looks) {
        if (ready()) return;
        if (looks % kLooksPerYield == 0) std::this_thread::yield();
      }
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kLookUs);
      for (;;) {
        if (ready()) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();
      }
    }
    std::unique_lock<std::mutex> lock(moveMutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    moveCv_.wait(lock, ready);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  // After a move (a seq_cst store the other side waits for): wakes a side that sleeps on it. A sleeper
  // counts itself before it checks under the mutex, so either it sees the move or this sees it.
  void moved() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(moveMutex_); }
    moveCv_.notify_all();
  }
  void send(const uint8_t* data, uint32_t size) {
    const uint64_t doneBefore = done_.load(std::memory_order_relaxed);
    // Each message starts at the ring's start, as the guest fills its aperture from the start (the
    // shared-page guest at a page's start). The reader took the last one whole and waits for this one:
    // neither count is in use.
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    expected_.store(size, std::memory_order_seq_cst);
    moved();
    const uint64_t ringBytes = ring_.size();
    uint64_t head = 0;
    for (uint32_t sent = 0; sent < size;) {
      uint32_t chunk = 0;
      if (pagewise_) {
        // A batch of up to 8 pages, as many as the ring has room for (at least one, or what is left).
        waitFor([&] {
          const uint64_t room = ringBytes - (head - tail_.load(std::memory_order_acquire));
          chunk = static_cast<uint32_t>(std::min<uint64_t>({room, turn_, size - sent}));
          return room >= std::min<uint64_t>(kPage, size - sent);
        });
      } else {
        // Up to the end of the ring's turn, once the ring has room for all of it.
        chunk = std::min(turn_ - static_cast<uint32_t>(head % turn_), size - sent);
        waitFor([&] { return head + chunk - tail_.load(std::memory_order_acquire) <= ringBytes; });
      }
      // Copied in one run, or two where the batch goes past the ring's end.
      const uint64_t at = head % ringBytes;
      const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(chunk, ringBytes - at));
      std::memcpy(ring_.data() + at, data + sent, first);
      if (first < chunk) std::memcpy(ring_.data(), data + sent + first, chunk - first);
      head += chunk;
      head_.store(head, std::memory_order_seq_cst);
      moved();
      sent += chunk;
    }
    waitFor([&] { return done_.load(std::memory_order_acquire) != doneBefore; });
  }
  void read() {
    const uint64_t ringBytes = ring_.size();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return active_ || quit_; });
        if (quit_) return;
      }
      spinning_.store(true, std::memory_order_release);
      for (;;) {
        uint32_t size = kNone;
        waitFor([&] { return (size = expected_.load(std::memory_order_acquire)) != kNone; });
        if (size == kPark) break;
        expected_.store(kNone, std::memory_order_relaxed);
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        for (uint32_t got = 0; got < size;) {
          uint64_t head = tail;
          waitFor([&] { return (head = head_.load(std::memory_order_acquire)) != tail; });
          // All that was handed over, up to the ring's end (and at most 16 pages on the shared-page
          // channel): its room is handed back after each such take.
          const uint64_t n = std::min<uint64_t>({head - tail, ringBytes - tail % ringBytes, takeMost_});
          if (copyOut_) std::memcpy(received_.data() + got, ring_.data() + tail % ringBytes, n);
          else received_[got] = ring_[tail % ringBytes];
          tail += n;
          got += static_cast<uint32_t>(n);
          tail_.store(tail, std::memory_order_seq_cst);
          moved();
        }
        benchmark::DoNotOptimize(received_.data());
        done_.fetch_add(1, std::memory_order_seq_cst);
        moved();
      }
      expected_.store(kNone, std::memory_order_relaxed);
      spinning_.store(false, std::memory_order_release);
    }
  }
  bench::PageBytes ring_, received_;
  const uint32_t turn_;
  const bool pagewise_;
  const uint64_t takeMost_;
  const bool copyOut_;
  std::atomic<uint64_t> head_{0}, tail_{0}, done_{0};
  std::atomic<uint32_t> expected_{kNone};
  std::atomic<bool> spinning_{false};
  std::atomic<int> sleepers_{0};
  std::mutex moveMutex_;
  std::condition_variable moveCv_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool active_ = false, quit_ = false;
  std::thread reader_;
};

// The bytes of the channel's ring: its aperture, or for the shared-page pipe the pages after its header.
uint32_t ringBytesOf(int cid) {
  const uint32_t aperture = hstApertureSize(cid);
  return cid == kSharedPage ? hppPageCount(aperture) * kHppPageSize : aperture;
}

// How much the channel hands over at a time: a basic channel's whole aperture, the shared-page
// channel's pages 8 at a time.
uint32_t turnBytesOf(int cid) { return cid == kSharedPage ? BareRing::kPageWriteBatch : ringBytesOf(cid); }

// Whether the renderer's side takes a message of `length` bytes (request included) where it lies.
bool takenInPlace(int cid, uint32_t length) { return cid != kSharedPage && length <= ringBytesOf(cid); }

// One row's rounds: the pipe's time per message against the bare ring's that hands over as the channel
// does, with memcpy's time beside.
struct RowRounds {
  bench::PairedRatio toRing;
  double toMemcpy = 0, toMemcpyP25 = 0, toMemcpyP75 = 0, memcpyUs = 0;
  // The shared-page channel's ring as its floor was before (a page published at a time, the room handed
  // back after each take of all there was), timed in the same rounds: 0 for the other channels.
  double pageAtATimeUs = 0;
};

RowRounds measureRow(int cid, uint32_t size, bool& failed) {
  const uint32_t length = static_cast<uint32_t>(sizeof(RndRequest)) + size;
  bench::PageBytes from(length, 0x5A), to(length);
  // Page turns let the two copies overlap, which only the shared-page channel does; a basic channel's
  // aperture is filled whole and emptied whole, so its copies take turns.
  // A basic channel whose aperture holds the whole message hands the renderer's side a pointer into the
  // aperture: one copy. Otherwise the message is put together in the renderer's buffer: two.
  BareRing ring(ringBytesOf(cid), length, turnBytesOf(cid), !takenInPlace(cid, length));
  std::unique_ptr<BareRing> pageAtATime;
  if (cid == kSharedPage)
    pageAtATime = std::make_unique<BareRing>(ringBytesOf(cid), length, BareRing::kPage, true, ringBytesOf(cid));
  std::vector<double> pageAtATimeUs;
  constexpr int kBatch = 4;
  auto copy = [&] {
    std::memcpy(to.data(), from.data(), length);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  };
  std::vector<double> pipes, copies;
  RowRounds row;
  row.toRing = bench::pairedRatioOf(
      [&] {
        const double us = timeMessages(cid, size, kBatch);
        failed |= us < 0;
        pipes.push_back(us < 0 ? 0 : us);
        return pipes.back();
      },
      [&] {
        copies.push_back(bench::timeBatch(copy, kBatch));
        if (pageAtATime) pageAtATimeUs.push_back(pageAtATime->timeBatch(from.data(), length, kBatch));
        return ring.timeBatch(from.data(), length, kBatch);
      },
      11, 61, 5);
  std::vector<double> overCopy;
  for (size_t k = 0; k < pipes.size() && k < copies.size(); ++k)
    if (pipes[k] > 0) overCopy.push_back(copies[k] / pipes[k]);
  row.toMemcpy = bench::benchMedian(overCopy);
  row.toMemcpyP25 = bench::benchQuantile(overCopy, 0.25);
  row.toMemcpyP75 = bench::benchQuantile(overCopy, 0.75);
  row.memcpyUs = bench::benchMedian(copies);
  row.pageAtATimeUs = bench::benchMedian(pageAtATimeUs);
  return row;
}

// Keeps every thread of the process (the guest's vCPU, the renderer's channel threads and this one) on
// the first two processors it may use, so that the pipe's copies and memcpy run on the same two: on a
// virtual machine, how fast memory moves depends on the processors, by up to three times. Returns the
// two, or an empty text when the process may use fewer.
std::string pinToTwoProcessors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "";
  cpu_set_t pair;
  CPU_ZERO(&pair);
  std::string names;
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&pair) < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pair);
    names += (names.empty() ? "" : " and ") + std::to_string(cpu);
  }
  if (CPU_COUNT(&pair) < 2) return "";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof pair, &pair);
  return names;
}

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  struct Channel {
    const char* name;
    int cid;
  } channels[] = {{"basic_small_channel", kBasicSmall}, {"basic_big_channel", kBasicBig}, {"shared_page", kSharedPage}};
  const uint32_t sizes[] = {0x40000u, 0x50000u, 0x100000u, 0x400000u};
  if (!hstBench().ok) {
    for (const Channel& c : channels)
      for (uint32_t size : sizes)
        bench::printFailed(("pipe throughput, " + std::string(c.name) + "/" + std::to_string(size)).c_str(),
                           "the renderer stand-in or the device did not start");
    benchmark::Shutdown();
    return bench::exitStatus();
  }
  const std::string pinned = pinToTwoProcessors();
  std::printf("The rows below run on processors %s.\n", pinned.empty() ? "as the system places them" : pinned.c_str());
  for (const Channel& c : channels) {
    for (uint32_t size : sizes) {
      bool failed = false;
      const RowRounds r = measureRow(c.cid, size, failed);
      const std::string row = std::string(c.name) + "/" + std::to_string(size);
      if (failed || r.toRing.median <= 0) {
        bench::printFailed(("pipe throughput, " + row).c_str(), "a message's exchange failed");
        continue;
      }
      const double mbPerS = size / r.toRing.medianA;
      const char* copies = takenInPlace(c.cid, static_cast<uint32_t>(sizeof(RndRequest)) + size) ? "one" : "two";
      char detail[640];
      if (size >= kStreamingSize) {
        // Time ratios become throughput ratios upside down.
        std::snprintf(detail, sizeof detail,
                      "middle half %.3f-%.3fx over %d interleaved rounds, pipe %.1f us (%.0f MB/s), memcpy %.1f us "
                      "(%.0f MB/s); the bare %s-copy ring of %u bytes %.1f us (the pipe %.2fx its time)",
                      r.toMemcpyP25, r.toMemcpyP75, r.toRing.rounds, r.toRing.medianA, mbPerS, r.memcpyUs,
                      size / r.memcpyUs, copies, ringBytesOf(c.cid), r.toRing.medianB, r.toRing.median);
        bench::printAim(("pipe / memcpy throughput, " + row).c_str(), r.toMemcpy, "x", bench::Aim::AtLeast,
                        kPipeThroughputAim, detail);
      } else {
        std::snprintf(detail, sizeof detail,
                      "middle half %.2f-%.2fx over %d interleaved rounds, pipe %.1f us (%.0f MB/s), ring %.1f us (%.0f "
                      "MB/s); memcpy in the same rounds %.1f us (%.0f MB/s), the pipe %.3fx its throughput%s",
                      r.toRing.p25, r.toRing.p75, r.toRing.rounds, r.toRing.medianA, mbPerS, r.toRing.medianB,
                      size / r.toRing.medianB, r.memcpyUs, size / r.memcpyUs, r.toMemcpy,
                      r.pageAtATimeUs > 0 ? fmt::format("; the ring handing over a page at a time (the floor before) "
                                                        "{:.1f} us",
                                                        r.pageAtATimeUs)
                                                .c_str()
                                          : "");
        char what[200];
        std::snprintf(what, sizeof what, "pipe / bare %s-copy ring of %u bytes handed over %s, time, %s", copies,
                      ringBytesOf(c.cid), c.cid == kSharedPage ? "8 pages at a time, taken 16 at most" : "whole", row.c_str());
        bench::printAim(what, r.toRing.median, "x", bench::Aim::AtMost, kPipeToRingAim, detail);
      }
    }
  }
  hstBench().sim.stop();
  benchmark::Shutdown();
  return bench::exitStatus();
}
