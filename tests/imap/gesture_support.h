// Helpers of the wheel, pinch, playback and tilt tests: wheel steps, ticks on the manual clock and
// the fingers of a recorded frame in percent.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "imap_fixture.h"

namespace imaptest {

inline void wheel(float x, float y, int32_t delta) {
  UiMousePoint p = mouseAt(x, y);
  imapHandleHostMouseEvent(MouseWheel, &p, delta);
}

// One timer cycle 16 ms after the last.
inline void tick(XtimeManualClock& clock, int n = 1) {
  for (int i = 0; i < n; ++i) {
    clock.advanceUs(16000);
    imapTimerTick();
  }
}

// The point of a slot in percent, or nothing when the slot is up.
inline std::optional<std::pair<double, double>> fingerAt(const Frame& f, int slot) {
  if (f[2 * slot] == kImapPointUp) return std::nullopt;
  return std::make_pair(f[2 * slot] * 100.0 / 32767, f[2 * slot + 1] * 100.0 / 32767);
}

inline bool allUp(const Frame& f) { return f == frameWith({}); }

// The runtime object of type T at an index of the installed list.
template <typename T>
T* runtimeAt(size_t index) {
  ImapContext& c = *imapCtx();
  return index < c.runtimes.size() ? dynamic_cast<T*>(c.runtimes[index].get()) : nullptr;
}

// Counts ticks exactly: a timer thread that an earlier test started would also tick whenever the
// manual clock moves; holding imapLock for the whole test keeps it out until the scheme is gone.
class LockedImapTest : public ImapTest {
 protected:
  void SetUp() override {
    ImapTest::SetUp();
    imapCtx()->imapLock.lock();
  }
  void TearDown() override {
    ImapTest::TearDown();
    imapCtx()->mouseZoomActive = false;
    imapCtx()->imapLock.unlock();
  }
};

#define EXPECT_FINGER(frame, slot, x, y)                          \
  do {                                                            \
    const auto point_ = ::imaptest::fingerAt((frame), (slot));    \
    ASSERT_TRUE(point_.has_value()) << "slot " << (slot) << " up"; \
    EXPECT_NEAR(point_->first, (x), 0.01);                        \
    EXPECT_NEAR(point_->second, (y), 0.01);                       \
  } while (0)

}  // namespace imaptest
