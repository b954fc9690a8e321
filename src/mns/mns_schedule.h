// Macro schedules: a stored macro played at a wall-clock time, once or again every period. The rows of
// the schedule list own the schedules and are saved in this instance's schedule file
// ("<instance>_scheduleMacro.json" in the macro folder); the one schedule thread keeps the runs due in
// a queue ordered by due time and hands each macro to the playback when its time comes. Inside the
// module and its tests only.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

class QSortFilterProxyModel;
class MnsScheduleMacroListModel;

// One scheduled run. A row holds one; every run the scheduler queues for it is a copy that shares the
// row's name text (a rename reaches queued copies) and its removal mark (deleting the row drops them).
// Both shared values are written under the schedule mutex only.
struct MnsScheduleMacro {
  MnsScheduleMacro(int32_t id, std::shared_ptr<std::string> name, int64_t startMs, int64_t repeatMs,
                   std::shared_ptr<bool> removed);

  bool isNew = false;  // created by the user since the start, until the pointer rests on its row
  int32_t scheduleMacroId = 0;
  std::shared_ptr<std::string> macroName;     // UTF-8
  int64_t mSecsFromEpochUTCStartTime = 0;     // due time of this run, ms since 1970 UTC
  int64_t mSecsFromEpochUTCNextPlayTime = 0;  // what the row shows
  int64_t mSecsRepeatTime = 0;                // period in ms; 0 or less: once
  std::shared_ptr<bool> isRemoved;
  // Queued by the thread as the next run after one it picked (due a period after that one): a
  // successor due more than a period ahead of the clock tells that the clock was moved back.
  bool isSuccessor = false;

  // The file's object: "ScheduleMacroId", "MacroName", "MSecsFromEpochUTCStartTime" and
  // "MSecsRepeatTime" (the times as decimal texts).
  boost::json::object toJson() const;
};
using MnsScheduleMacroPtr = std::shared_ptr<MnsScheduleMacro>;

// The earliest start time on top.
struct MnsScheduleLater {
  bool operator()(const MnsScheduleMacroPtr& a, const MnsScheduleMacroPtr& b) const {
    return a->mSecsFromEpochUTCStartTime > b->mSecsFromEpochUTCStartTime;
  }
};

// The scheduler's state; made on first use and never freed.
struct MnsMacroScheduleGlobals {
  std::priority_queue<MnsScheduleMacroPtr, std::vector<MnsScheduleMacroPtr>, MnsScheduleLater> queue;
  // Guards the queue, condNotified, the removal marks and the shared name texts. Taken before the macro
  // mutex, never while holding it.
  std::mutex mutex;
  std::condition_variable cond;
  bool condNotified = false;
  bool threadIdle = false;  // the thread waits for an empty queue to fill (mutex)
  std::shared_ptr<MnsScheduleMacroListModel> model;  // the rows (GUI thread)
  std::shared_ptr<QSortFilterProxyModel> proxy;      // the rows by next play time
  // Elements of the file the reader could not take (GUI thread): every write puts them back as they
  // were, after the rows, so that a save never erases what a later version may still read.
  std::vector<boost::json::value> unreadableRows;
  // Where a due macro goes and where a late run is reported: the playback and the activity log unless
  // a test put recorders here. Called with the schedule mutex held.
  std::function<void(const std::string& macroName, int source)> play;
  std::function<void(int64_t timeUs, const std::string& activity, const std::string& source, int status, bool success)>
      logEvent;
};
MnsMacroScheduleGlobals& mnsSchedule();

// A run picked more than this after its due time is late: it is reported as failed, not played.
inline constexpr int64_t kMnsScheduleLateMs = 1000;

// The wall clock in whole milliseconds since 1970 UTC.
int64_t mnsScheduleNowMs();
// The first occurrence of start + k x period strictly after now (start not after now, period > 0).
int64_t mnsNextOccurrence(int64_t startMs, int64_t periodMs, int64_t nowMs);

// Queues a row's schedule (its next occurrence when its start has passed and it repeats; nothing for a
// past once-only one) and wakes the thread. GUI thread.
void mnsAddScheduleMacro(const MnsScheduleMacroPtr& schedule);
// Marks the schedule and all its queued copies removed; wakes the thread when `notifyCond`.
void mnsRemoveScheduleMacro(const MnsScheduleMacroPtr& schedule, bool notifyCond);
// Wakes the thread once without a record (after removals made without waking).
void mnsWakeScheduleThread();
// Writes the schedule file from the rows (GUI thread). False, with an E line, when it could not be
// written; the rows stay.
bool mnsSaveScheduleMacroTofile();
// Writes `rows` as this instance's schedule file; false, with an E line, when it could not be written.
bool mnsWriteScheduleRows(const std::vector<MnsScheduleMacroPtr>& rows);
// The statistics of the scheduler window's opening ("schedulemacro_open") and of a new schedule
// ("schedulemacro_create", with its start as "2026-12-13T17:26:22.000Z" and its period in ms).
void mnsSendScheduleMacroStats(const std::string& eventType, const MnsScheduleMacroPtr& schedule);
// The body of the schedule thread; never returns.
void mnsScheduleThread();
// The schedule file of this instance.
std::string mnsScheduleMacroFilePath(const std::string& instanceName);

