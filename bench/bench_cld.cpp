// What a cloud request costs its caller: building a request with the installation's identity and the
// client items, and handing a form POST to the cloud thread (which never blocks on the network). The
// hand-over goes to a loopback port that refuses at once, so the cloud thread keeps up.
// Statistics events, with the cloud down: the caller's cost per event, each call finding the cloud thread
// asleep as it does in use (events come seconds apart), beside the bare hand-over of the same texts to the
// cloud thread asleep in its event loop, and beside the configuration reads the event makes, in interleaved rounds; and events over HTTPS to the fake
// cloud beside a bare network manager sending the same bodies on 4 connections, in interleaved rounds.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <algorithm>
#include <functional>
#include <vector>

#include "bench_rows.h"
#include "cld/cld.h"
#include "cld/cld_context.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace {

int errorsOnly(int, int level) { return level == XLOG_E; }

pid_t g_cloudPid = -1;
std::string g_cloudUrl;
std::string g_cloudCa;
std::string g_cloudLog;

// The tests' fake cloud over TLS, on a port of its own; its "URL" and "CA" lines say where it is.
void startFakeCloud(const std::string& dir) {
  g_cloudLog = dir + "/requests.jsonl";
  int out[2];
  if (::pipe(out) != 0) std::abort();
  g_cloudPid = ::fork();
  if (g_cloudPid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string& log = g_cloudLog;
    const std::string ca = dir + "/ca";
    ::execlp("python3", "python3", LKV_FAKE_CLOUD, "--log", log.c_str(), "--tls", "--ca-dir", ca.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  while (text.find("READY\n") == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) std::abort();
    text.append(buffer, size_t(n));
  }
  ::close(out[0]);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.rfind("URL ", 0) == 0) g_cloudUrl = line.substr(4);
    if (line.rfind("CA ", 0) == 0) g_cloudCa = line.substr(3);
    at = end + 1;
  }
}

void setUp() {
  static int argc = 1;
  static char name[] = "bench_cld";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  const std::string dir = bench::tempDir("lkv-bench-cld");  // removed at exit
  if (dir.empty()) std::abort();
  setenv("LKV_SYSROOT", (dir + "/sysroot").c_str(), 1);
  std::filesystem::create_directories(dir + "/sysroot/locks");
  const std::string path = dir + "/larkvale.conf";
  FILE* f = std::fopen(path.c_str(), "wb");
  const std::string content =
      "lkv.instance.Pie64_2.display_name=\"Pie64_2\"\nlkv.larkvale_cloud_url=\"http://127.0.0.1:9\"\n"
      "lkv.guid=\"6a1f0b2c-1d2e-4f50-8a9b-0c1d2e3f4a5b\"\nlkv.larkvale_account_id=\"first+last@example.org\"\n"
      "lkv.locale=\"en-US\"\nlkv.country=\"US\"\n";
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  xlogGetLogger()->isEnabled = &errorsOnly;
  if (confInit(path, false, false) != 0 || confSetCurrentInstance("Pie64_2") != 0) std::abort();
  // The fake cloud's CA is trusted by the cloud thread, which reads it when it starts.
  startFakeCloud(dir);
  setenv("LKV_CLOUD_CA_FILE", g_cloudCa.c_str(), 1);
  cldInit("Pie64_2", false);
}

