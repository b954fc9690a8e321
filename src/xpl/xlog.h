// Logging: per-module tags and levels, one rotating log file. Included through xpl/xpl.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

enum XlogLevel : int32_t {
  XLOG_E = 0,
  XLOG_W = 1,
  XLOG_I = 2,
  XLOG_D = 3,
  XLOG_V = 4,
};

// Module tags, numbered in the tag table's order (HVUTL comes before HST on purpose).
enum XlogTag : int32_t {
  XLOG_TAG_AGA = 0, XLOG_TAG_APN, XLOG_TAG_APPC, XLOG_TAG_AUD, XLOG_TAG_BRIDGE, XLOG_TAG_CAM,
  XLOG_TAG_CLD, XLOG_TAG_CONF, XLOG_TAG_CSM, XLOG_TAG_DCRD, XLOG_TAG_DCT, XLOG_TAG_DOT,
  XLOG_TAG_EFFECT, XLOG_TAG_GCALL, XLOG_TAG_GFILTER, XLOG_TAG_GR, XLOG_TAG_GRM, XLOG_TAG_HCALL,
  XLOG_TAG_HVUTL, XLOG_TAG_HST, XLOG_TAG_IMAP, XLOG_TAG_IMGD, XLOG_TAG_INP, XLOG_TAG_IPC,
  XLOG_TAG_KMM, XLOG_TAG_MIM, XLOG_TAG_MNS, XLOG_TAG_PGA, XLOG_TAG_PGAIPC, XLOG_TAG_PLR,
  XLOG_TAG_QST, XLOG_TAG_SER, XLOG_TAG_TMAP, XLOG_TAG_UI, XLOG_TAG_UIGAMEPAD, XLOG_TAG_UTL,
  XLOG_TAG_VMMGR, XLOG_TAG_VMSG, XLOG_TAG_WERH, XLOG_TAG_XCOND, XLOG_TAG_XCS, XLOG_TAG_XFILE,
  XLOG_TAG_XJSON, XLOG_TAG_XLIB, XLOG_TAG_XLOCK, XLOG_TAG_XLOG, XLOG_TAG_XMEM, XLOG_TAG_XMUTEX,
  XLOG_TAG_XPROC, XLOG_TAG_XSOCK, XLOG_TAG_XSTR, XLOG_TAG_XTHR, XLOG_TAG_XTIME, XLOG_TAG_XTIMER,
  XLOG_TAG_COUNT
};
static_assert(XLOG_TAG_COUNT == 54);

