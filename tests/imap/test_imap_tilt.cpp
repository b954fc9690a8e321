// Playback (Raw and the shake), the accelerometer rotation and the Tilt runtime on the manual clock,
// with the accelerometer calls and frames the guest receives.
#include "gesture_support.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using TiltTest = LockedImapTest;

// The list is rebuilt from the recorder on each call, in the order received. A size taken before a
// step and compared after it shows how many readings that step sent, and rec().clear() starts the
// count again.
std::vector<std::string> accelerometerCalls() {
  std::vector<std::string> out;
  for (const std::string& c : rec().calls)
    if (c.rfind("accelerometer(", 0) == 0) out.push_back(c);
  return out;
}

TEST_F(TiltTest, RotateTiltByOrientation) {
  struct Case {
    uint32_t orientation;
    float x, y;
  };
  // (1, 2) turned.
  const Case cases[] = {{0, -1, -2}, {1, -2, 1}, {2, 1, 2}, {3, 2, -1}};
  for (const Case& k : cases) {
    imapSetOrientation(k.orientation);
    float x = 1, y = 2;
    imapRotateTilt(x, y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(k.x, k.y)) << k.orientation;
  }
  // With y = 0 the turn gives a negative zero. It compares equal to 0, so this checks the value
  // and not the sign of the zero.
  imapSetOrientation(1);
  float x = 1, y = 0;
  imapRotateTilt(x, y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(-0.0f, 1.0f));
  // The orientation outlives the scheme, so it is put back for the tests that follow.
  imapSetOrientation(0);
}

TEST_F(TiltTest, ShakePlaysTwentyReadingsFiftyMillisecondsApartAndRestartsOnAPress) {
  imapServices().random = [] { return 13u; };  // b = 3
  auto scheme = install({});
  // No control was configured, yet there is a runtime at index 2: the shake comes with every
  // scheme this fixture installs. A configured control comes before it, at index 0.
  ImapRtRaw* shake = runtimeAt<ImapRtRaw>(2);
  ASSERT_NE(shake, nullptr);
  ASSERT_EQ(shake->events.size(), 20u);
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
  key(1, "Shake");
  EXPECT_TRUE(log.contains(XLOG_D, "Got Raw with Key Shake, pressed true"));
  const int64_t start = clock.steadyUs();
  // This ticks without moving the clock, so the reading due at 0 ms goes out at time 0, which is
  // the entry times starts with.
  imapTimerTick();
  std::vector<int64_t> times{0};
  ASSERT_EQ(accelerometerCalls().size(), 1u);
  // a(0) = -3: (-6.81, 2.77, -1.29) / 9.81, turned for orientation 0 and times -1,000,000.
  EXPECT_EQ(accelerometerCalls()[0], "accelerometer(-694189,282364,131498)");
  // The last reading is due at 19 * 50 = 950 ms and goes out at the 60th tick, 960 ms. The limit
  // of 80 ticks ends the loop if the playback never does.
  for (int i = 0; i < 80 && shake->state == 1; ++i) {
    const size_t seen = accelerometerCalls().size();
    tick(clock);
    for (size_t k = seen; k < accelerometerCalls().size(); ++k) times.push_back((clock.steadyUs() - start) / 1000);
  }
  EXPECT_EQ(shake->state, 0);
  const std::vector<std::string> calls = accelerometerCalls();
  ASSERT_EQ(calls.size(), 20u);
  // The device at rest: a(19) = 0.
  EXPECT_EQ(calls.back(), "accelerometer(-1000000,-23445,-174311)");
  // Each at the first tick at or after its time.
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], int64_t(50 * i));
    // Ticks are 16 ms apart, so a reading is less than one tick late. The second, due at 50 ms,
    // misses the tick at 48 and goes out at 64.
    EXPECT_LT(times[i], int64_t(50 * i) + 16);
  }
  EXPECT_TRUE(rec().frames.empty());

  // A press during a playback starts it again from the first reading; a release does not stop it.
  rec().clear();
  // The key is still down from the first playback, so it has to come up before it can be pressed
  // anew.
  key(2, "Shake");
  key(1, "Shake");
  tick(clock, 4);
  key(2, "Shake");
  key(1, "Shake");
  imapTimerTick();
  ASSERT_EQ(accelerometerCalls().size(), 3u);  // 0, 50 ms, then 0 again
  EXPECT_EQ(accelerometerCalls()[0], accelerometerCalls()[2]);
  imapServices().random = nullptr;
}

