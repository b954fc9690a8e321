// Records the log lines of a test while it lives; captures nest, the newest one recording. The first
// capture puts the capture's entries into the logger's hook table and they stay there: with no capture
// alive they pass every call on to the entries they replaced. Threads that log meanwhile (a client
// thread of an earlier capture, a timer) thus never meet a table being rewritten. The filter given at
// construction is what isEnabled answers, so code whose log calls are switched off still runs as it
// does without a capture. Header only: every test program that includes it links lkv_xpl already.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "xpl/xpl.h"

namespace lkvtest {

struct LogEntry {
  int level;
  int tag;
  std::string function;
  std::string text;
  std::string file;
  int line = 0;
};

inline constexpr int kLogAnyTag = -1;
inline constexpr int kLogAnyLevel = -1;

class LogCapture {
 public:
  using Echo = std::function<void(const LogEntry&)>;
  // Lines of `tag` (kLogAnyTag: every tag) at `maxLevel` or more severe; `echo`, when set, is called
  // with every recorded line on the logging thread (for example to copy it to stderr).
  explicit LogCapture(int tag = kLogAnyTag, int maxLevel = XLOG_V, Echo echo = {})
      : echo_(std::move(echo)), tag_(tag), maxLevel_(maxLevel) {
    previous_ = current().load();
    install();
  }
  // Waits for the calls that are recording into this capture: a thread that found it current may
  // still be adding its line while the test ends.
  ~LogCapture() {
    std::lock_guard<std::mutex> lock(useMutex());
    current().store(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Makes this capture the recording one and puts the capture's entries into the table when they are
  // not there (the first capture, or a module's init replaced them meanwhile).
  void install() {
    {
      std::lock_guard<std::mutex> lock(useMutex());
      current().store(this);
    }
    XlogLogger* logger = xlogGetLogger();
    if (ours(xlogHooks(logger))) return;
    std::lock_guard<std::mutex> lock(tableMutex());
    const XlogLogger now = xlogHooks(logger);
    if (ours(now)) return;
    // Only the entry that was replaced: one of ours kept beside an outside one passes on as before.
    if (now.log != &LogCapture::record) replaced().log = now.log;
    if (now.isEnabled != &LogCapture::enabled) replaced().isEnabled = now.isEnabled;
    // Other threads may be logging through the table: its entries change atomically.
    xlogSetHooks(logger, {&LogCapture::enabled, &LogCapture::record});
  }

  // An echo that writes the text and a line feed to stderr, where death-test matchers look.
  static void echoToStderr(const LogEntry& e) { std::fprintf(stderr, "%s\n", e.text.c_str()); }

  std::vector<LogEntry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines so far, leaving none behind.
  std::vector<LogEntry> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogEntry> out;
    out.swap(lines_);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // The texts logged at `level`.
  std::vector<std::string> at(int level) {
    std::vector<std::string> out;
    for (const LogEntry& e : entries())
      if (e.level == level) out.push_back(e.text);
    return out;
  }
  // Lines containing `part`, at `level` (kLogAnyLevel: any) and of `tag` (kLogAnyTag: any).
  int count(int level, const std::string& part, int tag = kLogAnyTag) {
    int n = 0;
    for (const LogEntry& e : entries())
      n += (level == kLogAnyLevel || e.level == level) && (tag == kLogAnyTag || e.tag == tag) &&
           e.text.find(part) != std::string::npos;
    return n;
  }
  int count(const std::string& part) { return count(kLogAnyLevel, part); }
  bool contains(int level, const std::string& part, int tag = kLogAnyTag) { return count(level, part, tag) > 0; }
  bool contains(const std::string& part) { return count(part) > 0; }
  // Every text of `tag`, one a line.
  std::string text(int tag) {
    std::string out;
    for (const LogEntry& e : entries())
      if (e.tag == tag) out += e.text + "\n";
    return out;
  }

 private:
  static bool ours(const XlogLogger& hooks) {
    return hooks.log == &LogCapture::record && hooks.isEnabled == &LogCapture::enabled;
  }
  static std::atomic<LogCapture*>& current() {
    static std::atomic<LogCapture*> c{nullptr};
    return c;
  }
  // The entries the capture's replaced, which take the calls while no capture is alive.
  // Never destroyed: threads may log during the exit.
  static XlogLogger& replaced() {
    static auto* table = new XlogLogger{};
    return *table;
  }
  // Held while a call uses the current capture and while the current capture changes.
  static std::mutex& useMutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::mutex& tableMutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static XlogLogger replacedEntries() {
    std::lock_guard<std::mutex> lock(tableMutex());
    return replaced();
  }
  static int enabled(int tag, int level) {
    std::unique_lock<std::mutex> use(useMutex());
    LogCapture* c = current().load();
    if (!c) {
      use.unlock();
      const XlogLogger next = replacedEntries();
      return next.isEnabled ? next.isEnabled(tag, level) : 0;
    }
    return (c->tag_ == kLogAnyTag || c->tag_ == tag) && level <= c->maxLevel_ ? 1 : 0;
  }
  static int record(int level, int tag, const char* file, const char* function, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int length = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::unique_lock<std::mutex> use(useMutex());
    LogCapture* c = current().load();
    if (!c) {
      use.unlock();
      const XlogLogger next = replacedEntries();
      return next.log ? next.log(level, tag, file, function, line, "%s", text.c_str()) : 0;
    }
    LogEntry entry{level, tag, function ? function : "", std::move(text), file ? file : "", line};
    if (c->echo_) c->echo_(entry);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.push_back(std::move(entry));
    return 1;
  }

  Echo echo_;
  int tag_;
  int maxLevel_;
  LogCapture* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<LogEntry> lines_;
};

}  // namespace lkvtest
