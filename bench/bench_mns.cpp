// Cost of the macro module's key hook outside recording and sync beside the bare input mapping call it
// wraps: key down/up on a Tap among 100 installed controls, the runtime's frame sender only copying
// the frame. Bare and hooked batches alternate so both see the same state of the machine.
// Prints p50/p99 per event of each, the ratio at p50 and the heap allocations per hooked event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imap/imap.h"
#include "mns/mns.h"

#include "bench_alloc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 16;  // events per timed sample: the clock's own cost stays small beside them

struct Result {
  double p50 = 0, p99 = 0, allocationsPerEvent = 0;
};
Result gBare, gHooked;

Result summarise(std::vector<double> samples, uint64_t allocations) {
  Result r;
  if (samples.empty()) return r;
  r.allocationsPerEvent = double(allocations) / double(samples.size() * kBatch);
  std::sort(samples.begin(), samples.end());
  r.p50 = samples[samples.size() / 2];
  r.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return r;
}

template <typename Event>
double timeBatch(Event event, uint64_t& allocations) {
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  const auto t0 = Clock::now();
  tCounting = true;
  for (int k = 0; k < kBatch; ++k) event(k);
  tCounting = false;
  const auto t1 = Clock::now();
  allocations += gAllocations.load(std::memory_order_relaxed) - before;
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch;
}

void BM_MnsKeyHookBesideImap(benchmark::State& state) {
  std::vector<std::unique_ptr<ImapControlTap>> taps;
  std::vector<ImapControl*> controls;
  for (int k = 0; k < 100; ++k) {
    auto tap = std::make_unique<ImapControlTap>();
    tap->X = 10 + (k % 80);
    tap->Y = 50;
    tap->Key = {ImapKeyCombo{k == 0 ? 46u : 47u + uint32_t(k % 60)}, ImapKeyCombo{0}};
    controls.push_back(tap.get());
    taps.push_back(std::move(tap));
  }
  static uint32_t sink[32];
  imapServices().sendTouchFrame = [](const uint32_t* points) {
    std::memcpy(sink, points, sizeof sink);
    return 0;
  };
  imapCtx()->windowActive = true;
  imapSetControls(controls, "com.example.game");
  mnsIsMacroPlaying();  // the module's context is made on first use, before the measured events
  std::vector<double> bare, hooked;
  bare.reserve(state.max_iterations / 2 + 1);
  hooked.reserve(state.max_iterations / 2 + 1);
  uint64_t bareAllocations = 0, hookedAllocations = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    double us;
    if (i % 2 == 0) {
      us = timeBatch([](int k) { imapHandleKeyEvent(k % 2 == 0 ? 1 : 2, 46, 0); }, bareAllocations);
      bare.push_back(us);
    } else {
      us = timeBatch([](int k) { mnsOnKeyEvent(nullptr, k % 2 == 0 ? 1 : 2, 46, 0); }, hookedAllocations);
      hooked.push_back(us);
    }
    ++i;
    state.SetIterationTime(us * kBatch / 1e6);
  }
  gBare = summarise(std::move(bare), bareAllocations);
  gHooked = summarise(std::move(hooked), hookedAllocations);
  state.counters["bare_p50_us"] = gBare.p50;
  state.counters["hook_p50_us"] = gHooked.p50;
  state.counters["allocs_per_event"] = gHooked.allocationsPerEvent;
  imapSetControls({}, "");
}

BENCHMARK(BM_MnsKeyHookBesideImap)->UseManualTime()->Iterations(200000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  imapServices() = imapDefaultServices();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("key down/up, 100 Taps: mnsOnKeyEvent p50 %.3f us p99 %.3f us | imapHandleKeyEvent p50 %.3f us p99 %.3f us"
              " | ratio p50 %.2fx | heap allocations/event %.2f (bare %.2f)\n",
              gHooked.p50, gHooked.p99, gBare.p50, gBare.p99, gBare.p50 > 0 ? gHooked.p50 / gBare.p50 : 0,
              gHooked.allocationsPerEvent, gBare.allocationsPerEvent);
  std::printf("aim: the hook within 1.1x of the bare call at p50, no heap allocation per event\n");
  std::fflush(stdout);
  std::_Exit(0);
}
