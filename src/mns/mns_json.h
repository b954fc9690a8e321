// Reading the members of the module's JSON objects (macro records, events): each read names its
// function and line in the one E line a rejected object gets. Inside the module only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

// A member read from `object` for `function` at source `line`; false (logged) when it is missing, null
// or of another type. Integers are the nearest whole number (halves away from zero) and must fit 32
// bits; floats must be finite in single precision.
struct MnsJsonReader {
  const char* function;
  const QJsonObject& object;

  bool string(int line, const char* key, QString& out) const;
  bool number(int line, const char* key, double& out) const;
  bool i32(int line, const char* key, int32_t& out) const;
  bool f32(int line, const char* key, double& out) const;
  bool boolean(int line, const char* key, bool& out) const;
  bool array(int line, const char* key, QJsonArray& out) const;
  // The object has the key (its value may be null).
  bool has(const char* key) const;
};

// A replay speed that is no finite number above 0 reads as 1.0 (W line).
double mnsSaneAcceleration(const char* function, double acceleration);
