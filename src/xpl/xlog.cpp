#include "xpl/xpl.h"
#include "xpl/xlog_limit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

static constexpr int kLogTag = XLOG_TAG_XLOG;

namespace {

constexpr int kLineBuffer = 4096;
// A line, its line feed included, never exceeds this; the buffer keeps room for the terminating zero.
constexpr int kLineCapacity = 4094;

constexpr const char* kTagNames[XLOG_TAG_COUNT] = {
    "AGA",   "APN",    "APPC",  "AUD",   "BRIDGE", "CAM",   "CLD",    "CONF",  "CSM",    "DCRD",  "DCT",
    "DOT",   "EFFECT", "GCALL", "GFILTER", "GR",   "GRM",   "HCALL",  "HVUTL", "HST",    "IMAP",  "IMGD",
    "INP",   "IPC",    "KMM",   "MIM",   "MNS",    "PGA",   "PGAIPC", "PLR",   "QST",    "SER",   "TMAP",
    "UI",    "UIGAMEPAD", "UTL", "VMMGR", "VMSG",  "WERH",  "XCOND",  "XCS",   "XFILE",  "XJSON", "XLIB",
    "XLOCK", "XLOG",   "XMEM",  "XMUTEX", "XPROC", "XSOCK", "XSTR",   "XTHR",  "XTIME",  "XTIMER",
};
constexpr const char* kLevelLetters[] = {"E", "W", "I", "D", "V"};

// The module context. Everything a line reads is constant-initialised, so modules may log from their
// own static initialisers before main: until xlogLibInit only level E passes and lines go to stdout.
// Levels are read and written without a lock (atomics with relaxed order: a reader may see the old or
// the new level of a tag). The log path lives beside it (logPath) because a string cannot be
// constant-initialised without being destroyed at exit.
struct XlogContext {
  std::atomic<int> fd{-1};  // the log file, a descriptor of the base layer's file
  std::atomic<bool> toFile{false};
  // Labels are few (one per player state change) and a line may be printing the old one while it is
  // replaced, so old labels are kept, never freed.
  std::atomic<const char*> label{""};
  char zone[16] = "";  // fixed by xlogLibInit before other threads log
  const char* const* levelLetters = kLevelLetters;
  std::atomic<int32_t> levels[XLOG_TAG_COUNT] = {};  // threshold of each tag; its name is kTagNames[tag]
  std::atomic<bool> flagFile{false};
  std::atomic<bool> flagFunction{false};
  std::atomic<bool> flagLine{false};
  XlogLogger logger = {&xlogIsEnabled, &xlogWriteLine};
  std::atomic<int> pid{0};  // cached; a forked child reads its own again
  // Set once rotation runs (xlogRotationThreadInit): the size is then also checked each time
  // kXlogCheckBytes more were written, so a burst of lines cannot outgrow the limit between the
  // periodic checks.
  std::atomic<bool> rotateOnWrite{false};
  std::atomic<uint64_t> writtenSinceCheck{0};
};
constinit XlogContext g_ctx;

// Bytes written between two size checks of a rotating log.
constexpr uint64_t kXlogCheckBytes = 1048576;

// The log path and the file behind g_ctx.fd change only under this lock (start, xlogSetLogFile, rotation).
std::mutex& fileMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& logPath() {
  static std::string* p = new std::string;
  return *p;
}

thread_local int t_tid = 0;
thread_local int t_tidPid = 0;  // the process id when t_tid was read
thread_local char t_tidText[16];
thread_local int64_t t_timeSec = INT64_MIN;
thread_local char t_timeText[32];

// The process and thread ids are cached; a forked child must read its own again. The handler runs in
// the child of a fork from a multi-threaded process, where only async-signal-safe work is allowed: it
// touches no thread-local variable, since in a library loaded at run time the first touch on a thread
// allocates that thread's block, and an allocator lock held by another thread at the fork is never
// released in the child (a sanitizer's allocator then deadlocks the fork for good). The thread's id is
// renewed instead by comparing the process id it was read in.
[[maybe_unused]] const int g_atFork =
    pthread_atfork(nullptr, nullptr, [] { g_ctx.pid.store(0, std::memory_order_relaxed); });

int processId() {
  int pid = g_ctx.pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    g_ctx.pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

const char* threadIdText() {
  const int pid = processId();
  if (t_tid == 0 || t_tidPid != pid) {
    t_tidPid = pid;
    t_tid = static_cast<int>(syscall(SYS_gettid));
    snprintf(t_tidText, sizeof t_tidText, "%d", t_tid);
  }
  return t_tidText;
}

const char* baseName(const char* file) {
  if (!file) return "";
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

// Points the log at a newly opened file. Writers take no lock and may be inside write() on the old
// file at this very moment, so the descriptor they use is never closed: the new file is placed behind
// the same descriptor number with dup2, which the kernel does atomically (a write already under way
// finishes on the old file, later ones go to the new file). Called with fileMutex held.
void installLogFile(void* newHandle) {
  const int newFd = xfileHandleFd(newHandle);
  const int fd = g_ctx.fd.load();
  if (fd < 0) {
    g_ctx.fd.store(newFd);
    return;
  }
  int rc;
  do {
    rc = dup2(newFd, fd);
  } while (rc < 0 && (errno == EINTR || errno == EBUSY));
  if (rc < 0) {
    // Should not happen; keep the old descriptor open (never close under a writer) and switch.
    g_ctx.fd.store(newFd);
    return;
  }
  // The old file was released by dup2; what is left to close is the temporary descriptor.
  const int err = xfileClose(&newHandle);
  if (err) XLOG_E("xfileClose failed, err = %d [%s]", err, xerrToString(err).c_str());
}

void computeZoneSuffix() {
  xtimeReloadZone();
  const int64_t local = xtimeNowUs();
  const int64_t utc = xtimeLocalToUtcUs(local);
  if (local - utc > 0) xtimeFormat(g_ctx.zone, sizeof g_ctx.zone, "+%H%M", local - utc);
  else xtimeFormat(g_ctx.zone, sizeof g_ctx.zone, "-%H%M", utc - local);
}

[[noreturn]] void rotationThreadMain() {
  xthrSetName("xlog-rotate");
  for (;;) {
    xlogRotateIfNeeded();
    xtimeSleepUs(kXlogRotatePeriodUs);
  }
}

}  // namespace

XlogLogger* xlogGetLogger() { return &g_ctx.logger; }

int xlogIsEnabled(int tag, int level) { return g_ctx.levels[tag].load(std::memory_order_relaxed) >= level; }

namespace {

// The seconds part of the time text changes once a second; each thread keeps its last one.
const char* secondsText(int64_t now) {
  const int64_t sec = now / 1000000;
  if (sec != t_timeSec) {
    xtimeFormat(t_timeText, sizeof t_timeText, "%Y-%m-%d %H:%M:%S", now);
    t_timeSec = sec;
  }
  return t_timeText;
}

}  // namespace

int xlogFormatTime(char* buffer, int size) {
  const int64_t now = xtimeNowUs();
  return xstrPrintf(buffer, static_cast<size_t>(size), "%s.%03d%s", secondsText(now),
                    static_cast<int>((now % 1000000) / 1000), g_ctx.zone);
}

namespace {

// Builds a line with the bounded printf's rule: text that does not fit fills the capacity and marks
// the line full. The fixed prefix is assembled by hand because it is on every line and printf is the
// bulk of a line's cost; it gives exactly "%s %-5d %-5s %-6s %s %-1s: ".
struct LineBuilder {
  char* buf;
  int len = 0;
  bool full = false;

  void put(const char* text, size_t n) {
    if (full) return;
    const size_t room = static_cast<size_t>(kLineCapacity - len);
    if (n >= room) {
      std::memcpy(buf + len, text, room);
      len = kLineCapacity;
      full = true;
      return;
    }
    std::memcpy(buf + len, text, n);
    len += static_cast<int>(n);
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void putPadded(const char* text, size_t width) {
    const size_t n = std::strlen(text);
    put(text, n);
    static constexpr char kBlanks[] = "        ";
    if (n < width) put(kBlanks, width - n);
  }
  void added(int written) {
    if (written < 0) full = true;
    else len += written;
    if (len >= kLineCapacity) full = true;
  }
};

// The one escaper of the log, by code point. A line is one line whatever its text holds, and shows
// what it holds: the C0 controls and DEL become \xNN (a line break is always \x0a); the C1 controls,
// the line and paragraph separators and the bidirectional controls become \uNNNN; a byte that is not
// part of well-formed UTF-8 (overlong forms, surrogates, past U+10FFFF, cut sequences) becomes \xNN;
// every other character passes whole. Outside values also have their backslash doubled, so what they
// hold cannot pass for an escape. `put(text, size)` takes each unit whole and returns false to stop.
bool escapedCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at p (n bytes left) with its code point, or 0.
size_t utf8Sequence(const unsigned char* p, size_t n, uint32_t* cp) {
  const unsigned char c = p[0];
  size_t len = 0;
  uint32_t v = 0;
  if (c < 0x80) len = 1, v = c;
  else if (c >= 0xc2 && c <= 0xdf) len = 2, v = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) len = 3, v = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, v = c & 0x07;
  if (len == 0 || len > n) return 0;
  for (size_t j = 1; j < len; ++j) {
    if ((p[j] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (p[j] & 0x3f);
  }
  if ((len == 3 && (v < 0x800 || (v >= 0xd800 && v <= 0xdfff))) || (len == 4 && (v < 0x10000 || v > 0x10ffff)))
    return 0;
  *cp = v;
  return len;
}

// Returns how many bytes of the text were taken.
template <class Put>
size_t escapeText(const unsigned char* p, size_t n, bool outsideValue, Put&& put) {
  static const char digits[] = "0123456789abcdef";
  size_t k = 0;
  while (k < n) {
    char unit[6];
    uint32_t cp = 0;
    size_t len = utf8Sequence(p + k, n - k, &cp);
    bool ok;
    if (len == 0 || (len == 1 && escapedCodePoint(cp))) {
      const unsigned char c = p[k];
      unit[0] = '\\', unit[1] = 'x', unit[2] = digits[c >> 4], unit[3] = digits[c & 15];
      ok = put(unit, 4);
      len = 1;
    } else if (escapedCodePoint(cp)) {  // every such code point is below U+10000
      unit[0] = '\\', unit[1] = 'u';
      for (int d = 0; d < 4; ++d) unit[2 + d] = digits[(cp >> (12 - 4 * d)) & 15];
      ok = put(unit, 6);
    } else if (outsideValue && cp == '\\') {
      ok = put("\\\\", 2);
    } else {
      ok = put(reinterpret_cast<const char*>(p + k), len);
    }
    if (!ok) break;
    k += len;
  }
  return k;
}

// Escapes the message buf[start, end) of a line in place; returns its new end, which stays within the
// line's capacity (less one for the line feed) and, when `maxMessage` is given, within that many bytes
// of the message. A cut falls between whole units and is marked.
int escapeControls(char* buf, int start, int end, int maxMessage = kLineCapacity) {
  static constexpr char kCut[] = "...[cut]";
  constexpr int kCutSize = sizeof kCut - 1;
  const int limit = std::min(kLineCapacity - 1, start + std::max(maxMessage, kCutSize));
  bool plain = end <= limit;
  for (int k = start; k < end && plain; ++k) {
    const auto c = static_cast<unsigned char>(buf[k]);
    plain = c >= 0x20 && c < 0x7f;
  }
  if (plain) return end;
  char copy[kLineBuffer];
  const int n = end - start;
  std::memcpy(copy, buf + start, static_cast<size_t>(n));
  // The whole line's cut (at its capacity) is left unmarked, as a long line always was; a message's
  // cut keeps room for its mark: `markAt` is where the mark goes if the rest does not fit.
  const bool marked = limit < kLineCapacity - 1;
  int out = start;
  int markAt = -1;
  const bool all = escapeText(reinterpret_cast<const unsigned char*>(copy), static_cast<size_t>(n), false,
                              [&](const char* text, size_t size) {
                                if (out + static_cast<int>(size) > limit) return false;
                                if (marked && markAt < 0 && out + static_cast<int>(size) > limit - kCutSize) markAt = out;
                                std::memcpy(buf + out, text, size);
                                out += static_cast<int>(size);
                                return true;
                              }) == static_cast<size_t>(n);
  if (!all && marked) {
    out = markAt < 0 ? out : markAt;
    std::memcpy(buf + out, kCut, kCutSize);
    out += kCutSize;
  }
  return out;
}

// "<pid padded to 5> <thread id padded to 5> ", fixed for a thread.
const char* idsText() {
  thread_local char text[32];
  thread_local int textTid = 0;
  threadIdText();
  // A forked child gets a new thread id (see threadIdText), which renews the text.
  if (textTid != t_tid) {
    snprintf(text, sizeof text, "%-5d %-5s ", processId(), t_tidText);
    textTid = t_tid;
  }
  return text;
}

// The last line closes the log: lines begun after it are dropped, and lines being written when it
// comes are waited for, so that it lands after them (g_writing counts them; both sides use sequential
// consistency, so a writer either sees the log closed or is seen writing).
std::atomic<bool> g_closed{false};
std::atomic<int> g_writing{0};

int xlogVWrite(int level, int tag, const char* file, const char* function, int line, const char* format,
               va_list args, int maxMessage = kLineCapacity) {
  char buf[kLineBuffer];
  LineBuilder b{buf};

  const int64_t now = xtimeNowUs();
  const int ms = static_cast<int>((now % 1000000) / 1000);
  const char msText[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10), '\0'};
  b.put(secondsText(now));
  b.put(msText, 4);
  b.put(g_ctx.zone);
  b.put(" ", 1);
  b.put(idsText());
  b.putPadded(kTagNames[tag], 6);
  b.put(" ", 1);
  b.put(g_ctx.label.load(std::memory_order_acquire));
  b.put(" ", 1);
  b.put(g_ctx.levelLetters[level]);
  b.put(": ", 2);
  if (!b.full && g_ctx.flagFile.load(std::memory_order_relaxed))
    b.added(xstrPrintf(buf + b.len, kLineCapacity - b.len, "%s ", baseName(file)));
  if (!b.full && g_ctx.flagFunction.load(std::memory_order_relaxed))
    b.added(xstrPrintf(buf + b.len, kLineCapacity - b.len, "%s ", function ? function : ""));
  if (!b.full && g_ctx.flagLine.load(std::memory_order_relaxed))
    b.added(xstrPrintf(buf + b.len, kLineCapacity - b.len, "%d | ", line));
  const int messageStart = b.len;
  if (!b.full) b.added(xstrVPrintf(buf + b.len, kLineCapacity - b.len, format, args));
  int len = b.full ? kLineCapacity - 1 : b.len;
  if (buf[len - 1] == '\n') --len;
  len = escapeControls(buf, messageStart, len, maxMessage);
  buf[len++] = '\n';
  buf[len] = '\0';

  const bool toFile = g_ctx.toFile.load(std::memory_order_acquire);
  const int fd = toFile ? g_ctx.fd.load(std::memory_order_acquire) : STDOUT_FILENO;
  ssize_t n;
  do {
    n = write(fd, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  // An error the log file cannot hold (a full disk) would leave a process that ends without a word:
  // error and fatal lines then go to standard error too. Before a log file is open they are on
  // standard output already.
  if (toFile && n > 0 && g_ctx.rotateOnWrite.load(std::memory_order_relaxed)) {
    const uint64_t before = g_ctx.writtenSinceCheck.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    // One writer crosses the mark and checks; the others go on.
    if (before < kXlogCheckBytes && before + static_cast<uint64_t>(n) >= kXlogCheckBytes) {
      g_ctx.writtenSinceCheck.store(0, std::memory_order_relaxed);
      xlogRotateIfNeeded();
    }
  }
  if (level == XLOG_E && toFile && n != len) {
    ssize_t e;
    do {
      e = write(STDERR_FILENO, buf, static_cast<size_t>(len));
    } while (e < 0 && errno == EINTR);
  }
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace

bool xlogIsEscapedCodePoint(uint32_t cp) { return escapedCodePoint(cp); }

namespace {

// The source whose lines this thread is logging under a limit (XlogLimitScope), or none, and the lane
// that keeps its calls' lines apart.
thread_local int64_t t_limitSource = kXlogLimitNone;
thread_local uint64_t t_limitLane = 0;
thread_local uint64_t t_limitScopeId = 0;
std::atomic<uint64_t> g_limitScopes{0};

int xlogWriteF(int level, int tag, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int xlogWriteF(int level, int tag, const char* file, const char* function, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = xlogVWrite(level, tag, file, function, line, format, args);
  va_end(args);
  return n;
}

// What the limit keeps. Both tables are bounded: an entry is dropped only once it holds nothing the
// limit still needs (a source idle long enough for its budget to be whole again, a line whose window
// is over), and a sweep for such entries runs at most once a window; past the bound, newcomers share
// one entry (one budget for new sources, one window for new lines), so no flood of new names or
// sources ever makes the limit forget what a busy source has spent.
struct XlogLimitTables {
  struct Budget {
    int64_t credit = 0;  // microseconds of refill; a line costs kXlogLimitSourceRefillUs
    int64_t atUs = 0;
    // Millionths of a byte; refilled at kXlogLimitSourceBytesPerSecond. A line is allowed while it is
    // above zero, and its bytes are taken once written, so one line may take it below.
    int64_t byteCredit = kFullByteCredit;
  };
  struct Window {
    int64_t startUs = 0;
    uint32_t lines = 0;
    uint64_t suppressed = 0;
  };
  static constexpr size_t kMaxSources = 1024;
  static constexpr size_t kMaxWindows = 4096;
  static constexpr int64_t kSharedSource = INT64_MIN + 0x7fff;  // the newcomers' budget when full
  static constexpr uint64_t kSharedWhat = ~0ull;                // the newcomers' window when full
  static constexpr int64_t kFullCredit = int64_t{kXlogLimitSourceLines} * kXlogLimitSourceRefillUs;
  static constexpr int64_t kFullByteCredit = int64_t{kXlogLimitSourceBytes} * 1000000;

  std::mutex mutex;
  std::map<int64_t, Budget> budgets;
  std::map<std::pair<int64_t, uint64_t>, Window> windows;
  int64_t budgetsSweptUs = INT64_MIN / 2, windowsSweptUs = INT64_MIN / 2;

  static void refill(Budget& b, int64_t now) {
    if (now > b.atUs) {
      const int64_t elapsed = std::min<int64_t>(now - b.atUs, kFullByteCredit / kXlogLimitSourceBytesPerSecond + kFullCredit);
      b.credit = std::min(kFullCredit, b.credit + elapsed);
      b.byteCredit = std::min(kFullByteCredit, b.byteCredit + elapsed * int64_t{kXlogLimitSourceBytesPerSecond});
    }
    b.atUs = std::max(b.atUs, now);
  }
  static bool whole(const Budget& b) { return b.credit >= kFullCredit && b.byteCredit >= kFullByteCredit; }
  Budget& budgetOf(int64_t source, int64_t now) {
    auto it = budgets.find(source);
    if (it != budgets.end()) return it->second;
    if (budgets.size() >= kMaxSources && now - budgetsSweptUs >= kXlogLimitWindowUs) {
      budgetsSweptUs = now;
      for (auto b = budgets.begin(); b != budgets.end();) {
        refill(b->second, now);
        b = whole(b->second) && b->first != kSharedSource && b->first != kXlogLimitSourceAllPeers
                ? budgets.erase(b)
                : std::next(b);
      }
    }
    if (budgets.size() >= kMaxSources) source = kSharedSource;
    return budgets.try_emplace(source, Budget{kFullCredit, now}).first->second;
  }
  Window& windowOf(int64_t source, uint64_t what, int64_t now) {
    auto it = windows.find({source, what});
    if (it != windows.end()) return it->second;
    if (windows.size() >= kMaxWindows && now - windowsSweptUs >= kXlogLimitWindowUs) {
      windowsSweptUs = now;
      // A window that is over counts nothing any more; only its count of lines left out goes, and
      // the line that would have told it is one a source repeating it had already been refused.
      for (auto w = windows.begin(); w != windows.end();)
        w = now - w->second.startUs >= kXlogLimitWindowUs && w->first.first != kSharedSource ? windows.erase(w)
                                                                                              : std::next(w);
    }
    if (windows.size() >= kMaxWindows) return windows.try_emplace({kSharedSource, kSharedWhat}, Window{now, 0, 0}).first->second;
    return windows.try_emplace({source, what}, Window{now, 0, 0}).first->second;
  }
};

}  // namespace

namespace {
XlogLimitTables& limitTables() {
  static XlogLimitTables* tables = new XlogLimitTables;  // threads may log during the exit
  return *tables;
}
}  // namespace

bool xlogLimitAllowed(int64_t source, uint64_t what, uint64_t* suppressed) {
  XlogLimitTables& t = limitTables();
  std::lock_guard<std::mutex> lock(t.mutex);
  const int64_t now = xtimeSteadyUs();
  XlogLimitTables::Window& w = t.windowOf(source, what, now);
  if (now - w.startUs >= kXlogLimitWindowUs) {
    w.startUs = now;
    w.lines = 0;
  }
  if (w.lines >= kXlogLimitLines) {
    ++w.suppressed;
    return false;
  }
  // A line its own window allows still spends the source's budget, and a peer's that of all peers.
  // All peers' budget is looked up first and never swept: looking the source up may sweep the table.
  XlogLimitTables::Budget* all = xlogLimitIsPeer(source) ? &t.budgetOf(kXlogLimitSourceAllPeers, now) : nullptr;
  if (all) XlogLimitTables::refill(*all, now);
  XlogLimitTables::Budget& b = t.budgetOf(source, now);
  XlogLimitTables::refill(b, now);
  if (b.credit < kXlogLimitSourceRefillUs || b.byteCredit <= 0 ||
      (all && (all->credit < kXlogLimitSourceRefillUs || all->byteCredit <= 0))) {
    ++w.suppressed;
    return false;
  }
  b.credit -= kXlogLimitSourceRefillUs;
  if (all) all->credit -= kXlogLimitSourceRefillUs;
  ++w.lines;
  if (suppressed) *suppressed = w.suppressed;
  w.suppressed = 0;
  return true;
}

void xlogLimitSpendBytes(int64_t source, uint64_t bytes) {
  XlogLimitTables& t = limitTables();
  std::lock_guard<std::mutex> lock(t.mutex);
  const int64_t now = xtimeSteadyUs();
  const int64_t cost = static_cast<int64_t>(std::min<uint64_t>(bytes, 1u << 20)) * 1000000;
  XlogLimitTables::Budget* all = xlogLimitIsPeer(source) ? &t.budgetOf(kXlogLimitSourceAllPeers, now) : nullptr;
  if (all) {
    XlogLimitTables::refill(*all, now);
    all->byteCredit -= cost;
  }
  XlogLimitTables::Budget& b = t.budgetOf(source, now);
  XlogLimitTables::refill(b, now);
  b.byteCredit -= cost;
}

XlogLimitScope::XlogLimitScope(int64_t source, uint64_t lane)
    : previousSource_(t_limitSource), previousLane_(t_limitLane), previousId_(t_limitScopeId) {
  t_limitSource = source;
  t_limitLane = lane;
  t_limitScopeId = g_limitScopes.fetch_add(1, std::memory_order_relaxed) + 1;
}
XlogLimitScope::~XlogLimitScope() {
  t_limitSource = previousSource_;
  t_limitLane = previousLane_;
  t_limitScopeId = previousId_;
}

std::pair<int64_t, uint64_t> xlogLimitCurrent() { return {t_limitSource, t_limitLane}; }

uint64_t xlogLimitScopeId() { return t_limitScopeId; }

int xlogWriteLine(int level, int tag, const char* file, const char* function, int line, const char* format, ...) {
  if (t_limitSource != kXlogLimitNone) {
    // Each call site is a line of its own: its file name text and line number, apart per lane.
    const uint64_t site = ((reinterpret_cast<uintptr_t>(file) << 20) ^ static_cast<uint32_t>(line)) +
                          t_limitLane * 0x9E3779B97F4A7C15ull;
    uint64_t suppressed = 0;
    if (!xlogLimitAllowed(t_limitSource, site, &suppressed)) return 0;
    if (suppressed && !g_closed.load())
      xlogWriteF(level, tag, file, function, line, "(%llu lines like the next one were left out)",
                 static_cast<unsigned long long>(suppressed));
  }
  g_writing.fetch_add(1);
  int n = 0;
  if (!g_closed.load()) {
    va_list args;
    va_start(args, format);
    // A line an outside source makes has a bounded message, and its bytes spend the source's budget.
    const bool limited = t_limitSource != kXlogLimitNone;
    n = xlogVWrite(level, tag, file, function, line, format, args, limited ? kXlogLimitMessageBytes : kLineCapacity);
    va_end(args);
    if (limited) xlogLimitSpendBytes(t_limitSource, static_cast<uint64_t>(n));
  }
  g_writing.fetch_sub(1);
  return n;
}

int xlogWriteLastLine(int level, int tag, const char* file, const char* function, int line, const char* format, ...) {
  g_closed.store(true);
  // Bounded: a writer blocked in its write (a full pipe nobody reads) must not hold the exit.
  for (int waited = 0; g_writing.load() != 0 && waited < 1000; ++waited) xtimeSleepUs(1000);
  va_list args;
  va_start(args, format);
  const int n = xlogVWrite(level, tag, file, function, line, format, args);
  va_end(args);
  return n;
}

int xlogSetLevels(const std::string& levels) {
  XLOG_AT(XLOG_TAG_XLOG, XLOG_D, "Change log levels with: %s", levels.c_str());
  for (const std::string& item : xstrSplit(levels, " ")) {
    const std::vector<std::string> parts = xstrSplit(item, ":");
    if (parts.size() != 2 || parts[1].empty()) return XERR_INVAL;
    const char* letter = std::strchr("EWIDV", parts[1][0]);
    if (!letter) return XERR_INVAL;
    const int32_t level = static_cast<int32_t>(letter - "EWIDV");
    for (int t = 0; t < XLOG_TAG_COUNT; ++t) {
      if (parts[0] == "*" || parts[0] == kTagNames[t]) g_ctx.levels[t].store(level, std::memory_order_relaxed);
    }
  }
  return 0;
}

void xlogSetProcessName(const std::string& label) {
  // Other threads read the label without a lock, so a label once set is never freed; each distinct
  // text is kept once and reused (a player goes through a handful of states, many times over).
  static std::mutex* mutex = new std::mutex;
  static std::set<std::string>* labels = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  g_ctx.label.store(labels->insert(label).first->c_str(), std::memory_order_release);
}

void xlogSetFlags(bool file, bool function, bool line) {
  g_ctx.flagFile.store(file);
  g_ctx.flagFunction.store(function);
  g_ctx.flagLine.store(line);
}

int xlogSetLogFile(const std::string& path) {
  if (path.empty()) return 0;
  std::lock_guard<std::mutex> lock(fileMutex());
  void* handle = nullptr;
  const int err = xfileOpen(&handle, path, XFILE_APPEND);
  if (err) return err;
  logPath() = path;
  installLogFile(handle);
  g_ctx.toFile.store(true, std::memory_order_release);
  return 0;
}

int xlogLibInit(const XlogLogger* logger, const std::string& path) {
  if (logger) {
    xlogSetHooks(&g_ctx.logger, xlogHooks(logger));
    XLOG_D("xlog inited using logger");
    return 0;
  }
  if (const int err = path.empty() ? 0 : xlogSetLogFile(path)) {
    // A damaged data folder (a file where a folder goes, or the reverse) is a user's to mend: a plain
    // line on the terminal and the error as exit code tell more than a trap would.
    const std::string line =
        "Cannot open the log file " + path + ": err = " + std::to_string(err) + " [" + xerrToString(err) + "]\n";
    ssize_t n;
    do {
      n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    return err;
  }
  for (auto& level : g_ctx.levels) level.store(XLOG_I, std::memory_order_relaxed);
  xlogSetLevels("*:I XMEM:D");
  computeZoneSuffix();
  XLOG_D("xlog lib init done.");
  return 0;
}

int xlogRotateIfNeeded() {
  std::lock_guard<std::mutex> lock(fileMutex());
  const std::string path = logPath();
  if (path.empty()) return 0;
  uint64_t size = 0;
  if (xfileStatSize(path, &size) != 0) size = 0;
  if (size < kXlogRotateBytes) return 0;
  // Failures of the moves are ignored: without a ".1" yet the first one fails, and if the file could
  // not be moved the log goes on appending to it.
  xfileMove(path + ".1", path + ".2");
  xfileMove(path, path + ".1");
  void* handle = nullptr;
  if (xfileOpen(&handle, path, XFILE_APPEND) != 0) XPL_FATAL();
  installLogFile(handle);
  return 1;
}

void xlogRotationThreadInit() {
  g_ctx.rotateOnWrite.store(true, std::memory_order_relaxed);
  std::thread(rotationThreadMain).detach();
}

int xplInit(const XlogLogger* logger, const std::string& logPath, bool startRotation) {
  // C.UTF-8: UTF-8 text everywhere without the user's numeric or collation conventions.
  std::setlocale(LC_ALL, "C.UTF-8");
  const int err = xerrInit();
  if (err) return err;
  if (const int rc = xlogLibInit(logger, logPath)) return rc;
  if (startRotation) xlogRotationThreadInit();
  return xtimerLibInit();
}

std::string xlogEscape(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 24);
  const size_t taken = escapeText(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true,
                                  [&](const char* unit, size_t size) {
                                    if (out.size() + size > maxBytes) return false;
                                    out.append(unit, size);
                                    return true;
                                  });
  if (taken < text.size()) out += "...[" + std::to_string(text.size() - taken) + " more bytes]";
  return out;
}
