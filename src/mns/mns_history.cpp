// The macro activity log shared by all instances. Callers only queue an entry; one writer thread per
// process writes the queued entries in order under a machine-wide lock that the kernel frees when its
// holder dies (read, insert at the top, keep the newest 100, replace the file whole), then tells the
// instances that start or run. Readers take no lock: the file is always replaced whole. The list
// model of the Logs tab is filled and replaced on the GUI thread only.
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ipc/ipc.h"
#include "mns/mns_context.h"
#include "mns/mns_history.h"

#include <filesystem>
#include "utl/utl.h"
#include "utl/utl_qfile.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr const char* kTimeFormat = "yyyyMMddTHHmmss";
constexpr int kLockWaitMs = 10000;
constexpr int kRetryMs = 1000;

}  // namespace

// ---- The model

MnsMacroHistoryViewModel::MnsMacroHistoryViewModel(QObject* parent) : QAbstractListModel(parent) {}

int MnsMacroHistoryViewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QString MnsMacroHistoryViewModel::statusToText(int32_t status) {
  switch (status) {
    case kMnsLogStarted: return QObject::tr("Started");
    case kMnsLogStopped: return QObject::tr("Stopped");
    case kMnsLogFinished: return QObject::tr("Finished");
    case kMnsLogPaused: return QObject::tr("Paused");
    case kMnsLogFailed: return QObject::tr("Failed");
    default: return QString();
  }
}

int32_t MnsMacroHistoryViewModel::statusFromText(const QString& text) {
  for (int32_t status = kMnsLogStarted; status <= kMnsLogFailed; ++status)
    if (text == statusToText(status)) return status;
  return -1;
}

QVariant MnsMacroHistoryViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || role < 0 || role >= kRoleCount) return {};
  const MnsMacroHistoryInfo& e = *entries_[static_cast<size_t>(index.row())];
  switch (role) {
    case kTimestamp: return e.timestamp.isValid() ? e.timestamp.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : QString();
    case kActivity: return e.activity;
    case kSource: return e.source;
    case kStatus: return statusToText(e.status);
    case kSuccess: return e.success;
    default: return e.oddColor;
  }
}

bool MnsMacroHistoryViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return false;
  MnsMacroHistoryInfo& e = *entries_[static_cast<size_t>(index.row())];
  switch (role) {
    case kTimestamp: e.timestamp = QDateTime::fromString(value.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss")); break;
    case kActivity: e.activity = value.toString(); break;
    case kSource: e.source = value.toString(); break;
    case kStatus: e.status = statusFromText(value.toString()); break;
    case kSuccess: e.success = value.toBool(); break;
    case kOddColor: e.oddColor = value.toBool(); break;
    default: break;
  }
  emit dataChanged(index, index, {role});
  return true;
}

QHash<int, QByteArray> MnsMacroHistoryViewModel::roleNames() const {
  static const QHash<int, QByteArray> names{{kTimestamp, "timestamp"}, {kActivity, "activity"}, {kSource, "source"},
                                            {kStatus, "status"},       {kSuccess, "success"},   {kOddColor, "oddColor"}};
  return names;
}

void MnsMacroHistoryViewModel::insertHistoryInfo(std::shared_ptr<MnsMacroHistoryInfo> entry, int row) {
  if (!entry) return;
  if (static_cast<int>(entries_.size()) >= kMaxCount) {
    const int last = rowCount() - 1;
    beginRemoveRows(QModelIndex(), last, last);
    entries_.pop_back();
    endRemoveRows();
  }
  if (row < 0 || row > rowCount()) row = rowCount();
  beginInsertRows(QModelIndex(), row, row);
  entries_.insert(entries_.begin() + row, std::move(entry));
  endInsertRows();
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i]->oddColor = i % 2 == 0;
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {kOddColor});
  }
}

void MnsMacroHistoryViewModel::replaceEntries(const std::vector<MnsMacroHistoryInfo>& entries) {
  MnsMacroHistoryViewModel filled;
  for (const MnsMacroHistoryInfo& e : entries) filled.insertHistoryInfo(std::make_shared<MnsMacroHistoryInfo>(e), -1);
  beginResetModel();
  entries_ = std::move(filled.entries_);
  endResetModel();
}

