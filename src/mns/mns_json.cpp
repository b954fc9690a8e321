/*
 * Reads typed members out of JSON and writes indented JSON text. Both readers, one over a
 * QJsonObject and one over members already picked out of the file, pass through the same type
 * check and number conversions, so they accept and refuse alike. The writer appends straight to
 * the caller's byte array and keeps one flag per open object or array to place commas and
 * indentation. Its calls must nest properly: key() or element() comes before each value inside a
 * container, and each begin needs its matching end.
 */
#include "mns/mns_json.h"

#include <QJsonDocument>
#include <QLocale>
#include <QVariant>

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

const char* mnsJsonTypeName(QJsonValue::Type type) {
  switch (type) {
    case QJsonValue::Bool: return "Bool";
    case QJsonValue::Double: return "Double";
    case QJsonValue::String: return "String";
    case QJsonValue::Array: return "Array";
    default: return "Object";
  }
}

// Whether a member of `type` is one of `expected`; logged when not (and `function` is not null).
bool mnsJsonTypeIs(const char* function, int line, const char* key, QJsonValue::Type type,
                   QJsonValue::Type expected) {
  // Absent and null members share one message, apart from that for a wrong type. A null function
  // silences both and leaves the result unchanged.
  if (type == QJsonValue::Undefined || type == QJsonValue::Null) {
    if (function) XLOG_E("%s: %d: json value %s: Not defined", function, line, key);
    return false;
  }
  if (type != expected) {
    if (function) XLOG_E("%s: %d: json value %s: Invalid type %d expected %s", function, line, key, static_cast<int>(type),
           mnsJsonTypeName(expected));
    return false;
  }
  return true;
}

bool mnsJsonTake(const MnsJsonReader& r, int line, const char* key, QJsonValue::Type type, QJsonValue& out) {
  out = r.object.value(QLatin1String(key));
  return mnsJsonTypeIs(r.function, line, key, out.type(), type);
}

// Returns false in every case, so that a caller can log and refuse in one return statement.
bool mnsJsonOutOfRange(const char* function, int line, const char* key, double value) {
  if (function) XLOG_E("%s: %d: json value %s: Out of range %.17g", function, line, key, value);
  return false;
}

// A number as a 32-bit integer: the nearest whole number, halves away from zero.
bool mnsJsonToI32(const char* function, int line, const char* key, double d, int32_t& out) {
  // Rounding comes before the range test: 2147483647.4 becomes 2147483647 and fits, while
  // 2147483647.5 becomes 2147483648 and is refused. The log line shows the number before rounding.
  const double rounded = std::round(d);
  // Checked before the conversion: a double outside the range has no int value.
  if (!(rounded >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        rounded <= static_cast<double>(std::numeric_limits<int32_t>::max())))
    return mnsJsonOutOfRange(function, line, key, d);
  out = static_cast<int32_t>(rounded);
  return true;
}

// A number that single precision holds as a finite value.
bool mnsJsonToF32(const char* function, int line, const char* key, double d, double& out) {
  // Only the range is that of single precision; out receives the double unrounded. 1e39 is finite
  // as a double but above FLT_MAX, so it is refused.
  if (!(std::isfinite(d) && std::fabs(d) <= static_cast<double>(FLT_MAX))) return mnsJsonOutOfRange(function, line, key, d);
  out = d;
  return true;
}

}  // namespace

bool MnsJsonReader::has(const char* key) const { return object.contains(QLatin1String(key)); }

bool MnsJsonReader::string(int line, const char* key, QString& out) const {
  QJsonValue v;
  if (!mnsJsonTake(*this, line, key, QJsonValue::String, v)) return false;
  out = v.toString();
  return true;
}

bool MnsJsonReader::number(int line, const char* key, double& out) const {
  QJsonValue v;
  if (!mnsJsonTake(*this, line, key, QJsonValue::Double, v)) return false;
  out = v.toDouble();
  return true;
}

bool MnsJsonReader::i32(int line, const char* key, int32_t& out) const {
  // d has no value until number() succeeds; the && keeps the conversion from reading it before
  // that. out is written only when both parts succeed.
  double d;
  return number(line, key, d) && mnsJsonToI32(function, line, key, d, out);
}

