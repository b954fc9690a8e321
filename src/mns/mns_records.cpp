// Macro and merge-step records and their JSON objects (the metadata file and exported macros).
#include <QJsonArray>
#include <QStringListModel>

#include <cstdio>

#include "mns/mns_json.h"
#include "mns/mns_macro.h"
#include "xpl/xpl.h"

namespace {

// Turns macro records into JSON objects and back. Writing goes through the two toJson() methods, a
// macro nesting the objects of its merge steps; reading goes through the two converters, which
// fill a fresh record through an MnsJsonReader and give null at the first read that fails.
// Creation times are held as text in one fixed 15-character form, split by hand, with Qt's parser
// as the fallback. The key names, the loop type texts and the key table of
// mnsIsMacroObjectAsWritten must change together, or saved macros no longer read back or compare
// equal.
constexpr const char* kCreationTimeFormat = "yyyyMMddTHHmmss";

QString mnsLoopTypeText(MnsLoopType type) {
  switch (type) {
    case kMnsLoopTillTime: return QStringLiteral("TillTime");
    case kMnsLoopUntilStopped: return QStringLiteral("UntilStopped");
    default: return QStringLiteral("TillLoopNumber");
  }
}

}  // namespace

// Unknown text, also one that differs only in case, falls back to the loop count instead of
// failing the macro. The texts must match those of mnsLoopTypeText, or a saved type reads back as
// another.
MnsLoopType mnsLoopTypeFromText(const QString& text) {
  if (text == QLatin1String("TillTime")) return kMnsLoopTillTime;
  if (text == QLatin1String("UntilStopped")) return kMnsLoopUntilStopped;
  return kMnsLoopTillLoopNumber;
}

namespace {

// The date and time of text in the form every writer uses; false for another form or no such date.
bool mnsSplitCreationText(const QString& text, QDate& date, QTime& time) {
  // The length is tested first, so that index 8 exists when the separator is looked at.
  if (text.size() != 15 || text[8] != QLatin1Char('T')) return false;
  int digits[14];
  int count = 0;
  for (int i = 0; i < 15; ++i) {
    // Skipping the T leaves the digits in one run: 0 to 7 are the date, 8 to 13 the time.
    if (i == 8) continue;
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return false;
    digits[count++] = c - u'0';
  }
  // For 20240131T093005, number(0, 4) gives 2024, number(4, 2) gives 1 and number(8, 2) gives 9.
  const auto number = [&](int from, int length) {
    int value = 0;
    for (int i = from; i < from + length; ++i) value = value * 10 + digits[i];
    return value;
  };
  date = QDate(number(0, 4), number(4, 2), number(6, 2));
  time = QTime(number(8, 2), number(10, 2), number(12, 2));
  // Fourteen digits can still name no real moment: 20230230T120000 fails here because February has
  // no 30th.
  return date.isValid() && time.isValid();
}

}  // namespace

MnsCreationTime::MnsCreationTime(const QDateTime& time) {
  if (!time.isValid()) return;
  const QDate date = time.date();
  const QTime clock = time.time();
  // Such a year does not fit the four digits the buffer below has room for, so Qt formats it.
  if (date.year() < 0 || date.year() > 9999) {
    text_ = time.toString(kCreationTimeFormat);
    return;
  }
  // Eight date digits, the T, six time digits and the terminating zero make 16.
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", date.year(), date.month(), date.day(), clock.hour(),
                clock.minute(), clock.second());
  text_ = QString::fromLatin1(text, 15);
}

MnsCreationTime MnsCreationTime::fromText(const QString& text) {
  // The form every writer uses is taken as it stands; another is read by Qt's general parser, slowly.
  QDate date;
  QTime time;
  if (mnsSplitCreationText(text, date, time)) {
    MnsCreationTime created;
    created.text_ = text;
    return created;
  }
  // Text that Qt cannot read either gives an invalid QDateTime, for which the constructor leaves
  // text_ unset; the caller gets no error.
  return MnsCreationTime(QDateTime::fromString(text, kCreationTimeFormat));
}

