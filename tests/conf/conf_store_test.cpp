#include <filesystem>
#include <map>
#include <set>

#include <functional>

#include "conf_test_util.h"

using conftest::ConfTest;
using conftest::logged;

namespace {

// The lines of a file, without their LF.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : linesOf(text))
    if (l == line) return true;
  return false;
}

}  // namespace

TEST_F(ConfTest, LoadAcceptsOrRefusesLines) {
  const std::string longValue4096(4096 - std::string("lkv.locale=\"\"").size(), 'v');
  confBuildPropDirectory(true);
  size_t longestTail = 0;  // of the instance directory: a property's name and default together
  for (const auto& [prop, info] : confCtx().instancePropDirectory)
    longestTail = std::max(longestTail, prop.size() + info.defaultValue.size());
  ASSERT_GT(longestTail, 0u);
  // "lkv.instance." name "." prop "=\"" default "\"" in 4096 bytes.
  const size_t longestName = 4096 - std::string("lkv.instance..=\"\"").size() - longestTail;
  struct Case {
    const char* what;
    std::string content;
    int result;
    const char* message;
  } cases[] = {
      {"empty file", "", 0, nullptr},
      {"no LF after the last line", "lkv.locale=\"de\"", 0, nullptr},
      {"CR LF line ends", "lkv.locale=\"de\"\r\nlkv.country=\"AT\"\r\n", 0, nullptr},
      {"line of 4096 bytes", "lkv.locale=\"" + longValue4096 + "\"\n", 0, nullptr},
      {"line of 4097 bytes", "lkv.locale=\"" + longValue4096 + "v\"\n", -1, "conf file not in correct format"},
      {"trailing empty line", "lkv.locale=\"de\"\n\n", -1, "conf file not in correct format"},
      {"empty line inside", "lkv.locale=\"de\"\n\nlkv.country=\"AT\"\n", -1, "conf file not in correct format"},
      {"no equals sign", "lkv.locale\n", -1, "conf file not in correct format"},
      {"ends at the equals sign", "lkv.locale=\n", -1, "conf file not in correct format"},
      // A file cut off inside its last value: the closing quote is gone, the value must not shrink.
      {"last line cut off", "lkv.locale=\"de\"\nlkv.instance.Pie64.ram=\"204", -1,
       "conf file not in correct format, lkv.instance.Pie64.ram=\"204"},
      {"value without quotes", "lkv.locale=xyz\n", -1, "conf file not in correct format, lkv.locale=xyz"},
      {"one quote only", "lkv.locale=\"\n", -1, "conf file not in correct format"},
      {"no opening quote", "lkv.locale=de\"\n", -1, "conf file not in correct format"},
      {"control bytes are shown escaped", std::string("lkv.locale=\x1b[2J\x07\n"), -1,
       "conf file not in correct format, lkv.locale=\\x1b[2J\\x07"},
      {"unknown global", "lkv.nope=\"1\"\n", -1, "lkv.nope prop not found in prop dir: lkv.nope=\"1\""},
      {"not an lkv key", "other.locale=\"1\"\n", -1, "other.locale prop not found in prop dir"},
      {"unknown instance property", "lkv.instance.Pie64.nope=\"1\"\n", -1,
       "lkv.instance.Pie64.nope prop not found in iprop dir"},
      // A NUL would cut the value short unseen: refused with the key named. Integers that do not fit
      // their type load (they read as the nearest limit) and are named.
      {"NUL inside a value", std::string("lkv.locale=\"de\0AT\"\n", 19), -1,
       "conf file value of lkv.locale holds a NUL byte"},
      // Nor is a line taken that a commit could not write back: every later commit would fail.
      {"CR inside a value", "lkv.locale=\"de\rAT\"\n", -1,
       "conf file value of lkv.locale cannot be written back: the value holds a line break or a NUL"},
      {"instance name too long for its other keys", "lkv.instance." + std::string(4070, 'x') + ".dpi=\"1\"\n", -1,
       "cannot be written back: the instance's key"},
      // The longest property of the instance directory at its default makes the longest line.
      {"instance name whose longest line holds 4096 bytes", "lkv.instance." + std::string(longestName, 'x') + ".dpi=\"1\"\n",
       0, nullptr},
      {"instance name whose longest line holds 4097 bytes",
       "lkv.instance." + std::string(longestName + 1, 'x') + ".dpi=\"1\"\n", -1,
       "cannot be written back: the instance's key"},
      {"a key of the prefix alone", "lkv.=\"1\"\n", -1,
       "conf file value of lkv. cannot be written back: the key is not \"lkv.\" and a name"},
      {"integer beyond 64 bits", "lkv.instance.Pie64.ram=\"99999999999999999999\"\n", 0,
       "conf file value of lkv.instance.Pie64.ram is out of range: 99999999999999999999, read as 2147483647"},
      {"32-bit integer one past its maximum", "lkv.instance.Pie64.ram=\"2147483648\"\n", 0,
       "conf file value of lkv.instance.Pie64.ram is out of range: 2147483648, read as 2147483647"},
      {"32-bit integer one past its minimum", "lkv.mim.max_fps=\"-2147483649\"\n", 0,
       "conf file value of lkv.mim.max_fps is out of range: -2147483649, read as -2147483648"},
      {"32-bit integer extremes", "lkv.instance.Pie64.ram=\"2147483647\"\nlkv.mim.max_fps=\"-2147483648\"\n", 0,
       nullptr},
  };
  for (const Case& c : cases) {
    conftest::clearLogs();
    EXPECT_EQ(load(c.content), c.result) << c.what;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.what;
    }
    // A file that is refused is kept as it is.
    EXPECT_EQ(file(), c.content) << c.what;
  }
  conftest::clearLogs();
  std::filesystem::remove(path);
  EXPECT_EQ(confInit(path, false, false), -1);
  EXPECT_TRUE(logged("open failed for " + path));
}

