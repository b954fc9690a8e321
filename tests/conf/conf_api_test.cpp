/*
 * Checks how the configuration layer loads a file of quoted key and value lines, reads it by type,
 * and keeps what the setters change pending until confCommit() writes it or confDiscard() drops
 * it. Calls on instance properties need confSetCurrentInstance() first. Values from outside go
 * through confSetStringUnsafe(), which answers with an error code, while an unknown property or a
 * wrong type in the ordinary calls ends the process. The block for the guest leaves pending
 * changes out. Many checks read the captured log, which is cleared where earlier lines could
 * mislead them.
 */
#include "conf_outside_walk.h"
#include "conf_test_util.h"

using conftest::ConfTest;
using conftest::logged;

TEST_F(ConfTest, IntegerTextsReadLikeTheRuntimeAndUnusableOnesGiveTheDefault) {
  // A number at the start counts and text after it is ignored: "12abc" reads as 12. A leading zero
  // does not get this treatment: "0abc" and "0x10" give the default of 40 like "abc", while "0"
  // and the empty text read as 0 without an error.
  struct Case {
    const char* text;
    int32_t i32;
    bool error;
  } cases[] = {
      {"", 0, false},       {"12", 12, false},          {" -7", -7, false},          {"12abc", 12, false},
      {"abc", 40, true},    {"0abc", 40, true},         {"0x10", 40, true},          {"0", 0, false},
      {"2147483647", INT32_MAX, false},                 {"-2147483648", INT32_MIN, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(load(std::string("lkv.mem_pcd_pclimit=\"") + c.text + "\"\n"), 0);
    // Clears what the load and earlier rows logged, so the check below sees only this getter.
    conftest::clearLogs();
    EXPECT_EQ(confGetI32("lkv.mem_pcd_pclimit"), c.i32) << c.text;
    EXPECT_EQ(logged("confGetI32 error for lkv.mem_pcd_pclimit:"), c.error) << c.text;
  }
  // 99999999999 is past 32 bits and shows that the 64-bit getter does not narrow; "x" holds no
  // number, so the property's default of 24 comes back.
  ASSERT_EQ(load("lkv.instance.P.status.session_id=\"99999999999\"\nlkv.instance.P.status.ip_addr_prefix_len=\"x\"\n"), 0);
  EXPECT_EQ(confGetI64("lkv.instance.P.status.session_id"), 99999999999LL);
  EXPECT_EQ(confGetI64("lkv.instance.P.status.ip_addr_prefix_len"), 24);
  EXPECT_TRUE(logged("confGetI64 error for lkv.instance.P.status.ip_addr_prefix_len:x"));
}

TEST_F(ConfTest, NumbersPastTheirTypeLoadAndReadAsTheNearestLimit) {
  // The file is shared with the product's other programs: such a value never stops the load. It reads
  // as the nearest limit, is named once at load, and stays in the file as written.
  struct Case {
    const char* key;
    const char* text;
    int64_t read;  // by confGetI32 or confGetI64, as the key's type says
    // Null for values exactly at a limit, which are in range and must load without a warning.
    const char* warning;
  } cases[] = {
      {"lkv.next_vm_id", "99999999999", INT32_MAX, "conf file value of lkv.next_vm_id is out of range: 99999999999, read as 2147483647"},
      {"lkv.mem_pcd_pclimit", "-99999999999", INT32_MIN,
       "conf file value of lkv.mem_pcd_pclimit is out of range: -99999999999, read as -2147483648"},
      {"lkv.mem_pcd_pclimit", " 2147483648 MB", INT32_MAX, "lkv.mem_pcd_pclimit is out of range:  2147483648 MB, read as 2147483647"},
      {"lkv.instance.P.ram", "-2147483649", INT32_MIN, "lkv.instance.P.ram is out of range: -2147483649, read as -2147483648"},
      {"lkv.instance.P.status.session_id", "99999999999999999999", INT64_MAX,
       "lkv.instance.P.status.session_id is out of range: 99999999999999999999, read as 9223372036854775807"},
      {"lkv.instance.P.status.session_id", "-99999999999999999999", INT64_MIN,
       "lkv.instance.P.status.session_id is out of range: -99999999999999999999, read as -9223372036854775808"},
      {"lkv.next_vm_id", "2147483647", INT32_MAX, nullptr},
      {"lkv.instance.P.ram", "-2147483648", INT32_MIN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    // Kept for the commit check at the end, where the file must still hold this very line and not
    // the limit.
    const std::string line = std::string(c.key) + "=\"" + c.text + "\"";
    conftest::clearLogs();
    ASSERT_EQ(load(line + "\nlkv.locale=\"de\"\n"), 0);
    if (c.warning) {
      EXPECT_TRUE(conftest::logs().contains(XLOG_W, c.warning));
    } else {
      EXPECT_FALSE(logged("is out of range"));
    }
    EXPECT_EQ(confGetString("lkv.locale"), "de");  // the rest of the file is there
    // session_id is the 64-bit key of this table; the others are read by confGetI32 and widened
    // for the comparison.
    const bool i64 = std::string(c.key).ends_with("session_id");
    EXPECT_EQ(i64 ? confGetI64(c.key) : int64_t(confGetI32(c.key)), c.read);
    EXPECT_FALSE(logged("error for"));
    // A commit of another key writes the value back as the file held it.
    confSetString("lkv.locale", "fr");
    ASSERT_EQ(confCommit(), 0);
    EXPECT_NE(file().find(line + "\n"), std::string::npos);
  }
}

TEST_F(ConfTest, BoolTextsOtherThanZeroOrOneAreLoggedAndGiveTheDefault) {
  // "true" is not an accepted text, and enable_statusbar still reads as true only because its
  // default is on.
  ASSERT_EQ(load("lkv.enable_statusbar=\"true\"\nlkv.enable_adb_access=\"\"\n"), 0);
  EXPECT_TRUE(confGetBool("lkv.enable_statusbar"));
  EXPECT_TRUE(logged("confGetBool error for lkv.enable_statusbar:true"));
  // The false given here is for an empty value. The stored text is bad, not empty, so the
  // property's own default wins.
  EXPECT_TRUE(confGetBoolDefaultWhenEmpty("lkv.enable_statusbar", false));
  EXPECT_TRUE(logged("confGetBoolDefaultWhenEmpty error for lkv.enable_statusbar:true"));
  EXPECT_TRUE(confGetBoolDefaultWhenEmpty("lkv.enable_adb_access", true));
  conftest::clearLogs();
  // confGetBool treats an empty value as an error and gives the property's default, here off.
  EXPECT_FALSE(confGetBool("lkv.enable_adb_access"));
  EXPECT_TRUE(logged("confGetBool error for lkv.enable_adb_access:"));
  confSetBool("lkv.enable_adb_access", true);
  EXPECT_EQ(confGetStringInternal("lkv.enable_adb_access", CONF_PROP_BOOL), "1");
}

TEST_F(ConfTest, SettersStoreTheTextFormsOfTheirType) {
  ASSERT_EQ(load(""), 0);
  // Line breaks are taken out on setting, since the file holds one value per line; all four parts
  // end up joined as "abcd".
  confSetString("lkv.locale", "a\r\nb\rc\nd");
  EXPECT_EQ(confGetString("lkv.locale"), "abcd");
  confSetI32("lkv.mim_win_x", -5);
  EXPECT_EQ(confGetStringInternal("lkv.mim_win_x", CONF_PROP_I32), "-5");
  confSetI64("lkv.instance.P.status.session_id", INT64_MIN);
  EXPECT_EQ(confGetI64("lkv.instance.P.status.session_id"), INT64_MIN);

  // Items are joined with commas. An empty item at the front leaves no trace, so {"", "x"} comes
  // back as {"x"}, while empty items in the middle or at the end survive. An empty list is stored
  // as an empty text and reads back as no items, not as one empty item.
  struct Case {
    std::vector<std::string> items;
    std::string stored;
    std::vector<std::string> readBack;
  } cases[] = {
      {{"", "x"}, "x", {"x"}},
      {{"a", "", "c"}, "a,,c", {"a", "", "c"}},
      {{"a", ""}, "a,", {"a", ""}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    confSetList("lkv.custom_resolutions", c.items);
    EXPECT_EQ(confGetListString("lkv.custom_resolutions"), c.stored);
    EXPECT_EQ(confGetList("lkv.custom_resolutions"), c.readBack);
  }
  confSetListString("lkv.custom_resolutions", "a,");
  EXPECT_EQ(confGetList("lkv.custom_resolutions"), (std::vector<std::string>{"a", ""}));
  // The text form is stored as given, so a leading empty item can be set this way although
  // confSetList drops it.
  confSetListString("lkv.custom_resolutions", ",b");
  EXPECT_EQ(confGetList("lkv.custom_resolutions"), (std::vector<std::string>{"", "b"}));
}

TEST_F(ConfTest, KeysOfUnknownInstances) {
  ASSERT_EQ(load(""), 0);
  // For an instance that does not exist these getters give an empty text and 0, not the property's
  // default: dpi is 0 here and 240 below, once a setter has created the instance.
  EXPECT_EQ(confGetString("lkv.instance.Ghost.android_id"), "");
  EXPECT_EQ(confGetI32("lkv.instance.Ghost.dpi"), 0);
  EXPECT_TRUE(confGetInstanceNames().empty());
  confSetString("lkv.instance.New.android_id", "abc");
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"New"});
  EXPECT_EQ(confGetI32("lkv.instance.New.dpi"), 240);
  EXPECT_EQ(confGetString("lkv.instance.New.android_id"), "abc");
}

TEST_F(ConfTest, CurrentInstanceDrivesTheInstanceOperations) {
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\nlkv.instance.Nougat64.dpi=\"160\"\n"), 0);
  EXPECT_EQ(confGetCurrentInstance(), "");
  EXPECT_EQ(confSetCurrentInstance("Missing"), -1);
  EXPECT_TRUE(logged("Instance Missing doesn't exist"));
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  // A failed choice leaves the current instance as it was.
  EXPECT_EQ(confSetCurrentInstance("Missing"), -1);
  EXPECT_EQ(confGetCurrentInstance(), "Pie64");
  EXPECT_EQ(confGetInstanceI32("dpi"), 320);
  // Modified means different from the loaded value, so setting 200 marks dpi and setting 320 again
  // at the end clears the mark.
  EXPECT_FALSE(confIsInstancePropModified("dpi"));
  confSetInstanceI32("dpi", 200);
  confSetInstanceString("android_id", "id");
  confSetInstanceBool("pin_to_top", true);
  confSetInstanceI64("status.session_id", 1LL << 40);
  confSetInstanceList("abi_list", {"x86_64", "arm64-v8a"});
  EXPECT_TRUE(confIsInstancePropModified("dpi"));
  EXPECT_TRUE(confIsPropModified("lkv.instance.Pie64.dpi"));
  EXPECT_FALSE(confIsPropModified("lkv.instance.Nougat64.dpi"));
  EXPECT_EQ(confGetInstanceI32("dpi"), 200);
  EXPECT_EQ(confGetInstanceString("android_id"), "id");
  EXPECT_TRUE(confGetInstanceBool("pin_to_top"));
  EXPECT_EQ(confGetInstanceI64("status.session_id"), 1LL << 40);
  EXPECT_EQ(confGetInstanceList("abi_list"), (std::vector<std::string>{"x86_64", "arm64-v8a"}));
  EXPECT_EQ(confGetI32("lkv.instance.Nougat64.dpi"), 160);
  confSetInstanceI32("dpi", 320);  // back to the loaded value: no change
  EXPECT_FALSE(confIsInstancePropModified("dpi"));
}

