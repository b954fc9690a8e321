/*
 * Checks the property directories, and the defaults served from them, against fixed expectations.
 * Each test first loads a configuration through the fixture, which has emptied the store's maps
 * beforehand, so the directories and loaded values it inspects come from that load. Some tests
 * count directory entries by prefix, type and guest flag, while others read values back through
 * the getters. Adding, removing or retyping a property therefore means updating the totals here,
 * some of which appear in more than one test.
 */
#include <map>

#include "conf_test_util.h"

using conftest::ConfTest;

namespace {

// Type 0 and a negative notForGuest each switch their filter off, so the defaults count on the
// prefix alone.
size_t countPrefix(const ConfPropMap& dir, const std::string& prefix, int32_t type = 0, int notForGuest = -1) {
  size_t n = 0;
  for (const auto& [name, info] : dir)
    if (name.starts_with(prefix) && (type == 0 || info.type == type) &&
        (notForGuest < 0 || info.notForGuest == notForGuest))
      ++n;
  return n;
}

}  // namespace

TEST_F(ConfTest, DirectoryHoldsEveryPropertyOnceWithItsFamilies) {
  ASSERT_EQ(load(""), 0);
  const ConfContext& ctx = confCtx();
  EXPECT_EQ(ctx.propDirectory.size(), 135u);
  EXPECT_EQ(ctx.instancePropDirectory.size(), 64u);
  EXPECT_EQ(countPrefix(ctx.propDirectory, "feature.", CONF_PROP_BOOL), 13u);
  EXPECT_EQ(countPrefix(ctx.propDirectory, "status."), 5u);
  EXPECT_EQ(countPrefix(ctx.instancePropDirectory, "status."), 5u);
  // This count and the unfiltered one below must both be 28, which proves that no shortcut
  // property has another type or flag.
  EXPECT_EQ(countPrefix(ctx.propDirectory, "shortcut.", CONF_PROP_STRING, 1), 28u);
  EXPECT_EQ(countPrefix(ctx.propDirectory, "shortcut."), 28u);
  // No name can start with both prefixes, so the sum counts nothing twice.
  EXPECT_EQ(countPrefix(ctx.propDirectory, "mim.") + countPrefix(ctx.propDirectory, "mim_"), 11u);
  for (const auto* dir : {&ctx.propDirectory, &ctx.instancePropDirectory})
    for (const auto& [name, info] : *dir) {
      EXPECT_EQ(info.deprecated, 0) << name;
      EXPECT_GE(info.type, CONF_PROP_I32) << name;
      EXPECT_LE(info.type, CONF_PROP_STRING) << name;
    }
  // Per type, per view: catches a property filed in the wrong row.
  std::map<std::pair<int, int>, int> global, instance;
  for (const auto& [name, info] : ctx.propDirectory) ++global[{info.type, info.notForGuest}];
  for (const auto& [name, info] : ctx.instancePropDirectory) ++instance[{info.type, info.notForGuest}];
  // The global rows add up to 135 and the instance rows to 64, the directory sizes checked above,
  // so a property in an unlisted row also fails the test. The extra parentheses stop the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ((global[{CONF_PROP_I32, 0}]), 10);
  EXPECT_EQ((global[{CONF_PROP_I32, 1}]), 5);
  EXPECT_EQ((global[{CONF_PROP_LIST, 0}]), 2);
  EXPECT_EQ((global[{CONF_PROP_LIST, 1}]), 2);
  EXPECT_EQ((global[{CONF_PROP_BOOL, 0}]), 23);
  EXPECT_EQ((global[{CONF_PROP_BOOL, 1}]), 31);
  EXPECT_EQ((global[{CONF_PROP_STRING, 0}]), 26);
  EXPECT_EQ((global[{CONF_PROP_STRING, 1}]), 36);
  EXPECT_EQ((instance[{CONF_PROP_I32, 0}]), 14);
  EXPECT_EQ((instance[{CONF_PROP_I32, 1}]), 7);
  EXPECT_EQ((instance[{CONF_PROP_I64, 0}]), 2);
  EXPECT_EQ((instance[{CONF_PROP_LIST, 0}]), 1);
  EXPECT_EQ((instance[{CONF_PROP_LIST, 1}]), 2);
  EXPECT_EQ((instance[{CONF_PROP_BOOL, 0}]), 13);
  EXPECT_EQ((instance[{CONF_PROP_BOOL, 1}]), 2);
  EXPECT_EQ((instance[{CONF_PROP_STRING, 0}]), 17);
  EXPECT_EQ((instance[{CONF_PROP_STRING, 1}]), 6);
}

