// Reading a macro file for an import: the single-file format the export writes and the macro file of
// the previous generation, whose merged macros are flattened into one list of events on one time line.
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

#include "mns/mns_import.h"
#include "mns/mns_json.h"
#include "xpl/xpl.h"

// Turns the bytes of a macro file into one MnsMacro, or into null when part of it is refused.
// mnsConvertAllMacroFileVersions parses the root object, and the presence of MacroSchemaVersion
// picks the reader. An old file without merged configurations gives its events one by one with
// their times as they stand; a merged one is walked recursively, and every level of the walk
// shares the recordings by name, the target list, the offset where the next recording starts, and
// the step and nesting state. A refusal travels up as false or null and the half-filled macro is
// dropped with it.
static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// A time in milliseconds that a macro can hold, or false (E line).
bool mnsRv4Time(const char* function, double ms, int32_t& out) {
  // The fraction is cut toward zero before the range test: 2147483647.9 becomes 2147483647 and
  // passes, while 2147483648 is refused.
  const double whole = std::trunc(ms);
  // The negated form also catches NaN, which fails both comparisons. The test must come before the
  // cast, since converting NaN or an out-of-range double to an integer is undefined behaviour.
  if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) {
    XLOG_E("%s: time %.17g ms is beyond what a macro holds", function, ms);
    return false;
  }
  out = static_cast<int32_t>(whole);
  return true;
}

// Adds seconds to the offset; false (E line) when the sum leaves what a macro holds.
bool mnsRv4AddSeconds(const char* function, double seconds, int32_t& offset) {
  // The sum is made in double, so it cannot overflow int32_t before the range test, and offset
  // keeps its old value on failure. With an offset of 1500, 2.5 seconds give 2500 + 1500 = 4000.
  return mnsRv4Time(function, seconds * 1000.0 + offset, offset);
}

// A replay speed of an old file: a speed of 0 or less would put every event at once or backwards.
bool mnsRv4Speed(const char* function, double acceleration) {
  if (acceleration > 0) return true;
  XLOG_E("%s: Acceleration %g is not above 0", function, acceleration);
  return false;
}

// One more step of a flattening; false (E line) past the bound.
bool mnsRv4Step(const char* function, MnsRv4Walk& walk) {
  // The step that brings the count to kMnsMaxRv4Steps still passes; the next one fails. The event
  // limit alone would not end a walk whose repetitions add no events.
  if (++walk.steps <= kMnsMaxRv4Steps) return true;
  XLOG_E("%s: more than %lld steps (configurations, repetitions and names walked)", function,
         static_cast<long long>(kMnsMaxRv4Steps));
  return false;
}

// Text rewrite of an old IME command word: the first (or last) occurrence only.
void mnsReplaceOnce(QString& text, const QString& from, const QString& to, bool last) {
  // Both searches give -1 for an absent word, and the text then stays unchanged.
  const int at = last ? text.lastIndexOf(from) : text.indexOf(from);
  if (at >= 0) text.replace(at, from.size(), to);
}

// A restart time under a minute would restart the player as soon as it started (a startup macro loops).
void mnsSaneRestartMinutes(const char* function, MnsMacroInfo& info) {
  if (info.restartPlayerAfterMinutes >= 1) return;
  XLOG_W("%s: RestartPlayerAfterMinutes %d read as 60", function, info.restartPlayerAfterMinutes);
  info.restartPlayerAfterMinutes = 60;
}

