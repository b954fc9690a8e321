// Gamepads: scripted pads through the registry and the poll thread on a manual clock, and the pure
// functions of stick directions, analog scaling and joystick layouts.
#include <QCoreApplication>
#include <QThread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_gamepad_internal.h"
#include "ui_test_app.h"
#include "xpl/xpl.h"

namespace {

// One call of the key callback, with its arguments as passed. The last field is not an argument:
// recordKey measures it at the moment of the call.
struct KeyEvent {
  UiInputEventType type;
  UiKeyCode code;
  UiKeyModifiers modifiers;
  bool isXinput;
  std::string name;
  bool onMainThread;
};
// One analog report. The state is copied out of the pointer the callback receives, so it can be
// compared after the callback has returned.
struct AnalogEvent {
  uint32_t pad;
  UiGamepadAnalogState state;
  bool onMainThread;
};

// Everything the callbacks have reported. With a poll thread running, calls arrive from that
// thread as well as from the main one, so each access to the vectors holds the mutex.
struct Recorder {
  std::mutex mutex;
  std::vector<KeyEvent> keys;
  std::vector<AnalogEvent> analog;
  std::vector<bool> connected;
  // Per connected call: whether it reported the pads of the start, and whether on the main thread.
  std::vector<std::pair<bool, bool>> connectedHow;
};
// The callbacks are plain functions with no reference to the fixture, so the record is one static
// object shared by all tests of the fixture. SetUp has to empty it, or a test would see the events
// of the one before.
Recorder& rec() {
  static Recorder r;
  return r;
}
// Compares with the thread that owns the application object, so that object must exist before any
// callback runs; SetUp creates it first.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Takes the record's mutex, which is not recursive. A test must therefore not run the event queue
// while it holds that mutex, or delivering a key event would lock it twice on one thread.
bool recordKey(QWindow*, UiInputEventType type, UiKeyCode code, UiKeyModifiers modifiers, bool isXinput,
               std::string name) {
  std::lock_guard lock(rec().mutex);
  rec().keys.push_back({type, code, modifiers, isXinput, std::move(name), onMainThread()});
  return false;
}
void recordAnalog(uint32_t pad, const UiGamepadAnalogState* state) {
  std::lock_guard lock(rec().mutex);
  rec().analog.push_back({pad, *state, onMainThread()});
}
// The question whether this is the report of the start is asked inside the callback, because the
// answer concerns the call in progress.
void recordConnected(bool any) {
  std::lock_guard lock(rec().mutex);
  rec().connected.push_back(any);
  rec().connectedHow.emplace_back(uiGamepadStartupInConnectedCallback(), onMainThread());
}

// (type, code) pairs, to compare sequences of key events at a glance.
using Keys = std::vector<std::pair<UiInputEventType, UiKeyCode>>;

// Each test gets an empty record and a manual clock at its start point, and leaves the module
// stopped. Without a poll thread the test makes each poll itself with poll(); with one, it moves
// the clock and waits for the thread to react.
class GamepadTest : public ::testing::Test {
 protected:
  // The clock is installed before any test starts the module, so the module's waits and periods
  // are measured on it from the beginning.
  void SetUp() override {
    lkvtest::uiTestApp();
    xtimeSetClock(&clock_);
    std::lock_guard lock(rec().mutex);
    rec().keys.clear();
    rec().analog.clear();
    rec().connected.clear();
    rec().connectedHow.clear();
  }
  // The order matters: the module stops first, then key events still queued are delivered here
  // rather than into the next test's record, and only then is the clock detached, before the
  // fixture that owns it is destroyed.
  void TearDown() override {
    uiGamepadShutdown();
    QCoreApplication::processEvents();
    xtimeSetClock(nullptr);
  }

