// Macro playback inside the module: the state one accepted play request shares between its playback
// thread and its loop timer, and the steps of a replay. Inside the module and its tests only; the entry
// points other modules call are in mns/mns.h.
#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mns/mns_macro.h"

// Everything one accepted play request owns. The playback thread and its loop timer hold it by shared
// pointer, so neither outlives what it reads; module state is touched only while `generation` is the
// current one. Fields marked "mutex" are guarded by the module mutex.
struct MnsPlayback {
  uint64_t generation = 0;
  std::string name;  // as requested
  int source = 0;    // 0 manual, 1 schedule
  // The macro and every macro it runs by the name they are reached by, copied from the list when the
  // playback began (later edits of the list do not reach it).
  std::map<QString, std::shared_ptr<const MnsMacroInfo>> records;
  std::map<std::string, MnsEventList> events;  // the event cache (playback thread)
  // When the first replay's time line begins: the moment play was asked for, so that reading the
  // events and waking the thread do not delay every event. None for a request begun later than it was
  // made (before the module's start): its time line begins when its replay does.
  std::optional<int64_t> originUs;             // playback thread once it runs
  MnsHeldInput held;                           // playback thread
  bool stopRequested = false;                  // mutex: a stop, the loop timer's end or a restart
  bool ended = false;                          // mutex: the playback thread has finished
  bool restartRequested = false;               // mutex
};

// What a pass did: events injected and microseconds of waiting asked for.
struct MnsPassTally {
  int64_t injected = 0;
  int64_t waitedUs = 0;
};

// A speed multiplied along a merge nesting, kept within the bounds playback plays at.
double mnsClampSpeed(double speed);

// Merge graphs deeper than this are refused.
inline constexpr int kMnsMaxMergeDepth = 32;

// The interruptible wait (module mutex held through `lock` on entry and return): up to `remainingUs`
// of unpaused time, over at once when the playback stops; a pause in between is waited out and the
// time spent paused is returned. Only the playback thread writes the pause to the activity log.
int64_t mnsWaitInterruptible(MnsPlayback& playback, std::unique_lock<std::mutex>& lock, int64_t remainingUs,
                             bool logPause, MnsPassTally* tally);
// A playback's replay of one macro's events, and of a macro through its merge steps; false when the
// playback stopped first.
bool mnsPlaySingleMacro(MnsPlayback& playback, const QString& macroName, double acceleration, MnsPassTally& tally);
bool mnsPlayMergedMacro(MnsPlayback& playback, const QString& macroName, const MnsMacroInfo& macro, double acceleration,
                        MnsPassTally& tally);
void mnsMacroPlaybackThread(std::shared_ptr<MnsPlayback> playback);
void mnsLoopTimerThread(std::shared_ptr<MnsPlayback> playback);
// Waits up to timeoutMs until every playback thread and loop timer has returned, after its last call
// to the main window and its last post to the main thread; false when one still runs.
bool mnsWaitPlaybackThreads(int timeoutMs);
// The macro and everything it runs, read from the macro list (main thread); false (with an E line)
// for a graph with a cycle or deeper than kMnsMaxMergeDepth. A name the list lacks is left out (W).
bool mnsCollectPlayRecords(const QString& name, std::map<QString, std::shared_ptr<const MnsMacroInfo>>& records);
// The display name of this instance, the source of every activity-log entry ("" without an instance).
std::string mnsSelfDisplayName();
// Begins a play request that came before the module's start (main thread, at the end of mnsInit).
void mnsBeginPendingPlayback();
