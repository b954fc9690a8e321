// Latency of host input through the input mapping runtime to the touch frame a guest program on a vCPU
// thread of the simulated machine reads: a key down or up on a Tap (with 1 and with 100 Taps installed)
// and a move of an automatic mouse source, and one timer tick with 16 D-pads moving among 100 controls,
// beside the bare hand-off of a prepared frame's bytes to a bare thread asleep on a flag
// (benchguest::BareGuest), with nothing of the player's.
// Prints p50/p99 of each and its ratio to the bare send (the median of per-round ratios of interleaved
// pairs' medians)
// with its aim and "met" or "missed", and the heap allocations per event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "inp_guest.h"
#include "imap/imap.h"
#include "bench_alloc.h"
#include "bench_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double p50 = 0, p99 = 0, allocationsPerEvent = 0;
};
// Each runtime path is measured in turns with the bare send, so both see the same state of the machine
// (the simulated guest's wake-up behaviour drifts over a run).
struct Pair {
  Result bare, imap;
  // The median of the per-pair ratios (each event against the bare send next to it, the one that goes
  // first alternating), its middle half and the number of pairs.
  double pairRatio = 0, pairP25 = 0, pairP75 = 0;
  uint64_t pairs = 0;
  // The figure the aim is checked on: the pairs in rounds of kRoundPairs, each round's ratio of the
  // two sides' medians, and the median of those with its middle half. A single pair's ratio is one
  // wake-up against another, which the load scatters (its middle half spanned 0.9-1.5x); a round's
  // medians leave out the wake-ups the load held up, on both sides alike.
  double roundRatio = 0, roundP25 = 0, roundP75 = 0;
  uint64_t rounds = 0;
};
constexpr size_t kRoundPairs = 200;
Pair gTap1, gTap100, gAutoMove, gDpadTick;

Result summarise(std::vector<double> samples, uint64_t allocations) {
  Result r;
  if (samples.empty()) return r;
  r.allocationsPerEvent = double(allocations) / double(samples.size());
  std::sort(samples.begin(), samples.end());
  r.p50 = samples[samples.size() / 2];
  r.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return r;
}

void startGuest() {
  benchguest::startInpGuest();
  ImapContext& c = *imapCtx();
  c.windowActive = true;
  c.leftButtonTouch = true;
  c.fbWidth = 1280;
  c.fbHeight = 720;
}

// Runs `event` after the pause that lets the reader (the guest, or the bare thread) go back to sleep and
// waits until it has read the frame it sent: microseconds and the heap allocations the event made on
// this thread.
template <typename Event>
double timeOne(benchguest::Seen& reader, Event event, uint64_t& allocations) {
  return benchguest::timeToRead(reader, [&] {
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    tCounting = true;
    bool sent = true;
    if constexpr (std::is_same_v<decltype(event()), bool>) sent = event();
    else event();
    tCounting = false;
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    return sent;
  });
}

// Even iterations: the bare hand-off of a prepared frame's bytes (nothing of the player's); odd ones: the
// runtime's event to the guest.
template <typename Event>
Pair measurePair(benchmark::State& state, Event event) {
  uint32_t points[2][32];
  for (auto& frame : points) std::fill(std::begin(frame), std::end(frame), 0x7FFFFFFFu);
  points[0][0] = points[0][1] = 16383;
  const benchguest::BareTouchFrame frames[2] = {benchguest::BareTouchFrame(points[0]),
                                                benchguest::BareTouchFrame(points[1])};
  static benchguest::BareGuest bareGuest;
  std::vector<double> bare, imap;
  bare.reserve(state.max_iterations / 2 + 1);
  imap.reserve(state.max_iterations / 2 + 1);
  uint64_t bareAllocations = 0, imapAllocations = 0;
  std::vector<double> ratios;
  ratios.reserve(state.max_iterations / 2 + 1);
  uint64_t i = 0;
  double firstOfPair = 0;
  for (auto _ : state) {
    // Within pair j, the bare send goes first when j is even, the runtime's event when it is odd.
    const uint64_t j = i / 2;
    const bool bareTurn = (i % 2 == 0) == (j % 2 == 0);
    double us;
    if (bareTurn) {
      us = timeOne(bareGuest.seen(), [&] { return frames[j % 2].sendTo(bareGuest); }, bareAllocations);
      if (us < 0) {
        state.SkipWithError("the bare hand-off refused the frame");
        break;
      }
      bare.push_back(us);
    } else {
      us = timeOne(benchguest::seen(), [&] { event(j); }, imapAllocations);
      imap.push_back(us);
    }
    if (i % 2 == 0) {
      firstOfPair = us;
    } else if (us > 0 && firstOfPair > 0) {
      ratios.push_back(bareTurn ? firstOfPair / us : us / firstOfPair);
    }
    ++i;
    state.SetIterationTime(us / 1e6);
  }
  const bench::RoundsRatio rounds = bench::roundsRatioOfMedians(imap, bare, kRoundPairs);
  Pair p{summarise(std::move(bare), bareAllocations), summarise(std::move(imap), imapAllocations)};
  p.roundRatio = rounds.median;
  p.roundP25 = rounds.p25;
  p.roundP75 = rounds.p75;
  p.rounds = rounds.rounds;
  p.pairRatio = bench::benchMedian(ratios);
  p.pairP25 = bench::benchQuantile(ratios, 0.25);
  p.pairP75 = bench::benchQuantile(ratios, 0.75);
  p.pairs = ratios.size();
  state.counters["bare_p50_us"] = p.bare.p50;
  state.counters["p50_us"] = p.imap.p50;
  state.counters["p99_us"] = p.imap.p99;
  state.counters["allocs_per_event"] = p.imap.allocationsPerEvent;
  return p;
}

