// Cost of the macro module's key hook outside recording and sync beside the bare input mapping call it
// wraps: key down/up on a Tap among 100 installed controls, the runtime's frame sender only copying
// the frame. Bare and hooked batches alternate so both see the same state of the machine.
// Prints p50/p99 per event of each, the ratio at p50 and the heap allocations per hooked event.
// Also the macro list against a metadata file of 1,000 macros in 50 folders: filling the list from
// the file, building the save document (the list's document, its changes and the file's bytes) and,
// timed apart, the commit (lock, read, write, rename). And the activity log: the cost of queueing one
// entry on its caller while the process's writer writes, and one writer cycle (queue to disk) on a file
// of 100 entries. And playback: how late 2,000 replayed events reach the performer on the real clock.
// And the list's search and its "Recent" tab over those rows, and the deletion of a folder of 500 macros.
// And the key hook of a sync source with two targets, one of which stopped reading (its queue fills and
// it is dropped): the cost per event on the hook's thread, p50 and p99.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "imap/imap.h"
#include "ipc/ipc.h"
#include "bench_sysroot.h"
#include "conf/conf.h"
#include "mns/mns.h"
#include "mns/mns_context.h"
#include "mns/mns_history.h"
#include "mns/mns_macro.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_schedule.h"
#include "mns/mns_sync.h"
#include "mns/mns_view_model.h"
#include "xpl/xpl.h"

#include "bench_alloc.h"
#include "bench_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

// This thread's processor time in milliseconds: beside a wall-clock figure it shows how much of it was
// the work and how much waiting for a processor on a loaded machine.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// "load average 12.3 over the last minute" for a figure's line.
std::string loadNote() {
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) return "load average unknown";
  return fmt::format("load average {:.1f} over the last minute", load[0]);
}

constexpr int kBatch = 16;  // events per timed sample: the clock's own cost stays small beside them

struct Result {
  double p50 = 0, p99 = 0, allocationsPerEvent = 0;
};
Result gBare, gHooked;
bool gHookedRan = false;

Result summarise(std::vector<double> samples, uint64_t allocations) {
  Result r;
  if (samples.empty()) return r;
  r.allocationsPerEvent = double(allocations) / double(samples.size() * kBatch);
  std::sort(samples.begin(), samples.end());
  r.p50 = samples[samples.size() / 2];
  r.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return r;
}

template <typename Event>
double timeBatch(Event event, uint64_t& allocations) {
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  const auto t0 = Clock::now();
  tCounting = true;
  for (int k = 0; k < kBatch; ++k) event(k);
  tCounting = false;
  const auto t1 = Clock::now();
  allocations += gAllocations.load(std::memory_order_relaxed) - before;
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch;
}

void BM_MnsKeyHookBesideImap(benchmark::State& state) {
  std::vector<std::unique_ptr<ImapControlTap>> taps;
  std::vector<ImapControl*> controls;
  for (int k = 0; k < 100; ++k) {
    auto tap = std::make_unique<ImapControlTap>();
    tap->X = 10 + (k % 80);
    tap->Y = 50;
    tap->Key = {ImapKeyCombo{k == 0 ? 46u : 47u + uint32_t(k % 60)}, ImapKeyCombo{0}};
    controls.push_back(tap.get());
    taps.push_back(std::move(tap));
  }
  static uint32_t sink[32];
  imapServices().sendTouchFrame = [](const uint32_t* points) {
    std::memcpy(sink, points, sizeof sink);
    return 0;
  };
  imapCtx()->windowActive = true;
  imapSetControls(controls, "com.example.game");
  mnsIsMacroPlaying();  // the module's context is made on first use, before the measured events
  std::vector<double> bare, hooked;
  bare.reserve(state.max_iterations / 2 + 1);
  hooked.reserve(state.max_iterations / 2 + 1);
  uint64_t bareAllocations = 0, hookedAllocations = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    double us;
    if (i % 2 == 0) {
      us = timeBatch([](int k) { imapHandleKeyEvent(k % 2 == 0 ? 1 : 2, 46, 0); }, bareAllocations);
      bare.push_back(us);
    } else {
      us = timeBatch([](int k) { mnsOnKeyEvent(nullptr, k % 2 == 0 ? 1 : 2, 46, 0); }, hookedAllocations);
      hooked.push_back(us);
    }
    ++i;
    state.SetIterationTime(us * kBatch / 1e6);
  }
  gBare = summarise(std::move(bare), bareAllocations);
  gHookedRan = true;
  gHooked = summarise(std::move(hooked), hookedAllocations);
  state.counters["bare_p50_us"] = gBare.p50;
  state.counters["hook_p50_us"] = gHooked.p50;
  state.counters["allocs_per_event"] = gHooked.allocationsPerEvent;
  imapSetControls({}, "");
}

