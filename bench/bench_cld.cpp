// What a cloud request costs its caller: building a request with the installation's identity and the
// client items, and handing a form POST to the cloud thread (which never blocks on the network). The
// hand-over goes to a loopback port that refuses at once, so the cloud thread keeps up. Both are timed
// as single calls in rounds; the figure is the median of the rounds' medians, with the p99 of all
// calls beside it.
// Statistics events, with the cloud down: the caller's cost per event, each call finding the cloud thread
// asleep as it does in use (events come seconds apart), beside the bare hand-over of the same texts to a
// thread asleep in poll (a copy under a mutex and an eventfd write), and beside the configuration reads
// the event makes, in interleaved rounds, with what a bare wake of a sleeping thread costs beside them;
// and events over HTTPS to a server in this program that answers at once, beside a bare network
// manager sending the same bodies on 4 connections, in interleaved rounds.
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
#include <mutex>
#include <map>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <future>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "bench_rows.h"
#include "cld/cld.h"
#include "cld/cld_context.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace {

int errorsOnly(int, int level) { return level == XLOG_E; }

// The test CA and a server certificate it signed, made in `dir` by the fake cloud's own routine; the
// CA file, the certificate and the key, or empty texts when they could not be made.
struct BenchCertificates {
  std::string ca, cert, key;
};

