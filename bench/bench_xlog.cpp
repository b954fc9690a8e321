// Log lines per second through xlogWriteLine into a file, next to spdlog's basic file sink writing
// lines of about the same length, with 1 and 8 threads. The rows show each alone; the aims at the end
// are judged on interleaved rounds (each round times a batch of lines through xlog and the same number
// through spdlog flushing each line, back to back, the one that goes first alternating), so that the
// machine's load weighs on both alike.
//
// xlog writes every line with its own write() call, so that every line is in the file even when the
// process is stopped at once (fatal stop, crash). spdlog's file sink collects lines in a stdio buffer;
// it is measured as it comes and, for the same guarantee, flushing every line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Microseconds for `lines` lines written by `threads` threads at once (lines / threads each) through
// writeLine, the file cut to empty first; the threads are made and waiting before the timing starts.
double timeLines(const std::function<void(int)>& writeLine, const std::string& path, int threads, int lines) {
  if (truncate(path.c_str(), 0) != 0) return -1;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < lines / threads; ++i) writeLine(i);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& w : workers) w.join();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void xlogLine(int i) {
  xlogWriteLine(XLOG_I, XLOG_TAG_XLOG, __FILE__, __func__, __LINE__,
                "frame %d rendered in %d us, queue depth %d, texture %s", i, 1234, 3, "atlas_main");
}

void spdlogFlushedLine(int i) {
  g_spdFlush->info("frame {} rendered in {} us, queue depth {}, texture {}", i, 1234, 3, "atlas_main");
}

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
  g_dir = bench::tempDir("lkv-bench-xlog");  // removed at exit
  g_xlogPath = g_dir + "/xlog.log";
  g_spdPath = g_dir + "/spdlog.log";
  g_spdFlushPath = g_dir + "/spdlog-flush.log";

  if (xlogLibInit(nullptr, g_xlogPath) != 0) bench::failAndExit("log file", ("xlogLibInit of " + g_xlogPath + " failed").c_str());
  xlogSetProcessName("[Ready]");
  // The same fields as an xlog line: time with milliseconds and zone, pid, thread, tag, label, level.
  const char* pattern = "%Y-%m-%d %H:%M:%S.%e%z %-5P %-5t %-6n [Ready] %L: %v";
  try {
    g_spd = spdlog::basic_logger_mt("XLOG", g_spdPath);
    g_spdFlush = spdlog::basic_logger_mt("XLOGF", g_spdFlushPath);
  } catch (const std::exception& e) {
    bench::failAndExit("spdlog's log files", e.what());
  }
  g_spd->set_pattern(pattern);
  g_spdFlush->set_pattern(pattern);
  g_spdFlush->flush_on(spdlog::level::trace);

  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  g_spd->flush();
  g_spdFlush->flush();

  printf("\nAverage line length: xlog %.1f bytes, spdlog %.1f bytes\n", averageLineLength(g_xlogPath),
         averageLineLength(g_spdPath));
  // xlog writes each line at once; against a logger with the same guarantee it should not be slower.
  // Lines per second of xlog over spdlog's are the rounds' time of spdlog over xlog's.
  constexpr int kLines = 16000;
  for (const int threads : {1, 8}) {
    bool failed = false;
    const auto side = [&](void (*line)(int), const std::string& path) {
      return [&failed, line, &path, threads] {
        const double us = timeLines(line, path, threads, kLines);
        failed |= us <= 0;
        return us;
      };
    };
    const bench::PairedRatio r =
        bench::pairedRatioOf(side(spdlogFlushedLine, g_spdFlushPath), side(xlogLine, g_xlogPath), 21, 101, 30);
    char what[80], detail[260];
    std::snprintf(what, sizeof what, "xlog / spdlog flushing each line, lines per second, threads:%d", threads);
    if (failed || r.rounds == 0) {
      bench::printFailed(what, "a log file could not be cut to empty");
      continue;
    }
    const std::string row = "/threads:" + std::to_string(threads);
    std::snprintf(detail, sizeof detail,
                  "middle half %.2f-%.2fx over %d interleaved rounds of %d lines a side, median lines per second %.0f "
                  "/ %.0f; buffered spdlog alone (its row) %.0f",
                  r.p25, r.p75, r.rounds, kLines, kLines * 1e6 / r.medianB, kLines * 1e6 / r.medianA,
                  rows.counter("BM_Spdlog" + row, "items_per_second"));
    bench::printAim(what, r.median, "x", bench::Aim::AtLeast, 1.0, detail);
  }
  spdlog::shutdown();
  std::remove(g_xlogPath.c_str());
  std::remove(g_spdPath.c_str());
  std::remove(g_spdFlushPath.c_str());
  rmdir(g_dir.c_str());
  return bench::exitStatus();
}