bool MnsJsonReader::f32(int line, const char* key, double& out) const {
  double d;
  return number(line, key, d) && mnsJsonToF32(function, line, key, d, out);
}

bool MnsJsonReader::boolean(int line, const char* key, bool& out) const {
  QJsonValue v;
  if (!mnsJsonTake(*this, line, key, QJsonValue::Bool, v)) return false;
  out = v.toBool();
  return true;
}

bool MnsJsonReader::array(int line, const char* key, QJsonArray& out) const {
  QJsonValue v;
  if (!mnsJsonTake(*this, line, key, QJsonValue::Array, v)) return false;
  out = v.toArray();
  return true;
}

bool MnsJsonReader::text(int line, MnsEventKey key, std::string& out) const {
  QString value;
  if (!string(line, key.name, value)) return false;
  out = value.toStdString();
  return true;
}

// key must be one of the first kTextCount members, since the text array has no slots for the
// others.
bool MnsEventMembersReader::text(int line, MnsEventKey key, std::string& out) const {
  if (!mnsJsonTypeIs(function, line, key.name, QJsonValue::Type(members.type[key.slot]), QJsonValue::String))
    return false;
  // Copies the characters, so out stays valid after the bytes the view points into are gone.
  out.assign(members.text[key.slot]);
  return true;
}

// The type must be tested before the number is used: MnsEventMembers::clear() resets the types
// only, so a number slot may still hold the value of an earlier event.
bool MnsEventMembersReader::i32(int line, MnsEventKey key, int32_t& out) const {
  return mnsJsonTypeIs(function, line, key.name, QJsonValue::Type(members.type[key.slot]), QJsonValue::Double) &&
         mnsJsonToI32(function, line, key.name, members.number[key.slot], out);
}

bool MnsEventMembersReader::f32(int line, MnsEventKey key, double& out) const {
  return mnsJsonTypeIs(function, line, key.name, QJsonValue::Type(members.type[key.slot]), QJsonValue::Double) &&
         mnsJsonToF32(function, line, key.name, members.number[key.slot], out);
}

bool MnsEventMembersReader::boolean(int line, MnsEventKey key, bool& out) const {
  if (!mnsJsonTypeIs(function, line, key.name, QJsonValue::Type(members.type[key.slot]), QJsonValue::Bool))
    return false;
  out = members.number[key.slot] != 0;
  return true;
}

double mnsSaneAcceleration(const char* function, double acceleration) {
  // The isfinite test is there for infinity, which the comparison with 0 alone would let through.
  if (std::isfinite(acceleration) && acceleration > 0) return acceleration;
  XLOG_W("%s: acceleration %g is no speed, 1.0 used", function, acceleration);
  return 1.0;
}

// Places the separator before a member or element. The first one needs no comma, because the
// opening bracket has already ended its line; later ones get ",\n". The indent is four spaces per
// open container, so 8 at depth 2. With nothing open it writes nothing.
void MnsJsonWriter::next() {
  if (empty_.empty()) return;
  if (empty_.back())
    empty_.back() = false;
  else
    out_.append(",\n", 2);
  out_.append(static_cast<int>(4 * empty_.size()), ' ');
}

// Needs an open container. The flag is popped before indenting, so the bracket lines up with the
// line that opened it. An empty object comes out as "{\n}" with no blank line between, and closing
// the outermost container adds the final newline.
void MnsJsonWriter::end(char close) {
  if (!empty_.back()) out_.append('\n');
  empty_.pop_back();
  out_.append(static_cast<int>(4 * empty_.size()), ' ');
  out_.append(close);
  if (empty_.empty()) out_.append('\n');
}

void MnsJsonWriter::beginObject() {
  out_.append("{\n", 2);
  empty_.push_back(true);
}

void MnsJsonWriter::endObject() { end('}'); }

void MnsJsonWriter::beginArray() {
  out_.append("[\n", 2);
  empty_.push_back(true);
}

