/*
 * Checks the registry calls against their storage, one JSON file per hive under the test system
 * root. Values go in through xregSetString or xregSetValue and are read back in three ways: by the
 * typed readers, which fall back to a default, as raw bytes through rawValue, and in some tests
 * from the hive file itself. The helpers le and utf16z build the expected bytes. Some tests write
 * the hive file by hand, or change it from forked child processes, to show that reads follow the
 * file and that parallel writes do not lose each other's values. The fixture deletes the hives
 * before each test, so no test depends on another.
 */
#include "xpl/xpl.h"
#include "xpl/xreg_keys.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

const std::string kKey = "SOFTWARE\\Larkvale_zyn";

std::string hivePath(const char* hive) { return lkvtest::sysRoot() + "/registry/" + hive + ".json"; }

// The value's raw bytes, or nullopt when xregGetBinary fails.
std::optional<std::string> rawValue(XregRoot root, const std::string& key, const std::string& name) {
  // The size goes in as the buffer's capacity and comes back as the value's length. A value of
  // more than 256 bytes would not fit and would read as nullopt, just like a missing one.
  char buf[256];
  uint32_t size = sizeof buf;
  if (xregGetBinary(root, key, name, buf, &size) != 0) return std::nullopt;
  return std::string(buf, size);
}

// Gives the low n bytes of v, lowest first, whatever the byte order of the machine: le(0x12345678,
// 4) is 78 56 34 12.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The UTF-16LE bytes with a two-byte terminator, as REG_SZ data is stored: u"ab" gives 61 00 62 00
// 00 00.
std::string utf16z(const std::u16string& w) {
  std::string s;
  for (char16_t u : w) s += le(u, 2);
  return s + le(0, 2);
}

// Stores the bytes exactly as given and adds no terminator, which lets tests store malformed
// values under any type.
bool setRaw(XregRoot root, const std::string& key, const std::string& name, XregType type, const std::string& bytes) {
  return xregSetValue(root, key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Each test starts with no hives, also when the whole program runs in one process.
class Xreg : public testing::Test {
 protected:
  // remove_all does not fail when the directory is absent, as before the first write.
  void SetUp() override { std::filesystem::remove_all(lkvtest::sysRoot() + "/registry"); }
};

TEST_F(Xreg, SetStringStoresUtf16WithItsZero) {
  struct Case {
    std::string text;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"/opt/larkvale", u"/opt/larkvale"},
      {"Caf\xc3\xa9 \xf0\x9f\x98\x80", u"Caf\u00e9 \xD83D\xDE00"},
      {"C:\\Program Files\\Larkvale", u"C:\\Program Files\\Larkvale"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", c.text));
    EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", "dflt"), c.text);
    auto raw = rawValue(HKEY_LOCAL_MACHINE, kKey, "InstallDir");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, utf16z(c.wide));
    // The size counts UTF-16 units, not characters: the text with the emoji has 7 units, two of
    // them a surrogate pair, and so takes 7 * 2 + 2 = 16 bytes.
    EXPECT_EQ(raw->size(), c.wide.size() * 2 + 2);
  }
  // The empty text is a REG_SZ of 2 bytes, not a missing value.
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kKey, "Empty", ""));
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, kKey, "Empty"), std::string(2, '\0'));
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, "Empty", "dflt"), "");
}

