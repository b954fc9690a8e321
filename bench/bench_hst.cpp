// Graphics-pipe throughput, guest to renderer, for large messages: a guest program on the simulated
// machine sends one message of N bytes to the renderer stand-in (which takes it and answers with 8
// bytes), next to a plain memcpy of the same N bytes. Prints pipe / memcpy throughput ratios at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gr/gr.h"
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

Bench& bench() {
  static Bench* b = [] {
    auto* bench = new Bench;
    // The benchmark programs sit next to the install directory of the build.
    const char* installDir = std::getenv("LKV_INSTALL_DIR");
    xplSetInstallDir(installDir != nullptr ? std::string(installDir) : xplInstallDir() + "/../install");
    static Xlib lib("KV-Opengl-Native.dll");
    auto init = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
    if (init == nullptr) return bench;
    init(grGetApi(), nullptr, nullptr, xlogGetLogger());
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

void sendOnce(benchmark::State& state, int cid, uint32_t size) {
  Bench& b = bench();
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
  if (rc != 0) state.SkipWithError("pipe exchange failed");
}

void BM_Pipe(benchmark::State& state, int cid) {
  if (!bench().ok) {
    state.SkipWithError("renderer stand-in or device not available");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) sendOnce(state, cid, size);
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

// Keeps the console output and remembers the bytes per second of each run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A single run, or the median of repetitions.
      const bool wanted = run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "median";
      if (run.error_occurred || !wanted) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.run_name.str()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-40s %12s %12s %8s\n", "pipe / memcpy", "pipe MB/s", "memcpy MB/s", "ratio");
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("BM_Pipe", 0) != 0) continue;
    const std::string size = name.substr(name.find('/') + 1);
    const std::string sizeArg = size.substr(size.find('/') + 1);
    auto memcpyRate = reporter.rates.find("BM_Memcpy/" + sizeArg);
    if (memcpyRate == reporter.rates.end() || memcpyRate->second <= 0) continue;
    std::printf("%-40s %12.0f %12.0f %8.3f\n", name.c_str(), rate / 1e6, memcpyRate->second / 1e6, rate / memcpyRate->second);
  }
  bench().sim.stop();
  benchmark::Shutdown();
  return 0;
}
