// The scheduler: the queue of due runs and its thread, waking it, the schedule file's writer and
// reader, and the schedule statistics.
//
// Times: due times are wall-clock milliseconds (UTC); a wait for one is measured on the steady clock
// from the moment it begins, so a change of the wall clock during a wait does not move its end.
#include "mns/mns_schedule.h"

#include <QFile>
#include <QSortFilterProxyModel>

#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cld/cld.h"
#include "conf/conf.h"
#include "mns/mns_context.h"
#include "mns/mns_playback.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace json = boost::json;

MnsScheduleMacro::MnsScheduleMacro(int32_t id, std::shared_ptr<std::string> name, int64_t startMs, int64_t repeatMs,
                                   std::shared_ptr<bool> removed)
    : scheduleMacroId(id),
      macroName(std::move(name)),
      mSecsFromEpochUTCStartTime(startMs),
      mSecsFromEpochUTCNextPlayTime(startMs),
      mSecsRepeatTime(repeatMs),
      isRemoved(std::move(removed)) {}

json::object MnsScheduleMacro::toJson() const {
  json::object o;
  o["ScheduleMacroId"] = scheduleMacroId;
  o["MacroName"] = *macroName;
  o["MSecsFromEpochUTCStartTime"] = std::to_string(mSecsFromEpochUTCStartTime);
  o["MSecsRepeatTime"] = std::to_string(mSecsRepeatTime);
  return o;
}

MnsMacroScheduleGlobals& mnsSchedule() {
  static MnsMacroScheduleGlobals* g = [] {
    auto* globals = new MnsMacroScheduleGlobals;
    globals->play = mnsPlayMacro;
    globals->logEvent = mnsLogMacroEvent;
    return globals;
  }();
  return *g;
}

int64_t mnsScheduleNowMs() { return xtimeUtcUs() / 1000; }

int64_t mnsNextOccurrence(int64_t startMs, int64_t periodMs, int64_t nowMs) {
  return startMs + periodMs * ((nowMs - startMs) / periodMs + 1);
}

namespace {

// A copy of a queued run due at `startMs`: same id, name text and removal mark.
MnsScheduleMacroPtr mnsScheduleCopy(const MnsScheduleMacro& of, int64_t startMs, int64_t repeatMs,
                                    bool successor = false) {
  auto copy = std::make_shared<MnsScheduleMacro>(of.scheduleMacroId, of.macroName, startMs, repeatMs, of.isRemoved);
  copy->isSuccessor = successor;
  return copy;
}

// The first time of the run's grid (its start plus whole periods, either way) after `nowMs`.
int64_t mnsNextOnGrid(int64_t startMs, int64_t periodMs, int64_t nowMs) {
  int64_t periods = (nowMs - startMs) / periodMs;
  if ((nowMs - startMs) % periodMs < 0) --periods;  // rounded down, also before the start
  return startMs + periodMs * (periods + 1);
}

// Sets the wake flag and wakes the thread; schedule mutex held.
void mnsNotifyLocked(MnsMacroScheduleGlobals& g) {
  g.condNotified = true;
  g.cond.notify_all();
}

// The row's next play time moves on; the rows belong to the GUI thread, so the schedule thread posts.
void mnsShowNextPlayTime(int32_t id) {
  std::weak_ptr<MnsScheduleMacroListModel> model = mnsSchedule().model;
  auto update = [model, id] {
    if (std::shared_ptr<MnsScheduleMacroListModel> m = model.lock()) m->updateNextPlayTime(id);
  };
  if (mnsOnMainThread()) update();
  else mnsPostToMain(update);
}

}  // namespace

void mnsAddScheduleMacro(const MnsScheduleMacroPtr& schedule) {
  XLOGF_I("ScheduleMacro: {} id: {}", "mnsAddScheduleMacro", schedule->scheduleMacroId);
  MnsMacroScheduleGlobals& g = mnsSchedule();
  bool movedOn = false;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    const int64_t now = mnsScheduleNowMs();
    if (schedule->mSecsFromEpochUTCStartTime > now) {
      g.queue.push(schedule);
    } else if (schedule->mSecsRepeatTime <= 0) {
      return;  // a once-only schedule whose time has passed never runs
    } else {
      const int64_t next = mnsNextOccurrence(schedule->mSecsFromEpochUTCStartTime, schedule->mSecsRepeatTime, now);
      g.queue.push(mnsScheduleCopy(*schedule, next, schedule->mSecsRepeatTime));
      movedOn = true;
    }
    mnsNotifyLocked(g);
  }
  // Outside the mutex: the row's change notice reaches views that may call back into the list.
  if (movedOn) mnsShowNextPlayTime(schedule->scheduleMacroId);
}