  // Starts the module on a script; the fake stays owned by the module until shutdown.
  UiGamepadFakeBackend* start(const std::string& script, bool pollThread = false) {
    auto fake = uiGamepadCreateFakeBackend(script);
    // Taken before the move, which leaves the unique_ptr empty.
    UiGamepadFakeBackend* raw = fake.get();
    uiGamepadInitWithBackend(std::move(fake), recordKey, recordAnalog, recordConnected, nullptr, pollThread);
    return raw;
  }
  // One poll, then the key events it posted are delivered on this (the main) thread.
  void poll() {
    uiGamepadPollOnce();
    QCoreApplication::processEvents();
  }
  // Empties the record as it reads it, so each call returns just the events since the previous
  // one. Only type and code are kept; a test that needs the name, modifiers or thread reads the
  // record directly.
  Keys takeKeys() {
    std::lock_guard lock(rec().mutex);
    Keys out;
    for (const KeyEvent& k : rec().keys) out.emplace_back(k.type, k.code);
    rec().keys.clear();
    return out;
  }
  // Until the poll thread sleeps on the manual clock.
  bool waitForSleeper() {
    // Up to 5000 real sleeps of 1 ms. Tests call this before moving the clock: a thread that began
    // its 16 ms wait only after the advance would measure it from the later time and not wake.
    for (int i = 0; i < 5000 && clock_.waiterCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock_.waiterCount() != 0;
  }
  // Runs the main thread's queue until a key event has arrived there (or about 5000 turns).
  void runMainThreadUntilAKey() {
    // The lock is taken after the queue has run and is released at the end of each turn, because
    // recordKey needs the same mutex. It returns nothing on giving up; the caller's own check of
    // the keys then fails.
    for (int i = 0; i < 5000; ++i) {
      QCoreApplication::processEvents();
      std::lock_guard lock(rec().mutex);
      if (!rec().keys.empty()) return;
    }
  }
  std::vector<AnalogEvent> takeAnalog() {
    std::lock_guard lock(rec().mutex);
    std::vector<AnalogEvent> out;
    out.swap(rec().analog);
    return out;
  }

  // Time stands still until a test calls advanceUs, so periods can be tested to the microsecond.
  XtimeManualClock clock_{0, 1000000000};
};

// The codes of pad 0. Each further pad number adds 24: A is 148 on pad 0, 172 on pad 1 and 196 on
// pad 2, which the tests below also write as 138 + 24 * pad + 10.
constexpr UiKeyCode kA = 148, kB = 149, kLStickUp = 152, kLStickRight = 155, kLTrigger = 160, kRTrigger = 161;

TEST_F(GamepadTest, ButtonsOfOnePollArriveInControlOrderOnTheMainThread) {
  // The script names B before A, yet A (148) is expected before B (149): the order comes from the
  // controls, not from the script.
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 0}],
            "polls": [{"p": {"buttons": ["GamepadB", "GamepadA"]}}, {"p": {}}]})");
  poll();
  {
    // The inner block releases the mutex before takeKeys locks it again.
    std::lock_guard lock(rec().mutex);
    ASSERT_EQ(rec().keys.size(), 2u);
    for (const KeyEvent& k : rec().keys) {
      EXPECT_EQ(k.modifiers, kUiModGamepad);
      EXPECT_TRUE(k.isXinput);
      EXPECT_EQ(k.name, "");
      EXPECT_TRUE(k.onMainThread);
    }
  }
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kA}, {KeyDown, kB}}));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyUp, kA}, {KeyUp, kB}}));
}

// The expected numbers stand in order of registration, not sorted. In the last case a and b take 3
// and 2, c and d get the lowest free ones, 0 and 1, and nothing is left for the joystick.
TEST_F(GamepadTest, PadNumbers) {
  const std::string wireless = R"({"id": "ds4", "kind": 2, "name": "Wireless Controller", "product": 164365644})";
  const struct {
    const char* what;
    std::string pads;
    std::vector<int32_t> indices;
  } cases[] = {
      {"an XInput pad keeps its own number", R"({"id": "x", "kind": 1, "index": 1})", {1}},
      {"a joystick takes the lowest free number", R"({"id": "x", "kind": 1, "index": 0}, )" + wireless, {0, 1}},
      {"XInput pads are placed before joysticks", wireless + R"(, {"id": "x", "kind": 1, "index": 0})", {0, 1}},
      {"a taken number gives the lowest free one",
       R"({"id": "x", "kind": 1, "index": 1}, {"id": "y", "kind": 1, "index": 1})", {1, 0}},
      {"an XInput pad without a number takes the lowest free one", R"({"id": "x", "kind": 1})", {0}},
      {"a fifth pad is not registered",
       R"({"id": "a", "kind": 1, "index": 3}, {"id": "b", "kind": 1, "index": 2}, {"id": "c", "kind": 1},
          {"id": "d", "kind": 1}, )" + wireless, {3, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so a warning from one case cannot satisfy the check of another.
    lkvtest::LogCapture log(XLOG_TAG_UIGAMEPAD);
    start(R"({"pads": [)" + c.pads + "]}");
    EXPECT_EQ(uiGamepadIndices(), c.indices) << c.what;
    // Only the last case fills all four places, so only there is the refusal of a fifth pad looked
    // for.
    if (c.indices.size() == 4) {
      EXPECT_TRUE(log.contains(XLOG_W, "four pads are registered")) << c.what;
    }
    // Needed between cases: starting a module that is already started keeps the old pads.
    uiGamepadShutdown();
  }
}

// The joystick reports raw button numbers, and its layout row turns button 1 into A. Its product,
// 164365644, is 0x09CC054C written in decimal, the value the layout tests below look up.
TEST_F(GamepadTest, KeyCodesCarryThePadNumber) {
  // An XInput pad at 0 and a joystick, which gets 1: both press A in one poll.
  start(R"({"pads": [{"id": "x", "kind": 1, "index": 0},
                     {"id": "ds4", "kind": 2, "name": "Wireless Controller", "product": 164365644}],
            "polls": [{"x": {"buttons": ["GamepadA"]}, "ds4": {"buttons": [1]}}]})");
  poll();
  EXPECT_EQ(uiKeyNameFromCode(172), "GamepadA.1");
  // Locked only after poll(), which runs recordKey on this same thread.
  std::lock_guard lock(rec().mutex);
  ASSERT_EQ(rec().keys.size(), 2u);
  EXPECT_EQ(rec().keys[0].code, kA);
  EXPECT_EQ(rec().keys[1].code, 172u);
  // Events from a joystick carry its product name and a cleared XInput flag, while those of an
  // XInput pad have the flag set and an empty name.
  EXPECT_FALSE(rec().keys[1].isXinput);
  EXPECT_EQ(rec().keys[1].name, "Wireless Controller");
}

