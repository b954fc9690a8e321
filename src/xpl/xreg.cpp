// Registry values over the hive files under the system root (see xreg.h for the file format).
#include "xpl/xpl.h"
#include "xpl/xreg_keys.h"

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace json = boost::json;

// Registry calls share the text module's tag: the two form one part of the base layer.
static constexpr int kLogTag = XLOG_TAG_XSTR;

namespace {

constexpr int kErrorFileNotFound = 2;

struct RegValue {
  uint32_t type = 0;
  std::string bytes;  // the value's data exactly as a reader receives it
};

const char* hiveName(XregRoot root) {
  switch (root) {
    case HKEY_LOCAL_MACHINE: return "HKLM";
    case HKEY_CURRENT_USER: return "HKCU";
  }
  return nullptr;
}

std::string registryDir() { return xplSysRoot() + "/registry"; }

const struct {
  uint32_t type;
  const char* name;
} kTypeNames[] = {
    {REG_SZ, "REG_SZ"}, {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"}, {REG_QWORD, "REG_QWORD"},
};

const char* typeName(uint32_t type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  return nullptr;
}

std::optional<uint32_t> typeFromName(std::string_view name) {
  for (const auto& t : kTypeNames)
    if (name == t.name) return t.type;
  return std::nullopt;
}

// Key paths and value names match ignoring ASCII case, as the system registry does; unlike
// xstrEqualNoCase an embedded NUL does not end the comparison.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

json::value* findMember(json::object& obj, std::string_view name) {
  for (auto& m : obj)
    if (sameName(m.key(), name)) return &m.value();
  return nullptr;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string littleEndian(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

uint64_t fromLittleEndian(const std::string& bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

// UTF-16 text with its terminating zero, as string values are stored.
std::string stringBytes(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  for (char16_t u : text) out += littleEndian(u, 2);
  out += littleEndian(0, 2);
  return out;
}

std::u16string unitsOf(const std::string& bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
  return units;
}

// The value as readable text when that carries its bytes exactly: well-formed UTF-16 that ends
// with its one zero.
std::optional<std::string> stringText(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.size() % 2) return std::nullopt;
  std::u16string units = unitsOf(bytes);
  if (units.back() != 0) return std::nullopt;
  units.pop_back();
  std::string text = xstrWideToUtf8(units);
  if (stringBytes(xstrUtf8ToWide(text)) != bytes) return std::nullopt;  // NULs, lone surrogates
  return text;
}

std::optional<RegValue> decodeValue(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::value* t = o->if_contains("type");
  if (!t || !t->is_string()) return std::nullopt;
  auto type = typeFromName(t->get_string());
  if (!type) return std::nullopt;
  RegValue out;
  out.type = *type;
  if (const json::value* hex = o->if_contains("hex")) {
    if (!hex->is_string()) return std::nullopt;
    auto bytes = fromHex(hex->get_string());
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
    return out;
  }
  const json::value* data = o->if_contains("data");
  if (!data) return std::nullopt;
  switch (out.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!data->is_string()) return std::nullopt;
      out.bytes = stringBytes(xstrUtf8ToWide(std::string(data->get_string())));
      return out;
    case REG_DWORD:
    case REG_QWORD: {
      // Numbers may be written signed or unsigned; keep the low bits of either.
      uint64_t n;
      if (data->is_uint64()) {
        n = data->get_uint64();
        if (out.type == REG_DWORD && n > 0xFFFFFFFFull) return std::nullopt;
      } else if (data->is_int64()) {
        int64_t i = data->get_int64();
        if (out.type == REG_DWORD && (i < INT32_MIN || i > int64_t{0xFFFFFFFF})) return std::nullopt;
        n = static_cast<uint64_t>(i);
      } else {
        return std::nullopt;
      }
      out.bytes = littleEndian(n, out.type == REG_DWORD ? 4 : 8);
      return out;
    }
    default:
      return std::nullopt;
  }
}

json::object encodeValue(const RegValue& v) {
  json::object o;
  o["type"] = typeName(v.type);
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    if (auto text = stringText(v.bytes)) {
      o["data"] = *text;
      return o;
    }
  } else if ((v.type == REG_DWORD && v.bytes.size() == 4) || (v.type == REG_QWORD && v.bytes.size() == 8)) {
    o["data"] = fromLittleEndian(v.bytes);
    return o;
  }
  o["hex"] = toHex(v.bytes);
  return o;
}

bool readWholeFile(const std::string& path, std::string& out, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

enum class Load { Ok, Missing, Failed };

// Reads and parses a hive. A hive that cannot be read or is not a JSON object of key objects fails.
Load loadHive(const std::string& path, json::object& hive) {
  std::string text;
  bool missing;
  if (!readWholeFile(path, text, missing)) {
    if (missing) return Load::Missing;
    XLOG_E("registry file %s cannot be read: %s", path.c_str(), std::strerror(errno));
    return Load::Failed;
  }
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    XLOG_E("registry file %s is not valid: %s", path.c_str(), ec ? ec.message().c_str() : "not an object");
    return Load::Failed;
  }
  for (const auto& m : v.get_object()) {
    if (!m.value().is_object()) {
      XLOG_E("registry file %s is not valid: key %s is not an object", path.c_str(),
             xlogEscape(std::string(m.key())).c_str());
      return Load::Failed;
    }
  }
  hive = std::move(v.get_object());
  return Load::Ok;
}

// Names reach the system registry as UTF-16, so they end at their first NUL and bytes that are
// not UTF-8 become U+FFFD; that also keeps every name valid in the JSON file.
std::string callName(const std::string& name) { return xstrWideToUtf8(xstrUtf8ToWide(name)); }

std::optional<RegValue> readValue(XregRoot root, const std::string& subkeyIn, const std::string& nameIn) {
  const std::string subkey = callName(subkeyIn), name = callName(nameIn);
  const char* hive = hiveName(root);
  if (!hive) return std::nullopt;
  json::object obj;
  if (loadHive(registryDir() + "/" + hive + ".json", obj) != Load::Ok) return std::nullopt;
  json::value* key = findMember(obj, subkey);
  if (!key) return std::nullopt;
  json::value* value = findMember(key->get_object(), name);
  if (!value) return std::nullopt;
  return decodeValue(*value);
}

// One change of a hive: under the hive's lock, re-read the file, apply, and replace the file with
// a whole new one. `apply` returns false when there is nothing to change (the call then fails).
bool changeHive(XregRoot root, const std::function<bool(json::object&)>& apply) {
  const char* hive = hiveName(root);
  if (!hive) return false;
  const std::string dir = registryDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/" + hive + ".json";
  const std::string lockPath = dir + "/" + hive + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    XLOG_E("registry lock %s cannot be opened: %s", lockPath.c_str(), std::strerror(errno));
    return false;
  }
  int rc;
  while ((rc = ::flock(lockFd, LOCK_EX)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    XLOG_E("registry lock %s cannot be taken: %s", lockPath.c_str(), std::strerror(errno));
    ::close(lockFd);
    return false;
  }
  bool ok = false;
  json::object obj;
  // A hive that exists but cannot be parsed is left alone: writing over it would drop every other
  // value in it.
  if (loadHive(path, obj) != Load::Failed && apply(obj)) {
    // The one writer: a failed write, flush or close keeps the hive as it was. Its reader takes the
    // whole file.
    const std::string text = json::serialize(obj) + "\n";
    ok = xfileSaveWhole(path, text.data(), text.size(), UINT64_MAX) == 0;
  }
  ::close(lockFd);  // releases the flock
  return ok;
}

bool storeValue(XregRoot root, const std::string& subkeyIn, const std::string& nameIn, const RegValue& value) {
  const std::string subkey = callName(subkeyIn), name = callName(nameIn);
  return changeHive(root, [&](json::object& obj) {
    json::value* key = findMember(obj, subkey);
    if (!key) key = &(obj[subkey] = json::object());
    json::object& values = key->get_object();
    if (json::value* existing = findMember(values, name)) *existing = encodeValue(value);  // keeps the name's case
    else values[name] = encodeValue(value);
    return true;
  });
}

}  // namespace

std::string xregGetString(XregRoot root, const std::string& subkey, const std::string& name,
                          const std::string& defaultValue) {
  auto v = readValue(root, subkey, name);
  if (!v || v->type != REG_SZ) return defaultValue;
  std::u16string units = unitsOf(v->bytes);  // xstrWideToUtf8 stops at the first NUL
  return xstrWideToUtf8(units);
}

int xregGetDword(XregRoot root, const std::string& subkey, const std::string& name, int defaultValue) {
  auto v = readValue(root, subkey, name);
  if (!v || v->type != REG_DWORD || v->bytes.size() != 4) return defaultValue;
  return static_cast<int>(static_cast<uint32_t>(fromLittleEndian(v->bytes)));
}

int xregGetBinary(XregRoot root, const std::string& subkey, const std::string& name, void* data, uint32_t* size) {
  if (!size) return kErrorFileNotFound;
  auto v = readValue(root, subkey, name);
  if (!v) return kErrorFileNotFound;
  uint32_t need = static_cast<uint32_t>(v->bytes.size());
  if (!data) {  // a size query
    *size = need;
    return 0;
  }
  if (need > *size) {
    *size = need;
    return kErrorFileNotFound;
  }
  xmemCopy(data, v->bytes.data(), need);
  *size = need;
  return 0;
}

std::vector<std::string> xregListSubkeys(XregRoot root, const std::string& subkeyIn) {
  const std::string parent = callName(subkeyIn) + "\\";
  std::vector<std::string> names;
  const char* hive = hiveName(root);
  json::object obj;
  if (!hive || loadHive(registryDir() + "/" + hive + ".json", obj) != Load::Ok) return names;
  // Keys are stored by their whole path; a key below a subkey also makes that subkey exist.
  for (const auto& m : obj) {
    const std::string_view path = m.key();
    if (path.size() <= parent.size() || !sameName(path.substr(0, parent.size()), parent)) continue;
    const std::string_view rest = path.substr(parent.size());
    const std::string_view child = rest.substr(0, rest.find('\\'));
    if (child.empty()) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || sameName(n, child);
    if (!seen) names.emplace_back(child);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return xstrToLower(a) < xstrToLower(b);
  });
  return names;
}

bool xregSetString(XregRoot root, const std::string& subkey, const std::string& name, const std::string& value) {
  return storeValue(root, subkey, name, RegValue{REG_SZ, stringBytes(xstrUtf8ToWide(value))});
}

bool xregSetValue(XregRoot root, const std::string& subkey, const std::string& name, XregType type,
                  const void* data, uint32_t size) {
  if (!typeName(type) || (size && !data)) return false;
  RegValue v{type, size ? std::string(static_cast<const char*>(data), size) : std::string()};
  return storeValue(root, subkey, name, v);
}

bool xregDeleteValue(XregRoot root, const std::string& subkeyIn, const std::string& nameIn) {
  const std::string subkey = callName(subkeyIn), name = callName(nameIn);
  return changeHive(root, [&](json::object& obj) {
    json::value* key = findMember(obj, subkey);
    if (!key) return false;
    json::object& values = key->get_object();
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (sameName(it->key(), name)) {
        values.erase(it);
        return true;
      }
    }
    return false;
  });
}
