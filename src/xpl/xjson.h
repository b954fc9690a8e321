// Typed access to members of JSON objects, JSON files and the product's exception root.
// Included through xpl/xpl.h. Only the forward declarations of Boost.JSON come with it, so that
// every module does not pay for the library's headers; code that builds or inspects values
// includes <boost/json/value.hpp> itself.
#pragma once

#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

// Root of the program's own exceptions. Every concrete class passes its own class name as the
// text, so what() names the class that was thrown.
class Xexception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of the JSON errors; not thrown by itself.
class XjsonException : public Xexception {
 public:
  using Xexception::Xexception;
};

class XjsonParseError : public XjsonException {
 public:
  XjsonParseError() : XjsonException("XjsonParseError") {}
  // what() gives the class name and the reason: "XjsonParseError: <reason>".
  explicit XjsonParseError(const std::string& reason) : XjsonException("XjsonParseError: " + reason) {}
};

class XjsonFileError : public XjsonException {
 public:
  XjsonFileError() : XjsonException("XjsonFileError") {}
  explicit XjsonFileError(const std::string& reason) : XjsonException("XjsonFileError: " + reason) {}
};

// Getters. `value` must be an object ("not an object" otherwise); getters without a default need
// the member (std::out_of_range otherwise). A member of the wrong kind raises the JSON library's
// own std::invalid_argument ("bool required", "not an int64", "not a string", "array required"),
// except where a number is wanted: then XjsonParseError, after an E line naming the key.
bool xjsonGetBool(const boost::json::value& value, const std::string& key);
bool xjsonGetBool(const boost::json::value& value, const std::string& key, bool defaultValue);
// Kind int64 only (a uint64 or a double such as 3.0 is refused); the low 32 bits are returned.
int xjsonGetInt(const boost::json::value& value, const std::string& key);
int xjsonGetInt(const boost::json::value& value, const std::string& key, int defaultValue);
// The text up to its first NUL.
std::string xjsonGetString(const boost::json::value& value, const std::string& key);
std::string xjsonGetString(const boost::json::value& value, const std::string& key, const std::string& defaultValue);
// The default when the member is missing or not a string; only a value that is not an object throws.
std::string xjsonTryGetString(const boost::json::value& value, const std::string& key, const std::string& defaultValue);
// Any number kind, converted to double.
double xjsonGetDouble(const boost::json::value& value, const std::string& key);
double xjsonGetDouble(const boost::json::value& value, const std::string& key, double defaultValue);
std::vector<double> xjsonGetDoubleVector(const boost::json::value& value, const std::string& key);
std::vector<double> xjsonGetDoubleVector(const boost::json::value& value, const std::string& key,
                                         const std::vector<double>& defaultValue);
std::vector<float> xjsonGetFloatVector(const boost::json::value& value, const std::string& key,
                                       const std::vector<float>& defaultValue);
std::vector<std::string> xjsonGetStringVector(const boost::json::value& value, const std::string& key);
std::vector<std::string> xjsonGetStringVector(const boost::json::value& value, const std::string& key,
                                              const std::vector<std::string>& defaultValue);
std::map<std::string, std::string> xjsonGetStringMap(const boost::json::value& value, const std::string& key);
std::map<std::string, std::string> xjsonGetStringMap(const boost::json::value& value, const std::string& key,
                                                     const std::map<std::string, std::string>& defaultValue);

// Files. Paths are UTF-8 (or UTF-16) and may use "\" or "/" as separators.
// Reading: XjsonFileError when the file cannot be opened or read or is not a regular file (a FIFO is
// not waited on), XjsonParseError when it cannot be parsed (depth 32, no comments, strict UTF-8).
boost::json::value xjsonReadFromFile(const std::string& path);
boost::json::value xjsonReadFromFile(const std::u16string& path);
// Writing: through xfileSaveWhole, so a crash or a full disk leaves the old or the new file, never a
// torn one. The pretty layout, or the compact one when the pretty one would be larger than
// `maxBytes` (the limit of the file's reader); a file larger than that even so is not written. A
// failure raises std::ios_base::failure whose code() holds the Xerr.
void xjsonWriteToFile(const boost::json::value& value, const std::string& path, uint64_t maxBytes = UINT64_MAX);
void xjsonWriteToFile(const boost::json::value& value, const std::u16string& path);

// Pretty layout: 4-blank indentation, members as "key" : value, whole doubles with one decimal
// (5.0), others with 10 significant digits; a final line feed after the top-level value.
// `indent` is the current indentation; null for the top level.
void xjsonPrettyPrint(const boost::json::value& value, std::ostream& out, std::string* indent = nullptr);
// Compact layout: the same scalars, no line feeds or indentation.
void xjsonPrint(const boost::json::value& value, std::ostream& out);