// The key A drives the measured Tap; the other Taps wait on keys of their own, as a full scheme's
// controls do.
void BM_ImapTapDownUp(benchmark::State& state) {
  startGuest();
  const int count = int(state.range(0));
  std::vector<std::unique_ptr<ImapControlTap>> taps;
  std::vector<ImapControl*> controls;
  for (int k = 0; k < count; ++k) {
    auto tap = std::make_unique<ImapControlTap>();
    tap->X = 10 + (k % 80);
    tap->Y = 50;
    tap->Key = {ImapKeyCombo{k == 0 ? 46u : 47u + uint32_t(k % 60)}, ImapKeyCombo{0}};
    controls.push_back(tap.get());
    taps.push_back(std::move(tap));
  }
  imapSetControls(controls, "com.example.game");
  (count == 1 ? gTap1 : gTap100) =
      measurePair(state, [](uint64_t i) { imapHandleKeyEvent(i % 2 == 0 ? 1 : 2, 46, 0); });
  imapSetControls({}, "");
}

void BM_ImapAutoMouseMove(benchmark::State& state) {
  startGuest();
  imapSetControls({}, "com.example.game");
  const uint64_t before = benchguest::seen().frames.load(std::memory_order_acquire);
  imapHandleEventMouse(0, MouseDown, 10, 10, 0);
  benchguest::waitForRead(__func__,
                          [before] { return benchguest::seen().frames.load(std::memory_order_acquire) != before; });
  gAutoMove = measurePair(state, [](uint64_t i) { imapHandleEventMouse(0, MouseMove, 20.0f + float(i % 50), 40, 0); });
  imapHandleEventMouse(0, MouseUp, 10, 10, 0);
}

// The runtime's own work for one key event on a Tap among 100, with a frame sender that only copies the
// frame: what the runtime adds to the hand-off, without the guest's wake-up.
void BM_ImapTapDownUpRuntimeOnly(benchmark::State& state) {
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
  const ImapServices saved = imapServices();
  static uint32_t sink[32];
  imapServices().sendTouchFrame = [](const uint32_t* points) {
    std::memcpy(sink, points, sizeof sink);
    return 0;
  };
  imapCtx()->windowActive = true;
  imapSetControls(controls, "com.example.game");
  uint64_t i = 0;
  for (auto _ : state) imapHandleKeyEvent(i++ % 2 == 0 ? 1 : 2, 46, 0);
  imapSetControls({}, "");
  imapServices() = saved;
}

