/*
 * Checks the directory getters, object names, launcher GUID and folder test of utl. Directory
 * scenarios seed the product key in the registry, then call the getters in a death-test child,
 * whose exit code carries the verdict back. Tests that expect a fatal stop with a message route
 * the log to stderr first, where the matchers read it. Seeding has to come before the first getter
 * call in a process.
 */
#include "utl/utl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Larkvale_zyn";

// Log lines go to stderr, where the death-test matchers look for them.
void logToStderr() {
  static lkvtest::LogCapture* capture =
      new lkvtest::LogCapture(lkvtest::kLogAnyTag, XLOG_V, &lkvtest::LogCapture::echoToStderr);
  capture->install();
}

void seed(const char* name, const char* value) {
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kProductKey, name, value));
}

// The directories are cached for the life of a process, so every scenario is checked in a fresh
// process of its own (the death-test child re-runs the test from its start, seeding included).
// The child names each mismatch on stderr and exits 1.
int g_mismatches = 0;
// A failed EXPECT in the child would be recorded in that process alone, so mismatches are counted
// here and become the exit code.
void check(const std::string& what, const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  ++g_mismatches;
  fprintf(stderr, "%s: got \"%s\", expected \"%s\"\n", what.c_str(), actual.c_str(), expected.c_str());
}
// Variadic, because commas in the block outside parentheses would otherwise split it into several
// arguments. _exit does not flush stdio, hence the fflush ahead of it. The empty pattern accepts
// whatever the child printed.
#define EXPECT_IN_FRESH_PROCESS(...) \
  EXPECT_EXIT({ __VA_ARGS__; fflush(stderr); _exit(g_mismatches ? 1 : 0); }, ::testing::ExitedWithCode(0), "")

}  // namespace

TEST(UtlDirsTest, SeededRegistryGivesTheCompositions) {
  struct Case {
    const char* dataValue;
    const char* dataPath;
    const char* dataText;
  };
  // The text keeps the stored value and appends one "/"; the path reads "\" as "/".
  const Case cases[] = {
      {"/srv/lkv data", "/srv/lkv data", "/srv/lkv data/"},
      {"/srv/lkv/", "/srv/lkv/", "/srv/lkv//"},
      {"\\srv\\lkv", "/srv/lkv", "\\srv\\lkv/"},
  };
  for (const Case& c : cases) {
    seed("UserDefinedDir", c.dataValue);
    seed("InstallDir", "/opt/larkvale");
    // The texts are joined by plain concatenation, so a stored "/srv/lkv/" gives
    // "/srv/lkv//Logs/", and the shared folder adds one more "/". A path join adds a separator
    // only where none stands; the "//" test below picks out the row whose path already ends in
    // one.
    const std::string text = c.dataText;
    EXPECT_IN_FRESH_PROCESS({
      check("utlGetLogsDir", utlGetLogsDir(), text + "Logs/");
      check("utlGetPlayerLogPath", utlGetPlayerLogPath(), text + "Logs/Player.log");
      check("utlGetDataDir", utlGetDataDir(), text);
      check("utlDataDir", utlDataDir().string(), c.dataPath);
      check("utlGetClientAssetsDir", utlGetClientAssetsDir(), text + "Client/Assets/");
      check("utlGetSharedFolderDir", utlGetSharedFolderDir(), text + "/Engine/UserData/SharedFolder/");
      check("utlInstallDir", utlInstallDir().string(), "/opt/larkvale");
      check("utlGetInstallDir", utlGetInstallDir(), "/opt/larkvale");
      check("joined", (utlDataDir() / "Engine" / "Pie64").string(), std::string(c.dataPath) +
                                                                      (text.ends_with("//") ? "" : "/") + "Engine/Pie64");
    });
  }
}

