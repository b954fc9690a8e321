// The typed configuration API: getters and setters by full key and for the current instance, the key
// check, modified tests, defaults and the guest property block.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "conf/conf_context.h"

// Reads and changes properties held in a shared context: values loaded from the file, pending
// changes laid over them, and deleted keys. The getters end in confGetStringInternal, which checks
// the key against the property directory and prefers a pending value; the ordinary setters end in
// confSetStringInternal, which only records a pending value, so nothing reaches the file before a
// commit. Values from outside go through confCheckFromOutside instead. The directory must be built
// first, because a typed access to an unlisted key ends in XPL_FATAL. The instance forms work on
// the instance chosen with confSetCurrentInstance.
static constexpr int kLogTag = XLOG_TAG_CONF;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// In untyped mode every type becomes CONF_PROP_STRING, so the type check compares against that and
// confIsValidText takes any text.
int32_t confEffectiveType(int32_t type) { return confCtx().untyped ? int32_t(CONF_PROP_STRING) : type; }

}  // namespace

// The instance prefix is tested first because it also starts with the global one. The first dot
// after it ends the instance name: "lkv.instance.Main.ram" looks up "ram" among the instance
// properties, whether or not Main exists. The pointer leads into the directory, and no lock is
// taken here.
const ConfPropInfo* confFindPropInfo(const ConfContext& ctx, std::string_view key) {
  if (key.starts_with(kConfInstancePrefix)) {
    size_t dot = key.find('.', kConfInstancePrefixLen);
    std::string_view prop = dot == std::string_view::npos ? key : key.substr(dot + 1);
    auto it = ctx.instancePropDirectory.find(prop);
    return it == ctx.instancePropDirectory.end() ? nullptr : &it->second;
  }
  if (!key.starts_with(kConfGlobalPrefix)) return nullptr;
  auto it = ctx.propDirectory.find(key.substr(kConfGlobalPrefixLen));
  return it == ctx.propDirectory.end() ? nullptr : &it->second;
}

namespace {

std::string confInstanceKey(const std::string& prop) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  return kConfInstancePrefix + ctx.currentInstancePrefix + prop;
}

// A full, exact text of the type, as values from outside the program must be.
bool confIsValidText(int32_t type, const std::string& value) {
  switch (type) {
    case CONF_PROP_I32:
    case CONF_PROP_I64: {
      if (value.empty()) return true;  // the stored form of "not set"
      errno = 0;
      char* end = nullptr;
      const char* begin = value.c_str();
      // strtoll skips leading blanks, so " 5" has to be refused by its first character.
      if (!(*begin == '-' || *begin == '+' || (*begin >= '0' && *begin <= '9'))) return false;
      long long v = std::strtoll(begin, &end, 10);
      // The number must end where the text does: this refuses "12a", a lone "+" and a NUL inside
      // the text.
      if (errno == ERANGE || end != begin + value.size()) return false;
      // 3000000000 passes as an I64 but not as an I32.
      return type == CONF_PROP_I64 || (v >= INT32_MIN && v <= INT32_MAX);
    }
    case CONF_PROP_BOOL:
      return value == "0" || value == "1";
    default:
      return true;
  }
}

std::string confDefaultOf(const std::string& key) {
  const ConfPropInfo* info = confFindPropInfo(confCtx(), key);
  return info ? info->defaultValue : std::string();
}

std::string confJoinList(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ',';
    text += item;
  }
  return text;
}

std::vector<std::string> confSplitList(const std::string& text) {
  std::vector<std::string> items;
  // Empty text is a list of no items, not of one empty item; "a,,b" gives three, the middle one
  // empty.
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

// Lenient where confIsValidText is strict: digits before other text count, so "12abc" gives 12,
// and empty text gives 0. False is returned for a zero result with text left over, as with "abc"
// under the I32 limits. A number past the range is moved to its nearest end and still succeeds:
// "3000000000" with those limits gives 2147483647 and sets *clamped.
bool confParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out, bool* clamped) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll itself stops at its own limits and says so in errno.
  const bool past = errno == ERANGE || v < min || v > max;
  if (v < min) v = min;
  if (v > max) v = max;
  *out = v;
  if (clamped) *clamped = past;
  return !(v == 0 && end != text.c_str() + text.size());
}