TEST_F(ConfTest, ValueBytesBetweenTheQuotesAreKeptUnexamined) {
  ASSERT_EQ(load("lkv.locale=\"x\"y\"\nlkv.country=\"a\"\nlkv.dns_server=\"\"\nlkv.guid=\"=\"\n"), 0);
  EXPECT_EQ(confGetString("lkv.locale"), "x\"y");
  EXPECT_EQ(confGetString("lkv.country"), "a");
  EXPECT_EQ(confGetString("lkv.dns_server"), "");
  EXPECT_EQ(confGetString("lkv.guid"), "=");

  const std::string tricky = "say \"hi\" a=b \"";
  confSetString("lkv.locale", tricky);
  ASSERT_EQ(confCommit(), 0);
  EXPECT_TRUE(hasLine(file(), "lkv.locale=\"" + tricky + "\""));
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetString("lkv.locale"), tricky);
}

TEST_F(ConfTest, CommitWritesEveryKeySortedAndCompletesInstances) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.instance.Pie64.abi_list=\"x86\"\n"), 0);
  confSetBool("lkv.enable_adb_access", true);
  ASSERT_EQ(confCommit(), 0);
  const std::string text = file();
  auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 135u + 64u);
  std::vector<std::string> keys;
  for (const auto& line : lines) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(text.back(), '\n');
  size_t a = text.find("lkv.enable_adb_access=\"1\"\n"), b = text.find("lkv.instance.Pie64.abi_list=\"x86\"\n"),
         c = text.find("lkv.locale=\"de\"\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(hasLine(text, "lkv.instance.Pie64.dpi=\"240\""));
  EXPECT_TRUE(hasLine(text, "lkv.shortcut.toggle_fullscreen=\"F11\""));
  EXPECT_FALSE(std::filesystem::exists(path + "-temp"));
  EXPECT_FALSE(confIsModified());
}

