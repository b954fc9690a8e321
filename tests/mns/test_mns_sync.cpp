// Input sync across instances: the state machine against fake senders, a fake instance-state monitor
// and a fake main window; the targets' senders (order, held keys, failures, a full queue); the sync
// window's list; the lock order under a storm of monitor callbacks.
#include <QCoreApplication>
#include <QSignalSpy>

#include <atomic>
#include <future>
#include <thread>

#include "core_app.h"
#include "log_capture.h"
#include "mns_fixture.h"
#include "plr/client/plr_client.h"
#include "wait_until.h"

namespace mnstest {
namespace {

// The player's main window as the sync calls it.
class SyncRoot : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fUpdateSyncUiState(QVariant syncing, QVariant source) {
    record(fmt::format("fUpdateSyncUiState({}, {})", syncing.toBool(), source.toBool()));
  }
  Q_INVOKABLE void fPauseResumeSync() { record("fPauseResumeSync()"); }
  Q_INVOKABLE void fCloseSyncWindow() { record("fCloseSyncWindow()"); }
};

const int kA = static_cast<int>(uiKeyCodeFromName("A"));

// The monitor's callback as the module registered it.
std::function<void(const std::string&, uint32_t, const std::string&)>& monitorCallback() {
  static std::function<void(const std::string&, uint32_t, const std::string&)> callback;
  return callback;
}

class MnsSyncTest : public MnsTest {
 protected:
  void SetUp() override {
    lkvtest::coreApp();
    MnsTest::SetUp();
    ASSERT_FALSE(confPath().empty());
    MnsServices& s = mnsServices();
    s.syncStart = [](IpcClient* c, const char* source, const char* targets) {
      sent(c, fmt::format("start({}, {})", source, targets));
    };
    s.syncStop = [](IpcClient* c, const char* source) { sent(c, fmt::format("stop({})", source)); };
    s.syncPauseResume = [](IpcClient* c) { sent(c, "pauseResume()"); };
    s.setExtraData = [](const std::string& text) { record("extra(" + text + ")"); };
    s.setStateChangedCallback = [](std::function<void(const std::string&, uint32_t, const std::string&)> callback) {
      monitorCallback() = std::move(callback);
    };
    s.imapSetActive = [](bool active) { record(fmt::format("imapSetActive({})", active)); };
    MnsContext& ctx = mnsCtx();
    ctx.instanceName = "Pie64";
    ctx.mainWindow = &root_;
    mnsSyncCreateViewModel();
    ctx.syncViewModel->removeInstance("Pie64_1");
    ctx.syncViewModel->removeInstance("Pie64_2");
    ctx.syncViewModel->removeInstance("Pie64_3");
    taken();
  }
  void TearDown() override {
    pump();
    mnsCtx().mainWindow = nullptr;
    MnsTest::TearDown();
  }

  static void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // The instances' ready notices with extra data "Stopped": each becomes a row.
  static void ready(std::initializer_list<const char*> names) {
    for (const char* name : names) mnsOnInstanceStateChanged(name, 2, "Stopped");
  }
  static void start(const QStringList& names) { mnsSyncInstances(QVariant(names)); }
  static void key(bool down) { mnsOnKeyEvent(nullptr, down ? 1 : 2, static_cast<uint32_t>(kA), 0); }

  static uint32_t state() {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    return mnsCtx().syncState;
  }
  // The sync instances map as "name=role[:source]" texts, in key order.
  static Calls peers() {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    Calls out;
    for (const auto& [name, peer] : mnsCtx().syncInstances)
      out.push_back(fmt::format("{}={}{}", name, peer.role, peer.source.empty() ? "" : ":" + peer.source));
    return out;
  }
  static Calls targets() {
    std::lock_guard<std::mutex> lock(mnsCtx().mutex);
    Calls out;
    for (const auto& t : mnsCtx().syncTargets) out.push_back(t->instance());
    return out;
  }
  // The sync window's rows as "name/displayName".
  static Calls rows() {
    pump();
    const MnsSyncViewModel& m = *mnsCtx().syncViewModel;
    Calls out;
    for (int i = 0; i < m.rowCount(); ++i)
      out.push_back(m.data(m.index(i), 0).toString().toStdString() + "/" + m.data(m.index(i), 2).toString().toStdString());
    return out;
  }