TEST_F(ConfTest, RestoreDefault) {
  ASSERT_EQ(load("lkv.locale=\"de\"\n"), 0);
  // The file holds "de" and the default is empty, so restoring is itself a change that waits for a
  // commit.
  confRestorePropDefault("lkv.locale");
  EXPECT_EQ(confGetString("lkv.locale"), "");
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  // Already the default on disk: the pending value set before stays.
  confSetString("lkv.country", "AT");
  confRestorePropDefault("lkv.country");
  EXPECT_EQ(confGetString("lkv.country"), "AT");
}

TEST_F(ConfTest, DeletedKeysAreModifiedAndASetterLiftsTheMark) {
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\n"), 0);
  confDeleteInstance("Pie64");
  EXPECT_TRUE(confIsPropModified("lkv.instance.Pie64.dpi"));
  // Reading a deleted key ends the process, as the death tests show, so this set has to come
  // before the read.
  confSetI32("lkv.instance.Pie64.dpi", 100);
  EXPECT_EQ(confGetI32("lkv.instance.Pie64.dpi"), 100);
}

TEST_F(ConfTest, UnsafeSetterTakesOnlyListedKeysWithValidValues) {
  // The user gave both access rights; from outside they can be taken back.
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\nlkv.enable_adb_remote_access=\"1\"\n"
                 "lkv.instance.Pie64.enable_root_access=\"1\"\nlkv.larkvale_cloud_url=\"https://cloud.example.org\"\n"),
            0);
  // HOME points to a fresh folder while the table runs, so home + "/Pictures/Shots" lies inside
  // the user's home and is refused all the same.
  const std::string home = lkvtest::makeTempDir("home");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  // Registered as deprecated, for the row that shows such a key refused even with a valid value.
  confRegisterProp("old_switch", CONF_PROP_BOOL, "0", false, true);
  // An unknown property or instance gives XERR_NOENT, a known one with a bad value XERR_INVAL.
  // Numbers must be clean and in range, so "12abc", which a getter reads as 12, is refused, though
  // an empty text passes for mim_win_x. The CDN address is taken on the cloud's own host, whatever
  // its case or port, and refused on another.
  struct Case {
    const char* key;
    std::string value;
    int result;
  } cases[] = {
      {"lkv.locale", "fr-FR", 0},
      {"lkv.campaign_name", "quotes \" and = are fine", 0},
      {"lkv.mim_win_x", "-12", 0},
      {"lkv.mim_win_x", "", 0},
      {"lkv.instance.Pie64.dpi", "480", 0},
      {"lkv.instance.Pie64.status.session_id", "99999999999", 0},
      {"lkv.enable_statusbar", "0", 0},
      {"lkv.no_such_key", "1", XERR_NOENT},
      {"lkv.instance.Other.dpi", "1", XERR_NOENT},
      {"lkv.campaign_name", "a\nlkv.guid=\"evil\"", XERR_INVAL},
      {"lkv.campaign_name", "a\rb", XERR_INVAL},
      // The file's reader refuses a NUL: the next start would not read the file.
      {"lkv.campaign_name", std::string("a\0b", 3), XERR_INVAL},
      {"lkv.mim_win_x", "12abc", XERR_INVAL},
      {"lkv.mim_win_x", "99999999999", XERR_INVAL},
      {"lkv.instance.Pie64.dpi", " 1", XERR_INVAL},
      {"lkv.enable_statusbar", "true", XERR_INVAL},
      {"lkv.old_switch", "1", XERR_INVAL},
      // Access rights are taken back from outside, never given; URLs are https; folders are ones a user
      // could pick.
      {"lkv.enable_adb_remote_access", "0", 0},
      {"lkv.enable_adb_remote_access", "1", XERR_INVAL},
      {"lkv.instance.Pie64.enable_root_access", "0", 0},
      {"lkv.instance.Pie64.enable_root_access", "1", XERR_INVAL},
      {"lkv.larkvale_cloud_url", "https://cloud.example.org/api", 0},
      {"lkv.larkvale_cdn_url", "https://CLOUD.example.org:8443/cdn", 0},
      {"lkv.larkvale_cdn_url", "https://cdn.example.net/cdn", XERR_INVAL},
      {"lkv.larkvale_cloud_url", "http://cloud.example.org", XERR_INVAL},
      {"lkv.larkvale_cdn_url", "ftp://cdn.example.org", XERR_INVAL},
      {"lkv.larkvale_cloud_url", "https:///nohost", XERR_INVAL},
      {"lkv.larkvale_cloud_url", "", XERR_INVAL},
      {"lkv.media_folder", home + "/Pictures/Shots", XERR_INVAL},
      {"lkv.media_folder", "Pictures/Shots", XERR_INVAL},
      {"lkv.media_folder", "/etc/cron.d", XERR_INVAL},
      {"lkv.shared_folders", "InputMapper,LkvSharedFolder", XERR_INVAL},
      {"lkv.log_levels", "*:W PLR:I", 0},
      {"lkv.log_levels", "*:V", XERR_INVAL},
      {"lkv.log_levels", "*:I IPC:D", XERR_INVAL},
  };
  for (const Case& c : cases) {
    // Drops what an accepted row left pending, so the check of the modified mark speaks for this
    // row alone.
    confDiscard();
    EXPECT_EQ(confSetStringUnsafe(c.key, c.value), c.result) << c.key << " " << c.value;
    EXPECT_EQ(confIsPropModified(c.key), c.result == 0) << c.key << " " << c.value;
  }
  setenv("HOME", oldHome.c_str(), 1);
  EXPECT_TRUE(logged("confSetStringUnsafe lkv.no_such_key property not found"));
  EXPECT_TRUE(logged("confSetStringUnsafe lkv.enable_adb_remote_access refused: an access right is turned on only by the user"));
  EXPECT_TRUE(logged("confSetStringUnsafe lkv.larkvale_cloud_url refused: a URL from outside must be https"));
  ASSERT_EQ(confSetStringUnsafe("lkv.instance.Pie64.dpi", "480"), 0);
  ASSERT_EQ(confCommit(), 0);
  EXPECT_NE(file().find("lkv.instance.Pie64.dpi=\"480\"\n"), std::string::npos);
}

