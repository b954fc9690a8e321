// Macro schedules on a manual clock with a recording play function: what the schedule thread plays and
// reports late and when, waking it (an earlier schedule, a deleted or edited one, a rename), the rows'
// next play times, the schedule file's writer and reader, local dates and the statistics.
#include <QCoreApplication>
#include <QFile>
#include <QSortFilterProxyModel>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include <boost/json/serialize.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "conf/conf.h"
#include "core_app.h"
#include "fuzz_replay.h"
#include "log_capture.h"
#include "mns/mns_schedule.h"
#include "mns_fixture.h"
#include "save_fault.h"
#include "stats_recorder.h"
#include "user_saves.h"
#include "wait_until.h"

bool mnsFuzzScheduleOne(const uint8_t* data, size_t size);

// The main window as the macro module calls it: the error toasts it shows.
class ScheduleToastRoot : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void fShowMacroErrorToast(QVariant text) { errors.push_back(text.toString().toStdString()); }
  std::vector<std::string> errors;
};

namespace mnstest {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
const char* const kInstance = "Pie64";

class MnsScheduleTest : public MnsTest {
 public:
  void SetUp() override {
    MnsTest::SetUp();
    lkvtest::coreApp();
    fs::remove_all(mnsMacroFolder());
    mnsCtx().instanceName = kInstance;
    MnsMacroScheduleGlobals& g = mnsSchedule();
    g.play = [this](const std::string& name, int source) {
      record(fmt::format("play({}, {}) at +{}", name, source, sinceMs()));
    };
    g.logEvent = [this](int64_t timeUs, const std::string& activity, const std::string&, int status, bool success) {
      record(fmt::format("log({}, +{}, {}, {}) at +{}", activity, timeUs / 1000 - t0_, status, success, sinceMs()));
    };
    mnsStartScheduleThreads(1);
  }

  void TearDown() override {
    // The thread goes back to its untimed wait before the clock it may wait on goes.
    MnsMacroScheduleGlobals& g = mnsSchedule();
    {
      std::unique_lock<std::mutex> lock(g.mutex);
      // Every run is dropped, the one the thread may be waiting for too (it shares its row's mark).
      for (; !g.queue.empty(); g.queue.pop()) *g.queue.top()->isRemoved = true;
      if (g.model)
        for (const MnsScheduleMacroPtr& row : g.model->rows()) *row->isRemoved = true;
      g.model.reset();
      g.condNotified = true;
      g.cond.notify_all();
      EXPECT_TRUE(g.cond.wait_for(lock, std::chrono::seconds(30), [&] { return g.threadIdle && g.queue.empty(); }));
      g.play = mnsPlayMacro;
      g.logEvent = mnsLogMacroEvent;
    }
    g.proxy.reset();
    pump();
    MnsTest::TearDown();
  }

  // A fresh list read from this instance's file (none: empty).
  MnsScheduleMacroListModel& list() {
    mnsCreateScheduleList(kInstance);
    return *mnsSchedule().model;
  }

  // The last list's runs ended, no file, and a fresh list of two schedules: "A" in 10 minutes, "B" in 20.
  MnsScheduleMacroListModel& freshListOfAAndB() {
    if (const auto& last = mnsSchedule().model)
      for (const MnsScheduleMacroPtr& r : last->rows()) mnsRemoveScheduleMacro(r, true);
    fs::remove_all(mnsMacroFolder());
    MnsScheduleMacroListModel& model = list();
    model.appendScheduleMacro(schedule(1, "A", 10 * kMinute, 0));
    model.appendScheduleMacro(schedule(2, "B", 20 * kMinute, 0));
    return model;
  }

  int64_t sinceMs() { return mnsScheduleNowMs() - t0_; }
  void advanceMs(int64_t ms) { clock_.advanceUs(ms * 1000); }

