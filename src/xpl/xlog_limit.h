// The log's limit on lines that sources outside the program make it write.
#pragma once

#include <cstdint>

// Lines that a source outside the program makes the program write (a peer's requests, the guest's
// calls) are limited per source and line, so that a source repeating itself cannot flood the log and
// rotate away the lines of the start: at most kXlogLimitLines lines of one source and line in
// kXlogLimitWindowUs of steady time. True when line `what` (any number the caller picks for it) of
// `source` may be written now; *suppressed (when given) is then the number of its lines left out since
// the last one allowed, for the caller to say so.
bool xlogLimitAllowed(int64_t source, uint64_t what, uint64_t* suppressed = nullptr);
inline constexpr uint32_t kXlogLimitLines = 5;
// Sources of the program's own that repeat what outside sources asked for: a peer's process id and a
// guest call's source (below zero, see hcall) never take these.
inline constexpr int64_t kXlogLimitSourceIpcSends = INT64_MIN + 1;  // sends to a peer that fail
inline constexpr int64_t kXlogLimitSourceCloud = INT64_MIN + 2;     // cloud requests that fail
inline constexpr int64_t kXlogLimitWindowUs = 1000000;
// While one lives on a thread, every line that thread writes through xlogWriteLine is limited as a
// line of `source` (each call site apart), and the first line after some were left out is preceded
// by one that counts them. Scopes nest; the inner source holds until it ends.
class XlogLimitScope {
 public:
  explicit XlogLimitScope(int64_t source);
  ~XlogLimitScope();
  XlogLimitScope(const XlogLimitScope&) = delete;
  XlogLimitScope& operator=(const XlogLimitScope&) = delete;

 private:
  int64_t previous_;
};
