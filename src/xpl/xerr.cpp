#include "xpl/xpl.h"

#include <csignal>
#include <cstdlib>

static constexpr int kLogTag = XLOG_TAG_XLOG;

namespace {

constexpr int kNamedMax = 133;

// Names of the codes 0..133, indexed by code; the kernel's alias numbers 41 and 58 have none.
constexpr const char* kXerrNames[kNamedMax + 1] = {
    "XERR_SUCCESS", "XERR_PERM", "XERR_NOENT", "XERR_SRCH", "XERR_INTR",
    "XERR_IO", "XERR_NXIO", "XERR_2BIG", "XERR_NOEXEC", "XERR_BADF",
    "XERR_CHILD", "XERR_AGAIN", "XERR_NOMEM", "XERR_ACCES", "XERR_FAULT",
    "XERR_NOTBLK", "XERR_BUSY", "XERR_EXIST", "XERR_XDEV", "XERR_NODEV",
    "XERR_NOTDIR", "XERR_ISDIR", "XERR_INVAL", "XERR_NFILE", "XERR_MFILE",
    "XERR_NOTTY", "XERR_TXTBSY", "XERR_FBIG", "XERR_NOSPC", "XERR_SPIPE",
    "XERR_ROFS", "XERR_MLINK", "XERR_PIPE", "XERR_DOM", "XERR_RANGE",
    "XERR_DEADLK", "XERR_NAMETOOLONG", "XERR_NOLCK", "XERR_NOSYS", "XERR_NOTEMPTY",
    "XERR_LOOP", nullptr, "XERR_NOMSG", "XERR_IDRM", "XERR_CHRNG",
    "XERR_L2NSYNC", "XERR_L3HLT", "XERR_L3RST", "XERR_LNRNG", "XERR_UNATCH",
    "XERR_NOCSI", "XERR_L2HLT", "XERR_BADE", "XERR_BADR", "XERR_XFULL",
    "XERR_NOANO", "XERR_BADRQC", "XERR_BADSLT", nullptr, "XERR_BFONT",
    "XERR_NOSTR", "XERR_NODATA", "XERR_TIME", "XERR_NOSR", "XERR_NONET",
    "XERR_NOPKG", "XERR_REMOTE", "XERR_NOLINK", "XERR_ADV", "XERR_SRMNT",
    "XERR_COMM", "XERR_PROTO", "XERR_MULTIHOP", "XERR_DOTDOT", "XERR_BADMSG",
    "XERR_OVERFLOW", "XERR_NOTUNIQ", "XERR_BADFD", "XERR_REMCHG", "XERR_LIBACC",
    "XERR_LIBBAD", "XERR_LIBSCN", "XERR_LIBMAX", "XERR_LIBEXEC", "XERR_ILSEQ",
    "XERR_RESTART", "XERR_STRPIPE", "XERR_USERS", "XERR_NOTSOCK", "XERR_DESTADDRREQ",
    "XERR_MSGSIZE", "XERR_PROTOTYPE", "XERR_NOPROTOOPT", "XERR_PROTONOSUPPORT", "XERR_SOCKTNOSUPPORT",
    "XERR_OPNOTSUPP", "XERR_PFNOSUPPORT", "XERR_AFNOSUPPORT", "XERR_ADDRINUSE", "XERR_ADDRNOTAVAIL",
    "XERR_NETDOWN", "XERR_NETUNREACH", "XERR_NETRESET", "XERR_CONNABORTED", "XERR_CONNRESET",
    "XERR_NOBUFS", "XERR_ISCONN", "XERR_NOTCONN", "XERR_SHUTDOWN", "XERR_TOOMANYREFS",
    "XERR_TIMEDOUT", "XERR_CONNREFUSED", "XERR_HOSTDOWN", "XERR_HOSTUNREACH", "XERR_ALREADY",
    "XERR_INPROGRESS", "XERR_STALE", "XERR_UCLEAN", "XERR_NOTNAM", "XERR_NAVAIL",
    "XERR_ISNAM", "XERR_REMOTEIO", "XERR_DQUOT", "XERR_NOMEDIUM", "XERR_MEDIUMTYPE",
    "XERR_CANCELED", "XERR_NOKEY", "XERR_KEYEXPIRED", "XERR_KEYREVOKED", "XERR_KEYREJECTED",
    "XERR_OWNERDEAD", "XERR_NOTRECOVERABLE", "XERR_RFKILL", "XERR_HWPOISON",
};

struct Win32Entry {
  int win32;
  int xerr;
};

// The only Windows errors with a translation; every other number is carried as 100,000 + n.
// ERROR_ALREADY_EXISTS deliberately maps to XERR_ADDRINUSE, which callers test for named objects.
constexpr Win32Entry kWin32Table[] = {
    {2, XERR_NOENT},       {3, XERR_NOENT},     {4, XERR_NFILE},   {5, XERR_ACCES},
    {6, XERR_BADF},        {8, XERR_NOMEM},     {14, XERR_NOMEM},  {18, XERR_NOENT},
    {19, XERR_ACCES},      {21, XERR_IO},       {38, XERR_NODATA}, {39, XERR_NOSPC},
    {50, XERR_NOSYS},      {80, XERR_EXIST},    {87, XERR_INVAL},  {109, XERR_PIPE},
    {112, XERR_NOSPC},     {120, XERR_NOSYS},   {123, XERR_INVAL}, {145, XERR_NOTEMPTY},
    {161, XERR_NOENT},     {170, XERR_BUSY},    {183, XERR_ADDRINUSE}, {206, XERR_NAMETOOLONG},
    {234, XERR_MSGSIZE},   {267, XERR_NOTDIR},  {288, XERR_PERM},  {487, XERR_FAULT},
    {997, XERR_ALREADY},   {998, XERR_FAULT},   {1006, XERR_INVAL}, {1117, XERR_IO},
    {1142, XERR_MLINK},    {1392, XERR_IO},     {1393, XERR_IO},   {1460, XERR_TIMEDOUT},
};

}  // namespace

// The tables are constant data, so there is nothing to fill and nothing can fail; the function stays
// as the first step of the base layer's start.
int xerrInit() { return XERR_SUCCESS; }

int xerrFromWin32(int win32Error) {
  for (const Win32Entry& e : kWin32Table) {
    if (e.win32 == win32Error) return e.xerr;
  }
  return win32Error + kXerrWin32Base;
}

std::string xerrToString(int code) {
  if (code == XERR_FAILURE) return "XERR_FAILURE";
  if (code >= 0 && code <= kNamedMax && kXerrNames[code]) return kXerrNames[code];
  return "NOTDEFINED: " + std::to_string(code);
}

void xplDebugBreak() {
  // With a debugger attached this stops in it; without one SIGTRAP's default action ends the process.
  std::raise(SIGTRAP);
}

void xplFatalStop(int tag, const char* file, int line, const char* function) {
  const XlogLogger logger = xlogHooks();
  if (logger.isEnabled(tag, XLOG_E)) logger.log(XLOG_E, tag, file, function, line, "FATAL: DEBUG BREAK: %s:%d %s()", file, line, function);
  xplDebugBreak();
  // A debugger may continue, or SIGTRAP may be ignored: the process must still end here, without
  // running destructors or exit handlers.
  __builtin_trap();
}