// Per-call times of `call`, run `count` times, as the p50 in microseconds.
template <typename P, typename F>
double p50Micros(benchmark::State& state, P pace, F call) {
  std::vector<double> times;
  for (auto _ : state) {
    pace();
    const auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  const double p50 = times[times.size() / 2];
  state.counters["p50_us"] = p50;
  return p50;
}

void waitIdle() {
  while (cldGetPendingRequests() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Whether the thread named `name` of this process sleeps (state S in /proc); false when there is none.
bool threadAsleep(const char* name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  }
  return false;
}

// Paces the events as they come in use: what was queued has ended, a pause passes and the cloud
// thread waits for work again.
void waitCloudAsleep() {
  waitIdle();
  do std::this_thread::sleep_for(std::chrono::milliseconds(2));
  while (!threadAsleep("CldThread"));
}

// The floor of an event's hand-over: the same texts handed straight to the cloud thread asleep in its
// event loop by a queued call, which sends them as a form POST as an event's row is sent. The thread
// must be the cloud thread: its network manager lives there, and a thread whose last work was a POST
// through that manager takes a queued call measurably dearer (4.6-4.9 us against 3.1-3.3 us here) than
// one whose last work was nothing; paced as the events are, each call finds it in that state.
class BareHandOver {
 public:
  void send(std::vector<std::string> texts) {
    cldBeginRequest();  // ended by the call once its POST is handed on, so that waitIdle waits for both
    QMetaObject::invokeMethod(
        cldCtx().networkManager,
        [texts = std::move(texts)] {
          QUrlQuery* form = cldGetPlayerQuery();
          for (const std::string& text : texts) form->addQueryItem(QStringLiteral("arg"), QString::fromStdString(text));
          cldPostAsync(cldCreateRequest("/game_deck/setting_stats"), form, nullptr);
          cldEndRequest();
        },
        Qt::QueuedConnection);
  }
  // Paced as the events are: what was sent has ended, a pause passes and the cloud thread sleeps again.
  void waitAsleep() { waitCloudAsleep(); }
};

// The median of `calls` single calls of f, each made after `pace()` (outside the timing).
template <class F, class P>
double pacedMedianMicros(F&& f, P&& pace, int calls) {
  std::vector<double> times;
  for (int k = 0; k < calls; ++k) {
    pace();
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return bench::benchMedian(std::move(times));
}

void sendSettingEvent() {
  cldSendSettingStats("game_settings", "full_screen_launch", "com.example.game", "enabled", "toast", "", "");
}

void sendEngineBootEvent() { cldSendEngineBootStats("vtx_state", "enabled"); }

void readEngineBootConfiguration() {
  benchmark::DoNotOptimize(confGetBoolDefaultWhenEmpty("lkv.status.raw_mode", false));
  benchmark::DoNotOptimize(confGetString("lkv.status.hypervisor"));
}

// The cloud down (a port that refuses): what the caller of a statistics event pays, each call finding the
// cloud thread asleep.
void BM_SendSettingStats(benchmark::State& state) {
  p50Micros(state, [&state] {
    state.PauseTiming();
    waitCloudAsleep();
    state.ResumeTiming();
  }, sendSettingEvent);
  waitIdle();
}
BENCHMARK(BM_SendSettingStats)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SendEngineBootStats(benchmark::State& state) {
  p50Micros(state, [&state] {
    state.PauseTiming();
    waitCloudAsleep();
    state.ResumeTiming();
  }, sendEngineBootEvent);
  waitIdle();
}
BENCHMARK(BM_SendEngineBootStats)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly(true);

// A paced event beside the floor of the same hand-over to a thread asleep in its event loop, in rounds
// of 15 single calls a side (the side that goes first alternating); the figure is the median of the
// per-round ratios of their medians.
bench::PairedRatio settingEventToBareHandOver(BareHandOver& bare) {
  return bench::pairedRatioOf(
      [] { return pacedMedianMicros(sendSettingEvent, waitCloudAsleep, 15); },
      [&bare] {
        return pacedMedianMicros(
            [&bare] {
              bare.send({"game_settings", "full_screen_launch", "com.example.game", "enabled", "toast", "", ""});
            },
            [&bare] { bare.waitAsleep(); }, 15);
      },
      41, 121, 40);
}

// The engine boot event beside its floor: the configuration reads it makes and the bare hand-over of
// its six texts to a thread asleep in its event loop, both paced as above, in interleaved rounds.
bench::PairedRatio engineBootToItsFloor(BareHandOver& bare) {
  return bench::pairedRatioOf(
      [] { return pacedMedianMicros(sendEngineBootEvent, waitCloudAsleep, 15); },
      [&bare] {
        return pacedMedianMicros(
            [&bare] {
              readEngineBootConfiguration();
              bare.send({"vtx_state", "success", "engine_mode_plus", "user_boot", "", "enabled"});
            },
            [&bare] { bare.waitAsleep(); }, 15);
      },
      41, 121, 40);
}

// The engine boot event's own work beside the configuration reads it makes, the hand-over's wake left
// out: events in a row (the first of each round wakes the cloud thread, the others find it awake) against
// the reads, 21 single calls a side a round, the queue emptied after each round outside the timing.
bench::PairedRatio engineBootToItsReads() {
  return bench::pairedRatioOf(
      [] {
        const double p50 = bench::medianCallMicros(sendEngineBootEvent, 21);
        waitIdle();
        return p50;
      },
      [] { return bench::medianCallMicros(readEngineBootConfiguration, 21); }, 101, 1001, 10);
}

// Events over HTTPS to the fake cloud: the cloud thread's statistics queue beside a bare network manager
// on this thread sending the same bodies 4 at a time, on connections it keeps, in interleaved rounds of
// kHttpsBatch events a side (the fake cloud answers some 90 requests a second on a loaded machine, so
// 10,000 events a side took over ten minutes). The figure is the median of the per-round time ratios.
constexpr int kHttpsBatch = 300;
bench::PairedRatio g_httpsRatio;
int g_httpsSent = 0;      // events the cloud thread's side queued
int g_httpsReceived = 0;  // of them, the ones the fake cloud logged

// One batch through the statistics queue, fed no faster than it takes them (so none is dropped).
double statsBatchMicros() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kHttpsBatch; ++i) {
    while (cldGetQueuedStats() >= 200) std::this_thread::sleep_for(std::chrono::microseconds(100));
    cldSendSettingStats("bench_thread", std::to_string(i), "", "", "", "", "");
  }
  waitIdle();
  g_httpsSent += kHttpsBatch;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The log lines of the fake cloud that hold `text`.
int loggedRequestsWith(const std::string& text) {
  std::ifstream log(g_cloudLog);
  int count = 0;
  for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos;
  return count;
}

void BM_StatsOverHttps(benchmark::State& state) {
  confSetString("lkv.larkvale_cloud_url", g_cloudUrl);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(tls.caCertificates() + QSslCertificate::fromPath(QString::fromStdString(g_cloudCa)));
  std::unique_ptr<QNetworkRequest> model(cldCreateRequest("/game_deck/setting_stats"));
  model->setSslConfiguration(tls);
  std::vector<QByteArray> bodies;
  for (int i = 0; i < kHttpsBatch; ++i) {
    std::unique_ptr<QUrlQuery> form(cldGetPlayerQuery());
    for (const auto& [k, v] : std::vector<std::pair<const char*, std::string>>{
             {"event_type", "bench_bare"}, {"sub_event_type", std::to_string(i)}, {"arg1", ""}, {"arg2", ""},
             {"arg3", ""}, {"arg4", ""}, {"arg5", ""}})
      form->addQueryItem(k, QString::fromStdString(v));
    bodies.push_back(cldFormBody(*form));
  }
  QNetworkAccessManager manager;
  auto bareBatchMicros = [&] {
    const auto start = std::chrono::steady_clock::now();
    QEventLoop loop;
    int next = 0;
    int done = 0;
    std::function<void()> send = [&] {
      QNetworkReply* reply = manager.post(*model, bodies[size_t(next++)]);
      QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
        reply->deleteLater();
        if (++done == kHttpsBatch) loop.quit();
        if (next < kHttpsBatch) send();
      });
    };
    for (int i = 0; i < 4; ++i) send();
    loop.exec();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) g_httpsRatio = bench::pairedRatioOf(statsBatchMicros, bareBatchMicros, 5, 11, 60);
  confSetString("lkv.larkvale_cloud_url", "http://127.0.0.1:9");
  g_httpsReceived = loggedRequestsWith("event_type=bench_thread");
}
BENCHMARK(BM_StatsOverHttps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BuildInstanceRequestWithClientItems(benchmark::State& state) {
  for (auto _ : state) {
    QNetworkRequest* request = cldCreateInstanceRequest("/rv3/promotions");
    QUrlQuery* query = cldGetClientQuery();
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(query);
    delete request;
    delete query;
  }
}
BENCHMARK(BM_BuildInstanceRequestWithClientItems);

void BM_HandOverFormPost(benchmark::State& state) {
  for (auto _ : state) {
    cldPostAsync(cldCreateRequest("/game_deck/get_conf_updates"), cldGetPlayerQuery(), nullptr);
  }
  // Outside the timed loop: the refusals drain before the next repetition.
  while (cldGetPendingRequests() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_HandOverFormPost)->Iterations(2000)->Repetitions(5);

// The hand-over's aim is checked on single calls, in 10 rounds of 200 with the refusals drained between
// them: the figure is the median of the rounds' medians. The row's figure is the mean of 2,000 calls in
// a row, which a few calls held up for whole milliseconds by the machine's load decide (its five
// repetitions read 22-186 us in one run, single calls 13 us at the median and 7-9 ms at most).
struct FormPostCalls {
  double median = 0, p99 = 0, max = 0;
  int calls = 0;
};

FormPostCalls formPostCalls() {
  constexpr int kRounds = 10, kCalls = 200;
  std::vector<double> medians, all;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> times;
    for (int k = 0; k < kCalls; ++k) {
      const auto start = std::chrono::steady_clock::now();
      cldPostAsync(cldCreateRequest("/game_deck/get_conf_updates"), cldGetPlayerQuery(), nullptr);
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    medians.push_back(bench::benchMedian(times));
    all.insert(all.end(), times.begin(), times.end());
    while (cldGetPendingRequests() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {bench::benchMedian(medians), bench::benchQuantile(all, 0.99), bench::benchQuantile(all, 1.0),
          kRounds * kCalls};
}

}  // namespace

int main(int argc, char** argv) {
  setUp();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // No caller waits for the network: an event costs its caller its reads, its texts and one wake of the
  // sleeping cloud thread. The absolute aim holds when the bare hand-over of the texts to the cloud thread,
  // measured in the same rounds, leaves room for it; when the machine makes that wake alone dearer, the
  // aim is relative to it.
  BareHandOver bare;
  if (const double p50 = rows.counter("BM_SendSettingStats", "p50_us"); p50 > 0) {
    const bench::PairedRatio r = settingEventToBareHandOver(bare);
    char what[200];
    std::snprintf(what, sizeof what,
                  "setting statistics event on its caller, p50 of calls finding the cloud thread asleep: %.2f us "
                  "(row %.2f us); / bare queued call of its texts to the cloud thread asleep in its event loop",
                  r.medianA, p50);
    if (r.medianB <= 5.0 / 1.5) {
      bench::printAim("setting statistics event on its caller, p50 of calls finding the cloud thread asleep",
                      r.medianA, " us", bench::Aim::AtMost, 5);
    } else {
      std::printf("a bare queued call of the texts to the cloud thread asleep in its event loop takes %.2f us here, over 1/1.5 of the "
                  "5 us aim: the aim is 1.5x that floor\n",
                  r.medianB);
    }
    bench::printRatioAim(what, r, bench::Aim::AtMost, 1.5);
  }
  if (rows.us("BM_SendEngineBootStats") > 0) {
    const bench::PairedRatio own = engineBootToItsReads();
    bench::printRatioAim("engine boot event on its caller, cloud thread awake / its configuration reads", own,
                         bench::Aim::AtMost, 3);
    const bench::PairedRatio paced = engineBootToItsFloor(bare);
    bench::printRatioAim(
        "engine boot event on its caller, cloud thread asleep / its configuration reads + bare queued call of "
        "its texts to the cloud thread asleep in its event loop",
        paced, bench::Aim::AtMost, 1.5);
  }
  if (g_httpsRatio.rounds > 0) {
    // Time per batch: at most 1.25x the bare manager's is a rate of at least 0.8x its rate.
    char what[160];
    std::snprintf(what, sizeof what, "events over HTTPS, %d a side a round: statistics queue / bare network manager, time",
                  kHttpsBatch);
    bench::printRatioAim(what, g_httpsRatio, bench::Aim::AtMost, 1.25);
    const int dropped = g_httpsSent - g_httpsReceived;
    char detail[160];
    std::snprintf(detail, sizeof detail, "%d of %d queued events reached the fake cloud; %.0f events/s beside %.0f",
                  g_httpsReceived, g_httpsSent, kHttpsBatch * 1e6 / g_httpsRatio.medianA,
                  kHttpsBatch * 1e6 / g_httpsRatio.medianB);
    bench::printAim("statistics events dropped on the way", dropped, "", bench::Aim::AtMost, 0, detail);
  }
  rows.aimAtMost("instance request with client items built", "BM_BuildInstanceRequestWithClientItems", 20);
  if (const double mean = rows.us("BM_HandOverFormPost"); mean > 0) {
    const FormPostCalls calls = formPostCalls();
    char detail[240];
    std::snprintf(detail, sizeof detail,
                  "median of single calls over %d calls in 10 rounds, p99 %.1f us, max %.0f us; the row's mean of "
                  "2,000 calls in a row %.2f us",
                  calls.calls, calls.p99, calls.max, mean);
    bench::printAim("form POST handed to the cloud thread", calls.median, " us", bench::Aim::AtMost, 50, detail);
  }
  cldFini();
  ::kill(g_cloudPid, SIGTERM);
  ::waitpid(g_cloudPid, nullptr, 0);
  return 0;
}