// The first reads have to precede the second seeds in the same child, since they fill the caches
// under test. utlGetInstallDir also has to run before xplInstallDir, as it is the read that hands
// the value over.
TEST(UtlDirsTest, ValuesAreReadOnceAndHandTheInstallDirToTheBaseLayer) {
  seed("UserDefinedDir", "/srv/first");
  seed("InstallDir", "/opt/first");
  EXPECT_IN_FRESH_PROCESS({
    check("data before", utlGetDataDir(), "/srv/first/");
    check("install before", utlGetInstallDir(), "/opt/first");
    check("base layer", xplInstallDir(), "/opt/first");  // handed over as soon as the value is read
    seed("UserDefinedDir", "/srv/second");
    seed("InstallDir", "/opt/second");
    check("data after", utlGetDataDir(), "/srv/first/");
    check("path after", utlDataDir().string(), "/srv/first");
    check("install after", utlGetInstallDir(), "/opt/first");
    check("base layer after", xplInstallDir(), "/opt/first");
  });
}

// The first three checks need UserDefinedDir to be absent, the last two need it empty. The log
// path and the shared folder fail with utlGetDataDir's message because they are built on it.
TEST(UtlDirsDeathTest, EmptyOrAbsentDataDirIsAFatalStop) {
  logToStderr();
  EXPECT_DEATH(utlGetDataDir(), "utlGetDataDir: Failed to get data dir properly");
  EXPECT_DEATH(utlDataDir(), "");
  EXPECT_DEATH(utlGetPlayerLogPath(), "utlGetDataDir: Failed to get data dir properly");
  seed("UserDefinedDir", "");
  EXPECT_DEATH(utlGetSharedFolderDir(), "utlGetDataDir: Failed to get data dir properly");
  EXPECT_DEATH(utlDataDir(), "");
}

TEST(UtlDirsDeathTest, RootlessDirIsAFatalStopForThePath) {
  logToStderr();
  seed("InstallDir", "opt/larkvale");
  seed("UserDefinedDir", "srv/data");
  EXPECT_DEATH(utlInstallDir(), "utlInstallDir: Failed to initialize installDir properly: Got opt/larkvale");
  EXPECT_DEATH(utlDataDir(), "");
  // The text forms only refuse an empty value; a rootless one never reaches the base layer.
  EXPECT_IN_FRESH_PROCESS({
    check("install text", utlGetInstallDir(), "opt/larkvale");
    check("data text", utlGetDataDir(), "srv/data/");
    check("base layer", xplInstallDir() == "opt/larkvale" ? "set" : "untouched", "untouched");
  });
}

