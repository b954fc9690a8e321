#include "xpl/xfile_regular.h"
#include "xpl/xpl.h"
#include "xpl/xjson_arena.h"
#include "xpl/xjson_members.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace json = boost::json;

static constexpr int kLogTag = XLOG_TAG_XJSON;

namespace {

// Paths arrive with either separator; the system calls want "/".
std::string xjsonSysPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string xjsonPathFromWide(const std::u16string& path) {
  // UTF-16 to UTF-8 through the path type, which converts with the narrow encoding (UTF-8 here).
  return std::filesystem::path(path).string();
}

// A number member or element as double; anything else is a parse error named after the key.
double xjsonNumberToDouble(const json::value& v, std::string_view key, const char* kind) {
  // The parser makes a zero with a huge exponent ("0e400") NaN, where its value is 0.
  if (v.is_double()) return std::isnan(v.get_double()) ? 0.0 : v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  XLOGF_E("Illegal type for a {} value. index = {}", kind, key);
  XPL_THROW(XjsonParseError());
}

std::vector<double> xjsonArrayToDoubles(const json::value& member, std::string_view key) {
  const json::array& arr = member.as_array();
  std::vector<double> out;
  out.reserve(arr.size());
  for (const json::value& e : arr) out.push_back(xjsonNumberToDouble(e, key, "double"));
  return out;
}

std::vector<std::string> xjsonArrayToStrings(const json::value& member) {
  const json::array& arr = member.as_array();
  std::vector<std::string> out;
  out.reserve(arr.size());
  for (const json::value& e : arr) out.emplace_back(e.as_string().c_str());
  return out;
}

std::map<std::string, std::string> xjsonObjectToStrings(const json::value& member) {
  std::map<std::string, std::string> out;
  for (const auto& kv : member.as_object()) out[std::string(kv.key())] = std::string(kv.value().as_string().c_str());
  return out;
}

std::string xjsonWholeText(double d) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << std::fixed << std::setprecision(1) << d;
  return s.str();
}

bool xjsonReadsBackAs(const std::string& text, double d) {
  boost::system::error_code error;
  const json::value v = json::parse(text, error);
  return !error && v.is_double() && v.get_double() == d;
}

std::string xjsonFormatDouble(double d) {
  // JSON has no infinity: a number too large for a double reads back as the same infinity, so a
  // value read as one (1e400, or a float that overflowed) is written readable. The getters never
  // give a NaN.
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  if (std::isnan(d)) return "null";
  if (std::trunc(d) != d) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << std::setprecision(10) << d;
    return s.str();
  }
  // Whole numbers keep one decimal so that a reader sees a double, not an integer.
  std::string text = xjsonWholeText(d);
  // Below 2^53 every digit is exact and reads back exactly. Beyond it the text has more digits than
  // the JSON reader keeps, and it reads them to within an ulp or two: written digit for digit, such a
  // number could read back as its neighbour and the file would change at every save. It is written as
  // the text, of its own digits or of a near neighbour's, that reads back as the number itself.
  if (std::fabs(d) < 0x1p53 || xjsonReadsBackAs(text, d)) return text;
  double below = d, above = d;
  for (int step = 0; step < 8; ++step) {
    below = std::nextafter(below, -HUGE_VAL);
    above = std::nextafter(above, HUGE_VAL);
    for (double neighbour : {below, above}) {
      std::string candidate = xjsonWholeText(neighbour);
      if (xjsonReadsBackAs(candidate, d)) return candidate;
    }
  }
  return text;
}

// Scalars, shared by both layouts. Returns false for arrays and objects.
bool xjsonPrintScalar(const json::value& v, std::ostream& out) {
  switch (v.kind()) {
    case json::kind::null: out << "null"; return true;
    case json::kind::bool_: out << (v.get_bool() ? "true" : "false"); return true;
    // Through to_string: the caller's stream may carry its own base or locale.
    case json::kind::int64: out << std::to_string(v.get_int64()); return true;
    case json::kind::uint64: out << std::to_string(v.get_uint64()); return true;
    case json::kind::double_: out << xjsonFormatDouble(v.get_double()); return true;
    case json::kind::string: out << json::serialize(v.get_string()); return true;
    default: return false;
  }
}

