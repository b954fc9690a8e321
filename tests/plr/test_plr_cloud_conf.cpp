// The cloud's start-up answers: configuration values applied to the store and committed, and the
// default device profile code kept for the device settings page.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <string>

#include "conf/conf.h"
#include "conf_outside_walk.h"
#include "log_capture.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr_test_data.h"
#include "test_support.h"

namespace {

constexpr const char* kConf =
    "lkv.campaign_name=\"old\"\n"
    "lkv.mim_win_x=\"-1\"\n"
    "lkv.instance.Pie64.display_name=\"Pie64\"\n";

struct CloudConf : ::testing::Test {
  std::string dataDir;
  lkvtest::LogCapture log{lkvtest::kLogAnyTag, XLOG_D};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(kConf, &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  }
  std::string file() { return lkvtest::readFile(dataDir + "/larkvale.conf"); }
  bool fileHas(const std::string& line) { return file().find(line + "\n") != std::string::npos; }
};

TEST_F(CloudConf, ListedKeysOfTheirTypeAreSetAndCommittedRefusedOnesAreSkipped) {
  const struct {
    const char* name;
    const char* body;
    const char* campaign;  // the file's lkv.campaign_name line after the answer
    const char* winX;      // and its lkv.mim_win_x line
    const char* logged;    // a line the answer logs ("" for none)
  } cases[] = {
      {"a string and an integer", R"({"properties": {"lkv.mim_win_x": "240", "lkv.campaign_name": "spring"}})",
       "spring", "240", ""},
      {"an unlisted key", R"({"properties": {"lkv.campaign_name": "summer", "lkv.no_such_key": "1"}})", "summer",
       "-1", "confSetStringUnsafe lkv.no_such_key property not found"},
      {"a value of another type", R"({"properties": {"lkv.campaign_name": "autumn", "lkv.mim_win_x": "wide"}})",
       "autumn", "-1", "confSetStringUnsafe lkv.mim_win_x refused: [wide] is not a value of type 1"},
      {"a number past its range", R"({"properties": {"lkv.campaign_name": "dawn", "lkv.mim_win_x": "2147483647"}})",
       "dawn", "-1", "confSetStringUnsafe lkv.mim_win_x refused: [2147483647] is outside its range -32768 to 32767"},
      {"a line feed", R"({"properties": {"lkv.campaign_name": "a\nlkv.guid=\"x\"", "lkv.mim_win_x": "7"}})", "old",
       "7", "confSetStringUnsafe lkv.campaign_name refused: the value holds a line break"},
      {"a NUL byte", R"({"properties": {"lkv.campaign_name": "a\u0000b", "lkv.mim_win_x": "8"}})", "old", "8",
       "confSetStringUnsafe: refused lkv.campaign_name: the value holds a line break or a NUL"},
      // Members sorted after a number are never applied; those before it stay pending, uncommitted.
      {"a number member", R"({"properties": {"lkv.campaign_name": "winter", "lkv.mim_win_x": 5, "lkv.z": "1"}})",
       "old", "-1", "main::<lambda_3>::operator (): "},
      {"a null member", R"({"properties": {"lkv.campaign_name": null, "lkv.mim_win_x": "9"}})", "old", "-1",
       "json value lkv.campaign_name: Not defined"},
      {"no properties", R"({"other": {}})", "old", "-1", "json value properties: Not defined"},
      {"properties not an object", R"({"properties": ["lkv.mim_win_x"]})", "old", "-1",
       "json value properties: Invalid type 4 expected Object"},
      {"a body that does not parse", "{", "old", "-1", "json value properties: Not defined"},
      {"a transport error", "", "old", "-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lkvtest::writeFile(dataDir + "/larkvale.conf", kConf);
    ASSERT_EQ(confReload(), 0);
    confDiscard();
    log.clear();
    plrOnConfUpdates(std::string(c.name) == "a transport error" ? 7 : 0, c.body);
    EXPECT_TRUE(fileHas(std::string("lkv.campaign_name=\"") + c.campaign + "\"")) << file();
    EXPECT_TRUE(fileHas(std::string("lkv.mim_win_x=\"") + c.winX + "\"")) << file();
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text(XLOG_TAG_PLR) + log.text(XLOG_TAG_CONF);
    }
  }
  // An answer with no data is the cloud's by design: its line is a W line.
  log.clear();
  plrOnConfUpdates(0, "");
  EXPECT_TRUE(log.contains(XLOG_W, "json value properties: Not defined"));
  EXPECT_TRUE(log.at(XLOG_E).empty()) << log.text(XLOG_TAG_PLR);
  // The number case's message names the member and the type it wanted.
  log.clear();
  plrOnConfUpdates(0, R"({"properties": {"lkv.mim_win_x": 5}})");
  EXPECT_TRUE(log.contains(XLOG_E, "json value lkv.mim_win_x: Invalid type 2 expected String"));
  EXPECT_FALSE(confIsModified());
}

