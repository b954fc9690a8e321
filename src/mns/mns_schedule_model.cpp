// The schedule list: this instance's schedules as the scheduler windows show and edit them. Every
// change goes to the scheduler and into the schedule file.
#include <QFile>
#include <QSortFilterProxyModel>
#include <QTimer>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "mns/mns_context.h"
#include "mns/mns_schedule.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

// Keeps the schedules as rows in the order they were made and carries edits to both the file and
// the schedule thread. When the user creates, removes or updates a schedule, a copy of the row
// list is written first; only then do the live rows change and the run get queued or marked
// removed. When a macro is renamed or deleted the order is reversed: the rows change at once and a
// failed write is retried by timer. The schedule thread shares the name texts with the rows, so
// they are changed under the schedule mutex.
static constexpr int kLogTag = XLOG_TAG_MNS;

MnsScheduleMacroListModel::MnsScheduleMacroListModel(QObject* parent)
    : QAbstractListModel(parent), generator_(std::random_device{}()) {}

MnsScheduleMacroListModel::~MnsScheduleMacroListModel() = default;

int MnsScheduleMacroListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MnsScheduleMacroListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const MnsScheduleMacro& s = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kIsNew: return s.isNew;
    case kScheduleMacroId: return s.scheduleMacroId;
    // Read without the mutex: the name is written on this same GUI thread, and the lock in the
    // writers is there for the schedule thread's reads.
    case kMacroName: return QString::fromStdString(*s.macroName);
    case kStartTime: return static_cast<qlonglong>(s.mSecsFromEpochUTCStartTime);
    case kNextPlayTime: return static_cast<qlonglong>(s.mSecsFromEpochUTCNextPlayTime);
    case kRepeatTime: return static_cast<qlonglong>(s.mSecsRepeatTime);
    default: return {};
  }
}

// Changes the row in memory only: the file is not written and nothing is queued. Queued runs are
// copies, so a new start or period set here does not reach them, while a new name does, through
// the shared text.
bool MnsScheduleMacroListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
    XLOGF_W("{}: no row {}", __func__, index.row());
    return false;
  }
  MnsScheduleMacro& s = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kIsNew: s.isNew = value.toBool(); break;
    case kScheduleMacroId: s.scheduleMacroId = value.toInt(); break;
    case kMacroName: {
      // The schedule thread reads the shared name under the schedule mutex.
      std::lock_guard<std::mutex> lock(mnsSchedule().mutex);
      *s.macroName = value.toString().toStdString();
      break;
    }
    case kStartTime: s.mSecsFromEpochUTCStartTime = value.toLongLong(); break;
    case kNextPlayTime: s.mSecsFromEpochUTCNextPlayTime = value.toLongLong(); break;
    case kRepeatTime: s.mSecsRepeatTime = value.toLongLong(); break;
    default: break;
  }
  emit dataChanged(index, index, {role});
  return true;
}

Qt::ItemFlags MnsScheduleMacroListModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEditable : Qt::NoItemFlags;
}

// The names by which QML reads and writes the roles. The roles count from 0 and so overlap Qt's
// own: kIsNew has the value of Qt::DisplayRole.
QHash<int, QByteArray> MnsScheduleMacroListModel::roleNames() const {
  return {{kIsNew, "isNew"},
          {kScheduleMacroId, "scheduleMacroId"},
          {kMacroName, "macroName"},
          {kStartTime, "mSecsFromEpochUTCStartTime"},
          {kNextPlayTime, "mSecsFromEpochUTCNextPlayTime"},
          {kRepeatTime, "mSecsRepeatTime"}};
}

// Without a role list the signal means that any role may have changed, which suits a row whose
// whole schedule was replaced.
void MnsScheduleMacroListModel::announce(int row) {
  const QModelIndex at = index(row);
  emit dataChanged(at, at);
}