  static void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Until the thread logged `line` `times` times in all.
  bool logged(const std::string& line, int times = 1) {
    return lkvtest::waitUntil([&] { return log_.count(line) >= times; });
  }
  // Waits until the thread waits for the schedule with the id (n-th time).
  bool waitsFor(int32_t id, int times = 1) { return logged(fmt::format("wait started id: {},", id), times); }
  // Calls recorded so far once `n` are there.
  Calls callsOnce(size_t n) {
    Calls out;
    lkvtest::waitUntil([&] {
      std::lock_guard<std::mutex> lock(callsMutex());
      return calls().size() >= n;
    });
    return taken();
  }
  // Lets the posted row updates run.
  void settle() {
    lkvtest::waitUntil([&] {
      pump();
      std::lock_guard<std::mutex> lock(mnsSchedule().mutex);
      return mnsSchedule().threadIdle || clock_.waiterCount() > 0;
    });
    pump();
  }

  MnsScheduleMacroPtr schedule(int32_t id, const std::string& name, int64_t startFromNowMs, int64_t repeatMs) {
    return std::make_shared<MnsScheduleMacro>(id, std::make_shared<std::string>(name), t0_ + startFromNowMs, repeatMs,
                                              std::make_shared<bool>(false));
  }
  int64_t nextPlay(const MnsScheduleMacroListModel& model, int row) {
    return model.data(model.index(row), MnsScheduleMacroListModel::kNextPlayTime).toLongLong() - t0_;
  }
  std::string fileText() {
    QFile file(QString::fromStdString(mnsScheduleMacroFilePath(kInstance)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(none)");
  }
  void writeFile(const std::string& text) {
    fs::create_directories(mnsMacroFolder());
    lkvtest::writeFile(mnsScheduleMacroFilePath(kInstance), text);
  }

  lkvtest::LogCapture log_{XLOG_TAG_MNS};
  const int64_t t0_ = clock_.utcUs() / 1000;
};

TEST(MnsScheduleTimes, NextOccurrenceIsTheFirstStrictlyAfterNow) {
  struct Case {
    int64_t start, period, now, next;
  } cases[] = {
      {1000, 100, 1000, 1100},  // now on the start: one period on
      {1000, 100, 1099, 1100},
      {1000, 100, 1100, 1200},  // now on an occurrence: the one after
      {1000, 100, 1150, 1200},
      {-1000, 600, 5, 200},     // a start before 1970
      {0, 1, 9'000'000'000'000, 9'000'000'000'001},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mnsNextOccurrence(c.start, c.period, c.now), c.next) << c.start << " " << c.period << " " << c.now;
}

TEST(MnsScheduleTimes, TimeTextsReadLikeTheFileWriterAndItsOlderForms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"-5", true, -5},
      {"12abc", true, 12},
      {"  +7", true, 7},
      {"\t0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},  // beyond 64 bits
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1 2", true, 1},
  };
  for (const Case& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(mnsParseScheduleTime(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST_F(MnsScheduleTest, FileReaderKeepsGoodElementsAndSetsAnUnusableFileAside) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;  // "id name start repeat"
    bool keptAside;
    int leftOut = 0;
  } cases[] = {
      {"not JSON", "[{\"ScheduleMacroId\": 1,", {}, true},
      {"not an array", R"({"ScheduleMacroId": 1, "MacroName": "a", "MSecsFromEpochUTCStartTime": "1", "MSecsRepeatTime": "0"})",
       {}, true},
      {"over 1 MiB", "[" + std::string(kMnsMaxScheduleFileBytes, ' ') + "]", {}, true},
      {"a time in words", R"([{"ScheduleMacroId": 1, "MacroName": "a", "MSecsFromEpochUTCStartTime": "5", "MSecsRepeatTime": "0"},
                            {"ScheduleMacroId": 2, "MacroName": "b", "MSecsFromEpochUTCStartTime": "tomorrow 9:00", "MSecsRepeatTime": "0"}])",
       {"1 a 5 0"}, false, 1},
      {"no schedules at all", "[1,2,3]", {}, false, 3},
      {"bad elements", R"([{"ScheduleMacroId": 1, "MacroName": "a", "MSecsFromEpochUTCStartTime": "-5", "MSecsRepeatTime": "12abc"},
                         {"ScheduleMacroId": 2, "MSecsFromEpochUTCStartTime": "1", "MSecsRepeatTime": "0"},
                         {"ScheduleMacroId": "3", "MacroName": "c", "MSecsFromEpochUTCStartTime": "1", "MSecsRepeatTime": "0"},
                         {"ScheduleMacroId": 4, "MacroName": "d", "MSecsFromEpochUTCStartTime": "x1", "MSecsRepeatTime": "0"},
                         {"ScheduleMacroId": 5, "MacroName": "e", "MSecsFromEpochUTCStartTime": "99999999999999999999", "MSecsRepeatTime": "0"},
                         {"ScheduleMacroId": 6, "MacroName": "f", "MSecsFromEpochUTCStartTime": 7, "MSecsRepeatTime": "0"},
                         7,
                         {"ScheduleMacroId": 8, "MacroName": "h", "MSecsFromEpochUTCStartTime": "8", "MSecsRepeatTime": "0"}])",
       {"1 a -5 12", "8 h 8 0"}, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mnsMacroFolder());
    writeFile(c.text);
    log_.clear();
    MnsScheduleMacroListModel& model = list();
    std::vector<std::string> rows;
    for (const MnsScheduleMacroPtr& s : model.rows())
      rows.push_back(fmt::format("{} {} {} {}", s->scheduleMacroId, *s->macroName, s->mSecsFromEpochUTCStartTime,
                                 s->mSecsRepeatTime));
    EXPECT_EQ(rows, c.rows);
    bool keptAside = false;
    for (const auto& entry : fs::directory_iterator(mnsMacroFolder()))
      keptAside |= entry.path().filename().string().rfind(std::string(kInstance) + "_scheduleMacro.json.bad-", 0) == 0;
    EXPECT_EQ(keptAside, c.keptAside);
    if (!c.keptAside) {
      EXPECT_EQ(log_.count(XLOG_W, "left out"), c.leftOut);
      // A save writes the rows and, after them, each element it could not read as it stood: nothing
      // in the file is lost by a save.
      ASSERT_TRUE(mnsSaveScheduleMacroTofile());
      const boost::json::array before = boost::json::parse(c.text).as_array();
      const boost::json::array after = boost::json::parse(fileText()).as_array();
      EXPECT_EQ(after.size(), before.size()) << fileText();
      std::set<int64_t> read;
      for (const MnsScheduleMacroPtr& row : model.rows()) read.insert(row->scheduleMacroId);
      for (const boost::json::value& element : before) {
        const boost::json::value* id = element.is_object() ? element.get_object().if_contains("ScheduleMacroId") : nullptr;
        if (id && id->is_int64() && read.count(id->get_int64())) continue;  // a row, written as rows are
        EXPECT_NE(std::find(after.begin(), after.end(), element), after.end()) << boost::json::serialize(element);
      }
    }
  }
}

