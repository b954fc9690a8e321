// What a cloud request costs its caller: building a request with the installation's identity and the
// client items, and handing a form POST to the cloud thread (which never blocks on the network). The
// hand-over goes to a loopback port that refuses at once, so the cloud thread keeps up.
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

#include "cld/cld.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace {

int errorsOnly(int, int level) { return level == XLOG_E; }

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
  cldInit("Pie64_2", false);
}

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  cldFini();
  return 0;
}
