// What a key costs on its road through the player. A key that no control uses, pressed in the render
// window, goes from plrOnKeyEvent through the macro hooks and the input mapping runtime to the input
// channel, which hands it to a guest program on a vCPU thread of the simulated machine; it is timed
// until the guest has read the message, in turns with the same message's bytes handed bare to a
// thread asleep on a flag (benchguest::BareGuest: a lock, a copy, a wake, nothing of the player's),
// each event after the same pause; inpSendScancode alone is timed in the same turns and reported. A
// gamepad snapshot through plrOnGamepadAnalogEvent is timed beside the bare runtime call and reported:
// both are the player's own code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_rows.h"
#include "inp_guest.h"
#include "imap/imap.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  double bare = 0, player = 0;
};
Pair gKey, gAnalog;
double gInpKeyP50 = 0;                // inpSendScancode alone, timed in the same turns
bench::RoundsRatio gKeyOverInpRounds;  // the player's key over inpSendScancode alone
// The key row's figure: rounds of kKeyRoundPairs interleaved pairs, each round's ratio of the two
// sides' medians, the median of those.
constexpr size_t kKeyRoundPairs = 200;
bench::RoundsRatio gKeyRounds;

// A stand-in for the render window: the callbacks only compare its address.
alignas(64) char gRenderWindow[64];

void startGuest() {
  benchguest::startInpGuest();
  ImapContext& c = *imapCtx();
  c.windowActive = true;
  c.fbWidth = 1280;
  c.fbHeight = 720;
  imapSetControls({}, "com.example.game");
  plrCtx()->renderWindow = reinterpret_cast<QWindow*>(gRenderWindow);
  plrSetState(PLR_STATE_READY);
}

// In pair j (iterations 2j and 2j+1) the bare send goes first when j is even, the player's callback
// when it is odd; every event comes after the same pause (benchguest::timeToGuestRead). A key-down,
// then its key-up in the next pair, so the runtime's pressed-key set never holds the key twice.
// Each turn also sends one untimed message to the other side's reader: inpSendScancode alone to the
// guest after the bare send (timed for the reading), the same bare message to the bare thread after the
// player's. Both readers then get a message in every turn, after the same pauses. With the bare reader
// messaged in its own turns only (once a pair, the guest twice), it slept up to four pauses between its
// messages where the guest slept at most two, and a thread that slept longer is slower to wake on an
// idle processor: the bare hand-off's p50 was 2.4-2.8x the player's whole path, while bench_imap, whose
// two readers are messaged alike, kept them within 1.06-1.26x.
void BM_KeyToGuest(benchmark::State& state) {
  startGuest();
  auto* window = reinterpret_cast<QWindow*>(gRenderWindow);
  const UiKeyCode kKeyA = uiKeyCodeFromName("A");
  const uint32_t scan = uiKeyCodeToScanCode(kKeyA);
  // The message inpSendScancode sends for the key (a one-byte scan code; its release bit set on the
  // way up): type word, then the byte.
  static benchguest::BareGuest bareGuest;
  auto bareMessage = [scan](bool down) {
    uint8_t bytes[kInpScancodeSize] = {};
    const uint32_t type = INP_MSG_SCANCODE;
    std::memcpy(bytes, &type, 4);
    bytes[4] = static_cast<uint8_t>(down ? scan : (scan | 0x80));
    return bareGuest.send(bytes, sizeof bytes);
  };
  std::vector<double> bare, player, inp;
  bare.reserve(state.max_iterations / 2 + 1);
  player.reserve(state.max_iterations / 2 + 1);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t j = i / 2;
    const bool down = j % 2 == 0;
    const bool bareTurn = (i % 2 == 0) == (j % 2 == 0);
    double us;
    if (bareTurn) {
      us = benchguest::timeToRead(bareGuest.seen(), [&] { return bareMessage(down); });
      if (us < 0) {
        state.SkipWithError("the bare hand-off refused the message");
        break;
      }
      bare.push_back(us);
      // inpSendScancode alone, for the reading: after the same pause, untimed by the figure.
      inp.push_back(benchguest::timeToGuestRead([&] { inpSendScancode(scan, down); }));
      // Its message left the key down or up as bareMessage did; the next pair sends the other.
    } else {
      us = benchguest::timeToGuestRead([&] { plrOnKeyEvent(window, down ? KeyDown : KeyUp, kKeyA, 0); });
      player.push_back(us);
      if (benchguest::timeToRead(bareGuest.seen(), [&] { return bareMessage(down); }) < 0) {
        state.SkipWithError("the bare hand-off refused the message");
        break;
      }
    }
    ++i;
    state.SetIterationTime(us / 1e6);
  }
  gKeyRounds = bench::roundsRatioOfMedians(player, bare, kKeyRoundPairs);
  gKeyOverInpRounds = bench::roundsRatioOfMedians(player, inp, kKeyRoundPairs);
  gInpKeyP50 = median(inp);
  gKey = {median(bare), median(player)};
  state.counters["bare_p50_us"] = gKey.bare;
  state.counters["player_p50_us"] = gKey.player;
}

