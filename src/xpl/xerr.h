// Portable error codes (Linux errno numbering) and fatal stops. Included through xpl/xpl.h.
#pragma once

#include <string>

// 0 success, 1..133 Linux errno numbers, -1 a failure without detail, 100000 + n an untranslated Windows error n.
enum : int {
  XERR_FAILURE = -1,
  XERR_SUCCESS = 0,
  XERR_PERM = 1, XERR_NOENT = 2, XERR_SRCH = 3, XERR_INTR = 4, XERR_IO = 5, XERR_NXIO = 6, XERR_2BIG = 7,
  XERR_NOEXEC = 8, XERR_BADF = 9, XERR_CHILD = 10, XERR_AGAIN = 11, XERR_NOMEM = 12, XERR_ACCES = 13,
  XERR_FAULT = 14, XERR_NOTBLK = 15, XERR_BUSY = 16, XERR_EXIST = 17, XERR_XDEV = 18, XERR_NODEV = 19,
  XERR_NOTDIR = 20, XERR_ISDIR = 21, XERR_INVAL = 22, XERR_NFILE = 23, XERR_MFILE = 24, XERR_NOTTY = 25,
  XERR_TXTBSY = 26, XERR_FBIG = 27, XERR_NOSPC = 28, XERR_SPIPE = 29, XERR_ROFS = 30, XERR_MLINK = 31,
  XERR_PIPE = 32, XERR_DOM = 33, XERR_RANGE = 34, XERR_DEADLK = 35, XERR_NAMETOOLONG = 36, XERR_NOLCK = 37,
  XERR_NOSYS = 38, XERR_NOTEMPTY = 39, XERR_LOOP = 40, XERR_NOMSG = 42, XERR_IDRM = 43,
  XERR_NODATA = 61, XERR_TIME = 62, XERR_PROTO = 71, XERR_BADMSG = 74, XERR_OVERFLOW = 75, XERR_ILSEQ = 84,
  XERR_NOTSOCK = 88, XERR_MSGSIZE = 90, XERR_OPNOTSUPP = 95, XERR_ADDRINUSE = 98, XERR_ADDRNOTAVAIL = 99,
  XERR_NETDOWN = 100, XERR_NETUNREACH = 101, XERR_CONNABORTED = 103, XERR_CONNRESET = 104,
  XERR_NOBUFS = 105, XERR_ISCONN = 106, XERR_NOTCONN = 107, XERR_SHUTDOWN = 108, XERR_TIMEDOUT = 110,
  XERR_CONNREFUSED = 111, XERR_HOSTUNREACH = 113, XERR_ALREADY = 114, XERR_INPROGRESS = 115,
  XERR_CANCELED = 125, XERR_OWNERDEAD = 130,
};

int xerrInit();
int xerrFromWin32(int win32Error);
// Linux errno (as returned by failed system calls here) to Xerr: the numbers are the same.
inline int xerrFromErrno(int e) { return e; }
std::string xerrToString(int code);
void xplDebugBreak();
