// Scheme files in memory: the reader and writer against a golden file, the reader's edge cases and
// errors, the controls' JSON forms and factories, deep copies and the gamepad flag.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "kmm/kmm_cfg.h"
#include "log_capture.h"
#include "test_support.h"

namespace json = boost::json;

namespace {

// The directory is a string macro set by the build, so the test does not depend on the working
// directory.
std::string dataPath(const std::string& name) { return std::string(LKV_KMM_DATA_DIR) + "/" + name; }

// Gives one fixed text form, so whole configurations can be compared as strings and a difference
// shows up readably in the test output.
std::string pretty(const json::value& value) {
  std::ostringstream out;
  xjsonPrettyPrint(value, out);
  return out.str();
}

// Text that is not JSON fails in json::parse, while well-formed text of the wrong shape fails in
// kmmCfgFromJson. The package is an argument, not something read from the text.
KmmCfg readCfg(const std::string& text) { return kmmCfgFromJson("com.example.game", json::parse(text)); }
std::string rewrite(const std::string& text) { return pretty(kmmCfgToJson(readCfg(text))); }

// A file around one scheme, with `images` and `controls` as its arrays.
std::string schemeFile(const std::string& controls, const std::string& images = "[]") {
  // The arguments are pasted in as raw text, so a caller can pass "{}" where an array belongs to
  // provoke an error. The scheme is selected, which makes it the active one, and it leaves out
  // optional members such as IsBookMarked so that their defaults can be seen.
  return R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [
      {"Name": "s", "BuiltIn": true, "Selected": true, "GameControls": )" +
         controls + R"(, "Images": )" + images + "}]}";
}

// The result refers into cfg, so cfg has to outlive it. Tests that keep the reference therefore
// store the configuration in a named variable first. The scheme list must not be empty.
const KmmScheme& onlyScheme(const KmmCfg& cfg) { return cfg.ControlSchemes.front(); }

// Gives typed access to a control. The result is owned by the unique_ptr passed in and is valid
// only as long as that is.
template <class Leaf>
Leaf& leaf(const std::unique_ptr<KmmControl>& control) {
  // The cast gives null for a different leaf type and also for an empty pointer. Both then throw,
  // which ends the test as a failure instead of dereferencing null.
  auto* l = dynamic_cast<Leaf*>(control.get());
  if (!l) throw std::logic_error("not the expected leaf");
  return *l;
}

// Reading the fixture and writing it must give the golden text exactly, so member order, defaults
// and number formatting are all covered. Writing the golden text again must change nothing, which
// shows that the written form is stable.
TEST(KmmCfgFile, GoldenRoundTrip) {
  lkvtest::LogCapture log;
  const std::string written = rewrite(lkvtest::readFile(dataPath("fixture.cfg")));
  // LKV_KMM_UPDATE_GOLDEN=1 writes the golden file anew, to be reviewed before it is committed.
  if (const char* update = std::getenv("LKV_KMM_UPDATE_GOLDEN"); update && *update == '1')
    lkvtest::writeFile(dataPath("golden.cfg"), written);
  // Read after the optional update above, so a run that updates compares against the text it has
  // just written.
  const std::string golden = lkvtest::readFile(dataPath("golden.cfg"));
  EXPECT_EQ(written, golden);
  // The golden file reads back to itself.
  EXPECT_EQ(rewrite(golden), golden);
  // The reader drops an unknown type with a log line and no error, so the log is checked as well
  // as the text.
  EXPECT_FALSE(log.contains(XLOG_E, "Ignoring unknown Control type"));
  // Every one of the 23 types is kept.
  EXPECT_EQ(onlyScheme(readCfg(golden)).GameControls.size(), 23u);
}

TEST(KmmCfgFile, FileLevelCases) {
  const std::string meta = R"("MetaData": {"ParserVersion": "17"})";
  KmmCfg empty = readCfg("{" + meta + R"(, "ControlSchemes": [], "Strings": {}})");
  EXPECT_TRUE(empty.ControlSchemes.empty());
  EXPECT_EQ(empty.activeSchemeIndex, -1);
  EXPECT_TRUE(empty.isValid);
  EXPECT_EQ(empty.package, "com.example.game");
  // The metadata gives only ParserVersion, so this is the default for an absent UpdateVersion. A
  // null there is an error, as the error table below shows.
  EXPECT_EQ(empty.MetaData.UpdateVersion.toStdString(), "1");
  EXPECT_TRUE(empty.MetaData.CloudUpdateTimeUTC.isEmpty());

  // Builds the text of one scheme with no controls, so that the cases below differ only in name
  // and selection.
  auto scheme = [](const char* name, bool selected) {
    return std::string(R"({"Name": ")") + name + R"(", "BuiltIn": false, "Selected": )" +
           (selected ? "true" : "false") + R"(, "GameControls": []})";
  };
  KmmCfg four = readCfg("{" + meta + R"(, "Strings": {}, "ControlSchemes": [)" + scheme("a", false) + "," +
                        scheme("b", true) + "," + scheme("c", false) + "," + scheme("d", true) + "]}");
  // Both "b" (index 1) and "d" (index 3) are marked selected, and the last one in file order wins.
  EXPECT_EQ(four.activeSchemeIndex, 3);
  EXPECT_EQ(kmmCfgActiveScheme(four).Name.toStdString(), "d");
  // The earlier selection stays marked.
  EXPECT_TRUE(std::next(four.ControlSchemes.begin())->Selected);
  KmmCfg none = readCfg("{" + meta + R"(, "Strings": {}, "ControlSchemes": [)" + scheme("a", false) + "]}");
  // An unselected scheme is not taken as a fallback: the index stays -1 although the list has an
  // entry.
  EXPECT_EQ(none.activeSchemeIndex, -1);

  const KmmCfg plainCfg = readCfg(schemeFile("[]"));
  const KmmScheme& plain = onlyScheme(plainCfg);
  // These three members are absent from the text built by schemeFile, so the values are the
  // reader's defaults.
  EXPECT_FALSE(plain.IsBookMarked);
  EXPECT_TRUE(plain.IsCategoryVisible);
  EXPECT_TRUE(plain.KeyboardLayout.isEmpty());
}

// Each text fails the read; `error` is the exception's whole text.
TEST(KmmCfgFile, ReaderErrorsNameTheirPlace) {
  const std::string meta = R"("MetaData": {"ParserVersion": "17"})";
  const std::string image = R"({"ImageId": "i", "ImageType": "t"})";
  // A missing member reads "out of range" and a wrong kind names what was wanted. The path joins
  // member names with dots and adds zero-based indexes, so "ControlSchemes[1].Images[0]" is the
  // first image of the second scheme. For a control, some errors stop at the control: a Tap
  // without Y gives only "GameControls[0]", while a bad Guidance or Zoom Acceleration is named.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "not an object"},
      {R"({"ControlSchemes": [], "Strings": {}})", "MetaData: out of range"},
      {"{" + meta + R"(, "Strings": {}})", "ControlSchemes: out of range"},
      {"{" + meta + R"(, "ControlSchemes": []})", "Strings: out of range"},
      {"{" + meta + R"(, "ControlSchemes": {}, "Strings": {}})", "ControlSchemes: array required"},
      {R"({"MetaData": {}, "ControlSchemes": [], "Strings": {}})", "MetaData.ParserVersion: out of range"},
      {R"({"MetaData": {"ParserVersion": 17}, "ControlSchemes": [], "Strings": {}})",
       "MetaData.ParserVersion: not a string"},
      {R"({"MetaData": {"ParserVersion": "17", "UpdateVersion": null}, "ControlSchemes": [], "Strings": {}})",
       "MetaData.UpdateVersion: not a string"},
      {"{" + meta + R"(, "ControlSchemes": [], "Strings": {"a": {"k": 1}}})", "Strings.a.k: not a string"},
      {"{" + meta + R"(, "ControlSchemes": [], "Strings": {"a": []}})", "Strings.a: not an object"},
      {"{" + meta + R"(, "ControlSchemes": [], "Strings": []})", "Strings: not an object"},
      {"{" + meta + R"(, "Strings": {}, "ControlSchemes": [{"Name": "a", "BuiltIn": true, "Selected": false,
          "GameControls": []}, {"Name": "b", "BuiltIn": true, "Selected": false, "GameControls": [],
          "Images": [{"ImageId": "i", "ImageType": "t", "TextureIndex": 2.0}]}]})",
       "ControlSchemes[1].Images[0].TextureIndex: not an int64"},
      {schemeFile("[]", "[" + image + R"(, {"ImageId": "j"}])"), "ControlSchemes[0].Images[1].ImageType: out of range"},
      {schemeFile("[]", R"([{"ImageId": "i", "ImageType": "t", "TextureCoord": [1, "x"]}])"),
       "ControlSchemes[0].Images[0].TextureCoord: XjsonParseError"},
      {schemeFile("[]", R"([{"ImageId": "i", "ImageType": "t", "VertexRect": 1}])"),
       "ControlSchemes[0].Images[0].VertexRect: array required"},
      {schemeFile("[]", R"({})"), "ControlSchemes[0].Images: array required"},
      {schemeFile("[]", R"([{"ImageId": "i", "ImageType": "t", "MatchColor": 5}])"),
       "ControlSchemes[0].Images[0].MatchColor: not a string"},
      {R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [{"Name": "s", "BuiltIn": true,
          "Selected": true, "IsBookMarked": "x", "GameControls": []}]})",
       "ControlSchemes[0].IsBookMarked: bool required"},
      {R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [{"Name": "s", "BuiltIn": true,
          "Selected": true}]})",
       "ControlSchemes[0].GameControls: out of range"},
      {schemeFile(R"([{"X": 1, "Y": 1}])"), "ControlSchemes[0].GameControls[0].Type: out of range"},
      {schemeFile(R"([[]])"), "ControlSchemes[0].GameControls[0]: not an object"},
      {schemeFile("[]", "[1]"), "ControlSchemes[0].Images[0]: not an object"},
      {"{" + meta + R"(, "ControlSchemes": [null], "Strings": {}})", "ControlSchemes[0]: not an object"},
      {R"({"MetaData": "17", "ControlSchemes": [], "Strings": {}})", "MetaData: not an object"},
      {schemeFile(R"([{"Type": 3}])"), "ControlSchemes[0].GameControls[0].Type: not a string"},
      {schemeFile(R"([{"Type": "Tap", "X": 1}])"), "ControlSchemes[0].GameControls[0]: out of range"},
      {schemeFile(R"([{"Type": "Tap", "X": 1, "Y": 1, "Exclusive": 1}])"),
       "ControlSchemes[0].GameControls[0]: bool required"},
      {schemeFile(R"([{"Type": "Tap", "X": 1, "Y": 1, "Guidance": {"a": 1}}])"),
       "ControlSchemes[0].GameControls[0].Guidance: not a string"},
      {schemeFile(R"([{"Type": "Zoom", "Acceleration": "fast"}])"),
       "ControlSchemes[0].GameControls[0].Acceleration: XjsonParseError"},
      {schemeFile(R"([{"Type": "Alias", "KeyOut_alt1": 1}])"), "ControlSchemes[0].GameControls[0]: not a string"},
  };
  for (const Case& c : cases) {
    lkvtest::LogCapture quiet;
    try {
      readCfg(c.text);
      // Reached only when the read did not throw, which is itself a failure for these texts.
      ADD_FAILURE() << "read: " << c.text;
    } catch (const std::exception& e) {
      // The right side is a std::string, so this compares the characters and not two pointers.
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
  // The kinds of error of the JSON layer and of the JSON helpers stay what they were.
  lkvtest::LogCapture quiet;
  // The texts above carry a path, but the exception types must survive that addition for code that
  // catches by type: out_of_range for a missing member, invalid_argument for a wrong kind, and
  // XjsonParseError for a value that is no number.
  EXPECT_THROW(readCfg(R"({"MetaData": {}})"), std::out_of_range);
  EXPECT_THROW(readCfg(schemeFile(R"([{"Type": "Tap", "X": 1, "Y": 1, "Exclusive": 1}])")), std::invalid_argument);
  EXPECT_THROW(readCfg(schemeFile("[]", R"([{"ImageId": "i", "ImageType": "t", "TextureCoord": [1, "x"]}])")),
               XjsonParseError);
  EXPECT_THROW(readCfg(schemeFile(R"([{"Type": "Zoom", "Acceleration": "fast"}])")), XjsonParseError);
}

// Both hex members need a lower-case "0x" prefix, and what cannot be used becomes 0 without an
// error. "0x1A2B" gives 4096 + 2560 + 32 + 11 = 6699, while "0X1A2B" and "1A2B" give 0. Trailing
// letters are ignored, so "0x1a2bzz" is 6699 too. "0x1FFFFFFFF" needs 33 bits and gives 0.
TEST(KmmCfgFile, ImageMembers) {
  const KmmCfg cfg = readCfg(schemeFile("[]", R"([
      {"ImageId": "a", "ImageType": "t", "TextureCRC": "0x1A2B", "MatchColor": "0x1FFFFFFFF",
       "TextureCoord": [0.1, 1], "TextureIndex": 4294967298},
      {"ImageId": "b", "ImageType": "t", "TextureCRC": "0X1A2B", "MatchColor": "0xFF000080"},
      {"ImageId": "c", "ImageType": "t", "TextureCRC": "1A2B", "MatchColor": "0x"},
      {"ImageId": "d", "ImageType": "t", "TextureCRC": "0x1a2bzz", "MatchColor": "0x-1"},
      {"ImageId": "e", "ImageType": "t"}])"));
  const std::vector<KmmImage>& images = onlyScheme(cfg).Images;
  ASSERT_EQ(images.size(), 5u);
  // Rows follow images "a" to "e". The number and the text are listed apart because they can
  // disagree: an unusable text gives 0 in memory but is still written back as it stood. For the
  // absent CRC the default text is "-1" and the number 0.
  struct Expect {
    uint32_t crc;
    uint32_t color;
    const char* crcText;
    const char* colorText;
  } expect[] = {
      {6699, 0, "0x1A2B", "0x1FFFFFFFF"}, {0, 0xFF000080, "0X1A2B", "0xFF000080"}, {0, 0, "1A2B", "0x"},
      {6699, 0, "0x1a2bzz", "0x-1"},      {0, 0, "-1", "0x0"},
  };
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].TextureCRC, expect[i].crc) << i;
    EXPECT_EQ(images[i].MatchColor, expect[i].color) << i;
    // The texts are written back as read (absent: the defaults).
    const json::value written = kmmImageToJson(images[i]);
    EXPECT_EQ(written.at("TextureCRC").as_string(), expect[i].crcText) << i;
    EXPECT_EQ(written.at("MatchColor").as_string(), expect[i].colorText) << i;
  }
  // 4294967298 is 2^32 + 2, so narrowing to 32 bits leaves 2, with no range error.
  EXPECT_EQ(images[0].TextureIndex, 2);  // the low 32 bits
  EXPECT_EQ(images[4].TextureIndex, -1);
  EXPECT_EQ(images[4].VertexIndex, -1);
  EXPECT_FALSE(images[4].DetectColor);
  // f32 in memory, written back widened.
  ASSERT_EQ(images[0].TextureCoord.size(), 2u);
  // An exact comparison is right here, since both sides are the same float nearest to 0.1.
  EXPECT_EQ(images[0].TextureCoord[0], 0.1f);
  const json::value coord = kmmImageToJson(images[0]).at("TextureCoord");
  // The float nearest to 0.1 is about 0.1000000015 as a double, so a rewritten file does not show
  // the 0.1 it was read from. The next line makes sure the two really differ.
  EXPECT_EQ(coord.at(0).as_double(), static_cast<double>(0.1f));
  EXPECT_NE(coord.at(0).as_double(), 0.1);
  // The file has the integer 1, but as_double() accepts only a value stored as a double, so this
  // also checks the written kind.
  EXPECT_EQ(coord.at(1).as_double(), 1.0);
  // The image's record keeps the detection's initial values for what the file does not set.
  EXPECT_EQ(images[0].positionX, 50.0);
}