BENCH_ROW(BM_MnsKeyHookBesideImap)->UseManualTime()->Iterations(200000)->Unit(benchmark::kMicrosecond);

// ---- The macro list and the metadata file

std::vector<double> gPopulateMs, gDocumentMs, gCommitMs;
std::vector<double> gPopulateCpuMs, gDocumentCpuMs;
std::string gMetaDataBytes;  // the macro list file as set up, before any row changed it


void setUpMetaData() {
  static const bool done = [] {
    bench::benchSysRoot("lkv-bench-mns", "");
    bench::makeFolders(mnsMacroFolder(), "macro folder");
    QJsonArray macros, organization;
    int id = 0;
    for (int f = 0; f < 50; ++f) {
      const int folder = id++;
      organization.append(QJsonObject{{"Name", QString("Folder %1").arg(f)}, {"ID", folder}, {"IsFolder", true},
                                      {"ParentFolder", -1}, {"IsOpen", f % 2 == 0}, {"IsVisible", true}});
      for (int m = 0; m < 20; ++m) {
        const QString name = QString("Macro (%1)").arg(f * 20 + m + 1);
        organization.append(QJsonObject{{"Name", name}, {"ID", id++}, {"IsFolder", false}, {"ParentFolder", folder},
                                        {"IsOpen", false}, {"IsVisible", f % 2 == 0}, {"Order", -1}});
        MnsMacroInfo info;
        info.name = name;
        info.creationTime = QDateTime::fromString("20240101T100000", "yyyyMMddTHHmmss");
        macros.append(info.toJson());
      }
    }
    const QJsonObject file{{"Macros", macros}, {"Organization", organization}, {"NextMacroId", 1001}, {"TabIndex", 0}};
    gMetaDataBytes = QJsonDocument(file).toJson().toStdString();
    bench::writeFileOrFail(mnsMacroFolder() + "/MetaData.json", gMetaDataBytes, "macro list file");
    return true;
  }();
  (void)done;
}

void BM_MnsPopulate1000(benchmark::State& state) {
  setUpMetaData();
  for (auto _ : state) {
    const double cpu0 = threadCpuMs();
    const auto t0 = Clock::now();
    MnsMacroViewModel model;
    BENCH_FAIL_IF(!model.populate() || model.rowCount() != 1050);
    gPopulateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    gPopulateCpuMs.push_back(threadCpuMs() - cpu0);
  }
}
BENCH_ROW(BM_MnsPopulate1000)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_MnsSaveDocument1000(benchmark::State& state) {
  setUpMetaData();
  auto model = std::make_shared<MnsMacroViewModel>();
  BENCH_FAIL_IF(!model->populate());
  model->rows()[5]->loopNumber = 7;  // one changed macro, as after a settings edit
  for (auto _ : state) {
    const double cpu0 = threadCpuMs();
    const auto t0 = Clock::now();
    MnsMetaDocument ours = mnsMetaDocumentOfModel(*model, *model->metaBase(), 1001);
    const MnsMetaChanges changes = mnsDiffMetaDocuments(*model->metaBase(), ours);
    const QByteArray bytes = mnsSerializeMetaData(ours);
    benchmark::DoNotOptimize(bytes.size() + changes.upserts.size());
    gDocumentMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    gDocumentCpuMs.push_back(threadCpuMs() - cpu0);
  }
}
BENCH_ROW(BM_MnsSaveDocument1000)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_MnsCommit1000(benchmark::State& state) {
  setUpMetaData();
  mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
  BENCH_FAIL_IF(!mnsCtx().macroViewModel->populate());
  for (auto _ : state) {
    mnsCtx().macroViewModel->rows()[5]->loopNumber++;
    mnsSaveToMacroMetaData(nullptr);  // takes the document; the write is run here, not by the event loop
    const auto t0 = Clock::now();
    mnsWriteMacroMetaData();
    gCommitMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    BENCH_FAIL_IF(mnsIsMetaDataWritePending());
  }
  mnsCtx().macroViewModel.reset();
}
BENCH_ROW(BM_MnsCommit1000)->Iterations(30)->Unit(benchmark::kMillisecond);

