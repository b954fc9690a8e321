// Portable error codes (Linux errno numbering) and fatal stops. Included through xpl/xpl.h.
//
// A base-layer function returns 0 on success and otherwise an Xerr (or -1). Log lines print a failure
// as the number and its name: "xfileClose failed, err = %d [%s]" with the code and xerrToString(code).
#pragma once

#include <string>

// 0 success, 1..133 Linux errno numbers, -1 a failure without detail, 100000 + n an untranslated
// Windows error n. 41 and 58 (aliases in the kernel's list) have no name.
enum : int {
  XERR_FAILURE = -1,
  XERR_SUCCESS = 0, XERR_PERM = 1, XERR_NOENT = 2, XERR_SRCH = 3, XERR_INTR = 4, XERR_IO = 5, XERR_NXIO = 6,
  XERR_2BIG = 7, XERR_NOEXEC = 8, XERR_BADF = 9, XERR_CHILD = 10, XERR_AGAIN = 11, XERR_NOMEM = 12,
  XERR_ACCES = 13, XERR_FAULT = 14, XERR_NOTBLK = 15, XERR_BUSY = 16, XERR_EXIST = 17, XERR_XDEV = 18,
  XERR_NODEV = 19, XERR_NOTDIR = 20, XERR_ISDIR = 21, XERR_INVAL = 22, XERR_NFILE = 23, XERR_MFILE = 24,
  XERR_NOTTY = 25, XERR_TXTBSY = 26, XERR_FBIG = 27, XERR_NOSPC = 28, XERR_SPIPE = 29, XERR_ROFS = 30,
  XERR_MLINK = 31, XERR_PIPE = 32, XERR_DOM = 33, XERR_RANGE = 34, XERR_DEADLK = 35, XERR_NAMETOOLONG = 36,
  XERR_NOLCK = 37, XERR_NOSYS = 38, XERR_NOTEMPTY = 39, XERR_LOOP = 40, XERR_NOMSG = 42, XERR_IDRM = 43,
  XERR_CHRNG = 44, XERR_L2NSYNC = 45, XERR_L3HLT = 46, XERR_L3RST = 47, XERR_LNRNG = 48, XERR_UNATCH = 49,
  XERR_NOCSI = 50, XERR_L2HLT = 51, XERR_BADE = 52, XERR_BADR = 53, XERR_XFULL = 54, XERR_NOANO = 55,
  XERR_BADRQC = 56, XERR_BADSLT = 57, XERR_BFONT = 59, XERR_NOSTR = 60, XERR_NODATA = 61, XERR_TIME = 62,
  XERR_NOSR = 63, XERR_NONET = 64, XERR_NOPKG = 65, XERR_REMOTE = 66, XERR_NOLINK = 67, XERR_ADV = 68,
  XERR_SRMNT = 69, XERR_COMM = 70, XERR_PROTO = 71, XERR_MULTIHOP = 72, XERR_DOTDOT = 73, XERR_BADMSG = 74,
  XERR_OVERFLOW = 75, XERR_NOTUNIQ = 76, XERR_BADFD = 77, XERR_REMCHG = 78, XERR_LIBACC = 79,
  XERR_LIBBAD = 80, XERR_LIBSCN = 81, XERR_LIBMAX = 82, XERR_LIBEXEC = 83, XERR_ILSEQ = 84,
  XERR_RESTART = 85, XERR_STRPIPE = 86, XERR_USERS = 87, XERR_NOTSOCK = 88, XERR_DESTADDRREQ = 89,
  XERR_MSGSIZE = 90, XERR_PROTOTYPE = 91, XERR_NOPROTOOPT = 92, XERR_PROTONOSUPPORT = 93,
  XERR_SOCKTNOSUPPORT = 94, XERR_OPNOTSUPP = 95, XERR_PFNOSUPPORT = 96, XERR_AFNOSUPPORT = 97,
  XERR_ADDRINUSE = 98, XERR_ADDRNOTAVAIL = 99, XERR_NETDOWN = 100, XERR_NETUNREACH = 101,
  XERR_NETRESET = 102, XERR_CONNABORTED = 103, XERR_CONNRESET = 104, XERR_NOBUFS = 105, XERR_ISCONN = 106,
  XERR_NOTCONN = 107, XERR_SHUTDOWN = 108, XERR_TOOMANYREFS = 109, XERR_TIMEDOUT = 110,
  XERR_CONNREFUSED = 111, XERR_HOSTDOWN = 112, XERR_HOSTUNREACH = 113, XERR_ALREADY = 114,
  XERR_INPROGRESS = 115, XERR_STALE = 116, XERR_UCLEAN = 117, XERR_NOTNAM = 118, XERR_NAVAIL = 119,
  XERR_ISNAM = 120, XERR_REMOTEIO = 121, XERR_DQUOT = 122, XERR_NOMEDIUM = 123, XERR_MEDIUMTYPE = 124,
  XERR_CANCELED = 125, XERR_NOKEY = 126, XERR_KEYEXPIRED = 127, XERR_KEYREVOKED = 128,
  XERR_KEYREJECTED = 129, XERR_OWNERDEAD = 130, XERR_NOTRECOVERABLE = 131, XERR_RFKILL = 132,
  XERR_HWPOISON = 133,
};

// Base of the numbers given to Windows errors that have no translation.
inline constexpr int kXerrWin32Base = 100000;

// Fills the error tables; returns 0. Called first by xplInit.
int xerrInit();
// Windows error number to Xerr: the table's entry, or the number plus 100,000 when it has none
// (0 itself, numbers above 16,000 and negative numbers included).
int xerrFromWin32(int win32Error);
// Linux errno (as returned by failed system calls here) to Xerr: the numbers are the same.
inline int xerrFromErrno(int e) { return e; }
// "XERR_..." for -1 and the named codes 0..133, else "NOTDEFINED: <code>".
std::string xerrToString(int code);
// Stops in an attached debugger; without one the process ends at once (SIGTRAP).
void xplDebugBreak();