// The two branches share the lookup and differ in their log texts. A mismatch is only reported:
// the callers here turn false into XPL_FATAL.
bool confValidateProp(const std::string& key, int32_t type, bool allowDeprecated) {
  ConfContext& ctx = confCtx();
  const ConfPropInfo* info;
  if (key.starts_with(kConfInstancePrefix)) {
    info = confFindPropInfo(ctx, key);
    if (!info) {
      XLOG_E("%s prop not found in iprop dir", key.c_str());
      return false;
    }
    if (info->type != type) {
      XLOG_E("%s type of the iprop is not matching", key.c_str());
      return false;
    }
  } else {
    info = confFindPropInfo(ctx, key);
    if (!info) {
      XLOG_E("%s prop not found in prop dir", key.c_str());
      return false;
    }
    if (info->type != type) {
      XLOG_E("%s type of the prop is not matching", key.c_str());
      return false;
    }
  }
  if (info->deprecated && !allowDeprecated) {
    XLOG_E("%s: Deprecated conf %s", "confValidateProp", key.c_str());
    return false;
  }
  return true;
}

std::string confGetStringInternal(const std::string& key, int32_t type) {
  ConfContext& ctx = confCtx();
  if (!confValidateProp(key, confEffectiveType(type), ctx.allowDeprecated)) XPL_FATAL();
  Lock lock(ctx.mutex);
  if (ctx.deletedKeys.count(key)) {
    XLOG_E("%s Trying to access deleted prop: [%s]", "confGetStringInternal", key.c_str());
    XPL_FATAL();
  }
  // A setting that steers the start is read as a value its settings page offers (once the player asked
  // for it), whether it is pending (a cloud update being applied) or stored.
  const auto pending = ctx.pendingValues.find(key);
  const auto loaded = pending == ctx.pendingValues.end() ? ctx.loadedValues.find(key) : ctx.loadedValues.end();
  // A listed property that is neither pending nor loaded reads as empty text, not as its default.
  if (pending == ctx.pendingValues.end() && loaded == ctx.loadedValues.end()) return std::string();
  const std::string& value = pending != ctx.pendingValues.end() ? pending->second : loaded->second;
  // The override wins over both. The returned string is copied while the lock is held, since value
  // refers into the maps.
  if (const std::string* used = confStartupOverride(ctx, key, value)) return *used;
  return value;
}

// An unusable text comes from the file, which users and other processes edit: it is logged and the
// property's default stands in for it; the process goes on.
bool confGetBool(const std::string& key) {
  std::string t = confGetStringInternal(key, CONF_PROP_BOOL);
  if (t == "0") return false;
  if (t == "1") return true;
  // Empty text also ends here, logged and read as the default; confGetBoolDefaultWhenEmpty gives
  // the caller's value for it instead.
  XLOG_E("confGetBool error for %s:%s\n", key.c_str(), t.c_str());
  return confDefaultOf(key) == "1";
}

bool confGetBoolDefaultWhenEmpty(const std::string& key, bool whenEmpty) {
  std::string t = confGetStringInternal(key, CONF_PROP_BOOL);
  if (t.empty()) return whenEmpty;
  if (t == "0") return false;
  if (t == "1") return true;
  XLOG_E("confGetBoolDefaultWhenEmpty error for %s:%s\n", key.c_str(), t.c_str());
  return confDefaultOf(key) == "1";
}