  SyncRoot root_;
};

const std::string kKeyDown = fmt::format("key({}, true)", kA);
const std::string kKeyUp = fmt::format("key({}, false)", kA);

// What each sequence of starts, stops, notices and shortcuts leaves: the sync state, the window's rows,
// the roles, and what was sent and called on the way (this instance's calls first, then each peer's).
TEST_F(MnsSyncTest, StateMachine) {
  struct Case {
    const char* name;
    std::function<void()> steps;
    uint32_t state;
    Calls rows, peers, calls;
  };
  const Case cases[] = {
      {"a start naming no known instance stays active without targets until the next stop notice",
       [] {
         ready({"Pie64_1", "Pie64_2"});
         start({"Pie64_3"});
         EXPECT_EQ(state(), kMnsSyncSourceActive);
         EXPECT_EQ(targets(), Calls{});
         mnsOnInstanceStateChanged("Pie64_1", 4, "");
       },
       kMnsSyncNone, {"Pie64_2/Farm 2"}, {"Pie64_2=0"},
       {"extra(Source)", "fUpdateSyncUiState(true, true)", "extra(Stopped)", "fUpdateSyncUiState(false, false)",
        "Pie64_1: start(Pie64, Pie64_3)", "Pie64_2: start(Pie64, Pie64_3)"}},
      {"a second Source or target notice only changes the entry",
       [] {
         ready({"Pie64_1", "Pie64_2"});
         mnsOnInstanceStateChanged("Pie64_1", 2, "Source");
         mnsOnInstanceStateChanged("Pie64_1", 2, "Source");
         mnsOnInstanceStateChanged("Pie64_2", 2, "Pie64_1");
         mnsOnInstanceStateChanged("Pie64_2", 2, "Pie64_1");
       },
       kMnsSyncNone, {"Pie64_1/Farm 1", "Pie64_2/Farm 2"}, {"Pie64_1=2", "Pie64_2=3:Pie64_1"}, {}},
      {"a repeated ready notice adds no second row", [] { ready({"Pie64_1", "Pie64_1"}); }, kMnsSyncNone,
       {"Pie64_1/Farm 1"}, {"Pie64_1=0"}, {}},
      {"a start elsewhere takes source and targets off the list, its stop puts them back",
       [] {
         ready({"Pie64_1", "Pie64_2", "Pie64_3"});
         mnsOnSyncStart("Pie64_1", "Pie64_2");
         EXPECT_EQ(rows(), Calls{"Pie64_3/Farm 3"});
         mnsOnSyncStop("Pie64_1");
       },
       kMnsSyncNone, {"Pie64_3/Farm 3", "Pie64_1/Farm 1", "Pie64_2/Farm 2"}, {"Pie64_1=0", "Pie64_2=0", "Pie64_3=0"},
       {}},
      {"a start naming this instance makes it a target",
       [] {
         ready({"Pie64_1", "Pie64_2", "Pie64_3"});
         mnsOnSyncStart("Pie64_1", "Pie64 Pie64_2");
       },
       kMnsSyncTarget, {"Pie64_3/Farm 3"}, {"Pie64_1=2", "Pie64_2=3:Pie64_1", "Pie64_3=0"},
       {"extra(Pie64_1)", "imapSetActive(true)", "fUpdateSyncUiState(true, false)", "fCloseSyncWindow()"}},
      {"the stop of its source frees a target",
       [] {
         ready({"Pie64_1"});
         mnsOnSyncStart("Pie64_1", "Pie64");
         taken();
         mnsOnSyncStop("Pie64_2");  // not its source
         mnsOnSyncStop("Pie64_1");
       },
       kMnsSyncNone, {"Pie64_2/Farm 2", "Pie64_1/Farm 1"}, {"Pie64_1=0", "Pie64_2=0"},
       {"extra(Stopped)", "releaseMirroredInput()", "fUpdateSyncUiState(false, false)"}},
      {"another source taking a target over lets go of what the first one held there",
       [] {
         ready({"Pie64_1", "Pie64_2"});
         mnsOnSyncStart("Pie64_1", "Pie64");
         mnsOnSyncStart("Pie64_1", "Pie64");  // the same source again: nothing to let go
         taken();
         mnsOnSyncStart("Pie64_2", "Pie64");
       },
       kMnsSyncTarget, {}, {"Pie64_1=2", "Pie64_2=2"},
       {"extra(Pie64_2)", "releaseMirroredInput()", "imapSetActive(true)", "fUpdateSyncUiState(true, false)",
        "fCloseSyncWindow()"}},
      {"the source keeps its own list and tells every known instance",
       [] {
         ready({"Pie64_1", "Pie64_2"});
         start({"Pie64_1"});
       },
       kMnsSyncSourceActive, {"Pie64_1/Farm 1", "Pie64_2/Farm 2"}, {"Pie64_1=3:Pie64", "Pie64_2=0"},
       {"extra(Source)", "fUpdateSyncUiState(true, true)", "Pie64_1: start(Pie64, Pie64_1)",
        "Pie64_2: start(Pie64, Pie64_1)"}},
      {"pause reaches no target and releases what is held there",
       [] {
         ready({"Pie64_1"});
         start({"Pie64_1"});
         key(true);
         mnsOnSyncPauseResume();
         key(false);
         key(true);
         mnsOnSyncPauseResume();
         key(false);
       },
       kMnsSyncSourceActive, {"Pie64_1/Farm 1"}, {"Pie64_1=3:Pie64"},
       {"extra(Source)", "fUpdateSyncUiState(true, true)", fmt::format("imapKey(1, {}, 0)", kA), "fPauseResumeSync()",
        fmt::format("imapKey(2, {}, 0)", kA), fmt::format("imapKey(1, {}, 0)", kA), "fPauseResumeSync()",
        fmt::format("imapKey(2, {}, 0)", kA), "Pie64_1: start(Pie64, Pie64_1)", "Pie64_1: " + kKeyDown,
        "Pie64_1: " + kKeyUp, "Pie64_1: " + kKeyUp}},
      {"stop releases held keys and buttons on each target before its stop",
       [] {
         ready({"Pie64_1", "Pie64_2", "Pie64_3"});
         start({"Pie64_1", "Pie64_2"});
         key(true);
         UiMousePoint p;
         p.xPercent = 10.5f;
         p.yPercent = 20.25f;
         mnsOnMouseEvent(4, &p, 0);
         settled();
         mnsOnSyncStopped();
       },
       kMnsSyncNone, {"Pie64_1/Farm 1", "Pie64_2/Farm 2", "Pie64_3/Farm 3"}, {"Pie64_1=0", "Pie64_2=0", "Pie64_3=0"},
       {"extra(Stopped)", "fUpdateSyncUiState(false, false)", "Pie64_1: " + kKeyUp, "Pie64_1: mouse(5, 10.5, 20.25, 0)",
        "Pie64_1: stop(Pie64)", "Pie64_2: " + kKeyUp, "Pie64_2: mouse(5, 10.5, 20.25, 0)", "Pie64_2: stop(Pie64)",
        "Pie64_3: stop(Pie64)"}},
      {"a target's pause shortcut asks its source",
       [] {
         ready({"Pie64_1"});
         mnsOnSyncStart("Pie64_1", "Pie64");
         taken();
         mnsSyncPauseResume();
         mnsOnSyncPauseResume();  // a stray request does not make a target a source
       },
       kMnsSyncTarget, {}, {"Pie64_1=2"}, {"Pie64_1: pauseResume()"}},
      {"a free instance's pause shortcut does nothing",
       [] {
         ready({"Pie64_1"});
         mnsSyncPauseResume();
       },
       kMnsSyncNone, {"Pie64_1/Farm 1"}, {"Pie64_1=0"}, {}},
      {"a stopped source frees its targets and this target",
       [] {
         ready({"Pie64_1", "Pie64_2", "Pie64_3"});
         mnsOnSyncStart("Pie64_1", "Pie64 Pie64_2");
         taken();
         mnsOnInstanceStateChanged("Pie64_1", 3, "Pie64_1");
       },
       kMnsSyncNone, {"Pie64_3/Farm 3", "Pie64_2/Farm 2"}, {"Pie64_2=0", "Pie64_3=0"},
       {"extra(Stopped)", "releaseMirroredInput()", "fUpdateSyncUiState(false, false)"}},
      {"the last target stopping returns the source to 0 without a stop message",
       [] {
         ready({"Pie64_1", "Pie64_2"});
         start({"Pie64_1", "Pie64_2"});
         EXPECT_TRUE(mnsSyncWaitIdle(30000));
         mnsOnInstanceStateChanged("Pie64_1", 4, "");
         EXPECT_EQ(state(), kMnsSyncSourceActive);
         EXPECT_EQ(targets(), Calls{"Pie64_2"});
         key(true);
         EXPECT_TRUE(mnsSyncWaitIdle(30000));
         mnsOnInstanceStateChanged("Pie64_2", 4, "");
       },
       kMnsSyncNone, {}, {},
       {"extra(Source)", "fUpdateSyncUiState(true, true)", fmt::format("imapKey(1, {}, 0)", kA), "extra(Stopped)",
        "fUpdateSyncUiState(false, false)", "Pie64_1: start(Pie64, Pie64_1 Pie64_2)",
        "Pie64_2: start(Pie64, Pie64_1 Pie64_2)", "Pie64_2: " + kKeyDown}},
      {"another source freed of its last target is offered again",
       [] {
         ready({"Pie64_1", "Pie64_2", "Pie64_3"});
         mnsOnSyncStart("Pie64_1", "Pie64_2");
         mnsOnInstanceStateChanged("Pie64_2", 4, "");
       },
       kMnsSyncNone, {"Pie64_3/Farm 3", "Pie64_1/Farm 1"}, {"Pie64_1=0", "Pie64_3=0"}, {}},
      {"names that are no configured instance are refused",
       [] {
         ready({"Pie64_1", "Pie64_2"});
         start({"../Pie64_1", "Pie64_1 Pie64_2", "Pie64_9", "Pie64", "Pie64_2"});
         mnsOnSyncStart("../evil", "Pie64");
         mnsOnSyncStart("Pie64_9", "Pie64");
         mnsOnInstanceStateChanged("Pie64_2", 2, "x/../y");
       },
       kMnsSyncSourceActive, {"Pie64_1/Farm 1", "Pie64_2/Farm 2"}, {"Pie64_1=0", "Pie64_2=3:Pie64"},
       {"extra(Source)", "fUpdateSyncUiState(true, true)", "Pie64_1: start(Pie64, Pie64_2)",
        "Pie64_2: start(Pie64, Pie64_2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lkvtest::LogCapture log;
    c.steps();
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(peers(), c.peers);
    EXPECT_EQ(settled(), c.calls);
    if (std::string(c.name).rfind("names", 0) == 0) {
      EXPECT_TRUE(log.contains("ignoring instance name \"Pie64_1 Pie64_2\""));
    }
    TearDown();
    SetUp();
  }
}

// A target whose send fails is dropped at once (its queue with it) and the others go on; the last
// one dropped ends sync. A stalled target whose queue fills is dropped without holding up the hook.
TEST_F(MnsSyncTest, FailingAndStalledTargetsAreDropped) {
  lkvtest::LogCapture log;
  ready({"Pie64_1", "Pie64_2"});
  start({"Pie64_1", "Pie64_2"});
  {
    std::lock_guard<std::mutex> lock(callsMutex());
    failingPeers().insert("Pie64_1");
  }
  key(true);
  ASSERT_TRUE(mnsSyncWaitIdle(30000));
  EXPECT_EQ(targets(), Calls{"Pie64_2"});
  EXPECT_TRUE(log.contains("sync target Pie64_1 dropped: a send failed"));
  key(false);
  EXPECT_EQ(settled(), (Calls{"extra(Source)", "fUpdateSyncUiState(true, true)", fmt::format("imapKey(1, {}, 0)", kA),
                              fmt::format("imapKey(2, {}, 0)", kA), "Pie64_1: start(Pie64, Pie64_1 Pie64_2)",
                              "Pie64_1: " + kKeyDown, "Pie64_2: start(Pie64, Pie64_1 Pie64_2)",
                              "Pie64_2: " + kKeyDown, "Pie64_2: " + kKeyUp}));

  // Pie64_2 stops reading: its sender waits in its first send while the hook keeps queueing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  static std::shared_future<void>* gate = nullptr;
  gate = &released;
  mnsServices().syncKeyEvent = [](IpcClient* c, int, bool) {
    if (peerOf(c) == "Pie64_2") gate->wait();
    return 0;
  };
  for (size_t i = 0; i <= kMnsSyncQueueLimit + 1; ++i) key(i % 2 == 0);
  EXPECT_EQ(targets(), Calls{});
  EXPECT_EQ(state(), kMnsSyncNone);
  EXPECT_TRUE(log.contains("sync target Pie64_2 dropped: its queue is full"));
  release.set_value();
  EXPECT_TRUE(mnsSyncWaitIdle(30000));
  pump();
  const Calls calls = taken();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "fUpdateSyncUiState(false, false)"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "extra(Stopped)"), 1);
}

// A user holds a key for minutes: while a target holds something of this source's, it hears from the
// source every keep-alive interval, however long no key moves; once nothing is held, it stops. (The
// source's side alone; the user's timelines of a held key are in the input sources' table.)
TEST_F(MnsSyncTest, ATargetHearsFromTheSourceWhileItHoldsAKey) {
  const std::string keepAlive = fmt::format("Pie64_1: ui({})", kPlrSyncKeepAliveEvent);
  // One keep-alive interval passes: how many keep-alives were sent, waiting for one when one is due
  // (nothing due: what came while the main thread's queue was worked through).
  const auto interval = [&](bool due) {
    clock_.advanceUs(kPlrSyncKeepAliveUs);
    Calls got;
    lkvtest::waitUntil([&] {
      pump();
      const Calls now = settled();
      got.insert(got.end(), now.begin(), now.end());
      return std::count(got.begin(), got.end(), keepAlive) > 0;
    }, due ? 30000 : 300);
    return std::count(got.begin(), got.end(), keepAlive);
  };
  ready({"Pie64_1"});
  start({"Pie64_1"});
  interval(false);  // a tick armed by an earlier test on its own clock runs
  key(true);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(interval(true), 1) << "interval " << i << " with the key held";
  key(false);
  interval(false);  // the tick armed while the key was held finds nothing and ends
  for (int i = 0; i < 3; ++i) EXPECT_EQ(interval(false), 0) << "nothing held, yet the source kept telling";
}

// The window's list: roles by number and name, checks written by the window, display names read again
// on a configuration change.
TEST_F(MnsSyncTest, ViewModel) {
  MnsSyncViewModel& m = *mnsCtx().syncViewModel;
  ready({"Pie64_1", "Pie64_2"});
  EXPECT_EQ(m.roleNames(), (QHash<int, QByteArray>{{0, "name"}, {1, "isChecked"}, {2, "displayName"}}));
  EXPECT_EQ(m.rowCount(m.index(0)), 0);
  EXPECT_FALSE(m.data(m.index(5), 0).isValid());
  EXPECT_FALSE(m.data(m.index(0), 7).isValid());
  qRegisterMetaType<QVector<int>>("QVector<int>");
  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  EXPECT_TRUE(m.setData(m.index(1), true, 1));
  EXPECT_TRUE(m.data(m.index(1), 1).toBool());
  EXPECT_FALSE(m.data(m.index(0), 1).toBool());
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][2].value<QVector<int>>(), QVector<int>{1});

  ASSERT_EQ(confSetString("lkv.instance.Pie64_2.display_name", "Barn"), 0);
  mnsOnConfChanged();
  EXPECT_EQ(rows(), (Calls{"Pie64_1/Farm 1", "Pie64_2/Barn"}));
  ASSERT_EQ(confSetString("lkv.instance.Pie64_2.display_name", "Farm 2"), 0);
  m.updateDisplayNames();
}