TEST(KmmCfgFile, UnknownTypesAreDroppedWithOneLine) {
  lkvtest::LogCapture log;
  const KmmCfg cfg = readCfg(schemeFile(R"([
      {"Type": "Tap", "X": 1, "Y": 1, "Key": "A"},
      {"Type": "tap", "X": 2, "Y": 2},
      {"Type": "Teleport"},
      {"Type": "Script", "X": 3, "Y": 3, "Commands": []}])"));
  const KmmScheme& s = onlyScheme(cfg);
  // Only the entries with unknown types go: the Tap and the Script around them keep their order
  // and move together, so the Script from position 3 is now at index 1.
  ASSERT_EQ(s.GameControls.size(), 2u);
  EXPECT_EQ(leaf<KmmControlTap>(s.GameControls[0]).control.X, 1.0);
  EXPECT_EQ(leaf<KmmControlScript>(s.GameControls[1]).control.X, 3.0);
  // Type names are matched with their case, so "tap" is unknown although "Tap" exists. Counting to
  // exactly 1 catches a repeated message as well as a missing one.
  EXPECT_EQ(log.count(XLOG_E, "Ignoring unknown Control type tap"), 1);
  EXPECT_EQ(log.count(XLOG_E, "Ignoring unknown Control type Teleport"), 1);
}