TEST(MnsScheduleFile, SeedCorpusReadsAndRewritesAlike) {
  EXPECT_GE(lkvtest::replayCorpus(LKV_MNS_SCHEDULE_CORPUS_DIR, [](const uint8_t* data, size_t size) {
              return mnsFuzzScheduleOne(data, size) ? 0 : 1;
            }),
            5u);
}

TEST_F(MnsScheduleTest, WriterKeepsRowOrderAndTheUserStartAndFailsWithALine) {
  MnsScheduleMacroListModel& model = list();
  mnsSaveScheduleMacroTofile();
  EXPECT_TRUE(boost::json::parse(fileText()).as_array().empty()) << fileText();  // an empty list writes "[]"

  // A repeating schedule whose start has passed is shown at its next occurrence; the file keeps the start.
  model.appendScheduleMacro(schedule(7, "B", -90 * kSecond, kMinute));
  model.appendScheduleMacro(schedule(3, "A \"q\"", 5 * kMinute, 0));
  mnsSaveScheduleMacroTofile();
  const boost::json::value written = boost::json::parse(fileText());
  EXPECT_EQ(written, boost::json::parse(fmt::format(
                         R"([{{"ScheduleMacroId": 7, "MacroName": "B", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "60000"}},
                             {{"ScheduleMacroId": 3, "MacroName": "A \"q\"", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "0"}}])",
                         t0_ - 90 * kSecond, t0_ + 5 * kMinute)));
  EXPECT_LT(fileText().find("\"ScheduleMacroId\""), fileText().find("\"MSecsRepeatTime\""));

  // A folder in the file's place: the write fails with an E line and no exception; the rows stay.
  fs::remove(mnsScheduleMacroFilePath(kInstance));
  fs::create_directories(mnsScheduleMacroFilePath(kInstance) + "/x");
  log_.clear();
  mnsSaveScheduleMacroTofile();
  EXPECT_EQ(log_.count(XLOG_E, "cannot write"), 1);
  EXPECT_EQ(model.pCount(), 2);
}