// The schedules of a schedule file's bytes, in file order. An element that is no object, lacks a key,
// holds one of another type or a time that is no 64-bit decimal number is left out with a W line (and,
// with `unreadable`, kept there as it stands); false (nothing read) for bytes that are no JSON array or
// longer than kMnsMaxScheduleFileBytes.
inline constexpr int64_t kMnsMaxScheduleFileBytes = 1024 * 1024;
bool mnsParseScheduleMacros(const std::string& bytes, std::vector<MnsScheduleMacroPtr>& schedules,
                            std::vector<boost::json::value>* unreadable = nullptr);
// A time text as the file holds it: white space, a sign, then decimal digits up to the first other
// character. False for a text without digits or beyond 64 bits.
bool mnsParseScheduleTime(const std::string& text, int64_t& value);

// The rows of the scheduler window: this instance's schedules in the order they were made. Its slots
// run on the GUI thread; the schedule thread's changes of a row's next play time are posted there.
class MnsScheduleMacroListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int pCount READ pCount NOTIFY countChanged)

 public:
  enum Role {
    kIsNew = 0,
    kScheduleMacroId,
    kMacroName,
    kStartTime,
    kNextPlayTime,
    kRepeatTime,
    kRoleCount
  };

  explicit MnsScheduleMacroListModel(QObject* parent = nullptr);
  ~MnsScheduleMacroListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QHash<int, QByteArray> roleNames() const override;
  int pCount() const { return static_cast<int>(rows_.size()); }

  // A change of the user's is written first and takes effect (in the list and the schedule thread)
  // only once the file holds it: each is false, with nothing changed, when the file could not be
  // written (the window tells the user) or the id is unknown.
  Q_INVOKABLE bool createScheduleMacro(const QString& macroName, qlonglong mSecsFromEpochUTCStartTime,
                                       qlonglong mSecsRepeatTime);
  Q_INVOKABLE bool removeScheduleMacro(int scheduleMacroId);
  Q_INVOKABLE bool updateScheduleMacro(int scheduleMacroId, qlonglong mSecsFromEpochUTCStartTime,
                                       qlonglong mSecsRepeatTime);
  // The moment the local clock shows the date and time (seconds 0) in ms since 1970 UTC; -1 for a date
  // the conversion rejects.
  Q_INVOKABLE qlonglong getMSecsFromEpochUTC(int year, int month, int day, int hour, int minute);
  // Moves a repeating schedule's shown next play time past now.
  Q_INVOKABLE void updateNextPlayTime(int scheduleMacroId);

  // Appends a row and queues it.
  void appendScheduleMacro(const MnsScheduleMacroPtr& schedule);
  // Takes a row out and returns it (null for a row that is not there).
  MnsScheduleMacroPtr deleteRow(int row);
  // The row of the first schedule with the id, or the row count.
  int getIndex(int scheduleMacroId) const;
  // Every schedule of `oldName` plays `newName` from now on; the file is written (false when it could
  // not be: the rows are renamed all the same, as the macro is; the user is told and the write retried).
  bool renameScheduleMacros(const QString& oldName, const QString& newName);
  // Reads this instance's schedule file into the rows (start-up).
  void loadScheduleMacros(const std::string& instanceName);
  const std::vector<MnsScheduleMacroPtr>& rows() const { return rows_; }

 signals:
  void scrollToViewEnd();
  void countChanged(int count);

 private:
  void announce(int row);

  std::vector<MnsScheduleMacroPtr> rows_;
  std::mt19937_64 generator_;
  std::uniform_int_distribution<int32_t> ids_{0, 2147483647};
};

// Macros were deleted: every schedule of one of those names (exact) leaves the list, none of its runs
// plays, the thread is woken once and the file is written once (GUI thread).
void mnsRemoveMacroSchedules(const QStringList& macroNames);
// Writes the schedule file after the macros its schedules name changed (a rename, a delete); on a
// failure the user is told `failureText` and the write is retried until it holds. Whether it held.
bool mnsSaveSchedulesOfChangedMacros(const QString& failureText);
// Makes the schedule list from this instance's file and its sorted view (start-up).
void mnsCreateScheduleList(const std::string& instanceName);
