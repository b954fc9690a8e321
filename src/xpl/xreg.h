// Registry values. Included through xpl/xpl.h.
//
// This platform has no system registry, so the two hives the program uses live as JSON files under
// the system root (xplSysRoot()): registry/HKLM.json and registry/HKCU.json. Each hive maps a key
// path, written as the program writes it (backslashes, e.g. "SOFTWARE\Larkvale_zyn"), to its values:
//
//   { "SOFTWARE\\Larkvale_zyn": { "InstallDir": { "type": "REG_SZ", "data": "/opt/larkvale" },
//                                 "Count":      { "type": "REG_DWORD", "data": 3 },
//                                 "Blob":       { "type": "REG_BINARY", "hex": "00ff10" } } }
//
// String values are stored as UTF-16 with a terminating zero (the sizes callers see are those
// bytes); "data" holds them as UTF-8 text, and "hex" holds the raw bytes of any value that text or
// a number cannot carry exactly. Key paths and value names match ignoring ASCII case.
// Every write takes a flock on registry/<hive>.lock, re-reads the file, applies the change and
// writes the whole file to a temporary file that is renamed over it, so concurrent processes never
// lose each other's writes or see a torn file. Every read re-reads the file, so values written by
// another process are seen at once. Every call stands alone (open key, work, close).
#pragma once

#include <cstdint>
#include <string>

// The root keys the program uses.
enum XregRoot : int32_t {
  HKEY_LOCAL_MACHINE = 1,
  HKEY_CURRENT_USER = 2,
};

// Value types, with the numbers they have in stored data elsewhere.
enum XregType : uint32_t {
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_QWORD = 11,
};

// The REG_SZ value as UTF-8 (ending at its first NUL); on any failure, or for a value of another
// type (REG_EXPAND_SZ included), the default.
std::string xregGetString(XregRoot root, const std::string& subkey, const std::string& name,
                          const std::string& defaultValue);
// The REG_DWORD value, else the default.
int xregGetDword(XregRoot root, const std::string& subkey, const std::string& name, int defaultValue);
// Reads a value of any type: *size holds the buffer's size on entry and the value's size on
// success. 0 on success; 2 (file not found) on any failure, a missing key or a too-small buffer
// included.
int xregGetBinary(XregRoot root, const std::string& subkey, const std::string& name, void* data, uint32_t* size);
// Creates the key when missing and writes the value as REG_SZ: the UTF-16 text with its
// terminating zero (2 * length + 2 bytes). True on success.
bool xregSetString(XregRoot root, const std::string& subkey, const std::string& name, const std::string& value);
// Deletes the value; true on success (false when the key or the value is missing).
bool xregDeleteValue(XregRoot root, const std::string& subkey, const std::string& name);

// Writes a value of any type from its raw bytes (REG_DWORD: 4 bytes, REG_QWORD: 8 bytes, little-
// endian; string types: UTF-16 with the terminating zero), creating the key when missing. Used to
// prepare machine state (demo data, tests) that the program itself only reads. True on success.
bool xregSetValue(XregRoot root, const std::string& subkey, const std::string& name, XregType type,
                  const void* data, uint32_t size);