// The text carries no time zone, so the result is in local time: the same text means another
// instant on a machine set to another zone.
QDateTime MnsCreationTime::toDateTime() const {
  QDate date;
  QTime time;
  if (!mnsSplitCreationText(text_, date, time)) return QDateTime::fromString(text_, kCreationTimeFormat);
  return QDateTime(date, time);
}

// The model is created here so that toJson() and the converter can use macrosToRun without a null
// check.
MnsMergeConfigration::MnsMergeConfigration() : macrosToRun(std::make_unique<QStringListModel>()) {}
// Defined where QStringListModel is a complete type, which unique_ptr needs to delete it.
MnsMergeConfigration::~MnsMergeConfigration() = default;

QJsonObject MnsMergeConfigration::toJson() const {
  return QJsonObject{{"MacrosToRun", QJsonArray::fromStringList(macrosToRun->stringList())},
                     {"LoopIterations", loopIterations},
                     {"LoopInterval", loopInterval},
                     {"DelayNextScript", delayNextScript},
                     {"Acceleration", acceleration}};
}

QJsonObject MnsMacroInfo::toJson() const {
  QJsonArray merges;
  // Each pointer is dereferenced unchecked, so the list must hold no null steps.
  for (const std::shared_ptr<MnsMergeConfigration>& merge : mergeConfigurations) merges.append(merge->toJson());
  return QJsonObject{{"Name", name},
                     {"Shortcut", shortcut.text()},
                     {"CreationTime", creationTime.text()},
                     {"LoopType", mnsLoopTypeText(loopType)},
                     {"LoopIterations", loopNumber},
                     {"LoopDuration", loopTime},
                     {"LoopInterval", loopInterval},
                     {"RestartPlayerAfterMinutes", restartPlayerAfterMinutes},
                     {"Acceleration", acceleration},
                     {"DoNotShowWindowOnFinish", isDoNotShowOnFinish},
                     {"RestartPlayer", isRestartPlayer},
                     {"MergeConfigurations", merges}};
}

bool mnsIsMacroObjectAsWritten(const QJsonObject& object, const MnsMacroInfo& info) {
  // toJson()'s twelve members in the order the object keeps its keys; one pass compares them in turn.
  static const QLatin1String keys[] = {
      QLatin1String("Acceleration"),  QLatin1String("CreationTime"),        QLatin1String("DoNotShowWindowOnFinish"),
      QLatin1String("LoopDuration"),  QLatin1String("LoopInterval"),        QLatin1String("LoopIterations"),
      QLatin1String("LoopType"),      QLatin1String("MergeConfigurations"), QLatin1String("Name"),
      QLatin1String("RestartPlayer"), QLatin1String("RestartPlayerAfterMinutes"), QLatin1String("Shortcut")};
  // A macro with merge steps is answered false without comparing them, so false means "not known
  // to be equal" rather than "different". The size test also keeps the index into keys within 0 to
  // 11.
  if (object.size() != 12 || !info.mergeConfigurations.empty()) return false;
  const auto number = [](const QJsonValue& v, double n) { return v.type() == QJsonValue::Double && v.toDouble() == n; };
  const auto boolean = [](const QJsonValue& v, bool b) { return v.type() == QJsonValue::Bool && v.toBool() == b; };
  const auto string = [](const QJsonValue& v, const QString& s) {
    return v.type() == QJsonValue::String && v.toString() == s;
  };
  int i = 0;
  for (auto it = object.constBegin(); it != object.constEnd(); ++it, ++i) {
    if (it.key() != keys[i]) return false;
    const QJsonValue v = it.value();
    bool same = false;
    // The case numbers are positions in keys, so a key added in the middle shifts every case after
    // it.
    switch (i) {
      case 0: same = number(v, info.acceleration); break;
      case 1: same = string(v, info.creationTime.text()); break;
      case 2: same = boolean(v, info.isDoNotShowOnFinish); break;
      case 3: same = number(v, info.loopTime); break;
      case 4: same = number(v, info.loopInterval); break;
      case 5: same = number(v, info.loopNumber); break;
      case 6: same = string(v, mnsLoopTypeText(info.loopType)); break;
      case 7: same = v.type() == QJsonValue::Array && v.toArray().isEmpty(); break;
      case 8: same = string(v, info.name); break;
      case 9: same = boolean(v, info.isRestartPlayer); break;
      case 10: same = number(v, info.restartPlayerAfterMinutes); break;
      default: same = string(v, info.shortcut.text()); break;
    }
    if (!same) return false;
  }
  return true;
}