[[noreturn]] void xjsonThrowIo(const std::string& what, const std::string& path, int err) {
  throw std::ios_base::failure(what + ": " + path, std::error_code(err, std::generic_category()));
}

}  // namespace

bool xjsonGetBool(const json::value& value, const std::string& key) {
  return value.as_object().at(key).as_bool();
}

bool xjsonGetBool(const json::value& value, const std::string& key, bool defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? m->as_bool() : defaultValue;
}

int xjsonGetInt(const json::value& value, const std::string& key) {
  return xjsonMemberInt(value.as_object().at(key));
}

int xjsonGetInt(const json::value& value, const std::string& key, int defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? xjsonMemberInt(*m) : defaultValue;
}

std::string xjsonGetString(const json::value& value, const std::string& key) {
  return xjsonMemberString(value.as_object().at(key));
}

std::string xjsonGetString(const json::value& value, const std::string& key, const std::string& defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? xjsonMemberString(*m) : defaultValue;
}

std::string xjsonTryGetString(const json::value& value, const std::string& key, const std::string& defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string().c_str()) : defaultValue;
}

double xjsonGetDouble(const json::value& value, const std::string& key) {
  return xjsonNumberToDouble(value.as_object().at(key), key, "double");
}

double xjsonGetDouble(const json::value& value, const std::string& key, double defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? xjsonNumberToDouble(*m, key, "double") : defaultValue;
}

std::vector<double> xjsonGetDoubleVector(const json::value& value, const std::string& key) {
  return xjsonArrayToDoubles(value.as_object().at(key), key);
}

std::vector<double> xjsonGetDoubleVector(const json::value& value, const std::string& key,
                                         const std::vector<double>& defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? xjsonArrayToDoubles(*m, key) : defaultValue;
}

std::vector<float> xjsonGetFloatVector(const json::value& value, const std::string& key,
                                       const std::vector<float>& defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  if (!m) return defaultValue;
  const json::array& arr = m->as_array();
  std::vector<float> out;
  out.reserve(arr.size());
  for (const json::value& e : arr) out.push_back(static_cast<float>(xjsonNumberToDouble(e, key, "float")));
  return out;
}

std::vector<std::string> xjsonGetStringVector(const json::value& value, const std::string& key) {
  return xjsonArrayToStrings(value.as_object().at(key));
}

std::vector<std::string> xjsonGetStringVector(const json::value& value, const std::string& key,
                                              const std::vector<std::string>& defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? xjsonArrayToStrings(*m) : defaultValue;
}

std::map<std::string, std::string> xjsonGetStringMap(const json::value& value, const std::string& key) {
  return xjsonObjectToStrings(value.as_object().at(key));
}

std::map<std::string, std::string> xjsonGetStringMap(const json::value& value, const std::string& key,
                                                     const std::map<std::string, std::string>& defaultValue) {
  const json::value* m = value.as_object().if_contains(key);
  return m ? xjsonObjectToStrings(*m) : defaultValue;
}

json::value xjsonReadFromFile(const std::string& path) { return xjsonReadFromFileIn(path, {}); }

json::value xjsonReadFromFileIn(const std::string& path, json::storage_ptr storage, uint64_t maxBytes) {
  std::string text;
  // The W line says what is wrong with the file; the exception carries the reason to the caller, whose
  // own line about it names the cause rather than where it was thrown.
  if (const int err = xfileReadRegular(path, maxBytes, &text)) {
    const std::string reason = xfileRegularErrorText(err, maxBytes);
    XLOGF_W("{}: failed to open file: filePath {}, exc {}", "xjsonReadFromFile", path, reason);
    throw XjsonFileError(reason);
  }
  try {
    return json::parse(text, std::move(storage));
  } catch (const std::exception& e) {
    XLOGF_W("{}: failed to parse file: filePath {}, exc {}", "xjsonReadFromFile", path, e.what());
    throw XjsonParseError(e.what());
  }
}

json::value xjsonReadFromFile(const std::u16string& path) { return xjsonReadFromFile(xjsonPathFromWide(path)); }