TEST_F(ConfTest, EmptyFileReadsEveryDefault) {
  ASSERT_EQ(load(""), 0);
  struct { const char* key; const char* value; } cases[] = {
      {"lkv.log_levels", "*:I"},
      {"lkv.host_user_agent", "Windows NT 10.0; Win64; x64"},
      {"lkv.shortcut.toggle_fullscreen", "F11"},
      {"lkv.shortcut.decrease_volume", "Ctrl + Shift + Down"},
      {"lkv.locale", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(confGetString(c.key), c.value) << c.key;
  EXPECT_EQ(confGetList("lkv.shared_folders"),
            (std::vector<std::string>{"Documents", "Pictures", "InputMapper", "LkvSharedFolder"}));
  EXPECT_EQ(confGetI32("lkv.mim.batch_operation_interval"), 2000);
  EXPECT_EQ(confGetI32("lkv.fresh_cpu_core"), 0);
  EXPECT_TRUE(confGetBool("lkv.feature.macros"));
  EXPECT_FALSE(confGetBool("lkv.feature.rooting"));
  // Every global default is in the model, so the next commit writes all of them.
  size_t globals = 0;
  // The comparison adds 1 for a global key and 0 for an instance key.
  for (const auto& [key, value] : confCtx().loadedValues) globals += !key.starts_with("lkv.instance.");
  EXPECT_EQ(globals, 135u);
  EXPECT_TRUE(confGetInstanceNames().empty());
}

TEST_F(ConfTest, InstanceNamedOnceGetsEveryOtherKeyAtItsDefault) {
  ASSERT_EQ(load("lkv.instance.Pie64.cpus=\"4\"\n"), 0);
  EXPECT_EQ(confGetInstanceNames(), std::set<std::string>{"Pie64"});
  EXPECT_EQ(confGetI32("lkv.instance.Pie64.cpus"), 4);
  EXPECT_EQ(confGetI32("lkv.instance.Pie64.adb_port"), 5555);
  EXPECT_EQ(confGetI32("lkv.instance.Pie64.dpi"), 240);
  EXPECT_EQ(confGetString("lkv.instance.Pie64.status.ip_guest_addr"), "10.0.2.15");
  EXPECT_EQ(confGetI64("lkv.instance.Pie64.status.ip_addr_prefix_len"), 24);
  EXPECT_EQ(confGetString("lkv.instance.Pie64.display_name"), "Larkvale");
  size_t keys = 0;
  // The dot after the name keeps out instances whose names merely begin with Pie64, such as
  // Pie64_1.
  for (const auto& [key, value] : confCtx().loadedValues) keys += key.starts_with("lkv.instance.Pie64.");
  // One key came from the file, and the other 63 were filled in from the instance directory.
  EXPECT_EQ(keys, 64u);
}

TEST_F(ConfTest, PropTypeLooksInstanceFirstThenGlobal) {
  ASSERT_EQ(load(""), 0);
  EXPECT_EQ(confGetPropType("dpi", true), CONF_PROP_I32);
  EXPECT_EQ(confGetPropType("locale", true), CONF_PROP_STRING);
  // With false only the global directory counts, so an instance property such as dpi is not found.
  EXPECT_EQ(confGetPropType("dpi", false), CONF_PROP_NONE);
  EXPECT_EQ(confGetPropType("status.session_id", true), CONF_PROP_I64);
  EXPECT_EQ(confGetPropType("no_such_prop", true), CONF_PROP_NONE);
}
