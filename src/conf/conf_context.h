// The configuration module's state. Private to src/conf (tests read it to check the directory).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "conf/conf.h"
#include "xpl/xpl.h"

// Every map and set orders its texts byte by byte (std::string compares as unsigned bytes), and the
// transparent comparator lets the loader look keys up from string_views without copying them.
using ConfPropMap = std::map<std::string, ConfPropInfo, std::less<>>;
using ConfValueMap = std::map<std::string, std::string, std::less<>>;
using ConfKeySet = std::set<std::string, std::less<>>;

struct ConfContext {
  ConfPropMap propDirectory;
  ConfPropMap instancePropDirectory;
  ConfValueMap loadedValues;
  ConfValueMap pendingValues;
  ConfKeySet deletedKeys;
  ConfKeySet deprecatedKeys;
  std::string filePath;
  std::recursive_mutex mutex;
  XmutexNamed fileLock;
  std::string currentInstancePrefix;
  uint8_t allowDeprecated = 0;
  uint8_t untyped = 0;
  ConfKeySet instanceNames;
  // Settings that steer the start whose stored value no settings page offers: key -> (the stored value,
  // the value used while the file holds it). See confCheckStartupSettings.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> startupOverrides;
  bool startupChecks = false;  // set by confCheckStartupSettings: reads of those settings are checked
};

ConfContext& confCtx();

inline constexpr const char kConfGlobalPrefix[] = "lkv.";
inline constexpr size_t kConfGlobalPrefixLen = 4;
inline constexpr const char kConfInstancePrefix[] = "lkv.instance.";
inline constexpr size_t kConfInstancePrefixLen = 13;

// The directory entry behind a full key, or null. An instance key's property is everything after the
// instance name; a key of an instance that exists nowhere still finds its property. Under ctx.mutex.
const ConfPropInfo* confFindPropInfo(const ConfContext& ctx, std::string_view key);

// The instance directory measured for confCheckInstanceName: the longest property name and default
// together, and whether every name and default can stand in a line as they are. A typed load measures
// it once for all the instances of the file (its directory does not change meanwhile).
struct ConfInstanceLines {
  size_t longestTail = 0;
  bool clean = true;
  bool empty = true;
};
ConfInstanceLines confMeasureInstanceLines(const ConfContext& ctx);
// True when confCheckInstanceName(name) is 0 for that directory; false says nothing (that function then
// finds and names the key that does not fit).
bool confInstanceLinesFit(const ConfInstanceLines& lines, std::string_view name);

// Reads a decimal number the way the C runtime does (white space, sign, digits up to the first other
// byte); a number past [min, max] gives the nearest limit and sets *clamped when given. False when
// nothing usable was read: 0 with bytes left over.
bool confParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out, bool* clamped = nullptr);

// The value used in place of `loaded`, the stored value of `key`, or null (logged the first time).
// Under ctx.mutex.
const std::string* confStartupOverride(ConfContext& ctx, const std::string& key, const std::string& loaded);
