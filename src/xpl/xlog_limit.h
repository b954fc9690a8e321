// The log's limit on lines that sources outside the program make it write.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// Lines that a source outside the program makes the program write (a peer's requests, the guest's
// calls) are limited per source, so that a source repeating itself or varying its lines cannot flood
// the log and rotate away the lines of the start. Two limits hold together:
// - each line of a source (`what`, any number the caller picks for it): at most kXlogLimitLines in
//   kXlogLimitWindowUs of steady time;
// - each source, whatever its lines: a budget of kXlogLimitSourceLines lines that gains one line back
//   every kXlogLimitSourceRefillUs. A source that varies its lines (names, opcodes, sites) spends the
//   one budget, and the table of what it has spent is never emptied while the source is busy: a
//   source is forgotten only once it is idle (its budget whole again, its windows over), and when too
//   many are busy at once the newcomers share one budget.
// - each source's bytes: a budget of kXlogLimitSourceBytes that refills at kXlogLimitSourceBytesPerSecond;
//   a line is allowed while some is left and spends what it wrote (xlogLimitSpendBytes), so long lines
//   cannot turn the log over within the line budget.
// True when line `what` of `source` may be written now; *suppressed (when given) is then the number of
// its lines left out since the last one allowed, for the caller to say so.
bool xlogLimitAllowed(int64_t source, uint64_t what, uint64_t* suppressed = nullptr);
// Spends `bytes` written for `source` (and for all peers when it is a peer).
void xlogLimitSpendBytes(int64_t source, uint64_t bytes);
inline constexpr uint32_t kXlogLimitLines = 5;
inline constexpr int64_t kXlogLimitWindowUs = 1000000;
inline constexpr uint32_t kXlogLimitSourceLines = 256;
inline constexpr int64_t kXlogLimitSourceRefillUs = 62500;
inline constexpr uint32_t kXlogLimitSourceBytes = 65536;
inline constexpr uint32_t kXlogLimitSourceBytesPerSecond = 2048;
// The message of a line written under a source's limit is cut to this many bytes (marked "...[cut]").
inline constexpr int kXlogLimitMessageBytes = 1024;
// Sources of the program's own that stand for outside ones. A peer's process id (above zero) is a
// source of its own; these never take one of those values.
inline constexpr int64_t kXlogLimitSourceIpcSends = INT64_MIN + 1;  // sends to a peer that fail
inline constexpr int64_t kXlogLimitSourceCloud = INT64_MIN + 2;     // cloud requests that fail
inline constexpr int64_t kXlogLimitSourceGuest = INT64_MIN + 3;     // the guest's calls, decoding included
inline constexpr int64_t kXlogLimitNone = INT64_MIN;                // a thread's lines are not limited
// A peer whose process id is not known (its credentials could not be read).
inline constexpr int64_t kXlogLimitSourcePeerUnknown = INT64_MAX;
// Every peer's line also spends this one budget of all peers together, so that many peers (or one
// peer that starts many processes) log no more than one busy peer does.
inline constexpr int64_t kXlogLimitSourceAllPeers = INT64_MIN + 4;
// Whether a source is a peer process.
inline constexpr bool xlogLimitIsPeer(int64_t source) { return source > 0; }
// The source a peer's lines and work count against: its process id, or kXlogLimitSourcePeerUnknown.
inline constexpr int64_t xlogLimitPeerSource(int pid) { return pid > 0 ? pid : kXlogLimitSourcePeerUnknown; }

// While one lives on a thread, every line that thread writes through xlogWriteLine is limited as a
// line of `source` (each call site apart, and apart again per `lane`: the guest's calls each have
// theirs), and the first line after some were left out is preceded by one that counts them. Scopes
// nest; the inner source holds until it ends. kXlogLimitNone lifts the limit within the scope.
class XlogLimitScope {
 public:
  explicit XlogLimitScope(int64_t source, uint64_t lane = 0);
  ~XlogLimitScope();
  XlogLimitScope(const XlogLimitScope&) = delete;
  XlogLimitScope& operator=(const XlogLimitScope&) = delete;

 private:
  int64_t previousSource_;
  uint64_t previousLane_;
  uint64_t previousId_;
};

// The source and lane this thread's lines are limited as (kXlogLimitNone when none).
std::pair<int64_t, uint64_t> xlogLimitCurrent();
// A number of the innermost scope on this thread, new for every scope the process makes (0 outside
// any): work done for one call of a source (its scope, or the carried one on another thread) tells
// itself apart from that of the next call by it.
uint64_t xlogLimitScopeId();

// `fn` wrapped to run under the limit of the thread that wraps it: work a source's call hands to
// another thread (a worker, the GUI thread) spends that source's budget there too.
template <typename F>
auto xlogLimitCarry(F fn) {
  return [limit = xlogLimitCurrent(), fn = std::move(fn)]() mutable {
    XlogLimitScope scope(limit.first, limit.second);
    return fn();
  };
}

// A failure that repeats (a write that keeps failing on a full disk, tried again and again) is logged
// once per change of its state, not once per attempt: `changed(state)` is true when `state` differs from
// the one seen last (0 is the state of success, seen first).
class XlogOnChange {
 public:
  bool changed(int64_t state) { return last_.exchange(state, std::memory_order_relaxed) != state; }

 private:
  std::atomic<int64_t> last_{0};
};