std::unique_ptr<MnsMergeConfigration> mnsConvertJsonObjToMergeConfigration(const QJsonObject& object) {
  const MnsJsonReader r{"mnsConvertJsonObjToMergeConfigration", object};
  auto merge = std::make_unique<MnsMergeConfigration>();
  QJsonArray names;
  if (!r.i32(__LINE__, "LoopIterations", merge->loopIterations) || !r.i32(__LINE__, "LoopInterval", merge->loopInterval) ||
      !r.i32(__LINE__, "DelayNextScript", merge->delayNextScript) ||
      !r.number(__LINE__, "Acceleration", merge->acceleration) || !r.array(__LINE__, "MacrosToRun", names))
    return nullptr;
  merge->acceleration = mnsSaneAcceleration(r.function, merge->acceleration);
  QStringList list;
  // An element that is not a string becomes an empty name; it is neither dropped nor a reason to
  // fail.
  for (const QJsonValue& name : names) list.append(name.toString());
  merge->macrosToRun->setStringList(list);
  return merge;
}

// Shortcut, Name and MergeConfigurations may be absent and then keep the record's defaults, but
// one that is present and cannot be read fails the whole macro, as does a failed read of any other
// member.
std::unique_ptr<MnsMacroInfo> mnsConvertJsonObjToMacroInfo(const QJsonObject& object) {
  const MnsJsonReader r{"mnsConvertJsonObjToMacroInfo", object};
  auto info = std::make_unique<MnsMacroInfo>();
  QString creationTime, loopType;
  if (!r.string(__LINE__, "CreationTime", creationTime) || !r.string(__LINE__, "LoopType", loopType)) return nullptr;
  info->creationTime = MnsCreationTime::fromText(creationTime);
  info->loopType = mnsLoopTypeFromText(loopType);
  if (r.has("Shortcut")) {
    QString shortcut;
    if (!r.string(__LINE__, "Shortcut", shortcut)) return nullptr;
    info->shortcut = shortcut;
  }
  if (r.has("Name") && !r.string(__LINE__, "Name", info->name)) return nullptr;
  if (!r.i32(__LINE__, "LoopIterations", info->loopNumber) || !r.i32(__LINE__, "LoopDuration", info->loopTime) ||
      !r.i32(__LINE__, "LoopInterval", info->loopInterval) || !r.number(__LINE__, "Acceleration", info->acceleration) ||
      !r.boolean(__LINE__, "DoNotShowWindowOnFinish", info->isDoNotShowOnFinish) ||
      !r.boolean(__LINE__, "RestartPlayer", info->isRestartPlayer) ||
      !r.i32(__LINE__, "RestartPlayerAfterMinutes", info->restartPlayerAfterMinutes))
    return nullptr;
  // Where this changes the value, the record no longer equals the object it came from, and
  // mnsIsMacroObjectAsWritten answers false for the pair.
  info->acceleration = mnsSaneAcceleration(r.function, info->acceleration);
  if (r.has("MergeConfigurations")) {
    QJsonArray merges;
    if (!r.array(__LINE__, "MergeConfigurations", merges)) return nullptr;
    for (const QJsonValue& element : merges) {
      std::unique_ptr<MnsMergeConfigration> merge = mnsConvertJsonObjToMergeConfigration(element.toObject());
      // One unreadable step rejects the whole macro, so none is loaded with part of its sequence
      // missing.
      if (!merge) return nullptr;
      info->mergeConfigurations.push_back(std::move(merge));
    }
  }
  return info;
}