// ---- The activity log

std::vector<double> gLogCallUs, gLogCycleMs;

void setUpMacroLogs() {
  setUpMetaData();
  std::vector<MnsMacroHistoryInfo> entries(100);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].timestamp = QDateTime::fromString("20240101T100000", "yyyyMMddTHHmmss");
    entries[i].activity = QString("Macro (%1)").arg(i + 1);
    entries[i].source = "Pie64";
    entries[i].status = static_cast<int32_t>(i % 5);
    entries[i].success = true;
  }
  bench::writeFileOrFail(mnsMacroFolder() + "/MacroLogs.json",
                         mnsSerializeMacroLogs(MnsMacroLogsFile(), entries).toStdString(), "macro log file");
}

void BM_MnsLogMacroEventCaller(benchmark::State& state) {
  setUpMacroLogs();
  const int64_t now = xtimeUtcUs();
  int k = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    mnsLogMacroEvent(now, "Farm run", "Pie64", k++ % 5, true);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    gLogCallUs.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  BENCH_FAIL_IF(!mnsFlushMacroLogs(30000));
  QCoreApplication::processEvents();  // the models posted for the Logs tab
}
BENCH_ROW(BM_MnsLogMacroEventCaller)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_MnsLogWriterCycle100(benchmark::State& state) {
  setUpMacroLogs();
  const int64_t now = xtimeUtcUs();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    mnsLogMacroEvent(now, "Farm run", "Pie64", 2, true);
    BENCH_FAIL_IF(!mnsFlushMacroLogs(30000));
    gLogCycleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  QCoreApplication::processEvents();
}
BENCH_ROW(BM_MnsLogWriterCycle100)->Iterations(200)->Unit(benchmark::kMillisecond);

// ---- Playback timing: 2,000 key events 2 ms apart (every tenth at its predecessor's time) replayed on
// the real clock into a performer that notes when each arrives. Lateness is measured from the moment
// playback is asked for (mnsPlayMacro called): event i is due its timestamp after it, so a late start
// counts in every event.

constexpr int kPlayEvents = 2000;

// a[k] / b[k] for each round k both sides ran.
std::vector<double> perRoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k)
    if (b[k] > 0) ratios.push_back(a[k] / b[k]);
  return ratios;
}
std::vector<double> gLatenessMs, gDriftMs, gBareWaitLatenessMs, gBareWaitDriftMs;
// Per round: the playback's and the bare waits' lateness p99. A stall of the machine (tens of ms, now
// on one thread, now on the other) makes dozens of late events in its round; the median of the rounds
// keeps one such stall from deciding the comparison.
std::vector<double> gRoundP99Ms, gBareRoundP99Ms;
std::vector<int64_t> gArrivalUs(kPlayEvents);
std::atomic<int> gArrived{0};

int64_t playTimestampMs(int i) { return 2 * (i - i / 10); }