TEST_F(Xreg, EveryTypeRoundTripsAndReadersCheckTheType) {
  const std::string expand = utf16z(u"%ProgramFiles%\\X");
  // The explicit length is needed because the data starts with a NUL, where a plain literal would
  // end.
  const std::string binary("\x00\x01\xfe\xff\x00", 5);
  ASSERT_TRUE(setRaw(HKEY_CURRENT_USER, kKey, "Expand", REG_EXPAND_SZ, expand));
  ASSERT_TRUE(setRaw(HKEY_CURRENT_USER, kKey, "Dword", REG_DWORD, le(0x12345678, 4)));
  ASSERT_TRUE(setRaw(HKEY_CURRENT_USER, kKey, "DwordMax", REG_DWORD, le(0xFFFFFFFF, 4)));
  ASSERT_TRUE(setRaw(HKEY_CURRENT_USER, kKey, "Qword", REG_QWORD, le(0x8877665544332211ull, 8)));
  ASSERT_TRUE(setRaw(HKEY_CURRENT_USER, kKey, "Bin", REG_BINARY, binary));
  ASSERT_TRUE(setRaw(HKEY_CURRENT_USER, kKey, "EmptyBin", REG_BINARY, ""));

  // xregGetBinary reads every type as stored.
  EXPECT_EQ(rawValue(HKEY_CURRENT_USER, kKey, "Expand"), expand);
  EXPECT_EQ(rawValue(HKEY_CURRENT_USER, kKey, "Dword"), le(0x12345678, 4));
  EXPECT_EQ(rawValue(HKEY_CURRENT_USER, kKey, "Qword"), le(0x8877665544332211ull, 8));
  EXPECT_EQ(rawValue(HKEY_CURRENT_USER, kKey, "Bin"), binary);
  // A value of no bytes still exists: the result is an empty string, not nullopt.
  EXPECT_EQ(rawValue(HKEY_CURRENT_USER, kKey, "EmptyBin"), "");

  EXPECT_EQ(xregGetDword(HKEY_CURRENT_USER, kKey, "Dword", -5), 0x12345678);
  // The reader returns a signed number, so 0xFFFFFFFF comes back as -1. The default of 7 shows
  // that this is the stored value and not the fallback.
  EXPECT_EQ(xregGetDword(HKEY_CURRENT_USER, kKey, "DwordMax", 7), -1);
  // A value of another type reads as the default, REG_EXPAND_SZ included.
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, kKey, "Expand", "dflt"), "dflt");
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, kKey, "Dword", "dflt"), "dflt");
  EXPECT_EQ(xregGetDword(HKEY_CURRENT_USER, kKey, "Qword", -5), -5);
  EXPECT_EQ(xregGetDword(HKEY_CURRENT_USER, kKey, "Bin", -5), -5);
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kKey, "Sz", "12"));
  EXPECT_EQ(xregGetDword(HKEY_CURRENT_USER, kKey, "Sz", -5), -5);
  // The hives are separate.
  EXPECT_EQ(xregGetDword(HKEY_LOCAL_MACHINE, kKey, "Dword", -5), -5);
}

TEST_F(Xreg, BytesThatTextCannotCarrySurviveTheFile) {
  // A lone surrogate, an embedded NUL and an odd size cannot be written as JSON text; they must
  // still come back byte for byte.
  const std::string lone = utf16z(u"a\xD800z");
  const std::string embedded = utf16z(std::u16string(u"ab\0cd", 5));
  const std::string odd("\x41\x00\x42", 3);
  ASSERT_TRUE(setRaw(HKEY_LOCAL_MACHINE, kKey, "Lone", REG_SZ, lone));
  ASSERT_TRUE(setRaw(HKEY_LOCAL_MACHINE, kKey, "Embedded", REG_SZ, embedded));
  ASSERT_TRUE(setRaw(HKEY_LOCAL_MACHINE, kKey, "Odd", REG_SZ, odd));
  ASSERT_TRUE(setRaw(HKEY_LOCAL_MACHINE, kKey, "ShortDword", REG_DWORD, "\x01\x02"));
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, kKey, "Lone"), lone);
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, kKey, "Embedded"), embedded);
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, kKey, "Odd"), odd);
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, kKey, "ShortDword"), std::string("\x01\x02"));
  // Reading as text converts to UTF-8, where the lone surrogate becomes U+FFFD (ef bf bd). Only
  // the raw read gives the stored bytes back.
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, "Lone", ""), "a\xef\xbf\xbdz");
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, "Embedded", ""), "ab");  // ends at the first NUL
  // Two bytes are no full DWORD, so the default is returned although the type matches.
  EXPECT_EQ(xregGetDword(HKEY_LOCAL_MACHINE, kKey, "ShortDword", 9), 9);
}