BenchCertificates makeCertificates(const std::string& dir) {
  const std::string script = std::filesystem::path(LKV_FAKE_CLOUD).parent_path().string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("python3", "python3", "-c",
             "import sys; sys.path.insert(0, sys.argv[1]); import fake_cloud; fake_cloud.make_certificates(sys.argv[2])",
             script.c_str(), dir.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

// An HTTPS/1.1 server on 127.0.0.1 on a thread of its own that answers every request at once with 200
// and an empty body, on connections it keeps open: what the network side of an event costs without a
// server's own work. It counts the requests whose body holds a text.
class InstantServer : public QTcpServer {
 public:
  InstantServer(const BenchCertificates& files, QByteArray counted, QByteArray other)
      : counted_(std::move(counted)), other_(std::move(other)) {
    QFile certFile(QString::fromStdString(files.cert)), keyFile(QString::fromStdString(files.key));
    if (certFile.open(QIODevice::ReadOnly)) cert_ = QSslCertificate(&certFile, QSsl::Pem);
    if (keyFile.open(QIODevice::ReadOnly)) key_ = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
  }
  int counted() const { return countedRequests_.load(); }
  // The first body received that holds the counted text, and the first that holds the other one.
  std::pair<QByteArray, QByteArray> firstBodies() {
    std::lock_guard<std::mutex> lock(bodiesMutex_);
    return {firstCounted_, firstOther_};
  }

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    socket->setLocalCertificate(cert_);
    socket->setPrivateKey(key_);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
      // A client sends a request's head and body in two writes and holds the second until the first is
      // acknowledged: acknowledge at once, as the kernel would not for up to 40 ms with nothing to send.
      const int one = 1;
      ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      buffer->append(socket->readAll());
      for (;;) {
        const int headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        int length = 0;
        const QByteArray header = buffer->left(headerEnd).toLower();
        if (const int at = header.indexOf("content-length:"); at >= 0)
          length = header.mid(at + 15, header.indexOf('\r', at) - at - 15).trimmed().toInt();
        if (buffer->size() < headerEnd + 4 + length) return;
        const QByteArray body = buffer->mid(headerEnd + 4, length);
        if (body.contains(counted_)) ++countedRequests_;
        {
          std::lock_guard<std::mutex> lock(bodiesMutex_);
          if (firstCounted_.isEmpty() && body.contains(counted_)) firstCounted_ = body;
          if (firstOther_.isEmpty() && body.contains(other_)) firstOther_ = body;
        }
        buffer->remove(0, headerEnd + 4 + length);
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
      }
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
  }

 private:
  QByteArray counted_, other_;
  std::mutex bodiesMutex_;
  QByteArray firstCounted_, firstOther_;
  QSslCertificate cert_;
  QSslKey key_;
  std::atomic<int> countedRequests_{0};
};

// The server's thread and its address.
struct InstantServerThread {
  QThread* thread = nullptr;
  InstantServer* server = nullptr;
  std::string url;
  InstantServerThread(const BenchCertificates& files, const QByteArray& counted, const QByteArray& other) {
    std::promise<std::string> listening;
    std::future<std::string> address = listening.get_future();
    thread = QThread::create([this, files, counted, other, &listening] {
      InstantServer own(files, counted, other);
      server = &own;
      listening.set_value(own.listen(QHostAddress::LocalHost)
                              ? "https://127.0.0.1:" + std::to_string(own.serverPort())
                              : std::string());
      QEventLoop loop;
      loop.exec();  // until QThread::quit, which ends every event loop of the thread
      server = nullptr;
    });
    thread->start();
    url = address.get();
  }
  ~InstantServerThread() {
    thread->quit();
    thread->wait();
    delete thread;
  }
};

std::string g_cloudCa;
std::unique_ptr<InstantServerThread> g_server;

void setUp() {
  static int argc = 1;
  static char name[] = "bench_cld";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  const std::string dir = bench::tempDir("lkv-bench-cld");  // removed at exit
  setenv("LKV_SYSROOT", (dir + "/sysroot").c_str(), 1);
  bench::makeFolders(dir + "/sysroot/locks", "system root");
  const std::string path = dir + "/larkvale.conf";
  const std::string content =
      "lkv.instance.Pie64_2.display_name=\"Pie64_2\"\nlkv.larkvale_cloud_url=\"http://127.0.0.1:9\"\n"
      "lkv.guid=\"6a1f0b2c-1d2e-4f50-8a9b-0c1d2e3f4a5b\"\nlkv.larkvale_account_id=\"first+last@example.org\"\n"
      "lkv.locale=\"en-US\"\nlkv.country=\"US\"\n";
  bench::writeFileOrFail(path, content, "configuration file");
  xlogGetLogger()->isEnabled = &errorsOnly;
  BENCH_FAIL_IF(confInit(path, false, false) != 0 || confSetCurrentInstance("Pie64_2") != 0);
  // The server's CA is trusted by the cloud thread, which reads it when it starts.
  const BenchCertificates files = makeCertificates(dir + "/ca");
  BENCH_FAIL_IF(files.ca.empty());
  g_cloudCa = files.ca;
  g_server = std::make_unique<InstantServerThread>(files, QByteArray("event_type=bench_thread"),
                                                   QByteArray("event_type=bench_bare"));
  BENCH_FAIL_IF(g_server->url.empty());
  setenv("LKV_CLOUD_CA_FILE", g_cloudCa.c_str(), 1);
  BENCH_FAIL_IF(cldInit("Pie64_2", false) != 0);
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

// How long a wait between timings may last before the program gives up with FAILED: far beyond what
// the cloud thread takes to drain its requests to a port that refuses at once or to the instant server.
constexpr auto kWaitDeadline = std::chrono::seconds(60);

// Sleeps `step` until done() holds; past kWaitDeadline the program ends with FAILED naming `what`.
template <class Done>
void waitWithDeadline(const char* what, std::chrono::microseconds step, Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) bench::failAndExit(what, "not reached within 60 s");
    std::this_thread::sleep_for(step);
  }
}

void waitIdle() {
  waitWithDeadline("the cloud thread's pending requests drained", std::chrono::milliseconds(1),
                   [] { return cldGetPendingRequests() <= 0; });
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
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  waitWithDeadline("the cloud thread asleep again", std::chrono::milliseconds(2),
                   [] { return threadAsleep("CldThread"); });
}