// Every property that turns an access right on, names a folder the player writes into or shares, or
// chooses what runs: from outside (the cloud, its rules, a peer) each is refused with a W line naming
// its key, and nothing of it is pending or committed. Taking an access right back stays allowed.
TEST_F(ConfTest, ValuesFromOutsideGrantNothing) {
  // None of the keys tested below is in this file, so the search after the commit can prove that
  // none was added.
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\n"), 0);
  const std::string home = lkvtest::makeTempDir("home");
  struct Case {
    std::string key;
    std::string value;
  } const granting[] = {
      {"lkv.enable_adb_access", "1"},
      {"lkv.enable_adb_remote_access", "1"},
      {"lkv.feature.rooting", "1"},
      {"lkv.instance.Pie64.enable_root_access", "1"},
      {"lkv.media_folder", home},
      {"lkv.media_folder", home + "/.ssh"},
      {"lkv.media_folder", home + "/.config/autostart"},
      {"lkv.media_folder", ""},
      {"lkv.shared_folders", "Documents,Pictures,InputMapper,LkvSharedFolder"},
      {"lkv.startup_macro", "A"},
  };
  for (const Case& c : granting) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // A non-empty answer is the reason for the refusal; an empty one means the value is taken.
    EXPECT_NE(confRefuseFromOutside(c.key, c.value), "");
    EXPECT_EQ(confSetStringUnsafe(c.key, c.value), XERR_INVAL);
    EXPECT_FALSE(confIsPropModified(c.key));
    EXPECT_TRUE(logged("confSetStringUnsafe " + c.key + " refused: "));
  }
  confCommit();
  for (const Case& c : granting) EXPECT_EQ(file().find(c.key + "="), std::string::npos) << file();
  for (const char* key : {"lkv.enable_adb_access", "lkv.feature.rooting"}) EXPECT_EQ(confSetStringUnsafe(key, "0"), 0);
  // An empty name chooses nothing to run, so it is taken where "A" was not.
  EXPECT_EQ(confSetStringUnsafe("lkv.startup_macro", ""), 0);
}

