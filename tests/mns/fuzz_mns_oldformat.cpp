// The fuzz check (entry: fuzz_mns_main.cpp) of the import's file reader (single files and files of the
// previous generation, whose merged macros are flattened). Also linked into test_mns, which replays the
// seed corpus (corpus_oldformat/) through it with the normal compiler.
//
// The bytes are read as a chosen file, and once more as a single file when they are a JSON object
// without the format key, so that both readers see every input. A macro that is read must be whole:
// named after the file, without merge steps, a speed above 0, a restart time of a minute or more, no
// shortcut another macro has, no more events than the bound, and events that read back as written.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mns/mns_import.h"

namespace {

const std::string& mnsFuzzFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/lkv-fuzz-import-XXXXXX";
    const char* made = ::mkdtemp(dir);
    return std::string(made ? made : "/tmp") + "/fuzz.json";
  }();
  return path;
}

bool mnsFuzzRead(const QByteArray& bytes) {
  QFile file(QString::fromStdString(mnsFuzzFile()));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return true;
  file.close();
  const std::unique_ptr<MnsMacro> macro = mnsConvertAllMacroFileVersions(mnsFuzzFile(), {QStringLiteral("Ctrl + F1")});
  if (!macro) return true;
  const MnsMacroInfo& info = macro->info;
  if (info.name != QLatin1String("fuzz") || !info.mergeConfigurations.empty() || !(info.acceleration > 0) ||
      info.restartPlayerAfterMinutes < 1 || info.shortcut == QLatin1String("Ctrl + F1") ||
      static_cast<int64_t>(macro->events.size()) > kMnsMaxRv4Events)
    return false;
  // A flattened macro repeats its sources' events over and over: an even spread of at most 4096 of
  // them is read back, so that checking one input costs no more than reading it.
  const size_t stride = std::max<size_t>(1, macro->events.size() / 4096);
  for (size_t i = 0; i < macro->events.size(); i += stride) {
    const std::unique_ptr<MnsInputEvent>& event = macro->events[i];
    const QJsonObject written = event->toJson();
    const std::unique_ptr<MnsInputEvent> again = mnsConvertJsonObjToEvent(written);
    if (!again || again->toJson() != written) return false;
  }
  return true;
}

}  // namespace

// False when a macro that was read is not whole.
bool mnsFuzzOldFormatOne(const uint8_t* data, size_t size) {
  if (size > 1024 * 1024) return true;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (!mnsFuzzRead(bytes)) return false;
  QJsonObject root = QJsonDocument::fromJson(bytes).object();
  if (root.isEmpty() || root.contains(QLatin1String("MacroSchemaVersion"))) return true;
  root.insert(QStringLiteral("MacroSchemaVersion"), 3);
  return mnsFuzzRead(QJsonDocument(root).toJson(QJsonDocument::Compact));
}