TEST_F(ConfTest, AValueTheFileCannotHoldIsRefusedWhereItIsSet) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.instance.Pie64.ram=\"2048\"\n"), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  const std::string adKey = "lkv.instance.Pie64.android_google_ad_id";
  // A line holds the key, = and the quotes in at most 4096 bytes, its LF not counted.
  const size_t largest = 4096 - adKey.size() - 3;
  EXPECT_EQ(confSetInstanceString("android_google_ad_id", std::string(4060, 'a')), XERR_2BIG);
  EXPECT_TRUE(logged("refused " + adKey));
  EXPECT_EQ(confSetStringUnsafe(adKey, std::string(largest + 1, 'b')), XERR_2BIG);
  EXPECT_EQ(confGetInstanceString("android_google_ad_id"), "");
  // Nothing is left pending that would fail the commits after it.
  confSetString("lkv.locale", "fr");
  ASSERT_EQ(confCommit(), 0);
  EXPECT_TRUE(hasLine(file(), "lkv.locale=\"fr\""));
  EXPECT_TRUE(hasLine(file(), adKey + "=\"\""));
  // The largest value that fits is written and read back whole.
  ASSERT_EQ(confSetInstanceString("android_google_ad_id", std::string(largest, 'c')), 0);
  ASSERT_EQ(confCommit(), 0);
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetInstanceString("android_google_ad_id"), std::string(largest, 'c'));
}

// Whatever line the reader takes, a commit writes back: a line of 4095 or 4096 bytes (its LF not
// counted) must not fail every commit while it is in the file.
TEST_F(ConfTest, LinesOfTheLongestLengthReadAreWrittenBack) {
  for (size_t length : {size_t(4095), size_t(4096)}) {
    SCOPED_TRACE(length);
    const std::string line = "lkv.locale=\"" + std::string(length - std::string("lkv.locale=\"\"").size(), 'v') + "\"";
    ASSERT_EQ(line.size(), length);
    ASSERT_EQ(load(line + "\n"), 0);
    ASSERT_EQ(confSetString("lkv.country", "AT"), 0);
    ASSERT_EQ(confCommit(), 0);
    EXPECT_TRUE(hasLine(file(), line));
    EXPECT_TRUE(hasLine(file(), "lkv.country=\"AT\""));
    // The same value set anew is taken; one byte more is refused where it is set.
    ASSERT_EQ(confSetString("lkv.locale", std::string(length - 13, 'w')), 0);
    ASSERT_EQ(confCommit(), 0);
    EXPECT_EQ(confSetString("lkv.locale", std::string(4096 - 13 + 1, 'w')), XERR_2BIG);
  }
}

// Every way into the file refuses an entry the reader would refuse, before anything is pending: an
// instance name too long for a line, a key the reader would split at its "=", a NUL.
TEST_F(ConfTest, EntriesTheReaderWouldRefuseNeverBecomePending) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.instance.Pie64.ram=\"2048\"\n"), 0);
  // The key "lkv.instance.<name>.dpi" with its value just fits; the instance's longer keys do not.
  const std::string longName(4071, 'n');
  struct Case {
    const char* what;
    int rc;
    int expected;
  } cases[] = {
      {"an instance name too long for a line", confSetI32("lkv.instance." + longName + ".dpi", 160), XERR_2BIG},
      {"an instance name holding =", confSetI32("lkv.instance.a=b.dpi", 160), XERR_INVAL},
      {"a value holding a NUL", confSetString("lkv.locale", std::string("d\0e", 3)), XERR_INVAL},
      {"the same from outside", confSetStringUnsafe("lkv.locale", std::string("d\0e", 3)), XERR_INVAL},
      {"a copy to a name too long for a line", confCopyInstance("Pie64", longName), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_TRUE(logged("refused lkv.instance.a=b.dpi: the key holds"));
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"Pie64"});
  EXPECT_FALSE(confIsModified());
  // What is set next is written, and the file loads again.
  confSetString("lkv.locale", "fr");
  ASSERT_EQ(confCommit(), 0);
  EXPECT_EQ(file().find(longName), std::string::npos);
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetString("lkv.locale"), "fr");
}