// The pad keeps number 1 although 0 is free, so its codes are shifted by 24: A is 148 + 24 = 172
// and the left trigger 160 + 24 = 184. The trigger value 200 is well past the press threshold.
TEST_F(GamepadTest, XInputPadAloneAtOneUsesTheDotOneCodes) {
  start(R"({"pads": [{"id": "x", "kind": 1, "index": 1}],
            "polls": [{"x": {"buttons": ["GamepadA"], "lt": 200}}]})");
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, 172}, {KeyDown, 138 + 24 + 22}}));
  const auto analog = takeAnalog();
  ASSERT_EQ(analog.size(), 1u);
  EXPECT_EQ(analog[0].pad, 1u);
}

// A diagonal counts as two directions held at once. Going from up and right to right alone
// releases only up, and coming back inside the dead zone releases the rest.
TEST_F(GamepadTest, StickDirectionsPressAndReleaseByTheirBits) {
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 0}],
            "polls": [{"p": {"lx": 30000, "ly": 30000}}, {"p": {"lx": 30000, "ly": 0}},
                      {"p": {"lx": 5000, "ly": 5000}}]})");
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kLStickUp}, {KeyDown, kLStickRight}}));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyUp, kLStickUp}}));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyUp, kLStickRight}}));
  const auto analog = takeAnalog();
  ASSERT_EQ(analog.size(), 3u);
  // The raw value passes through unchanged even inside the dead zone; only the scaled one is
  // forced to zero.
  EXPECT_EQ(analog[2].state.rawLeftStickX, 5000);
  EXPECT_EQ(analog[2].state.leftStickX, 0.0f);
  EXPECT_EQ(analog[2].state.leftStickY, 0.0f);
}

// The threshold belongs to the pressed side: 29 is released and 30 is pressed. There is no
// hysteresis, so falling from 30 to 29 releases at once.
TEST_F(GamepadTest, TriggersCrossAtThirty) {
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 0}],
            "polls": [{"p": {"lt": 29, "rt": 255}}, {"p": {"lt": 30, "rt": 255}}, {"p": {"lt": 29, "rt": 0}}]})");
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kRTrigger}}));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kLTrigger}}));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyUp, kLTrigger}, {KeyUp, kRTrigger}}));
  const auto analog = takeAnalog();
  ASSERT_EQ(analog.size(), 3u);
  // The scaled trigger uses the same threshold. 29 gives 0, while 30 gives 30 / 255 and does not
  // start again from zero.
  EXPECT_EQ(analog[0].state.leftTrigger, 0.0f);
  EXPECT_EQ(analog[1].state.leftTrigger, 30 / 255.0f);
  EXPECT_EQ(analog[1].state.rightTrigger, 1.0f);
}

// Two kinds of state are dropped whole, with neither key nor analog events: one with the button
// bit 0x0400 set (5120 is 0x1400, A being 0x1000) and one with packet number 10000000.
TEST_F(GamepadTest, MarkedStatesAreIgnoredAndUnreadablePadsSkipped) {
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 0}],
            "polls": [{"p": {"buttons": 5120}}, {"p": {"buttons": ["GamepadA"], "packet": 10000000}},
                      {"p": {"fail": true}}, {"p": {"buttons": ["GamepadA"]}}]})");
  poll();  // 0x0400 with A
  poll();  // the marker packet number
  EXPECT_EQ(takeKeys(), Keys{});
  EXPECT_TRUE(takeAnalog().empty());
  poll();  // the read fails: nothing, the pad keeps its previous state
  EXPECT_EQ(takeKeys(), Keys{});
  EXPECT_TRUE(takeAnalog().empty());
  // Ignored states still become the previous state: A, held in both, is not new.
  poll();
  EXPECT_EQ(takeKeys(), Keys{});
  // The analog report shows that this poll was processed, so the missing key event really means
  // that A counted as already held.
  EXPECT_EQ(takeAnalog().size(), 1u);
}

// The third pad is in the script to show that it gets no vibration calls: both expected lists name
// only the XInput pad and the first joystick.
TEST_F(GamepadTest, VibrationRunsItsPeriodThenStopsEachPadOnce) {
  UiGamepadFakeBackend* fake = start(R"({"pads": [
      {"id": "x", "kind": 1, "index": 0},
      {"id": "ds4", "kind": 2, "name": "Wireless Controller", "product": 164365644},
      {"id": "generic", "kind": 2, "name": "[BETOP CONTROLLER]", "product": 1426395584}]})");
  using Calls = std::vector<std::tuple<std::string, uint16_t, uint16_t>>;
  size_t seen = 0;
  // The fake collects its calls from the start, so this remembers how many were already seen and
  // returns the rest. A poll that sends nothing gives an empty list.
  const auto newCalls = [&] {
    Calls out;
    const auto all = fake->vibrationCalls();
    for (size_t i = seen; i < all.size(); ++i) out.emplace_back(all[i].pad, all[i].left, all[i].right);
    seen = all.size();
    return out;
  };
  const Calls full = {{"x", 65535, 65535}, {"ds4", 65535, 65535}};
  const Calls stop = {{"x", 0, 0}, {"ds4", 0, 0}};

  poll();
  EXPECT_EQ(newCalls(), Calls{});
  uiGamepadVibrate(500);
  poll();
  EXPECT_EQ(newCalls(), full);
  // One microsecond short of the 500 ms, so the strength is sent again. The next microsecond
  // reaches the end, and that poll sends the zeros.
  clock_.advanceUs(499999);
  poll();
  EXPECT_EQ(newCalls(), full);
  clock_.advanceUs(1);
  poll();
  EXPECT_EQ(newCalls(), stop);
  poll();
  EXPECT_EQ(newCalls(), Calls{});

  // A second call within the period starts it again from then.
  uiGamepadVibrate(500);
  // Counted from the first call, the second comes at 300 ms and moves the end from 500 to 800 ms.
  // The poll at 600 ms still sends full strength, and the one at 800 ms stops the pads.
  clock_.advanceUs(300000);
  uiGamepadVibrate(500);
  clock_.advanceUs(300000);
  poll();
  EXPECT_EQ(newCalls(), full);
  clock_.advanceUs(200000);
  poll();
  EXPECT_EQ(newCalls(), stop);
}

