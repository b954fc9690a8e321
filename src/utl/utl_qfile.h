// Reading a file that another program may have made of any size. Not included through utl/utl.h:
// its callers use Qt.
#pragma once

#include <QByteArray>
#include <QIODevice>

// The device's bytes from where it stands, at most `limit` + 1 of them: one byte more than the limit
// tells a file at the limit from a longer one without trusting its size. The buffer grows with what is
// read, so a small file costs a small buffer whatever the limit.
QByteArray utlReadAtMost(QIODevice& device, qint64 limit);
