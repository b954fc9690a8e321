// Latency of one touch frame from inpSendTouchFrame to the moment a guest program on a vCPU thread
// sees it in the shared area, next to the bare shape of the same hand-off: a lock, a 136-byte copy
// and an interrupt flag the other thread waits for. Prints p50/p99 of both and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "inp_guest.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles gInp, gBare;

Percentiles percentiles(std::vector<double> samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  p.p50 = samples[samples.size() / 2];
  p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return p;
}

void BM_InpSendTouchFrame(benchmark::State& state) {
  benchguest::startInpGuest();
  benchguest::Seen& seen = benchguest::seen();
  uint32_t points[32];
  for (uint32_t& p : points) p = 0x7FFFFFFF;
  uint32_t seq = seen.seq.load();
  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  for (auto _ : state) {
    points[0] = ++seq;
    const int64_t t0 = Clock::now().time_since_epoch().count();
    if (inpSendTouchFrame(points) != 0) {
      state.SkipWithError("inp not connected");
      return;
    }
    while (seen.seq.load(std::memory_order_acquire) != seq) std::this_thread::yield();
    const double us = static_cast<double>(seen.atNs.load(std::memory_order_relaxed) - t0) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  gInp = percentiles(samples);
  state.counters["p50_us"] = gInp.p50;
  state.counters["p99_us"] = gInp.p99;
}

// The same shape without the device: lock, copy 136 bytes, raise a flag the other side waits on.
void BM_BareLockCopyFlag(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable raised;
  bool flag = false, stop = false;
  uint8_t shared[136] = {};
  benchguest::Seen seen;
  std::thread guest([&] {
    uint8_t frame[136];
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      raised.wait(lock, [&] { return flag || stop; });
      if (stop) return;
      std::memcpy(frame, shared, sizeof frame);
      const int64_t at = Clock::now().time_since_epoch().count();
      flag = false;
      uint32_t seq = 0;
      std::memcpy(&seq, frame + 4, 4);
      seen.atNs.store(at, std::memory_order_relaxed);
      seen.seq.store(seq, std::memory_order_release);
    }
  });
  uint8_t message[136] = {2};
  uint32_t seq = 0;
  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  for (auto _ : state) {
    ++seq;
    std::memcpy(message + 4, &seq, 4);
    const int64_t t0 = Clock::now().time_since_epoch().count();
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::memcpy(shared, message, sizeof shared);
      flag = true;
    }
    raised.notify_one();
    while (seen.seq.load(std::memory_order_acquire) != seq) std::this_thread::yield();
    const double us = static_cast<double>(seen.atNs.load(std::memory_order_relaxed) - t0) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  raised.notify_one();
  guest.join();
  gBare = percentiles(samples);
  state.counters["p50_us"] = gBare.p50;
  state.counters["p99_us"] = gBare.p99;
}

BENCHMARK(BM_InpSendTouchFrame)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLockCopyFlag)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gInp.p50 > 0 && gBare.p50 > 0) {
    std::printf("inpSendTouchFrame  p50 %.2f us  p99 %.2f us\n", gInp.p50, gInp.p99);
    std::printf("bare lock+copy+flag p50 %.2f us  p99 %.2f us\n", gBare.p50, gBare.p99);
    char detail[80];
    std::snprintf(detail, sizeof detail, "p99 ratio %.2fx", gInp.p99 / gBare.p99);
    bench::printAim("inpSendTouchFrame / bare lock+copy+flag, p50", gInp.p50 / gBare.p50, "x", bench::Aim::AtMost, 3,
                    detail);
  }
  // The simulated machine's vCPU threads keep running; end without tearing them down.
  std::fflush(stdout);
  std::_Exit(0);
}
