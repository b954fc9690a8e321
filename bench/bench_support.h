// What every benchmark shares: its aim printed beside its figure with "met" or "missed", ratios of two
// costs measured in interleaved pairs (so that the machine's load weighs on both sides alike), and
// temporary folders that are gone when the program ends.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <cstring>
#include <system_error>
#include <vector>

namespace bench {

struct BenchTempDir {
  std::filesystem::path path;
  void remove() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
    path.clear();
  }
  ~BenchTempDir() { remove(); }
};

inline BenchTempDir& benchTempDirHolder() {
  static BenchTempDir dir;
  return dir;
}

// Removes that folder now: for a benchmark that ends by _Exit, which runs no destructors.
inline void removeTempDir() { benchTempDirHolder().remove(); }

// Bytes that start on a page boundary. A floor that copies chooses where its buffers lie, as the
// product does: a heap block of a few hundred KiB otherwise starts 16 bytes past a page boundary, and
// a copy whose destination lies just past its source modulo 4 KiB runs many times slower.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{4096};
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};
using PageBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;

enum class Aim { AtMost, AtLeast };

// One line: "<what>: <figure><unit> (aim <= <aim><unit>): met" (or missed). True when met.
inline bool printAim(const char* what, double figure, const char* unit, Aim kind, double aim,
                     const char* detail = "") {
  const bool met = kind == Aim::AtMost ? figure <= aim : figure >= aim;
  std::printf("%s: %.2f%s (aim %s %.2f%s): %s%s%s\n", what, figure, unit, kind == Aim::AtMost ? "<=" : ">=", aim, unit,
              met ? "met" : "missed", *detail ? "; " : "", detail);
  return met;
}

// A row that could not be measured (an exchange failed, a stand-in did not load): "<what>: FAILED (<why>)".
// The program's exit status then says so (exitStatus()), so that no row goes missing unnoticed.
inline bool& anyRowFailed() {
  static bool failed = false;
  return failed;
}
inline void printFailed(const char* what, const char* why) {
  std::printf("%s: FAILED (%s)\n", what, why);
  std::fflush(stdout);
  anyRowFailed() = true;
}
// What main returns: 1 when a row failed.
inline int exitStatus() { return anyRowFailed() ? 1 : 0; }

// A row's failure, thrown by failAndExit on the thread of a row run by bench::runGuardedRow
// (bench_rows.h): that row is printed as FAILED and the program goes on to its next rows.
struct RowFailure {
  std::string what, why;
};
// True on a thread that runs a row's function under bench::runGuardedRow.
inline bool& inGuardedRow() {
  thread_local bool in = false;
  return in;
}

// A program that cannot go on (its set-up failed): prints "<what>: FAILED (<why>)" and ends the process
// with status 1 at once, without running exit handlers that may wait for threads the failure left
// behind. The temporary folder is removed first. Called on the thread of a row (its preparation or
// its checks), it fails that row alone: the rows already measured and the rows after it are printed.
[[noreturn]] inline void failAndExit(const char* what, const char* why) {
  if (inGuardedRow()) throw RowFailure{what, why};
  printFailed(what, why);
  removeTempDir();
  std::fflush(nullptr);
  std::_Exit(1);
}

// A folder of its own under the system's temporary folder, made on first use and removed with its
// contents at exit (also when the benchmark skips with an error). A temporary folder that is missing
// or refuses the new folder (TMPDIR naming none) ends the program with FAILED naming the step.
inline std::string tempDir(const std::string& prefix) {
  BenchTempDir& dir = benchTempDirHolder();
  if (dir.path.empty()) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) failAndExit("temporary folder", ("no temporary folder for " + prefix + ": " + ec.message()).c_str());
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
      failAndExit("temporary folder", ("no folder could be made as " + pattern + ": " + std::strerror(errno)).c_str());
    dir.path = pattern;
  }
  return dir.path.string();
}

// Set-up steps that end the program with "<step>: FAILED (<why>)" and status 1 when they fail.
inline void makeFolders(const std::filesystem::path& path, const char* step) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) failAndExit(step, ("the folder " + path.string() + " could not be made: " + ec.message()).c_str());
}
inline void writeFileOrFail(const std::filesystem::path& path, std::string_view bytes, const char* step) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const bool whole = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = f != nullptr && std::fclose(f) == 0;
  if (!whole || !closed) failAndExit(step, ("the file " + path.string() + " could not be written").c_str());
}

// Ends the program as failAndExit does when `cond` holds, naming the function and the condition:
// "BM_Commit: FAILED (confCommit() != 0)".
#define BENCH_FAIL_IF(cond)                                     \
  do {                                                          \
    if (cond) ::bench::failAndExit(__func__, "failed: " #cond); \
  } while (0)

// A figure that no aim is set for, with the reason on its line: "<what>: <figure><unit> (no aim set: <why>)".
inline void printNoAim(const char* what, double figure, const char* unit, const char* why) {
  std::printf("%s: %.2f%s (no aim set: %s)\n", what, figure, unit, why);
}

// The ratio of cost a to cost b, measured in rounds: each round times `batch` calls of a and `batch`
// calls of b back to back, the side that goes first alternating, and keeps their ratio. Rounds go on
// until at least minRounds are done and the median has settled (the middle half of the ratios lies
// within 10 % of it), or maxRounds, or maxSeconds. The figure is the median of the per-round ratios.
struct PairedRatio {
  double median = 0;
  double p25 = 0, p75 = 0;  // the middle half of the per-round ratios
  double medianA = 0, medianB = 0;  // per call, in microseconds
  int rounds = 0;
};

inline double benchMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double benchQuantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Time of one call of f, in microseconds, over a batch of calls.
inline double timeBatch(const std::function<void()>& f, int batch) {
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < batch; ++k) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / batch;
}