// Not found is the row count, not -1: with 3 rows an unknown id gives 3, so callers test for row
// >= pCount() before they index.
int MnsScheduleMacroListModel::getIndex(int scheduleMacroId) const {
  for (size_t row = 0; row < rows_.size(); ++row)
    if (rows_[row]->scheduleMacroId == scheduleMacroId) return static_cast<int>(row);
  return static_cast<int>(rows_.size());
}

// Does not write the file: createScheduleMacro has written it before the call, and
// loadScheduleMacros has just read the rows from it.
void MnsScheduleMacroListModel::appendScheduleMacro(const MnsScheduleMacroPtr& schedule) {
  const int row = static_cast<int>(rows_.size());
  beginInsertRows(QModelIndex(), row, row);
  rows_.push_back(schedule);
  endInsertRows();
  emit countChanged(pCount());
  emit scrollToViewEnd();
  mnsAddScheduleMacro(schedule);
}

// Takes the row out of the list only. Its queued runs would still play, so callers pass the
// returned schedule to mnsRemoveScheduleMacro.
MnsScheduleMacroPtr MnsScheduleMacroListModel::deleteRow(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  beginRemoveRows(QModelIndex(), row, row);
  MnsScheduleMacroPtr taken = rows_[static_cast<size_t>(row)];
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
  emit countChanged(pCount());
  return taken;
}

bool MnsScheduleMacroListModel::createScheduleMacro(const QString& macroName, qlonglong mSecsFromEpochUTCStartTime,
                                                    qlonglong mSecsRepeatTime) {
  // Ids tell rows apart: one already listed is drawn again.
  int32_t id = ids_(generator_);
  while (getIndex(id) < pCount()) id = ids_(generator_);
  auto schedule = std::make_shared<MnsScheduleMacro>(id, std::make_shared<std::string>(macroName.toStdString()),
                                                     mSecsFromEpochUTCStartTime, mSecsRepeatTime,
                                                     std::make_shared<bool>(false));
  schedule->isNew = true;
  // Copies the pointers, not the schedules. If the write fails, the copy and the new schedule are
  // dropped and the list was never touched.
  std::vector<MnsScheduleMacroPtr> rows = rows_;
  rows.push_back(schedule);
  if (!mnsWriteScheduleRows(rows)) return false;
  appendScheduleMacro(schedule);
  mnsSendScheduleMacroStats("schedulemacro_create", schedule);
  return true;
}

bool MnsScheduleMacroListModel::removeScheduleMacro(int scheduleMacroId) {
  const int row = getIndex(scheduleMacroId);
  if (row >= pCount()) {
    XLOGF_W("{}: no schedule has id {}", __func__, scheduleMacroId);
    return false;
  }
  // Written first: a schedule the file still holds would come back, and play, at the next start.
  std::vector<MnsScheduleMacroPtr> rows = rows_;
  rows.erase(rows.begin() + row);
  if (!mnsWriteScheduleRows(rows)) return false;
  mnsRemoveScheduleMacro(deleteRow(row), true);
  return true;
}

// Puts a new schedule in the row instead of editing the old one, because queued runs are copies
// that keep their old times. The new one has its own removal mark, so marking the old one drops
// its runs without touching the new; the name text stays shared, so later renames still reach it.
bool MnsScheduleMacroListModel::updateScheduleMacro(int scheduleMacroId, qlonglong mSecsFromEpochUTCStartTime,
                                                    qlonglong mSecsRepeatTime) {
  const int row = getIndex(scheduleMacroId);
  if (row >= pCount()) {
    XLOGF_W("{}: no schedule has id {}", __func__, scheduleMacroId);
    return false;
  }
  const MnsScheduleMacroPtr old = rows_[static_cast<size_t>(row)];
  auto replacement = std::make_shared<MnsScheduleMacro>(old->scheduleMacroId, old->macroName,
                                                        mSecsFromEpochUTCStartTime, mSecsRepeatTime,
                                                        std::make_shared<bool>(false));
  std::vector<MnsScheduleMacroPtr> rows = rows_;
  rows[static_cast<size_t>(row)] = replacement;
  if (!mnsWriteScheduleRows(rows)) return false;
  // Swapped in place: the row keeps its position, so a dataChanged is enough and no rows are
  // inserted or removed.
  rows_[static_cast<size_t>(row)] = replacement;
  announce(row);
  // No wake here: the add that follows wakes the thread.
  mnsRemoveScheduleMacro(old, false);
  mnsAddScheduleMacro(replacement);
  return true;
}