TEST(KmmControls, ZoomOwnMembers) {
  // Only the type is given, so the values checked next are all defaults. Unlike a Tap, which needs
  // X and Y, a Zoom may leave them out and gets 0.
  auto zoom = KmmControl::fromJson(json::parse(R"({"Type": "Zoom"})"));
  auto& z = leaf<KmmControlZoom>(zoom);
  EXPECT_EQ(z.Amplitude, 20.0);
  EXPECT_EQ(z.Acceleration, 1.0);
  EXPECT_TRUE(z.KeyWheel.isEmpty());
  EXPECT_EQ(z.X, 0.0);
  EXPECT_EQ(z.Y, 0.0);
  z.GuidanceCategory = "c";
  const json::object out = zoom->toJson().as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object keeps insertion order, so the collected keys show the order in which the
  // members were written.
  for (const auto& m : out) keys.emplace_back(m.key());
  // The checks below look at the first two keys and the last five. With at least 7 keys these do
  // not overlap, and keys.end() - 5 stays inside the vector.
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(keys[0], "$type");
  EXPECT_EQ(keys[1], "Type");
  EXPECT_EQ(out.at("$type").as_string(), "Zoom, Larkvale");
  const std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Amplitude", "Acceleration", "KeyWheel", "GuidanceCategory", "Guidance"}));
  // 20 is a whole number but must still be written as a double, not as an integer.
  EXPECT_TRUE(out.at("Amplitude").is_double());
}