// What waking a sleeping thread costs the waker here, apart from any hand-over: a write to an eventfd that
// a thread (scheduled as the cloud thread is) waits on in poll(), beside the same write to an eventfd
// nobody waits on. Every event's hand-over to the sleeping cloud thread makes such a wake.
class BareWake {
 public:
  // `name`: the thread's, looked for by waitAsleep; `onWake`: run by the thread after each wake.
  explicit BareWake(const char* name = "BareWake", std::function<void()> onWake = {})
      : name_(name), onWake_(std::move(onWake)), thread_([this] { run(); }) {}
  ~BareWake() {
    stop_ = true;
    wake();
    thread_.join();
    ::close(watched_);
    ::close(unwatched_);
  }
  void wake() { ::eventfd_write(watched_, 1); }
  void writeUnwatched() { ::eventfd_write(unwatched_, 1); }
  // What was written has been taken, a pause passes and the thread sleeps again.
  void waitAsleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    waitWithDeadline("a bare floor thread asleep again", std::chrono::milliseconds(2),
                     [this] { return threadAsleep(name_); });
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), name_);
    const sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    while (!stop_) {
      pollfd watch{watched_, POLLIN, 0};
      ::poll(&watch, 1, -1);
      eventfd_t count = 0;
      ::eventfd_read(watched_, &count);
      if (onWake_ && !stop_) onWake_();
    }
  }
  const char* const name_;
  const std::function<void()> onWake_;
  const int watched_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int unwatched_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor of an event's hand-over, with nothing of the player's: its texts copied under a mutex into
// slots kept between calls (no allocation once they have grown), and an eventfd write waking a thread
// asleep in poll (scheduled as the cloud thread is), which copies them out under the same mutex. The
// least it costs to hand the same bytes to a sleeping thread; paced as the events are, each call finds
// that thread asleep.
class BareHandOver {
 public:
  void send(std::initializer_list<std::string_view> texts) {
    queue(texts);
    wake_.wake();
  }
  // The texts copied under the mutex into the slots, without the wake: the hand-over to a thread that is
  // awake and will look at the slots anyway.
  void queue(std::initializer_list<std::string_view> texts) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
    for (std::string_view text : texts)
      if (count_ < kSlots) slots_[count_++].assign(text);
  }
  void waitAsleep() { wake_.waitAsleep(); }

 private:
  void take() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < count_; ++k) taken_[k].assign(slots_[k]);
    benchmark::DoNotOptimize(taken_[0].data());
  }
  static constexpr size_t kSlots = 8;
  std::mutex mutex_;
  std::string slots_[kSlots], taken_[kSlots];
  size_t count_ = 0;
  BareWake wake_{"BareCldFloor", [this] { take(); }};  // last: its thread uses the members above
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