TEST_F(ConfTest, CommitOfAnUnchangedValueWritesNothing) {
  ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
  confSetString("lkv.locale", "de");
  EXPECT_FALSE(confIsModified());
  lkvtest::writeFile(path, "lkv.locale=\"fr\"\n");  // another process's commit
  EXPECT_EQ(confCommit(), 0);
  EXPECT_TRUE(logged("No changes in conf file, so nothing to commit."));
  EXPECT_EQ(file(), "lkv.locale=\"fr\"\n");
}

TEST_F(ConfTest, CommitLaysOwnChangesOverWhatOthersWrote) {
  ASSERT_EQ(load("lkv.locale=\"de\"\nlkv.country=\"AT\"\n"), 0);
  confSetString("lkv.locale", "en");
  // Meanwhile another process changed both keys and added an instance.
  lkvtest::writeFile(path, "lkv.locale=\"fr\"\nlkv.country=\"FR\"\nlkv.instance.Nougat64.dpi=\"320\"\n");
  ASSERT_EQ(confCommit(), 0);
  const std::string text = file();
  EXPECT_TRUE(hasLine(text, "lkv.locale=\"en\""));
  EXPECT_TRUE(hasLine(text, "lkv.country=\"FR\""));
  EXPECT_TRUE(hasLine(text, "lkv.instance.Nougat64.dpi=\"320\""));
  EXPECT_EQ(confGetString("lkv.country"), "FR");
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"Nougat64"});
}

TEST_F(ConfTest, ReloadKeepsPendingChangesShadowingTheFile) {
  ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
  confSetString("lkv.locale", "en");
  lkvtest::writeFile(path, "lkv.locale=\"fr\"\nlkv.country=\"FR\"\n");
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetString("lkv.locale"), "en");
  EXPECT_EQ(confGetString("lkv.country"), "FR");
  EXPECT_TRUE(confIsModified());
  confDiscard();
  EXPECT_EQ(confGetString("lkv.locale"), "fr");
  EXPECT_FALSE(confIsModified());
}

TEST_F(ConfTest, FailedCommitKeepsChangesPendingForTheNextOne) {
  ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
  const std::string before = file();
  confSetString("lkv.country", "AT");
  // The temporary file cannot be made (its name is taken by a folder), as on a failing disk.
  std::filesystem::create_directory(path + "-temp");
  EXPECT_NE(confCommit(), 0);
  EXPECT_TRUE(logged("xfileOpen failed"));
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(confIsModified());
  EXPECT_TRUE(confIsPropModified("lkv.country"));
  EXPECT_EQ(confGetString("lkv.country"), "AT");

  std::filesystem::remove(path + "-temp");
  confSetString("lkv.locale", "en");
  ASSERT_EQ(confCommit(), 0);
  EXPECT_TRUE(hasLine(file(), "lkv.country=\"AT\""));
  EXPECT_TRUE(hasLine(file(), "lkv.locale=\"en\""));
}

TEST_F(ConfTest, CommitOverAMissingOrBrokenFileFailsAndKeepsChanges) {
  ASSERT_EQ(load(""), 0);
  confSetString("lkv.locale", "en");
  std::filesystem::remove(path);
  EXPECT_EQ(confCommit(), -1);
  EXPECT_FALSE(std::filesystem::exists(path));  // the store never creates the file
  lkvtest::writeFile(path, "garbage\n");
  EXPECT_EQ(confCommit(), -1);
  EXPECT_EQ(file(), "garbage\n");
  lkvtest::writeFile(path, "");
  ASSERT_EQ(confCommit(), 0);
  EXPECT_TRUE(hasLine(file(), "lkv.locale=\"en\""));
}

