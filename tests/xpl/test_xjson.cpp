/*
 * Checks the JSON layer: the typed getters, the two printers, and reading and writing files. The
 * getter tests share one parsed constant and turn every call into text, so that returned values
 * and exceptions compare in the same table. The fixture captures the log while a test runs, which
 * lets the failure tests check what is logged beside what is thrown; they clear the capture
 * between steps where an earlier line would spoil a count. The file tests each work in their own
 * temporary folder and judge the result by raw text, inode, mode and folder contents as well as by
 * reading it back.
 */
#include "xpl/xpl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <variant>

#include <fmt/ranges.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <sys/stat.h>

#include "log_capture.h"
#include "test_support.h"

namespace json = boost::json;

namespace {

class XjsonTest : public ::testing::Test {
 protected:
  // The lines logged during the test as "<level letter> <text>".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // The level serves as an index into the letters, so this relies on levels running from 0 to 4
    // in the order E, W, I, D, V: level 1 with text "x" becomes "W x".
    for (const lkvtest::LogEntry& e : log_.entries()) out.push_back(std::string(1, "EWIDV"[e.level]) + " " + e.text);
    return out;
  }
  // Matches a whole line, level letter included. The list is rebuilt from the capture on each
  // call, so it reflects what was logged up to now and not since the test began if the capture was
  // cleared.
  bool logged(const std::string& line) {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
  lkvtest::LogCapture log_;  // every log line of the process while the test runs
};

const json::value kDoc = json::parse(R"({
  "big": 4294967297, "neg": -5, "whole": 3.0, "umax": 18446744073709551615,
  "flag": true, "num": 7, "half": 0.5, "text": "hi", "nul": "a\u0000b", "numText": "7",
  "nums": [1, 2.5, 18446744073709551615], "mixed": [1, "x"], "strs": ["a", "b"], "badStrs": ["a", 5],
  "map": {"k": "v", "l": "w"}, "badMap": {"k": 1}, "obj": {}
})");

// Outcome of one getter call: its value as text, or the exception's kind and text.
std::string outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const XjsonParseError& e) {
    return std::string("XjsonParseError:") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid:") + e.what();
  } catch (const std::out_of_range&) {
    // Only the kind is returned, so the table does not depend on the library's wording for a
    // missing key.
    return "out_of_range";
  }
}

std::string str(double d) { return fmt::format("{}", d); }
template <class T>
std::string join(const std::vector<T>& v) {
  // Elements are formatted by their own type, so 2^64 shows as 1.8446744e+19 in a float vector and
  // 1.8446744073709552e+19 in a double vector.
  return fmt::format("{}", fmt::join(v, "|"));
}

}  // namespace