// ---- The file

namespace {

std::string mnsMacroLogsPath() { return mnsMacroFolder() + "/MacroLogs.json"; }

MnsMacroHistoryInfo mnsHistoryFromJson(const QJsonObject& o) {
  // Whatever a key holds, the entry is taken: a missing or mistyped value reads as its type's default.
  MnsMacroHistoryInfo e;
  e.timestamp = QDateTime::fromString(o.value("Timestamp").toString(), kTimeFormat);
  e.activity = o.value("Activity").toString();
  e.source = o.value("Source").toString();
  const double status = o.value("Status").toDouble();
  e.status = status >= -2147483648.0 && status <= 2147483647.0 ? static_cast<int32_t>(status) : 0;
  e.success = o.value("Success").toBool();
  return e;
}

QJsonObject mnsHistoryToJson(const MnsMacroHistoryInfo& e) {
  return QJsonObject{{"Timestamp", e.timestamp.isValid() ? e.timestamp.toString(kTimeFormat) : QString()},
                     {"Activity", e.activity},
                     {"Source", e.source},
                     {"Status", e.status},
                     {"Success", e.success}};
}

// The file as read: false when it exists but is no usable log (unreadable, too large, or no log by
// mnsParseMacroLogs) or is refused (a link out of the macro folder). A missing file reads as an empty
// object.
bool mnsReadMacroLogs(MnsMacroLogsFile& object, std::vector<MnsMacroHistoryInfo>& entries, bool& exists) {
  object = MnsMacroLogsFile();
  entries.clear();
  exists = QFile::exists(QString::fromStdString(xfileSysPath(mnsMacroLogsPath())));
  if (!exists) return true;
  if (!mnsSharedFileInFolder(mnsMacroLogsPath(), "mnsLoadMacroLogs")) return false;
  QByteArray bytes;
  if (mnsReadFolderFile(mnsMacroLogsPath(), kMnsMaxMacroLogsBytes, bytes, "mnsLoadMacroLogs") != 0) return false;
  // A link is the log only when it leads to a log: one that leads to another file of the folder (a
  // macro's events) is no log, and writing through it would put the log into that file.
  std::error_code ec;
  if (std::filesystem::is_symlink(xfileSysPath(mnsMacroLogsPath()), ec) &&
      !QJsonDocument::fromJson(bytes).object().contains(QLatin1String("Logs")))
    return false;
  return mnsParseMacroLogs(bytes, object, entries);
}

// Replaces the GUI thread's model by one holding `entries` (GUI thread).
void mnsShowMacroLogs(const std::vector<MnsMacroHistoryInfo>& entries) {
  // A shown log is refilled in place, so that the window showing it stays.
  MnsContext& ctx = mnsCtx();
  if (!ctx.historyViewModel) ctx.historyViewModel = std::make_shared<MnsMacroHistoryViewModel>();
  ctx.historyViewModel->replaceEntries(entries);
  mnsPublishModels();
}

void mnsPostShowMacroLogs(std::vector<MnsMacroHistoryInfo> entries) {
  // Each write shows the whole log: while one waits, the newer one stands in for it.
  mnsPostToMainKeyed("macro-logs-written", [entries = std::move(entries)] { mnsShowMacroLogs(entries); });
}

}  // namespace

