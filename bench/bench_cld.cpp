// What a cloud request costs its caller: building a request with the installation's identity and the
// client items, and handing a form POST to the cloud thread (which never blocks on the network). The
// hand-over goes to a loopback port that refuses at once, so the cloud thread keeps up.
// Statistics events: the caller's cost per event (p50 of single calls), and beside the configuration reads
// the event makes (interleaved single calls), with the cloud down; and 10,000 events over HTTPS to the
// fake cloud beside a bare
// network manager sending the same bodies on 4 connections.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The tests' fake cloud over TLS, on a port of its own; its "URL" and "CA" lines say where it is.
void startFakeCloud(const std::string& dir) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  g_cloudPid = ::fork();
  if (g_cloudPid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string log = dir + "/requests.jsonl";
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
  std::string dir = std::filesystem::temp_directory_path().string() + "/lkv-bench-cld-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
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
template <typename F>
double p50Micros(benchmark::State& state, F call) {
  std::vector<double> times;
  for (auto _ : state) {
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

// The cloud down (a port that refuses): what the caller of a statistics event pays.
void BM_SendSettingStats(benchmark::State& state) {
  p50Micros(state, [] { cldSendSettingStats("game_settings", "full_screen_launch", "com.example.game", "enabled", "toast", "", ""); });
  waitIdle();
}
BENCHMARK(BM_SendSettingStats)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SendEngineBootStats(benchmark::State& state) {
  p50Micros(state, [] { cldSendEngineBootStats("vtx_state", "enabled"); });
  waitIdle();
}
BENCHMARK(BM_SendEngineBootStats)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);

// The engine boot event beside the configuration reads it makes, in rounds: each round times 21 events
// one by one and then 21 reads one by one (the side that goes first alternating) and keeps the ratio of
// their medians, so that the machine's load weighs on both alike; the figure is the median of the
// per-round ratios. Events in a row find the cloud thread already woken, as in the p50 row (a lone
// event also pays for waking it, a call queued to its event loop: some 30 us on a loaded machine). The
// queue is emptied after each round, outside the timing.
bench::PairedRatio engineBootToItsReads() {
  return bench::pairedRatioOf(
      [] {
        const double p50 = bench::medianCallMicros([] { cldSendEngineBootStats("vtx_state", "enabled"); }, 21);
        waitIdle();
        return p50;
      },
      [] {
        return bench::medianCallMicros(
            [] {
              benchmark::DoNotOptimize(confGetBoolDefaultWhenEmpty("lkv.status.raw_mode", false));
              benchmark::DoNotOptimize(confGetString("lkv.status.hypervisor"));
            },
            21);
      },
      101, 1001, 10);
}

constexpr int kEvents = 10000;

// 10,000 events to the fake cloud over HTTPS, fed no faster than the queue takes them (none dropped).
void BM_StatsToFakeCloud(benchmark::State& state) {
  confSetString("lkv.larkvale_cloud_url", g_cloudUrl);
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      while (cldGetQueuedStats() >= 200) std::this_thread::sleep_for(std::chrono::microseconds(100));
      cldSendSettingStats("bench", std::to_string(i), "", "", "", "", "");
    }
    waitIdle();
  }
  confSetString("lkv.larkvale_cloud_url", "http://127.0.0.1:9");
  state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatsToFakeCloud)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bodies from a bare network manager on this thread, 4 requests at a time.
void BM_BareManagerToFakeCloud(benchmark::State& state) {
  confSetString("lkv.larkvale_cloud_url", g_cloudUrl);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(tls.caCertificates() + QSslCertificate::fromPath(QString::fromStdString(g_cloudCa)));
  QNetworkRequest* model = cldCreateRequest("/game_deck/setting_stats");
  model->setSslConfiguration(tls);
  std::vector<QByteArray> bodies;
  for (int i = 0; i < kEvents; ++i) {
    QUrlQuery* form = cldGetPlayerQuery();
    for (const auto& [k, v] : std::vector<std::pair<const char*, std::string>>{
             {"event_type", "bench"}, {"sub_event_type", std::to_string(i)}, {"arg1", ""}, {"arg2", ""},
             {"arg3", ""}, {"arg4", ""}, {"arg5", ""}})
      form->addQueryItem(k, QString::fromStdString(v));
    bodies.push_back(cldFormBody(*form));
    delete form;
  }
  for (auto _ : state) {
    QNetworkAccessManager manager;
    QEventLoop loop;
    int next = 0;
    int done = 0;
    std::function<void()> send = [&] {
      QNetworkReply* reply = manager.post(*model, bodies[next++]);
      QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
        reply->deleteLater();
        if (++done == kEvents) loop.quit();
        if (next < kEvents) send();
      });
    };
    for (int i = 0; i < 4; ++i) send();
    loop.exec();
  }
  delete model;
  confSetString("lkv.larkvale_cloud_url", "http://127.0.0.1:9");
  state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareManagerToFakeCloud)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
  setUp();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // No caller waits for the network: an event costs its caller little more than the reads it makes.
  if (const double p50 = rows.counter("BM_SendSettingStats", "p50_us"); p50 > 0)
    bench::printAim("setting statistics event on its caller, p50", p50, " us", bench::Aim::AtMost, 5);
  if (rows.us("BM_SendEngineBootStats") > 0) {
    const bench::PairedRatio boot = engineBootToItsReads();
    bench::printRatioAim("engine boot event on its caller / its configuration reads", boot, bench::Aim::AtMost, 3);
  }
  rows.ratioAtMost("10,000 events over HTTPS / bare network manager", "BM_StatsToFakeCloud",
                   "BM_BareManagerToFakeCloud", 1.25);
  rows.aimAtMost("instance request with client items built", "BM_BuildInstanceRequestWithClientItems", 20);
  rows.aimAtMost("form POST handed to the cloud thread", "BM_HandOverFormPost", 50);
  cldFini();
  ::kill(g_cloudPid, SIGTERM);
  ::waitpid(g_cloudPid, nullptr, 0);
  return 0;
}