qlonglong MnsScheduleMacroListModel::getMSecsFromEpochUTC(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  // tm counts years from 1900 and months from 0: December 2026 becomes 126 and 11.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;
  // Lets mktime find out whether daylight saving time applies on that date; a fixed 0 or 1 could
  // shift the result by an hour.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  // -1 tells the editor the date cannot be used; as milliseconds (-1000) it would be a real time.
  if (seconds == static_cast<std::time_t>(-1) || seconds > INT64_MAX / 1000 || seconds < INT64_MIN / 1000) return -1;
  return static_cast<qlonglong>(seconds) * 1000;
}

void MnsScheduleMacroListModel::updateNextPlayTime(int scheduleMacroId) {
  const int row = getIndex(scheduleMacroId);
  if (row >= pCount()) {
    XLOGF_W("{}: no schedule has id {}", __func__, scheduleMacroId);
    return;
  }
  MnsScheduleMacro& s = *rows_[static_cast<size_t>(row)];
  const int64_t now = mnsScheduleNowMs();
  // With start 1000, period 500 and now 2200 the row shows 2500; at exactly 2500 it shows 3000, as
  // the result lies strictly after now. A future start or a once-only schedule keeps its shown
  // time, since mnsNextOccurrence needs a start not after now and a period above 0. The start time
  // itself stays.
  if (s.mSecsFromEpochUTCStartTime <= now && s.mSecsRepeatTime > 0)
    s.mSecsFromEpochUTCNextPlayTime = mnsNextOccurrence(s.mSecsFromEpochUTCStartTime, s.mSecsRepeatTime, now);
  announce(row);
}

bool MnsScheduleMacroListModel::renameScheduleMacros(const QString& oldName, const QString& newName) {
  const std::string from = oldName.toStdString(), to = newName.toStdString();
  for (size_t row = 0; row < rows_.size(); ++row) {
    if (*rows_[row]->macroName != from) continue;
    {
      // Queued runs share this text and play the new name without being queued again. The lock
      // ends before announce(), whose signal runs connected slots at once: one that took this
      // non-recursive mutex would deadlock.
      std::lock_guard<std::mutex> lock(mnsSchedule().mutex);
      *rows_[row]->macroName = to;
    }
    announce(static_cast<int>(row));
  }
  return mnsSaveSchedulesOfChangedMacros(
      QCoreApplication::translate("mns", "The macro's schedules could not be saved under its new name."));
}

void MnsScheduleMacroListModel::loadScheduleMacros(const std::string& instanceName) {
  const std::string path = mnsScheduleMacroFilePath(instanceName);
  std::vector<boost::json::value>& unreadable = mnsSchedule().unreadableRows;
  // Emptied first, or a second load would write the elements kept from the first back into the
  // file as well.
  unreadable.clear();
  QByteArray bytes;
  const int err = mnsReadFolderFile(path, kMnsMaxScheduleFileBytes, bytes, "loadScheduleMacros");
  // A file over the bound is set aside below as any other it cannot read; one refused stays as it is.
  if (err != 0 && err != EFBIG) return;
  std::vector<MnsScheduleMacroPtr> schedules;
  if (!mnsParseScheduleMacros(bytes.toStdString(), schedules, &unreadable)) {
    // The file is set aside whole, so no single element of it may be carried into the next save.
    unreadable.clear();
    // The next save replaces the file: what it held is kept beside it.
    utlKeepUnusableFile(path, "loadScheduleMacros");
    return;
  }
  // Appending also queues each schedule, so a repeating one whose start has passed resumes at its
  // next occurrence.
  for (const MnsScheduleMacroPtr& schedule : schedules) appendScheduleMacro(schedule);
}

