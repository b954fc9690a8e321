// Recording and playback on a manual clock: pass numbers and loop intervals, due times under
// acceleration, pause, merged macros, refused requests, what a stop releases, the loop timer's end and
// player restart, the recording's new macro, names and ranks; and the races between a stop and the
// next request, an old loop timer and a newer playback, a recording stop and a pending rebuild.
#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QStringListModel>
#include <QVariant>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <thread>

#include "conf/conf.h"
#include "core_app.h"
#include "log_capture.h"
#include "mns/mns_history.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_playback.h"
#include "mns/mns_view_model.h"
#include "mns_fixture.h"
#include "save_fault.h"
#include "wait_until.h"

namespace mnstest {
namespace {

namespace fs = std::filesystem;

// A manual clock that knows, per playback thread, what time each waiter saw and until when it waits, so a test
// can move the clock exactly to the next deadline once every worker has caught up with the present.
class SteppingClock : public XtimeManualClock {
 public:
  using XtimeManualClock::XtimeManualClock;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline) override {
    // Only the playback's threads count: other modules' threads (the cloud's) wait on this clock too.
    if (&cv != &mnsCtx().cond) return XtimeManualClock::waitUntil(cv, lock, deadline);
    const auto id = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> g(mutex_);
      waits_[id] = {steadyUs(), deadline, true};
    }
    XtimeManualClock::waitUntil(cv, lock, deadline);
    std::lock_guard<std::mutex> g(mutex_);
    waits_[id].inside = false;
  }
  // Deadlines of the threads waiting now that saw the present time.
  std::vector<int64_t> settled() {
    const int64_t now = steadyUs();
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<int64_t> out;
    for (const auto& [id, w] : waits_)
      if (w.inside && w.seen == now && w.deadline > now) out.push_back(w.deadline);
    return out;
  }

 private:
  struct Wait {
    int64_t seen = 0, deadline = 0;
    bool inside = false;
  };
  std::mutex mutex_;
  std::map<std::thread::id, Wait> waits_;
};

// The player's main window as the macro module calls it.
class FakeRoot : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* pMacroManagerWindow MEMBER manager)
 public:
  Q_INVOKABLE void fTopbarMacroControlVisibility(QVariant visible, QVariant recording, QVariant timer) {
    add(fmt::format("visibility({}, {}, {})", visible.toBool(), recording.toBool(), timer.toBool()));
  }
  Q_INVOKABLE void fTopbarMacroControlIterationUpdate(QVariant count) { add(fmt::format("iteration({})", count.toInt())); }
  Q_INVOKABLE void fTopbarMacroControlNameUpdate(QVariant name, QVariant dependent) {
    add(fmt::format("name({}, {})", name.toString().toStdString(), dependent.toString().toStdString()));
  }
  Q_INVOKABLE void fOpenMacroManagerWindow() { add("openManager"); }
  Q_INVOKABLE void fShowMacroMessageToast(QVariant code) { add(fmt::format("toast({})", code.toInt())); }
  Q_INVOKABLE void fShowMacroErrorToast(QVariant text) { add("toast: " + text.toString().toStdString()); }
  Q_INVOKABLE void fDestroyMacroManagerWindow() {}

  QObject* manager = nullptr;  // the open manager window; stays null when opening it is refused

  std::vector<std::string> calls;

 private:
  void add(std::string call) { calls.push_back(std::move(call)); }
};

uint32_t key(const char* name) { return uiKeyCodeFromName(name); }

std::unique_ptr<MnsInputEvent> keyEvent(int64_t at, const char* name, uint32_t action) {
  auto e = std::make_unique<MnsKeyEvent>();
  e->timestamp = at;
  e->keyCode = key(name);
  e->action = action;
  return e;
}
std::unique_ptr<MnsInputEvent> mouseEvent(int64_t at, uint32_t type, double x, double y) {
  auto e = std::make_unique<MnsMouseEvent>();
  e->timestamp = at;
  e->type = type;
  e->x = x;
  e->y = y;
  return e;
}
// Key "A" down at each time.
MnsEventList keysAt(std::initializer_list<int64_t> times) {
  MnsEventList events;
  for (int64_t t : times) events.push_back(keyEvent(t, "A", 1));
  return events;
}