int32_t confGetI32(const std::string& key) {
  std::string t = confGetStringInternal(key, CONF_PROP_I32);
  int64_t v;
  // Text such as "abc" leads to the default below, while empty text reads as 0 and a number past
  // the I32 range as the nearest limit, both without a log line.
  if (confParseInt(t, INT32_MIN, INT32_MAX, &v)) return int32_t(v);
  XLOG_E("confGetI32 error for %s:%s\n", key.c_str(), t.c_str());
  confParseInt(confDefaultOf(key), INT32_MIN, INT32_MAX, &v);
  return int32_t(v);
}

int64_t confGetI64(const std::string& key) {
  std::string t = confGetStringInternal(key, CONF_PROP_I64);
  int64_t v;
  if (confParseInt(t, INT64_MIN, INT64_MAX, &v)) return v;
  XLOG_E("confGetI64 error for %s:%s\n", key.c_str(), t.c_str());
  confParseInt(confDefaultOf(key), INT64_MIN, INT64_MAX, &v);
  return v;
}

std::string confGetString(const std::string& key) { return confGetStringInternal(key, CONF_PROP_STRING); }
std::vector<std::string> confGetList(const std::string& key) {
  return confSplitList(confGetStringInternal(key, CONF_PROP_LIST));
}
std::string confGetListString(const std::string& key) { return confGetStringInternal(key, CONF_PROP_LIST); }

// An entry the file cannot hold is refused where it is set: pending, it would fail every later commit
// of the process and keep everything else from being written.
static int confRefuseUnwritable(const char* setter, const std::string& key, const std::string& value) {
  std::string why;
  const int rc = confCheckEntry(key, value, &why);
  if (rc) XLOG_E("%s: refused %s: %s", setter, xlogEscape(key).c_str(), why.c_str());
  return rc;
}

namespace {

// Whether a text holds a byte that splits or cuts a line of the file ("=" too where `equalsToo`).
bool confHoldsLineBreaker(std::string_view text, bool equalsToo) {
  for (const char c : text)
    if (c == '\n' || c == '\r' || c == '\0' || (equalsToo && c == '=')) return true;
  return false;
}

}  // namespace

// One pass over the directory gives figures that serve for every instance name. longestTail is the
// largest sum of one property's name and default: "ram" with "2048" counts 7.
ConfInstanceLines confMeasureInstanceLines(const ConfContext& ctx) {
  ConfInstanceLines lines;
  lines.empty = ctx.instancePropDirectory.empty();
  for (const auto& [prop, info] : ctx.instancePropDirectory) {
    lines.longestTail = std::max(lines.longestTail, prop.size() + info.defaultValue.size());
    if (confHoldsLineBreaker(prop, true) || confHoldsLineBreaker(info.defaultValue, false)) lines.clean = false;
  }
  return lines;
}

bool confInstanceLinesFit(const ConfInstanceLines& lines, std::string_view name) {
  // A dot is refused because confFindPropInfo takes the first one as the end of the name.
  if (name.empty() || name.find('.') != std::string_view::npos || confHoldsLineBreaker(name, true)) return false;
  if (lines.empty) return true;
  // "lkv.instance." name "." prop "=\"" default "\"": confCheckEntry's line.
  return lines.clean && confLineFits(kConfInstancePrefixLen + name.size() + 1 + lines.longestTail + 3);
}

int confCheckInstanceName(const std::string& name, std::string* why) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  if (name.empty() || name.find('.') != std::string::npos) {
    if (why) *why = "an instance name is not empty and holds no \".\"";
    return XERR_INVAL;
  }
  // Every load completes an instance with the defaults of all its properties, and every commit writes
  // them: each of those lines must fit. Measured without making the keys (a load asks for every
  // instance of the file); only a refusal makes them, to name the key.
  if (confInstanceLinesFit(confMeasureInstanceLines(ctx), name)) return 0;
  // The quick test failed, so the keys are made one by one until confCheckEntry refuses one and
  // gives the reason.
  for (const auto& [prop, info] : ctx.instancePropDirectory) {
    const std::string key = kConfInstancePrefix + name + "." + prop;
    if (int rc = confCheckEntry(key, info.defaultValue, why)) {
      if (why) *why = "the instance's key " + prop + ": " + *why;
      return rc;
    }
  }
  return 0;
}