TEST_F(TiltTest, RawTouchEventsPressAtMostSixteenFingersAndAbortLiftsThem) {
  ImapControlRaw raw;
  raw.Key = imapMakeKeyList("Q", "");
  auto scheme = install({&raw});
  ImapRtRaw* rt = runtimeAt<ImapRtRaw>(0);
  ImapRawEvent two{"Touch", 0, {{10, 20}, {30, 40}}, {}};
  ImapRawEvent many{"Touch", 100, {}, {}};
  // One point more than there are fingers to take them. Each x is the point's index, so the check
  // below also shows that point k went to finger k.
  for (int i = 0; i < 17; ++i) many.points.emplace_back(float(i), 50.f);
  // An event of another type is passed over: it is due together with the 17 points, yet a single
  // frame is added.
  ImapRawEvent other{"Swipe", 100, {}, {}};
  rt->events = {two, other, many};
  key(1, "Q");
  imapTimerTick();
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_FINGER(rec().frames[0], 0, 10, 20);
  EXPECT_FINGER(rec().frames[0], 1, 30, 40);
  tick(clock, 6);  // 96 ms: nothing due
  EXPECT_EQ(rec().frames.size(), 1u);
  tick(clock);
  ASSERT_EQ(rec().frames.size(), 2u);
  for (int k = 0; k < 16; ++k) EXPECT_FINGER(rec().frames[1], k, k, 50);
  // The playback is over while its last points are still down, since no event lifted them. The
  // reset has to do that.
  EXPECT_EQ(rt->state, 0);
  imapResetRuntime();
  EXPECT_TRUE(allUp(rec().frames.back()));

  // No events: the playback ends at the first tick.
  rt->events.clear();
  key(1, "Q");
  imapTimerTick();
  EXPECT_EQ(rt->state, 0);
}

// At 45 degrees per second a 16 ms tick adds 0.72 degrees. The scheme is given a plain pointer, so
// the caller keeps the control alive for as long as the scheme is installed.
std::unique_ptr<ImapControlTilt> makeTilt(bool autoReset) {
  auto t = std::make_unique<ImapControlTilt>();
  t->MaxAngle = 45;
  t->Speed = 45;
  t->AutoReset = autoReset;
  return t;
}

TEST_F(TiltTest, HeldKeyTiltsByTheSpeedUpToTheMaximumAngle) {
  auto tilt = makeTilt(true);
  auto scheme = install({tilt.get()});
  ImapRtTilt* rt = runtimeAt<ImapRtTilt>(0);
  key(1, "Right");
  EXPECT_TRUE(accelerometerCalls().empty());
  tick(clock);
  EXPECT_NEAR(rt->angleX, 0.72, 1e-12);
  // The first value is the sine of 0.72 degrees and the third minus its cosine, in millionths:
  // 0.012566 and -0.999921.
  EXPECT_EQ(accelerometerCalls(), std::vector<std::string>{"accelerometer(12566,0,-999921)"});
  tick(clock);
  EXPECT_EQ(accelerometerCalls().back(), "accelerometer(25130,0,-999684)");
  // 72 ticks would make 51.84 degrees. The limit of 45 is met at the 63rd, and the same reading is
  // repeated from then on. The millionths are cut, not rounded: 0.7071068 gives 707106.
  tick(clock, 70);
  EXPECT_EQ(rt->angleX, 45);
  EXPECT_EQ(accelerometerCalls().back(), "accelerometer(707106,0,-707106)");
  EXPECT_EQ(accelerometerCalls().size(), 72u);  // one reading per tick while held
  EXPECT_TRUE(rec().frames.empty());
}