// The poll that notices the change still compares A with the old state and reports nothing. The
// rebuilt pad has no previous state, so the same held button is new to it.
TEST_F(GamepadTest, DeviceChangeRebuildsPadsSoAHeldButtonIsPressedAgain) {
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 0}],
            "polls": [{"p": {"buttons": ["GamepadA"]}}, {"p": {"buttons": ["GamepadA"]}, "change": true},
                      {"p": {"buttons": ["GamepadA"]}}, {"p": {}}]})");
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kA}}));
  poll();
  EXPECT_EQ(takeKeys(), Keys{});
  // Without this wait the next poll could still meet the old pad, for which A is already held, and
  // no press would come.
  ASSERT_TRUE(uiGamepadWaitReenumerated(5000));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kA}}));
  poll();
  EXPECT_EQ(takeKeys(), (Keys{{KeyUp, kA}}));
  std::lock_guard lock(rec().mutex);
  EXPECT_EQ(rec().connected.back(), true);
}

// Detaching the only pad causes a new enumeration, which ends with a connected call saying false.
TEST_F(GamepadTest, RemovedPadLeavesTheRegistryAndConnectedSaysSo) {
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 2}], "polls": [{"detach": ["p"]}]})");
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{2});
  poll();
  ASSERT_TRUE(uiGamepadWaitReenumerated(5000));
  EXPECT_TRUE(uiGamepadIndices().empty());
  std::lock_guard lock(rec().mutex);
  EXPECT_EQ(rec().connected.back(), false);
}

TEST_F(GamepadTest, PollThreadPollsEvery16MsOfTheClockAndReportsAnalogOnItsOwnThread) {
  start(R"({"pads": [{"id": "p", "kind": 1, "index": 0}],
            "polls": [{"p": {"buttons": ["GamepadA"]}}]})",
        true);
  ASSERT_TRUE(waitForSleeper());
  // 15900 µs is just short of the 16 ms period, and the further 100 µs complete it. The wait in
  // between is in real time: 50 ms in which no poll may happen.
  clock_.advanceUs(15900);
  EXPECT_EQ(uiGamepadWaitPolls(1, 50), 0);
  clock_.advanceUs(100);
  EXPECT_EQ(uiGamepadWaitPolls(1, 5000), 1);
  // The key event waits in the main thread's queue.
  runMainThreadUntilAKey();
  std::lock_guard lock(rec().mutex);
  ASSERT_EQ(rec().keys.size(), 1u);
  EXPECT_TRUE(rec().keys[0].onMainThread);
  ASSERT_EQ(rec().analog.size(), 1u);
  // The analog callback is called directly by the poll thread, while key events are posted to the
  // main one. An analog callback must therefore be able to run off the main thread.
  EXPECT_FALSE(rec().analog[0].onMainThread);
}

TEST_F(GamepadTest, ScriptNamedByTheEnvironmentDrivesThePlayersPads) {
  const std::string path = lkvtest::makeTempDir("pads") + "/pads.json";
  lkvtest::writeFile(path, R"({"pads": [{"id": "x", "kind": 1, "index": 3}]})");
  setenv("LKV_GAMEPAD_SCRIPT", path.c_str(), 1);
  uiGamepadInit(recordKey, recordAnalog, recordConnected, nullptr);
  // Cleared at once, so later tests do not inherit the script. The pad with number 3 still
  // appears, so the variable has been read by the time uiGamepadInit returns.
  unsetenv("LKV_GAMEPAD_SCRIPT");
  ASSERT_TRUE(uiGamepadWaitStarted(5000));
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{3});
  // Started once: a second start keeps the pads it has.
  lkvtest::LogCapture log(XLOG_TAG_UIGAMEPAD);
  start(R"({"pads": [{"id": "y", "kind": 1, "index": 0}]})");
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{3});
  EXPECT_TRUE(log.contains(XLOG_W, "gamepads are already started"));
  std::lock_guard lock(rec().mutex);
  ASSERT_FALSE(rec().connected.empty());
  EXPECT_TRUE(rec().connected.back());
}