// CONF_PROP_NONE skips the directory check, which is how confRestorePropDefault writes a default
// without naming the type. For other types an unlisted, deprecated or mistyped key ends in
// XPL_FATAL, while an entry the file cannot hold gives an error code and leaves the pending
// changes as they were.
int confSetStringInternal(const std::string& key, int32_t type, const std::string& value) {
  ConfContext& ctx = confCtx();
  const int32_t t = confEffectiveType(type);
  if (type != CONF_PROP_NONE && !confValidateProp(key, t, false)) XPL_FATAL();
  // A line break would split the entry's line and break the file for every process.
  std::string clean;
  // Breaks are dropped, so "a\nb" is stored as "ab"; confCheckFromOutside refuses such a value
  // instead.
  clean.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') clean += c;
  if (int rc = confRefuseUnwritable(__func__, key, clean)) return rc;
  Lock lock(ctx.mutex);
  if (key.starts_with(kConfInstancePrefix)) {
    size_t dot = key.find('.', kConfInstancePrefixLen);
    std::string instance = key.substr(kConfInstancePrefixLen, dot == std::string::npos ? std::string::npos
                                                                                      : dot - kConfInstancePrefixLen);
    // Writing a property of an unknown instance creates the instance. The name is checked first,
    // because the new instance brings lines for all its properties. confCheckInstanceName locks
    // the mutex again, which needs it to be recursive.
    if (!ctx.instanceNames.count(instance)) {
      std::string why;
      if (int rc = confCheckInstanceName(instance, &why)) {
        XLOG_E("%s: refused %s: %s", __func__, xlogEscape(key).c_str(), why.c_str());
        return rc;
      }
      confAddInstance(instance);
    }
  }
  // A key must not stay both pending and deleted: confGetStringInternal stops at a deleted key
  // before it looks at pending values.
  ctx.pendingValues.insert_or_assign(key, std::move(clean));
  ctx.deletedKeys.erase(key);
  return 0;
}

int confSetBool(const std::string& key, bool value) {
  return confSetStringInternal(key, CONF_PROP_BOOL, value ? "1" : "0");
}
int confSetI32(const std::string& key, int32_t value) {
  return confSetStringInternal(key, CONF_PROP_I32, std::to_string(value));
}
int confSetI64(const std::string& key, int64_t value) {
  return confSetStringInternal(key, CONF_PROP_I64, std::to_string(value));
}
int confSetString(const std::string& key, const std::string& value) {
  return confSetStringInternal(key, CONF_PROP_STRING, value);
}
int confSetList(const std::string& key, const std::vector<std::string>& items) {
  return confSetStringInternal(key, CONF_PROP_LIST, confJoinList(items));
}
int confSetListString(const std::string& key, const std::string& value) {
  return confSetStringInternal(key, CONF_PROP_LIST, value);
}

int confCheckFromOutside(const std::string& key, const std::string& value, bool log) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  // The pair comes from the cloud or a peer: its texts reach the log escaped.
  if (!ctx.loadedValues.count(key)) {
    if (log) XLOGF_W("confSetStringUnsafe {} property not found", xlogEscape(key));
    return XERR_NOENT;
  }
  // Only what the directory lists, typed as listed, on one line the file's reader takes back.
  const ConfPropInfo* info = confFindPropInfo(ctx, key);
  // Being loaded is not enough: a key without a directory entry, or with a deprecated one, is
  // refused.
  if (!info || info->deprecated) {
    if (log) XLOGF_W("confSetStringUnsafe {} refused: not a property of the directory", key);
    return XERR_INVAL;
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    if (log) XLOGF_W("confSetStringUnsafe {} refused: the value holds a line break", key);
    return XERR_INVAL;
  }
  if (std::string why; const int rc = confCheckEntry(key, value, &why)) {
    if (log) XLOG_W("%s: refused %s: %s", "confSetStringUnsafe", xlogEscape(key).c_str(), why.c_str());
    return rc;
  }
  if (!confIsValidText(confEffectiveType(info->type), value)) {
    if (log) XLOGF_W("confSetStringUnsafe {} refused: [{}] is not a value of type {}", key, xlogEscape(value), info->type);
    return XERR_INVAL;
  }
  // What the property's declared kind lets a value from outside do.
  if (const std::string why = confRefuseFromOutside(key, value); !why.empty()) {
    if (log) XLOGF_W("confSetStringUnsafe {} refused: {}", key, why);
    return XERR_INVAL;
  }
  return 0;
}