// The floor of those reads outside the player's configuration store: the same two values looked up by
// key in an ordered map of 500 texts under a mutex and copied out, the first compared to "1".
struct BareSettings {
  std::mutex mutex;
  std::map<std::string, std::string> values;
  BareSettings() {
    for (int k = 0; k < 498; ++k) values["lkv.bench.key_" + std::to_string(k)] = std::to_string(k);
    values["lkv.status.raw_mode"] = "0";
    values["lkv.status.hypervisor"] = "hyperv";
  }
  std::string get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

void readEngineBootSettingsBare() {
  static BareSettings settings;
  benchmark::DoNotOptimize(settings.get("lkv.status.raw_mode") == "1");
  benchmark::DoNotOptimize(settings.get("lkv.status.hypervisor"));
}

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
BENCH_ROW(BM_SendSettingStats)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SendEngineBootStats(benchmark::State& state) {
  p50Micros(state, [&state] {
    state.PauseTiming();
    waitCloudAsleep();
    state.ResumeTiming();
  }, sendEngineBootEvent);
  waitIdle();
}
BENCH_ROW(BM_SendEngineBootStats)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly(true);

// A paced event beside the floor of the same hand-over to a thread asleep (BareHandOver), in rounds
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

// The engine boot event beside its floor: its two settings read bare (readEngineBootSettingsBare) and the
// bare hand-over of its six texts to a thread asleep (BareHandOver), both paced as above, in
// interleaved rounds.
bench::PairedRatio engineBootToItsFloor(BareHandOver& bare) {
  return bench::pairedRatioOf(
      [] { return pacedMedianMicros(sendEngineBootEvent, waitCloudAsleep, 15); },
      [&bare] {
        return pacedMedianMicros(
            [&bare] {
              readEngineBootSettingsBare();
              bare.send({"vtx_state", "success", "engine_mode_plus", "user_boot", "", "enabled"});
            },
            [&bare] { bare.waitAsleep(); }, 15);
      },
      41, 121, 40);
}

// The engine boot event's own work with the cloud thread awake, the hand-over's wake left out: events in
// a row (the first of each round wakes the cloud thread, the others find it awake, and the median leaves
// the first out) against `floor`, 21 single calls a side a round, the queue emptied after each round
// outside the timing.
bench::PairedRatio engineBootAwakeTo(const std::function<void()>& floor) {
  return bench::pairedRatioOf(
      [] {
        const double p50 = bench::medianCallMicros(sendEngineBootEvent, 21);
        waitIdle();
        return p50;
      },
      [&floor] { return bench::medianCallMicros(floor, 21); }, 101, 1001, 10);
}

// Events over HTTPS to the instant server: the cloud thread's statistics queue beside a bare network
// manager on this thread sending the same bodies 4 at a time (as the queue sends at most 4), on
// connections it keeps, in interleaved rounds of kHttpsBatch events a side. The server answers in
// microseconds, so the time is the two clients' own. The figure is the median of the per-round time
// ratios.
constexpr int kHttpsBatch = 300;
bench::PairedRatio g_httpsRatio;
int g_httpsSent = 0;      // events the cloud thread's side queued
int g_httpsReceived = 0;  // of them, the ones the server received

// One batch through the statistics queue, fed no faster than it takes them (so none is dropped).
double statsBatchMicros() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kHttpsBatch; ++i) {
    waitWithDeadline("room in the statistics queue", std::chrono::microseconds(100),
                     [] { return cldGetQueuedStats() < 200; });
    cldSendSettingStats("bench_thread", std::to_string(i), "", "", "", "", "");
  }
  // Looked at often: a batch takes some tens of milliseconds.
  waitWithDeadline("the statistics batch sent", std::chrono::microseconds(100),
                   [] { return cldGetPendingRequests() <= 0; });
  g_httpsSent += kHttpsBatch;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The bare side's form body, made with nothing of the cloud module: the items a statistics event carries
// (the player's identity items as this program's configuration gives them, then the event's own), each
// key and value percent-encoded on its own (leaving the characters a query may hold as they are, but
// "+", "&" and "=") and joined with "&".
QByteArray bareFormBody(int i) {
  const std::pair<const char*, std::string> items[] = {
      {"android_id", ""},
      {"android_image", "Pie64"},
      {"larkvale_account_id", "first+last@example.org"},
      {"campaign_hash", ""},
      {"country", "US"},
      {"guid", "6a1f0b2c-1d2e-4f50-8a9b-0c1d2e3f4a5b"},
      {"hypervisor", ""},
      {"install_id", ""},
      {"instance", "Pie64_2"},
      {"locale", "en-US"},
      {"machine_id", ""},
      {"oem", LKV_EDITION},
      {"player_version", LKV_VERSION},
      {"session_id", "0"},
      {"version_machine_id", ""},
      {"event_type", "bench_bare"},
      {"sub_event_type", std::to_string(i)},
      {"arg1", ""},
      {"arg2", ""},
      {"arg3", ""},
      {"arg4", ""},
      {"arg5", ""},
  };
  const QByteArray keep = "!$'()*,;:@/?";
  QByteArray body;
  for (const auto& [key, value] : items) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(QString::fromLatin1(key), keep);
    body += '=';
    body += QUrl::toPercentEncoding(QString::fromStdString(value), keep);
  }
  return body;
}

// The bare side's request: the same address and headers, set by hand on a plain request.
QNetworkRequest bareRequest(const std::string& url) {
  QNetworkRequest request(QUrl(QString::fromStdString(url + "/game_deck/setting_stats")));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setRawHeader("User-Agent", "Larkvale/" LKV_VERSION "/6a1f0b2c-1d2e-4f50-8a9b-0c1d2e3f4a5b gzip");
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
  request.setRawHeader("x_email", "first+last@example.org");
  request.setRawHeader("x_google_aid", "");
  request.setRawHeader("x_machine_id", "");
  request.setRawHeader("x_oem", LKV_EDITION);
  request.setRawHeader("x_version_machine_id", "");
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(tls.caCertificates() + QSslCertificate::fromPath(QString::fromStdString(g_cloudCa)));
  request.setSslConfiguration(tls);
  return request;
}

