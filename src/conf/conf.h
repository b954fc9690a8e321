// The product's shared configuration: one text file of key="value" lines that every process of the
// product reads and writes, a directory of every property with its type and default, and the typed
// API through which modules read and change it.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Type code of a property. 0 means "no type" and is used only inside the store (restoring a default).
enum ConfPropType : int32_t {
  CONF_PROP_NONE = 0,
  CONF_PROP_I32 = 1,
  CONF_PROP_I64 = 2,
  CONF_PROP_LIST = 3,
  CONF_PROP_BOOL = 4,
  CONF_PROP_STRING = 5,
};

// What a value from outside the program (the cloud's configuration update, the cloud's rules, any
// peer) may do to a property. Each row of the property directory declares it; a property registered
// without a kind is refused from outside until its kind is declared.
enum ConfOutsideKind : uint8_t {
  CONF_OUTSIDE_UNDECLARED = 0,  // refused: nobody has said what the property lets an outside value do
  CONF_OUTSIDE_SETTING,         // a preference, limit, feature switch or record: any value of its type
  CONF_OUTSIDE_ACCESS,          // an access right: only taken back ("0") from outside
  CONF_OUTSIDE_PATH,            // a folder or path the player writes into or shares: refused
  CONF_OUTSIDE_RUN,             // a program, macro or script to run: only cleared from outside
  CONF_OUTSIDE_KEYS,            // a key binding: refused
  CONF_OUTSIDE_NETWORK,         // a network address, port or device: refused
  CONF_OUTSIDE_EXPORT,          // makes the player write files or send data elsewhere: only turned off
  CONF_OUTSIDE_LANGUAGE,        // the interface language: one the player ships
  CONF_OUTSIDE_CLOUD_URL,       // a URL of the product's cloud: https, one of the cloud's hosts, no user
  CONF_OUTSIDE_LOG_LEVELS,      // log levels: I and above only
};

// One entry of the property directory.
struct ConfPropInfo {
  int32_t type = CONF_PROP_NONE;
  std::string defaultValue;
  uint8_t notForGuest = 0;  // 1: left out of the guest property view
  uint8_t deprecated = 0;   // 1: dropped from the file at every commit, refused by the API
  uint8_t outside = CONF_OUTSIDE_UNDECLARED;  // a ConfOutsideKind
  // The range a number from outside must lie in, both ends included. min > max: none is declared, and
  // a number from outside is refused until it is.
  int64_t min = 1;
  int64_t max = 0;
};
// A range's end that depends on the machine: the most memory the performance page offers an instance
// (confMaxInstanceRamMb). confRangeMax gives a property's real upper end.
inline constexpr int64_t kConfMaxInstanceRam = INT64_MAX;
int64_t confMaxInstanceRamMb();
int64_t confRangeMax(const ConfPropInfo& info);

// ---- Store ----
int confInit(const std::string& path, bool allowDeprecated, bool untyped);
int confLoad();  // only with the machine-wide configuration lock held
// Reads the file again. It waits at most kConfReadLockWait for the machine-wide lock (a reload often
// answers a peer's notice on the GUI thread): past it the values read before stay, with a W line, and
// XERR_TIMEDOUT is returned. confInit reads the file without the lock after that wait (a commit
// replaces the file by a rename, so one whole version of it is read), and says so.
inline constexpr std::chrono::milliseconds kConfReadLockWait{500};
int confReload();
int confCommit();
// The longest a commit waits for the machine-wide configuration lock: past it the commit fails with
// XERR_TIMEDOUT and its changes stay pending. Other holders keep the lock for one write.
inline constexpr std::chrono::milliseconds kConfCommitLockWait{10000};
int confCommitToFile(const std::string& path);
int confDiscard();
// Write, or drop, the pending changes (values and deletions) of the given full keys only, under the
// same locks, merge and temporary-file move as confCommit; every other pending change stays pending.
// A handler that changes settings on its own commits just its keys this way, so edits a user has not
// saved yet (an open settings page) never reach the file with it. Committing keys none of which is
// changed writes nothing and returns 0.
int confCommitKeys(const std::vector<std::string>& keys);
int confDiscardKeys(const std::vector<std::string>& keys);
bool confIsModified();
int confAddInstance(const std::string& name);
int confCopyInstance(const std::string& from, const std::string& to);
int confDeleteInstance(const std::string& name);

// The longest line of the file, its line end excluded: the one limit of the reader and of every writer,
// so that whatever is read can be written back (a line the writer refused would fail every commit).
inline constexpr size_t kConfMaxLineBytes = 4096;
inline constexpr bool confLineFits(size_t lineBytesWithoutEnd) { return lineBytesWithoutEnd <= kConfMaxLineBytes; }
// Whether key="value" is a line the reader takes back as it was written: a key of "lkv." and a name,
// holding no "=", no line break and no NUL, a value holding no line break and no NUL, and the line
// within confLineFits. 0, else XERR_2BIG (too long) or XERR_INVAL, with the reason in
// *why when given. Every writer of the file checks its entries with it before writing anything.
int confCheckEntry(std::string_view key, std::string_view value, std::string* why = nullptr);
// Whether an instance of this name can be written with every property of the instance directory (at
// its default); the same results. The directory is built by confInit or confBuildPropDirectory(true).
int confCheckInstanceName(const std::string& name, std::string* why = nullptr);

