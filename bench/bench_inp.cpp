// Latency of one touch frame from inpSendTouchFrame to the moment a guest program on a vCPU thread
// sees it in the shared area, next to the bare shape of the same hand-off: a lock, a copy of the
// frame's 132 bytes and a flag that a bare thread waits for as the guest's processor waits for an
// interrupt (benchguest::BareGuest). Prints p50/p99 of both and their ratio.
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

#include "bench_rows.h"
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

// Before each frame the receiving thread is given time to go back to its wait: frames come at least a
// tick apart in use, so every frame finds the guest asleep. Without the pause a frame sent right after
// the last one could find the receiver still running and skip the wake-up, and whether it did (the
// side with less to do after its read goes back to sleep sooner) decided the ratio, not the work.
void letReceiverSleep() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// One touch frame through inpSendTouchFrame until the guest has read it; its microseconds, or a negative
// figure when the channel is not connected.
double inpFrameUs() {
  static uint32_t points[32] = {};
  static uint32_t seq = 0;
  benchguest::Seen& seen = benchguest::seen();
  if (seq == 0) {
    for (uint32_t& p : points) p = 0x7FFFFFFF;
    seq = seen.seq.load();
  }
  points[0] = ++seq;
  letReceiverSleep();
  const int64_t t0 = Clock::now().time_since_epoch().count();
  if (inpSendTouchFrame(points) != 0) return -1;
  benchguest::waitForRead("touch frame to the guest's read",
                          [&] { return seen.seq.load(std::memory_order_acquire) == seq; });
  return static_cast<double>(seen.atNs.load(std::memory_order_relaxed) - t0) / 1000.0;
}

// The same shape without the device (benchguest::BareGuest): a lock, a copy of the frame's bytes and a
// flag raised for a bare thread waiting for it; one frame until that thread has read it, in microseconds.
double bareFrameUs(benchguest::BareGuest& bare) {
  static uint8_t message[kInpTouchFrameSize] = {2};
  static uint32_t seq = 0;
  ++seq;
  std::memcpy(message + 4, &seq, 4);
  return benchguest::timeToRead(bare.seen(), [&] { return bare.send(message, sizeof message); });
}

void BM_InpSendTouchFrame(benchmark::State& state) {
  benchguest::startInpGuest();
  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  for (auto _ : state) {
    const double us = inpFrameUs();
    if (us < 0) {
      state.SkipWithError("inp not connected");
      return;
    }
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  gInp = percentiles(samples);
  state.counters["p50_us"] = gInp.p50;
  state.counters["p99_us"] = gInp.p99;
}

void BM_BareLockCopyFlag(benchmark::State& state) {
  benchguest::BareGuest bare;
  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  for (auto _ : state) {
    const double us = bareFrameUs(bare);
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  gBare = percentiles(samples);
  state.counters["p50_us"] = gBare.p50;
  state.counters["p99_us"] = gBare.p99;
}

BENCH_ROW(BM_InpSendTouchFrame)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_BareLockCopyFlag)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The ratio with both sides interleaved: each round times 200 frames of each side (the side that goes
// first alternating) and keeps the ratio of their medians, so that the machine's load weighs on both
// alike; the rows above run one after the other and their p50 ratio moved 1.4-12x with the load.
bench::PairedRatio pairedFrames(std::vector<double>& inpSamples, std::vector<double>& bareSamples, bool& failed) {
  benchguest::BareGuest bare;
  constexpr int kFrames = 200;
  auto side = [&](auto frame, std::vector<double>& all) {
    std::vector<double> round;
    round.reserve(kFrames);
    for (int k = 0; k < kFrames; ++k) {
      const double us = frame();
      if (us < 0) {
        failed = true;
        return 0.0;
      }
      round.push_back(us);
    }
    all.insert(all.end(), round.begin(), round.end());
    return bench::benchMedian(std::move(round));
  };
  return bench::pairedRatioOf([&] { return side(inpFrameUs, inpSamples); },
                              [&] { return side([&] { return bareFrameUs(bare); }, bareSamples); });
}

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  benchmark::Shutdown();
  constexpr const char* kRow = "inpSendTouchFrame / bare lock+copy+flag, p50";
  if (gInp.p50 > 0 && gBare.p50 > 0) {
    std::printf("inpSendTouchFrame  p50 %.2f us  p99 %.2f us (row)\n", gInp.p50, gInp.p99);
    std::printf("bare lock+copy+flag p50 %.2f us  p99 %.2f us (row)\n", gBare.p50, gBare.p99);
    std::vector<double> inpSamples, bareSamples;
    bool failed = false;
    const bench::PairedRatio r = pairedFrames(inpSamples, bareSamples, failed);
    if (!failed) {
      const Percentiles inp = percentiles(inpSamples), bare = percentiles(bareSamples);
      char detail[200];
      std::snprintf(detail, sizeof detail,
                    "middle half %.2f-%.2fx over %d interleaved rounds of 200 frames a side, p50 %.2f us / %.2f us, "
                    "p99 ratio %.2fx",
                    r.p25, r.p75, r.rounds, inp.p50, bare.p50, inp.p99 / bare.p99);
      bench::printAim(kRow, r.median, "x", bench::Aim::AtMost, 3, detail);
    } else {
      bench::printFailed(kRow, "the inp channel is not connected");
    }
  } else if (bench::anyRowFailed()) {
    bench::printFailed(kRow, "a row above failed");
  }
  // The simulated machine's vCPU threads keep running; end without tearing them down.
  std::fflush(stdout);
  std::_Exit(bench::exitStatus());
}
