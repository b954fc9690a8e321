// Graphics-pipe throughput, guest to renderer, for large messages: a guest program on the simulated
// machine sends one message of N bytes to the renderer stand-in (which takes it and answers with 8
// bytes), next to a plain memcpy of the same N bytes. The rows are Google Benchmark's; the pipe / memcpy
// throughput ratios at the end are measured apart, in interleaved rounds after a warm-up (each round
// times a few messages and as many copies back to back, the side that goes first alternating), and
// printed as the median of the per-round ratios with its middle half: single runs of the rows, one
// after the other, differed up to 30x between runs on a loaded machine.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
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
  std::vector<uint8_t> message;  // request header and the largest payload
  bool ok = false;
};

int runGuest(Bench& b, std::function<int(MachineVcpu&)> fn) { return b.sim.startGuest(0, std::move(fn)).get(); }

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

// One message from the guest and its answer; false when the exchange failed.
bool sendMessage(int cid, uint32_t size, benchmark::State* state) {
  Bench& b = hstBench();
  const RndRequest request{RND_OP_SINK, size};
  std::memcpy(b.message.data(), &request, sizeof request);
  const int rc = runGuest(b, [&](MachineVcpu& v) {
    const uint32_t length = static_cast<uint32_t>(sizeof request) + size;
    uint32_t answer[2] = {};
    if (cid == kSharedPage) {
      if (int r = guestHppWrite(v, b.pipe, cid, b.message.data(), length); r != 0) return r;
      if (int r = guestHppRead(v, b.pipe, cid, answer, sizeof answer); r != 0) return r;
    } else {
      if (int r = guestPipeWrite(v, b.pipe, cid, b.message.data(), length); r != 0) return r;
      if (int r = guestPipeRead(v, b.pipe, cid, answer, sizeof answer); r != 0) return r;
    }
    return answer[0] == size ? 0 : -1;
  });
  if (rc != 0 && state) state->SkipWithError("pipe exchange failed");
  return rc == 0;
}

void BM_Pipe(benchmark::State& state, int cid) {
  if (!hstBench().ok) {
    state.SkipWithError("renderer stand-in or device not available");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) sendMessage(cid, size, &state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(size, 0x5A), to(size);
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

BENCHMARK_CAPTURE(BM_Pipe, basic_small_channel, kBasicSmall)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipe, basic_big_channel, kBasicBig)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipe, shared_page, kSharedPage)->Apply(sizes);
BENCHMARK(BM_Memcpy)->Apply(sizes);

}  // namespace

// The least it costs to move N bytes through a ring of shared slots from one thread to another, as
// the pipe does: the writer copies each slot's load in and publishes it; the reader, spinning on the
// write index, copies each load out into its own buffer and publishes each it took; the writer, spinning
// on the read index while the ring is full, reuses a slot once it was taken. The shared-page pipe's ring
// is its page count of 4 KiB pages; a basic channel's is one slot of its aperture, each load handed over
// and taken before the next. The indices and the lengths share a cache line as in the device's header.
// No wake-up is timed: the reader is awake before the clock starts. The two copies run on two
// processors, the reader's from memory the writer's cache holds, as the pipe's copies do.
class BareRing {
 public:
  BareRing(uint32_t slots, uint32_t slotBytes, uint32_t maxBytes)
      : slots_(std::min(slots, kMaxSlots)),
        slotBytes_(slotBytes),
        ring_(size_t{slots_} * slotBytes),
        out_(maxBytes) {
    reader_ = std::thread([this] { read(); });
  }
  BareRing(const BareRing&) = delete;
  BareRing& operator=(const BareRing&) = delete;
  ~BareRing() {
    post(kQuit);
    reader_.join();
  }
  // Microseconds from the first page written to the last taken, for `size` bytes of `from`.
  double send(const uint8_t* from, uint32_t size) {
    post(size);
    while (awake_.load(std::memory_order_acquire) == 0) pause();
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t pos = 0; pos < size;) {
      const uint32_t written = header_.write.load(std::memory_order_relaxed);
      if (written - header_.read.load(std::memory_order_acquire) >= slots_) {
        pause();
        continue;
      }
      const uint32_t page = written % slots_, n = std::min(slotBytes_, size - pos);
      std::memcpy(ring_.data() + size_t{page} * slotBytes_, from + pos, n);
      header_.lengths[page].store(n, std::memory_order_relaxed);
      header_.write.store(written + 1, std::memory_order_release);
      pos += n;
    }
    while (done_.load(std::memory_order_acquire) == 0) pause();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    awake_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    return us;
  }

 private:
  static constexpr uint32_t kQuit = ~0u;
  static constexpr uint32_t kMaxSlots = 64;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void post(uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = size;
    cv_.notify_one();
  }
  void read() {
    uint32_t taken = 0;
    for (;;) {
      uint32_t size;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return job_ != 0; });
        size = job_;
        job_ = 0;
      }
      if (size == kQuit) return;
      awake_.store(1, std::memory_order_release);
      for (uint32_t got = 0; got < size;) {
        const uint32_t written = header_.write.load(std::memory_order_acquire);
        if (written == taken) {
          pause();
          continue;
        }
        for (; taken != written; ++taken) {
          const uint32_t page = taken % slots_;
          const uint32_t n = header_.lengths[page].load(std::memory_order_acquire);
          std::memcpy(out_.data() + got, ring_.data() + size_t{page} * slotBytes_, n);
          got += n;
          header_.read.store(taken + 1, std::memory_order_release);
        }
      }
      done_.store(1, std::memory_order_release);
    }
  }
  struct alignas(64) Header {
    std::atomic<uint32_t> lockAndStatus{0};
    std::atomic<uint32_t> read{0};
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> lengths[kMaxSlots] = {};
  } header_;
  uint32_t slots_;
  uint32_t slotBytes_;
  std::vector<uint8_t> ring_, out_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t job_ = 0;
  std::atomic<int> awake_{0}, done_{0};
  std::thread reader_;
};

