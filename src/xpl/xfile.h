// File access. Included through xpl/xpl.h.
//
// Paths are UTF-8 and may use "\" or "/" as separators; "\" becomes "/" at the system call. Every
// function returns 0 or an Xerr (the errno of the failed call). A file handle is an opaque
// pointer-sized value held by the caller (null means no file); handles stay open in child processes.
// An open file may be moved or deleted by others; the handle keeps referring to the moved file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Open modes of xfileOpen; any other value behaves as XFILE_READ.
enum : int {
  XFILE_READ = 1,          // read; the file must exist
  XFILE_READ_WRITE = 2,    // read and write; created when missing
  XFILE_APPEND = 3,        // append only (every write goes to the end); created when missing
  XFILE_TRUNCATE = 4,      // read and write; emptied, or created when missing
  XFILE_OPEN_EXISTING = 5, // read and write; the file must exist
};

// Portable layer.
int xfileOpen(void** handle, const std::string& path, int mode);
int xfileClose(void** handle);
int xfileWrite(void** handle, const void* data, size_t size, size_t* written);
int xfileWriteAll(void** handle, const void* data, size_t size);
// Fails with XERR_NODATA when the file ends before `size` bytes were read.
int xfileReadAll(void** handle, void* data, size_t size);
int xfileGetSize(void** handle, uint64_t* size);
int xfileStatSize(const std::string& path, uint64_t* size);
int xfileExists(const std::string& path);
int xfileDelete(const std::string& path);
int xfileRmdir(const std::string& path);
int xfileMkdirRecursive(const std::string& path, int mode);
// Flushes `from` to disk and only then renames it to `to`: a failed flush fails the move.
int xfileMove(const std::string& from, const std::string& to);

// The one way the player saves a file: `path` ends up holding exactly `size` bytes of `data`, or keeps
// what it held. The bytes go to a temporary file in the same folder (`tempPath` when given, else a name
// of this process's own beside the target), every write is checked, the file is flushed to disk and the
// flush checked, closed and checked, and only then renamed over the target (an existing target's mode is
// kept). Any failure removes the temporary file, logs an E line naming the file and returns the Xerr
// (XERR_NOSPC for a full disk, XERR_FBIG over the process's file-size limit). `maxBytes` is the limit
// the file's own reader applies: a larger file is not written (XERR_FBIG), since the next read would
// refuse it. Not for a file several processes write without a lock around the whole read-merge-write.
int xfileSaveWhole(const std::string& path, const void* data, size_t size, uint64_t maxBytes,
                   const std::string& tempPath = {});

// The same, but a link under the name is replaced by the file, never followed: for names in a folder
// another writer fills (the guest's shared folder), where a link could lead anywhere.
// `mode`, when not -1, is the file's mode whatever it was before (a secret's 0600).
int xfileSaveWholeHere(const std::string& path, const void* data, size_t size, uint64_t maxBytes, int mode = -1);

// xfileSaveWhole giving the file `mode` whatever it was before (a launcher's 0755).
int xfileSaveWholeMode(const std::string& path, const void* data, size_t size, uint64_t maxBytes, int mode);

// The same for a file that must not replace another: XERR_EXIST, with nothing logged and nothing
// written, when something (a file, a link, a folder) holds the name.
int xfileSaveNew(const std::string& path, const void* data, size_t size, uint64_t maxBytes);

// The steps of a save a test can fail or stop at.
enum XfileSaveStep : int {
  XFILE_SAVE_OPEN = 1,    // the temporary file is about to be made
  XFILE_SAVE_WRITE = 2,   // before each write
  XFILE_SAVE_FLUSH = 3,   // before the flush to disk
  XFILE_SAVE_RENAME = 4,  // the temporary file is whole; before the rename
};
// Test seam: called with the target and the step; a non-zero Xerr fails the step as the system would.
// Null: none. Not for use by the program.
using XfileSaveHook = int (*)(const std::string& path, int step);
void xfileSetSaveHook(XfileSaveHook hook);

// System layer, also called directly by other modules.
int xfileWinntFullPath(const std::string& path, std::string* full);
int xfileWinntOpen(void** handle, const std::string& path, int mode);
int xfileWinntClose(void** handle);
int xfileWinntRead(void** handle, void* data, size_t size, size_t* read);
int xfileWinntWrite(void** handle, const void* data, size_t size, size_t* written);
// origin: 0 start, 1 current position, 2 end.
int xfileWinntSeek(void** handle, int64_t offset, int origin, uint64_t* position);
int xfileWinntGetSize(void** handle, uint64_t* size);
int xfileWinntStatSize(const std::string& path, uint64_t* size);
int xfileWinntExists(const std::string& path);
int xfileWinntDelete(const std::string& path);
int xfileWinntMkdir(const std::string& path);
int xfileWinntRmdir(const std::string& path);
int xfileWinntMove(const std::string& from, const std::string& to);
int xfileWinntCopy(const std::string& from, const std::string& to);
int xfileWinntLink(const std::string& existing, const std::string& newPath);
int xfileWinntFlush(const std::string& path);

// The system path of a path ("\" turned into "/").
std::string xfileSysPath(const std::string& path);
// The file descriptor behind a handle (-1 for null), and a handle for a descriptor.
int xfileHandleFd(void* handle);
void* xfileFdHandle(int fd);