void mnsRemoveScheduleMacro(const MnsScheduleMacroPtr& schedule, bool notifyCond) {
  XLOGF_I("ScheduleMacro: {} id: {}, notifyCond: {}", "mnsRemoveScheduleMacro", schedule->scheduleMacroId, notifyCond);
  MnsMacroScheduleGlobals& g = mnsSchedule();
  std::lock_guard<std::mutex> lock(g.mutex);
  *schedule->isRemoved = true;
  if (notifyCond) mnsNotifyLocked(g);
}

void mnsWakeScheduleThread() {
  MnsMacroScheduleGlobals& g = mnsSchedule();
  std::lock_guard<std::mutex> lock(g.mutex);
  mnsNotifyLocked(g);
}

void mnsScheduleThread() {
  xthrSetName("mns-schedule");
  MnsMacroScheduleGlobals& g = mnsSchedule();
  for (;;) {
    XLOGF_I("ScheduleMacro: start");
    std::unique_lock<std::mutex> lock(g.mutex);
    g.threadIdle = true;
    g.cond.notify_all();
    g.cond.wait(lock, [&] { return !g.queue.empty(); });
    g.threadIdle = false;
    XLOGF_I("ScheduleMacro: entry received");
    while (!g.queue.empty()) {
      const MnsScheduleMacroPtr entry = g.queue.top();
      g.queue.pop();
      const int32_t id = entry->scheduleMacroId;
      XLOGF_I("ScheduleMacro: entry picked id: {}", id);
      if (*entry->isRemoved) {
        XLOGF_I("ScheduleMacro: entry already deleted id: {}", id);
        continue;
      }
      const int64_t start = entry->mSecsFromEpochUTCStartTime;
      const int64_t period = entry->mSecsRepeatTime;
      // The steady time is read first: time that passes between the two readings (however far a
      // clock jumps forward) then shortens the wait below, never makes it end after the start.
      const int64_t steadyNow = xtimeSteadyUs();
      const int64_t now = mnsScheduleNowMs();
      // A run picked a little after its time (two due together, the thread busy with the first, a
      // wake just before the time) still plays; one held up longer is reported and skipped. Of a
      // repeating schedule every run the clock has passed is skipped with one report (a clock moved on
      // by hours would otherwise fill the activity log with them), and it goes on from now.
      if (now > start + kMnsScheduleLateMs) {
        XLOGF_I("ScheduleMacro: time passed execution failed id: {}", id);
        g.logEvent(start * 1000, *entry->macroName, mnsSelfDisplayName(), 4, false);
        if (period > 0) {
          const int64_t next = mnsNextOnGrid(start, period, now);
          if (next - start > period)
            XLOGF_W("ScheduleMacro: {} runs of id {} passed unplayed; the next is at {}", (next - start) / period, id,
                    next);
          g.queue.push(mnsScheduleCopy(*entry, next, period, true));
        }
        mnsShowNextPlayTime(id);
        continue;
      }
      // A successor due more than a period ahead: the clock was moved back since its run was picked.
      // The runs of the times already played are not played again, nor are the coming ones held back
      // until the clock reaches those times once more: the schedule goes on from now.
      if (period > 0 && entry->isSuccessor && start - period > now + kMnsScheduleLateMs) {
        const int64_t next = mnsNextOnGrid(start, period, now);
        XLOGF_W("ScheduleMacro: the clock was moved back by about {} s; id {} goes on at {}", (start - period - now) / 1000,
                id, next);
        g.queue.push(mnsScheduleCopy(*entry, next, period, true));
        continue;
      }
      if (period > 0) {
        XLOGF_I("ScheduleMacro: repeat entry pushed");
        g.queue.push(mnsScheduleCopy(*entry, start + period, period, true));
      }
      if (start > now) {
        XLOGF_I("ScheduleMacro: wait started id: {}, macroStartTime: {}, currentTime: {}", id, start, now);
        g.condNotified = false;
        const int64_t deadline = steadyNow + (start - now) * 1000;
        while (!g.condNotified && xtimeSteadyUs() < deadline) xtimeWaitUntil(g.cond, lock, deadline);
        const bool woken = g.condNotified;
        XLOGF_I("ScheduleMacro: wait finished id: {}, cv_status: {}", id, woken);
        if (*entry->isRemoved) continue;
        if (woken) {
          XLOGF_I("ScheduleMacro: wait interrupted id: {}", id);
          // The successor of a repeating run is queued already.
          g.queue.push(mnsScheduleCopy(*entry, start, 0));
          continue;
        }
      }
      XLOGF_I("ScheduleMacro: executing id: {}", id);
      g.play(*entry->macroName, 1);
      mnsShowNextPlayTime(id);
    }
  }
}