TEST_F(Xreg, BinaryFailuresReturnFileNotFound) {
  char buf[4];
  uint32_t size = sizeof buf;
  EXPECT_EQ(xregGetBinary(HKEY_LOCAL_MACHINE, "No\\Such\\Key", "x", buf, &size), 2);  // no hive file yet
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kKey, "Long", "abcdef"));
  EXPECT_EQ(xregGetBinary(HKEY_LOCAL_MACHINE, "No\\Such\\Key", "x", buf, &size), 2);
  EXPECT_EQ(xregGetBinary(HKEY_LOCAL_MACHINE, kKey, "Missing", buf, &size), 2);
  // Set again before the next call, because the size is both input and output.
  size = sizeof buf;
  EXPECT_EQ(xregGetBinary(HKEY_LOCAL_MACHINE, kKey, "Long", buf, &size), 2);  // 14 bytes do not fit
  // A buffer that is too small gives the same error code as a missing value, but the size then
  // tells the need: 6 letters and the terminator, 7 units of 2 bytes.
  EXPECT_EQ(size, 14u);
  size = 0;
  EXPECT_EQ(xregGetBinary(HKEY_LOCAL_MACHINE, kKey, "Long", nullptr, &size), 0);  // a size query
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(xregGetBinary(static_cast<XregRoot>(99), kKey, "Long", buf, &size), 2);
  EXPECT_FALSE(xregSetString(static_cast<XregRoot>(99), kKey, "Long", "x"));
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, kKey, "Long", "dflt"), "dflt");
}

TEST_F(Xreg, KeysAndNamesMatchIgnoringCaseAndKeepTheirText) {
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "guid", "g-1"));
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, "software\\larkvale x", "GUID", ""), "g-1");
  // Finds the existing entry despite the other spelling and replaces only its data. The key and
  // the name keep the text of the first write, which the file checks below confirm.
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, "Software\\LARKVALE X", "Guid", "g-2"));  // same value
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "guid", ""), "g-2");
  const std::string file = lkvtest::readFile(hivePath("HKCU"));
  // JSON escapes the backslash too, so the file holds two of them, written as four in this
  // literal.
  EXPECT_NE(file.find("\"SOFTWARE\\\\Larkvale X\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"guid\""), std::string::npos) << file;
  EXPECT_EQ(file.find("LARKVALE"), std::string::npos) << file;
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale", "guid", "none"), "none");  // no prefix match
}

TEST_F(Xreg, SubkeysAreListedOnceInNameOrder) {
  for (const char* key : {"SOFTWARE\\larkvale_b", "SOFTWARE\\Larkvale\\Deep\\Deeper", "software\\LARKVALE\\Other",
                          "SOFTWARE\\Alpha", "SOFTWAREX\\No", "SOFTWARE"})
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, key, "v", "1"));
  // Only the next path component counts. Two keys that spell Larkvale differently give one entry,
  // in the spelling written first; SOFTWAREX merely shares the leading letters, and SOFTWARE is
  // not its own subkey.
  EXPECT_EQ(xregListSubkeys(HKEY_LOCAL_MACHINE, "Software"),
            (std::vector<std::string>{"Alpha", "Larkvale", "larkvale_b"}));
  // Deep is listed although no value was ever set in it directly; it exists only as part of the
  // path to Deeper.
  EXPECT_EQ(xregListSubkeys(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale"), (std::vector<std::string>{"Deep", "Other"}));
  EXPECT_TRUE(xregListSubkeys(HKEY_LOCAL_MACHINE, "SOFTWARE\\Alpha").empty());
  EXPECT_TRUE(xregListSubkeys(HKEY_CURRENT_USER, "SOFTWARE").empty());
}

TEST_F(Xreg, DeleteDeletesOnceAndOnlyThatValue) {
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kKey, "A", "1"));
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kKey, "B", "2"));
  EXPECT_TRUE(xregDeleteValue(HKEY_LOCAL_MACHINE, kKey, "a"));
  EXPECT_FALSE(xregDeleteValue(HKEY_LOCAL_MACHINE, kKey, "A"));
  EXPECT_FALSE(xregDeleteValue(HKEY_LOCAL_MACHINE, "Other", "B"));
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, "A", "gone"), "gone");
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, "B", ""), "2");
}