TEST_F(MnsScheduleTest, PastSchedulesAtLoadAndRepeatsWhileRunning) {
  // Written before the start: once-only 1 min ago, repeating every 10 s since 25 s ago, once in 30 s.
  writeFile(fmt::format(R"([{{"ScheduleMacroId": 1, "MacroName": "Past", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "0"}},
                            {{"ScheduleMacroId": 2, "MacroName": "Every", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "10000"}},
                            {{"ScheduleMacroId": 3, "MacroName": "Later", "MSecsFromEpochUTCStartTime": "{}", "MSecsRepeatTime": "0"}}])",
                        t0_ - kMinute, t0_ - 25 * kSecond, t0_ + 30 * kSecond));
  MnsScheduleMacroListModel& model = list();
  ASSERT_EQ(model.pCount(), 3);
  EXPECT_EQ(nextPlay(model, 0), -kMinute);  // listed, never queued
  EXPECT_EQ(nextPlay(model, 1), 5 * kSecond);
  EXPECT_EQ(nextPlay(model, 2), 30 * kSecond);
  // The sorted view: the soonest first, the past once-only one before it.
  QSortFilterProxyModel& proxy = *mnsSchedule().proxy;
  EXPECT_EQ(proxy.data(proxy.index(1, 0), MnsScheduleMacroListModel::kMacroName).toString(), "Every");

  ASSERT_TRUE(waitsFor(2));
  // Each run of "Every" plays on its time, and its row moves on to the next one.
  for (const int64_t due : {5, 15, 25}) {
    advanceMs(due * kSecond - sinceMs());
    EXPECT_EQ(callsOnce(1), Calls{fmt::format("play(Every, 1) at +{}", due * kSecond)});
    EXPECT_TRUE(lkvtest::waitUntil([&] {
      pump();
      return nextPlay(model, 1) == (due + 10) * kSecond;
    }));
  }
  advanceMs(5 * kSecond);
  EXPECT_EQ(callsOnce(1), Calls{"play(Later, 1) at +30000"});
  advanceMs(5 * kSecond);
  EXPECT_EQ(callsOnce(1), Calls{"play(Every, 1) at +35000"});
  EXPECT_EQ(log_.count("Past"), 0);
}

TEST_F(MnsScheduleTest, HeldUpSuccessorsAreReportedLateUntilOneLiesAhead) {
  MnsScheduleMacroListModel& model = list();
  // The first run keeps the thread 35 s (as a long call would); successors every 10 s are then past.
  mnsSchedule().play = [this](const std::string& name, int) {
    record(fmt::format("play({}) at +{}", name, sinceMs()));
    if (sinceMs() == 10 * kSecond) advanceMs(35 * kSecond);
  };
  model.appendScheduleMacro(schedule(9, "Farm", 10 * kSecond, 10 * kSecond));
  ASSERT_TRUE(waitsFor(9));
  advanceMs(10 * kSecond);
  // The runs of +20, +30 and +40 s are one report: a clock moved on by hours must not fill the log.
  EXPECT_EQ(callsOnce(2), (Calls{"play(Farm) at +10000", "log(Farm, +20000, 4, false) at +45000"}));
  ASSERT_TRUE(waitsFor(9, 2));  // for +50 s
  advanceMs(5 * kSecond);
  EXPECT_EQ(callsOnce(1), Calls{"play(Farm) at +50000"});
}