// A backend whose start waits until the test opens its gate (10 s at most), around a scripted one.
class GatedBackend final : public UiGamepadBackend {
 public:
  // The test and the backend share this through a shared_ptr, so the flags can still be read after
  // the module has destroyed the backend. The mutex guards all four, and each change wakes the
  // waiters.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;   // start() was called
    bool returned = false;  // start() has returned
    bool destroyed = false;
    void openNow() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      cv.notify_all();
    }
    // The condition runs with the mutex held, so it reads the flags directly and must not lock.
    // The result is false if it does not hold within 10 seconds.
    template <class F>
    bool waitFor(F condition) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(10), condition);
    }
  };
  GatedBackend(const std::string& script, std::shared_ptr<Gate> gate)
      : fake_(uiGamepadCreateFakeBackend(script)), gate_(std::move(gate)) {}
  // Records that the module has let go of the backend. The gate outlives this body, since members
  // are destroyed after it.
  ~GatedBackend() override {
    std::lock_guard lock(gate_->mutex);
    gate_->destroyed = true;
    gate_->cv.notify_all();
  }
  // Waiting releases the mutex, so the test can look at the flags meanwhile. The result of the
  // wait is not examined: after 10 seconds the start goes on anyway, and a failing test does not
  // hang. The scripted start runs outside the lock.
  bool start() override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->entered = true;
      gate_->cv.notify_all();
      gate_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->open; });
    }
    const bool ok = fake_->start();
    std::lock_guard lock(gate_->mutex);
    gate_->returned = true;
    gate_->cv.notify_all();
    return ok;
  }
  bool pollDeviceEvents() override { return fake_->pollDeviceEvents(); }
  std::vector<UiGamepadDevice> enumerate() override { return fake_->enumerate(); }
  void closeAll() override { fake_->closeAll(); }
  bool readState(uint64_t id, UiGamepadState* state) override { return fake_->readState(id, state); }
  bool readJoystick(uint64_t id, UiJoystickState* state) override { return fake_->readJoystick(id, state); }
  void setVibration(uint64_t id, uint16_t left, uint16_t right) override { fake_->setVibration(id, left, right); }
  // To be fetched before the backend is moved into the module, and valid only as long as the
  // module keeps it.
  UiGamepadFakeBackend* fake() { return fake_.get(); }

 private:
  std::unique_ptr<UiGamepadFakeBackend> fake_;
  std::shared_ptr<Gate> gate_;
};

// Pad number 2, so its A has the code 138 + 48 + 10 = 196.
constexpr const char* kOnePadPressingA =
    R"({"pads": [{"id": "p", "kind": 1, "index": 2}], "polls": [{"p": {"buttons": ["GamepadA"]}}]})";

TEST_F(GamepadTest, BackendStartsOnThePollThreadAndItsPadsArriveBeforeTheirFirstPoll) {
  auto gate = std::make_shared<GatedBackend::Gate>();
  auto backend = std::make_unique<GatedBackend>(kOnePadPressingA, gate);
  UiGamepadFakeBackend* fake = backend->fake();
  uiGamepadInitWithBackend(std::move(backend), recordKey, recordAnalog, recordConnected, nullptr, true);
  // The caller is not held up by the backend's start.
  ASSERT_TRUE(gate->waitFor([&] { return gate->entered; }));
  {
    // Since the gate is still closed, the start must still be running. This is what proves that
    // initialising did not wait for it.
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->returned);
  }
  EXPECT_TRUE(uiGamepadIndices().empty());
  // Vibration asked for before the pads are known reaches them.
  uiGamepadVibrate(1000);
  gate->openNow();
  ASSERT_TRUE(uiGamepadWaitStarted(5000));
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{2});
  {
    std::lock_guard lock(rec().mutex);
    // Once with the pads registered, once at the end of the start: both as the pads of the start, from
    // the poll thread.
    ASSERT_EQ(rec().connected, (std::vector<bool>{true, true}));
    EXPECT_EQ(rec().connectedHow, (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}}));
  }
  ASSERT_TRUE(waitForSleeper());
  // The clock has not moved since the vibration was asked for, so at this first poll, 16 ms in,
  // its 1000 ms are still running and full strength is sent.
  clock_.advanceUs(16000);
  ASSERT_EQ(uiGamepadWaitPolls(1, 5000), 1);
  runMainThreadUntilAKey();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, 138 + 48 + 10}}));
  const auto vibration = fake->vibrationCalls();
  ASSERT_FALSE(vibration.empty());
  EXPECT_EQ(vibration[0].left, 65535);
  // A pad plugged in later is not one of the start's.
  uiGamepadReenumerate();
  ASSERT_TRUE(uiGamepadWaitReenumerated(5000));
  std::lock_guard lock(rec().mutex);
  ASSERT_EQ(rec().connectedHow.size(), 3u);
  EXPECT_FALSE(rec().connectedHow[2].first);
}

