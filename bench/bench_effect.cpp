// One detection pass of the creator effects over 200 events with 50 active tags, where no condition
// holds (every event is examined), against a copy of one 1920 x 1080 RGBA frame, the work the
// renderer's thread does anyway for each frame it shows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_rows.h"
#include "effect/effect.h"
#include "imap/imap.h"
#include "xpl/xpl.h"

namespace {

constexpr size_t kFrameBytes = 1920 * 1080 * 4;
constexpr int kEvents = 200;
constexpr int kTags = 50;

// The player logs at I: the passes' D lines are switched off as there.
int infoAndAbove(int, int level) { return level <= XLOG_I ? 1 : 0; }

void loadEvents() {
  xlogGetLogger()->isEnabled = infoAndAbove;
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.events.clear();
  for (int k = 0; k < kEvents; ++k) {
    auto event = std::make_unique<EffectEvent>();
    event->name = "event" + std::to_string(k);
    // The first tag is among the active ones, the second never is.
    event->condition = imapCreateExprTree("tag" + std::to_string(k % kTags) + " && !(tag" + std::to_string(k % kTags) +
                                          " && gone" + std::to_string(k) + ") && gone" + std::to_string(k));
    event->active = {"fire", "smoke"};
    event->effects["fire"].id = "fire";
    c.events.add(std::move(event));
  }
}

std::unordered_set<std::string> activeTags() {
  std::unordered_set<std::string> tags;
  for (int k = 0; k < kTags; ++k) tags.insert("tag" + std::to_string(k));
  return tags;
}

void BM_DetectionPass(benchmark::State& state) {
  loadEvents();
  const std::unordered_set<std::string> tags = activeTags();
  for (auto _ : state) benchmark::DoNotOptimize(effectUpdateDetectedInfo(tags));
}
BENCH_ROW(BM_DetectionPass);

struct Frame {
  std::vector<uint8_t> from = std::vector<uint8_t>(kFrameBytes, 0x5A), to = std::vector<uint8_t>(kFrameBytes);
  void copy() {
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
};

void BM_FrameCopy(benchmark::State& state) {
  Frame frame;
  for (auto _ : state) frame.copy();
}
BENCH_ROW(BM_FrameCopy);

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // The pass runs on the renderer's thread beside the frame it already copies.
  loadEvents();
  const std::unordered_set<std::string> tags = activeTags();
  Frame frame;
  const bench::PairedRatio r =
      bench::pairedRatio([&] { benchmark::DoNotOptimize(effectUpdateDetectedInfo(tags)); }, [&] { frame.copy(); }, 20);
  bench::printRatioAim("detection pass / copy of one 1920x1080 frame", r, bench::Aim::AtMost, 0.25);
  return bench::exitStatus();
}
