// The fuzz check (entry: fuzz_mns_main.cpp) of the schedule file's reader. Also linked into test_mns,
// which replays the seed corpus (corpus_schedule/) through it with the normal compiler.
//
// The bytes are read as the schedule file; every schedule read must be written back by its JSON form
// and read again as the same schedule, in the same order.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "mns/mns_schedule.h"

// False when what was read does not survive a write and a read.
bool mnsFuzzScheduleOne(const uint8_t* data, size_t size) {
  std::vector<MnsScheduleMacroPtr> schedules;
  const bool usable = mnsParseScheduleMacros(std::string(reinterpret_cast<const char*>(data), size), schedules);
  if (!usable) return schedules.empty();
  boost::json::array written;
  for (const MnsScheduleMacroPtr& s : schedules) {
    if (s->isNew || *s->isRemoved || s->mSecsFromEpochUTCNextPlayTime != s->mSecsFromEpochUTCStartTime) return false;
    written.push_back(s->toJson());
  }
  std::vector<MnsScheduleMacroPtr> again;
  if (!mnsParseScheduleMacros(boost::json::serialize(written), again) || again.size() != schedules.size()) return false;
  for (size_t i = 0; i < again.size(); ++i) {
    const MnsScheduleMacro &a = *schedules[i], &b = *again[i];
    if (a.scheduleMacroId != b.scheduleMacroId || *a.macroName != *b.macroName ||
        a.mSecsFromEpochUTCStartTime != b.mSecsFromEpochUTCStartTime || a.mSecsRepeatTime != b.mSecsRepeatTime)
      return false;
  }
  return true;
}