// One range per setting: a processor count or memory from outside is held to what the performance page
// offers (and the start's own check takes), a usage period to a week (0: none).
TEST_F(ConfTest, NumbersFromOutsideKeepToTheRangesThePagesOffer) {
  ASSERT_EQ(load(""), 0);
  // The upper limit depends on the machine, so it is asked for and not written down; one MB more
  // is the first value to be refused.
  const std::string ramMax = std::to_string(confMaxInstanceRamMb());
  const std::string pastRam = std::to_string(confMaxInstanceRamMb() + 1);
  // 604801 is one second past a week of 7 * 86400 = 604800. For processors 8 is taken and 9
  // refused, which tests that limit from both sides.
  const struct {
    std::string key, value;
    bool taken;
  } cases[] = {
      {"lkv.instance.Pie64.ram", ramMax, true},          {"lkv.instance.Pie64.ram", pastRam, false},
      {"lkv.instance.Pie64.ram", "1048576", false},      {"lkv.fresh_cpu_ram", ramMax, true},
      {"lkv.fresh_cpu_ram", pastRam, false},             {"lkv.fresh_cpu_core", "8", true},
      {"lkv.fresh_cpu_core", "9", false},                {"lkv.fresh_cpu_core", "4096", false},
      {"lkv.usage_stats_interval", "0", true},           {"lkv.usage_stats_interval", "604801", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // Asks the gate alone; nothing is stored, so the instance Pie64 need not exist.
    EXPECT_EQ(confRefuseFromOutside(c.key, c.value).empty(), c.taken) << confRefuseFromOutside(c.key, c.value);
  }
}

// The whole directory, key by key, through the one gate every outside path uses: each property is
// refused or taken as its kind says, a refusal is a W line naming the key and leaves nothing pending,
// and a property registered without a kind (one added later) is refused whatever its value.
TEST_F(ConfTest, EveryPropertyTakesFromOutsideWhatItsKindAllows) {
  ASSERT_EQ(load(lkvtest::confOutsideWalkFile("Pie64", "https://cloud.example.org/api")), 0);
  const std::vector<lkvtest::OutsideProbe> probes = lkvtest::confOutsideProbes("Pie64", "cloud.example.org");
  // Keeps the walk from passing on a short or empty list of probes.
  ASSERT_GT(probes.size(), 193u);
  for (const lkvtest::OutsideProbe& p : probes) {
    SCOPED_TRACE(p.key + "=" + p.value);
    confDiscard();
    conftest::clearLogs();
    EXPECT_EQ(confSetStringUnsafe(p.key, p.value), p.accepted ? 0 : XERR_INVAL);
    EXPECT_EQ(confIsPropModified(p.key), p.accepted);
    EXPECT_EQ(conftest::logs().contains(XLOG_W, "confSetStringUnsafe " + p.key + " refused: "), !p.accepted);
  }
  confRegisterProp("added_later", CONF_PROP_STRING, "", true, false);
  confRegisterInstanceProp("added_later", CONF_PROP_BOOL, "0", true, false);
  // The instance must exist, or the setter would answer XERR_NOENT for it and the undeclared kind
  // would not be tested.
  ASSERT_EQ(confAddInstance("Other"), 0);
  // Even the empty text and "0", both the defaults given at registration, are refused.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"lkv.added_later", "x"},
                                   {"lkv.added_later", ""}, {"lkv.instance.Other.added_later", "0"}}) {
    SCOPED_TRACE(key + "=" + value);
    EXPECT_EQ(confGetOutsideKind(key), CONF_OUTSIDE_UNDECLARED);
    EXPECT_EQ(confSetStringUnsafe(key, value), XERR_INVAL);
    EXPECT_TRUE(conftest::logs().contains(XLOG_W, "confSetStringUnsafe " + key + " refused: "));
  }
}