// The rule under test is that a default stands in only for a missing key. A value of the wrong
// kind still throws although a default is given; xjsonTryGetString is the exception and returns
// its default for an integer.
TEST_F(XjsonTest, GettersReturnValuesOrTheLibraryErrors) {
  const json::value& d = kDoc;
  // An array has no keys, so this document makes even xjsonTryGetString throw instead of returning
  // its default.
  const json::value arr = json::array{1, 2};
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
  };
  // Calls are wrapped in lambdas so that each runs inside outcome() and a throw ends only its own
  // row. "big" is 2^32 + 1, so keeping the low 32 bits leaves 1. "whole" is refused as an int
  // because the stored kind decides, not the value 3.0. "nul" holds a, NUL, b and comes back as
  // "a".
  const Case cases[] = {
      {"int low 32 bits", [&] { return std::to_string(xjsonGetInt(d, "big")); }, "1"},
      {"int negative", [&] { return std::to_string(xjsonGetInt(d, "neg", 9)); }, "-5"},
      {"int of 3.0", [&] { return std::to_string(xjsonGetInt(d, "whole")); }, "invalid:not an int64"},
      {"int of uint64", [&] { return std::to_string(xjsonGetInt(d, "umax")); }, "invalid:not an int64"},
      {"int default of wrong kind", [&] { return std::to_string(xjsonGetInt(d, "text", 4)); }, "invalid:not an int64"},
      {"int missing", [&] { return std::to_string(xjsonGetInt(d, "none")); }, "out_of_range"},
      {"int default", [&] { return std::to_string(xjsonGetInt(d, "none", 4)); }, "4"},
      {"bool", [&] { return std::to_string(xjsonGetBool(d, "flag")); }, "1"},
      {"bool of int", [&] { return std::to_string(xjsonGetBool(d, "num", true)); }, "invalid:bool required"},
      {"bool default", [&] { return std::to_string(xjsonGetBool(d, "none", true)); }, "1"},
      {"string up to NUL", [&] { return xjsonGetString(d, "nul"); }, "a"},
      {"string of int", [&] { return xjsonGetString(d, "num"); }, "invalid:not a string"},
      {"string default, int present", [&] { return xjsonGetString(d, "num", "z"); }, "invalid:not a string"},
      {"string default", [&] { return xjsonGetString(d, "none", "z"); }, "z"},
      {"try string of int", [&] { return xjsonTryGetString(d, "num", "z"); }, "z"},
      {"try string missing", [&] { return xjsonTryGetString(d, "none", "z"); }, "z"},
      {"try string", [&] { return xjsonTryGetString(d, "text", "z"); }, "hi"},
      {"try string of array", [&] { return xjsonTryGetString(arr, "text", "z"); }, "invalid:not an object"},
      {"getter of array", [&] { return std::to_string(xjsonGetInt(arr, "num")); }, "invalid:not an object"},
      {"double of int", [&] { return str(xjsonGetDouble(d, "num")); }, "7"},
      {"double of uint64", [&] { return str(xjsonGetDouble(d, "umax")); }, "1.8446744073709552e+19"},
      {"double default", [&] { return str(xjsonGetDouble(d, "none", 1.5)); }, "1.5"},
      {"double of 0e400", [&] { return str(xjsonGetDouble(json::parse(R"({"z": 0e400})"), "z")); }, "0"},
      {"double of text", [&] { return str(xjsonGetDouble(d, "numText")); }, "XjsonParseError:XjsonParseError"},
      {"double vector", [&] { return join(xjsonGetDoubleVector(d, "nums")); }, "1|2.5|1.8446744073709552e+19"},
      {"double vector mixed", [&] { return join(xjsonGetDoubleVector(d, "mixed")); },
       "XjsonParseError:XjsonParseError"},
      {"double vector of object", [&] { return join(xjsonGetDoubleVector(d, "obj")); }, "invalid:array required"},
      {"double vector default", [&] { return join(xjsonGetDoubleVector(d, "none", {4, 5})); }, "4|5"},
      {"float vector", [&] { return join(xjsonGetFloatVector(d, "nums", {})); }, "1|2.5|1.8446744e+19"},
      {"float vector default", [&] { return join(xjsonGetFloatVector(d, "none", {0.25f})); }, "0.25"},
      {"string vector", [&] { return join(xjsonGetStringVector(d, "strs")); }, "a|b"},
      {"string vector bad element", [&] { return join(xjsonGetStringVector(d, "badStrs")); },
       "invalid:not a string"},
      {"string vector of string", [&] { return join(xjsonGetStringVector(d, "text", {"q"})); },
       "invalid:array required"},
      {"string vector default", [&] { return join(xjsonGetStringVector(d, "none", {"q"})); }, "q"},
      {"string map", [&] { return fmt::format("{}", xjsonGetStringMap(d, "map")); }, R"({"k": "v", "l": "w"})"},
      {"string map bad value", [&] { return fmt::format("{}", xjsonGetStringMap(d, "badMap")); },
       "invalid:not a string"},
      {"string map of array", [&] { return fmt::format("{}", xjsonGetStringMap(d, "strs")); },
       "invalid:not an object"},
      {"string map default", [&] { return fmt::format("{}", xjsonGetStringMap(d, "none", {{"a", "b"}})); },
       R"({"a": "b"})"},
      {"string map missing", [&] { return fmt::format("{}", xjsonGetStringMap(d, "none")); }, "out_of_range"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
}

TEST_F(XjsonTest, NonNumberLogsTheKeyBeforeThrowing) {
  EXPECT_THROW(xjsonGetDouble(kDoc, "numText"), XjsonParseError);
  EXPECT_TRUE(logged("E Illegal type for a double value. index = numText"));
  ASSERT_FALSE(lines().empty());
  // rfind with position 0 matches only at the start of the line, so this fixes the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(lines().back().rfind("E EXCEPTION: ", 0), 0u) << lines().back();

  log_.clear();
  EXPECT_THROW(xjsonGetFloatVector(kDoc, "mixed", {}), XjsonParseError);
  EXPECT_TRUE(logged("E Illegal type for a float value. index = mixed"));

  // The library's own errors are not logged.
  log_.clear();
  // The capture was cleared just before, so the lines of the float failure cannot hide whether
  // this call logs anything.
  EXPECT_THROW(xjsonGetInt(kDoc, "whole"), std::invalid_argument);
  EXPECT_TRUE(lines().empty());
}

TEST_F(XjsonTest, ExceptionsNameTheirClassAndCatchAtEveryLevel) {
  EXPECT_STREQ(XjsonParseError().what(), "XjsonParseError");
  EXPECT_STREQ(XjsonFileError().what(), "XjsonFileError");
  // Calls the thrower afresh for each handler, from the nearest base to the most general, so 4
  // means that every one of them caught it. A class outside this chain would escape the lambda and
  // fail the test.
  auto throwsAs = [](auto thrower) {
    int caught = 0;
    try { thrower(); } catch (const XjsonException&) { ++caught; }
    try { thrower(); } catch (const Xexception&) { ++caught; }
    try { thrower(); } catch (const std::runtime_error&) { ++caught; }
    try { thrower(); } catch (const std::exception&) { ++caught; }
    return caught;
  };
  EXPECT_EQ(throwsAs([] { throw XjsonParseError(); }), 4);
  EXPECT_EQ(throwsAs([] { throw XjsonFileError(); }), 4);
}

TEST_F(XjsonTest, PrettyAndCompactLayouts) {
  struct Case {
    const char* input;
    const char* pretty;
    const char* compact;
  };
  // Whole doubles keep a ".0", without which they would read back as integers. Fractions are cut
  // to ten significant digits: 123456789.123 gives 123456789.1. JSON has no infinity, so an
  // overflowed 1e400 is written as 1e999, which overflows again when read. The compact form drops
  // line breaks and indentation but keeps the spaces around the colon; the pretty form ends with a
  // newline and gives an empty object or array a blank line.
  const Case cases[] = {
      {"2.0", "2.0\n", "2.0"},
      {"0.30000000000000004", "0.3\n", "0.3"},
      {"-2.0", "-2.0\n", "-2.0"},
      {"1.5", "1.5\n", "1.5"},
      {"0.1", "0.1\n", "0.1"},
      {"1e20", "100000000000000000000.0\n", "100000000000000000000.0"},
      {"123456789.123", "123456789.1\n", "123456789.1"},
      {"18446744073709551615", "18446744073709551615\n", "18446744073709551615"},
      {"-7", "-7\n", "-7"},
      {"1e400", "1e999\n", "1e999"},
      {"[-1e400]", "[\n    -1e999\n]\n", "[-1e999]"},
      {"null", "null\n", "null"},
      {"false", "false\n", "false"},
      {R"("q\"\n\u0001é")", "\"q\\\"\\n\\u0001é\"\n", "\"q\\\"\\n\\u0001é\""},
      {R"({"a": 1, "b": [1, 2.5]})",
       "{\n    \"a\" : 1,\n    \"b\" : [\n        1,\n        2.5\n    ]\n}\n",
       "{\"a\" : 1,\"b\" : [1,2.5]}"},
      {"{}", "{\n\n}\n", "{}"},
      {"[]", "[\n\n]\n", "[]"},
      {R"([{"k\"ey": {}}, true])", "[\n    {\n        \"k\\\"ey\" : {\n\n        }\n    },\n    true\n]\n",
       "[{\"k\\\"ey\" : {}},true]"},
  };
  for (const Case& c : cases) {
    const json::value v = json::parse(c.input);
    std::ostringstream pretty, compact;
    xjsonPrettyPrint(v, pretty);
    xjsonPrint(v, compact);
    EXPECT_EQ(pretty.str(), c.pretty) << c.input;
    EXPECT_EQ(compact.str(), c.compact) << c.input;
  }
}