// A definition whose writer gives no object.
struct ArrayWritingTap : ImapControlTap {
  // An array is valid JSON, so nothing fails until the writer needs an object to put the control's
  // members in.
  json::value toJson() const override { return json::array{1}; }
};
// Wraps the definition above in a control of type "Tap", so that it can be owned by a scheme like
// an ordinary control.
struct ArrayWritingLeaf : KmmControlOf<ArrayWritingLeaf, ArrayWritingTap> {
  static constexpr const char* kType = "Tap";
};

TEST(KmmControls, ADefinitionThatWritesNoObjectFailsTheWrite) {
  KmmCfg cfg = readCfg(schemeFile("[]"));
  // Added directly to the scheme because the reader makes no such control from text. The scheme
  // was read with no controls, so this is the only one that can fail the write.
  cfg.ControlSchemes.front().GameControls.push_back(std::make_unique<ArrayWritingLeaf>());
  try {
    kmmCfgToJson(cfg);
    ADD_FAILURE() << "written";
  } catch (const std::invalid_argument& e) {
    // The whole text is compared: a failed write gives the bare reason, without the path that the
    // reader's errors carry.
    EXPECT_STREQ(e.what(), "not an object");
  }
}

TEST(KmmControls, Factories) {
  // These are the types createDefault() makes. The list is shorter than the set of types the
  // reader accepts: MouseZoom and Alias, for example, can come from a file but not from here.
  const std::vector<std::string> creatable = {"Tap",      "TapRepeat", "Dpad",     "Swipe",    "Scroll",
                                              "Pan",      "Rotate",    "Zoom",     "Tilt",     "MOBADpad",
                                              "MOBASkill", "FreeLook", "Script",   "EdgeScroll"};
  for (const std::string& type : creatable) {
    auto control = KmmControl::createDefault(type);
    // Must stop the test, since the pointer is dereferenced on the next lines.
    ASSERT_TRUE(control) << type;
    EXPECT_TRUE(control->GuidanceCategory.isEmpty());
    EXPECT_TRUE(control->Guidance.empty());
    // What a new control writes reads back to the same object.
    const json::value written = control->toJson();
    EXPECT_EQ(written.at("Type").as_string(), type);
    auto again = KmmControl::fromJson(written);
    ASSERT_TRUE(again) << type;
    // Compares the complete JSON values, so a member that the reader drops or changes fails for
    // each type without being named here.
    EXPECT_EQ(again->toJson(), written) << type;
  }
  // A name that cannot be created gives a null pointer and no exception. The match is exact: a
  // trailing space, another case or an empty name is enough to miss.
  for (const char* type : {"MouseZoom", "State", "Script ", "tap", "Alias", "GenericSwipe", ""})
    EXPECT_EQ(KmmControl::createDefault(type), nullptr) << type;

  auto tapRepeat = KmmControl::createDefault("TapRepeat");
  // The reference points into the control owned by tapRepeat, so that variable has to stay alive
  // while tr is used. The blocks below follow the same pattern.
  const auto& tr = leaf<KmmControlTapRepeat>(tapRepeat).control;
  EXPECT_EQ(tr.Count, 5);
  EXPECT_EQ(tr.Delay, 100);
  EXPECT_TRUE(tr.RepeatUntilKeyUp);
  // A new control has no key bound yet, which is the same list that two empty key names give.
  EXPECT_EQ(tr.Key, imapMakeKeyList("", ""));
  auto scroll = KmmControl::createDefault("Scroll");
  const auto& sc = leaf<KmmControlScroll>(scroll).control;
  EXPECT_EQ(sc.Speed, 100.0);
  EXPECT_EQ(sc.Amplitude, 20.0);
  EXPECT_TRUE(sc.Override);
  auto swipe = KmmControl::createDefault("Swipe");
  const auto& sw = leaf<KmmControlSwipe>(swipe).control;
  EXPECT_EQ(sw.Speed, 200.0);
  EXPECT_FALSE(sw.Hold);
  EXPECT_FALSE(sw.KeyUpStop);
  EXPECT_EQ(sw.X1 + sw.Y1 + sw.X2 + sw.Y2, 0.0);
  auto edge = KmmControl::createDefault("EdgeScroll");
  const auto& es = leaf<KmmControlEdgeScroll>(edge).control;
  EXPECT_EQ(es.XVelocity, 100.0);
  EXPECT_EQ(es.YVelocity, 100.0);
  EXPECT_EQ(es.XActiveMargin, 3.0);
  EXPECT_EQ(es.YActiveMargin, 3.0);
  EXPECT_EQ(es.SpeedUpFactor, 2.0);
  EXPECT_EQ(es.ResetDelay, 150);
  EXPECT_EQ(es.SpeedUpWaitTime, 200);
  EXPECT_TRUE(es.EdgeScrollEnabled);
  auto script = KmmControl::createDefault("Script");
  EXPECT_TRUE(leaf<KmmControlScript>(script).control.Commands.empty());
  auto zoom = KmmControl::createDefault("Zoom");
  // A Zoom keeps Amplitude and Acceleration on the control itself, whereas the types above keep
  // their settings in the nested definition reached through control.
  EXPECT_EQ(leaf<KmmControlZoom>(zoom).Amplitude, 20.0);
  EXPECT_EQ(leaf<KmmControlZoom>(zoom).Acceleration, 1.0);
  // A new control is shown on the overlay.
  EXPECT_TRUE(tapRepeat->getImapControl()->ShowOnOverlay);

  // The editor cannot make a MouseZoom, but one from a file stays and is written back.
  const std::string mouseZoom = R"([{"Type": "MouseZoom", "X1": 1, "Y1": 2, "X2": 3, "Y2": 4, "Amplitude": 9}])";
  const KmmCfg cfg = readCfg(schemeFile(mouseZoom));
  ASSERT_EQ(onlyScheme(cfg).GameControls.size(), 1u);
  const json::value written = kmmCfgToJson(cfg);
  // Refers into written, which therefore has to be a named variable and not a temporary.
  const json::value& control = written.at("ControlSchemes").at(0).at("GameControls").at(0);
  EXPECT_EQ(control.at("Type").as_string(), "MouseZoom");
  EXPECT_EQ(control.at("Amplitude").as_double(), 9.0);
}