// The steady clock in microseconds, read by the standard library: the bare waits below use nothing of
// the player's.
int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void BM_MnsReplay2000(benchmark::State& state) {
  setUpMetaData();
  MnsMacro macro;
  for (int i = 0; i < kPlayEvents; ++i) {
    auto e = std::make_unique<MnsKeyEvent>();
    e->timestamp = playTimestampMs(i);
    e->keyCode = 46;
    e->action = i % 2 ? 2 : 1;
    macro.events.push_back(std::move(e));
  }
  BENCH_FAIL_IF(!mnsSaveMacroToFile(macro, "Replay"));
  mnsCreateMacroList();
  auto info = std::make_shared<MnsMacroInfo>();
  info->name = "Replay";
  info->id = -1;
  mnsCtx().macroViewModel->insertMacro(info);
  const MnsServices saved = mnsServices();
  mnsServices().imapHandleReplayedKeyEvent = [](uint32_t, uint32_t, uint16_t) {
    const int k = gArrived.fetch_add(1, std::memory_order_relaxed);
    if (k < kPlayEvents) gArrivalUs[static_cast<size_t>(k)] = steadyNowUs();
    return 0;
  };
  for (auto _ : state) {
    gArrived = 0;
    // Beside the playback, a bare thread waits for the same deadlines on the same clock: how late its
    // waits end is what the machine's load does to any timed wait now, apart from the playback's work.
    // Its deadlines count from before the thread is made, as the playback's from the call that asks for it.
    const int64_t bareStart = steadyNowUs();
    std::thread bareWaits([bareStart] {
      std::mutex mutex;
      std::condition_variable never;
      std::unique_lock<std::mutex> lock(mutex);
      const int64_t start = bareStart;
      for (int i = 0; i < kPlayEvents; ++i) {
        const int64_t due = start + playTimestampMs(i) * 1000;
        const Clock::time_point dueAt{std::chrono::microseconds(due)};
        while (Clock::now() < dueAt) never.wait_until(lock, dueAt);
        gBareWaitLatenessMs.push_back(double(steadyNowUs() - due) / 1000.0);
      }
      gBareWaitDriftMs.push_back(gBareWaitLatenessMs.back());
    });
    const int64_t asked = steadyNowUs();
    mnsPlayMacro("Replay", 0);
    // mnsPlayMacro answers nothing: a refused macro leaves the state stopped at once, a playback that
    // ends early leaves events missing, and one that never ends runs past its time many times over.
    const bool started = mnsIsMacroPlaying() || gArrived.load() > 0;
    const auto giveUp = Clock::now() + std::chrono::milliseconds(playTimestampMs(kPlayEvents - 1) * 10 + 30000);
    while (started && mnsIsMacroPlaying() && Clock::now() < giveUp) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bareWaits.join();
    QCoreApplication::processEvents();
    if (!started) bench::failAndExit(__func__, "mnsPlayMacro(\"Replay\") did not start the macro");
    if (mnsIsMacroPlaying()) bench::failAndExit(__func__, "the playback of \"Replay\" did not end within its deadline");
    if (gArrived.load() < kPlayEvents) {
      const std::string why = "the playback ended after " + std::to_string(gArrived.load()) + " of " +
                              std::to_string(kPlayEvents) + " events";
      bench::failAndExit(__func__, why.c_str());
    }
    for (int i = 0; i < kPlayEvents; ++i)
      gLatenessMs.push_back(double(gArrivalUs[size_t(i)] - asked - playTimestampMs(i) * 1000) / 1000.0);
    gDriftMs.push_back(gLatenessMs.back());
    const auto roundP99 = [](const std::vector<double>& all) {
      return bench::benchQuantile(std::vector<double>(all.end() - kPlayEvents, all.end()), 0.99);
    };
    gRoundP99Ms.push_back(roundP99(gLatenessMs));
    gBareRoundP99Ms.push_back(roundP99(gBareWaitLatenessMs));
  }
  QCoreApplication::processEvents();
  mnsServices() = saved;
}
BENCH_ROW(BM_MnsReplay2000)->Iterations(7)->Unit(benchmark::kMillisecond);