// A file written and read again must write the same text, or it changes at every save. Whole numbers
// beyond 2^53 are written digit for digit, which the reader takes to within an ulp or two only.
TEST_F(XjsonTest, LargeWholeNumbersReadBackAsWritten) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, and the last entry is the largest
  // finite double, where a reader erring upwards would reach infinity.
  const char* inputs[] = {"566666666666666666666666666666666666666660", "9007199254740993.0", "1e300",
                          "-7.7e55", "123456789012345678901234567890.0", "1.7976931348623157e308"};
  for (const char* input : inputs) {
    // as_double throws for any other kind. The first input has no fraction, yet it is too large
    // for a 64-bit integer, so the parser holds it as a double.
    const double d = json::parse(input).as_double();
    std::ostringstream first, second;
    xjsonPrint(json::value(d), first);
    const json::value back = json::parse(first.str());
    // Must stop the test here, since get_double below does not check the kind. It also catches a
    // lost ".0", which would bring 9007199254740992 back as an integer.
    ASSERT_TRUE(back.is_double()) << input << " -> " << first.str();
    // Compared exactly on purpose: a difference in the last bit is the drift this test is about.
    EXPECT_EQ(back.get_double(), d) << input << " -> " << first.str();
    xjsonPrint(back, second);
    EXPECT_EQ(second.str(), first.str()) << input;
  }
}