// Gamepad detection on and a D-pad bound to the left stick installed, so that both sides run the
// runtime's stick handling (a new target each call: the stick swings between two positions).
void BM_GamepadAnalog(benchmark::State& state) {
  startGuest();
  imapSetGamepadDetectionEnabled(true);
  ImapControlDpad dpad;
  dpad.X = 50;
  dpad.Y = 50;
  dpad.XRadius = 10;
  dpad.Speed = 50;
  dpad.GamepadStick = "LeftStick";
  imapSetControls({&dpad}, "com.example.game");
  UiGamepadAnalogState pad;
  std::vector<double> bare, player;
  constexpr int kBatch = 1000;
  uint64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      pad.leftStickX = k % 2 ? 0.5f : -0.5f;
      if (i % 2 == 0) imapHandleGamepadAnalog(0, &pad, false);
      else plrOnGamepadAnalogEvent(0, &pad);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBatch;
    (i % 2 == 0 ? bare : player).push_back(ns);
    ++i;
  }
  imapSetControls({}, "com.example.game");
  imapSetGamepadDetectionEnabled(false);
  gAnalog = {median(bare), median(player)};
  state.counters["bare_p50_ns"] = gAnalog.bare;
  state.counters["player_p50_ns"] = gAnalog.player;
}

BENCH_ROW(BM_KeyToGuest)->UseManualTime()->Iterations(40000)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_GamepadAnalog)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  benchmark::Shutdown();
  char detail[320];
  if (gKeyRounds.rounds > 0) {
    std::snprintf(detail, sizeof detail,
                  "median of %zu rounds' ratios of medians, %zu interleaved pairs a round, each event after the same "
                  "pause, middle half %.2f-%.2fx; bare hand-off p50 %.2f us, plrOnKeyEvent p50 %.2f us",
                  gKeyRounds.rounds, kKeyRoundPairs, gKeyRounds.p25, gKeyRounds.p75, gKey.bare, gKey.player);
    bench::printAim("key to guest, player / the same message's bytes handed to a bare thread", gKeyRounds.median, "x",
                    bench::Aim::AtMost, 1.2, detail);
    std::snprintf(detail, sizeof detail, "inpSendScancode p50 %.2f us, middle half %.2f-%.2fx; both are the player's own code",
                  gInpKeyP50, gKeyOverInpRounds.p25, gKeyOverInpRounds.p75);
    bench::printNoAim("key to guest, player / inpSendScancode alone", gKeyOverInpRounds.median, "x", detail);
  }
  if (gAnalog.bare > 0) {
    std::snprintf(detail, sizeof detail,
                  "both are the player's own code; imapHandleGamepadAnalog p50 %.1f ns, plrOnGamepadAnalogEvent p50 "
                  "%.1f ns, in alternation",
                  gAnalog.bare, gAnalog.player);
    bench::printNoAim("gamepad analog, player / the bare runtime call", gAnalog.player / gAnalog.bare, "x", detail);
  }
  return bench::exitStatus();
}