TEST_F(ConfTest, StartupSettingsNoPageOffersReadAsDefaultsWhileTheFileKeepsThem) {
  // Pairs a stored value with what a reader gets for it. A width of 100000 reads as 1280, while
  // 5120 is used as it is; "2 " is replaced because of its trailing space, and an empty ram counts
  // as nothing to replace.
  struct Case {
    const char* key;
    const char* stored;
    const char* used;  // null: read as stored
  } cases[] = {
      {"lkv.ui_scale_factor", "40", "1.00"},          {"lkv.ui_scale_factor", "1.75", nullptr},
      {"lkv.ui_scale_factor", "0.5", "1.00"},         {"lkv.ui_scale_factor", "2 ", "1.00"},
      {"lkv.qt_renderer", "Evil", ""},                {"lkv.qt_renderer", "OpenGLRhi", nullptr},
      {"lkv.instance.Pie64.graphics_engine", "x", "aga"},
      {"lkv.instance.Pie64.graphics_engine", "", "aga"},
      {"lkv.instance.Pie64.graphics_engine", "pga", nullptr},
      {"lkv.instance.Pie64.graphics_renderer", "zz", "gl"},
      {"lkv.instance.Pie64.graphics_renderer", "vlcn", nullptr},
      {"lkv.instance.Pie64.fb_width", "100000", "1280"}, {"lkv.instance.Pie64.fb_width", "5120", nullptr},
      {"lkv.instance.Pie64.fb_height", "-720", "720"},   {"lkv.instance.Pie64.fb_height", "480", nullptr},
      {"lkv.instance.Pie64.dpi", "0", "240"},            {"lkv.instance.Pie64.dpi", "999", nullptr},
      {"lkv.instance.Pie64.cpus", "999", "2"},           {"lkv.instance.Pie64.cpus", "8", nullptr},
      {"lkv.instance.Pie64.ram", "1", "2048"},           {"lkv.instance.Pie64.ram", "600", nullptr},
      {"lkv.instance.Pie64.ram", "", nullptr},
      // The page offers three quarters of the machine's memory (4096 MB at least), not a terabyte.
      {"lkv.instance.Pie64.ram", "1048576", "2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    const std::string key = c.key;
    const std::string line = key + "=\"" + c.stored + "\"\n";
    const bool global = !key.starts_with("lkv.instance.");
    // Forgets the instance chosen by the row before, so the first check runs with none.
    confCtx().currentInstancePrefix.clear();
    // The engine line makes sure that Pie64 exists even in rows with a global key, as an unknown
    // instance cannot be chosen. "pga" is a value that is read as stored, so it adds nothing to
    // the counts.
    ASSERT_EQ(load((key.ends_with("graphics_engine") ? "" : "lkv.instance.Pie64.graphics_engine=\"pga\"\n") + line), 0);
    conftest::clearLogs();
    // Before the instance is chosen only the global ones are looked at.
    EXPECT_EQ(confCheckStartupSettings(), global && c.used ? 1 : 0);
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    // The instance rows are counted now. Global ones were replaced by the first check and are not
    // counted twice.
    EXPECT_EQ(confCheckStartupSettings(), !global && c.used ? 1 : 0);
    // The type is looked up by the bare name: rfind cuts "lkv.instance.Pie64.dpi" to "dpi", and
    // the flag tells instance properties from global ones.
    const int32_t type = confGetPropType(key.substr(key.rfind('.') + 1), !global);
    EXPECT_EQ(confGetStringInternal(key, type), c.used ? c.used : c.stored);
    EXPECT_EQ(logged(key + " holds \"" + c.stored + "\", which no settings page offers"), c.used != nullptr);
    // Checked again (a later start-up step): nothing new.
    EXPECT_EQ(confCheckStartupSettings(), 0);
    // A commit of other changes leaves the stored value as it is.
    ASSERT_EQ(confSetString("lkv.locale", "fr"), 0);
    ASSERT_EQ(confCommit(), 0);
    EXPECT_NE(file().find(line), std::string::npos) << file();
  }
  // The guest sees the DPI that is used, and a value set later in the process is read as set.
  confCtx().currentInstancePrefix.clear();
  // Drops the replacements the table left behind, so the count of 1 below is for dpi alone.
  confCtx().startupOverrides.clear();
  ASSERT_EQ(load("lkv.instance.Pie64.graphics_engine=\"aga\"\nlkv.instance.Pie64.dpi=\"0\"\n"), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  EXPECT_EQ(confCheckStartupSettings(), 1);
  std::vector<char> block(64 * 1024);
  int32_t length = 0;
  ASSERT_EQ(confGetGuestProps(block.data(), int32_t(block.size()), &length, nullptr), 0);
  EXPECT_NE(std::string(block.data()).find("\nlkv.dpi=240\n"), std::string::npos) << block.data();
  // Setting the value ends the replacement: the getter gives 320 before the commit and after it.
  ASSERT_EQ(confSetInstanceI32("dpi", 320), 0);
  EXPECT_EQ(confGetInstanceI32("dpi"), 320);
  ASSERT_EQ(confCommit(), 0);
  EXPECT_EQ(confGetInstanceI32("dpi"), 320);
  // A value that lands later (a cloud update committed while the player starts) is checked where read.
  ASSERT_EQ(confSetStringUnsafe("lkv.instance.Pie64.graphics_engine", "x"), 0);
  // Reads give "aga" both while "x" is pending and after it is committed; the file itself holds
  // "x".
  EXPECT_EQ(confGetInstanceString("graphics_engine"), "aga");
  ASSERT_EQ(confCommitKeys({"lkv.instance.Pie64.graphics_engine"}), 0);
  EXPECT_EQ(confGetInstanceString("graphics_engine"), "aga");
  EXPECT_NE(file().find("lkv.instance.Pie64.graphics_engine=\"x\"\n"), std::string::npos);
}

// ---- Guest property block ----

namespace {

// text keeps the whole buffer, including the closing NUL, so a test can see what was written and
// what was left alone.
struct GuestBlock {
  int rc;
  int32_t length;
  std::string text;
  std::vector<std::string> oversized;
};

GuestBlock guestProps(int32_t size) {
  GuestBlock b;
  // '#' marks bytes the call did not touch. A size of 0 still gets one byte, so data() points at
  // something.
  std::vector<char> buf(size > 0 ? size : 1, '#');
  b.length = -1;
  // Properties too long for the block are handed to this callback as key and value instead.
  b.rc = confGetGuestProps(buf.data(), size, &b.length,
                           [&](const char* key, const char* value) { b.oversized.push_back(std::string(key) + "=" + value); });
  b.text.assign(buf.data(), size > 0 ? size : 0);
  return b;
}

}  // namespace

TEST_F(ConfTest, GuestBlockHoldsExportedPropsOfTheCurrentInstance) {
  // A value of 91 bytes still fits; this one has 92, so it goes to the callback, while the locale
  // below stays in the block.
  const std::string longList(92, 'L');
  ASSERT_EQ(load("lkv.instance.Pie64.cpus=\"2\"\nlkv.instance.Other.dpi=\"999\"\nlkv.installed_images=\"" + longList +
                 "\"\nlkv.locale=\"" + std::string(91, 'l') + "\"\n"),
            0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  confSetString("lkv.country", "pending-not-shown");

  // A call with no room returns XERR_FBIG and the length needed, which the next call then uses
  // exactly.
  GuestBlock probe = guestProps(0);
  ASSERT_EQ(probe.rc, XERR_FBIG);
  ASSERT_GT(probe.length, 0);

  GuestBlock b = guestProps(probe.length);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.length, probe.length);
  // The length counts the closing NUL, and no other may stand inside the text.
  ASSERT_EQ(b.text.back(), '\0');
  const std::string text = b.text.substr(0, b.text.size() - 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("\nlkv.dpi=240\n"), std::string::npos);
  EXPECT_NE(text.find("\nlkv.cpus=2\n"), std::string::npos);
  EXPECT_NE(text.find("lkv.enable_adb_access=0\n"), std::string::npos);
  EXPECT_NE(text.find("\nlkv.feature.show_cloud_instance=0\n"), std::string::npos);  // 31-byte name
  EXPECT_NE(text.find("\nlkv.android_sound_while_tapping=1\n"), std::string::npos);
  EXPECT_NE(text.find("\nlkv.locale=" + std::string(91, 'l') + "\n"), std::string::npos);  // 91-byte value
  // 999 is the other instance's dpi. Properties of the current one appear without the instance in
  // their name, as lkv.dpi.
  EXPECT_EQ(text.find("999"), std::string::npos);
  EXPECT_EQ(text.find("display_name"), std::string::npos);
  EXPECT_EQ(text.find("shortcut."), std::string::npos);
  EXPECT_EQ(text.find("lkv.instance."), std::string::npos);
  EXPECT_EQ(text.find("pending-not-shown"), std::string::npos);
  const std::string tail = "lkv.oem=zyn\nlkv.version=5.11.40.1003\nlkv.instance=Pie64\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(b.oversized, std::vector<std::string>{"lkv.installed_images=" + longList});

  // One byte short is enough to fail, and the buffer stays untouched, so the guest gets no cut-off
  // block.
  GuestBlock small = guestProps(probe.length - 1);
  EXPECT_EQ(small.rc, XERR_FBIG);
  EXPECT_EQ(small.length, probe.length);
  EXPECT_EQ(small.text, std::string(probe.length - 1, '#'));

  int32_t length = 0;
  char dummy = '#';
  // A negative size counts as no room, and the callback may be null even though one value is too
  // long.
  EXPECT_EQ(confGetGuestProps(&dummy, -1, &length, nullptr), XERR_FBIG);
  EXPECT_EQ(length, probe.length);
  EXPECT_EQ(dummy, '#');
}

// ---- Programming errors stop the process ----

using ConfDeathTest = ConfTest;

TEST_F(ConfDeathTest, UnknownKeysWrongTypesAndDeletedKeysAreFatal) {
  ASSERT_EQ(load("lkv.instance.Pie64.dpi=\"320\"\n"), 0);
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression, so the state loaded here stays as it is for the lines after it.
  EXPECT_DEATH(confGetString("lkv.no_such_key"), "lkv.no_such_key prop not found in prop dir");
  EXPECT_DEATH(confGetString("locale"), "locale prop not found in prop dir");
  EXPECT_DEATH(confGetI32("lkv.locale"), "lkv.locale type of the prop is not matching");
  EXPECT_DEATH(confSetBool("lkv.locale", true), "lkv.locale type of the prop is not matching");
  EXPECT_DEATH(confSetString("lkv.instance.Pie64.dpi", "1"), "lkv.instance.Pie64.dpi type of the iprop is not matching");
  EXPECT_DEATH(confGetString("lkv.instance.Pie64.nope"), "lkv.instance.Pie64.nope prop not found in iprop dir");
  // No current instance yet: the instance key names no property.
  EXPECT_DEATH(confGetInstanceI32("dpi"), "prop not found in iprop dir");
  EXPECT_DEATH(confRestorePropDefault("lkv.no_such_key"), "FATAL: DEBUG BREAK");
  confRegisterProp("old_switch", CONF_PROP_BOOL, "0", false, true);
  EXPECT_DEATH(confGetBool("lkv.old_switch"), "confValidateProp: Deprecated conf lkv.old_switch");
  EXPECT_DEATH(confSetBool("lkv.old_switch", true), "Deprecated conf lkv.old_switch");
  confDeleteInstance("Pie64");
  EXPECT_DEATH(confGetI32("lkv.instance.Pie64.dpi"),
               "confGetStringInternal Trying to access deleted prop: \\[lkv.instance.Pie64.dpi\\]");
}

TEST_F(ConfTest, AllowDeprecatedLetsGettersReadDeprecatedKeys) {
  // Starts the configuration directly, as the second argument of confInit, which lets deprecated
  // keys be read, is what this test is about.
  lkvtest::writeFile(path, "");
  ASSERT_EQ(confInit(path, true, false), 0);
  // The file is empty, so the true read below comes from the default "1" given here.
  confRegisterProp("old_switch", CONF_PROP_BOOL, "1", false, true);
  EXPECT_TRUE(confGetBool("lkv.old_switch"));
}
