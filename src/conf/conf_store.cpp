// The configuration store: the in-memory model of "larkvale.conf", loading, committing under the
// machine-wide configuration lock, reloading, discarding, and instances.
#include <climits>
#include <string_view>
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
  ~ConfFileLockGuard() { mutex.unlock(); }
  XmutexNamed& mutex;
};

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
  const bool i32 = type == CONF_PROP_I32;
  int64_t nearest = 0;
  bool clamped = false;
  confParseInt(std::string(value), i32 ? INT32_MIN : INT64_MIN, i32 ? INT32_MAX : INT64_MAX, &nearest, &clamped);
  if (!clamped) return;
  XLOG_W("conf file value of %s is out of range: %s, read as %lld", xlogEscape(key).c_str(),
         xlogEscape(value).c_str(), static_cast<long long>(nearest));
}

// Applies one line of the file to the model. 0 or -1 (logged).
int confApplyLine(ConfContext& ctx, ConfLoadCursor& cursor, std::string_view line) {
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
  std::string_view key = line.substr(0, eq);
  std::string_view value = line.substr(eq + 2, line.size() - eq - 3);
  // A NUL would cut the value short wherever it is used as text, unseen.
  if (line.find('\0') != std::string_view::npos) {
    XLOG_E("conf file value of %s holds a NUL byte", xlogEscape(key).c_str());
    return -1;
  }
  // Nor is any line taken that a commit could not write back as it was read (a CR inside the value):
  // once in the model, it would make every later commit fail. The writers' own check decides (a key
  // outside "lkv." is refused below as no property).
  std::string why;
  if (key.starts_with(kConfGlobalPrefix) && confCheckEntry(key, value, &why)) {
    XLOG_E("conf file value of %s cannot be written back: %s", xlogEscape(key).c_str(), why.c_str());
    return -1;
  }

  if (key.starts_with(kConfInstancePrefix)) {
    std::string_view rest = key.substr(kConfInstancePrefixLen);
    size_t dot = rest.find('.');
    std::string_view instance = rest.substr(0, dot);
    std::string_view prop = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Lines of one instance come in property order too.
    auto it = ctx.instancePropDirectory.end();
    if (cursor.lastProp != ctx.instancePropDirectory.end()) {
      auto next = std::next(cursor.lastProp);
      if (next != ctx.instancePropDirectory.end() && next->first == prop) it = next;
    }
    if (it == ctx.instancePropDirectory.end()) it = ctx.instancePropDirectory.find(prop);
    cursor.lastProp = it;
    if (ctx.untyped) {
      confRegisterInstanceProp(std::string(prop), CONF_PROP_STRING, std::string(value), false, false);
      it = cursor.lastProp = ctx.instancePropDirectory.find(prop);
    } else if (it == ctx.instancePropDirectory.end()) {
      XLOG_E("%s prop not found in iprop dir: %s", xlogEscape(key).c_str(), xlogEscape(line).c_str());
      return -1;
    } else {
      confWarnOutOfRange(it->second.type, key, value);
    }
    if (!cursor.haveInstance || cursor.instance != instance) {
      if (ctx.instanceNames.find(instance) == ctx.instanceNames.end()) {
        // The instance is completed with every property at its default, and every commit writes them
        // all: a name too long for one of those lines would make every later commit fail.
        if (confCheckInstanceName(std::string(instance), &why)) {
          XLOG_E("conf file instance of %s cannot be written back: %s", xlogEscape(key).c_str(), why.c_str());
          return -1;
        }
        confAddInstance(std::string(instance));
      }
      cursor.instance.assign(instance);
      cursor.haveInstance = true;
    }
    confStoreValue(ctx, cursor, key, value);
    if (it->second.deprecated) ctx.deprecatedKeys.emplace(key);
    return 0;
  }
  if (key.starts_with(kConfGlobalPrefix)) {
    std::string_view prop = key.substr(kConfGlobalPrefixLen);
    auto it = ctx.propDirectory.find(prop);
    if (ctx.untyped) {
      confRegisterProp(std::string(prop), CONF_PROP_STRING, std::string(value), false, false);
      return 0;  // registering already stored the value
    }
    if (it == ctx.propDirectory.end()) {
      XLOG_E("%s prop not found in prop dir: %s", xlogEscape(key).c_str(), xlogEscape(line).c_str());
      return -1;
    }
    confWarnOutOfRange(it->second.type, key, value);
    confStoreValue(ctx, cursor, key, value);
    if (it->second.deprecated) ctx.deprecatedKeys.emplace(key);
    return 0;
  }
  XLOG_E("%s prop not found in prop dir: %s", xlogEscape(key).c_str(), xlogEscape(line).c_str());
  return -1;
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
  if (key.find_first_of(std::string_view("=\r\n\0", 4)) != std::string::npos)
    return refuse(XERR_INVAL, "the key holds \"=\", a line break or a NUL");
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return refuse(XERR_INVAL, "the value holds a line break or a NUL");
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
  const std::string tempPath = path + "-temp";
  ConfFileLockGuard fileLock(ctx.fileLock);

  ConfTempFile temp;
  if (int rc = temp.open(tempPath)) {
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
  if (rc == 0) rc = temp.moveOver(path);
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
  ConfFileLockGuard fileLock(ctx.fileLock);
  return confLoad();
}

int confLoad() {
  ConfContext& ctx = confCtx();
  if (ctx.filePath.empty()) return 0;
  std::string content;
  bool opened = false;
  int rc = confReadFile(ctx.filePath, &content, &opened);
  if (!opened) {
    XLOG_E("open failed for %s", ctx.filePath.c_str());
    return -1;
  }
  if (rc) {
    XLOG_E("Error while processing %s file", ctx.filePath.c_str());
    return -1;
  }

  ctx.instanceNames.clear();
  ctx.loadedValues.clear();
  if (!ctx.untyped) confBuildPropDirectory(false);

  ConfLoadCursor cursor;
  cursor.last = ctx.loadedValues.end();
  cursor.lastProp = ctx.instancePropDirectory.end();
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = confTrimLineEnd(rest.substr(0, lf));
    if (confApplyLine(ctx, cursor, line)) return -1;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return 0;
}

int confReload() {
  ConfContext& ctx = confCtx();
  // The machine-wide lock before the in-process mutex, as a commit takes them.
  ConfFileLockGuard fileLock(ctx.fileLock);
  std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
  return confLoad();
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