void MnsJsonWriter::endArray() { end(']'); }

// The name goes through string(), so keys are escaped just as values are.
void MnsJsonWriter::key(const QString& name) {
  next();
  string(name);
  out_.append(": ", 2);
}

void MnsJsonWriter::element() { next(); }

void MnsJsonWriter::string(const QString& value) {
  const QChar* chars = value.constData();
  const int size = value.size();
  bool plain = true;
  for (int i = 0; i < size && plain; ++i) {
    const char16_t c = chars[i].unicode();
    // Plain means printable ASCII without the quote and the backslash. Such text needs no escape
    // and takes one byte per character, which the copy below relies on.
    plain = c >= 0x20 && c < 0x7f && c != u'"' && c != u'\\';
  }
  if (!plain) {
    // Escapes and other encodings are Qt's own: its text of a one-string array, brackets dropped.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out_.append(text.constData() + 1, text.size() - 2);
    return;
  }
  const int at = out_.size();
  // Two bytes more than the characters, for the quotes. The write pointer is taken after the
  // resize, which may move the buffer.
  out_.resize(at + size + 2);
  char* to = out_.data() + at;
  *to++ = '"';
  for (int i = 0; i < size; ++i) *to++ = static_cast<char>(chars[i].unicode());
  *to = '"';
}

void MnsJsonWriter::integer(qint64 value) { out_.append(QByteArray::number(value)); }

void MnsJsonWriter::boolean(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }

void MnsJsonWriter::value(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool: boolean(value.toBool()); break;
    case QJsonValue::Double: {
      // A whole number is kept as one and written as one; another number as the shortest text.
      const QVariant number = value.toVariant();
      if (number.userType() == QMetaType::LongLong) {
        const qint64 n = number.toLongLong();
        // 2^53 is 9007199254740992; from there on, a double can no longer tell all neighbouring
        // whole numbers apart. The flag is only ever added to here; object() clears and restores
        // it.
        inexact_ = inexact_ || n >= (qint64(1) << 53) || n <= -(qint64(1) << 53);
        integer(n);
      } else {
        const double d = value.toDouble();
        // JSON has no form for NaN or infinity, so they are written as null.
        if (std::isfinite(d))
          out_.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        else
          out_.append("null", 4);
      }
      break;
    }
    case QJsonValue::String: string(value.toString()); break;
    case QJsonValue::Array: array(value.toArray()); break;
    case QJsonValue::Object: object(value.toObject()); break;
    default: out_.append("null", 4); break;
  }
}

// Writes the object member by member, then throws that text away for Qt's if a large whole number
// turned up. The flag is saved and cleared first, so the check covers only this object's own
// members and arrays: a nested object repairs itself and restores the flag, without forcing the
// outer one to be redone.
void MnsJsonWriter::object(const QJsonObject& object) {
  const int at = out_.size();
  const bool inexactBefore = std::exchange(inexact_, false);
  beginObject();
  // QJsonObject iterates in sorted key order, which is the order the writer requires.
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    key(it.key());
    value(it.value());
  }
  endObject();
  // The exchange reads this object's result and puts the outer one back in the same step.
  if (std::exchange(inexact_, inexactBefore)) {
    // Qt's own text of the object, its lines after the first indented to where it stands (a string's
    // line breaks are escaped, so every line break is the layout's).
    out_.truncate(at);
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Qt ends indented text with a newline. It must go before the replace, or the indent would
    // also be added after the closing brace.
    text.chop(1);
    // endObject() has already popped this object, so the size is the depth of its surroundings:
    // inside two containers, each later line moves 8 spaces right. The first line stands where the
    // truncated text began and needs none.
    out_.append(text.replace("\n", "\n" + QByteArray(static_cast<int>(4 * empty_.size()), ' ')));
    if (empty_.empty()) out_.append('\n');
  }
}

void MnsJsonWriter::array(const QJsonArray& array) {
  beginArray();
  for (const QJsonValue& item : array) {
    // Each item needs its own element() call, as value() writes neither comma nor indent.
    element();
    value(item);
  }
  endArray();
}
