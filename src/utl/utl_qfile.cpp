#include "utl/utl_qfile.h"

#include <algorithm>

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
