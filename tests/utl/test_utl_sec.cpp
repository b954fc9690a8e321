/*
 * Checks UUID text, user and group lookups, the start of the Hyper-V tool and driver start. The
 * group tests steer the module through registry values that tie a RID to a local group name, and
 * the driver tests through small state files under the test's system root. The Hyper-V group name
 * is kept after its first lookup, so each of the two tests on it needs a process in which it has
 * not been asked for yet.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

// RID 1234 is stored under "BuiltinGroup1234". A failed ASSERT leaves only this helper, and the
// calling test goes on.
void mapGroup(unsigned int rid, const std::string& group) {
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, kUtlPlatformKey, "BuiltinGroup" + std::to_string(rid), group));
}

// Uses the effective group, and gives an empty string when that id has no entry. The name is
// copied because getgrgid returns storage that later calls may overwrite.
std::string ownGroupName() {
  const group* g = getgrgid(getegid());
  return g ? g->gr_name : std::string();
}

std::string serviceFile(const std::string& name) { return lkvtest::sysRoot() + "/services/" + name; }

}  // namespace

TEST(UtlUuid, TextFormRoundTrip) {
  UUID zero{};
  EXPECT_EQ(utlUuidToString(zero), "00000000-0000-0000-0000-000000000000");
  UUID parsed;
  // Starting from 0xAB bytes, an all-zero result proves that the parser wrote every field.
  std::memset(&parsed, 0xAB, sizeof parsed);
  utlStringToUuid(parsed, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(std::memcmp(&parsed, &zero, sizeof zero), 0);

  // Mixed case is accepted on input, while the text form comes out in lower case.
  utlStringToUuid(parsed, "6BA7B810-9dad-11D1-80b4-00c04fd430c8");
  EXPECT_EQ(parsed.Data1, 0x6ba7b810u);
  EXPECT_EQ(parsed.Data2, 0x9dad);
  EXPECT_EQ(parsed.Data3, 0x11d1);
  const uint8_t tail[8] = {0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(std::memcmp(parsed.Data4, tail, 8), 0);
  EXPECT_EQ(utlUuidToString(parsed), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UtlUuid, GeneratedAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID u;
    utlGenerateUuid(u);
    const std::string text = utlUuidToString(u);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
    // Index 19 starts the fourth group, whose top two bits are 10 and so leave 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Bad text ends the process instead of returning an error. EXPECT_DEATH runs each call in a child
// process, so the loop carries on, and the empty pattern accepts any message.
TEST(UtlUuidDeathTest, ParserAcceptsOnlyTheStrictForm) {
  const char* bad[] = {
      "{00000000-0000-0000-0000-000000000000}",  // braces
      "00000000-0000-0000-0000-00000000000",     // 35 characters
      "00000000-0000-0000-0000-0000000000000",   // 37 characters
      "000000000-000-0000-0000-000000000000",    // hyphen moved
      "00000000-0000-0000-0000-00000000000g",    // not hex
      " 0000000-0000-0000-0000-000000000000",    // blank
      "00000000000000000000000000000000",        // no hyphens
      "00000000-0000-0000-0000-000000000000\n",  // trailing line break
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    UUID u;
    EXPECT_DEATH(utlStringToUuid(u, text), "");
  }
}

TEST(UtlSecurity, UserSidCarriesTheUid) {
  EXPECT_EQ(utlGetCurrentUserSid(), "S-1-22-1-" + std::to_string(getuid()));
}

TEST(UtlSecurity, MembershipFollowsTheConfiguredGroup) {
  const std::string own = ownGroupName();
  ASSERT_FALSE(own.empty());
  mapGroup(kUtlRidHyperVAdmins, own);
  EXPECT_TRUE(utlIsUserInHyperVAdmins());
  mapGroup(kUtlRidHyperVAdmins, "lkv-no-such-group");
  EXPECT_FALSE(utlIsUserInHyperVAdmins());
  mapGroup(kUtlRidHyperVAdmins, "");
  EXPECT_FALSE(utlIsUserInHyperVAdmins());
  EXPECT_FALSE(utlIsUserInBuiltinGroup(1234));  // a RID with no group
}

TEST(UtlSecurity, HyperVGroupNameIsTheMappedGroup) {
  const std::string own = ownGroupName();
  mapGroup(kUtlRidHyperVAdmins, own);
  EXPECT_EQ(utlGetHyperVGroupName(), xstrUtf8ToWide(own));
}

TEST(UtlSecurity, HyperVGroupNameFallsBackToEnglishName) {
  mapGroup(kUtlRidHyperVAdmins, "lkv-no-such-group");
  EXPECT_EQ(utlGetHyperVGroupName(), u"Hyper-V Administrators");
  // The mapping now names a real group, yet the fallback stays.
  mapGroup(kUtlRidHyperVAdmins, ownGroupName());
  EXPECT_EQ(utlGetHyperVGroupName(), u"Hyper-V Administrators");  // filled once
}

TEST(UtlSecurity, AddMemberRefusesWithoutChangingGroups) {
  // Only the paths that leave the machine's groups alone: unknown RID, missing group, already a member.
  EXPECT_FALSE(utlAddMemberToGroup(1234));
  mapGroup(kUtlRidAdministrators, "lkv-no-such-group");
  EXPECT_FALSE(utlAddMemberToGroup(kUtlRidAdministrators));
  // The primary group is recorded in the passwd entry and often not in the group's own member
  // list, so this checks that such a user already counts as a member.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const group* primary = getgrgid(pw->pw_gid);
  ASSERT_NE(primary, nullptr);
  mapGroup(kUtlRidAdministrators, primary->gr_name);
  EXPECT_FALSE(utlAddMemberToGroup(kUtlRidAdministrators));
}

TEST(UtlSecurity, HyperVToolStartsWithTheSidArguments) {
  const std::string install = lkvtest::makeTempDir("install");
  const std::string record = lkvtest::sysRoot() + "/hvutl-args";
  // The script writes to a temporary name and then renames it, so the polling below never reads
  // half of the arguments.
  lkvtest::writeFile(install + "/KV-Hvutl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record + ".tmp\"\nmv \"" + record +
                                                ".tmp\" \"" + record + "\"\n");
  ASSERT_EQ(chmod((install + "/KV-Hvutl").c_str(), 0755), 0);
  ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir", install));
  ASSERT_EQ(utlAddUserToHyperVAdmins("S-1-22-1-1000"), 0);
  std::string args;
  // The tool runs on its own after the call returns; it gets up to 500 waits of 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && args.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    args = lkvtest::readFile(record);
  }
  EXPECT_EQ(args, "--cmd\naddToHyperVAdmin\n--sid\nS-1-22-1-1000\n");
}

TEST(UtlDriver, ServiceTableStates) {
  lkvtest::writeFile(serviceFile("drv_stopped"), "stopped\n");
  lkvtest::writeFile(serviceFile("drv_running"), "running\n");
  lkvtest::writeFile(serviceFile("drv_broken"), "fail 1058\n");
  const struct {
    const char* name;
    int result;
    const char* stateAfter;
  } cases[] = {
      {"drv_stopped", 0, "running\n"},
      {"drv_stopped", 0, "running\n"},  // second start: already running
      {"drv_running", 0, "running\n"},
      {"drv_broken", xerrFromWin32(1058), "fail 1058\n"},
      {"drv_missing", xerrFromWin32(1060), nullptr},
      {"../services/drv_stopped", xerrFromWin32(123), nullptr},
      {"..", xerrFromWin32(123), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utlLoadDriver(c.name), c.result);
    EXPECT_NE(c.result, -1);
    if (c.stateAfter) {
      EXPECT_EQ(lkvtest::readFile(serviceFile(c.name)), c.stateAfter);
    }
  }
  // If this code mapped to 0, a missing driver would look like a successful start.
  EXPECT_NE(xerrFromWin32(1060), 0);
}

TEST(UtlDriver, UnreadableTableFailsToOpen) {
  std::filesystem::remove_all(lkvtest::sysRoot() + "/services");
  // A plain file in place of the directory gives a different error from a driver missing in a
  // readable table.
  lkvtest::writeFile(lkvtest::sysRoot() + "/services", "");
  EXPECT_EQ(utlLoadDriver("drv"), xerrFromWin32(1065));
  EXPECT_NE(utlLoadDriver("drv"), 0);
}
