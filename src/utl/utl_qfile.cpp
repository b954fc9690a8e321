#include "utl/utl_qfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UTL;

QByteArray utlReadAtMost(QIODevice& device, qint64 limit) {
  QByteArray out;
  char chunk[64 * 1024];
  while (out.size() <= limit) {
    const qint64 n = device.read(chunk, std::min<qint64>(sizeof chunk, limit + 1 - out.size()));
    if (n <= 0) break;
    out.append(chunk, static_cast<int>(n));
  }
  return out;
}

int utlSaveFile(const std::string& path, const QByteArray& bytes, uint64_t maxBytes) {
  return xfileSaveWhole(path, bytes.constData(), static_cast<size_t>(bytes.size()), maxBytes);
}

int utlSaveFile(const QString& path, const QByteArray& bytes, uint64_t maxBytes) {
  return utlSaveFile(path.toStdString(), bytes, maxBytes);
}

bool utlCommitSaveFile(QSaveFile& file) {
  if (!file.flush() || ::fsync(file.handle()) != 0) {
    const int err = errno;
    XLOGF_E("Saving {} failed at flush, err = {} [{}]; the file keeps what it held", file.fileName().toStdString(),
            err, std::strerror(err));
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

QByteArray utlJsonBytesWithin(const QJsonDocument& document, qint64 maxBytes) {
  QByteArray bytes = document.toJson(QJsonDocument::Indented);
  if (bytes.size() > maxBytes) bytes = document.toJson(QJsonDocument::Compact);
  return bytes;
}

QString utlSaveFailureText(int err) {
  switch (err) {
    case XERR_NOSPC:
    case XERR_DQUOT:
      return QCoreApplication::translate("utl", "The disk is full.");
    case XERR_FBIG:
      return QCoreApplication::translate("utl", "The file would be too large to read back.");
    default:
      return QCoreApplication::translate("utl", "The file could not be written (error %1).")
          .arg(err);
  }
}

std::string utlKeepUnusableFile(const std::string& path, const char* function) {
  // Moved aside by a rename, never copied: a damaged file may be of any size (a sparse one of
  // gigabytes costs no disk until it is copied), and a rename moves a link itself, not what it leads to.
  const std::string source = xfileSysPath(path);
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(source, ec);
  if (!std::filesystem::exists(status)) return {};
  // A folder in the file's place is no damaged file: it stays where it is, and writes fail until it goes.
  if (std::filesystem::is_directory(status)) {
    XLOGF_E("{}: {} is a folder, not a file; left in place", function, source);
    return {};
  }
  const std::string stamp =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddTHHmmss")).toStdString();
  std::string target = source + ".bad-" + stamp;
  for (int k = 1; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++k)
    target = source + ".bad-" + stamp + "-" + std::to_string(k);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    XLOGF_E("{}: cannot move the unusable file to {}: {}", function, target, std::strerror(errno));
    return {};
  }
  XLOGF_W("{}: the unusable file is kept as {}", function, target);
  return target;
}