// ---- Search, tabs and deletion on the macro list

std::vector<double> gSearchMs, gSearchEndMs, gSearchEndChangedMs, gChangedReadMs, gRecentMs, gAllMacrosMs, gDeleteFolderMs;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_MnsSearchAndTabs1000(benchmark::State& state) {
  setUpMetaData();
  MnsMacroViewModel model;
  BENCH_FAIL_IF(!model.populate());
  for (int k = 0; k < 100; ++k) model.rows()[static_cast<size_t>(k * 10 + 1)]->order = k + 1;
  // The same document in two spellings: rewritten between searches, the file's bytes change as after
  // another instance's write.
  // The file's name is known before the rounds: the floor reads the file, it does not look for it.
  const QString path = QString::fromStdString(mnsMetaDataPath());
  QFile file(path);
  BENCH_FAIL_IF(!file.open(QIODevice::ReadOnly));
  const QByteArray indented = file.readAll();
  const QByteArray spellings[2] = {indented, QJsonDocument::fromJson(indented).toJson(QJsonDocument::Compact)};
  file.close();
  int spelling = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    BENCH_FAIL_IF(!model.searchString("(7"));
    gSearchMs.push_back(msSince(t0));
    t0 = Clock::now();
    model.searchString("");  // reads the file's open and visible flags back
    gSearchEndMs.push_back(msSince(t0));
    t0 = Clock::now();
    model.switchTab(1, true);
    gRecentMs.push_back(msSince(t0));
    t0 = Clock::now();
    model.switchTab(0, true);
    gAllMacrosMs.push_back(msSince(t0));
    spelling = 1 - spelling;
    std::ofstream(mnsMetaDataPath(), std::ios::binary | std::ios::trunc)
        << spellings[spelling].toStdString();
    // Its floor in the same round: the rewritten file read and parsed, nothing else. The side that goes
    // first alternates, so that neither always finds the file's pages just read by the other.
    const auto floorRead = [&path] {
      const auto start = Clock::now();
      QFile changed(path);
      BENCH_FAIL_IF(!changed.open(QIODevice::ReadOnly));
      benchmark::DoNotOptimize(QJsonDocument::fromJson(changed.readAll()).isObject());
      gChangedReadMs.push_back(msSince(start));
    };
    const bool floorFirst = spelling == 0;
    if (floorFirst) floorRead();
    BENCH_FAIL_IF(!model.searchString("(7"));
    t0 = Clock::now();
    model.searchString("");
    gSearchEndChangedMs.push_back(msSince(t0));
    if (!floorFirst) floorRead();
  }
  std::ofstream(mnsMetaDataPath(), std::ios::binary | std::ios::trunc) << spellings[0].toStdString();
}
BENCH_ROW(BM_MnsSearchAndTabs1000)->Iterations(60)->Unit(benchmark::kMillisecond);

