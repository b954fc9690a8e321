// Fuzz entry point of the macro file reader. Also linked into test_mns, which replays the seed corpus
// (corpus/) through it with the normal compiler.
//
// The bytes are read as a macro event file would be; every event the reader takes is written and read
// again and must give the same object, and every element also goes through the macro record reader,
// whose accepted records must survive their own round trip.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

#include "mns/mns_macro.h"
#include "xpl/xpl.h"

namespace {

QByteArray mnsFuzzText(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

// False when something written does not read back to itself.
bool mnsFuzzEventsOne(const uint8_t* data, size_t size) {
  if (size > 16 * 1024 * 1024) return true;
  const QJsonObject file =
      QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size))).object();
  for (const QJsonValue& element : file.value("Events").toArray()) {
    const QJsonObject object = element.toObject();
    if (std::unique_ptr<MnsInputEvent> event = mnsConvertJsonObjToEvent(object)) {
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
  return true;
}

#ifdef LKV_MNS_FUZZER
// Qt 5.15's JSON parser loses a small block on an object with a repeated key; that leak is Qt's, and
// the leak check would stop every run at the first such input. Allocations made from this program's
// own frames are still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Rejected elements are the common case here; an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  // Qt sets up its date parsing and local time zone once per process; doing it here keeps that
  // one-time allocation out of the leak check of the first input that reads a time.
  QDateTime::fromString("20240102T030405", "yyyyMMddTHHmmss").toString("yyyyMMddTHHmmss");
  QDateTime::fromString("x", "yyyyMMddTHHmmss");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!mnsFuzzEventsOne(data, size)) __builtin_trap();
  return 0;
}