TEST_F(Xreg, HandWrittenHiveIsRead) {
  // The form in which demo data and tests seed values without the program.
  std::filesystem::create_directories(lkvtest::sysRoot() + "/registry");
  // In a raw string the double backslash reaches the file as it stands, and JSON reads it as one.
  // Numbers and texts use "data", while binary values use "hex" with digits of either case.
  lkvtest::writeFile(hivePath("HKLM"), R"({
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
      "CurrentMajorVersionNumber": {"type": "REG_DWORD", "data": 10},
      "CurrentMinorVersionNumber": {"type": "REG_DWORD", "data": -1},
      "CurrentBuildNumber": {"type": "REG_SZ", "data": "19045"},
      "Path": {"type": "REG_EXPAND_SZ", "data": "%SystemRoot%"},
      "Big": {"type": "REG_QWORD", "data": 18446744073709551615},
      "Blob": {"type": "REG_BINARY", "hex": "00Ff10"},
      "TooBig": {"type": "REG_DWORD", "data": 4294967296},
      "Odd": {"type": "REG_WHATEVER", "data": 1}
    }
  })");
  const std::string k = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(xregGetDword(HKEY_LOCAL_MACHINE, k, "CurrentMajorVersionNumber", 0), 10);
  EXPECT_EQ(xregGetDword(HKEY_LOCAL_MACHINE, k, "CurrentMinorVersionNumber", 0), -1);
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, k, "CurrentBuildNumber", "0"), "19045");
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, k, "Path"), utf16z(u"%SystemRoot%"));
  // The number is 2^64 - 1, so all eight bytes are ff. It must not pass through a signed or
  // floating type on the way, or bits would be lost.
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, k, "Big"), std::string(8, '\xff'));
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, k, "Blob"), std::string("\x00\xff\x10", 3));
  // 4294967296 is 2^32, one more than a DWORD can hold. It reads as the default rather than being
  // cut to 0, and like the unknown type below it leaves the other values readable.
  EXPECT_EQ(xregGetDword(HKEY_LOCAL_MACHINE, k, "TooBig", 3), 3);
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, k, "Odd"), std::nullopt);
  // A write keeps every value it did not touch.
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, k, "CurrentVersion", "6.3"));
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, k, "CurrentBuildNumber", "0"), "19045");
  EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, k, "Blob"), std::string("\x00\xff\x10", 3));
}

TEST_F(Xreg, DamagedHiveIsNeitherReadNorOverwritten) {
  std::filesystem::create_directories(lkvtest::sysRoot() + "/registry");
  // Three braces are opened and one is closed, so the text is not valid JSON although its one
  // value looks complete.
  const std::string damaged = "{\"SOFTWARE\": {\"x\": {\"type\": \"REG_SZ\", \"data\": \"y\"}";  // cut short
  lkvtest::writeFile(hivePath("HKLM"), damaged);
  EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, "SOFTWARE", "x", "dflt"), "dflt");
  // Writing has to fail here: starting from an empty hive instead would replace the damaged file
  // and destroy whatever could still be recovered from it. The comparison below checks that the
  // file kept its exact bytes.
  EXPECT_FALSE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE", "z", "1"));
  EXPECT_FALSE(xregDeleteValue(HKEY_LOCAL_MACHINE, "SOFTWARE", "x"));
  EXPECT_EQ(lkvtest::readFile(hivePath("HKLM")), damaged);
  // The other hive is unaffected.
  EXPECT_TRUE(xregSetString(HKEY_CURRENT_USER, "SOFTWARE", "z", "1"));
}