// Runs last: it rewrites the metadata file the benchmarks above read. The instance's schedule list is
// there as in the player, with 50 schedules: 25 of macros in the folder and 25 of one outside it. Each
// deletion starts from the same state, whatever the rows before it left: the macro list file as set up
// and no list write waiting.
void BM_MnsDeleteFolder500(benchmark::State& state) {
  setUpMetaData();
  mnsCtx().instanceName = "Bench";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<MnsMacroInfo>> rows;
    auto folder = std::make_shared<MnsMacroInfo>();
    folder->name = "Folder";
    folder->isFolder = true;
    folder->folderOpen = true;
    rows.push_back(folder);
    MnsMacro macro;
    macro.events.push_back(std::make_unique<MnsKeyEvent>());
    for (int m = 1; m <= 500; ++m) {
      auto r = std::make_shared<MnsMacroInfo>();
      r->name = QString("In folder (%1)").arg(m);
      r->id = m;
      r->parentFolder = 0;
      rows.push_back(r);
      BENCH_FAIL_IF(!mnsSaveMacroToFile(macro, r->name.toStdString()));
    }
    auto model = std::make_shared<MnsMacroViewModel>();
    model->appendLoadedRows(std::move(rows));
    model->rebuildOrganization();
    mnsCtx().macroViewModel = model;
    std::filesystem::remove(mnsScheduleMacroFilePath("Bench"));
    mnsCreateScheduleList("Bench");
    const int64_t start = static_cast<int64_t>(std::time(nullptr) + 3600) * 1000;
    for (int k = 1; k <= 50; ++k) {
      const std::string name = k % 2 == 0 ? "Outside" : QString("In folder (%1)").arg(k * 10).toStdString();
      mnsSchedule().model->appendScheduleMacro(std::make_shared<MnsScheduleMacro>(
          k, std::make_shared<std::string>(name), start, 0, std::make_shared<bool>(false)));
    }
    mnsSaveScheduleMacroTofile();
    mnsDropMetaDataWrite();
    bench::writeFileOrFail(mnsMetaDataPath(), gMetaDataBytes, "macro list file");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    model->removeMacroRow("Folder");
    mnsWriteMacroMetaData();  // the one save, run here rather than by the event loop
    gDeleteFolderMs.push_back(msSince(t0));
    BENCH_FAIL_IF(model->rowCount() != 0 || mnsSchedule().model->rowCount() != 25);
  }
  mnsCtx().macroViewModel.reset();
  mnsSchedule().proxy.reset();
  mnsSchedule().model.reset();
}
BENCH_ROW(BM_MnsDeleteFolder500)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- Sync: the hook's cost with a target that stopped reading

std::vector<double> gSyncHookUs;
std::mutex gStallMutex;
std::condition_variable gStallCond;
bool gStallOver = false;

