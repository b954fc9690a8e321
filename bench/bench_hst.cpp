// Graphics-pipe throughput, guest to renderer, for large messages: a guest program on the simulated
// machine sends one message of N bytes to the renderer stand-in (which takes it and answers with 8
// bytes), next to a plain memcpy of the same N bytes. The rows are Google Benchmark's; the pipe / memcpy
// throughput ratios at the end are measured apart, in interleaved rounds after a warm-up (each round
// times a few messages and as many copies back to back, the side that goes first alternating), with
// every thread on the same two processors, and printed as the median of the per-round ratios with its
// middle half against one aim for all: single runs of the rows, one after the other, differed up to 30x
// between runs on a loaded machine.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

// The floor of every row is a plain memcpy of the message's bytes, on the same two processors as the
// pipe's threads, timed in the same rounds. The aim is one ratio for every channel and size, from what
// the pipe does with a large message: each byte is copied twice (by the guest into the aperture or the
// shared pages, by the renderer's side out of them into its receive buffer), and each aperture's or
// ring's worth is handed between the guest's vCPU and the renderer's thread (an interrupt, a wake-up and
// the guest's command). The two copies leave the pipe half a copy's throughput and the hand-overs and
// the message's own exchange may take as much again: at least a quarter of memcpy's throughput.
constexpr double kPipeThroughputAim = 0.25;

bench::PairedRatio measureRow(int cid, uint32_t size, bool& failed) {
  std::vector<uint8_t> from(size, 0x5A), to(size);
  benchmark::State* noState = nullptr;
  constexpr int kBatch = 4;
  auto pipeSend = [&] { failed |= !sendMessage(cid, size, noState); };
  auto copy = [&] {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  };
  return bench::pairedRatioOf([&] { return bench::timeBatch(pipeSend, kBatch); },
                              [&] { return bench::timeBatch(copy, kBatch); }, 11, 61, 5);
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
    for (const Channel& c : channels) {
      for (uint32_t size : {0x40000u, 0x50000u, 0x100000u, 0x400000u}) {
        bool failed = false;
        const bench::PairedRatio r = measureRow(c.cid, size, failed);
        if (failed || r.median <= 0) continue;
        const std::string name = "pipe / memcpy throughput, " + std::string(c.name) + "/" + std::to_string(size);
        // Time ratios become throughput ratios upside down.
        char detail[240];
        std::snprintf(detail, sizeof detail,
                      "middle half %.3f-%.3fx over %d interleaved rounds, pipe %.1f us (%.0f MB/s), memcpy %.1f us "
                      "(%.0f MB/s)",
                      1 / r.p75, 1 / r.p25, r.rounds, r.medianA, size / r.medianA, r.medianB, size / r.medianB);
        bench::printAim(name.c_str(), 1 / r.median, "x", bench::Aim::AtLeast, kPipeThroughputAim, detail);
      }
    }
  }
  hstBench().sim.stop();
  benchmark::Shutdown();
  return 0;
}