std::unique_ptr<MnsMacro> mnsLoadSingleFile(const QJsonObject& root, const QSet<QString>& usedShortcuts) {
  std::unique_ptr<MnsMacroInfo> info = mnsConvertJsonObjToMacroInfo(root);
  if (!info) return nullptr;
  auto macro = std::make_unique<MnsMacro>();
  macro->info = std::move(*info);
  // A single file holds a whole macro; steps it names could be missing here or name the macro itself.
  if (!macro->info.mergeConfigurations.empty()) {
    XLOG_W("%s: the file's %zu MergeConfigurations are dropped", "mnsConvertAllMacroFileVersions",
           macro->info.mergeConfigurations.size());
    macro->info.mergeConfigurations.clear();
  }
  // A shortcut that is already taken costs the macro only its shortcut; the import goes on.
  if (usedShortcuts.contains(macro->info.shortcut)) macro->info.shortcut.clear();
  QJsonArray events;
  if (!MnsJsonReader{"mnsConvertAllMacroFileVersions", root}.array(__LINE__, "Events", events)) return nullptr;
  for (const QJsonValue& element : events) {
    // An element that is no object reaches the converter as an empty object. One null from the
    // converter refuses the whole file, so events are not skipped silently.
    std::unique_ptr<MnsInputEvent> event = mnsConvertJsonObjToEvent(element.toObject());
    if (!event) return nullptr;
    macro->events.push_back(std::move(event));
  }
  return macro;
}

}  // namespace

// Hands back the event in out, rewriting only the Msg of IME events. Both callers give up the
// whole file on false.
bool mnsCheckRv4MacroEvents(const QJsonValue& value, QJsonObject& out) {
  if (!value.isObject()) {
    XLOG_E("Invalid type %d for Events", static_cast<int>(value.type()));
    return false;
  }
  out = value.toObject();
  // r refers to out itself, not to a copy, so the changed Msg is inserted only after the last
  // read.
  const MnsJsonReader r{__func__, out};
  QString type;
  if (!r.string(__LINE__, "EventType", type)) return false;
  if (type == QLatin1String("Client")) {
    XLOG_E("Invalid EventType: Client");
    return false;
  }
  if (type != QLatin1String("IME")) return true;
  QString msg;
  if (!r.string(__LINE__, "Msg", msg)) return false;
  // Traced through the four calls, "start 1 end 2 del 3 enter 4" becomes "s 1 e 2 dl 3 en 4", and
  // the suffix then makes it "s 1 e 2 dl 3 en 4 cp=0". The suffix is added even when none of the
  // words was found.
  mnsReplaceOnce(msg, QStringLiteral("start"), QStringLiteral("s"), false);
  mnsReplaceOnce(msg, QStringLiteral("end"), QStringLiteral("e"), true);
  mnsReplaceOnce(msg, QStringLiteral("del"), QStringLiteral("dl"), true);
  mnsReplaceOnce(msg, QStringLiteral("enter"), QStringLiteral("en"), true);
  msg += QLatin1String(" cp=0");
  out.insert(QStringLiteral("Msg"), msg);
  return true;
}

// Appends one plain recording to the target. The offset stays fixed during the loop and moves only
// at the end, to the time of the target's last event. With offset 1000 and speed 2, timestamps 200
// and 500 become 1100 and 1250, and offset leaves as 1250. The caller must have checked that
// acceleration is above 0, because it is the divisor.
bool mnsUnifyRv4SingleMacroEvents(const QJsonObject& source, MnsMacro& target, double acceleration, int32_t& offset) {
  QJsonArray events;
  if (!MnsJsonReader{__func__, source}.array(__LINE__, "Events", events)) return false;
  for (const QJsonValue& element : events) {
    QJsonObject event;
    if (!mnsCheckRv4MacroEvents(element, event)) return false;
    double timestamp = 0;
    int32_t retimed = 0;
    if (!MnsJsonReader{__func__, event}.number(__LINE__, "Timestamp", timestamp) ||
        !mnsRv4Time(__func__, timestamp / acceleration + offset, retimed))
      return false;
    // The new time goes into this event's own copy. The source recording keeps its original times,
    // which matters because a later pass may run it again with another offset.
    event.insert(QStringLiteral("Timestamp"), retimed);
    std::unique_ptr<MnsInputEvent> converted = mnsConvertJsonObjToEvent(event);
    if (!converted) return false;
    // Tested before the append, so the target never exceeds the limit. The count covers everything
    // flattened so far, not just this recording.
    if (static_cast<int64_t>(target.events.size()) >= kMnsMaxRv4Events) {
      XLOG_E("%s: more than %lld events", __func__, static_cast<long long>(kMnsMaxRv4Events));
      return false;
    }
    target.events.push_back(std::move(converted));
  }
  // Nothing to take the offset from while the target is empty: it stays.
  if (!target.events.empty()) offset = static_cast<int32_t>(target.events.back()->timestamp);
  return true;
}