void BM_MnsSyncHookStalledTarget(benchmark::State& state) {
  constexpr int kRoundEvents = 5000;  // more than a queue holds: the stalled target is dropped in each round
  mnsServices().imapHandleKeyEvent = [](uint32_t, uint32_t, uint16_t) { return 0; };
  mnsServices().setExtraData = [](const std::string&) {};
  mnsServices().syncKeyEvent = [](IpcClient* c, int, bool) {
    if (c->serverName != "Stalled") return 0;
    std::unique_lock<std::mutex> lock(gStallMutex);
    gStallCond.wait(lock, [] { return gStallOver; });
    return 0;
  };
  MnsContext& ctx = mnsCtx();
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(ctx.mutex);
      ctx.syncState = kMnsSyncSourceActive;
      for (const char* name : {"Reading", "Stalled"})
        ctx.syncTargets.push_back(std::make_shared<MnsSyncTarget>(name, std::shared_ptr<IpcClient>(new IpcClient{name}), nullptr));
    }
    for (int k = 0; k < kRoundEvents; ++k) {
      const auto t0 = Clock::now();
      mnsOnKeyEvent(nullptr, k % 2 == 0 ? 1 : 2, 46, 0);
      gSyncHookUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
      std::lock_guard<std::mutex> lock(ctx.mutex);
      for (const auto& target : ctx.syncTargets) target->close(true);
      ctx.syncTargets.clear();
      ctx.syncState = kMnsSyncNone;
    }
    {
      std::lock_guard<std::mutex> lock(gStallMutex);
      gStallOver = true;
    }
    gStallCond.notify_all();
    mnsSyncWaitIdle(60000);
    std::lock_guard<std::mutex> lock(gStallMutex);
    gStallOver = false;
  }
  state.counters["p99_us"] = bench::benchQuantile(gSyncHookUs, 0.99);
}
BENCH_ROW(BM_MnsSyncHookStalledTarget)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  static int qargc = 1;
  static char qname[] = "bench_mns";
  static char* qargv[] = {qname, nullptr};
  QCoreApplication app(qargc, qargv);
  imapServices() = imapDefaultServices();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  benchmark::Shutdown();
  // Rows that did not run (filtered out) print nothing; a row that failed was printed as FAILED above.
  using bench::Aim;
  char detail[512];
  if (gHookedRan) {
    std::snprintf(detail, sizeof detail, "mnsOnKeyEvent p50 %.3f us p99 %.3f us, imapHandleKeyEvent p50 %.3f us p99 %.3f us",
                  gHooked.p50, gHooked.p99, gBare.p50, gBare.p99);
    // Both sides are the product's own code (the hook wraps the mapping call), so the ratio is read, not
    // aimed at: what the hook may cost is held by its heap allocations below.
    bench::printNoAim("key down/up among 100 Taps, the macro hook / the bare mapping call at p50",
                      gBare.p50 > 0 ? gHooked.p50 / gBare.p50 : 0, "x",
                      "both sides are the player's own code; reported beside the allocations' aim");
    std::printf("  %s\n", detail);
    std::snprintf(detail, sizeof detail, "bare call %.2f", gBare.allocationsPerEvent);
    bench::printAim("heap allocations per hooked key event", gHooked.allocationsPerEvent, "", Aim::AtMost, 0, detail);
  }
  if (!gPopulateMs.empty()) {
    const std::string cpu = fmt::format("its thread's processor time, median {:.2f} ms; {}", bench::benchMedian(gPopulateCpuMs),
                                        loadNote());
    bench::printAim("macro list of 1,000 macros in 50 folders filled from the file, median", bench::benchMedian(gPopulateMs),
                    " ms", Aim::AtMost, 15, cpu.c_str());
  }
  if (!gDocumentMs.empty()) {
    const std::string cpu = fmt::format("its thread's processor time, median {:.2f} ms; {}", bench::benchMedian(gDocumentCpuMs),
                                        loadNote());
    bench::printAim("save document of that list (document, changes, bytes), median", bench::benchMedian(gDocumentMs), " ms",
                    Aim::AtMost, 10, cpu.c_str());
  }
  if (!gCommitMs.empty()) {
    bench::printNoAim("commit of that save (lock, read, write, rename), median", bench::benchMedian(gCommitMs), " ms",
                      "timed apart from the save document's aim so that the disk's write and rename do not count"
                      " against it; reported only");
  }
  if (!gLogCallUs.empty()) {
    std::snprintf(detail, sizeof detail, "p50 %.2f us", bench::benchMedian(gLogCallUs));
    bench::printAim("activity log, mnsLogMacroEvent on its caller, p99", bench::benchQuantile(gLogCallUs, 0.99), " us",
                    Aim::AtMost, 20, detail);
  }
  if (!gLogCycleMs.empty()) {
    bench::printNoAim("activity log, one writer cycle on 100 entries (queue, lock, read, write, rename), median",
                      bench::benchMedian(gLogCycleMs), " ms", "a disk-bound cycle off the caller's thread; reported only");
  }
  if (!gLatenessMs.empty()) {
    // A timed wait cannot end earlier than the machine lets any thread's timed wait end: the playback's
    // floor is a bare thread's waits to the same deadlines in the same rounds, and its aim 1.2x their
    // p99, round by round.
    const std::vector<double> ratios = perRoundRatios(gRoundP99Ms, gBareRoundP99Ms);
    std::snprintf(detail, sizeof detail,
                  "median of %zu rounds' ratios, middle half %.2f-%.2fx; round p99 medians %.3f ms / %.3f ms; all "
                  "rounds' events: p50 %.3f ms, p99 %.3f ms, max %.3f ms, the bare waits' p99 %.3f ms; %s",
                  ratios.size(), bench::benchQuantile(ratios, 0.25), bench::benchQuantile(ratios, 0.75),
                  bench::benchMedian(gRoundP99Ms), bench::benchMedian(gBareRoundP99Ms), bench::benchMedian(gLatenessMs),
                  bench::benchQuantile(gLatenessMs, 0.99), bench::benchQuantile(gLatenessMs, 1.0),
                  bench::benchQuantile(gBareWaitLatenessMs, 0.99), loadNote().c_str());
    bench::printAim("playback of 2,000 events 2 ms apart on the real clock, lateness p99 / a bare thread's timed waits' "
                    "p99 to the same deadlines",
                    bench::benchMedian(ratios), "x", Aim::AtMost, 1.2, detail);
  }
  if (!gDriftMs.empty()) {
    const std::vector<double> ratios = perRoundRatios(gDriftMs, gBareWaitDriftMs);
    std::snprintf(detail, sizeof detail,
                  "median of %zu rounds' ratios, middle half %.2f-%.2fx; medians %.3f ms / %.3f ms, the playback's "
                  "largest %.3f ms",
                  ratios.size(), bench::benchQuantile(ratios, 0.25), bench::benchQuantile(ratios, 0.75),
                  bench::benchMedian(gDriftMs), bench::benchMedian(gBareWaitDriftMs), bench::benchQuantile(gDriftMs, 1.0));
    bench::printAim("playback of 2,000 events, the last event's lateness / the bare thread's last wait's",
                    bench::benchMedian(ratios), "x", Aim::AtMost, 1.2, detail);
  }
  if (!gSearchMs.empty()) {
    bench::printAim("macro list of 1,050 rows, searchString, median", bench::benchMedian(gSearchMs), " ms", Aim::AtMost, 5);
  }
  if (!gSearchEndMs.empty()) {
    bench::printAim("macro list, ending the search (file re-read), median", bench::benchMedian(gSearchEndMs), " ms",
                    Aim::AtMost, 5);
  }
  if (!gSearchEndChangedMs.empty()) {
    // Most of it is the file's read and parse, so its floor is the same file's bare read and parse in
    // the same round.
    const std::vector<double> ratios = perRoundRatios(gSearchEndChangedMs, gChangedReadMs);
    std::snprintf(detail, sizeof detail, "median of %zu rounds' ratios, middle half %.2f-%.2fx; medians %.3f ms / %.3f ms",
                  ratios.size(), bench::benchQuantile(ratios, 0.25), bench::benchQuantile(ratios, 0.75),
                  bench::benchMedian(gSearchEndChangedMs), bench::benchMedian(gChangedReadMs));
    bench::printAim("macro list, ending the search on a file another instance rewrote since / the same file's bare read "
                    "and parse",
                    bench::benchMedian(ratios), "x", Aim::AtMost, 1.25, detail);
  }
  if (!gRecentMs.empty()) {
    bench::printAim("macro list, switchTab to Recent, median", bench::benchMedian(gRecentMs), " ms", Aim::AtMost, 5);
  }
  if (!gAllMacrosMs.empty()) {
    bench::printAim("macro list, switchTab back to All macros, median", bench::benchMedian(gAllMacrosMs), " ms",
                    Aim::AtMost, 5);
  }
  if (!gDeleteFolderMs.empty()) {
    bench::printNoAim("deleting a folder of 500 macros (rows, files, their schedules and the metadata write), median",
                      bench::benchMedian(gDeleteFolderMs), " ms", "disk-bound (500 files removed); reported only");
  }
  if (!gSyncHookUs.empty()) {
    std::snprintf(detail, sizeof detail, "p50 %.2f us, max %.2f us", bench::benchMedian(gSyncHookUs),
                  bench::benchQuantile(gSyncHookUs, 1.0));
    bench::printAim("sync source key hook, two targets, one stopped reading, p99", bench::benchQuantile(gSyncHookUs, 0.99),
                    " us", Aim::AtMost, 50, detail);
  }
  std::fflush(stdout);
  bench::removeTempDir();  // _Exit runs no destructors
  std::_Exit(bench::exitStatus());
}