// The same with each side given as a function that times one batch itself (for a side that needs
// set-up around its batch, outside the timing).
inline PairedRatio pairedRatioOf(const std::function<double()>& timeA, const std::function<double()>& timeB,
                                 int minRounds = 21, int maxRounds = 301, double maxSeconds = 20) {
  using Clock = std::chrono::steady_clock;
  // Warm-up: caches, lazily made connections, the first page faults.
  timeA();
  timeB();
  std::vector<double> ratios, as, bs;
  const auto deadline = Clock::now() + std::chrono::duration<double>(maxSeconds);
  PairedRatio r;
  for (int round = 0; round < maxRounds; ++round) {
    double ta, tb;
    if (round % 2 == 0) {
      ta = timeA();
      tb = timeB();
    } else {
      tb = timeB();
      ta = timeA();
    }
    if (tb > 0) ratios.push_back(ta / tb);
    as.push_back(ta);
    bs.push_back(tb);
    r.rounds = round + 1;
    if (r.rounds >= minRounds) {
      const double m = benchMedian(ratios);
      const bool settled = benchQuantile(ratios, 0.25) >= m * 0.9 && benchQuantile(ratios, 0.75) <= m * 1.1;
      if (settled || Clock::now() > deadline) break;
    }
  }
  r.median = benchMedian(ratios);
  r.p25 = benchQuantile(ratios, 0.25);
  r.p75 = benchQuantile(ratios, 0.75);
  r.medianA = benchMedian(as);
  r.medianB = benchMedian(bs);
  return r;
}

inline PairedRatio pairedRatio(const std::function<void()>& a, const std::function<void()>& b, int batch,
                               int minRounds = 21, int maxRounds = 301, double maxSeconds = 20) {
  return pairedRatioOf([&] { return timeBatch(a, batch); }, [&] { return timeBatch(b, batch); }, minRounds,
                       maxRounds, maxSeconds);
}

// The median time of one call of f over `calls` calls each timed alone, in microseconds: a call that the
// machine's load held up (a wake-up that waited for a processor) does not move it.
inline double medianCallMicros(const std::function<void()>& f, int calls) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(calls));
  for (int k = 0; k < calls; ++k) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return benchMedian(std::move(times));
}

// A paired ratio whose rounds compare the median single call of each side (`calls` a side a round):
// for costs that wake other threads, whose batch means a loaded machine stretches more than the
// cheaper side's.
inline PairedRatio pairedMedianRatio(const std::function<void()>& a, const std::function<void()>& b, int calls,
                                     int minRounds = 21, int maxRounds = 301, double maxSeconds = 20) {
  return pairedRatioOf([&] { return medianCallMicros(a, calls); }, [&] { return medianCallMicros(b, calls); },
                       minRounds, maxRounds, maxSeconds);
}

// Single timings of two sides taken in interleaved pairs (a[i] next to b[i]), cut into rounds of
// `roundPairs` pairs: each round's ratio of the two sides' medians, and the median of those with its
// middle half. A single pair's ratio is one wake-up against another, which the load scatters; a
// round's medians leave out the calls the load held up, on both sides alike.
struct RoundsRatio {
  double median = 0, p25 = 0, p75 = 0;
  size_t rounds = 0;
};

inline RoundsRatio roundsRatioOfMedians(const std::vector<double>& a, const std::vector<double>& b,
                                        size_t roundPairs) {
  std::vector<double> ratios;
  for (size_t start = 0; start + roundPairs <= std::min(a.size(), b.size()); start += roundPairs) {
    const auto median = [&](const std::vector<double>& v) {
      return benchMedian(std::vector<double>(v.begin() + long(start), v.begin() + long(start + roundPairs)));
    };
    if (const double mb = median(b); mb > 0) ratios.push_back(median(a) / mb);
  }
  return {benchMedian(ratios), benchQuantile(ratios, 0.25), benchQuantile(ratios, 0.75), ratios.size()};
}

// A paired ratio with its aim: "<what>: 1.32x (aim <= 1.50x): met; middle half 1.28-1.37x over 21 rounds,
// medians 4.10 us / 3.11 us".
inline bool printRatioAim(const char* what, const PairedRatio& r, Aim kind, double aim) {
  char detail[200];
  std::snprintf(detail, sizeof detail, "middle half %.2f-%.2fx over %d interleaved rounds, medians %.2f us / %.2f us",
                r.p25, r.p75, r.rounds, r.medianA, r.medianB);
  return printAim(what, r.median, "x", kind, aim, detail);
}

}  // namespace bench
