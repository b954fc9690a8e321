// The fuzz check (entry: fuzz_mns_main.cpp) of the macro activity log's reader. Also linked into
// test_mns, which replays the seed corpus (corpus_logs/) through it with the normal compiler.
//
// The bytes are read as the log file; an accepted file fills the Logs tab's model, whose rows must be
// the entries in file order (at most 100, shaded alternately, every role answering), and the file the
// writer makes from them must read back as the same entries with every other top-level member kept
// as the file wrote it, and read by Qt as it read them.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMultiMap>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>

#include "mns/mns_history.h"

namespace {

constexpr const char* kTimeFormat = "yyyyMMddTHHmmss";

bool mnsFuzzSameEntry(const MnsMacroHistoryInfo& a, const MnsMacroHistoryInfo& b) {
  return a.timestamp.toString(kTimeFormat) == b.timestamp.toString(kTimeFormat) && a.activity == b.activity &&
         a.source == b.source && a.status == b.status && a.success == b.success;
}

}  // namespace

// False when the model or the rewritten file does not hold what was read.
bool mnsFuzzLogsOne(const uint8_t* data, size_t size) {
  if (size > 1024 * 1024) return true;  // the reader refuses a larger file before parsing it
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  MnsMacroLogsFile file;
  std::vector<MnsMacroHistoryInfo> entries;
  if (!mnsParseMacroLogs(bytes, file, entries)) return true;
  if (entries.size() > static_cast<size_t>(MnsMacroHistoryViewModel::kMaxCount)) return false;

  MnsMacroHistoryViewModel model;
  for (const MnsMacroHistoryInfo& e : entries) model.insertHistoryInfo(std::make_shared<MnsMacroHistoryInfo>(e), -1);
  if (model.rowCount() != static_cast<int>(entries.size())) return false;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex index = model.index(row);
    if (!mnsFuzzSameEntry(*model.entries()[static_cast<size_t>(row)], entries[static_cast<size_t>(row)])) return false;
    if (model.data(index, MnsMacroHistoryViewModel::kOddColor).toBool() != (row % 2 == 0)) return false;
    const int32_t status = entries[static_cast<size_t>(row)].status;
    const QString text = model.data(index, MnsMacroHistoryViewModel::kStatus).toString();
    if (status >= kMnsLogStarted && status <= kMnsLogFailed ? MnsMacroHistoryViewModel::statusFromText(text) != status
                                                             : !text.isEmpty())
      return false;
    for (int role = MnsMacroHistoryViewModel::kTimestamp; role < MnsMacroHistoryViewModel::kRoleCount; ++role)
      if (!model.data(index, role).isValid()) return false;
    if (model.data(index, MnsMacroHistoryViewModel::kRoleCount).isValid()) return false;
  }

  MnsMacroLogsFile again;
  std::vector<MnsMacroHistoryInfo> reread;
  if (!mnsParseMacroLogs(mnsSerializeMacroLogs(file, entries), again, reread)) return false;
  if (reread.size() != entries.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!mnsFuzzSameEntry(entries[i], reread[i])) return false;
  // Every other member's text as read, in its order.
  const auto others = [](const MnsMacroLogsFile& f) {
    std::vector<std::pair<QByteArray, QByteArray>> out;
    for (const MnsMacroLogsFile::Member& m : f.members)
      if (!m.isLogs) out.emplace_back(m.keyText, m.valueText);
    return out;
  };
  if (others(again) != others(file)) return false;
  again.object.remove("Logs");
  file.object.remove("Logs");
  // Qt reads the rewrite as it read the file, up to which members it keeps of those it takes as one
  // key: a key written more than once, or keys alike up to a raw NUL byte (Qt compares two plain ASCII
  // keys only that far, but compares a key written with escapes in full, so "takes as one key" is not
  // even transitive). Which members it keeps, and so how many, hangs on the order its unstable sort
  // meets every key in: the "Logs" member a rewrite adds or moves changes that order, so the same
  // member texts read as another number of members (16 plain, raw-NUL and escaped keys of one
  // object read as 11, and as 10 beside "Logs" at their end). The writer keeps every member's text
  // and order (compared above); here, every member Qt reads from either file is one the file held.
  QMultiMap<QString, QVariant> held;
  for (const MnsMacroLogsFile::Member& m : file.members) {
    if (m.isLogs) continue;
    const QStringList listed = QJsonDocument::fromJson("{" + m.keyText + ":0}").object().keys();
    if (listed.size() != 1) return false;
    held.insert(listed[0], QJsonDocument::fromJson("[" + m.valueText + "]").array().at(0).toVariant());
  }
  const auto readAsHeld = [&](const QJsonObject& object) {
    const QVariantMap map = object.toVariantMap();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (!held.contains(it.key(), it.value())) return false;
    return true;
  };
  return readAsHeld(file.object) && readAsHeld(again.object);
}
