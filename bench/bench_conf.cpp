// Cost of loading and committing the shared configuration, against the floor of touching the same
// file by hand: reading it whole, writing a temporary file and renaming it over the file.
//
// Runs in a fresh folder under $TMPDIR (default /tmp); set LKV_BENCH_DIR to measure elsewhere. A
// commit flushes its temporary file to disk before the rename, so the floor is measured both without
// and with that flush.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_rows.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace {

std::string g_dir;
std::string g_path;

int errorsOnly(int, int level) { return level == XLOG_E; }

void setUpConfiguration() {
  const char* base = std::getenv("LKV_BENCH_DIR");
  if (!base) base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/lkv-bench-conf-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  setenv("LKV_SYSROOT", (g_dir + "/sysroot").c_str(), 1);
  std::filesystem::create_directories(g_dir + "/sysroot/locks");
  g_path = g_dir + "/larkvale.conf";

  // 20 instances, each with one key; the first commit writes every global and instance key out.
  std::string content;
  for (int i = 0; i < 20; ++i) content += "lkv.instance.Pie64_" + std::to_string(i) + ".cpus=\"2\"\n";
  FILE* f = std::fopen(g_path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  xlogGetLogger()->isEnabled = &errorsOnly;
  if (confInit(g_path, false, false) != 0) std::abort();
  confSetString("lkv.locale", "de");
  if (confCommit() != 0) std::abort();
  if (confSetCurrentInstance("Pie64_0") != 0) std::abort();
}

std::string readWhole(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
  close(fd);
  return data;
}

void writeAndRename(const std::string& data, bool flush) {
  const std::string temp = g_path + "-floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write(fd, data.data(), data.size()) != ssize_t(data.size())) std::abort();
  if (flush) fsync(fd);
  close(fd);
  if (rename(temp.c_str(), (g_dir + "/floor.conf").c_str()) != 0) std::abort();
}

void BM_Floor_ReadWriteRename(benchmark::State& state) {
  for (auto _ : state) {
    std::string data = readWhole(g_path);
    writeAndRename(data, false);
    benchmark::DoNotOptimize(data);
  }
}

void BM_Floor_ReadWriteFlushRename(benchmark::State& state) {
  for (auto _ : state) {
    std::string data = readWhole(g_path);
    writeAndRename(data, true);
    benchmark::DoNotOptimize(data);
  }
}

void BM_ConfLoad(benchmark::State& state) {
  for (auto _ : state)
    if (confReload() != 0) state.SkipWithError("load failed");
}

void BM_ConfCommitOneChange(benchmark::State& state) {
  int32_t n = 0;
  for (auto _ : state) {
    confSetInstanceI32("app_launch_count", ++n);
    if (confCommit() != 0) state.SkipWithError("commit failed");
  }
}

BENCHMARK(BM_Floor_ReadWriteRename)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_ReadWriteFlushRename)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfLoad)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfCommitOneChange)->Repetitions(7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setUpConfiguration();
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  const double floor = rows.us("BM_Floor_ReadWriteRename"), floorFlush = rows.us("BM_Floor_ReadWriteFlushRename");
  const double load = rows.us("BM_ConfLoad"), commit = rows.us("BM_ConfCommitOneChange");
  std::printf("\nconfiguration of 20 instances, %ju bytes, medians in us\n",
              uintmax_t(std::filesystem::file_size(g_path)));
  std::printf("floor read+write+rename %.1f, with flush %.1f; load %.1f; commit %.1f\n", floor, floorFlush, load,
              commit);
  if (floor > 0) bench::printAim("load / floor", load / floor, "x", bench::Aim::AtMost, 2);
  if (floor > 0)
    bench::printAim("commit / floor", commit / floor, "x", bench::Aim::AtMost, 3,
                    "floor without the flush: a commit flushes its file to disk before the rename, so that a crash "
                    "or power cut cannot leave a torn configuration, and that flush alone costs several times the "
                    "unflushed floor; the like-for-like figure is the next line");
  if (floorFlush > 0)
    bench::printAim("commit / floor with the same flush", commit / floorFlush, "x", bench::Aim::AtMost, 3);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