void mnsStartScheduleThreads(int count) {
  static std::once_flag started;
  if (count != 1) XLOGF_W("{}: {} threads asked, the one schedule thread serves every schedule", __func__, count);
  std::call_once(started, [] { std::thread(mnsScheduleThread).detach(); });
}

// ---- The file

std::string mnsScheduleMacroFilePath(const std::string& instanceName) {
  return mnsMacroFolder() + "/" + instanceName + "_scheduleMacro.json";
}

bool mnsSaveScheduleMacroTofile() {
  XLOGF_I("{}", "mnsSaveScheduleMacroTofile");
  MnsMacroScheduleGlobals& g = mnsSchedule();
  if (!g.model) return true;
  return mnsWriteScheduleRows(g.model->rows());
}

bool mnsWriteScheduleRows(const std::vector<MnsScheduleMacroPtr>& schedules) {
  if (xfileMkdirRecursive(mnsMacroFolder(), 0755) != 0) {
    XLOG_E("Unable to create directory %s", mnsMacroFolder().c_str());
    return false;
  }
  json::array rows;
  for (const MnsScheduleMacroPtr& row : schedules) rows.push_back(row->toJson());
  for (const json::value& row : mnsSchedule().unreadableRows) rows.push_back(row);
  const std::string path = mnsScheduleMacroFilePath(mnsCtx().instanceName);
  try {
    xjsonWriteToFile(rows, path, kMnsMaxScheduleFileBytes);
    return true;
  } catch (const std::exception& e) {
    XLOGF_E("{}: cannot write {}: {}", "mnsSaveScheduleMacroTofile", path, e.what());
    return false;
  }
}

bool mnsParseScheduleTime(const std::string& text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t end = i;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == i) return false;
  // The digits with their sign, so that the most negative value reads too.
  const std::string digits = (negative ? "-" : "") + text.substr(i, end - i);
  const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && ptr == digits.data() + digits.size();
}

bool mnsParseScheduleMacros(const std::string& bytes, std::vector<MnsScheduleMacroPtr>& schedules,
                            std::vector<json::value>* unreadable) {
  if (static_cast<int64_t>(bytes.size()) > kMnsMaxScheduleFileBytes) {
    XLOGF_W("{}: the schedule file is {} bytes, more than it can hold", "loadScheduleMacros", bytes.size());
    return false;
  }
  json::error_code error;
  const json::value document = json::parse(bytes, error);
  if (error || !document.is_array()) {
    XLOGF_W("{}: the schedule file is no JSON array ({})", "loadScheduleMacros",
            error ? error.message() : std::string("another value"));
    return false;
  }
  int index = 0;
  for (const json::value& element : document.get_array()) {
    const int at = index++;
    try {
      int64_t repeat = 0, start = 0;
      const std::string repeatText = xjsonGetString(element, "MSecsRepeatTime");
      const std::string startText = xjsonGetString(element, "MSecsFromEpochUTCStartTime");
      const std::string name = xjsonGetString(element, "MacroName");
      const int32_t id = xjsonGetInt(element, "ScheduleMacroId");
      if (!mnsParseScheduleTime(repeatText, repeat) || !mnsParseScheduleTime(startText, start)) {
        XLOGF_W("{}: schedule {} left out: a time is no 64-bit number", "loadScheduleMacros", at);
        if (unreadable) unreadable->push_back(element);
        continue;
      }
      schedules.push_back(std::make_shared<MnsScheduleMacro>(id, std::make_shared<std::string>(name), start, repeat,
                                                             std::make_shared<bool>(false)));
    } catch (const std::exception& e) {
      XLOGF_W("{}: schedule {} left out: {}", "loadScheduleMacros", at, e.what());
      if (unreadable) unreadable->push_back(element);
    }
  }
  return true;
}

// ---- Statistics

void mnsSendScheduleMacroStats(const std::string& eventType, const MnsScheduleMacroPtr& schedule) {
  const std::string instance = confGetCurrentInstance();
  if (eventType == "schedulemacro_open") {
    cldSendMacroManagerStats(eventType, instance);
  } else if (eventType == "schedulemacro_create" && schedule) {
    // ISO 8601 in UTC with milliseconds and a trailing Z.
    const int64_t ms = schedule->mSecsFromEpochUTCStartTime;
    const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const std::tm utc = fmt::gmtime(static_cast<std::time_t>(seconds));
    const std::string start = fmt::format("{:%FT%T}.{:03}Z", utc, ms - seconds * 1000);
    cldSendScheduleMacroStats(eventType, *schedule->macroName, instance, start, std::to_string(schedule->mSecsRepeatTime));
  }
}