// utlCheckDirs returns XERR_NOENT for states in which the getters end the process. The steps mend
// one value at a time until both are rooted and the result is 0, then damage the whole file.
TEST(UtlDirsDeathTest, DirsAreCheckedWithoutAStop) {
  logToStderr();
  seed("InstallDir", "/opt/larkvale");
  EXPECT_IN_FRESH_PROCESS({ check("data folder missing", std::to_string(utlCheckDirs()), std::to_string(XERR_NOENT)); });
  seed("UserDefinedDir", "srv/data");
  EXPECT_IN_FRESH_PROCESS({ check("rootless data folder", std::to_string(utlCheckDirs()), std::to_string(XERR_NOENT)); });
  seed("UserDefinedDir", "/srv/data");
  EXPECT_IN_FRESH_PROCESS({ check("both rooted", std::to_string(utlCheckDirs()), "0"); });
  // A damaged registry file reads as no values at all: an error code, no stop.
  std::FILE* f = std::fopen((xplSysRoot() + "/registry/HKLM.json").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The JSON breaks off where a value should follow, and mode "w" has already thrown away the good
  // values seeded above.
  std::fputs("{\"SOFTWARE\\\\Larkvale_zyn\": {\"InstallDir\": ", f);
  std::fclose(f);
  EXPECT_IN_FRESH_PROCESS({ check("damaged file", std::to_string(utlCheckDirs()), std::to_string(XERR_NOENT)); });
}

TEST(UtlDirsDeathTest, EmptyInstallDirIsAFatalStop) {
  logToStderr();
  seed("InstallDir", "");
  EXPECT_DEATH(utlGetInstallDir(), "utlGetInstallDir: Failed to get install dir properly");
  // The line break right after "Got " pins down that the quoted value is empty.
  EXPECT_DEATH(utlInstallDir(), "utlInstallDir: Failed to initialize installDir properly: Got \n");
}

TEST(UtlDirsTest, ObjectNames) {
  const std::pair<std::string, std::string> local[] = {
      {"plr_Nougat64", "lkv_plr_Nougat64_zyn"},
      {"launcher_bridge", "lkv_launcher_bridge_zyn"},
      {"", "lkv__zyn"},
  };
  for (const auto& [base, name] : local) EXPECT_EQ(utlGetObjectName(base), name);
  EXPECT_EQ(utlGetGlobalObjectName("conf"), "Global\\lkv_conf_zyn");
  EXPECT_EQ(utlGetGlobalObjectName("plr_Pie64_1_status"), "Global\\lkv_plr_Pie64_1_status_zyn");
  EXPECT_EQ(utlGetProductOemName(), "Larkvale_zyn");
}

TEST(UtlDirsTest, LauncherGuid) {
  // The GUID is not cached: each of the three calls in this one process sees the registry as it is
  // at that moment.
  EXPECT_EQ(utlGetLauncherGuid(), "");
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "guid", "5d0c6a1e-77aa-4f00-9c1b-0e2d3c4b5a69"));
  EXPECT_EQ(utlGetLauncherGuid(), "5d0c6a1e-77aa-4f00-9c1b-0e2d3c4b5a69");
  // Another type than REG_SZ reads as absent.
  const char16_t expand[] = u"%GUID%";
  // sizeof counts the terminating NUL: 7 units of 2 bytes, 14 in all.
  ASSERT_TRUE(xregSetValue(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "guid", REG_EXPAND_SZ, expand, sizeof expand));
  EXPECT_EQ(utlGetLauncherGuid(), "");
}

TEST(UtlDirsTest, AFileStaysInItsFolderWhereverItsLinksLead) {
  namespace fs = std::filesystem;
  const fs::path root = lkvtest::makeTempDir("stays");
  const fs::path folder = root / "folder";
  fs::create_directories(folder / "sub");
  lkvtest::writeFile((folder / "real.json").string(), "{}");
  lkvtest::writeFile((root / "outside.txt").string(), "notes");
  const struct {
    const char* name;
    const char* target;  // null: no link
    bool stays;
  } cases[] = {
      {"plain.json", nullptr, true},  // missing: a writer would create it here
      {"real.json", nullptr, true},
      {"beside", "real.json", true},
      {"beside-dangling", "later.json", true},
      {"chain", "beside", true},
      {"out", "../outside.txt", false},
      {"out-absolute", "/etc/hostname", false},
      {"out-dangling", "../nowhere.json", false},
      {"chain-out", "out-dangling", false},
      {"into-sub", "sub/x.json", false},
      {"loop", "loop", false},
  };
  // The links are all made before the first check, because some rows lead through other rows; a
  // link may be made before its target exists. Relative targets count from the link's own folder,
  // so "../outside.txt" lands in root.
  for (const auto& c : cases)
    if (c.target) fs::create_symlink(c.target, folder / c.name);
  // A file stays only if the end of its link chain lies directly in the folder: "sub/x.json" is
  // below it and still fails, and a link to itself has no end.
  for (const auto& c : cases) EXPECT_EQ(utlStaysInFolder(folder, folder / c.name), c.stays) << c.name;
  EXPECT_FALSE(utlStaysInFolder(folder, folder / "sub" / "x.json"));
  EXPECT_FALSE(utlStaysInFolder(folder, root / "outside.txt"));
  // A folder that is itself a link is where its files are.
  fs::create_symlink(folder, root / "alias");
  // The folder has to be resolved as well as the file, or "beside", which ends in root/folder,
  // would not match root/alias.
  EXPECT_TRUE(utlStaysInFolder(root / "alias", root / "alias" / "beside"));
  EXPECT_FALSE(utlStaysInFolder(root / "alias", root / "alias" / "out"));
}