// Runs fn in a child process and returns its exit status.
template <typename Fn>
pid_t spawnChild(int startFd, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    char go;
    // With a descriptor the child blocks until it gets one byte, which lets several children start
    // together. Status 3 means that no byte came, and 1 that fn returned false.
    if (startFd >= 0 && read(startFd, &go, 1) != 1) _exit(3);
    // _exit skips the exit handlers and the buffered output inherited from the parent, which would
    // otherwise run or be printed a second time.
    _exit(fn() ? 0 : 1);
  }
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives 100 plus its number, for example 109 for SIGKILL, so a crash
  // cannot be taken for one of the statuses 0, 1 and 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(Xreg, ValueWrittenByAnotherProcessIsSeen) {
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kKey, "v", "before"));
  // Reading here first matters: if this process kept a copy of the hive, the read after the
  // child's write would return the old text.
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, kKey, "v", ""), "before");
  pid_t child = spawnChild(-1, [] { return xregSetString(HKEY_CURRENT_USER, kKey, "v", "after"); });
  ASSERT_EQ(waitChild(child), 0);
  EXPECT_EQ(xregGetString(HKEY_CURRENT_USER, kKey, "v", ""), "after");
}

TEST_F(Xreg, ConcurrentWritersLoseNothingAndReadersNeverSeeATornFile) {
  constexpr int kWrites = 60;
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kKey, "Sentinel", "here"));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  auto writer = [](char tag) {
    return [tag] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = std::string(1, tag) + std::to_string(i);
        // The index sits in the low bits and the writer's letter in the top byte, so 'A' with
        // index 2 stores 0x41000002 and a mix-up between writers would show.
        uint32_t v = static_cast<uint32_t>(i) | (static_cast<uint32_t>(tag) << 24);
        // Odd indexes store their own name as text and even ones a DWORD; the check at the end
        // uses the same rule.
        bool ok = (i % 2) ? xregSetString(HKEY_LOCAL_MACHINE, kKey, name, name)
                          : xregSetValue(HKEY_LOCAL_MACHINE, kKey, name, REG_DWORD, &v, 4);
        if (!ok) return false;
      }
      return true;
    };
  };
  pid_t a = spawnChild(start[0], writer('A'));
  pid_t b = spawnChild(start[0], writer('B'));
  // Reads while the writers run: each must find the untouched sentinel.
  pid_t reader = spawnChild(start[0], [] {
    for (int i = 0; i < 300; ++i)
      if (xregGetString(HKEY_LOCAL_MACHINE, kKey, "Sentinel", "") != "here") return false;
    return true;
  });
  // One byte for each of the three children, since each consumes exactly one. They are written
  // only after all forks, so that the writers and the reader overlap.
  ASSERT_EQ(write(start[1], "ggg", 3), 3);
  close(start[0]);
  close(start[1]);
  EXPECT_EQ(waitChild(a), 0);
  EXPECT_EQ(waitChild(b), 0);
  EXPECT_EQ(waitChild(reader), 0);
  // All 120 values must be there. A writer that read the hive, changed it and wrote it back
  // without excluding the other would drop values the other had just added.
  for (char tag : {'A', 'B'}) {
    for (int i = 0; i < kWrites; ++i) {
      const std::string name = std::string(1, tag) + std::to_string(i);
      if (i % 2) {
        EXPECT_EQ(xregGetString(HKEY_LOCAL_MACHINE, kKey, name, "lost"), name);
      } else {
        EXPECT_EQ(xregGetDword(HKEY_LOCAL_MACHINE, kKey, name, -1), i | (tag << 24)) << name;
      }
    }
  }
  // No write may leave its temporary file beside the hive.
  EXPECT_FALSE(std::filesystem::exists(hivePath("HKLM") + ".tmp"));
}

}  // namespace
