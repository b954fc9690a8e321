// Macro event files: one file of events per macro in the macro folder, the event cache of playback
// and the rescaled append used when a merged macro becomes a single one.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringListModel>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "mns/mns_context.h"
#include "mns/mns_json.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_schedule.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// Event files are small; anything larger is not read at all.
constexpr qint64 kMaxEventFileBytes = 16 * 1024 * 1024;

}  // namespace

bool mnsSaveMacroToFile(const MnsMacro& macro, const std::string& name) {
  const std::string path = mnsMacroFilePath(name);
  if (path.empty()) return false;
  if (xfileMkdirRecursive(mnsMacroFolder(), 0755) != 0) XLOG_E("Unable to create directory %s", mnsMacroFolder().c_str());
  QJsonArray events;
  for (const std::unique_ptr<MnsInputEvent>& event : macro.events) events.append(event->toJson());
  QSaveFile file(QString::fromStdString(xfileSysPath(path)));
  if (!file.open(QIODevice::WriteOnly)) XLOG_E("Failed in file open : %s", file.errorString().toUtf8().constData());
  file.write(QJsonDocument(QJsonObject{{"Events", events}}).toJson());
  if (!file.commit()) {
    XLOGF_W("{}: Failed to commit changes to file", "mnsSaveMacroToFile");
    return false;
  }
  return true;
}

MnsEventList mnsLoadMacroEvents(const std::string& name) {
  MnsEventList events;
  const std::string path = mnsMacroFilePath(name);
  if (path.empty()) return events;
  QFile file(QString::fromStdString(xfileSysPath(path)));
  if (!file.open(QIODevice::ReadOnly)) return events;
  if (file.size() > kMaxEventFileBytes) {
    XLOG_E("%s: %s is %lld bytes, more than a macro file holds", __func__, xlogEscape(name).c_str(),
           static_cast<long long>(file.size()));
    return events;
  }
  const QJsonObject object = QJsonDocument::fromJson(file.read(kMaxEventFileBytes)).object();
  QJsonArray array;
  if (!MnsJsonReader{"mnsLoadMacroEvents", object}.array(__LINE__, "Events", array)) return events;
  for (const QJsonValue& element : array)
    if (std::unique_ptr<MnsInputEvent> event = mnsConvertJsonObjToEvent(element.toObject())) events.push_back(std::move(event));
  return events;
}

namespace {

void mnsCacheMacroEvents(const std::string& name, const MnsMacroLookup& lookup, MnsEventCache& cache,
                         std::set<std::string>& loading) {
  if (cache.count(name)) return;
  if (!loading.insert(name).second) {
    XLOGF_W("{}: \"{}\" runs itself, skipped", "mnsLoadAndCacheMacroEvents", xlogEscape(name));
    return;
  }
  const std::shared_ptr<const MnsMacroInfo> info = lookup ? lookup(QString::fromStdString(name)) : nullptr;
  if (!info) {
    XLOGF_W("{}: no macro \"{}\", skipped", "mnsLoadAndCacheMacroEvents", xlogEscape(name));
  } else if (info->mergeConfigurations.empty()) {
    cache.emplace(name, mnsLoadMacroEvents(name));
  } else {
    for (const std::shared_ptr<MnsMergeConfigration>& merge : info->mergeConfigurations)
      for (const QString& step : merge->macrosToRun->stringList()) mnsCacheMacroEvents(step.toStdString(), lookup, cache, loading);
  }
  loading.erase(name);
}

}  // namespace

void mnsLoadAndCacheMacroEvents(const std::string& name, const MnsMacroLookup& lookup, MnsEventCache& cache) {
  std::set<std::string> loading;
  mnsCacheMacroEvents(name, lookup, cache, loading);
}

uint32_t mnsAppendScaledMacroEvents(const QString& name, uint32_t& offset, double acceleration, MnsEventList& output) {
  const double speed = mnsSaneAcceleration(__func__, acceleration);
  MnsEventList events = mnsLoadMacroEvents(name.toStdString());
  for (std::unique_ptr<MnsInputEvent>& event : events) {
    const double scaled = std::trunc(static_cast<double>(event->timestamp) / speed + offset);
    // A very slow speed can push a time past what a macro file holds: it stays at the edge.
    constexpr double kEarliest = std::numeric_limits<int32_t>::min(), kLatest = std::numeric_limits<int32_t>::max();
    event->timestamp = static_cast<int64_t>(std::clamp(scaled, kEarliest, kLatest));
    output.push_back(std::move(event));
  }
  if (!events.empty()) offset = static_cast<uint32_t>(output.back()->timestamp);
  return offset;
}

void mnsRemoveMacros(const QStringList& macroNames) {
  // Through the name rules: a name from the shared file never deletes anything outside the folder.
  mnsRemoveOwnEventFiles(macroNames, [](const QStringList& own) {
    for (const QString& macroName : own)
      if (const std::string path = mnsMacroFilePath(macroName.toStdString()); !path.empty())
        if (!QFile::remove(QString::fromStdString(path)) && QFile::exists(QString::fromStdString(path)))
          XLOGF_W("{}: {} could not be deleted", "mnsRemoveMacros", xlogEscape(path));
  });
  mnsRemoveMacroSchedules(macroNames);
}