TEST_F(GamepadTest, HeldStartWaitsForItsReleaseOrItsLimit) {
  // Each block needs a backend of its own, because initialising takes it over.
  const auto script = [] { return uiGamepadCreateFakeBackend(kOnePadPressingA); };
  {
    SCOPED_TRACE("released");
    uiGamepadHoldStart(60000);
    uiGamepadInitWithBackend(script(), recordKey, recordAnalog, recordConnected, nullptr, true);
    ASSERT_TRUE(waitForSleeper());  // the poll thread waits, the clock does not move
    // A limit of 0 asks for the present state without waiting.
    EXPECT_FALSE(uiGamepadWaitStarted(0));
    uiGamepadReleaseStart();
    ASSERT_TRUE(uiGamepadWaitStarted(5000));
    EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{2});
    uiGamepadShutdown();
  }
  {
    SCOPED_TRACE("never released");
    lkvtest::LogCapture log(XLOG_TAG_UIGAMEPAD);
    uiGamepadHoldStart(2000);
    uiGamepadInitWithBackend(script(), recordKey, recordAnalog, recordConnected, nullptr, true);
    ASSERT_TRUE(waitForSleeper());
    // 1999 ms of the 2000 ms limit: still held. The last 1000 µs reach the limit and the start
    // goes ahead by itself, with a line in the log.
    clock_.advanceUs(1999000);
    EXPECT_FALSE(uiGamepadWaitStarted(0));
    clock_.advanceUs(1000);
    ASSERT_TRUE(uiGamepadWaitStarted(5000));
    EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{2});
    EXPECT_TRUE(log.contains(XLOG_I, "Gamepads start after 2000 ms without being released"));
    uiGamepadShutdown();
  }
  {
    SCOPED_TRACE("stopped while held: the backend is never started");
    auto gate = std::make_shared<GatedBackend::Gate>();
    // Opened beforehand, so that a start reached by mistake would run through and be seen in the
    // entered flag instead of blocking on the gate.
    gate->openNow();
    uiGamepadHoldStart(60000);
    uiGamepadInitWithBackend(std::make_unique<GatedBackend>(kOnePadPressingA, gate), recordKey, recordAnalog,
                             recordConnected, nullptr, true);
    ASSERT_TRUE(waitForSleeper());
    uiGamepadShutdown();
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->entered);
    EXPECT_TRUE(gate->destroyed);
  }
  // Each start calls connected twice, once with the pads registered and once at its end, so the
  // first two blocks give four calls.
  std::lock_guard lock(rec().mutex);
  EXPECT_EQ(rec().connected, (std::vector<bool>(4, true))) << "two starts, none while stopped";
}

TEST_F(GamepadTest, StopWhileTheBackendStartsNeitherHangsNorLeavesPads) {
  auto gate = std::make_shared<GatedBackend::Gate>();
  uiGamepadInitWithBackend(std::make_unique<GatedBackend>(kOnePadPressingA, gate), recordKey, recordAnalog,
                           recordConnected, nullptr, true);
  ASSERT_TRUE(gate->waitFor([&] { return gate->entered; }));
  // The stop waits for the start under way (it cannot be cut short), which ends when the gate opens.
  std::thread stopper(uiGamepadShutdown);
  gate->openNow();
  stopper.join();
  EXPECT_TRUE(uiGamepadIndices().empty());
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->returned);
    EXPECT_TRUE(gate->destroyed);
  }
  // The module starts again afterwards.
  start(kOnePadPressingA);
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{2});
}

TEST_F(GamepadTest, BadScriptsAreRefused) {
  for (const char* script : {"{", R"({"pads": [{"kind": 1}]})", R"({"pads": [{"id": "x", "kind": 3}]})",
                             R"({"pads": [{"id": "x"}], "polls": [{"nobody": {}}]})",
                             R"({"pads": [{"id": "x"}], "polls": [{"x": {"buttons": ["Space"]}}]})"}) {
    // The scripts are, in order, cut-off JSON, a pad without an id, an unknown kind, a poll naming
    // a pad not listed, and a key that is not a gamepad button. A mistake in the polls may surface
    // only when a poll is played, so creation and first poll are both inside the check.
    EXPECT_THROW(
        {
          auto fake = uiGamepadCreateFakeBackend(script);
          fake->pollDeviceEvents();
        },
        std::exception)
        << script;
  }
}

// The scripted backend with a host device notice of its own, raised by the test.
class NoticeBackend final : public UiGamepadBackend {
 public:
  explicit NoticeBackend(const std::string& script) : fake_(uiGamepadCreateFakeBackend(script)) {}
  ~NoticeBackend() override { ::close(fd_); }
  bool start() override { return fake_->start(); }
  bool pollDeviceEvents() override { return fake_->pollDeviceEvents(); }
  std::vector<UiGamepadDevice> enumerate() override { return fake_->enumerate(); }
  void closeAll() override { fake_->closeAll(); }
  bool readState(uint64_t id, UiGamepadState* state) override { return fake_->readState(id, state); }
  bool readJoystick(uint64_t id, UiJoystickState* state) override { return fake_->readJoystick(id, state); }
  void setVibration(uint64_t id, uint16_t left, uint16_t right) override { fake_->setVibration(id, left, right); }
  int hotplugFd() override { return fd_; }
  // Reading an eventfd returns the sum of the notices since the last read and resets it, so
  // several notices may be taken in one call. With none waiting, the non-blocking read fails and
  // the count stays as it was.
  void takeHotplugNotices() override {
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) == sizeof count) taken_ += static_cast<int>(count);
  }
  // The host's notice of a device plugged in or out.
  void notice() {
    // Adds one to the eventfd's counter, which makes the descriptor readable and wakes a thread
    // waiting on it.
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  int taken() const { return taken_; }

 private:
  std::unique_ptr<UiGamepadFakeBackend> fake_;
  int fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Atomic because the poll thread adds to it while the test reads it.
  std::atomic<int> taken_{0};
};

