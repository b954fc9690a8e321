// The rows of a Google Benchmark run, kept for the aims printed after it.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

// Prints the rows as usual and keeps each one's real time per iteration in microseconds and its
// counters: a row with repetitions by its median aggregate, a row without by its single run. A row is
// named by its function, its arguments and its threads ("BM_FrameEnd/300", "BM_Xlog/threads:8").
class RowReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    double us = 0;
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        benchmark::BenchmarkName name;
        name.function_name = run.run_name.function_name;
        name.args = run.run_name.args;
        name.threads = run.run_name.threads;
        failed_[name.str()] = run.error_message;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      benchmark::BenchmarkName name;
      name.function_name = run.run_name.function_name;
      name.args = run.run_name.args;
      name.threads = run.run_name.threads;
      Row& row = rows_[name.str()];
      row.us = run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) row.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The row's microseconds per iteration; 0 for a row that did not run (filtered out or skipped).
  double us(const std::string& name) const {
    const auto it = rows_.find(name);
    return it == rows_.end() ? 0 : it->second.us;
  }
  // A counter of the row (for example "items_per_second"); 0 when absent.
  double counter(const std::string& name, const std::string& counterName) const {
    const auto it = rows_.find(name);
    if (it == rows_.end()) return 0;
    const auto c = it->second.counters.find(counterName);
    return c == it->second.counters.end() ? 0 : c->second;
  }
  const std::map<std::string, Row>& rows() const { return rows_; }

  // The row's median against an upper aim in microseconds; nothing for a row that did not run.
  void aimAtMost(const char* what, const std::string& name, double aimUs) const {
    if (const double v = us(name); v > 0) printAim(what, v, " us", Aim::AtMost, aimUs);
  }
  // Row a's median over row b's against an upper aim; nothing when either did not run. The rows run
  // one after the other, which the line says.
  void ratioAtMost(const char* what, const std::string& a, const std::string& b, double aim) const {
    const double va = us(a), vb = us(b);
    if (va <= 0 || vb <= 0) return;
    char detail[160];
    std::snprintf(detail, sizeof detail, "medians %.3f us / %.3f us, rows run one after the other", va, vb);
    printAim(what, va / vb, "x", Aim::AtMost, aim, detail);
  }

  // Prints each row whose run stopped with an error as FAILED with its message.
  void printFailures() const {
    for (const auto& [name, why] : failed_) printFailed(name.c_str(), why.c_str());
  }

 private:
  std::map<std::string, Row> rows_;
  std::map<std::string, std::string> failed_;
};

// Runs one row's function: a failAndExit or BENCH_FAIL_IF on its thread (its set-up, its checks) or
// an exception out of the code it measures fails this row alone, printed as "<row>: FAILED (<why>)"
// after the rows (printFailures), and the program goes on to the next row. A row with threads fails
// inside or before its timed loop, where its other threads still meet it at the loop's end.
template <class Row>
void runGuardedRow(benchmark::State& state, Row row) {
  struct InRow {
    bool was = inGuardedRow();
    InRow() { inGuardedRow() = true; }
    ~InRow() { inGuardedRow() = was; }
  };
  std::string why;
  try {
    InRow inRow;
    row(state);
    return;
  } catch (const RowFailure& failure) {
    why = failure.what + ": " + failure.why;
  } catch (const std::exception& e) {
    why = std::string("exception: ") + e.what();
  }
  state.SkipWithError(why.c_str());
  while (state.KeepRunning()) {
  }
}

// BENCH_ROW(BM_Name) registers a row as BENCHMARK does, run by runGuardedRow; ->Arg(...) and the
// other settings follow as usual.
#define BENCH_ROW(fn)              \
  BENCHMARK_PRIVATE_DECLARE(fn) = \
      ::benchmark::RegisterBenchmark(#fn, [](::benchmark::State& state) { ::bench::runGuardedRow(state, fn); })
// BENCH_ROW_CAPTURE(BM_Name, case, args...) registers "BM_Name/case" calling BM_Name(state, args...),
// as BENCHMARK_CAPTURE does, run by runGuardedRow.
#define BENCH_ROW_CAPTURE(fn, name, ...)                                                                    \
  BENCHMARK_PRIVATE_DECLARE(fn) = ::benchmark::RegisterBenchmark(#fn "/" #name, [](::benchmark::State& state) { \
    ::bench::runGuardedRow(state, [](::benchmark::State& row) { fn(row, __VA_ARGS__); });                 \
  })

// Initialises the library with the command line, runs the registered rows through `reporter`, prints
// each row that failed as FAILED (the program's exit status then says so, bench::exitStatus()) and
// leaves a blank line before the aims.
inline void runRows(int* argc, char** argv, RowReporter& reporter) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.printFailures();
}

}  // namespace bench