void xjsonWriteToFile(const json::value& value, const std::string& path, uint64_t maxBytes) {
  std::ostringstream text;
  xjsonPrettyPrint(value, text);
  std::string data = text.str();
  // The pretty layout takes up to three times the bytes of the values: when it would be more than the
  // reader takes back, the file is written compact.
  if (data.size() > maxBytes) data = json::serialize(value);
  const std::string target = xjsonSysPath(path);
  // A file that already holds exactly these bytes is left as it is: rewriting it would only cost a flush
  // to disk (a machine's description, rewritten at each start, rarely changes).
  // Only a regular file is read for that, and without waiting: the target may lie in a folder another
  // writer fills (the guest's shared folder), where a pipe under its name would block the open for
  // ever. Whatever holds the name, a link too, is replaced by the file.
  if (std::string held; xfileReadRegular(target, data.size(), &held) == 0 && held == data) return;
  if (const int err = xfileSaveWholeHere(target, data.data(), data.size(), maxBytes))
    xjsonThrowIo(err == XERR_FBIG && data.size() > maxBytes ? "too large for its reader" : "cannot write", target, err);
}

void xjsonWriteToFile(const json::value& value, const std::u16string& path) {
  xjsonWriteToFile(value, xjsonPathFromWide(path));
}

void xjsonPrettyPrint(const json::value& value, std::ostream& out, std::string* indent) {
  std::string topIndent;
  std::string& ind = indent ? *indent : topIndent;
  if (!xjsonPrintScalar(value, out)) {
    if (value.is_array()) {
      out << "[\n";
      ind.append(4, ' ');
      bool first = true;
      for (const json::value& e : value.get_array()) {
        if (!first) out << ",\n";
        first = false;
        out << ind;
        xjsonPrettyPrint(e, out, &ind);
      }
      out << "\n";
      ind.resize(ind.size() - 4);
      out << ind << "]";
    } else {
      out << "{\n";
      ind.append(4, ' ');
      bool first = true;
      for (const auto& kv : value.get_object()) {
        if (!first) out << ",\n";
        first = false;
        out << ind << json::serialize(kv.key()) << " : ";
        xjsonPrettyPrint(kv.value(), out, &ind);
      }
      out << "\n";
      ind.resize(ind.size() - 4);
      out << ind << "}";
    }
  }
  if (ind.empty()) out << "\n";
}

void xjsonPrint(const json::value& value, std::ostream& out) {
  if (xjsonPrintScalar(value, out)) return;
  bool first = true;
  if (value.is_array()) {
    out << "[";
    for (const json::value& e : value.get_array()) {
      if (!first) out << ",";
      first = false;
      xjsonPrint(e, out);
    }
    out << "]";
  } else {
    out << "{";
    for (const auto& kv : value.get_object()) {
      if (!first) out << ",";
      first = false;
      out << json::serialize(kv.key()) << " : ";
      xjsonPrint(kv.value(), out);
    }
    out << "}";
  }
}

// ---- Members found in one pass

XjsonMemberIndex::XjsonMemberIndex(std::vector<std::string> names) : names_(std::move(names)) {
  slots_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) slots_.emplace(names_[i], static_cast<uint32_t>(i));
}

void XjsonMemberIndex::find(const json::object& object, const json::value** found) const {
  std::fill(found, found + names_.size(), nullptr);
  // Files are mostly written in the list's order: the name after the last one found is tried first.
  size_t expected = 0;
  for (const json::key_value_pair& member : object) {
    const std::string_view key = member.key();
    size_t slot;
    if (expected < names_.size() && names_[expected] == key) {
      slot = expected;
    } else {
      const auto it = slots_.find(key);
      if (it == slots_.end()) continue;
      slot = it->second;
    }
    found[slot] = &member.value();
    expected = slot + 1;
  }
}

double xjsonMemberDouble(const json::value& member, std::string_view key) {
  return xjsonNumberToDouble(member, key, "double");
}

int xjsonMemberInt(const json::value& member) { return static_cast<int>(static_cast<uint32_t>(member.as_int64())); }

std::string xjsonMemberString(const json::value& member) { return std::string(member.as_string().c_str()); }

std::vector<double> xjsonMemberDoubles(const json::value& member, std::string_view key) {
  return xjsonArrayToDoubles(member, key);
}

std::vector<std::string> xjsonMemberStrings(const json::value& member) { return xjsonArrayToStrings(member); }