// The whole configuration directory, one member per update: what a property's kind takes reaches the
// file; what it refuses gets a W line naming the key and leaves the file as it was.
TEST_F(CloudConf, EveryPropertyOfTheDirectoryTakesWhatItsKindAllows) {
  lkvtest::writeFile(dataDir + "/larkvale.conf",
                     std::string(kConf) + lkvtest::confOutsideWalkFile("Pie64", "https://cloud.example.org"));
  ASSERT_EQ(confReload(), 0);
  for (const lkvtest::OutsideProbe& p : lkvtest::confOutsideProbes("Pie64", "cloud.example.org")) {
    SCOPED_TRACE(p.key + "=" + p.value);
    log.clear();
    const std::string before = file();
    const QJsonObject properties{{QString::fromStdString(p.key), QString::fromStdString(p.value)}};
    plrOnConfUpdates(0, QJsonDocument(QJsonObject{{"properties", properties}}).toJson().toStdString());
    EXPECT_FALSE(confIsPropModified(p.key));
    if (p.accepted) {
      EXPECT_TRUE(fileHas(p.key + "=\"" + p.value + "\"")) << file();
    } else {
      EXPECT_TRUE(log.contains(XLOG_W, "confSetStringUnsafe " + p.key + " refused: ")) << log.text(XLOG_TAG_CONF);
      EXPECT_EQ(file(), before);
    }
  }
}

// The session number counted at each start: a stored one at its type's end starts again from 1
// rather than wrapping negative.
TEST_F(CloudConf, TheSessionCountNeverWraps) {
  struct Case {
    int64_t stored, next;
  } cases[] = {{0, 1}, {41, 42}, {INT64_MAX, 1}, {-5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    confSetInstanceI64("status.session_id", c.stored);
    EXPECT_EQ(plrStartSession(), c.next);
    EXPECT_EQ(confGetInstanceI64("status.session_id"), c.next);
  }
  EXPECT_TRUE(log.contains(XLOG_W, "status.session_id held 9223372036854775807: counted again from 1"));
}

TEST_F(CloudConf, AnEmptyUpdateCommitsNothing) {
  confSetString("lkv.campaign_name", "unsaved");  // an edit of a settings page, not saved
  plrOnConfUpdates(0, R"({"properties": {}})");
  EXPECT_TRUE(log.contains("nothing to commit"));
  plrOnConfUpdates(0, R"({"properties": {"lkv.mim_win_x": "12"}})");
  EXPECT_TRUE(fileHas("lkv.mim_win_x=\"12\""));
  // The update commits its own keys only.
  EXPECT_TRUE(fileHas("lkv.campaign_name=\"old\""));
  EXPECT_TRUE(confIsPropModified("lkv.campaign_name"));
}

TEST_F(CloudConf, TheDeviceProfileCodeIsKeptWhenTheAnswerHasOne) {
  const struct {
    const char* name;
    int error;
    const char* body;
    const char* code;  // defaultDeviceProfile afterwards (it starts as "before")
    std::vector<std::pair<int, std::string>> logged;
  } cases[] = {
      {"a code", 0, R"({"success": true, "p_code": "dp-9"})", "dp-9", {{XLOG_I, "Default device profile code:dp-9"}}},
      {"success false", 0, R"({"success": false, "p_code": "dp-2"})", "dp-2",
       {{XLOG_E, "Error in receiving caCode"}, {XLOG_I, "Default device profile code:dp-2"}}},
      {"no code", 0, R"({"success": true})", "before",
       {{XLOG_E, "main::<lambda_4>::operator (): "}, {XLOG_E, "json value p_code: Not defined"},
        {XLOG_E, "Error while parsing cldGetCaCode result"}}},
      {"success of another type", 0, R"({"success": "yes", "p_code": "dp-3"})", "before",
       {{XLOG_E, "json value success: Invalid type 3 expected Bool"}, {XLOG_E, "Error while parsing cldGetCaCode result"}}},
      {"a code of another type", 0, R"({"success": true, "p_code": 12})", "before",
       {{XLOG_E, "json value p_code: Invalid type 2 expected String"}}},
      // No cloud: the same lines, at W.
      {"a transport error", 6, "", "before",
       {{XLOG_W, "Error in receiving caCode"}, {XLOG_W, "json value success: Not defined"},
        {XLOG_W, "Error while parsing cldGetCaCode result"}}},
      // A cloud with no code for this installation answers with nothing: at W too.
      {"no data", 0, "", "before",
       {{XLOG_W, "json value success: Not defined"}, {XLOG_W, "Error while parsing cldGetCaCode result"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plrCtx()->defaultDeviceProfile = "before";
    log.clear();
    plrOnDefaultDeviceProfile(c.error, c.body);
    EXPECT_EQ(plrCtx()->defaultDeviceProfile.toStdString(), c.code);
    for (const auto& [level, text] : c.logged)
      EXPECT_TRUE(log.contains(level, text)) << text << "\n" << log.text(XLOG_TAG_PLR) + log.text(XLOG_TAG_CONF);
    if (c.error || !*c.body) {
      EXPECT_TRUE(log.at(XLOG_E).empty()) << log.text(XLOG_TAG_PLR);
    }
  }
}

}  // namespace

namespace {

// An answer of many refused members logs a bounded number of lines, and what it holds that is usable
// is still committed.
TEST_F(CloudConf, ManyRefusedMembersLogTheFirstFewAndACount) {
  std::string body = R"({"properties": {"lkv.campaign_name": "flood")";
  for (int k = 0; k < 20000; ++k) body += ",\"lkv.unlisted_" + std::to_string(k) + "\": \"1\"";
  body += "}}";
  plrOnConfUpdates(0, body);
  EXPECT_EQ(log.count("property not found"), 10);
  EXPECT_EQ(log.count(XLOG_W, "19990 more members of the configuration update refused"), 1);
  EXPECT_TRUE(fileHas("lkv.campaign_name=\"flood\""));
}

}  // namespace