// A large message crosses the pipe chunk by chunk through the heap buffers: a few copies of the bytes
// and a hand-shake per chunk, so at least a quarter of a plain copy's throughput.
constexpr double kPipeThroughputAim = 0.25;
// What the channel's own work (its headers, commands and hand-offs) may cost on top of the least a
// message can cost (below), counted in plain copies of the message.
constexpr double kPipeAllowanceCopies = 2;

// Each row's line also gives the least a message of its size can cost on its channel, timed in the same
// rounds (after the copy). Every message pays one exchange, an empty message and its answer: the guest
// program's start on its vCPU, the interrupts and commands between the guest and the renderer's thread
// and the answer. Its bytes (with the request's header) then cross the channel in loads, as many as the
// channel takes: a basic channel's aperture at a time, each load taken before the next is written, or
// the shared-page pipe's ring of pages: at least a bare ring of the same loads between two threads
// (BareRing), whose two copies are made on two processors as the channel's are. On this machine a copy
// between two processors runs at a third to a half of a copy on one, depending on the pair.
// Where that least leaves less than two copies of room under the aim (four copies), the aim would
// leave the channel's own work next to nothing, or could not be met at that size whatever it costs: the
// row's aim is then two copies on top of the least, memcpy / (least + 2 memcpy), the median of that per
// round, with the least's figures in the line. That is so for the sizes near one aperture, where a copy
// of 256 KiB runs from the cache in a few microseconds while an exchange wakes the guest's vCPU and the
// renderer's thread several times, and for the large messages, whose copies cross between processors.
struct PipeRow {
  bench::PairedRatio ratio;
  uint32_t loads = 1;        // the channel's loads the message takes
  uint32_t loadBytes = 0;    // what one load holds: the shared-page ring, or a basic channel's aperture
  double emptyUs = 0;        // median of the rounds' empty exchanges, per message
  double ringUs = 0;         // median of the rounds' bare-ring transfers of the message's loads
  double leastUs = 0;        // median of the rounds' least cost of a message
  double leastOverCopy = 0;  // median of the rounds' least / memcpy
};