TEST_F(ConfTest, DeleteInstanceRemovesItsLinesAtCommitDiscardKeepsThem) {
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\nlkv.instance.Pie64_1.dpi=\"160\"\n"), 0);
  confDeleteInstance("Pie64");
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"Pie64_1"});
  EXPECT_TRUE(confIsModified());
  confDiscard();
  EXPECT_FALSE(confIsModified());
  ASSERT_EQ(confReload(), 0);

  confDeleteInstance("Pie64");
  confDeleteInstance("NeverExisted");
  ASSERT_EQ(confCommit(), 0);
  const std::string text = file();
  EXPECT_EQ(text.find("lkv.instance.Pie64."), std::string::npos);
  EXPECT_TRUE(hasLine(text, "lkv.instance.Pie64_1.dpi=\"160\""));
}

TEST_F(ConfTest, CopyInstanceCopiesLoadedValuesAtTheNextCommit) {
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\n"), 0);
  EXPECT_EQ(confCopyInstance("Missing", "X"), -1);
  EXPECT_TRUE(logged("Instance Missing doesn't exist"));
  confSetI32("lkv.instance.Pie64.cpus", 8);  // pending values of the source are not copied
  ASSERT_EQ(confCopyInstance("Pie64", "Pie64_2"), 0);
  EXPECT_EQ(confGetInstanceNames(), (std::set<std::string>{"Pie64", "Pie64_2"}));
  ASSERT_EQ(confCommit(), 0);
  const std::string text = file();
  EXPECT_TRUE(hasLine(text, "lkv.instance.Pie64_2.dpi=\"320\""));
  EXPECT_TRUE(hasLine(text, "lkv.instance.Pie64_2.cpus=\"\""));
  EXPECT_TRUE(hasLine(text, "lkv.instance.Pie64.cpus=\"8\""));
}

TEST_F(ConfTest, InstanceMadeBySetterIsWrittenWithItsSetKeysOnly) {
  ASSERT_EQ(load(""), 0);
  confSetI32("lkv.instance.Fresh.dpi", 160);
  EXPECT_EQ(confGetString("lkv.instance.Fresh.display_name"), "Larkvale");
  ASSERT_EQ(confCommit(), 0);
  size_t keys = 0;
  for (const auto& line : linesOf(file())) keys += line.starts_with("lkv.instance.Fresh.");
  EXPECT_EQ(keys, 1u);
  ASSERT_EQ(confReload(), 0);
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"Fresh"});
  EXPECT_EQ(confGetI32("lkv.instance.Fresh.adb_port"), 5555);
}

TEST_F(ConfTest, DeprecatedKeysLeaveTheFileAtCommit) {
  ASSERT_EQ(load(""), 0);
  confRegisterProp("old_switch", CONF_PROP_BOOL, "0", false, true);
  lkvtest::writeFile(path, "lkv.locale=\"de\"\nlkv.old_switch=\"1\"\n");
  ASSERT_EQ(confReload(), 0);
  confSetString("lkv.country", "AT");
  ASSERT_EQ(confCommit(), 0);
  EXPECT_EQ(file().find("old_switch"), std::string::npos);
  EXPECT_TRUE(hasLine(file(), "lkv.locale=\"de\""));
}

TEST_F(ConfTest, UntypedModeTakesEveryLkvKeyAsAString) {
  lkvtest::writeFile(path, "lkv.unknown_to_us=\"abc\"\nlkv.instance.X.whatever=\"7\"\n");
  ASSERT_EQ(confInit(path, false, true), 0);
  EXPECT_EQ(confGetString("lkv.unknown_to_us"), "abc");
  EXPECT_EQ(confGetI32("lkv.instance.X.whatever"), 7);  // checked as a string property
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"X"});
  confSetString("lkv.unknown_to_us", "def");
  ASSERT_EQ(confCommit(), 0);
  EXPECT_EQ(file(), "lkv.instance.X.whatever=\"7\"\nlkv.unknown_to_us=\"def\"\n");
  lkvtest::writeFile(path, "other=\"1\"\n");
  EXPECT_EQ(confReload(), -1);
}