// Plays the configurations on paper, moving offset along as time passes. Take LoopCount 2, one
// recording whose only event is at 500 ms, Acceleration 1, LoopInterval 1 and DelayNextScript 3:
// the first event lands at 500, the interval moves offset to 1500 and the delay to 4500, the
// second event lands at 5000, and offset ends at 9000.
bool mnsUnifyRv4MergeMacroEvents(const QJsonObject& merged, MnsMacro& target, int32_t& offset, MnsRv4Sources& sources,
                                 MnsRv4Walk& walk) {
  QJsonArray configurations;
  if (!MnsJsonReader{__func__, merged}.array(__LINE__, "MergedMacroConfigurations", configurations)) return false;
  for (const QJsonValue& element : configurations) {
    if (!mnsRv4Step(__func__, walk)) return false;
    const QJsonObject configuration = element.toObject();
    const MnsJsonReader r{__func__, configuration};
    int32_t loops = 0;
    if (!r.i32(__LINE__, "LoopCount", loops)) return false;
    // A step that runs zero times is passed over before its other members are read, so their
    // absence does not refuse the file.
    if (loops <= 0) continue;
    // The step's members read once: every repetition would read the same values.
    QJsonArray names;
    double delay = 0;
    if (!r.array(__LINE__, "MacrosToRun", names)) return false;
    for (int32_t pass = 0; pass < loops; ++pass) {
      // Counted per pass as well as per name: with an empty MacrosToRun, a huge LoopCount would
      // otherwise spin without ever reaching the limit.
      if (!mnsRv4Step(__func__, walk)) return false;
      for (const QJsonValue& nameValue : names) {
        if (!mnsRv4Step(__func__, walk)) return false;
        const QString name = nameValue.toString();
        const QJsonObject source = sources[name];  // a missing name becomes an empty entry, refused below
        if (source.contains(QLatin1String("MergedMacroConfigurations"))) {
          // running holds only the names on the current path from the root, not all names seen.
          // The same recording may therefore run many times in turn, but not inside itself.
          if (walk.running.contains(name)) {
            XLOG_E("%s: source recording %s runs itself", __func__, xlogEscape(name.toStdString()).c_str());
            return false;
          }
          if (walk.running.size() >= kMnsMaxRv4Depth) {
            XLOG_E("%s: merged source recordings nest deeper than %d", __func__, kMnsMaxRv4Depth);
            return false;
          }
          walk.running.append(name);
          const bool ok = mnsUnifyRv4MergeMacroEvents(source, target, offset, sources, walk);
          // Removed before ok is looked at, so the path is balanced on success and failure alike.
          walk.running.removeLast();
          if (!ok) return false;
        } else {
          // The step's speed is read for plain recordings only. A merged recording gets its speeds
          // from its own configurations, so the outer Acceleration is not multiplied in.
          double acceleration = 0;
          if (!r.number(__LINE__, "Acceleration", acceleration) || !mnsRv4Speed(__func__, acceleration) ||
              !mnsUnifyRv4SingleMacroEvents(source, target, acceleration, offset))
            return false;
        }
        double interval = 0;
        // The interval follows each name in the list, not just each pass; two names with an
        // interval of 1 add 2000 ms per pass.
        if (!r.number(__LINE__, "LoopInterval", interval) || !mnsRv4AddSeconds(__func__, interval, offset)) return false;
      }
      if (pass == 0 && !r.number(__LINE__, "DelayNextScript", delay)) return false;
      if (!mnsRv4AddSeconds(__func__, delay, offset)) return false;
    }
  }
  return true;
}

