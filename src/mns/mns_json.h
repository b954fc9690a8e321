// Reading the members of the module's JSON objects (macro records, events): each read names its
// function and line in the one E line a rejected object gets. Inside the module only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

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

// Indented JSON text written member by member, byte for byte what QJsonDocument::toJson(Indented)
// writes for the same document, without the document being built first. Members of an object must be
// written in the order QJsonObject keeps its keys (sorted).
class MnsJsonWriter {
 public:
  explicit MnsJsonWriter(QByteArray& out) : out_(out) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Starts a member of the current object; its value follows.
  void key(const QString& name);
  // Starts an element of the current array; its value follows.
  void element();
  void string(const QString& value);
  void integer(qint64 value);
  void boolean(bool value);
  void value(const QJsonValue& value);
  void object(const QJsonObject& object);
  void array(const QJsonArray& array);

 private:
  void next();
  void end(char close);

  QByteArray& out_;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
  // A whole number at or beyond 2^53 was written: read through QJsonValue it may have lost digits the
  // object holds.
  bool inexact_ = false;  // per open object or array: nothing written in it yet
};