namespace {

// The members of the top-level object in `bytes`, which Qt's JSON has read as `object`, each as the
// file wrote it. The document is valid JSON, so the scan only finds where each key and value end; it
// checks what it found against `object` and gives Qt's own text of each member where the two differ.
std::vector<MnsMacroLogsFile::Member> mnsRawMembers(const QByteArray& bytes, const QJsonObject& object) {
  const char* p = bytes.constData();
  const char* const end = p + bytes.size();
  const auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  // Past the string that starts at p (its opening quote).
  const auto string = [&] {
    for (++p; p < end && *p != '"'; ++p)
      if (*p == '\\') ++p;
    if (p < end) ++p;
  };
  // Past the value that starts at p.
  const auto value = [&] {
    if (p < end && *p == '"') return string();
    if (p < end && (*p == '{' || *p == '[')) {
      int depth = 0;
      while (p < end) {
        if (*p == '"') {
          string();
          continue;
        }
        if (*p == '{' || *p == '[') ++depth;
        if (*p == '}' || *p == ']') --depth;
        ++p;
        if (depth == 0) return;
      }
      return;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
  };
  std::vector<MnsMacroLogsFile::Member> members;
  bool whole = false;
  if (bytes.startsWith("\xEF\xBB\xBF")) p += 3;
  space();
  if (p < end && *p == '{') {
    ++p;
    space();
    if (p < end && *p == '}') whole = true;
    while (p < end && *p == '"' && !whole) {
      MnsMacroLogsFile::Member m;
      const char* key = p;
      string();
      m.keyText = QByteArray(key, static_cast<int>(p - key));
      m.key = QJsonDocument::fromJson("[" + m.keyText + "]").array().at(0).toString();
      space();
      if (p >= end || *p != ':') break;
      ++p;
      space();
      const char* start = p;
      value();
      m.valueText = QByteArray(start, static_cast<int>(p - start));
      members.push_back(std::move(m));
      space();
      if (p < end && *p == '}') whole = true;
      if (p >= end || *p != ',') break;
      ++p;
      space();
    }
  }
  // What was found must read as Qt's object (a key written twice counts once: the last one is the
  // value). Compared as objects, not through keys(): Qt drops a byte order mark at the start of a key
  // when it gives the key as text, but not when it looks one up, so a key "\uFEFFLogs" lists as "Logs"
  // without being the "Logs" the reader takes.
  QByteArray found = "{";
  for (const MnsMacroLogsFile::Member& m : members) found += (found.size() > 1 ? "," : "") + m.keyText + ":" + m.valueText;
  found += "}";
  if (whole && QJsonDocument::fromJson(found).object() == object) {
    for (MnsMacroLogsFile::Member& m : members)
      m.isLogs = QJsonDocument::fromJson("{" + m.keyText + ":0}").object().contains(QLatin1String("Logs"));
    return members;
  }
  members.clear();
  const auto logs = object.constFind(QLatin1String("Logs"));
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QByteArray key = QJsonDocument(QJsonArray{it.key()}).toJson(QJsonDocument::Compact);
    const QByteArray value = QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact);
    members.push_back({it.key(), key.mid(1, key.size() - 2), value.mid(1, value.size() - 2), it == logs});
  }
  return members;
}

}  // namespace

bool mnsParseMacroLogs(const QByteArray& bytes, MnsMacroLogsFile& file, std::vector<MnsMacroHistoryInfo>& entries) {
  file = MnsMacroLogsFile();
  entries.clear();
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  if (!document.isObject()) return false;
  file.object = document.object();
  const QJsonValue logs = file.object.value("Logs");
  if (!logs.isUndefined() && !logs.isNull() && !logs.isArray()) return false;
  file.members = mnsRawMembers(bytes, file.object);
  for (const QJsonValue& element : logs.toArray()) {
    if (static_cast<int>(entries.size()) >= MnsMacroHistoryViewModel::kMaxCount) break;  // the newest 100
    entries.push_back(mnsHistoryFromJson(element.toObject()));
  }
  return true;
}

QByteArray mnsSerializeMacroLogs(const MnsMacroLogsFile& file, const std::vector<MnsMacroHistoryInfo>& entries) {
  QJsonArray logs;
  for (const MnsMacroHistoryInfo& e : entries) logs.append(mnsHistoryToJson(e));
  // As Qt indents it one level down, in an object.
  QByteArray logsText = QJsonDocument(logs).toJson(QJsonDocument::Indented);
  logsText.chop(1);
  logsText.replace("\n", "\n    ");
  // Where the file had "Logs" (Qt's reader took the last of several), else at the end.
  ptrdiff_t logsAt = -1;
  for (size_t i = 0; i < file.members.size(); ++i)
    if (file.members[i].isLogs) logsAt = static_cast<ptrdiff_t>(i);
  QByteArray out = "{\n";
  bool first = true;
  const auto add = [&](const QByteArray& key, const QByteArray& value) {
    out += first ? "    " : ",\n    ";
    first = false;
    out += key + ": " + value;
  };
  for (size_t i = 0; i < file.members.size(); ++i) {
    const MnsMacroLogsFile::Member& m = file.members[i];
    if (static_cast<ptrdiff_t>(i) == logsAt) add("\"Logs\"", logsText);
    else if (!m.isLogs) add(m.keyText, m.valueText);
  }
  if (logsAt < 0) add("\"Logs\"", logsText);
  out += "\n}\n";
  return out;
}

