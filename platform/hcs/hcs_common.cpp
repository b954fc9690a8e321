/*
 * Keeps the compute-service simulation's state in JSON files and converts the values that cross
 * its interface. The fault queries read faults.json afresh on each call, so an edit takes effect
 * at the next query without a restart. A file that cannot be read or parsed comes back as null,
 * which the fault queries treat as no faults injected. The remaining helpers turn UTF-8 strings
 * into malloc'd UTF-16 text and back, and GUID structures into text and back.
 */
#include "hcs/hcs_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "xpl/xpl.h"

std::string hcsStateDir() { return xplSysRoot() + "/hcs"; }

boost::json::value hcsReadJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
  if (ec) return nullptr;
  return v;
}

bool hcsWriteJson(const std::string& path, const boost::json::value& value) {
  // An exception from either step becomes false, so a caller that ignores the result carries on
  // without the file.
  try {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    xjsonWriteToFile(value, path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

boost::json::object hcsFaults() {
  boost::json::value v = hcsReadJson(hcsStateDir() + "/faults.json");
  if (!v.is_object()) return {};
  return v.as_object();
}

}  // namespace

HcsResult hcsInjectedFailure(const char* function) {
  boost::json::object faults = hcsFaults();
  const boost::json::value* code = nullptr;
  boost::json::value once;
  if (boost::json::value* failOnce = faults.if_contains("failOnce"); failOnce && failOnce->is_object()) {
    if (const boost::json::value* c = failOnce->as_object().if_contains(function)) {
      // Used up by this call: the next one runs as usual.
      once = *c;
      // Points at the copy, because the erase below destroys the member that c refers to.
      code = &once;
      failOnce->as_object().erase(function);
      hcsWriteJson(hcsStateDir() + "/faults.json", faults);
    }
  }
  if (!code) {
    const boost::json::value* fail = faults.if_contains("fail");
    if (!fail || !fail->is_object()) return 0;
    code = fail->as_object().if_contains(function);
  }
  if (!code) return 0;
  // The code may be written signed or unsigned: -2147024809 and 2147942487 both end as the 32-bit
  // pattern 0x80070057.
  if (code->is_int64()) return static_cast<HcsResult>(static_cast<uint32_t>(code->as_int64()));
  if (code->is_uint64()) return static_cast<HcsResult>(static_cast<uint32_t>(code->as_uint64()));
  if (code->is_string()) {
    // Base 0 accepts "0x80070057" as well as decimal; text without a number gives 0, which injects
    // nothing.
    return static_cast<HcsResult>(static_cast<uint32_t>(std::strtoul(code->as_string().c_str(), nullptr, 0)));
  }
  // A member of another kind, such as true or null, still makes the function fail.
  return kHcsFail;
}

bool hcsFaultFlag(const char* name) {
  boost::json::object faults = hcsFaults();
  const boost::json::value* v = faults.if_contains(name);
  // Only a JSON true counts; 1 or "true" reads as false.
  return v && v->is_bool() && v->as_bool();
}

int64_t hcsFaultNumber(const char* name) {
  boost::json::object faults = hcsFaults();
  const boost::json::value* v = faults.if_contains(name);
  return v && v->is_int64() ? v->as_int64() : -1;
}

char16_t* hcsDupText(const std::string& text) {
  std::u16string wide = xstrUtf8ToWide(text);
  // The extra unit is the terminator, which the copy below takes along from c_str().
  auto* out = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return out;
}

std::string hcsText(const char16_t* text) { return text ? xstrWideToUtf8(text) : std::string(); }

void hcsHandBack(char16_t** out, const std::string& text) {
  if (out) *out = hcsDupText(text);
}

std::string hcsSerialize(const boost::json::value& value) { return boost::json::serialize(value); }

std::string hcsErrorRecord(HcsResult code, const std::string& message) {
  boost::json::object o;
  o["Error"] = static_cast<int64_t>(code);
  o["ErrorMessage"] = message;
  o["Success"] = false;
  return boost::json::serialize(o);
}

std::string hcsGuidText(const HcsGuid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

bool hcsParseGuid(const std::string& input, HcsGuid* guid) {
  std::string t = input;
  // 38 characters are the 36 of the plain form plus two braces.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
      return false;
    } else {
      hex += t[i];
    }
  }
  // hex now holds 32 digits without dashes: data1 takes digits 0 to 7, data2 8 to 11, data3 12 to
  // 15, and data4 the pairs from 16, so its last byte comes from digits 30 and 31.
  auto num = [&](size_t at, size_t len) { return std::strtoull(hex.substr(at, len).c_str(), nullptr, 16); };
  guid->data1 = static_cast<uint32_t>(num(0, 8));
  guid->data2 = static_cast<uint16_t>(num(8, 4));
  guid->data3 = static_cast<uint16_t>(num(12, 4));
  for (int i = 0; i < 8; ++i) guid->data4[i] = static_cast<uint8_t>(num(16 + 2 * i, 2));
  return true;
}