// ---- Property directory ----
void confRegisterProp(const std::string& name, int32_t type, const std::string& defaultValue, bool notForGuest,
                      bool deprecated);
void confRegisterInstanceProp(const std::string& name, int32_t type, const std::string& defaultValue,
                              bool notForGuest, bool deprecated);
void confBuildPropDirectory(bool withInstanceProps);
int32_t confGetPropType(const std::string& name, bool instanceProp);

// ---- Typed API by full key ----
bool confGetBool(const std::string& key);
bool confGetBoolDefaultWhenEmpty(const std::string& key, bool whenEmpty);
int32_t confGetI32(const std::string& key);
int64_t confGetI64(const std::string& key);
std::string confGetString(const std::string& key);
std::vector<std::string> confGetList(const std::string& key);
std::string confGetListString(const std::string& key);
std::string confGetStringInternal(const std::string& key, int32_t type);

int confSetBool(const std::string& key, bool value);
int confSetI32(const std::string& key, int32_t value);
int confSetI64(const std::string& key, int64_t value);
int confSetString(const std::string& key, const std::string& value);
int confSetList(const std::string& key, const std::vector<std::string>& items);
int confSetListString(const std::string& key, const std::string& value);
int confSetStringInternal(const std::string& key, int32_t type, const std::string& value);

// The declared kind of a full key's property (CONF_OUTSIDE_UNDECLARED for a key the directory does
// not list).
ConfOutsideKind confGetOutsideKind(const std::string& key);
// The interface languages the player ships, as "lkv.locale" holds them.
const std::vector<std::string>& confShippedLocales();
// Why the property's declared kind (or, for a number, its declared range) refuses this value from
// outside, or empty when it takes it. A URL
// of the product's cloud must be https, name a host of the cloud (the build's list, or the host of a
// cloud URL this machine's file holds) and carry no user part.
std::string confRefuseFromOutside(const std::string& key, const std::string& value);
// Whether a URL the cloud hands over (a file to download, the next address to ask) may be used: the
// same rule as a cloud URL property's value from outside (https, a host of the product's cloud, no
// user part).
bool confIsCloudUrl(const std::string& url);
// The one gate of every value from outside the program (the cloud's configuration update, the cloud's
// rules, any peer): only a key the property directory lists and that is loaded, a valid text of the
// property's type, no line break, and a value its declared kind takes (confRefuseFromOutside).
// Returns 0 when it may be set, XERR_NOENT for a key that is not there, XERR_INVAL (or XERR_2BIG) when
// refused; each refusal is logged at W with the key unless log is false. Changes nothing.
int confCheckFromOutside(const std::string& key, const std::string& value, bool log = true);
// confCheckFromOutside, then the value recorded as pending when it passes. Never stops the process.
// With log false nothing is logged: a caller that applies many members logs the first refusals and a
// count itself.
int confSetStringUnsafe(const std::string& key, const std::string& value, bool log = true);

// Checks the settings that steer the start (interface scale and renderer, and of the current instance
// when one is set: graphics engine and renderer, frame size, DPI, CPUs, memory) against the values the
// settings pages offer. An unusable stored value is logged at W and read as a safe default from then on,
// while the file keeps it as it is; a value set later in this process, or a new stored one, is read as
// it is. Returns how many were replaced by this call. No value in the file can then stop a start.
int confCheckStartupSettings();

// ---- The current instance ----
bool confGetInstanceBool(const std::string& prop);
int32_t confGetInstanceI32(const std::string& prop);
int64_t confGetInstanceI64(const std::string& prop);
std::string confGetInstanceString(const std::string& prop);
std::vector<std::string> confGetInstanceList(const std::string& prop);
int confSetInstanceBool(const std::string& prop, bool value);
int confSetInstanceI32(const std::string& prop, int32_t value);
int confSetInstanceI64(const std::string& prop, int64_t value);
int confSetInstanceString(const std::string& prop, const std::string& value);
int confSetInstanceList(const std::string& prop, const std::vector<std::string>& items);

int confSetCurrentInstance(const std::string& name);
// The full key of a property of the current instance ("lkv.instance.<name>.<prop>"), for confCommitKeys.
std::string confGetInstanceKey(const std::string& prop);
std::string confGetCurrentInstance();
std::set<std::string> confGetInstanceNames();

// ---- Modified tests, defaults, key check ----
bool confIsPropModified(const std::string& key);
bool confIsInstancePropModified(const std::string& prop);
int confRestorePropDefault(const std::string& key);
bool confValidateProp(const std::string& key, int32_t type, bool allowDeprecated);

// ---- Guest property block ----
// Called for every exported entry too long for an Android system property (full stored key, value).
using ConfOversizedCallback = std::function<void(const char* key, const char* value)>;
// Fills the buffer with "name=value\n" lines and a NUL; stores the needed size (NUL included) in
// *length. 0, or XERR_FBIG (27) with the buffer untouched when it is too small.
int confGetGuestProps(char* buffer, int32_t size, int32_t* length, const ConfOversizedCallback& onOversized);