// The wall clock moved while a schedule waits: on by two hours, the run whose wait ends plays, the
// 119 it passed are one report and the schedule goes on from now; back by two hours, nothing is
// played twice at once and the runs go on a minute apart, not two hours later.
TEST_F(MnsScheduleTest, AClockMovedOnReportsThePassedRunsOnceAndOneMovedBackGoesOnFromNow) {
  MnsScheduleMacroListModel& model = list();
  constexpr int64_t kHour = 60 * kMinute;
  model.appendScheduleMacro(schedule(5, "Tick", kMinute, kMinute));
  ASSERT_TRUE(waitsFor(5));
  advanceMs(kMinute);
  EXPECT_EQ(callsOnce(1), Calls{"play(Tick, 1) at +60000"});
  ASSERT_TRUE(waitsFor(5, 2));  // for +2 min
  clock_.setUtcUs(clock_.utcUs() + 2 * kHour * 1000);
  advanceMs(kMinute);  // the wait ends on the steady clock
  EXPECT_EQ(callsOnce(2), (Calls{"play(Tick, 1) at +7320000", "log(Tick, +180000, 4, false) at +7320000"}));
  ASSERT_TRUE(waitsFor(5, 3));
  advanceMs(kMinute);
  EXPECT_EQ(callsOnce(1), Calls{"play(Tick, 1) at +7380000"});

  ASSERT_TRUE(waitsFor(5, 4));  // for +7440000
  clock_.setUtcUs(clock_.utcUs() - 2 * kHour * 1000);
  advanceMs(kMinute);
  EXPECT_EQ(callsOnce(1), Calls{"play(Tick, 1) at +240000"});
  ASSERT_TRUE(waitsFor(5, 5));
  advanceMs(kMinute);
  EXPECT_EQ(callsOnce(1), Calls{"play(Tick, 1) at +300000"});
  EXPECT_EQ(log_.count(XLOG_W, "the clock was moved back"), 1);
  EXPECT_TRUE(taken().empty());
}

TEST_F(MnsScheduleTest, RunsPickedWithinASecondOfTheirTimePlay) {
  MnsScheduleMacroListModel& model = list();
  // Two due in one millisecond while the first one's play request keeps the thread `hold` ms: the
  // second is picked that much after its time. Within a second it still goes to the player (which
  // refuses it, Failed, while the first plays); later it is reported late.
  struct Case {
    int64_t hold;
    bool secondPlays;
  } cases[] = {{0, true}, {1000, true}, {1001, false}};
  // Set here between the cases, read by the schedule thread after it recorded its last play.
  std::atomic<int64_t> hold{0};
  mnsSchedule().play = [&](const std::string& name, int) {
    record(fmt::format("play({}) at +{}", name, sinceMs()));
    advanceMs(hold.load());
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    hold = c.hold;
    const int64_t due = sinceMs() + kMinute;
    log_.clear();
    model.appendScheduleMacro(schedule(++id, "A", due, 0));
    model.appendScheduleMacro(schedule(++id, "B", due, 0));
    ASSERT_TRUE(logged("wait started id: "));
    advanceMs(due - sinceMs());
    const Calls got = callsOnce(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 5), "play(");
    const std::string second = got[0].substr(5, 1) == "A" ? "B" : "A";
    EXPECT_EQ(got[1], c.secondPlays ? fmt::format("play({}) at +{}", second, due + c.hold)
                                    : fmt::format("log({}, +{}, 4, false) at +{}", second, due, due + c.hold));
  }
}