void BM_StatsOverHttps(benchmark::State& state) {
  confSetString("lkv.larkvale_cloud_url", g_server->url);
  const QNetworkRequest model = bareRequest(g_server->url);
  QNetworkAccessManager manager;
  auto bareBatchMicros = [&] {
    const auto start = std::chrono::steady_clock::now();
    QEventLoop loop;
    int next = 0;
    int done = 0;
    // Each body is made when it is sent, inside the timing, as the queue makes its events' bodies.
    std::function<void()> send = [&] {
      const int index = next++;
      QNetworkReply* reply = manager.post(model, bareFormBody(index));
      QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
        reply->deleteLater();
        if (++done == kHttpsBatch) loop.quit();
        if (next < kHttpsBatch) send();
      });
    };
    for (int i = 0; i < 4; ++i) send();
    bool timedOut = false;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline), &loop, [&] {
      timedOut = true;
      loop.quit();
    });
    loop.exec();
    if (timedOut) bench::failAndExit(__func__, "the bare network manager's batch did not end within 60 s");
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) g_httpsRatio = bench::pairedRatioOf(statsBatchMicros, bareBatchMicros, 11, 31, 60);
  confSetString("lkv.larkvale_cloud_url", "http://127.0.0.1:9");
  g_httpsReceived = g_server->server->counted();
}
BENCH_ROW(BM_StatsOverHttps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Single calls timed in rounds, `after` run between rounds outside the timing. The figure of every
// row below is the median of the rounds' medians: a call the machine's load held up for whole
// milliseconds moves neither, where a mean of calls in a row read 22-186 us between runs on a loaded
// machine against 13 us at the median. The p99 and the largest of all calls are given beside it.
struct RoundsOfCalls {
  double median = 0, p99 = 0, max = 0;
  int rounds = 0, calls = 0;
};

RoundsOfCalls roundsOfCalls(const std::function<void()>& call, const std::function<void()>& after, int rounds,
                            int calls) {
  std::vector<double> medians, all;
  call();  // warm-up
  after();
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> times;
    for (int k = 0; k < calls; ++k) {
      const auto start = std::chrono::steady_clock::now();
      call();
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    medians.push_back(bench::benchMedian(times));
    all.insert(all.end(), times.begin(), times.end());
    after();
  }
  return {bench::benchMedian(medians), bench::benchQuantile(all, 0.99), bench::benchQuantile(all, 1.0), rounds,
          rounds * calls};
}

void printRoundsAim(const char* what, const RoundsOfCalls& r, double aimUs) {
  char detail[200];
  std::snprintf(detail, sizeof detail, "median of %d rounds' median single calls (%d calls), p99 %.1f us, max %.0f us",
                r.rounds, r.calls, r.p99, r.max);
  bench::printAim(what, r.median, " us", bench::Aim::AtMost, aimUs, detail);
}

void buildInstanceRequest() {
  QNetworkRequest* request = cldCreateInstanceRequest("/rv3/promotions");
  QUrlQuery* query = cldGetClientQuery();
  benchmark::DoNotOptimize(request);
  benchmark::DoNotOptimize(query);
  delete request;
  delete query;
}

// Handed to the cloud thread, which sends it to a port that refuses at once; the refusals drain between
// rounds.
void handOverFormPost() {
  cldPostAsync(cldCreateRequest("/game_deck/get_conf_updates"), cldGetPlayerQuery(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  setUp();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  // No caller waits for the network: an event costs its caller its reads, its texts and one wake of the
  // sleeping cloud thread. Its aims: 1.5x a bare eventfd write waking a thread asleep in poll (the wake
  // every hand-over to the sleeping thread makes), and 1.5x the bare hand-over of its texts to a thread
  // asleep in poll (copied under a mutex, then that wake), each measured in the same rounds.
  BareHandOver bare;
  if (const double p50 = rows.counter("BM_SendSettingStats", "p50_us"); p50 > 0) {
    BareWake wake;
    const bench::PairedRatio w = bench::pairedRatioOf(
        [] { return pacedMedianMicros(sendSettingEvent, waitCloudAsleep, 15); },
        [&wake] { return pacedMedianMicros([&wake] { wake.wake(); }, [&wake] { wake.waitAsleep(); }, 15); }, 41, 121,
        40);
    bench::printRatioAim("setting statistics event on its caller / bare eventfd write waking a thread asleep in poll",
                         w, bench::Aim::AtMost, 1.5);
    const bench::PairedRatio r = settingEventToBareHandOver(bare);
    bench::printRatioAim(
        "setting statistics event on its caller / bare hand-over of its texts (copied under a mutex, an eventfd "
        "write waking a thread asleep in poll)",
        r, bench::Aim::AtMost, 1.5);
    const bench::PairedRatio nobody = bench::pairedRatioOf(
        [&wake] { return pacedMedianMicros([&wake] { wake.wake(); }, [&wake] { wake.waitAsleep(); }, 15); },
        [&wake] { return pacedMedianMicros([&wake] { wake.writeUnwatched(); }, [&wake] { wake.waitAsleep(); }, 15); },
        41, 121, 40);
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "the same write waking nobody %.2f us; median of %d rounds' median single calls; the event's row "
                  "alone %.2f us",
                  nobody.medianB, nobody.rounds, p50);
    bench::printNoAim("bare wake: eventfd write to a thread asleep in poll, paced as the events", nobody.medianA, " us",
                      detail);
  }
  if (rows.us("BM_SendEngineBootStats") > 0) {
    // Awake, an event costs its reads and the queueing of its texts for the cloud thread: the floor reads
    // the same two settings bare and copies the same six texts under a mutex into slots kept between
    // calls (no wake: the thread is awake).
    bench::printRatioAim(
        "engine boot event on its caller, cloud thread awake / its two settings read bare + its texts queued bare",
        engineBootAwakeTo([&bare] {
          readEngineBootSettingsBare();
          bare.queue({"vtx_state", "success", "engine_mode_plus", "user_boot", "", "enabled"});
        }),
        bench::Aim::AtMost, 3);
    const bench::PairedRatio own = engineBootAwakeTo(readEngineBootConfiguration);
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "both the player's own code; middle half %.2f-%.2fx over %d interleaved rounds, medians %.2f us / "
                  "%.2f us",
                  own.p25, own.p75, own.rounds, own.medianA, own.medianB);
    bench::printNoAim("engine boot event on its caller, cloud thread awake / its configuration reads", own.median, "x",
                      detail);
    const bench::PairedRatio paced = engineBootToItsFloor(bare);
    bench::printRatioAim(
        "engine boot event on its caller, cloud thread asleep / its two settings read bare + bare hand-over of its "
        "texts to a thread asleep in poll",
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
    std::snprintf(detail, sizeof detail, "%d of %d queued events reached the server; %.0f events/s beside %.0f",
                  g_httpsReceived, g_httpsSent, kHttpsBatch * 1e6 / g_httpsRatio.medianA,
                  kHttpsBatch * 1e6 / g_httpsRatio.medianB);
    bench::printAim("statistics events dropped on the way", dropped, "", bench::Aim::AtMost, 0, detail);
    const auto [queued, bare] = g_server->server->firstBodies();
    std::printf("  bodies as the server received them: the queue's %lld bytes, the bare manager's %lld bytes\n",
                static_cast<long long>(queued.size()), static_cast<long long>(bare.size()));
  }
  printRoundsAim("instance request with client items built",
                 roundsOfCalls(buildInstanceRequest, [] {}, 10, 200), 20);
  printRoundsAim("form POST handed to the cloud thread", roundsOfCalls(handOverFormPost, waitIdle, 10, 200), 50);
  cldFini();
  g_server.reset();
  return bench::exitStatus();
}