namespace {

// A full disk is not mended at once: the file is tried again now and then.
constexpr int kScheduleRetryMs = 5000;
// True while a retry timer is pending, so that several failed saves share one timer.
bool gScheduleRetryScheduled = false;

void mnsRetryScheduleFile() {
  if (gScheduleRetryScheduled || !QCoreApplication::instance()) return;
  gScheduleRetryScheduled = true;
  // The application object is the timer's context: once it is destroyed, the retry no longer
  // fires.
  QTimer::singleShot(kScheduleRetryMs, QCoreApplication::instance(), [] {
    // Cleared before the write, or the retry after another failure would return at once and the
    // chain would end. Each try saves the rows as they are by then, later changes included.
    gScheduleRetryScheduled = false;
    if (mnsSaveScheduleMacroTofile()) XLOGF_I("{}: the schedule file is written again", "mnsRetryScheduleFile");
    else mnsRetryScheduleFile();
  });
}

}  // namespace

bool mnsSaveSchedulesOfChangedMacros(const QString& failureText) {
  if (mnsSaveScheduleMacroTofile()) return true;
  // The schedules in the file would name a macro that is gone: until the file is written they come
  // back, and play, at the next start. The user is told, and the write is retried.
  mnsCallQml("fShowMacroErrorToast", {failureText});
  // Later failures of the retry are silent; the toast appears once for each failed call of this
  // function.
  mnsRetryScheduleFile();
  return false;
}

void mnsRemoveMacroSchedules(const QStringList& macroNames) {
  std::set<std::string> names;
  for (const QString& macroName : macroNames) {
    XLOGF_I("ScheduleMacro: Delete all schedules related to macroName: {}", xlogEscape(macroName.toStdString()));
    names.insert(macroName.toStdString());
  }
  const std::shared_ptr<MnsScheduleMacroListModel> model = mnsSchedule().model;
  if (!model || names.empty()) return;
  // Walked on a copy with a live index: a deleted row's successor takes its place.
  const std::vector<MnsScheduleMacroPtr> rows = model->rows();
  // The row's index in the shrinking list. With rows A, B, C and B deleted: A moves it to 1, B is
  // taken out at 1, and C, now at 1, moves it to 2.
  int live = 0;
  for (const MnsScheduleMacroPtr& row : rows) {
    if (!names.count(*row->macroName)) {
      ++live;
      continue;
    }
    // Marked without waking the thread; the single wake after the loop covers all the removals.
    if (const MnsScheduleMacroPtr removed = model->deleteRow(live)) mnsRemoveScheduleMacro(removed, false);
  }
  mnsWakeScheduleThread();
  mnsSaveSchedulesOfChangedMacros(QCoreApplication::translate(
      "mns", "The deleted macro's schedules could not be removed from the schedule file. They are removed once it can be written."));
}

void mnsCreateScheduleList(const std::string& instanceName) {
  MnsMacroScheduleGlobals& g = mnsSchedule();
  auto model = std::make_shared<MnsScheduleMacroListModel>();
  {
    // Held for the assignment only: loading appends rows, which queues them under this same mutex.
    std::lock_guard<std::mutex> lock(g.mutex);
    g.model = model;
  }
  model->loadScheduleMacros(instanceName);
  auto proxy = std::make_shared<QSortFilterProxyModel>();
  // The proxy does not own its source; g.model keeps the list alive for it.
  proxy->setSourceModel(model.get());
  proxy->setSortRole(MnsScheduleMacroListModel::kNextPlayTime);
  // Places a row anew when its next play time changes. Row numbers in this view therefore differ
  // from those of the list, and the window's calls name schedules by id.
  proxy->setDynamicSortFilter(true);
  proxy->sort(0, Qt::AscendingOrder);
  g.proxy = proxy;
}
