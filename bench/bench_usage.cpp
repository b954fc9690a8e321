// What usage statistics add to every input event: plrUsageStatsOnUserInput beside a bare read of the
// steady clock (the least any input accounting does). Most events come less than a second after the
// one before and only read the clock; one a second takes the accounts' lock. Both sides run on the
// system clock in interleaved rounds; the paired ratio's aim is at most 1.5x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "bench_support.h"
#include "plr/promotions/plr_cloud_data.h"
#include "xpl/xpl.h"

namespace {

std::atomic<int64_t> g_sink{0};

void bareClockRead() { g_sink.fetch_add(xtimeSteadyUs(), std::memory_order_relaxed); }

void BM_OnUserInput(benchmark::State& state) {
  for (auto _ : state) plrUsageStatsOnUserInput();
}
BENCHMARK(BM_OnUserInput);

void BM_BareSteadyClockRead(benchmark::State& state) {
  for (auto _ : state) bareClockRead();
}
BENCHMARK(BM_BareSteadyClockRead);

}  // namespace

int main(int argc, char** argv) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const bench::PairedRatio r = bench::pairedRatio(plrUsageStatsOnUserInput, bareClockRead, 20000);
  const bool met = bench::printRatioAim("plrUsageStatsOnUserInput / steady clock read", r, bench::Aim::AtMost, 1.5);
  benchmark::Shutdown();
  return met ? 0 : 1;
}