TEST_F(MnsScheduleTest, WakesDeletionsEditsRenamesAndEarlierSchedules) {
  MnsScheduleMacroListModel& model = list();
  model.appendScheduleMacro(schedule(1, "Ten", 10 * kSecond, 0));
  ASSERT_TRUE(waitsFor(1));
  // An earlier schedule interrupts the wait; the waited record goes back once, without its period.
  model.appendScheduleMacro(schedule(2, "Five", 5 * kSecond, 0));
  ASSERT_TRUE(logged("wait interrupted id: 1"));
  ASSERT_TRUE(waitsFor(2));
  advanceMs(5 * kSecond);
  EXPECT_EQ(callsOnce(1), Calls{"play(Five, 1) at +5000"});
  ASSERT_TRUE(waitsFor(1, 2));
  advanceMs(5 * kSecond);
  EXPECT_EQ(callsOnce(1), Calls{"play(Ten, 1) at +10000"});

  // Deleting the waited schedule wakes the thread, which drops it and goes on with the next.
  model.appendScheduleMacro(schedule(3, "Gone", 20 * kSecond, 5 * kSecond));
  model.appendScheduleMacro(schedule(4, "Stays", 30 * kSecond, 0));
  ASSERT_TRUE(waitsFor(3));
  model.removeScheduleMacro(3);
  ASSERT_TRUE(logged("wait finished id: 3, cv_status: true"));
  ASSERT_TRUE(waitsFor(4));

  // An edit: the old run and its copies never play, the new times do.
  model.appendScheduleMacro(schedule(5, "Edited", 25 * kSecond, 2 * kSecond));
  ASSERT_TRUE(waitsFor(5));
  log_.clear();
  model.updateScheduleMacro(5, t0_ + 40 * kSecond, 0);
  ASSERT_TRUE(waitsFor(4));
  // A rename reaches the queued copies.
  model.renameScheduleMacros("Stays", "Renamed");
  EXPECT_EQ(model.data(model.index(model.getIndex(4)), MnsScheduleMacroListModel::kMacroName).toString(), "Renamed");
  // Past the old times in one step: a copy of a deleted or edited run left in the queue would be reported.
  advanceMs(30 * kSecond - sinceMs());
  EXPECT_EQ(callsOnce(1), Calls{"play(Renamed, 1) at +30000"});
  advanceMs(10 * kSecond);
  EXPECT_EQ(callsOnce(1), Calls{"play(Edited, 1) at +40000"});
  EXPECT_NE(fileText().find("Renamed"), std::string::npos);
  EXPECT_EQ(fileText().find("Gone"), std::string::npos);
}