PipeRow measureRow(int cid, uint32_t size, bool& failed) {
  const bool shared = cid == kSharedPage;
  // A load of the channel: one 4 KiB page of the shared-page ring, or a basic channel's aperture.
  const uint32_t slots = shared ? hppPageCount(hstApertureSize(cid)) : 1;
  const uint32_t slotBytes = shared ? kHppPageSize : hstApertureSize(cid);
  const uint32_t bytes = static_cast<uint32_t>(sizeof(RndRequest)) + size;
  BareRing ring(slots, slotBytes, bytes);
  std::vector<uint8_t> from(bytes, 0x5A), to(size);
  benchmark::State* noState = nullptr;
  constexpr int kBatch = 4;
  std::vector<double> empties, rings, leasts, leastOverCopies;
  auto pipeSend = [&] { failed |= !sendMessage(cid, size, noState); };
  auto copy = [&] {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  };
  auto empty = [&] { failed |= !sendMessage(cid, 0, noState); };
  PipeRow row;
  row.ratio = bench::pairedRatioOf([&] { return bench::timeBatch(pipeSend, kBatch); },
                                   [&] {
                                     const double copyUs = bench::timeBatch(copy, kBatch);
                                     const double emptyUs = bench::timeBatch(empty, kBatch);
                                     std::vector<double> transfers;
                                     for (int k = 0; k < kBatch; ++k) transfers.push_back(ring.send(from.data(), bytes));
                                     const double ringUs = bench::benchMedian(std::move(transfers));
                                     const double leastUs = emptyUs + ringUs;
                                     empties.push_back(emptyUs);
                                     rings.push_back(ringUs);
                                     leasts.push_back(leastUs);
                                     if (copyUs > 0) leastOverCopies.push_back(leastUs / copyUs);
                                     return copyUs;
                                   },
                                   11, 61, 5);
  row.loadBytes = slotBytes * slots;
  row.loads = (bytes + row.loadBytes - 1) / row.loadBytes;
  row.emptyUs = bench::benchMedian(std::move(empties));
  row.ringUs = bench::benchMedian(std::move(rings));
  row.leastUs = bench::benchMedian(std::move(leasts));
  row.leastOverCopy = bench::benchMedian(std::move(leastOverCopies));
  return row;
}

// Keeps every thread of the process (the guest's vCPU, the renderer's channel threads, this one and the
// bare ring's, started later) on the first two processors it may use, so that the pipe's copies and the
// bare ring's cross between the same two: on a virtual machine, how fast memory moves between two
// processors depends on the pair, by up to three times. Returns the two, or an empty text when the
// process may use fewer.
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (hstBench().ok) {
    const std::string pinned = pinToTwoProcessors();
    std::printf("\nThe rows below run on processors %s.\n",
                pinned.empty() ? "as the system places them" : pinned.c_str());
    struct Channel {
      const char* name;
      int cid;
    } channels[] = {{"basic_small_channel", kBasicSmall}, {"basic_big_channel", kBasicBig}, {"shared_page", kSharedPage}};
    benchmark::State* noState = nullptr;
    for (const Channel& c : channels) {
      for (uint32_t size : {0x40000u, 0x50000u, 0x100000u, 0x400000u}) {
        bool failed = false;
        const PipeRow row = measureRow(c.cid, size, failed);
        const bench::PairedRatio& r = row.ratio;
        if (failed || r.median <= 0) continue;
        const std::string name = "pipe / memcpy throughput, " + std::string(c.name) + "/" + std::to_string(size);
        // Time ratios become throughput ratios upside down.
        const bool belowLeast = row.leastOverCopy + kPipeAllowanceCopies > 1 / kPipeThroughputAim;
        const double aim = belowLeast ? 1 / (row.leastOverCopy + kPipeAllowanceCopies) : kPipeThroughputAim;
        char detail[640];
        std::snprintf(detail, sizeof detail,
                      "middle half %.3f-%.3fx over %d interleaved rounds, pipe %.0f MB/s; an empty message's exchange "
                      "%.1f us and a bare ring's %.1f us for the bytes (%u load%s of %u KiB): at least %.1f us against "
                      "memcpy %.1f us%s",
                      1 / r.p75, 1 / r.p25, r.rounds, size / r.medianA, row.emptyUs, row.ringUs, row.loads,
                      row.loads == 1 ? "" : "s", row.loadBytes / 1024, row.leastUs, r.medianB,
                      belowLeast
                          ? "; that least leaves less than two copies of room under the 0.25x aim (four copies): the "
                            "aim is memcpy / (least + 2 memcpy)"
                          : "");
        bench::printAim(name.c_str(), 1 / r.median, "x", bench::Aim::AtLeast, aim, detail);
      }
    }
  }
  hstBench().sim.stop();
  benchmark::Shutdown();
  return 0;
}