// A copied configuration must own every control and every definition beneath it. The test compares
// the pointers, then changes and destroys the copy and checks that the source still writes the
// same text.
TEST(KmmCopies, ControlsAreClonedNeverShared) {
  KmmCfg source = readCfg(lkvtest::readFile(dataPath("golden.cfg")));
  // The text taken before any copying is the reference for the copy, for the source afterwards and
  // for both assignments.
  const std::string before = pretty(kmmCfgToJson(source));
  {
    KmmCfg copy(source);
    EXPECT_EQ(pretty(kmmCfgToJson(copy)), before);
    EXPECT_EQ(copy.package, source.package);
    EXPECT_EQ(copy.activeSchemeIndex, source.activeSchemeIndex);
    KmmScheme& s = copy.ControlSchemes.front();
    const KmmScheme& o = source.ControlSchemes.front();
    for (size_t i = 0; i < s.GameControls.size(); ++i) {
      EXPECT_NE(s.GameControls[i].get(), o.GameControls[i].get());
      // The definition is checked apart from its control, as a new control around a shared
      // definition would pass the line above.
      EXPECT_NE(s.GameControls[i]->getImapControl(), o.GameControls[i]->getImapControl());
    }
    // Destroys controls of the copy in two ways, singly and with their whole scheme. The end of
    // the block then destroys what is left, before the source is written again.
    s.GameControls.erase(s.GameControls.begin());
    copy.ControlSchemes.pop_back();
  }
  // Under the address sanitizer a shared control would be a use after free here.
  EXPECT_EQ(pretty(kmmCfgToJson(source)), before);

  // Assignment replaces the target's controls with clones; self-assignment changes nothing.
  KmmCfg target = readCfg(schemeFile(R"([{"Type": "Tap", "X": 1, "Y": 1}])"));
  // The target already holds a Tap of its own, so this covers replacing existing controls and not
  // only filling an empty configuration.
  target = source;
  EXPECT_EQ(pretty(kmmCfgToJson(target)), before);
  KmmScheme& scheme = target.ControlSchemes.front();
  // Remembers the address of the definition. If a self-assignment cloned the controls again, the
  // text would still match but this pointer would not.
  ImapControl* installed = scheme.GameControls[0]->getImapControl();
  const KmmScheme& alias = scheme;
  // Assigning through the const alias is still self-assignment. An operator that cleared its own
  // list before copying would lose every control here.
  scheme = alias;
  EXPECT_EQ(scheme.GameControls[0]->getImapControl(), installed);
  const KmmCfg& cfgAlias = target;
  target = cfgAlias;
  // The same holds one level up: assigning the configuration to itself must not clone its schemes,
  // so the address is unchanged.
  EXPECT_EQ(target.ControlSchemes.front().GameControls[0]->getImapControl(), installed);
  EXPECT_EQ(pretty(kmmCfgToJson(target)), before);
}