TEST_F(TiltTest, ReleaseAndOppositeKeys) {
  for (bool autoReset : {true, false}) {
    SCOPED_TRACE(autoReset);
    auto tilt = makeTilt(autoReset);
    auto scheme = install({tilt.get()});
    ImapRtTilt* rt = runtimeAt<ImapRtTilt>(0);
    key(1, "Up");
    tick(clock, 2);
    // With AutoReset the release itself sends a third reading, without waiting for a tick.
    // Otherwise the angle stays at 2 * 0.72 and nothing is sent.
    key(2, "Up");
    if (autoReset)
      EXPECT_EQ(accelerometerCalls().back(), "accelerometer(0,0,-1000000)");  // flat at once
    else
      EXPECT_NEAR(rt->angleY, 1.44, 1e-12);
    EXPECT_EQ(accelerometerCalls().size(), autoReset ? 3u : 2u);

    // Left and Right together stop the axis.
    key(1, "Right");
    tick(clock);
    key(1, "Left");
    // Counted after the press of Left, so that a reading sent by the press itself is not taken for
    // one from the ticks.
    const size_t calls = accelerometerCalls().size();
    tick(clock, 3);
    EXPECT_EQ(accelerometerCalls().size(), calls);
    EXPECT_FALSE(rt->leftRightActive);
    EXPECT_EQ(rt->angleX, autoReset ? 0 : 0.72);
    key(2, "Left");
    key(2, "Right");
  }
}

TEST_F(TiltTest, OrientationOneShowsARightTiltOnTheSecondValue) {
  auto tilt = makeTilt(true);
  auto scheme = install({tilt.get()});
  imapSetOrientation(1);
  key(1, "Right");
  tick(clock);
  // Orientation 1 turns (x, y) into (-y, x), which moves the sine from the first value to the
  // second. The third value is not affected by the turn.
  EXPECT_EQ(accelerometerCalls().back(), "accelerometer(0,-12566,-999921)");
  imapSetOrientation(0);
}

TEST_F(TiltTest, AbortAndSchemeChangeLevelTheDevice) {
  for (bool autoReset : {true, false}) {
    SCOPED_TRACE(autoReset);
    auto tilt = makeTilt(autoReset);
    auto tap = makeTap(50, 50, "A", true, 0);
    auto scheme = install({tilt.get(), tap.get()});
    ImapRtTilt* rt = runtimeAt<ImapRtTilt>(0);
    key(1, "Down");
    tick(clock, 3);
    // An exclusive control takes over: the tilt never sees its key-up.
    key(1, "A");
    EXPECT_FALSE(rt->upDownActive);
    if (autoReset) {
      EXPECT_EQ(accelerometerCalls().back(), "accelerometer(0,0,-1000000)");
      EXPECT_EQ(rt->angleY, 0);
    } else {
      // Down counts as negative: three ticks of -0.72. Without AutoReset the abort stops the
      // motion but keeps the angle.
      EXPECT_NEAR(rt->angleY, -2.16, 1e-12);
    }
    const size_t calls = accelerometerCalls().size();
    tick(clock, 2);
    EXPECT_EQ(accelerometerCalls().size(), calls);
    // A new scheme: a device still tilted is levelled when its object goes.
    imapSetControls({}, "");
    // With AutoReset the abort had already levelled the device, so nothing is left to send.
    // Otherwise one levelling reading follows. The runtime is gone by now, so rt must not be used
    // below this point.
    EXPECT_EQ(accelerometerCalls().size(), autoReset ? calls : calls + 1);
    EXPECT_EQ(accelerometerCalls().back(), "accelerometer(0,0,-1000000)");
  }
}

TEST_F(TiltTest, ExclusiveTiltWaitsBeforeItMoves) {
  auto tilt = makeTilt(true);
  tilt->Exclusive = true;
  tilt->ExclusiveDelay = 0;
  auto scheme = install({tilt.get()});
  ImapRtTilt* rt = runtimeAt<ImapRtTilt>(0);
  key(1, "Right");
  // Even with a delay of 0 the press does not start the motion: the first tick hands over and the
  // second is the first to add 0.72 degrees.
  EXPECT_EQ(rt->state, ImapRtTilt::ExclusiveWait);
  tick(clock);  // the hand-over: no angle change yet
  EXPECT_EQ(rt->state, ImapRtTilt::ExclusiveHeld);
  EXPECT_EQ(rt->angleX, 0);
  tick(clock);
  EXPECT_NEAR(rt->angleX, 0.72, 1e-12);
  // The key is still held here. The runtime stays in Aborted until that key comes up, which
  // returns it to Normal.
  rt->abort();
  EXPECT_EQ(rt->state, ImapRtTilt::Aborted);
  key(2, "Right");
  EXPECT_EQ(rt->state, ImapRtTilt::Normal);
}

}  // namespace
}  // namespace imaptest