int confSetStringUnsafe(const std::string& key, const std::string& value, bool log) {
  ConfContext& ctx = confCtx();
  // Held over the check and the insert, so no other thread changes the key in between;
  // confCheckFromOutside locks it again on the same thread.
  Lock lock(ctx.mutex);
  if (const int rc = confCheckFromOutside(key, value, log)) return rc;
  ctx.pendingValues.insert_or_assign(key, value);
  return 0;
}

// Each instance form fixes the full key first and then calls the form by full key, which locks
// anew; a switch of the current instance in between does not move the access to the new one.
bool confGetInstanceBool(const std::string& prop) { return confGetBool(confInstanceKey(prop)); }
int32_t confGetInstanceI32(const std::string& prop) { return confGetI32(confInstanceKey(prop)); }
int64_t confGetInstanceI64(const std::string& prop) { return confGetI64(confInstanceKey(prop)); }
std::string confGetInstanceString(const std::string& prop) { return confGetString(confInstanceKey(prop)); }
std::vector<std::string> confGetInstanceList(const std::string& prop) { return confGetList(confInstanceKey(prop)); }
int confSetInstanceBool(const std::string& prop, bool value) { return confSetBool(confInstanceKey(prop), value); }
int confSetInstanceI32(const std::string& prop, int32_t value) { return confSetI32(confInstanceKey(prop), value); }
int confSetInstanceI64(const std::string& prop, int64_t value) { return confSetI64(confInstanceKey(prop), value); }
int confSetInstanceString(const std::string& prop, const std::string& value) {
  return confSetString(confInstanceKey(prop), value);
}
int confSetInstanceList(const std::string& prop, const std::vector<std::string>& items) {
  return confSetList(confInstanceKey(prop), items);
}

std::string confGetInstanceKey(const std::string& prop) { return confInstanceKey(prop); }

int confSetCurrentInstance(const std::string& name) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  if (!ctx.instanceNames.count(name)) {
    XLOG_E("Instance %s doesn't exist", name.c_str());
    return -1;
  }
  // The trailing dot lets keys be joined directly and keeps prefix tests exact:
  // "lkv.instance.Main." does not match a key of "Main2".
  ctx.currentInstancePrefix = name + ".";
  return 0;
}

std::string confGetCurrentInstance() {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  const std::string& prefix = ctx.currentInstancePrefix;
  size_t dot = prefix.rfind('.');
  return dot == std::string::npos ? prefix : prefix.substr(0, dot);
}

std::set<std::string> confGetInstanceNames() {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  return std::set<std::string>(ctx.instanceNames.begin(), ctx.instanceNames.end());
}

bool confIsPropModified(const std::string& key) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  // A deletion counts as a change. A pending value equal to the loaded one does not: loaded "1"
  // and pending "1" give false, while a pending key that is not loaded gives true.
  if (ctx.deletedKeys.count(key)) return true;
  auto pending = ctx.pendingValues.find(key);
  if (pending == ctx.pendingValues.end()) return false;
  auto loaded = ctx.loadedValues.find(key);
  return loaded == ctx.loadedValues.end() || loaded->second != pending->second;
}

