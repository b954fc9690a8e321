// The rule files, operands, system facts and look-ups over fixture documents.
#include <gtest/gtest.h>

#include <filesystem>

#include "grm_test.h"
#include "utl/utl_sem.h"

using namespace grmtest;
namespace fs = std::filesystem;

namespace {

// One line per package: each rule set as id@point, then "*" (matches always) or its rule count.
std::string describe(const GrmData& data) {
  // A package "com.a.b" with one set "second" at point 0 holding one rule gives "com.a.b:
  // second@0/1". Cases below whose sets are all dropped expect an empty text, so such a package
  // must not stay in the map, where it would still print its name and a colon.
  std::string out;
  for (const auto& [package, sets] : data.requirements) {
    out += package + ":";
    for (const auto& set : sets)
      out += " " + set->ruleId + "@" + std::to_string(set->evaluationPoint) +
             (set->matchesAlways ? std::string("*") : "/" + std::to_string(set->rules.size()));
    out += "\n";
  }
  return out;
}

int parse(const QByteArray& text, GrmData* data) {
  // Text that is not JSON gives a null document here, not an error, so the refusal has to come
  // from grmParseRequirements.
  const QJsonDocument document = QJsonDocument::fromJson(text);
  return grmParseRequirements(data, &document);
}

int parse(QJsonArray entries, GrmData* data) {
  // The document dies when this returns while the callers go on reading data, so nothing kept in
  // GrmData may point into it.
  const QJsonDocument document(entries);
  return grmParseRequirements(data, &document);
}

const QJsonArray kHolds{expr("Is64Bit", "true")};  // decided true at load
// A rule that needs this expression stays in the count after the slash in describe, whereas one
// made of kHolds turns its whole set into "*".
const QJsonArray kFps60{expr("Fps", "60")};        // decided at run time

// First in the program: ctest runs each test in a process of its own, where no rules are installed yet.
TEST(GrmNoRules, NothingHoldsAndKeysStandForTheirTexts) {
  // This uses no fixture, so nothing has been installed. The key itself comes back in that state;
  // once translations are installed, an unknown key gives an empty text instead, as
  // TextsComeFromTheLocaleElseEnglish checks.
  std::string text;
  grmGetTranslatedString("hdr", text);
  EXPECT_EQ(text, "hdr");
  EXPECT_FALSE(grmGetMessageWindow("com.example.game", "0"));
  EXPECT_FALSE(grmHasRulesForPackage("com.example.game"));
}

// Gives each test its own data directory and leaves empty rules and translations behind, so that
// tests run in one process do not see each other's rules. The tests either parse into a local
// GrmData, which leaves the installed rules alone, or go through install and the look-ups, which
// share the installed set.
class GrmTest : public ::testing::Test {
 protected:
  // The ignored id "skip-me" is what the ignored-ids case of the requirements table relies on. The
  // wrapper ends SetUp at once if makeData fails fatally.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeData("lkv.instance.Pie64.grm_ignored_rules=\"skip-me\"\n", &dir_)); }
  void TearDown() override {
    // The translations come first in grmUpdate and are an object; the requirements come second and
    // are an array. Swapped, the object would be refused as requirements.
    QJsonDocument empty(QJsonArray{}), none(QJsonObject{});
    grmUpdate(&none, &empty);
  }
  // Whether a rule set made of the one expression holds at app launch.
  bool holds(const QJsonObject& expression) {
    // The set names no evaluation point, which reads as 0, and is asked for at "0". The answer is
    // the same whether the expression was decided at load or is evaluated by the look-up. Each
    // call replaces the rules installed before it.
    lkvtest::LogCapture quiet;
    EXPECT_EQ(install({entry("com.example.game", {ruleSet("r", {rule({expression})})})}), 0);
    return grmGetMessageWindow("com.example.game", "0") != nullptr;
  }
  std::string dir_;
};

TEST_F(GrmTest, RequirementFilesKeepWhatParsesAndDropWhatDoesNot) {
  struct Case {
    const char* name;
    QJsonArray entries;
    // Written in the format of describe. In the evaluation points case "1" and "2" are taken as
    // they stand, while "01", " 1" and a missing point all become 0.
    const char* expected;
  } cases[] = {
      {"empty", {}, ""},
      {"the later entry of a package wins",
       {entry("com.a.b", {ruleSet("first", {rule(kFps60)})}), entry("com.a.b", {ruleSet("second", {rule(kFps60)})})},
       "com.a.b: second@0/1\n"},
      {"evaluation points",
       {entry("com.a.b", {ruleSet("none", {rule(kFps60)}), ruleSet("one", {rule(kFps60)}, "1"),
                          ruleSet("two", {rule(kFps60)}, "2"), ruleSet("zero-one", {rule(kFps60)}, "01"),
                          ruleSet("blank-one", {rule(kFps60)}, " 1")})},
       "com.a.b: none@0/1 one@1/1 two@2/1 zero-one@0/1 blank-one@0/1\n"},
      {"a rule held at load stops the reading of rules",
       {entry("com.a.b", {ruleSet("always", {rule(kFps60), rule(kHolds), QJsonValue("never read")})})},
       "com.a.b: always@0*\n"},
      {"empty expressions hold; empty rules drop the set",
       {entry("com.a.b", {ruleSet("empty-expr", {rule({})}), ruleSet("no-rules", {})})}, "com.a.b: empty-expr@0*\n"},
      {"a fact that fails drops its rule, and a set without rules",
       {entry("com.a.b", {ruleSet("fails", {rule({expr("Is64Bit", "false"), expr("Fps", "60")})}),
                          ruleSet("one-left", {rule({expr("Oem", "other")}), rule(kFps60)})})},
       "com.a.b: one-left@0/1\n"},
      {"ignored ids of this instance", {entry("com.a.b", {ruleSet("skip-me", {rule(kFps60)})})}, ""},
      {"a rule without expressions drops only that rule",
       {entry("com.a.b", {ruleSet("r", {QJsonObject{{"x", 1}}, rule(kFps60)})})}, "com.a.b: r@0/1\n"},
      {"a non-object rule drops the set", {entry("com.a.b", {ruleSet("r", {rule(kFps60), 5})})}, ""},
      {"a non-object rule set drops the package",
       {entry("com.a.b", {ruleSet("r", {rule(kFps60)}), "x"}), entry("com.c.d", {ruleSet("s", {rule(kFps60)})})},
       "com.c.d: s@0/1\n"},
      {"package names only",
       {entry("../../etc", {ruleSet("r", {rule(kFps60)})}), entry("com", {ruleSet("r", {rule(kFps60)})}),
        QJsonObject{{"pkgName", 7}, {"RuleSets", QJsonArray{}}}, 3},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lkvtest::LogCapture quiet;
    // A fresh data set for each case, since sets kept from an earlier case would show up in the
    // text of the next.
    GrmData data;
    // Dropping a rule, a set or a whole entry is not a failure: even the case that keeps nothing,
    // with a bare 3 among its entries, returns 0. The calls after the loop show what does fail: a
    // document that is not an array, and null pointers.
    EXPECT_EQ(parse(c.entries, &data), 0);
    EXPECT_EQ(describe(data), c.expected);
  }
  GrmData data;
  lkvtest::LogCapture log(XLOG_TAG_GRM);
  EXPECT_EQ(parse(QByteArray(R"({"pkgName": "com.a.b"})"), &data), -1);
  EXPECT_TRUE(log.contains(XLOG_W, "Grm Requirements has incorrect format"));
  EXPECT_EQ(grmParseRequirements(nullptr, nullptr), -1);
}

TEST_F(GrmTest, BadKeysAreLoggedWithTheFunctionAndTheTypeFound) {
  lkvtest::LogCapture log(XLOG_TAG_GRM);
  GrmData data;
  // The two broken sets share one package and both must be reported, so a bad ruleId costs its own
  // set and the reading goes on to the next one. A set that is not an object is harsher: it drops
  // the package.
  QJsonObject noId = ruleSet("r", {rule(kFps60)});
  noId.remove("ruleId");
  QJsonObject numericId = ruleSet("r", {rule(kFps60)});
  numericId["ruleId"] = 3;
  ASSERT_EQ(parse({entry("com.a.b", {noId, numericId}), entry("com.c.d", {ruleSet("bad", {rule({5})})})}, &data), 0);
  EXPECT_EQ(describe(data), "");
  const std::vector<std::string> errors = log.at(XLOG_E);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("grmParseRuleSet: ") && errors[0].ends_with(": json value ruleId: Not defined"))
      << errors[0];
  // The 2 is the type and not the value: QJsonValue::Double is 2, and the ruleId here is the
  // number 3.
  EXPECT_TRUE(errors[1].ends_with(": json value ruleId: Invalid type 2 expected String")) << errors[1];
  // The bare 5 where an expression object belongs is told as a warning that names the set. That is
  // why the error list above holds two entries and not three.
  EXPECT_TRUE(log.contains(XLOG_W, "Expression in GRM Requirement RuleSet bad has incorrect format"));
}

TEST_F(GrmTest, DialogsKeepTheirButtonsAndActions) {
  // The first action shows that a dictionary value which is not a string is kept as an empty text:
  // 5 becomes "", while "4096" stays. The second has no actionType and must become
  // GRM_ACTION_NO_ACTION without being refused.
  const QJsonArray actions{QJsonObject{{"actionType", "updateRAM"}, {"actionDictionary", QJsonObject{{"a", 5}, {"ram", "4096"}}}},
                           QJsonObject{{"actionDictionary", QJsonObject{}}}};
  GrmData data;
  ASSERT_EQ(parse({entry("com.a.b", {ruleSet("r", {rule(kFps60)}, nullptr,
                                             window("hdr", "msg", {button("ok", actions), button("no", {}, "Red")}))})},
                  &data),
            0);
  // The window, its buttons and their actions are owned by data, so these references are good for
  // as long as data lives.
  const GrmMessageWindow& w = *data.requirements.at("com.a.b").front()->messageWindow;
  // The window carries the id of the rule set it was written in; the document gives it no id of
  // its own.
  EXPECT_EQ(w.ruleId, "r");
  EXPECT_TRUE(w.dontShowOption);
  ASSERT_EQ(w.buttons.size(), 2u);
  const GrmButton& ok = *w.buttons.front();
  ASSERT_EQ(ok.actions.size(), 2u);
  EXPECT_EQ(ok.actions.front()->actionType, GRM_ACTION_UPDATE_RAM);
  EXPECT_EQ(ok.actions.front()->actionDictionary, (std::map<std::string, std::string>{{"a", ""}, {"ram", "4096"}}));
  EXPECT_EQ(ok.actions.back()->actionType, GRM_ACTION_NO_ACTION);
  EXPECT_TRUE(w.buttons.back()->actions.empty());

  // A button whose action has no dictionary takes its rule set with it.
  lkvtest::LogCapture quiet;
  // Parsed into a second data set, since w and ok still refer into the first. A missing actionType
  // is tolerated above, but a missing actionDictionary drops the set, and the package goes with
  // its last set.
  GrmData rejected;
  ASSERT_EQ(parse({entry("com.a.b", {ruleSet("r", {rule(kFps60)}, nullptr,
                                             window("h", "m", {button("x", {QJsonObject{{"actionType", "Fps"}}})}))})},
                  &rejected),
            0);
  EXPECT_EQ(describe(rejected), "");
}

TEST_F(GrmTest, ABadTranslationRejectsTheWholeFile) {
  struct Case {
    const char* text;
    int rc;
  } cases[] = {
      {R"({"en-US": {"a": "A"}, "de-DE": {}})", 0},
      {R"([1, 2])", 0},  // not an object: no translations
      {R"({"en-US": "A"})", -1},
      {R"({"en-US": {"a": 5}})", -1},
      {R"({"en-US": {"a": null}})", -1},
      {R"({"en-US": null})", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lkvtest::LogCapture quiet;
    GrmData data;
    const QJsonDocument document = QJsonDocument::fromJson(c.text);
    // The same document goes through the parser alone and then through grmUpdate, and both must
    // return the same code. The requirements given to grmUpdate are an empty array, which parses
    // with 0, so a -1 there can come from the translations alone.
    EXPECT_EQ(grmParseTranslations(&data, &document), c.rc);
    QJsonDocument requirements(QJsonArray{});
    QJsonDocument translations = document;
    EXPECT_EQ(grmUpdate(&translations, &requirements), c.rc);
  }
}

TEST_F(GrmTest, ActionAndOperatorNamesIgnoreCase) {
  for (const char* name : {"UpdateRam", "updateram", "UPDATERAM"}) EXPECT_EQ(grmParseActionType(name), GRM_ACTION_UPDATE_RAM);
  // An unknown action name is no error: it maps to GRM_ACTION_NO_ACTION. Blanks count, so "Update
  // Ram" is not "UpdateRam".
  for (const char* name : {"Update Ram", "", "Nope"}) EXPECT_EQ(grmParseActionType(name), GRM_ACTION_NO_ACTION);
  EXPECT_EQ(grmParseActionType("upgradeengine"), GRM_ACTION_UPGRADE_ENGINE);
  EXPECT_EQ(grmOperatorFromName("equal"), GRM_OP_EQUAL);
  EXPECT_EQ(grmOperatorFromName("NOTIN"), GRM_OP_NOT_IN);
  // The whole name has to match, so the extra letter gives GRM_OP_NONE. A comparison with that
  // operator does not hold even for equal texts, as the last row of the string table shows.
  EXPECT_EQ(grmOperatorFromName("Equals"), GRM_OP_NONE);
}

TEST_F(GrmTest, ComparisonRules) {
  // The right side is read as a leading decimal: "60fps" gives 60 and " +59" gives 59. Text
  // without a number, or beyond 32 bits such as "99999999999", makes the comparison false whatever
  // the operator, so 60 against "fps" fails both Equal and NotEqual. Lists differ: an empty one
  // makes In false and NotIn true.
  struct IntCase {
    int32_t value;
    const char* right;
    GrmOperator op;
    bool holds;
  } ints[] = {
      {60, "60fps", GRM_OP_EQUAL, true},       {60, "fps", GRM_OP_EQUAL, false},
      {60, "fps", GRM_OP_NOT_EQUAL, false},    {60, " +59", GRM_OP_GREATER_THAN, true},
      {60, "99999999999", GRM_OP_LESS_THAN, false}, {60, "30, 60", GRM_OP_IN, true},
      {60, "30, 60", GRM_OP_NOT_IN, false},    {-1, "-1,2", GRM_OP_IN, true},
      {60, "", GRM_OP_IN, false},              {60, "", GRM_OP_NOT_IN, true},
      {60, "6", GRM_OP_STARTS_WITH, false},
  };
  for (const IntCase& c : ints) EXPECT_EQ(grmCompareInt(c.value, c.right, c.op), c.holds) << c.value << " " << c.right << " " << c.op;

  // Text comparisons ignore case and list items lose their blanks. For LikeRegex the value is
  // matched in lower case but the pattern is used as written: "PGA_GL" matches "pga_.*", while
  // "PGA_.*" does not match "pga_gl". The pattern has to cover the whole value, so "pga" alone
  // fails, and one that does not compile, such as "(", matches nothing.
  struct StringCase {
    const char* value;
    const char* right;
    GrmOperator op;
    bool holds;
  } strings[] = {
      {"pga_gl", "PGA_GL", GRM_OP_EQUAL, true},      {"pga_gl", "pga_.*", GRM_OP_LIKE_REGEX, true},
      {"PGA_GL", "pga_.*", GRM_OP_LIKE_REGEX, true}, {"pga_gl", "PGA_.*", GRM_OP_LIKE_REGEX, false},
      {"pga_gl", "pga", GRM_OP_LIKE_REGEX, false},   {"pga_gl", "(", GRM_OP_LIKE_REGEX, false},
      {"pga_gl", "PGA", GRM_OP_STARTS_WITH, true},   {"pga_gl", "A_G", GRM_OP_CONTAINS, true},
      {"pga_gl", "A_G", GRM_OP_DOES_NOT_CONTAIN, false}, {"IN", "us, in ,", GRM_OP_IN, true},
      {"IN", "us, in", GRM_OP_NOT_IN, false},        {"IN", "", GRM_OP_NOT_IN, true},
      {"a", "a", GRM_OP_LESS_THAN, false},           {"a", "a", GRM_OP_NONE, false},
  };
  for (const StringCase& c : strings) EXPECT_EQ(grmCompareString(c.value, c.right, c.op), c.holds) << c.value << " " << c.right;
  // Patterns and values beyond their bounds never match.
  EXPECT_FALSE(grmCompareString("a", "a" + std::string(256, '?'), GRM_OP_LIKE_REGEX));
  // The value may have up to 1024 characters: this one matches, and one more "a" makes the same
  // pattern fail. The pattern refused above is 257 characters long.
  EXPECT_TRUE(grmCompareString(std::string(1024, 'a'), "a*", GRM_OP_LIKE_REGEX));
  EXPECT_FALSE(grmCompareString(std::string(1025, 'a'), "a*", GRM_OP_LIKE_REGEX));
  // Every pattern the matcher takes is answered, nested quantifiers and alternatives that overlap
  // included; one it does not take (a back-reference) matches nothing and is told once.
  const StringCase patterns[] = {
      {"aaaa", "(a*)*", GRM_OP_LIKE_REGEX, true},
      {"aaab", "(a+b)+", GRM_OP_LIKE_REGEX, true},
      {"aaab", "(a|a)*", GRM_OP_LIKE_REGEX, false},
      {"aaax", ".*.*.*.*.*.*.*.*x", GRM_OP_LIKE_REGEX, true},
      {"aa", "(a)\\1", GRM_OP_LIKE_REGEX, false},
      {"ab", "a(?=b)b", GRM_OP_LIKE_REGEX, false},
  };
  lkvtest::LogCapture log(XLOG_TAG_GRM);
  for (const StringCase& c : patterns)
    for (int round = 0; round < 2; ++round) EXPECT_EQ(grmCompareString(c.value, c.right, c.op), c.holds) << c.value << " " << c.right;
  // The back-reference and the look-ahead are the two patterns refused. Each is compared twice,
  // which makes four refusals but two warnings, so a refusal has to be remembered per pattern.
  EXPECT_EQ(log.count(XLOG_W, "is not taken"), 2u);
  // The longest value allowed against overlapping alternatives, where a matcher that recurses or
  // backtracks per character could run out of stack or time.
  EXPECT_TRUE(grmCompareString(std::string(1024, 'a'), "(a|a)*", GRM_OP_LIKE_REGEX));

  const std::vector<std::string> abi{"arm64-v8a", "x86"};
  // Contains takes the right side as one item and does not split it, so the pair is not found
  // although both parts are present. For the same reason "x86," with its comma counts as not
  // contained below.
  EXPECT_FALSE(grmCompareMultiString(abi, "arm64-v8a, x86", GRM_OP_CONTAINS));
  EXPECT_TRUE(grmCompareMultiString(abi, "x86,arm64-v8a", GRM_OP_EQUAL));
  // Equal splits the right side and ignores order. It does not pair the items one to one: both "a"
  // values are found in "a,b" and the counts agree, so the lists are equal although nothing
  // matches "b".
  EXPECT_TRUE(grmCompareMultiString({"a", "a"}, "a,b", GRM_OP_EQUAL));
  EXPECT_TRUE(grmCompareMultiString(abi, "x86", GRM_OP_CONTAINS));
  EXPECT_TRUE(grmCompareMultiString(abi, "x86,", GRM_OP_DOES_NOT_CONTAIN));
  EXPECT_FALSE(grmCompareMultiString(abi, "x86,arm64-v8a", GRM_OP_NOT_EQUAL));
  EXPECT_TRUE(grmCompareBool(true, false, GRM_OP_NOT_EQUAL));
  EXPECT_FALSE(grmCompareBool(true, true, GRM_OP_LESS_THAN));

  EXPECT_TRUE(grmCompareVersion("5.11.40.1003", "5.11.", GRM_OP_STARTS_WITH));
  // Parts are compared as numbers: 11 is greater than 9, where a comparison of the texts would put
  // "5.11" before "5.9".
  EXPECT_TRUE(grmCompareVersion("5.11.40.1003", "5.9", GRM_OP_GREATER_THAN));
  EXPECT_TRUE(grmCompareVersion("5.11.40.1003", "5.11.40.1003", GRM_OP_LESS_THAN_EQUAL));
  // The text does contain "5.11", but Contains is not an operator for versions, and such a pair
  // gives false.
  EXPECT_FALSE(grmCompareVersion("5.11.40.1003", "5.11", GRM_OP_CONTAINS));
}

TEST_F(GrmTest, RunTimeOperands) {
  EXPECT_TRUE(holds(expr("fps", "60fps")));
  EXPECT_TRUE(holds(expr("FPS", "30, 60", "In")));
  EXPECT_FALSE(holds(expr("Fps", "30, 60", "NotIn")));
  // The configuration key is the quoted part of the context; the text around it is ignored. The
  // placeholder {instance} has to be written as such, since a key that spells out Pie64 is refused
  // further down.
  EXPECT_TRUE(holds(expr("Conf", "60", "Equal", R"(x "lkv.instance.{instance}.max_fps" y)")));
  EXPECT_TRUE(holds(expr("Conf", "in,us", "In", R"("lkv.country")")));
  EXPECT_TRUE(holds(expr("AppVersionCode", "-1")));  // no installed-apps cache
  EXPECT_FALSE(holds(expr("CustomKeymappingExists", "true")));
  // The operand depends on whether this file exists, and its name is built from the package that
  // holds() installs. The same expression is therefore false before the file is written and true
  // after.
  const fs::path scheme = fs::path(dir_) / "Engine/UserData/InputMapper/UserFiles/com.example.game.cfg";
  fs::create_directories(scheme.parent_path());
  lkvtest::writeFile(scheme.string(), "{}");
  EXPECT_TRUE(holds(expr("CustomKeymappingExists", "true")));
  // The right side is case-sensitive here: "True" does not read as true, so it fails to equal a
  // scheme that exists.
  EXPECT_FALSE(holds(expr("CustomKeymappingExists", "True")));
  EXPECT_TRUE(holds(expr("DeviceProfile", "", "Equal")));

  // Keys that cannot be read as written are refused before anything reads them.
  for (const char* context : {R"("lkv.instance.Pie64.max_fps")", R"("abc.country")", R"("lkv.no_such_key")",
                              R"("lkv.instance.{instance}.country")"}) {
    SCOPED_TRACE(context);
    lkvtest::LogCapture log(XLOG_TAG_GRM);
    GrmData data;
    // The four contexts name an instance literally, use a foreign prefix, name an unknown key, and
    // put a global key under an instance. The parse still returns 0: the refused expression costs
    // its rule, and the set left without rules is dropped too.
    ASSERT_EQ(parse({entry("com.a.b", {ruleSet("r", {rule({expr("Conf", "1", "Equal", context)})})})}, &data), 0);
    EXPECT_EQ(describe(data), "");
    EXPECT_TRUE(log.contains(XLOG_E, "Undefined expression type in Conf for GRM "));
  }
}

// The running count is read as a decimal (blanks and a sign before it, any text after it) and must lie
// from 1 to 64, the most units a launch semaphore has; any other text drops the rule.
TEST_F(GrmTest, RunningCountsReadAsDecimalsFromOneToSixtyFour) {
  struct Case {
    const char* text;
    int32_t count;  // 0: refused
  } cases[] = {
      {"2", 2},      {"2 apps", 2},  {"  3", 3},   {"\t+4", 4},  {"64", 64}, {"1", 1},  {"07", 7},
      {"12abc", 12}, {"0", 0},       {"65", 0},    {"-1", 0},     {"", 0},    {"abc", 0}, {"x2", 0},
      {"99999999999", 0},           {"- 2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    lkvtest::LogCapture log(XLOG_TAG_GRM);
    GrmRule rule;
    bool runTime = false;
    // The parser is called directly so that the operand and the flags it sets can be read. The
    // operator passed is LessThan on purpose: the checks below expect GRM_OP_EQUAL, so the written
    // operator has no effect on a running count.
    const int rc = grmParseExpression("com.a.b", expr("AppRunningCountAcrossInstances", c.text, "LessThan"), &rule, &runTime);
    if (c.count == 0) {
      EXPECT_EQ(rc, -1);
      // A refused expression must leave the rule as it was, with neither a half-built expression
      // nor the running count flag set.
      EXPECT_TRUE(rule.expressions.empty());
      EXPECT_FALSE(rule.hasRunningCountCheck);
      EXPECT_TRUE(log.contains(XLOG_E, "is not a number from 1 to 64"));
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rule.expressions.size(), 1u);
    const GrmExpression& e = *rule.expressions.front();
    const auto* left = dynamic_cast<const GrmOperandAppRunningCountAcrossInstances*>(e.left.get());
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->count, c.count);
    // The package comes from the first argument, the entry being parsed, and not from the
    // expression.
    EXPECT_EQ(left->package, "com.a.b");
    EXPECT_EQ(e.op, GRM_OP_EQUAL);
    EXPECT_TRUE(rule.hasRunningCountCheck);
    EXPECT_TRUE(runTime);
  }
}

TEST_F(GrmTest, SystemFactsAreDecidedAtLoad) {
  // Editions the registry lists under HKEY_LOCAL_MACHINE\SOFTWARE, with and without a version.
  for (const char* group : {"Larkvale", "LarkvaleGP", "Larkvale_x", "LarkvaleInstaller_y", "Larkvale_nover", "Other_z"})
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\") + group,
                              std::string(group) == "Larkvale_nover" ? "Other" : "Version", "1.0"));
  // Of the six keys written above, two editions remain, x and wdp. The key without a Version value
  // and the one with another prefix add nothing. Order does not matter, but the three names of the
  // next line are not equal to the two found.
  EXPECT_TRUE(grmEvaluateSystemFact("InstalledOems", "x,wdp", "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("InstalledOems", "zyn,wdp,x", "NotEqual"));
  EXPECT_TRUE(grmEvaluateSystemFact("Is64Bit", "true", "Equal"));
  EXPECT_FALSE(grmEvaluateSystemFact("Is64Bit", "false", "Equal"));
  // As with the keymapping operand, "True" is not read as true, so a 64-bit system differs from
  // it.
  EXPECT_TRUE(grmEvaluateSystemFact("Is64Bit", "True", "NotEqual"));
  EXPECT_FALSE(grmEvaluateSystemFact("Is64Bit", "true", "Contains"));
  const std::string version = LKV_VERSION;
  // Cuts the version after its second dot, so 5.11.40.1003 would give "5.11.", and the check keeps
  // working when the later parts change.
  EXPECT_TRUE(grmEvaluateSystemFact("ProductVersion", version.substr(0, version.find('.', version.find('.') + 1) + 1),
                                    "StartsWith"));
  EXPECT_TRUE(grmEvaluateSystemFact("ram", "2048", "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("RAM", "4096", "LessThan"));
  EXPECT_TRUE(grmEvaluateSystemFact("Geo", "us, in", "In"));
  EXPECT_TRUE(grmEvaluateSystemFact("GlMode", "PGA_GL", "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("EngineMode", "raw", "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("GuestOs", "Pie", "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("Oem", LKV_EDITION, "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("PhysicalCoresAvailable", "1", "GreaterThanEqual"));
  // An unknown fact gives false even for NotEqual, and the unknown operator on the next line gives
  // false even though the amount of memory matches. A misspelt rule therefore does not apply.
  EXPECT_FALSE(grmEvaluateSystemFact("NoSuchFact", "", "NotEqual"));
  EXPECT_FALSE(grmEvaluateSystemFact("Ram", "2048", "Equalish"));
  EXPECT_TRUE(grmEvaluateSystemFact("ImageName", "Pie64", "Equal"));
  {
    lkvtest::LogCapture quiet;
    // The facts follow the instance named last in grmInit. The image name is the instance name
    // without its number, so Pie64_2 still gives Pie64.
    ASSERT_EQ(grmInit("Pie64_2"), 0);
  }
  EXPECT_TRUE(grmEvaluateSystemFact("ImageName", "Pie64", "Equal"));
  EXPECT_TRUE(grmEvaluateSystemFact("GuestOs", "Pie", "Equal"));
  {
    lkvtest::LogCapture quiet;
    ASSERT_EQ(grmInit("Unknown_1"), 0);
  }
  EXPECT_TRUE(grmEvaluateSystemFact("GuestOs", "", "Equal")) << "an image the table does not know has no guest OS";
}

TEST_F(GrmTest, LookUpsWalkApplicableRuleSetsInFileOrder) {
  // The three sets differ in evaluation point: "store" applies at 1, "first" at both 0 and 1, and
  // "second" at 0 by default. The rules of a set are alternatives: Fps 61 fails for "first", but
  // its second rule holds and is enough.
  ASSERT_EQ(install({entry("com.example.game",
                           {ruleSet("store", {rule(kFps60)}, "1", window("store")),
                            ruleSet("first", {rule({expr("Fps", "61")}), rule(kFps60)}, "2", window("first")),
                            ruleSet("second", {rule({expr("AppRunningCountAcrossInstances", "1")})}, nullptr,
                                    window("second"))})}),
            0);
  // "01" is not taken as 1, so the look-up runs at point 0, skips "store" and stops at "first".
  std::shared_ptr<GrmMessageWindow> w = grmGetMessageWindow("com.example.game", "01");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->headerStringKey, "first");
  // This turns true once a running count rule has been evaluated for the package. The walk ended
  // at "first", so "second" has not been reached yet.
  EXPECT_FALSE(grmHasRulesForPackage("com.example.game")) << "the second rule set was not evaluated";
  // At point 1 both "store" and "first" hold, and the one earlier in the file wins.
  EXPECT_EQ(grmGetMessageWindow("com.example.game", "1")->headerStringKey, "store");
  EXPECT_FALSE(grmGetMessageWindow("com.other.game", "0"));

  // An id ignored after the load no longer holds; the next rule set then probes the running count.
  ASSERT_EQ(confSetInstanceList("grm_ignored_rules", {"first"}), 0);
  lkvtest::LogCapture log(XLOG_TAG_GRM);
  EXPECT_FALSE(grmGetMessageWindow("com.example.game", "0")) << "one launch unit is free";
  EXPECT_TRUE(grmHasRulesForPackage("com.example.game"));
  EXPECT_TRUE(log.contains(XLOG_I, "Acquiring package semaphore: plr_com.example.game_launch, count: 1"));
  // Stands in for a running player by taking the one unit of the semaphore. With a count of 1 the
  // next probe finds no unit left, which is what makes the running count rule hold.
  const int held = utlTryTakeSemaphoreUnit("plr_com.example.game_launch", 1);
  ASSERT_GE(held, 0);
  w = grmGetMessageWindow("com.example.game", "0");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->headerStringKey, "second");
  EXPECT_TRUE(w->runningCountRuleMatched);
  EXPECT_TRUE(log.contains(XLOG_W, "Count exceeded to acquire package semaphore: plr_com.example.game_launch, count: 1"));
  // The semaphore is found by name and not owned by the fixture, so the unit is given back here
  // explicitly.
  utlGiveSemaphoreUnit(held);
}

TEST_F(GrmTest, TextsComeFromTheLocaleElseEnglish) {
  std::string text;
  // No rule sets are passed, as the test needs just the translations that install adds.
  ASSERT_EQ(install({}), 0);
  grmGetTranslatedString("hdr", text);
  EXPECT_EQ(text, "Trop ancien");
  grmGetTranslatedString("msg", text);
  // The locale has no text for "msg", so the English one is used. A key found in neither gives an
  // empty text, which also replaces what the variable held before.
  EXPECT_EQ(text, "Needs more memory");
  grmGetTranslatedString("nowhere", text);
  EXPECT_EQ(text, "");
}

TEST_F(GrmTest, StoredFilesAreReadWithinTheirLimits) {
  const fs::path engine = fs::path(dir_) / "Engine";
  fs::create_directories(engine);
  const std::string requirements = (engine / "requirements.json").string();
  const std::string translations = (engine / "translations.json").string();
  {
    lkvtest::LogCapture log(XLOG_TAG_GRM);
    // Both files are missing, and the load fails as a whole with a warning about the translations.
    EXPECT_EQ(grmLoadFromFile(), -1);
    EXPECT_TRUE(log.contains(XLOG_W, "Could not open translations.json"));
    EXPECT_FALSE(grmIsRequirementsFileValid());
  }
  lkvtest::writeFile(translations, grmtest::translations().toJson().toStdString());
  // Cut off in the middle of an entry, so the file can be opened but is not JSON. The load fails
  // although the translations are good, while each validity check answers for its own file.
  lkvtest::writeFile(requirements, "[{\"pkgName\": ");
  {
    lkvtest::LogCapture log(XLOG_TAG_GRM);
    EXPECT_EQ(grmLoadFromFile(), -1);
    EXPECT_TRUE(log.contains(XLOG_E, "Could not read data from requirements.json"));
    EXPECT_TRUE(grmIsTranslationsFileValid());
    EXPECT_FALSE(grmIsRequirementsFileValid());
  }
  // Exactly at the limit is read; one byte more is not.
  std::string big = doc({entry("com.example.game", {ruleSet("r", {rule(kHolds)})})}).toJson().toStdString();
  // Pads the document with blanks to 8 << 20, that is 8388608 bytes. JSON allows trailing blanks,
  // so the content stays valid and the size alone decides between this file and the one a byte
  // longer.
  big.resize(8 << 20, ' ');
  lkvtest::writeFile(requirements, big);
  EXPECT_TRUE(grmIsRequirementsFileValid());
  EXPECT_EQ(grmLoadFromFile(), 0);
  EXPECT_TRUE(grmGetMessageWindow("com.example.game", "0"));
  lkvtest::writeFile(requirements, big + " ");
  lkvtest::LogCapture log(XLOG_TAG_GRM);
  EXPECT_FALSE(grmIsRequirementsFileValid());
  // The refused file must not touch what the earlier load installed: a load replaces the rules
  // when it succeeds, and the look-up below still finds the old ones.
  EXPECT_EQ(grmLoadFromFile(), -1);
  EXPECT_TRUE(grmGetMessageWindow("com.example.game", "0")) << "the installed rules stay";
}

TEST_F(GrmTest, DestroyingADataSetFreesEveryExpressionAndOperand) {
  // Two rules of three run-time expressions: six expressions, twelve operands, freed with the data
  // set (the leak sanitizer reports any that is not).
  const QJsonArray three{expr("Fps", "60"), expr("Conf", "60", "Equal", R"("lkv.instance.{instance}.max_fps")"),
                         expr("Gpu", "x", "NotEqual")};
  // Held by pointer so that the data set can be destroyed at a chosen point, after its contents
  // have been counted.
  auto data = std::make_unique<GrmData>();
  ASSERT_EQ(parse({entry("com.a.b", {ruleSet("r", {rule(three), rule(three)}, nullptr,
                                             window("h", "m", {button("b", {QJsonObject{{"actionDictionary", QJsonObject{}}}})}))})},
                  data.get()),
            0);
  size_t expressions = 0, operands = 0;
  for (const auto& r : data->requirements.at("com.a.b").front()->rules)
    for (const auto& e : r->expressions) {
      ++expressions;
      // Each comparison adds 1 for an operand that is present, so three expressions in each of two
      // rules give 6 expressions and 12 operands. Counting first proves that there is something to
      // free.
      operands += (e->left != nullptr) + (e->right != nullptr);
    }
  EXPECT_EQ(expressions, 6u);
  EXPECT_EQ(operands, 12u);
  // Has to come after the loops, whose references point into the data set.
  data.reset();
}

}  // namespace
