// Reading files that others can write (the guest, a user, a peer), kept out of xpl/xpl.h since few
// modules read such files.
#pragma once

#include <cstdint>
#include <string>

// Files that others can write (the guest, a user, a peer). Only a regular file is opened, and the
// open never waits: a FIFO or device in its place gives XERR_INVAL (a FIFO with no writer would
// otherwise hold the caller, and any lock it holds, for good). Read-only, like XFILE_READ.
int xfileOpenRegular(void** handle, const std::string& path);
// The whole regular file at `path` into `text`; XERR_FBIG, with nothing read, when it holds more
// than `maxBytes` bytes (also when it grows past them while being read).
int xfileReadRegular(const std::string& path, uint64_t maxBytes, std::string* text);
// Why xfileReadRegular or xfileOpenRegular refused a file, for a log line: "not a regular file",
// "more than <maxBytes> bytes" or the error's name.
std::string xfileRegularErrorText(int err, uint64_t maxBytes);