namespace {

// ---- The writer

// An entry as its caller hands it over: the caller pays for no conversion (local time, UTF-16).
struct MnsLogRequest {
  int64_t timeUs = 0;
  std::string activity, source;
  int32_t status = 0;
  bool success = false;
};

struct MnsLogWriter {
  std::mutex mutex;
  std::condition_variable cond;
  // Oldest first. The writer takes the whole queue at once and puts it back in front when the write
  // fails, so an entry is dropped only once it is on disk. At most the newest 100 wait: an older one
  // would not survive the write of 100 newer ones anyway.
  std::deque<MnsLogRequest> queue;
  bool writing = false;  // the writer holds entries taken from the queue
  bool started = false;
  MnsMacroLogsTestHooks testHooks;
};

void mnsTrimLogQueue(std::deque<MnsLogRequest>& queue) {
  while (static_cast<int>(queue.size()) > MnsMacroHistoryViewModel::kMaxCount) queue.pop_front();
}

MnsMacroHistoryInfo mnsHistoryOfRequest(const MnsLogRequest& r) {
  MnsMacroHistoryInfo e;
  e.timestamp = QDateTime::fromMSecsSinceEpoch(r.timeUs / 1000);
  e.activity = QString::fromStdString(r.activity);
  e.source = QString::fromStdString(r.source);
  e.status = r.status;
  e.success = r.success;
  return e;
}

MnsLogWriter& mnsLogWriter() {
  static MnsLogWriter* w = new MnsLogWriter;
  return *w;
}

XmutexNamed& mnsMacroLogsMutex() {
  static XmutexNamed* mutex = [] {
    auto* m = new XmutexNamed;
    m->init(utlGetObjectName("mns_macrologs"));
    return m;
  }();
  return *mutex;
}

bool mnsLockMacroLogs(const MnsMacroLogsTestHooks& hooks) {
  XmutexNamed& mutex = mnsMacroLogsMutex();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  if (mutex.try_lock()) return true;
  if (hooks.waiting) hooks.waiting();
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

enum class MnsLogWrite { kWritten, kFailed, kRefused };

// Writes `pending` (oldest first) on top of the file's entries. A failed write is tried again; waiting
// does not mend a refused file (a link out of the macro folder), so its entries are dropped, E line.
// Each failure is logged once until the writer's state changes (a full disk retried every turn).
XlogOnChange& mnsLogWriterState() {
  static XlogOnChange state;
  return state;
}
constexpr int64_t kMnsLogLocked = -1000002;

MnsLogWrite mnsWriteMacroLogs(const std::vector<MnsMacroHistoryInfo>& pending, std::vector<MnsMacroHistoryInfo>& written) {
  xfileMkdirRecursive(mnsMacroFolder(), 0755);
  if (!mnsSharedFileInFolder(mnsMacroLogsPath(), "mnsLogMacroEvent")) {
    XLOGF_E("{}: {} entries not written", "mnsLogMacroEvent", pending.size());
    return MnsLogWrite::kRefused;
  }
  MnsMacroLogsFile object;
  std::vector<MnsMacroHistoryInfo> entries;
  bool exists = false;
  if (!mnsReadMacroLogs(object, entries, exists)) {
    utlKeepUnusableFile(mnsMacroLogsPath(), "mnsLogMacroEvent");
    object = MnsMacroLogsFile();
    entries.clear();
  }
  for (const MnsMacroHistoryInfo& e : pending) entries.insert(entries.begin(), e);
  if (entries.size() > MnsMacroHistoryViewModel::kMaxCount) entries.resize(MnsMacroHistoryViewModel::kMaxCount);
  if (const int rc = utlSaveFile(mnsMacroLogsPath(), mnsSerializeMacroLogs(object, entries), kMnsMaxMacroLogsBytes)) {
    if (mnsLogWriterState().changed(rc))
      XLOGF_E("{}: Failed to commit changes to file: err {} (not logged again until it changes)", "mnsLogMacroEvent", rc);
    return MnsLogWrite::kFailed;
  }
  if (mnsLogWriterState().changed(0)) XLOGF_I("{}: the activity log is written again", "mnsLogMacroEvent");
  written = std::move(entries);
  return MnsLogWrite::kWritten;
}

void mnsLogWriterLoop() {
  xthrSetName("mns-log");
  MnsLogWriter& w = mnsLogWriter();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    w.cond.wait(lock, [&] { return !w.queue.empty(); });
    std::deque<MnsLogRequest> batch;
    batch.swap(w.queue);
    w.writing = true;
    const MnsMacroLogsTestHooks hooks = w.testHooks;
    lock.unlock();
    std::vector<MnsMacroHistoryInfo> pending;
    pending.reserve(batch.size());
    for (const MnsLogRequest& r : batch) pending.push_back(mnsHistoryOfRequest(r));
    MnsLogWrite result = MnsLogWrite::kFailed;
    std::vector<MnsMacroHistoryInfo> written;
    if (!mnsLockMacroLogs(hooks)) {
      if (mnsLogWriterState().changed(kMnsLogLocked)) XLOGF_E("{}: the activity log stayed locked for {} ms; the entries wait", "mnsLogMacroEvent", kLockWaitMs);
    } else {
      if (hooks.locked) hooks.locked();
      result = mnsWriteMacroLogs(pending, written);
      if (hooks.unlocking) hooks.unlocking();
      mnsMacroLogsMutex().unlock();
    }
    const bool done = result != MnsLogWrite::kFailed;
    if (result == MnsLogWrite::kWritten) {
      mnsPostShowMacroLogs(std::move(written));
      // Only instances that start or run are told; one that starts later reads the file itself. The
      // monitor's snapshot is taken with the log's lock let go.
      const MnsServices& services = mnsServices();
      for (const auto& [instance, state] : services.instanceStates()) {
        if (state != 1 && state != 2) continue;
        std::unique_ptr<IpcClient> client = ipcClientCreate(utlGetObjectName("plr_" + instance));
        services.macroLogsChanged(client.get());
      }
    } else if (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    lock.lock();
    if (!done) {
      // What came meanwhile is newer: it goes on top of the batch.
      for (MnsLogRequest& r : w.queue) batch.push_back(std::move(r));
      mnsTrimLogQueue(batch);
      w.queue.swap(batch);
    }
    w.writing = false;
    w.cond.notify_all();
  }
}

}  // namespace

// ---- Entry points

void mnsLogMacroEvent(int64_t timeUs, const std::string& activity, const std::string& source, int status, bool success) {
  MnsLogRequest r{timeUs, activity, source, status, success};
  MnsLogWriter& w = mnsLogWriter();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.started) {
    w.started = true;
    std::thread(mnsLogWriterLoop).detach();
  }
  w.queue.push_back(std::move(r));
  mnsTrimLogQueue(w.queue);
  w.cond.notify_all();
}

bool mnsFlushMacroLogs(int timeoutMs) {
  MnsLogWriter& w = mnsLogWriter();
  std::unique_lock<std::mutex> lock(w.mutex);
  return w.cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return w.queue.empty() && !w.writing; });
}

void mnsSetMacroLogsTestHooks(MnsMacroLogsTestHooks hooks) {
  MnsLogWriter& w = mnsLogWriter();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.testHooks = std::move(hooks);
}

void mnsLoadMacroLogs() {
  MnsMacroLogsFile object;
  std::vector<MnsMacroHistoryInfo> entries;
  bool exists = false;
  if (!mnsReadMacroLogs(object, entries, exists)) entries.clear();
  mnsShowMacroLogs(entries);
}

void mnsOnMacroLogsChanged() {
  XLOGF_I("{}", __func__);
  // A read that waits reads the file after every notice that came before it: one waits per sender.
  mnsPostToMainKeyed("macro-logs-changed", [] { mnsLoadMacroLogs(); });
}
