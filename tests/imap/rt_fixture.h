// Tick simulations of runtime controls: the manual clock set to milliseconds after the test's start,
// ticks of the runtime core, and the points of the frames the guest received.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "imap_fixture.h"

namespace imaptest {

// A percent coordinate as the touch frame carries it (through f32, as the runtime passes positions).
inline uint32_t touchOf(double percent) { return uint32_t(double(float(percent)) * 32767.0 / 100.0); }

// The slots that are down in a frame, with their points.
using Fingers = std::map<int, std::pair<uint32_t, uint32_t>>;
inline Fingers down(const Frame& f) {
  Fingers out;
  for (int s = 0; s < kImapTouchSlots; ++s)
    if (f[2 * s] != kImapPointUp) out[s] = {f[2 * s], f[2 * s + 1]};
  return out;
}

class ImapRtTest : public ImapTest {
 protected:
  void SetUp() override {
    ImapTest::SetUp();
    // Another test of the program may have started the timer thread on the shared clock: holding the
    // lock keeps its ticks out of these simulations, which tick by hand.
    hold = std::unique_lock<std::recursive_mutex>(imapCtx()->imapLock);
    initExprOperatorTable();
    ImapContext& c = *imapCtx();
    c.imageDetectionDisabled = 0;
    c.detectedImages.clear();
    t0 = clock.steadyUs();
    for (int i = 1; i <= 8; ++i) {
      c.stickAtRest[i] = true;
      c.stickAtRestSince[i] = t0 * 1000;
    }
  }
  // The clock at `ms` after the start of the test (never backwards).
  void at(int64_t ms) {
    const int64_t target = t0 + ms * 1000;
    ASSERT_GE(target, clock.steadyUs());
    clock.advanceUs(target - clock.steadyUs());
  }
  void tickAt(int64_t ms) {
    at(ms);
    imapTimerTick();
  }
  // Key down or up at `ms`.
  void keyAt(int64_t ms, uint32_t action, const char* name) {
    at(ms);
    key(action, name);
  }
  static size_t frames() { return rec().frames.size(); }
  // The point of a slot in the last frame.
  static std::pair<uint32_t, uint32_t> lastPoint(int slot = 0) {
    const Frame& f = rec().frames.back();
    return {f[2 * slot], f[2 * slot + 1]};
  }
  static std::pair<uint32_t, uint32_t> point(double x, double y) { return {touchOf(x), touchOf(y)}; }
  static bool lastFrameEmpty() { return !rec().frames.empty() && rec().frames.back() == frameWith({}); }

  void TearDown() override {
    ImapTest::TearDown();
    hold.unlock();
  }

  int64_t t0 = 0;
  std::unique_lock<std::recursive_mutex> hold;
};

}  // namespace imaptest
