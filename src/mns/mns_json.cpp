#include "mns/mns_json.h"

#include <cfloat>
#include <cmath>
#include <limits>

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

bool mnsJsonTake(const MnsJsonReader& r, int line, const char* key, QJsonValue::Type type, QJsonValue& out) {
  out = r.object.value(QLatin1String(key));
  if (out.isUndefined() || out.isNull()) {
    XLOG_E("%s: %d: json value %s: Not defined", r.function, line, key);
    return false;
  }
  if (out.type() != type) {
    XLOG_E("%s: %d: json value %s: Invalid type %d expected %s", r.function, line, key, static_cast<int>(out.type()),
           mnsJsonTypeName(type));
    return false;
  }
  return true;
}

bool mnsJsonOutOfRange(const MnsJsonReader& r, int line, const char* key, double value) {
  XLOG_E("%s: %d: json value %s: Out of range %.17g", r.function, line, key, value);
  return false;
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
  double d;
  if (!number(line, key, d)) return false;
  const double rounded = std::round(d);
  // Checked before the conversion: a double outside the range has no int value.
  if (!(rounded >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        rounded <= static_cast<double>(std::numeric_limits<int32_t>::max())))
    return mnsJsonOutOfRange(*this, line, key, d);
  out = static_cast<int32_t>(rounded);
  return true;
}

bool MnsJsonReader::f32(int line, const char* key, double& out) const {
  double d;
  if (!number(line, key, d)) return false;
  if (!(std::isfinite(d) && std::fabs(d) <= static_cast<double>(FLT_MAX))) return mnsJsonOutOfRange(*this, line, key, d);
  out = d;
  return true;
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

double mnsSaneAcceleration(const char* function, double acceleration) {
  if (std::isfinite(acceleration) && acceleration > 0) return acceleration;
  XLOG_W("%s: acceleration %g is no speed, 1.0 used", function, acceleration);
  return 1.0;
}