TEST_F(XjsonTest, PrettyPrintLeavesTheCallersStreamSettings) {
  std::ostringstream out;
  // If the printer took over these settings, 255 would come out as ff and 0.123456 as 0.123.
  out << std::hex;
  out.precision(3);
  xjsonPrettyPrint(json::parse("[255, 2.0, 0.123456]"), out);
  EXPECT_EQ(out.str(), "[\n    255,\n    2.0,\n    0.123456\n]\n");
}

TEST_F(XjsonTest, FilesRoundTripWithEitherSeparator) {
  const std::string dir = lkvtest::makeTempDir("json");
  // Boost.JSON treats 2 and 2.0 as unequal, so the comparison after reading also proves that the
  // double stayed a double.
  const json::value v = json::parse(R"({"a": [1, 2.0, "x"], "b": {"c": null}})");
  std::string winPath = dir + "\\out.json";
  xjsonWriteToFile(v, winPath);
  EXPECT_EQ(lkvtest::readFile(dir + "/out.json"),
            "{\n    \"a\" : [\n        1,\n        2.0,\n        \"x\"\n    ],\n    \"b\" : {\n        \"c\" : null\n    }\n}\n");
  EXPECT_EQ(xjsonReadFromFile(winPath), v);
  // The same file through the UTF-16 path overloads, for reading and then for writing.
  const std::u16string wide = std::filesystem::path(dir + "/out.json").u16string();
  EXPECT_EQ(xjsonReadFromFile(wide), v);
  xjsonWriteToFile(json::value(5), wide);
  EXPECT_EQ(lkvtest::readFile(dir + "/out.json"), "5\n");
}