// One tick of the timer with 100 controls installed, 16 of them D-pads on W, A, S and D that keep
// moving: every tick moves 16 fingers and sends one frame. The held keys turn an eighth every 20
// ticks, before a finger can reach its target, and are never all up, so no D-pad comes to rest.
void BM_ImapTickDpads(benchmark::State& state) {
  startGuest();
  std::vector<std::unique_ptr<ImapControl>> owned;
  std::vector<ImapControl*> controls;
  for (int k = 0; k < 16; ++k) {
    auto dpad = std::make_unique<ImapControlDpad>();
    dpad->X = 20 + (k % 4) * 20;
    dpad->Y = 20 + (k / 4) * 20;
    dpad->XRadius = 40;
    dpad->Speed = 50;
    dpad->ActivationTime = 0;
    controls.push_back(dpad.get());
    owned.push_back(std::move(dpad));
  }
  for (int k = 0; k < 84; ++k) {
    auto tap = std::make_unique<ImapControlTap>();
    tap->X = 10 + (k % 80);
    tap->Y = 50;
    tap->Key = {ImapKeyCombo{100u + uint32_t(k % 40)}, ImapKeyCombo{}};
    controls.push_back(tap.get());
    owned.push_back(std::move(tap));
  }
  imapSetControls(controls, "com.example.game");
  // W, then W+D, D, D+S, S, S+A, A, A+W, ...: a change of one key at a time.
  static constexpr uint32_t kW = 68, kA = 46, kS = 64, kD = 49;
  static constexpr uint32_t kTurn[8][2] = {{kD, 1}, {kW, 2}, {kS, 1}, {kD, 2}, {kA, 1}, {kS, 2}, {kW, 1}, {kA, 2}};
  const uint64_t before = benchguest::seen().frames.load(std::memory_order_acquire);
  imapHandleKeyEvent(1, kW, 0);  // each D-pad puts its finger down with a frame of its own
  benchguest::waitForRead(__func__,
                          [before] { return benchguest::seen().frames.load(std::memory_order_acquire) != before; });
  for (uint64_t seen = 0; seen != benchguest::seen().frames.load(std::memory_order_acquire);) {
    seen = benchguest::seen().frames.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gDpadTick = measurePair(state, [](uint64_t i) {
    if (i % 20 == 19) imapHandleKeyEvent(kTurn[(i / 20) % 8][1], kTurn[(i / 20) % 8][0], 0);
    imapTimerTick();
  });
  imapSetControls({}, "");
}

BENCH_ROW(BM_ImapTapDownUpRuntimeOnly)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_ImapTapDownUp)->Arg(1)->Arg(100)->UseManualTime()->Iterations(40000)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_ImapAutoMouseMove)->UseManualTime()->Iterations(40000)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_ImapTickDpads)->UseManualTime()->Iterations(40000)->Unit(benchmark::kMicrosecond);

// One row: the figures, then the ratio with its aim (and the heap allocations, when they are aimed at);
// nothing for a row that did not run.
void report(const char* name, const Pair& p, double aim, bool noAllocations) {
  if (p.rounds == 0) return;  // the row did not run (filtered out)
  std::printf("%s: p50 %.2f us, p99 %.2f us; bare hand-off p50 %.2f us, p99 %.2f us; heap allocations/event %.2f\n", name,
              p.imap.p50, p.imap.p99, p.bare.p50, p.bare.p99, p.imap.allocationsPerEvent);
  char what[120], detail[260];
  std::snprintf(what, sizeof what, "%s, ratio to the bare hand-off of the frame's bytes", name);
  std::snprintf(detail, sizeof detail,
                "median of %llu rounds' ratios of medians, %zu interleaved pairs a round, middle half %.2f-%.2fx; "
                "median of single pairs' ratios %.2fx (middle half %.2f-%.2fx)",
                static_cast<unsigned long long>(p.rounds), kRoundPairs, p.roundP25, p.roundP75, p.pairRatio, p.pairP25,
                p.pairP75);
  bench::printAim(what, p.roundRatio, "x", bench::Aim::AtMost, aim, detail);
  if (noAllocations) {
    std::snprintf(what, sizeof what, "%s, heap allocations per event", name);
    bench::printAim(what, p.imap.allocationsPerEvent, "", bench::Aim::AtMost, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No timer thread here: only the events under test send frames.
  imapServices() = imapDefaultServices();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  benchmark::Shutdown();
  report("Tap down/up, 1 Tap installed", gTap1, 1.25, true);
  report("Tap down/up, 100 Taps installed", gTap100, 1.25, true);
  report("automatic mouse move", gAutoMove, 1.25, true);
  report("tick, 100 controls, 16 D-pads moving", gDpadTick, 1.5, false);
  std::fflush(stdout);
  // The simulated machine's vCPU threads keep running; end without tearing them down.
  std::_Exit(bench::exitStatus());
}