bool confIsInstancePropModified(const std::string& prop) { return confIsPropModified(confInstanceKey(prop)); }

int confRestorePropDefault(const std::string& key) {
  ConfContext& ctx = confCtx();
  if (key.size() < kConfGlobalPrefixLen) XPL_FATAL();
  // Looks in the global directory only: "lkv.instance.Main.ram" would be sought as
  // "instance.Main.ram", so this is not the way to restore an instance property.
  auto it = ctx.propDirectory.find(std::string_view(key).substr(kConfGlobalPrefixLen));
  if (it == ctx.propDirectory.end()) XPL_FATAL();
  const std::string defaultValue = it->second.defaultValue;
  {
    Lock lock(ctx.mutex);
    auto loaded = ctx.loadedValues.find(key);
    if (loaded != ctx.loadedValues.end() && loaded->second == defaultValue) return 0;
  }
  return confSetStringInternal(key, CONF_PROP_NONE, defaultValue);
}

// Walks the loaded values only, so pending changes are not exported. Global properties and those
// of the current instance share one flat list of names, followed by edition, version and instance
// name.
int confGetGuestProps(char* buffer, int32_t size, int32_t* length, const ConfOversizedCallback& onOversized) {
  // Limits of Android system properties: names of 32 bytes and values of 92, the NUL included.
  constexpr size_t kMaxGuestName = 31;
  constexpr size_t kMaxGuestValue = 91;
  ConfContext& ctx = confCtx();
  std::string block;
  std::string instance;
  {
    Lock lock(ctx.mutex);
    const std::string ownPrefix = kConfInstancePrefix + ctx.currentInstancePrefix;
    std::string guestName;
    for (const auto& [key, loaded] : ctx.loadedValues) {
      const ConfPropInfo* info = nullptr;
      if (key.starts_with(kConfInstancePrefix)) {
        if (!key.starts_with(ownPrefix)) continue;
        auto it = ctx.instancePropDirectory.find(std::string_view(key).substr(ownPrefix.size()));
        if (it == ctx.instancePropDirectory.end()) continue;
        info = &it->second;
        // The instance part is cut out: "lkv.instance.Main.ram" becomes "lkv.ram".
        guestName.assign(kConfGlobalPrefix).append(key, ownPrefix.size());
      } else {
        auto it = ctx.propDirectory.find(std::string_view(key).substr(std::min(key.size(), kConfGlobalPrefixLen)));
        if (it == ctx.propDirectory.end()) continue;
        info = &it->second;
        guestName = key;
      }
      if (info->notForGuest) continue;
      // A replaced start setting goes to the guest as replaced, in line with
      // confGetStringInternal.
      const std::string* used = confStartupOverride(ctx, key, loaded);
      const std::string& value = used ? *used : loaded;
      // A name of 31 bytes or a value of 91 still passes; one byte more goes to the callback
      // instead of the block. The callback runs under the lock and must not change the loaded
      // values, which are being walked.
      if (guestName.size() > kMaxGuestName || value.size() > kMaxGuestValue) {
        if (onOversized) onOversized(key.c_str(), value.c_str());
        continue;
      }
      block.append(guestName).append("=").append(value).append("\n");
    }
  }
  instance = confGetCurrentInstance();
  block.append("lkv.oem=" LKV_EDITION "\n");
  block.append("lkv.version=" LKV_VERSION "\n");
  block.append("lkv.instance=").append(instance).append("\n");

  const int64_t n = int64_t(block.size()) + 1;
  *length = int32_t(n);
  // *length is already set, so a caller can learn the size with a buffer that is too small. A
  // block of 100 bytes needs 101: size 100 gives XERR_FBIG, 101 succeeds.
  if (size < 0 || n > size) return XERR_FBIG;
  std::memcpy(buffer, block.data(), block.size());
  buffer[block.size()] = '\0';
  return 0;
}