TEST_F(GamepadTest, WithoutPadsThePollThreadSleepsUntilTheHostReportsADevice) {
  // No pad at the start; the first poll after the notice finds one plugged in, the second reads it.
  auto owned = std::make_unique<NoticeBackend>(
      R"({"polls": [{"attach": [{"id": "p", "kind": 1, "index": 0}]}, {"p": {"buttons": ["GamepadA"]}}]})");
  NoticeBackend* backend = owned.get();
  uiGamepadInitWithBackend(std::move(owned), recordKey, recordAnalog, recordConnected, nullptr, true);
  ASSERT_TRUE(uiGamepadWaitStarted(5000));
  // Time passes without a notice: no poll, and no timed wait on the clock either.
  clock_.advanceUs(1000000);
  // A whole second of clock time brings no poll, and no waiter on the clock shows that the thread
  // sleeps on something else: the descriptor of the backend.
  EXPECT_EQ(uiGamepadWaitPolls(1, 200), 0);
  EXPECT_EQ(clock_.waiterCount(), 0u);
  // The notice is taken and polled at once; the next poll waits 16 ms on the clock.
  backend->notice();
  ASSERT_EQ(uiGamepadWaitPolls(1, 5000), 1);
  EXPECT_EQ(backend->taken(), 1);
  ASSERT_TRUE(uiGamepadWaitReenumerated(5000));
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{0});
  // Long after the notice the attached pad is still polled.
  for (int poll = 2; poll <= 3; ++poll) {
    ASSERT_TRUE(waitForSleeper());
    clock_.advanceUs(6000000);
    ASSERT_EQ(uiGamepadWaitPolls(poll, 5000), poll);
  }
  runMainThreadUntilAKey();
  EXPECT_EQ(takeKeys(), (Keys{{KeyDown, kA}}));
}

// Real devices may be attached to the machine, so only the kind of each is checked, not how many
// there are.
TEST_F(GamepadTest, SdlBackendStartsWithoutPads) {
  std::unique_ptr<UiGamepadBackend> sdl = uiGamepadCreateSdlBackend();
  ASSERT_TRUE(sdl->start());
  for (const UiGamepadDevice& device : sdl->enumerate()) {
    EXPECT_TRUE(device.kind == kUiGamepadXinput || device.kind == kUiGamepadDinput);
  }
  sdl->pollDeviceEvents();
  // The test's own SDL backend is gone before the module gets another.
  sdl.reset();
  // The module on SDL: enumeration and a poll with whatever is attached (normally nothing).
  uiGamepadInitWithBackend(uiGamepadCreateSdlBackend(), recordKey, recordAnalog, recordConnected, nullptr, false);
  poll();
  std::lock_guard lock(rec().mutex);
  // Connected is called even when nothing is attached; its value depends on the machine and is not
  // checked.
  EXPECT_FALSE(rec().connected.empty());
}

// ---- Pure functions.

TEST(GamepadPure, StickDirectionSectors) {
  // The bits are 1 up, 2 down, 4 left and 8 right, so up and right together give 9. On one axis
  // 7848 is still inside the dead zone and 7849 is outside. 5000, 5000 is about 7071 from the
  // centre, so it gives nothing.
  const struct {
    int x, y;
    uint32_t bits;
  } cases[] = {
      {30000, 0, 8},      {30000, 30000, 9}, {0, 30000, 1},       {-30000, 30000, 5}, {-30000, 0, 4},
      {-30000, -30000, 6}, {0, -30000, 2},   {30000, -30000, 10}, {5000, 5000, 0},    {7849, 0, 8},
      {7848, 0, 0},       {-32768, -32768, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uiGamepadStickDirection(c.x, c.y, kUiLeftStickDeadZone), c.bits) << c.x << ", " << c.y;
  }
}

// The two signs have different divisors: -32767 gives exactly -1, while 32767 gives 32767 / 32768,
// just under 1. Past the dead zone the value is not stretched to begin at zero: 8000 gives 8000 /
// 32768.
TEST(GamepadPure, AnalogScaling) {
  UiGamepadState s;
  s.leftStickX = -32767;
  s.leftStickY = 32767;
  s.rightStickX = 8000;  // outside the left dead zone, inside the right one
  UiGamepadAnalogState a = uiGamepadAnalogFromState(s);
  EXPECT_EQ(a.leftStickX, -1.0f);
  EXPECT_EQ(a.leftStickY, 32767 / 32768.0f);
  EXPECT_NEAR(a.leftStickY, 0.99997f, 1e-5);
  EXPECT_EQ(a.rightStickX, 0.0f);
  EXPECT_EQ(a.rawRightStickX, 8000);
  s.leftStickX = 8000;
  s.leftStickY = 0;
  a = uiGamepadAnalogFromState(s);
  EXPECT_EQ(a.leftStickX, 8000 / 32768.0f);
  s.leftStickX = -32768;  // the one value below -32767
  a = uiGamepadAnalogFromState(s);
  // -32768 divided by 32767 falls slightly below -1 and is not clamped, so users of the scaled
  // value must allow for that.
  EXPECT_LT(a.leftStickX, -1.0f);
}