std::unique_ptr<MnsMacro> mnsLoadRv4Macro(const QJsonObject& root) {
  const MnsJsonReader r{__func__, root};
  auto macro = std::make_unique<MnsMacro>();
  MnsMacroInfo& info = macro->info;
  QString created, loopType;
  // The chain stops at the first member that is missing, mistyped or out of range.
  if (!r.string(__LINE__, "TimeCreated", created) || !r.string(__LINE__, "LoopType", loopType) ||
      !r.i32(__LINE__, "LoopNumber", info.loopNumber) || !r.i32(__LINE__, "LoopTime", info.loopTime) ||
      !r.i32(__LINE__, "LoopInterval", info.loopInterval) ||
      !r.boolean(__LINE__, "DonotShowWindowOnFinish", info.isDoNotShowOnFinish) ||
      !r.number(__LINE__, "Acceleration", info.acceleration) || !mnsRv4Speed(__func__, info.acceleration) ||
      !r.boolean(__LINE__, "RestartPlayer", info.isRestartPlayer) ||
      !r.i32(__LINE__, "RestartPlayerAfterMinutes", info.restartPlayerAfterMinutes))
    return nullptr;
  info.creationTime = MnsCreationTime::fromText(created);
  info.loopType = mnsLoopTypeFromText(loopType);
  // Here the timestamps stay as recorded and the speed is only kept in info. In the merged case
  // below, the speeds of the steps are already worked into the timestamps.
  if (!root.contains(QLatin1String("MergedMacroConfigurations"))) {
    QJsonArray events;
    if (!r.array(__LINE__, "Events", events)) return nullptr;
    for (const QJsonValue& element : events) {
      QJsonObject object;
      if (!mnsCheckRv4MacroEvents(element, object)) return nullptr;
      std::unique_ptr<MnsInputEvent> event = mnsConvertJsonObjToEvent(object);
      if (!event) return nullptr;
      macro->events.push_back(std::move(event));
    }
    return macro;
  }
  if (!root.contains(QLatin1String("SourceRecordings"))) {
    XLOG_E("Not a valid merged macro: SourceRecordings source recording is missing");
    return nullptr;
  }
  QJsonArray recordings;
  if (!r.array(__LINE__, "SourceRecordings", recordings)) return nullptr;
  MnsRv4Sources sources;
  for (const QJsonValue& recording : recordings) {
    // Each recording is a string that itself holds JSON text. Text that does not parse gives an
    // empty object, which the read of Name then refuses.
    const QJsonObject source = QJsonDocument::fromJson(recording.toString().toUtf8()).object();
    QString name;
    if (!MnsJsonReader{__func__, source}.string(__LINE__, "Name", name)) return nullptr;
    sources.insert(name, source);
  }
  int32_t offset = 0;
  MnsRv4Walk walk;
  if (!mnsUnifyRv4MergeMacroEvents(root, *macro, offset, sources, walk)) return nullptr;
  return macro;
}

std::unique_ptr<MnsMacro> mnsConvertAllMacroFileVersions(const std::string& path, const QSet<QString>& usedShortcuts) {
  QFile file(QString::fromStdString(xfileSysPath(path)));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  if (file.size() > kMnsMaxImportFileBytes) {
    XLOG_E("%s: %s is %lld bytes, more than a macro file holds", __func__, xlogEscape(path).c_str(),
           static_cast<long long>(file.size()));
    return nullptr;
  }
  // Read no more than the limit even if the file grew since it was measured.
  const QJsonObject root = QJsonDocument::fromJson(file.read(kMnsMaxImportFileBytes)).object();
  // Only the presence of the key counts, not its value. Bytes that are no JSON object give an
  // empty root, which takes the old-format path and fails at its first member.
  std::unique_ptr<MnsMacro> macro = root.contains(QLatin1String("MacroSchemaVersion"))
                                        ? mnsLoadSingleFile(root, usedShortcuts)
                                        : mnsLoadRv4Macro(root);
  if (!macro) {
    XLOG_E("Failed to parse macro file %s", xlogEscape(path).c_str());
    return nullptr;
  }
  mnsSaneRestartMinutes(__func__, macro->info);
  // The name comes from the path and replaces whatever the reader set; only the last suffix is
  // cut, so "a.b.json" gives "a.b".
  macro->info.name = QFileInfo(QString::fromStdString(path)).completeBaseName();
  return macro;
}
