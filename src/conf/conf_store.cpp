// The configuration store: the in-memory model of "larkvale.conf", loading, committing under the
// machine-wide configuration lock, reloading, discarding, and instances.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <mutex>
#include <utility>
#include <vector>

#include "conf/conf_context.h"
#include "conf/conf_io.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_CONF;

ConfContext& confCtx() {
  // Created on first use and never freed: modules may read the configuration from their own static
  // destructors or from threads that outlive main.
  static ConfContext* ctx = new ConfContext;
  return *ctx;
}

namespace {

bool g_fileLockReady = false;

// Holds the machine-wide configuration lock for one scope.
struct ConfFileLockGuard {
  explicit ConfFileLockGuard(XmutexNamed& m) : mutex(m) { mutex.lock(); }
  ConfFileLockGuard(XmutexNamed& m, std::adopt_lock_t) : mutex(m) {}
  ~ConfFileLockGuard() { mutex.unlock(); }
  XmutexNamed& mutex;
};

// The key prefixes as views: a view's starts_with of a C string measures the string on every call.
constexpr std::string_view kGlobalPrefix(kConfGlobalPrefix, kConfGlobalPrefixLen);
constexpr std::string_view kInstancePrefix(kConfInstancePrefix, kConfInstancePrefixLen);

std::string_view confTrimLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Where the previous line landed. The file is written in key order and every key of an instance is
// created when the instance is first seen, so the next line's key is nearly always the next entry.
struct ConfLoadCursor {
  ConfValueMap::iterator last;
  ConfPropMap::iterator lastProp;
  std::string instance;
  bool haveInstance = false;
  // Typed loads: the instance directory measured once for every instance the file names.
  std::optional<ConfInstanceLines> instanceLines;
};

void confStoreValue(ConfContext& ctx, ConfLoadCursor& cursor, std::string_view key, std::string_view value) {
  ConfValueMap& m = ctx.loadedValues;
  ConfValueMap::iterator it = m.end();
  if (cursor.last != m.end()) {
    auto next = std::next(cursor.last);
    if (next != m.end() && next->first == key) it = next;
  }
  if (it == m.end()) it = m.find(key);
  if (it != m.end())
    it->second.assign(value);
  else
    it = m.emplace(std::string(key), std::string(value)).first;
  cursor.last = it;
}

// An integer past the range of its type reads as the nearest limit: the typed getters clamp it. The
// file is shared with the product's other programs, so such a value is no reason to refuse the whole
// file; it is kept as written (and written back so) and named once per load.
void confWarnOutOfRange(int32_t type, std::string_view key, std::string_view value) {
  if (type != CONF_PROP_I32 && type != CONF_PROP_I64) return;
  // Nine bytes hold at most nine digits: within either type whatever they are.
  if (value.size() <= 9) return;
  const bool i32 = type == CONF_PROP_I32;
  int64_t nearest = 0;
  bool clamped = false;
  confParseInt(std::string(value), i32 ? INT32_MIN : INT64_MIN, i32 ? INT32_MAX : INT64_MAX, &nearest, &clamped);
  if (!clamped) return;
  XLOG_W("conf file value of %s is out of range: %s, read as %lld", xlogEscape(key).c_str(),
         xlogEscape(value).c_str(), static_cast<long long>(nearest));
}

// One line of the file, split and checked: key and value where they lie in the file's text, the
// instance of an instance key (else empty) and the property's directory entry (null in untyped mode).
struct ConfLine {
  std::string_view key;
  std::string_view value;
  std::string_view instance;
  const ConfPropInfo* info = nullptr;
};

// Splits and checks one line against the directory. 0 or -1 (logged). `cursor` remembers the last
// instance property looked up (lines of one instance come in property order) and the last instance whose
// name was checked.
int confReadLine(ConfContext& ctx, ConfLoadCursor& cursor, std::string_view line, ConfLine* out) {
  const size_t eq = line.find('=');
  // The value stands between the quote after "=" and the quote that ends the line. A line that lost
  // its end (a file cut off by a crash or a full disk) has no closing quote: taking it would drop a
  // byte of the value unseen and commit the shortened value for good.
  if (!confLineFits(line.size()) || line.empty() || eq == std::string_view::npos || line.size() < eq + 3 ||
      line[eq + 1] != '"' || line.back() != '"') {
    const std::string shown = xlogEscape(line);
    XLOG_E("conf file not in correct format, %s", shown.c_str());
    return -1;
  }
  const std::string_view key = line.substr(0, eq);
  const std::string_view value = line.substr(eq + 2, line.size() - eq - 3);
  // A NUL would cut the value short wherever it is used as text, unseen.
  if (line.find('\0') != std::string_view::npos) {
    XLOG_E("conf file value of %s holds a NUL byte", xlogEscape(key).c_str());
    return -1;
  }
  // Nor is any line taken that a commit could not write back as it was read (a CR inside the value):
  // once in the model, it would make every later commit fail. The writers' own check decides (a key
  // outside "lkv." is refused below as no property). Of what it looks for, only a CR or a key of
  // "lkv." alone can be left in a line split at its line end and first "=", within the length and
  // without a NUL: only such a line is handed to it.
  std::string why;
  if (key.starts_with(kGlobalPrefix) && (key.size() == kGlobalPrefix.size() || line.find('\r') != std::string_view::npos) &&
      confCheckEntry(key, value, &why)) {
    XLOG_E("conf file value of %s cannot be written back: %s", xlogEscape(key).c_str(), why.c_str());
    return -1;
  }
  *out = ConfLine{key, value, {}, nullptr};

  if (key.starts_with(kInstancePrefix)) {
    std::string_view rest = key.substr(kConfInstancePrefixLen);
    size_t dot = rest.find('.');
    std::string_view instance = rest.substr(0, dot);
    std::string_view prop = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (!ctx.untyped) {
      auto it = ctx.instancePropDirectory.end();
      if (cursor.lastProp != ctx.instancePropDirectory.end()) {
        auto next = std::next(cursor.lastProp);
        if (next != ctx.instancePropDirectory.end() && next->first == prop) it = next;
      }
      if (it == ctx.instancePropDirectory.end()) it = ctx.instancePropDirectory.find(prop);
      cursor.lastProp = it;
      if (it == ctx.instancePropDirectory.end()) {
        XLOG_E("%s prop not found in iprop dir: %s", xlogEscape(key).c_str(), xlogEscape(line).c_str());
        return -1;
      }
      confWarnOutOfRange(it->second.type, key, value);
      out->info = &it->second;
    }
    if (!cursor.haveInstance || cursor.instance != instance) {
      // The instance is completed with every property at its default, and every commit writes them
      // all: a name too long for one of those lines would make every later commit fail. A typed load's
      // directory stays as it is: measured once (an untyped load adds to it as it reads).
      if (!ctx.untyped && !cursor.instanceLines) cursor.instanceLines = confMeasureInstanceLines(ctx);
      const bool fits = cursor.instanceLines && confInstanceLinesFit(*cursor.instanceLines, instance);
      if (!fits && confCheckInstanceName(std::string(instance), &why)) {
        XLOG_E("conf file instance of %s cannot be written back: %s", xlogEscape(key).c_str(), why.c_str());
        return -1;
      }
      cursor.instance.assign(instance);
      cursor.haveInstance = true;
    }
    out->instance = instance;
    return 0;
  }
  if (key.starts_with(kGlobalPrefix)) {
    if (ctx.untyped) return 0;
    const std::string_view prop = key.substr(kConfGlobalPrefixLen);
    auto it = ctx.propDirectory.find(prop);
    if (it == ctx.propDirectory.end()) {
      XLOG_E("%s prop not found in prop dir: %s", xlogEscape(key).c_str(), xlogEscape(line).c_str());
      return -1;
    }
    confWarnOutOfRange(it->second.type, key, value);
    out->info = &it->second;
    return 0;
  }
  XLOG_E("%s prop not found in prop dir: %s", xlogEscape(key).c_str(), xlogEscape(line).c_str());
  return -1;
}

// Untyped mode: every key met is registered as a string property whose default is its value, and the
// model is made again from the file's lines alone. 0 or -1 (the lines before a bad one stay applied).
int confLoadUntyped(ConfContext& ctx, std::string_view content) {
  ctx.instanceNames.clear();
  ctx.loadedValues.clear();
  ConfLoadCursor cursor;
  cursor.last = ctx.loadedValues.end();
  cursor.lastProp = ctx.instancePropDirectory.end();
  while (!content.empty()) {
    const size_t lf = content.find('\n');
    ConfLine line;
    if (confReadLine(ctx, cursor, confTrimLineEnd(content.substr(0, lf)), &line)) return -1;
    if (line.instance.empty()) {
      confRegisterProp(std::string(line.key.substr(kConfGlobalPrefixLen)), CONF_PROP_STRING, std::string(line.value),
                       false, false);  // registering stores the value too
    } else {
      const size_t propAt = kConfInstancePrefixLen + line.instance.size() + 1;
      const std::string_view prop = propAt <= line.key.size() ? line.key.substr(propAt) : std::string_view();
      confRegisterInstanceProp(std::string(prop), CONF_PROP_STRING, std::string(line.value), false, false);
      if (ctx.instanceNames.find(line.instance) == ctx.instanceNames.end()) confAddInstance(std::string(line.instance));
      confStoreValue(ctx, cursor, line.key, line.value);
    }
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
  return 0;
}

// Instance names in the order of their keys ("X-2" before "X": "-" sorts before the dot after a name).
bool confInstanceKeyOrder(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (const int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c < 0;
  const unsigned char ca = a.size() > n ? static_cast<unsigned char>(a[n]) : '.';
  const unsigned char cb = b.size() > n ? static_cast<unsigned char>(b[n]) : '.';
  return ca < cb;
}

// Typed mode: the model becomes every global property at its default, every property of each instance
// the file names at its default, and the file's values over them. The file holds only keys of those
// (each line was checked against the directory), so one ordered walk over the defaults, taking each
// line's value where its key comes, gives the whole model in order; the walk brings the map to it in
// place, so a file that changed little changes few entries and allocates nothing.
int confLoadTyped(ConfContext& ctx, std::string_view content) {
  ConfLoadCursor cursor;
  cursor.lastProp = ctx.instancePropDirectory.end();
  // Kept from load to load (its views only for the load's own length): a reload finds its room made.
  static thread_local std::vector<ConfLine> lines;
  lines.clear();
  int rc = 0;
  bool sorted = true;
  while (!content.empty()) {
    const size_t lf = content.find('\n');
    ConfLine line;
    // A bad line ends the load: the lines before it are applied, as far as they got.
    if (confReadLine(ctx, cursor, confTrimLineEnd(content.substr(0, lf)), &line)) {
      rc = -1;
      break;
    }
    if (!lines.empty() && !(lines.back().key < line.key)) sorted = false;
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
  if (!sorted) {
    // Written by hand: a key given twice keeps its last value.
    std::stable_sort(lines.begin(), lines.end(), [](const ConfLine& a, const ConfLine& b) { return a.key < b.key; });
    auto last = lines.begin();
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (it != lines.begin() && it->key == last->key)
        *last = *it;
      else if (it != lines.begin())
        *++last = *it;
    }
    if (!lines.empty()) lines.erase(last + 1, lines.end());
  }
  std::vector<std::string_view> instances;
  for (const ConfLine& line : lines) {
    if (line.info->deprecated) ctx.deprecatedKeys.emplace(line.key);
    if (!line.instance.empty() && (instances.empty() || instances.back() != line.instance))
      instances.push_back(line.instance);
  }
  std::sort(instances.begin(), instances.end(), confInstanceKeyOrder);
  instances.erase(std::unique(instances.begin(), instances.end()), instances.end());

  // The instances named: the set keeps its entries when they are the same.
  if (ctx.instanceNames.size() != instances.size() ||
      !std::all_of(instances.begin(), instances.end(), [&](std::string_view n) { return ctx.instanceNames.count(n); })) {
    ctx.instanceNames.clear();
    for (std::string_view n : instances) ctx.instanceNames.emplace(n);
  }

  ConfValueMap& model = ctx.loadedValues;
  auto at = model.begin();
  auto line = lines.begin();
  // Brings the model's next entry to key and the file's value for it, or else `fallback`.
  const auto put = [&](std::string_view key, const std::string& fallback) {
    int order = 1;  // of the model's next key against key
    while (at != model.end() && (order = std::string_view(at->first).compare(key)) < 0) at = model.erase(at);
    int lineOrder = 1;  // of the next line's key against key; never below: every line's key is a default's
    while (line != lines.end() && (lineOrder = line->key.compare(key)) < 0) ++line;
    const bool inFile = line != lines.end() && lineOrder == 0;
    const std::string_view value = inFile ? line->value : std::string_view(fallback);
    if (inFile) ++line;
    if (at != model.end() && order == 0) {
      if (at->second != value) at->second.assign(value);
      ++at;
    } else {
      model.emplace_hint(at, std::string(key), std::string(value));
    }
  };
  // The global keys come in the directory's order of names, the instances' keys among them.
  auto global = ctx.propDirectory.begin();
  std::string globalKey(kConfGlobalPrefix), instanceKey;
  const auto globalsBefore = [&](std::string_view end) {
    for (; global != ctx.propDirectory.end(); ++global) {
      globalKey.resize(kConfGlobalPrefixLen);
      globalKey += global->first;
      if (!end.empty() && !(std::string_view(globalKey) < end)) return;
      put(globalKey, global->second.defaultValue);
    }
  };
  for (std::string_view instance : instances) {
    instanceKey.assign(kConfInstancePrefix).append(instance).append(".");
    const size_t base = instanceKey.size();
    globalsBefore(instanceKey);
    for (const auto& [prop, info] : ctx.instancePropDirectory) {
      instanceKey.resize(base);
      instanceKey += prop;
      put(instanceKey, info.defaultValue);
    }
  }
  globalsBefore({});
  while (at != model.end()) at = model.erase(at);
  lines.clear();
  return rc;
}

}  // namespace

int confCheckEntry(std::string_view key, std::string_view value, std::string* why) {
  auto refuse = [&](int rc, std::string reason) {
    if (why) *why = std::move(reason);
    return rc;
  };
  const size_t lineLen = key.size() + value.size() + 3;  // ="", the LF not counted
  if (!confLineFits(lineLen))
    return refuse(XERR_2BIG, "its line would hold " + std::to_string(lineLen) + " bytes, the file's lines at most " +
                                 std::to_string(kConfMaxLineBytes));
  if (!key.starts_with(kConfGlobalPrefix) || key.size() == kConfGlobalPrefixLen)
    return refuse(XERR_INVAL, "the key is not \"lkv.\" and a name");
  // The reader splits a line at its first "=" and at line ends; a NUL cuts a text short wherever it goes.
  // One pass over each text (every line of every load comes here).
  const auto holds = [](std::string_view text, bool equalsToo) {
    for (const char c : text)
      if (c == '\n' || c == '\r' || c == '\0' || (equalsToo && c == '=')) return true;
    return false;
  };
  if (holds(key, true)) return refuse(XERR_INVAL, "the key holds \"=\", a line break or a NUL");
  if (holds(value, false)) return refuse(XERR_INVAL, "the value holds a line break or a NUL");
  return 0;
}

namespace {

// Whether a commit limited to `only` (null: every key) writes this key's own change.
bool confCommitsKey(const ConfKeySet* only, const std::string& key) { return !only || only->count(key); }

// Calls fn(key, value) for every entry the next file must hold: the loaded values with this process's
// pending values of the committed keys laid over them, without deleted and deprecated keys. Both maps
// are ordered, so one merging walk yields the lines in key order without touching the model.
template <typename Fn>
int confForEachMergedEntry(const ConfContext& ctx, const ConfKeySet* only, Fn&& fn) {
  auto l = ctx.loadedValues.begin();
  auto p = ctx.pendingValues.begin();
  while (l != ctx.loadedValues.end() || p != ctx.pendingValues.end()) {
    if (p != ctx.pendingValues.end() && !confCommitsKey(only, p->first)) {
      ++p;  // stays pending; the file keeps what it holds for this key
      continue;
    }
    const std::string* key;
    const std::string* value;
    if (p == ctx.pendingValues.end() || (l != ctx.loadedValues.end() && l->first < p->first)) {
      key = &l->first, value = &l->second, ++l;
    } else {
      if (l != ctx.loadedValues.end() && l->first == p->first) ++l;
      key = &p->first, value = &p->second, ++p;
    }
    if (ctx.deprecatedKeys.count(*key) || (ctx.deletedKeys.count(*key) && confCommitsKey(only, *key))) continue;
    if (int rc = fn(*key, *value)) return rc;
  }
  return 0;
}

// The merge and write shared by the full and the partial commit: under the machine-wide lock, re-read
// the file, lay the committed keys' changes over it and move a temporary file over the configuration
// file. The machine-wide lock is taken first and held throughout, so the commits of every thread and
// process follow one another; the in-process mutex is held only to re-read and merge, and again to fold
// the result into the model. The write and its flush to disk run without it: no reader of the
// configuration (a guest's boot call among them) waits for the disk. Only the committed keys leave
// pendingValues and deletedKeys, and only once the new file is in place; a key changed again meanwhile
// keeps its newer pending value.
int confWriteMerged(const std::string& path, const ConfKeySet* only) {
  ConfContext& ctx = confCtx();
  // A commit is often the user's Save on the GUI thread: a holder that never lets go (a stopped
  // process) fails the save, which stays pending and is reported, instead of freezing the window.
  if (!ctx.fileLock.try_lock_for(kConfCommitLockWait)) {
    XLOG_E("%s: the configuration is locked by another process; nothing written", "confCommitToFile");
    return XERR_TIMEDOUT;
  }
  ConfFileLockGuard fileLock(ctx.fileLock, std::adopt_lock);
  const std::string target = confWrittenPath(path);
  const std::string tempPath = target + "-temp";

  ConfTempFile temp;
  if (int rc = temp.open(tempPath, target)) {
    XLOG_E("%s: xfileOpen failed, err = %d [%s]", "confCommitToFile", rc, xerrToString(rc).c_str());
    return rc;
  }
  std::string out;
  std::vector<std::pair<std::string, std::string>> written;  // the committed changes the new file holds
  std::vector<std::string> removed;                          // the committed deletions
  int rc = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    // Re-read what other processes wrote meanwhile; our own changes stay pending until the new file is
    // in place, so a commit that fails anywhere below leaves them for the next one.
    if ((rc = confLoad()) != 0) {
      temp.discard();
      return rc;
    }
    out.reserve(64 * 1024);
    rc = confForEachMergedEntry(ctx, only, [&](const std::string& key, const std::string& value) {
      std::string why;
      const int bad = confCheckEntry(key, value, &why);
      if (bad == XERR_2BIG)
        XLOG_E("invalid conf entry %s=\"%s\", prop len = %d, max len = %d", xlogEscape(key).c_str(),
               xlogEscape(value).c_str(), int(key.size() + value.size() + 3), int(kConfMaxLineBytes));
      else if (bad)
        XLOG_E("invalid conf entry %s=\"%s\": %s", xlogEscape(key).c_str(), xlogEscape(value).c_str(), why.c_str());
      if (bad) return bad;
      out.append(key).append("=\"").append(value).append("\"\n");
      return 0;
    });
    for (const auto& [key, value] : ctx.pendingValues)
      if (confCommitsKey(only, key)) written.emplace_back(key, value);
    for (const std::string& key : ctx.deletedKeys)
      if (confCommitsKey(only, key)) removed.push_back(key);
  }
  if (rc == 0) rc = temp.write(out);
  if (rc == 0) rc = temp.close();
  if (rc == 0) rc = temp.moveOver(target);
  if (rc) {
    temp.discard();
    return rc;
  }

  // The file now holds the merge: fold the committed changes into the model.
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  for (auto& [key, value] : written) {
    auto pending = ctx.pendingValues.find(key);
    if (pending != ctx.pendingValues.end() && pending->second == value) ctx.pendingValues.erase(pending);
    ctx.loadedValues.insert_or_assign(std::move(key), std::move(value));
  }
  for (const std::string& key : removed) {
    ctx.loadedValues.erase(key);
    ctx.deletedKeys.erase(key);
  }
  for (const std::string& key : ctx.deprecatedKeys) ctx.loadedValues.erase(key);
  return 0;
}

}  // namespace

int confInit(const std::string& path, bool allowDeprecated, bool untyped) {
  ConfContext& ctx = confCtx();
  ctx.allowDeprecated = allowDeprecated ? 1 : 0;
  ctx.untyped = untyped ? 1 : 0;
  if (!untyped) confBuildPropDirectory(true);
  ctx.filePath = path;
  if (!g_fileLockReady) {
    if (int rc = ctx.fileLock.init(utlGetGlobalObjectName("conf"))) return rc;
    g_fileLockReady = true;
  }
  // A holder that never lets go (a stopped process) must not hold the start: the file is read as it is.
  if (!ctx.fileLock.try_lock_for(kConfReadLockWait)) {
    XLOG_W("%s: the configuration is locked by another process; it is read without the lock", "confInit");
    return confLoad();
  }
  ConfFileLockGuard fileLock(ctx.fileLock, std::adopt_lock);
  return confLoad();
}

namespace {

// The file's bytes, or -1 (logged). A commit replaces the file by a rename, so what is read is one
// whole version of it.
int confReadConfiguration(const ConfContext& ctx, std::string* content) {
  bool opened = false;
  const int rc = confReadFile(ctx.filePath, content, &opened);
  if (!opened) {
    XLOG_E("open failed for %s", ctx.filePath.c_str());
    return -1;
  }
  if (rc) {
    XLOG_E("Error while processing %s file", ctx.filePath.c_str());
    return -1;
  }
  return 0;
}

int confApply(ConfContext& ctx, const std::string& content) {
  return ctx.untyped ? confLoadUntyped(ctx, content) : confLoadTyped(ctx, content);
}

}  // namespace

int confLoad() {
  ConfContext& ctx = confCtx();
  if (ctx.filePath.empty()) return 0;
  std::string content;
  if (confReadConfiguration(ctx, &content) != 0) return -1;
  return confApply(ctx, content);
}

int confReload() {
  ConfContext& ctx = confCtx();
  // The machine-wide lock before the in-process mutex, as a commit takes them. The lock is needed only
  // while the file is read; the model is made from its bytes under the in-process mutex alone, which
  // keeps this process's commits out until it is done. A holder that never lets go leaves the values
  // read before: neither the window nor the stop waits for it.
  if (!ctx.fileLock.try_lock_for(kConfReadLockWait)) {
    XLOG_W("%s: the configuration is locked by another process; the values read before are kept", "confReload");
    return XERR_TIMEDOUT;
  }
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  if (ctx.filePath.empty()) {
    ctx.fileLock.unlock();
    return 0;
  }
  std::string content;
  const int rc = confReadConfiguration(ctx, &content);
  ctx.fileLock.unlock();
  return rc != 0 ? rc : confApply(ctx, content);
}

bool confIsModified() {
  ConfContext& ctx = confCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  if (!ctx.deletedKeys.empty()) return true;
  for (const auto& [key, value] : ctx.pendingValues) {
    auto it = ctx.loadedValues.find(key);
    if (it == ctx.loadedValues.end() || it->second != value) return true;
  }
  return false;
}

int confCommit() {
  if (!confIsModified()) {
    XLOG_D("No changes in conf file, so nothing to commit.");
    return 0;
  }
  return confCommitToFile(confCtx().filePath);
}

int confCommitToFile(const std::string& path) {
  XLOG_I("confCommitToFile args: %s", path.c_str());
  return confWriteMerged(path, nullptr);
}

int confCommitKeys(const std::vector<std::string>& keys) {
  ConfContext& ctx = confCtx();
  const ConfKeySet only(keys.begin(), keys.end());
  std::string names;
  bool modified = false;
  {
    // Released before the commit, which takes the machine-wide lock first.
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    for (const std::string& key : only) {
      names += names.empty() ? key : ", " + key;
      modified = modified || confIsPropModified(key);
    }
  }
  if (!modified) {
    XLOG_D("No changes of %s in conf file, so nothing to commit.", names.c_str());
    return 0;
  }
  XLOG_I("confCommitKeys args: %s", names.c_str());
  return confWriteMerged(ctx.filePath, &only);
}

int confDiscard() {
  ConfContext& ctx = confCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  ctx.pendingValues.clear();
  ctx.deletedKeys.clear();
  return 0;
}

int confDiscardKeys(const std::vector<std::string>& keys) {
  ConfContext& ctx = confCtx();
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  for (const std::string& key : keys) {
    ctx.pendingValues.erase(key);
    ctx.deletedKeys.erase(key);
  }
  return 0;
}

int confAddInstance(const std::string& name) {
  ConfContext& ctx = confCtx();
  ctx.instanceNames.insert(name);
  std::string key = kConfInstancePrefix + name + ".";
  const size_t base = key.size();
  // The properties come in order, so their keys do too: one walk along the map places them all.
  auto it = ctx.loadedValues.lower_bound(key);
  for (const auto& [prop, info] : ctx.instancePropDirectory) {
    key.resize(base);
    key += prop;
    while (it != ctx.loadedValues.end() && it->first < key) ++it;
    if (it != ctx.loadedValues.end() && it->first == key)
      ++it;
    else
      it = std::next(ctx.loadedValues.emplace_hint(it, key, info.defaultValue));
  }
  return 0;
}

int confCopyInstance(const std::string& from, const std::string& to) {
  ConfContext& ctx = confCtx();
  const std::string fromPrefix = kConfInstancePrefix + from + ".";
  const std::string toPrefix = kConfInstancePrefix + to + ".";
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  if (!ctx.instanceNames.count(from)) {
    XLOG_E("Instance %s doesn't exist", from.c_str());
    return -1;
  }
  ConfValueMap copied;
  for (auto it = ctx.loadedValues.lower_bound(fromPrefix);
       it != ctx.loadedValues.end() && it->first.starts_with(fromPrefix); ++it) {
    if (ctx.deprecatedKeys.count(it->first)) continue;
    std::string key = toPrefix + it->first.substr(fromPrefix.size());
    // A target name the file cannot hold would leave pending lines that fail every later commit.
    std::string why;
    if (confCheckEntry(key, it->second, &why)) {
      XLOG_E("Instance %s cannot be copied to %s: %s", from.c_str(), xlogEscape(to).c_str(), why.c_str());
      return -1;
    }
    copied.emplace(std::move(key), it->second);
  }
  for (auto& [key, value] : copied) ctx.pendingValues.insert_or_assign(key, std::move(value));
  ctx.instanceNames.insert(to);
  return 0;
}

int confDeleteInstance(const std::string& name) {
  ConfContext& ctx = confCtx();
  const std::string prefix = kConfInstancePrefix + name + ".";
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  for (auto it = ctx.loadedValues.lower_bound(prefix); it != ctx.loadedValues.end() && it->first.starts_with(prefix);
       ++it) {
    ctx.deletedKeys.insert(it->first);
    ctx.pendingValues.erase(it->first);
  }
  ctx.instanceNames.erase(name);
  return 0;
}