TEST(KmmCopies, CloneOfAControl) {
  auto zoom = KmmControl::fromJson(json::parse(R"({"Type": "Zoom", "KeyWheel": "Ctrl", "Amplitude": 3})"));
  auto& z = leaf<KmmControlZoom>(zoom);
  // Set in memory after the read, so the clone has to take the current values and cannot be made
  // from the original text.
  z.X = 12.5;
  z.Y = 7.5;
  z.Acceleration = 4;
  z.Guidance = {{"a", "b"}};
  auto clone = zoom->clone();
  auto& c = leaf<KmmControlZoom>(clone);
  EXPECT_EQ(c.X, 12.5);
  EXPECT_EQ(c.Y, 7.5);
  EXPECT_EQ(c.Amplitude, 3.0);
  EXPECT_EQ(c.Acceleration, 4.0);
  EXPECT_EQ(c.KeyWheel.toStdString(), "Ctrl");
  EXPECT_EQ(c.Guidance, z.Guidance);
  // The clone is owned by the returned unique_ptr alone, so no parent may hold it as well.
  EXPECT_EQ(clone->parent(), nullptr);
  // Stable pointers, one definition each.
  EXPECT_EQ(zoom->getImapControl(), zoom->getImapControl());
  EXPECT_NE(clone->getImapControl(), zoom->getImapControl());
  // Changes the clone's definition in a plain number and in a key list. The original must keep its
  // own values for both, which fails if the clone shares the definition or its list.
  c.control.X1 = 99;
  c.control.KeyIn[0] = imapParseKeyCombo("Q");
  EXPECT_NE(z.control.X1, 99.0);
  EXPECT_EQ(z.control.KeyIn, imapMakeKeyList("", ""));
}