class MnsPlaybackTest : public MnsTest {
 public:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    ASSERT_TRUE(freshMacroFolder());
    MnsContext& ctx = mnsCtx();
    ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
    ctx.nextMacroId = 1;
    ctx.isMetaDataDirty = false;
    root_.calls.clear();
    ctx.mainWindow = &root_;
    MnsServices& s = mnsServices();
    s.instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
    // Inputs carry the steady milliseconds since the test began.
    s.imapHandleReplayedKeyEvent = [](uint32_t action, uint32_t code, uint16_t) {
      record(fmt::format("@{} key({}, {})", sinceStartMs(), action, uiKeyNameFromCode(static_cast<UiKeyCode>(code))));
      return 0;
    };
    s.imapHandleEventMouse = [](int32_t src, uint32_t type, float x, float y, int32_t) {
      record(fmt::format("@{} mouse({}, {}, {}, {})", sinceStartMs(), src, type, x, y));
      return 0;
    };
    MnsPlayerHooks hooks;
    hooks.restartPlayer = [] { record("restartPlayer"); };
    mnsSetPlayerHooks(hooks);
    xtimeSetClock(&clock_);
    start() = clock_.steadyUs();
  }

  void TearDown() override {
    mnsOnMacroStop();
    EXPECT_TRUE(pumpUntil(ended));
    EXPECT_TRUE(mnsFlushMacroLogs(20000));
    pump();
    mnsWaitPeerNotices(5000);
    mnsCtx().mainWindow = nullptr;
    mnsCtx().macroViewModel.reset();
    MnsTest::TearDown();
  }

  // A clean module between the cases of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  static int64_t& start() {
    static int64_t t = 0;
    return t;
  }
  static int64_t sinceStartMs() { return (xtimeSteadyUs() - start()) / 1000; }

  static void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  static bool pumpUntil(const std::function<bool()>& done, int ms = 30000) {
    return lkvtest::waitUntil(
        [&] {
          QCoreApplication::processEvents();
          return done();
        },
        ms);
  }
  static bool playbackActive() {
    MnsContext& ctx = mnsCtx();
    std::lock_guard<std::mutex> lock(ctx.mutex);
    return ctx.playback != nullptr;
  }
  // No playback left and every playback thread and loop timer returned: their calls to the window are
  // queued by then, and the next pump delivers them.
  static bool ended() { return !playbackActive() && mnsWaitPlaybackThreads(0); }

  // Waits until `waiters` workers wait on the clock having seen the present, or no playback is left.
  bool settle(size_t waiters = 1) {
    return pumpUntil([&] { return clock_.settled().size() >= waiters || !playbackActive(); });
  }
  // Moves the clock to the earliest deadline of the settled waiters (false when there is none). Once the
  // playback has ended the clock stays: its loop timer may still wait until it sees the end, and moving
  // to that timer's deadline would run the clock past the moment the playback ended.
  bool step(size_t waiters = 1) {
    if (!settle(waiters) || !playbackActive()) return false;
    const std::vector<int64_t> deadlines = clock_.settled();
    if (deadlines.empty()) return false;
    clock_.advanceUs(*std::min_element(deadlines.begin(), deadlines.end()) - clock_.steadyUs());
    return true;
  }
  // Runs the playback to its end (at most `steps` moves of the clock).
  void runToEnd(size_t waiters = 1, int steps = 5000) {
    for (int i = 0; i < steps && playbackActive(); ++i) step(waiters);
    ASSERT_TRUE(pumpUntil(ended));
    pump();
  }
  // Waits for the end of a stopped playback (the clock stays).
  static void awaitEnd() {
    ASSERT_TRUE(pumpUntil(ended));
    pump();
  }
  // Runs until the clock reaches `ms` after the start.
  void runUntilMs(int64_t ms, size_t waiters = 1) {
    while (playbackActive() && sinceStartMs() < ms) {
      if (!settle(waiters) || !playbackActive()) break;
      std::vector<int64_t> deadlines = clock_.settled();
      if (deadlines.empty()) break;
      const int64_t target = std::min(*std::min_element(deadlines.begin(), deadlines.end()), start() + ms * 1000);
      clock_.advanceUs(target - clock_.steadyUs());
    }
    settle(waiters);
  }

  // A macro row (settings by `edit`) with its event file.
  std::shared_ptr<MnsMacroInfo> addMacro(const std::string& name, MnsEventList events,
                                         const std::function<void(MnsMacroInfo&)>& edit = {}) {
    MnsMacro macro;
    macro.events = std::move(events);
    EXPECT_TRUE(mnsSaveMacroToFile(macro, name));
    auto info = std::make_shared<MnsMacroInfo>();
    info->name = QString::fromStdString(name);
    info->id = -1;
    if (edit) edit(*info);
    mnsCtx().macroViewModel->insertMacro(info);
    return info;
  }
  static void addStep(MnsMacroInfo& info, QStringList names, int iterations = 1, int interval = 0, int delay = 0,
                      double acceleration = 1.0) {
    auto step = std::make_shared<MnsMergeConfigration>();
    step->macrosToRun->setStringList(names);
    step->loopIterations = iterations;
    step->loopInterval = interval;
    step->delayNextScript = delay;
    step->acceleration = acceleration;
    info.mergeConfigurations.push_back(step);
  }

  // Activity-log entries, oldest first: "name Status" (" false" when not a success).
  static std::vector<std::string> logEntries() {
    EXPECT_TRUE(mnsFlushMacroLogs(20000));
    const QJsonArray logs = parseObject(lkvtest::readFile(mnsMacroFolder() + "/MacroLogs.json")).value("Logs").toArray();
    std::vector<std::string> out;
    for (const QJsonValue& v : logs) {
      const QJsonObject e = v.toObject();
      static const char* const kStatus[] = {"Started", "Stopped", "Finished", "Paused", "Failed"};
      out.insert(out.begin(), e.value("Activity").toString().toStdString() + " " + kStatus[e.value("Status").toInt() % 5] +
                                  (e.value("Success").toBool() ? "" : " false"));
    }
    return out;
  }
  std::vector<std::string> qml(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : root_.calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

  SteppingClock clock_{xtimeSecToUs(1700000000), xtimeSecToUs(100)};
  FakeRoot root_;
};

