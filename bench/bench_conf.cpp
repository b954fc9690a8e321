// Cost of loading and committing the shared configuration, each against the floor of the bare work it
// names, done by hand on the same file and timed in the same interleaved rounds:
// - a load reads the file and keeps every line's key and value in an ordered map, the floor does just
//   that (one read of the whole file, each line split at "=" and its quotes, the texts put in a map);
// - a commit writes the file to a temporary file, flushes it to disk (so that a crash or power cut
//   cannot leave a torn configuration) and renames it over the file; the floor does those three.
//
// Runs in a fresh folder under $TMPDIR (default /tmp); set LKV_BENCH_DIR to measure elsewhere.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "bench_rows.h"
#include "conf/conf.h"
#include "xpl/xpl.h"

namespace {

std::string g_dir;
std::string g_path;

int errorsOnly(int, int level) { return level == XLOG_E; }

void setUpConfiguration() {
  if (const char* base = std::getenv("LKV_BENCH_DIR")) {
    std::string tmpl = std::string(base) + "/lkv-bench-conf-XXXXXX";
    if (!mkdtemp(tmpl.data()))
      bench::failAndExit("temporary folder", ("no folder could be made as " + tmpl + " (LKV_BENCH_DIR)").c_str());
    g_dir = tmpl;
  } else {
    g_dir = bench::tempDir("lkv-bench-conf");  // removed at exit
  }
  setenv("LKV_SYSROOT", (g_dir + "/sysroot").c_str(), 1);
  bench::makeFolders(g_dir + "/sysroot/locks", "system root");
  g_path = g_dir + "/larkvale.conf";

  // 20 instances, each with one key; the first commit writes every global and instance key out.
  std::string content;
  for (int i = 0; i < 20; ++i) content += "lkv.instance.Pie64_" + std::to_string(i) + ".cpus=\"2\"\n";
  bench::writeFileOrFail(g_path, content, "configuration file");
  xlogGetLogger()->isEnabled = &errorsOnly;
  BENCH_FAIL_IF(confInit(g_path, false, false) != 0);
  confSetString("lkv.locale", "de");
  BENCH_FAIL_IF(confCommit() != 0);
  BENCH_FAIL_IF(confSetCurrentInstance("Pie64_0") != 0);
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

// The load's floor: the file read whole and each line's key and value kept in an ordered map.
using FloorMap = std::map<std::string, std::string, std::less<>>;
FloorMap readAndParse(const std::string& path) {
  const std::string data = readWhole(path);
  FloorMap values;
  std::string_view rest(data);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.size() >= eq + 3)
      values.emplace_hint(values.end(), line.substr(0, eq), line.substr(eq + 2, line.size() - eq - 3));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return values;
}

// The commit's floor: the same bytes written to a temporary file, flushed and renamed over a file.
void writeFlushRename(const std::string& data) {
  const std::string temp = g_path + "-floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  BENCH_FAIL_IF(write(fd, data.data(), data.size()) != ssize_t(data.size()));
  fsync(fd);
  close(fd);
  BENCH_FAIL_IF(rename(temp.c_str(), (g_dir + "/floor.conf").c_str()) != 0);
}

void loadOnce() {
  BENCH_FAIL_IF(confReload() != 0);
}

void floorLoadOnce() {
  FloorMap values = readAndParse(g_path);
  benchmark::DoNotOptimize(values);
}

int32_t g_launchCount = 0;
void commitOnce() {
  confSetInstanceI32("app_launch_count", ++g_launchCount);
  BENCH_FAIL_IF(confCommit() != 0);
}

std::string g_fileBytes;
void floorCommitOnce() { writeFlushRename(g_fileBytes); }

void BM_Floor_ReadParse(benchmark::State& state) {
  for (auto _ : state) floorLoadOnce();
}

void BM_ConfLoad(benchmark::State& state) {
  for (auto _ : state) loadOnce();
}

void BM_Floor_WriteFlushRename(benchmark::State& state) {
  for (auto _ : state) floorCommitOnce();
}

void BM_ConfCommitOneChange(benchmark::State& state) {
  for (auto _ : state) commitOnce();
}

BENCHMARK(BM_Floor_ReadParse)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfLoad)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_WriteFlushRename)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfCommitOneChange)->Repetitions(7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setUpConfiguration();
  g_fileBytes = readWhole(g_path);
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  std::printf("configuration of 20 instances, %zu bytes, %zu lines\n", g_fileBytes.size(),
              size_t(std::count(g_fileBytes.begin(), g_fileBytes.end(), '\n')));
  // The aims come from the interleaved rounds; the rows above show the spread of each side alone.
  if (rows.us("BM_ConfLoad") > 0) {
    const bench::PairedRatio load = bench::pairedRatio(loadOnce, floorLoadOnce, 5, 21, 301, 20);
    bench::printRatioAim("load / its floor (read whole + each line's key and value into an ordered map)", load,
                         bench::Aim::AtMost, 2);
  }
  if (rows.us("BM_ConfCommitOneChange") > 0) {
    const bench::PairedRatio commit = bench::pairedRatio(commitOnce, floorCommitOnce, 1, 21, 201, 30);
    bench::printRatioAim("commit of one change / its floor (write + flush + rename of the same bytes)", commit,
                         bench::Aim::AtMost, 3);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return bench::exitStatus();
}
