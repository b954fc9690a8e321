// Cost of loading and committing the shared configuration, each against the floor of the bare work it
// names, done by hand on the same file and timed in the same interleaved rounds:
// - a load takes the machine-wide lock (the file is shared by every process of the user), reads the file,
//   releases the lock and keeps every line's key and value in an ordered map once the line is checked as
//   the file's reader must (its length, its "=" and quotes, no NUL, a key of "lkv." and a name, no line
//   break or NUL in key or value); the floor does just that (an exclusive flock on a lock file of its
//   own, one read of the whole file, each line checked and split at "=" and its quotes, the texts put
//   in a map);
// - a commit takes the machine-wide lock, checks each line it writes, writes the file to a temporary file,
//   flushes it to disk (so that a crash or power cut cannot leave a torn configuration) and renames it
//   over the file; the floor does those.
//
// Runs in a fresh folder under $TMPDIR (default /tmp); set LKV_BENCH_DIR to measure elsewhere.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
int g_floorLock = -1;  // the floors' machine-wide lock: a lock file of their own, kept open as the player keeps its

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
  g_floorLock = open((g_dir + "/sysroot/locks/floor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  BENCH_FAIL_IF(g_floorLock < 0);
}

// The floors' machine-wide lock, held for the life of the object.
struct FloorLock {
  FloorLock() { BENCH_FAIL_IF(flock(g_floorLock, LOCK_EX) != 0); }
  ~FloorLock() { flock(g_floorLock, LOCK_UN); }
};

// The checks the file's reader and its writers make of each line: at most 4,096 bytes, key="value", no
// NUL, the key "lkv." and a name without "=", line break or NUL, the value without line break or NUL.
// A line is what lies between two "\n", so it holds none; a carriage return anywhere in it lies in its
// key or its value. Each look is one memchr over the line (no look a character at a time).
bool lineChecked(std::string_view line, std::string_view* key, std::string_view* value) {
  const size_t eq = line.find('=');
  if (line.size() > 4096 || eq == std::string_view::npos || line.size() < eq + 3 || line[eq + 1] != '"' ||
      line.back() != '"' || std::memchr(line.data(), '\0', line.size()) != nullptr ||
      std::memchr(line.data(), '\r', line.size()) != nullptr)
    return false;
  *key = line.substr(0, eq);
  *value = line.substr(eq + 2, line.size() - eq - 3);
  return key->size() > 4 && key->substr(0, 4) == "lkv.";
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

// The load's floor: the file read whole under the machine-wide lock and each line, once checked, kept by
// key and value in an ordered map.
using FloorMap = std::map<std::string, std::string, std::less<>>;
FloorMap readAndParse(const std::string& path) {
  std::string data;
  {
    FloorLock lock;
    data = readWhole(path);
  }
  FloorMap values;
  std::string_view rest(data);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view key, value;
    BENCH_FAIL_IF(!lineChecked(rest.substr(0, lf), &key, &value));
    values.emplace_hint(values.end(), key, value);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return values;
}

// The commit's floor: under the machine-wide lock, the floor's file read again whole (another process
// may have changed it since the load), the one change merged into its line, each line checked, then
// written to a temporary file, flushed and renamed over the file.
void mergeWriteFlushRename(const std::string& key, const std::string& value) {
  FloorLock lock;
  const std::string path = g_dir + "/floor.conf";
  std::string data = readWhole(path);
  const std::string prefix = key + "=\"";
  const size_t at = data.rfind(prefix, 0) == 0 ? 0 : data.find("\n" + prefix);
  const std::string line = prefix + value + "\"";
  if (at == std::string::npos) {
    if (!data.empty() && data.back() != '\n') data += '\n';
    data += line + "\n";
  } else {
    const size_t start = at == 0 ? 0 : at + 1;
    const size_t end = data.find('\n', start);
    data.replace(start, (end == std::string::npos ? data.size() : end) - start, line);
  }
  for (std::string_view rest(data); !rest.empty();) {
    const size_t lf = rest.find('\n');
    std::string_view key, value;
    BENCH_FAIL_IF(!lineChecked(rest.substr(0, lf), &key, &value));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const std::string temp = g_path + "-floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  BENCH_FAIL_IF(write(fd, data.data(), data.size()) != ssize_t(data.size()));
  fsync(fd);
  close(fd);
  BENCH_FAIL_IF(rename(temp.c_str(), path.c_str()) != 0);
}

// The floors as they were before they took the lock and checked the lines, timed in the same rounds
// for reading: the file read whole and split into the map; the bytes written, flushed and renamed.
void floorLoadUnlockedOnce() {
  const std::string data = readWhole(g_path);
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
  benchmark::DoNotOptimize(values);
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
int32_t g_floorLaunchCount = 0;
void floorCommitOnce() {
  mergeWriteFlushRename("lkv.instance.Pie64_0.app_launch_count", std::to_string(++g_floorLaunchCount));
}
void floorCommitUnlockedOnce() {
  const std::string temp = g_path + "-floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  BENCH_FAIL_IF(write(fd, g_fileBytes.data(), g_fileBytes.size()) != ssize_t(g_fileBytes.size()));
  fsync(fd);
  close(fd);
  BENCH_FAIL_IF(rename(temp.c_str(), (g_dir + "/floor.conf").c_str()) != 0);
}

// A paired ratio of a to floor, the floor as it was before timed beside the floor in each round: its
// median per call, in microseconds, in *before.
bench::PairedRatio ratioWithFloorBefore(void (*a)(), void (*floor)(), void (*floorBefore)(), int batch, int maxRounds,
                                        double maxSeconds, double* before) {
  std::vector<double> befores;
  const bench::PairedRatio r = bench::pairedRatioOf([&] { return bench::timeBatch(a, batch); },
                                                    [&] {
                                                      befores.push_back(bench::timeBatch(floorBefore, batch));
                                                      return bench::timeBatch(floor, batch);
                                                    },
                                                    21, maxRounds, maxSeconds);
  *before = bench::benchMedian(befores);
  return r;
}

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

BENCH_ROW(BM_Floor_ReadParse)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_ConfLoad)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_Floor_WriteFlushRename)->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCH_ROW(BM_ConfCommitOneChange)->Repetitions(7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setUpConfiguration();
  g_fileBytes = readWhole(g_path);
  // The commit's floor merges its change into a file of its own holding the same lines.
  bench::writeFileOrFail(g_dir + "/floor.conf", g_fileBytes, "the commit floor's file");
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  std::printf("configuration of 20 instances, %zu bytes, %zu lines\n", g_fileBytes.size(),
              size_t(std::count(g_fileBytes.begin(), g_fileBytes.end(), '\n')));
  // The aims come from the interleaved rounds; the rows above show the spread of each side alone.
  if (rows.us("BM_ConfLoad") > 0) {
    double before = 0;
    const bench::PairedRatio load = ratioWithFloorBefore(loadOnce, floorLoadOnce, floorLoadUnlockedOnce, 5, 301, 20, &before);
    std::printf("load's floor %.2f us; before it took the lock and checked the lines %.2f us in the same rounds\n",
                load.medianB, before);
    bench::printRatioAim("load / its floor (lock, read whole, unlock + each line checked, its key and value into an ordered map)", load,
                         bench::Aim::AtMost, 2);
  }
  if (rows.us("BM_ConfCommitOneChange") > 0) {
    double before = 0;
    const bench::PairedRatio commit =
        ratioWithFloorBefore(commitOnce, floorCommitOnce, floorCommitUnlockedOnce, 1, 201, 30, &before);
    std::printf("commit's floor %.2f us; before it took the lock and checked the lines %.2f us in the same rounds\n",
                commit.medianB, before);
    bench::printRatioAim("commit of one change / its floor (lock, read again, the change merged into its line, each line "
                         "checked, write, flush, rename)", commit,
                         bench::Aim::AtMost, 3);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return bench::exitStatus();
}