TEST_F(MnsScheduleTest, DeletingMacrosRemovesAllTheirSchedulesWakesOnceAndWritesOnce) {
  MnsScheduleMacroListModel& model = list();
  // Three of "Gone" (the last two adjacent), one of "Also gone", one of a name differing only in case.
  // The soonest comes last: once the thread waits for it, no earlier addition's wake is still to come.
  model.appendScheduleMacro(schedule(1, "Keep", 20 * kSecond, 0));
  model.appendScheduleMacro(schedule(2, "Gone", 30 * kSecond, kMinute));
  model.appendScheduleMacro(schedule(6, "Also gone", 12 * kSecond, 0));
  model.appendScheduleMacro(schedule(4, "gone", 40 * kSecond, 0));
  model.appendScheduleMacro(schedule(5, "Gone", 35 * kSecond, 0));
  model.appendScheduleMacro(schedule(3, "Gone", 10 * kSecond, 0));
  ASSERT_TRUE(waitsFor(3));
  log_.clear();
  mnsRemoveMacroSchedules({"Gone", "Also gone"});
  std::vector<int32_t> left;
  for (const MnsScheduleMacroPtr& row : model.rows()) left.push_back(row->scheduleMacroId);
  EXPECT_EQ(left, (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(log_.count("notifyCond: false"), 4);
  EXPECT_EQ(log_.count("mnsSaveScheduleMacroTofile"), 1);
  ASSERT_TRUE(waitsFor(1));
  EXPECT_EQ(log_.count("cv_status: true"), 1);
  advanceMs(kMinute + 30 * kSecond);  // past every run of "Gone" in one step: none plays or is reported
  EXPECT_EQ(callsOnce(2), (Calls{"play(Keep, 1) at +90000", "log(gone, +40000, 4, false) at +90000"}));
  EXPECT_EQ(fileText().find("\"Gone\""), std::string::npos);
  EXPECT_EQ(fileText().find("Also gone"), std::string::npos);
}

TEST_F(MnsScheduleTest, UnknownIdsChangeNothingButAWarning) {
  MnsScheduleMacroListModel& model = list();
  model.appendScheduleMacro(schedule(1, "A", kMinute, 0));
  mnsSaveScheduleMacroTofile();
  const std::string before = fileText();
  log_.clear();
  model.removeScheduleMacro(99);
  model.updateScheduleMacro(99, t0_, kMinute);
  model.updateNextPlayTime(99);
  EXPECT_EQ(log_.count(XLOG_W, "no schedule has id 99"), 3);
  EXPECT_EQ(model.pCount(), 1);
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(log_.count("mnsAddScheduleMacro"), 0);
  EXPECT_EQ(log_.count("mnsRemoveScheduleMacro"), 0);
  EXPECT_FALSE(model.setData(model.index(0).sibling(5, 0), true, MnsScheduleMacroListModel::kIsNew));
}

TEST_F(MnsScheduleTest, CreateDrawsFreshIdsMarksNewSavesAndSendsTheStatistic) {
  lkvtest::StatsRecorder stats;
  MnsScheduleMacroListModel& model = list();
  int scrolled = 0, counted = 0;
  QObject::connect(&model, &MnsScheduleMacroListModel::scrollToViewEnd, [&] { ++scrolled; });
  QObject::connect(&model, &MnsScheduleMacroListModel::countChanged, [&](int n) { counted = n; });
  // 2026-12-13 17:26:22.5 UTC
  model.createScheduleMacro("Farm", 1'797'182'782'500, 3 * kMinute);
  model.createScheduleMacro("Farm", t0_ + kMinute, 0);
  ASSERT_EQ(model.pCount(), 2);
  EXPECT_EQ(scrolled, 2);
  EXPECT_EQ(counted, 2);
  EXPECT_TRUE(model.data(model.index(0), MnsScheduleMacroListModel::kIsNew).toBool());
  EXPECT_NE(model.rows()[0]->scheduleMacroId, model.rows()[1]->scheduleMacroId);
  EXPECT_GE(model.rows()[0]->scheduleMacroId, 0);
  EXPECT_EQ(boost::json::parse(fileText()).as_array().size(), 2u);
  const std::vector<std::string> sent = stats.starting("/game_deck/miscellaneousstats");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("schedulemacro_create, Farm"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("2026-12-13T17:26:22.500Z, 180000"), std::string::npos) << sent[0];
  mnsSendScheduleMacroStats("schedulemacro_open", nullptr);
  mnsSendScheduleMacroStats("other", nullptr);
  EXPECT_EQ(stats.starting("/game_deck/miscellaneousstats").size(), 3u);
}

// Every action of the product's list by which a user saves schedules, on a full disk: nothing changes
// (not the rows, not what the thread plays, not the file, so not what the next start reads) and the
// window learns it; once the disk has room the same action takes effect.
TEST_F(MnsScheduleTest, EveryScheduleSaveOnAFullDiskChangesNothingAndTellsTheWindow) {
  lkvtest::StatsRecorder stats;
  const auto rows = lkvtest::userSaveActions("schedule");
  ASSERT_FALSE(rows.empty());
  for (const lkvtest::UserSaveAction& row : rows) {
    SCOPED_TRACE(row.file + " " + row.function);
    // The last row's runs end with its list.
    MnsScheduleMacroListModel& model = freshListOfAAndB();
    ASSERT_TRUE(mnsSaveScheduleMacroTofile());
    const std::string before = fileText();
    // Each of the calls the function makes, with what the list holds once it took effect.
    struct Step {
      std::function<bool()> call;
      std::vector<int64_t> startsAfter;  // minutes from now, in row order
    };
    std::vector<Step> steps;
    if (row.function == "fAccept") {
      steps.push_back({[&] { return model.createScheduleMacro("C", t0_ + 30 * kMinute, 0); }, {10, 20, 30}});
      steps.push_back({[&] { return model.updateScheduleMacro(1, t0_ + 40 * kMinute, 0); }, {40, 20, 30}});
    } else if (row.function == "fRemove") {
      steps.push_back({[&] { return model.removeScheduleMacro(2); }, {10}});
    } else {
      ADD_FAILURE() << "no way to drive this save";
      continue;
    }
    const auto startsOf = [&](const std::vector<MnsScheduleMacroPtr>& rows) {
      std::vector<int64_t> out;
      for (const MnsScheduleMacroPtr& r : rows) out.push_back((r->mSecsFromEpochUTCStartTime - t0_) / kMinute);
      return out;
    };
    const auto starts = [&](const MnsScheduleMacroListModel& m) { return startsOf(m.rows()); };
    for (const Step& step : steps) {
      const std::vector<int64_t> shown = starts(model);
      const std::string file = fileText();
      log_.clear();
      {
        lkvtest::SaveFault full(XFILE_SAVE_WRITE);
        EXPECT_FALSE(step.call());
      }
      EXPECT_EQ(starts(model), shown);
      EXPECT_EQ(fileText(), file);
      EXPECT_EQ(log_.count("mnsAddScheduleMacro"), 0);
      EXPECT_EQ(log_.count("mnsRemoveScheduleMacro"), 0);
      EXPECT_TRUE(step.call());
      EXPECT_EQ(starts(model), step.startsAfter);
    }
    // What the next start reads.
    std::vector<MnsScheduleMacroPtr> read;
    ASSERT_TRUE(mnsParseScheduleMacros(fileText(), read));
    EXPECT_EQ(startsOf(read), steps.back().startsAfter);
    EXPECT_NE(fileText(), before);
  }
}

// A macro deleted or renamed while its schedules cannot be written: the user is told, and the file is
// written once there is room, so that the next start neither plays the deleted macro's schedules nor
// loses the renamed macro's.
TEST_F(MnsScheduleTest, SchedulesOfADeletedOrRenamedMacroAreToldAndWrittenOnceThereIsRoom) {
  ScheduleToastRoot root;
  mnsCtx().mainWindow = &root;
  const struct {
    const char* change;
    std::function<void(MnsScheduleMacroListModel&)> act;
    std::vector<std::string> namesAfter;
  } cases[] = {
      {"deleted", [](MnsScheduleMacroListModel&) { mnsRemoveMacroSchedules({"A"}); }, {"B"}},
      {"renamed", [](MnsScheduleMacroListModel& m) { EXPECT_FALSE(m.renameScheduleMacros("A", "Z")); }, {"Z", "B"}},
  };
  const auto namesIn = [&](const std::string& text) {
    std::vector<MnsScheduleMacroPtr> read;
    EXPECT_TRUE(mnsParseScheduleMacros(text, read));
    std::vector<std::string> names;
    for (const MnsScheduleMacroPtr& r : read) names.push_back(*r->macroName);
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    MnsScheduleMacroListModel& model = freshListOfAAndB();
    ASSERT_TRUE(mnsSaveScheduleMacroTofile());
    root.errors.clear();
    {
      lkvtest::SaveFault full(XFILE_SAVE_WRITE, XERR_NOSPC, "_scheduleMacro");
      c.act(model);
      EXPECT_EQ(root.errors.size(), 1u) << "the user is told";
      EXPECT_EQ(namesIn(fileText()), (std::vector<std::string>{"A", "B"}));
    }
    // Written again without another action of the user's.
    EXPECT_TRUE(lkvtest::waitUntil([&] {
      QCoreApplication::processEvents();
      return namesIn(fileText()) == c.namesAfter;
    }));
    EXPECT_EQ(root.errors.size(), 1u);
  }
  mnsCtx().mainWindow = nullptr;
}

TEST(MnsScheduleDates, LocalDatesAcrossADaylightSavingChange) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  MnsScheduleMacroListModel model;
  constexpr int64_t kHour = 3'600'000;
  // Winter UTC+1, summer UTC+2: 28 March 2026 10:00 to 30 March 10:00 is 47 hours.
  EXPECT_EQ(model.getMSecsFromEpochUTC(2026, 1, 15, 12, 0), 1'768'474'800'000);  // 11:00Z
  EXPECT_EQ(model.getMSecsFromEpochUTC(2026, 3, 30, 10, 0) - model.getMSecsFromEpochUTC(2026, 3, 28, 10, 0), 47 * kHour);
  EXPECT_EQ(model.getMSecsFromEpochUTC(2026, 7, 1, 0, 30), 1'782'858'600'000);  // 30 June 22:30Z
  EXPECT_EQ(model.getMSecsFromEpochUTC(2026, 12, 31, 23, 59) % 60'000, 0);
  EXPECT_EQ(model.getMSecsFromEpochUTC(2'000'000'000, 1, 1, 0, 0), -1);  // rejected: -1, never a time
  if (saved) setenv("TZ", previous.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace mnstest

#include "test_mns_schedule.moc"