// ---- Passes, timing, pause

TEST_F(MnsPlaybackTest, PassesFollowTheLoopSettings) {
  struct Case {
    const char* what;
    MnsLoopType type;
    int iterations, interval;
    Calls inputs;
    std::vector<std::string> passes;
  };
  const Case cases[] = {
      {"0 iterations play once", kMnsLoopTillLoopNumber, 0, 0, {"@0 key(1, A)", "@100 key(2, A)"}, {"iteration(1)"}},
      {"3 iterations, no interval",
       kMnsLoopTillLoopNumber,
       3,
       0,
       {"@0 key(1, A)", "@100 key(2, A)", "@100 key(1, A)", "@200 key(2, A)", "@200 key(1, A)", "@300 key(2, A)"},
       {"iteration(1)", "iteration(2)", "iteration(3)"}},
      {"interval 5 s after each pass",
       kMnsLoopTillLoopNumber,
       2,
       5,
       {"@0 key(1, A)", "@100 key(2, A)", "@5100 key(1, A)", "@5200 key(2, A)"},
       {"iteration(1)", "iteration(2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    MnsEventList events;
    events.push_back(keyEvent(0, "A", 1));
    events.push_back(keyEvent(100, "A", 2));
    addMacro("Tap", std::move(events), [&](MnsMacroInfo& m) {
      m.loopType = c.type;
      m.loopNumber = c.iterations;
      m.loopInterval = c.interval;
    });
    mnsPlayMacro("Tap", 0);
    runToEnd();
    EXPECT_EQ(taken(), c.inputs);
    EXPECT_EQ(qml("iteration"), c.passes);
    EXPECT_EQ(qml("visibility"), (std::vector<std::string>{"visibility(true, false, false)", "visibility(false, false, false)"}));
    EXPECT_EQ(qml("openManager").size(), 1u);
    EXPECT_EQ(logEntries(), (std::vector<std::string>{"Tap Started", "Tap Finished"}));
  }
}

TEST_F(MnsPlaybackTest, DueTimesCountFromThePassStartDividedByTheSpeed) {
  struct Case {
    const char* what;
    double acceleration;
    std::initializer_list<int64_t> times;
    Calls inputs;
  };
  const Case cases[] = {
      {"1001 ms at 2.0 is due at 500 ms", 2.0, {0, 1001}, {"@0 key(1, A)", "@500 key(1, A)", "@500 key(2, A)"}},
      {"equal times back to back", 1.0, {300, 300, 300},
       {"@300 key(1, A)", "@300 key(1, A)", "@300 key(1, A)", "@300 key(2, A)"}},
      {"no speed plays at 1.0", std::nan(""), {200}, {"@200 key(1, A)", "@200 key(2, A)"}},
      {"a negative speed plays at 1.0", -2.0, {200}, {"@200 key(1, A)", "@200 key(2, A)"}},
      {"a huge speed stays at 100", 1e9, {1000}, {"@10 key(1, A)", "@10 key(2, A)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    addMacro("Timed", keysAt(c.times), [&](MnsMacroInfo& m) { m.acceleration = c.acceleration; });
    mnsPlayMacro("Timed", 0);
    runToEnd();
    EXPECT_EQ(taken(), c.inputs);
  }
}

TEST_F(MnsPlaybackTest, DueTimesCountFromTheRequestUnlessItCameBeforeTheModulesStart) {
  // Asked for on another thread: the main thread begins it 200 ms later, and the event due at 0 is late
  // by that, the one due at 300 ms is on time.
  addMacro("Tap", keysAt({0, 300}));
  std::thread([] { mnsPlayMacro("Tap", 0); }).join();
  clock_.advanceUs(200000);
  runToEnd();
  // The file ends on a press: the end releases it.
  EXPECT_EQ(taken(), (Calls{"@200 key(1, A)", "@300 key(1, A)", "@300 key(2, A)"}));

  // Asked for before the module's start (no list, no window): it counts from its beginning at the start.
  fresh();
  addMacro("Tap", keysAt({0, 300}));
  MnsContext& ctx = mnsCtx();
  const std::shared_ptr<MnsMacroViewModel> list = std::exchange(ctx.macroViewModel, nullptr);
  ctx.mainWindow = nullptr;
  mnsPlayMacro("Tap", 0);
  clock_.advanceUs(xtimeSecToUs(5));
  ctx.macroViewModel = list;
  ctx.mainWindow = &root_;
  mnsBeginPendingPlayback();
  runToEnd();
  EXPECT_EQ(taken(), (Calls{"@5000 key(1, A)", "@5300 key(1, A)", "@5300 key(2, A)"}));
}

TEST_F(MnsPlaybackTest, APauseShiftsLaterEventsAndIsLoggedOnce) {
  addMacro("Farm", keysAt({0, 1000, 2000}));
  mnsPlayMacro("Farm", 0);
  runUntilMs(400);
  mnsTogglePause(false);
  ASSERT_TRUE(pumpUntil([] { return mnsFlushMacroLogs(0) && logEntries().size() == 2; }));
  // Wakes that change nothing do not log the pause again.
  for (int i = 0; i < 3; ++i) {
    mnsCtx().cond.notify_all();
    clock_.advanceUs(xtimeSecToUs(2));
  }
  clock_.advanceUs(xtimeSecToUs(4));
  mnsTogglePause(false);
  runToEnd();
  EXPECT_EQ(taken(), (Calls{"@0 key(1, A)", "@11000 key(1, A)", "@12000 key(1, A)", "@12000 key(2, A)"}));
  EXPECT_EQ(logEntries(), (std::vector<std::string>{"Farm Started", "Farm Paused", "Farm Started", "Farm Finished"}));
}

TEST_F(MnsPlaybackTest, AMergedMacroRunsItsStepsAtTheProductOfTheSpeeds) {
  MnsEventList a;
  a.push_back(keyEvent(0, "A", 1));
  a.push_back(keyEvent(200, "A", 2));
  // Their own speed and loops play no part inside a merged macro.
  addMacro("A", std::move(a), [](MnsMacroInfo& m) {
    m.acceleration = 0.5;
    m.loopNumber = 5;
  });
  MnsEventList b;
  b.push_back(keyEvent(0, "B", 1));
  b.push_back(keyEvent(400, "B", 2));
  addMacro("B", std::move(b));
  addMacro("Combo", {}, [](MnsMacroInfo& m) { addStep(m, {"A", "B", "Ghost"}, 2, 1, 3, 2.0); });
  lkvtest::LogCapture log;
  mnsPlayMacro("Combo", 0);
  runToEnd();
  EXPECT_EQ(taken(), (Calls{"@0 key(1, A)", "@100 key(2, A)", "@100 key(1, B)", "@300 key(2, B)", "@1300 key(1, A)",
                            "@1400 key(2, A)", "@1400 key(1, B)", "@1600 key(2, B)"}));
  // The trailing delay is waited before the end.
  EXPECT_EQ(sinceStartMs(), 4600);
  EXPECT_EQ(log.count(XLOG_W, "no macro \"Ghost\", skipped"), 1);
  EXPECT_EQ(qml("name"), (std::vector<std::string>{"name(Combo, A)", "name(Combo, B)", "name(Combo, A)", "name(Combo, B)"}));
  EXPECT_EQ(logEntries(), (std::vector<std::string>{"Combo Started", "Combo Finished"}));
}

TEST_F(MnsPlaybackTest, AnEmptyMacroThatLoopsUntilStoppedEndsAfterOnePass) {
  addMacro("Empty", {}, [](MnsMacroInfo& m) { m.loopType = kMnsLoopUntilStopped; });
  mnsPlayMacro("Empty", 0);
  ASSERT_TRUE(pumpUntil([] { return !playbackActive(); }));
  pump();
  EXPECT_EQ(qml("iteration"), (std::vector<std::string>{"iteration(1)"}));
  EXPECT_EQ(logEntries(), (std::vector<std::string>{"Empty Started", "Empty Finished"}));
}

// ---- Refusals, stops, the loop timer

TEST_F(MnsPlaybackTest, ARefusedRequestWritesOnlyFailed) {
  struct Case {
    const char* what;
    std::function<void(MnsPlaybackTest&)> before;
    std::string request;
    uint32_t stateAfter;
  };
  auto playLong = [](MnsPlaybackTest& t) {
    t.addMacro("Long", keysAt({0, 60000}));
    mnsPlayMacro("Long", 0);
    t.settle();
  };
  const Case cases[] = {
      {"while another plays", playLong, "Other", kMnsPlaying},
      {"while paused", [&](MnsPlaybackTest& t) { playLong(t); mnsTogglePause(false); }, "Other", kMnsPlayingPaused},
      {"while recording", [](MnsPlaybackTest&) { mnsStartRecording(); }, "Other", kMnsRecording},
      {"a name the list lacks", {}, "Nobody", kMnsStopped},
      {"a name that is no file name", {}, "../Other", kMnsStopped},
      {"a merge that runs itself",
       [](MnsPlaybackTest& t) {
         t.addMacro("Loop1", {}, [](MnsMacroInfo& m) { addStep(m, {"Other"}); });
         t.addMacro("Other", {}, [](MnsMacroInfo& m) { addStep(m, {"Loop1"}); });
       },
       "Other",
       kMnsStopped},
      {"a merge deeper than 32",
       [](MnsPlaybackTest& t) {
         t.addMacro("Leaf", keysAt({0}));
         std::string inner = "Leaf";
         for (int i = 0; i < 33; ++i) {
           const std::string name = i == 32 ? "Other" : fmt::format("Level{}", i);
           t.addMacro(name, {}, [&](MnsMacroInfo& m) { addStep(m, {QString::fromStdString(inner)}); });
           inner = name;
         }
       },
       "Other",
       kMnsStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    addMacro("Plain", keysAt({0}));  // a macro that nothing below plays
    if (c.before) c.before(*this);
    taken();
    mnsPlayMacro(c.request, 0);
    pump();
    EXPECT_EQ(mnsCtx().macroState.load(), c.stateAfter);
    std::vector<std::string> entries;
    for (const std::string& e : logEntries())
      if (e.rfind(c.request + " ", 0) == 0) entries.push_back(e);
    EXPECT_EQ(entries, (std::vector<std::string>{c.request + " Failed false"}));
    EXPECT_TRUE(taken().empty());
  }
}

// The log file keeps local times, like the player's own start and stop entries: a playback's entry is
// stamped with the real time, whatever the zone (local time taken as UTC was off by the zone's offset).
TEST_F(MnsPlaybackTest, EntriesCarryTheLocalTimeOfTheirMoment) {
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "XST-9", 1);
  ::tzset();
  fresh();
  mnsPlayMacro("Nobody", 0);
  pump();
  EXPECT_TRUE(mnsFlushMacroLogs(20000));
  const QJsonArray logs = parseObject(lkvtest::readFile(mnsMacroFolder() + "/MacroLogs.json")).value("Logs").toArray();
  oldTz ? ::setenv("TZ", savedTz.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  ASSERT_FALSE(logs.isEmpty());
  // 1700000000 s is 2023-11-14 22:13:20 UTC, 07:13:20 the next day nine hours east.
  EXPECT_EQ(logs.first().toObject().value("Timestamp").toString().left(13).toStdString(), "20231115T0713");
}

TEST_F(MnsPlaybackTest, AStopReleasesWhatThePlaybackHeldAndEndsAsStopped) {
  struct Case {
    const char* what;
    int64_t stopAtMs;  // -1: no stop
    Calls tail;        // the inputs after the first two
    const char* end;
  };
  const Case cases[] = {
      {"stopped while held", 50, {"@50 key(2, A)", "@50 mouse(0, 5, 12.5, 40)"}, "Stopped"},
      {"stopped after the release: nothing released again",
       150,
       {"@100 mouse(0, 5, 12.5, 40)", "@100 key(2, A)"},
       "Stopped"},
      {"finished: nothing released",
       -1,
       {"@100 mouse(0, 5, 12.5, 40)", "@100 key(2, A)", "@5100 key(1, A)", "@5100 mouse(0, 4, 12.5, 40)",
        "@5200 mouse(0, 5, 12.5, 40)", "@5200 key(2, A)"},
       "Finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    MnsEventList events;
    events.push_back(keyEvent(0, "A", 1));
    events.push_back(mouseEvent(0, 4, 12.5, 40));
    events.push_back(mouseEvent(100, 5, 12.5, 40));
    events.push_back(keyEvent(100, "A", 2));
    // Two passes 5 s apart.
    addMacro("Hold", std::move(events), [](MnsMacroInfo& m) {
      m.loopNumber = 2;
      m.loopInterval = 5;
    });
    mnsPlayMacro("Hold", 0);
    if (c.stopAtMs >= 0) {
      runUntilMs(c.stopAtMs);
      mnsOnMacroStop();
    }
    if (c.stopAtMs < 0) runToEnd();
    else awaitEnd();
    Calls expected{"@0 key(1, A)", "@0 mouse(0, 4, 12.5, 40)"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(taken(), expected);
    EXPECT_EQ(logEntries(), (std::vector<std::string>{"Hold Started", std::string("Hold ") + c.end}));
  }
}

TEST_F(MnsPlaybackTest, AStopInTheTrailingWaitsEndsAsStopped) {
  struct Case {
    const char* what;
    std::function<void(MnsMacroInfo&)> edit;
  };
  const Case cases[] = {
      {"loop interval", [](MnsMacroInfo& m) {
         m.loopNumber = 2;
         m.loopInterval = 5;
       }},
      {"delay after a merged step", [](MnsMacroInfo& m) { addStep(m, {"Tap"}, 1, 0, 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    addMacro("Tap", keysAt({0}));
    addMacro("Outer", keysAt({0}), c.edit);
    mnsPlayMacro("Outer", 0);
    runUntilMs(2000);
    ASSERT_TRUE(playbackActive());
    mnsOnMacroStop();
    awaitEnd();
    EXPECT_EQ(taken(), (Calls{"@0 key(1, A)", "@2000 key(2, A)"}));
    EXPECT_EQ(logEntries(), (std::vector<std::string>{"Outer Started", "Outer Stopped"}));
  }
}

TEST_F(MnsPlaybackTest, TheLoopTimerEndsOrRestartsThePlayback) {
  struct Case {
    const char* what;
    MnsLoopType type;
    int duration, restart, minutes;
    int64_t endMs;
    bool restarted;
  };
  const Case cases[] = {
      {"restart after 1 min", kMnsLoopUntilStopped, 0, true, 1, 60000, true},
      {"600 s with a restart at 5 min", kMnsLoopTillTime, 600, true, 5, 300000, true},
      {"120 s with a restart at 5 min", kMnsLoopTillTime, 120, true, 5, 120000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    addMacro("Farm", keysAt({0, 7000}), [&](MnsMacroInfo& m) {
      m.loopType = c.type;
      m.loopTime = c.duration;
      m.isRestartPlayer = c.restart;
      m.restartPlayerAfterMinutes = c.minutes;
    });
    mnsPlayMacro("Farm", 0);
    runToEnd(2);
    EXPECT_EQ(sinceStartMs(), c.endMs);
    const Calls calls = taken();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "restartPlayer"), c.restarted ? 1 : 0);
    EXPECT_EQ(qml("openManager").size(), c.restarted ? 0u : 1u);
    EXPECT_EQ(qml("visibility").front(), fmt::format("visibility(true, false, {})", c.type == kMnsLoopTillTime));
    EXPECT_EQ(logEntries(), (std::vector<std::string>{"Farm Started", "Farm Stopped"}));
  }
}

// ---- Recording

TEST_F(MnsPlaybackTest, ARecordingStopAddsTheNextDefaultMacro) {
  addMacro("Macro (1)", {});
  addMacro("macro (2)", {});
  mnsStartRecording();
  clock_.advanceUs(250000);
  mnsOnKeyEvent(nullptr, 1, key("A"), 0);
  mnsOnMacroStop();
  pump();
  const auto& rows = mnsCtx().macroViewModel->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back()->name.toStdString(), "Macro (3)");
  EXPECT_TRUE(rows.back()->isNew);
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 2);
  // A's press, and its release at the stop.
  EXPECT_EQ(parseObject(lkvtest::readFile(mnsMacroFolder() + "/Macro (3).json")).value("Events").toArray().size(), 2);
  EXPECT_EQ(root_.calls, (std::vector<std::string>{"visibility(true, true, true)", "openManager"}));
  mnsWriteMacroMetaData();
  EXPECT_NE(lkvtest::readFile(mnsMacroFolder() + "/MetaData.json").find("\"Macro (3)\""), std::string::npos);
}

// A recording stopped while keys and a button are held ends with their releases (the keys last pressed
// first, then the button) at the stop: the macro leaves nothing down.
TEST_F(MnsPlaybackTest, ARecordingStoppedWithKeysHeldEndsWithTheirReleases) {
  mnsStartRecording();
  clock_.advanceUs(100000);
  mnsOnKeyEvent(nullptr, 1, key("W"), 0);
  mnsOnKeyEvent(nullptr, 1, key("Shift"), 0);
  mnsOnKeyEvent(nullptr, 1, key("W"), 0);  // the auto-repeat's down
  mnsOnKeyEvent(nullptr, 1, key("E"), 0);
  mnsOnKeyEvent(nullptr, 2, key("E"), 0);
  UiMousePoint p;
  p.xPercent = 10.5f;
  p.yPercent = 20.25f;
  mnsOnMouseEvent(4, &p, 0);
  clock_.advanceUs(400000);
  mnsOnMacroStop();
  pump();
  const QJsonArray events =
      parseObject(lkvtest::readFile(mnsMacroFolder() + "/Macro (1).json")).value("Events").toArray();
  std::vector<std::string> tail;
  for (int i = 6; i < events.size(); ++i) {
    const QJsonObject e = events[i].toObject();
    tail.push_back(fmt::format("{} {} {}", e.value("EventType").toString().toStdString(),
                               e.value("KeyName").toString().toStdString(), e.value("Timestamp").toInt()));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"KeyUp Shift 500", "KeyUp W 500", "MouseUp  500"}));
}

TEST_F(MnsPlaybackTest, ARecordingWithoutEventsAddsNoMacroAndOneWhoseFileFailsIsKept) {
  // An empty recording is told in the manager it opens, or by the player when the manager stays shut.
  root_.manager = &root_;
  mnsStartRecording();
  mnsOnMacroStop();
  pump();
  EXPECT_TRUE(mnsCtx().macroViewModel->rows().empty());
  EXPECT_EQ(mnsCtx().nextMacroId.load(), 1);
  EXPECT_EQ(qml("toast"), (std::vector<std::string>{"toast(5)"}));
  root_.manager = nullptr;
  mnsStartRecording();
  mnsOnMacroStop();
  pump();
  EXPECT_TRUE(mnsCtx().macroViewModel->rows().empty());
  EXPECT_EQ(qml("toast"), (std::vector<std::string>{"toast(5)", "toast: Nothing was recorded, so no macro was added."}));

  // The macro folder's place is taken by a file: no event file can be written. The recording is not
  // dropped: the user is told, and it becomes the macro once the folder takes files again.
  fs::remove_all(mnsMacroFolder());
  lkvtest::writeFile(mnsMacroFolder(), "");
  lkvtest::LogCapture log;
  mnsStartRecording();
  mnsOnKeyEvent(nullptr, 1, key("A"), 0);
  mnsOnMacroStop();
  pump();
  EXPECT_TRUE(mnsCtx().macroViewModel->rows().empty());
  EXPECT_TRUE(log.contains(XLOG_E, "it is kept and stored again later"));
  EXPECT_EQ(qml("toast").back(), "toast: Your recording could not be saved. It is kept and saved once it can be.");
  fs::remove(mnsMacroFolder());
  fs::create_directories(mnsMacroFolder());
  ASSERT_TRUE(pumpUntil([] { return mnsCtx().macroViewModel->rowCount() == 1; }));
  // The key and its release at the stop.
  EXPECT_EQ(mnsLoadMacroEvents(mnsCtx().macroViewModel->rows()[0]->name.toStdString()).size(), 2u);
}

// Another instance holds the names' lock past the claim's wait: the recording is kept, events and all,
// and becomes the macro once the lock is free.
TEST_F(MnsPlaybackTest, ARecordingStoppedBehindAnotherInstancesLockIsKeptUntilItsNameIsClaimed) {
  addMacro("Macro (1)", {});
  auto other = std::make_unique<OtherInstanceHoldsMetaDataLock>();
  lkvtest::LogCapture log;
  mnsStartRecording();
  mnsOnKeyEvent(nullptr, 1, key("A"), 0);
  mnsOnKeyEvent(nullptr, 2, key("A"), 0);
  mnsOnMacroStop();
  ASSERT_TRUE(pumpUntil([&] { return log.contains(XLOG_W, "the recording of 2 events is kept"); }));
  EXPECT_FALSE(log.contains(XLOG_E, "no macro is added"));
  EXPECT_EQ(mnsCtx().macroViewModel->rowCount(), 1);
  EXPECT_FALSE(fs::exists(mnsMacroFolder() + "/Macro (2).json"));
  other.reset();
  ASSERT_TRUE(pumpUntil([] { return mnsCtx().macroViewModel->rowCount() == 2; }));
  EXPECT_EQ(mnsCtx().macroViewModel->rows().back()->name.toStdString(), "Macro (2)");
  EXPECT_EQ(parseObject(lkvtest::readFile(mnsMacroFolder() + "/Macro (2).json")).value("Events").toArray().size(), 2);
}

// What the user was told is kept, along the timeline: stopped on a full volume or behind another
// instance's lock, told as not saved, then the session's end (the close question, the stop) writes it
// once more: named as lost while it still cannot be written, stored once it can.
TEST_F(MnsPlaybackTest, AKeptRecordingOrFolderIsWrittenAtTheEndOrNamedAsLost) {
  struct Row {
    const char* what;
    bool lockHeld;
    bool folder;  // a new folder, not a recording
    const char* told;
    const char* unsaved;
  };
  const Row rows[] = {
      {"a recording on a full volume", false, false,
       "toast: Your recording could not be saved. It is kept and saved once it can be.", "a recording of 2 events"},
      {"a recording behind another instance's lock", true, false,
       "toast: Your recording is not saved yet: another instance is using the macro list. It is saved once it can be.",
       "a recording of 2 events"},
      {"a folder on a full volume", false, true, "", "changes to the macro list"},
      {"a folder behind another instance's lock", true, true,
       "toast: The new folder is not saved yet: another instance is using the macro list. It is made once it can be.",
       "a new folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    std::unique_ptr<OtherInstanceHoldsMetaDataLock> other;
    std::unique_ptr<lkvtest::SaveFault> full;
    const auto fail = [&] {
      if (row.lockHeld) {
        other = std::make_unique<OtherInstanceHoldsMetaDataLock>();
      } else if (row.folder) {
        full = std::make_unique<lkvtest::SaveFault>(XFILE_SAVE_WRITE);
      } else {
        fs::remove_all(mnsMacroFolder());
        lkvtest::writeFile(mnsMacroFolder(), "");
      }
    };
    const auto mend = [&] {
      other.reset();
      full.reset();
      if (!fs::is_directory(mnsMacroFolder())) {
        fs::remove(mnsMacroFolder());
        fs::create_directories(mnsMacroFolder());
      }
    };
    lkvtest::LogCapture log;
    fail();
    if (row.folder) {
      mnsAddNewFolder(nullptr);
      pump();
      if (!row.lockHeld) ASSERT_TRUE(pumpUntil([] { return mnsIsMetaDataWritePending(); }));
    } else {
      mnsStartRecording();
      mnsOnKeyEvent(nullptr, 1, key("A"), 0);
      mnsOnMacroStop();
      ASSERT_TRUE(pumpUntil([&] { return log.contains("the recording of 2 events"); }));
      EXPECT_EQ(mnsCtx().macroViewModel->rowCount(), 0);
    }
    if (*row.told) {
      ASSERT_TRUE(pumpUntil([&] {
        const std::vector<std::string>& calls = root_.calls;
        return std::find(calls.begin(), calls.end(), row.told) != calls.end();
      }));
    }
    // The close question: still failing, it is named as what the exit loses.
    EXPECT_EQ(mnsSaveKeptChanges(), QStringList{row.unsaved});
    mend();
    // The stop after it: written now, nothing lost.
    EXPECT_EQ(mnsSaveKeptChanges(), QStringList{});
    EXPECT_EQ(mnsCtx().macroViewModel->rowCount(), 1);
    const std::string name = mnsCtx().macroViewModel->rows()[0]->name.toStdString();
    EXPECT_NE(lkvtest::readFile(mnsMetaDataPath()).find(name), std::string::npos);
    if (!row.folder) EXPECT_EQ(mnsLoadMacroEvents(name).size(), 2u);
  }
}

// ---- Names and ranks

TEST_F(MnsPlaybackTest, UniqueNamesForNewMacrosAndFolders) {
  struct Case {
    const char* base;
    std::vector<std::string> taken;
    const char* expected;
    int nextIdAfter;
  };
  const Case cases[] = {
      {"New folder", {}, "New folder", 5},
      {"New folder", {"new FOLDER"}, "New folder (1)", 5},
      {"Macro", {"MACRO (5)", "macro (6)"}, "Macro (7)", 6},
      {"Farm", {"Farm (1)"}, "Farm (2)", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fresh();
    mnsCtx().nextMacroId = 5;
    for (const std::string& name : c.taken) addMacro(name, {});
    EXPECT_EQ(mnsGetUniqueMacroName(c.base), c.expected);
    EXPECT_EQ(mnsCtx().nextMacroId.load(), c.nextIdAfter);
  }
  EXPECT_EQ(mnsTranslateDefaultMacroName("Macro (3)"), "Macro (3)");
  EXPECT_EQ(mnsTranslateDefaultMacroName("Farm"), "Farm");
}

TEST_F(MnsPlaybackTest, RecentRanksHoldFiftyWithoutGaps) {
  std::vector<std::shared_ptr<MnsMacroInfo>> macros;
  for (int i = 0; i < 51; ++i) macros.push_back(addMacro(fmt::format("M{}", i), {}));
  for (int i = 0; i < 50; ++i) mnsMarkMacroRecentlyPlayed(macros[static_cast<size_t>(i)]);
  EXPECT_EQ(macros[0]->order, 50);
  mnsMarkMacroRecentlyPlayed(macros[50]);
  EXPECT_EQ(macros[0]->order, -1);
  EXPECT_EQ(macros[50]->order, 1);
  // Played again: to the top, those above it one down, those below unchanged.
  mnsMarkMacroRecentlyPlayed(macros[45]);  // was 6
  std::vector<int> ranks;
  for (const auto& m : macros)
    if (m->order != -1) ranks.push_back(m->order);
  std::sort(ranks.begin(), ranks.end());
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ranks, expected);
  EXPECT_EQ(macros[45]->order, 1);
  EXPECT_EQ(macros[50]->order, 2);
  EXPECT_EQ(macros[44]->order, 7);

  // Playing ranks the macro: the list's row becomes 1.
  mnsPlayMacro("M3", 0);
  runToEnd();
  EXPECT_EQ(macros[3]->order, 1);
}

// ---- Races on real threads

TEST_F(MnsPlaybackTest, ARequestRightAfterAStopIsAcceptedAndTheOldEndLeavesItAlone) {
  xtimeSetClock(nullptr);
  addMacro("Slow", keysAt({0, 600000}));
  for (int round = 0; round < 20; ++round) {
    mnsPlayMacro("Slow", 0);
    mnsOnMacroStop();
    mnsPlayMacro("Slow", 0);
    ASSERT_TRUE(mnsIsMacroPlaying());
    // The first playback's end comes and goes; the second plays on.
    ASSERT_TRUE(lkvtest::waitUntil([] {
      const std::vector<std::string> e = logEntries();
      return std::count(e.begin(), e.end(), "Slow Stopped") == 1;
    }));
    EXPECT_TRUE(mnsIsMacroPlaying());
    EXPECT_TRUE(playbackActive());
    mnsOnMacroStop();
    ASSERT_TRUE(pumpUntil([] { return !playbackActive(); }));
    const std::vector<std::string> entries = logEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Slow Failed false"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Slow Stopped"), 2);
    fs::remove(mnsMacroFolder() + "/MacroLogs.json");
  }
}

TEST_F(MnsPlaybackTest, ALoopTimerEndsWithItsPlayback) {
  addMacro("Short", keysAt({0, 100}), [](MnsMacroInfo& m) {
    m.isRestartPlayer = true;
    m.restartPlayerAfterMinutes = 1;
  });
  addMacro("Long", keysAt({0, 3600000}));
  mnsPlayMacro("Short", 0);
  runToEnd(2);
  EXPECT_EQ(sinceStartMs(), 100);
  mnsPlayMacro("Long", 0);
  ASSERT_TRUE(settle(1));
  // Past the old timer's minute: nothing stops or restarts the newer playback.
  clock_.advanceUs(xtimeSecToUs(120));
  ASSERT_TRUE(settle(1));
  EXPECT_TRUE(playbackActive());
  const Calls calls = taken();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "restartPlayer"), 0);
  mnsOnMacroStop();
  awaitEnd();
  EXPECT_EQ(logEntries(), (std::vector<std::string>{"Short Started", "Short Finished", "Long Started", "Long Stopped"}));
}

TEST_F(MnsPlaybackTest, ARecordingStopDuringARebuildFinishesAfterIt) {
  addMacro("Macro (1)", {});
  mnsWriteMacroMetaData();
  mnsSaveToMacroMetaData(nullptr);
  mnsWriteMacroMetaData();
  mnsStartRecording();
  mnsOnKeyEvent(nullptr, 1, key("A"), 0);
  // Another instance changed the file: the rebuild is queued on the main thread.
  const std::shared_ptr<MnsMacroViewModel> before = mnsCtx().macroViewModel;
  std::thread notice([] { mnsOnMetaDataModified(nullptr); });
  ASSERT_TRUE(lkvtest::waitUntil([] { return mnsCtx().isMetaDataDirty.load(); }));
  mnsOnMacroStop();  // on the main thread, which runs the rebuild too
  notice.join();
  ASSERT_TRUE(pumpUntil([&] {
    const auto& rows = mnsCtx().macroViewModel->rows();
    return !mnsCtx().isMetaDataDirty.load() && !rows.empty() && rows.back()->name == "Macro (2)";
  }));
  EXPECT_EQ(mnsCtx().macroViewModel, before) << "the list is refilled in place";
  EXPECT_EQ(mnsCtx().macroViewModel->rowCount(), 2);
}

}  // namespace
}  // namespace mnstest

#include "test_mns_playback.moc"