// The monitor calls back with its lock held while sync starts and stops (which set the extra data under
// the macro mutex), a playback mirrors and the activity log writes: nothing waits on anything for good.
TEST_F(MnsSyncTest, MonitorStormDuringStartsAndStops) {
  xtimeSetClock(nullptr);
  ASSERT_TRUE(freshMacroFolder());
  static std::recursive_mutex monitorLock;
  MnsServices& s = mnsServices();
  s.setExtraData = [](const std::string&) { std::lock_guard<std::recursive_mutex> lock(monitorLock); };
  s.instanceStates = [] {
    std::lock_guard<std::recursive_mutex> lock(monitorLock);
    return std::vector<std::pair<std::string, uint32_t>>{{"Pie64_1", 2}};
  };
  s.macroLogsChanged = [](IpcClient*) {};
  s.syncKeyEvent = [](IpcClient*, int, bool) { return 0; };
  s.syncStart = [](IpcClient*, const char*, const char*) {};
  s.syncStop = [](IpcClient*, const char*) {};
  s.imapHandleKeyEvent = [](uint32_t, uint32_t, uint16_t) { return 0; };
  s.imapHandleReplayedKeyEvent = s.imapHandleKeyEvent;
  mnsSyncInit();
  ASSERT_TRUE(monitorCallback());

  std::atomic<bool> stop{false};
  auto monitor = std::async(std::launch::async, [&] {
    for (int i = 0; !stop; ++i) {
      std::lock_guard<std::recursive_mutex> lock(monitorLock);
      const char* name = i % 3 == 0 ? "Pie64_1" : i % 3 == 1 ? "Pie64_2" : "Pie64_3";
      monitorCallback()(name, i % 4 == 3 ? 4 : 2, i % 2 ? "Stopped" : "Source");
    }
  });
  auto playback = std::async(std::launch::async, [&] {
    MnsKeyEvent press;
    press.keyCode = static_cast<uint32_t>(kA);
    for (int i = 0; !stop; ++i) {
      press.action = i % 2 ? 2 : 1;
      MnsHeldInput held;
      press.play(false, held);
    }
  });
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; !stop; ++i) {
      mnsLogMacroEvent(xtimeUtcUs(), "storm", "Pie64", i % 5, true);
      mnsFlushMacroLogs(10000);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int round = 0; round < 500 && std::chrono::steady_clock::now() < until; ++round) {
    start({"Pie64_1", "Pie64_2"});
    key(true);
    QCoreApplication::processEvents();
    mnsOnSyncPauseResume();
    mnsOnSyncStopped();
    QCoreApplication::processEvents();
  }
  stop = true;
  for (std::future<void>* f : {&monitor, &playback, &logging})
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pump();
  EXPECT_TRUE(mnsSyncWaitIdle(30000));
  taken();
}

}  // namespace
}  // namespace mnstest

#include "test_mns_sync.moc"