TEST(KmmCopies, GamepadFlag) {
  // Only certain bindings count, depending on the type. For a Dpad, a gamepad direction key or a
  // GamepadStick sets the flag, but KeySpeedModifier1 does not. MOBADpad's KeyCancel and the
  // bindings shown for Zoom, FreeLook and Alias do not count either, although they name gamepad
  // buttons.
  struct Case {
    const char* control;
    bool gamepad;
  } cases[] = {
      {R"({"Type": "Tap", "X": 1, "Y": 1, "Key": "A"})", false},
      {R"({"Type": "Tap", "X": 1, "Y": 1, "Key_alt1": "GamepadA"})", true},
      {R"({"Type": "TapRepeat", "X": 1, "Y": 1, "Key_alt1": "GamepadA"})", true},
      {R"({"Type": "Swipe", "X1": 1, "Y1": 1, "X2": 1, "Y2": 1, "Key_alt1": "GamepadB"})", true},
      {R"({"Type": "Dpad", "X": 1, "Y": 1, "KeyRight_alt1": "GamepadDpadRight"})", true},
      {R"({"Type": "Dpad", "X": 1, "Y": 1, "GamepadStick": "LStick"})", true},
      {R"({"Type": "Dpad", "X": 1, "Y": 1, "KeySpeedModifier1_alt1": "GamepadA"})", false},
      {R"({"Type": "Pan", "X": 1, "Y": 1, "KeyLookAround_alt1": "GamepadX"})", true},
      {R"({"Type": "Pan", "X": 1, "Y": 1, "GamepadStick": "RStick"})", true},
      {R"({"Type": "MOBASkill", "X": 1, "Y": 1, "KeyAutocastToggle_alt1": "GamepadY"})", true},
      {R"({"Type": "MOBASkill", "X": 1, "Y": 1, "GamepadStick": "RStick"})", true},
      {R"({"Type": "MOBADpad", "X": 1, "Y": 1, "KeyCancel_alt1": "GamepadB"})", false},
      {R"({"Type": "Zoom", "KeyIn_alt1": "GamepadY"})", false},
      {R"({"Type": "FreeLook", "X": 1, "Y": 1, "Key_alt1": "GamepadA"})", false},
      {R"({"Type": "Alias", "KeyIn_alt1": "GamepadA"})", false},
  };
  for (const Case& c : cases) {
    const KmmCfg cfg = readCfg(schemeFile(std::string("[") + c.control + "]"));
    EXPECT_EQ(onlyScheme(cfg).hasGamepadBindings, c.gamepad) << c.control;
  }

  // The flag is computed afresh by each copy: once the binding is gone a copy has it false, while the
  // scheme that lost it keeps its flag until it is read or copied again.
  KmmCfg cfg = readCfg(schemeFile(
      R"([{"Type": "Tap", "X": 1, "Y": 1}, {"Type": "Pan", "X": 1, "Y": 1, "KeyStartStop_alt1": "GamepadA"}])"));
  // The Tap at index 0 has no gamepad key and the Pan at index 1 has one, so the flag depends on
  // looking beyond the first control.
  KmmScheme& scheme = cfg.ControlSchemes.front();
  EXPECT_TRUE(scheme.hasGamepadBindings);
  // Replaces the only gamepad binding with F1 and an empty alternative. The write goes straight to
  // the definition, and nothing tells the scheme about it.
  leaf<KmmControlPan>(scheme.GameControls[1]).control.KeyStartStop = imapMakeKeyList("F1", "");
  EXPECT_TRUE(scheme.hasGamepadBindings);
  const KmmScheme copy(scheme);
  EXPECT_FALSE(copy.hasGamepadBindings);
  // The scheme is copied out of a temporary configuration, so it has its own controls once that is
  // gone. Its flag starts true, which makes the change by the assignment below visible.
  KmmScheme assigned = readCfg(schemeFile(R"([{"Type": "Tap", "X": 1, "Y": 1, "Key_alt1": "GamepadA"}])"))
                           .ControlSchemes.front();
  EXPECT_TRUE(assigned.hasGamepadBindings);
  assigned = scheme;
  EXPECT_FALSE(assigned.hasGamepadBindings);
  // Copying a whole configuration copies its schemes, so the flag is computed anew here as well,
  // although cfg itself still has it set.
  EXPECT_FALSE(KmmCfg(cfg).ControlSchemes.front().hasGamepadBindings);
}

}  // namespace

// Declared between the two unnamed namespaces on purpose: inside one of them it would name a
// different function with internal linkage, and the call below would not link to the real
// definition.
bool kmmFuzzCfgOne(const uint8_t* data, size_t size);

namespace {

// Runs each corpus file once through the fuzz entry point, so that inputs kept there are checked
// in an ordinary test run without a fuzzer. The path in the message tells which file failed.
TEST(KmmCfgFuzz, SeedCorpusReplays) {
  lkvtest::LogCapture quiet;
  const size_t files = lkvtest::forEachFileIn(LKV_KMM_CORPUS_DIR, [](const std::string& path, const std::string& data) {
    EXPECT_TRUE(kmmFuzzCfgOne(reinterpret_cast<const uint8_t*>(data.data()), data.size())) << path;
  });
  // With no files the callback never runs and nothing above could fail, so an empty corpus has to
  // be caught by the count.
  EXPECT_GT(files, 0u);
}

}  // namespace
