// What usage statistics add to every input event: plrUsageStatsOnUserInput beside a bare read of the
// steady clock by the standard library (the least any input accounting does, and all the floor does:
// its result is only kept from being optimised away, with no store or atomic operation; nothing of the
// player's, not even its clock seam). Most
// events come less than a second after the one before and only read the clock; one a second takes the
// accounts' lock. Both sides run on the system clock in interleaved rounds; the paired ratio's aim is
// at most 1.5x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench_rows.h"
#include "plr/promotions/plr_cloud_data.h"
#include "xpl/xpl.h"

namespace {

void bareClockRead() { benchmark::DoNotOptimize(std::chrono::steady_clock::now()); }

void BM_OnUserInput(benchmark::State& state) {
  for (auto _ : state) plrUsageStatsOnUserInput();
}
BENCH_ROW(BM_OnUserInput);

void BM_BareSteadyClockRead(benchmark::State& state) {
  for (auto _ : state) bareClockRead();
}
BENCH_ROW(BM_BareSteadyClockRead);

}  // namespace

int main(int argc, char** argv) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  const bench::PairedRatio r = bench::pairedRatio(plrUsageStatsOnUserInput, bareClockRead, 20000);
  bench::printRatioAim("plrUsageStatsOnUserInput / bare steady clock read", r, bench::Aim::AtMost, 1.5);
  benchmark::Shutdown();
  return bench::exitStatus();
}