TEST_F(XjsonTest, ReadFailuresBecomeFileOrParseErrors) {
  const std::string dir = lkvtest::makeTempDir("json");
  EXPECT_THROW(xjsonReadFromFile(dir + "/missing.json"), XjsonFileError);
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().front().rfind("W xjsonReadFromFile: failed to open file: filePath " + dir + "/missing.json, exc ", 0),
            0u)
      << lines().front();
  const std::pair<std::string, std::string> bad[] = {
      {"comma.json", R"({"a": 1,})"},
      {"comment.json", "{\"a\": 1 /* no */}"},
      {"empty.json", ""},
      {"utf8.json", "\"\xff\""},
      {"deep.json", std::string(33, '[').append(33, ']')},
  };
  // One W line with the reason; the exception carries the reason to the caller's own line, and no line
  // names the source file that threw.
  EXPECT_EQ(lines().size(), 1u) << lines().back();
  // The input with 33 nested arrays is one past the parser's default depth limit of 32, and the
  // byte 0xff cannot occur in UTF-8. If nothing is thrown, what stays empty and the prefix check
  // fails.
  for (const auto& [name, text] : bad) {
    lkvtest::writeFile(dir + "/" + name, text);
    log_.clear();
    std::string what;
    try {
      xjsonReadFromFile(dir + "/" + name);
    } catch (const XjsonParseError& e) {
      what = e.what();
    }
    EXPECT_EQ(what.rfind("XjsonParseError: ", 0), 0u) << name << ": " << what;
    EXPECT_GT(what.size(), std::string("XjsonParseError: ").size()) << name;
    ASSERT_EQ(lines().size(), 1u) << name << ": " << lines().back();
    EXPECT_EQ(lines().front().rfind("W xjsonReadFromFile: failed to parse file: filePath " + dir + "/" + name, 0), 0u)
        << lines().front();
  }
  // Exactly at the depth limit, so it must still be read.
  lkvtest::writeFile(dir + "/deep32.json", std::string(32, '[').append(32, ']'));
  EXPECT_NO_THROW(xjsonReadFromFile(dir + "/deep32.json"));
}

// The file is replaced, never rewritten in place: a reader holding the old file still sees it
// whole, the file keeps its permissions, and no temporary file is left behind.
TEST_F(XjsonTest, WriteReplacesTheFileWhole) {
  const std::string dir = lkvtest::makeTempDir("json");
  const std::string path = dir + "/state.json";
  xjsonWriteToFile(json::parse(R"({"old": "value"})"), path);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Opened before the second write and not read until after it, so the text below comes from the
  // file that was replaced.
  std::ifstream oldReader(path);

  xjsonWriteToFile(json::parse("[1]"), path);
  std::stringstream oldText;
  oldText << oldReader.rdbuf();
  EXPECT_EQ(oldText.str(), "{\n    \"old\" : \"value\"\n}\n");
  EXPECT_EQ(lkvtest::readFile(path), "[\n    1\n]\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits. Under the common umask 022 a plain new file would get
  // 0644, so 0640 shows that the mode was carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// Writing what the file already holds leaves it untouched (nothing to flush); any change, even a longer
// or shorter text that begins alike, replaces it.
TEST_F(XjsonTest, WriteOfTheSameValueLeavesTheFileAlone) {
  const std::string dir = lkvtest::makeTempDir("json");
  const std::string path = dir + "/state.json";
  xjsonWriteToFile(json::parse(R"({"a": [1, 2]})"), path);
  // A file put in place by a rename has another inode than the one it replaces, as both exist at
  // once, while an untouched file keeps its own. So the inode tells a replacement from no write.
  auto inode = [&path] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t first = inode();
  xjsonWriteToFile(json::parse(R"({"a": [1, 2]})"), path);
  EXPECT_EQ(inode(), first);
  // Each value is compared with the one before it: [1, 2] grows to [1, 2, 3], shrinks to [1], then
  // grows to [1, 3].
  for (const char* changed : {R"({"a": [1, 2, 3]})", R"({"a": [1]})", R"({"a": [1, 3]})"}) {
    const ino_t before = inode();
    xjsonWriteToFile(json::parse(changed), path);
    EXPECT_NE(inode(), before) << changed;
    EXPECT_EQ(xjsonReadFromFile(path), json::parse(changed)) << changed;
  }
}

TEST_F(XjsonTest, FailedWriteThrowsStreamFailureAndLeavesNoTemporary) {
  const std::string dir = lkvtest::makeTempDir("json");
  EXPECT_THROW(xjsonWriteToFile(json::value(1), dir + "/no/such/dir/x.json"), std::ios_base::failure);
  // A directory in the way: the write fails at the rename and nothing is left behind.
  std::filesystem::create_directories(dir + "/busy.json/inner");
  EXPECT_THROW(xjsonWriteToFile(json::value(1), dir + "/busy.json"), std::ios_base::failure);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/busy.json/inner"));
  // Only busy.json may remain, which also shows that the first write did not create the missing
  // folder "no".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}