TEST(GamepadPure, HatAngles) {
  // Angles are in hundredths of a degree, clockwise from up, and -1 is the centred hat. Only the
  // exact quarter turns give a single direction: 9000 is right, but 9001 is already down and
  // right.
  const struct {
    int32_t angle;
    uint16_t dpad;
  } cases[] = {
      {-1, 0},
      {0, kUiPadDpadUp},
      {4500, kUiPadDpadUp | kUiPadDpadRight},
      {9000, kUiPadDpadRight},
      {9001, kUiPadDpadDown | kUiPadDpadRight},
      {18000, kUiPadDpadDown},
      {22500, kUiPadDpadDown | kUiPadDpadLeft},
      {27000, kUiPadDpadLeft},
      {31500, kUiPadDpadUp | kUiPadDpadLeft},
  };
  for (const auto& c : cases) EXPECT_EQ(uiGamepadHatToDpad(c.angle), c.dpad) << c.angle;
}

TEST(GamepadPure, LayoutRowsAndSubtypes) {
  const struct {
    std::string name;
    uint32_t product;
    const char* row;  // null: no row
  } cases[] = {
      {"Wireless Controller", 0x09CC054C, "Wireless Controller"},
      {"Anything", 0x550020BC, "BETOP 2175 BFM"},
      {"Logitech Dual Action", 0x550020BC, "BETOP 2175 BFM"},
      {"Logitech Dual Action", 0x12345678, "Logitech Dual Action"},
      {"Unknown pad", 0x12345678, nullptr},
  };
  for (const auto& c : cases) {
    const UiGamepadLayout* row = uiGamepadFindLayout(c.name, c.product);
    if (!c.row) {
      EXPECT_EQ(row, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->productName, c.row);
  }
  lkvtest::LogCapture log(XLOG_TAG_UIGAMEPAD);
  // The lower half of the number has to match as well as the upper: changing 054C to 054D turns
  // subtype 2 into 0. Each call logs one line, so the list below follows the order of the calls.
  EXPECT_EQ(uiGamepadSubtype(0x09CC054C), 1u);
  EXPECT_EQ(uiGamepadSubtype(0x05C4054C), 1u);
  EXPECT_EQ(uiGamepadSubtype(0x0CE6054C), 2u);
  EXPECT_EQ(uiGamepadSubtype(0x0CE6054D), 0u);
  EXPECT_EQ(log.at(XLOG_I), (std::vector<std::string>{"Dualshock Controller", "Dualshock Controller",
                                                       "Dualsense Controller", "Genric Controller"}));
}

TEST(GamepadPure, JoystickStateThroughTheWirelessControllerRow) {
  const UiGamepadLayout* row = uiGamepadFindLayout("Wireless Controller", 0);
  ASSERT_NE(row, nullptr);
  UiJoystickState j;
  j.buttons[1] = 0x80;  // A on this pad
  j.buttons[0] = 0x80;  // X
  j.buttons[6] = 0x80;  // left trigger
  j.buttons[2] = 0x7F;  // not held: only the top bit counts
  j.pov[0] = 4500;
  j.x = 1000;
  j.y = 2000;
  j.z = -3000;
  j.rz = -32767;
  const UiGamepadState s = uiGamepadJoystickToState(j, row->mapping);
  // Button 2, at 0x7F, adds nothing. The hat angle 4500 supplies two direction bits at once.
  EXPECT_EQ(s.buttons, kUiPadA | kUiPadX | kUiPadDpadUp | kUiPadDpadRight);
  // On this pad the trigger is a plain button, so holding it gives the fixed value 128, which is
  // above the press threshold of 30.
  EXPECT_EQ(s.leftTrigger, 128);
  EXPECT_EQ(s.rightTrigger, 0);
  EXPECT_EQ(s.leftStickX, 1000);
  // Both vertical axes change sign, because a joystick counts downwards as positive and the pad
  // state counts upwards. The horizontal ones pass through.
  EXPECT_EQ(s.leftStickY, -2000);
  EXPECT_EQ(s.rightStickX, -3000);
  EXPECT_EQ(s.rightStickY, 32767);
  // The packet number is computed from the state itself: the buttons in the low 16 bits, the left
  // trigger from bit 16 upwards, plus one.
  EXPECT_EQ(s.packetNumber, (uint32_t(s.buttons) | 128u << 16) + 1);
}

// The first has no layout row, the second too few axes and the third too few buttons; each logs
// the same error line. Refused devices use up no number, so the fourth gets 0.
TEST_F(GamepadTest, JoysticksWithoutARowOrTooFewControlsAreNotRegistered) {
  lkvtest::LogCapture log(XLOG_TAG_UIGAMEPAD);
  start(R"({"pads": [{"id": "a", "kind": 2, "name": "Unknown pad", "product": 1},
                     {"id": "b", "kind": 2, "name": "Wireless Controller", "product": 164365644, "axes": 1},
                     {"id": "c", "kind": 2, "name": "Wireless Controller", "product": 164365644, "buttons": 7},
                     {"id": "d", "kind": 2, "name": "Flydigi 2.4G Android", "product": 0, "path": "/dev/input/event9"}]})");
  EXPECT_EQ(uiGamepadIndices(), std::vector<int32_t>{0});
  EXPECT_EQ(log.count(XLOG_I, "Some error in enumDeviceCallback"), 3);
  EXPECT_TRUE(log.contains(XLOG_I, "Controller device handle: path: /dev/input/event9"));
  EXPECT_TRUE(log.contains(XLOG_I, "GamePad ProductName: Flydigi 2.4G Android Type: DinputDevice PropertyData: 0"));
}

}  // namespace