// Each reload makes the model from the file alone, whatever the model held before: every global key at
// its default, every key of each instance the file names at its default, the file's values over them
// (a key given twice keeps its last value), nothing else. Files written by hand come in any order; an
// instance whose name the other's extends ("A-2", "A") sorts its keys before the other's.
TEST_F(ConfTest, EachReloadMakesTheModelFromTheFileAlone) {
  const std::string files[] = {
      "lkv.instance.B.dpi=\"1\"\nlkv.instance.A.dpi=\"2\"\nlkv.locale=\"de\"\n",
      "lkv.instance.A-2.dpi=\"3\"\nlkv.instance.A.dpi=\"4\"\nlkv.instance.A.ram=\"8\"\n",
      "",
      "lkv.locale=\"fr\"\nlkv.locale=\"it\"\nlkv.instance.C.ram=\"5\"\nlkv.instance.C.ram=\"6\"\n",
      "lkv.country=\"AT\"\nlkv.instance.C.ram=\"6\"\nlkv.instance.D.ram=\"7\"\nlkv.locale=\"it\"\n",
      "lkv.instance.A.dpi=\"4\"\n",
  };
  ASSERT_EQ(load("lkv.instance.Z.dpi=\"9\"\nlkv.country=\"DE\"\n"), 0);
  const ConfContext& ctx = confCtx();
  for (const std::string& content : files) {
    SCOPED_TRACE(content);
    lkvtest::writeFile(path, content);
    ASSERT_EQ(confReload(), 0);
    std::map<std::string, std::string> expected;
    std::set<std::string> instances;
    for (const auto& [name, info] : ctx.propDirectory) expected["lkv." + name] = info.defaultValue;
    for (const std::string& line : linesOf(content)) {
      const std::string key = line.substr(0, line.find('='));
      if (key.starts_with("lkv.instance.")) {
        const std::string instance = key.substr(13, key.find('.', 13) - 13);
        if (instances.insert(instance).second)
          for (const auto& [prop, info] : ctx.instancePropDirectory)
            expected["lkv.instance." + instance + "." + prop] = info.defaultValue;
      }
    }
    for (const std::string& line : linesOf(content)) {
      const size_t eq = line.find('=');
      expected[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    const std::map<std::string, std::string> loaded(ctx.loadedValues.begin(), ctx.loadedValues.end());
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(confGetInstanceNames(), instances);
  }
}

// What a commit finds where it writes: the configuration's mode and a link named larkvale.conf are kept;
// a "-temp" file a killed commit left, or a link planted under that name, is replaced, never written
// through.
TEST_F(ConfTest, ACommitKeepsTheFilesModeAndLinkAndReplacesAnOldTemporaryFile) {
  namespace fs = std::filesystem;
  const std::string real = dir + "/real.conf", victim = dir + "/victim";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string written;  // the file that takes the commit
  } cases[] = {
      {"a private configuration", [&] { fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write); }, path},
      {"a link to the configuration",
       [&] {
         fs::rename(path, real);
         fs::create_symlink(real, path);
       },
       real},
      {"a killed commit's temporary file", [&] { lkvtest::writeFile(path + "-temp", "lkv.locale=\"half"); }, path},
      {"a link planted as the temporary file", [&] { fs::create_symlink(victim, path + "-temp"); }, path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(real, ec);
    fs::remove(path + "-temp", ec);
    lkvtest::writeFile(victim, "victim");
    ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
    c.arrange();
    const fs::perms mode = fs::status(c.written).permissions();
    confSetString("lkv.country", "AT");
    ASSERT_EQ(confCommit(), 0);
    EXPECT_TRUE(hasLine(lkvtest::readFile(c.written), "lkv.country=\"AT\""));
    EXPECT_EQ(fs::status(c.written).permissions(), mode);
    EXPECT_EQ(fs::is_symlink(path), c.written != path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + "-temp")));
    EXPECT_EQ(lkvtest::readFile(victim), "victim");
  }
}
