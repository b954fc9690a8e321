// Log lines per second through xlogWriteLine into a file, next to spdlog's basic file sink writing
// lines of about the same length, with 1 and 8 threads. Prints the medians and the ratios with their aims at the end.
//
// xlog writes every line with its own write() call, so that every line is in the file even when the
// process is stopped at once (fatal stop, crash). spdlog's file sink collects lines in a stdio buffer;
// it is measured as it comes and, for the same guarantee, flushing every line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "bench_rows.h"
#include "xpl/xpl.h"

namespace {

std::string g_dir;
std::string g_xlogPath;
std::string g_spdPath;
std::string g_spdFlushPath;
std::shared_ptr<spdlog::logger> g_spd;
std::shared_ptr<spdlog::logger> g_spdFlush;

// Each run starts from an empty file so that the benchmark does not fill the disk. The files are
// opened for appending, so cutting them under the open handles is safe.
void startRun(benchmark::State& state, const std::string& path) {
  if (state.thread_index() == 0 && truncate(path.c_str(), 0) != 0) state.SkipWithError("truncate failed");
}

void BM_Xlog(benchmark::State& state) {
  startRun(state, g_xlogPath);
  int i = 0;
  for (auto _ : state) {
    xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, __FILE__, __func__, __LINE__,
                  "frame %d rendered in %d us, queue depth %d, texture %s", i++, 1234, 3, "atlas_main");
  }
  state.SetItemsProcessed(state.iterations());
}

void runSpdlog(benchmark::State& state, spdlog::logger& logger, const std::string& path) {
  startRun(state, path);
  int i = 0;
  for (auto _ : state) {
    logger.info("frame {} rendered in {} us, queue depth {}, texture {}", i++, 1234, 3, "atlas_main");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state) { runSpdlog(state, *g_spd, g_spdPath); }
void BM_SpdlogFlushEachLine(benchmark::State& state) { runSpdlog(state, *g_spdFlush, g_spdFlushPath); }

#define LKV_BENCH_LOG(fn) \
  BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)
LKV_BENCH_LOG(BM_Xlog);
LKV_BENCH_LOG(BM_Spdlog);
LKV_BENCH_LOG(BM_SpdlogFlushEachLine);

double averageLineLength(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  long bytes = 0, lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) {
    ++bytes;
    if (c == '\n') ++lines;
  }
  fclose(f);
  return lines ? static_cast<double>(bytes) / lines : 0;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/lkv-bench-xlog-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_xlogPath = g_dir + "/xlog.log";
  g_spdPath = g_dir + "/spdlog.log";
  g_spdFlushPath = g_dir + "/spdlog-flush.log";

  xlogLibInit(nullptr, g_xlogPath);
  xlogSetProcessName("[Ready]");
  // The same fields as an xlog line: time with milliseconds and zone, pid, thread, tag, label, level.
  const char* pattern = "%Y-%m-%d %H:%M:%S.%e%z %-5P %-5t %-6n [Ready] %L: %v";
  g_spd = spdlog::basic_logger_mt("XLOG", g_spdPath);
  g_spd->set_pattern(pattern);
  g_spdFlush = spdlog::basic_logger_mt("XLOGF", g_spdFlushPath);
  g_spdFlush->set_pattern(pattern);
  g_spdFlush->flush_on(spdlog::level::trace);

  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  g_spd->flush();
  g_spdFlush->flush();

  printf("\nAverage line length: xlog %.1f bytes, spdlog %.1f bytes\n", averageLineLength(g_xlogPath),
         averageLineLength(g_spdPath));
  // xlog writes each line at once; against a logger with the same guarantee it should not be slower.
  for (const char* threads : {"threads:1", "threads:8"}) {
    const auto perSecond = [&](const char* name) {
      return rows.counter(std::string(name) + "/" + threads, "items_per_second");
    };
    const double x = perSecond("BM_Xlog"), s = perSecond("BM_Spdlog"), sf = perSecond("BM_SpdlogFlushEachLine");
    if (x <= 0 || sf <= 0) continue;
    char what[80], detail[160];
    std::snprintf(what, sizeof what, "xlog / spdlog flushing each line, %s", threads);
    std::snprintf(detail, sizeof detail, "median lines per second %.0f / %.0f; buffered spdlog %.0f (%.2fx)", x, sf, s,
                  s > 0 ? x / s : 0.0);
    bench::printAim(what, x / sf, "x", bench::Aim::AtLeast, 1.0, detail);
  }
  spdlog::shutdown();
  std::remove(g_xlogPath.c_str());
  std::remove(g_spdPath.c_str());
  std::remove(g_spdFlushPath.c_str());
  rmdir(g_dir.c_str());
  return bench::exitStatus();
}
