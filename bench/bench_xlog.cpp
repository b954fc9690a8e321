// Log lines per second through xlogWriteLine into a file, next to spdlog's basic file sink writing
// lines of about the same length, with 1 and 8 threads. The rows show each alone; the aims at the end
// are judged on interleaved rounds (each round times a batch of lines through xlog and the same number
// through spdlog flushing each line, back to back, the one that goes first alternating), so that the
// machine's load weighs on both alike.
//
// xlog writes every line with its own write() call, so that every line is in the file even when the
// process is stopped at once (fatal stop, crash). spdlog's file sink collects lines in a stdio buffer;
// it is measured as it comes and, for the same guarantee, flushing every line (its line formatted into
// spdlog's buffer, copied into stdio's and written). The floor of the aims is spdlog's formatter with
// one write() a line and nothing else: each thread formats with a formatter of its own (spdlog's
// pattern formatter keeps its cached time, so one is not shared without a lock) and writes the line
// with one call to a file opened for appending, which places each line whole. The process id, which
// spdlog's "%P" asks the kernel for on every line, is put in its pattern once, as xlog keeps it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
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
std::string g_spdWritePath;
std::shared_ptr<spdlog::logger> g_spdWrite;

// spdlog's formatter and one write() a line into a file opened for appending; no lock, no buffer
// between the two.
class OneWriteSink final : public spdlog::sinks::sink {
 public:
  OneWriteSink(int fd, std::string pattern) : fd_(fd), pattern_(std::move(pattern)) {}
  ~OneWriteSink() override { ::close(fd_); }
  void log(const spdlog::details::log_msg& msg) override {
    thread_local std::unique_ptr<spdlog::formatter> formatter;
    thread_local const OneWriteSink* formatterOf = nullptr;
    if (formatterOf != this) {
      formatter = std::make_unique<spdlog::pattern_formatter>(pattern_);
      formatterOf = this;
    }
    spdlog::memory_buf_t line;
    formatter->format(msg, line);
    if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) failed_.store(true);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  bool failed() const { return failed_.load(); }

 private:
  const int fd_;
  const std::string pattern_;
  std::atomic<bool> failed_{false};
};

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
void BM_SpdlogOneWriteEachLine(benchmark::State& state) { runSpdlog(state, *g_spdWrite, g_spdWritePath); }

#define LKV_BENCH_LOG(fn) \
  BENCH_ROW(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)
LKV_BENCH_LOG(BM_Xlog);
LKV_BENCH_LOG(BM_Spdlog);
LKV_BENCH_LOG(BM_SpdlogFlushEachLine);
LKV_BENCH_LOG(BM_SpdlogOneWriteEachLine);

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

void spdlogWrittenLine(int i) {
  g_spdWrite->info("frame {} rendered in {} us, queue depth {}, texture {}", i, 1234, 3, "atlas_main");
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
  g_spdWritePath = g_dir + "/spdlog-write.log";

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
  const int writeFd = ::open(g_spdWritePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (writeFd < 0) bench::failAndExit("spdlog's log files", ("cannot open " + g_spdWritePath).c_str());
  std::string floorPattern = pattern;
  floorPattern.replace(floorPattern.find("%-5P"), 4, fmt::format("{:<5}", getpid()));
  auto oneWrite = std::make_shared<OneWriteSink>(writeFd, floorPattern);
  g_spdWrite = std::make_shared<spdlog::logger>("XLOGW", oneWrite);

  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  g_spd->flush();
  g_spdFlush->flush();

  printf("\nAverage line length: xlog %.1f bytes, spdlog %.1f bytes\n", averageLineLength(g_xlogPath),
         averageLineLength(g_spdPath));
  // xlog writes each line at once; against spdlog's formatting and one write a line it should not be
  // slower. Lines per second of xlog over the floor's are the rounds' time of the floor over xlog's.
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
        bench::pairedRatioOf(side(spdlogWrittenLine, g_spdWritePath), side(xlogLine, g_xlogPath), 21, 101, 30);
    char what[100], detail[360];
    std::snprintf(what, sizeof what, "xlog / spdlog's format and one write a line, lines per second, threads:%d",
                  threads);
    if (failed || r.rounds == 0 || oneWrite->failed()) {
      bench::printFailed(what, "a log file could not be cut to empty or written");
      continue;
    }
    const std::string row = "/threads:" + std::to_string(threads);
    std::snprintf(detail, sizeof detail,
                  "middle half %.2f-%.2fx over %d interleaved rounds of %d lines a side, median lines per second %.0f "
                  "/ %.0f; alone (their rows): buffered spdlog %.0f, spdlog flushing each line %.0f, the floor %.0f",
                  r.p25, r.p75, r.rounds, kLines, kLines * 1e6 / r.medianB, kLines * 1e6 / r.medianA,
                  rows.counter("BM_Spdlog" + row, "items_per_second"),
                  rows.counter("BM_SpdlogFlushEachLine" + row, "items_per_second"),
                  rows.counter("BM_SpdlogOneWriteEachLine" + row, "items_per_second"));
    bench::printAim(what, r.median, "x", bench::Aim::AtLeast, 1.0, detail);
  }
  spdlog::shutdown();
  std::remove(g_xlogPath.c_str());
  std::remove(g_spdPath.c_str());
  std::remove(g_spdFlushPath.c_str());
  std::remove(g_spdWritePath.c_str());
  rmdir(g_dir.c_str());
  return bench::exitStatus();
}