// The hook table every module logs through. isEnabled takes the tag first, log the level first.
struct XlogLogger {
  int (*isEnabled)(int tag, int level);
  int (*log)(int level, int tag, const char* file, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
};

// The table every call goes through (a library loaded at run time is handed it to log through). Other
// threads may log while its entries are replaced (an outside table given to xlogLibInit, a test's log
// capture), so they are read with xlogHooks and replaced with xlogSetHooks, each entry atomically.
XlogLogger* xlogGetLogger();
// The entries of `table`, each read atomically.
inline XlogLogger xlogHooks(const XlogLogger* table = xlogGetLogger()) {
  return {__atomic_load_n(&table->isEnabled, __ATOMIC_ACQUIRE), __atomic_load_n(&table->log, __ATOMIC_ACQUIRE)};
}
// Replaces the entries of `table` that `hooks` sets (a null entry leaves its entry as it is).
inline void xlogSetHooks(XlogLogger* table, const XlogLogger& hooks) {
  if (hooks.isEnabled) __atomic_store_n(&table->isEnabled, hooks.isEnabled, __ATOMIC_RELEASE);
  if (hooks.log) __atomic_store_n(&table->log, hooks.log, __ATOMIC_RELEASE);
}
// The default isEnabled: the tag's threshold >= level. Until xlogLibInit only level E passes.
int xlogIsEnabled(int tag, int level);
// The default log: builds one line of at most 4,094 bytes (line feed included; longer text is cut)
// "<time> <pid> <thread> <tag> <label> <letter>: [file ][function ][line | ]<message>" and writes it
// with one write call to the log file, or to standard output while no log file is set. Returns the
// bytes written, 0 when the write failed. Takes no lock; the level test is the caller's.
int xlogWriteLine(int level, int tag, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
// The same line as the log's last: every line begun after it is dropped, and the lines other threads
// are writing when it is called are waited for (up to a second), so that it lands after them.
int xlogWriteLastLine(int level, int tag, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
// With an outside table: every later call goes to it. Otherwise opens `path` for appending (creating
// its folders), sets every tag to I and then "*:I XMEM:D", fixes the zone suffix of the time text for
// the process's life and returns 0; a failed open returns its Xerr after a line on standard error.
int xlogLibInit(const XlogLogger* logger, const std::string& path);
// Applies blank-separated "TAG:L" items in order ("*" is every tag; L is E, W, I, D or V by its first
// letter). 0, or XERR_INVAL at the first malformed item (the items before it stay applied).
int xlogSetLevels(const std::string& levels);
// The label printed in every line (the player's instance and state).
void xlogSetProcessName(const std::string& label);
// Text from outside the program (the guest, peers, damaged files) made safe for one log line, with the
// escapes every line gets (C0 controls and DEL, and bytes that are not well-formed UTF-8, as \xHH; C1
// controls, U+2028, U+2029 and the bidirectional controls as \uHHHH) and its backslashes doubled. The
// result holds at most `maxBytes` (whole escapes and characters) and then "...[N more bytes]" naming
// the bytes of `text` left out, so no outside value makes a line long.
inline constexpr size_t kXlogValueMaxBytes = 512;
std::string xlogEscape(std::string_view text, size_t maxBytes = kXlogValueMaxBytes);
// Whether the escaper shows this code point as an escape (a control, a line or paragraph separator, a
// bidirectional control): text of that kind changes how what follows it is shown.
bool xlogIsEscapedCodePoint(uint32_t cp);
// Adds the source file name (after its last "\" or "/"), the function and the line to the prefix.
void xlogSetFlags(bool file, bool function, bool line);
// Opens `path` for appending and sends later lines there; "" does nothing. 0 or the open's Xerr.
int xlogSetLogFile(const std::string& path);
// The time text of the line prefix ("2023-03-19 14:05:09.123+0100"); returns its length.
int xlogFormatTime(char* buffer, int size);
// Starts the detached thread that checks the log's size at once and then every 10 minutes of the
// process clock (xtime), rotating it with xlogRotateIfNeeded; it runs until the process ends.
void xlogRotationThreadInit();
// One rotation check: when the log file has at least kXlogRotateBytes, "<log>.1" becomes "<log>.2",
// the log becomes "<log>.1" and a new log file is opened. Lines written meanwhile by other threads are
// never lost: each lands whole in either the old or the new file. Returns 1 when it rotated, else 0.
int xlogRotateIfNeeded();
inline constexpr uint64_t kXlogRotateBytes = 10485760;
inline constexpr int64_t kXlogRotatePeriodUs = 600000000;
int xplInit(const XlogLogger* logger, const std::string& logPath, bool startRotation);

// Call-site convention. Every source file declares its module's tag once, at file level:
//   static constexpr int kLogTag = XLOG_TAG_CONF;
// and then logs with printf formats (XLOG_I("opened %s", path.c_str())) or with "{}" formats
// (XLOGF_I("opened {}", path)). Nothing is formatted when the level is not wanted.
#define XLOG_AT(tag, level, ...)                                                              \
  do {                                                                                        \
    const XlogLogger xlogL_ = xlogHooks();                                                    \
    if (xlogL_.isEnabled((tag), (level))) xlogL_.log((level), (tag), __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)
#define XLOGF_AT(tag, level, ...)                                                             \
  do {                                                                                        \
    const XlogLogger xlogL_ = xlogHooks();                                                    \
    if (xlogL_.isEnabled((tag), (level)))                                                     \
      xlogL_.log((level), (tag), __FILE__, __func__, __LINE__, "%s", fmt::format(__VA_ARGS__).c_str()); \
  } while (0)

#define XLOG_E(...) XLOG_AT(kLogTag, XLOG_E, __VA_ARGS__)
#define XLOG_W(...) XLOG_AT(kLogTag, XLOG_W, __VA_ARGS__)
#define XLOG_I(...) XLOG_AT(kLogTag, XLOG_I, __VA_ARGS__)
#define XLOG_D(...) XLOG_AT(kLogTag, XLOG_D, __VA_ARGS__)
#define XLOG_V(...) XLOG_AT(kLogTag, XLOG_V, __VA_ARGS__)
#define XLOGF_E(...) XLOGF_AT(kLogTag, XLOG_E, __VA_ARGS__)
#define XLOGF_W(...) XLOGF_AT(kLogTag, XLOG_W, __VA_ARGS__)
#define XLOGF_I(...) XLOGF_AT(kLogTag, XLOG_I, __VA_ARGS__)
#define XLOGF_D(...) XLOGF_AT(kLogTag, XLOG_D, __VA_ARGS__)
#define XLOGF_V(...) XLOGF_AT(kLogTag, XLOG_V, __VA_ARGS__)

// Fatal stop at a broken invariant: logs "FATAL: DEBUG BREAK: file:line function()" and ends the
// process at once, without clean-up. Never returns.
[[noreturn]] void xplFatalStop(int tag, const char* file, int line, const char* function);
#define XPL_FATAL() xplFatalStop(kLogTag, __FILE__, __LINE__, __func__)
#define XPL_ASSERT(cond) \
  do {                   \
    if (!(cond)) XPL_FATAL(); \
  } while (0)

// Logs "EXCEPTION: file:line function()" at E and throws the given exception object.
#define XPL_THROW(...)                                                              \
  do {                                                                              \
    XLOG_AT(kLogTag, XLOG_E, "EXCEPTION: %s:%d %s()", __FILE__, __LINE__, __func__); \
    throw __VA_ARGS__;                                                              \
  } while (0)
