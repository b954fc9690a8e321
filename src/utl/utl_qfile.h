// Reading a file that another program may have made of any size, saving a file whole, and keeping a
// file the player cannot read. Not included through utl/utl.h: its callers use Qt.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QJsonDocument>
#include <QSaveFile>
#include <QString>

#include <cstdint>
#include <string>

// The device's bytes from where it stands, at most `limit` + 1 of them: one byte more than the limit
// tells a file at the limit from a longer one without trusting its size. The buffer grows with what is
// read, so a small file costs a small buffer whatever the limit.
QByteArray utlReadAtMost(QIODevice& device, qint64 limit);

// Saves `bytes` as the whole of `path` through xfileSaveWhole: 0, or the Xerr with the file as it was.
// `maxBytes` is the limit the file's reader applies.
int utlSaveFile(const std::string& path, const QByteArray& bytes, uint64_t maxBytes);
int utlSaveFile(const QString& path, const QByteArray& bytes, uint64_t maxBytes);
// The commit of a save file written piece by piece (a download too large to hold whole), each write
// checked by the caller: flushed to disk and checked before the commit, which alone would rename a file
// whose flush failed over the target. False, with the writing cancelled, on any failure.
bool utlCommitSaveFile(QSaveFile& file);

// A document's bytes for a file whose reader takes at most `maxBytes`: indented when that fits, else
// compact (indenting can make a file of short values three times larger than its values).
QByteArray utlJsonBytesWithin(const QJsonDocument& document, qint64 maxBytes);

// Why a save failed with `err`, as one sentence a window shows: a full disk and a file too large are
// named as such.
QString utlSaveFailureText(int err);

// Moves a file the player cannot read aside (to "<path>.bad-<time>", never over another file), so that
// the next save does not replace what a user may still recover from it. A folder in its place stays and
// is logged. Logs what it did under `function`. The path it was moved to; empty when nothing moved.
std::string utlKeepUnusableFile(const std::string& path, const char* function);
