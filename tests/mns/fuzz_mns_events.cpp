// The fuzz check (entry: fuzz_mns_main.cpp) of the macro file reader. Also linked into test_mns, which
// replays the seed corpus (corpus/) through it with the normal compiler.
//
// The bytes are read as a macro event file would be; every event the reader takes is written and read
// again and must give the same object, and every element also goes through the macro record reader,
// whose accepted records must survive their own round trip. The file reader must take the same events
// from the bytes as QJsonDocument and the event reader do, with the same values.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <typeinfo>

#include "mns/mns_macro.h"

namespace {

QByteArray mnsFuzzText(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

// False when something written does not read back to itself.
bool mnsFuzzEventsOne(const uint8_t* data, size_t size) {
  if (size > 16 * 1024 * 1024) return true;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QJsonObject file = QJsonDocument::fromJson(bytes).object();
  const MnsEventList read = mnsReadMacroEvents(bytes);
  size_t taken = 0;
  for (const QJsonValue& element : file.value("Events").toArray()) {
    const QJsonObject object = element.toObject();
    if (std::unique_ptr<MnsInputEvent> event = mnsConvertJsonObjToEvent(object)) {
      if (taken >= read.size() || typeid(*read[taken]) != typeid(*event) ||
          mnsFuzzText(read[taken]->toJson()) != mnsFuzzText(event->toJson()))
        return false;
      ++taken;
      const QJsonObject written = event->toJson();
      std::unique_ptr<MnsInputEvent> again = mnsConvertJsonObjToEvent(written);
      if (!again || mnsFuzzText(again->toJson()) != mnsFuzzText(written)) return false;
    }
    if (std::unique_ptr<MnsMacroInfo> info = mnsConvertJsonObjToMacroInfo(object)) {
      const QJsonObject written = info->toJson();
      std::unique_ptr<MnsMacroInfo> again = mnsConvertJsonObjToMacroInfo(written);
      if (!again || mnsFuzzText(again->toJson()) != mnsFuzzText(written)) return false;
    }
  }
  return taken == read.size();
}
